// Prepare, commit and cancel of a transaction, and recovery: a commit sets
// up its recovery area (recovery_setup.cpp), writes its pages and clears the
// area's magic; recovery replays a valid area a commit cut short left.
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
#include <sys/stat.h>

#include "db/kvf/transaction.h"

using namespace korvi::kvf;

namespace korvi::kvf {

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
		// the outer levels' commit fails: a part of them is gone
		transaction_spoil(db, KVF_ERR_IO);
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
	spans_transaction_end(db, t->committed);
	t->committed = false;
	free_blocks(db, t);
	if (t->magic_offset) {
		const methods *m = t->io_methods;
		uint32_t invalid = RECOVERY_INVALID_MAGIC;
		if (m->write(db, t->magic_offset, &invalid, 4) == -1 ||
		    !flushed(db)) {
			KVF_LOG(db, KVF_DEBUG_FATAL, "kvf_transaction_cancel: failed to remove recovery magic\n");
			ret = -1;
		}
	}
	db->methods = t->io_methods;
	release_transaction_locks(db);
	db->transaction = nullptr;
	put_transaction(db, t);
	return ret;
}

void transaction_free(kvf_context *db)
{
	transaction_cancel_internal(db);
}

namespace {

// The recovery word points at the free entry at off (header *rec): a commit
// died taking it for its area, with nothing of its recovery data written.
// The entry leaves the free list (when it is still in it), then gets the
// header of an empty area, each step flushed: the file then holds the area
// the commit would have had. Under the locks of kvf_transaction_recover.
int finish_taken_entry(kvf_context *db, kvf_off_t off, const kvf_record *rec)
{
	if ((uint64_t)off + REC_SIZE + rec->rec_len > db->map_size) {
		KVF_LOG(db, KVF_DEBUG_FATAL, "kvf_transaction_recover: recovery area is corrupt\n");
		db->ecode = KVF_ERR_CORRUPT;
		return -1;
	}
	cycle_guard guard{};
	kvf_off_t at = FREELIST_TOP, ptr;
	if (kvf_ofs_read(db, at, &ptr) == -1) {
		return -1;
	}
	while (ptr != 0 && ptr != off) {
		kvf_record r;
		if (guard.loops(ptr) || db->methods->read(db, ptr, &r, sizeof(r), doconv(db)) == -1) {
			KVF_LOG(db, KVF_DEBUG_FATAL, "kvf_transaction_recover: free list unreadable\n");
			db->ecode = KVF_ERR_CORRUPT;
			return -1;
		}
		at = ptr; // the next field leads the header
		ptr = r.next;
	}
	if (ptr == off) {
		kvf_off_t next = rec->next;
		if (kvf_ofs_write(db, at, &next) == -1 ||
		    sync_file(db, "kvf_transaction_recover: failed to sync recovery\n") == -1) {
			db->ecode = KVF_ERR_IO;
			return -1;
		}
	}
	kvf_record hdr;
	memset(&hdr, 0, sizeof(hdr));
	hdr.rec_len = rec->rec_len;
	if (doconv(db)) {
		kvf_convert(&hdr, sizeof(hdr));
	}
	if (db->methods->write(db, off, &hdr, sizeof(hdr)) == -1 ||
	    sync_file(db, "kvf_transaction_recover: failed to sync recovery\n") == -1) {
		db->ecode = KVF_ERR_IO;
		return -1;
	}
	return 0;
}

} // namespace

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
	caller_locks caller(kvf); // the transaction's locks stay the caller's
	return transaction_start_internal(kvf, KVF_LOCK_WAIT);
}

int kvf_transaction_start_nonblock(kvf_context *kvf) noexcept
{
	caller_locks caller(kvf);
	return transaction_start_internal(kvf, KVF_LOCK_NOWAIT | KVF_LOCK_PROBE);
}

// The end of a transaction releases every lock of the handle, and a
// traversal (started inside the transaction: none starts one) would walk
// on without them: the outermost level is ended once the traversal is
// over. -1 with KVF_ERR_LOCK, the transaction left as it is.
namespace {
bool ends_under_traversal(kvf_context *kvf, const char *what)
{
	const transaction *t = kvf->transaction;
	if (t == nullptr || t->nesting != 0 || (kvf->traverse_read == 0 && kvf->traverse_write == 0)) {
		return false;
	}
	kvf->ecode = KVF_ERR_LOCK;
	KVF_LOG(kvf, KVF_DEBUG_ERROR, "%s: the transaction cannot end inside a traversal\n", what);
	return true;
}
} // namespace

