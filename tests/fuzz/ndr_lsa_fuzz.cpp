// Pulls arbitrary bytes as a call of the LSA, DS-setup, key-backup, EFS or
// key-service interface, or as one of the records other code pulls by
// itself. The first byte picks the call (the 82 LSA calls, then the other
// interfaces') or, past them, a record; the second picks NDR64 and
// NDR_FLAG_REF_ALLOC and where the request ends. A call's request is pulled
// first, then the reply into the same record, as a client holds it; what
// pulls is printed and pushed again.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <korvi/gen/ndr_backupkey.h>
#include <korvi/gen/ndr_dssetup.h>
#include <korvi/gen/ndr_efs.h>
#include <korvi/gen/ndr_keysvc.h>
#include <korvi/gen/ndr_lsa.h>
#include <korvi/hpool.h>
#include <korvi/ndr.h>

#include "ndr_fuzz_util.h"

namespace {

// The table of the call the input picks, and *pick made its opnum there.
const struct ndr_interface_table *pick_call(uint32_t *pick)
{
	const struct ndr_interface_table *tables[] = {&ndr_table_lsarpc, &ndr_table_dssetup, &ndr_table_backupkey,
	                                              &ndr_table_efs, &ndr_table_keysvc};
	for (const struct ndr_interface_table *t : tables) {
		if (*pick < t->num_calls) {
			return t;
		}
		*pick -= t->num_calls;
	}
	return nullptr;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 2) {
		return 0;
	}
	HPOOL_CTX *mem = hpool_new(nullptr);
	uint32_t pick = data[0];
	uint32_t flags = korvi::fuzz::flags_of(data[1]);
	data += 2;
	size -= 2;
	const struct ndr_interface_table *t = pick_call(&pick);
	if (t != nullptr) {
		size_t split = size ? data[0] % size : 0;
		korvi::fuzz::call(mem, t, pick, data + 1, split ? split - 1 : 0, data + split, size - split, flags);
	} else {
		struct ndr_pull *ndr = korvi::fuzz::pull_of(mem, data, size, flags);
		if (ndr != nullptr) {
			switch (pick % 6) {
			case 0:
				korvi::fuzz::record<lsa_ForestTrustInformation, ndr_pull_lsa_ForestTrustInformation,
				                    ndr_push_lsa_ForestTrustInformation,
				                    ndr_print_lsa_ForestTrustInformation>(mem, ndr);
				break;
			case 1:
				korvi::fuzz::record<lsa_RefDomainList, ndr_pull_lsa_RefDomainList,
				                    ndr_push_lsa_RefDomainList, ndr_print_lsa_RefDomainList>(mem, ndr);
				break;
			case 2:
				korvi::fuzz::record<lsa_BinaryString, ndr_pull_lsa_BinaryString,
				                    ndr_push_lsa_BinaryString, ndr_print_lsa_BinaryString>(mem, ndr);
				break;
			case 3:
				korvi::fuzz::record<lsa_AsciiStringLarge, ndr_pull_lsa_AsciiStringLarge,
				                    ndr_push_lsa_AsciiStringLarge, ndr_print_lsa_AsciiStringLarge>(mem,
				                                                                                   ndr);
				break;
			case 4:
				korvi::fuzz::record<bkrp_access_check_v2, ndr_pull_bkrp_access_check_v2,
				                    ndr_push_bkrp_access_check_v2, ndr_print_bkrp_access_check_v2>(mem,
				                                                                                   ndr);
				break;
			default:
				korvi::fuzz::record<bkrp_exported_RSA_key_pair, ndr_pull_bkrp_exported_RSA_key_pair,
				                    ndr_push_bkrp_exported_RSA_key_pair,
				                    ndr_print_bkrp_exported_RSA_key_pair>(mem, ndr);
				break;
			}
		}
	}
	hpool_free(mem);
	return 0;
}
