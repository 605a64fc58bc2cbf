// SMB2 create contexts, lease payloads and negotiate contexts.
//
// Create context element (offsets from the element's start, little-endian):
//   0 Next (4, multiple of 8, 0 in the last)   4 NameOffset (2, always 16)
//   6 NameLength (2)  8 Reserved (2)  10 DataOffset (2, multiple of 8)
//   12 DataLength (4)  16 name, zero pad to DataOffset, data, zero pad.
// Negotiate context: 0 ContextType (2), 2 DataLength (2), 4 Reserved (4),
//   8 data, zero pad to a multiple of 8 after every context but the last.

#include <korvi/smb2_create_blob.h>

#include <korvi/gen/ndr_misc.h>

#include <cstring>

#include "os/narrow.h"
#include "smb/wire.h"

using namespace korvi::smb;

namespace {

size_t pad8(size_t x)
{
	return x % 8 == 0 ? 0 : 8 - x % 8;
}

// The builders size their output first and make it once, zeroed so that the
// padding between elements is: growing it per element costs O(n^2) copies.
// An empty list leaves the null blob. False when out of memory.
bool make_zeroed(HPOOL_CTX *mem_ctx, DATA_BLOB *buffer, size_t total)
{
	if (total == 0)
		return true;
	*buffer = data_blob_hpool(mem_ctx, nullptr, total);
	if (buffer->data == nullptr)
		return false;
	memset(buffer->data, 0, total);
	return true;
}

// Room for one more element after used ones: the array doubles when full
// (its chunk's size is the capacity), so adding n elements copies O(n)
// bytes in all, not O(n^2) as one reallocation per element did. Null when
// out of memory or past max elements; the array is then unchanged.
template <typename T>
T *grow_for_one(HPOOL_CTX *mem_ctx, T *array, size_t used, size_t max)
{
	if (array != nullptr && hpool_array_length(array) > used)
		return array;
	if (used >= max)
		return nullptr;
	size_t cap = used < 4 ? 4 : 2 * used;
	if (cap > max)
		cap = max;
	return hpool_realloc_array(mem_ctx, array, T, cap);
}

// What a caller's list holds as its fields say: a count beside a NULL
// array is no entries, and a blob without data no bytes.
uint32_t held(const struct smb2_create_blobs *b)
{
	return b->blobs != nullptr ? b->num_blobs : 0;
}
uint16_t held(const struct smb2_negotiate_contexts *c)
{
	return c->contexts != nullptr ? c->num_contexts : 0;
}
size_t bytes_of(const DATA_BLOB &d)
{
	return d.data != nullptr ? d.length : 0;
}

} // namespace

NTSTATUS smb2_create_blob_add(HPOOL_CTX *mem_ctx, struct smb2_create_blobs *b, const char *tag, DATA_BLOB data) noexcept
{
	if (b == nullptr || tag == nullptr)
		return NT_STATUS_INVALID_PARAMETER;
	b->num_blobs = held(b);
	// a count past the array would leave the entries between unwritten
	if (b->blobs != nullptr && hpool_array_length(b->blobs) < b->num_blobs)
		return NT_STATUS_INVALID_PARAMETER;
	auto *array = grow_for_one(mem_ctx, b->blobs, b->num_blobs, UINT32_MAX / sizeof(struct smb2_create_blob));
	if (array == nullptr)
		return NT_STATUS_NO_MEMORY;
	b->blobs = array;
	struct smb2_create_blob *e = &array[b->num_blobs];
	e->tag = hpool_strdup(array, tag);
	if (e->tag == nullptr)
		return NT_STATUS_NO_MEMORY;
	e->data = data_blob_null;
	if (data.data != nullptr) {
		e->data = data_blob_hpool_named(array, data.data, data.length, "smb2_create_blob data");
		if (e->data.data == nullptr && data.length != 0) {
			hpool_free(e->tag);
			return NT_STATUS_NO_MEMORY;
		}
	}
	b->num_blobs++;
	return NT_STATUS_OK;
}

struct smb2_create_blob *smb2_create_blob_find(const struct smb2_create_blobs *b, const char *tag) noexcept
{
	if (b == nullptr || tag == nullptr)
		return nullptr;
	for (uint32_t i = 0; i < held(b); i++) {
		if (b->blobs[i].tag != nullptr && strcmp(b->blobs[i].tag, tag) == 0)
			return &b->blobs[i];
	}
	return nullptr;
}

