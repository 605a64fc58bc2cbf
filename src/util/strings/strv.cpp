// String vectors: NUL-terminated strings back to back in one hpool buffer,
// whose allocator size is the vector's length. The empty vector is NULL.
//
//   "one\0two\0three\0"
//
// Every walk goes through strv_next from NULL, which refuses a buffer whose
// last byte is not NUL, so a buffer that is not a vector is never read past
// its end.

#include <cerrno>
#include <cstdint>
#include <cstring>

#include <korvi/hpool.h>
#include <korvi/util_strlist.h>

#include "os/alias.h"
#include "os/narrow.h"

namespace {

bool strv_valid_entry(const char *strv, size_t strv_len, const char *entry, size_t *entry_len)
{
	if (strv_len == 0)
		return false;
	if (strv[strv_len - 1] != '\0')
		return false;
	if (entry < strv || entry >= strv + strv_len)
		return false;
	if (entry_len != nullptr)
		*entry_len = strlen(entry);
	return true;
}

int strv_append_bytes(void *mem_ctx, char **dst, const char *src, size_t srclen)
{
	size_t dstlen = *dst != nullptr ? hpool_get_size(*dst) : 0;
	size_t newlen = 0;
	if (__builtin_add_overflow(dstlen, srclen, &newlen) || newlen > UINT32_MAX)
		return ERANGE;
	if (srclen == 0)
		return 0;
	// The source may be the vector itself (or one of its entries), which
	// growing it can move: take it by its place in the vector.
	size_t src_at = 0;
	bool inside = korvi::offset_in(*dst, dstlen, src, &src_at);
	char *new_dst = (char *)_hpool_realloc_array(mem_ctx, *dst, 1, newlen, "char");
	if (new_dst == nullptr)
		return ENOMEM;
	memmove(new_dst + dstlen, inside ? new_dst + src_at : src, srclen);
	*dst = new_dst;
	return 0;
}

} // namespace

extern "C" {

KORVI_EXPORT int strv_add(void *mem_ctx, char **strv, const char *string) noexcept
{
	return strv_append_bytes(mem_ctx, strv, string, strlen(string) + 1);
}

KORVI_EXPORT int strv_append(void *mem_ctx, char **strv, const char *src) noexcept
{
	return strv_append_bytes(mem_ctx, strv, src, src != nullptr ? hpool_get_size(src) : 0);
}

KORVI_EXPORT char *strv_next(char *strv, const char *entry) noexcept
{
	size_t len = strv != nullptr ? hpool_get_size(strv) : 0;
	if (entry == nullptr) {
		if (strv_valid_entry(strv, len, strv, nullptr))
			return strv;
		return nullptr;
	}
	size_t entry_len;
	if (!strv_valid_entry(strv, len, entry, &entry_len))
		return nullptr;
	char *next = strv + (entry - strv) + entry_len + 1;
	if (next >= strv + len)
		return nullptr;
	return next;
}

KORVI_EXPORT size_t strv_count(char *strv) noexcept
{
	size_t count = 0;
	for (char *entry = strv_next(strv, nullptr); entry != nullptr; entry = strv_next(strv, entry))
		count++;
	return count;
}

KORVI_EXPORT char *strv_find(char *strv, const char *entry) noexcept
{
	for (char *s = strv_next(strv, nullptr); s != nullptr; s = strv_next(strv, s)) {
		if (strcmp(s, entry) == 0)
			return s;
	}
	return nullptr;
}

KORVI_EXPORT void strv_delete(char **strv, char *entry) noexcept
{
	if (entry == nullptr || *strv == nullptr)
		return;
	size_t len = hpool_get_size(*strv);
	size_t entry_len;
	if (!strv_valid_entry(*strv, len, entry, &entry_len))
		return;
	size_t n = entry_len + 1;
	size_t offset = (size_t)(entry - *strv);
	// a valid entry and its terminator lie within the vector
	size_t end = offset + n;
	KORVI_BOUND(end <= len);
	KORVI_BOUND(n <= len);
	memmove(entry, entry + n, len - end);
	if (len - n == 0) {
		_hpool_free(*strv, __location__);
		*strv = nullptr;
		return;
	}
	char *shrunk = (char *)_hpool_realloc_array(nullptr, *strv, 1, len - n, "char");
	if (shrunk != nullptr)
		*strv = shrunk;
}

} // extern "C"
