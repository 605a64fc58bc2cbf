// Internals of the character-set engine shared by its files and its tests.
#pragma once

#include <korvi/charset.h>

#include "hpool/thread_rule.h"
#include "os/enum_range.h"

#include <cstddef>
#include <cstdint>

// Every converter step has the shape of the POSIX iconv call.
using charset_step_fn = size_t (*)(void *cd, const char **inbuf, size_t *inbytesleft, char **outbuf,
                                   size_t *outbytesleft);

struct smb_iconv_s {
	charset_step_fn direct;
	charset_step_fn pull;
	charset_step_fn push;
	void *cd_direct;
	void *cd_pull;
	void *cd_push;
};

// Cache index 6 collects every kind outside the six named ones; they all
// open as "ASCII".
inline constexpr int kConvCacheSize = 7;

// The kind a caller passed, with any value outside the six named kinds made
// the first one past them: a C caller may pass any int, which C++ may not
// even load as a charset_t, while 6 is a value the type holds, and the
// engine treats it as every other kind (ASCII). Public entries take their
// kinds through this before any other use.
inline charset_t charset_arg(const charset_t &kind)
{
	return korvi::enum_in(kind, CHARSET_UTF16LE, CHARSET_UTF16_MUNGED) ? kind
	                                                                   : static_cast<charset_t>(NUM_CHARSETS);
}

struct smb_iconv_handle {
	void *child_ctx;
	const char *unix_name;
	const char *dos_name;
	bool use_builtin_handlers;
	smb_iconv_t conv_handles[kConvCacheSize][kConvCacheSize];
#if defined(KORVI_ASSERTIONS)
	// The thread filling the cache or running its converters.
	korvi::one_thread user;
#endif
};

// Held from looking a converter up to the end of its use. A NULL handle
// (one get_iconv_handle had no memory for) is checked by nobody.
#if defined(KORVI_ASSERTIONS)
#define CHARSET_HANDLE_IN_USE(ic) KORVI_ONE_THREAD((ic) != nullptr ? &(ic)->user : nullptr, "a conversion handle")
#else
#define CHARSET_HANDLE_IN_USE(ic) ((void)0)
#endif

#define SMB_ICONV_FAILED ((smb_iconv_t)-1)

namespace korvi::charset {

// Built-in converters (each an iconv-shaped step; cd is ignored).
size_t utf16_copy(void *, const char **, size_t *, char **, size_t *);
size_t utf16_swap(void *, const char **, size_t *, char **, size_t *);
size_t ascii_to_utf16(void *, const char **, size_t *, char **, size_t *);
size_t utf16_to_ascii(void *, const char **, size_t *, char **, size_t *);
size_t latin1_to_utf16(void *, const char **, size_t *, char **, size_t *);
size_t utf16_to_latin1(void *, const char **, size_t *, char **, size_t *);
size_t hex_to_utf16(void *, const char **, size_t *, char **, size_t *);
size_t utf16_to_hex(void *, const char **, size_t *, char **, size_t *);
size_t munged_to_utf16(void *, const char **, size_t *, char **, size_t *);
size_t utf8_to_utf16(void *, const char **, size_t *, char **, size_t *);
size_t utf16_to_utf8(void *, const char **, size_t *, char **, size_t *);
size_t system_convert(void *, const char **, size_t *, char **, size_t *);

// The two UTF-8 converters without the vector block kernels: the
// reference the kernels are checked against.
size_t utf8_to_utf16_scalar(void *, const char **, size_t *, char **, size_t *);
size_t utf16_to_utf8_scalar(void *, const char **, size_t *, char **, size_t *);

// Whether this CPU runs the block kernels (SSSE3).
bool utf_blocks_available();

// Block kernels: advance *s and *d over whole well-formed characters of
// one to three bytes (units outside the surrogates) while there is room,
// and stop in front of anything else. Only call them when
// utf_blocks_available().
void utf8_to_utf16_blocks(const unsigned char **s, const unsigned char *send, unsigned char **d, unsigned char *dend);
void utf16_to_utf8_blocks(const unsigned char **s, const unsigned char *send, unsigned char **d, unsigned char *dend);

// The general conversion path, without the ASCII fast paths.
bool convert_string_internal(struct smb_iconv_handle *ic, charset_t from, charset_t to, const void *src, size_t srclen,
                             void *dest, size_t destlen, size_t *converted_size);

// strstr_m that tells a failed search (text that does not convert, or no
// memory for the conversion) from an absent one: false on failure, else
// *found is the match or NULL.
bool strstr_m_checked(const char *src, const char *findstr, const char **found);

// Units before the first zero unit of UTF-16 text at any alignment.
size_t utf16_units(const void *src);

// UTF16_MUNGED holds UTF-16 units too: the byte-wise fast paths and the
// strlen rule for a length of -1 must not treat it as 8-bit text.
inline bool is_16bit_kind(charset_t ch)
{
	return ch == CHARSET_UTF16LE || ch == CHARSET_UTF16BE || ch == CHARSET_UTF16_MUNGED;
}

// Decodes one well-formed UTF-8 sequence of at most len bytes, exactly as
// utf8_to_utf16 accepts it; 0 when it is not one.
inline size_t decode_utf8(const unsigned char *s, size_t len, codepoint_t *cp)
{
	if (len == 0) {
		return 0;
	}
	unsigned b0 = s[0];
	if (b0 < 0x80) {
		*cp = b0;
		return 1;
	}
	if (b0 < 0xC2) {
		return 0;
	}
	if (b0 < 0xE0) {
		if (len < 2 || (s[1] & 0xC0) != 0x80) {
			return 0;
		}
		*cp = ((b0 & 0x1F) << 6) | (s[1] & 0x3F);
		return 2;
	}
	if (b0 < 0xF0) {
		if (len < 3 || (s[1] & 0xC0) != 0x80 || (s[2] & 0xC0) != 0x80) {
			return 0;
		}
		codepoint_t c = ((b0 & 0x0F) << 12) | ((s[1] & 0x3F) << 6) | (s[2] & 0x3F);
		if (c < 0x800 || (c >= 0xD800 && c <= 0xDFFF)) {
			return 0;
		}
		*cp = c;
		return 3;
	}
	if (b0 < 0xF5) {
		if (len < 4 || (s[1] & 0xC0) != 0x80 || (s[2] & 0xC0) != 0x80 || (s[3] & 0xC0) != 0x80) {
			return 0;
		}
		codepoint_t c = ((b0 & 0x07) << 18) | ((s[1] & 0x3F) << 12) | ((s[2] & 0x3F) << 6) | (s[3] & 0x3F);
		if (c < 0x10000 || c > 0x10FFFF) {
			return 0;
		}
		*cp = c;
		return 4;
	}
	return 0;
}

} // namespace korvi::charset
