// Pulls arbitrary bytes as a replication call or record. The first byte
// picks one of the 25 calls (or, past them, the reply and request unions at
// a level the input gives, the object chain and the compressed containers);
// the second picks NDR64 and NDR_FLAG_REF_ALLOC and where the request ends.
// What pulls is printed and pushed again.
#include <cstddef>
#include <cstdint>

#include <korvi/gen/ndr_drsuapi.h>
#include <korvi/hpool.h>
#include <korvi/ndr.h>

#include "ndr/ndr_drsuapi_int.h"
#include "ndr_fuzz_util.h"

using korvi::fuzz::arm;
using korvi::fuzz::call;
using korvi::fuzz::pull_of;
using korvi::fuzz::record;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 6) {
		return 0;
	}
	HPOOL_CTX *mem = hpool_new(nullptr);
	uint32_t pick = data[0];
	uint32_t flags = korvi::fuzz::flags_of(data[1]);
	uint32_t level = (uint32_t)data[2] | (uint32_t)data[3] << 8 | (uint32_t)data[4] << 16 | (uint32_t)data[5] << 24;
	size_t split = korvi::fuzz::split_of(data[2], size - 6);
	data += 6;
	size -= 6;
	if (pick < 25) {
		call(mem, &ndr_table_drsuapi, pick, data, split, data + split, size - split, flags);
	} else {
		struct ndr_pull *ndr = pull_of(mem, data, size, flags);
		if (ndr != nullptr) {
			switch (pick % 8) {
			case 0:
				arm<union drsuapi_DsGetNCChangesCtr, ndr_pull_drsuapi_DsGetNCChangesCtr,
				    ndr_push_drsuapi_DsGetNCChangesCtr, ndr_print_drsuapi_DsGetNCChangesCtr>(mem, ndr,
				                                                                             level);
				break;
			case 1:
				arm<union drsuapi_DsGetNCChangesRequest, ndr_pull_drsuapi_DsGetNCChangesRequest,
				    ndr_push_drsuapi_DsGetNCChangesRequest, ndr_print_drsuapi_DsGetNCChangesRequest>(
				        mem, ndr, level);
				break;
			case 2:
				arm<union drsuapi_DsReplicaInfo, ndr_pull_drsuapi_DsReplicaInfo,
				    ndr_push_drsuapi_DsReplicaInfo, ndr_print_drsuapi_DsReplicaInfo>(mem, ndr, level);
				break;
			case 3:
				arm<union drsuapi_DsAddEntryCtr, ndr_pull_drsuapi_DsAddEntryCtr,
				    ndr_push_drsuapi_DsAddEntryCtr, ndr_print_drsuapi_DsAddEntryCtr>(mem, ndr, level);
				break;
			case 4:
				arm<union drsuapi_DsAddEntryRequest, ndr_pull_drsuapi_DsAddEntryRequest,
				    ndr_push_drsuapi_DsAddEntryRequest, ndr_print_drsuapi_DsAddEntryRequest>(mem, ndr,
				                                                                             level);
				break;
			case 5:
				record<struct drsuapi_DsReplicaObjectListItemEx,
				       ndr_pull_drsuapi_DsReplicaObjectListItemEx,
				       ndr_push_drsuapi_DsReplicaObjectListItemEx,
				       ndr_print_drsuapi_DsReplicaObjectListItemEx>(mem, ndr);
				break;
			case 6:
				record<struct drsuapi_DsBindInfoCtr, ndr_pull_drsuapi_DsBindInfoCtr,
				       ndr_push_drsuapi_DsBindInfoCtr, ndr_print_drsuapi_DsBindInfoCtr>(mem, ndr);
				break;
			default:
				record<struct drsuapi_DsReplicaObjectIdentifier3Binary,
				       ndr_pull_drsuapi_DsReplicaObjectIdentifier3Binary,
				       ndr_push_drsuapi_DsReplicaObjectIdentifier3Binary,
				       ndr_print_drsuapi_DsReplicaObjectIdentifier3Binary>(mem, ndr);
				break;
			}
		}
	}
	hpool_free(mem);
	return 0;
}
