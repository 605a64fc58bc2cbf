// Pulls arbitrary bytes as a file replication call or record. The first
// byte picks one of the replication API's calls (or, past them, the
// information record, a change order, a chunk list or a packet request);
// the second picks NDR64 and NDR_FLAG_REF_ALLOC and
// where the request ends. A call's request is pulled first, then the reply
// into the same record; what pulls is printed and pushed again.
#include <cstddef>
#include <cstdint>

#include <korvi/gen/ndr_frsapi.h>
#include <korvi/gen/ndr_frsrpc.h>
#include <korvi/hpool.h>
#include <korvi/ndr.h>

#include "ndr/ndr_frsapi_int.h"
#include "ndr/ndr_frsrpc_int.h"
#include "ndr_fuzz_util.h"

using korvi::fuzz::call;
using korvi::fuzz::pull_of;
using korvi::fuzz::record;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 2) {
		return 0;
	}
	HPOOL_CTX *mem = hpool_new(nullptr);
	uint32_t pick = data[0] % 15;
	uint32_t flags = ((data[1] & 1) ? NDR_FLAG_NDR64 : 0) | ((data[1] & 2) ? NDR_FLAG_REF_ALLOC : 0);
	data += 2;
	size -= 2;
	if (pick < ndr_table_frsapi.num_calls) {
		size_t split = size ? data[0] % size : 0;
		call(mem, &ndr_table_frsapi, pick, data + 1, split ? split - 1 : 0, data + split, size - split, flags);
	} else {
		struct ndr_pull *ndr = pull_of(mem, data, size, flags);
		if (ndr != nullptr) {
			record<frsapi_Info, ndr_pull_frsapi_Info, ndr_push_frsapi_Info, ndr_print_frsapi_Info>(mem,
			                                                                                       ndr);
		}
	}
	hpool_free(mem);
	return 0;
}
