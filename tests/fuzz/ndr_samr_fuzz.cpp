// Pulls arbitrary bytes as an account-manager call or record. The first
// byte picks one of the 68 calls (or, past them, a public record); the
// second picks NDR64 and NDR_FLAG_REF_ALLOC; the third where the request
// ends. A call's request is pulled first, then the reply into the same
// record, as a client holds it; what pulls is printed and pushed again.
#include <cstddef>
#include <cstdint>

#include <korvi/gen/ndr_samr.h>
#include <korvi/hpool.h>
#include <korvi/ndr.h>

#include "ndr_fuzz_util.h"
#include "ndr/ndr_samr_int.h"

namespace {

const korvi::fuzz::record_fn choices[] = {
        KORVI_FUZZ_RECORD(samr_LogonHours),    KORVI_FUZZ_RECORD(samr_RidWithAttributeArray),
        KORVI_FUZZ_RECORD(samr_UserInfo21),    KORVI_FUZZ_RECORD(samr_ValidatePasswordInfo),
        KORVI_FUZZ_RECORD(samr_DispInfoAscii),
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	return korvi::fuzz::run(data, size, {&ndr_table_samr}, choices, korvi::fuzz::call_style::whole);
}
