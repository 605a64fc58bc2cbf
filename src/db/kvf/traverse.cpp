// Visiting every record: traversal with a callback, and first/next key. A
// position standing on a record holds a read lock on its first byte, so
// deleters leave it dead in its chain rather than unlink it.
#include "db/kvf/internal.h"
#include "db/kvf/scan.h"
#include "os/wrap.h"

using namespace korvi::kvf;

namespace korvi::kvf {

// The offsets one pass of a chain has met, so that a chain running in a
// cycle is found the first time a record comes round again, before the
// record is handed out twice. A store links its record at the head of its
// chain, which the pass has left behind, so no sound chain shows a pass an
// offset twice, whatever the callback or other processes change meanwhile.
// Each chain's entries carry a generation of their own: starting the next
// chain clears nothing.
struct chain_visits {
	struct entry {
		kvf_off_t off;
		uint32_t gen; // 0: never used
	};
	static constexpr uint32_t INLINE = 64;
	entry inline_slots[INLINE] = {};
	entry *slot = inline_slots;
	uint32_t cap = INLINE, n = 0, gen = 1;

	chain_visits() = default;
	~chain_visits()
	{
		if (slot != inline_slots) {
			free(slot);
		}
	}
	chain_visits(const chain_visits &) = delete;
	chain_visits &operator=(const chain_visits &) = delete;

