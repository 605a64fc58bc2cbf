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
#include "ndr_fuzz_util.h"

using korvi::fuzz::call;
using korvi::fuzz::pull_of;
using korvi::fuzz::record;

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
		call(mem, &ndr_table_clusapi, pick, data + 1, split ? split - 1 : 0, data + split, size - split, flags);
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
