// Transactions: changes collect in page-sized blocks in memory and reach the
// file only at commit, after the old contents of every part about to be
// overwritten (the dirty chunks of a block of the old file, or the whole
// block) are durable in the recovery area. A process that dies in a
// commit is repaired by the next opener or first data lock.
//
// This file holds the pages and their reads and writes, and the start and
// end of a transaction; the recovery area's setup and undo are in
// recovery_setup.cpp, prepare, commit and recovery in commit.cpp.
#include <algorithm>

#include <sys/mman.h>
#include <sys/stat.h>

#include "db/kvf/transaction.h"

using namespace korvi::kvf;

namespace korvi::kvf {



void (*commit_stage_hook)(commit_stage) = nullptr;
bool whole_page_reads = false;
bool eager_growth = false;
bool general_page_access = false;
fast_path_counts fast_paths;
bool originals_fail = false;

// Where the chunk of page 0 that holds the free list's head ends, when the
// recovery check is to read up to there: inside the chain heads, which
// every file holds, and the context's buffer; 0 otherwise.
uint32_t head_chunks_end(const kvf_context *db)
{
	uint32_t cs = (uint32_t)db->page_size / 64;
	if (whole_page_reads || db->methods != &io_methods || cs == 0) {
		return 0;
	}
	uint32_t end = (FREELIST_TOP / cs + 1) * cs;
	return end <= sizeof(db->head_seen) && end <= data_start(db) ? end : 0;
}

namespace {
void free_arrays(transaction *t);
} // namespace


constexpr size_t SLAB_SIZE = (size_t)2 << 20;
constexpr uint32_t SLABS_MAX = 16;
// Pages made from plain memory before the first block of them is.
constexpr uint32_t LOOSE_PAGES_FIRST = 64;

// One more block of page buffers, its pages all spare: 1; 0 when no more
// blocks are made (pages then come from malloc), -1 when there is no memory.
int add_slab(kvf_context *db, bool optional)
{
	KORVI_BOUND(db->page_size > 0); // open settles it so
	const size_t page = (size_t)db->page_size;
	uint32_t per;
	if (!korvi::narrow_to(SLAB_SIZE / page, &per) || db->slab_count == SLABS_MAX || per == 0 ||
	    SLAB_SIZE % page != 0) {
		return 0;
	}
	if (db->slabs == nullptr) {
		db->slabs = (uint8_t **)malloc(SLABS_MAX * sizeof(uint8_t *));
		db->slab_spares = (uint8_t **)malloc((size_t)SLABS_MAX * per * sizeof(uint8_t *));
		if (db->slabs == nullptr || db->slab_spares == nullptr) {
			free(db->slabs);
			free(db->slab_spares);
			db->slabs = db->slab_spares = nullptr;
			return -1;
		}
	}
	uint8_t *slab =
	        (uint8_t *)(optional ? aligned_alloc(SLAB_SIZE, SLAB_SIZE) : mem_aligned_alloc(SLAB_SIZE, SLAB_SIZE));
	if (slab == nullptr) {
		return -1;
	}
	madvise(slab, SLAB_SIZE, MADV_HUGEPAGE);
	db->slabs[db->slab_count++] = slab;
	for (uint32_t i = per; i > 0;) {
		i--;
		db->slab_spares[db->slab_spare_count++] = slab + (size_t)i * (size_t)db->page_size;
	}
	return 1;
}

bool in_slab(const kvf_context *db, const uint8_t *p)
{
	uintptr_t base = (uintptr_t)p & ~(uintptr_t)(SLAB_SIZE - 1);
	for (uint32_t i = 0; i < db->slab_count; i++) {
		if ((uintptr_t)db->slabs[i] == base) {
			return true;
		}
	}
	return false;
}

// page_get without a spare: a new block of buffers, or plain memory.
__attribute__((noinline)) uint8_t *page_make(kvf_context *db, bool optional)
{
	if (db->slab_count < SLABS_MAX && db->loose_pages >= LOOSE_PAGES_FIRST) {
		int r = add_slab(db, optional);
		if (r == 1) {
			return db->slab_spares[--db->slab_spare_count];
		}
		if (r == -1 && !optional) {
			return nullptr;
		}
	}
	KORVI_BOUND(db->page_size > 0); // open settles it so
	uint8_t *p = (uint8_t *)(optional ? malloc((size_t)db->page_size) : mem_alloc((size_t)db->page_size));
	if (p != nullptr && db->loose_pages < LOOSE_PAGES_FIRST) {
		db->loose_pages++;
	}
	return p;
}


// page_put past its common case.
__attribute__((noinline)) void page_keep(kvf_context *db, uint8_t *page)
{
	if (in_slab(db, page)) {
		db->slab_spares[db->slab_spare_count++] = page;
		return;
	}
	if (db->spare_pages == nullptr) {
		db->spare_pages = (uint8_t **)malloc(SPARE_PAGES_MAX * sizeof(uint8_t *));
	}
	if (db->spare_pages == nullptr || db->spare_count == SPARE_PAGES_MAX) {
		free(page);
		return;
	}
	db->spare_pages[db->spare_count++] = page;
}



void drop_spare_pages(kvf_context *db)
{
	if (db->kept_transaction != nullptr) {
		free_arrays(db->kept_transaction);
		free(db->kept_transaction);
		db->kept_transaction = nullptr;
	}
	for (uint32_t i = 0; i < db->spare_count; i++) {
		free(db->spare_pages[i]);
	}
	free(db->spare_pages);
	db->spare_pages = nullptr;
	db->spare_count = 0;
	for (uint32_t i = 0; i < db->slab_count; i++) {
		free(db->slabs[i]);
	}
	free(db->slabs);
	free(db->slab_spares);
	db->slabs = db->slab_spares = nullptr;
	db->slab_count = db->slab_spare_count = 0;
	db->loose_pages = 0;
}

void transaction_spoil(kvf_context *db, KVF_ERROR why)
{
	if (db->transaction->transaction_error == 0) {
		db->transaction->transaction_error = why != KVF_SUCCESS ? why : KVF_ERR_IO;
	}
}

bool transaction_active(const kvf_context *db)
{
	return db->transaction != nullptr;
}

namespace {

uint8_t *cached_page(const transaction *t, uint32_t blk)
{
	return blk < t->read_cache_len ? t->read_cache[blk] : nullptr;
}

// The page leaves the read cache (to become a written page): its data, or
// null when it was not there (always for page 0, whose header words may
// have changed in the file since it was cached: it is read afresh).
inline uint8_t *take_cached_page(kvf_context *db, transaction *t, uint32_t blk)
{
	uint8_t *d = cached_page(t, blk);
	if (d != nullptr) {
		t->read_cache[blk] = nullptr;
		t->read_cached--;
		t->missing[blk] = t->cache_missing[blk];
		t->cache_missing[blk] = 0;
		if (blk == 0) {
			t->missing[blk] = 0;
			page_put(db, d);
			d = nullptr;
		}
	}
	return d;
}

bool in_transaction(const transaction *t, uint32_t blk)
{
	return (blk < t->num_blocks && t->blocks[blk] != nullptr) || cached_page(t, blk) != nullptr;
}


// The last block's length grows to take in the file up to end (it never
// shrinks).
void last_block_reaches(transaction *t, kvf_off_t end)
{
	kvf_off_t start = (t->num_blocks - 1) * t->block_size;
	if (end > start) {
		kvf_off_t len = end - start < t->block_size ? end - start : t->block_size;
		if (len > t->last_block_size) {
			t->last_block_size = len;
		}
	}
}


// Whether the transaction has touched few pages (read or written) so far:
// it then reads the chunks a lookup asks for rather than whole pages, and
// chain heads a page at a time, so that a few stores read a chunk of each
// chain head.
inline bool few_pages(const transaction *t)
{
	return t->read_cached + t->num_touched < FEW_PAGES;
}

} // namespace

// Reads in from the file the chunks of [lo, hi) of page blk (a block or a
// cached page, whose mask of missing chunks *missing is) that are not
// there yet: one read per run of them. False when a read failed.
bool fill_missing(kvf_context *db, transaction *t, uint32_t blk, uint8_t *page, uint64_t *missing, kvf_off_t lo,
                  kvf_off_t hi)
{
	if (*missing == 0 || hi <= lo) {
		return true;
	}
	uint64_t need = *missing & chunk_mask(t, lo, hi);
	if (need == 0) {
		return true;
	}
	uint32_t cs = chunk_size(t);
	if (need != *missing && !few_pages(t)) {
		// A transaction of many pages comes back to the rest of the
		// block: all of it in one read, the chunks it holds already
		// kept.
		uint64_t all = *missing;
		uint32_t c = (uint32_t)__builtin_ctzll(all), e = 63 - (uint32_t)__builtin_clzll(all);
		uint64_t span = chunks_between(c, e);
		uint8_t *scratch = span == all ? page : page_get(db, true);
		if (scratch != nullptr) {
			bool ok = t->io_methods->read(db, blk * t->block_size + c * cs, scratch + c * cs, (e - c + 1) * cs,
			                              0) == 0;
			if (ok && scratch != page) {
				bit_runs(all, [&](uint32_t a, uint32_t b) {
					memcpy(page + a * cs, scratch + a * cs, (size_t)(b - a + 1) * cs);
					return true;
				});
			}
			if (scratch != page) {
				page_put(db, scratch);
			}
			if (ok) {
				*missing = 0;
			}
			return ok;
		}
	}
	bool ok = bit_runs(need, [&](uint32_t c, uint32_t e) {
		return t->io_methods->read(db, blk * t->block_size + c * cs, page + c * cs, (e - c + 1) * cs, 0) == 0;
	});
	if (ok) {
		*missing &= ~need;
	}
	return ok;
}

namespace {


// The per-page arrays (blocks, dirty, missing, the read cache and its
// missing chunks, the kept originals) are indexed by page number, so a page
// near the end of a large file wants an entry as far in. Each is reserved
// whole, for every page a 32-bit offset reaches, as anonymous memory that
// the kernel backs with a page only where an entry is written: a
// transaction pays for the entries of the pages it touches, not for the
// file's size. (Grown by realloc and cleared up to the page touched, they
// cost 48 bytes for every page of the file; past 1 GiB they were not kept
// between transactions, and each paid 11 ms for them.) False without the
// address space; arr as it was.
template <typename T>
bool reserve_pages(const transaction *t, T *&arr)
{
	static_assert(sizeof(T) == sizeof(uint64_t), "one size for every per-page array");
	if (arr != nullptr) {
		return true;
	}
	void *p = mmap(nullptr, page_array_bytes(t), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
	               -1, 0);
	if (p == MAP_FAILED) {
		return false;
	}
	arr = (T *)p;
	return true;
}

template <typename T>
void unreserve_pages(const transaction *t, T *&arr)
{
	if (arr != nullptr) {
		munmap((void *)arr, page_array_bytes(t));
		arr = nullptr;
	}
}

// Room for extra more entries in a list of page numbers; false without
// memory (optional: plain realloc, its lack no failure to report).
bool list_reserve(uint32_t **list, uint32_t n, uint32_t *cap, uint32_t extra, bool optional)
{
	if (n + extra <= *cap) {
		return true;
	}
	uint32_t c = *cap != 0 ? 2 * *cap : 64;
	if (c < n + extra) {
		c = n + extra;
	}
	size_t bytes = (size_t)c * sizeof(uint32_t);
	uint32_t *l = (uint32_t *)(optional ? realloc(*list, bytes) : mem_realloc(*list, bytes));
	if (l == nullptr) {
		return false;
	}
	*list = l;
	*cap = c;
	return true;
}

// Block blk was given a page (room made by list_reserve).
void note_touched(transaction *t, uint32_t blk)
{
	t->pages_used++;
	if (t->num_touched != 0 && t->touched[t->num_touched - 1] > blk) {
		t->touched_sorted = false;
	}
	t->touched[t->num_touched++] = blk;
}

} // namespace

// The blocks given a page, in ascending order.
const uint32_t *sorted_touched(transaction *t)
{
	if (!t->touched_sorted) {
		std::sort(t->touched, t->touched + t->num_touched);
		t->touched_sorted = true;
	}
	return t->touched;
}

namespace {


// Entries of the read cache for every whole page of the file as the
// transaction started (blk among them). Plain malloc: a page that cannot
// be had is read directly instead (false).
bool cache_room(transaction *t, uint32_t blk)
{
	if (blk < t->read_cache_len) {
		return true;
	}
	uint32_t len = (uint32_t)(t->old_map_size / t->block_size);
	if (blk >= len) {
		return false; // past the file as the transaction found it: not a page the cache keeps
	}
	if (!reserve_pages(t, t->read_cache) || !reserve_pages(t, t->cache_missing)) {
		return false;
	}
	// The entries past the old length are zero: never written, or
	// cleared when their page left the cache.
	t->read_cache_len = len;
	return true;
}

// The first chunks of page 0, as the recovery check read them under the
// transaction's locks (db->head_seen), put in the read cache: the free
// list's head and the first chain heads then cost no read of their own.
// Nothing when they were not read or the page is not one the cache keeps.
void cache_head_chunks(kvf_context *db, transaction *t)
{
	uint32_t len = db->head_seen_len;
	db->head_seen_len = 0;
	if (len == 0 || chunk_size(t) == 0 || len % chunk_size(t) != 0 || t->old_map_size < t->block_size ||
	    t->read_cached != 0 || !cache_room(t, 0)) {
		return;
	}
	uint8_t *page = page_get(db, true);
	if (page == nullptr) {
		return;
	}
	if (!list_reserve(&t->cached_list, t->num_cached_list, &t->cached_list_cap, 1, true)) {
		page_put(db, page);
		return;
	}
	memcpy(page, db->head_seen, len);
	t->read_cache[0] = page;
	t->cache_missing[0] = ~chunk_mask(t, 0, len);
	t->cached_list[t->num_cached_list++] = 0;
	t->read_cached++;
}

// A whole page of the file as the transaction started, read into the
// cache; null when it is not worth it or not possible.
uint8_t *cache_page(kvf_context *db, transaction *t, uint32_t blk, kvf_off_t lo, kvf_off_t hi)
{
	if (t->read_cached == READ_CACHE_MAX || (uint64_t)(blk + 1) * t->block_size > t->old_map_size) {
		return nullptr;
	}
	if (!cache_room(t, blk)) {
		return nullptr;
	}
	// The chain heads of a big table are read a run of pages at a time:
	// lookups scatter over all of them, and in a transaction of many most
	// pages of the run are asked for before it ends. The run grows with the
	// pages the transaction has read, and once it has touched many, with
	// those it wrote too (a page looked up is mostly written soon after,
	// and leaves the cache then): one of a few stores reads a chunk or a
	// page per store, not sixteen.
	const bool few = few_pages(t);
	const uint32_t seen = few ? t->read_cached : t->read_cached + t->num_touched;
	uint32_t n = 1;
	uint32_t run = 1 + seen / 4 < HEAD_RUN_PAGES ? 1 + seen / 4 : HEAD_RUN_PAGES;
	if (blk != 0 && t->io_methods == &io_methods && !whole_page_reads) {
		while (n < run && (uint64_t)(blk + n + 1) * t->block_size <= data_start(db) &&
		       (uint64_t)(blk + n + 1) * t->block_size <= t->old_map_size &&
		       t->read_cached + n < READ_CACHE_MAX && blk + n < t->read_cache_len &&
		       !in_transaction(t, blk + n)) {
			n++;
		}
	}
	uint8_t *pages[HEAD_RUN_PAGES];
	struct iovec v[HEAD_RUN_PAGES];
	uint32_t got = 0;
	for (; got < n; got++) {
		pages[got] = page_get(db, true);
		if (pages[got] == nullptr) {
			break;
		}
		v[got].iov_base = pages[got];
		v[got].iov_len = t->block_size;
	}
	// A page alone is read in the chunks asked for; the rest only if asked
	// for later (cache_hit). Not once the transaction has touched many
	// pages: its later lookups come back to the rest, and at commit a
	// block read in part goes out alone, not with its neighbours.
	uint64_t part = 0;
	if (got == 1 && few && !whole_page_reads && t->io_methods == &io_methods && chunk_size(t) != 0 && hi > lo) {
		part = chunk_mask(t, lo, hi);
	}
	int ret;
	if (got == 0 || !list_reserve(&t->cached_list, t->num_cached_list, &t->cached_list_cap, got, true)) {
		ret = -1;
	} else if (part != 0 && part != ALL_CHUNKS) {
		uint32_t cs = chunk_size(t), c = (uint32_t)__builtin_ctzll(part), e = 63 - (uint32_t)__builtin_clzll(part);
		ret = t->io_methods->read(db, blk * t->block_size + c * cs, pages[0] + c * cs, (e - c + 1) * cs, 0);
	} else if (got == 1) {
		part = 0;
		ret = t->io_methods->read(db, blk * t->block_size, pages[0], t->block_size, 0);
	} else {
		KORVI_BOUND(got <= HEAD_RUN_PAGES); // no more pages than the run asked for
		ret = read_gather(db, blk * t->block_size, v, (int)got, got * t->block_size);
	}
	if (ret != 0) {
		for (uint32_t i = 0; i < got; i++) {
			page_put(db, pages[i]);
		}
		return nullptr;
	}
	for (uint32_t i = 0; i < got; i++) {
		t->read_cache[blk + i] = pages[i];
		t->cache_missing[blk + i] = 0;
		t->cached_list[t->num_cached_list++] = blk + i;
	}
	t->cache_missing[blk] = part != 0 ? ~part : 0;
	t->read_cached += got;
	return pages[0];
}

// A cached page asked for [lo, hi): the page once what is asked for is
// there (the rest of a page read in part is read in whole, over the part
// read before: a cached page holds only the file's bytes); null when that
// read failed.
uint8_t *cache_hit(kvf_context *db, transaction *t, uint32_t blk, kvf_off_t lo, kvf_off_t hi)
{
	uint8_t *page = t->read_cache[blk];
	if (t->cache_missing[blk] == 0 || (t->cache_missing[blk] & chunk_mask(t, lo, hi)) == 0) {
		return page;
	}
	if (t->io_methods->read(db, blk * t->block_size, page, t->block_size, 0) != 0) {
		return nullptr;
	}
	t->cache_missing[blk] = 0;
	return page;
}

// A copy of a page about to be written for the first time, as the file
// holds it (len bytes; none for a block tracked by chunks, which copies its
// chunks as they turn dirty); without memory for it the recovery data
// reads the file.
inline void keep_original(kvf_context *db, transaction *t, uint32_t blk, kvf_off_t len)
{
	if (blk == 0) {
		return; // its header words are written directly while preparing
	}
	if (t->no_originals) {
		return;
	}
	if (blk >= t->num_originals) {
		if (!reserve_pages(t, t->originals)) {
			return;
		}
		t->num_originals = page_array_len(t);
	}
	uint8_t *o = originals_fail ? nullptr : page_get(db, true);
	if (o != nullptr && len != 0) {
		memcpy(o, t->blocks[blk], len);
	}
	t->originals[blk] = o;
}


// Marks the chunks want of a block dirty (those of a write: chunk_mask),
// keeping the file's bytes of each chunk that turns dirty.
__attribute__((always_inline)) inline void mark_dirty(transaction *t, uint32_t blk, uint64_t want)
{
	uint64_t d = t->dirty[blk];
	if (d == ALL_CHUNKS) {
		return;
	}
	uint32_t cs = chunk_size(t);
	uint64_t fresh = want & ~d;
	if (fresh == 0) {
		return;
	}
	uint8_t *o = blk < t->num_originals ? t->originals[blk] : nullptr;
	if (o != nullptr) {
		// Mostly one run of chunks (a write inside one chunk or a few):
		// copied at once, without the walk over runs.
		if (!general_page_access && one_run(fresh)) {
			const uint32_t c = (uint32_t)__builtin_ctzll(fresh), e = 63 - (uint32_t)__builtin_clzll(fresh);
			memcpy(o + c * cs, t->blocks[blk] + c * cs, (size_t)(e - c + 1) * cs);
		} else {
			bit_runs(fresh, [&](uint32_t a, uint32_t b) {
				memcpy(o + a * cs, t->blocks[blk] + a * cs, (size_t)(b - a + 1) * cs);
				return true;
			});
		}
	}
	t->dirty[blk] = d | want;
}

// Page blk was first met by a write and read from below it: a write there
// that finds chunks not read in reads the rest below at once.
void note_carved(transaction *t, uint32_t blk)
{
	if (t->num_carved < transaction::CARVED_MAX) {
		t->carved[t->num_carved++] = blk;
	}
}

bool is_carved(const transaction *t, uint32_t blk)
{
	for (int i = 0; i < t->num_carved; i++) {
		if (t->carved[i] == blk) {
			return true;
		}
	}
	return false;
}

// Where the first read of page blk, met first by a write of [in_blk, end),
// begins: as far below in_blk as the handle's last transaction carved and
// a margin, less what this one has carved so far (the record being written
// among it; the page's start when nothing was learnt yet). When that
// reaches below the page, the end of the page below comes in the same
// read, into the read cache (*below, *below_len bytes), if the transaction
// has not met that page: the records carved next lie there, and two fills
// of neighbouring pages cost one call. A guess short of what is carved
// costs one more read of the page (transaction_write); one too long, bytes
// read for nothing.
kvf_off_t carve_from(kvf_context *db, transaction *t, uint32_t blk, kvf_off_t in_blk, kvf_off_t end, uint8_t **below,
                     kvf_off_t *below_len)
{
	*below = nullptr;
	*below_len = 0;
	if (db->carve_extent == 0) {
		return 0;
	}
	// A quarter more: records of one kind differ a little in size, and a
	// guess a few bytes short costs a read of its own.
	const uint64_t done = db->carved - t->carved_before, guess = db->carve_extent + db->carve_extent / 4;
	// carve_extent is at most block_size (set so at commit): the guess is a block and a quarter
	const uint64_t ahead = guess > done ? guess - done : 0;
	KORVI_BOUND(ahead <= UINT32_MAX);
	const kvf_off_t want = (kvf_off_t)ahead + (end - in_blk);
	if (want <= end) {
		return ((end - want) >> chunk_shift(t)) << chunk_shift(t);
	}
	kvf_off_t rest = want - end;
	rest = ((rest + chunk_size(t) - 1) >> chunk_shift(t)) << chunk_shift(t);
	if (rest > t->block_size) {
		rest = t->block_size;
	}
	uint32_t b = blk - 1;
	if (b == 0 || in_transaction(t, b) || t->read_cached == READ_CACHE_MAX || !cache_room(t, b) ||
	    !list_reserve(&t->cached_list, t->num_cached_list, &t->cached_list_cap, 1, true)) {
		return 0;
	}
	*below = page_get(db, true);
	*below_len = *below != nullptr ? rest : 0;
	return 0;
}

// memcpy of the lengths the store path moves most (a word, a record
// header) as moves of a known size, not a call.
__attribute__((always_inline)) inline void copy_bytes(void *dst, const void *src, size_t n)
{
	if (n == 4) {
		memcpy(dst, src, 4);
	} else if (n == REC_SIZE) {
		memcpy(dst, src, REC_SIZE);
	} else {
		memcpy(dst, src, n);
	}
}

// Page blk when it holds [lo, hi) (inside the page) already, with no read
// to make: a written block within its length, on chunks read in, or a
// cached page with those chunks (not the header words of page 0, which go
// to the file); null otherwise.
inline const uint8_t *held_page(const transaction *t, uint32_t blk, kvf_off_t lo, kvf_off_t hi)
{
	if (blk < t->num_blocks && t->blocks[blk] != nullptr) {
		return (blk != t->num_blocks - 1 || hi <= t->last_block_size) &&
		                       (t->missing[blk] & chunk_mask(t, lo, hi)) == 0
		               ? t->blocks[blk]
		               : nullptr;
	}
	if (blk < t->read_cache_len && t->read_cache[blk] != nullptr && (blk != 0 || lo >= HEADER_SIZE) &&
	    (t->cache_missing[blk] & chunk_mask(t, lo, hi)) == 0) {
		return t->read_cache[blk];
	}
	return nullptr;
}

__attribute__((cold, noinline)) int read_failed(kvf_context *db, kvf_off_t off, kvf_off_t len)
{
	KVF_LOG(db, KVF_DEBUG_FATAL, "transaction_read: failed at off=%u len=%u\n", off, len);
	db->ecode = KVF_ERR_IO;
	transaction_spoil(db, KVF_ERR_IO);
	return -1;
}

// A page of the file the transaction has not met, in a transaction of few
// pages (a chain head's), read into the cache by the chunks of [in_blk,
// in_blk + len) alone (part, not all of the page), as cache_page reads a
// page of a run of one (its run grows by a page for every four cached),
// without its decisions. 1 when there is no page for it: the caller takes
// the general path.
inline int read_unmet(kvf_context *db, transaction *t, uint32_t blk, kvf_off_t in_blk, void *buf, kvf_off_t len,
                      uint64_t part, int cv)
{
	uint8_t *fresh = page_get(db, true);
	if (fresh == nullptr) {
		return 1;
	}
	const uint32_t cs = chunk_size(t), c = (uint32_t)__builtin_ctzll(part),
	               e = 63 - (uint32_t)__builtin_clzll(part);
	if (t->io_methods->read(db, blk * t->block_size + c * cs, fresh + c * cs, (e - c + 1) * cs, 0) != 0) {
		// As when cache_page fails: the bytes asked for straight from
		// the file.
		page_put(db, fresh);
		if (t->io_methods->read(db, blk * t->block_size + in_blk, buf, len, 0) != 0) {
			return read_failed(db, blk * t->block_size + in_blk, len);
		}
	} else {
		t->read_cache[blk] = fresh;
		t->cache_missing[blk] = ~part;
		t->cached_list[t->num_cached_list++] = blk;
		t->read_cached++;
		copy_bytes(buf, fresh + in_blk, len);
	}
	if (cv) {
		kvf_convert(buf, len);
	}
	return 0;
}

// transaction_read past its short cuts: page by page.
__attribute__((noinline)) int read_general(kvf_context *db, kvf_off_t off, void *buf, kvf_off_t len, int cv)
{
	transaction *t = db->transaction;
	uint8_t *out = (uint8_t *)buf;
	kvf_off_t o = off, l = len;
	while (l > 0) {
		uint32_t blk = block_of(t, o);
		kvf_off_t in_blk = in_block(t, o);
		kvf_off_t piece = t->block_size - in_blk;
		if (piece > l) {
			piece = l;
		}
		if (blk >= t->num_blocks || t->blocks[blk] == nullptr) {
			if (o >= t->old_map_size && (uint64_t)o + piece <= db->map_size) {
				// Grown by this transaction and not written: filler.
				memset(out, PAD_BYTE, piece);
				goto next;
			}
			// Small reads only: a large value is read in one go.
			bool small = len <= 2 * t->block_size && (blk != 0 || in_blk >= HEADER_SIZE) && db->span_walks == 0;
			uint8_t *page = small ? cached_page(t, blk) : nullptr;
			if (page != nullptr && (page = cache_hit(db, t, blk, in_blk, in_blk + piece)) == nullptr) {
				goto fail;
			}
			if (page == nullptr && small) {
				page = cache_page(db, t, blk, in_blk, in_blk + piece);
			}
			if (page != nullptr) {
				memcpy(out, page + in_blk, piece);
				goto next;
			}
			// One read for the whole run of blocks the transaction has
			// not touched.
			while (piece < l && (uint64_t)o + piece <= UINT32_MAX && !in_transaction(t, block_of(t, o + piece))) {
				piece += l - piece < t->block_size ? l - piece : t->block_size;
			}
			if (o < t->old_map_size && (uint64_t)o + piece > t->old_map_size) {
				piece = t->old_map_size - o; // the rest is grown space
			}
			if (t->io_methods->read(db, o, out, piece, 0) != 0) {
				goto fail;
			}
		} else {
			if (blk == t->num_blocks - 1 && in_blk + piece > t->last_block_size) {
				goto fail;
			}
			// Mostly all there already (a read across two written
			// pages): no call to find that out.
			if ((general_page_access || (t->missing[blk] & chunk_mask(t, in_blk, in_blk + piece)) != 0) &&
			    !fill_missing(db, t, blk, t->blocks[blk], &t->missing[blk], in_blk, in_blk + piece)) {
				goto fail;
			}
			memcpy(out, t->blocks[blk] + in_blk, piece);
		}
	next:
		o += piece;
		out += piece;
		l -= piece;
	}
	if (cv) {
		kvf_convert(buf, len);
	}
	return 0;
fail:
	return read_failed(db, off, len);
}

// transaction_read of what no page holds yet: a chain head's chunk of a
// page not met (read_unmet), else page by page. Out of line, so that a read
// of a page held is a short function.
__attribute__((noinline)) int read_slow(kvf_context *db, kvf_off_t off, void *buf, kvf_off_t len, int cv)
{
	transaction *t = db->transaction;
	const uint32_t blk = block_of(t, off);
	const kvf_off_t in_blk = in_block(t, off);
	if (len != 0 && len <= t->block_size - in_blk && !general_page_access && blk != 0 && blk < t->read_cache_len &&
	    t->read_cache[blk] == nullptr && (blk >= t->num_blocks || t->blocks[blk] == nullptr) &&
	    (uint64_t)(blk + 1) * t->block_size <= t->old_map_size && t->read_cached < 4 && few_pages(t) &&
	    db->span_walks == 0 &&
	    t->io_methods == &io_methods && !whole_page_reads && t->num_cached_list < t->cached_list_cap) {
		const uint64_t part = chunk_mask(t, in_blk, in_blk + len);
		int r = part != ALL_CHUNKS ? read_unmet(db, t, blk, in_blk, buf, len, part, cv) : 1;
		if (r != 1) {
			return r;
		}
	}
	return read_general(db, off, buf, len, cv);
}

// The transaction's own pages first, the read cache, then the file through
// the saved table. A failure (KVF_ERR_IO) also marks the transaction failed:
// its commit will cancel.
int transaction_read(kvf_context *db, kvf_off_t off, void *buf, kvf_off_t len, int cv)
{
	transaction *t = db->transaction;
	// Most reads are of a few words of one page the transaction holds
	// there already, or of a free entry's header window, which often
	// reaches into the page below: one or two pages held, no read.
	if (len != 0 && len <= t->block_size && !general_page_access) {
		const uint32_t blk = block_of(t, off);
		const kvf_off_t in_blk = in_block(t, off);
		const kvf_off_t first = len <= t->block_size - in_blk ? len : t->block_size - in_blk;
		KORVI_BOUND(first <= len);
		const uint8_t *page = held_page(t, blk, in_blk, in_blk + first);
		if (page != nullptr) {
			const uint8_t *next = first == len ? nullptr : held_page(t, blk + 1, 0, len - first);
			if (first == len || next != nullptr) {
				copy_bytes(buf, page + in_blk, first);
				if (next != nullptr) {
					memcpy((uint8_t *)buf + first, next, len - first);
				}
				if (cv) {
					kvf_convert(buf, len);
				}
				return 0;
			}
		}
	}
	return read_slow(db, off, buf, len, cv);
}

__attribute__((cold, noinline)) int write_refused(kvf_context *db)
{
	db->ecode = KVF_ERR_EINVAL;
	KVF_LOG(db, KVF_DEBUG_FATAL, "transaction_write: transaction already prepared, write not allowed\n");
	transaction_spoil(db, KVF_ERR_EINVAL);
	return -1;
}

__attribute__((cold, noinline)) int write_failed(kvf_context *db, kvf_off_t off, kvf_off_t len)
{
	KVF_LOG(db, KVF_DEBUG_FATAL, "transaction_write: failed at off=%u len=%u\n", off, len);
	transaction_spoil(db, db->ecode);
	return -1;
}

// transaction_write past its short cuts: page by page.
__attribute__((noinline)) int write_general(kvf_context *db, kvf_off_t off, const void *buf, kvf_off_t len)
{
	transaction *t = db->transaction;
	if (t->prepared) {
		return write_refused(db);
	}
	if (t->hash_heads != nullptr) {
		// Keep the copy of the heads equal to what a read would give.
		uint64_t lo = off, hi = (uint64_t)off + len, top = FREELIST_TOP + 4 * ((uint64_t)db->hash_size + 1);
		if (lo < FREELIST_TOP) {
			lo = FREELIST_TOP;
		}
		if (hi > top) {
			hi = top;
		}
		if (lo < hi) {
			uint8_t *dst = (uint8_t *)t->hash_heads + (lo - FREELIST_TOP);
			if (buf) {
				memcpy(dst, (const uint8_t *)buf + (lo - off), hi - lo);
			} else {
				memset(dst, 0, hi - lo);
			}
		}
	}
	if ((uint64_t)off + len > UINT32_MAX) {
		db->ecode = KVF_ERR_IO;
		goto fail;
	}
	{
		const uint8_t *in = (const uint8_t *)buf;
		kvf_off_t o = off, l = len;
		while (l > 0) {
			uint32_t blk = block_of(t, o);
			kvf_off_t in_blk = in_block(t, o);
			kvf_off_t piece = t->block_size - in_blk;
			if (piece > l) {
				piece = l;
			}
			if (t->blocks_cap <= blk) {
				if (!reserve_pages(t, t->blocks) || !reserve_pages(t, t->dirty) ||
				    !reserve_pages(t, t->missing)) {
					db->ecode = KVF_ERR_OOM;
					goto fail;
				}
				t->blocks_cap = page_array_len(t);
			}
			if (t->num_blocks <= blk) {
				t->num_blocks = blk + 1;
				t->last_block_size = 0;
			}
			KORVI_ASSERT(blk < t->num_blocks);
			if (t->blocks[blk] == nullptr &&
			    !list_reserve(&t->touched, t->num_touched, &t->touched_cap, 1, false)) {
				db->ecode = KVF_ERR_OOM;
				goto fail;
			}
			if (t->blocks[blk] != nullptr) {
				// written before
			} else if ((t->blocks[blk] = take_cached_page(db, t, blk)) != nullptr) {
				// read before: a whole page below the old end of file
				if (blk == t->num_blocks - 1) {
					t->last_block_size = t->block_size;
				}
				t->dirty[blk] = 0;
				keep_original(db, t, blk, 0);
				note_touched(t, blk);
				if (blk == t->ahead) {
					note_carved(t, blk);
					t->ahead = 0;
				}
			} else {
				t->blocks[blk] = page_get(db);
				if (t->blocks[blk] == nullptr) {
					db->ecode = KVF_ERR_OOM;
					goto fail;
				}
				t->dirty[blk] = ALL_CHUNKS;
				kvf_off_t start = blk * t->block_size;
				if (start >= t->old_map_size) {
					// Space this transaction grew the file by: the
					// filler the commit's growth leaves there until
					// written, as transaction_read gives it.
					memset(t->blocks[blk], PAD_BYTE, t->block_size);
				} else {
					kvf_off_t len2 = t->block_size;
					if ((uint64_t)start + len2 > t->old_map_size) {
						len2 = t->old_map_size - start;
					}
					// Read whole: the records carved one after another
					// from a free entry's end fill a page in a row.
					// Carving goes down from the entry's end, so a
					// transaction of few pages reads the page only up to
					// the end of this first write, and from as far below
					// it as the next records will likely reach
					// (carve_from): what lies above is mostly never asked
					// for (read when it is).
					bool whole = blk == 0 || len2 != t->block_size || chunk_size(t) == 0;
					kvf_off_t from = 0, upto = len2, below_len = 0;
					uint8_t *below = nullptr;
					const bool carve =
					        !whole && few_pages(t) && t->io_methods == &io_methods && !whole_page_reads;
					if (carve) {
						upto = (((in_blk + piece - 1) >> chunk_shift(t)) + 1) << chunk_shift(t);
						from = carve_from(db, t, blk, in_blk, in_blk + piece, &below, &below_len);
					}
					KORVI_BOUND(len2 <= t->block_size); // only ever cut to the file's end
					memset(t->blocks[blk] + len2, PAD_BYTE, t->block_size - len2);
					int r;
					if (below != nullptr) {
						struct iovec v[2] = {{below + t->block_size - below_len, below_len},
						                     {t->blocks[blk], upto}};
						r = read_gather(db, start - below_len, v, 2, below_len + upto);
					} else {
						r = t->io_methods->read(db, start + from, t->blocks[blk] + from, upto - from,
						                        0);
					}
					if (r != 0) {
						page_put(db, below);
						page_put(db, t->blocks[blk]);
						t->blocks[blk] = nullptr;
						db->ecode = KVF_ERR_IO;
						goto fail;
					}
					if (below != nullptr) {
						t->read_cache[blk - 1] = below;
						t->cache_missing[blk - 1] =
						        ~chunk_mask(t, t->block_size - below_len, t->block_size);
						t->cached_list[t->num_cached_list++] = blk - 1;
						t->read_cached++;
						t->ahead = blk - 1;
					}
					if (carve) {
						note_carved(t, blk);
					}
					if (blk == t->num_blocks - 1) {
						t->last_block_size = len2;
					}
					// Block 0 is read afresh for the recovery data; a
					// block cut by the old end of file is kept whole.
					//
					// This copy of block 0 goes back to the file whole
					// at commit, header words included: sound only
					// because no other process can change those words
					// from now until then. The one another process may
					// change is the sequence number, and every such
					// increment is made under a chain write lock (store,
					// append, delete; the sequence lock is taken inside
					// it) or the whole-database write lock (wipe). Both
					// lie inside this transaction's all-record lock,
					// read-locked from FREELIST_TOP to the end of the
					// file since the start and write-locked through the
					// commit, so each such increment comes before the
					// start or after the commit. Another process's
					// transaction, whose increments reach the file at
					// its commit, cannot start while this one holds the
					// transaction lock. The open of a second handle
					// of the file in this process is refused, and the
					// unlocked kvf_increment_seqnum_nonblock is for a
					// caller holding one of these locks.
					t->dirty[blk] = whole ? ALL_CHUNKS : 0;
					t->missing[blk] =
					        from == 0 && upto == len2 ? 0 : ~chunk_mask(t, from, upto);
					keep_original(db, t, blk, whole ? len2 : 0);
				}
				if (blk == t->num_blocks - 1 && (uint64_t)start + t->block_size > t->old_map_size) {
					last_block_reaches(t, db->map_size); // grown space ends where the file does
				}
				note_touched(t, blk);
			}
			// The chunks written in must be there first: their bytes
			// are the recovery data, and a chunk written in part keeps
			// the rest. Of a page carved further than guessed, the rest
			// down to its start comes at once: the carving goes on below.
			{
				const bool carved = is_carved(t, blk);
				if (!fill_missing(db, t, blk, t->blocks[blk], &t->missing[blk],
				                  carved && lacks_chunks(t, blk, in_blk, in_blk + piece) ? 0 : in_blk,
				                  in_blk + piece)) {
					db->ecode = KVF_ERR_IO;
					goto fail;
				}
			}
			mark_dirty(t, blk, chunk_mask(t, in_blk, in_blk + piece));
			if (in) {
				memcpy(t->blocks[blk] + in_blk, in, piece);
				in += piece;
			} else {
				memset(t->blocks[blk] + in_blk, 0, piece);
			}
			if (blk == t->num_blocks - 1 && in_blk + piece > t->last_block_size) {
				t->last_block_size = in_blk + piece;
			}
			o += piece;
			l -= piece;
		}
	}
	return 0;
fail:
	return write_failed(db, off, len);
}

// Into the transaction's pages only (buf null: zeros), each page read in
// from the file the first time it is written below the old end; the file is
// not touched. Refused once the commit is prepared. A failure (KVF_ERR_OOM,
// KVF_ERR_IO) marks the transaction failed; pages already changed stay.
int transaction_write(kvf_context *db, kvf_off_t off, const void *buf, kvf_off_t len)
{
	transaction *t = db->transaction;
	// The short cuts are for writes inside one page, and not while a
	// traversal's copy of the chain heads is to be kept equal.
	if (!t->prepared && t->hash_heads == nullptr && len != 0 && (uint64_t)off + len <= UINT32_MAX &&
	    len <= t->block_size - in_block(t, off) && !general_page_access) {
		// Most writes land inside one block written before, on chunks
		// already read in: no page to make or fill.
		const uint32_t blk = block_of(t, off);
		const kvf_off_t in_blk = in_block(t, off);
		const uint64_t want = chunk_mask(t, in_blk, in_blk + len);
		if (blk < t->num_blocks && t->blocks[blk] != nullptr && (t->missing[blk] & want) == 0) {
			mark_dirty(t, blk, want);
			if (buf) {
				copy_bytes(t->blocks[blk] + in_blk, buf, len);
			} else {
				memset(t->blocks[blk] + in_blk, 0, len);
			}
			if (blk == t->num_blocks - 1 && in_blk + len > t->last_block_size) {
				t->last_block_size = in_blk + len;
			}
			return 0;
		}
		// The first write to a page the read cache holds with the chunks
		// written (a chain head looked up just before): the page becomes
		// the block as it is, with the chunks' old bytes kept, as below
		// but without its decisions for pages read in, carved or grown.
		if (blk != 0 && blk < t->blocks_cap && blk < t->read_cache_len && blk < t->num_originals &&
		    t->num_touched < t->touched_cap && t->blocks[blk] == nullptr && t->read_cache[blk] != nullptr) {
			if ((t->cache_missing[blk] & want) == 0) {
				uint8_t *page = take_cached_page(db, t, blk);
				t->blocks[blk] = page;
				if (t->num_blocks <= blk + 1) {
					t->num_blocks = blk + 1;
					t->last_block_size = t->block_size;
				}
				keep_original(db, t, blk, 0);
				t->dirty[blk] = 0;
				mark_dirty(t, blk, want);
				note_touched(t, blk);
				if (blk == t->ahead) {
					note_carved(t, blk);
					t->ahead = 0;
				}
				if (buf) {
					copy_bytes(page + in_blk, buf, len);
				} else {
					memset(page + in_blk, 0, len);
				}
				return 0;
			}
		}
	}
	return write_general(db, off, buf, len);
}

} // namespace

// Keeps the transaction's copy of pages written directly (recovery head,
// data and magic) equal to the file.
void transaction_write_existing(kvf_context *db, kvf_off_t off, const void *buf, kvf_off_t len)
{
	transaction *t = db->transaction;
	const uint8_t *in = (const uint8_t *)buf;
	while (len > 0) {
		uint32_t blk = block_of(t, off);
		kvf_off_t in_blk = in_block(t, off);
		kvf_off_t piece = t->block_size - in_blk;
		if (piece > len) {
			piece = len;
		}
		if (blk < t->num_blocks && t->blocks[blk] != nullptr) {
			kvf_off_t n = piece;
			if (blk == t->num_blocks - 1) {
				n = in_blk >= t->last_block_size
				            ? 0
				            : (t->last_block_size - in_blk < piece ? t->last_block_size - in_blk
				                                                   : piece);
			}
			memcpy(t->blocks[blk] + in_blk, in, n);
		} else if (uint8_t *page = cached_page(t, blk)) {
			memcpy(page + in_blk, in, piece);
		}
		off += piece;
		in += piece;
		len -= piece;
	}
}

void drop_read_cache(kvf_context *db, transaction *t)
{
	for (uint32_t k = 0; k < t->num_cached_list; k++) {
		uint32_t i = t->cached_list[k];
		if (t->read_cache[i] != nullptr) {
			page_put(db, t->read_cache[i]);
			t->read_cache[i] = nullptr;
			t->cache_missing[i] = 0;
		}
	}
	t->pages_used += t->num_cached_list;
	t->num_cached_list = 0;
	t->read_cached = 0;
}

namespace {


// The chain heads are copied in when a traversal inside the transaction
// first asks for them, not at its start: a transaction of a few stores on a
// table of a million chains would otherwise read megabytes to change bytes.
bool load_hash_heads(kvf_context *db)
{
	transaction *t = db->transaction;
	if (t->hash_heads != nullptr) {
		return true;
	}
	size_t len = sizeof(uint32_t) * ((size_t)db->hash_size + 1);
	uint32_t *heads = (uint32_t *)mem_alloc(len);
	if (heads == nullptr) {
		return false;
	}
	// open checked that the file, 32-bit offsets, holds the header's table
	KORVI_BOUND(len <= UINT32_MAX - FREELIST_TOP);
	if (transaction_read(db, FREELIST_TOP, heads, (kvf_off_t)len, 0) != 0) {
		free(heads);
		return false;
	}
	t->hash_heads = heads;
	return true;
}

void transaction_next_hash_chain(kvf_context *db, uint32_t *chain)
{
	uint32_t h = *chain;
	if (!load_hash_heads(db)) {
		// Without memory for the copy, ask chain by chain.
		for (; h < db->hash_size; h++) {
			kvf_off_t v;
			if (kvf_ofs_read(db, hash_top(h), &v) != 0 || v != 0) {
				break;
			}
		}
		*chain = h;
		return;
	}
	for (; h < db->hash_size; h++) {
		if (db->transaction->hash_heads[h + 1] != 0) {
			break;
		}
	}
	*chain = h;
}

int transaction_oob(kvf_context *db, kvf_off_t off, kvf_off_t len, int)
{
	return within_transaction_file(db, off, len);
}

// The new space gets no pages of its own: it reads as filler, which the
// commit's growth of the file writes (recovery_allocate, grow_for_commit),
// and only the pages written into go out at commit. A transaction that
// grows a file by a quarter for a few records would otherwise zero, keep
// and write all of that space, over the filler.
int transaction_expand_file(kvf_context *db, kvf_off_t size, kvf_off_t addition)
{
	transaction *t = db->transaction;
	if (t->prepared || (uint64_t)size + addition > UINT32_MAX) {
		db->ecode = t->prepared ? KVF_ERR_EINVAL : KVF_ERR_IO;
		KVF_LOG(db, KVF_DEBUG_FATAL, "transaction_expand_file: failed at off=%u len=%u\n", size, addition);
		transaction_spoil(db, db->ecode);
		return -1;
	}
	if (eager_growth) {
		for (kvf_off_t o = 0; o < addition;) {
			kvf_off_t n = addition - o < FILL_CHUNK ? addition - o : (kvf_off_t)FILL_CHUNK;
			if (transaction_write(db, size + o, filler, n) != 0) {
				return -1;
			}
			o += n;
		}
	} else if (t->num_blocks != 0 && t->blocks[t->num_blocks - 1] != nullptr) {
		// The last page follows the file's end into the new space (its
		// bytes past the old end are filler already).
		last_block_reaches(t, size + addition);
	}
	t->expanded = true;
	return 0;
}

} // namespace

const methods transaction_methods = {transaction_read, transaction_write, transaction_next_hash_chain, transaction_oob,
                                     transaction_expand_file};

bool any_change(const transaction *t)
{
	for (uint32_t k = 0; k < t->num_touched; k++) {
		if (t->blocks[t->touched[k]] != nullptr) {
			return true;
		}
	}
	return false;
}

// The pages of the transaction go back to the spares; its arrays stay,
// all null and 0 again, for the next transaction of the handle.
void free_blocks(kvf_context *db, transaction *t)
{
	drop_read_cache(db, t);
	for (uint32_t k = 0; k < t->num_touched; k++) {
		release_block(db, t, t->touched[k]);
	}
	t->num_touched = 0;
	t->touched_sorted = true;
	t->num_blocks = 0;
}

namespace {


// Pages a finished transaction may have touched (written or cached) past
// which the memory behind its per-page arrays goes back to the kernel
// rather than stay with the handle: each such page may have given each of
// the six arrays a page of entries (with 4 KiB pages, 6 MiB at most kept).
constexpr uint32_t KEEP_ARRAY_PAGES_MAX = 256;

void free_arrays(transaction *t)
{
	unreserve_pages(t, t->blocks);
	unreserve_pages(t, t->dirty);
	unreserve_pages(t, t->missing);
	free(t->touched);
	unreserve_pages(t, t->read_cache);
	unreserve_pages(t, t->cache_missing);
	free(t->cached_list);
	unreserve_pages(t, t->originals);
}

// The arrays' memory given back, their entries (all zero already) reading
// as zero again: the kernel frees the pages written, and walks no more than
// the page tables of the rest.
void shed_arrays(transaction *t)
{
	for (void *a : {(void *)t->blocks, (void *)t->dirty, (void *)t->missing, (void *)t->read_cache,
	                (void *)t->cache_missing, (void *)t->originals}) {
		if (a != nullptr) {
			madvise(a, page_array_bytes(t), MADV_DONTNEED);
		}
	}
}

// A transaction's struct, from the one the handle kept or new.
transaction *get_transaction(kvf_context *db)
{
	transaction *t = db->kept_transaction;
	if (t != nullptr) {
		db->kept_transaction = nullptr;
		return t;
	}
	t = (transaction *)mem_zalloc(sizeof(transaction));
	if (t != nullptr) {
		t->touched_sorted = true;
	}
	return t;
}

} // namespace

// A finished transaction (free_blocks done): kept for the next with its
// arrays when they are not large, else freed.
void put_transaction(kvf_context *db, transaction *t)
{
	free(t->hash_heads);
	const uint64_t carved = db->carved - t->carved_before;
	if (carved != 0) {
		db->carve_extent = carved < t->block_size ? (uint32_t)carved : t->block_size;
	}
	if (db->kept_transaction != nullptr) {
		free_arrays(t);
		free(t);
		return;
	}
	if (t->pages_used > KEEP_ARRAY_PAGES_MAX) {
		shed_arrays(t);
	}
	transaction k{};
	k.blocks = t->blocks;
	k.dirty = t->dirty;
	k.missing = t->missing;
	k.blocks_cap = t->blocks_cap;
	k.touched = t->touched;
	k.touched_cap = t->touched_cap;
	k.touched_sorted = true;
	k.read_cache = t->read_cache;
	k.cache_missing = t->cache_missing;
	k.read_cache_len = t->read_cache_len;
	k.cached_list = t->cached_list;
	k.cached_list_cap = t->cached_list_cap;
	k.originals = t->originals;
	k.num_originals = t->num_originals;
	k.block_shift = t->block_shift;
	*t = k;
	db->kept_transaction = t;
}

// A new transaction (or one more nesting level): takes the transaction lock
// (lockflags: wait or not) and the upgradable all-record lock, which
// replays a commit cut short first, and puts the transaction's table in
// db->methods. Refused with other locks held or inside a traverse
// (KVF_ERR_LOCK), on a read-only or internal database (KVF_ERR_EINVAL);
// KVF_ERR_NOLOCK when not waiting and the lock is held elsewhere. On failure
// nothing is held.
int transaction_start_internal(kvf_context *db, int lockflags)
{
	if (db->read_only || (db->flags & KVF_INTERNAL) || db->traverse_read) {
		KVF_LOG(db, KVF_DEBUG_ERROR,
		        "kvf_transaction_start: cannot start a transaction on a read-only or internal db\n");
		db->ecode = KVF_ERR_EINVAL;
		return -1;
	}
	if (db->transaction != nullptr) {
		if (db->flags & KVF_ALLOW_NESTING) {
			db->transaction->nesting++;
			KVF_LOG(db, KVF_DEBUG_TRACE, "kvf_transaction_start: nesting %d\n", db->transaction->nesting);
			return 0;
		}
		db->ecode = KVF_ERR_NESTING;
		return -1;
	}
	if (kvf_have_extra_locks(db)) {
		KVF_LOG(db, KVF_DEBUG_ERROR, "kvf_transaction_start: cannot start a transaction with locks held\n");
		db->ecode = KVF_ERR_LOCK;
		return -1;
	}
	if (db->travlocks.next != nullptr) {
		KVF_LOG(db, KVF_DEBUG_ERROR, "kvf_transaction_start: cannot start a transaction within a traverse\n");
		db->ecode = KVF_ERR_LOCK;
		return -1;
	}
	transaction *t = get_transaction(db);
	int ret;
	if (t == nullptr) {
		db->ecode = KVF_ERR_OOM;
		return -1;
	}
	t->carved_before = db->carved;
	t->block_size = (uint32_t)db->page_size;
	t->block_shift = (uint32_t)__builtin_ctz(t->block_size);
	KORVI_ASSERT(t->block_size >= 64 && t->block_size == (uint32_t)1 << t->block_shift);
	// No locks but the active lock are held here (checked above): the
	// transaction lock taken now is a fresh one, held for writing.
	KORVI_ASSERT(!have_transaction_lock(db));
	if (transaction_lock(db, F_WRLCK, lockflags) == -1) {
		put_transaction(db, t);
		if (!(lockflags & KVF_LOCK_WAIT)) {
			db->ecode = KVF_ERR_NOLOCK;
		}
		return -1;
	}
	db->transaction = t;
	db->area_seen = false;
	db->head_seen_len = 0;
	db->want_head = true;
	ret = lock_allrecord(db, F_RDLCK, KVF_LOCK_WAIT, true);
	db->want_head = false;
	if (ret == -1) {
		KVF_LOG(db, KVF_DEBUG_ERROR, "kvf_transaction_start: failed to get hash locks\n");
		goto fail_allrecord;
	}
	// The check made under the locks just taken (none under KVF_NOLOCK).
	t->area_known = db->area_seen;
	t->area_off = db->area_seen_off;
	t->area_rec = db->area_seen_rec;
	KORVI_ASSERT(holds_write_lock(db, TRANSACTION_LOCK) && db->allrecord_lock.count == 1);
	// Both held to the transaction's end, whatever the caller unlocks
	// meanwhile: its commit writes under them.
	hold_own(db, TRANSACTION_LOCK);
	db->allrecord_lock.own = 1;
	db->methods->oob(db, db->map_size, 1, 1);
	t->old_map_size = db->map_size;
	t->grown_from = 0;
	t->io_methods = db->methods;
	cache_head_chunks(db, t);
	db->methods = &transaction_methods;
	spans_transaction_start(db);
	return 0;
fail_allrecord:
	put_transaction(db, t);
	db->transaction = nullptr;
	transaction_unlock(db, F_WRLCK);
	return -1;
}

} // namespace korvi::kvf