	void next_chain()
	{
		n = 0;
		if (++gen == 0) {
			// after 2^32 chains every slot is stale: wipe them once
			memset(slot, 0, (size_t)cap * sizeof(entry));
			gen = 1;
		}
	}
	static uint32_t hash(kvf_off_t off) { return korvi::wrap_mul<uint32_t>(off >> 2, 0x9e3779b1u); }
	// 1 when off is new to this chain's pass (now noted), 0 when the pass
	// met it before, -1 when memory ran out.
	int note(kvf_off_t off)
	{
		if ((uint64_t)(n + 1) * 2 > cap && !grow()) {
			return -1;
		}
		uint32_t mask = cap - 1, h = hash(off) & mask;
		for (; slot[h].gen == gen; h = (h + 1) & mask) {
			if (slot[h].off == off) {
				return 0;
			}
		}
		slot[h] = {off, gen};
		n++;
		return 1;
	}
	bool grow()
	{
		if (cap > UINT32_MAX / 4) {
			return false;
		}
		uint32_t ncap = cap * 2;
		auto *ns = (entry *)mem_zalloc((size_t)ncap * sizeof(entry));
		if (ns == nullptr) {
			return false;
		}
		for (uint32_t i = 0; i < cap; i++) {
			if (slot[i].gen != gen) {
				continue;
			}
			uint32_t h = hash(slot[i].off) & (ncap - 1);
			while (ns[h].gen != 0) {
				h = (h + 1) & (ncap - 1);
			}
			ns[h] = slot[i];
		}
		if (slot != inline_slots) {
			free(slot);
		}
		slot = ns;
		cap = ncap;
		KORVI_ASSERT((cap & (cap - 1)) == 0);
		return true;
	}
};

constexpr kvf_off_t NEXT_LOCK_ERR = (kvf_off_t)-1;

namespace {

// Whether the record at off, just read into rec, may be met here by the
// pass of chain list: it belongs to that chain, and the pass has not met it
// before. False with the error set (a damaged link: two chains joined, a
// cycle; or memory).
bool first_visit(kvf_context *db, traverse_lock *tlock, kvf_off_t off, const kvf_record *rec)
{
	if (bucket(db, rec->full_hash) != tlock->list) {
		db->ecode = KVF_ERR_CORRUPT;
		KVF_LOG(db, KVF_DEBUG_FATAL, "kvf_next_lock: record at %u of chain %u belongs to chain %u\n", off,
		        tlock->list, bucket(db, rec->full_hash));
		return false;
	}
	int seen = 1;
	if (tlock->visits != nullptr) {
		seen = tlock->visits->note(off);
		if (seen < 0) {
			db->ecode = KVF_ERR_OOM;
			return false;
		}
	}
	if (tlock->visits == nullptr) {
		if (tlock->steps == 0) {
			tlock->guard = cycle_guard{}; // a pass of the chain starts here
		}
		if (tlock->guard.loops(off)) {
			seen = 0;
		}
	}
	if (seen == 0 || ++tlock->steps > walk_limit(db)) {
		// without the offsets kept, a pass longer than the file can
		// hold records is what tells the cycle; the size we know may be
		// stale (another process grew the file)
		if (seen != 0) {
			db->methods->oob(db, db->map_size, 1, 1);
			if (tlock->steps <= walk_limit(db)) {
				return true;
			}
		}
		db->ecode = KVF_ERR_CORRUPT;
		KVF_LOG(db, KVF_DEBUG_FATAL, "kvf_next_lock: loop detected at %u in chain %u.\n", off, tlock->list);
		return false;
	}
	return true;
}

} // namespace

kvf_off_t next_lock(kvf_context *db, traverse_lock *tlock, kvf_record *rec)
{
	bool want_next = tlock->off != 0;
	for (; tlock->list < db->hash_size; tlock->list++) {
		if (tlock->off == 0 && tlock->list != 0) {
			db->methods->next_hash_chain(db, &tlock->list);
			if (tlock->list == db->hash_size) {
				break;
			}
		}
		if (lock_chain(db, (int)tlock->list, tlock->lock_rw) == -1) {
			return NEXT_LOCK_ERR;
		}
		if (tlock->off == 0) {
			tlock->steps = 0;
			if (tlock->visits != nullptr) {
				tlock->visits->next_chain();
			}
			if (kvf_ofs_read(db, hash_top(tlock->list), &tlock->off) == -1) {
				goto fail;
			}
		} else if (kvf_unlock_record(db, tlock->off) != 0) {
			goto fail;
		}
		if (want_next) {
			if (kvf_rec_read(db, tlock->off, rec) == -1) {
				goto fail;
			}
			tlock->off = rec->next;
		}
		while (tlock->off != 0) {
			if (kvf_rec_read(db, tlock->off, rec) == -1 || !first_visit(db, tlock, tlock->off, rec)) {
				goto fail;
			}
			if (tlock->off == rec->next) {
				db->ecode = KVF_ERR_CORRUPT;
				KVF_LOG(db, KVF_DEBUG_FATAL, "kvf_next_lock: loop detected.\n");
				goto fail;
			}
			if (rec->magic != DEAD_MAGIC) {
				if (lock_record(db, tlock->off) != 0) {
					goto fail;
				}
				return tlock->off;
			}
			// A dead record's length is checked whether or not this pass
			// may free it: a read pass that skipped it unchecked would pass
			// a file that a write pass, a key iteration and the check fail.
			// Freed only by a pass that holds the chain for writing: other
			// readers of a chain held for reading (a read traversal, a
			// fetch, another key iteration) may have read the link to it
			// and be about to step onto it, and would follow it into the
			// free list. A key iteration, which holds chains for reading,
			// leaves it to a writer (a store's allocation, a purge, a
			// writing traversal).
			kvf_off_t current = tlock->off;
			tlock->off = rec->next;
			const bool may_free = !(db->read_only || db->traverse_read) &&
			                      (allrecord_covers(db, F_WRLCK) ||
			                       (db->allrecord_lock.count == 0 && tlock->lock_rw == F_WRLCK));
			if (!span_sound(db, current, rec, nullptr, nullptr, 0, true) ||
			    (may_free && kvf_do_delete(db, current, rec) != 0)) {
				goto fail;
			}
		}
		kvf_unlock(db, (int)tlock->list, tlock->lock_rw);
		want_next = false;
	}
	db->ecode = KVF_SUCCESS;
	return 0;
fail:
	tlock->off = 0;
	if (kvf_unlock(db, (int)tlock->list, tlock->lock_rw) != 0) {
		KVF_LOG(db, KVF_DEBUG_FATAL, "kvf_next_lock: On error unlock failed!\n");
	}
	return NEXT_LOCK_ERR;
}

} // namespace korvi::kvf

namespace {

// A traversal reads each record where its chain leads, at random over the
// file, three or four small reads a record (its chain head, its header, its
// key and value, its header again for the next one), and the heads a batch
// again for every chain found. While the caller holds the read lock on
// every record nobody can change the file, so the traversal's reads come
// from blocks of it read once instead; the blocks are the file's only as
// long as that lock is held, and are dropped the moment it is not.
struct read_window {
	static constexpr kvf_off_t BLOCK = 16384;
	static constexpr uint32_t MAX_SLOTS = 8192; // 128 MiB at most
	methods m;                                  // first: the read finds the window from db->methods
	const methods *saved = nullptr;
	uint32_t nslots = 0;
	uint32_t *tag = nullptr;  // block number + 1, 0: empty
	uint32_t *have = nullptr; // bytes of the block read (the last one is short)
	unsigned char *data = nullptr;
	bool off = false;

