// String transfer into and out of SMB buffers. Source lengths that come
// from a peer's response are bounded and refused with a zero result rather
// than trusted; the only process-ending checks are for sizes no caller can
// mean (all ones).
#include <korvi/platform_charcnv.h>

#include <korvi/debug.h>
#include <korvi/fault.h>
#include <korvi/platform_string.h>

#include <cstdlib>
#include <cstring>
#include "hpool/sys_alloc.h"
#include "os/narrow.h"

namespace {

constexpr size_t kMaxPullLen = 1048576;
constexpr size_t kNstringLen = 16;

bool terminates(int flags)
{
	return (flags & (STR_TERMINATE | STR_TERMINATE_ASCII)) != 0;
}

// The converted chunk ends in a NUL, grown by one byte when needed.
bool terminate_chunk(char **dest, size_t converted)
{
	char *d = *dest;
	if (d == nullptr) {
		return true;
	}
	if (converted == 0) {
		d[0] = '\0';
		return true;
	}
	if (d[converted - 1] == '\0') {
		return true;
	}
	if (hpool_get_size(d) <= converted) {
		// bytes written into d
		KORVI_BOUND(converted <= PTRDIFF_MAX);
		char *grown = hpool_realloc(nullptr, d, char, converted + 1);
		if (grown == nullptr) {
			hpool_free(d);
			*dest = nullptr;
			return false;
		}
		d = grown;
		*dest = d;
	}
	d[converted] = '\0';
	return true;
}

} // namespace

KORVI_EXPORT size_t push_ascii(void *dest, const char *src, size_t dest_len, int flags) noexcept
{
	// A length of (size_t)-1 says nothing of the buffer: refused with
	// nothing written, as a conversion that fails is.
	if (dest_len == (size_t)-1) {
		return 0;
	}
	char *upper = nullptr;
	if (flags & STR_UPPER) {
		upper = korvi::sys_strdup(src);
		if (upper == nullptr || !strupper_m(upper)) {
			free(upper);
			if (terminates(flags) && dest_len > 0) {
				((char *)dest)[0] = '\0';
			}
			return 0;
		}
		src = upper;
	}
	size_t src_len = strlen(src) + (terminates(flags) ? 1 : 0);
	size_t size = 0;
	bool ok = convert_string(CHARSET_UNIX, CHARSET_DOS, src, src_len, dest, dest_len, &size);
	free(upper);
	if (!ok) {
		if (terminates(flags) && dest_len > 0) {
			((char *)dest)[0] = '\0';
		}
		return 0;
	}
	return size;
}

KORVI_EXPORT size_t pull_ascii(char *dest, const void *src, size_t dest_len, size_t src_len, int flags) noexcept
{
	if (dest_len == (size_t)-1) {
		return 0;
	}
	if (flags & STR_TERMINATE) {
		if (src_len == (size_t)-1) {
			src_len = strlen((const char *)src) + 1;
		} else {
			size_t len = strnlen((const char *)src, src_len);
			if (len < src_len) {
				len++;
			}
			src_len = len;
		}
	}
	if (dest_len == 0) {
		return src_len;
	}
	size_t size = 0;
	if (!convert_string(CHARSET_DOS, CHARSET_UNIX, src, src_len, dest, dest_len, &size)) {
		size = 0;
	}
	if (size > 0) {
		size_t last = size - 1 < dest_len - 1 ? size - 1 : dest_len - 1;
		if (dest[last] != '\0') {
			dest[size < dest_len - 1 ? size : dest_len - 1] = '\0';
		}
	} else {
		dest[0] = '\0';
	}
	return src_len;
}

KORVI_EXPORT size_t pull_ascii_base_hpool(HPOOL_CTX *ctx, char **ppdest, const char *src, size_t src_len,
                                          int flags) noexcept
{
	*ppdest = nullptr;
	if (src_len == 0) {
		return 0;
	}
	if (src_len == (size_t)-1) {
		return 0;
	}
	if (flags & STR_TERMINATE) {
		size_t len = strnlen(src, src_len);
		if (len < src_len) {
			len++;
		}
		src_len = len;
	}
	if (src_len >= kMaxPullLen) {
		DEBUG(0, ("Bad src length (%zu) in pull_ascii_base_hpool\n", src_len));
		return 0;
	}
	char *dest = nullptr;
	size_t size = 0;
	if (!convert_string_hpool(ctx, CHARSET_DOS, CHARSET_UNIX, src, src_len, &dest, &size)) {
		size = 0;
	}
	// No string at all is a failed pull, not an empty one.
	if (dest == nullptr || !terminate_chunk(&dest, size)) {
		return 0;
	}
	*ppdest = dest;
	return src_len;
}

KORVI_EXPORT size_t push_ucs2(const void *base_ptr, void *dest, const char *src, size_t dest_len, int flags) noexcept
{
	if (dest_len == (size_t)-1) {
		return 0;
	}
	size_t src_len = (flags & STR_TERMINATE) ? (size_t)-1 : strlen(src);
	size_t len = 0;
	auto *d = (char *)dest;
	// The pad byte needs room like any other byte.
	if (dest_len > 0 && ucs2_align(base_ptr, d, flags)) {
		*d++ = '\0';
		dest_len--;
		len = 1;
	}
	dest_len &= ~(size_t)1;
	size_t size = 0;
	if (!convert_string(CHARSET_UNIX, CHARSET_UTF16LE, src, src_len, d, dest_len, &size)) {
		if ((flags & STR_TERMINATE) && d != nullptr && dest_len > 0) {
			d[0] = '\0';
		}
		return len;
	}
	len += size;
	if (flags & STR_UPPER) {
		auto *p = (uint8_t *)d;
		for (size_t i = 0; i < size / 2 && i < dest_len / 2; i++) {
			smb_ucs2_t v = (smb_ucs2_t)(p[2 * i] | (p[2 * i + 1] << 8));
			if (v == 0) {
				break;
			}
			smb_ucs2_t u = toupper_w(v);
			p[2 * i] = (uint8_t)(u & 0xff);
			p[2 * i + 1] = (uint8_t)(u >> 8);
		}
	}
	return len;
}

