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

#include "ndr_fuzz_util.h"
#include "ndr/ndr_netlogon_int.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 3) {
		return 0;
	}
	HPOOL_CTX *mem = hpool_new(nullptr);
	uint32_t pick = data[0];
	uint32_t flags = korvi::fuzz::flags_of(data[1]);
	uint32_t level = data[2];
	data += 3;
	size -= 3;
	if (pick < ndr_table_netlogon.num_calls) {
		korvi::fuzz::halves(mem, &ndr_table_netlogon.calls[pick], data, size,
		                    korvi::fuzz::split_of(uint8_t(level), size), flags);
		hpool_free(mem);
		return 0;
	}
	struct ndr_pull *ndr = korvi::fuzz::pull_of(mem, data, size, flags);
	if (ndr != nullptr) {
		switch (pick & 7) {
		case 0:
			korvi::fuzz::arm<netr_Validation, ndr_pull_netr_Validation, ndr_push_netr_Validation,
			                 ndr_print_netr_Validation>(mem, ndr, level);
			break;
		case 1:
			korvi::fuzz::arm<netr_LogonLevel, ndr_pull_netr_LogonLevel, ndr_push_netr_LogonLevel,
			                 ndr_print_netr_LogonLevel>(mem, ndr, level);
			break;
		case 2:
			korvi::fuzz::record<netr_DELTA_ENUM_ARRAY, ndr_pull_netr_DELTA_ENUM_ARRAY,
			                    ndr_push_netr_DELTA_ENUM_ARRAY, ndr_print_netr_DELTA_ENUM_ARRAY>(mem, ndr);
			break;
		case 3:
			korvi::fuzz::record<netr_ChangeLogEntry, ndr_pull_netr_ChangeLogEntry,
			                    ndr_push_netr_ChangeLogEntry, ndr_print_netr_ChangeLogEntry>(mem, ndr);
			break;
		case 4:
			korvi::fuzz::arm<netr_DomainInfo, ndr_pull_netr_DomainInfo, ndr_push_netr_DomainInfo,
			                 ndr_print_netr_DomainInfo>(mem, ndr, level);
			break;
		case 5:
			korvi::fuzz::arm<netr_WorkstationInfo, ndr_pull_netr_WorkstationInfo,
			                 ndr_push_netr_WorkstationInfo, ndr_print_netr_WorkstationInfo>(mem, ndr,
			                                                                                level);
			break;
		case 6:
			korvi::fuzz::record<netr_DsRGetDCNameInfo, ndr_pull_netr_DsRGetDCNameInfo,
			                    ndr_push_netr_DsRGetDCNameInfo, ndr_print_netr_DsRGetDCNameInfo>(mem, ndr);
			break;
		default:
			korvi::fuzz::record<netr_DomainTrustList, ndr_pull_netr_DomainTrustList,
			                    ndr_push_netr_DomainTrustList, ndr_print_netr_DomainTrustList>(mem, ndr);
			break;
		}
	}
	hpool_free(mem);
	return 0;
}
