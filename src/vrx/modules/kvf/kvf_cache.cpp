// The records kept for the next reads, and the reads and writes of packed
// records that go through them. The cache is apart because its rules (which
// counter value the kept records are as of, when one may serve a read, how
// the budget drops them) decide whether a read is right, and they are
// easier to check with nothing else around; the other files read and write
// records through the routines at the end of this one, the index alone
// also looking at kept bytes in place.
#include <cstdlib>
#include <cstring>

#include <sys/mman.h>
#include <unistd.h>

#include <korvi/hpool.h>
#include <korvi/kvf.h>
#include <korvi/vrx.h>
#include <korvi/vrx_module.h>

#include "vrx/modules/kvf/kvf_internal.h"
#include "vrx/read_scope.h"
#include "os/narrow.h"

using namespace kvf_backend;

namespace kvf_backend {

// The budget a new connection gets and the size from which tables are
// mapped on their own (see kvf_internal.h); tests lower both.
size_t new_cache_budget = CACHE_BUDGET;
size_t cache_map_min = CACHE_MAP_MIN;

} // namespace kvf_backend

namespace {

// Never 0, the mark of an empty slot. Keys are folded DNs and index keys
// of some dozens of bytes and every read hashes one, so they are taken
// eight bytes at a time (the last word overlapping the one before when the
// length is not a multiple of eight); the last steps mix every bit into the
// low ones, which pick the slot: linear probing turns keys that share low
// bits into long runs.
uint32_t cache_hash(const char *key, size_t len)
{
	constexpr uint64_t k = 0x9e3779b97f4a7c15u;
	uint64_t h = (uint64_t)len * k, w;
	const char *p = key, *end = key + len;
	for (; end - p > 8; p += 8) {
		memcpy(&w, p, 8);
		h = (h ^ w) * k;
		h ^= h >> 32;
	}
	if (len >= 8) {
		memcpy(&w, end - 8, 8);
	} else {
		w = 0;
		for (size_t i = 0; i < len; i++)
			w |= (uint64_t)(unsigned char)key[i] << (8 * i);
	}
	h ^= w;
	h ^= h >> 33;
	h *= 0xff51afd7ed558ccdu;
	h ^= h >> 33;
	h *= 0xc4ceb9fe1a85ec53u;
	h ^= h >> 33;
	auto r = korvi::low_bits<uint32_t>(h ^ (h >> 32)); // the mix folds into a word
	return r != 0 ? r : 1;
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

} // namespace

namespace kvf_backend {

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

} // namespace kvf_backend

namespace {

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

} // namespace

namespace kvf_backend {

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

} // namespace kvf_backend

namespace {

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

} // namespace

namespace kvf_backend {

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
	return fetch_msg_peek(m, mem_ctx, key, nullptr, nullptr, out);
}

int fetch_msg_peek(struct vrx_module *m, void *mem_ctx, const char *key,
                   bool (*peek)(struct vrx_module *m, void *arg, const uint8_t *data, size_t len), void *arg,
                   struct vrx_message **out)
{
	struct vrx_context *vrx = vrx_module_get_ctx(m);
	struct cache_node *n = nullptr;
	KVF_DATA d;
	bool keep = false;
	*out = nullptr;
	int ret = lookup_packed(m, key, &n, &d, &keep);
	if (ret != VRX_SUCCESS)
		return ret;
	// a kvf record's data length is its 32-bit data_len
	uint32_t dlen = 0;
	if (!korvi::narrow_to(d.dsize, &dlen)) {
		if (n == nullptr)
			free(d.dptr);
		vrx_asprintf_errstring(vrx, "kvf: record %s is too long", key);
		return VRX_ERR_OPERATIONS_ERROR;
	}
	if (peek != nullptr && peek(m, arg, d.dptr, d.dsize)) {
		if (n == nullptr) {
			if (keep)
				cache_put(priv(m), key, d.dptr, dlen);
			free(d.dptr);
		}
		return VRX_SUCCESS;
	}
	struct vrx_message *msg = vrx_msg_new(mem_ctx);
	struct vrx_val v = {d.dptr, dlen};
	ret = msg == nullptr ? -1 : vrx_unpack_data(vrx, &v, msg);
	if (n == nullptr) {
		if (keep && ret == 0)
			cache_put(priv(m), key, d.dptr, dlen);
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
int store_packed(struct vrx_module *m, const char *key, struct vrx_val v, int flag, bool uncached)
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

// uncached as for store_packed.
int delete_key(struct vrx_module *m, const char *key, bool uncached)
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

} // namespace kvf_backend
