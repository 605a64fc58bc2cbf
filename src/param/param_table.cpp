// Parameter lookup by name and the table-wide queries.
//
// Names are matched with case folded and white space removed, so the index
// is keyed by that normal form; each key keeps its first row, which keeps
// "first match wins" of the table order.

#include <cctype>
#include <cstring>

#include "param/param_internal.h"

using namespace korvi::param;

namespace {

constexpr unsigned kIndexSlots = 2048; // power of two, > 4 x rows

inline bool name_space(unsigned char c)
{
	return isspace(c) != 0;
}

inline unsigned char fold(unsigned char c)
{
	return (unsigned char)toupper(c);
}

uint32_t name_hash(const char *s)
{
	uint32_t h = 2166136261u;
	for (; *s != '\0'; s++) {
		unsigned char c = (unsigned char)*s;
		if (name_space(c))
			continue;
		h = (h ^ fold(c)) * 16777619u;
	}
	return h;
}

// Equal after white space is skipped in both and letters are upper-cased.
bool names_equal(const char *a, const char *b)
{
	for (;;) {
		while (*a != '\0' && name_space((unsigned char)*a))
			a++;
		while (*b != '\0' && name_space((unsigned char)*b))
			b++;
		if (*a == '\0' || *b == '\0')
			return *a == *b;
		if (fold((unsigned char)*a) != fold((unsigned char)*b))
			return false;
		a++;
		b++;
	}
}

struct name_index {
	int16_t slot[kIndexSlots];
	name_index()
	{
		for (auto &s : slot)
			s = -1;
		for (int i = 0; parm_table[i].label != nullptr; i++) {
			uint32_t h = name_hash(parm_table[i].label) & (kIndexSlots - 1);
			for (;;) {
				if (slot[h] < 0) {
					slot[h] = (int16_t)i;
					break;
				}
				if (names_equal(parm_table[slot[h]].label, parm_table[i].label))
					break; // an earlier row owns this key
				h = (h + 1) & (kIndexSlots - 1);
			}
		}
	}
	int find(const char *name) const
	{
		uint32_t h = name_hash(name) & (kIndexSlots - 1);
		for (;;) {
			int16_t r = slot[h];
			if (r < 0)
				return -1;
			if (names_equal(parm_table[r].label, name))
				return r;
			h = (h + 1) & (kIndexSlots - 1);
		}
	}
};

const name_index &index()
{
	static const name_index idx;
	return idx;
}

} // namespace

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
