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

namespace {

const korvi::fuzz::record_fn choices[] = {
        KORVI_FUZZ_RECORD(clusapi_PROPERTY_LIST), KORVI_FUZZ_RECORD(GROUP_ENUM_LIST),
        KORVI_FUZZ_RECORD(RESOURCE_ENUM_LIST),    KORVI_FUZZ_RECORD(NOTIFICATION_RPC),
        KORVI_FUZZ_RECORD(CLUSTER_MRR_RESPONSE),  KORVI_FUZZ_RECORD(RPC_SECURITY_ATTRIBUTES),
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	return korvi::fuzz::run_leading_split(data, size, &ndr_table_clusapi, choices);
}
