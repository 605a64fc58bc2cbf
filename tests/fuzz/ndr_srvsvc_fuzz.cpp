// Pulls arbitrary bytes as a server service call or record. The first byte
// picks one of the 54 calls (or, past them, one of the containers and the
// disk list); the second picks NDR64 and NDR_FLAG_REF_ALLOC and where the
// request ends. What pulls is printed and pushed again.
#include <cstddef>
#include <cstdint>

#include <korvi/gen/ndr_srvsvc.h>
#include <korvi/hpool.h>
#include <korvi/ndr.h>

#include "ndr/ndr_srvsvc_int.h"
#include "ndr_fuzz_util.h"

namespace {

const korvi::fuzz::record_fn choices[] = {
        KORVI_FUZZ_RECORD(srvsvc_NetShareInfoCtr),     KORVI_FUZZ_RECORD(srvsvc_NetSessInfoCtr),
        KORVI_FUZZ_RECORD(srvsvc_NetFileInfoCtr),      KORVI_FUZZ_RECORD(srvsvc_NetConnInfoCtr),
        KORVI_FUZZ_RECORD(srvsvc_NetCharDevInfoCtr),   KORVI_FUZZ_RECORD(srvsvc_NetCharDevQInfoCtr),
        KORVI_FUZZ_RECORD(srvsvc_NetTransportInfoCtr), KORVI_FUZZ_RECORD(srvsvc_NetDiskInfo),
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	return korvi::fuzz::run_leading_split(data, size, &ndr_table_srvsvc, choices);
}
