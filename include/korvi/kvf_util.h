/* Record helpers over the kvf engine: keys and values from C strings,
 * locking and records by string key (the key includes its NUL), 32-bit
 * little-endian counters, copies into allocator memory, and the maps of the
 * engine's error codes. Nothing here keeps state or takes a lock beyond
 * what it asks the engine for; nothing takes ownership of a key.
 *
 * Threads: an object and everything made under it belong to one thread at a
 * time (README.md, "Threads"). */
#ifndef KORVI_KVF_UTIL_H
#define KORVI_KVF_UTIL_H

#include <korvi/kvf.h>
#include <korvi/ntstatus.h>

KORVI_BEGIN_DECLS

/* Views over the caller's bytes; never allocate, never fail. */
KORVI_EXPORT KVF_DATA make_kvf_data(const void *dptr, size_t dsize) KORVI_NOEXCEPT;
KORVI_EXPORT KVF_DATA string_kvf_data(const char *string) KORVI_NOEXCEPT;
KORVI_EXPORT KVF_DATA string_term_kvf_data(const char *string) KORVI_NOEXCEPT;
KORVI_EXPORT bool kvf_data_equal(const KVF_DATA t1, const KVF_DATA t2) KORVI_NOEXCEPT;
KORVI_EXPORT bool kvf_data_is_empty(KVF_DATA d) KORVI_NOEXCEPT;
/* A copy (plus a NUL after it) as an hpool buffer under mem_ctx; {NULL, 0}
 * when out of memory. */
KORVI_EXPORT KVF_DATA kvf_data_hpool_copy(void *mem_ctx, KVF_DATA data) KORVI_NOEXCEPT;

/* The engine's result, 0 or -1. */
KORVI_EXPORT int kvf_lock_bystring(struct kvf_context *kvf, const char *keyval) KORVI_NOEXCEPT;
KORVI_EXPORT int kvf_unlock_bystring(struct kvf_context *kvf, const char *keyval) KORVI_NOEXCEPT;
KORVI_EXPORT int kvf_read_lock_bystring(struct kvf_context *kvf, const char *keyval) KORVI_NOEXCEPT;
KORVI_EXPORT int kvf_read_unlock_bystring(struct kvf_context *kvf, const char *keyval) KORVI_NOEXCEPT;

/* kvf_store with a key of the string's bytes and its NUL; the engine's result, 0 or -1. */
KORVI_EXPORT int kvf_store_bystring(struct kvf_context *kvf, const char *keystr, KVF_DATA data,
                                    int flags) KORVI_NOEXCEPT;
/* dptr is malloc()ed, the caller free()s it; null when absent. */
KORVI_EXPORT KVF_DATA kvf_fetch_bystring(struct kvf_context *kvf, const char *keystr) KORVI_NOEXCEPT;
KORVI_EXPORT int kvf_delete_bystring(struct kvf_context *kvf, const char *keystr) KORVI_NOEXCEPT;
/* 0 and an hpool copy under mem_ctx in *pvalue (exactly the value's size);
 * an errno value otherwise (ENOENT when absent), *pvalue untouched. */
KORVI_EXPORT int kvf_fetch_hpool(struct kvf_context *kvf, KVF_DATA key, void *mem_ctx, KVF_DATA *pvalue) KORVI_NOEXCEPT;

/* -1 when absent or not 4 bytes (a stored -1 reads the same). */
KORVI_EXPORT int32_t kvf_fetch_int32_byblob(struct kvf_context *kvf, KVF_DATA key) KORVI_NOEXCEPT;
KORVI_EXPORT int32_t kvf_fetch_int32(struct kvf_context *kvf, const char *keystr) KORVI_NOEXCEPT;
KORVI_EXPORT int kvf_store_int32_byblob(struct kvf_context *kvf, KVF_DATA key, int32_t v) KORVI_NOEXCEPT;
KORVI_EXPORT int kvf_store_int32(struct kvf_context *kvf, const char *keystr, int32_t v) KORVI_NOEXCEPT;
/* false (value untouched) when absent or not 4 bytes. */
KORVI_EXPORT bool kvf_fetch_uint32_byblob(struct kvf_context *kvf, KVF_DATA key, uint32_t *value) KORVI_NOEXCEPT;
KORVI_EXPORT bool kvf_fetch_uint32(struct kvf_context *kvf, const char *keystr, uint32_t *value) KORVI_NOEXCEPT;
KORVI_EXPORT bool kvf_store_uint32_byblob(struct kvf_context *kvf, KVF_DATA key, uint32_t value) KORVI_NOEXCEPT;
KORVI_EXPORT bool kvf_store_uint32(struct kvf_context *kvf, const char *keystr, uint32_t value) KORVI_NOEXCEPT;
/* Under the key's chain lock, always released before returning. */
KORVI_EXPORT int32_t kvf_change_int32_atomic(struct kvf_context *kvf, const char *keystr, int32_t *oldval,
                                             int32_t change_val) KORVI_NOEXCEPT;
KORVI_EXPORT bool kvf_change_uint32_atomic(struct kvf_context *kvf, const char *keystr, uint32_t *oldval,
                                           uint32_t change_val) KORVI_NOEXCEPT;

/* A traversal callback deleting each record; -1 stops the walk. */
KORVI_EXPORT int kvf_traverse_delete_fn(struct kvf_context *kvf, KVF_DATA key, KVF_DATA dbuf,
                                        void *state) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS map_nt_error_from_kvf(enum KVF_ERROR err) KORVI_NOEXCEPT;
KORVI_EXPORT int map_unix_error_from_kvf(enum KVF_ERROR err) KORVI_NOEXCEPT;

KORVI_END_DECLS

#endif
