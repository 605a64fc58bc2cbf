// Pulls arbitrary bytes as an event log file, an event record or the
// key-value form of a record (the first byte picks; the second the flags);
// what pulls is printed and pushed again.
#include <cstddef>
#include <cstdint>

#include <korvi/gen/ndr_eventlog.h>
#include <korvi/hpool.h>
#include <korvi/ndr.h>

#include "ndr_fuzz_util.h"

namespace {

const korvi::fuzz::record_fn choices[] = {
        KORVI_FUZZ_RECORD(EVENTLOG_EVT_FILE),
        KORVI_FUZZ_RECORD(EVENTLOGRECORD),
        KORVI_FUZZ_RECORD(eventlog_Record_kvf),
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 2) {
		return 0;
	}
	HPOOL_CTX *mem = hpool_new(nullptr);
	if (mem == nullptr)
		return 0;
	uint32_t pick = data[0];
	uint32_t flags = korvi::fuzz::flags_of(data[1]);
	korvi::fuzz::pick_record(mem, data + 2, size - 2, flags, pick, 0, choices);
	hpool_free(mem);
	return 0;
}
