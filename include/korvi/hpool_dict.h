/* A dictionary of allocator objects under byte-string keys, in memory: the
 * dictionary owns what is stored in it, so freeing it frees them all.
 *
 * Threads: an object and everything made under it belong to one thread at a
 * time (README.md, "Threads"). */
#ifndef KORVI_HPOOL_DICT_H
#define KORVI_HPOOL_DICT_H

#include <stdbool.h>

#include <korvi/data_blob.h>
#include <korvi/export.h>
#include <korvi/hpool.h>

KORVI_BEGIN_DECLS

struct hpool_dict;

typedef int (*hpool_dict_traverse_fn)(DATA_BLOB key, void *value, void *private_data);

/* A new empty dictionary under mem_ctx (the caller's); NULL out of memory. */
KORVI_EXPORT struct hpool_dict *hpool_dict_init(HPOOL_CTX *mem_ctx) KORVI_NOEXCEPT;
/* pvalue is the address of the caller's object pointer. The key's old object
 * is freed; a non-NULL object moves into the dictionary and the caller's
 * pointer becomes NULL; a NULL one removes the key. False on failure, the
 * caller's object then left as it was. */
KORVI_EXPORT bool hpool_dict_set(struct hpool_dict *dict, DATA_BLOB key, void *pvalue) KORVI_NOEXCEPT;
/* The key's object: with mem_ctx NULL it stays in the dictionary (borrowed);
 * otherwise it leaves the dictionary and moves under mem_ctx. NULL when the
 * key is absent or on failure. */
KORVI_EXPORT void *hpool_dict_fetch(struct hpool_dict *dict, DATA_BLOB key, HPOOL_CTX *mem_ctx) KORVI_NOEXCEPT;
/* Calls fn for every entry; the number of entries, or -1 when fn stopped the
 * walk (non-zero) or an entry is damaged. fn must not add or remove
 * entries. */
KORVI_EXPORT int hpool_dict_traverse(struct hpool_dict *dict, hpool_dict_traverse_fn fn,
                                     void *private_data) KORVI_NOEXCEPT;

KORVI_END_DECLS

#endif
