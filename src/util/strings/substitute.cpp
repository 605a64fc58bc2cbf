// In-place substitution, character replacement and the safe copy.

#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <korvi/charset.h>
#include <korvi/debug.h>
#include <korvi/fault.h>
#include <korvi/hpool.h>
#include <korvi/util_string.h>

#include "os/assert.h"
#include "os/narrow.h"
#include "util/charset/charset_internal.h"

namespace {

// Characters an inserted value may not bring into a command line or a
// quoted string.
bool is_unsafe_insert_char(char c)
{
	switch (c) {
	case '$':
	case '`':
	case '"':
	case '\'':
	case ';':
	case '%':
	case '\r':
	case '\n':
		return true;
	default:
		return false;
	}
}

// Whether the n bytes at p share any byte with the len bytes at s.
bool overlaps(const char *p, size_t n, const char *s, size_t len)
{
	uintptr_t a = (uintptr_t)p, b = (uintptr_t)s;
	return a < b + len && b < a + n;
}

bool string_sub2(char *s, const char *pattern, const char *insert, size_t len, bool remove_unsafe, bool replace_once,
                 const char *fn_name);

// A pattern or insert taken from the text being changed would change under
// the substitution: the substitution reads copies of them.
bool string_sub_apart(char *s, const char *pattern, const char *insert, size_t len, bool remove_unsafe,
                      bool replace_once, const char *fn_name)
{
	char *p = hpool_strdup(nullptr, pattern);
	char *in = p != nullptr ? hpool_strdup(p, insert) : nullptr;
	bool ok = in != nullptr && string_sub2(s, p, in, len, remove_unsafe, replace_once, fn_name);
	hpool_free(p);
	return ok;
}

// The shared core. False when a search could not be made (text that does
// not convert to the multibyte form, or no memory for the conversion): the
// replacements made so far stay, as they do when the buffer is full.
bool string_sub2(char *s, const char *pattern, const char *insert, size_t len, bool remove_unsafe, bool replace_once,
                 const char *fn_name)
{
	if (insert == nullptr || pattern == nullptr || pattern[0] == '\0' || s == nullptr)
		return true;

	ssize_t ls = (ssize_t)strlen(s);
	ssize_t lp = (ssize_t)strlen(pattern);
	ssize_t li = (ssize_t)strlen(insert);
	if (len == 0)
		len = (size_t)ls + 1;
	size_t span = len > (size_t)ls + 1 ? len : (size_t)ls + 1;
	if (overlaps(pattern, (size_t)lp + 1, s, span) || overlaps(insert, (size_t)li + 1, s, span))
		return string_sub_apart(s, pattern, insert, len, remove_unsafe, replace_once, fn_name);

	while (lp <= ls) {
		const char *found;
		if (!korvi::charset::strstr_m_checked(s, pattern, &found))
			return false;
		if (found == nullptr)
			break;
		char *p = s + (found - s);
		if (ls + (li - lp) >= (ssize_t)len) {
			DEBUG(0, ("ERROR: string overflow by %zd in %s(%.50s, %zu)\n", ls + (li - lp) - (ssize_t)len,
			          fn_name, pattern, len));
			break;
		}
		if (li != lp)
			memmove(p + li, p + lp, strlen(p + lp) + 1);
		for (ssize_t i = 0; i < li; i++) {
			char c = insert[i];
			p[i] = remove_unsafe && is_unsafe_insert_char(c) ? '_' : c;
		}
		s = p + li;
		ls += li - lp;
		if (replace_once)
			break;
	}
	return true;
}

} // namespace

