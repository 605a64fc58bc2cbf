// Case-insensitive name compares of the directory database, inlined: the
// attribute lookups of a search and of its callers make them by the
// thousand, and a call of tolower() or strcasecmp() per name costs more
// than the compare. They fold each byte by the current locale's own table,
// as tolower() and strcasecmp() do, so any byte (ASCII or not, in any
// locale) compares exactly as with those.
#pragma once

#include <cctype>
#include <cstdint>
#include <cstring>
#include <strings.h>

#include "os/narrow.h"

namespace korvi::vrx {

#if defined(__GLIBC__)
// The thread's locale table of tolower(), indexed by an unsigned char.
inline const int32_t *fold_table() noexcept
{
	return *__ctype_tolower_loc();
}
inline int fold_byte(const int32_t *table, unsigned char c) noexcept
{
	return table[c];
}
// The same for toupper(): index keys name their attribute in capitals.
inline const int32_t *upper_table() noexcept
{
	return *__ctype_toupper_loc();
}
inline int upper_byte(const int32_t *table, unsigned char c) noexcept
{
	return table[c];
}
#else
inline const int32_t *fold_table() noexcept
{
	return nullptr;
}
inline int fold_byte(const int32_t *, unsigned char c) noexcept
{
	return tolower(c);
}
inline const int32_t *upper_table() noexcept
{
	return nullptr;
}
inline int upper_byte(const int32_t *, unsigned char c) noexcept
{
	return toupper(c);
}
#endif

// A byte folded or put in capitals, as a byte: the locale's tables map
// each byte to a byte.
inline char upper_char(const int32_t *table, unsigned char c) noexcept
{
	int v = upper_byte(table, c);
	KORVI_BOUND(v >= 0 && v <= 255);
	return static_cast<char>(static_cast<unsigned char>(v));
}

inline uint8_t fold_u8(const int32_t *table, unsigned char c) noexcept
{
	int v = fold_byte(table, c);
	KORVI_BOUND(v >= 0 && v <= 255);
	return static_cast<uint8_t>(v);
}

// The sign of strcasecmp(a, b).
inline int fold_cmp(const int32_t *table, const char *a, const char *b) noexcept
{
	auto *x = reinterpret_cast<const unsigned char *>(a);
	auto *y = reinterpret_cast<const unsigned char *>(b);
	for (;; x++, y++) {
		if (*x == *y) {
			if (*x == '\0')
				return 0;
			continue;
		}
		int d = fold_byte(table, *x) - fold_byte(table, *y);
		if (d != 0)
			return d;
	}
}

// strcasecmp(a, b) == 0.
inline bool fold_equal(const int32_t *table, const char *a, const char *b) noexcept
{
	return fold_cmp(table, a, b) == 0;
}

inline bool fold_equal(const char *a, const char *b) noexcept
{
	return fold_cmp(fold_table(), a, b) == 0;
}

// fold_equal() for names mostly stored as they are asked for (the long
// attribute names of a lookup): the bytes are compared first, by strcmp(),
// and folded only when they differ.
inline bool same_name(const int32_t *table, const char *a, const char *b) noexcept
{
	return strcmp(a, b) == 0 || fold_equal(table, a, b);
}

} // namespace korvi::vrx
