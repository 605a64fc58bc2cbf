// Pulls arbitrary bytes as a call of the LSA, DS-setup, key-backup, EFS or
// key-service interface, or as one of the records other code pulls by
// itself. The first byte picks the call (the 82 LSA calls, then the other
// interfaces') or, past them, a record; the second picks NDR64 and
// NDR_FLAG_REF_ALLOC and where the request ends. A call's request is pulled
// first, then the reply into the same record, as a client holds it; what
// pulls is printed and pushed again.
#include <cstddef>
#include <cstdint>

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

const korvi::fuzz::record_fn choices[] = {
        KORVI_FUZZ_RECORD(lsa_ForestTrustInformation), KORVI_FUZZ_RECORD(lsa_RefDomainList),
        KORVI_FUZZ_RECORD(lsa_BinaryString),           KORVI_FUZZ_RECORD(lsa_AsciiStringLarge),
        KORVI_FUZZ_RECORD(bkrp_access_check_v2),       KORVI_FUZZ_RECORD(bkrp_exported_RSA_key_pair),
};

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
		korvi::fuzz::pick_record(mem, data, size, flags, pick, 0, choices);
	}
	hpool_free(mem);
	return 0;
}
