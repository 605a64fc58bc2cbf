// The kvf backend of the directory database, a module file. Entries are
// packed records keyed by their folded DN; "@INDEX:<ATTR>:<value>" records
// list, in "@IDX", the folded DNs of the entries with that canonical value
// of an attribute named in "@INDEXLIST". Every write runs in a kvf
// transaction; "@BASEINFO" counts committed changes.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <korvi/hpool.h>
#include <korvi/kvf.h>
#include <korvi/vrx.h>
#include <korvi/vrx_module.h>

#include "vrx/fold.h"
#include "vrx/pack_words.h"
#include "vrx/modules/kvf/replace_packed.h"
#include "vrx/modules/kvf/search_packed.h"
#include "vrx/read_scope.h"

namespace {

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
size_t new_cache_budget = CACHE_BUDGET;
// Bytes a node costs beyond its key and value (the node and the pool
// headers of it and of a value kept apart).
constexpr size_t CACHE_NODE_COST = sizeof(struct cache_node) + 2 * 96;
// Tables from this size on are mapped on their own, in huge pages where the
// system gives them: lookups land at random over megabytes, and with small
// pages nearly each one misses the TLB as well. A test lowers it to map
// small tables.
constexpr size_t CACHE_MAP_MIN = (size_t)2 << 20;
size_t cache_map_min = CACHE_MAP_MIN;

enum read_mode {
	READ_UNCHECKED, // no lock and no check: the engine's own reads
	READ_CHECKED,   // the counter matched, read without the lock
	READ_LOCKED,    // the read lock is held and the counter checked under it
};

struct kvf_private {
	struct kvf_context *kvf;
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

// Chains of a new database's hash table. A directory holds up to hundreds
// of thousands of entries and as many index records, and every lookup walks
// a whole chain; empty chains cost a traversal little, the heads being read
// in batches.
constexpr uint32_t KVF_HASH_SIZE = 1000003;

struct kvf_private *priv(struct vrx_module *m)
{
	return static_cast<struct kvf_private *>(vrx_module_get_private(m));
}

int oom(struct vrx_context *vrx)
{
	vrx_set_errstring(vrx, "vrx out of memory");
	return VRX_ERR_OPERATIONS_ERROR;
}

KVF_DATA key_of(const char *s)
{
	return {reinterpret_cast<unsigned char *>(const_cast<char *>(s)), strlen(s)};
}

// ---- the record cache ----

// Never 0, the mark of an empty slot. The last steps mix every byte into
// the low bits, which pick the slot: linear probing turns keys that share
// low bits into long runs.
uint32_t cache_hash(const char *key, size_t len)
{
	uint32_t h = 2166136261u;
	for (size_t i = 0; i < len; i++)
		h = (h ^ (unsigned char)key[i]) * 16777619u;
	h ^= h >> 16;
	h *= 0x85ebca6bu;
	h ^= h >> 13;
	h *= 0xc2b2ae35u;
	h ^= h >> 16;
	return h != 0 ? h : 1;
}

constexpr size_t HUGE_PAGE = (size_t)2 << 20;

size_t table_bytes(uint32_t slots)
{
	return (size_t)slots * sizeof(struct cache_slot);
}

// The length of a mapping of that many bytes, in whole pages.
size_t mapped_length(size_t bytes)
{
	static const size_t page = (size_t)sysconf(_SC_PAGESIZE);
	return (bytes + page - 1) / page * page;
}

// Zeroed slots in an anonymous mapping that starts on a huge page boundary
// (the system backs only aligned huge pages); NULL when none is had.
struct cache_slot *map_table(uint32_t slots)
{
	size_t len = mapped_length(table_bytes(slots)), span = len + HUGE_PAGE;
	void *m = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (m == MAP_FAILED)
		return nullptr;
	auto start = reinterpret_cast<uintptr_t>(m);
	uintptr_t at = (start + HUGE_PAGE - 1) & ~(uintptr_t)(HUGE_PAGE - 1);
	if (at != start)
		munmap(m, at - start);
	if (start + span != at + len)
		munmap(reinterpret_cast<void *>(at + len), start + span - (at + len));
#ifdef MADV_HUGEPAGE
	madvise(reinterpret_cast<void *>(at), len, MADV_HUGEPAGE);
#endif
	return reinterpret_cast<struct cache_slot *>(at);
}

// A zeroed table of that many slots, mapped when large and the system has
// the memory, else from the pool; NULL when neither has it.
struct cache_slot *table_new(struct record_cache *c, uint32_t slots, bool *mapped)
{
	*mapped = false;
	if (table_bytes(slots) >= cache_map_min) {
		struct cache_slot *t = map_table(slots);
		if (t != nullptr) {
			*mapped = true;
			return t;
		}
	}
	return hpool_zero_array(c->mem, struct cache_slot, slots);
}

void table_free(struct cache_slot *t, uint32_t mask, bool mapped)
{
	if (t != nullptr && mapped)
		munmap(t, mapped_length(table_bytes(mask + 1)));
	else
		hpool_free(t);
}

void cache_clear(struct record_cache *c)
{
	table_free(c->table, c->mask, c->mapped);
	hpool_free(c->mem);
	c->mem = nullptr;
	c->table = nullptr;
	c->mapped = false;
	c->mask = 0;
	c->count = 0;
	c->bytes = 0;
	c->head = c->tail = nullptr;
}

void cache_invalidate(struct kvf_private *p)
{
	cache_clear(&p->cache);
	p->cache.valid = false;
}

// Checks the kept records against the file's counter; the caller holds a
// lock under which no other writer commits (a read lock or a transaction).
void cache_check(struct kvf_private *p)
{
	p->checked_scope = korvi::vrx::current_read_scope(p->vrx);
	uint32_t s = (uint32_t)kvf_get_seqnum(p->kvf);
	if (p->cache.valid && s == p->cache.seq)
		return;
	cache_clear(&p->cache);
	p->cache.seq = s;
	p->cache.valid = s != 0;
}

// Reads may use the cache: under a checked read lock or in a transaction
// that started with a checked cache.
bool cache_usable(const struct kvf_private *p)
{
	return p->cache.valid && (p->mode != READ_UNCHECKED || p->in_transaction);
}

// A read the cache cannot serve in a section checked without the lock: the
// lock is taken and the check made again under it. Kept records the section
// used already may be of an older state then, so it starts again; with no
// lock to be had its reads go to the engine.
void lock_for_read(struct kvf_private *p)
{
	if (p->mode != READ_CHECKED)
		return;
	uint32_t seq = p->cache.seq;
	p->lock_held = kvf_lockall_read(p->kvf) == 0;
	if (!p->lock_held) {
		p->mode = READ_UNCHECKED;
		p->section_stale = true;
		return;
	}
	cache_check(p);
	p->mode = READ_LOCKED;
	if (!p->cache.valid || p->cache.seq != seq)
		p->section_stale = true;
}

void cache_unlink(struct record_cache *c, struct cache_node *n)
{
	if (n->prev != nullptr)
		n->prev->next = n->next;
	else
		c->head = n->next;
	if (n->next != nullptr)
		n->next->prev = n->prev;
	else
		c->tail = n->prev;
	n->prev = n->next = nullptr;
}

void cache_push(struct record_cache *c, struct cache_node *n)
{
	n->prev = nullptr;
	n->next = c->head;
	if (c->head != nullptr)
		c->head->prev = n;
	c->head = n;
	if (c->tail == nullptr)
		c->tail = n;
}

char *node_key(struct cache_node *n)
{
	return reinterpret_cast<char *>(n + 1);
}

uint8_t *node_room(struct cache_node *n)
{
	return reinterpret_cast<uint8_t *>(n + 1) + n->klen + 1;
}

// What keeping a value of len bytes under a key of klen bytes costs the
// budget.
size_t record_cost(size_t klen, size_t len)
{
	return CACHE_NODE_COST + klen + len;
}

size_t node_cost(const struct cache_node *n)
{
	return record_cost(n->klen, n->len);
}

// The slot of the key, or the empty one that ends its run (the table has
// one: it is never more than half full).
uint32_t cache_probe(const struct record_cache *c, const char *key, size_t len, uint32_t h)
{
	for (uint32_t i = h & c->mask;; i = (i + 1) & c->mask) {
		const struct cache_slot &s = c->table[i];
		if (s.hash == 0 || (s.hash == h && s.node->klen == len && memcmp(node_key(s.node), key, len) == 0))
			return i;
	}
}

// Frees the node of slot i. The entries after it in its run move back
// over the gap where their own slot allows: a lookup stops at the first
// empty slot, so none may open between an entry and its slot.
void cache_drop_slot(struct record_cache *c, uint32_t i)
{
	struct cache_node *n = c->table[i].node;
	uint32_t hole = i;
	for (uint32_t j = (i + 1) & c->mask; c->table[j].hash != 0; j = (j + 1) & c->mask) {
		uint32_t home = c->table[j].hash & c->mask;
		if (((j - home) & c->mask) >= ((j - hole) & c->mask)) {
			c->table[hole] = c->table[j];
			hole = j;
		}
	}
	c->table[hole] = {0, nullptr};
	cache_unlink(c, n);
	c->count--;
	c->bytes -= node_cost(n);
	hpool_free(n);
}

struct cache_node *cache_find(struct record_cache *c, const char *key)
{
	if (c->table == nullptr)
		return nullptr;
	size_t len = strlen(key);
	struct cache_node *n = c->table[cache_probe(c, key, len, cache_hash(key, len))].node;
	// Written only when it changes: a hit leaves the node's line clean.
	if (n != nullptr && !n->referenced)
		n->referenced = true;
	return n;
}

void cache_remove(struct record_cache *c, const char *key)
{
	if (c->table == nullptr)
		return;
	size_t len = strlen(key);
	uint32_t i = cache_probe(c, key, len, cache_hash(key, len));
	if (c->table[i].node != nullptr)
		cache_drop_slot(c, i);
}

// A table of twice the slots; false, the old one kept, without the memory.
bool cache_grow(struct record_cache *c)
{
	uint32_t size = c->table == nullptr ? 1024 : (c->mask + 1) * 2;
	bool mapped = false;
	struct cache_slot *t = size != 0 ? table_new(c, size, &mapped) : nullptr;
	if (t == nullptr)
		return false;
	for (uint32_t i = 0; c->table != nullptr && i <= c->mask; i++) {
		if (c->table[i].hash == 0)
			continue;
		uint32_t j = c->table[i].hash & (size - 1);
		while (t[j].hash != 0)
			j = (j + 1) & (size - 1);
		t[j] = c->table[i];
	}
	table_free(c->table, c->mask, c->mapped);
	c->table = t;
	c->mask = size - 1;
	c->mapped = mapped;
	return true;
}

// Drops records from the tail until the budget holds; one read since the
// trim last passed it goes to the head instead, unread again (a second
// chance: hits only set a flag, no list moves on the lookup path).
void cache_trim(struct kvf_private *p)
{
	struct record_cache *c = &p->cache;
	while (c->bytes > p->cache_budget && c->tail != nullptr) {
		struct cache_node *old = c->tail;
		if (old->referenced) {
			old->referenced = false;
			cache_unlink(c, old);
			cache_push(c, old);
		} else {
			cache_drop_slot(c, cache_probe(c, node_key(old), old->klen, old->hash));
		}
	}
}

// A store's new value (an hpool buffer the cache takes) for a key that is
// kept; others are not kept by a store, which would only cost the writes
// the copies of records nobody may read. A value that fits the node's room
// is copied there, keeping the record in one block.
void cache_stored(struct kvf_private *p, const char *key, uint8_t *data, uint32_t len)
{
	struct record_cache *c = &p->cache;
	size_t klen = strlen(key);
	uint32_t i = c->table != nullptr ? cache_probe(c, key, klen, cache_hash(key, klen)) : 0;
	struct cache_node *n = c->table != nullptr ? c->table[i].node : nullptr;
	size_t cost = record_cost(klen, len);
	if (n == nullptr || cost > p->cache_budget / 4) {
		if (n != nullptr)
			cache_drop_slot(c, i);
		hpool_free(data);
		return;
	}
	uint8_t *room = node_room(n);
	if (n->data != room)
		hpool_free(n->data);
	if (len <= n->room) {
		memcpy(room, data, len);
		hpool_free(data);
		n->data = room;
	} else {
		n->data = hpool_steal(n, data);
	}
	c->bytes = c->bytes - node_cost(n) + cost;
	n->len = len;
	n->absent = false;
	n->referenced = true;
	cache_trim(p);
}

// Keeps a copy of the value of key, or with data NULL that the file holds
// none (searches of SIDs and names that are not there are common: a
// logon's group lookups miss). A value that cannot be kept leaves the key
// unknown, never stale.
void cache_put(struct kvf_private *p, const char *key, const uint8_t *data, uint32_t len)
{
	struct record_cache *c = &p->cache;
	cache_remove(c, key);
	size_t klen = strlen(key);
	size_t cost = record_cost(klen, len);
	if (cost > p->cache_budget / 4 || klen > UINT32_MAX)
		return;
	if (c->mem == nullptr && (c->mem = hpool_new(nullptr)) == nullptr)
		return;
	if ((c->table == nullptr || ((size_t)c->count + 1) * 2 > (size_t)c->mask + 1) && !cache_grow(c))
		return;
	// The room takes what rounding the block to the allocator's 16 bytes
	// leaves over: a store a little longer still fits.
	size_t head = sizeof(struct cache_node) + klen + 1;
	size_t room = data == nullptr ? 0 : ((head + len + 15) & ~(size_t)15) - head;
	if (room > UINT32_MAX)
		return;
	auto *n = static_cast<struct cache_node *>(hpool_size(c->mem, head + room));
	if (n == nullptr)
		return;
	c->bytes += cost;
	cache_trim(p);
	c->bytes -= cost;
	n->klen = (uint32_t)klen;
	n->hash = cache_hash(key, klen);
	memcpy(node_key(n), key, klen + 1);
	n->room = (uint32_t)room;
	n->data = data != nullptr ? node_room(n) : nullptr;
	if (data != nullptr)
		memcpy(n->data, data, len);
	n->len = len;
	n->absent = data == nullptr;
	n->referenced = false;
	n->prev = n->next = nullptr;
	// Placed after the trim, whose deletions move entries.
	c->table[cache_probe(c, key, klen, n->hash)] = {n->hash, n};
	cache_push(c, n);
	c->count++;
	c->bytes += cost;
}

// The stored bytes of key: in *n's room when it is kept (then *d points
// there), else a malloc'd copy read from the file in *d (*n NULL), which
// *keep says may be kept once it proved readable. VRX_SUCCESS,
// VRX_ERR_NO_SUCH_OBJECT, or VRX_ERR_OPERATIONS_ERROR (the error string
// says what failed).
int lookup_packed(struct vrx_module *m, const char *key, struct cache_node **n, KVF_DATA *d, bool *keep)
{
	struct vrx_context *vrx = vrx_module_get_ctx(m);
	// Keys are mostly a DN's case-folded text, which is NULL when memory ran
	// out while folding it.
	if (key == nullptr)
		return oom(vrx);
	struct kvf_private *p = priv(m);
	// A transaction's writes keep the kept records exact (store_msg,
	// delete_key), so its reads may use them; what it reads besides is not
	// kept (mostly index records it is about to rewrite).
	*keep = cache_usable(p);
	*n = *keep ? cache_find(&p->cache, key) : nullptr;
	*d = {nullptr, 0};
	if (*n != nullptr && (*n)->absent)
		return VRX_ERR_NO_SUCH_OBJECT;
	if (*n != nullptr) {
		*d = {(*n)->data, (*n)->len};
		return VRX_SUCCESS;
	}
	lock_for_read(p);
	*keep = cache_usable(p) && !p->in_transaction;
	*d = kvf_fetch(p->kvf, key_of(key));
	// No value is also what a read that failed (memory, a lock, I/O)
	// gives: only the engine's code says the record is absent.
	if (d->dptr == nullptr && kvf_error(p->kvf) == KVF_ERR_NOEXIST) {
		if (*keep)
			cache_put(p, key, nullptr, 0);
		return VRX_ERR_NO_SUCH_OBJECT;
	}
	if (d->dptr == nullptr) {
		vrx_asprintf_errstring(vrx, "kvf: read of %s failed: %s", key, kvf_errorstr(p->kvf));
		return VRX_ERR_OPERATIONS_ERROR;
	}
	return VRX_SUCCESS;
}

// The record of that key unpacked under mem_ctx: VRX_SUCCESS,
// VRX_ERR_NO_SUCH_OBJECT, or VRX_ERR_OPERATIONS_ERROR for a record that does
// not unpack (the error string names it).
int fetch_msg(struct vrx_module *m, void *mem_ctx, const char *key, struct vrx_message **out)
{
	struct vrx_context *vrx = vrx_module_get_ctx(m);
	struct cache_node *n = nullptr;
	KVF_DATA d;
	bool keep = false;
	int ret = lookup_packed(m, key, &n, &d, &keep);
	if (ret != VRX_SUCCESS)
		return ret;
	struct vrx_message *msg = vrx_msg_new(mem_ctx);
	struct vrx_val v = {d.dptr, (uint32_t)d.dsize};
	ret = msg == nullptr ? -1 : vrx_unpack_data(vrx, &v, msg);
	if (n == nullptr) {
		if (keep && ret == 0)
			cache_put(priv(m), key, d.dptr, (uint32_t)d.dsize);
		free(d.dptr);
	}
	if (ret != 0) {
		hpool_free(msg);
		vrx_asprintf_errstring(vrx, "kvf: record %s does not unpack", key);
		return VRX_ERR_OPERATIONS_ERROR;
	}
	*out = msg;
	return VRX_SUCCESS;
}

// Stores a packed record (an hpool buffer this takes). uncached: the
// caller found the key not kept in a usable cache just before, so there is
// nothing kept to follow the store (a lookup of the cache costs misses).
int store_packed(struct vrx_module *m, const char *key, struct vrx_val v, int flag, bool uncached = false)
{
	struct vrx_context *vrx = vrx_module_get_ctx(m);
	KVF_DATA d = {v.data, v.length};
	struct kvf_private *p = priv(m);
	if (!p->pack_format_known && v.length >= 4) {
		memcpy(p->pack_format, v.data, 4);
		p->pack_format_known = true;
	}
	int ret = kvf_store(p->kvf, key_of(key), d, flag);
	if (uncached) {
		hpool_free(v.data);
	} else if (ret == 0 && cache_usable(p)) {
		cache_stored(p, key, v.data, v.length);
	} else {
		// A store that failed half-way may have changed the record.
		cache_remove(&p->cache, key);
		hpool_free(v.data);
	}
	if (ret != 0) {
		if (kvf_error(priv(m)->kvf) == KVF_ERR_EXISTS)
			return VRX_ERR_ENTRY_ALREADY_EXISTS;
		vrx_asprintf_errstring(vrx, "kvf: store of %s failed: %s", key, kvf_errorstr(priv(m)->kvf));
		return VRX_ERR_OPERATIONS_ERROR;
	}
	priv(m)->dirty = true;
	priv(m)->uncounted = true;
	return VRX_SUCCESS;
}

int store_msg(struct vrx_module *m, const char *key, const struct vrx_message *msg, int flag)
{
	struct vrx_context *vrx = vrx_module_get_ctx(m);
	struct vrx_val v;
	if (key == nullptr || vrx_pack_data(vrx, msg, &v) != 0)
		return oom(vrx);
	return store_packed(m, key, v, flag);
}

// The record {ikey: @IDX: dnkey} as packing it gives (an index key is its
// own DN text), made directly under vrx: the record of each new unique
// value. False when the leading word is not known yet or memory ran out.
// The element name of index records, and the packed length of one that
// lists one DN: the leading word, the element count, the key with its NUL,
// the name with its NUL, the value count, the DN's length, the DN with its
// NUL.
constexpr char INDEX_NAME[] = "@IDX";
constexpr size_t single_index_len(size_t klen, size_t dlen)
{
	return 8 + klen + 1 + sizeof(INDEX_NAME) + 8 + dlen + 1;
}

bool pack_single_index(const struct kvf_private *p, struct vrx_context *vrx, const char *ikey, const char *dnkey,
                       struct vrx_val *out)
{
	using korvi::vrx::put32;
	size_t klen = strlen(ikey), dlen = strlen(dnkey);
	size_t len = single_index_len(klen, dlen);
	if (!p->pack_format_known || len > UINT32_MAX)
		return false;
	uint8_t *d = hpool_array(vrx, uint8_t, len);
	if (d == nullptr)
		return false;
	uint8_t *q = d;
	memcpy(q, p->pack_format, 4);
	put32(q + 4, 1);
	memcpy(q + 8, ikey, klen + 1);
	q += 8 + klen + 1;
	memcpy(q, INDEX_NAME, sizeof(INDEX_NAME));
	q += sizeof(INDEX_NAME);
	put32(q, 1);
	put32(q + 4, (uint32_t)dlen);
	memcpy(q + 8, dnkey, dlen + 1);
	out->data = d;
	out->length = (uint32_t)len;
	return true;
}

// uncached as for store_packed.
int delete_key(struct vrx_module *m, const char *key, bool uncached = false)
{
	if (key == nullptr)
		return oom(vrx_module_get_ctx(m));
	if (!uncached)
		cache_remove(&priv(m)->cache, key);
	if (kvf_delete(priv(m)->kvf, key_of(key)) != 0) {
		if (kvf_error(priv(m)->kvf) == KVF_ERR_NOEXIST)
			return VRX_ERR_NO_SUCH_OBJECT;
		vrx_asprintf_errstring(vrx_module_get_ctx(m), "kvf: delete of %s failed", key);
		return VRX_ERR_OPERATIONS_ERROR;
	}
	priv(m)->dirty = true;
	priv(m)->uncounted = true;
	return VRX_SUCCESS;
}

bool printable(const struct vrx_val *v)
{
	for (uint32_t i = 0; i < v->length; i++)
		if (v->data[i] < 0x20 || v->data[i] > 0x7e)
			return false;
	return true;
}

// Room for the index keys of most lookups, built on the stack.
constexpr size_t INDEX_KEY_BUF = 256;

// "@INDEX:" + attr folded as vrx_attr_casefold folds it + sep + value, in
// buf when it fits in cap bytes, else in one allocation: every indexed
// write and search computes these keys.
char *build_index_key(void *mem_ctx, char *buf, size_t cap, const char *attr, const char *sep, const uint8_t *value,
                      size_t vlen)
{
	size_t alen = strlen(attr), slen = strlen(sep);
	size_t need = 7 + alen + slen + vlen + 1;
	char *key = buf != nullptr && need <= cap ? buf : hpool_array(mem_ctx, char, need);
	if (key == nullptr)
		return nullptr;
	memcpy(key, "@INDEX:", 7);
	const int32_t *upper = korvi::vrx::upper_table();
	for (size_t i = 0; i < alen; i++)
		key[7 + i] = (char)korvi::vrx::upper_byte(upper, (unsigned char)attr[i]);
	memcpy(key + 7 + alen, sep, slen);
	if (vlen > 0)
		memcpy(key + 7 + alen + slen, value, vlen);
	key[7 + alen + slen + vlen] = '\0';
	return key;
}

// "@INDEX:<ATTR>:<canonical value>" (base64 after "::" for values that are
// not plain text), or NULL when the value has no canonical form or memory
// ran out (then *oom is set: an index must not lose the value for that).
// A key that fits in cap bytes is built in buf (when given), else under
// mem_ctx.
char *index_key(struct vrx_context *vrx, void *mem_ctx, const char *attr, const struct vrx_val *value, bool *oom,
                char *buf = nullptr, size_t cap = 0)
{
	*oom = false;
	if (attr == nullptr) {
		*oom = true;
		return nullptr;
	}
	struct vrx_val canon;
	const struct vrx_schema_attribute *a = vrx_schema_attribute_by_name(vrx, attr);
	char *key = nullptr;
	errno = 0;
	if (a->syntax->canonicalise_fn(vrx, mem_ctx, value, &canon) != 0) {
		*oom = errno == ENOMEM;
		return nullptr;
	}
	if (printable(&canon)) {
		key = build_index_key(mem_ctx, buf, cap, attr, ":", canon.data, canon.length);
	} else {
		char *b64 = vrx_base64_encode(mem_ctx, reinterpret_cast<const char *>(canon.data), (int)canon.length);
		if (b64 != nullptr)
			key = build_index_key(mem_ctx, buf, cap, attr, "::", reinterpret_cast<const uint8_t *>(b64),
			                      strlen(b64));
		hpool_free(b64);
	}
	hpool_free(canon.data);
	*oom = key == nullptr;
	return key;
}

bool is_indexed(struct kvf_private *p, const char *attr)
{
	if (p->idxattr == nullptr || attr == nullptr)
		return false;
	const int32_t *fold = korvi::vrx::fold_table();
	for (unsigned i = 0; p->idxattr[i] != nullptr; i++)
		if (korvi::vrx::fold_equal(fold, p->idxattr[i], attr))
			return true;
	return false;
}

// Whether a packed index record is the one packing {ikey: @IDX: dnkey}
// gives (the leading word, the count of one element, the DN text, the
// element with its one value): the record of an index key that lists only
// that DN, as most are.
bool lists_only_dn(const struct kvf_private *p, const uint8_t *d, size_t len, const char *ikey, const char *dnkey)
{
	using korvi::vrx::get32;
	size_t klen = strlen(ikey), dlen = strlen(dnkey);
	if (!p->pack_format_known || len != single_index_len(klen, dlen) || memcmp(d, p->pack_format, 4) != 0)
		return false;
	const uint8_t *q = d + 4;
	if (get32(q) != 1 || memcmp(q + 4, ikey, klen + 1) != 0)
		return false;
	q += 4 + klen + 1;
	if (memcmp(q, INDEX_NAME, sizeof(INDEX_NAME)) != 0)
		return false;
	q += sizeof(INDEX_NAME);
	return get32(q) == 1 && get32(q + 4) == dlen && memcmp(q + 8, dnkey, dlen + 1) == 0;
}

// Removing the last DN of an index record deletes it: this looks at the
// packed record, unpacking nothing. VRX_SUCCESS when it is gone or was not
// there, -1 when the record lists more (or other) DNs, or an error.
int drop_if_only_dn(struct vrx_module *m, const char *ikey, const char *dnkey)
{
	struct kvf_private *p = priv(m);
	bool usable = cache_usable(p);
	struct cache_node *n = usable ? cache_find(&p->cache, ikey) : nullptr;
	if (n != nullptr && n->absent)
		return VRX_SUCCESS;
	if (n != nullptr)
		return lists_only_dn(p, n->data, n->len, ikey, dnkey) ? delete_key(m, ikey) : -1;
	KVF_DATA d = kvf_fetch(p->kvf, key_of(ikey));
	if (d.dptr == nullptr && kvf_error(p->kvf) == KVF_ERR_NOEXIST)
		return VRX_SUCCESS;
	if (d.dptr == nullptr) {
		vrx_asprintf_errstring(vrx_module_get_ctx(m), "kvf: read of %s failed: %s", ikey, kvf_errorstr(p->kvf));
		return VRX_ERR_OPERATIONS_ERROR;
	}
	bool only = lists_only_dn(p, d.dptr, d.dsize, ikey, dnkey);
	free(d.dptr);
	return only ? delete_key(m, ikey, usable) : -1;
}

// Adds or removes one DN in an index record.
int index_update(struct vrx_module *m, const char *ikey, const char *dnkey, bool add)
{
	struct vrx_context *vrx = vrx_module_get_ctx(m);
	struct kvf_private *p = priv(m);
	if (!add && p->in_transaction) {
		int r = drop_if_only_dn(m, ikey, dnkey);
		if (r != -1)
			return r;
	}
	void *tmp = hpool_new(nullptr);
	if (tmp == nullptr)
		return oom(vrx);
	struct vrx_message *msg = nullptr;
	bool usable = cache_usable(p);
	struct cache_node *kept = usable ? cache_find(&p->cache, ikey) : nullptr;
	bool uncached = usable && kept == nullptr;
	if (add && (kept == nullptr || kept->absent)) {
		// The records of unique values are new with each entry: one is
		// stored at once, and read only when there is one already.
		struct vrx_val packed;
		int ret;
		if (pack_single_index(p, vrx, ikey, dnkey, &packed)) {
			ret = store_packed(m, ikey, packed, KVF_STORE_INSERT, uncached);
		} else {
			msg = vrx_msg_new(tmp);
			if (msg == nullptr || (msg->dn = vrx_dn_new(msg, vrx, ikey)) == nullptr ||
			    vrx_msg_add_string(msg, INDEX_NAME, dnkey) != VRX_SUCCESS) {
				hpool_free(tmp);
				return oom(vrx);
			}
			ret = store_msg(m, ikey, msg, KVF_STORE_INSERT);
		}
		if (ret != VRX_ERR_ENTRY_ALREADY_EXISTS) {
			hpool_free(tmp);
			return ret;
		}
		// The file has one after all: read it, not what was kept.
		if (!uncached)
			cache_remove(&p->cache, ikey);
		hpool_free(msg);
		msg = nullptr;
	}
	int ret = fetch_msg(m, tmp, ikey, &msg);
	if (ret == VRX_ERR_NO_SUCH_OBJECT) {
		if (!add) {
			hpool_free(tmp);
			return VRX_SUCCESS;
		}
		msg = vrx_msg_new(tmp);
		if (msg == nullptr || (msg->dn = vrx_dn_new(msg, vrx, ikey)) == nullptr) {
			hpool_free(tmp);
			return oom(vrx);
		}
		ret = VRX_SUCCESS;
	}
	if (ret != VRX_SUCCESS) {
		hpool_free(tmp);
		return ret;
	}
	struct vrx_message_element *el = vrx_msg_find_element(msg, INDEX_NAME);
	int found = -1;
	for (uint32_t i = 0; el != nullptr && i < el->num_values; i++)
		if (vrx_val_string_cmp(&el->values[i], dnkey) == 0)
			found = (int)i;
	if (add && found < 0) {
		if (vrx_msg_add_string(msg, INDEX_NAME, dnkey) != VRX_SUCCESS) {
			hpool_free(tmp);
			return oom(vrx);
		}
		ret = store_msg(m, ikey, msg, KVF_STORE_REPLACE);
	} else if (!add && found >= 0) {
		memmove(&el->values[found], &el->values[found + 1],
		        sizeof(el->values[0]) * (el->num_values - found - 1));
		el->num_values--;
		ret = el->num_values == 0 ? delete_key(m, ikey) : store_msg(m, ikey, msg, KVF_STORE_REPLACE);
	}
	hpool_free(tmp);
	return ret;
}

// The index record keys of one entry (indexed values and, with one-level
// indexing, its parent) under mem_ctx, NULL-terminated in *out; with only,
// those of the attributes only names (a modify's, which keeps the DN).
int entry_index_keys(struct vrx_module *m, void *mem_ctx, const struct vrx_message *msg, char ***out,
                     const struct vrx_message *only = nullptr)
{
	struct kvf_private *p = priv(m);
	struct vrx_context *vrx = vrx_module_get_ctx(m);
	unsigned n = 0;
	char **keys = hpool_array(mem_ctx, char *, 1);
	if (keys == nullptr)
		return oom(vrx);
	auto push = [&](char *k) {
		char **nk = hpool_realloc_array(mem_ctx, keys, char *, n + 2);
		if (nk == nullptr)
			return false;
		keys = nk;
		keys[n++] = k;
		return true;
	};
	for (uint32_t i = 0; i < msg->num_elements; i++) {
		const struct vrx_message_element *el = &msg->elements[i];
		// A modify names few attributes: those are looked for first.
		if ((only != nullptr && vrx_msg_find_element(only, el->name) == nullptr) || !is_indexed(p, el->name))
			continue;
		for (uint32_t j = 0; j < el->num_values; j++) {
			bool nomem = false;
			char *ikey = index_key(vrx, mem_ctx, el->name, &el->values[j], &nomem);
			if (nomem || (ikey != nullptr && !push(ikey)))
				return oom(vrx);
		}
	}
	if (p->idxone && only == nullptr) {
		struct vrx_dn *parent = vrx_dn_get_parent(mem_ctx, msg->dn);
		const char *pf = parent != nullptr ? vrx_dn_get_casefold(parent) : nullptr;
		char *ikey = pf != nullptr ? hpool_asprintf(mem_ctx, "@INDEX:@IDXONE:%s", pf) : nullptr;
		if (ikey != nullptr && !push(ikey))
			return oom(vrx);
	}
	keys[n] = nullptr;
	*out = keys;
	return VRX_SUCCESS;
}

bool key_listed(char *const *keys, const char *k)
{
	for (; *keys != nullptr; keys++)
		if (strcmp(*keys, k) == 0)
			return true;
	return false;
}

// The entry added to or removed from the index records of keys, but for
// those also listed in kept (when given), which list it before and after.
int index_keys_update(struct vrx_module *m, char *const *keys, char *const *kept, const char *dnkey, bool add)
{
	int ret = VRX_SUCCESS;
	for (unsigned i = 0; ret == VRX_SUCCESS && keys[i] != nullptr; i++)
		if (kept == nullptr || !key_listed(kept, keys[i]))
			ret = index_update(m, keys[i], dnkey, add);
	return ret;
}

// Index records of one entry, added or removed.
int index_entry(struct vrx_module *m, const struct vrx_message *msg, const char *dnkey, bool add)
{
	struct vrx_context *vrx = vrx_module_get_ctx(m);
	if (dnkey[0] == '@')
		return VRX_SUCCESS;
	void *tmp = hpool_new(nullptr);
	if (tmp == nullptr)
		return oom(vrx);
	char **keys = nullptr;
	int ret = entry_index_keys(m, tmp, msg, &keys);
	if (ret == VRX_SUCCESS)
		ret = index_keys_update(m, keys, nullptr, dnkey, add);
	hpool_free(tmp);
	return ret;
}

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

int send_match(struct vrx_request *req, struct vrx_message *msg);

int traverse_fn(struct kvf_context *, KVF_DATA key, KVF_DATA data, void *private_data)
{
	auto *st = static_cast<struct traverse_state *>(private_data);
	if (key.dsize > 0 && key.dptr[0] == '@' && st->req != nullptr)
		return 0;
	struct vrx_val v = {data.dptr, (uint32_t)data.dsize};
	auto seen = korvi::vrx_kvf::VIEW_UNSURE;
	if (st->names != nullptr && data.dsize <= UINT32_MAX)
		seen = korvi::vrx_kvf::packed_match(vrx_module_get_ctx(st->m), st->mem_ctx, &v, st->names, st->req);
	if (seen == korvi::vrx_kvf::VIEW_NO)
		return 0;
	char *k = hpool_strndup(st->mem_ctx, reinterpret_cast<const char *>(key.dptr), key.dsize);
	struct vrx_message *msg = k != nullptr ? vrx_msg_new(k) : nullptr;
	if (msg == nullptr) {
		st->ret = oom(vrx_module_get_ctx(st->m));
		return -1;
	}
	if (vrx_unpack_data(vrx_module_get_ctx(st->m), &v, msg) != 0) {
		vrx_asprintf_errstring(vrx_module_get_ctx(st->m), "kvf: record %s does not unpack", k);
		st->ret = VRX_ERR_OPERATIONS_ERROR;
		hpool_free(k);
		return -1;
	}
	// The entry matched as its view did: it is only sent.
	st->ret = seen == korvi::vrx_kvf::VIEW_YES ? send_match(st->req, msg) : st->fn(st, k, msg);
	hpool_free(k);
	return st->ret == VRX_SUCCESS ? 0 : -1;
}

// Loads "@ATTRIBUTES" and "@INDEXLIST" into the context and the module.
int load_settings(struct vrx_module *m)
{
	struct kvf_private *p = priv(m);
	struct vrx_context *vrx = vrx_module_get_ctx(m);
	void *tmp = hpool_new(nullptr);
	if (tmp == nullptr)
		return oom(vrx);
	struct vrx_message *msg = nullptr;
	int ret = fetch_msg(m, tmp, "@ATTRIBUTES", &msg);
	if (ret == VRX_SUCCESS) {
		for (uint32_t i = 0; i < msg->num_elements; i++) {
			const struct vrx_message_element *el = &msg->elements[i];
			if (el->num_values == 0)
				continue;
			const struct vrx_schema_syntax *syn =
			        vrx_standard_syntax_by_name(vrx, reinterpret_cast<const char *>(el->values[0].data));
			if (syn != nullptr && vrx_schema_attribute_add_with_syntax(
			                              vrx, el->name, VRX_ATTR_FLAG_ALLOCATED, syn) != VRX_SUCCESS) {
				hpool_free(tmp);
				return oom(vrx);
			}
		}
	} else if (ret != VRX_ERR_NO_SUCH_OBJECT) {
		hpool_free(tmp);
		return ret;
	}
	hpool_free(p->idxattr);
	p->idxattr = nullptr;
	p->idxone = false;
	ret = fetch_msg(m, tmp, "@INDEXLIST", &msg);
	if (ret == VRX_SUCCESS) {
		const struct vrx_message_element *el = vrx_msg_find_element(msg, "@IDXATTR");
		unsigned n = el != nullptr ? el->num_values : 0;
		p->idxattr = hpool_zero_array(p, char *, n + 1);
		if (p->idxattr == nullptr) {
			hpool_free(tmp);
			return oom(vrx);
		}
		for (unsigned i = 0; i < n; i++) {
			p->idxattr[i] = hpool_strndup(p->idxattr, reinterpret_cast<const char *>(el->values[i].data),
			                              el->values[i].length);
			if (p->idxattr[i] == nullptr) {
				hpool_free(tmp);
				return oom(vrx);
			}
		}
		p->idxone = vrx_msg_find_element(msg, "@IDXONE") != nullptr;
	} else if (ret != VRX_ERR_NO_SUCH_OBJECT) {
		hpool_free(tmp);
		return ret;
	}
	hpool_free(tmp);
	return VRX_SUCCESS;
}

int drop_index_record(struct traverse_state *st, const char *key, struct vrx_message *)
{
	if (strncmp(key, "@INDEX:", 7) != 0)
		return VRX_SUCCESS;
	char **k = hpool_realloc_array(st->mem_ctx, st->keys, char *, st->nkeys + 1);
	if (k == nullptr)
		return oom(vrx_module_get_ctx(st->m));
	st->keys = k;
	k[st->nkeys] = hpool_strdup(k, key);
	if (k[st->nkeys] == nullptr)
		return oom(vrx_module_get_ctx(st->m));
	st->nkeys++;
	return VRX_SUCCESS;
}

int index_one(struct traverse_state *st, const char *key, struct vrx_message *msg)
{
	if (key[0] == '@')
		return VRX_SUCCESS;
	return index_entry(st->m, msg, key, true);
}

// After "@INDEXLIST" or "@ATTRIBUTES" changed: every index record again.
int reindex(struct vrx_module *m)
{
	int ret = load_settings(m);
	if (ret != VRX_SUCCESS)
		return ret;
	void *tmp = hpool_new(nullptr);
	if (tmp == nullptr)
		return oom(vrx_module_get_ctx(m));
	struct traverse_state st = {m, drop_index_record, tmp, nullptr, VRX_SUCCESS, nullptr, 0};
	if (kvf_traverse(priv(m)->kvf, traverse_fn, &st) < 0 && st.ret == VRX_SUCCESS)
		st.ret = VRX_ERR_OPERATIONS_ERROR;
	for (unsigned i = 0; st.ret == VRX_SUCCESS && i < st.nkeys; i++)
		st.ret = delete_key(m, st.keys[i]);
	hpool_free(tmp);
	if (st.ret != VRX_SUCCESS)
		return st.ret;
	tmp = hpool_new(nullptr);
	if (tmp == nullptr)
		return oom(vrx_module_get_ctx(m));
	// Collect first: storing while traversing would visit new records.
	struct traverse_state all = {m, drop_index_record, tmp, nullptr, VRX_SUCCESS, nullptr, 0};
	all.fn = [](struct traverse_state *s, const char *key, struct vrx_message *) {
		if (key[0] == '@')
			return VRX_SUCCESS;
		char **k = hpool_realloc_array(s->mem_ctx, s->keys, char *, s->nkeys + 1);
		if (k == nullptr)
			return VRX_ERR_OPERATIONS_ERROR;
		s->keys = k;
		k[s->nkeys] = hpool_strdup(k, key);
		if (k[s->nkeys] == nullptr)
			return VRX_ERR_OPERATIONS_ERROR;
		s->nkeys++;
		return VRX_SUCCESS;
	};
	if (kvf_traverse_read(priv(m)->kvf, traverse_fn, &all) < 0 && all.ret == VRX_SUCCESS)
		all.ret = VRX_ERR_OPERATIONS_ERROR;
	for (unsigned i = 0; all.ret == VRX_SUCCESS && i < all.nkeys; i++) {
		struct vrx_message *msg = nullptr;
		all.ret = fetch_msg(m, tmp, all.keys[i], &msg);
		if (all.ret == VRX_SUCCESS)
			all.ret = index_one(&all, all.keys[i], msg);
	}
	hpool_free(tmp);
	return all.ret;
}

bool settings_dn(const char *key)
{
	return strcmp(key, "@INDEXLIST") == 0 || strcmp(key, "@ATTRIBUTES") == 0;
}

// Raises the file's counter once in a transaction that changed records,
// before it is prepared (which allows no more writes): once per commit, not
// per store, is all the kept records of other connections need.
void count_change(struct kvf_private *p)
{
	if (!p->uncounted)
		return;
	p->uncounted = false;
	kvf_enable_seqnum(p->kvf);
	kvf_increment_seqnum_nonblock(p->kvf);
	kvf_remove_flags(p->kvf, KVF_KEEP_SEQUENCE);
}

// Commits the kvf transaction; the kept records, which followed it, are
// then those of the counter it committed.
bool commit_kept(struct kvf_private *p)
{
	count_change(p);
	uint32_t s = (uint32_t)kvf_get_seqnum(p->kvf);
	if (kvf_transaction_commit(p->kvf) != 0) {
		cache_invalidate(p);
		return false;
	}
	if (p->cache.valid && s != 0)
		p->cache.seq = s;
	else
		cache_invalidate(p);
	return true;
}

// Runs one write in its own kvf transaction unless one is open.
template <typename Fn>
int in_transaction(struct vrx_module *m, Fn fn)
{
	struct kvf_private *p = priv(m);
	if (p->in_transaction)
		return fn();
	if (kvf_transaction_start(p->kvf) != 0)
		return VRX_ERR_BUSY;
	cache_check(p);
	p->in_transaction = true;
	p->uncounted = false;
	int ret = fn();
	p->in_transaction = false;
	if (ret != VRX_SUCCESS) {
		cache_invalidate(p);
		kvf_transaction_cancel(p->kvf);
		return ret;
	}
	return commit_kept(p) ? VRX_SUCCESS : VRX_ERR_OPERATIONS_ERROR;
}

int do_add(struct vrx_module *m, struct vrx_request *req)
{
	const struct vrx_message *msg = req->op.add.message;
	const char *key = vrx_dn_get_casefold(msg->dn);
	if (key == nullptr)
		return VRX_ERR_INVALID_DN_SYNTAX;
	int ret = store_msg(m, key, msg, KVF_STORE_INSERT);
	if (ret == VRX_ERR_ENTRY_ALREADY_EXISTS)
		vrx_asprintf_errstring(vrx_module_get_ctx(m), "Entry %s already exists",
		                       vrx_dn_get_linearized(msg->dn));
	if (ret == VRX_SUCCESS)
		ret = settings_dn(key) ? reindex(m) : index_entry(m, msg, key, true);
	return ret;
}

bool value_in(struct vrx_context *vrx, const struct vrx_schema_attribute *a, const struct vrx_message_element *el,
              const struct vrx_val *v, uint32_t *at)
{
	for (uint32_t i = 0; el != nullptr && i < el->num_values; i++) {
		if (a->syntax->comparison_fn(vrx, vrx, &el->values[i], v) == 0) {
			if (at != nullptr)
				*at = i;
			return true;
		}
	}
	return false;
}

// Applies the changes of mod to the stored entry cur (under mem_ctx).
int apply_modify(struct vrx_context *vrx, struct vrx_message *cur, const struct vrx_message *mod)
{
	const char *dntext = vrx_dn_get_linearized(mod->dn);
	for (uint32_t i = 0; i < mod->num_elements; i++) {
		const struct vrx_message_element *me = &mod->elements[i];
		const struct vrx_schema_attribute *a = vrx_schema_attribute_by_name(vrx, me->name);
		struct vrx_message_element *el = vrx_msg_find_element(cur, me->name);
		switch (me->flags & VRX_FLAG_MOD_MASK) {
		case VRX_FLAG_MOD_ADD:
			for (uint32_t j = 0; j < me->num_values; j++) {
				if (value_in(vrx, a, el, &me->values[j], nullptr)) {
					vrx_asprintf_errstring(vrx, "attribute '%s': value #%u on '%s' already exists",
					                       me->name, j, dntext);
					return VRX_ERR_ATTRIBUTE_OR_VALUE_EXISTS;
				}
				if (vrx_msg_add_value(cur, me->name, &me->values[j], nullptr) != VRX_SUCCESS)
					return oom(vrx);
				el = vrx_msg_find_element(cur, me->name);
			}
			break;
		case VRX_FLAG_MOD_REPLACE:
			vrx_msg_remove_attr(cur, me->name);
			for (uint32_t j = 0; j < me->num_values; j++)
				if (vrx_msg_add_value(cur, me->name, &me->values[j], nullptr) != VRX_SUCCESS)
					return oom(vrx);
			break;
		case VRX_FLAG_MOD_DELETE:
			if (el == nullptr) {
				vrx_asprintf_errstring(vrx, "No such attribute: %s for delete on %s", me->name, dntext);
				return VRX_ERR_NO_SUCH_ATTRIBUTE;
			}
			if (me->num_values == 0) {
				vrx_msg_remove_attr(cur, me->name);
				break;
			}
			for (uint32_t j = 0; j < me->num_values; j++) {
				uint32_t at = 0;
				el = vrx_msg_find_element(cur, me->name);
				if (!value_in(vrx, a, el, &me->values[j], &at)) {
					vrx_asprintf_errstring(
					        vrx, "No matching attribute value when deleting attribute: %s on %s",
					        me->name, dntext);
					return VRX_ERR_NO_SUCH_ATTRIBUTE;
				}
				memmove(&el->values[at], &el->values[at + 1],
				        sizeof(el->values[0]) * (el->num_values - at - 1));
				el->num_values--;
				if (el->num_values == 0)
					vrx_msg_remove_attr(cur, me->name);
			}
			break;
		default:
			vrx_asprintf_errstring(vrx, "Invalid vrx_modify flags on %s: 0x%x", me->name, me->flags);
			return VRX_ERR_PROTOCOL_ERROR;
		}
	}
	return VRX_SUCCESS;
}

// fetch_msg for the entry a write names: a missing one gets an error string
// that says which DN was asked for.
int fetch_existing(struct vrx_module *m, void *mem_ctx, struct vrx_dn *dn, const char *key, struct vrx_message **out)
{
	int ret = fetch_msg(m, mem_ctx, key, out);
	if (ret == VRX_ERR_NO_SUCH_OBJECT)
		vrx_asprintf_errstring(vrx_module_get_ctx(m), "No such object: %s", vrx_dn_get_linearized(dn));
	return ret;
}

bool touches_index(struct kvf_private *p, const struct vrx_message *mod)
{
	for (uint32_t i = 0; i < mod->num_elements; i++)
		if (is_indexed(p, mod->elements[i].name))
			return true;
	return false;
}

// do_modify for a change of replaces only, made on the stored bytes; -1
// when the record or its DN is not one replace_packed takes (or no memory
// was had), for the long way to do it and say what is wrong.
int modify_packed(struct vrx_module *m, const struct vrx_message *mod, const char *key, void *tmp)
{
	struct vrx_context *vrx = vrx_module_get_ctx(m);
	struct kvf_private *p = priv(m);
	const char *dn_text = vrx_dn_get_linearized(mod->dn);
	struct cache_node *n = nullptr;
	KVF_DATA d = {nullptr, 0};
	bool keep = false;
	if (dn_text == nullptr || lookup_packed(m, key, &n, &d, &keep) != VRX_SUCCESS)
		return -1;
	struct vrx_val old = {d.dptr, (uint32_t)d.dsize}, packed;
	struct vrx_message view = {};
	bool indexed = touches_index(p, mod);
	char **oldkeys = nullptr, **newkeys = nullptr;
	bool done = korvi::vrx_kvf::replace_packed(vrx, tmp, &old, dn_text, mod, &packed, &view);
	// The old values are read while the bytes they point into are sure to
	// be there: the writes below may drop kept records.
	int ret = !done ? -1 : !indexed ? VRX_SUCCESS : entry_index_keys(m, tmp, &view, &oldkeys, mod);
	if (n == nullptr)
		free(d.dptr);
	if (ret == VRX_SUCCESS && indexed)
		ret = entry_index_keys(m, tmp, mod, &newkeys, mod);
	if (ret != VRX_SUCCESS) {
		if (done)
			hpool_free(packed.data);
		return ret;
	}
	if (indexed)
		ret = index_keys_update(m, oldkeys, newkeys, key, false);
	if (ret != VRX_SUCCESS) {
		hpool_free(packed.data);
		return ret;
	}
	ret = store_packed(m, key, packed, KVF_STORE_REPLACE);
	if (ret == VRX_SUCCESS && indexed)
		ret = index_keys_update(m, newkeys, oldkeys, key, true);
	return ret;
}

int do_modify(struct vrx_module *m, struct vrx_request *req)
{
	struct vrx_context *vrx = vrx_module_get_ctx(m);
	const struct vrx_message *mod = req->op.mod.message;
	const char *key = vrx_dn_get_casefold(mod->dn);
	if (key == nullptr)
		return VRX_ERR_INVALID_DN_SYNTAX;
	void *tmp = hpool_new(nullptr);
	if (tmp == nullptr)
		return oom(vrx);
	if (key[0] != '@' && korvi::vrx_kvf::replaces_only(mod)) {
		int r = modify_packed(m, mod, key, tmp);
		if (r != -1) {
			hpool_free(tmp);
			return r;
		}
	}
	struct vrx_message *cur = nullptr;
	int ret = fetch_existing(m, tmp, mod->dn, key, &cur);
	// Index records of values the change keeps are not rewritten; a change
	// of no indexed attribute keeps them all (the DN stays).
	bool indexed = key[0] != '@' && touches_index(priv(m), mod);
	char **oldkeys = nullptr, **newkeys = nullptr;
	if (ret == VRX_SUCCESS && indexed)
		ret = entry_index_keys(m, tmp, cur, &oldkeys, mod);
	if (ret == VRX_SUCCESS)
		ret = apply_modify(vrx, cur, mod);
	if (ret == VRX_SUCCESS && indexed)
		ret = entry_index_keys(m, tmp, cur, &newkeys, mod);
	if (ret == VRX_SUCCESS && indexed)
		ret = index_keys_update(m, oldkeys, newkeys, key, false);
	if (ret == VRX_SUCCESS)
		ret = store_msg(m, key, cur, KVF_STORE_REPLACE);
	if (ret == VRX_SUCCESS && settings_dn(key))
		ret = reindex(m);
	else if (ret == VRX_SUCCESS && indexed)
		ret = index_keys_update(m, newkeys, oldkeys, key, true);
	hpool_free(tmp);
	return ret;
}

int do_delete(struct vrx_module *m, struct vrx_request *req)
{
	struct vrx_context *vrx = vrx_module_get_ctx(m);
	const char *key = vrx_dn_get_casefold(req->op.del.dn);
	if (key == nullptr)
		return VRX_ERR_INVALID_DN_SYNTAX;
	void *tmp = hpool_new(nullptr);
	if (tmp == nullptr)
		return oom(vrx);
	struct vrx_message *cur = nullptr;
	int ret = fetch_existing(m, tmp, req->op.del.dn, key, &cur);
	if (ret == VRX_SUCCESS)
		ret = index_entry(m, cur, key, false);
	if (ret == VRX_SUCCESS)
		ret = delete_key(m, key);
	if (ret == VRX_SUCCESS && settings_dn(key))
		ret = reindex(m);
	hpool_free(tmp);
	return ret;
}

int do_rename(struct vrx_module *m, struct vrx_request *req)
{
	struct vrx_context *vrx = vrx_module_get_ctx(m);
	const char *oldkey = vrx_dn_get_casefold(req->op.rename.olddn);
	const char *newkey = vrx_dn_get_casefold(req->op.rename.newdn);
	if (oldkey == nullptr || newkey == nullptr)
		return VRX_ERR_INVALID_DN_SYNTAX;
	void *tmp = hpool_new(nullptr);
	if (tmp == nullptr)
		return oom(vrx);
	struct vrx_message *cur = nullptr;
	int ret = fetch_existing(m, tmp, req->op.rename.olddn, oldkey, &cur);
	bool same = ret == VRX_SUCCESS && strcmp(oldkey, newkey) == 0;
	if (ret == VRX_SUCCESS && !same && kvf_exists(priv(m)->kvf, key_of(newkey))) {
		vrx_asprintf_errstring(vrx, "Entry %s already exists", vrx_dn_get_linearized(req->op.rename.newdn));
		ret = VRX_ERR_ENTRY_ALREADY_EXISTS;
	}
	if (ret == VRX_SUCCESS)
		ret = index_entry(m, cur, oldkey, false);
	if (ret == VRX_SUCCESS && !same)
		ret = delete_key(m, oldkey);
	if (ret == VRX_SUCCESS) {
		cur->dn = vrx_dn_copy(cur, req->op.rename.newdn);
		ret = cur->dn == nullptr ? oom(vrx) : store_msg(m, newkey, cur, KVF_STORE_REPLACE);
	}
	if (ret == VRX_SUCCESS)
		ret = index_entry(m, cur, newkey, true);
	hpool_free(tmp);
	return ret;
}

#define WRITE_SLOT(name, fn)                                                \
	int name(struct vrx_module *m, struct vrx_request *req)             \
	{                                                                   \
		int ret = in_transaction(m, [&] { return fn(m, req); });    \
		if (ret != VRX_SUCCESS)                                     \
			return ret;                                         \
		return vrx_module_done(req, nullptr, nullptr, VRX_SUCCESS); \
	}
WRITE_SLOT(kvf_add, do_add)
WRITE_SLOT(kvf_modify, do_modify)
WRITE_SLOT(kvf_del, do_delete)
WRITE_SLOT(kvf_rename, do_rename)

// ---- search ----

struct keyset {
	char **keys;
	unsigned n;
	bool all; // not indexable: traverse
};

int cmp_keys(const void *a, const void *b)
{
	return strcmp(*static_cast<char *const *>(a), *static_cast<char *const *>(b));
}

void sort_unique(struct keyset *s)
{
	if (s->n == 0)
		return;
	qsort(s->keys, s->n, sizeof(char *), cmp_keys);
	unsigned w = 1;
	for (unsigned i = 1; i < s->n; i++)
		if (strcmp(s->keys[i], s->keys[w - 1]) != 0)
			s->keys[w++] = s->keys[i];
	s->n = w;
}

// The DNs an index record lists; an absent record lists none.
int index_lookup(struct vrx_module *m, void *mem_ctx, const char *ikey, struct keyset *out)
{
	struct vrx_message *msg = nullptr;
	int ret = fetch_msg(m, mem_ctx, ikey, &msg);
	out->keys = nullptr;
	out->n = 0;
	out->all = false;
	if (ret == VRX_ERR_NO_SUCH_OBJECT)
		return VRX_SUCCESS;
	if (ret != VRX_SUCCESS)
		return ret;
	const struct vrx_message_element *el = vrx_msg_find_element(msg, INDEX_NAME);
	unsigned n = el != nullptr ? el->num_values : 0;
	out->keys = hpool_array(mem_ctx, char *, n + 1);
	if (out->keys == nullptr)
		return oom(vrx_module_get_ctx(m));
	for (unsigned i = 0; i < n; i++)
		out->keys[i] = reinterpret_cast<char *>(el->values[i].data);
	out->n = n;
	sort_unique(out);
	return VRX_SUCCESS;
}

int candidates(struct vrx_module *m, void *mem_ctx, const struct vrx_parse_tree *t, struct keyset *out, unsigned depth)
{
	struct vrx_context *vrx = vrx_module_get_ctx(m);
	out->all = true;
	out->keys = nullptr;
	out->n = 0;
	if (depth > VRX_PARSE_TREE_MAX_DEPTH)
		return VRX_SUCCESS;
	switch (t->operation) {
	case VRX_OP_EQUALITY: {
		if (vrx_attr_dn(t->u.equality.attr) == 0 || !is_indexed(priv(m), t->u.equality.attr))
			return VRX_SUCCESS;
		bool nomem = false;
		char buf[INDEX_KEY_BUF];
		char *ikey =
		        index_key(vrx, mem_ctx, t->u.equality.attr, &t->u.equality.value, &nomem, buf, sizeof(buf));
		if (nomem)
			return oom(vrx);
		if (ikey == nullptr) {
			// No canonical form: no stored value can equal it.
			out->all = false;
			return VRX_SUCCESS;
		}
		return index_lookup(m, mem_ctx, ikey, out);
	}
	case VRX_OP_AND: {
		for (uint32_t i = 0; i < t->u.list.num_children; i++) {
			struct keyset c;
			int ret = candidates(m, mem_ctx, t->u.list.children[i], &c, depth + 1);
			if (ret != VRX_SUCCESS)
				return ret;
			if (c.all)
				continue;
			if (out->all) {
				*out = c;
				continue;
			}
			unsigned w = 0;
			// An absent index record lists no keys, and has no array.
			for (unsigned j = 0; c.n > 0 && j < out->n; j++)
				if (bsearch(&out->keys[j], c.keys, c.n, sizeof(char *), cmp_keys) != nullptr)
					out->keys[w++] = out->keys[j];
			out->n = w;
		}
		return VRX_SUCCESS;
	}
	case VRX_OP_OR: {
		struct keyset u = {nullptr, 0, false};
		for (uint32_t i = 0; i < t->u.list.num_children; i++) {
			struct keyset c;
			int ret = candidates(m, mem_ctx, t->u.list.children[i], &c, depth + 1);
			if (ret != VRX_SUCCESS)
				return ret;
			if (c.all)
				return VRX_SUCCESS;
			char **k = hpool_realloc_array(mem_ctx, u.keys, char *, u.n + c.n + 1);
			if (k == nullptr)
				return oom(vrx);
			if (c.n > 0)
				memcpy(k + u.n, c.keys, sizeof(char *) * c.n);
			u.keys = k;
			u.n += c.n;
		}
		if (t->u.list.num_children == 0)
			return VRX_SUCCESS;
		sort_unique(&u);
		*out = u;
		return VRX_SUCCESS;
	}
	default:
		return VRX_SUCCESS;
	}
}

bool distinct_names(const struct vrx_message *msg)
{
	for (uint32_t i = 0; i < msg->num_elements; i++)
		for (uint32_t j = i + 1; j < msg->num_elements; j++)
			if (strcasecmp(msg->elements[i].name, msg->elements[j].name) == 0)
				return false;
	return true;
}

// Membership in a list of names, case folded as vrx_attr_in_list() and
// strcasecmp() fold it, asked for every stored attribute of a match against
// lists of dozens: the names' folded first bytes sit in one array, and only
// a name that starts alike is compared in full.
struct name_list {
	static constexpr unsigned MAX = 64;
	const char *const *names = nullptr;
	unsigned n = 0;
	bool indexed = false;
	const int32_t *fold = korvi::vrx::fold_table();
	int first[MAX];

