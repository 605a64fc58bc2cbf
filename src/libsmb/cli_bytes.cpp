// Growing the byte area of an SMB1 request or the parameter and data blocks
// of a transaction. A block is an hpool byte array whose size is its
// length; every helper returns the block's new address, or none, and takes
// none for none so that a chain of pushes needs one test at its end.
#include "libsmb/cli_internal.h"

#include <korvi/charset.h>

#include <cstring>

using korvi::libsmb::scratch_ctx;

namespace {

uint8_t *grow(uint8_t *buf, size_t extra)
{
	size_t len = hpool_get_size(buf);
	if (extra == 0)
		return buf;
	if (len + extra < len || len + extra > UINT32_MAX)
		return nullptr;
	return hpool_realloc_array(nullptr, buf, uint8_t, len + extra);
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
	if (buf == nullptr)
		return nullptr;
	size_t old_len = hpool_get_size(buf);
	uint8_t *grown = grow(buf, num_bytes + 1);
	if (grown == nullptr)
		return nullptr;
	grown[old_len] = prefix;
	if (num_bytes != 0)
		memcpy(grown + old_len + 1, bytes, num_bytes);
	return grown;
}

uint8_t *trans2_bytes_push_bytes(uint8_t *buf, const uint8_t *bytes, size_t num_bytes) noexcept
{
	if (buf == nullptr)
		return nullptr;
	size_t old_len = hpool_get_size(buf);
	uint8_t *grown = grow(buf, num_bytes);
	if (grown == nullptr)
		return nullptr;
	if (num_bytes != 0)
		memcpy(grown + old_len, bytes, num_bytes);
	return grown;
}
