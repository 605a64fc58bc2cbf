// A transaction's state and what its three files share: transaction.cpp
// (the pages and their reads and writes, the start and end of a
// transaction), recovery_setup.cpp (the recovery area's setup and undo) and
// commit.cpp (prepare, commit, cancel and recovery).
#pragma once

#include <sys/uio.h>

#include "db/kvf/internal.h"
#include "os/wrap.h"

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
	// 0, or why a call inside the transaction failed (the first such
	// failure's code): its commit then fails with that code.
	enum KVF_ERROR transaction_error;
	int nesting;
	bool prepared;
	// Set by a commit that is done (or had nothing to write), just before
	// it ends the transaction: the handle's index of spans (spans.cpp)
	// followed the transaction's changes, which are now the file's. Any
	// other end undoes them.
	bool committed;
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
	// No more originals are kept (a repack, which writes nearly every page
	// it touches whole, where a copy of each would double what the
	// transaction holds): the recovery data reads those pages from the file.
	bool no_originals;
	// Pages given a block or cached since the transaction began: how much
	// of the per-page arrays it may have made the kernel back.
	uint32_t pages_used;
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
		// A free entry taken whole for the area (0: none): the steps done
		// (1 the recovery word points at it, 2 unlinked, 3 area header
		// written), its header as a free entry, the word before, and the
		// word that led to it in the file's free list and in the
		// transaction's.
		kvf_off_t taken;
		int taken_steps;
		kvf_record taken_hdr;
		kvf_off_t taken_old_head, taken_link, taken_tx_link;
	} undo;
};

// Entries of each per-page array: one for every page a 32-bit offset
// reaches (with 4 KiB pages, 2^20), and their bytes.
inline uint32_t page_array_len(const transaction *t)
{
	return (UINT32_MAX >> t->block_shift) + 1;
}

inline size_t page_array_bytes(const transaction *t)
{
	return (size_t)page_array_len(t) * sizeof(uint64_t);
}

inline void stage(commit_stage s)
{
	if (commit_stage_hook != nullptr) {
		commit_stage_hook(s);
	}
}

// The open flags the commit's fast paths were checked under (the lone pages
// written one after the other in kvf_transaction_commit, the recovery data
// gathered into the old area in gather_into_old_area; the agreement tests
// of kvf_tx_pages_test.cpp hold them to the general way): every flag a
// database with transactions has today. Any other, a new one too, takes
// the general way until it is added here.
constexpr uint32_t FAST_COMMIT_HANDLED = KVF_CLEAR_IF_FIRST | KVF_NOLOCK | KVF_NOMMAP | KVF_BYTE_SWAPPED |
                                         KVF_BIG_ENDIAN_FILE | KVF_SKIP_SYNC | KVF_KEEP_SEQUENCE | KVF_KEEP_DEAD |
                                         KVF_ALLOW_NESTING | KVF_DISALLOW_NESTING | KVF_INCOMPATIBLE_HASH |
                                         KVF_MUTEX_LOCKING;

// Page buffers (transaction.cpp): page_get and page_put below serve most
// calls from the spares and call these for the rest.
bool in_slab(const kvf_context *db, const uint8_t *p);
uint8_t *page_make(kvf_context *db, bool optional);
void page_keep(kvf_context *db, uint8_t *page);

// A transaction's flush of the file, logged as every step of commit,
// cancel and set-up logs it; false when it failed.
inline bool flushed(kvf_context *db)
{
	return sync_file(db, "kvf_transaction: fsync failed\n") == 0;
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
	return korvi::wrap_sub<uint64_t>((uint64_t)2 << last, 1) & (ALL_CHUNKS << first);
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
	return (korvi::wrap_add(d, d & korvi::wrap_sub<uint64_t>(0, d)) & d) == 0;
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

inline kvf_off_t block_length(const transaction *t, uint32_t i)
{
	return i == t->num_blocks - 1 ? t->last_block_size : t->block_size;
}

// The old recovery area was filled in the file directly: the blocks it
// touches differ from the file in their clean chunks too.
inline bool refilled(const transaction *t, uint32_t i)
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

// transaction.cpp
uint32_t head_chunks_end(const kvf_context *db);
const uint32_t *sorted_touched(transaction *t);
bool fill_missing(kvf_context *db, transaction *t, uint32_t blk, uint8_t *page, uint64_t *missing, kvf_off_t lo,
                  kvf_off_t hi);
void transaction_write_existing(kvf_context *db, kvf_off_t off, const void *buf, kvf_off_t len);
void drop_read_cache(kvf_context *db, transaction *t);
bool any_change(const transaction *t);
void free_blocks(kvf_context *db, transaction *t);
void put_transaction(kvf_context *db, transaction *t);
int transaction_start_internal(kvf_context *db, int lockflags);

// recovery_setup.cpp
int setup_recovery(kvf_context *db, kvf_off_t *magic_offset);
void undo_setup(kvf_context *db, transaction *t);
void undo_moved_area(kvf_context *db, transaction *t);

} // namespace korvi::kvf