KORVI_EXPORT size_t pull_ucs2_base_hpool(HPOOL_CTX *ctx, const void *base_ptr, char **ppdest, const uint8_t *src,
                                         size_t src_len, int flags) noexcept
{
	*ppdest = nullptr;
	if (src_len == 0) {
		return 0;
	}
	if (src_len == (size_t)-1) {
		return 0;
	}
	size_t ucs2_align_len = 0;
	if (ucs2_align(base_ptr, src, flags)) {
		src++;
		ucs2_align_len = 1;
		src_len--;
	}
	if (flags & STR_TERMINATE) {
		// Read unit by unit: the source need not be aligned in memory.
		size_t units = src_len / 2;
		size_t len = 0;
		while (len < units && (src[2 * len] | src[2 * len + 1]) != 0) {
			len++;
		}
		if (len < units) {
			len++;
		}
		src_len = len * 2;
	}
	if (src_len >= kMaxPullLen) {
		DEBUG(0, ("Bad src length in pull_ucs2_base_hpool\n"));
		return 0;
	}
	src_len &= ~(size_t)1;
	char *dest = nullptr;
	size_t dest_len = 0;
	if (!convert_string_hpool(ctx, CHARSET_UTF16LE, CHARSET_UNIX, src, src_len, &dest, &dest_len)) {
		dest_len = 0;
	}
	if (dest == nullptr || !terminate_chunk(&dest, dest_len)) {
		return 0;
	}
	*ppdest = dest;
	return src_len + ucs2_align_len;
}

KORVI_EXPORT size_t push_string_base(const char *base, uint16_t flags2, void *dest, const char *src, size_t dest_len,
                                     int flags) noexcept
{
	if ((flags & STR_ASCII) || (!(flags & STR_UNICODE) && !(flags2 & KORVI_FLAGS2_UNICODE_STRINGS))) {
		return push_ascii(dest, src, dest_len, flags);
	}
	return push_ucs2(base, dest, src, dest_len, flags);
}

KORVI_EXPORT size_t push_string_check_fn(void *dest, const char *src, size_t dest_len, int flags) noexcept
{
	if (!(flags & STR_ASCII) && (flags & STR_UNICODE)) {
		return push_ucs2(nullptr, dest, src, dest_len, flags);
	}
	return push_ascii(dest, src, dest_len, flags);
}

KORVI_EXPORT size_t pull_string_hpool(HPOOL_CTX *ctx, const void *base_ptr, uint16_t smb_flags2, char **ppdest,
                                      const void *src, size_t src_len, int flags) noexcept
{
	// Without a header to read the form from, the caller must name one.
	if (base_ptr == nullptr && !(flags & (STR_ASCII | STR_UNICODE))) {
		*ppdest = nullptr;
		return 0;
	}
	if ((flags & STR_ASCII) || (!(flags & STR_UNICODE) && !(smb_flags2 & KORVI_FLAGS2_UNICODE_STRINGS))) {
		return pull_ascii_base_hpool(ctx, ppdest, (const char *)src, src_len, flags);
	}
	return pull_ucs2_base_hpool(ctx, base_ptr, ppdest, (const uint8_t *)src, src_len, flags);
}

KORVI_EXPORT size_t dos_PutUniCode(char *dst, const char *src, size_t len, bool null_terminate) noexcept
{
	int flags = STR_UNICODE | STR_NOALIGN | (null_terminate ? STR_TERMINATE : 0);
	return push_ucs2(nullptr, dst, src, len, flags);
}

KORVI_EXPORT size_t rpcstr_push_hpool(HPOOL_CTX *ctx, smb_ucs2_t **dest, const char *src) noexcept
{
	size_t size = 0;
	if (push_ucs2_hpool(ctx, dest, src, &size)) {
		return size;
	}
	return (size_t)-1;
}

KORVI_EXPORT void gfree_charcnv(void) noexcept
{
	hpool_free(global_iconv_handle);
	global_iconv_handle = nullptr;
}

KORVI_EXPORT size_t push_ascii_fstring(void *dest, const char *src) noexcept
{
	return push_ascii(dest, src, sizeof(fstring), STR_TERMINATE);
}

KORVI_EXPORT size_t pull_ascii_fstring(char *dest, const void *src) noexcept
{
	return pull_ascii(dest, src, sizeof(fstring), (size_t)-1, STR_TERMINATE);
}

KORVI_EXPORT size_t push_ascii_nstring(void *dest, const char *src) noexcept
{
	// The whole name is converted first, so a name of 16 or more
	// characters is cut to 15 rather than refused.
	char *dos = nullptr;
	size_t converted = 0;
	if (!convert_string_hpool(nullptr, CHARSET_UNIX, CHARSET_DOS, src, strlen(src) + 1, &dos, &converted)) {
		((char *)dest)[0] = '\0';
		return (size_t)-1;
	}
	size_t n = converted < kNstringLen ? converted : kNstringLen;
	memcpy(dest, dos, n);
	hpool_free(dos);
	((char *)dest)[kNstringLen - 1] = '\0';
	return n;
}

KORVI_EXPORT size_t pull_ascii_nstring(char *dest, size_t dest_len, const void *src) noexcept
{
	return pull_ascii(dest, src, dest_len, kNstringLen, STR_TERMINATE);
}
