/* Chunks, the ownership tree, references, pools, resizing and memory
 * limits. */
#include "hpool/hpool_internal.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace korvi::hpool {

unsigned magic;
void *null_context;

namespace {

void *autofree_context;
hpool_log_fn log_hook;
hpool_abort_fn abort_hook;

std::atomic<bool> fill_looked_up{false};
bool fill_enabled;
unsigned char fill_byte;

#define likely(x)   __builtin_expect(!!(x), 1)
#define unlikely(x) __builtin_expect(!!(x), 0)

void fill_lookup()
{
	const char *v = getenv("HPOOL_FREE_FILL");
	if (v != nullptr) {
		fill_enabled = true;
		fill_byte = (unsigned char)strtoul(v, nullptr, 0);
	} else {
		fill_enabled = false;
	}
	fill_looked_up.store(true, std::memory_order_relaxed);
}

inline void fill(void *p, size_t n)
{
	if (unlikely(fill_enabled) && n != 0) {
		memset(p, fill_byte, n);
	}
}

/* ---- the per-thread cache of small blocks ----
 *
 * Short-lived small chunks (strings, little records) are the bulk of all
 * allocations. Released blocks of up to CACHE_MAX user bytes wait in a
 * per-thread list per size class and are handed out again without a trip
 * through the system allocator. Every block of such a size is obtained with
 * the full capacity of its class, so any block of a class can serve any size
 * of that class; a block that a resize left larger still has at least that
 * capacity. The classes are in hpool_internal.h. */
struct block_cache {
	chunk *head[CACHE_BINS];
	unsigned char count[CACHE_BINS];
	signed char state; /* 0: not yet armed for thread exit, 1: armed, -1: closed */
};

/* Plain thread-local data, so that reaching it costs no more than a load. */
__thread block_cache cache __attribute__((tls_model("initial-exec")));

/* At thread (or process) exit the blocks go back to the system; releases
 * that come later in the exit go straight there too. */
void cache_flush()
{
	cache.state = -1;
	for (size_t b = 0; b < CACHE_BINS; b++) {
		chunk *c = cache.head[b];
		while (c != nullptr) {
			chunk *n = c->next;
			free(c);
			c = n;
		}
		cache.head[b] = nullptr;
		cache.count[b] = 0;
	}
}

struct cache_guard {
	~cache_guard() { cache_flush(); }
};

/* The first block a thread keeps arms the flush at its exit. The runtime
 * keeps the library loaded while a thread still has it pending. */
bool cache_arm()
{
	static thread_local cache_guard guard;
	(void)&guard;
	cache.state = 1;
	return true;
}

/* Bytes to ask the system for, for a chunk of this size. */
inline size_t block_request(size_t size)
{
	if (CACHE_ON && size <= CACHE_MAX) {
		return H + bin_capacity(cache_bin(size));
	}
	return H + size;
}

inline chunk *cache_take(size_t size)
{
	if (CACHE_ON && size <= CACHE_MAX) {
		size_t b = cache_bin(size);
		chunk *c = cache.head[b];
		if (c != nullptr) {
			cache.head[b] = c->next;
			cache.count[b]--;
			return c;
		}
	}
	return nullptr;
}

/* Hand a released block of a chunk without pool or prefix back. */
inline void release_block(chunk *tc)
{
	if (CACHE_ON && tc->size <= CACHE_MAX) {
		size_t b = cache_bin(tc->size);
		if (cache.count[b] < CACHE_DEPTH && (likely(cache.state > 0) || (cache.state == 0 && cache_arm()))) {
			tc->next = cache.head[b];
			cache.head[b] = tc;
			cache.count[b]++;
			return;
		}
	}
	free(tc);
}

/* memcpy for the short texts most copies are: up to 16 bytes take two
 * overlapping moves instead of a library call. Reads stay within [src, src + n). */
inline void copy_short(char *dst, const char *src, size_t n)
{
	if (n >= 8 && n <= 16) {
		uint64_t a, b;
		memcpy(&a, src, 8);
		memcpy(&b, src + n - 8, 8);
		memcpy(dst, &a, 8);
		memcpy(dst + n - 8, &b, 8);
	} else if (n >= 4 && n < 8) {
		uint32_t a, b;
		memcpy(&a, src, 4);
		memcpy(&b, src + n - 4, 4);
		memcpy(dst, &a, 4);
		memcpy(dst + n - 4, &b, 4);
	} else {
		memcpy(dst, src, n);
	}
}

/* ---- pools ---- */

constexpr size_t POOL_ALIGN = 64;
constexpr size_t POOL_LINE_OFFSET = 32;
/* malloc gives 16-byte alignment at least */
constexpr size_t POOL_LEAD_MAX = POOL_ALIGN - 16;

inline pool_hdr *pool_of_pool_chunk(const chunk *tc)
{
	return (pool_hdr *)((char *)tc - P);
}
inline chunk *pool_chunk_of(const pool_hdr *ph)
{
	return (chunk *)((char *)ph + P);
}
inline char *pool_area_end(const pool_hdr *ph)
{
	return (char *)tc_ptr(pool_chunk_of(ph)) + ph->poolsize;
}

inline char *next_chunk(const chunk *tc)
{
	return (char *)tc + align16(H + tc->size);
}

/* Where the span carved for a member ends (a pool carved from a pool spans
 * its whole area, not just its size field). */
inline char *member_span_end(const chunk *tc)
{
	if (tc->flags & FLAG_POOL) {
		return (char *)tc + align16(H + pool_of_pool_chunk(tc)->poolsize);
	}
	return next_chunk(tc);
}
inline char *member_span_start(const chunk *tc)
{
	return (tc->flags & FLAG_POOL) ? (char *)tc - P : (char *)tc;
}

inline char *first_member_pos(const pool_hdr *ph)
{
	return next_chunk(pool_chunk_of(ph));
}

inline void fill_pool_tail(pool_hdr *ph)
{
	if (unlikely(fill_enabled)) {
		char *end = pool_area_end(ph);
		if ((char *)ph->end < end) {
			memset(ph->end, fill_byte, end - (char *)ph->end);
		}
	}
}

inline pool_hdr *pool_for_parent(const chunk *parent)
{
	return (parent->flags & FLAG_POOL) ? pool_of_pool_chunk(parent) : parent->pool;
}

/* Takes a span from the pool, or returns NULL when it does not fit. Only the
 * flags and the pool field are set here. */
__attribute__((always_inline)) inline chunk *pool_carve(pool_hdr *ph, size_t size, size_t prefix)
{
	size_t span = align16(H + size + prefix);
	char *at = (char *)ph->end;
	if (unlikely((size_t)(pool_area_end(ph) - at) < span)) {
		return nullptr;
	}
	chunk *tc = (chunk *)(at + prefix);
	ph->end = at + span;
	tc->flags = magic | FLAG_POOLMEM;
	tc->pool = ph;
	ph->object_count++;
	return tc;
}

/* ---- memory limits ---- */

bool memlimit_check(const memlimit *l, size_t n)
{
	for (; l != nullptr; l = l->upper) {
		if (l->max_size != 0 && (l->cur_size >= l->max_size || l->max_size - l->cur_size < n)) {
			return false;
		}
	}
	return true;
}

void memlimit_grow(memlimit *l, size_t n)
{
	for (; l != nullptr; l = l->upper) {
		if (l->cur_size + n < l->cur_size) {
			abort_msg("logic error in hpool_memlimit_grow\n");
		}
		l->cur_size += n;
	}
}

void memlimit_shrink(memlimit *l, size_t n)
{
	for (; l != nullptr; l = l->upper) {
		if (l->cur_size < n) {
			abort_msg("logic error in hpool_memlimit_shrink\n");
		}
		l->cur_size -= n;
	}
}

/* A released chunk's block leaves its limits; a record the chunk owns goes
 * with it. */
void memlimit_release(chunk *tc, size_t block)
{
	memlimit *l = tc->limit;
	if (l == nullptr) {
		return;
	}
	memlimit_shrink(l, block);
	if (l->parent == tc) {
		free(l);
	}
	tc->limit = nullptr;
}

/* Sum of what the records count for the subtree at tc; chunks counted by
 * old_rec are repointed at new_rec, records owned further down whose upper
 * was old_rec get new_rec as upper. With repoint false only the sum is
 * made. */
size_t limit_walk(chunk *tc, memlimit *old_rec, memlimit *new_rec, bool repoint)
{
	if (tc->flags & FLAG_LOOP) {
		return 0;
	}
	if (tc->limit != nullptr && tc->limit != old_rec && tc->limit->parent == tc) {
		if (repoint && tc->limit->upper == old_rec) {
			tc->limit->upper = new_rec;
		}
		return tc->limit->cur_size;
	}
	size_t total;
	if (tc->flags & FLAG_POOL) {
		total = (tc->flags & FLAG_POOLMEM) ? 0 : P + H + pool_of_pool_chunk(tc)->poolsize;
	} else if (tc->flags & FLAG_POOLMEM) {
		total = 0;
	} else {
		total = H + tc->size;
	}
	if (repoint && tc->limit == old_rec) {
		tc->limit = new_rec;
	}
	tc->flags |= FLAG_LOOP;
	for (chunk *c = tc->child; c != nullptr; c = c->next) {
		total += limit_walk(c, old_rec, new_rec, repoint);
	}
	tc->flags &= ~FLAG_LOOP;
	return total;
}

/* ---- the tree ---- */

/* The successor takes over the back link: the parent when tc was the head,
 * else tc's newer sibling. A former head keeps its parent link (as the
 * lookup of a released chunk's former parent expects); any other chunk is
 * left with none. */
inline void unlink_siblings(chunk *tc)
{
	uintptr_t l = tc->link;
	chunk *next = tc->next;
	if (l & LINK_PARENT) {
		((chunk *)(l & ~LINK_PARENT))->child = next;
	} else {
		if (l != 0) {
			((chunk *)l)->next = next;
		}
		tc->link = 0;
	}
	if (next != nullptr) {
		next->link = l;
	}
	tc->next = nullptr;
}

inline void insert_child(chunk *parent, chunk *tc)
{
	chunk *head = parent->child;
	if (head != nullptr) {
		head->link = (uintptr_t)tc;
	}
	tc->next = head;
	tc->link = (uintptr_t)parent | LINK_PARENT;
	parent->child = tc;
}

/* The system-allocator half of alloc_chunk, out of line so that carving
 * from a pool stays a short path. */
chunk *alloc_from_system(size_t size, size_t prefix, memlimit *limit)
{
	size_t total = size + prefix + H;
	if (unlikely(limit != nullptr) && !memlimit_check(limit, total)) {
		errno = ENOMEM;
		return nullptr;
	}
	chunk *tc;
	if (prefix == 0) {
		tc = cache_take(size);
		if (tc == nullptr) {
			tc = (chunk *)malloc(block_request(size));
			if (unlikely(tc == nullptr)) {
				return nullptr;
			}
		}
	} else {
		/* The pool area starts at a fixed place in a cache line
		 * (POOL_LINE_OFFSET), so members whose spans are multiples of
		 * 64 bytes all sit alike in their lines: their first four
		 * fields (flags, next, link, child) share one line. Left to
		 * malloc, that place changes from block to block; a bulk of
		 * 64-byte members measured about 15% slower at the place
		 * large blocks get, and twice as slow with the header on a
		 * line start. */
		char *raw = (char *)malloc(total + POOL_LEAD_MAX);
		if (unlikely(raw == nullptr)) {
			return nullptr;
		}
		size_t lead = (size_t)(POOL_LINE_OFFSET - (uintptr_t)(raw + prefix + H)) & (POOL_ALIGN - 1);
		char *block = raw + lead;
		((pool_hdr *)block)->lead = (unsigned)lead;
		tc = (chunk *)(block + prefix);
	}
	tc->flags = magic;
	tc->pool = nullptr;
	if (unlikely(limit != nullptr)) {
		memlimit_grow(limit, total);
	}
	return tc;
}

/* size + prefix + H cannot wrap: size is at most MAX_SIZE and the prefix at
 * most P. */
__attribute__((always_inline)) inline chunk *alloc_chunk(const void *context, size_t size, size_t prefix,
                                                         const char *name)
{
	if (unlikely(magic == 0)) {
		hpool_lib_init();
	}
	if (context == nullptr) {
		context = null_context;
	}
	if (unlikely(size > MAX_SIZE) || unlikely(inject_failure())) {
		return nullptr;
	}
	chunk *tc;
	if (context != nullptr) {
		chunk *parent = tc_from_ptr(context);
		memlimit *limit = parent->limit;
		tc = nullptr;
		if (parent->flags & (FLAG_POOL | FLAG_POOLMEM)) {
			tc = pool_carve(pool_for_parent(parent), size, prefix);
		}
		if (tc == nullptr) {
			tc = alloc_from_system(size, prefix, limit);
			if (unlikely(tc == nullptr)) {
				return nullptr;
			}
		}
		tc->size = (uint32_t)size;
		tc->limit = limit;
		tc->has_ext = 0;
		tc->dtor = nullptr;
		tc->child = nullptr;
		tc->name = name;
		insert_child(parent, tc);
		return tc;
	}
	tc = alloc_from_system(size, prefix, nullptr);
	if (unlikely(tc == nullptr)) {
		return nullptr;
	}
	tc->size = (uint32_t)size;
	tc->limit = nullptr;
	tc->has_ext = 0;
	tc->dtor = nullptr;
	tc->child = nullptr;
	tc->name = name;
	tc->next = nullptr;
	tc->link = 0;
	return tc;
}

void *steal_internal(const void *new_ctx, const void *ptr);
int free_tc(chunk *tc, const char *location);
void pool_release_member(chunk *tc, const char *location);

/* A leaf without destructor, references or limit (references keep the
 * destructor field set) needs none of the checks
 * of the release routine; this is what freeing a parent with many plain
 * children spends its time on. Returns false when the slow path must run. */
inline bool is_plain_leaf(const chunk *tc)
{
	unsigned kind = tc->flags & ~magic;
	return (kind & ~FLAG_POOLMEM) == 0 && tc->child == nullptr && tc->dtor == nullptr && tc->limit == nullptr &&
	       fill_looked_up.load(std::memory_order_relaxed);
}

/* Release a plain leaf that has already left its sibling list. A member
 * whose pool keeps other live members needs only its header marked, the
 * count lowered and, when it was the last carved, its span given back. */
inline void release_plain_leaf(chunk *tc, const char *location)
{
	if (tc->flags & FLAG_POOLMEM) {
		pool_hdr *ph = tc->pool;
		unsigned n = ph->object_count;
		if (likely(n > 2)) {
			tc->flags |= FLAG_FREE;
			tc->name = location;
			fill(tc_ptr(tc), tc->size);
			ph->object_count = n - 1;
			if (next_chunk(tc) == ph->end) {
				ph->end = tc;
			}
			return;
		}
		pool_release_member(tc, location);
		return;
	}
	tc->flags |= FLAG_FREE;
	tc->name = location;
	fill(tc_ptr(tc), tc->size);
	release_block(tc);
}

inline bool free_plain_leaf(chunk *tc, const char *location)
{
	if (!is_plain_leaf(tc)) {
		return false;
	}
	unlink_siblings(tc);
	release_plain_leaf(tc, location);
	return true;
}

/* Release the children of tc; those that refuse go to a new owner. */
void free_children_internal(chunk *tc, const char *location)
{
	while (tc->child != nullptr) {
		/* A run of plain leaves goes without relinking each successor;
		 * releasing them cannot touch the chunks still in the list. */
		chunk *c = tc->child;
		if (is_plain_leaf(c)) {
			do {
				chunk *next = c->next;
				release_plain_leaf(c, location);
				c = next;
			} while (c != nullptr && is_plain_leaf(c));
			tc->child = c;
			if (c == nullptr) {
				break;
			}
			c->link = (uintptr_t)tc | LINK_PARENT;
		}
		const void *new_parent = null_context;
		if (unlikely(chunk_refs(c) != nullptr)) {
			chunk *p = find_parent(tc_raw(chunk_refs(c)));
			if (p != nullptr) {
				new_parent = tc_ptr(p);
			}
		}
		if (likely(free_tc(c, location) == 0)) {
			continue;
		}
		if (tc->child != c && find_parent(c) != tc) {
			continue; /* its destructor moved it */
		}
		/* An owner inside the refusing child's own subtree would make a
		 * loop; fall back to the ancestors then. */
		if (new_parent != nullptr && new_parent != null_context && hpool_is_parent(new_parent, tc_ptr(c))) {
			new_parent = null_context;
		}
		if (new_parent == null_context) {
			chunk *p = find_parent(tc);
			if (p != nullptr) {
				new_parent = tc_ptr(p);
			}
		}
		steal_internal(new_parent, tc_ptr(c));
	}
}

void pool_release_block(pool_hdr *ph, const char *location);

void pool_release_member(chunk *tc, const char *location)
{
	pool_hdr *ph = tc->pool;
	chunk *ptc = pool_chunk_of(ph);
	tc->flags |= FLAG_FREE;
	tc->name = location;
	fill(tc_ptr(tc), (tc->flags & FLAG_POOL) ? 0 : tc->size);
	if (ph->object_count == 0) {
		abort_msg("Pool object count zero!");
	}
	ph->object_count--;
	if (ph->object_count == 1 && !(ptc->flags & FLAG_FREE)) {
		ph->end = first_member_pos(ph);
		fill_pool_tail(ph);
		return;
	}
	if (ph->object_count == 0) {
		ptc->name = location;
		pool_release_block(ph, location);
		return;
	}
	if (member_span_end(tc) == ph->end) {
		ph->end = member_span_start(tc);
	}
}

/* The pool chunk and all members are gone: give back the block. */
void pool_release_block(pool_hdr *ph, const char *location)
{
	chunk *ptc = pool_chunk_of(ph);
	if (ptc->flags & FLAG_POOLMEM) {
		/* A pool carved from a pool counts nothing of its own. */
		memlimit_release(ptc, 0);
		pool_release_member(ptc, location);
		return;
	}
	memlimit_release(ptc, P + H + ph->poolsize);
	fill(tc_ptr(ptc), ptc->size);
	free((char *)ph - ph->lead);
}

void pool_release_pool_chunk(chunk *tc, const char *location)
{
	pool_hdr *ph = pool_of_pool_chunk(tc);
	if (ph->object_count == 0) {
		abort_msg("Pool object count zero!");
	}
	ph->object_count--;
	if (ph->object_count > 0) {
		/* Members outlive the pool chunk, and may sit anywhere by now:
		 * the records above the chunk can go before the last of them.
		 * The chunk has left the tree, so its block leaves the records
		 * now, and nothing points at them any more. */
		memlimit_release(tc, (tc->flags & FLAG_POOLMEM) ? 0 : P + H + ph->poolsize);
		return;
	}
	pool_release_block(ph, location);
}

bool is_parent_internal(const chunk *tc, const void *ptr)
{
	for (int count = 10000; tc != nullptr && count > 0; count--) {
		if (tc_ptr(tc) == ptr) {
			return true;
		}
		tc = find_parent(tc);
	}
	return false;
}

/* The release routine, for a validated header. */
int free_tc(chunk *tc, const char *location)
{
	if (unlikely(!fill_looked_up.load(std::memory_order_relaxed))) {
		fill_lookup();
	}
	void *ptr = tc_ptr(tc);
	while (unlikely(chunk_refs(tc) != nullptr)) {
		chunk *h = tc_raw(chunk_refs(tc));
		bool is_child = is_parent_internal(h, ptr);
		free_tc(h, location);
		if (!is_child) {
			return -1;
		}
		tc = tc_from_ptr(ptr);
	}
	if (unlikely(tc->flags & FLAG_LOOP)) {
		return 0;
	}
	if (unlikely(tc->dtor != nullptr)) {
		hpool_destructor d = chunk_destructor(tc);
		if (d == DESTRUCTOR_RUNNING) {
			return -1;
		}
		if (d != nullptr) {
			set_chunk_destructor(tc, DESTRUCTOR_RUNNING);
			if (d(ptr) == -1) {
				if (chunk_destructor(tc) == DESTRUCTOR_RUNNING) {
					set_chunk_destructor(tc, d);
				}
				return -1;
			}
		}
		if (tc->has_ext) {
			free(tc->dtor);
			tc->has_ext = 0;
		}
		tc->dtor = nullptr;
	}
	unlink_siblings(tc);
	tc->flags |= FLAG_LOOP;
	if (tc->child != nullptr) {
		free_children_internal(tc, location);
	}
	tc->flags |= FLAG_FREE;
	tc->name = location;
	if (unlikely(tc->flags & (FLAG_POOL | FLAG_POOLMEM))) {
		if (tc->flags & FLAG_POOL) {
			pool_release_pool_chunk(tc, location);
		} else {
			/* A member's span is not counted, but a record it owns
			 * goes with it. */
			if (tc->limit != nullptr) {
				memlimit_release(tc, 0);
			}
			pool_release_member(tc, location);
		}
		return 0;
	}
	if (unlikely(tc->limit != nullptr)) {
		memlimit_release(tc, H + tc->size);
	}
	fill(ptr, tc->size);
	release_block(tc);
	return 0;
}

int free_internal(void *ptr, const char *location)
{
	if (ptr == nullptr) {
		return -1;
	}
	return free_tc(tc_from_ptr(ptr), location);
}

void *steal_internal(const void *new_ctx, const void *ptr)
{
	if (ptr == nullptr) {
		return nullptr;
	}
	if (new_ctx == nullptr) {
		new_ctx = null_context;
	}
	chunk *tc = tc_from_ptr(ptr);
	chunk *nt = new_ctx != nullptr ? tc_from_ptr(new_ctx) : nullptr;
	if (nt != nullptr && (nt == tc || link_parent(tc) == nt)) {
		return const_cast<void *>(ptr);
	}

	/* Take the subtree out of the records that counted it. */
	memlimit *old_rec = tc->limit;
	bool owns = old_rec != nullptr && old_rec->parent == tc;
	size_t total = 0;
	if (old_rec != nullptr) {
		if (owns) {
			total = old_rec->cur_size;
			memlimit_shrink(old_rec->upper, total);
			old_rec->upper = nullptr;
		} else {
			total = limit_walk(tc, old_rec, nullptr, false);
			memlimit_shrink(old_rec, total);
		}
	}

	unlink_siblings(tc);
	memlimit *new_rec = nt != nullptr ? nt->limit : nullptr;
	if (nt == nullptr) {
		tc->link = 0;
	} else {
		insert_child(nt, tc);
	}

	if (owns) {
		old_rec->upper = new_rec;
		memlimit_grow(new_rec, total);
	} else if (old_rec != nullptr || new_rec != nullptr) {
		if (old_rec == nullptr) {
			total = limit_walk(tc, nullptr, new_rec, true);
		} else {
			limit_walk(tc, old_rec, new_rec, true);
		}
		memlimit_grow(new_rec, total);
	}
	return const_cast<void *>(ptr);
}

void log_references(const chunk *tc)
{
	for (reference_handle *h = chunk_refs(tc); h != nullptr; h = h->next) {
		log_msg("\treference at %s\n", h->location);
	}
}

int reference_destructor(void *ptr)
{
	reference_handle *h = (reference_handle *)ptr;
	chunk *tc = tc_raw(h->ptr);
	if (h->prev == nullptr) {
		((chunk_ext *)tc->dtor)->refs = h->next;
	} else {
		h->prev->next = h->next;
	}
	if (h->next != nullptr) {
		h->next->prev = h->prev;
	}
	h->next = h->prev = nullptr;
	return 0;
}

/* Drop the newest reference on ptr held by context. */
int unlink_reference(const void *context, const void *ptr)
{
	chunk *tc = tc_from_ptr(ptr);
	for (reference_handle *h = chunk_refs(tc); h != nullptr; h = h->next) {
		chunk *p = find_parent(tc_raw(h));
		const void *holder = p != nullptr ? tc_ptr(p) : nullptr;
		if (holder == context) {
			return free_internal(h, __location__);
		}
	}
	return -1;
}

int autofree_destructor(void *)
{
	autofree_context = nullptr;
	return 0;
}

void autofree_exit()
{
	_hpool_free(autofree_context, __location__);
}

void log_stderr(const char *message)
{
	fprintf(stderr, "%s", message);
}

__attribute__((constructor(101))) void library_constructor()
{
	hpool_lib_init();
}

} // namespace

