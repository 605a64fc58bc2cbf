// Parameter lookup by name and the table-wide queries.
//
// Names are matched with case folded and white space removed, so the index
// is keyed by that normal form; each key keeps its first row, which keeps
// "first match wins" of the table order.

#include <cstring>

#include "os/assert.h"
#include "os/narrow.h"

#include "param/param_internal.h"
#include "os/wrap.h"

using namespace korvi::param;

namespace {

constexpr unsigned kIndexSlots = 2048; // power of two, > 4 x rows
constexpr size_t kMaxKey = 64;         // longer names take the slow path

// Case folded, white space dropped (0): the normal form of names.
struct fold_table {
	unsigned char map[256];
	constexpr fold_table() : map()
	{
		for (int c = 0; c < 256; c++) {
			bool space = c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
			map[c] = space ? 0 : (c >= 'a' && c <= 'z') ? (unsigned char)(c - 32) : (unsigned char)(c & 0xff);
		}
	}
};
constexpr fold_table kFold;

// Normalises into buf; the length, or kMaxKey + 1 when it does not fit.
size_t normalise(const char *s, unsigned char *buf, uint32_t *hash)
{
	uint32_t h = 2166136261u;
	size_t n = 0;
	for (; *s != '\0'; s++) {
		unsigned char c = kFold.map[*s & 0xff];
		if (c == 0)
			continue;
		if (n == kMaxKey)
			return kMaxKey + 1;
		buf[n++] = c;
		h = korvi::wrap_mul<uint32_t>(h ^ c, 16777619u);
	}
	*hash = h;
	return n;
}

// Equal after white space is skipped in both and letters are upper-cased.
bool names_equal(const char *a, const char *b)
{
	for (;;) {
		while (*a != '\0' && kFold.map[*a & 0xff] == 0)
			a++;
		while (*b != '\0' && kFold.map[*b & 0xff] == 0)
			b++;
		if (*a == '\0' || *b == '\0')
			return *a == *b;
		if (kFold.map[*a & 0xff] != kFold.map[*b & 0xff])
			return false;
		a++;
		b++;
	}
}

struct name_index {
	struct slot {
		int16_t row;
		uint8_t len;
		uint32_t hash;
		unsigned char key[kMaxKey];
	};
	slot slots[kIndexSlots];
	name_index()
	{
		for (auto &s : slots)
			s.row = -1;
		for (int i = 0; parm_table[i].label != nullptr; i++) {
			KORVI_BOUND(i >= 0 && i < INT16_MAX);
			unsigned char key[kMaxKey];
			uint32_t h = 0; // gcc -O3 does not see normalise() always set it
			size_t n = normalise(parm_table[i].label, key, &h);
			KORVI_ASSERT(n <= kMaxKey);
			for (uint32_t at = h & (kIndexSlots - 1);; at = (at + 1) & (kIndexSlots - 1)) {
				slot &s = slots[at];
				if (s.row < 0) {
					s.row = (int16_t)i;
					s.len = (uint8_t)n;
					s.hash = h;
					memcpy(s.key, key, n);
					break;
				}
				if (s.hash == h && s.len == n && memcmp(s.key, key, n) == 0)
					break; // an earlier row owns this key
			}
		}
	}
	int find(const char *name) const
	{
		unsigned char key[kMaxKey];
		uint32_t h;
		size_t n = normalise(name, key, &h);
		if (n > kMaxKey)
			return -1; // longer than every label
		for (uint32_t at = h & (kIndexSlots - 1);; at = (at + 1) & (kIndexSlots - 1)) {
			const slot &s = slots[at];
			if (s.row < 0)
				return -1;
			if (s.hash == h && s.len == n && memcmp(s.key, key, n) == 0)
				return s.row;
		}
	}
};

const name_index &index()
{
	static const name_index idx;
	return idx;
}

// Rows sharing a field with a row (its aliases), as a ring through next[].
struct alias_rings {
	int16_t next[1024];
	alias_rings()
	{
		int n = 0;
		while (parm_table[n].label != nullptr)
			n++;
		KORVI_ASSERT(n < 1024);
		for (int i = 0; i < n; i++) {
			KORVI_BOUND(i >= 0 && i < 1024);
			next[i] = (int16_t)i;
		}
		for (int i = 0; i < n; i++) {
			if (next[i] != i)
				continue; // already in a ring
			int last = i;
			for (int j = i + 1; j < n; j++) {
				if (parm_table[j].offset == parm_table[i].offset &&
				    parm_table[j].p_class == parm_table[i].p_class) {
					KORVI_BOUND(j >= 0 && j < 1024);
					next[last] = (int16_t)j;
					last = j;
				}
			}
			next[last] = (int16_t)i;
		}
	}
};

const alias_rings &aliases()
{
	static const alias_rings rings;
	return rings;
}

} // namespace

namespace korvi::param {

int next_alias(int row)
{
	return aliases().next[row];
}

uint32_t name_hash(const char *name)
{
	unsigned char key[kMaxKey];
	uint32_t h = 0;
	if (normalise(name, key, &h) > kMaxKey) {
		h = 2166136261u;
		for (; *name != '\0'; name++)
			if (kFold.map[*name & 0xff] != 0)
				h = korvi::wrap_mul<uint32_t>(h ^ kFold.map[*name & 0xff], 16777619u);
	}
	return h;
}

} // namespace korvi::param

namespace korvi::param {

bool parm_names_equal(const char *a, const char *b)
{
	return names_equal(a, b);
}

} // namespace korvi::param

extern "C" {

KORVI_EXPORT int num_parameters(void) noexcept
{
	return kParmTableRows;
}

KORVI_EXPORT int lpcfg_map_parameter(const char *pszParmName) noexcept
{
	if (pszParmName == nullptr)
		return -1;
	int r = index().find(pszParmName);
	if (r >= 0)
		return r;
	if (strchr(pszParmName, ':') == nullptr)
		DEBUG(0, ("Unknown parameter encountered: \"%s\"\n", pszParmName));
	return -1;
}

KORVI_EXPORT const struct parm_struct *lpcfg_parm_struct(struct loadparm_context *, const char *name) noexcept
{
	int num = lpcfg_map_parameter(name);
	return num < 0 ? nullptr : &parm_table[num];
}

} // extern "C"
