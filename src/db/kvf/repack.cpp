// The repack: every live record written again, end to end, inside one
// transaction, so that dead space, lost space and the free list's
// fragments become one free entry.
//
// The transaction holds every page the rewritten records land on, about
// the size of the live records, until its commit: that is the memory a
// repack needs, and all it takes besides a list of where the records are.
// The records are not copied anywhere first. Until the commit the file
// itself still holds every record where it was (the transaction's writes
// are in its pages), and no other process writes under the transaction's
// locks, so the second pass reads each record's bytes back from the file
// at the offset the first pass found it. Only a record whose bytes the
// transaction had already changed before the repack (one nested in the
// caller's transaction) is copied in the first pass.
//
// Everything the result needs is known after the first pass, which writes
// nothing: the space the records take repacked, the recovery area the
// commit needs for the bytes it overwrites, and so how far the file grows.
// A repack whose result cannot fit (past the 32-bit end of the file, more
// than the disk has free, more memory than there is) is refused there,
// before the wipe, the file as it was.
#include <sys/resource.h>
#include <sys/statvfs.h>

#include "db/kvf/transaction.h"
#include "os/narrow.h"

using namespace korvi::kvf;

#define REPACK_LOG(kvf, text) KVF_LOG(kvf, KVF_DEBUG_FATAL, "%s " text, __location__)

namespace korvi::kvf {
namespace {

// A live record as the first pass met it: where its key and value start in
// the file, or a copy of them.
struct live_record {
	kvf_off_t body; // offset of the key in the file (unused with a copy)
	kvf_off_t key_len, data_len, len; // len: the two together
	unsigned char *copy; // key then value; null: read from the file
};

struct repack_plan {
	transaction *t;
	live_record *recs = nullptr;
	size_t n = 0, cap = 0;
	uint64_t packed = 0; // bytes the records take repacked, headers and padding
	// What the records' writes leave dirty for the recovery data, at most:
	// each record's header, key and value, its tailer (the padding between
	// is not written) and the tailer of the free rest below it, out to the
	// chunks they touch, in three runs of an 8-byte entry each.
	uint64_t written = 0;
	bool failed = false;
	KVF_ERROR ecode = KVF_SUCCESS;

