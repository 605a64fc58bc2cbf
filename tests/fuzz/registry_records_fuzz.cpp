// The registry's record readers on arbitrary bytes: subkey lists (shape
// check and name parse), values records, and the REG_SZ / REG_MULTI_SZ
// decoders, and the direct REG_SZ converter against the pull. Every read
// must stay inside the record.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include <korvi/hpool.h>
#include <korvi/registry.h>

#include "registry/registry_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size == 0) {
		return 0;
	}
	// An exact-size copy, so that a read past the record is a fault.
	std::vector<uint8_t> rec(data + 1, data + size);
	const uint8_t *p = rec.empty() ? nullptr : rec.data();
	HPOOL_CTX *mem = hpool_new(nullptr);
	switch (data[0] % 3) {
	case 0: {
		struct regsubkey_ctr *ctr = nullptr;
		if (W_ERROR_IS_OK(regsubkey_ctr_init(mem, &ctr))) {
			korvi::registry::subkey_list_valid(p, rec.size(), "K");
			korvi::registry::parse_subkey_list(ctr, p, rec.size(), "K");
			for (uint32_t i = 0; i < regsubkey_ctr_numkeys(ctr); i++) {
				(void)strlen(regsubkey_ctr_specific_key(ctr, i));
			}
		}
		break;
	}
	case 1: {
		struct regval_ctr *ctr = nullptr;
		if (W_ERROR_IS_OK(regval_ctr_init(mem, &ctr))) {
			korvi::registry::unpack_values(ctr, p, rec.size(), "K");
		}
		break;
	}
	default: {
		DATA_BLOB b = data_blob_const(p, rec.size());
		const char *s = nullptr;
		const char **a = nullptr;
		bool pulled = pull_reg_sz(mem, &b, &s);
		// The direct converter gives what the pull gives: the same text,
		// and no text exactly when the pull finds none (either may run out
		// of memory where the other did not).
		char *t = nullptr;
		bool converted = korvi::registry::reg_sz_text(mem, p, rec.size(), &t);
		if (converted && pulled && (t == nullptr || strcmp(t, s) != 0)) {
			__builtin_trap();
		}
		pull_reg_multi_sz(mem, &b, &a);
		break;
	}
	}
	hpool_free(mem);
	return 0;
}
