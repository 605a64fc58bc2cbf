// Multibyte string functions on unix-charset text: comparison, lengths in
// another charset's units, searches and case conversion. Each walks ASCII
// bytes directly and decodes only from the first byte of 0x80 or more.

#include "util/charset/charset_internal.h"

#include <korvi/debug.h>
#include <korvi/hpool.h>

#include <cstring>
#include <strings.h>
#include "os/wrap.h"
#include "os/narrow.h"

using namespace korvi::charset;

namespace {

// The character argument of the searches is one byte taken as signed, so
// a byte of 0x80 or more never equals a valid code point.
inline codepoint_t char_codepoint(char c)
{
	return (codepoint_t)(int32_t)(signed char)c;
}

inline int signed_byte(const char *p)
{
	return (int)(signed char)*p;
}

} // namespace

KORVI_EXPORT int strcasecmp_m_handle(struct smb_iconv_handle *ic, const char *s1, const char *s2) noexcept
{
	if (s1 == s2) {
		return 0;
	}
	if (s1 == nullptr) {
		return -1;
	}
	if (s2 == nullptr) {
		return 1;
	}
	while (*s1 && *s2) {
		size_t size1, size2;
		codepoint_t c1 = next_codepoint_handle(ic, s1, &size1);
		codepoint_t c2 = next_codepoint_handle(ic, s2, &size2);
		if (c1 == INVALID_CODEPOINT || c2 == INVALID_CODEPOINT) {
			return strcasecmp(s1, s2);
		}
		s1 += size1;
		s2 += size2;
		if (c1 == c2) {
			continue;
		}
		// Unequal strings differ by their raw code points, not the
		// case-folded ones, so "a" sorts after "B" and the order is no
		// total order across cases: callers test equality with it, and
		// a sorted structure needs a comparison of folded code points.
		if (toupper_m(c1) != toupper_m(c2)) {
			return (int)korvi::wrap_sub(c1, c2);
		}
	}
	return signed_byte(s1) - signed_byte(s2);
}

KORVI_EXPORT int strcasecmp_m(const char *s1, const char *s2) noexcept
{
	return strcasecmp_m_handle(get_iconv_handle(), s1, s2);
}

KORVI_EXPORT int strncasecmp_m_handle(struct smb_iconv_handle *ic, const char *s1, const char *s2, size_t n) noexcept
{
	if (s1 == s2) {
		return 0;
	}
	if (s1 == nullptr) {
		return -1;
	}
	if (s2 == nullptr) {
		return 1;
	}
	while (*s1 && *s2 && n) {
		n--;
		size_t size1, size2;
		codepoint_t c1 = next_codepoint_handle(ic, s1, &size1);
		codepoint_t c2 = next_codepoint_handle(ic, s2, &size2);
		if (c1 == INVALID_CODEPOINT || c2 == INVALID_CODEPOINT) {
			return strncasecmp(s1, s2, n + size1);
		}
		s1 += size1;
		s2 += size2;
		if (c1 == c2) {
			continue;
		}
		if (toupper_m(c1) != toupper_m(c2)) {
			return (int)korvi::wrap_sub(c1, c2);
		}
	}
	if (n == 0) {
		return 0;
	}
	return signed_byte(s1) - signed_byte(s2);
}

KORVI_EXPORT int strncasecmp_m(const char *s1, const char *s2, size_t n) noexcept
{
	return strncasecmp_m_handle(get_iconv_handle(), s1, s2, n);
}

KORVI_EXPORT bool strequal_m(const char *s1, const char *s2) noexcept
{
	return strcasecmp_m(s1, s2) == 0;
}

KORVI_EXPORT bool strcsequal(const char *s1, const char *s2) noexcept
{
	if (s1 == s2) {
		return true;
	}
	if (s1 == nullptr || s2 == nullptr) {
		return false;
	}
	return strcmp(s1, s2) == 0;
}

