// Pulls arbitrary bytes as a workstation service call or record. The first
// byte picks one of the 31 calls (past them, one of the enumeration
// records); the second picks NDR64 and NDR_FLAG_REF_ALLOC and where the
// request ends. A call's request is pulled first, then the reply into the
// same record, as a client holds it; what pulls is printed and pushed again.
#include <cstddef>
#include <cstdint>

#include <korvi/gen/ndr_wkssvc.h>
#include <korvi/hpool.h>
#include <korvi/ndr.h>

#include "ndr_fuzz_util.h"
#include "ndr/ndr_wkssvc_int.h"

namespace {

const korvi::fuzz::record_fn choices[] = {
        KORVI_FUZZ_RECORD(wkssvc_NetWkstaEnumUsersInfo),     KORVI_FUZZ_RECORD(wkssvc_NetWkstaTransportInfo),
        KORVI_FUZZ_RECORD(wkssvc_NetrUseEnumInfo),           KORVI_FUZZ_RECORD(wkssvc_ComputerNamesCtr),
        KORVI_FUZZ_RECORD(wkssvc_NetrWorkstationStatistics),
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	return korvi::fuzz::run(data, size, {&ndr_table_wkssvc}, choices);
}
