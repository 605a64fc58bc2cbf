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

using korvi::fuzz::call;
using korvi::fuzz::pull_of;
using korvi::fuzz::record;

#define RECORD(T) record<struct T, ndr_pull_##T, ndr_push_##T, ndr_print_##T>(mem, ndr)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 2) {
		return 0;
	}
	HPOOL_CTX *mem = hpool_new(nullptr);
	uint32_t pick = data[0];
	uint32_t flags = ((data[1] & 1) ? NDR_FLAG_NDR64 : 0) | ((data[1] & 2) ? NDR_FLAG_REF_ALLOC : 0);
	data += 2;
	size -= 2;
	if (pick < 54) {
		size_t split = size ? data[0] % size : 0;
		call(mem, &ndr_table_srvsvc, pick, data + 1, split ? split - 1 : 0, data + split, size - split, flags);
	} else {
		struct ndr_pull *ndr = pull_of(mem, data, size, flags);
		if (ndr != nullptr) {
			switch (pick % 8) {
			case 0:
				RECORD(srvsvc_NetShareInfoCtr);
				break;
			case 1:
				RECORD(srvsvc_NetSessInfoCtr);
				break;
			case 2:
				RECORD(srvsvc_NetFileInfoCtr);
				break;
			case 3:
				RECORD(srvsvc_NetConnInfoCtr);
				break;
			case 4:
				RECORD(srvsvc_NetCharDevInfoCtr);
				break;
			case 5:
				RECORD(srvsvc_NetCharDevQInfoCtr);
				break;
			case 6:
				RECORD(srvsvc_NetTransportInfoCtr);
				break;
			default:
				RECORD(srvsvc_NetDiskInfo);
				break;
			}
		}
	}
	hpool_free(mem);
	return 0;
}
