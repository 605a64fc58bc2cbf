// Pulls arbitrary bytes as a cluster call or record. The first byte picks
// one of the 148 calls (or, past them, the property list and the list and
// notification records); the second picks NDR64 and NDR_FLAG_REF_ALLOC and
// where the request ends. A call's request is pulled first, then the reply
// into the same record, as a client holds it; what pulls is printed and
// pushed again.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <korvi/gen/ndr_clusapi.h>
#include <korvi/hpool.h>
#include <korvi/ndr.h>

#include "ndr/ndr_clusapi_int.h"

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
	const struct ndr_interface_call *c = &ndr_table_clusapi.calls[opnum];
	void *r = hpool_zero_size(mem, c->struct_size);
	struct ndr_pull *in = pull_of(mem, req, req_len, flags);
	if (r == nullptr || in == nullptr || c->ndr_pull(in, NDR_IN, r) != NDR_ERR_SUCCESS) {
		return;
	}
	// the out half now holds what a server would offer (buffers of the
	// requested sizes): printed only once a reply has filled it
	(void)ndr_print_function_string(mem, c->ndr_print, c->name, NDR_IN, r);
	struct ndr_push *push = ndr_push_init_ctx(mem);
	if (push != nullptr) {
		(void)c->ndr_push(push, NDR_IN | NDR_OUT, r);
	}
	struct ndr_pull *out = pull_of(mem, rep, rep_len, flags);
	if (out == nullptr || c->ndr_pull(out, NDR_OUT, r) != NDR_ERR_SUCCESS) {
		return;
	}
	(void)ndr_print_function_string(mem, c->ndr_print, c->name, NDR_OUT, r);
	push = ndr_push_init_ctx(mem);
	if (push != nullptr) {
		(void)c->ndr_push(push, NDR_OUT, r);
	}
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 2) {
		return 0;
	}
	HPOOL_CTX *mem = hpool_new(nullptr);
	uint32_t pick = data[0];
	uint32_t flags = ((data[1] & 1) ? NDR_FLAG_NDR64 : 0) | ((data[1] & 2) ? NDR_FLAG_REF_ALLOC : 0);
	data += 2;
	size -= 2;
	if (pick < 148) {
		size_t split = size ? data[0] % size : 0;
		call(mem, pick, data + 1, split ? split - 1 : 0, data + split, size - split, flags);
	} else {
		struct ndr_pull *ndr = pull_of(mem, data, size, flags);
		if (ndr != nullptr) {
			switch (pick % 6) {
			case 0:
				record<clusapi_PROPERTY_LIST, ndr_pull_clusapi_PROPERTY_LIST,
				       ndr_push_clusapi_PROPERTY_LIST, ndr_print_clusapi_PROPERTY_LIST>(mem, ndr);
				break;
			case 1:
				record<GROUP_ENUM_LIST, ndr_pull_GROUP_ENUM_LIST, ndr_push_GROUP_ENUM_LIST,
				       ndr_print_GROUP_ENUM_LIST>(mem, ndr);
				break;
			case 2:
				record<RESOURCE_ENUM_LIST, ndr_pull_RESOURCE_ENUM_LIST, ndr_push_RESOURCE_ENUM_LIST,
				       ndr_print_RESOURCE_ENUM_LIST>(mem, ndr);
				break;
			case 3:
				record<NOTIFICATION_RPC, ndr_pull_NOTIFICATION_RPC, ndr_push_NOTIFICATION_RPC,
				       ndr_print_NOTIFICATION_RPC>(mem, ndr);
				break;
			case 4:
				record<CLUSTER_MRR_RESPONSE, ndr_pull_CLUSTER_MRR_RESPONSE,
				       ndr_push_CLUSTER_MRR_RESPONSE, ndr_print_CLUSTER_MRR_RESPONSE>(mem, ndr);
				break;
			default:
				record<RPC_SECURITY_ATTRIBUTES, ndr_pull_RPC_SECURITY_ATTRIBUTES,
				       ndr_push_RPC_SECURITY_ATTRIBUTES, ndr_print_RPC_SECURITY_ATTRIBUTES>(mem, ndr);
				break;
			}
		}
	}
	hpool_free(mem);
	return 0;
}
