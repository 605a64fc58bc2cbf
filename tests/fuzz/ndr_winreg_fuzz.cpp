// Pulls arbitrary bytes as a remote registry call or record. The first
// byte picks one of the 36 calls (past them, one of the name, security and
// multiple-value records); the second picks NDR64 and NDR_FLAG_REF_ALLOC and
// where the request ends. A call's request is pulled first, then the reply
// into the same record; what pulls is printed and pushed again.
#include <cstddef>
#include <cstdint>

#include <korvi/gen/ndr_winreg.h>
#include <korvi/hpool.h>
#include <korvi/ndr.h>

#include "ndr_fuzz_util.h"
#include "ndr/ndr_winreg_int.h"

namespace {

const korvi::fuzz::record_fn choices[] = {
        KORVI_FUZZ_RECORD(winreg_String),      KORVI_FUZZ_RECORD(winreg_StringBuf),
        KORVI_FUZZ_RECORD(winreg_ValNameBuf),  KORVI_FUZZ_RECORD(KeySecurityAttribute),
        KORVI_FUZZ_RECORD(QueryMultipleValue),
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	return korvi::fuzz::run(data, size, {&ndr_table_winreg}, choices);
}
