// Pulls arbitrary bytes as a DFS-R transport call or record. The first
// byte picks one of the 17 calls (past them, the update, the asynchronous
// answer, the file information or a pipe chunk); the second picks NDR64 and
// NDR_FLAG_REF_ALLOC and where the request ends. What pulls is printed and
// pushed again.
#include <cstddef>
#include <cstdint>

#include <korvi/gen/ndr_frstrans.h>
#include <korvi/hpool.h>
#include <korvi/ndr.h>

#include "ndr_fuzz_util.h"
#include "ndr/ndr_frstrans_int.h"

namespace {

const korvi::fuzz::record_fn choices[] = {
        KORVI_FUZZ_RECORD(frstrans_Update),
        KORVI_FUZZ_RECORD(frstrans_AsyncResponseContext),
        KORVI_FUZZ_RECORD(frstrans_RdcFileInfo),
        KORVI_FUZZ_RECORD(frstrans_BytePipe_chunk),
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	return korvi::fuzz::run(data, size, {&ndr_table_frstrans}, choices);
}
