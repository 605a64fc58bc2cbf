// Growing the byte area of an SMB1 request or the parameter and data blocks
// of a transaction. A block is an hpool byte array whose size is its
// length; every helper returns the block's new address, or none, and takes
// none for none so that a chain of pushes needs one test at its end.
#include "libsmb/cli_internal.h"

#include <korvi/charset.h>

#include "os/alias.h"

#include <cstring>

using korvi::libsmb::scratch_ctx;

namespace {

uint8_t *grow(uint8_t *buf, size_t extra)
{
	size_t len = hpool_get_size(buf);
	if (extra == 0)
		return buf;
	size_t total = 0;
	if (__builtin_add_overflow(len, extra, &total) || total > UINT32_MAX)
		return nullptr;
	return hpool_realloc_array(nullptr, buf, uint8_t, total);
}

// UTF-16 strings start on an even offset of the SMB1 message. A plain byte
// area starts at an odd offset of the message, transaction blocks at an
// even one, hence the opposite parity rules.
uint8_t *push_str(uint8_t *buf, bool ucs2, const char *str, size_t str_len, bool align_odd, size_t *pconverted_size)
{
	if (buf == nullptr)
		return nullptr;
	size_t pad = 0;
	if (ucs2) {
		size_t len = hpool_get_size(buf);
		bool even = (len % 2) == 0;
		if (align_odd ? even : !even)
			pad = 1;
	}
	uint8_t *converted = nullptr;
	size_t converted_size = 0;
	HPOOL_CTX *tmp = scratch_ctx();
	if (str_len != 0 && !convert_string_hpool(tmp, CHARSET_UNIX, ucs2 ? CHARSET_UTF16LE : CHARSET_DOS, str, str_len,
	                                          &converted, &converted_size))
		return nullptr;
	size_t old_len = hpool_get_size(buf);
	uint8_t *grown = grow(buf, pad + converted_size);
	if (grown == nullptr) {
		hpool_free(converted);
		return nullptr;
	}
	if (pad != 0)
		grown[old_len] = 0;
	if (converted_size != 0)
		memcpy(grown + old_len + pad, converted, converted_size);
	hpool_free(converted);
	if (pconverted_size != nullptr)
		*pconverted_size = converted_size;
	return grown;
}

// The bytes (after a prefix byte, if one is given) may be the block's own,
// which growing it moves: they are taken by their place in the grown block.
uint8_t *append_bytes(uint8_t *buf, const uint8_t *prefix, const uint8_t *bytes, size_t num_bytes)
{
	if (buf == nullptr)
		return nullptr;
	size_t old_len = hpool_get_size(buf), head = prefix != nullptr ? 1 : 0, src_at = 0;
	bool inside = korvi::offset_in(buf, old_len, bytes, &src_at);
	uint8_t *grown = grow(buf, head + num_bytes);
	if (grown == nullptr)
		return nullptr;
	if (prefix != nullptr)
		grown[old_len] = *prefix;
	if (num_bytes != 0)
		memmove(grown + old_len + head, inside ? grown + src_at : bytes, num_bytes);
	return grown;
}

} // namespace

uint8_t *smb_bytes_push_str(uint8_t *buf, bool ucs2, const char *str, size_t str_len, size_t *pconverted_size) noexcept
{
	return push_str(buf, ucs2, str, str_len, true, pconverted_size);
}

uint8_t *trans2_bytes_push_str(uint8_t *buf, bool ucs2, const char *str, size_t str_len,
                               size_t *pconverted_size) noexcept
{
	return push_str(buf, ucs2, str, str_len, false, pconverted_size);
}

uint8_t *smb_bytes_push_bytes(uint8_t *buf, uint8_t prefix, const uint8_t *bytes, size_t num_bytes) noexcept
{
	return append_bytes(buf, &prefix, bytes, num_bytes);
}

uint8_t *trans2_bytes_push_bytes(uint8_t *buf, const uint8_t *bytes, size_t num_bytes) noexcept
{
	return append_bytes(buf, nullptr, bytes, num_bytes);
}
