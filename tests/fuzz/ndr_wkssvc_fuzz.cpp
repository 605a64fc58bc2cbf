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

#include "ndr_fuzz_util.h"
#include "ndr/ndr_wkssvc_int.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 3) {
		return 0;
	}
	HPOOL_CTX *mem = hpool_new(nullptr);
	uint32_t pick = data[0];
	uint32_t flags = korvi::fuzz::flags_of(data[1]);
	size_t split = korvi::fuzz::split_of(data[2], size - 3);
	data += 3;
	size -= 3;
	if (pick < ndr_table_wkssvc.num_calls) {
		korvi::fuzz::halves(mem, &ndr_table_wkssvc.calls[pick], data, size, split, flags);
	} else {
		struct ndr_pull *ndr = korvi::fuzz::pull_of(mem, data, size, flags);
		if (ndr != nullptr) {
			switch (pick % 5) {
			case 0:
				korvi::fuzz::record<wkssvc_NetWkstaEnumUsersInfo, ndr_pull_wkssvc_NetWkstaEnumUsersInfo,
				                    ndr_push_wkssvc_NetWkstaEnumUsersInfo,
				                    ndr_print_wkssvc_NetWkstaEnumUsersInfo>(mem, ndr);
				break;
			case 1:
				korvi::fuzz::record<wkssvc_NetWkstaTransportInfo, ndr_pull_wkssvc_NetWkstaTransportInfo,
				                    ndr_push_wkssvc_NetWkstaTransportInfo,
				                    ndr_print_wkssvc_NetWkstaTransportInfo>(mem, ndr);
				break;
			case 2:
				korvi::fuzz::record<wkssvc_NetrUseEnumInfo, ndr_pull_wkssvc_NetrUseEnumInfo,
				                    ndr_push_wkssvc_NetrUseEnumInfo, ndr_print_wkssvc_NetrUseEnumInfo>(
				        mem, ndr);
				break;
			case 3:
				korvi::fuzz::record<wkssvc_ComputerNamesCtr, ndr_pull_wkssvc_ComputerNamesCtr,
				                    ndr_push_wkssvc_ComputerNamesCtr,
				                    ndr_print_wkssvc_ComputerNamesCtr>(mem, ndr);
				break;
			default:
				korvi::fuzz::record<wkssvc_NetrWorkstationStatistics,
				                    ndr_pull_wkssvc_NetrWorkstationStatistics,
				                    ndr_push_wkssvc_NetrWorkstationStatistics,
				                    ndr_print_wkssvc_NetrWorkstationStatistics>(mem, ndr);
				break;
			}
		}
	}
	hpool_free(mem);
	return 0;
}
