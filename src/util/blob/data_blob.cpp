// DATA_BLOB constructors and helpers.

#include <cstdint>
#include <cstring>

#include <korvi/data_blob.h>
#include <korvi/hpool.h>

#include <climits>

#include "os/alias.h"

namespace {

// The difference of two lengths as an int, clamped so that lengths more
// than INT_MAX apart keep the sign of their order.
int length_diff(size_t a, size_t b)
{
	size_t d = a >= b ? a - b : b - a;
	if (d > (size_t)INT_MAX)
		return a >= b ? INT_MAX : INT_MIN;
	return a >= b ? (int)d : -(int)d;
}

} // namespace

extern "C" {

const DATA_BLOB data_blob_null = {nullptr, 0};

KORVI_EXPORT DATA_BLOB data_blob_hpool_named(void *mem_ctx, const void *p, size_t length, const char *name) noexcept
{
	if (p == nullptr && length == 0)
		return data_blob_null;

	void *data;
	if (p != nullptr) {
		data = _hpool_memdup(mem_ctx, p, length, name);
	} else {
		// The array count is 32 bits wide; a larger length must not come
		// back as a shorter buffer.
		if (length > UINT32_MAX)
			return data_blob_null;
		data = _hpool_array(mem_ctx, sizeof(uint8_t), length, "uint8_t");
	}
	if (data == nullptr)
		return data_blob_null;
	hpool_set_name_const(data, name);
	return DATA_BLOB{(uint8_t *)data, length};
}

KORVI_EXPORT DATA_BLOB data_blob_named(const void *p, size_t length, const char *name) noexcept
{
	return data_blob_hpool_named(nullptr, p, length, name);
}

KORVI_EXPORT DATA_BLOB data_blob_hpool_zero(void *mem_ctx, size_t length) noexcept
{
	DATA_BLOB blob = data_blob_hpool(mem_ctx, nullptr, length);
	if (blob.data != nullptr)
		memset(blob.data, 0, blob.length);
	return blob;
}

KORVI_EXPORT void data_blob_free(DATA_BLOB *d) noexcept
{
	if (d == nullptr)
		return;
	_hpool_free(d->data, __location__);
	d->data = nullptr;
	d->length = 0;
}

KORVI_EXPORT void data_blob_clear(DATA_BLOB *d) noexcept
{
	if (d != nullptr && d->data != nullptr)
		memset(d->data, 0, d->length);
}

KORVI_EXPORT void data_blob_clear_free(DATA_BLOB *d) noexcept
{
	data_blob_clear(d);
	data_blob_free(d);
}

KORVI_EXPORT int data_blob_cmp(const DATA_BLOB *d1, const DATA_BLOB *d2) noexcept
{
	if (d1->data == nullptr && d2->data != nullptr)
		return -1;
	if (d1->data != nullptr && d2->data == nullptr)
		return 1;
	if (d1->data == d2->data)
		return length_diff(d1->length, d2->length);
	size_t n = d1->length < d2->length ? d1->length : d2->length;
	int ret = memcmp(d1->data, d2->data, n);
	if (ret != 0)
		return ret;
	return length_diff(d1->length, d2->length);
}

} // extern "C"

namespace {

char *hex_string(void *mem_ctx, const DATA_BLOB *blob, const char *digits)
{
	// a blob without data has no bytes, whatever its length says
	size_t length = blob->data == nullptr ? 0 : blob->length;
	if (length > (SIZE_MAX - 1) / 2 || length * 2 + 1 > UINT32_MAX)
		return nullptr;
	char *hex = (char *)_hpool_array(mem_ctx, 1, length * 2 + 1, "char");
	if (hex == nullptr)
		return nullptr;
	for (size_t i = 0; i < length; i++) {
		hex[2 * i] = digits[blob->data[i] >> 4];
		hex[2 * i + 1] = digits[blob->data[i] & 0x0f];
	}
	hex[length * 2] = '\0';
	return hex;
}

} // namespace

extern "C" {

KORVI_EXPORT char *data_blob_hex_string_lower(void *mem_ctx, const DATA_BLOB *blob) noexcept
{
	return hex_string(mem_ctx, blob, "0123456789abcdef");
}

KORVI_EXPORT char *data_blob_hex_string_upper(void *mem_ctx, const DATA_BLOB *blob) noexcept
{
	return hex_string(mem_ctx, blob, "0123456789ABCDEF");
}

KORVI_EXPORT DATA_BLOB data_blob_string_const(const char *str) noexcept
{
	if (str == nullptr)
		return data_blob_null;
	return DATA_BLOB{(uint8_t *)str, strlen(str)};
}

KORVI_EXPORT DATA_BLOB data_blob_string_const_null(const char *str) noexcept
{
	if (str == nullptr)
		return data_blob_null;
	return DATA_BLOB{(uint8_t *)str, strlen(str) + 1};
}

KORVI_EXPORT DATA_BLOB data_blob_const(const void *p, size_t length) noexcept
{
	return DATA_BLOB{(uint8_t *)p, length};
}

KORVI_EXPORT bool data_blob_realloc(void *mem_ctx, DATA_BLOB *blob, size_t length) noexcept
{
	if (length == 0) {
		// Shrinking to nothing releases the bytes and leaves a consistent
		// empty blob rather than a NULL pointer with a stale length.
		data_blob_free(blob);
		return true;
	}
	if (length > UINT32_MAX)
		return false;
	uint8_t *data = (uint8_t *)_hpool_realloc_array(mem_ctx, blob->data, sizeof(uint8_t), length, "uint8_t");
	if (data == nullptr)
		return false;
	blob->data = data;
	blob->length = length;
	return true;
}

KORVI_EXPORT bool data_blob_append(void *mem_ctx, DATA_BLOB *blob, const void *p, size_t length) noexcept
{
	// a blob without data holds no bytes to keep, whatever its length says
	size_t old_len = blob->data == nullptr ? 0 : blob->length;
	size_t new_len = 0;
	if (__builtin_add_overflow(old_len, length, &new_len))
		return false;
	if ((uintptr_t)p + length < (uintptr_t)p)
		return false;
	if (length == 0)
		return true;
	// The bytes may be the blob's own, which growing it can move: take
	// them by their place in the blob.
	size_t src_at = 0;
	bool inside = korvi::offset_in(blob->data, old_len, p, &src_at);
	if (!data_blob_realloc(mem_ctx, blob, new_len))
		return false;
	memmove(blob->data + old_len, inside ? blob->data + src_at : p, length);
	return true;
}

} // extern "C"
