// What the files of the kvf backend share: the per-connection record with
// its record cache, the index key constants, the traversal state, and the
// routines one file calls in another. The module exports none of them; they
// live in a namespace of their own so that the backend compiled into a test
// program stays apart from the library's names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include <korvi/hpool.h>
#include <korvi/kvf.h>
#include <korvi/vrx.h>
#include <korvi/vrx_module.h>

#include "vrx/modules/kvf/search_packed.h"
#include "vrx/pack_words.h"

namespace kvf_backend {

// A record read once is kept, packed, for the next reads: a search reads an
// index record and then the entries it lists, and the same ones again and
// again. The kept records are the file's as of one value of its change
// counter (the engine's sequence number, which every transaction of every
// vrx context of the file that changes records raises once); a search
// reads it, and any other value drops them all. Inside this context's own
// transaction no other writer can commit, so the kept records follow the
// transaction's stores and deletes exactly and are dropped when it does not
// commit. The counter is 32 bits and compared for equality only: other
// writers would have to commit a multiple of 2^32 transactions between two
// of our reads for a stale record to be served. A counter of 0 (a new file, a
// failed read, the moment of a wrap) keeps nothing.
struct cache_node {
	struct cache_node *prev, *next; // newest first; a trim takes the tail
	uint8_t *data;                  // the room, an hpool child of the node, or NULL when absent
	uint32_t hash;
	uint32_t klen;
	uint32_t len;
	uint32_t room;   // bytes for the value inline after the key
	bool absent;     // the file holds no record of the key
	bool referenced; // read since a trim last passed it
};
// A node's block holds it, its key with the NUL and then the room: a hit
// reads one block.

// A slot of the table: the node's hash next to the pointer lets a probe
// pass over other keys without touching their nodes, several slots to a
// cache line. Hash 0 marks an empty slot.
struct cache_slot {
	uint32_t hash;
	struct cache_node *node;
};

struct record_cache {
	void *mem;                // the nodes, and the table when not mapped
	struct cache_slot *table; // open addressing, linear probing, at most half full
	uint32_t mask;
	uint32_t count;
	bool mapped; // the table is an anonymous mapping of its own
	size_t bytes;
	struct cache_node *head, *tail;
	uint32_t seq;
	bool valid;
};

// What the kept records may cost in all. A directory of a few hundred
// thousand entries keeps its entries and index records within this.
constexpr size_t CACHE_BUDGET = (size_t)128 << 20;
// The budget a new connection gets (a test lowers it to make records go).
extern size_t new_cache_budget;
// Bytes a node costs beyond its key and value (the node and the pool
// headers of it and of a value kept apart).
constexpr size_t CACHE_NODE_COST = sizeof(struct cache_node) + 2 * 96;
// Tables from this size on are mapped on their own, in huge pages where the
// system gives them: lookups land at random over megabytes, and with small
// pages nearly each one misses the TLB as well. A test lowers it to map
// small tables.
constexpr size_t CACHE_MAP_MIN = (size_t)2 << 20;
extern size_t cache_map_min;

enum read_mode {
	READ_UNCHECKED, // no lock and no check: the engine's own reads
	READ_CHECKED,   // the counter matched, read without the lock
	READ_LOCKED,    // the read lock is held and the counter checked under it
};

struct shared_open;

struct kvf_private {
	struct kvf_context *kvf;
	// The open of the file, shared by every context of the process on it.
	struct shared_open *shared;
	// This context's transaction holds the open's lock.
	bool holds_open;
	struct vrx_context *vrx;
	// Names of indexed attributes, folded; NULL-terminated.
	char **idxattr;
	bool idxone;
	bool in_transaction;
	bool dirty;
	// How the reads of the current search section may use the cache.
	enum read_mode mode;
	// The read lock of a search is held.
	bool lock_held;
	// A section that used kept records found the file changed when it
	// took the lock: it must start again.
	bool section_stale;
	// The open transaction changed records and has not raised the counter.
	bool uncounted;
	struct record_cache cache;
	size_t cache_budget;
	// The leading word of the records this process packs (see
	// lists_only_dn).
	uint8_t pack_format[4];
	bool pack_format_known;
	// The read scope in which the kept records were last checked against
	// the file's counter (0: none).
	uint64_t checked_scope;
};

inline struct kvf_private *priv(struct vrx_module *m)
{
	return static_cast<struct kvf_private *>(vrx_module_get_private(m));
}

inline int oom(struct vrx_context *vrx)
{
	vrx_set_errstring(vrx, "vrx out of memory");
	return VRX_ERR_OPERATIONS_ERROR;
}

inline KVF_DATA key_of(const char *s)
{
	return {reinterpret_cast<unsigned char *>(const_cast<char *>(s)), strlen(s)};
}

// The element name of index records, and the packed length of one that
// lists one DN: the leading word, the element count, the key with its NUL,
// the name with its NUL, the value count, the DN's length, the DN with its
// NUL.
constexpr char INDEX_NAME[] = "@IDX";
constexpr size_t single_index_len(size_t klen, size_t dlen)
{
	return 8 + klen + 1 + sizeof(INDEX_NAME) + 8 + dlen + 1;
}

// The DN key of a stored index record that is exactly what packing
// {ikey: @IDX: dnkey} under the leading word fmt gives, as most index
// records are: its bytes inside d (NUL-terminated there) and, in *dlen,
// its length. nullptr for any other record, which is left to unpacking:
// the record is outside input, so every length is checked against len.
inline const uint8_t *single_index_dn(const uint8_t fmt[4], const uint8_t *d, size_t len, const char *ikey,
                                      uint32_t *dlen)
{
	using korvi::vrx::get32;
	size_t klen = strlen(ikey);
	if (len < single_index_len(klen, 0) || memcmp(d, fmt, 4) != 0)
		return nullptr;
	const uint8_t *q = d + 4;
	if (get32(q) != 1 || memcmp(q + 4, ikey, klen + 1) != 0)
		return nullptr;
	q += 4 + klen + 1;
	if (memcmp(q, INDEX_NAME, sizeof(INDEX_NAME)) != 0)
		return nullptr;
	q += sizeof(INDEX_NAME);
	uint32_t n = get32(q + 4);
	if (get32(q) != 1 || len != single_index_len(klen, n) || q[8 + n] != 0)
		return nullptr;
	*dlen = n;
	return q + 8;
}

// Room for the index keys of most lookups, built on the stack.
constexpr size_t INDEX_KEY_BUF = 256;

// The index keys of one write (NULL-terminated in keys), built in room of
// their own while they fit: most writes have a few short ones, and the
// blocks of a pool made for them cost more to make and free than the
// keys. What does not fit goes into a pool made then, freed with the set.
struct key_set {
	static constexpr unsigned SLOTS = 16;
	char *slot[SLOTS];
	char **keys = slot;
	unsigned n = 0;
	unsigned cap = SLOTS;
	char room[1024];
	size_t used = 0;
	void *spill = nullptr;

