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

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 3) {
		return 0;
	}
	HPOOL_CTX *mem = hpool_new(nullptr);
	uint32_t pick = data[0];
	uint32_t flags = korvi::fuzz::flags_of(data[1]);
	size_t split = korvi::fuzz::split_of(data[2], size - 3);
	data += 3;
	size -= 3;
	if (pick < ndr_table_frstrans.num_calls) {
		korvi::fuzz::halves(mem, &ndr_table_frstrans.calls[pick], data, size, split, flags);
	} else {
		struct ndr_pull *ndr = korvi::fuzz::pull_of(mem, data, size, flags);
		if (ndr != nullptr) {
			switch (pick % 4) {
			case 0:
				korvi::fuzz::record<frstrans_Update, ndr_pull_frstrans_Update, ndr_push_frstrans_Update,
				                    ndr_print_frstrans_Update>(mem, ndr);
				break;
			case 1:
				korvi::fuzz::record<frstrans_AsyncResponseContext,
				                    ndr_pull_frstrans_AsyncResponseContext,
				                    ndr_push_frstrans_AsyncResponseContext,
				                    ndr_print_frstrans_AsyncResponseContext>(mem, ndr);
				break;
			case 2:
				korvi::fuzz::record<frstrans_RdcFileInfo, ndr_pull_frstrans_RdcFileInfo,
				                    ndr_push_frstrans_RdcFileInfo, ndr_print_frstrans_RdcFileInfo>(mem,
				                                                                                   ndr);
				break;
			default:
				korvi::fuzz::record<frstrans_BytePipe_chunk, ndr_pull_frstrans_BytePipe_chunk,
				                    ndr_push_frstrans_BytePipe_chunk,
				                    ndr_print_frstrans_BytePipe_chunk>(mem, ndr);
				break;
			}
		}
	}
	hpool_free(mem);
	return 0;
}
