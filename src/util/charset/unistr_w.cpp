// Functions on UTF-16 strings held as 16-bit units ending in a zero unit.
// Case changes read and store the units as little-endian bytes.

#include "util/charset/charset_internal.h"
#include "os/narrow.h"

#include <cstring>

namespace {

// The case tables map a 16-bit unit to a 16-bit unit.
smb_ucs2_t upper_unit(smb_ucs2_t v)
{
	// Each unit is mapped alone, so the halves of a surrogate pair are never joined into one code
	// point.
	codepoint_t u = toupper_m(v);
	KORVI_BOUND(u <= 0xFFFF);
	return (smb_ucs2_t)u;
}

smb_ucs2_t lower_unit(smb_ucs2_t v)
{
	codepoint_t l = tolower_m(v);
	KORVI_BOUND(l <= 0xFFFF);
	return (smb_ucs2_t)l;
}

inline smb_ucs2_t load_le(const smb_ucs2_t *p)
{
	const auto *b = reinterpret_cast<const unsigned char *>(p);
	return (smb_ucs2_t)(b[0] | (b[1] << 8));
}

inline void store_le(smb_ucs2_t *p, smb_ucs2_t v)
{
	auto *b = reinterpret_cast<unsigned char *>(p);
	b[0] = (unsigned char)(v & 0xFF);
	b[1] = (unsigned char)(v >> 8);
}

// Compares up to len units. A zero unit in a differs from the nonzero *b the loop requires, so
// neither string is read past its terminator.
int strncmp_w(const smb_ucs2_t *a, const smb_ucs2_t *b, size_t len)
{
	size_t n = 0;
	while (n < len && *b != 0 && load_le(a) == *b) {
		a++;
		b++;
		n++;
	}
	// When n has reached len everything matched, and the units beyond len are not read.
	return (len - n) ? (int)load_le(a) - (int)*b : 0;
}

} // namespace

KORVI_EXPORT size_t strlen_w(const smb_ucs2_t *src) noexcept
{
	size_t len = 0;
	while (src[len] != 0) {
		len++;
	}
	return len;
}

// The bound is tested before the unit is read, so src needs no terminator within max units.
KORVI_EXPORT size_t strnlen_w(const smb_ucs2_t *src, size_t max) noexcept
{
	size_t len = 0;
	while (len < max && src[len] != 0) {
		len++;
	}
	return len;
}

KORVI_EXPORT smb_ucs2_t *strchr_w(const smb_ucs2_t *s, smb_ucs2_t c) noexcept
{
	for (;; s++) {
		// Testing for c before the end lets a search for 0 return the terminator; strrchr_w
		// returns null for it.
		if (*s == c) {
			return const_cast<smb_ucs2_t *>(s);
		}
		if (*s == 0) {
			return nullptr;
		}
	}
}

KORVI_EXPORT smb_ucs2_t *strchr_wa(const smb_ucs2_t *s, char c) noexcept
{
	// Sign extension turns the byte 0xE9 into 0xFFE9, so it does not match the unit 0x00E9.
	return strchr_w(s, (smb_ucs2_t)(int16_t)(signed char)c);
}

KORVI_EXPORT smb_ucs2_t *strrchr_w(const smb_ucs2_t *s, smb_ucs2_t c) noexcept
{
	size_t len = strlen_w(s);
	if (len == 0) {
		return nullptr;
	}
	const smb_ucs2_t *p = s + len - 1;
	for (;;) {
		if (*p == c) {
			return const_cast<smb_ucs2_t *>(p);
		}
		if (p == s) {
			return nullptr;
		}
		p--;
	}
}

KORVI_EXPORT smb_ucs2_t *strnrchr_w(const smb_ucs2_t *s, smb_ucs2_t c, unsigned int n) noexcept
{
	size_t len = strlen_w(s);
	if (len == 0 || n == 0) {
		return nullptr;
	}
	const smb_ucs2_t *p = s + len - 1;
	for (;;) {
		if (*p == c) {
			// n counts matches from the end: in "a.b.c" with n = 2, the dot at index 3 lowers n to
			// 1 and the one at index 1 is returned.
			n--;
			if (n == 0) {
				return const_cast<smb_ucs2_t *>(p);
			}
		}
		if (p == s) {
			return nullptr;
		}
		p--;
	}
}

KORVI_EXPORT smb_ucs2_t *strstr_w(const smb_ucs2_t *s, const smb_ucs2_t *ins) noexcept
{
	// An empty ins gives null here, whereas strstr_m_checked answers an empty search string itself
	// with src.
	if (s == nullptr || *s == 0 || ins == nullptr || *ins == 0) {
		return nullptr;
	}
	size_t slen = strlen_w(ins);
	const smb_ucs2_t *r = s;
	while ((r = strchr_w(r, *ins)) != nullptr) {
		if (strncmp_w(r, ins, slen) == 0) {
			return const_cast<smb_ucs2_t *>(r);
		}
		// Advancing by one unit keeps overlapping candidates: "aab" is found in "aaab" at index 1.
		r++;
	}
	return nullptr;
}

KORVI_EXPORT int strcmp_wa(const smb_ucs2_t *a, const char *b) noexcept
{
	// A byte of 0x80 or more is negative here and equals no unit, so it ends the loop.
	while (*b && (int)load_le(a) == (int)(signed char)*b) {
		a++;
		b++;
	}
	return (int)load_le(a) - (int)(signed char)*b;
}

// Works in place, one unit for one, and returns whether any unit changed.
KORVI_EXPORT bool strlower_w(smb_ucs2_t *s) noexcept
{
	bool ret = false;
	for (; *s; s++) {
		smb_ucs2_t v = load_le(s);
		smb_ucs2_t l = lower_unit(v);
		if (l != v) {
			store_le(s, l);
			ret = true;
		}
	}
	return ret;
}

KORVI_EXPORT bool strupper_w(smb_ucs2_t *s) noexcept
{
	bool ret = false;
	for (; *s; s++) {
		smb_ucs2_t v = load_le(s);
		smb_ucs2_t u = upper_unit(v);
		if (u != v) {
			store_le(s, u);
			ret = true;
		}
	}
	return ret;
}

KORVI_EXPORT smb_ucs2_t toupper_w(smb_ucs2_t v) noexcept
{
	smb_ucs2_t out;
	store_le(&out, upper_unit(load_le(&v)));
	return out;
}