	static bool stable(const kvf_context *db)
	{
		return db->allrecord_lock.count > 0 && db->allrecord_lock.ltype == F_RDLCK &&
		       db->transaction == nullptr;
	}
	// Direct-mapped blocks, as many as the file has up to MAX_SLOTS; false
	// (the traversal reads the file directly) unless the file is ours to
	// read unchanged.
	bool install(kvf_context *db)
	{
		if (db->methods != &io_methods || db->map_ptr != nullptr || !stable(db)) {
			return false;
		}
		uint64_t blocks = (uint64_t)db->map_size / BLOCK + 1;
		nslots = 1;
		while (nslots < MAX_SLOTS && nslots < blocks) {
			nslots *= 2;
		}
		tag = (uint32_t *)calloc(nslots, sizeof(uint32_t));
		have = (uint32_t *)calloc(nslots, sizeof(uint32_t));
		data = (unsigned char *)malloc((size_t)nslots * BLOCK);
		if (tag == nullptr || have == nullptr || data == nullptr) {
			release();
			return false;
		}
		m = *db->methods;
		m.read = read;
		saved = db->methods;
		db->methods = &m;
		return true;
	}
	void remove(kvf_context *db)
	{
		db->methods = saved;
		release();
	}
	void release()
	{
		free(tag);
		free(have);
		free(data);
		tag = have = nullptr;
		data = nullptr;
	}
	// The block of number b in its slot, read when another holds it; false
	// when the file does not give it whole.
	bool fill(kvf_context *db, uint32_t b, uint32_t slot)
	{
		if (tag[slot] == b + 1) {
			return true;
		}
		tag[slot] = 0;
		uint64_t start = (uint64_t)b * BLOCK;
		uint64_t want = (uint64_t)db->map_size - start < BLOCK ? (uint64_t)db->map_size - start : BLOCK;
		ssize_t got = sys_pread(db->fd, data + (size_t)slot * BLOCK, (size_t)want, (off_t)(start + db->hdr_ofs));
		if (got != (ssize_t)want) {
			return false;
		}
		tag[slot] = b + 1;
		have[slot] = (uint32_t)want;
		return true;
	}
	static int read(kvf_context *db, kvf_off_t off, void *buf, kvf_off_t len, int cv)
	{
		auto *w = reinterpret_cast<read_window *>(const_cast<methods *>(db->methods));
		if (!w->off && !stable(db)) {
			w->off = true;
		}
		// Long reads gain nothing from the blocks; errors are the direct
		// read's to report.
		if (w->off || len > 2 * BLOCK || db->methods->oob(db, off, len, 0) != 0 ||
		    len > db->map_size || off > db->map_size - len) {
			return w->saved->read(db, off, buf, len, cv);
		}
		auto *out = (unsigned char *)buf;
		for (kvf_off_t pos = off, end = off + len; pos < end;) {
			uint32_t b = pos / BLOCK, slot = b & (w->nslots - 1);
			kvf_off_t in = pos - b * BLOCK;
			kvf_off_t take = end - pos < BLOCK - in ? end - pos : BLOCK - in;
			if (!w->fill(db, b, slot) || in + take > w->have[slot]) {
				return w->saved->read(db, off, buf, len, cv);
			}
			memcpy(out, w->data + (size_t)slot * BLOCK + in, take);
			out += take;
			pos += take;
		}
		if (cv) {
			kvf_convert(buf, len);
		}
		return 0;
	}
};

int walk(kvf_context *db, kvf_traverse_func fn, void *private_data, int lock_rw)
{
	chain_visits visits;
	traverse_lock tl = {db->travlocks.next, 0, 0, lock_rw, &visits, 0, {}, ++db->lock_serial};
	db->travlocks.next = &tl;
	int count = 0, ret = 0;
	kvf_record rec;
	kvf_off_t off;
	while ((off = next_lock(db, &tl, &rec)) != 0) {
		if (off == NEXT_LOCK_ERR) {
			ret = -1;
			goto out;
		}
		count++;
		if ((uint64_t)count > walk_limit(db)) {
			// More records than the file can hold: the chains run in a cycle.
			db->methods->oob(db, db->map_size, 1, 1);
			if ((uint64_t)count > walk_limit(db)) {
				db->ecode = KVF_ERR_CORRUPT;
				KVF_LOG(db, KVF_DEBUG_FATAL, "kvf_traverse: loop detected.\n");
				kvf_unlock(db, (int)tl.list, tl.lock_rw);
				kvf_unlock_record(db, tl.off);
				ret = -1;
				goto out;
			}
		}
		KVF_DATA key, dbuf;
		// Key and value inside the record's own space, which its tailer
		// closes, or the callback could be handed its neighbours' bytes.
		key.dptr = body_fits(db, &rec) ? read_body_checked(db, tl.off, &rec, 0) : nullptr;
		if (key.dptr == nullptr) {
			ret = -1;
			if (kvf_unlock(db, (int)tl.list, tl.lock_rw) != 0) {
				goto out;
			}
			if (kvf_unlock_record(db, tl.off) != 0) {
				KVF_LOG(db, KVF_DEBUG_FATAL,
				        "kvf_traverse: key.dptr == NULL and unlock_record failed!\n");
			}
			goto out;
		}
		key.dsize = rec.key_len;
		dbuf.dptr = key.dptr + rec.key_len;
		dbuf.dsize = rec.data_len;
		if (kvf_unlock(db, (int)tl.list, tl.lock_rw) != 0) {
			ret = -1;
			free(key.dptr);
			goto out;
		}
		int stop = 0;
		if (fn != nullptr) {
			caller_locks caller(db);
			stop = fn(db, key, dbuf, private_data);
		}
		if (stop != 0) {
			if (kvf_unlock_record(db, tl.off) != 0) {
				KVF_LOG(db, KVF_DEBUG_FATAL, "kvf_traverse: unlock_record failed!\n");
				ret = -1;
			}
			free(key.dptr);
			goto out;
		}
		free(key.dptr);
	}
out:
	db->travlocks.next = tl.next;
	return ret < 0 ? -1 : count;
}

// The key of the record a pass stands on, checked as the traversal checks
// what it hands out: a key length running past the record would hand out
// the next record's bytes as part of the key.
KVF_DATA checked_key(kvf_context *db, kvf_off_t off, const kvf_record *rec)
{
	KVF_DATA key = kvf_null;
	key.dptr = body_fits(db, rec) ? read_body_checked(db, off, rec, 0, rec->key_len) : nullptr;
	key.dsize = key.dptr ? rec->key_len : 0;
	return key;
}

} // namespace