std::atomic<long> fail_countdown{0};
std::atomic<bool> fail_fired{false};

void test_fail_nth(long n) noexcept
{
	fail_fired.store(false, std::memory_order_relaxed);
	fail_countdown.store(n, std::memory_order_relaxed);
}

bool test_fail_fired() noexcept
{
	return fail_fired.load(std::memory_order_relaxed);
}

void bad_magic(const chunk *tc)
{
	if (tc->flags & FLAG_FREE) {
		log_msg("hpool: access after free error - first free may be at %s\n", tc->name);
		abort_msg("Bad hpool magic value - access after free");
	}
	abort_msg("Bad hpool magic value - unknown value");
}

void log_msg(const char *fmt, ...)
{
	hpool_log_fn fn = log_hook;
	if (fn == nullptr) {
		return;
	}
	va_list ap;
	va_start(ap, fmt);
	char *text = hpool_vasprintf(nullptr, fmt, ap);
	va_end(ap);
	if (text == nullptr) {
		return;
	}
	fn(text);
	free_internal(text, __location__);
}

void abort_msg(const char *reason)
{
	log_msg("%s\n", reason);
	hpool_abort_fn fn = abort_hook;
	if (fn != nullptr) {
		fn(reason);
	}
	abort();
}

void reset_free_fill_lookup()
{
	fill_looked_up.store(false, std::memory_order_relaxed);
}

} // namespace korvi::hpool