extern "C" {

KORVI_EXPORT void string_sub(char *s, const char *pattern, const char *insert, size_t len) noexcept
{
	(void)string_sub2(s, pattern, insert, len, true, false, "string_sub");
}

KORVI_EXPORT void string_sub_once(char *s, const char *pattern, const char *insert, size_t len) noexcept
{
	(void)string_sub2(s, pattern, insert, len, true, true, "string_sub");
}

KORVI_EXPORT void all_string_sub(char *s, const char *pattern, const char *insert, size_t len) noexcept
{
	(void)string_sub2(s, pattern, insert, len, false, false, "all_string_sub");
}

KORVI_EXPORT char *string_sub_hpool(void *mem_ctx, const char *src, const char *pattern, const char *insert) noexcept
{
	if (src == nullptr || pattern == nullptr || insert == nullptr || pattern[0] == '\0')
		return nullptr;

	// The size pass searches exactly as the substitution does (multibyte
	// aware, resuming after each occurrence): a byte search would count
	// matches the substitution never makes in text that is not valid in
	// the unix charset, and the result would not fit its length. The loop
	// condition is the substitution's too: the whole text's running length.
	size_t ls = strlen(src);
	size_t lp = strlen(pattern);
	size_t li = strlen(insert);
	size_t result_len = ls;
	const char *p = src;
	while (lp <= result_len) {
		const char *found;
		if (!korvi::charset::strstr_m_checked(p, pattern, &found))
			return nullptr;
		if (found == nullptr)
			break;
		if (li > lp && result_len > UINT_MAX - (li - lp))
			return nullptr;
		result_len = result_len - lp + li;
		p = found + lp;
	}

	// each growth was kept within UINT_MAX, and ls is a length in memory
	KORVI_BOUND(result_len < SIZE_MAX);
	KORVI_BOUND(ls < SIZE_MAX);
	size_t alloc_len = (result_len > ls ? result_len : ls) + 1;
	if (alloc_len > UINT_MAX)
		return nullptr;
	char *string = (char *)_hpool_zero_array(mem_ctx, 1, alloc_len, "char");
	if (string == nullptr)
		return nullptr;
	memcpy(string, src, ls);
	if (!string_sub2(string, pattern, insert, alloc_len, true, false, "string_sub")) {
		_hpool_free(string, __location__);
		return nullptr;
	}

	KORVI_BOUND(result_len < alloc_len);
	char *shrunk = (char *)_hpool_realloc_array(mem_ctx, string, 1, result_len + 1, "char");
	if (shrunk == nullptr) {
		_hpool_free(string, __location__);
		return nullptr;
	}
	string = shrunk;
	KORVI_ASSERT(string[result_len] == '\0');
	if (string[result_len] != '\0') {
		// Both passes search alike, so this is a fault of ours: report it
		// and fail the call rather than end the caller's process.
		DEBUG(0, ("Internal error at %s(%d): string not terminated\n", __FILE__, __LINE__));
		_hpool_free(string, __location__);
		return nullptr;
	}
	hpool_set_name_const(string, string);
	return string;
}

KORVI_EXPORT void string_replace(char *s, char oldc, char newc) noexcept
{
	while (*s != '\0') {
		if ((unsigned char)*s >= 0x80)
			break;
		if (*s == oldc)
			*s = newc;
		s++;
	}
	while (*s != '\0') {
		size_t c_size;
		next_codepoint(s, &c_size);
		if (c_size == 1 && *s == oldc)
			*s = newc;
		s += c_size != 0 ? c_size : 1;
	}
}

KORVI_EXPORT char *alpha_strcpy(char *dest, const char *src, const char *other_safe_chars, size_t maxlength) noexcept
{
	if (dest == nullptr)
		return nullptr;
	if (maxlength == 0)
		return dest;
	if (src == nullptr) {
		*dest = '\0';
		return dest;
	}
	size_t len = strlen(src);
	if (len >= maxlength)
		len = maxlength - 1;
	if (other_safe_chars == nullptr)
		other_safe_chars = "";

	for (size_t i = 0; i < len; i++) {
		unsigned char val = (unsigned char)src[i];
		if (val >= 0x80) {
			dest[i] = '_';
			continue;
		}
		if (isupper(val) || islower(val) || isdigit(val) || strchr(other_safe_chars, val) != nullptr)
			dest[i] = (char)val;
		else
			dest[i] = '_';
	}
	dest[len] = '\0';
	return dest;
}

} // extern "C"
