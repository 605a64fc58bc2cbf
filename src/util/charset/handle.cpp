// Conversion handles (the configured unix and DOS charsets with a cache of
// converters per pair of kinds) and the code-point decoder and encoder.

#include "util/charset/charset_internal.h"

#include <korvi/debug.h>
#include <korvi/hpool.h>

#include <cerrno>
#include <cstring>
#include <strings.h>

using namespace korvi::charset;

// Stays null until get_iconv_handle builds the handle on first use. next_codepoint,
// next_codepoint_ext and push_codepoint go through that function instead of reading this pointer.
KORVI_EXPORT struct smb_iconv_handle *global_iconv_handle = nullptr;

namespace {

int cache_index(charset_t ch)
{
	// The cast turns a negative kind into a large number, so it lands on the last slot with the
	// other kinds past the end instead of indexing in front of the array.
	unsigned v = (unsigned)ch;
	return v < kConvCacheSize - 1 ? (int)v : kConvCacheSize - 1;
}

// Serves both as the handle's destructor and as the first step of a re-initialisation. Slots
// marked SMB_ICONV_FAILED go back to null too, so a pair that could not be opened under the old
// names is tried again under the new ones, and a second run finds nothing left to close.
int close_cached_converters(void *ptr)
{
	auto *ic = static_cast<smb_iconv_handle *>(ptr);
	for (auto &row : ic->conv_handles) {
		for (auto &cd : row) {
			if (cd != nullptr && cd != SMB_ICONV_FAILED) {
				smb_iconv_close(cd);
			}
			cd = nullptr;
		}
	}
	return 0;
}

bool is_utf8_name(const char *name)
{
	return strcasecmp(name, "UTF8") == 0 || strcasecmp(name, "UTF-8") == 0;
}

} // namespace

// With old_ic the same pointer is filled again and mem_ctx is not used; without it a new handle is
// allocated under mem_ctx. After a null return there is no new handle to free, but an old one
// still exists and remains the caller's.
KORVI_EXPORT struct smb_iconv_handle *smb_iconv_handle_reinit(HPOOL_CTX *mem_ctx, const char *dos_charset,
                                                              const char *unix_charset, bool use_builtin_handlers,
                                                              struct smb_iconv_handle *old_ic) noexcept
{
	struct smb_iconv_handle *ret;
	CHARSET_HANDLE_IN_USE(old_ic);
	if (old_ic != nullptr) {
		// Every field is set again below; the cache was emptied by the close.
		close_cached_converters(old_ic);
		// Names allocated by an earlier call live in child_ctx, so dos_name and unix_name may
		// dangle from here until they are set to literals below. No converter may be opened in
		// between.
		_hpool_free(old_ic->child_ctx, __location__);
		old_ic->child_ctx = nullptr;
		ret = old_ic;
	} else {
		ret = static_cast<smb_iconv_handle *>(
		        _hpool_zero(mem_ctx, sizeof(smb_iconv_handle), "struct smb_iconv_handle"));
		if (ret == nullptr) {
			return nullptr;
		}
	}

	// A handle re-initialised in place stays in use by its callers: when
	// there is no memory for the new names it falls back to the default
	// charsets rather than being left without any.
	ret->dos_name = "ASCII";
	ret->unix_name = "UTF-8";
	ret->use_builtin_handlers = use_builtin_handlers;
	ret->child_ctx = hpool_named_const(ret, 0, "smb_iconv_handle names");
	if (ret->child_ctx == nullptr) {
		if (old_ic == nullptr) {
			_hpool_free(ret, __location__);
		}
		return nullptr;
	}
	// From here on, freeing the handle also closes its converters. The failure path above frees a
	// new handle without this, which loses nothing because its cache is still all null.
	_hpool_set_destructor(ret, close_cached_converters);