	key_set() { slot[0] = nullptr; }
	~key_set() { hpool_free(spill); }
	key_set(const key_set &) = delete;
	key_set &operator=(const key_set &) = delete;
	void *pool()
	{
		if (spill == nullptr)
			spill = hpool_new(nullptr);
		return spill;
	}
	bool in_room(const char *k) const { return k >= room && k < room + sizeof(room); }
};

struct traverse_state {
	struct vrx_module *m;
	int (*fn)(struct traverse_state *st, const char *key, struct vrx_message *msg);
	void *mem_ctx;
	struct vrx_request *req;
	int ret;
	char **keys;
	unsigned nkeys;
	// A search's filter names, when its filter can be tried on the packed
	// records.
	const korvi::vrx_kvf::filter_names *names = nullptr;
};

// The record cache and the record reads and writes through it
// (kvf_cache.cpp).
void cache_clear(struct record_cache *c);
void cache_invalidate(struct kvf_private *p);
void cache_check(struct kvf_private *p);
bool cache_usable(const struct kvf_private *p);
struct cache_node *cache_find(struct record_cache *c, const char *key);
void cache_remove(struct record_cache *c, const char *key);
int lookup_packed(struct vrx_module *m, const char *key, struct cache_node **n, KVF_DATA *d, bool *keep);
int fetch_msg(struct vrx_module *m, void *mem_ctx, const char *key, struct vrx_message **out);
// fetch_msg() that first shows the packed record to peek, which may take
// what it needs from it and return true: VRX_SUCCESS then, with *out NULL
// and nothing unpacked.
int fetch_msg_peek(struct vrx_module *m, void *mem_ctx, const char *key,
                   bool (*peek)(struct vrx_module *m, void *arg, const uint8_t *data, size_t len), void *arg,
                   struct vrx_message **out);
int store_packed(struct vrx_module *m, const char *key, struct vrx_val v, int flag, bool uncached = false);
int store_msg(struct vrx_module *m, const char *key, const struct vrx_message *msg, int flag);
int delete_key(struct vrx_module *m, const char *key, bool uncached = false);

// The index (kvf_index.cpp).
char *index_key(struct vrx_context *vrx, void *mem_ctx, const char *attr, const struct vrx_val *value, bool *oom,
                char *buf = nullptr, size_t cap = 0);
bool is_indexed(struct kvf_private *p, const char *attr);
int entry_index_keys(struct vrx_module *m, struct key_set *out, const struct vrx_message *msg,
                     const struct vrx_message *only = nullptr);
// The key of one value added to out; VRX_SUCCESS, or the error of a key
// that could not be made for want of memory.
int add_index_key(struct vrx_context *vrx, struct key_set *out, const char *attr, const struct vrx_val *value);
int index_keys_update(struct vrx_module *m, char *const *keys, char *const *kept, const char *dnkey, bool add);
int index_entry(struct vrx_module *m, const struct vrx_message *msg, const char *dnkey, bool add);
int traverse_fn(struct kvf_context *, KVF_DATA key, KVF_DATA data, void *private_data);
int load_settings(struct vrx_module *m);
int reindex(struct vrx_module *m);

// Searches (kvf_search.cpp).
int send_match(struct vrx_request *req, struct vrx_message *msg);
// send_match() for a match made under the request itself, which this takes:
// when everything is asked for it is sent as it is, with nothing moved.
// distinct: whether msg's names are known to differ (1) or not (0), or
// unknown (-1, the default: they are compared).
int send_own_match(struct vrx_request *req, struct vrx_message *msg, int distinct = -1);
int kvf_search(struct vrx_module *m, struct vrx_request *req);
int kvf_extended(struct vrx_module *m, struct vrx_request *req);

// Writes and transactions (kvf_transaction.cpp).
int kvf_add(struct vrx_module *m, struct vrx_request *req);
int kvf_modify(struct vrx_module *m, struct vrx_request *req);
int kvf_del(struct vrx_module *m, struct vrx_request *req);
int kvf_rename(struct vrx_module *m, struct vrx_request *req);
int kvf_start(struct vrx_module *m);
int kvf_prepare(struct vrx_module *m);
int kvf_end(struct vrx_module *m);
int kvf_del_trans(struct vrx_module *m);

} // namespace kvf_backend
