/* The timed cache that every process of the suite shares: key strings map to
 * data with an absolute expiry time (seconds since the epoch; an entry is
 * live while now < expiry). Writes go to "gencache_notrans.kvf" in the lock
 * directory and are moved in batches into the persistent "gencache.kvf" of
 * the cache directory; the process memory cache (memcache_set_global), when
 * a host installs one, answers repeated lookups.
 *
 * Every call reports failure by its boolean result only; none retries,
 * throws or keeps a pointer to what it is given. Keys are NUL-terminated
 * strings; "@LAST_STABILIZED" is reserved.
 *
 * Threads: an object and everything made under it belong to one thread at a
 * time (README.md, "Threads"). */
#ifndef KORVI_GENCACHE_H
#define KORVI_GENCACHE_H

#include <stdbool.h>
#include <time.h>

#include <korvi/data_blob.h>
#include <korvi/export.h>
#include <korvi/hpool.h>

KORVI_BEGIN_DECLS

/* The blob is valid only during the call. */
typedef void (*gencache_parser_fn)(time_t timeout, DATA_BLOB blob, void *private_data);
typedef void (*gencache_iterate_blobs_fn)(const char *key, DATA_BLOB value, time_t timeout, void *private_data);
typedef void (*gencache_iterate_fn)(const char *key, const char *value, time_t timeout, void *private_data);

/* Stores the string with its NUL (or the blob) until timeout. False for a
 * NULL or reserved key, a NULL blob, or a failed write. Rewriting the same
 * data with an expiry at most 10% further out writes nothing and is true. */
KORVI_EXPORT bool gencache_set(const char *keystr, const char *value, time_t timeout) KORVI_NOEXCEPT;
KORVI_EXPORT bool gencache_set_data_blob(const char *keystr, const DATA_BLOB *blob, time_t timeout) KORVI_NOEXCEPT;
/* A live entry: true with a copy under mem_ctx in *value (when given; the
 * caller frees it) and the expiry in *ptimeout (when given). An expired
 * entry is deleted and gives false with *was_expired true. */
KORVI_EXPORT bool gencache_get(const char *keystr, HPOOL_CTX *mem_ctx, char **value, time_t *ptimeout) KORVI_NOEXCEPT;
KORVI_EXPORT bool gencache_get_data_blob(const char *keystr, HPOOL_CTX *mem_ctx, DATA_BLOB *blob, time_t *timeout,
                                         bool *was_expired) KORVI_NOEXCEPT;
/* Raw access: the parser also sees expired and deleted (expiry 0) entries.
 * False when no valid entry exists. */
KORVI_EXPORT bool gencache_parse(const char *keystr, gencache_parser_fn parser, void *private_data) KORVI_NOEXCEPT;
/* True when a live entry was deleted or an expired one found; false for a
 * missing key or a failed write. */
KORVI_EXPORT bool gencache_del(const char *keystr) KORVI_NOEXCEPT;
/* Moves every write into the persistent file in one transaction; true also
 * when another process is doing it. */
KORVI_EXPORT bool gencache_stabilize(void) KORVI_NOEXCEPT;
/* Calls fn for every entry (expired and deleted ones too) whose whole key
 * matches the shell wildcard pattern, newer values first and each key once. */
KORVI_EXPORT void gencache_iterate_blobs(gencache_iterate_blobs_fn fn, void *private_data,
                                         const char *pattern) KORVI_NOEXCEPT;
KORVI_EXPORT void gencache_iterate(gencache_iterate_fn fn, void *private_data, const char *pattern) KORVI_NOEXCEPT;

KORVI_END_DECLS

#endif