using namespace korvi::hpool;

extern "C" {

void hpool_lib_init(void) noexcept
{
	if (magic != 0) {
		return;
	}
	unsigned m = (unsigned)(uintptr_t)&hpool_lib_init & ~FLAG_MASK;
	if (m == 0) {
		/* Low 32 bits of the address all but zero: any fixed value that
		 * still differs per copy. */
		m = (unsigned)((uintptr_t)&hpool_lib_init >> 32) & ~FLAG_MASK;
		if (m == 0) {
			m = 0xE8150000u;
		}
	}
	magic = m;
}

int hpool_version_major(void) noexcept
{
	return 2;
}
int hpool_version_minor(void) noexcept
{
	return 0;
}
unsigned int hpool_test_get_magic(void) noexcept
{
	return magic;
}

void *_hpool(const void *context, size_t size) noexcept
{
	chunk *tc = alloc_chunk(context, size, 0, nullptr);
	return tc != nullptr ? tc_ptr(tc) : nullptr;
}

void *hpool_named_const(const void *context, size_t size, const char *name) noexcept
{
	chunk *tc = alloc_chunk(context, size, 0, name);
	return likely(tc != nullptr) ? tc_ptr(tc) : nullptr;
}

/* Here rather than with the other string operations so that it shares the
 * inlined allocation path: short copies are among the most frequent calls. */
char *hpool_strdup(const void *t, const char *p) noexcept
{
	if (p == nullptr) {
		return nullptr;
	}
	size_t len = strlen(p);
	chunk *tc = alloc_chunk(t, len + 1, 0, nullptr);
	if (unlikely(tc == nullptr)) {
		return nullptr;
	}
	char *ret = (char *)tc_ptr(tc);
	tc->name = ret;
	copy_short(ret, p, len + 1);
	return ret;
}

void *hpool_named(const void *context, size_t size, const char *fmt, ...) noexcept
{
	void *ptr = _hpool(context, size);
	if (ptr == nullptr) {
		return nullptr;
	}
	va_list ap;
	va_start(ap, fmt);
	char *name = hpool_vasprintf(ptr, fmt, ap);
	va_end(ap);
	if (name == nullptr) {
		free_internal(ptr, __location__);
		return nullptr;
	}
	tc_raw(name)->name = ".name";
	tc_raw(ptr)->name = name;
	return ptr;
}

void *hpool_init(const char *fmt, ...) noexcept
{
	void *ptr = _hpool(nullptr, 0);
	if (ptr == nullptr) {
		return nullptr;
	}
	va_list ap;
	va_start(ap, fmt);
	char *name = hpool_vasprintf(ptr, fmt, ap);
	va_end(ap);
	if (name == nullptr) {
		free_internal(ptr, __location__);
		return nullptr;
	}
	tc_raw(name)->name = ".name";
	tc_raw(ptr)->name = name;
	return ptr;
}

void *_hpool_zero(const void *ctx, size_t size, const char *name) noexcept
{
	void *p = hpool_named_const(ctx, size, name);
	if (p != nullptr) {
		memset(p, 0, size);
	}
	return p;
}

void *_hpool_memdup(const void *t, const void *p, size_t size, const char *name) noexcept
{
	void *n = hpool_named_const(t, size, name);
	if (n != nullptr && size != 0) {
		memcpy(n, p, size);
	}
	return n;
}

const char *hpool_set_name(const void *ptr, const char *fmt, ...) noexcept
{
	chunk *tc = tc_from_ptr(ptr);
	va_list ap;
	va_start(ap, fmt);
	char *name = hpool_vasprintf(ptr, fmt, ap);
	va_end(ap);
	if (name == nullptr) {
		return nullptr;
	}
	tc_raw(name)->name = ".name";
	tc->name = name;
	return name;
}

void hpool_set_name_const(const void *ptr, const char *name) noexcept
{
	tc_from_ptr(ptr)->name = name;
}

const char *hpool_get_name(const void *ptr) noexcept
{
	chunk *tc = tc_from_ptr(ptr);
	if (unlikely(tc->name == REFERENCE_MARKER)) {
		return ".reference";
	}
	if (tc->name == nullptr) {
		return "UNNAMED";
	}
	return tc->name;
}

void *hpool_check_name(const void *ptr, const char *name) noexcept
{
	if (ptr == nullptr) {
		return nullptr;
	}
	const char *pname = hpool_get_name(ptr);
	if (pname == name || strcmp(pname, name) == 0) {
		return const_cast<void *>(ptr);
	}
	return nullptr;
}

void *_hpool_get_type_abort(const void *ptr, const char *name, const char *location) noexcept
{
	if (likely(hpool_check_name(ptr, name) != nullptr)) {
		return const_cast<void *>(ptr);
	}
	const char *pname = ptr != nullptr ? hpool_get_name(ptr) : "NULL";
	/* On the stack: the abort hook need not return, so nothing could free
	 * a text made in the tree, and this cannot fail for lack of memory. */
	char reason[1024];
	if (snprintf(reason, sizeof(reason), "%s: Type mismatch: name[%s] expected[%s]", location, pname, name) < 0) {
		abort_msg("Type mismatch");
	}
	abort_msg(reason);
}

void *hpool_parent(const void *ptr) noexcept
{
	if (ptr == nullptr) {
		return nullptr;
	}
	chunk *p = find_parent(tc_from_ptr(ptr));
	return p != nullptr ? tc_ptr(p) : nullptr;
}

const char *hpool_parent_name(const void *ptr) noexcept
{
	if (ptr == nullptr) {
		return nullptr;
	}
	chunk *p = find_parent(tc_from_ptr(ptr));
	return p != nullptr ? p->name : nullptr;
}

void *hpool_find_parent_byname(const void *ctx, const char *name) noexcept
{
	if (ctx == nullptr) {
		return nullptr;
	}
	for (chunk *tc = tc_from_ptr(ctx); tc != nullptr; tc = find_parent(tc)) {
		if (tc->name != nullptr && tc->name != REFERENCE_MARKER && strcmp(tc->name, name) == 0) {
			return tc_ptr(tc);
		}
	}
	return nullptr;
}

int hpool_is_parent(const void *context, const void *ptr) noexcept
{
	if (context == nullptr) {
		return 0;
	}
	return is_parent_internal(tc_from_ptr(context), ptr) ? 1 : 0;
}

void hpool_show_parents(const void *context, FILE *file) noexcept
{
	if (context == nullptr) {
		fprintf(file, "hpool no parents for NULL\n");
		fflush(file);
		return;
	}
	chunk *tc = tc_from_ptr(context);
	fprintf(file, "hpool parents of '%s'\n", hpool_get_name(context));
	for (; tc != nullptr; tc = find_parent(tc)) {
		fprintf(file, "\t'%s'\n", hpool_get_name(tc_ptr(tc)));
	}
	fflush(file);
}

void _hpool_set_destructor(const void *ptr, hpool_destructor destructor) noexcept
{
	set_chunk_destructor(tc_from_ptr(ptr), destructor);
}

int _hpool_free(void *ptr, const char *location) noexcept
{
	if (unlikely(ptr == nullptr)) {
		return -1;
	}
	chunk *tc = tc_from_ptr(ptr);
	if (unlikely(chunk_refs(tc) != nullptr)) {
		chunk *p = find_parent(tc);
		void *parent = p != nullptr ? tc_ptr(p) : nullptr;
		if (parent == null_context && chunk_refs(tc)->next == nullptr) {
			return hpool_unlink(null_context, ptr);
		}
		log_msg("ERROR: hpool_free with references at %s\n", location);
		log_references(tc);
		return -1;
	}
	if (likely(free_plain_leaf(tc, location))) {
		return 0;
	}
	return free_tc(tc, location);
}

void hpool_free_children(void *ptr) noexcept
{
	if (ptr == nullptr) {
		return;
	}
	chunk *tc = tc_from_ptr(ptr);
	chunk *name_tc = nullptr;
	if (tc->name != nullptr && tc->name != REFERENCE_MARKER) {
		for (chunk *c = tc->child; c != nullptr; c = c->next) {
			if (tc_ptr(c) == tc->name) {
				name_tc = c;
				break;
			}
		}
		if (name_tc != nullptr) {
			unlink_siblings(name_tc);
		}
	}
	free_children_internal(tc, __location__);
	if (name_tc != nullptr) {
		insert_child(tc, name_tc);
	}
}

void *_hpool_steal_loc(const void *new_ctx, const void *ptr, const char *location) noexcept
{
	if (ptr == nullptr) {
		return nullptr;
	}
	chunk *tc = tc_from_ptr(ptr);
	if (unlikely(chunk_refs(tc) != nullptr) && hpool_parent(ptr) != new_ctx) {
		log_msg("WARNING: hpool_steal with references at %s\n", location);
		log_references(tc);
	}
	return steal_internal(new_ctx, ptr);
}

void *_hpool_move(const void *new_ctx, const void *pptr) noexcept
{
	const void **pp = (const void **)const_cast<void *>(pptr);
	void *ret = _hpool_steal_loc(new_ctx, *pp, __location__);
	*pp = nullptr;
	return ret;
}

void *hpool_reparent(const void *old_parent, const void *new_parent, const void *ptr) noexcept
{
	if (ptr == nullptr) {
		return nullptr;
	}
	chunk *tc = tc_from_ptr(ptr);
	if (hpool_parent(ptr) == old_parent) {
		return steal_internal(new_parent, ptr);
	}
	for (reference_handle *h = chunk_refs(tc); h != nullptr; h = h->next) {
		if (hpool_parent(h) == old_parent) {
			steal_internal(new_parent, h);
			return const_cast<void *>(ptr);
		}
	}
	return nullptr;
}

int hpool_unlink(const void *context, void *ptr) noexcept
{
	if (ptr == nullptr) {
		return -1;
	}
	if (context == nullptr) {
		context = null_context;
	}
	if (unlink_reference(context, ptr) == 0) {
		return 0;
	}
	if (hpool_parent(ptr) != context) {
		return -1;
	}
	chunk *tc = tc_from_ptr(ptr);
	if (chunk_refs(tc) == nullptr) {
		return free_tc(tc, __location__);
	}
	void *new_parent = hpool_parent(chunk_refs(tc));
	if (unlink_reference(new_parent != nullptr ? new_parent : null_context, ptr) != 0) {
		return -1;
	}
	steal_internal(new_parent, ptr);
	return 0;
}

void hpool_enable_null_tracking(void) noexcept
{
	if (null_context == nullptr) {
		null_context = hpool_named_const(nullptr, 0, "null_context");
		if (autofree_context != nullptr) {
			steal_internal(null_context, autofree_context);
		}
	}
}

void hpool_enable_null_tracking_no_autofree(void) noexcept
{
	if (null_context == nullptr) {
		null_context = hpool_named_const(nullptr, 0, "null_context");
	}
}

void hpool_disable_null_tracking(void) noexcept
{
	if (null_context == nullptr) {
		return;
	}
	chunk *nt = tc_from_ptr(null_context);
	for (chunk *c = nt->child; c != nullptr; c = c->next) {
		if ((c->link & ~LINK_PARENT) == (uintptr_t)nt) {
			c->link = 0;
		}
	}
	for (chunk *c = nt->next; c != nullptr; c = c->next) {
		if ((c->link & ~LINK_PARENT) == (uintptr_t)nt) {
			c->link = 0;
		}
	}
	nt->child = nullptr;
	nt->next = nullptr;
	void *old = null_context;
	null_context = nullptr;
	_hpool_free(old, __location__);
}

void *hpool_autofree_context(void) noexcept
{
	if (autofree_context == nullptr) {
		autofree_context = hpool_named_const(nullptr, 0, "autofree_context");
		if (autofree_context == nullptr) {
			return nullptr;
		}
		_hpool_set_destructor(autofree_context, autofree_destructor);
		atexit(autofree_exit);
	}
	return autofree_context;
}

void hpool_set_log_fn(hpool_log_fn log_fn) noexcept
{
	log_hook = log_fn;
}
void hpool_set_log_stderr(void) noexcept
{
	log_hook = log_stderr;
}
void hpool_set_abort_fn(hpool_abort_fn abort_fn) noexcept
{
	abort_hook = abort_fn;
}

/* ---- references ---- */

void *_hpool_reference_loc(const void *context, const void *ptr, const char *location) noexcept
{
	if (ptr == nullptr) {
		return nullptr;
	}
	chunk *tc = tc_from_ptr(ptr);
	if (!tc->has_ext) {
		chunk_ext *x = inject_failure() ? nullptr : (chunk_ext *)malloc(sizeof(chunk_ext));
		if (x == nullptr) {
			return nullptr;
		}
		x->destructor = (hpool_destructor)tc->dtor;
		x->refs = nullptr;
		tc->dtor = x;
		tc->has_ext = 1;
	}
	reference_handle *h =
	        (reference_handle *)hpool_named_const(context, sizeof(reference_handle), REFERENCE_MARKER);
	if (h == nullptr) {
		return nullptr;
	}
	_hpool_set_destructor(h, reference_destructor);
	chunk_ext *x = (chunk_ext *)tc_raw(ptr)->dtor;
	h->ptr = const_cast<void *>(ptr);
	h->location = location;
	h->prev = nullptr;
	h->next = x->refs;
	if (h->next != nullptr) {
		h->next->prev = h;
	}
	x->refs = h;
	return const_cast<void *>(ptr);
}

int hpool_increase_ref_count(const void *ptr) noexcept
{
	return _hpool_reference_loc(null_context, ptr, __location__) != nullptr ? 0 : -1;
}

size_t hpool_reference_count(const void *ptr) noexcept
{
	size_t n = 0;
	for (reference_handle *h = chunk_refs(tc_from_ptr(ptr)); h != nullptr; h = h->next) {
		n++;
	}
	return n;
}

/* ---- pools ---- */

void *hpool_pool(const void *context, size_t size) noexcept
{
	chunk *tc = alloc_chunk(context, size, P, nullptr);
	if (tc == nullptr) {
		return nullptr;
	}
	tc->flags |= FLAG_POOL;
	tc->size = 0;
	pool_hdr *ph = pool_of_pool_chunk(tc);
	ph->object_count = 1;
	ph->end = tc_ptr(tc);
	ph->poolsize = size;
	if (unlikely(!fill_looked_up.load(std::memory_order_relaxed))) {
		fill_lookup();
	}
	fill_pool_tail(ph);
	return tc_ptr(tc);
}

void *_hpool_pooled_object(const void *ctx, size_t type_size, const char *type_name, unsigned num_subobjects,
                           size_t total_subobjects_size) noexcept
{
	size_t poolsize = type_size + total_subobjects_size;
	if (poolsize < type_size) {
		return nullptr;
	}
	if (num_subobjects == ~0u) {
		return nullptr;
	}
	size_t per = H + P + 15;
	size_t n = (size_t)num_subobjects + 1;
	if (n > SIZE_MAX / per) {
		return nullptr;
	}
	size_t slack = n * per;
	if (poolsize + slack < poolsize) {
		return nullptr;
	}
	poolsize += slack;
	void *ret = hpool_pool(ctx, poolsize);
	if (ret == nullptr) {
		return nullptr;
	}
	chunk *tc = tc_raw(ret);
	pool_hdr *ph = pool_of_pool_chunk(tc);
	tc->size = type_size;
	ph->end = (char *)ph->end + align16(type_size);
	tc->name = type_name;
	return ret;
}

/* ---- resizing ---- */

void *_hpool_realloc(const void *context, void *ptr, size_t size, const char *name) noexcept
{
	if (size == 0) {
		hpool_unlink(context, ptr);
		return nullptr;
	}
	if (size > MAX_SIZE) {
		return nullptr;
	}
	if (ptr == nullptr) {
		return hpool_named_const(context, size, name);
	}
	chunk *tc = tc_from_ptr(ptr);
	if (chunk_refs(tc) != nullptr || (tc->flags & FLAG_POOL)) {
		return nullptr;
	}
	if (size > tc->size && inject_failure()) {
		return nullptr;
	}
	if (tc->limit != nullptr && size > tc->size && !memlimit_check(tc->limit, size - tc->size)) {
		errno = ENOMEM;
		return nullptr;
	}
	if (size < tc->size && tc->limit == nullptr) {
		if (tc->flags & FLAG_POOLMEM) {
			pool_hdr *ph = tc->pool;
			bool last = next_chunk(tc) == ph->end;
			fill((char *)ptr + size, tc->size - size);
			tc->size = size;
			if (last) {
				ph->end = next_chunk(tc);
			}
			return ptr;
		}
		if (tc->size - size <= 1023) {
			fill((char *)ptr + size, tc->size - size);
			tc->size = size;
			return ptr;
		}
	}
	if (tc->size == size) {
		return ptr;
	}

	size_t old_size = tc->size;
	chunk *new_tc = nullptr;
	bool left_pool = false;
	bool in_pool = false;
	tc->flags |= FLAG_FREE;
	if (tc->flags & FLAG_POOLMEM) {
		pool_hdr *ph = tc->pool;
		chunk *ptc = pool_chunk_of(ph);
		size_t old_span = align16(H + old_size);
		size_t new_span = align16(H + size);
		unsigned live = ph->object_count - ((ptc->flags & FLAG_FREE) ? 0 : 1);
		char *first = first_member_pos(ph);
		char *area_end = pool_area_end(ph);
		if (live == 1 && (size_t)(area_end - first) >= new_span) {
			memmove(first, tc, H + old_size);
			new_tc = (chunk *)first;
			ph->end = first + H + size;
			fill_pool_tail(ph);
			ph->end = first + new_span;
			in_pool = true;
		} else if (new_span == old_span) {
			tc->flags &= ~FLAG_FREE;
			tc->size = size;
			return ptr;
		} else if (live > 1 && next_chunk(tc) == ph->end &&
		           (ptrdiff_t)(area_end - (char *)ph->end) >= (ptrdiff_t)new_span - (ptrdiff_t)old_span) {
			tc->flags &= ~FLAG_FREE;
			tc->size = size;
			ph->end = next_chunk(tc);
			return ptr;
		} else {
			new_tc = pool_carve(ph, size, 0);
			if (new_tc != nullptr) {
				in_pool = true;
			} else {
				new_tc = (chunk *)malloc(block_request(size));
				left_pool = new_tc != nullptr;
			}
			if (new_tc != nullptr) {
				memcpy(new_tc, tc, H + (old_size < size ? old_size : size));
				pool_release_member(tc, "_hpool_realloc");
			}
		}
	} else {
		new_tc = (chunk *)realloc(tc, block_request(size));
	}
	if (new_tc == nullptr) {
		tc->flags &= ~FLAG_FREE;
		return nullptr;
	}
	new_tc->flags &= ~FLAG_FREE;
	if (left_pool) {
		new_tc->flags &= ~FLAG_POOLMEM;
		new_tc->pool = nullptr;
	}
	if (new_tc != tc) {
		if (link_parent(new_tc) != nullptr) {
			link_parent(new_tc)->child = new_tc;
		} else if (link_prev(new_tc) != nullptr) {
			link_prev(new_tc)->next = new_tc;
		}
		if (new_tc->next != nullptr) {
			new_tc->next->link = (uintptr_t)new_tc;
		}
		if (new_tc->child != nullptr) {
			new_tc->child->link = (uintptr_t)new_tc | LINK_PARENT;
		}
		if (new_tc->limit != nullptr && new_tc->limit->parent == tc) {
			new_tc->limit->parent = new_tc;
		}
	}
	if (new_tc->limit != nullptr) {
		if (left_pool) {
			memlimit_grow(new_tc->limit, H + size);
		} else if (!in_pool) {
			if (size > old_size) {
				memlimit_grow(new_tc->limit, size - old_size);
			} else {
				memlimit_shrink(new_tc->limit, old_size - size);
			}
		}
	}
	new_tc->size = size;
	new_tc->name = name;
	return tc_ptr(new_tc);
}

void *hpool_realloc_fn(const void *context, void *ptr, size_t size) noexcept
{
	return _hpool_realloc(context, ptr, size, nullptr);
}

int hpool_set_memlimit(const void *ctx, size_t max_size) noexcept
{
	chunk *tc = tc_from_ptr(ctx);
	if (tc->limit != nullptr && tc->limit->parent == tc) {
		tc->limit->max_size = max_size;
		return 0;
	}
	memlimit *l = inject_failure() ? nullptr : (memlimit *)malloc(sizeof(memlimit));
	if (l == nullptr) {
		return 1;
	}
	memlimit *prev = tc->limit;
	l->parent = tc;
	l->max_size = max_size;
	l->upper = prev;
	l->cur_size = limit_walk(tc, prev, l, true);
	return 0;
}

} // extern "C"