	if (dos_charset == nullptr) {
		dos_charset = "ASCII";
	}
	if (unix_charset == nullptr) {
		unix_charset = "UTF-8";
	}
	// Runs after the null default is filled in, since strcasecmp needs a string. If the platform
	// has no CP850, get_conv_handle later drops to ASCII.
	if (is_utf8_name(dos_charset)) {
		DEBUG(0, ("ERROR: invalid DOS charset: 'dos charset' must not be UTF8, "
		          "using (default value) CP850 instead\n"));
		dos_charset = "CP850";
	}
	ret->dos_name = hpool_strdup(ret->child_ctx, dos_charset);
	ret->unix_name = hpool_strdup(ret->child_ctx, unix_charset);
	// One missing name is enough to give up both, so a handle never ends up with one new name and
	// one default.
	if (ret->dos_name == nullptr || ret->unix_name == nullptr) {
		if (old_ic == nullptr) {
			_hpool_free(ret, __location__);
		} else {
			_hpool_free(ret->child_ctx, __location__);
			ret->child_ctx = nullptr;
			ret->dos_name = "ASCII";
			ret->unix_name = "UTF-8";
		}
		return nullptr;
	}
	ret->use_builtin_handlers = use_builtin_handlers;
	return ret;
}

namespace {
[[maybe_unused]] korvi::one_thread g_global_handle_setup;
}

KORVI_EXPORT struct smb_iconv_handle *get_iconv_handle(void) noexcept
{
	if (global_iconv_handle == nullptr) {
		KORVI_ONE_THREAD(&g_global_handle_setup, "the process-wide conversion handle");
		// With no memory for either, conversions fail for now and the
		// next call tries again (a handle under no parent would never be
		// freed).
		HPOOL_CTX *parent = hpool_autofree_context();
		if (parent != nullptr) {
			global_iconv_handle = smb_iconv_handle_reinit(parent, "ASCII", "UTF-8", true, nullptr);
		}
	}
	return global_iconv_handle;
}

KORVI_EXPORT struct smb_iconv_handle *get_iconv_testing_handle(HPOOL_CTX *mem_ctx, const char *dos_charset,
                                                               const char *unix_charset,
                                                               bool use_builtin_handlers) noexcept
{
	// No old handle is passed, so every call builds a separate one and the process-wide handle is
	// left alone.
	return smb_iconv_handle_reinit(mem_ctx, dos_charset, unix_charset, use_builtin_handlers, nullptr);
}

// For the unix and DOS kinds the result belongs to the handle and must not be kept across
// smb_iconv_handle_reinit. The names are also the lookup keys of smb_iconv_open_ex: "UTF8" and a
// unix charset of "UTF-8" differ as strings, so that pair is decoded and encoded again rather than
// copied byte for byte.
KORVI_EXPORT const char *charset_name(struct smb_iconv_handle *ic, charset_t ch) noexcept
{
	ch = charset_arg(ch);
	switch (ch) {
	case CHARSET_UTF16LE:
		return "UTF-16LE";
	case CHARSET_UNIX:
		return ic->unix_name;
	case CHARSET_DOS:
		return ic->dos_name;
	case CHARSET_UTF8:
		return "UTF8";
	case CHARSET_UTF16BE:
		return "UTF-16BE";
	case CHARSET_UTF16_MUNGED:
		return "UTF16_MUNGED";
	}
	return "ASCII";
}

// The converter returned belongs to the handle's cache, so callers must not close it. A slot is
// null while untried, SMB_ICONV_FAILED once the pair is known not to open, and otherwise a
// converter that later calls share.
KORVI_EXPORT smb_iconv_t get_conv_handle(struct smb_iconv_handle *ic, charset_t from, charset_t to) noexcept
{
	from = charset_arg(from);
	to = charset_arg(to);
	if (ic == nullptr) {
		// the only handle that is missing is one get_iconv_handle had no
		// memory for
		errno = ENOMEM;
		return SMB_ICONV_FAILED;
	}
	smb_iconv_t &slot = ic->conv_handles[cache_index(from)][cache_index(to)];
	if (slot != nullptr) {
		// A remembered failure makes no new attempt to open, so errno must be set here or the
		// caller would read a stale value.
		if (slot == SMB_ICONV_FAILED) {
			errno = EINVAL;
		}
		return slot;
	}
	const char *n1 = charset_name(ic, from);
	const char *n2 = charset_name(ic, to);
	slot = smb_iconv_open_ex(ic, n2, n1, ic->use_builtin_handlers);
	if (slot == SMB_ICONV_FAILED && errno != ENOMEM && (from == CHARSET_DOS || to == CHARSET_DOS) &&
	    strcasecmp(ic->dos_name, "ASCII") != 0) {
		DEBUG(0, ("dos charset '%s' unavailable - using ASCII\n", ic->dos_name));
		// The new name stays with the handle, so DOS pairs opened later ask for ASCII at once. The
		// names must then be fetched again, because n1 or n2 still points at the old one.
		ic->dos_name = "ASCII";
		n1 = charset_name(ic, from);
		n2 = charset_name(ic, to);
		slot = smb_iconv_open_ex(ic, n2, n1, ic->use_builtin_handlers);
	}
	if (slot == SMB_ICONV_FAILED && errno == ENOMEM) {
		// A charset that does not exist stays failed; running out of
		// memory once must not disable the pair for the handle's life.
		slot = nullptr;
		return SMB_ICONV_FAILED;
	}
	return slot;
}

