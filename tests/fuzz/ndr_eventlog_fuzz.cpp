// Pulls arbitrary bytes as an event log file, an event record or the
// key-value form of a record (the first byte picks; the second the flags);
// what pulls is printed and pushed again.
#include <cstddef>
#include <cstdint>

#include <korvi/gen/ndr_eventlog.h>
#include <korvi/hpool.h>
#include <korvi/ndr.h>

#include "ndr_fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 2) {
		return 0;
	}
	HPOOL_CTX *mem = hpool_new(nullptr);
	uint32_t pick = data[0];
	uint32_t flags = korvi::fuzz::flags_of(data[1]);
	struct ndr_pull *ndr = korvi::fuzz::pull_of(mem, data + 2, size - 2, flags);
	if (ndr != nullptr) {
		switch (pick % 3) {
		case 0:
			korvi::fuzz::record<EVENTLOG_EVT_FILE, ndr_pull_EVENTLOG_EVT_FILE, ndr_push_EVENTLOG_EVT_FILE,
			                    ndr_print_EVENTLOG_EVT_FILE>(mem, ndr);
			break;
		case 1:
			korvi::fuzz::record<EVENTLOGRECORD, ndr_pull_EVENTLOGRECORD, ndr_push_EVENTLOGRECORD,
			                    ndr_print_EVENTLOGRECORD>(mem, ndr);
			break;
		default:
			korvi::fuzz::record<eventlog_Record_kvf, ndr_pull_eventlog_Record_kvf,
			                    ndr_push_eventlog_Record_kvf, ndr_print_eventlog_Record_kvf>(mem, ndr);
			break;
		}
	}
	hpool_free(mem);
	return 0;
}
