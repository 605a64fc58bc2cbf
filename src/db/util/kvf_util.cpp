// Record helpers: string keys (with their NUL), 32-bit little-endian
// counters and their atomic change under the chain lock, copies into
// allocator memory, and the maps of the engine's error codes.
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <korvi/hpool.h>
#include <korvi/kvf_util.h>

#include "util/blob/byteorder.h"
#include "os/wrap.h"

using korvi::load_le32;
using korvi::store_le32;

KVF_DATA make_kvf_data(const void *dptr, size_t dsize) noexcept
{
	KVF_DATA r = {(unsigned char *)dptr, dsize};
	return r;
}

KVF_DATA string_kvf_data(const char *string) noexcept
{
	return make_kvf_data(string, string ? strlen(string) : 0);
}

KVF_DATA string_term_kvf_data(const char *string) noexcept
{
	return make_kvf_data(string, string ? strlen(string) + 1 : 0);
}

bool kvf_data_equal(const KVF_DATA t1, const KVF_DATA t2) noexcept
{
	if (t1.dsize != t2.dsize) {
		return false;
	}
	return t1.dsize == 0 || memcmp(t1.dptr, t2.dptr, t1.dsize) == 0;
}

bool kvf_data_is_empty(KVF_DATA d) noexcept
{
	return d.dptr == nullptr || d.dsize == 0;
}

KVF_DATA kvf_data_hpool_copy(void *mem_ctx, KVF_DATA data) noexcept
{
	KVF_DATA ret = {nullptr, 0};
	if (data.dsize > SIZE_MAX - 1) {
		return ret; // no room for the terminator
	}
	unsigned char *p = (unsigned char *)_hpool_array(mem_ctx, 1, data.dsize + 1, "KVF_DATA copy");
	if (p == nullptr) {
		return ret;
	}
	if (data.dsize) {
		memcpy(p, data.dptr, data.dsize);
	}
	p[data.dsize] = '\0';
	ret.dptr = p;
	ret.dsize = data.dsize;
	return ret;
}

int kvf_lock_bystring(kvf_context *kvf, const char *keyval) noexcept
{
	return kvf_chainlock(kvf, string_term_kvf_data(keyval));
}

int kvf_unlock_bystring(kvf_context *kvf, const char *keyval) noexcept
{
	return kvf_chainunlock(kvf, string_term_kvf_data(keyval));
}

int kvf_read_lock_bystring(kvf_context *kvf, const char *keyval) noexcept
{
	return kvf_chainlock_read(kvf, string_term_kvf_data(keyval));
}

int kvf_read_unlock_bystring(kvf_context *kvf, const char *keyval) noexcept
{
	return kvf_chainunlock_read(kvf, string_term_kvf_data(keyval));
}

int kvf_store_bystring(kvf_context *kvf, const char *keystr, KVF_DATA data, int flags) noexcept
{
	return kvf_store(kvf, string_term_kvf_data(keystr), data, flags);
}

KVF_DATA kvf_fetch_bystring(kvf_context *kvf, const char *keystr) noexcept
{
	return kvf_fetch(kvf, string_term_kvf_data(keystr));
}

int kvf_delete_bystring(kvf_context *kvf, const char *keystr) noexcept
{
	return kvf_delete(kvf, string_term_kvf_data(keystr));
}

namespace {

struct fetch_state {
	void *mem_ctx;
	unsigned char *buf;
	size_t len;
	bool oom;
};

int copy_parser(KVF_DATA, KVF_DATA data, void *private_data)
{
	fetch_state *s = (fetch_state *)private_data;
	s->buf = (unsigned char *)_hpool_memdup(s->mem_ctx, data.dptr, data.dsize, __location__);
	s->len = data.dsize;
	s->oom = s->buf == nullptr;
	return 0;
}

} // namespace

int kvf_fetch_hpool(kvf_context *kvf, KVF_DATA key, void *mem_ctx, KVF_DATA *pvalue) noexcept
{
	fetch_state s = {mem_ctx, nullptr, 0, false};
	if (kvf_parse_record(kvf, key, copy_parser, &s) == -1) {
		return map_unix_error_from_kvf(kvf_error(kvf));
	}
	if (s.oom) {
		return ENOMEM;
	}
	pvalue->dptr = s.buf;
	pvalue->dsize = s.len;
	return 0;
}

int32_t kvf_fetch_int32_byblob(kvf_context *kvf, KVF_DATA key) noexcept
{
	KVF_DATA data = kvf_fetch(kvf, key);
	if (data.dptr == nullptr || data.dsize != 4) {
		free(data.dptr);
		return -1;
	}
	int32_t r = (int32_t)load_le32(data.dptr);
	free(data.dptr);
	return r;
}

int32_t kvf_fetch_int32(kvf_context *kvf, const char *keystr) noexcept
{
	return kvf_fetch_int32_byblob(kvf, string_term_kvf_data(keystr));
}

int kvf_store_int32_byblob(kvf_context *kvf, KVF_DATA key, int32_t v) noexcept
{
	unsigned char b[4];
	store_le32(b, (uint32_t)v);
	return kvf_store(kvf, key, make_kvf_data(b, 4), KVF_STORE_REPLACE);
}