// The first byte is read before len is looked at, so str needs at least one readable byte. On an
// undecodable character bytes_consumed is 1, which lets a scanning caller move on.
KORVI_EXPORT codepoint_t next_codepoint_handle_ext(struct smb_iconv_handle *ic, const char *str, size_t len,
                                                   charset_t src_charset, size_t *bytes_consumed) noexcept
{
	src_charset = charset_arg(src_charset);
	auto *s = reinterpret_cast<const unsigned char *>(str);
	// In these three kinds a byte below 0x80 is taken as a whole character and needs no handle.
	// UTF-16 must not come this way: there 0x41 is only half of a unit.
	if (s[0] < 0x80 && (src_charset == CHARSET_DOS || src_charset == CHARSET_UNIX || src_charset == CHARSET_UTF8)) {
		*bytes_consumed = 1;
		return s[0];
	}
	size_t ilen_orig = len < 5 ? len : 5;
	CHARSET_HANDLE_IN_USE(ic);
	smb_iconv_t descriptor = get_conv_handle(ic, src_charset, CHARSET_UTF16LE);
	if (descriptor == SMB_ICONV_FAILED) {
		*bytes_consumed = 1;
		return INVALID_CODEPOINT;
	}

	// The built-in UTF-8 reader decodes in place; the result is what the
	// converter would give.
	if (descriptor->direct == utf8_to_utf16) {
		codepoint_t cp;
		size_t n = decode_utf8(s, ilen_orig, &cp);
		if (n == 0) {
			*bytes_consumed = 1;
			return INVALID_CODEPOINT;
		}
		*bytes_consumed = n;
		return cp;
	}

	unsigned char buf[4];
	size_t ilen = ilen_orig;
	// Room for a single unit makes the converter stop after one character. With four bytes at
	// once, "é" followed by "è" would yield two units, and bytes_consumed would cover both
	// characters.
	size_t olen = 2;
	char *outbuf = reinterpret_cast<char *>(buf);
	const char *inbuf = str;
	smb_iconv(descriptor, &inbuf, &ilen, &outbuf, &olen);
	// olen counts the room left, so 2 means nothing was written: either the character needs a
	// surrogate pair, which the second try has room for, or it cannot be decoded.
	if (olen == 2) {
		olen = 4;
		outbuf = reinterpret_cast<char *>(buf);
		smb_iconv(descriptor, &inbuf, &ilen, &outbuf, &olen);
		if (olen == 4) {
			*bytes_consumed = 1;
			return INVALID_CODEPOINT;
		}
		olen = 4 - olen;
	} else {
		olen = 2 - olen;
	}
	*bytes_consumed = ilen_orig - ilen;
	if (olen == 2) {
		return (codepoint_t)buf[0] | ((codepoint_t)buf[1] << 8);
	}
	// The bytes 3D D8 00 DE give hi 0xD83D and lo 0xDE00; their low ten bits form 0xF600, and
	// adding 0x10000 gives U+1F600.
	if (olen == 4) {
		codepoint_t hi = (codepoint_t)buf[0] | ((codepoint_t)buf[1] << 8);
		codepoint_t lo = (codepoint_t)buf[2] | ((codepoint_t)buf[3] << 8);
		return 0x10000 + (((hi & 0x3FF) << 10) | (lo & 0x3FF));
	}
	return INVALID_CODEPOINT;
}

