// Memory cache: elements sit in a red-black tree ordered by (kind, key
// length, key bytes) and in a recency list whose head is the most recently
// used; the head's prev points at the tail, so eviction is O(1).
#include <korvi/util_memcache.h>

#include <korvi/debug.h>
#include <korvi/fault.h>
#include <korvi/hpool.h>
#include <korvi/util_rbtree.h>

#include <cstring>

// Each entry is one allocation linked into both the tree and the list, so insertion and removal
// must change both structures and the byte count together. Calls that look up or change entries
// first swap a null cache for the global one, and do nothing if that is null too. A hit moves the
// entry to the list head, and inserting a new entry ends by trimming from the tail until the byte
// count fits the limit. For certain kinds the value is a pointer to an hpool object that the cache
// owns, and dropping the entry frees that object.
struct memcache_element {
	struct rb_node rb_node;
	struct memcache_element *prev, *next;
	size_t keylength, valuelength;
	uint8_t n;    // memcache_type
	char data[1]; // key bytes, then value bytes
};

struct memcache {
	struct memcache_element *mru;
	struct rb_root tree;
	// Sum of header, key and value bytes over the linked elements. An object behind a stored
	// pointer is not counted.
	size_t size;
	// Zero turns eviction off.
	size_t max_size;
};

namespace {

struct memcache *global_cache;

// Sizes are counted up to data, because sizeof would add its one declared byte and the padding.
constexpr size_t kHeaderSize = offsetof(memcache_element, data);

// For these kinds the value bytes hold a pointer the cache must free when the entry goes. Adding a
// kind that stores plain bytes would make those bytes be freed as a pointer.
bool is_object_kind(memcache_type n)
{
	return n == 3 || n == 5 || n == 6 || n == 9;
}

memcache *resolve(memcache *cache)
{
	return cache != nullptr ? cache : global_cache;
}

memcache_element *element_of(rb_node *node)
{
	return rb_entry(node, memcache_element, rb_node);
}

DATA_BLOB element_value(memcache_element *e)
{
	return data_blob_const(e->data + e->keylength, e->valuelength);
}

// A positive result means the element sorts after the key, which sends the tree walks left.
// Lengths are compared before bytes, so "b" sorts before "aa" and memcmp sees equal lengths only.
// Kind comes first, which keeps the elements of one kind adjacent for memcache_flush.
int compare(memcache_element *e, memcache_type n, const DATA_BLOB &key)
{
	if (e->n != n)
		return e->n < n ? -1 : 1;
	if (e->keylength != key.length)
		return e->keylength < key.length ? -1 : 1;
	return memcmp(e->data, key.data, key.length);
}

memcache_element *find(memcache *cache, memcache_type n, const DATA_BLOB &key)
{
	rb_node *node = cache->tree.rb_node;
	while (node != nullptr) {
		memcache_element *e = element_of(node);
		int cmp = compare(e, n, key);
		if (cmp == 0)
			return e;
		node = cmp > 0 ? node->rb_left : node->rb_right;
	}
	return nullptr;
}

// The list is not a full ring: the head's prev is the tail, but the tail's next is null. Removing
// the head therefore hands the tail pointer to the new head, and removing the tail moves mru->prev
// back by one. With two elements, removing the tail leaves the head pointing at itself.
void list_remove(memcache *cache, memcache_element *e)
{
	if (e == cache->mru) {
		cache->mru = e->next;
		if (cache->mru != nullptr)
			cache->mru->prev = e->prev;
	} else {
		e->prev->next = e->next;
		if (e->next != nullptr)
			e->next->prev = e->prev;
		else
			cache->mru->prev = e->prev;
	}
	e->prev = e->next = nullptr;
}

void list_add_head(memcache *cache, memcache_element *e)
{
	if (cache->mru == nullptr) {
		// A lone element is its own tail, so trim can find it through mru->prev.
		e->prev = e;
		e->next = nullptr;
	} else {
		e->prev = cache->mru->prev;
		e->next = cache->mru;
		cache->mru->prev = e;
	}
	cache->mru = e;
}

// The value follows a key of arbitrary length and may be misaligned for a pointer, hence the
// memcpy instead of a cast.
void *stored_object(const DATA_BLOB &value)
{
	if (value.length != sizeof(void *)) {
		DEBUG(0, ("PANIC: assert failed at %s(%d): %s\n", __FILE__, __LINE__,
		          "cache_value.length == sizeof(ptr)"));
		smb_panic("assert failed: cache_value.length == sizeof(ptr)");
	}
	void *ptr;
	memcpy(&ptr, value.data, sizeof(ptr));
	return ptr;
}

// e is freed last, since the object pointer and the lengths taken off the size are read from it.
void remove_element(memcache *cache, memcache_element *e)
{
	rb_erase(&e->rb_node, &cache->tree);
	list_remove(cache, e);
	if (is_object_kind(e->n))
		hpool_free(stored_object(element_value(e)));
	cache->size -= kHeaderSize + e->keylength + e->valuelength;
	hpool_free(e);
}

// This can reach the element just added: if that one alone exceeds max_size, everything is evicted
// and the loop ends on the empty list. An entry is therefore not certain to be present after
// memcache_add.
void trim(memcache *cache)
{
	if (cache->max_size == 0)
		return;
	while (cache->size > cache->max_size && cache->mru != nullptr)
		remove_element(cache, cache->mru->prev);
}

int destructor(memcache *cache)
{
	// Elements are children and go with the cache anyway; objects of
	// object kinds are children too. Only the global pointer needs care.
	if (cache == global_cache)
		global_cache = nullptr;
	return 0;
}

} // namespace