	explicit name_list(const char *const *list) : names(list)
	{
		while (list != nullptr && list[n] != nullptr)
			n++;
		indexed = n <= MAX;
		for (unsigned i = 0; indexed && i < n; i++)
			first[i] = korvi::vrx::fold_byte(fold, (unsigned char)list[i][0]);
	}
	bool has(const char *name) const
	{
		if (!indexed)
			return vrx_attr_in_list(names, name) != 0;
		if (name == nullptr)
			return false;
		int f = korvi::vrx::fold_byte(fold, (unsigned char)name[0]);
		for (unsigned i = 0; i < n; i++)
			if (first[i] == f && korvi::vrx::fold_equal(fold, names[i], name))
				return true;
		return false;
	}
};

// The requested attributes of a match moved into a reply of their own: the
// match is the search's unpacked copy of the record, dropped once sent, so
// its names, values and DN change owner instead of being copied again. False
// when a requested name is stored twice, whose values the slow path merges
// (the match is untouched then); *out is NULL when memory ran out or the DN
// is not valid.
bool select_move(struct vrx_request *req, struct vrx_message *msg, const char *const *attrs, bool all,
                 struct vrx_message **out)
{
	*out = nullptr;
	if (!vrx_dn_is_valid(msg->dn))
		return true;
	struct vrx_message *reply = vrx_msg_new(req);
	struct vrx_message_element *els =
	        reply != nullptr ? hpool_array(reply, struct vrx_message_element, msg->num_elements + 1) : nullptr;
	if (els == nullptr) {
		hpool_free(reply);
		return true;
	}
	reply->elements = els;
	name_list wanted(attrs);
	// The first bytes of the names kept so far, folded, for the check that
	// none is kept twice.
	int kept_first[name_list::MAX];
	for (uint32_t i = 0; i < msg->num_elements; i++) {
		const struct vrx_message_element *el = &msg->elements[i];
		// Unpacked names are never NULL.
		if (el->num_values == 0 || el->name == nullptr || (!all && !wanted.has(el->name)))
			continue;
		int f = korvi::vrx::fold_byte(wanted.fold, (unsigned char)el->name[0]);
		bool twice = false;
		if (reply->num_elements < name_list::MAX) {
			for (uint32_t k = 0; k < reply->num_elements && !twice; k++)
				twice = kept_first[k] == f &&
				        korvi::vrx::fold_equal(wanted.fold, els[k].name, el->name);
			kept_first[reply->num_elements] = f;
		} else {
			twice = vrx_msg_find_element(reply, el->name) != nullptr;
		}
		if (twice) {
			hpool_free(reply);
			return false;
		}
		els[reply->num_elements++] = {0, el->name, el->num_values, el->values};
	}
	const char *dn_text = nullptr;
	if (attrs != nullptr && wanted.has("distinguishedName") &&
	    vrx_msg_find_element(reply, "distinguishedName") == nullptr) {
		const char *t = vrx_dn_get_linearized(msg->dn);
		if (t != nullptr && t[0] != '\0')
			dn_text = t;
	}
	uint32_t moved = reply->num_elements;
	if (dn_text != nullptr) {
		size_t len = strlen(dn_text);
		auto *v = hpool_array(els, struct vrx_val, 1);
		auto *data = v != nullptr ? (uint8_t *)hpool_memdup(v, dn_text, len + 1) : nullptr;
		char *name = data != nullptr ? hpool_strdup(els, "distinguishedName") : nullptr;
		if (name == nullptr) {
			hpool_free(reply);
			return true;
		}
		v[0] = {data, (uint32_t)len};
		els[reply->num_elements++] = {0, name, 1, v};
	}
	// Nothing fails from here on: the match gives its parts away.
	for (uint32_t i = 0; i < moved; i++) {
		hpool_steal(els, els[i].name);
		hpool_steal(els, els[i].values);
	}
	reply->dn = hpool_steal(reply, msg->dn);
	msg->dn = nullptr;
	*out = reply;
	return true;
}

// Sends the requested attributes of a match, which it may take apart.
int send_match(struct vrx_request *req, struct vrx_message *msg)
{
	const char *const *attrs = req->op.search.attrs;
	bool all = attrs == nullptr || vrx_attr_in_list(attrs, "*") != 0;
	if (attrs == nullptr && distinct_names(msg)) {
		// Everything: the whole match, moved.
		struct vrx_message *reply = vrx_dn_is_valid(msg->dn) ? vrx_msg_new(req) : nullptr;
		if (reply == nullptr)
			return VRX_ERR_OPERATIONS_ERROR;
		reply->dn = hpool_steal(reply, msg->dn);
		reply->elements = hpool_steal(reply, msg->elements);
		reply->num_elements = msg->num_elements;
		msg->dn = nullptr;
		msg->elements = nullptr;
		msg->num_elements = 0;
		return vrx_module_send_entry(req, reply, nullptr);
	}
	if (struct vrx_message *copy = nullptr; select_move(req, msg, attrs, all, &copy))
		return copy == nullptr ? VRX_ERR_OPERATIONS_ERROR : vrx_module_send_entry(req, copy, nullptr);
	struct vrx_message *out = vrx_msg_new(req);
	if (out == nullptr)
		return VRX_ERR_OPERATIONS_ERROR;
	out->dn = vrx_dn_copy(out, msg->dn);
	if (out->dn == nullptr) {
		hpool_free(out);
		return VRX_ERR_OPERATIONS_ERROR;
	}
	for (uint32_t i = 0; i < msg->num_elements; i++) {
		const struct vrx_message_element *el = &msg->elements[i];
		if (!all && vrx_attr_in_list(attrs, el->name) == 0)
			continue;
		for (uint32_t j = 0; j < el->num_values; j++) {
			if (vrx_msg_add_value(out, el->name, &el->values[j], nullptr) != VRX_SUCCESS) {
				hpool_free(out);
				return VRX_ERR_OPERATIONS_ERROR;
			}
		}
	}
	if (attrs != nullptr && vrx_attr_in_list(attrs, "distinguishedName") != 0 &&
	    vrx_msg_find_element(out, "distinguishedName") == nullptr) {
		const char *t = vrx_dn_get_linearized(out->dn);
		if (t != nullptr && vrx_msg_add_string(out, "distinguishedName", t) != VRX_SUCCESS) {
			hpool_free(out);
			return VRX_ERR_OPERATIONS_ERROR;
		}
	}
	// The values so far point into the stored record, which goes away.
	struct vrx_message *copy = vrx_msg_copy(req, out);
	hpool_free(out);
	if (copy == nullptr)
		return VRX_ERR_OPERATIONS_ERROR;
	return vrx_module_send_entry(req, copy, nullptr);
}

// msg is the caller's to drop: a match is taken apart for the reply.
int check_and_send(struct vrx_module *m, struct vrx_request *req, struct vrx_message *msg)
{
	bool matched = false;
	int ret = vrx_match_msg_error(vrx_module_get_ctx(m), msg, req->op.search.tree, req->op.search.base,
	                              req->op.search.scope, &matched);
	if (ret != VRX_SUCCESS || !matched)
		return ret;
	return send_match(req, msg);
}

int search_one(struct traverse_state *st, const char *, struct vrx_message *msg)
{
	return check_and_send(st->m, st->req, msg);
}

// The reads of one search outside a transaction come in sections (the
// index records and the first batch of entries, then each further batch),
// each of one state of the file. A section whose reads the cache serves
// needs no lock: the file's counter, read once, says the kept records are
// its current state. Else the section holds a read lock on every chain, one
// for all its reads instead of one per record read. Entries are sent with
// it released, so that their receiver may write; only a traversal keeps it,
// as it keeps its own locks.
struct search_lock {
	struct kvf_private *p;
	search_lock(struct kvf_private *priv) : p(priv) {}
	~search_lock() { release(); }
	// Starts a section; again after a stale one, which then takes the lock.
	void begin(bool again = false)
	{
		p->section_stale = false;
		if (p->in_transaction || p->lock_held)
			return;
		// In a read scope the records kept as of its earlier check serve
		// its later searches.
		uint64_t scope = korvi::vrx::current_read_scope(p->vrx);
		if (!again && scope != 0 && p->checked_scope == scope && p->cache.valid) {
			p->mode = READ_CHECKED;
			return;
		}
		uint32_t s = again ? 0 : (uint32_t)kvf_get_seqnum(p->kvf);
		if (s != 0 && p->cache.valid && s == p->cache.seq) {
			p->checked_scope = scope;
			p->mode = READ_CHECKED;
			return;
		}
		take();
	}
	void take()
	{
		if (p->in_transaction || p->lock_held)
			return;
		p->lock_held = kvf_lockall_read(p->kvf) == 0;
		if (p->lock_held)
			cache_check(p);
		p->mode = p->lock_held ? READ_LOCKED : READ_UNCHECKED;
	}
	void release()
	{
		if (p->lock_held)
			kvf_unlockall_read(p->kvf);
		p->lock_held = false;
		p->mode = READ_UNCHECKED;
		p->section_stale = false;
	}
};

// Candidates fetched under one lock before they are checked and sent.
constexpr unsigned FETCH_BATCH = 64;

// The candidate keys of a search (set->all: none, traverse).
int search_candidates(struct vrx_module *m, struct vrx_request *req, void *tmp, struct keyset *set)
{
	struct vrx_dn *base = req->op.search.base;
	int ret = candidates(m, tmp, req->op.search.tree, set, 1);
	if (ret == VRX_SUCCESS && set->all && req->op.search.scope == VRX_SCOPE_ONELEVEL && priv(m)->idxone &&
	    !vrx_dn_is_null(base)) {
		char *ikey = hpool_asprintf(tmp, "@INDEX:@IDXONE:%s", vrx_dn_get_casefold(base));
		ret = ikey == nullptr ? oom(vrx_module_get_ctx(m)) : index_lookup(m, tmp, ikey, set);
	}
	return ret;
}

// Up to FETCH_BATCH candidates from the from-th on, fetched into batch; *n
// of them were fetched when it fails.
int fetch_batch(struct vrx_module *m, void *tmp, const struct keyset *set, unsigned from, struct vrx_message **batch,
                unsigned *n)
{
	int ret = VRX_SUCCESS;
	for (unsigned i = from; ret == VRX_SUCCESS && *n < FETCH_BATCH && i < set->n; i++) {
		ret = fetch_msg(m, tmp, set->keys[i], &batch[*n]);
		if (ret == VRX_ERR_NO_SUCH_OBJECT) {
			vrx_asprintf_errstring(vrx_module_get_ctx(m), "kvf: index lists %s, which is not stored",
			                       set->keys[i]);
			ret = VRX_ERR_OPERATIONS_ERROR;
		}
		*n += ret == VRX_SUCCESS;
	}
	return ret;
}

int kvf_search(struct vrx_module *m, struct vrx_request *req)
{
	struct vrx_context *vrx = vrx_module_get_ctx(m);
	void *tmp = hpool_new(nullptr);
	if (tmp == nullptr)
		return oom(vrx);
	struct search_lock lock(priv(m));
	lock.begin();
	int ret = VRX_SUCCESS;
	struct vrx_dn *base = req->op.search.base;
	bool null_base = vrx_dn_is_null(base);
	// A base that is not stored may still hold entries below it, so only a
	// search of the base alone reads it.
	if (!null_base && req->op.search.scope == VRX_SCOPE_BASE) {
		struct vrx_message *msg = nullptr;
		ret = fetch_msg(m, tmp, vrx_dn_get_casefold(base), &msg);
		if (ret == VRX_ERR_NO_SUCH_OBJECT)
			vrx_asprintf_errstring(vrx, "No such Base DN: %s", vrx_dn_get_linearized(base));
		if (ret == VRX_SUCCESS) {
			lock.release();
			ret = check_and_send(m, req, msg);
			hpool_free(tmp);
			return ret != VRX_SUCCESS ? ret : vrx_module_done(req, nullptr, nullptr, VRX_SUCCESS);
		}
	} else if (req->op.search.scope == VRX_SCOPE_BASE) {
		struct vrx_message *msg = nullptr;
		ret = fetch_msg(m, tmp, "", &msg);
		lock.release();
		if (ret == VRX_SUCCESS)
			ret = check_and_send(m, req, msg);
		else if (ret == VRX_ERR_NO_SUCH_OBJECT)
			ret = VRX_SUCCESS;
		hpool_free(tmp);
		return ret != VRX_SUCCESS ? ret : vrx_module_done(req, nullptr, nullptr, VRX_SUCCESS);
	}
	if (ret != VRX_SUCCESS) {
		lock.release();
		hpool_free(tmp);
		return ret;
	}
	struct kvf_private *p = priv(m);
	struct keyset set = {nullptr, 0, true};
	struct vrx_message *batch[FETCH_BATCH];
	unsigned n = 0, i = 0;
	// A section's reads, made again under the lock while the file changed
	// under them; the entries a stale run fetched are dropped.
	auto section = [&](auto &&reads) {
		for (;;) {
			n = 0;
			ret = reads();
			if (!p->section_stale)
				return;
			for (unsigned j = 0; j < n; j++)
				hpool_free(batch[j]);
			lock.begin(true);
		}
	};
	// The first section: the candidates and the first batch of them.
	section([&] {
		int r = search_candidates(m, req, tmp, &set);
		return r == VRX_SUCCESS && !set.all ? fetch_batch(m, tmp, &set, 0, batch, &n) : r;
	});
	if (!set.all) {
		for (;;) {
			i += n;
			lock.release();
			for (unsigned j = 0; j < n; j++) {
				if (ret == VRX_SUCCESS)
					ret = check_and_send(m, req, batch[j]);
				hpool_free(batch[j]);
			}
			if (ret != VRX_SUCCESS || i >= set.n)
				break;
			lock.begin();
			section([&] { return fetch_batch(m, tmp, &set, i, batch, &n); });
		}
	} else if (ret == VRX_SUCCESS) {
		lock.take();
		korvi::vrx_kvf::filter_names names;
		struct traverse_state st = {m, search_one, tmp, req, VRX_SUCCESS, nullptr, 0};
		if (korvi::vrx_kvf::filter_reads(req->op.search.tree, &names))
			st.names = &names;
		if (kvf_traverse_read(p->kvf, traverse_fn, &st) < 0 && st.ret == VRX_SUCCESS)
			st.ret = VRX_ERR_OPERATIONS_ERROR;
		ret = st.ret;
	}
	lock.release();
	hpool_free(tmp);
	if (ret != VRX_SUCCESS)
		return ret;
	return vrx_module_done(req, nullptr, nullptr, VRX_SUCCESS);
}

int kvf_extended(struct vrx_module *m, struct vrx_request *req)
{
	if (req->op.extended.oid == nullptr || strcmp(req->op.extended.oid, VRX_EXTENDED_SEQUENCE_NUMBER) != 0)
		return VRX_ERR_PROTOCOL_ERROR;
	void *tmp = hpool_new(nullptr);
	struct vrx_message *msg = nullptr;
	int ret = tmp == nullptr ? oom(vrx_module_get_ctx(m)) : fetch_msg(m, tmp, "@BASEINFO", &msg);
	uint64_t seq = 0;
	if (ret == VRX_SUCCESS)
		seq = vrx_msg_find_attr_as_uint64(msg, "sequenceNumber", 0);
	else if (ret == VRX_ERR_NO_SUCH_OBJECT)
		ret = VRX_SUCCESS;
	hpool_free(tmp);
	if (ret != VRX_SUCCESS)
		return ret;
	auto *ext = hpool_zero(req, struct vrx_extended);
	auto *res = ext != nullptr ? hpool_zero(ext, struct vrx_seqnum_result) : nullptr;
	if (res == nullptr)
		return oom(vrx_module_get_ctx(m));
	ext->oid = VRX_EXTENDED_SEQUENCE_NUMBER;
	res->seq_num = seq;
	ext->data = res;
	return vrx_module_done(req, nullptr, ext, VRX_SUCCESS);
}

// ---- transactions ----

int kvf_start(struct vrx_module *m)
{
	struct kvf_private *p = priv(m);
	if (kvf_transaction_start(p->kvf) != 0)
		return VRX_ERR_BUSY;
	cache_check(p);
	p->in_transaction = true;
	p->dirty = false;
	p->uncounted = false;
	return VRX_SUCCESS;
}

int bump_sequence(struct vrx_module *m)
{
	struct vrx_context *vrx = vrx_module_get_ctx(m);
	void *tmp = hpool_new(nullptr);
	if (tmp == nullptr)
		return oom(vrx);
	struct vrx_message *msg = nullptr;
	int ret = fetch_msg(m, tmp, "@BASEINFO", &msg);
	uint64_t seq = 0;
	if (ret == VRX_SUCCESS) {
		seq = vrx_msg_find_attr_as_uint64(msg, "sequenceNumber", 0);
		vrx_msg_remove_attr(msg, "sequenceNumber");
	} else if (ret == VRX_ERR_NO_SUCH_OBJECT) {
		msg = vrx_msg_new(tmp);
		if (msg == nullptr || (msg->dn = vrx_dn_new(msg, vrx, "@BASEINFO")) == nullptr) {
			hpool_free(tmp);
			return oom(vrx);
		}
		ret = VRX_SUCCESS;
	}
	if (ret == VRX_SUCCESS)
		ret = vrx_msg_add_fmt(msg, "sequenceNumber", "%llu", (unsigned long long)(seq + 1)) == VRX_SUCCESS
		              ? store_msg(m, "@BASEINFO", msg, KVF_STORE_REPLACE)
		              : oom(vrx);
	hpool_free(tmp);
	return ret;
}

int kvf_prepare(struct vrx_module *m)
{
	struct kvf_private *p = priv(m);
	if (!p->in_transaction)
		return VRX_SUCCESS;
	if (p->dirty) {
		int ret = bump_sequence(m);
		if (ret != VRX_SUCCESS)
			return ret;
	}
	count_change(p);
	if (kvf_transaction_prepare_commit(p->kvf) != 0)
		return VRX_ERR_OPERATIONS_ERROR;
	return VRX_SUCCESS;
}

int kvf_end(struct vrx_module *m)
{
	struct kvf_private *p = priv(m);
	if (p->in_transaction && p->dirty) {
		// Prepared transactions have counted already; a direct commit has not.
		(void)0;
	}
	p->in_transaction = false;
	if (!commit_kept(p)) {
		vrx_asprintf_errstring(vrx_module_get_ctx(m), "kvf commit failed: %s", kvf_errorstr(p->kvf));
		return VRX_ERR_OPERATIONS_ERROR;
	}
	return VRX_SUCCESS;
}

int kvf_del_trans(struct vrx_module *m)
{
	struct kvf_private *p = priv(m);
	p->in_transaction = false;
	p->dirty = false;
	cache_invalidate(p);
	if (kvf_transaction_cancel(p->kvf) != 0)
		return VRX_ERR_OPERATIONS_ERROR;
	// The settings may have been changed inside the cancelled transaction.
	return load_settings(m);
}

int kvf_init(struct vrx_module *m)
{
	int ret = load_settings(m);
	if (ret != VRX_SUCCESS)
		return ret;
	return vrx_next_init(m);
}

const struct vrx_module_ops kvf_ops = {
        "kvf",   kvf_init,     kvf_search, kvf_add,     kvf_modify, kvf_del,       kvf_rename,
        nullptr, kvf_extended, kvf_start,  kvf_prepare, kvf_end,    kvf_del_trans,
};

int close_kvf(struct kvf_private *p)
{
	cache_clear(&p->cache);
	if (p->kvf != nullptr)
		kvf_close(p->kvf);
	return 0;
}

int kvf_connect(struct vrx_context *vrx, const char *url, unsigned int flags, const char *[],
                struct vrx_module **module)
{
	const char *path = strncmp(url, "kvf://", 6) == 0 ? url + 6 : url;
	struct vrx_module *m = vrx_module_new(vrx, vrx, "vrx_kvf backend", &kvf_ops);
	auto *p = m != nullptr ? hpool_zero(m, struct kvf_private) : nullptr;
	if (p == nullptr) {
		hpool_free(m);
		return oom(vrx);
	}
	int kflags = (flags & VRX_FLG_NOSYNC) != 0 ? KVF_SKIP_SYNC : KVF_DEFAULT;
	p->vrx = vrx;
	p->kvf = kvf_open(path, KVF_HASH_SIZE, kflags, O_RDWR | O_CREAT | O_CLOEXEC, vrx_get_create_perms(vrx));
	if (p->kvf == nullptr) {
		vrx_asprintf_errstring(vrx, "Unable to open kvf database '%s'", path);
		hpool_free(m);
		return VRX_ERR_OPERATIONS_ERROR;
	}
	p->cache_budget = new_cache_budget;
	hpool_set_destructor(p, close_kvf);
	vrx_module_set_private(m, p);
	*module = m;
	return VRX_SUCCESS;
}

} // namespace

extern "C" __attribute__((visibility("default"))) int vrx_init_module(const char *version);

int vrx_init_module(const char *version)
{
	if (version == nullptr || strcmp(version, VRX_VERSION) != 0)
		return VRX_ERR_UNAVAILABLE;
	return vrx_register_backend("kvf", kvf_connect, false);
}
