// base64 (RFC 4648 standard alphabet, "=" padding, no line breaks).

#include <cstdint>
#include <cstring>

#include <korvi/data_blob.h>
#include <korvi/hpool.h>

namespace {

constexpr char b64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int b64_index(char c)
{
	if (c >= 'A' && c <= 'Z')
		return c - 'A';
	if (c >= 'a' && c <= 'z')
		return c - 'a' + 26;
	if (c >= '0' && c <= '9')
		return c - '0' + 52;
	if (c == '+')
		return 62;
	if (c == '/')
		return 63;
	return -1;
}

} // namespace

extern "C" {

KORVI_EXPORT char *base64_encode_data_blob(void *mem_ctx, DATA_BLOB data) noexcept
{
	if (data.length == 0 || data.data == nullptr)
		return nullptr;

	size_t out_cnt = 0;
	size_t len = data.length;
	char *result = nullptr;
	if (len <= (UINT32_MAX - 4) / 2)
		result = (char *)_hpool_array(mem_ctx, 1, len * 2 + 4, "char");
	if (result == nullptr)
		return nullptr; // out of memory is the caller's to report

	size_t i = 0;
	for (; i + 3 <= len; i += 3) {
		uint32_t group = (uint32_t)data.data[i] << 16 | (uint32_t)data.data[i + 1] << 8 | data.data[i + 2];
		result[out_cnt++] = b64[(group >> 18) & 0x3f];
		result[out_cnt++] = b64[(group >> 12) & 0x3f];
		result[out_cnt++] = b64[(group >> 6) & 0x3f];
		result[out_cnt++] = b64[group & 0x3f];
	}
	if (i < len) {
		uint32_t group = (uint32_t)data.data[i] << 16;
		if (i + 1 < len)
			group |= (uint32_t)data.data[i + 1] << 8;
		result[out_cnt++] = b64[(group >> 18) & 0x3f];
		result[out_cnt++] = b64[(group >> 12) & 0x3f];
		result[out_cnt++] = i + 1 < len ? b64[(group >> 6) & 0x3f] : '=';
		result[out_cnt++] = '=';
	}
	result[out_cnt] = '\0';
	return result;
}

// Decoding stops at the first character outside the alphabet ("=", white
// space, anything). Only whole bytes come out: the bits left over from
// unpadded input are dropped.
KORVI_EXPORT DATA_BLOB base64_decode_data_blob_hpool(void *mem_ctx, const char *s) noexcept
{
	size_t slen = strlen(s);
	DATA_BLOB ret = data_blob_hpool_named(mem_ctx, s, slen + 1, "DATA_BLOB: base64_decode");
	if (ret.data == nullptr)
		return data_blob_null;
	uint8_t *d = ret.data;

	size_t i = 0;
	for (; s[i] != '\0'; i++) {
		int idx = b64_index(s[i]);
		if (idx < 0)
			break;
		size_t byte_offset = (i * 6) / 8;
		unsigned bit_offset = (unsigned)((i * 6) % 8);
		d[byte_offset] &= (uint8_t)(~((1u << (8 - bit_offset)) - 1) & 0xff);
		if (bit_offset < 3) {
			d[byte_offset] |= (uint8_t)((idx << (2 - bit_offset)) & 0xff);
		} else {
			d[byte_offset] |= (uint8_t)((idx >> (bit_offset - 2)) & 0xff);
			// the bits of idx past this byte went into the one before
			d[byte_offset + 1] = (uint8_t)((idx << (10 - bit_offset)) & 0xff);
		}
	}
	size_t n = (i * 6) / 8;

	if (n == 0) {
		data_blob_free(&ret);
		return data_blob_null;
	}
	// Shrinking cannot fail in a way that loses the bytes: on failure the
	// longer buffer is kept and only its first n bytes count.
	if (!data_blob_realloc(mem_ctx, &ret, n))
		ret.length = n;
	return ret;
}

KORVI_EXPORT DATA_BLOB base64_decode_data_blob(const char *s) noexcept
{
	return base64_decode_data_blob_hpool(nullptr, s);
}

KORVI_EXPORT void base64_decode_inplace(char *s) noexcept
{
	DATA_BLOB decoded = base64_decode_data_blob(s);
	if (decoded.length != 0) {
		memcpy(s, decoded.data, decoded.length);
		s[decoded.length] = '\0';
	} else {
		s[0] = '\0';
	}
	data_blob_free(&decoded);
}

} // extern "C"