extern "C" {

struct memcache *memcache_init(void *mem_ctx, size_t max_size) noexcept
{
	memcache *cache = hpool_zero(mem_ctx, struct memcache);
	if (cache == nullptr)
		return nullptr;
	cache->max_size = max_size;
	hpool_set_destructor(cache, destructor);
	return cache;
}

void memcache_set_global(struct memcache *cache) noexcept
{
	// Freeing the old cache runs the destructor, which clears global_cache, so the assignment has
	// to come afterwards. Setting the same cache again must not free it.
	if (global_cache != nullptr && global_cache != cache)
		hpool_free(global_cache);
	global_cache = cache;
}

// The returned blob points into the element and is no copy. It holds only until the entry is
// overwritten, deleted or evicted, which a later add can cause.
bool memcache_lookup(struct memcache *cache, memcache_type n, DATA_BLOB key, DATA_BLOB *value) noexcept
{
	cache = resolve(cache);
	if (cache == nullptr)
		return false;
	memcache_element *e = find(cache, n, key);
	if (e == nullptr)
		return false;
	if (cache->mru != e) {
		list_remove(cache, e);
		list_add_head(cache, e);
	}
	*value = element_value(e);
	return true;
}

void *memcache_lookup_hpool(struct memcache *cache, memcache_type n, DATA_BLOB key) noexcept
{
	DATA_BLOB value;
	if (!memcache_lookup(cache, n, key, &value))
		return nullptr;
	if (value.length != sizeof(void *))
		return nullptr;
	void *ptr;
	memcpy(&ptr, value.data, sizeof(ptr));
	return ptr;
}

void memcache_add(struct memcache *cache, memcache_type n, DATA_BLOB key, DATA_BLOB value) noexcept
{
	cache = resolve(cache);
	if (cache == nullptr || key.length == 0)
		return;

	memcache_element *e = find(cache, n, key);
	if (e != nullptr) {
		// A value that is no longer than the old one reuses the allocation: replacing 10 bytes
		// with 4 takes 6 off the size.
		if (value.length <= e->valuelength) {
			if (is_object_kind(n)) {
				// Storing the same pointer again must not free the object it still refers to.
				void *old = stored_object(element_value(e));
				if (value.length != sizeof(void *) || memcmp(&old, value.data, sizeof(old)) != 0)
					hpool_free(old);
			}
			memcpy(e->data + e->keylength, value.data, value.length);
			cache->size -= e->valuelength - value.length;
			e->valuelength = value.length;
			return;
		}
		remove_element(cache, e);
	}

	// Each addition is checked, because a wrapped total would give an allocation smaller than the
	// copies below.
	size_t total = 0;
	if (__builtin_add_overflow(key.length, value.length, &total) ||
	    __builtin_add_overflow(total, kHeaderSize, &total) || total > UINT32_MAX) {
		DEBUG(0, ("hpool failed\n"));
		return;
	}
	e = static_cast<memcache_element *>(hpool_named_const(cache, total, "struct memcache_element"));
	if (e == nullptr) {
		DEBUG(0, ("hpool failed\n"));
		return;
	}
	memset(e, 0, kHeaderSize);
	e->n = n;
	e->keylength = key.length;
	e->valuelength = value.length;
	memcpy(e->data, key.data, key.length);
	if (value.length > 0)
		memcpy(e->data + key.length, value.data, value.length);

	// No equal key is left in the tree at this point, so the walk ends at the one empty slot where
	// the order holds.
	rb_node **link = &cache->tree.rb_node;
	rb_node *parent = nullptr;
	while (*link != nullptr) {
		parent = *link;
		int cmp = compare(element_of(parent), n, key);
		link = cmp > 0 ? &parent->rb_left : &parent->rb_right;
	}
	rb_link_node(&e->rb_node, parent, link);
	rb_insert_color(&e->rb_node, &cache->tree);
	list_add_head(cache, e);
	cache->size += total;
	trim(cache);
}

void memcache_add_hpool(struct memcache *cache, memcache_type n, DATA_BLOB key, void *pptr) noexcept
{
	cache = resolve(cache);
	if (cache == nullptr)
		return;
	void *p = _hpool_move(cache, pptr);
	memcache_add(cache, n, key, data_blob_const(&p, sizeof(p)));
}

void memcache_delete(struct memcache *cache, memcache_type n, DATA_BLOB key) noexcept
{
	cache = resolve(cache);
	if (cache == nullptr)
		return;
	memcache_element *e = find(cache, n, key);
	if (e != nullptr)
		remove_element(cache, e);
}

// Searching by kind alone works because kind is the first sort field. The search may land anywhere
// within the kind's run.
void memcache_flush(struct memcache *cache, memcache_type n) noexcept
{
	cache = resolve(cache);
	if (cache == nullptr)
		return;
	rb_node *node = cache->tree.rb_node;
	while (node != nullptr) {
		memcache_element *e = element_of(node);
		if (e->n == n)
			break;
		node = e->n > n ? node->rb_left : node->rb_right;
	}
	if (node == nullptr)
		return;
	// Step back to the first element of the kind, then remove forwards.
	for (rb_node *prev = rb_prev(node); prev != nullptr && element_of(prev)->n == n; prev = rb_prev(node))
		node = prev;
	while (node != nullptr && element_of(node)->n == n) {
		// The successor is fetched first, as remove_element frees the memory that holds node.
		rb_node *next = rb_next(node);
		remove_element(cache, element_of(node));
		node = next;
	}
}

} // extern "C"
