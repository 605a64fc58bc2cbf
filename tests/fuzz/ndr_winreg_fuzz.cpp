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
	if (pick < ndr_table_winreg.num_calls) {
		korvi::fuzz::halves(mem, &ndr_table_winreg.calls[pick], data, size, split, flags);
	} else {
		struct ndr_pull *ndr = korvi::fuzz::pull_of(mem, data, size, flags);
		if (ndr != nullptr) {
			switch (pick % 5) {
			case 0:
				korvi::fuzz::record<winreg_String, ndr_pull_winreg_String, ndr_push_winreg_String,
				                    ndr_print_winreg_String>(mem, ndr);
				break;
			case 1:
				korvi::fuzz::record<winreg_StringBuf, ndr_pull_winreg_StringBuf,
				                    ndr_push_winreg_StringBuf, ndr_print_winreg_StringBuf>(mem, ndr);
				break;
			case 2:
				korvi::fuzz::record<winreg_ValNameBuf, ndr_pull_winreg_ValNameBuf,
				                    ndr_push_winreg_ValNameBuf, ndr_print_winreg_ValNameBuf>(mem, ndr);
				break;
			case 3:
				korvi::fuzz::record<KeySecurityAttribute, ndr_pull_KeySecurityAttribute,
				                    ndr_push_KeySecurityAttribute, ndr_print_KeySecurityAttribute>(mem,
				                                                                                   ndr);
				break;
			default:
				korvi::fuzz::record<QueryMultipleValue, ndr_pull_QueryMultipleValue,
				                    ndr_push_QueryMultipleValue, ndr_print_QueryMultipleValue>(mem,
				                                                                               ndr);
				break;
			}
		}
	}
	hpool_free(mem);
	return 0;
}