NTSTATUS smb2_create_blob_parse(HPOOL_CTX *mem_ctx, const DATA_BLOB buffer, struct smb2_create_blobs *blobs) noexcept
{
	const uint8_t *data = buffer.data;
	size_t remaining = buffer.length;
	if (remaining == 0)
		return NT_STATUS_OK;
	for (;;) {
		if (remaining < 16)
			return NT_STATUS_INVALID_PARAMETER;
		uint32_t next = le32(data);
		uint16_t name_offset = le16(data + 4);
		uint16_t name_length = le16(data + 6);
		uint16_t data_offset = le16(data + 10);
		uint32_t data_length = le32(data + 12);
		if (next % 8 != 0 || next > remaining || name_offset != 16 || name_length < 4 ||
		    size_t(name_offset) + name_length > remaining || data_offset % 8 != 0 ||
		    (data_offset != 0 && data_offset < name_offset + name_length) || data_offset > remaining ||
		    uint64_t(data_offset) + data_length > UINT32_MAX || size_t(data_offset) + data_length > remaining)
			return NT_STATUS_INVALID_PARAMETER;
		char *tag = hpool_strndup(mem_ctx, reinterpret_cast<const char *>(data + name_offset), name_length);
		if (tag == nullptr)
			return NT_STATUS_NO_MEMORY;
		NTSTATUS status =
		        smb2_create_blob_add(mem_ctx, blobs, tag, data_blob_const(data + data_offset, data_length));
		hpool_free(tag);
		if (!NT_STATUS_IS_OK(status))
			return status;
		if (next == 0)
			return NT_STATUS_OK;
		remaining -= next;
		data += next;
		if (remaining < 16)
			return NT_STATUS_INVALID_PARAMETER;
	}
}

NTSTATUS smb2_create_blob_push(HPOOL_CTX *mem_ctx, DATA_BLOB *buffer, const struct smb2_create_blobs blobs) noexcept
{
	*buffer = data_blob_null;
	size_t total = 0;
	const uint32_t n = held(&blobs);
	for (uint32_t i = 0; i < n; i++) {
		const struct smb2_create_blob *c = &blobs.blobs[i];
		if (c->tag == nullptr)
			return NT_STATUS_INVALID_PARAMETER_MIX;
		size_t name_len = strlen(c->tag);
		size_t data_offset = 16 + name_len + pad8(16 + name_len);
		if (name_len > UINT16_MAX || data_offset > UINT16_MAX || bytes_of(c->data) > UINT32_MAX)
			return NT_STATUS_INVALID_PARAMETER_MIX;
		size_t elem_len = data_offset + bytes_of(c->data);
		size_t next = elem_len + (i + 1 == n ? 0 : pad8(elem_len));
		// A blob followed by another names the next one's offset in 32 bits.
		if (i + 1 != n && next > UINT32_MAX)
			return NT_STATUS_INVALID_PARAMETER_MIX;
		total += next;
	}
	if (!make_zeroed(mem_ctx, buffer, total))
		return NT_STATUS_NO_MEMORY;
	uint8_t *p = buffer->data;
	for (uint32_t i = 0; i < n; i++) {
		const struct smb2_create_blob *c = &blobs.blobs[i];
		size_t name_len = strlen(c->tag);
		size_t data_offset = 16 + name_len + pad8(16 + name_len);
		size_t data_len = bytes_of(c->data);
		size_t elem_len = data_offset + data_len;
		bool last = i + 1 == n;
		size_t padding = last ? 0 : pad8(elem_len);
		// The sizing loop above refused what passes these fields.
		uint32_t next_ofs = 0;
		if (!last) {
			size_t next = elem_len + padding;
			KORVI_BOUND(next <= UINT32_MAX);
			next_ofs = uint32_t(next);
		}
		KORVI_BOUND(name_len <= UINT16_MAX);
		KORVI_BOUND(data_offset <= UINT16_MAX);
		KORVI_BOUND(data_len <= UINT32_MAX);
		put_le32(p, next_ofs);
		put_le16(p + 4, 16);
		put_le32(p + 6, uint32_t(name_len));
		put_le16(p + 10, uint16_t(data_offset));
		put_le32(p + 12, uint32_t(data_len));
		memcpy(p + 16, c->tag, name_len);
		if (data_len != 0)
			memcpy(p + data_offset, c->data.data, data_len);
		p += elem_len + padding;
	}
	return NT_STATUS_OK;
}

namespace {

void pull_lease_key(const uint8_t *p, struct smb2_lease_key *k)
{
	k->data[0] = le64(p);
	k->data[1] = le64(p + 8);
}

void push_lease_key(uint8_t *p, const struct smb2_lease_key *k)
{
	put_le64(p, k->data[0]);
	put_le64(p + 8, k->data[1]);
}

} // namespace

ssize_t smb2_lease_pull(const uint8_t *buf, size_t len, struct smb2_lease *lease) noexcept
{
	uint16_t version;
	if (len == 32)
		version = 1;
	else if (len == 52)
		version = 2;
	else
		return -1;
	pull_lease_key(buf, &lease->lease_key);
	lease->lease_state = le32(buf + 16);
	lease->lease_flags = le32(buf + 20);
	lease->lease_duration = le64(buf + 24);
	lease->lease_version = version;
	if (version == 2) {
		pull_lease_key(buf + 32, &lease->parent_lease_key);
		lease->lease_epoch = le16(buf + 48);
	} else {
		memset(&lease->parent_lease_key, 0, sizeof(lease->parent_lease_key));
		lease->lease_epoch = 0;
	}
	return ssize_t(len);
}