int kvf_store_int32(kvf_context *kvf, const char *keystr, int32_t v) noexcept
{
	return kvf_store_int32_byblob(kvf, string_term_kvf_data(keystr), v);
}

bool kvf_fetch_uint32_byblob(kvf_context *kvf, KVF_DATA key, uint32_t *value) noexcept
{
	KVF_DATA data = kvf_fetch(kvf, key);
	if (data.dptr == nullptr || data.dsize != 4) {
		free(data.dptr);
		return false;
	}
	*value = load_le32(data.dptr);
	free(data.dptr);
	return true;
}

bool kvf_fetch_uint32(kvf_context *kvf, const char *keystr, uint32_t *value) noexcept
{
	return kvf_fetch_uint32_byblob(kvf, string_term_kvf_data(keystr), value);
}

bool kvf_store_uint32_byblob(kvf_context *kvf, KVF_DATA key, uint32_t value) noexcept
{
	unsigned char b[4];
	store_le32(b, value);
	return kvf_store(kvf, key, make_kvf_data(b, 4), KVF_STORE_REPLACE) == 0;
}

bool kvf_store_uint32(kvf_context *kvf, const char *keystr, uint32_t value) noexcept
{
	return kvf_store_uint32_byblob(kvf, string_term_kvf_data(keystr), value);
}

int32_t kvf_change_int32_atomic(kvf_context *kvf, const char *keystr, int32_t *oldval, int32_t change_val) noexcept
{
	if (kvf_lock_bystring(kvf, keystr) != 0) {
		return -1;
	}
	int32_t ret = -1;
	int32_t val = kvf_fetch_int32(kvf, keystr);
	if (val == -1) {
		if (kvf_error(kvf) != KVF_ERR_NOEXIST) {
			goto out;
		}
		val = *oldval;
	} else {
		*oldval = val;
	}
	val = (int32_t)korvi::wrap_add((uint32_t)val, (uint32_t)change_val);
	if (kvf_store_int32(kvf, keystr, val) == 0) {
		ret = 0;
	}
out:
	kvf_unlock_bystring(kvf, keystr);
	return ret;
}

bool kvf_change_uint32_atomic(kvf_context *kvf, const char *keystr, uint32_t *oldval, uint32_t change_val) noexcept
{
	if (kvf_lock_bystring(kvf, keystr) != 0) {
		return false;
	}
	bool ret = false;
	uint32_t val;
	if (!kvf_fetch_uint32(kvf, keystr, &val)) {
		if (kvf_error(kvf) != KVF_ERR_NOEXIST) {
			goto out;
		}
		val = *oldval;
	} else {
		*oldval = val;
	}
	// the stored counter turns over as a 32-bit value would
	val = korvi::wrap_add<uint32_t>(val, change_val);
	ret = kvf_store_uint32(kvf, keystr, val);
out:
	kvf_unlock_bystring(kvf, keystr);
	return ret;
}

int kvf_traverse_delete_fn(kvf_context *kvf, KVF_DATA key, KVF_DATA, void *) noexcept
{
	return kvf_delete(kvf, key);
}

NTSTATUS map_nt_error_from_kvf(enum KVF_ERROR err) noexcept
{
	switch (err) {
	case KVF_SUCCESS:
		return NT_STATUS_OK;
	case KVF_ERR_CORRUPT:
		return NT_STATUS_INTERNAL_DB_CORRUPTION;
	case KVF_ERR_IO:
		return NT_STATUS_UNEXPECTED_IO_ERROR;
	case KVF_ERR_OOM:
		return NT_STATUS_NO_MEMORY;
	case KVF_ERR_EXISTS:
		return NT_STATUS_OBJECT_NAME_COLLISION;
	case KVF_ERR_LOCK:
	case KVF_ERR_NOLOCK:
	case KVF_ERR_LOCK_TIMEOUT:
		return NT_STATUS_FILE_LOCK_CONFLICT;
	case KVF_ERR_NOEXIST:
		return NT_STATUS_NOT_FOUND;
	case KVF_ERR_EINVAL:
		return NT_STATUS_INVALID_PARAMETER;
	case KVF_ERR_RDONLY:
		return NT_STATUS_ACCESS_DENIED;
	case KVF_ERR_NESTING:
		return NT_STATUS_INTERNAL_ERROR;
	}
	return NT_STATUS_INTERNAL_ERROR;
}

int map_unix_error_from_kvf(enum KVF_ERROR err) noexcept
{
	switch (err) {
	case KVF_SUCCESS:
		return 0;
	case KVF_ERR_CORRUPT:
		return EILSEQ;
	case KVF_ERR_IO:
		return EIO;
	case KVF_ERR_LOCK:
		return EAGAIN;
	case KVF_ERR_OOM:
		return ENOMEM;
	case KVF_ERR_EXISTS:
		return EEXIST;
	case KVF_ERR_NOLOCK:
	case KVF_ERR_LOCK_TIMEOUT:
		return ENOLCK;
	case KVF_ERR_NOEXIST:
		return ENOENT;
	case KVF_ERR_EINVAL:
		return EINVAL;
	case KVF_ERR_RDONLY:
		return EROFS;
	case KVF_ERR_NESTING:
		return EBUSY;
	}
	return EINVAL;
}