KORVI_EXPORT size_t strlen_m_ext_handle(struct smb_iconv_handle *ic, const char *s, charset_t src_charset,
                                        charset_t dst_charset) noexcept
{
	src_charset = charset_arg(src_charset);
	dst_charset = charset_arg(dst_charset);
	if (s == nullptr) {
		return 0;
	}
	size_t count = 0;
	while (*s && !(((unsigned char)*s) & 0x80)) {
		s++;
		count++;
	}
	if (!*s) {
		return count;
	}
	while (*s) {
		size_t c_size;
		codepoint_t c = next_codepoint_handle_ext(ic, s, strnlen(s, 5), src_charset, &c_size);
		s += c_size;
		switch (dst_charset) {
		case CHARSET_UTF16LE:
		case CHARSET_UTF16BE:
		case CHARSET_UTF16_MUNGED:
			count += c < 0x10000 ? 1 : 2;
			break;
		case CHARSET_UTF8:
			count += c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
			break;
		default:
			count += 1;
			break;
		}
	}
	return count;
}

KORVI_EXPORT size_t strlen_m_ext(const char *s, charset_t src_charset, charset_t dst_charset) noexcept
{
	src_charset = charset_arg(src_charset);
	dst_charset = charset_arg(dst_charset);
	return strlen_m_ext_handle(get_iconv_handle(), s, src_charset, dst_charset);
}

KORVI_EXPORT size_t strlen_m_ext_term(const char *s, charset_t src_charset, charset_t dst_charset) noexcept
{
	src_charset = charset_arg(src_charset);
	dst_charset = charset_arg(dst_charset);
	if (s == nullptr) {
		return 0;
	}
	return strlen_m_ext(s, src_charset, dst_charset) + 1;
}

KORVI_EXPORT size_t strlen_m_ext_term_null(const char *s, charset_t src_charset, charset_t dst_charset) noexcept
{
	src_charset = charset_arg(src_charset);
	dst_charset = charset_arg(dst_charset);
	if (s == nullptr) {
		return 0;
	}
	size_t len = strlen_m_ext(s, src_charset, dst_charset);
	return len == 0 ? 0 : len + 1;
}

KORVI_EXPORT size_t strlen_m(const char *s) noexcept
{
	return strlen_m_ext(s, CHARSET_UNIX, CHARSET_UTF16LE);
}

KORVI_EXPORT size_t strlen_m_term(const char *s) noexcept
{
	return strlen_m_ext_term(s, CHARSET_UNIX, CHARSET_UTF16LE);
}

KORVI_EXPORT size_t strlen_m_term_null(const char *s) noexcept
{
	return strlen_m_ext_term_null(s, CHARSET_UNIX, CHARSET_UTF16LE);
}

KORVI_EXPORT char *strchr_m(const char *src, char c) noexcept
{
	if (src == nullptr) {
		return nullptr;
	}
	// Below 0x40 no multibyte charset we meet uses the byte inside a
	// character, so the byte-wise search is exact.
	if (c < 0x40) {
		return const_cast<char *>(strchr(src, c));
	}
	const char *s = src;
	for (; *s && !(((unsigned char)*s) & 0x80); s++) {
		if (*s == c) {
			return const_cast<char *>(s);
		}
	}
	if (!*s) {
		return nullptr;
	}
	struct smb_iconv_handle *ic = get_iconv_handle();
	codepoint_t want = char_codepoint(c);
	while (*s) {
		size_t size;
		codepoint_t cp = next_codepoint_handle(ic, s, &size);
		if (cp == want) {
			return const_cast<char *>(s);
		}
		s += size;
	}
	return nullptr;
}

KORVI_EXPORT char *strrchr_m(const char *s, char c) noexcept
{
	if (s == nullptr) {
		return nullptr;
	}
	if (c < 0x40) {
		return const_cast<char *>(strrchr(s, c));
	}
	if (!*s) {
		return nullptr;
	}
	bool got_mb = false;
	const char *cp = s + strlen(s) - 1;
	for (;;) {
		if (*cp == c) {
			if (cp == s || ((unsigned char)cp[-1] & 0x80) == 0) {
				return const_cast<char *>(cp);
			}
			// The byte may be the tail of a multibyte character.
			got_mb = true;
			break;
		}
		if (cp == s) {
			break;
		}
		cp--;
	}
	if (!got_mb) {
		return nullptr;
	}
	struct smb_iconv_handle *ic = get_iconv_handle();
	codepoint_t want = char_codepoint(c);
	const char *ret = nullptr;
	while (*s) {
		size_t size;
		codepoint_t v = next_codepoint_handle(ic, s, &size);
		if (v == want) {
			ret = s;
		}
		s += size;
	}
	return const_cast<char *>(ret);
}