	~repack_plan()
	{
		for (size_t i = 0; i < n; i++) {
			free(recs[i].copy);
		}
		free(recs);
	}
};

// Whether the bytes [off, off + len) of the transaction's view may differ
// from the file's: a page of them written in the transaction, or space it
// grew the file by.
bool changed_in_view(const transaction *t, kvf_off_t off, kvf_off_t len)
{
	if (len == 0) {
		return false;
	}
	kvf_off_t end;
	if (!kvf_add_off_t(off, len, &end) || end > t->old_map_size) {
		return true;
	}
	for (uint32_t b = block_of(t, off), last = block_of(t, end - 1); b <= last; b++) {
		if (b < t->num_blocks && t->blocks[b] != nullptr) {
			return true;
		}
	}
	return false;
}

int note_record(kvf_context *db, KVF_DATA key, KVF_DATA data, void *private_data)
{
	repack_plan *p = (repack_plan *)private_data;
	// The traversal hands out lengths of a record's 32-bit span.
	kvf_off_t k, d, len;
	if (!korvi::narrow_to(key.dsize, &k) || !korvi::narrow_to(data.dsize, &d) || !kvf_add_off_t(k, d, &len)) {
		p->failed = true;
		p->ecode = KVF_ERR_CORRUPT;
		return -1;
	}
	const uint64_t padded = padded_length(len);
	if (padded > UINT32_MAX - REC_SIZE - 36) {
		// a store of it would fail: the allocator takes no more
		p->failed = true;
		p->ecode = KVF_ERR_OOM;
		return -1;
	}
	if (p->n == p->cap) {
		const size_t ncap = p->cap == 0 ? 1024 : p->cap * 2;
		auto *a = ncap <= SIZE_MAX / sizeof(live_record)
		                  ? (live_record *)mem_realloc(p->recs, ncap * sizeof(live_record))
		                  : nullptr;
		if (a == nullptr) {
			p->failed = true;
			p->ecode = KVF_ERR_OOM;
			return -1;
		}
		p->recs = a;
		p->cap = ncap;
	}
	live_record r = {0, k, d, len, nullptr};
	// The pass stands on the record: its offset is the traversal's.
	const traverse_lock *pos = db->travlocks.next;
	kvf_off_t body;
	if (pos != nullptr && pos->off != 0 && kvf_add_off_t(pos->off, REC_SIZE, &body) &&
	    !changed_in_view(p->t, body, len)) {
		r.body = body;
	} else {
		r.copy = (unsigned char *)mem_alloc((size_t)len + 1);
		if (r.copy == nullptr) {
			p->failed = true;
			p->ecode = KVF_ERR_OOM;
			return -1;
		}
		memcpy(r.copy, key.dptr, k);
		memcpy(r.copy + k, data.dptr, d);
	}
	p->recs[p->n++] = r;
	p->packed += REC_SIZE + padded;
	p->written += (uint64_t)REC_SIZE + len + 4 * (uint64_t)chunk_size(p->t) + 24;
	return 0;
}

// A field of /proc/self/status or /proc/meminfo in kB, as bytes; -1 when
// it cannot be read.
int64_t proc_bytes(const char *path, const char *field)
{
	FILE *f = fopen(path, "re");
	if (f == nullptr) {
		return -1;
	}
	char line[256];
	int64_t v = -1;
	const size_t n = strlen(field);
	while (fgets(line, sizeof line, f) != nullptr) {
		if (strncmp(line, field, n) == 0 && line[n] == ':') {
			const long long kb = strtoll(line + n + 1, nullptr, 10);
			v = kb >= 0 && kb <= INT64_MAX / 1024 ? (int64_t)kb * 1024 : -1;
			break;
		}
	}
	fclose(f);
	return v;
}

// Whether a limit of the process leaves room for need more bytes beside
// what field of /proc/self/status says it uses.
bool limit_allows(int resource, const char *field, uint64_t need)
{
	struct rlimit rl;
	if (getrlimit(resource, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) {
		return true;
	}
	int64_t used = proc_bytes("/proc/self/status", field);
	return used < 0 || (uint64_t)used + need <= (uint64_t)rl.rlim_cur;
}

__attribute__((cold)) int refuse(kvf_context *db, const char *why, uint64_t need, uint64_t have)
{
	db->ecode = KVF_ERR_OOM;
	KVF_LOG(db, KVF_DEBUG_ERROR, "kvf_repack: %s: %llu bytes needed, %llu there\n", why, (unsigned long long)need,
	        (unsigned long long)have);
	return -1;
}

// Whether what the plan's records need fits: the pages of the
// transaction in memory, the recovery area in the 32-bit file and on the
// disk. -1 with KVF_ERR_OOM and the reason logged when not.
int check_fits(kvf_context *db, const repack_plan &p)
{
	const transaction *t = p.t;
	const uint64_t bs = t->block_size, cs = chunk_size(t);
	const uint64_t blocks = p.packed / bs + 2;
	// The bytes the commit overwrites, which its recovery area keeps with
	// an 8-byte entry for each run of them: the records' writes (at most
	// the space they take, the records lying end to end in one or two
	// regions, cut in chunks, and a run cut again at each block), the chain
	// heads, the free entry's header and tailer, and what the transaction
	// had changed before the repack (nested in the caller's), whole pages.
	// Too little here only leaves the refusal to the commit; too much
	// would refuse a repack that fits.
	uint64_t held = 0;
	for (uint32_t k = 0; k < t->num_touched; k++) {
		held += t->blocks[t->touched[k]] != nullptr;
	}
	const uint64_t runs_a_block = 32;
	uint64_t runs = 3 * (uint64_t)p.n;
	if (runs > runs_a_block * blocks) {
		runs = runs_a_block * blocks;
	}
	uint64_t records = p.packed + 4 * cs + 8 * runs;
	if (records > p.written) {
		records = p.written;
	}
	const uint64_t recovery = 4 + records + 8 * (blocks + 8) + data_start(db) + 8 * cs +
	                          held * (bs + 8 * runs_a_block);
	kvf_off_t area_off = 0;
	kvf_record area;
	if (kvf_recovery_area(db, nullptr, &area_off, &area) == -1) {
		return -1;
	}
	uint64_t growth = 0;
	const bool is_area = area_off != 0 && (area.magic == RECOVERY_MAGIC || area.magic == RECOVERY_INVALID_MAGIC);
	if (!is_area || recovery > area.rec_len) {
		// A new area at the file's end, or the old one grown there when it
		// ends the file, with the room the commit gives it past its data,
		// cut at the 32-bit end (recovery_allocate).
		const bool at_end = is_area && (uint64_t)area_off + REC_SIZE + area.rec_len == db->map_size;
		const uint64_t head = at_end ? area_off : db->map_size;
		const uint64_t area_end = head + REC_SIZE + recovery;
		kvf_off_t data;
		if (head > MAX_FILE_END - REC_SIZE || recovery > MAX_FILE_END - REC_SIZE - head ||
		    !korvi::narrow_to(recovery, &data)) {
			return refuse(db,
			              "the recovery area the records' commit needs passes the file's 32-bit end",
			              area_end - db->map_size,
			              db->map_size < MAX_FILE_END ? MAX_FILE_END - db->map_size : 0);
		}
		uint64_t room = kvf_expand_adjust(db->map_size, data, db->page_size);
		if (room < REC_SIZE || room - REC_SIZE < recovery) {
			room = REC_SIZE + recovery;
		}
		const uint64_t new_end = head + room;
		growth = new_end > db->map_size ? new_end - db->map_size : 0;
	}
	struct statvfs fs;
	if (growth != 0 && fstatvfs(db->fd, &fs) == 0 && growth > (uint64_t)fs.f_bavail * fs.f_frsize) {
		return refuse(db, "no room on the disk for the recovery area", growth,
		              (uint64_t)fs.f_bavail * fs.f_frsize);
	}
	const uint64_t memory = (blocks + 2) * bs;
	if (!limit_allows(RLIMIT_AS, "VmSize", memory) || !limit_allows(RLIMIT_DATA, "VmData", memory)) {
		return refuse(db, "the process's memory limit leaves no room for the records' pages", memory, 0);
	}
	const int64_t avail = proc_bytes("/proc/meminfo", "MemAvailable");
	const int64_t swap = proc_bytes("/proc/meminfo", "SwapFree");
	if (avail >= 0 && memory > (uint64_t)avail + (uint64_t)(swap > 0 ? swap : 0)) {
		return refuse(db, "not enough memory for the records' pages", memory,
		              (uint64_t)avail + (uint64_t)(swap > 0 ? swap : 0));
	}
	return 0;
}

// Stores the plan's records again, last first: a chain walked in the first
// pass comes back in its order, each store going to its head.
int write_back(kvf_context *db, const repack_plan &p)
{
	const methods *file = p.t->io_methods;
	unsigned char *buf = nullptr;
	size_t buf_len = 0;
	int ret = 0;
	for (size_t i = p.n; i > 0; i--) {
		const live_record &r = p.recs[i - 1];
		unsigned char *bytes = r.copy;
		if (bytes == nullptr) {
			if (r.len > buf_len) {
				free(buf);
				buf_len = r.len;
				buf = (unsigned char *)mem_alloc(buf_len);
				if (buf == nullptr) {
					db->ecode = KVF_ERR_OOM;
					ret = -1;
					break;
				}
			}
			if (r.len != 0 && file->read(db, r.body, buf, r.len, 0) != 0) {
				REPACK_LOG(db, "Failed to traverse copying back\n");
				ret = -1;
				break;
			}
			bytes = buf;
		}
		KVF_DATA key = {bytes, r.key_len}, data = {bytes + r.key_len, r.data_len};
		if (kvf_store(db, key, data, KVF_STORE_INSERT) != 0) {
			REPACK_LOG(db, "Error during second traversal\n");
			ret = -1;
			break;
		}
	}
	free(buf);
	return ret;
}

} // namespace
} // namespace korvi::kvf

int kvf_repack(kvf_context *kvf) noexcept
{
	if (kvf_transaction_start(kvf) != 0) {
		REPACK_LOG(kvf, "Failed to start transaction\n");
		return -1;
	}
	transaction *t = kvf->transaction;
	// Nearly every page it writes is written whole: a copy of each as the
	// file had it would double what the transaction holds, and the commit
	// reads the few it needs from the file instead.
	t->no_originals = true;
	KVF_ERROR why;
	{
		repack_plan plan;
		plan.t = t;
		if (kvf_traverse_read(kvf, note_record, &plan) == -1) {
			if (plan.failed) {
				REPACK_LOG(kvf, "Error during traversal\n");
				kvf->ecode = plan.ecode;
			} else {
				REPACK_LOG(kvf, "Failed to traverse copying out\n");
			}
			goto fail;
		}
		if (check_fits(kvf, plan) != 0) {
			goto fail;
		}
		if (kvf_wipe_all(kvf) != 0) {
			REPACK_LOG(kvf, "Failed to wipe database\n");
			goto fail;
		}
		if (write_back(kvf, plan) != 0) {
			goto fail;
		}
	}
	if (kvf_transaction_commit(kvf) != 0) {
		REPACK_LOG(kvf, "Failed to commit\n");
		return -1;
	}
	return 0;
fail:
	// The caller is told why the repack failed, not how the cancel went.
	why = kvf->ecode;
	kvf_transaction_cancel(kvf);
	kvf->ecode = why;
	return -1;
}
