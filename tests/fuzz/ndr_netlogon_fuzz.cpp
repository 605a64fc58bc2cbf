// Pulls arbitrary bytes as a netlogon call or record. The first byte picks
// one of the 49 calls (past them, a record; the third byte is a union's
// level and, for a call, where the request ends); the second picks NDR64
// and NDR_FLAG_REF_ALLOC. A call's request is pulled first, then the reply
// into the same record, as a client holds it; what pulls is printed and
// pushed again.
#include <cstddef>
#include <cstdint>

#include <korvi/gen/ndr_netlogon.h>
#include <korvi/hpool.h>
#include <korvi/ndr.h>

#include "ndr/ndr_netlogon_int.h"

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

template <typename U, auto Pull, auto Push, auto Print>
void arm(HPOOL_CTX *mem, struct ndr_pull *ndr, uint32_t level)
{
	U *r = hpool_zero(mem, U);
	if (r == nullptr || ndr_pull_set_switch_value(ndr, r, level) != NDR_ERR_SUCCESS ||
	    Pull(ndr, NDR_SCALARS | NDR_BUFFERS, r) != NDR_ERR_SUCCESS) {
		return;
	}
	(void)ndr_print_union_string(
	        mem, [](struct ndr_print *n, const char *nm, const void *p) { Print(n, nm, (const U *)p); }, "r", level,
	        r);
	struct ndr_push *out = ndr_push_init_ctx(mem);
	if (out != nullptr && ndr_push_set_switch_value(out, r, level) == NDR_ERR_SUCCESS) {
		(void)Push(out, NDR_SCALARS | NDR_BUFFERS, r);
	}
}

void half(HPOOL_CTX *mem, const struct ndr_interface_call *c, int which, void *r, const uint8_t *data, size_t size,
          uint32_t flags)
{
	DATA_BLOB blob = data_blob_const(data, size);
	struct ndr_pull *ndr = ndr_pull_init_blob(&blob, mem);
	if (ndr == nullptr) {
		return;
	}
	ndr->flags |= flags;
	if (c->ndr_pull(ndr, which, r) != NDR_ERR_SUCCESS) {
		return;
	}
	(void)ndr_print_function_string(mem, c->ndr_print, c->name, which, r);
	struct ndr_push *push = ndr_push_init_ctx(mem);
	if (push != nullptr) {
		(void)c->ndr_push(push, which, r);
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
	uint32_t level = data[2];
	data += 3;
	size -= 3;
	if (pick < ndr_table_netlogon.num_calls) {
		const struct ndr_interface_call *c = &ndr_table_netlogon.calls[pick];
		size_t split = size ? level % (size + 1) : 0;
		void *r = hpool_zero_size(mem, c->struct_size);
		if (r != nullptr) {
			half(mem, c, NDR_IN, r, data, split, flags);
			half(mem, c, NDR_OUT, r, data + split, size - split, flags | NDR_FLAG_REF_ALLOC);
		}
		hpool_free(mem);
		return 0;
	}
	DATA_BLOB blob = data_blob_const(data, size);
	struct ndr_pull *ndr = ndr_pull_init_blob(&blob, mem);
	if (ndr != nullptr) {
		ndr->flags |= flags;
		switch (pick & 7) {
		case 0:
			arm<netr_Validation, ndr_pull_netr_Validation, ndr_push_netr_Validation,
			    ndr_print_netr_Validation>(mem, ndr, level);
			break;
		case 1:
			arm<netr_LogonLevel, ndr_pull_netr_LogonLevel, ndr_push_netr_LogonLevel,
			    ndr_print_netr_LogonLevel>(mem, ndr, level);
			break;
		case 2:
			record<netr_DELTA_ENUM_ARRAY, ndr_pull_netr_DELTA_ENUM_ARRAY, ndr_push_netr_DELTA_ENUM_ARRAY,
			       ndr_print_netr_DELTA_ENUM_ARRAY>(mem, ndr);
			break;
		case 3:
			record<netr_ChangeLogEntry, ndr_pull_netr_ChangeLogEntry, ndr_push_netr_ChangeLogEntry,
			       ndr_print_netr_ChangeLogEntry>(mem, ndr);
			break;
		case 4:
			arm<netr_DomainInfo, ndr_pull_netr_DomainInfo, ndr_push_netr_DomainInfo,
			    ndr_print_netr_DomainInfo>(mem, ndr, level);
			break;
		case 5:
			arm<netr_WorkstationInfo, ndr_pull_netr_WorkstationInfo, ndr_push_netr_WorkstationInfo,
			    ndr_print_netr_WorkstationInfo>(mem, ndr, level);
			break;
		case 6:
			record<netr_DsRGetDCNameInfo, ndr_pull_netr_DsRGetDCNameInfo, ndr_push_netr_DsRGetDCNameInfo,
			       ndr_print_netr_DsRGetDCNameInfo>(mem, ndr);
			break;
		default:
			record<netr_DomainTrustList, ndr_pull_netr_DomainTrustList, ndr_push_netr_DomainTrustList,
			       ndr_print_netr_DomainTrustList>(mem, ndr);
			break;
		}
	}
	hpool_free(mem);
	return 0;
}
