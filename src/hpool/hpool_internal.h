/* Internal layout of the allocator, shared by its source files and its
 * tests. See README.md for the picture of a chunk and of a pool. */
#ifndef KORVI_HPOOL_INTERNAL_H
#define KORVI_HPOOL_INTERNAL_H

#include <korvi/hpool.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace korvi::hpool {

/* Fault injection for the tests: while armed, the allocation that brings the
 * countdown to zero fails as if memory ran out (errno ENOMEM). Disarmed it
 * costs one relaxed load on each allocation. */
extern std::atomic<long> fail_countdown;
extern std::atomic<bool> fail_fired;

inline bool inject_failure()
{
	if (__builtin_expect(fail_countdown.load(std::memory_order_relaxed) == 0, 1)) {
		return false;
	}
	if (fail_countdown.fetch_sub(1, std::memory_order_relaxed) == 1) {
		fail_fired.store(true, std::memory_order_relaxed);
		errno = ENOMEM;
		return true;
	}
	return false;
}

/* Arms the countdown: the nth allocation from now fails (0 disarms), and
 * clears the fired mark. */
void test_fail_nth(long n) noexcept;
/* Whether an armed countdown has fired since it was armed. */
bool test_fail_fired() noexcept;

struct memlimit;
struct pool_hdr;
struct reference_handle;

/* What few chunks need: a chunk with references keeps its destructor and
 * the head of its reference list here, reached through the destructor
 * field while has_ext is set. */
struct chunk_ext {
	hpool_destructor destructor;
	reference_handle *refs;
};

/* Lives immediately in front of the user memory. Only the head of a sibling
 * list knows the parent, so the head's back link holds the parent (tagged
 * with LINK_PARENT) where every other sibling holds its newer sibling:
 * one word for both. The size shares the first word with the flags (no size
 * passes MAX_SIZE) and the mark of a side record. That keeps the header at
 * 64 bytes and the user memory 16-byte aligned. */
struct chunk {
	unsigned flags;       /* magic in the upper 28 bits, FLAG_* below */
	uint32_t size : 28;   /* user size (0 for a pool, type size for a pooled object) */
	uint32_t has_ext : 1; /* the destructor field points at a chunk_ext */
	chunk *next;          /* older sibling */
	uintptr_t link;       /* newer sibling; in the head: parent | LINK_PARENT, or 0 */
	chunk *child;         /* newest child */
	void *dtor;           /* NULL, a callback, DESTRUCTOR_RUNNING, or (has_ext) a chunk_ext */
	const char *name;     /* NULL, REFERENCE_MARKER, text; after release: location */
	memlimit *limit;      /* the record that counts this chunk */
	pool_hdr *pool;       /* for pool members: the pool they came from */
};

constexpr uintptr_t LINK_PARENT = 1;

/* The newer sibling, or NULL in the head of a list. */
inline chunk *link_prev(const chunk *tc)
{
	return (tc->link & LINK_PARENT) ? nullptr : (chunk *)tc->link;
}

/* The parent as the head of a list records it; NULL in any other sibling. */
inline chunk *link_parent(const chunk *tc)
{
	return (tc->link & LINK_PARENT) ? (chunk *)(tc->link & ~LINK_PARENT) : nullptr;
}

struct pool_hdr {
	void *end;             /* first free byte of the pool area */
	unsigned object_count; /* 1 for the live pool chunk + 1 per live member */
	unsigned lead;         /* bytes of the system block in front of this header */
	size_t poolsize;       /* bytes in the pool area */
};

struct memlimit {
	chunk *parent; /* owner */
	memlimit *upper;
	size_t max_size; /* 0: no maximum at this level */
	size_t cur_size;
};

struct reference_handle {
	reference_handle *next, *prev;
	void *ptr;
	const char *location;
};

constexpr size_t align16(size_t n)
{
	return (n + 15) & ~size_t(15);
}

constexpr size_t H = align16(sizeof(chunk));    /* header distance */
constexpr size_t P = align16(sizeof(pool_hdr)); /* pool header extent */

