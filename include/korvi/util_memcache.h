/* A bounded in-process cache of key/value byte strings, partitioned by a
 * small integer kind, with least-recently-used eviction beyond a byte
 * budget. Kinds 3, 5, 6 and 9 hold allocator objects owned by the cache;
 * all other kinds hold copied bytes. A NULL cache means the process-wide
 * one; with none installed, calls do nothing and lookups fail.
 *
 * Threads: an object and everything made under it belong to one thread at a
 * time (README.md, "Threads"). */
#ifndef KORVI_UTIL_MEMCACHE_H
#define KORVI_UTIL_MEMCACHE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <korvi/export.h>
#include <korvi/data_blob.h>

KORVI_BEGIN_DECLS

typedef uint8_t memcache_type;
struct memcache;

/* max_size 0: unlimited. */
KORVI_EXPORT struct memcache *memcache_init(void *mem_ctx, size_t max_size) KORVI_NOEXCEPT;
/* Frees the current process-wide cache, then installs cache. */
KORVI_EXPORT void memcache_set_global(struct memcache *cache) KORVI_NOEXCEPT;
/* value points into the cache until the entry changes or goes. */
KORVI_EXPORT bool memcache_lookup(struct memcache *cache, memcache_type n, DATA_BLOB key,
                                  DATA_BLOB *value) KORVI_NOEXCEPT;
KORVI_EXPORT void *memcache_lookup_hpool(struct memcache *cache, memcache_type n, DATA_BLOB key) KORVI_NOEXCEPT;
KORVI_EXPORT void memcache_add(struct memcache *cache, memcache_type n, DATA_BLOB key, DATA_BLOB value) KORVI_NOEXCEPT;
/* pptr is the address of the caller's object pointer, which becomes NULL:
 * the object moves under the cache. */
KORVI_EXPORT void memcache_add_hpool(struct memcache *cache, memcache_type n, DATA_BLOB key, void *pptr) KORVI_NOEXCEPT;
KORVI_EXPORT void memcache_delete(struct memcache *cache, memcache_type n, DATA_BLOB key) KORVI_NOEXCEPT;
KORVI_EXPORT void memcache_flush(struct memcache *cache, memcache_type n) KORVI_NOEXCEPT;

KORVI_END_DECLS

#endif
