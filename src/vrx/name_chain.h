// Names chained by their folded first byte, for many lookups among the
// same few dozen names: a lookup compares only the names that start alike,
// and of those only the ones whose folded second byte agrees. The chain
// keeps places, not names: the caller says where the i-th name is.
#pragma once

#include <cstdint>
#include <cstring>

#include "vrx/fold.h"

namespace korvi::vrx {

template <unsigned MAX>
class name_chain {
public:
	static constexpr uint8_t NONE = 0xFF;
	static_assert(MAX <= NONE, "a place must fit below NONE");

	// Chains the n names name(0) .. name(n - 1), n at most MAX; a NULL
	// name is left out. Chained from the last back, so that each chain
	// lists its names in their order and find() gives the first.
	template <class Name>
	void build(unsigned n, Name name) noexcept
	{
		memset(head, NONE, sizeof(head));
		for (unsigned i = n; i > 0;) {
			i--;
			const char *s = name(i);
			if (s == nullptr)
				continue;
			auto f = fold_u8(fold, (unsigned char)s[0]);
			next[i] = head[f];
			KORVI_BOUND(i < MAX && i < 0xFF); // n is at most MAX, which is at most NONE
			head[f] = (uint8_t)i;
		}
	}

	// The first place whose name equals name, case folded, or NONE.
	template <class Name>
	unsigned find(const char *name, Name stored) const noexcept
	{
		if (name == nullptr)
			return NONE;
		auto f = fold_u8(fold, (unsigned char)name[0]);
		if (head[f] == NONE)
			return NONE;
		// Chained names start alike: their second bytes part most (a name
		// of one byte has its terminator there).
		int second = name[0] != '\0' ? fold_byte(fold, (unsigned char)name[1]) : -1;
		for (uint8_t i = head[f]; i != NONE; i = next[i]) {
			const char *s = stored(i);
			if ((second < 0 || fold_byte(fold, (unsigned char)s[1]) == second) && same_name(fold, s, name))
				return i;
		}
		return NONE;
	}

	const int32_t *const fold = fold_table();

private:
	uint8_t head[256];
	uint8_t next[MAX];
};

} // namespace korvi::vrx
