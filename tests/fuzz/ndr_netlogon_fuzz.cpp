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

namespace {

const korvi::fuzz::record_fn choices[] = {
        KORVI_FUZZ_ARM(netr_Validation),          KORVI_FUZZ_ARM(netr_LogonLevel),
        KORVI_FUZZ_RECORD(netr_DELTA_ENUM_ARRAY), KORVI_FUZZ_RECORD(netr_ChangeLogEntry),
        KORVI_FUZZ_ARM(netr_DomainInfo),          KORVI_FUZZ_ARM(netr_WorkstationInfo),
        KORVI_FUZZ_RECORD(netr_DsRGetDCNameInfo), KORVI_FUZZ_RECORD(netr_DomainTrustList),
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	return korvi::fuzz::run(data, size, {&ndr_table_netlogon}, choices);
}