int kvf_traverse_read(kvf_context *kvf, kvf_traverse_func fn, void *private_data) noexcept
{
	// Under the all-record lock no commit can happen (its upgrade waits for
	// this handle), so the transaction lock would add nothing; waiting for
	// it there would hold the range a committing writer waits for while
	// waiting for that writer.
	const bool txlock = kvf->allrecord_lock.count == 0;
	if (txlock && transaction_lock(kvf, F_RDLCK, KVF_LOCK_WAIT)) {
		return -1;
	}
	if (txlock) {
		hold_own(kvf, TRANSACTION_LOCK); // the callbacks' unlocks leave it
	}
	kvf->traverse_read++;
	int ret = scan_traverse(kvf, fn, private_data);
	if (ret == SCAN_UNFIT) {
		read_window window;
		bool windowed = window.install(kvf);
		ret = walk(kvf, fn, private_data, F_RDLCK);
		if (windowed) {
			window.remove(kvf);
		}
	}
	kvf->traverse_read--;
	if (txlock) {
		drop_own(kvf, TRANSACTION_LOCK);
		transaction_unlock(kvf, F_RDLCK);
	}
	return ret;
}

int kvf_traverse(kvf_context *kvf, kvf_traverse_func fn, void *private_data) noexcept
{
	if (kvf->read_only || kvf->traverse_read) {
		return kvf_traverse_read(kvf, fn, private_data);
	}
	if (transaction_lock(kvf, F_WRLCK, kvf->allrecord_lock.count ? KVF_LOCK_NOWAIT : KVF_LOCK_WAIT)) {
		return -1;
	}
	hold_own(kvf, TRANSACTION_LOCK); // the callbacks' unlocks leave it
	kvf->traverse_write++;
	int ret = walk(kvf, fn, private_data, F_WRLCK);
	kvf->traverse_write--;
	drop_own(kvf, TRANSACTION_LOCK);
	transaction_unlock(kvf, F_WRLCK);
	return ret;
}