KORVI_EXPORT codepoint_t next_codepoint_handle(struct smb_iconv_handle *ic, const char *str, size_t *size) noexcept
{
	// strnlen keeps the read inside a string shorter than five bytes. For an empty string the
	// terminator is decoded, giving code point 0 and size 1, so callers must test for the end
	// themselves.
	return next_codepoint_handle_ext(ic, str, strnlen(str, 5), CHARSET_UNIX, size);
}

KORVI_EXPORT codepoint_t next_codepoint_ext(const char *str, size_t len, charset_t src_charset, size_t *size) noexcept
{
	src_charset = charset_arg(src_charset);
	return next_codepoint_handle_ext(get_iconv_handle(), str, len, src_charset, size);
}

KORVI_EXPORT codepoint_t next_codepoint(const char *str, size_t *size) noexcept
{
	return next_codepoint_handle(get_iconv_handle(), str, size);
}

// Returns the number of bytes written, or -1. The converter path below is told it has five bytes
// of room, so str must offer that many whatever the code point.
KORVI_EXPORT ssize_t push_codepoint_handle(struct smb_iconv_handle *ic, char *str, codepoint_t c) noexcept
{
	if (c < 0x80) {
		*str = (char)c;
		return 1;
	}
	CHARSET_HANDLE_IN_USE(ic);
	smb_iconv_t descriptor = get_conv_handle(ic, CHARSET_UTF16LE, CHARSET_UNIX);
	if (descriptor == SMB_ICONV_FAILED) {
		return -1;
	}
	// Surrogate values are kept off this shortcut, which would encode them without complaint; the
	// converter refuses them and the result is -1.
	if (descriptor->direct == utf16_to_utf8 && c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF)) {
		auto *o = reinterpret_cast<unsigned char *>(str);
		if (c < 0x800) {
			o[0] = (unsigned char)(0xC0 | (c >> 6));
			o[1] = (unsigned char)(0x80 | (c & 0x3F));
			return 2;
		}
		if (c < 0x10000) {
			o[0] = (unsigned char)(0xE0 | (c >> 12));
			o[1] = (unsigned char)(0x80 | ((c >> 6) & 0x3F));
			o[2] = (unsigned char)(0x80 | (c & 0x3F));
			return 3;
		}
		// U+1F600 becomes F0 9F 98 80: the shifts give 0, 0x1F, 0x18 and 0, and each is joined
		// with its marker bits.
		o[0] = (unsigned char)(0xF0 | (c >> 18));
		o[1] = (unsigned char)(0x80 | ((c >> 12) & 0x3F));
		o[2] = (unsigned char)(0x80 | ((c >> 6) & 0x3F));
		o[3] = (unsigned char)(0x80 | (c & 0x3F));
		return 4;
	}

	unsigned char buf[4];
	size_t ilen;
	if (c < 0x10000) {
		buf[0] = (unsigned char)(c & 0xFF);
		buf[1] = (unsigned char)((c >> 8) & 0xFF);
		ilen = 2;
	} else {
		// For U+1F600 v is 0xF600, so hi is 0xD83D and lo is 0xDE00, stored low byte first as 3D
		// D8 00 DE.
		codepoint_t v = c - 0x10000;
		codepoint_t hi = 0xD800 | (v >> 10);
		codepoint_t lo = 0xDC00 | (v & 0x3FF);
		buf[0] = (unsigned char)(hi & 0xFF);
		buf[1] = (unsigned char)((hi >> 8) & 0xFF);
		buf[2] = (unsigned char)(lo & 0xFF);
		buf[3] = (unsigned char)((lo >> 8) & 0xFF);
		ilen = 4;
	}
	const char *inbuf = reinterpret_cast<const char *>(buf);
	size_t olen = 5;
	smb_iconv(descriptor, &inbuf, &ilen, &str, &olen);
	// The return value of smb_iconv is not needed: input left over means that the character was
	// not converted.
	if (ilen != 0) {
		return -1;
	}
	return (ssize_t)(5 - olen);
}

KORVI_EXPORT ssize_t push_codepoint(char *str, codepoint_t c) noexcept
{
	// If no handle could be made, code points below 0x80 are still written and the others return
	// -1.
	return push_codepoint_handle(get_iconv_handle(), str, c);
}

KORVI_EXPORT void charset_macosfs_dummy(void) noexcept {}

KORVI_EXPORT void charset_weird_dummy(void) noexcept {}
