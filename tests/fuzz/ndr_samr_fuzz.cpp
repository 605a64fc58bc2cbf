// Pulls arbitrary bytes as an account-manager call or record. The first
// byte picks one of the 68 calls (or, past them, a public record); the
// second picks NDR64 and NDR_FLAG_REF_ALLOC; the third where the request
// ends. A call's request is pulled first, then the reply into the same
// record, as a client holds it; what pulls is printed and pushed again.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <korvi/gen/ndr_samr.h>
#include <korvi/hpool.h>
#include <korvi/ndr.h>

#include "ndr/ndr_samr_int.h"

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

struct ndr_pull *pull_of(HPOOL_CTX *mem, const uint8_t *data, size_t size, uint32_t flags)
{
	DATA_BLOB blob = data_blob_const(data, size);
	struct ndr_pull *ndr = ndr_pull_init_blob(&blob, mem);
	if (ndr != nullptr) {
		ndr->flags |= flags;
	}
	return ndr;
}

void call(HPOOL_CTX *mem, uint32_t opnum, const uint8_t *req, size_t req_len, const uint8_t *rep, size_t rep_len,
          uint32_t flags)
{
	const struct ndr_interface_call *c = &ndr_table_samr.calls[opnum];
	void *r = hpool_zero_size(mem, c->struct_size);
	struct ndr_pull *in = pull_of(mem, req, req_len, flags);
	if (r == nullptr || in == nullptr || c->ndr_pull(in, NDR_IN, r) != NDR_ERR_SUCCESS) {
		return;
	}
	(void)ndr_print_function_string(mem, c->ndr_print, c->name, NDR_IN, r);
	struct ndr_push *push = ndr_push_init_ctx(mem);
	if (push != nullptr) {
		(void)c->ndr_push(push, NDR_IN | NDR_OUT, r);
	}
	struct ndr_pull *out = pull_of(mem, rep, rep_len, flags);
	if (out == nullptr || c->ndr_pull(out, NDR_OUT, r) != NDR_ERR_SUCCESS) {
		return;
	}
	(void)ndr_print_function_string(mem, c->ndr_print, c->name, NDR_IN | NDR_OUT, r);
	push = ndr_push_init_ctx(mem);
	if (push != nullptr) {
		(void)c->ndr_push(push, NDR_OUT, r);
	}
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 3) {
		return 0;
	}
	HPOOL_CTX *mem = hpool_new(nullptr);
	uint32_t pick = data[0];
	uint32_t flags = ((data[1] & 1) ? NDR_FLAG_NDR64 : 0) | ((data[1] & 2) ? NDR_FLAG_REF_ALLOC : 0);
	size_t split = data[2];
	data += 3;
	size -= 3;
	if (pick < 68) {
		split = size ? split % (size + 1) : 0;
		call(mem, pick, data, split, data + split, size - split, flags);
	} else {
		struct ndr_pull *ndr = pull_of(mem, data, size, flags);
		if (ndr != nullptr) {
			switch (pick % 5) {
			case 0:
				record<samr_LogonHours, ndr_pull_samr_LogonHours, ndr_push_samr_LogonHours,
				       ndr_print_samr_LogonHours>(mem, ndr);
				break;
			case 1:
				record<samr_RidWithAttributeArray, ndr_pull_samr_RidWithAttributeArray,
				       ndr_push_samr_RidWithAttributeArray, ndr_print_samr_RidWithAttributeArray>(mem,
				                                                                                  ndr);
				break;
			case 2:
				record<samr_UserInfo21, ndr_pull_samr_UserInfo21, ndr_push_samr_UserInfo21,
				       ndr_print_samr_UserInfo21>(mem, ndr);
				break;
			case 3:
				record<samr_ValidatePasswordInfo, ndr_pull_samr_ValidatePasswordInfo,
				       ndr_push_samr_ValidatePasswordInfo, ndr_print_samr_ValidatePasswordInfo>(mem,
				                                                                                ndr);
				break;
			default:
				record<samr_DispInfoAscii, ndr_pull_samr_DispInfoAscii, ndr_push_samr_DispInfoAscii,
				       ndr_print_samr_DispInfoAscii>(mem, ndr);
				break;
			}
		}
	}
	hpool_free(mem);
	return 0;
}
