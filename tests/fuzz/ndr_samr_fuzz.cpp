// Pulls arbitrary bytes as an account-manager call or record. The first
// byte picks one of the 68 calls (or, past them, a public record); the
// second picks NDR64 and NDR_FLAG_REF_ALLOC; the third where the request
// ends. A call's request is pulled first, then the reply into the same
// record, as a client holds it; what pulls is printed and pushed again.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <korvi/gen/ndr_samr.h>
#include <korvi/hpool.h>
#include <korvi/ndr.h>

#include "ndr_fuzz_util.h"
#include "ndr/ndr_samr_int.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 3) {
		return 0;
	}
	HPOOL_CTX *mem = hpool_new(nullptr);
	uint32_t pick = data[0];
	uint32_t flags = korvi::fuzz::flags_of(data[1]);
	size_t split = data[2];
	data += 3;
	size -= 3;
	if (pick < 68) {
		split = korvi::fuzz::split_of(uint8_t(split), size);
		korvi::fuzz::call(mem, &ndr_table_samr, pick, data, split, data + split, size - split, flags);
	} else {
		struct ndr_pull *ndr = korvi::fuzz::pull_of(mem, data, size, flags);
		if (ndr != nullptr) {
			switch (pick % 5) {
			case 0:
				korvi::fuzz::record<samr_LogonHours, ndr_pull_samr_LogonHours, ndr_push_samr_LogonHours,
				                    ndr_print_samr_LogonHours>(mem, ndr);
				break;
			case 1:
				korvi::fuzz::record<samr_RidWithAttributeArray, ndr_pull_samr_RidWithAttributeArray,
				                    ndr_push_samr_RidWithAttributeArray,
				                    ndr_print_samr_RidWithAttributeArray>(mem, ndr);
				break;
			case 2:
				korvi::fuzz::record<samr_UserInfo21, ndr_pull_samr_UserInfo21, ndr_push_samr_UserInfo21,
				                    ndr_print_samr_UserInfo21>(mem, ndr);
				break;
			case 3:
				korvi::fuzz::record<samr_ValidatePasswordInfo, ndr_pull_samr_ValidatePasswordInfo,
				                    ndr_push_samr_ValidatePasswordInfo,
				                    ndr_print_samr_ValidatePasswordInfo>(mem, ndr);
				break;
			default:
				korvi::fuzz::record<samr_DispInfoAscii, ndr_pull_samr_DispInfoAscii,
				                    ndr_push_samr_DispInfoAscii, ndr_print_samr_DispInfoAscii>(mem,
				                                                                               ndr);
				break;
			}
		}
	}
	hpool_free(mem);
	return 0;
}