constexpr unsigned FLAG_FREE = 0x01;
constexpr unsigned FLAG_LOOP = 0x02;
constexpr unsigned FLAG_POOL = 0x04;
constexpr unsigned FLAG_POOLMEM = 0x08;
constexpr unsigned FLAG_MASK = 0x0F;

constexpr size_t MAX_SIZE = 0x0FFFFFFF;
static_assert(MAX_SIZE < (1u << 28), "chunk sizes are kept in 28 bits");
static_assert(sizeof(void *) != 8 || sizeof(chunk) == 64, "the header is meant to span one cache line");

/* Size classes of the per-thread cache of released small blocks (chunk.cpp).
 * Under AddressSanitizer there is no cache and no rounding, so that overruns
 * and uses after release are still seen at the byte. */
#if defined(__SANITIZE_ADDRESS__)
#define KORVI_HPOOL_NO_CACHE 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KORVI_HPOOL_NO_CACHE 1
#endif
#endif
#ifdef KORVI_HPOOL_NO_CACHE
constexpr bool CACHE_ON = false;
#else
constexpr bool CACHE_ON = true;
#endif
/* Classes of 16 bytes, placed so that H + capacity is what the C library
 * hands out anyway for the sizes in the class. */
constexpr size_t CACHE_BINS = 8;
constexpr unsigned CACHE_DEPTH = 32;
constexpr size_t cache_bin(size_t size)
{
	return (size + 7) >> 4;
}
constexpr size_t bin_capacity(size_t bin)
{
	return bin * 16 + 8;
}
constexpr size_t CACHE_MAX = bin_capacity(CACHE_BINS - 1);

inline const char *const REFERENCE_MARKER = reinterpret_cast<const char *>(1);
inline const hpool_destructor DESTRUCTOR_RUNNING = reinterpret_cast<hpool_destructor>(intptr_t(-1));

extern unsigned magic;
extern void *null_context;

inline void *tc_ptr(const chunk *tc)
{
	return (char *)tc + H;
}
inline chunk *tc_raw(const void *ptr)
{
	return (chunk *)((char *)ptr - H);
}

[[noreturn]] void bad_magic(const chunk *tc);

/* Validated header of a user pointer. */
inline chunk *tc_from_ptr(const void *ptr)
{
	chunk *tc = tc_raw(ptr);
	if (__builtin_expect((tc->flags & ~(FLAG_LOOP | FLAG_POOL | FLAG_POOLMEM)) != magic, 0)) {
		bad_magic(tc);
	}
	return tc;
}

/* Walks back to the head of the sibling list: O(siblings). Nothing that
 * runs per allocation or per release of a plain chunk calls it. */
inline chunk *find_parent(const chunk *tc)
{
	uintptr_t l = tc->link;
	while (l != 0 && !(l & LINK_PARENT)) {
		l = ((const chunk *)l)->link;
	}
	return (chunk *)(l & ~LINK_PARENT);
}

inline reference_handle *chunk_refs(const chunk *tc)
{
	return tc->has_ext ? ((const chunk_ext *)tc->dtor)->refs : nullptr;
}

inline hpool_destructor chunk_destructor(const chunk *tc)
{
	return tc->has_ext ? ((const chunk_ext *)tc->dtor)->destructor : (hpool_destructor)tc->dtor;
}

inline void set_chunk_destructor(chunk *tc, hpool_destructor d)
{
	if (tc->has_ext) {
		((chunk_ext *)tc->dtor)->destructor = d;
	} else {
		tc->dtor = (void *)d;
	}
}

void log_msg(const char *fmt, ...) KORVI_PRINTF(1, 2);
/* Logs the reason, then calls the abort hook or abort(). */
[[noreturn]] void abort_msg(const char *reason);

/* Test hooks: forget the HPOOL_FREE_FILL lookup so that the next release
 * reads the environment again. */
void reset_free_fill_lookup();

} // namespace korvi::hpool

#endif