KVF_DATA kvf_firstkey(kvf_context *kvf) noexcept
{
	caller_locks caller(kvf); // the record the iteration stands on stays locked
	KVF_DATA key = kvf_null;
	kvf_record rec;
	if (kvf->travlocks.off != 0 && kvf_unlock_record(kvf, kvf->travlocks.off) != 0) {
		return kvf_null;
	}
	kvf->travlocks.off = kvf->travlocks.list = 0;
	kvf->travlocks.lock_rw = F_RDLCK;
	kvf_off_t off = next_lock(kvf, &kvf->travlocks, &rec);
	if (off == 0 || off == NEXT_LOCK_ERR) {
		return kvf_null;
	}
	key = checked_key(kvf, off, &rec);
	if (key.dptr == nullptr) {
		// the pass stands on no record: the next first or next key starts over
		kvf_unlock_record(kvf, off);
		kvf->travlocks.off = 0;
	}
	if (kvf_unlock(kvf, (int)kvf->travlocks.list, kvf->travlocks.lock_rw) != 0) {
		KVF_LOG(kvf, KVF_DEBUG_FATAL, "kvf_firstkey: error occurred while kvf_unlocking!\n");
	}
	return key;
}

KVF_DATA kvf_nextkey(kvf_context *kvf, KVF_DATA oldkey) noexcept
{
	if (!caller_data_ok(kvf, oldkey)) {
		return kvf_null;
	}
	caller_locks caller(kvf);
	KVF_DATA key = kvf_null;
	kvf_record rec;
	traverse_lock *tl = &kvf->travlocks;
	if (tl->off != 0) {
		if (lock_chain(kvf, (int)tl->list, tl->lock_rw)) {
			return kvf_null;
		}
		unsigned char *k = nullptr;
		bool same = kvf_rec_read(kvf, tl->off, &rec) == 0 && rec.key_len == oldkey.dsize &&
		            (k = kvf_alloc_read(kvf, tl->off + REC_SIZE, rec.key_len)) != nullptr &&
		            (oldkey.dsize == 0 || memcmp(k, oldkey.dptr, oldkey.dsize) == 0);
		free(k);
		if (!same) {
			if (kvf_unlock_record(kvf, tl->off) != 0) {
				return kvf_null;
			}
			if (kvf_unlock(kvf, (int)tl->list, tl->lock_rw) != 0) {
				return kvf_null;
			}
			tl->off = 0;
		}
	}
	if (tl->off == 0) {
		tl->off = find_lock_hash(kvf, oldkey, kvf->hash_fn(&oldkey), tl->lock_rw, &rec);
		if (tl->off == 0) {
			return kvf_null;
		}
		tl->list = bucket(kvf, rec.full_hash);
		tl->steps = 0; // the pass of this chain starts again here
		if (lock_record(kvf, tl->off) != 0) {
			KVF_LOG(kvf, KVF_DEBUG_FATAL, "kvf_nextkey: lock_record failed (%s)!\n", strerror(errno));
			kvf_unlock(kvf, (int)tl->list, tl->lock_rw);
			tl->off = 0;
			return kvf_null;
		}
	}
	uint32_t oldlist = tl->list;
	kvf_off_t off = next_lock(kvf, tl, &rec);
	if (off != 0 && off != NEXT_LOCK_ERR) {
		key = checked_key(kvf, off, &rec);
		if (key.dptr == nullptr) {
			kvf_unlock_record(kvf, off);
			tl->off = 0;
		}
		if (kvf_unlock(kvf, (int)tl->list, tl->lock_rw) != 0) {
			KVF_LOG(kvf, KVF_DEBUG_FATAL, "kvf_nextkey: WARNING kvf_unlock failed!\n");
		}
	}
	if (kvf_unlock(kvf, (int)oldlist, tl->lock_rw) != 0) {
		KVF_LOG(kvf, KVF_DEBUG_FATAL, "kvf_nextkey: WARNING kvf_unlock failed!\n");
	}
	return key;
}