namespace korvi::charset {

bool strstr_m_checked(const char *src, const char *findstr, const char **found)
{
	*found = nullptr;
	if (findstr[0] == '\0') {
		*found = src;
		return true;
	}
	if (findstr[1] == '\0') {
		*found = strchr_m(src, *findstr);
		return true;
	}
	size_t findstr_len = 0;
	const char *s;
	for (s = src; *s && !(((unsigned char)*s) & 0x80); s++) {
		if (*s == *findstr) {
			if (findstr_len == 0) {
				findstr_len = strlen(findstr);
			}
			if (strncmp(s, findstr, findstr_len) == 0) {
				*found = s;
				return true;
			}
		}
	}
	if (!*s) {
		return true;
	}

	// A plain temporary context, not a stack frame: a frame that cannot be
	// had ends the process, and a search must fail cleanly instead.
	HPOOL_CTX *frame = hpool_new(nullptr);
	if (frame == nullptr) {
		DEBUG(1, ("strstr_m: src malloc fail\n"));
		return false;
	}
	bool ok = false;
	smb_ucs2_t *src_w = nullptr, *find_w = nullptr, *p;
	char *s2 = nullptr;
	size_t converted_size;
	if (!push_ucs2_hpool(frame, &src_w, src, &converted_size)) {
		// The message names the exported search, not this helper.
		DEBUG(1, ("strstr_m: src malloc fail\n"));
		goto done;
	}
	if (!push_ucs2_hpool(frame, &find_w, findstr, &converted_size)) {
		DEBUG(1, ("strstr_m: find malloc fail\n"));
		goto done;
	}
	p = strstr_w(src_w, find_w);
	if (p == nullptr) {
		ok = true;
		goto done;
	}
	*p = 0;
	if (!pull_ucs2_hpool(frame, &s2, src_w, &converted_size)) {
		DEBUG(0, ("strstr_m: dest malloc fail\n"));
		goto done;
	}
	*found = src + strlen(s2);
	ok = true;
done:
	_hpool_free(frame, __location__);
	return ok;
}

} // namespace korvi::charset

KORVI_EXPORT char *strstr_m(const char *src, const char *findstr) noexcept
{
	const char *found;
	korvi::charset::strstr_m_checked(src, findstr, &found);
	return const_cast<char *>(found);
}

namespace {

// True when case_map changes any character of s.
bool any_changed_by(struct smb_iconv_handle *ic, const char *s, codepoint_t (*case_map)(codepoint_t))
{
	while (*s) {
		size_t c_size;
		codepoint_t s_cp = next_codepoint_handle(ic, s, &c_size);
		s += c_size;
		if (case_map(s_cp) != s_cp) {
			return true;
		}
	}
	return false;
}

} // namespace

KORVI_EXPORT bool strhaslower_handle(struct smb_iconv_handle *ic, const char *s) noexcept
{
	return any_changed_by(ic, s, toupper_m);
}

KORVI_EXPORT bool strhaslower(const char *s) noexcept
{
	return strhaslower_handle(get_iconv_handle(), s);
}

KORVI_EXPORT bool strhasupper_handle(struct smb_iconv_handle *ic, const char *s) noexcept
{
	return any_changed_by(ic, s, tolower_m);
}

KORVI_EXPORT bool strhasupper(const char *s) noexcept
{
	return strhasupper_handle(get_iconv_handle(), s);
}

KORVI_EXPORT size_t count_chars_m(const char *s, char c) noexcept
{
	struct smb_iconv_handle *ic = get_iconv_handle();
	codepoint_t want = char_codepoint(c);
	size_t count = 0;
	while (*s) {
		size_t size;
		codepoint_t c2 = next_codepoint_handle(ic, s, &size);
		if (c2 == want) {
			count++;
		}
		s += size;
	}
	return count;
}

