// The recovery area of a commit: finding room for it (the old area reused,
// or a new one at the end of the file, the old one emptied), writing the
// original bytes of every part the commit will overwrite into it, and
// putting back what that setup changed in the file when the commit fails
// before any page is written or a prepared commit is cancelled.
#include "db/kvf/transaction.h"

namespace korvi::kvf {
namespace {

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
		db->ecode = KVF_ERR_OOM; // no area of that size fits a 32-bit file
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
	return flushed(db) && m->write(db, from, filler, REC_SIZE) == 0;
}

// A word the commit writes directly in the file: the transaction's copy of
// the file's bytes (kept for the recovery data) follows, so that a rollback
// puts back the file as it is now, not as it was before the write.
void note_original(transaction *t, kvf_off_t off, kvf_off_t v)
{
	uint32_t blk = block_of(t, off);
	if (blk < t->num_originals && t->originals[blk] != nullptr) {
		memcpy(t->originals[blk] + in_block(t, off), &v, 4);
	}
}

// Whether the transaction holds a block with bytes of [off, end).
bool blocks_over(const transaction *t, kvf_off_t off, uint64_t end)
{
	for (uint64_t i = block_of(t, off); i < t->num_blocks && i * t->block_size < end; i++) {
		if (t->blocks[i] != nullptr) {
			return true;
		}
	}
	return false;
}

// Whether the commit writes bytes of [off, end) from the transaction's
// pages: a dirty chunk of a block there (the rest of a block the commit
// writes is the file's own bytes, kept equal by transaction_write_existing).
bool dirty_over(const transaction *t, kvf_off_t off, uint64_t end)
{
	for (uint64_t i = block_of(t, off); i < t->num_blocks && i * t->block_size < end; i++) {
		if (t->blocks[i] == nullptr) {
			continue;
		}
		const uint64_t base = i * t->block_size;
		bool over = false;
		dirty_runs(t, (uint32_t)i, refilled(t, (uint32_t)i), [&](kvf_off_t lo, kvf_off_t hi) {
			over = base + hi > off && base + lo < end;
			return !over;
		});
		if (over) {
			return true;
		}
	}
	return false;
}

// Writes the word at off in the file and flushes; the transaction's copy of
// the file's bytes follows, and its own pages too when also_blocks (the
// word is the same in its view).
bool write_link(kvf_context *db, kvf_off_t off, kvf_off_t value, bool also_blocks)
{
	transaction *t = db->transaction;
	kvf_off_t v = conv(db, value);
	if (t->io_methods->write(db, off, &v, 4) == -1) {
		return false;
	}
	note_original(t, off, v);
	if (also_blocks) {
		transaction_write_existing(db, off, &v, 4);
	}
	return flushed(db);
}

// The word of the free list that leads to entry (FREELIST_TOP or an entry's
// next), walked through table m (the file itself, or the transaction's
// view); 0 when the walk does not reach it.
kvf_off_t link_to(kvf_context *db, const methods *m, kvf_off_t entry)
{
	cycle_guard guard{};
	kvf_off_t at = FREELIST_TOP, ptr;
	if (m->read(db, at, &ptr, 4, doconv(db)) == -1) {
		return 0;
	}
	while (ptr != 0) {
		if (ptr == entry) {
			return at;
		}
		kvf_record r;
		if (guard.loops(ptr) || m->read(db, ptr, &r, sizeof(r), doconv(db)) == -1 || r.magic != FREE_MAGIC) {
			return 0;
		}
		at = ptr; // the next field leads the header
		ptr = r.next;
	}
	return 0;
}

// A file that cannot grow an area: the smallest free entry that holds
// need bytes of recovery data becomes the area, whole. Under the locks of
// recovery_allocate (which keep every other writer of the free list out),
// in three steps, each flushed, so that a power cut keeps a file the check
// accepts and recovery finishes: the recovery word points at the entry (a
// word at a free entry means no recovery data), the entry leaves the free
// list (one outside the list is accepted where the word points), and the
// area's header goes over it. An entry the transaction has pages of, or one
// its own view of the free list does not reach, is not taken. 1 with the
// area at *off (capacity *cap); 0 when no entry fits (nothing written);
// -1 with the error set, the steps done noted in t->undo.
int take_free_entry(kvf_context *db, kvf_off_t need, kvf_off_t *off, kvf_off_t *cap)
{
	transaction *t = db->transaction;
	const methods *m = t->io_methods;
	cycle_guard guard{};
	kvf_off_t best = 0, link = 0, at = FREELIST_TOP, ptr;
	kvf_record best_rec;
	if (m->read(db, at, &ptr, 4, doconv(db)) == -1) {
		return 0;
	}
	while (ptr != 0) {
		kvf_record r;
		if (guard.loops(ptr) || ptr < data_start(db) || m->read(db, ptr, &r, sizeof(r), doconv(db)) == -1 ||
		    r.magic != FREE_MAGIC) {
			return 0; // a free list the check refuses: nothing taken from it
		}
		const uint64_t end = (uint64_t)ptr + REC_SIZE + r.rec_len;
		if (r.rec_len >= need && (best == 0 || r.rec_len < best_rec.rec_len) && end <= t->old_map_size &&
		    !dirty_over(t, ptr, end)) {
			best = ptr;
			best_rec = r;
			link = at;
		}
		at = ptr;
		ptr = r.next;
	}
	if (best == 0) {
		return 0;
	}
	const kvf_off_t tx_link = link_to(db, db->methods, best);
	// Two different words lead to it only where the transaction changed
	// both (its pages hold them): else the lists do not agree.
	if (tx_link == 0 || (tx_link != link && (!blocks_over(t, link, (uint64_t)link + 4) ||
	                                         !blocks_over(t, tx_link, (uint64_t)tx_link + 4)))) {
		return 0;
	}
	kvf_off_t old_head;
	if (m->read(db, OFF_RECOVERY, &old_head, 4, doconv(db)) == -1) {
		db->ecode = KVF_ERR_IO;
		return -1;
	}
	t->undo.taken = best;
	t->undo.taken_hdr = best_rec;
	t->undo.taken_old_head = old_head;
	t->undo.taken_link = link;
	t->undo.taken_tx_link = tx_link;
	t->undo.taken_steps = 1;
	if (!write_link(db, OFF_RECOVERY, best, true)) {
		goto failed;
	}
	t->undo.taken_steps = 2;
	// The file's list and the transaction's both step over the entry: the
	// same word when the transaction kept the file's link, else each its own.
	if (!write_link(db, link, best_rec.next, tx_link == link)) {
		goto failed;
	}
	if (tx_link != link) {
		kvf_off_t v = conv(db, best_rec.next);
		transaction_write_existing(db, tx_link, &v, 4);
	}
	t->undo.taken_steps = 3;
	{
		kvf_record hdr;
		memset(&hdr, 0, sizeof(hdr));
		hdr.rec_len = best_rec.rec_len;
		if (doconv(db)) {
			kvf_convert(&hdr, sizeof(hdr));
		}
		if (m->write(db, best, &hdr, sizeof(hdr)) == -1) {
			goto failed;
		}
		transaction_write_existing(db, best, &hdr, sizeof(hdr));
		if (!flushed(db)) {
			goto failed;
		}
	}
	drop_read_cache(db, t);
	*off = best;
	*cap = best_rec.rec_len;
	return 1;
failed:
	if (db->ecode == KVF_SUCCESS) {
		db->ecode = KVF_ERR_IO;
	}
	KVF_LOG(db, KVF_DEBUG_FATAL, "kvf_recovery_allocate: failed to take free entry at %u\n", best);
	return -1;
}

// Puts back a free entry taken for the area, the steps in reverse, each
// flushed: its header as a free entry, its place in the free list, the
// recovery word. False when a write or flush failed.
bool untake_free_entry(kvf_context *db, transaction *t)
{
	const methods *m = t->io_methods;
	const kvf_off_t entry = t->undo.taken;
	if (t->undo.taken_steps >= 3) {
		kvf_record hdr = t->undo.taken_hdr;
		if (doconv(db)) {
			kvf_convert(&hdr, sizeof(hdr));
		}
		// the area's data may have reached the entry's last word, which
		// holds the same length as an area's tailer does
		kvf_off_t tail = conv(db, REC_SIZE + t->undo.taken_hdr.rec_len);
		const kvf_off_t tail_at = entry + REC_SIZE + t->undo.taken_hdr.rec_len - 4;
		if (m->write(db, tail_at, &tail, 4) == -1 || m->write(db, entry, &hdr, sizeof(hdr)) == -1) {
			return false;
		}
		transaction_write_existing(db, tail_at, &tail, 4);
		transaction_write_existing(db, entry, &hdr, sizeof(hdr));
		if (!flushed(db)) {
			return false;
		}
	}
	if (t->undo.taken_steps >= 2) {
		const bool same = t->undo.taken_tx_link == t->undo.taken_link;
		if (!write_link(db, t->undo.taken_link, entry, same)) {
			return false;
		}
		if (!same) {
			kvf_off_t v = conv(db, entry);
			transaction_write_existing(db, t->undo.taken_tx_link, &v, 4);
		}
	}
	return write_link(db, OFF_RECOVERY, t->undo.taken_old_head, true);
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
	// A file with no area that cannot grow one at its end: a free entry
	// large enough becomes the area.
	if (recovery_head == 0) {
		kvf_off_t capacity = kvf_expand_adjust(db->map_size, recovery_sz, db->page_size);
		if ((uint64_t)capacity < (uint64_t)REC_SIZE + recovery_sz) {
			capacity = (REC_SIZE + recovery_sz + 3) & ~(kvf_off_t)3;
		}
		if ((uint64_t)db->map_size + capacity > MAX_FILE_END) {
			int taken = take_free_entry(db, recovery_sz, recovery_offset, recovery_max_size);
			if (taken != 0) {
				*data_size = recovery_sz;
				return taken == 1 ? 0 : -1;
			}
		}
	}
	// A new area goes at the end of the file (or grows in place there):
	// refused before the old one is emptied when even the data alone
	// would pass the file's last possible end.
	{
		const bool at_end =
		        recovery_head != 0 && (uint64_t)recovery_head + REC_SIZE + rec.rec_len == db->map_size;
		if ((uint64_t)(at_end ? recovery_head : db->map_size) + REC_SIZE + recovery_sz > MAX_FILE_END) {
			db->ecode = KVF_ERR_OOM;
			KVF_LOG(db, KVF_DEBUG_FATAL, "kvf_recovery_allocate: overflow recovery area\n");
			return -1;
		}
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
	if ((uint64_t)capacity < (uint64_t)REC_SIZE + recovery_sz) {
		// aligned, as every span (recovery_sz is checked against the
		// file's end above)
		capacity = (REC_SIZE + recovery_sz + 3) & ~(kvf_off_t)3;
	}
	capacity -= REC_SIZE;
	if (!kvf_add_off_t(recovery_head, REC_SIZE, &new_end) || !kvf_add_off_t(new_end, capacity, &new_end) ||
	    new_end > MAX_FILE_END) {
		// no room for the area below the file's last possible end: the
		// file cannot grow, as for a store that cannot
		db->ecode = KVF_ERR_OOM;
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
	if (!flushed(db)) {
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
		if (!flushed(db)) {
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
	// The header is on the disk before the data: the data goes out in
	// several writes when large, and a power cut may keep one of them
	// without the header, leaving filler (a new area) or the old, shorter
	// length (an area grown in place) in front of data that no record
	// owns, a file its own check fails for good. A reused area has a
	// header of the right length already; only this path pays the flush.
	if (!flushed(db)) {
		return -1;
	}
	*recovery_offset = recovery_head;
	*recovery_max_size = capacity;
	*data_size = recovery_sz;
	return 0;
}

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
	if (t->undo.magic != 0) {
		uint32_t invalid = RECOVERY_INVALID_MAGIC;
		ok = m->write(db, t->undo.magic, &invalid, 4) == 0 && flushed(db);
	}
	if (ok && t->undo.taken != 0) {
		ok = untake_free_entry(db, t);
	}
	bool moved = t->undo.head_written;
	if (ok && t->undo.new_area != 0 && t->undo.grown_to != 0) {
		ok = empty_area(db, m, t->undo.new_area, t->undo.grown_to) && flushed(db);
	}
	if (ok && moved) {
		ok = put_old_head(db, t) && flushed(db);
	}
	if (ok && !moved && t->undo.old_area != 0 && t->undo.grown_to != 0) {
		// grown in place: its old end is where the file ended
		ok = fill_back(db, m, t->undo.start_size, t->undo.grown_to) && flushed(db);
	}
	if (ok && t->undo.old_area != 0) {
		ok = put_old_header(db, t) && (t->undo.start_size == 0 || flushed(db));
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
	    flushed(db)) {
		put_old_header(db, t);
	}
}

namespace {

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
	const uint64_t end = (uint64_t)off + len - 1;
	if (end > UINT32_MAX) {
		return true; // past any page the transaction can hold: the safe answer
	}
	uint32_t last = block_of(t, (kvf_off_t)end);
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
				// the pieces add up to len, the 32-bit length add gathered
				KORVI_BOUND(v[i].iov_len <= len);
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
	// Nothing gathered is written; the scratch pages go back.
	void drop()
	{
		n = 0;
		len = 0;
		staged = 0;
		flush();
	}
	// The end of the staged bytes, where a caller copies pieces of its own
	// (at most STAGE - staged bytes), then taken in by took_staged.
	uint8_t *stage_end() { return stage + staged; }
	// The added bytes copied at stage_end() join the last piece, which
	// ends there: as add would have staged them.
	void took_staged(size_t added)
	{
		KORVI_ASSERT(n != 0 && (uint8_t *)v[n - 1].iov_base + v[n - 1].iov_len == stage + staged &&
		             staged + added <= STAGE);
		KORVI_BOUND(added <= STAGE);
		v[n - 1].iov_len += added;
		staged += added;
		len += (kvf_off_t)added;
	}
	// add with room for the piece without a write first: inline, where
	// add_any is not.
	__attribute__((always_inline)) bool add(const void *p, kvf_off_t l)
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
				len += l;
				return true;
			}
		} else if (n < WRITE_GATHER_MAX) {
			v[n].iov_base = const_cast<void *>(p);
			v[n].iov_len = l;
			n++;
			len += l;
			return true;
		}
		return add_any(p, l);
	}
	__attribute__((noinline)) bool add_any(const void *p, kvf_off_t l)
	{
		if (l <= SMALL) {
			if (staged + l > STAGE && !write_out()) {
				return false;
			}
			uint8_t *at = stage + staged;
			memcpy(at, p, l);
			staged += l;
			len += l;
			if (n != 0 && (uint8_t *)v[n - 1].iov_base + v[n - 1].iov_len == at) {
				v[n - 1].iov_len += l;
				return true;
			}
			if (n == WRITE_GATHER_MAX) {
				// the piece is staged already: it goes with the next write
				len -= l;
				staged -= l;
				if (!write_out()) {
					return false;
				}
				memcpy(stage, p, l);
				staged = l;
				len = l;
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
		len += l;
		return true;
	}
};

// The area header of a commit's recovery data, in the file's byte order.
kvf_record area_header(kvf_context *db, kvf_off_t capacity, kvf_off_t restore_size, kvf_off_t data_size)
{
	kvf_record hdr;
	memset(&hdr, 0, sizeof(hdr));
	hdr.rec_len = capacity;
	// An area has no key: its key_len holds the file's end before the
	// commit, which recovery cuts the file back to (kvf_transaction_recover).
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
	if ((db->flags & ~FAST_COMMIT_HANDLED) != 0 || general_page_access || !t->area_known || head == 0 ||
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
		uint8_t *const from = w.stage_end();
		uint8_t *at = from;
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
			if (lo >= hi) {
				continue;
			}
			const size_t l = hi - lo;
			if (l > area_writer::SMALL || w.staged + (size_t)(at - from) + 8 + l > area_writer::STAGE) {
				break;
			}
			const kvf_off_t pair[2] = {swap ? bswap(offset + lo) : offset + lo,
			                           swap ? bswap(hi - lo) : hi - lo};
			memcpy(at, pair, 8);
			memcpy(at + 8, t->originals[i] + lo, l);
			at += 8 + l;
			size += 8 + l;
		}
		w.took_staged((size_t)(at - from));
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
			KORVI_BOUND(lo <= hi); // recovery_runs gives a run within one block
			kvf_off_t l = hi - lo;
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
		w.drop();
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

} // namespace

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
		if (quick == 1) {
			count_fast(fast_paths.gather);
		}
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
			// twin: gather_into_old_area; kvf_tx_pages_test.cpp holds them equal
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
					       KORVI_BOUND(lo <= hi); // recovery_runs gives a run within one block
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
			w.drop();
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
				KORVI_BOUND(lo <= hi); // recovery_runs gives a run within one block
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
	if (!flushed(db)) {
		return -1;
	}
	{
		kvf_off_t magic = conv(db, RECOVERY_MAGIC);
		t->undo.magic = recovery_offset + REC_MAGIC_OFS;
		if (m->write(db, recovery_offset + REC_MAGIC_OFS, &magic, 4) == -1) {
			KVF_LOG(db, KVF_DEBUG_FATAL, "kvf_transaction_setup_recovery: failed to write recovery data\n");
			db->ecode = KVF_ERR_IO;
			return -1;
		}
		if (holds_any(t, recovery_offset + REC_MAGIC_OFS, 4)) {
			transaction_write_existing(db, recovery_offset + REC_MAGIC_OFS, &magic, 4);
		}
	}
	stage(commit_stage::recovery_written);
	if (!flushed(db)) {
		return -1;
	}
	*magic_offset = recovery_offset + REC_MAGIC_OFS;
	stage(commit_stage::recovery_durable);
	return 0;
}

} // namespace korvi::kvf