bool smb2_lease_push(const struct smb2_lease *lease, uint8_t *buf, size_t len) noexcept
{
	if (len != 32 && len != 52)
		return false;
	push_lease_key(buf, &lease->lease_key);
	put_le32(buf + 16, lease->lease_state);
	put_le32(buf + 20, lease->lease_flags);
	put_le64(buf + 24, lease->lease_duration);
	if (len == 52) {
		push_lease_key(buf + 32, &lease->parent_lease_key);
		put_le32(buf + 48, lease->lease_epoch);
	}
	return true;
}

bool smb2_lease_key_equal(const struct smb2_lease_key *k1, const struct smb2_lease_key *k2) noexcept
{
	return k1->data[0] == k2->data[0] && k1->data[1] == k2->data[1];
}

bool smb2_lease_equal(const struct GUID *g1, const struct smb2_lease_key *k1, const struct GUID *g2,
                      const struct smb2_lease_key *k2) noexcept
{
	return GUID_equal(g1, g2) && smb2_lease_key_equal(k1, k2);
}

NTSTATUS smb2_negotiate_context_add(HPOOL_CTX *mem_ctx, struct smb2_negotiate_contexts *c, uint16_t type,
                                    const uint8_t *buf, size_t buflen) noexcept
{
	if (c == nullptr)
		return NT_STATUS_INVALID_PARAMETER;
	c->num_contexts = held(c);
	if (c->contexts != nullptr && hpool_array_length(c->contexts) < c->num_contexts)
		return NT_STATUS_INVALID_PARAMETER;
	if (c->num_contexts == UINT16_MAX)
		return NT_STATUS_INVALID_PARAMETER_MIX; // the count field is full
	auto *array = grow_for_one(mem_ctx, c->contexts, c->num_contexts, UINT16_MAX);
	if (array == nullptr)
		return NT_STATUS_NO_MEMORY;
	c->contexts = array;
	struct smb2_negotiate_context *e = &array[c->num_contexts];
	e->type = type;
	e->data = data_blob_null;
	if (buf != nullptr) {
		e->data = data_blob_hpool_named(array, buf, buflen, "smb2_negotiate_context data");
		if (e->data.data == nullptr && buflen != 0)
			return NT_STATUS_NO_MEMORY;
	}
	c->num_contexts++;
	return NT_STATUS_OK;
}

struct smb2_negotiate_context *smb2_negotiate_context_find(const struct smb2_negotiate_contexts *b,
                                                           uint16_t type) noexcept
{
	if (b == nullptr)
		return nullptr;
	for (uint16_t i = 0; i < held(b); i++) {
		if (b->contexts[i].type == type)
			return &b->contexts[i];
	}
	return nullptr;
}

NTSTATUS smb2_negotiate_context_parse(HPOOL_CTX *mem_ctx, const DATA_BLOB buffer,
                                      struct smb2_negotiate_contexts *contexts) noexcept
{
	const uint8_t *p = buffer.data;
	size_t remaining = buffer.length;
	for (;;) {
		if (remaining < 8)
			return NT_STATUS_INVALID_PARAMETER;
		uint16_t type = le16(p);
		uint16_t data_length = le16(p + 2);
		if (8 + size_t(data_length) > remaining)
			return NT_STATUS_INVALID_PARAMETER;
		NTSTATUS status = smb2_negotiate_context_add(mem_ctx, contexts, type, p + 8, data_length);
		if (!NT_STATUS_IS_OK(status))
			return status;
		size_t len = 8 + size_t(data_length);
		remaining -= len;
		p += len;
		if (remaining == 0)
			return NT_STATUS_OK;
		size_t padding = pad8(len);
		if (remaining < padding)
			return NT_STATUS_INVALID_PARAMETER;
		remaining -= padding;
		p += padding;
	}
}

NTSTATUS smb2_negotiate_context_push(HPOOL_CTX *mem_ctx, DATA_BLOB *buffer,
                                     const struct smb2_negotiate_contexts contexts) noexcept
{
	*buffer = data_blob_null;
	size_t total = 0;
	const uint16_t n = held(&contexts);
	for (uint16_t i = 0; i < n; i++) {
		const struct smb2_negotiate_context *c = &contexts.contexts[i];
		if (bytes_of(c->data) > UINT16_MAX)
			return NT_STATUS_INVALID_PARAMETER_MIX;
		size_t len = 8 + bytes_of(c->data);
		total += len + (i + 1 == n ? 0 : pad8(len));
	}
	if (!make_zeroed(mem_ctx, buffer, total))
		return NT_STATUS_NO_MEMORY;
	uint8_t *p = buffer->data;
	for (uint16_t i = 0; i < n; i++) {
		const struct smb2_negotiate_context *c = &contexts.contexts[i];
		size_t data_len = bytes_of(c->data);
		size_t len = 8 + data_len;
		// The sizing loop above refused a longer one.
		KORVI_BOUND(data_len <= UINT16_MAX);
		put_le16(p, c->type);
		put_le16(p + 2, uint16_t(data_len));
		if (data_len != 0)
			memcpy(p + 8, c->data.data, data_len);
		p += len + (i + 1 == n ? 0 : pad8(len));
	}
	return NT_STATUS_OK;
}
