// Transactions: changes collect in page-sized blocks in memory and reach the
// file only at commit, after the old contents of every part about to be
// overwritten (the dirty chunks of a block of the old file, or the whole
// block) are durable in the recovery area. A process that dies in a
// commit is repaired by the next opener or first data lock.
//
// A commit makes four flushes: one after the recovery data, one after its
// valid magic, one after the pages and one after the cleared magic, and
// returns only after the last: a commit that returned is durable through a
// power cut, which may keep any subset of the writes since the last flush,
// in any order. Setting up an area that moves or grows adds a flush after
// the growth (and the old area emptied) and one after the recovery word
// that points at the moved area; undoing that setup (a failed or cancelled
// prepare) flushes after each of its steps; recovery flushes after the
// replayed bytes, before it cuts the file, and at its end. So no flush
// window holds two writes of which one kept without the other leaves a
// file that fails its check or replays the wrong bytes.
#include <algorithm>

#include <sys/mman.h>
#include <sys/stat.h>

#include "db/kvf/internal.h"

using namespace korvi::kvf;

namespace korvi::kvf {

// Most pages kept for reading in one transaction (with 4 KiB pages, 64 MiB).
constexpr uint32_t READ_CACHE_MAX = 16384;
// Most pages of chain heads read in one go.
constexpr uint32_t HEAD_RUN_PAGES = 16;
// Pages a transaction touches (read or written) up to which it counts as
// one of few pages (few_pages).
constexpr uint32_t FEW_PAGES = 32;
// Most page buffers kept between transactions (with 4 KiB pages, 32 MiB).
constexpr uint32_t SPARE_PAGES_MAX = 8192;
// The longest gap of clean bytes between two dirty runs of a block that the
// commit writes with them rather than start a write of its own.
constexpr kvf_off_t COMMIT_GAP_MAX = 1024;

struct transaction {
	uint32_t *hash_heads;
	const methods *io_methods;
	uint8_t **blocks;
	// The chunks (64 to a block) of each block this transaction wrote; all
	// set for blocks written whole at commit (block 0, blocks past the old
	// end of file). The others keep the file's bytes in their clean chunks,
	// so that the recovery data and the commit need only the dirty ones.
	uint64_t *dirty;
	// The chunks of each block not read in yet (a block made from a page
	// of the read cache read in part); 0 for a block whole.
	uint64_t *missing;
	uint32_t num_blocks;
	// Entries of blocks and dirty there are room for; those from
	// num_blocks on are null and 0.
	uint32_t blocks_cap;
	// The numbers of the blocks given a page, in the order they got it
	// (sorted on demand): the commit, its recovery data and the end of the
	// transaction visit these alone, not every page of the file.
	uint32_t *touched;
	uint32_t num_touched;
	uint32_t touched_cap;
	bool touched_sorted;
	uint32_t block_size;
	// block_size is a power of two (a page): 1 << block_shift. Offsets are
	// split into block and place by shifts, not divisions, on every read
	// and write.
	uint32_t block_shift;
	uint32_t last_block_size;
	int transaction_error;
	int nesting;
	bool prepared;
	kvf_off_t magic_offset;
	kvf_off_t old_map_size;
	// The size before a prepared commit grew the file for its records (0:
	// it did not); a cancel cuts the file back to it.
	kvf_off_t grown_from;
	bool expanded;
	// The recovery word and area header as the start's recovery check read
	// them from the file (area_known), for the commit.
	bool area_known;
	kvf_off_t area_off;
	kvf_record area_rec;
	// Pages read but not written, by page number, kept so that a later
	// read needs no second read of the file: chain walks and the free list
	// come back to the same pages over and over. Reads of the header words
	// of page 0 always go to the file, and page 0 is read afresh when it is
	// first written (why no other process changes them meanwhile: see
	// transaction_write).
	uint8_t **read_cache;
	// The chunks of each cached page not read in yet: a lookup that wants a
	// word of a page of chain heads reads the chunk it lies in, not the
	// page. The file's bytes there cannot change under the transaction's
	// all-record lock (page 0, whose header words can, is always whole).
	uint64_t *cache_missing;
	uint32_t read_cache_len;
	uint32_t read_cached;
	// The page numbers put in the read cache (some taken out since).
	uint32_t *cached_list;
	uint32_t num_cached_list;
	uint32_t cached_list_cap;
	// The file's bytes of each written page as they were before its first
	// write (pages below the old end of file only), so that the recovery
	// data needs no second read of them; null where not kept. Of a block
	// tracked by chunks only the dirty chunks are copied, each before its
	// first write.
	uint8_t **originals;
	uint32_t num_originals;
	// The pages first met by a write and read from below it (the first
	// few); ahead: the page below one of them whose end was read into the
	// cache with it (0: none), which joins them when it is written.
	// carved_before: the handle's carved bytes when the transaction began.
	static constexpr int CARVED_MAX = 4;
	uint32_t carved[CARVED_MAX];
	int num_carved;
	uint32_t ahead;
	uint64_t carved_before;
	// The old recovery area, filled directly in the file while the
	// commit is prepared: its pages' recovery data is read afresh.
	kvf_off_t refill_start, refill_end;
	// What setting up the recovery area changed in the file itself, put
	// back when the commit fails before the area is valid (undo_setup).
	struct {
		kvf_off_t start_size; // the file's size before the commit began to grow it; 0: not yet
		bool head_written;    // the header's recovery word was changed from old_head
		kvf_off_t old_head;
		kvf_off_t old_area; // an area whose header was overwritten (0: none) ...
		kvf_record old_hdr; // ... and that header as the file had it
		kvf_off_t new_area; // a new area's header written at a new place (0: none)
		kvf_off_t grown_to; // the file's end once grown for the area (0: not grown)
		kvf_off_t magic;    // where the valid magic was (or was being) written (0: not yet)
	} undo;
};

void (*commit_stage_hook)(commit_stage) = nullptr;
bool whole_page_reads = false;
bool eager_growth = false;
bool general_page_access = false;

namespace {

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

} // namespace

namespace {
void free_arrays(transaction *t);
} // namespace

namespace {
inline void stage(commit_stage s)
{
	if (commit_stage_hook != nullptr) {
		commit_stage_hook(s);
	}
}
} // namespace

namespace {

constexpr size_t SLAB_SIZE = (size_t)2 << 20;
constexpr uint32_t SLABS_MAX = 16;
// Pages made from plain memory before the first block of them is.
constexpr uint32_t LOOSE_PAGES_FIRST = 64;

// One more block of page buffers, its pages all spare: 1; 0 when no more
// blocks are made (pages then come from malloc), -1 when there is no memory.
int add_slab(kvf_context *db, bool optional)
{
	uint32_t per = (uint32_t)(SLAB_SIZE / (size_t)db->page_size);
	if (db->slab_count == SLABS_MAX || per == 0 || SLAB_SIZE % (size_t)db->page_size != 0) {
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
	for (uint32_t i = per; i-- > 0;) {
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
	uint8_t *p = (uint8_t *)(optional ? malloc((size_t)db->page_size) : mem_alloc((size_t)db->page_size));
	if (p != nullptr && db->loose_pages < LOOSE_PAGES_FIRST) {
		db->loose_pages++;
	}
	return p;
}

// A page buffer, from the spares when there are any; null when no memory.
// Buffers the transaction can do without (the read cache, kept originals)
// come from plain malloc: their lack is no failure to report.
inline uint8_t *page_get(kvf_context *db, bool optional = false)
{
	if (db->slab_spare_count != 0) {
		return db->slab_spares[--db->slab_spare_count];
	}
	if (db->spare_count != 0) {
		return db->spare_pages[--db->spare_count];
	}
	return page_make(db, optional);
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

inline void page_put(kvf_context *db, uint8_t *page)
{
	if (page == nullptr) {
		return;
	}
	// No blocks of buffers made (a handle whose transactions take few
	// pages), room among the spares: no block to look the page up in.
	if (db->slab_count == 0 && db->spare_pages != nullptr && db->spare_count != SPARE_PAGES_MAX) {
		db->spare_pages[db->spare_count++] = page;
		return;
	}
	page_keep(db, page);
}

} // namespace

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

constexpr uint64_t ALL_CHUNKS = ~(uint64_t)0;

inline uint32_t chunk_size(const transaction *t)
{
	return t->block_size / 64;
}

// log2 of chunk_size (blocks of at least 64 bytes).
inline uint32_t chunk_shift(const transaction *t)
{
	return t->block_shift - 6;
}

inline uint32_t block_of(const transaction *t, kvf_off_t off)
{
	return off >> t->block_shift;
}

inline kvf_off_t in_block(const transaction *t, kvf_off_t off)
{
	return off & (t->block_size - 1);
}

// The bits of chunks first to last of a block (first <= last <= 63).
inline uint64_t chunks_between(uint32_t first, uint32_t last)
{
	// 2 << 63 wraps to 0, so the upper bound needs no case of its own.
	return (((uint64_t)2 << last) - 1) & (ALL_CHUNKS << first);
}

// The chunks of a block that hold bytes of [lo, hi) (hi > lo).
inline uint64_t chunk_mask(const transaction *t, kvf_off_t lo, kvf_off_t hi)
{
	return chunks_between(lo >> chunk_shift(t), (hi - 1) >> chunk_shift(t));
}

// Whether the set bits of d (not 0) form one run: adding its lowest bit
// carries through the whole run and leaves none of its bits.
inline bool one_run(uint64_t d)
{
	return ((d + (d & -d)) & d) == 0;
}

// The bytes of a block of length len that its run of dirty chunks d
// covers, [*lo, *hi) (*lo >= *hi: none, the run lying past len).
inline void run_span(const transaction *t, uint64_t d, kvf_off_t len, kvf_off_t *lo, kvf_off_t *hi)
{
	*lo = (kvf_off_t)__builtin_ctzll(d) * chunk_size(t);
	*hi = (kvf_off_t)(64 - __builtin_clzll(d)) * chunk_size(t);
	*hi = *hi < len ? *hi : len;
}

// Whether chunks of [lo, hi) of block blk are not read in yet.
inline bool lacks_chunks(const transaction *t, uint32_t blk, kvf_off_t lo, kvf_off_t hi)
{
	return hi > lo && (t->missing[blk] & chunk_mask(t, lo, hi)) != 0;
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

template <typename Fn>
bool bit_runs(uint64_t bits, Fn fn);

// Whether the transaction has touched few pages (read or written) so far:
// it then reads the chunks a lookup asks for rather than whole pages, and
// chain heads a page at a time, so that a few stores read a chunk of each
// chain head.
inline bool few_pages(const transaction *t)
{
	return t->read_cached + t->num_touched < FEW_PAGES;
}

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

// The array arr of old_cap entries grown to cap, the new ones zero; false
// (arr as it was) without memory.
template <typename T>
bool grow_zeroed(T *&arr, uint32_t old_cap, uint32_t cap)
{
	T *n = (T *)mem_realloc(arr, (size_t)cap * sizeof(T));
	if (n == nullptr) {
		return false;
	}
	memset(&n[old_cap], 0, (size_t)(cap - old_cap) * sizeof(T));
	arr = n;
	return true;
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
	if (t->num_touched != 0 && t->touched[t->num_touched - 1] > blk) {
		t->touched_sorted = false;
	}
	t->touched[t->num_touched++] = blk;
}

// The blocks given a page, in ascending order.
const uint32_t *sorted_touched(transaction *t)
{
	if (!t->touched_sorted) {
		std::sort(t->touched, t->touched + t->num_touched);
		t->touched_sorted = true;
	}
	return t->touched;
}

// Entries of the read cache for every whole page of the file as the
// transaction started (blk among them). Plain malloc: a page that cannot
// be had is read directly instead (false).
bool cache_room(transaction *t, uint32_t blk)
{
	if (blk < t->read_cache_len) {
		return true;
	}
	uint32_t len = (uint32_t)(t->old_map_size / t->block_size);
	uint64_t *m = (uint64_t *)realloc(t->cache_missing, len * sizeof(uint64_t));
	if (m == nullptr) {
		return false;
	}
	t->cache_missing = m;
	uint8_t **n = (uint8_t **)realloc(t->read_cache, len * sizeof(uint8_t *));
	if (n == nullptr) {
		return false;
	}
	memset(n + t->read_cache_len, 0, (len - t->read_cache_len) * sizeof(uint8_t *));
	memset(m + t->read_cache_len, 0, (len - t->read_cache_len) * sizeof(uint64_t));
	t->read_cache = n;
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
	if (blk >= t->num_originals) {
		uint32_t n = blk + 1 > 2 * t->num_originals ? blk + 1 : 2 * t->num_originals;
		uint8_t **a = (uint8_t **)realloc(t->originals, n * sizeof(uint8_t *));
		if (a == nullptr) {
			return;
		}
		memset(a + t->num_originals, 0, (n - t->num_originals) * sizeof(uint8_t *));
		t->originals = a;
		t->num_originals = n;
	}
	uint8_t *o = page_get(db, true);
	if (o != nullptr && len != 0) {
		memcpy(o, t->blocks[blk], len);
	}
	t->originals[blk] = o;
}

// Calls fn(first, last) for each run of set bits of bits, lowest first,
// until fn returns false (then false).
template <typename Fn>
bool bit_runs(uint64_t bits, Fn fn)
{
	while (bits != 0) {
		uint32_t c = (uint32_t)__builtin_ctzll(bits);
		// The run's length is the count of ones from c up: the zeros
		// trailing the complement of the bits shifted down to it.
		uint64_t rest = ~(bits >> c);
		uint32_t e = rest == 0 ? 63 : c + (uint32_t)__builtin_ctzll(rest) - 1;
		if (!fn(c, e)) {
			return false;
		}
		bits &= e == 63 ? 0 : ~(((uint64_t)1 << (e + 1)) - 1);
	}
	return true;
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
	const kvf_off_t want = (kvf_off_t)(guess > done ? guess - done : 0) + (end - in_blk);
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
	db->transaction->transaction_error = 1;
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
			bool small = len <= 2 * t->block_size && (blk != 0 || in_blk >= HEADER_SIZE);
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
			while (piece < l && !in_transaction(t, block_of(t, o + piece))) {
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
	if (len != 0 && in_blk + len <= t->block_size && !general_page_access && blk != 0 && blk < t->read_cache_len &&
	    t->read_cache[blk] == nullptr && (blk >= t->num_blocks || t->blocks[blk] == nullptr) &&
	    (uint64_t)(blk + 1) * t->block_size <= t->old_map_size && t->read_cached < 4 && few_pages(t) &&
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
		const kvf_off_t first = in_blk + len <= t->block_size ? len : t->block_size - in_blk;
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
	db->transaction->transaction_error = 1;
	return -1;
}

__attribute__((cold, noinline)) int write_failed(kvf_context *db, kvf_off_t off, kvf_off_t len)
{
	KVF_LOG(db, KVF_DEBUG_FATAL, "transaction_write: failed at off=%u len=%u\n", off, len);
	db->transaction->transaction_error = 1;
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
				uint32_t cap = blk + 1 > 2 * t->blocks_cap ? blk + 1 : 2 * t->blocks_cap;
				if (!grow_zeroed(t->blocks, t->blocks_cap, cap) || !grow_zeroed(t->dirty, t->blocks_cap, cap) ||
				    !grow_zeroed(t->missing, t->blocks_cap, cap)) {
					db->ecode = KVF_ERR_OOM;
					goto fail;
				}
				t->blocks_cap = cap;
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
					if (start + len2 > t->old_map_size) {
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
				if (blk == t->num_blocks - 1 && start + t->block_size > t->old_map_size) {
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
	    in_block(t, off) + len <= t->block_size && !general_page_access) {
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
	t->num_cached_list = 0;
	t->read_cached = 0;
}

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
		t->transaction_error = 1;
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

namespace {

bool any_change(const transaction *t)
{
	for (uint32_t k = 0; k < t->num_touched; k++) {
		if (t->blocks[t->touched[k]] != nullptr) {
			return true;
		}
	}
	return false;
}

// Touched block i's page and kept original go back to the spares, its
// entries all null and 0 again.
inline void release_block(kvf_context *db, transaction *t, uint32_t i)
{
	if (i < t->num_originals) {
		page_put(db, t->originals[i]);
		t->originals[i] = nullptr;
	}
	page_put(db, t->blocks[i]);
	t->blocks[i] = nullptr;
	t->dirty[i] = 0;
	t->missing[i] = 0;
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

// Pages of the file past which a finished transaction's arrays are freed
// rather than kept for the next (with 4 KiB pages, a file of 1 GiB; the
// arrays then take 8 MiB).
constexpr uint32_t KEEP_ARRAYS_MAX = (uint32_t)1 << 18;

void free_arrays(transaction *t)
{
	free(t->blocks);
	free(t->dirty);
	free(t->missing);
	free(t->touched);
	free(t->read_cache);
	free(t->cache_missing);
	free(t->cached_list);
	free(t->originals);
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

// A finished transaction (free_blocks done): kept for the next with its
// arrays when they are not large, else freed.
void put_transaction(kvf_context *db, transaction *t)
{
	free(t->hash_heads);
	const uint64_t carved = db->carved - t->carved_before;
	if (carved != 0) {
		db->carve_extent = carved < t->block_size ? (uint32_t)carved : t->block_size;
	}
	if (db->kept_transaction != nullptr || t->blocks_cap > KEEP_ARRAYS_MAX ||
	    t->read_cache_len > KEEP_ARRAYS_MAX || t->num_originals > KEEP_ARRAYS_MAX) {
		free_arrays(t);
		free(t);
		return;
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
	ret = kvf_allrecord_lock(db, F_RDLCK, KVF_LOCK_WAIT, true);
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
	db->methods->oob(db, db->map_size, 1, 1);
	t->old_map_size = db->map_size;
	t->grown_from = 0;
	t->io_methods = db->methods;
	cache_head_chunks(db, t);
	db->methods = &transaction_methods;
	return 0;
fail_allrecord:
	put_transaction(db, t);
	db->transaction = nullptr;
	transaction_unlock(db, F_WRLCK);
	return -1;
}

kvf_off_t block_length(const transaction *t, uint32_t i)
{
	return i == t->num_blocks - 1 ? t->last_block_size : t->block_size;
}

// The old recovery area was filled in the file directly: the blocks it
// touches differ from the file in their clean chunks too.
bool refilled(const transaction *t, uint32_t i)
{
	kvf_off_t offset = i * t->block_size;
	return offset < t->refill_end && (uint64_t)offset + block_length(t, i) > t->refill_start;
}

// Calls fn(lo, hi) for each run of dirty chunks of block i, within its
// length (once for the whole block when whole): the bytes the commit writes
// and, for blocks of the old file, the recovery data keeps. False when fn
// was.
template <typename Fn>
bool dirty_runs(const transaction *t, uint32_t i, bool whole, Fn fn)
{
	kvf_off_t length = block_length(t, i);
	uint64_t d = whole ? ALL_CHUNKS : t->dirty[i];
	if (d == ALL_CHUNKS) {
		return fn((kvf_off_t)0, length);
	}
	uint32_t cs = chunk_size(t);
	return bit_runs(d, [&](uint32_t c, uint32_t e) {
		kvf_off_t lo = c * cs, hi = (e + 1) * cs < length ? (e + 1) * cs : length;
		return lo >= hi || fn(lo, hi);
	});
}

// dirty_runs of a page below restore_size, cut there: a page the old end
// of file cuts has no old bytes past it (recovery cuts the file back to
// it), and its copy of the file's bytes ends there.
template <typename Fn>
bool recovery_runs(const transaction *t, uint32_t i, bool whole, kvf_off_t restore_size, Fn fn)
{
	kvf_off_t limit = restore_size - i * t->block_size;
	return dirty_runs(t, i, whole, [&](kvf_off_t lo, kvf_off_t hi) {
		hi = hi < limit ? hi : limit;
		return lo >= hi || fn(lo, hi);
	});
}

// Bytes of recovery data for the pages that lie below restore_size (the
// size of the database when the transaction started); *pieces, when
// given, the number of its (offset, length) entries.
int recovery_size(kvf_context *db, kvf_off_t restore_size, kvf_off_t *result, size_t *pieces = nullptr)
{
	transaction *t = db->transaction;
	uint64_t size = 4;
	size_t n = 0;
	const uint32_t *touched = sorted_touched(t);
	for (uint32_t k = 0; k < t->num_touched; k++) {
		uint32_t i = touched[k];
		if (t->blocks[i] == nullptr) {
			continue;
		}
		if ((uint64_t)i * t->block_size >= restore_size) {
			continue;
		}
		recovery_runs(t, i, refilled(t, i), restore_size, [&](kvf_off_t lo, kvf_off_t hi) {
			size += 8 + (hi - lo);
			n++;
			return true;
		});
	}
	if (pieces != nullptr) {
		*pieces = n;
	}
	if (size > UINT32_MAX) {
		return -1;
	}
	*result = (kvf_off_t)size;
	return 0;
}

// Writes filler over the area [from, to): its body from the end back,
// flushed, then its header. A power cut may keep any subset of the writes
// since the last flush, and a header of filler over a body that is not
// would be dead space that ends in the middle of nowhere; a header left
// whole keeps the area's length, whatever of the body is filler. (An area
// starts at a former end of the file, which grows in whole pages: its
// header lies in one sector.) False when a write or flush failed (the
// error set).
bool empty_area(kvf_context *db, const methods *m, kvf_off_t from, kvf_off_t to)
{
	for (kvf_off_t o = to; o > from + REC_SIZE;) {
		kvf_off_t n = o - from - REC_SIZE < FILL_CHUNK ? o - from - REC_SIZE : (kvf_off_t)FILL_CHUNK;
		o -= n;
		if (m->write(db, o, filler, n) != 0) {
			return false;
		}
	}
	return sync_file(db, "kvf_transaction: fsync failed\n") == 0 && m->write(db, from, filler, REC_SIZE) == 0;
}

// Finds room for the recovery data of a commit (pages below restore_size):
// the old area when it is large enough, else a new one at the end of the
// file, grown for it, the old area emptied. Writes to the file directly,
// noting each change in t->undo; on success the area has an invalid
// header of its capacity (*recovery_max_size) at *recovery_offset and the
// file's header points at it; *data_size and *pieces are recovery_size's
// results for the data that goes in. Runs inside prepare_commit with the
// transaction lock and the all-record write lock held. -1 with the error
// set; the caller then calls undo_setup before it cancels.
int recovery_allocate(kvf_context *db, kvf_off_t restore_size, kvf_off_t *recovery_offset, kvf_off_t *recovery_max_size,
                      kvf_off_t *data_size, size_t *pieces)
{
	transaction *t = db->transaction;
	KORVI_ASSERT(t->undo.start_size == 0 && !t->undo.head_written && t->undo.new_area == 0);
	const methods *m = t->io_methods;
	kvf_record rec;
	kvf_off_t recovery_head, recovery_sz, new_end;
	if (t->area_known) {
		recovery_head = t->area_off;
		rec = t->area_rec;
		if (recovery_head != 0 && rec.magic != RECOVERY_MAGIC && rec.magic != RECOVERY_INVALID_MAGIC) {
			recovery_head = 0; // filler: as recovery_area
			memset(&rec, 0, sizeof(rec));
		}
	} else if (recovery_area(db, m, &recovery_head, &rec) == -1) {
		KVF_LOG(db, KVF_DEBUG_FATAL, "kvf_recovery_allocate: failed to read recovery head\n");
		return -1;
	}
	// The old area is reused or freed by the length it claims: one that
	// does not lie wholly inside the records would be filled, or handed
	// to the free list, over bytes that are not its own.
	if (recovery_head != 0 &&
	    (recovery_head < data_start(db) || (uint64_t)recovery_head + REC_SIZE + rec.rec_len > db->map_size)) {
		db->ecode = KVF_ERR_CORRUPT;
		KVF_LOG(db, KVF_DEBUG_FATAL,
		        "kvf_recovery_allocate: recovery area at %u (length %u) past the end at %u\n", recovery_head,
		        rec.rec_len, db->map_size);
		return -1;
	}
	if (recovery_size(db, restore_size, &recovery_sz, pieces) != 0) {
		KVF_LOG(db, KVF_DEBUG_FATAL, "kvf_recovery_allocate: overflow recovery size\n");
		return -1;
	}
	if (recovery_head != 0) {
		t->undo.old_area = recovery_head;
		t->undo.old_hdr = rec;
	}
	if (recovery_head != 0 && recovery_sz <= rec.rec_len) {
		*recovery_offset = recovery_head;
		*recovery_max_size = rec.rec_len;
		*data_size = recovery_sz;
		return 0;
	}
	kvf_off_t old_head = recovery_head;
	t->undo.start_size = t->old_map_size;
	if (recovery_head == 0 || (uint64_t)recovery_head + REC_SIZE + rec.rec_len != db->map_size) {
		if (recovery_head != 0) {
			kvf_record fr = rec;
			if (kvf_free(db, recovery_head, &fr) == -1) {
				KVF_LOG(db, KVF_DEBUG_FATAL,
				        "kvf_recovery_allocate: failed to free previous recovery area\n");
				return -1;
			}
			// The old area leaves the file's own view now, before the
			// transaction that frees it commits: as filler it is dead
			// space that check accepts, whatever happens next.
			kvf_off_t end = recovery_head + REC_SIZE + rec.rec_len;
			// The blocks there are written whole at commit, with the
			// file's bytes from before the filler.
			for (uint32_t k = 0; k < t->num_touched; k++) {
				uint32_t i = t->touched[k];
				kvf_off_t bo = i * t->block_size;
				if (t->blocks[i] != nullptr && bo < end && (uint64_t)bo + block_length(t, i) > recovery_head &&
				    !fill_missing(db, t, i, t->blocks[i], &t->missing[i], 0, block_length(t, i))) {
					db->ecode = KVF_ERR_IO;
					return -1;
				}
			}
			t->refill_start = recovery_head;
			t->refill_end = end;
			if (!empty_area(db, m, recovery_head, end)) {
				return -1;
			}
			// Pages cached from there no longer hold the file's bytes.
			drop_read_cache(db, t);
			if (recovery_size(db, restore_size, &recovery_sz, pieces) != 0) {
				KVF_LOG(db, KVF_DEBUG_FATAL, "kvf_recovery_allocate: overflow recovery size\n");
				return -1;
			}
		}
		recovery_head = db->map_size;
	}
	kvf_off_t capacity = kvf_expand_adjust(db->map_size, recovery_sz, db->page_size);
	if (capacity < REC_SIZE + recovery_sz) {
		capacity = REC_SIZE + recovery_sz;
	}
	capacity -= REC_SIZE;
	if (!kvf_add_off_t(recovery_head, REC_SIZE, &new_end) || !kvf_add_off_t(new_end, capacity, &new_end)) {
		KVF_LOG(db, KVF_DEBUG_FATAL, "kvf_recovery_allocate: overflow recovery area\n");
		return -1;
	}
	if (new_end < db->map_size) {
		KVF_LOG(db, KVF_DEBUG_FATAL, "kvf_recovery_allocate: failed to create recovery area\n");
		return -1;
	}
	if (m->expand_file(db, t->old_map_size, new_end - t->old_map_size) == -1) {
		KVF_LOG(db, KVF_DEBUG_FATAL, "kvf_recovery_allocate: failed to create recovery area\n");
		return -1;
	}
	// From here on the file's records end at new_end: a commit that fails
	// before its area is valid puts the old size back (undo_setup), one
	// that fails later keeps the area with it.
	db->map_size = new_end;
	t->old_map_size = new_end;
	t->undo.grown_to = new_end;
	// The growth (and an old area emptied) is on the disk before anything
	// points into it: a power cut may keep a later write without an
	// earlier one, and a recovery word or an area's length kept without
	// the space it names would reach past the end of the file.
	if (sync_file(db, "kvf_transaction: fsync failed\n") == -1) {
		return -1;
	}
	// The header points at a moved area before the area's own header is
	// written: until then the area is filler, which the check accepts at
	// the place the header points to; a header written first would be an
	// unowned record that nothing points to. The word is flushed before
	// the area's header is written, for the same reason.
	if (recovery_head != old_head) {
		kvf_off_t v = conv(db, recovery_head);
		t->undo.head_written = true;
		t->undo.old_head = old_head;
		if (m->write(db, OFF_RECOVERY, &v, 4) == -1) {
			KVF_LOG(db, KVF_DEBUG_FATAL, "kvf_recovery_allocate: failed to write recovery head\n");
			return -1;
		}
		transaction_write_existing(db, OFF_RECOVERY, &v, 4);
		t->undo.new_area = recovery_head;
		if (sync_file(db, "kvf_transaction: fsync failed\n") == -1) {
			return -1;
		}
	}
	// An invalid area header, so the area is a well-formed record before
	// the recovery data goes in.
	kvf_record hdr;
	memset(&hdr, 0, sizeof(hdr));
	hdr.rec_len = capacity;
	{
		kvf_record c = hdr;
		if (doconv(db)) {
			kvf_convert(&c, sizeof(c));
		}
		if (m->write(db, recovery_head, &c, sizeof(c)) == -1) {
			KVF_LOG(db, KVF_DEBUG_FATAL, "kvf_recovery_allocate: failed to create recovery area\n");
			return -1;
		}
	}
	*recovery_offset = recovery_head;
	*recovery_max_size = capacity;
	*data_size = recovery_sz;
	return 0;
}

namespace {

// Writes filler over [from, to), from the end back, so that the first
// bytes of the range (a header) go last. False when a write failed (the
// range is then filler from some point on).
bool fill_back(kvf_context *db, const methods *m, kvf_off_t from, kvf_off_t to)
{
	for (kvf_off_t o = to; o > from;) {
		kvf_off_t n = o - from < FILL_CHUNK ? o - from : (kvf_off_t)FILL_CHUNK;
		o -= n;
		if (m->write(db, o, filler, n) != 0) {
			return false;
		}
	}
	return true;
}

// The old area's header as it was before the commit, with the invalid
// magic; false when the write failed.
bool put_old_header(kvf_context *db, transaction *t)
{
	kvf_record c = t->undo.old_hdr;
	c.magic = RECOVERY_INVALID_MAGIC;
	if (doconv(db)) {
		kvf_convert(&c, sizeof(c));
	}
	return t->io_methods->write(db, t->undo.old_area, &c, sizeof(c)) == 0;
}

// The header's recovery word back to what it was; false when the write failed.
bool put_old_head(kvf_context *db, transaction *t)
{
	kvf_off_t v = conv(db, t->undo.old_head);
	return t->io_methods->write(db, OFF_RECOVERY, &v, 4) == 0;
}

} // namespace

// Puts back what setting up the recovery area changed in the file, after a
// failure before any page was written. The order keeps the file sound at
// every step, so that a process killed in the middle leaves a file that
// passes the check and commits again:
// - a magic already written is cleared, so that nothing below is replayed;
// - a new area is filled from its end back, its header last: it stays an
//   (invalid) area the recovery word may point to until it is all filler;
// - the recovery word goes back (filler or the old area's header where it
//   points is accepted), then the old area's header (an emptied old area
//   is filler until then);
// - an area grown in place has its new tail filled before its header gets
//   back its old length;
// - last the file is cut back to its size before the commit.
// A write that fails stops the undo at that step; the transaction's own
// state is reset either way, and the cancel that follows clears nothing.
void undo_setup(kvf_context *db, transaction *t)
{
	const methods *m = t->io_methods;
	bool ok = true;
	// Each step is on the disk before the next one writes: a power cut
	// may keep any of the writes since the last flush and lose the others,
	// and only a step's own writes are safe to keep in any subset.
	auto durable = [db] { return sync_file(db, "kvf_transaction: fsync failed\n") == 0; };
	if (t->undo.magic != 0) {
		uint32_t invalid = RECOVERY_INVALID_MAGIC;
		ok = m->write(db, t->undo.magic, &invalid, 4) == 0 && durable();
	}
	bool moved = t->undo.head_written;
	if (ok && t->undo.new_area != 0 && t->undo.grown_to != 0) {
		ok = empty_area(db, m, t->undo.new_area, t->undo.grown_to) && durable();
	}
	if (ok && moved) {
		ok = put_old_head(db, t) && durable();
	}
	if (ok && !moved && t->undo.old_area != 0 && t->undo.grown_to != 0) {
		// grown in place: its old end is where the file ended
		ok = fill_back(db, m, t->undo.start_size, t->undo.grown_to) && durable();
	}
	if (ok && t->undo.old_area != 0) {
		ok = put_old_header(db, t) && (t->undo.start_size == 0 || durable());
	}
	if (ok && t->undo.start_size != 0) {
		if (db->map_ptr == nullptr && sys_ftruncate(db->fd, db->hdr_ofs + (off_t)t->undo.start_size) != 0) {
			KVF_LOG(db, KVF_DEBUG_FATAL, "kvf_transaction_prepare_commit: cutting back to %u failed (%s)\n",
			        t->undo.start_size, strerror(errno));
		} else {
			t->old_map_size = t->undo.start_size;
		}
	}
	if (!ok) {
		KVF_LOG(db, KVF_DEBUG_FATAL, "kvf_transaction_prepare_commit: undoing the recovery area's setup failed\n");
	}
	// The area is gone or invalid again: the cancel has no magic to clear
	// (and must not write past the end the file was cut back to).
	t->magic_offset = 0;
	memset(&t->undo, 0, sizeof(t->undo));
}

// After recovery has rolled back a commit whose area had moved: recovery
// restores the pages and cuts the file to its old size (the new area goes
// with it), but the old area it restores is the filler it became. The
// recovery word goes back first (it points at filler then, which the check
// accepts), then the old area's header.
void undo_moved_area(kvf_context *db, transaction *t)
{
	// the word durable first: the old header kept without it would be a
	// record nothing points to
	if (t->undo.head_written && put_old_head(db, t) && t->undo.old_area != 0 &&
	    sync_file(db, "kvf_transaction: fsync failed\n") == 0) {
		put_old_header(db, t);
	}
}

// Whether the transaction holds a page (a block or a cached page) with
// bytes of [off, off + len): the area written directly beside them needs
// no copy into pages it does not hold, and a commit's area, some pages
// long, seldom shares one with the pages it keeps the old bytes of.
bool holds_any(const transaction *t, kvf_off_t off, kvf_off_t len)
{
	if (general_page_access || t->read_cached != 0) {
		return true;
	}
	if (len == 0) {
		return false;
	}
	uint32_t last = block_of(t, (kvf_off_t)((uint64_t)off + len - 1));
	for (uint32_t b = block_of(t, off); b <= last && b < t->num_blocks; b++) {
		if (t->blocks[b] != nullptr) {
			return true;
		}
	}
	return false;
}

// The recovery data of one page below restore_size: its original bytes
// when kept and not refilled since, else read from the file into scratch
// (a page buffer), up to restore_size at most (recovery_runs takes no
// more).
const uint8_t *recovery_page(kvf_context *db, transaction *t, uint32_t i, kvf_off_t restore_size, uint8_t *scratch)
{
	kvf_off_t offset = i * t->block_size;
	if (i < t->num_originals && t->originals[i] != nullptr && !refilled(t, i)) {
		return t->originals[i];
	}
	kvf_off_t length = block_length(t, i);
	length = restore_size - offset < length ? restore_size - offset : length;
	if (t->io_methods->read(db, offset, scratch, length, 0) != 0) {
		db->ecode = KVF_ERR_IO;
		return nullptr;
	}
	return scratch;
}

// The area's pieces (header, then offset and length before each page's
// data, then the tailer) go out in gathering writes straight from the
// pages, mirrored into the transaction's own copy as they go.
// Small pieces (the offset and length words, dirty runs of a few chunks)
// are copied together into a staging buffer: a write of thousands of tiny
// pieces costs the kernel more per piece than per byte.
struct area_writer {
	static constexpr size_t SMALL = 512;
	static constexpr size_t STAGE = 32768;
	kvf_context *db;
	kvf_off_t off;
	struct iovec v[WRITE_GATHER_MAX];
	int n = 0;
	kvf_off_t len = 0;
	// Pages read afresh for the pieces not yet written.
	uint8_t *scratch[WRITE_GATHER_MAX];
	int nscratch = 0;
	size_t staged = 0;
	uint8_t stage[STAGE];
	// Writes what is gathered; the scratch pages stay for pieces still to come.
	bool write_out()
	{
		bool ok = n == 0 || write_gather(db, off, v, n, len) == 0;
		if (ok && !holds_any(db->transaction, off, len)) {
			off += len;
		} else {
			for (int i = 0; ok && i < n; i++) {
				transaction_write_existing(db, off, v[i].iov_base, (kvf_off_t)v[i].iov_len);
				off += (kvf_off_t)v[i].iov_len;
			}
		}
		n = 0;
		len = 0;
		staged = 0;
		return ok;
	}
	bool flush()
	{
		bool ok = write_out();
		for (int i = 0; i < nscratch; i++) {
			page_put(db, scratch[i]);
		}
		nscratch = 0;
		return ok;
	}
	// add with room for the piece without a write first: inline, where
	// add_any is not.
	__attribute__((always_inline)) bool add(const void *p, size_t l)
	{
		if (l <= SMALL) {
			uint8_t *at = stage + staged;
			if (staged + l <= STAGE) {
				if (n != 0 && (uint8_t *)v[n - 1].iov_base + v[n - 1].iov_len == at) {
					v[n - 1].iov_len += l;
				} else if (n < WRITE_GATHER_MAX) {
					v[n].iov_base = at;
					v[n].iov_len = l;
					n++;
				} else {
					return add_any(p, l);
				}
				memcpy(at, p, l);
				staged += l;
				len += (kvf_off_t)l;
				return true;
			}
		} else if (n < WRITE_GATHER_MAX) {
			v[n].iov_base = const_cast<void *>(p);
			v[n].iov_len = l;
			n++;
			len += (kvf_off_t)l;
			return true;
		}
		return add_any(p, l);
	}
	__attribute__((noinline)) bool add_any(const void *p, size_t l)
	{
		if (l <= SMALL) {
			if (staged + l > STAGE && !write_out()) {
				return false;
			}
			uint8_t *at = stage + staged;
			memcpy(at, p, l);
			staged += l;
			len += (kvf_off_t)l;
			if (n != 0 && (uint8_t *)v[n - 1].iov_base + v[n - 1].iov_len == at) {
				v[n - 1].iov_len += l;
				return true;
			}
			if (n == WRITE_GATHER_MAX) {
				// the piece is staged already: it goes with the next write
				len -= (kvf_off_t)l;
				staged -= l;
				if (!write_out()) {
					return false;
				}
				memcpy(stage, p, l);
				staged = l;
				len = (kvf_off_t)l;
				at = stage;
			}
			v[n].iov_base = at;
			v[n].iov_len = l;
			n++;
			return true;
		}
		if (n == WRITE_GATHER_MAX && !write_out()) {
			return false;
		}
		v[n].iov_base = const_cast<void *>(p);
		v[n].iov_len = l;
		n++;
		len += (kvf_off_t)l;
		return true;
	}
};

// The area header of a commit's recovery data, in the file's byte order.
kvf_record area_header(kvf_context *db, kvf_off_t capacity, kvf_off_t restore_size, kvf_off_t data_size)
{
	kvf_record hdr;
	memset(&hdr, 0, sizeof(hdr));
	hdr.rec_len = capacity;
	hdr.key_len = restore_size;
	hdr.data_len = data_size;
	// The valid magic goes out last, in a write of its own: a kill cuts a
	// long write short between pages, and the area must never carry the
	// magic over entries that are not all there.
	hdr.magic = RECOVERY_INVALID_MAGIC;
	if (doconv(db)) {
		kvf_convert(&hdr, sizeof(hdr));
	}
	return hdr;
}

// The common commit: the old area takes the recovery data and all of it
// goes in one write. One walk over the pages then both sizes the data and
// gathers it into w (the header, staged first, is filled in once the size
// is known), where recovery_allocate and the walk after it would go over
// them twice. The pages whose old bytes are not kept are read once the
// area is known to take the data, in the order the general way reads them,
// into scratch pages the gathered pieces point at (small pieces, copied at
// once, are copied again after the read). 1 when w holds the area and its
// tailer, ready to write; -1 when a read failed (the error set, the area
// noted in t->undo as the general way notes it); 0, with nothing read or
// written and w empty, whenever the above does not hold: the general way
// then does the same from the start.
int gather_into_old_area(kvf_context *db, transaction *t, area_writer &w, kvf_off_t *recovery_offset,
                         kvf_off_t *recovery_max_size)
{
	const kvf_off_t restore_size = t->old_map_size;
	const kvf_record &rec = t->area_rec;
	const kvf_off_t head = t->area_off;
	if (general_page_access || !t->area_known || head == 0 ||
	    (rec.magic != RECOVERY_MAGIC && rec.magic != RECOVERY_INVALID_MAGIC) || head < data_start(db) ||
	    (uint64_t)head + REC_SIZE + rec.rec_len > db->map_size || t->refill_end != 0) {
		return 0;
	}
	KORVI_ASSERT(w.n == 0 && w.staged == 0 && w.nscratch == 0);
	// Room for a piece without a write of what is gathered so far (which
	// the general way would make there).
	auto room = [&w](size_t l) {
		return w.n < WRITE_GATHER_MAX && (l > area_writer::SMALL || w.staged + l <= area_writer::STAGE);
	};
	// The pages to read (into w.scratch, in the same order), and the
	// staged copies of their small pieces.
	constexpr int LATE_MAX = 64;
	uint32_t late_page[WRITE_GATHER_MAX];
	struct {
		uint8_t *at;
		const uint8_t *from;
		size_t len;
	} late[LATE_MAX];
	int nlate = 0;
	w.off = head;
	kvf_record blank;
	memset(&blank, 0, sizeof(blank));
	w.add(&blank, REC_SIZE);
	uint64_t size = 4;
	bool fits = true;
	const uint32_t *touched = sorted_touched(t);
	uint32_t k = 0;
	{
		// The pages of a small transaction, each kept and of one short run
		// of dirty chunks, go one after the other into the staged bytes the
		// header began, as the loop below would put them; it goes on from
		// the first page that is not such a page.
		KORVI_ASSERT(w.n == 1 && w.staged == REC_SIZE);
		const bool swap = doconv(db);
		uint8_t *at = w.stage + w.staged;
		for (; k < t->num_touched; k++) {
			const uint32_t i = touched[k];
			const kvf_off_t offset = i * t->block_size;
			if (t->blocks[i] == nullptr || offset >= restore_size) {
				continue;
			}
			const uint64_t d = t->dirty[i];
			if ((uint64_t)offset + block_length(t, i) > restore_size || i >= t->num_originals ||
			    t->originals[i] == nullptr || d == 0 || !one_run(d)) {
				break;
			}
			kvf_off_t lo, hi;
			run_span(t, d, block_length(t, i), &lo, &hi);
			const size_t l = hi - lo;
			if (lo >= hi) {
				continue;
			}
			if (l > area_writer::SMALL || (size_t)(at - w.stage) + 8 + l > area_writer::STAGE) {
				break;
			}
			const kvf_off_t pair[2] = {swap ? bswap(offset + lo) : offset + lo,
			                           swap ? bswap(hi - lo) : hi - lo};
			memcpy(at, pair, 8);
			memcpy(at + 8, t->originals[i] + lo, l);
			at += 8 + l;
			size += 8 + l;
		}
		const size_t added = (size_t)(at - w.stage) - w.staged;
		w.staged += added;
		w.len += (kvf_off_t)added;
		w.v[0].iov_len += added;
	}
	for (; fits && k < t->num_touched; k++) {
		uint32_t i = touched[k];
		kvf_off_t offset = i * t->block_size;
		if (t->blocks[i] == nullptr || offset >= restore_size) {
			continue;
		}
		// A page past the old end, or the general way's write before the
		// next page.
		if ((uint64_t)offset + block_length(t, i) > restore_size || w.n + 2 * 64 > WRITE_GATHER_MAX) {
			fits = false;
			break;
		}
		const uint8_t *page;
		bool kept = i < t->num_originals && t->originals[i] != nullptr;
		if (kept) {
			page = t->originals[i];
		} else {
			uint8_t *scratch = w.nscratch < WRITE_GATHER_MAX ? page_get(db) : nullptr;
			if (scratch == nullptr) {
				fits = false;
				break;
			}
			late_page[w.nscratch] = i;
			w.scratch[w.nscratch++] = scratch;
			page = scratch;
		}
		auto piece = [&](kvf_off_t lo, kvf_off_t hi) {
			size_t l = hi - lo;
			if (!room(8)) {
				return false;
			}
			const kvf_off_t pair[2] = {conv(db, offset + lo), conv(db, hi - lo)};
			w.add(pair, sizeof(pair));
			if (!room(l) || (!kept && l <= area_writer::SMALL && nlate == LATE_MAX)) {
				return false;
			}
			if (!kept && l <= area_writer::SMALL) {
				late[nlate++] = {w.stage + w.staged, page + lo, l};
			}
			w.add(page + lo, l);
			size += 8 + l;
			return true;
		};
		// One run of dirty chunks (most pages of a small transaction),
		// or the whole page: its piece without the run walk.
		uint64_t d = t->dirty[i];
		if (d != 0 && one_run(d)) {
			kvf_off_t lo, hi;
			run_span(t, d, block_length(t, i), &lo, &hi);
			fits = lo >= hi || piece(lo, hi);
		} else {
			fits = recovery_runs(t, i, false, restore_size, piece);
		}
	}
	const kvf_off_t tailer = conv(db, REC_SIZE + rec.rec_len);
	if (!fits || size > rec.rec_len || !room(4)) {
		w.n = 0;
		w.len = 0;
		w.staged = 0;
		w.flush(); // gives back the scratch pages
		return 0;
	}
	w.add(&tailer, 4);
	KORVI_ASSERT(w.v[0].iov_base == w.stage);
	kvf_record hdr = area_header(db, rec.rec_len, restore_size, (kvf_off_t)size);
	memcpy(w.stage, &hdr, REC_SIZE);
	t->undo.old_area = head;
	t->undo.old_hdr = rec;
	*recovery_offset = head;
	*recovery_max_size = rec.rec_len;
	for (int s = 0; s < w.nscratch; s++) {
		if (recovery_page(db, t, late_page[s], restore_size, w.scratch[s]) == nullptr) {
			return -1;
		}
	}
	for (int j = 0; j < nlate; j++) {
		memcpy(late[j].at, late[j].from, late[j].len);
	}
	return 1;
}

// Calls fn(i, offset) for each touched block with recovery data (a block
// below restore_size), in the file's order. False when fn returns false, or
// (logged, KVF_ERR_CORRUPT) when a block reaches past the transaction's old
// end of file.
template <typename Fn>
bool each_recovery_block(kvf_context *db, transaction *t, kvf_off_t restore_size, Fn fn)
{
	const uint32_t *touched = sorted_touched(t);
	for (uint32_t k = 0; k < t->num_touched; k++) {
		const uint32_t i = touched[k];
		const kvf_off_t offset = i * t->block_size;
		if (t->blocks[i] == nullptr || offset >= restore_size) {
			continue;
		}
		if ((uint64_t)offset + block_length(t, i) > t->old_map_size) {
			KVF_LOG(db, KVF_DEBUG_FATAL,
			        "kvf_transaction_setup_recovery: transaction data over new region boundary\n");
			db->ecode = KVF_ERR_CORRUPT;
			return false;
		}
		if (!fn(i, offset)) {
			return false;
		}
	}
	return true;
}

// Writes the recovery data of the commit into the area recovery_allocate
// found and flushes, then the valid magic and flushes; *magic_offset is
// where the magic is, for the cancel to clear. Same locks as
// recovery_allocate. -1 with the error set and the file's changes noted in
// t->undo: the caller calls undo_setup, which also takes back a magic
// already written.
int setup_recovery(kvf_context *db, kvf_off_t *magic_offset)
{
	transaction *t = db->transaction;
	KORVI_ASSERT(holds_write_lock(db, TRANSACTION_LOCK) && db->allrecord_lock.ltype == F_WRLCK &&
	             db->allrecord_lock.off == 0);
	const methods *m = t->io_methods;
	kvf_off_t old_map_size = t->old_map_size;
	kvf_off_t recovery_offset, recovery_max_size, recovery_sz;
	size_t pieces = 0;
	// Header and entries, a flush, then the magic and a flush: no page of
	// the database is touched before, and recovery ignores an area whose
	// final word does not add up (one a killed process left half written).
	if (m == &io_methods) {
		area_writer w;
		w.db = db;
		bool ok;
		int quick = gather_into_old_area(db, t, w, &recovery_offset, &recovery_max_size);
		if (quick != 0) {
			ok = quick == 1 && w.flush();
		} else {
			if (recovery_allocate(db, old_map_size, &recovery_offset, &recovery_max_size, &recovery_sz,
			                      &pieces) == -1) {
				return -1;
			}
			kvf_record hdr = area_header(db, recovery_max_size, old_map_size, recovery_sz);
			kvf_off_t tailer = conv(db, REC_SIZE + recovery_max_size);
			w.off = recovery_offset;
			ok = w.add(&hdr, REC_SIZE);
			size_t np = 0;
			auto entries = [&](uint32_t i, kvf_off_t offset) {
				uint8_t *scratch = nullptr;
				// Two pieces per run (at most 64 runs): room for all in
				// this write.
				if ((w.n + 2 * 64 > WRITE_GATHER_MAX || w.nscratch == WRITE_GATHER_MAX) && !w.flush()) {
					return false;
				}
				bool whole = refilled(t, i);
				bool fresh = !(i < t->num_originals && t->originals[i] != nullptr);
				if (fresh || whole) {
					scratch = page_get(db);
					if (scratch == nullptr) {
						db->ecode = KVF_ERR_OOM;
						return false;
					}
					w.scratch[w.nscratch++] = scratch;
				}
				const uint8_t *page = recovery_page(db, t, i, old_map_size, scratch);
				return page != nullptr &&
				       recovery_runs(t, i, whole, old_map_size, [&](kvf_off_t lo, kvf_off_t hi) {
					       KORVI_ASSERT(np < pieces);
					       // staged (a small piece is copied), so it may live here
					       const kvf_off_t pair[2] = {conv(db, offset + lo), conv(db, hi - lo)};
					       np++;
					       return w.add(pair, sizeof(pair)) && w.add(page + lo, hi - lo);
				       });
			};
			ok = ok && each_recovery_block(db, t, old_map_size, entries);
			ok = ok && w.add(&tailer, 4) && w.flush();
		}
		if (!ok) {
			w.n = 0;
			w.flush(); // releases the scratch pages
			KVF_LOG(db, KVF_DEBUG_FATAL, "kvf_transaction_setup_recovery: failed to write recovery data\n");
			if (db->ecode == KVF_SUCCESS) {
				db->ecode = KVF_ERR_IO;
			}
			return -1;
		}
	} else {
		if (recovery_allocate(db, old_map_size, &recovery_offset, &recovery_max_size, &recovery_sz, &pieces) ==
		    -1) {
			return -1;
		}
		kvf_record hdr = area_header(db, recovery_max_size, old_map_size, recovery_sz);
		kvf_off_t tailer = conv(db, REC_SIZE + recovery_max_size);
		uint8_t *data = (uint8_t *)mem_alloc(REC_SIZE + (size_t)recovery_sz);
		if (data == nullptr) {
			db->ecode = KVF_ERR_OOM;
			return -1;
		}
		uint8_t *scratch = page_get(db);
		if (scratch == nullptr) {
			db->ecode = KVF_ERR_OOM;
			free(data);
			return -1;
		}
		memcpy(data, &hdr, REC_SIZE);
		uint8_t *p = data + REC_SIZE;
		bool ok = each_recovery_block(db, t, old_map_size, [&](uint32_t i, kvf_off_t offset) {
			const uint8_t *page = recovery_page(db, t, i, old_map_size, scratch);
			if (page == nullptr) {
				return false;
			}
			recovery_runs(t, i, refilled(t, i), old_map_size, [&](kvf_off_t lo, kvf_off_t hi) {
				kvf_off_t pair[2] = {conv(db, offset + lo), conv(db, hi - lo)};
				memcpy(p, pair, 8);
				memcpy(p + 8, page + lo, hi - lo);
				p += 8 + (hi - lo);
				return true;
			});
			return true;
		});
		page_put(db, scratch);
		if (!ok) {
			free(data);
			return -1;
		}
		memcpy(p, &tailer, 4);
		if (m->write(db, recovery_offset, data, REC_SIZE + recovery_sz) == -1) {
			KVF_LOG(db, KVF_DEBUG_FATAL, "kvf_transaction_setup_recovery: failed to write recovery data\n");
			db->ecode = KVF_ERR_IO;
			free(data);
			return -1;
		}
		transaction_write_existing(db, recovery_offset, data, REC_SIZE + recovery_sz);
		free(data);
	}
	// The entries are made durable before the magic that makes them count:
	// flushed together, a power cut may keep the header's sector with the
	// magic and lose the entries', and recovery would put back the bytes of
	// an older commit whose area ended at the same place.
	if (sync_file(db, "kvf_transaction: fsync failed\n") == -1) {
		return -1;
	}
	{
		kvf_off_t magic = conv(db, RECOVERY_MAGIC);
		t->undo.magic = recovery_offset + 20;
		if (m->write(db, recovery_offset + 20, &magic, 4) == -1) {
			KVF_LOG(db, KVF_DEBUG_FATAL, "kvf_transaction_setup_recovery: failed to write recovery data\n");
			db->ecode = KVF_ERR_IO;
			return -1;
		}
		if (holds_any(t, recovery_offset + 20, 4)) {
			transaction_write_existing(db, recovery_offset + 20, &magic, 4);
		}
	}
	stage(commit_stage::recovery_written);
	if (sync_file(db, "kvf_transaction: fsync failed\n") == -1) {
		return -1;
	}
	*magic_offset = recovery_offset + 20;
	stage(commit_stage::recovery_durable);
	return 0;
}

} // namespace

const methods *saved_methods(const kvf_context *db)
{
	return db->transaction ? db->transaction->io_methods : db->methods;
}

int transaction_cancel_internal(kvf_context *db)
{
	transaction *t = db->transaction;
	int ret = 0;
	if (t == nullptr) {
		db->ecode = KVF_ERR_EINVAL;
		KVF_LOG(db, KVF_DEBUG_ERROR, "kvf_transaction_cancel: no transaction\n");
		return -1;
	}
	if (t->nesting != 0) {
		t->transaction_error = 1;
		t->nesting--;
		return 0;
	}
	if (t->prepared) {
		// A prepared commit given up: its area and the file's size as
		// they were before it, as for a failure while preparing.
		const bool area_grew = t->undo.start_size != 0;
		const kvf_off_t grown_from = t->grown_from;
		undo_setup(db, t);
		if (!area_grew && grown_from != 0) {
			// The space added for the records goes with them: the file
			// is as it was before the prepare.
			if (sys_ftruncate(db->fd, db->hdr_ofs + (off_t)grown_from) != 0) {
				KVF_LOG(db, KVF_DEBUG_FATAL, "kvf_transaction_cancel: cutting back to %u failed (%s)\n",
				        grown_from, strerror(errno));
				ret = -1;
			}
			t->old_map_size = grown_from;
		}
	}
	db->map_size = t->old_map_size;
	free_blocks(db, t);
	if (t->magic_offset) {
		const methods *m = t->io_methods;
		uint32_t invalid = RECOVERY_INVALID_MAGIC;
		if (m->write(db, t->magic_offset, &invalid, 4) == -1 ||
		    sync_file(db, "kvf_transaction: fsync failed\n") == -1) {
			KVF_LOG(db, KVF_DEBUG_FATAL, "kvf_transaction_cancel: failed to remove recovery magic\n");
			ret = -1;
		}
	}
	db->methods = t->io_methods;
	kvf_release_transaction_locks(db);
	db->transaction = nullptr;
	put_transaction(db, t);
	return ret;
}

void transaction_free(kvf_context *db)
{
	transaction_cancel_internal(db);
}

int recovery_area(kvf_context *db, const methods *m, kvf_off_t *off, kvf_record *rec)
{
	kvf_off_t v;
	if (m->read(db, OFF_RECOVERY, &v, 4, doconv(db)) == -1) {
		return -1;
	}
	*off = v;
	if (v == 0) {
		memset(rec, 0, sizeof(*rec));
		return 0;
	}
	if (m->read(db, v, rec, sizeof(*rec), doconv(db)) == -1) {
		return -1;
	}
	if (rec->magic != RECOVERY_MAGIC && rec->magic != RECOVERY_INVALID_MAGIC) {
		*off = 0;
		memset(rec, 0, sizeof(*rec));
	}
	return 0;
}

} // namespace korvi::kvf

int kvf_transaction_start(kvf_context *kvf) noexcept
{
	return transaction_start_internal(kvf, KVF_LOCK_WAIT);
}

int kvf_transaction_start_nonblock(kvf_context *kvf) noexcept
{
	return transaction_start_internal(kvf, KVF_LOCK_NOWAIT | KVF_LOCK_PROBE);
}

int kvf_transaction_cancel(kvf_context *kvf) noexcept
{
	return transaction_cancel_internal(kvf);
}

namespace {

// The file grows to the transaction's size before its pages go out (the
// prepared commit's last step, under its locks): -1 with the expansion's
// error, the file then cut back to where it was. The growth is filler: the
// transaction's pages cover only the parts of the new space it wrote, and
// the rest must read as the dead space it read as inside the transaction
// (a full disk shows now too). Should the commit not finish, recovery cuts
// the file back.
int grow_for_commit(kvf_context *db, transaction *t)
{
	kvf_off_t from = t->old_map_size;
	if (t->io_methods->expand_file(db, from, db->map_size - from) != 0) {
		return -1;
	}
	t->grown_from = from;
	return 0;
}

} // namespace

int kvf_transaction_prepare_commit(kvf_context *kvf) noexcept
{
	transaction *t = kvf->transaction;
	if (t == nullptr) {
		kvf->ecode = KVF_ERR_EINVAL;
		KVF_LOG(kvf, KVF_DEBUG_ERROR, "kvf_transaction_prepare_commit: no transaction\n");
		return -1;
	}
	if (t->prepared) {
		kvf->ecode = KVF_ERR_EINVAL;
		transaction_cancel_internal(kvf);
		KVF_LOG(kvf, KVF_DEBUG_ERROR, "kvf_transaction_prepare_commit: transaction already prepared\n");
		return -1;
	}
	if (t->transaction_error) {
		kvf->ecode = KVF_ERR_IO;
		transaction_cancel_internal(kvf);
		KVF_LOG(kvf, KVF_DEBUG_ERROR, "kvf_transaction_prepare_commit: transaction error pending\n");
		return -1;
	}
	if (t->nesting != 0 || !any_change(t)) {
		return 0;
	}
	if (kvf_have_extra_locks(kvf)) {
		kvf->ecode = KVF_ERR_LOCK;
		KVF_LOG(kvf, KVF_DEBUG_ERROR, "kvf_transaction_prepare_commit: locks pending on commit\n");
		transaction_cancel_internal(kvf);
		return -1;
	}
	if (kvf_allrecord_upgrade(kvf) == -1) {
		KVF_LOG(kvf, KVF_DEBUG_ERROR, "kvf_transaction_prepare_commit: failed to upgrade hash locks\n");
		transaction_cancel_internal(kvf);
		return -1;
	}
	if (kvf_nest_lock(kvf, OPEN_LOCK, F_WRLCK, KVF_LOCK_WAIT) == -1) {
		KVF_LOG(kvf, KVF_DEBUG_ERROR, "kvf_transaction_prepare_commit: failed to get open lock\n");
		transaction_cancel_internal(kvf);
		return -1;
	}
	// Setting up the recovery area writes to the file directly, around
	// the pages kept for reading.
	drop_read_cache(kvf, t);
	if (setup_recovery(kvf, &t->magic_offset) == -1) {
		KVF_LOG(kvf, KVF_DEBUG_FATAL, "kvf_transaction_prepare_commit: failed to setup recovery data\n");
		undo_setup(kvf, t);
		transaction_cancel_internal(kvf);
		return -1;
	}
	t->prepared = true;
	if (kvf->map_size > t->old_map_size) {
		if (grow_for_commit(kvf, t) == -1) {
			kvf->ecode = KVF_ERR_IO;
			KVF_LOG(kvf, KVF_DEBUG_FATAL, "kvf_transaction_prepare_commit: expansion failed\n");
			transaction_cancel_internal(kvf); // undoes the setup
			return -1;
		}
		t->old_map_size = kvf->map_size;
	}
	return 0;
}

namespace {

// Whether the free list, walked through the current table, holds more than
// twice its largest entry: space a repack would give back. False when the
// walk fails (a repack is only ever an option).
bool repack_worth_it(kvf_context *db)
{
	kvf_off_t ptr;
	uint64_t total = 0, largest = 0, n = 0, limit = walk_limit(db);
	if (kvf_ofs_read(db, FREELIST_TOP, &ptr) == -1) {
		return false;
	}
	while (ptr != 0) {
		kvf_record r;
		if (++n > limit || db->methods->read(db, ptr, &r, sizeof(r), doconv(db)) == -1) {
			return false;
		}
		total += r.rec_len;
		if (r.rec_len > largest) {
			largest = r.rec_len;
		}
		ptr = r.next;
	}
	return total > 2 * largest;
}

} // namespace

namespace {

// A commit that failed once its area was valid (a page write, the flush
// after the pages, or clearing the magic): recovery on this handle puts
// the old bytes back and cuts the file to its size before the transaction,
// then a moved area's old place is put back (undo_moved_area). Ends the
// transaction, keeping the commit's error in ecode. When recovery itself
// fails, the area stays valid and the next locker or opener replays it:
// either way the old state is what the file comes to hold. The handle
// keeps the size recovery leaves, not the grown one.
void roll_back(kvf_context *kvf, transaction *t)
{
	KORVI_ASSERT(t == kvf->transaction && t->magic_offset != 0);
	enum KVF_ERROR why = kvf->ecode;
	kvf->methods = t->io_methods;
	if (kvf_transaction_recover(kvf) == 0) {
		undo_moved_area(kvf, t);
	}
	memset(&t->undo, 0, sizeof(t->undo));
	t->prepared = false;
	t->old_map_size = kvf->map_size;
	t->magic_offset = 0;
	transaction_cancel_internal(kvf);
	kvf->ecode = why == KVF_SUCCESS ? KVF_ERR_IO : why;
}

// A page write of the commit failed: rolled back, -1.
__attribute__((noinline, cold)) int commit_write_failed(kvf_context *kvf, transaction *t)
{
	KVF_LOG(kvf, KVF_DEBUG_FATAL, "kvf_transaction_commit: write failed during commit\n");
	roll_back(kvf, t);
	KVF_LOG(kvf, KVF_DEBUG_FATAL, "kvf_transaction_commit: write failed\n");
	return -1;
}

// Writes block i of a commit, alone, in its dirty runs (each read in
// before its first write), two runs in one write when the gap between them
// is read in and short: a write of its own costs more than the bytes of a
// short gap, a read of a gap not read in more than either. -1 when a write
// failed.
int write_dirty_runs(kvf_context *kvf, transaction *t, uint32_t i)
{
	const kvf_off_t base = i * t->block_size;
	kvf_off_t seg_lo = 0, seg_hi = 0;
	bool open = false;
	auto put = [&] {
		return t->io_methods->write(kvf, base + seg_lo, t->blocks[i] + seg_lo, seg_hi - seg_lo) == 0;
	};
	bool ok = dirty_runs(t, i, false, [&](kvf_off_t a, kvf_off_t b) {
		if (open && (a - seg_hi > COMMIT_GAP_MAX || lacks_chunks(t, i, seg_hi, a))) {
			if (!put()) {
				return false;
			}
			open = false;
		}
		if (!open) {
			seg_lo = a;
			open = true;
		}
		seg_hi = b;
		return true;
	});
	return ok && (!open || put()) ? 0 : -1;
}

} // namespace

int kvf_transaction_commit(kvf_context *kvf) noexcept
{
	transaction *t = kvf->transaction;
	if (t == nullptr) {
		kvf->ecode = KVF_ERR_EINVAL;
		KVF_LOG(kvf, KVF_DEBUG_ERROR, "kvf_transaction_commit: no transaction\n");
		return -1;
	}
	if (t->transaction_error) {
		kvf->ecode = KVF_ERR_IO;
		transaction_cancel_internal(kvf);
		KVF_LOG(kvf, KVF_DEBUG_ERROR, "kvf_transaction_commit: transaction error pending\n");
		return -1;
	}
	if (t->nesting != 0) {
		t->nesting--;
		return 0;
	}
	if (!any_change(t)) {
		transaction_cancel_internal(kvf);
		return 0;
	}
	if (!t->prepared && kvf_transaction_prepare_commit(kvf) != 0) {
		return -1;
	}
	// The pages reach the file only under the transaction lock and the
	// all-record lock upgraded to writing, which keep every other writer
	// and reader out while the file is between its two states.
	KORVI_ASSERT(holds_write_lock(kvf, TRANSACTION_LOCK));
	KORVI_ASSERT(kvf->allrecord_lock.count != 0 && kvf->allrecord_lock.ltype == F_WRLCK &&
	             kvf->allrecord_lock.off == 0);
	const methods *m = t->io_methods;
	// Neighbouring pages go out in one write: the chain heads of a big
	// table and records carved one after another lie side by side. Of a
	// block tracked by chunks only the span of its dirty chunks is written:
	// the rest holds the file's own bytes.
	bool gather = m == &io_methods;
	auto span = [t](uint32_t i, kvf_off_t *lo, kvf_off_t *hi) {
		kvf_off_t length = block_length(t, i);
		uint64_t d = t->dirty[i];
		if (d == ALL_CHUNKS || d == 0 || refilled(t, i)) {
			*lo = 0;
			*hi = length;
			return;
		}
		run_span(t, d, length, lo, hi);
	};
	const uint32_t *touched = sorted_touched(t);
	uint32_t k = 0;
	if (!general_page_access && t->refill_end == 0) {
		// Pages alone (no neighbour to write with) of one run of dirty
		// chunks, most pages of a small transaction, go out in their span
		// one after the other, with no run of blocks to look for: the loop
		// below writes them so too, and goes on from the first page that is
		// not such a page.
		const uint32_t num_touched = t->num_touched;
		for (; k < num_touched; k++) {
			const uint32_t i = touched[k];
			uint8_t *const b = t->blocks[i];
			const uint64_t d = t->dirty[i];
			if (b != nullptr && (d == 0 || d == ALL_CHUNKS || !one_run(d) ||
			                     (gather && k + 1 != num_touched && touched[k + 1] == i + 1))) {
				break;
			}
			if (b != nullptr) {
				kvf_off_t lo, hi;
				run_span(t, d, block_length(t, i), &lo, &hi);
				if (lo < hi && m->write(kvf, i * t->block_size + lo, b + lo, hi - lo) == -1) {
					return commit_write_failed(kvf, t);
				}
			}
			release_block(kvf, t, i);
			if (b != nullptr) {
				stage(commit_stage::pages_partly_written);
			}
		}
	}
	while (k < t->num_touched) {
		uint32_t i = touched[k];
		if (t->blocks[i] == nullptr) {
			release_block(kvf, t, i);
			k++;
			continue;
		}
		uint64_t d = t->dirty[i];
		// The run: blocks i .. i + n - 1, from the first dirty chunk of the
		// first to the end of the last dirty chunk of the last. The blocks
		// of a run are written whole between its ends, so a block read in
		// part joins one only when what the run writes of it is there:
		// the first from its first dirty chunk on, the last up to its
		// last, those between whole.
		kvf_off_t lo, hi, unused;
		uint32_t n = 1;
		span(i, &lo, &hi);
		while (gather && n < (uint32_t)WRITE_GATHER_MAX && k + n < t->num_touched && touched[k + n] == i + n &&
		       t->blocks[i + n] != nullptr) {
			kvf_off_t next_hi;
			span(i + n, &unused, &next_hi);
			if (lacks_chunks(t, i + n - 1, n == 1 ? lo : 0, block_length(t, i + n - 1)) ||
			    lacks_chunks(t, i + n, 0, next_hi)) {
				break;
			}
			hi = next_hi;
			n++;
		}
		int ret;
		if (n == 1 && d != ALL_CHUNKS && d != 0 && !refilled(t, i)) {
			// One run of dirty chunks is the span: written as it is.
			bool single = one_run(d) && !general_page_access;
			ret = !single   ? write_dirty_runs(kvf, t, i)
			      : lo < hi ? m->write(kvf, i * t->block_size + lo, t->blocks[i] + lo, hi - lo)
			                : 0;
		} else {
			if (n == 1 && !fill_missing(kvf, t, i, t->blocks[i], &t->missing[i], lo, hi)) {
				KVF_LOG(kvf, KVF_DEBUG_FATAL, "kvf_transaction_commit: read failed during commit\n");
				roll_back(kvf, t);
				return -1;
			}
			struct iovec v[WRITE_GATHER_MAX];
			for (uint32_t j = 0; j < n; j++) {
				kvf_off_t b = j == 0 ? lo : 0, e = j == n - 1 ? hi : block_length(t, i + j);
				v[j].iov_base = t->blocks[i + j] + b;
				v[j].iov_len = e - b;
			}
			kvf_off_t offset = i * t->block_size + lo;
			kvf_off_t length = (n - 1) * t->block_size + hi - lo;
			ret = n > 1 ? write_gather(kvf, offset, v, (int)n, length)
			            : m->write(kvf, offset, t->blocks[i] + lo, length);
		}
		if (ret == -1) {
			return commit_write_failed(kvf, t);
		}
		// Written: what the end of the transaction would free of them is
		// freed now, while it is at hand, and the end has no pages to visit.
		for (uint32_t j = 0; j < n; j++) {
			release_block(kvf, t, i + j);
		}
		k += n;
		stage(commit_stage::pages_partly_written);
	}
	bool need_repack = t->expanded && repack_worth_it(kvf);
	t->num_touched = 0;
	t->touched_sorted = true;
	t->num_blocks = 0;
	// The pages may be in the file but not durable: a failed flush rolls
	// the commit back, as a failed write does, and so does a failed write
	// of the invalid magic, which would leave the area for the next locker
	// to replay over a commit reported done.
	if (sync_file(kvf, "kvf_transaction: fsync failed\n") == -1) {
		roll_back(kvf, t);
		return -1;
	}
	// Backup tools go by the file's times: a commit sets both to now, the
	// access time too, which writes leave alone. Failing to set them loses
	// nothing of the commit.
	(void)futimens(kvf->fd, nullptr);
	{
		uint32_t invalid = RECOVERY_INVALID_MAGIC;
		if (m->write(kvf, t->magic_offset, &invalid, 4) == -1) {
			KVF_LOG(kvf, KVF_DEBUG_FATAL, "kvf_transaction_commit: failed to remove recovery magic\n");
			roll_back(kvf, t);
			return -1;
		}
	}
	// Until the cleared magic is on the disk, a power cut leaves the area
	// valid and the next opener rolls the commit back: it is done only
	// once that flush is. One that fails gives the area its magic again
	// and rolls back, as a failed flush of the pages does.
	if (sync_file(kvf, "kvf_transaction: fsync failed\n") == -1) {
		kvf_off_t valid = conv(kvf, RECOVERY_MAGIC);
		if (m->write(kvf, t->magic_offset, &valid, 4) == -1) {
			KVF_LOG(kvf, KVF_DEBUG_FATAL, "kvf_transaction_commit: failed to restore recovery magic\n");
		}
		roll_back(kvf, t);
		return -1;
	}
	// Done: the cancel below only releases, with nothing to undo or clear.
	t->prepared = false;
	t->magic_offset = 0;
	memset(&t->undo, 0, sizeof(t->undo));
	transaction_cancel_internal(kvf);
	stage(commit_stage::before_repack);
	if (need_repack && kvf_repack(kvf) != 0) {
		// The commit is durable; a failed repack only leaves space unused.
		KVF_LOG(kvf, KVF_DEBUG_ERROR, "kvf_transaction_commit: repack after commit failed\n");
	}
	return 0;
}

bool kvf_needs_recovery(kvf_context *kvf) noexcept
{
	kvf_off_t recovery_head;
	kvf_record rec;
	kvf->area_seen = false;
	kvf->head_seen_len = 0;
	uint32_t head_len = kvf->want_head ? head_chunks_end(kvf) : 0;
	if (head_len != 0) {
		if (kvf->methods->read(kvf, 0, kvf->head_seen, head_len, 0) == -1) {
			return true;
		}
		memcpy(&recovery_head, kvf->head_seen + OFF_RECOVERY, 4);
		recovery_head = conv(kvf, recovery_head);
	} else if (kvf_ofs_read(kvf, OFF_RECOVERY, &recovery_head) == -1) {
		return true;
	}
	if (recovery_head == 0) {
		memset(&rec, 0, sizeof(rec));
	} else if (kvf->methods->read(kvf, recovery_head, &rec, sizeof(rec), doconv(kvf)) == -1) {
		return true;
	}
	kvf->area_seen = kvf->methods == &io_methods; // read from the file itself
	kvf->head_seen_len = kvf->area_seen ? head_len : 0;
	kvf->area_seen_off = recovery_head;
	kvf->area_seen_rec = rec;
	return rec.magic == RECOVERY_MAGIC;
}

int kvf_recovery_area(kvf_context *kvf, const struct kvf_methods *methods, kvf_off_t *recovery_offset,
                      kvf_record *rec) noexcept
{
	return recovery_area(kvf, methods ? methods : kvf->methods, recovery_offset, rec);
}

// Replays a valid recovery area through the current table: the original
// bytes back, a flush, the area made invalid (or the recovery word cleared
// for an area past the restored size), the file cut to that size (an area
// grown in place kept whole), a flush. The caller holds the locks that keep
// everyone else out (lock_and_recover's, an open's, a failed commit's). 0
// when there was nothing to replay; a damaged area fails with
// KVF_ERR_CORRUPT before anything is written; a read, write or flush that
// fails before the area is made invalid (KVF_ERR_IO) leaves it valid for
// the next try, which writes the same bytes again.
int kvf_transaction_recover(kvf_context *kvf) noexcept
{
	kvf_off_t recovery_head, recovery_eof;
	kvf_record rec;
	if (kvf_ofs_read(kvf, OFF_RECOVERY, &recovery_head) == -1) {
		KVF_LOG(kvf, KVF_DEBUG_FATAL, "kvf_transaction_recover: failed to read recovery head\n");
		kvf->ecode = KVF_ERR_IO;
		return -1;
	}
	if (recovery_head == 0) {
		return 0;
	}
	kvf->methods->oob(kvf, kvf->map_size, 1, 1);
	if (recovery_head < data_start(kvf) || (uint64_t)recovery_head + REC_SIZE > kvf->map_size) {
		// Points outside the records: a damaged header, not a crash.
		KVF_LOG(kvf, KVF_DEBUG_FATAL, "kvf_transaction_recover: recovery area is corrupt\n");
		kvf->ecode = KVF_ERR_CORRUPT;
		return -1;
	}
	if (kvf->methods->read(kvf, recovery_head, &rec, sizeof(rec), doconv(kvf)) == -1) {
		KVF_LOG(kvf, KVF_DEBUG_FATAL, "kvf_transaction_recover: failed to read recovery record\n");
		kvf->ecode = KVF_ERR_IO;
		return -1;
	}
	if (rec.magic != RECOVERY_MAGIC) {
		return 0;
	}
	if (kvf->read_only) {
		KVF_LOG(kvf, KVF_DEBUG_FATAL, "kvf_transaction_recover: attempt to recover read only database\n");
		kvf->ecode = KVF_ERR_CORRUPT;
		return -1;
	}
	recovery_eof = rec.key_len;
	// Everything replayed is checked against the file and the area before
	// a single byte is written: a damaged area fails, the file stays as it is.
	kvf->methods->oob(kvf, kvf->map_size, 1, 1);
	bool sane = recovery_head >= data_start(kvf) &&
	            (uint64_t)recovery_head + REC_SIZE + rec.rec_len <= kvf->map_size && rec.data_len <= rec.rec_len &&
	            rec.data_len >= 4 && recovery_eof >= data_start(kvf) && recovery_eof <= kvf->map_size;
	if (!sane) {
		KVF_LOG(kvf, KVF_DEBUG_FATAL, "kvf_transaction_recover: recovery area is corrupt\n");
		kvf->ecode = KVF_ERR_CORRUPT;
		return -1;
	}
	uint8_t *data = (uint8_t *)mem_alloc(rec.data_len);
	if (data == nullptr) {
		KVF_LOG(kvf, KVF_DEBUG_FATAL, "kvf_transaction_recover: failed to allocate recovery data\n");
		kvf->ecode = KVF_ERR_OOM;
		return -1;
	}
	if (kvf->methods->read(kvf, recovery_head + REC_SIZE, data, rec.data_len, 0) == -1) {
		KVF_LOG(kvf, KVF_DEBUG_FATAL, "kvf_transaction_recover: failed to read recovery data\n");
		kvf->ecode = KVF_ERR_IO;
		free(data);
		return -1;
	}
	// The area goes out in one write, and a write that a killed process
	// leaves half done keeps its first bytes: a valid magic whose final word
	// does not match is such an area. Database pages are written only once
	// the whole area is out, so there is nothing to replay: the
	// transaction never began to change the file.
	bool torn = false;
	{
		kvf_off_t tail;
		memcpy(&tail, data + rec.data_len - 4, 4);
		torn = conv(kvf, tail) != REC_SIZE + rec.rec_len;
	}
	if (torn) {
		// Nothing of it is replayed, so nothing is cut either: the file
		// past the size it names holds records of later commits. Its magic
		// goes, so that the next lock does not come back to it.
		KVF_LOG(kvf, KVF_DEBUG_ERROR, "kvf_transaction_recover: incomplete recovery area ignored\n");
		free(data);
		uint32_t invalid = RECOVERY_INVALID_MAGIC;
		if (kvf->methods->write(kvf, recovery_head + 20, &invalid, 4) == -1 ||
		    sync_file(kvf, "kvf_transaction_recover: failed to sync recovery\n") == -1) {
			KVF_LOG(kvf, KVF_DEBUG_FATAL, "kvf_transaction_recover: failed to remove recovery magic\n");
			kvf->ecode = KVF_ERR_IO;
			return -1;
		}
		return 0;
	}
	for (size_t p = 0; sane && p + 8 < rec.data_len;) {
		kvf_off_t w[2];
		memcpy(w, data + p, 8);
		kvf_off_t ofs = conv(kvf, w[0]), len = conv(kvf, w[1]);
		if (len > rec.data_len - p - 8 || (uint64_t)ofs + len > kvf->map_size ||
		    ((uint64_t)ofs + len > recovery_head && ofs < (uint64_t)recovery_head + REC_SIZE + rec.rec_len)) {
			sane = false;
			break;
		}
		p += 8 + len;
	}
	if (!sane) {
		KVF_LOG(kvf, KVF_DEBUG_FATAL, "kvf_transaction_recover: recovery area is corrupt\n");
		kvf->ecode = KVF_ERR_CORRUPT;
		free(data);
		return -1;
	}
	for (size_t p = 0; p + 8 < rec.data_len;) {
		kvf_off_t w[2];
		memcpy(w, data + p, 8);
		kvf_off_t ofs = conv(kvf, w[0]), len = conv(kvf, w[1]);
		if (kvf->methods->write(kvf, ofs, data + p + 8, len) == -1) {
			KVF_LOG(kvf, KVF_DEBUG_FATAL,
			        "kvf_transaction_recover: failed to recover %u bytes at offset %u\n", len, ofs);
			kvf->ecode = KVF_ERR_IO;
			free(data);
			return -1;
		}
		p += 8 + len;
	}
	free(data);
	if (sync_file(kvf, "kvf_transaction_recover: failed to sync recovery\n") == -1) {
		return -1;
	}
	if (recovery_head >= recovery_eof) {
		kvf_off_t zero = 0;
		if (kvf_ofs_write(kvf, OFF_RECOVERY, &zero) == -1) {
			KVF_LOG(kvf, KVF_DEBUG_FATAL, "kvf_transaction_recover: failed to remove recovery head\n");
			kvf->ecode = KVF_ERR_IO;
			return -1;
		}
	} else {
		uint32_t invalid = RECOVERY_INVALID_MAGIC;
		if (kvf->methods->write(kvf, recovery_head + 20, &invalid, 4) == -1) {
			KVF_LOG(kvf, KVF_DEBUG_FATAL, "kvf_transaction_recover: failed to remove recovery magic\n");
			kvf->ecode = KVF_ERR_IO;
			return -1;
		}
	}
	// What lies past the restored size belongs to the rolled-back
	// transaction (its new pages, a new recovery area): nothing points
	// there any more, so it goes rather than stay as unreachable records.
	// An area that begins below that size and was grown in place past it
	// stays whole: cut, its header would claim space past the end of the
	// file, which no later commit could reuse or free.
	kvf_off_t cut = recovery_eof;
	if (recovery_head < recovery_eof && (uint64_t)recovery_head + REC_SIZE + rec.rec_len > cut) {
		cut = recovery_head + REC_SIZE + rec.rec_len;
	}
	if (kvf->map_ptr == nullptr && kvf->map_size > cut) {
		// the recovery word cleared on the disk before the space it named
		// goes: a cut kept without it would leave the word past the end
		if (sync_file(kvf, "kvf_transaction_recover: failed to sync2 recovery\n") == -1) {
			return -1;
		}
		if (sys_ftruncate(kvf->fd, (off_t)cut + kvf->hdr_ofs) == 0) {
			kvf->map_size = cut;
		}
	}
	if (sync_file(kvf, "kvf_transaction_recover: failed to sync2 recovery\n") == -1) {
		return -1;
	}
	KVF_LOG(kvf, KVF_DEBUG_TRACE, "kvf_transaction_recover: recovered %u byte database\n", recovery_eof);
	return 0;
}