KORVI_EXPORT void string_replace_m(char *s, char oldc, char newc) noexcept
{
	if (s == nullptr) {
		return;
	}
	struct smb_iconv_handle *ic = get_iconv_handle();
	codepoint_t want = char_codepoint(oldc);
	while (*s) {
		size_t size;
		codepoint_t c = next_codepoint_handle(ic, s, &size);
		if (c == want) {
			*s = newc;
		}
		s += size;
	}
}

namespace {

// Shared body of the case-changing copies: decodes at most n source bytes
// and re-encodes each code point through map. The buffer grows when a
// charset needs more room than the usual bound, so the encoder always has
// its 5 bytes.
char *recase_copy(struct smb_iconv_handle *ic, HPOOL_CTX *ctx, const char *src, size_t n, size_t initial,
                  codepoint_t (*map)(codepoint_t))
{
	size_t alloc = initial;
	char *dest = static_cast<char *>(_hpool_array(ctx, 1, alloc, "char"));
	if (dest == nullptr) {
		return nullptr;
	}
	size_t size = 0;
	while (n > 0 && *src) {
		size_t c_size;
		size_t limit = strnlen(src, n < 5 ? n : 5);
		codepoint_t c = next_codepoint_handle_ext(ic, src, limit, CHARSET_UNIX, &c_size);
		src += c_size;
		n -= c_size;
		c = map(c);
		if (size + 5 + 1 > alloc) {
			// the size of an allocation made here
			KORVI_BOUND(alloc <= UINT32_MAX);
			size_t grown = alloc * 2 + 6;
			char *d2 = static_cast<char *>(_hpool_realloc(ctx, dest, grown, "char"));
			if (d2 == nullptr) {
				_hpool_free(dest, __location__);
				return nullptr;
			}
			dest = d2;
			alloc = grown;
		}
		ssize_t w = push_codepoint_handle(ic, dest + size, c);
		if (w == -1) {
			_hpool_free(dest, __location__);
			return nullptr;
		}
		size += (size_t)w;
	}
	dest[size] = '\0';
	// the bytes written into dest
	KORVI_BOUND(size <= PTRDIFF_MAX);
	char *shrunk = static_cast<char *>(_hpool_realloc(ctx, dest, size + 1, "char"));
	if (shrunk != nullptr) {
		dest = shrunk;
	}
	hpool_set_name_const(dest, dest);
	return dest;
}

} // namespace

KORVI_EXPORT char *strlower_hpool_handle(struct smb_iconv_handle *ic, HPOOL_CTX *ctx, const char *src) noexcept
{
	if (src == nullptr) {
		return nullptr;
	}
	size_t len = strlen(src);
	return recase_copy(ic, ctx, src, len, 2 * len + 1, tolower_m);
}

KORVI_EXPORT char *strlower_hpool(HPOOL_CTX *ctx, const char *src) noexcept
{
	return strlower_hpool_handle(get_iconv_handle(), ctx, src);
}

KORVI_EXPORT char *strupper_hpool_n_handle(struct smb_iconv_handle *ic, HPOOL_CTX *ctx, const char *src,
                                           size_t n) noexcept
{
	if (src == nullptr) {
		return nullptr;
	}
	// The room follows the text, not the bound: n may be far above it.
	size_t len = strnlen(src, n);
	return recase_copy(ic, ctx, src, len, 2 * len + 2, toupper_m);
}

KORVI_EXPORT char *strupper_hpool_n(HPOOL_CTX *ctx, const char *src, size_t n) noexcept
{
	return strupper_hpool_n_handle(get_iconv_handle(), ctx, src, n);
}

KORVI_EXPORT char *strupper_hpool(HPOOL_CTX *ctx, const char *src) noexcept
{
	return strupper_hpool_n(ctx, src, src ? strlen(src) : 0);
}

KORVI_EXPORT char *hpool_strdup_upper(HPOOL_CTX *ctx, const char *src) noexcept
{
	return strupper_hpool(ctx, src);
}
