// Configuration-style comparison and parsing, and token reading.

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <korvi/charset.h>
#include <korvi/hpool.h>
#include <korvi/util_string.h>
#include "os/narrow.h"

namespace {

// Compares configuration words loosely, turns text into booleans and numbers, and splits text into
// tokens. The boolean and size parsers match words through strwicmp, so case and white space do
// not matter there. The token readers share scan_token, which moves the caller's position past
// what it consumed; calling again with that position gives the next token, until false marks the
// end of the text.
constexpr const char *default_token_sep = " \t\n\r";

// Scans one token from *ptr. With buff given, copies at most bufsize - 1
// characters into it; otherwise only measures. Returns false at the end of
// the text. *token_len receives the number of non-quote characters.
bool scan_token(const char **ptr, const char *sep, bool ltrim, char *buff, size_t bufsize, size_t *token_len)
{
	const char *s = *ptr;
	if (ltrim) {
		while (*s != '\0' && strchr_m(sep, *s) != nullptr)
			s++;
	}
	if (*s == '\0')
		return false;

	// A separator ends the token only outside quotes, and the quotes themselves are dropped:
	// "a,b",c with the separator , gives a,b as the first token. An unclosed quote runs on to the
	// end of the text.
	bool quoted = false;
	size_t len = 0;
	for (; *s != '\0' && (quoted || strchr_m(sep, *s) == nullptr); s++) {
		if (*s == '"') {
			quoted = !quoted;
			continue;
		}
		if (buff != nullptr) {
			// One byte stays reserved for the terminator. bufsize must be at least 1 or the
			// subtraction wraps, which is why next_token refuses 0.
			if (len >= bufsize - 1)
				break;
			buff[len] = *s;
		}
		len++;
	}
	if (buff != nullptr)
		buff[len] = '\0';
	*ptr = *s != '\0' ? s + 1 : s;
	*token_len = len;
	return true;
}

bool next_token_internal_hpool(void *ctx, const char **ptr, char **pp_buff, const char *sep, bool ltrim)
{
	*pp_buff = nullptr;
	if (ptr == nullptr || *ptr == nullptr)
		return false;
	if (sep == nullptr)
		sep = default_token_sep;

	// The measuring pass moves a copy of the position, so *ptr stays put when there is no token or
	// no memory.
	const char *measure = *ptr;
	size_t len;
	if (!scan_token(&measure, sep, ltrim, nullptr, 0, &len))
		return false;

	// a token of a text in memory
	KORVI_BOUND(len <= PTRDIFF_MAX);
	char *buf = (char *)_hpool_array(ctx, 1, len + 1, "char");
	if (buf == nullptr)
		return false;
	const char *s = *ptr;
	scan_token(&s, sep, ltrim, buf, len + 1, &len);
	*ptr = s;
	*pp_buff = buf;
	return true;
}

} // namespace

extern "C" {

// White space is skipped wherever it stands, so "a B" equals "Ab". A null string sorts before a
// non-null one, and two nulls are equal.
KORVI_EXPORT int strwicmp(const char *psz1, const char *psz2) noexcept
{
	if (psz1 == psz2)
		return 0;
	if (psz1 == nullptr)
		return -1;
	if (psz2 == nullptr)
		return 1;

	for (;;) {
		while (isspace((unsigned char)*psz1))
			psz1++;
		while (isspace((unsigned char)*psz2))
			psz2++;
		if (toupper_m((unsigned char)*psz1) != toupper_m((unsigned char)*psz2) || *psz1 == '\0' ||
		    *psz2 == '\0')
			break;
		psz1++;
		psz2++;
	}
	return (signed char)*psz1 - (signed char)*psz2;
}

KORVI_EXPORT bool strequal(const char *s1, const char *s2) noexcept
{
	if (s1 == s2)
		return true;
	if (s1 == nullptr || s2 == nullptr)
		return false;
	return strcasecmp_m(s1, s2) == 0;
}

KORVI_EXPORT bool set_boolean(const char *boolean_string, bool *boolean) noexcept
{
	static const char *const true_words[] = {"yes", "true", "on", "1"};
	static const char *const false_words[] = {"no", "false", "off", "0"};
	for (const char *w : true_words) {
		if (strwicmp(boolean_string, w) == 0) {
			*boolean = true;
			return true;
		}
	}
	for (const char *w : false_words) {
		if (strwicmp(boolean_string, w) == 0) {
			*boolean = false;
			return true;
		}
	}
	return false;
}

// A whole decimal number is judged by value, so 2 is true and 0 is false; other text, such as
// "yes", goes to set_boolean. *val is written only on success.
KORVI_EXPORT bool conv_str_bool(const char *str, bool *val) noexcept
{
	if (str == nullptr || *str == '\0')
		return false;
	char *end = nullptr;
	long lval = strtol(str, &end, 10);
	if (end == nullptr || *end != '\0' || end == str)
		return set_boolean(str, val);
	*val = lval != 0;
	return true;
}

KORVI_EXPORT bool conv_str_size_error(const char *str, uint64_t *val) noexcept
{
	if (str == nullptr || *str == '\0')
		return false;
	char *end = nullptr;
	unsigned long long lval = strtoull(str, &end, 10);
	if (end == nullptr || end == str)
		return false;
	if (*end != '\0') {
		static const struct {
			const char *suffix;
			unsigned shift;
		} suffixes[] = {{"K", 10}, {"M", 20}, {"G", 30}, {"T", 40}, {"P", 50}};
		bool matched = false;
		// For "4K" the result is 4 << 10 = 4096. "4 k" matches too, while "4KB" matches no suffix
		// and fails.
		for (const auto &s : suffixes) {
			if (strwicmp(end, s.suffix) == 0) {
				lval <<= s.shift;
				matched = true;
				break;
			}
		}
		if (!matched)
			return false;
	}
	*val = (uint64_t)lval;
	return true;
}

KORVI_EXPORT bool conv_str_u64(const char *str, uint64_t *val) noexcept
{
	if (str == nullptr || *str == '\0')
		return false;
	char *end = nullptr;
	errno = 0;
	unsigned long long lval = strtoull(str, &end, 10);
	if (end == nullptr || *end != '\0' || end == str)
		return false;
	*val = (uint64_t)lval;
	return true;
}

KORVI_EXPORT bool next_token_hpool(void *ctx, const char **ptr, char **pp_buff, const char *sep) noexcept
{
	return next_token_internal_hpool(ctx, ptr, pp_buff, sep, true);
}

// Here a leading separator yields an empty token: ",a" split at , gives "" and then "a".
KORVI_EXPORT bool next_token_no_ltrim_hpool(void *ctx, const char **ptr, char **pp_buff, const char *sep) noexcept
{
	return next_token_internal_hpool(ctx, ptr, pp_buff, sep, false);
}

KORVI_EXPORT bool next_token(const char **ptr, char *buff, const char *sep, size_t bufsize) noexcept
{
	if (ptr == nullptr || *ptr == nullptr || buff == nullptr || bufsize == 0)
		return false;
	if (sep == nullptr)
		sep = default_token_sep;
	size_t len;
	return scan_token(ptr, sep, true, buff, bufsize, &len);
}

} // extern "C"
