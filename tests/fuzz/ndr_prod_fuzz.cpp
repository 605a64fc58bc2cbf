// Pulls arbitrary bytes as one of the suite's own stored records or call
// halves, chosen by the first byte: secrets, message records and batches,
// the named-pipe hand-over, change-notify records, the identity-mapping
// daemon's records, every file-server state blob through its decode
// table, WINS replication frames and the unixinfo, WINS administration
// internal messaging and identity-mapping daemon calls. What pulls is printed and pushed again.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <korvi/gen/ndr_irpc.h>
#include <korvi/gen/ndr_nssgate.h>
#include <korvi/gen/ndr_named_pipe_auth.h>
#include <korvi/gen/ndr_notify.h>
#include <korvi/gen/ndr_nssgate.h>
#include <korvi/gen/ndr_secrets.h>
#include <korvi/gen/ndr_smbXsrv.h>
#include <korvi/gen/ndr_unixinfo.h>
#include <korvi/gen/ndr_winsif.h>
#include <korvi/gen/ndr_wrepl.h>
#include <korvi/hpool.h>
#include <korvi/ndr.h>
#include "ndr_fuzz_util.h"

namespace {

template <typename T, auto Pull, auto Push, auto Print>
void record(HPOOL_CTX *mem, struct ndr_pull *ndr)
{
	T *r = hpool_zero(mem, T);
	if (r == nullptr || Pull(ndr, NDR_SCALARS | NDR_BUFFERS, r) != NDR_ERR_SUCCESS) {
		return;
	}
	(void)ndr_print_struct_string(
	        mem, [](struct ndr_print *n, const char *nm, const void *p) { Print(n, nm, (const T *)p); }, "r", r);
	struct ndr_push *out = ndr_push_init_ctx(mem);
	if (out != nullptr) {
		(void)Push(out, NDR_SCALARS | NDR_BUFFERS, r);
	}
}

// One half of a call of a table, pulled through its row; a reply is
// pulled into the record its request left.
void table_call(HPOOL_CTX *mem, struct ndr_pull *ndr, const struct ndr_interface_table *t, uint8_t sel)
{
	const struct ndr_interface_call *c = &t->calls[(sel & 0x7F) % t->num_calls];
	void *r = hpool_zero_size(mem, c->struct_size);
	if (r == nullptr) {
		return;
	}
	int flags = (sel & 0x80) ? NDR_OUT : NDR_IN;
	ndr->flags |= NDR_FLAG_REF_ALLOC;
	if (flags == NDR_OUT) {
		// the request half first, from the same bytes, as a client has it
		DATA_BLOB same = data_blob_const(ndr->data, ndr->data_size);
		struct ndr_pull *in = ndr_pull_init_blob(&same, mem);
		if (in == nullptr) {
			return;
		}
		in->flags |= NDR_FLAG_REF_ALLOC;
		if (korvi::fuzz::metered(
		            mem, in->data_size, [&] { return c->ndr_pull(in, NDR_IN, r); }, korvi::fuzz::request_room) !=
		    NDR_ERR_SUCCESS) {
			return;
		}
	}
	if (korvi::fuzz::metered(
	            mem, ndr->data_size, [&] { return c->ndr_pull(ndr, flags, r); },
	            (flags & NDR_IN) ? korvi::fuzz::request_room : 0) != NDR_ERR_SUCCESS) {
		return;
	}
	(void)ndr_print_function_string(mem, c->ndr_print, "r", flags, r);
	struct ndr_push *out = ndr_push_init_ctx(mem);
	if (out != nullptr) {
		(void)c->ndr_push(out, flags, r);
	}
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 2) {
		return 0;
	}
	HPOOL_CTX *mem = hpool_new(nullptr);
	if (mem == nullptr)
		return 0;
	DATA_BLOB blob = data_blob_const(data + 2, size - 2);
	struct ndr_pull *ndr = ndr_pull_init_blob(&blob, mem);
	if (ndr == nullptr) {
		hpool_free(mem);
		return 0;
	}
	ndr->flags = (data[0] & 0x80) ? NDR_FLAG_NDR64 : 0;
	switch (data[0] & 0x7F) {
	case 0:
		record<struct TRUSTED_DOM_PASS, ndr_pull_TRUSTED_DOM_PASS, ndr_push_TRUSTED_DOM_PASS,
		       ndr_print_TRUSTED_DOM_PASS>(mem, ndr);
		break;
	case 1:
		record<struct lsa_secret, ndr_pull_lsa_secret, ndr_push_lsa_secret, ndr_print_lsa_secret>(mem, ndr);
		break;
	case 2:
		record<struct messaging_rec, ndr_pull_messaging_rec, ndr_push_messaging_rec, ndr_print_messaging_rec>(
		        mem, ndr);
		break;
	case 3:
		record<struct messaging_reclog, ndr_pull_messaging_reclog, ndr_push_messaging_reclog,
		       ndr_print_messaging_reclog>(mem, ndr);
		break;
	case 4:
		record<struct named_pipe_auth_req, ndr_pull_named_pipe_auth_req, ndr_push_named_pipe_auth_req,
		       ndr_print_named_pipe_auth_req>(mem, ndr);
		break;
	case 5:
		record<struct named_pipe_auth_rep, ndr_pull_named_pipe_auth_rep, ndr_push_named_pipe_auth_rep,
		       ndr_print_named_pipe_auth_rep>(mem, ndr);
		break;
	case 6:
		record<struct notify_array, ndr_pull_notify_array, ndr_push_notify_array, ndr_print_notify_array>(mem,
		                                                                                                  ndr);
		break;
	case 7:
		record<struct FILE_NOTIFY_INFORMATION, ndr_pull_FILE_NOTIFY_INFORMATION,
		       ndr_push_FILE_NOTIFY_INFORMATION, ndr_print_FILE_NOTIFY_INFORMATION>(mem, ndr);
		break;
	case 8:
		record<struct xgint_Principals, ndr_pull_xgint_Principals, ndr_push_xgint_Principals,
		       ndr_print_xgint_Principals>(mem, ndr);
		break;
	case 9:
		record<struct xgint_userinfos, ndr_pull_xgint_userinfos, ndr_push_xgint_userinfos,
		       ndr_print_xgint_userinfos>(mem, ndr);
		break;
	case 10:
		record<struct irpc_name_records, ndr_pull_irpc_name_records, ndr_push_irpc_name_records,
		       ndr_print_irpc_name_records>(mem, ndr);
		break;
	case 11:
		table_call(mem, ndr, &ndr_table_unixinfo, data[1]);
		break;
	case 12:
		record<struct wrepl_wrap, ndr_pull_wrepl_wrap, ndr_push_wrepl_wrap, ndr_print_wrepl_wrap>(mem, ndr);
		break;
	case 13:
		table_call(mem, ndr, &ndr_table_winsif, data[1]);
		break;
	case 14:
		table_call(mem, ndr, &ndr_table_irpc, data[1]);
		break;
	case 15:
		table_call(mem, ndr, &ndr_table_nssgate, data[1]);
		break;
	default:
		table_call(mem, ndr, &ndr_table_smbXsrv, (uint8_t)(data[1] & 0x7F));
		break;
	}
	hpool_free(mem);
	return 0;
}
