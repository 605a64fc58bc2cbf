// Pulls arbitrary bytes as a workstation service call or record. The first
// byte picks one of the 31 calls (past them, one of the enumeration
// records); the second picks NDR64 and NDR_FLAG_REF_ALLOC and where the
// request ends. A call's request is pulled first, then the reply into the
// same record, as a client holds it; what pulls is printed and pushed again.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <korvi/gen/ndr_wkssvc.h>
#include <korvi/hpool.h>
#include <korvi/ndr.h>

#include "ndr/ndr_wkssvc_int.h"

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

void half(HPOOL_CTX *mem, const struct ndr_interface_call *c, int which, void *r, const uint8_t *data, size_t size,
          uint32_t flags)
{
	struct ndr_pull *ndr = pull_of(mem, data, size, flags);
	if (ndr == nullptr || c->ndr_pull(ndr, which, r) != NDR_ERR_SUCCESS) {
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
	size_t split = data[2];
	data += 3;
	size -= 3;
	split = size ? split % (size + 1) : 0;
	if (pick < ndr_table_wkssvc.num_calls) {
		const struct ndr_interface_call *c = &ndr_table_wkssvc.calls[pick];
		void *r = hpool_zero_size(mem, c->struct_size);
		if (r != nullptr) {
			half(mem, c, NDR_IN, r, data, split, flags);
			// a client's reply pull needs its out targets: the in-pull made
			// them, or REF_ALLOC does
			half(mem, c, NDR_OUT, r, data + split, size - split, flags | NDR_FLAG_REF_ALLOC);
		}
	} else {
		struct ndr_pull *ndr = pull_of(mem, data, size, flags);
		if (ndr != nullptr) {
			switch (pick % 5) {
			case 0:
				record<wkssvc_NetWkstaEnumUsersInfo, ndr_pull_wkssvc_NetWkstaEnumUsersInfo,
				       ndr_push_wkssvc_NetWkstaEnumUsersInfo, ndr_print_wkssvc_NetWkstaEnumUsersInfo>(
				        mem, ndr);
				break;
			case 1:
				record<wkssvc_NetWkstaTransportInfo, ndr_pull_wkssvc_NetWkstaTransportInfo,
				       ndr_push_wkssvc_NetWkstaTransportInfo, ndr_print_wkssvc_NetWkstaTransportInfo>(
				        mem, ndr);
				break;
			case 2:
				record<wkssvc_NetrUseEnumInfo, ndr_pull_wkssvc_NetrUseEnumInfo,
				       ndr_push_wkssvc_NetrUseEnumInfo, ndr_print_wkssvc_NetrUseEnumInfo>(mem, ndr);
				break;
			case 3:
				record<wkssvc_ComputerNamesCtr, ndr_pull_wkssvc_ComputerNamesCtr,
				       ndr_push_wkssvc_ComputerNamesCtr, ndr_print_wkssvc_ComputerNamesCtr>(mem, ndr);
				break;
			default:
				record<wkssvc_NetrWorkstationStatistics, ndr_pull_wkssvc_NetrWorkstationStatistics,
				       ndr_push_wkssvc_NetrWorkstationStatistics,
				       ndr_print_wkssvc_NetrWorkstationStatistics>(mem, ndr);
				break;
			}
		}
	}
	hpool_free(mem);
	return 0;
}