int kvf_transaction_cancel(kvf_context *kvf) noexcept
{
	if (ends_under_traversal(kvf, "kvf_transaction_cancel")) {
		return -1;
	}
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
	caller_locks caller(kvf); // a prepared commit's locks stay held
	if (ends_under_traversal(kvf, "kvf_transaction_prepare_commit")) {
		return -1;
	}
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
		const KVF_ERROR why = t->transaction_error;
		transaction_cancel_internal(kvf);
		kvf->ecode = why;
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
	if (upgrade_allrecord(kvf) == -1) {
		KVF_LOG(kvf, KVF_DEBUG_ERROR, "kvf_transaction_prepare_commit: failed to upgrade hash locks\n");
		transaction_cancel_internal(kvf);
		return -1;
	}
	if (lock_nest(kvf, OPEN_LOCK, F_WRLCK, KVF_LOCK_WAIT) == -1) {
		KVF_LOG(kvf, KVF_DEBUG_ERROR, "kvf_transaction_prepare_commit: failed to get open lock\n");
		transaction_cancel_internal(kvf);
		return -1;
	}
	hold_own(kvf, OPEN_LOCK); // an opener must not replay the area under the commit
	// The recovery word is a link like any other: an area forged inside a
	// record's value would have the recovery data, or filler, written over
	// that record. Asked while the pages kept for reading are still the
	// file's: the walk may read some in.
	{
		kvf_off_t area = t->area_off;
		kvf_record arec = t->area_rec;
		if (!t->area_known && recovery_area(kvf, t->io_methods, &area, &arec) == -1) {
			transaction_cancel_internal(kvf);
			return -1;
		}
		if (area != 0 && (arec.magic == RECOVERY_MAGIC || arec.magic == RECOVERY_INVALID_MAGIC) &&
		    !is_span_start(kvf, area)) {
			const KVF_ERROR why = kvf->ecode;
			transaction_cancel_internal(kvf);
			kvf->ecode = why;
			return -1;
		}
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
	uint64_t total = 0, largest = 0;
	cycle_guard guard{};
	if (kvf_ofs_read(db, FREELIST_TOP, &ptr) == -1) {
		return false;
	}
	while (ptr != 0) {
		kvf_record r;
		if (guard.loops(ptr) || db->methods->read(db, ptr, &r, sizeof(r), doconv(db)) == -1) {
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
	caller_locks caller(kvf); // a failed last flush keeps the locks
	if (ends_under_traversal(kvf, "kvf_transaction_commit")) {
		return -1;
	}
	transaction *t = kvf->transaction;
	if (t == nullptr) {
		kvf->ecode = KVF_ERR_EINVAL;
		KVF_LOG(kvf, KVF_DEBUG_ERROR, "kvf_transaction_commit: no transaction\n");
		return -1;
	}
	if (t->transaction_error) {
		const KVF_ERROR why = t->transaction_error;
		transaction_cancel_internal(kvf);
		kvf->ecode = why;
		KVF_LOG(kvf, KVF_DEBUG_ERROR, "kvf_transaction_commit: transaction error pending\n");
		return -1;
	}
	if (t->nesting != 0) {
		t->nesting--;
		return 0;
	}
	if (!any_change(t)) {
		t->committed = true;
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
	if ((kvf->flags & ~FAST_COMMIT_HANDLED) == 0 && !general_page_access && t->refill_end == 0) {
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
	if (k != 0) {
		count_fast(fast_paths.lone_pages);
	}
	// twin: the lone pages' loop above; kvf_tx_pages_test.cpp holds them equal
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
				// A block with a neighbour after it is whole, so its run starts
				// inside it, and a lone block here spans from 0.
				KORVI_BOUND(b <= e);
				v[j].iov_len = e - b;
			}
			kvf_off_t offset = i * t->block_size + lo;
			kvf_off_t length = (n - 1) * t->block_size + hi - lo;
			KORVI_BOUND(n <= (uint32_t)WRITE_GATHER_MAX);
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
	if (!flushed(kvf)) {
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
	if (!flushed(kvf)) {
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
	t->committed = true;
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
	// A free entry where the word points: a commit died taking it for its
	// area, and recovery finishes that before anyone takes it from the
	// free list (a handle that cannot write reads it as no area).
	return rec.magic == RECOVERY_MAGIC || (rec.magic == FREE_MAGIC && !kvf->read_only);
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
	if (rec.magic == FREE_MAGIC && !kvf->read_only) {
		return finish_taken_entry(kvf, recovery_head, &rec);
	}
	if (rec.magic != RECOVERY_MAGIC) {
		return 0;
	}
	spans_drop(kvf); // the replay puts back what an unfinished commit changed
	if (kvf->read_only) {
		KVF_LOG(kvf, KVF_DEBUG_FATAL, "kvf_transaction_recover: attempt to recover read only database\n");
		kvf->ecode = KVF_ERR_CORRUPT;
		return -1;
	}
	// the file's end before the commit, kept in the area's key_len
	// (area_header in recovery_setup.cpp)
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
		if (kvf->methods->write(kvf, recovery_head + REC_MAGIC_OFS, &invalid, 4) == -1 ||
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
		if (kvf->methods->write(kvf, recovery_head + REC_MAGIC_OFS, &invalid, 4) == -1) {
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
