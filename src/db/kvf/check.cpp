// Whole-file inspection that never changes the file: the consistency
// check, rescue of reachable records from a damaged file, and the dump,
// free-list listing and summary.
#include <limits.h>
#include <stdio.h>

#include <algorithm>

#include "db/kvf/internal.h"
#include "util/hash.h"
#include "os/narrow.h"
#include "os/wrap.h"

using namespace korvi::kvf;

namespace {

// Takes the database-wide read lock unless the caller already has one or
// the database takes no locks; *locked says whether to release it. Until
// check_unlock the reads go to the file: a check reads free space too.
int check_lock(kvf_context *db, bool *locked)
{
	*locked = false;
	if (!(db->read_only || db->allrecord_lock.count != 0 || (db->flags & KVF_NOLOCK))) {
		if (kvf_lockall_read(db) == -1) {
			return -1;
		}
		db->allrecord_lock.own = 1; // the callbacks' unlocks leave it
		*locked = true;
	}
	db->fresh_reads++;
	return 0;
}

void check_unlock(kvf_context *db, bool locked)
{
	db->fresh_reads--;
	if (locked) {
		db->allrecord_lock.own = 0;
		kvf_unlockall_read(db);
	}
}

bool check_header(kvf_context *db, kvf_off_t *recovery)
{
	header hdr;
	if (db->methods->read(db, 0, &hdr, sizeof(hdr), 0) == -1) {
		return false;
	}
	if (doconv(db)) {
		kvf_convert(&hdr.version, HEADER_SIZE - 32);
	}
	uint32_t h1, h2;
	kvf_header_hash(db, &h1, &h2);
	bool ok = true;
	if (!(db->flags & KVF_INTERNAL) && strncmp(hdr.magic_food, MAGIC_TEXT, sizeof(hdr.magic_food)) != 0) {
		ok = false;
	}
	if (hdr.version != VERSION) {
		ok = false;
	}
	if (hdr.rwlocks != 0 && hdr.rwlocks != HASH_MAGIC && hdr.rwlocks != FEATURE_FLAG_MAGIC) {
		ok = false;
	}
	if ((hdr.magic1_hash || hdr.magic2_hash) && (hdr.magic1_hash != h1 || hdr.magic2_hash != h2)) {
		ok = false;
	}
	if (hdr.hash_size == 0 || hdr.hash_size != db->hash_size) {
		ok = false;
	}
	if (hdr.recovery_start != 0 && hdr.recovery_start < data_start(db)) {
		ok = false;
	}
	if (!ok) {
		db->ecode = KVF_ERR_CORRUPT;
		KVF_LOG(db, KVF_DEBUG_ERROR, "Header is corrupt\n");
		return false;
	}
	*recovery = hdr.recovery_start;
	return true;
}

void bit_flip(unsigned char bits[], unsigned int idx)
{
	bits[idx / CHAR_BIT] ^= (unsigned char)(1 << (idx % CHAR_BIT));
}

// Each offset is marked twice in a sound file (where it is pointed to and
// where it is found), so the bits cancel.
KORVI_MODULAR void record_offset(unsigned char bits[], kvf_off_t off)
{
	uint32_t h1 = off, h2 = 0;
	for (int i = 0; i < 4; i++) {
		uint32_t a, b, c;
		a = b = c = 0xdeadbeef + h1;
		c += h2;
		a += off;
		korvi::util::jenkins_final_mix(a, b, c);
		h1 = c;
		h2 = b;
		bit_flip(bits, h1 % 256);
		bit_flip(bits, h2 % 256);
		h2++;
	}
}

bool check_hash_tree(kvf_context *db, const kvf_record *rec, kvf_off_t off)
{
	if (rec->next > 0 && rec->next < data_start(db)) {
		KVF_LOG(db, KVF_DEBUG_ERROR, "Record offset %u too small next %u\n", off, rec->next);
		goto corrupt;
	}
	if (rec->next > UINT32_MAX - REC_SIZE) {
		KVF_LOG(db, KVF_DEBUG_ERROR, "Record offset %u too large next %u\n", off, rec->next);
		goto corrupt;
	}
	if ((rec->next % 4) != 0) {
		KVF_LOG(db, KVF_DEBUG_ERROR, "Record offset %u misaligned next %u\n", off, rec->next);
		goto corrupt;
	}
	if (db->methods->oob(db, rec->next, REC_SIZE, 0)) {
		goto corrupt;
	}
	if ((rec->rec_len % 4) != 0) {
		KVF_LOG(db, KVF_DEBUG_ERROR, "Record offset %u misaligned length %u\n", off, rec->rec_len);
		goto corrupt;
	}
	if (rec->rec_len < 4) {
		KVF_LOG(db, KVF_DEBUG_ERROR, "Record offset %u too short length %u\n", off, rec->rec_len);
		goto corrupt;
	}
	if ((uint64_t)off + REC_SIZE + rec->rec_len > UINT32_MAX ||
	    db->methods->oob(db, off, REC_SIZE + rec->rec_len, 0)) {
		goto corrupt;
	}
	{
		kvf_off_t tailer;
		if (kvf_ofs_read(db, rec_tailer_off(off, rec), &tailer) == -1) {
			goto corrupt;
		}
		if (tailer != REC_SIZE + rec->rec_len) {
			KVF_LOG(db, KVF_DEBUG_ERROR, "Record offset %u invalid tailer\n", off);
			goto corrupt;
		}
	}
	return true;
corrupt:
	db->ecode = KVF_ERR_CORRUPT;
	return false;
}

bool check_used(kvf_context *db, kvf_off_t off, const kvf_record *rec, unsigned char **hashes, kvf_check_func check,
                void *private_data)
{
	if (!check_hash_tree(db, rec, off)) {
		return false;
	}
	if ((uint64_t)rec->key_len + rec->data_len + 4 > rec->rec_len) {
		KVF_LOG(db, KVF_DEBUG_ERROR, "Record offset %u too short for contents\n", off);
		db->ecode = KVF_ERR_CORRUPT;
		return false;
	}
	unsigned char *key = kvf_alloc_read(db, off + REC_SIZE, rec->key_len + rec->data_len);
	if (key == nullptr) {
		return false;
	}
	KVF_DATA k = {key, rec->key_len};
	if (db->hash_fn(&k) != rec->full_hash) {
		KVF_LOG(db, KVF_DEBUG_ERROR, "Record offset %u has incorrect hash\n", off);
		db->ecode = KVF_ERR_CORRUPT;
		free(key);
		return false;
	}
	unsigned h = bucket(db, rec->full_hash) + 1;
	record_offset(hashes[h], off);
	if (rec->next) {
		record_offset(hashes[h], rec->next);
	}
	if (rec->magic == MAGIC_FOOD && check) {
		KVF_DATA d = {key + rec->key_len, rec->data_len};
		caller_locks caller(db);
		if (check(k, d, private_data) == -1) {
			free(key);
			return false;
		}
	}
	free(key);
	return true;
}

// A byte's top bit of zero_bytes(v) is set exactly when that byte of v is 0
// (no borrow runs between bytes, unlike the usual any-zero test).
inline uint64_t zero_bytes(uint64_t v)
{
	constexpr uint64_t low7 = 0x7F7F7F7F7F7F7F7FULL;
	return ~(((v & low7) + low7) | v | low7);
}
// Whether each of the eight bytes of w is 0 or filler.
inline bool all_dead(uint64_t w)
{
	constexpr uint64_t pad = 0x0101010101010101ULL * PAD_BYTE, tops = 0x8080808080808080ULL;
	return (zero_bytes(w) | zero_bytes(w ^ pad)) == tops;
}

} // namespace

size_t kvf_dead_space(kvf_context *kvf, kvf_off_t off) noexcept
{
	size_t len = 0;
	// Read in pieces, and look at eight bytes at a time until a word holds
	// something else; the count is the same as byte by byte. A check walks
	// every run, so this loop is most of the check of a file that grew and
	// was cut before its new space got its header.
	unsigned char buf[4096];
	while (off < kvf->map_size) {
		kvf_off_t n = kvf->map_size - off < sizeof(buf) ? kvf->map_size - off : (kvf_off_t)sizeof(buf);
		if (kvf->methods->read(kvf, off, buf, n, 0) == -1) {
			return 0;
		}
		kvf_off_t i = 0;
		for (; n - i >= 8; i += 8) {
			uint64_t w;
			memcpy(&w, buf + i, 8);
			if (!all_dead(w)) {
				break;
			}
		}
		for (; i < n; i++) {
			if (buf[i] != 0 && buf[i] != PAD_BYTE) {
				return len + i;
			}
		}
		len += n;
		off += n;
	}
	return len;
}

// The dead space the scan steps over: whole words only, never into the
// recovery area. Zeroed space is dead space too, up to the file's end; a
// run that stops before the end stops at a header, whose first word (the
// next field) may itself be 0: the run's last word goes to the header that
// follows when a record's magic lies where that header would have it. One
// read of that header, not one of each zero word: a zeroed tail of a
// large file would otherwise cost a read for every word of it.
kvf_off_t korvi::kvf::dead_run(kvf_context *db, kvf_off_t off, kvf_off_t recovery_start)
{
	kvf_off_t len;
	// The count stops at the file's end, which a 32-bit offset holds; one
	// that did not fit would be no dead space the scan can step over.
	if (!korvi::narrow_to(kvf_dead_space(db, off), &len)) {
		return 0;
	}
	if (recovery_start > off && len >= recovery_start - off) {
		return recovery_start - off; // the area's header follows
	}
	len &= ~(kvf_off_t)3;
	const bool to_end = (uint64_t)off + len >= db->map_size;
	if (len >= 4 && !to_end && (uint64_t)off + len - 4 + REC_SIZE <= db->map_size) {
		kvf_record next;
		if (db->methods->read(db, off + len - 4, &next, sizeof(next), doconv(db)) == 0 && next.next == 0) {
			switch (next.magic) {
			case MAGIC_FOOD:
			case DEAD_MAGIC:
			case FREE_MAGIC:
			case RECOVERY_MAGIC:
				len -= 4;
				break;
			default:
				break;
			}
		}
	}
	return len;
}

namespace {
bool all_zero(const unsigned char bits[32])
{
	for (int i = 0; i < 32; i++) {
		if (bits[i] != 0) {
			return false;
		}
	}
	return true;
}

// Whether the recovery area at off lies inside the file: one whose length
// runs past the end is what every commit refuses to reuse or free, so the
// check refuses it too (the error set).
bool area_inside(kvf_context *db, kvf_off_t off, const kvf_record *rec)
{
	if ((uint64_t)off + REC_SIZE + rec->rec_len <= db->map_size) {
		return true;
	}
	db->ecode = KVF_ERR_CORRUPT;
	KVF_LOG(db, KVF_DEBUG_ERROR, "Recovery area at %u (length %u) runs past the end at %u\n", off, rec->rec_len,
	        db->map_size);
	return false;
}

} // namespace

int kvf_check(kvf_context *kvf, kvf_check_func check, void *private_data) noexcept
{
	bool locked;
	if (check_lock(kvf, &locked) == -1) {
		return -1;
	}
	kvf->methods->oob(kvf, kvf->map_size, 1, 1);
	unsigned char **hashes = nullptr;
	kvf_off_t recovery_start, off;
	bool found_recovery = false;
	// A free entry where the recovery word points, and its next.
	bool taken = false;
	kvf_off_t taken_next = 0;
	int ret = -1;
	if (!check_header(kvf, &recovery_start)) {
		goto out;
	}
	if (kvf->map_size < data_start(kvf)) {
		kvf->ecode = KVF_ERR_CORRUPT;
		KVF_LOG(kvf, KVF_DEBUG_ERROR, "File too short for hashes\n");
		goto out;
	}
	hashes = (unsigned char **)mem_alloc(sizeof(unsigned char *) * (kvf->hash_size + 1));
	if (hashes == nullptr) {
		kvf->ecode = KVF_ERR_OOM;
		goto out;
	}
	hashes[0] = (unsigned char *)mem_zalloc((size_t)(kvf->hash_size + 1) * 32);
	if (hashes[0] == nullptr) {
		free(hashes);
		hashes = nullptr;
		kvf->ecode = KVF_ERR_OOM;
		goto out;
	}
	for (uint32_t h = 1; h < kvf->hash_size + 1; h++) {
		hashes[h] = hashes[0] + (size_t)h * 32;
	}
	for (uint32_t h = 0; h < kvf->hash_size + 1; h++) {
		kvf_off_t v;
		if (kvf_ofs_read(kvf, FREELIST_TOP + h * 4, &v) == -1) {
			goto out;
		}
		if (v) {
			record_offset(hashes[h], v);
		}
	}
	for (off = data_start(kvf); off < kvf->map_size;) {
		kvf_record rec;
		if (kvf->methods->read(kvf, off, &rec, sizeof(rec), doconv(kvf)) == -1) {
			goto out;
		}
		kvf_off_t step = 0;
		switch (rec.magic) {
		case MAGIC_FOOD:
		case DEAD_MAGIC:
			if (!check_used(kvf, off, &rec, hashes, check, private_data)) {
				goto out;
			}
			break;
		case FREE_MAGIC:
			if (!check_hash_tree(kvf, &rec, off)) {
				goto out;
			}
			if (off == recovery_start) {
				// A free entry a commit was taking for its area: still in
				// the free list or already out of it (below).
				found_recovery = true;
				taken = true;
				taken_next = rec.next;
				break;
			}
			record_offset(hashes[0], off);
			if (rec.next) {
				record_offset(hashes[0], rec.next);
			}
			break;
		case RECOVERY_INVALID_MAGIC:
		case PAD_MAGIC:
			if (recovery_start == off) {
				found_recovery = true;
				if (rec.magic == RECOVERY_INVALID_MAGIC) {
					if (!area_inside(kvf, off, &rec)) {
						goto out;
					}
					break;
				}
				// Filler where the header points: a commit that died
				// between emptying the old area (or growing the file for a
				// new one) and writing the area's header. Recovery
				// ignores such an area; its length is no length.
			}
			{
				kvf_off_t dead = dead_run(kvf, off, recovery_start);
				if (dead < REC_SIZE) {
					goto bad_magic;
				}
				KVF_LOG(kvf, KVF_DEBUG_ERROR, "Dead space at %u-%u (of %u)\n", off, off + dead,
				        kvf->map_size);
				step = dead;
			}
			break;
		case RECOVERY_MAGIC:
			if (recovery_start != off) {
				KVF_LOG(kvf, KVF_DEBUG_ERROR, "Unexpected recovery record at offset %u\n", off);
				kvf->ecode = KVF_ERR_CORRUPT;
				goto out;
			}
			found_recovery = true;
			if (!area_inside(kvf, off, &rec)) {
				goto out;
			}
			break;
		default:
		bad_magic:
			kvf->ecode = KVF_ERR_CORRUPT;
			KVF_LOG(kvf, KVF_DEBUG_ERROR, "Bad magic 0x%x at offset %u\n", rec.magic, off);
			goto out;
		}
		if (step == 0) {
			// A length that does not move forward would never end.
			if ((uint64_t)off + REC_SIZE + rec.rec_len > UINT32_MAX) {
				break;
			}
			step = REC_SIZE + rec.rec_len;
		}
		off += step;
	}
	if (taken && !all_zero(hashes[0])) {
		// the taken entry as a member of the free list
		record_offset(hashes[0], recovery_start);
		if (taken_next != 0) {
			record_offset(hashes[0], taken_next);
		}
	}
	for (uint32_t h = 0; h < kvf->hash_size + 1; h++) {
		for (int i = 0; i < 32; i++) {
			if (hashes[h][i] != 0) {
				kvf->ecode = KVF_ERR_CORRUPT;
				KVF_LOG(kvf, KVF_DEBUG_ERROR, "Hashes do not match records\n");
				goto out;
			}
		}
	}
	if (recovery_start != 0 && !found_recovery) {
		kvf->ecode = KVF_ERR_CORRUPT;
		KVF_LOG(kvf, KVF_DEBUG_ERROR, "Expected a recovery area at %u\n", recovery_start);
		goto out;
	}
	ret = 0;
out:
	if (hashes) {
		free(hashes[0]);
		free(hashes);
	}
	check_unlock(kvf, locked);
	return ret;
}

namespace {

struct found {
	kvf_off_t head;
	kvf_record rec;
	unsigned char *key;
	bool in_hash;
	bool in_free;
};

struct found_table {
	found *arr;
	size_t num;
	size_t max;
};

bool looks_like_valid_record(kvf_context *db, kvf_off_t off, const kvf_record *rec, KVF_DATA *key)
{
	if (rec->magic != MAGIC_FOOD) {
		return false;
	}
	if ((uint64_t)rec->key_len + rec->data_len > rec->rec_len) {
		return false;
	}
	if (rec->rec_len % 4) {
		return false;
	}
	if (rec->next != 0 && rec->next < data_start(db)) {
		return false;
	}
	if (db->methods->oob(db, rec->next, REC_SIZE, 1)) {
		return false;
	}
	if (db->methods->oob(db, off + REC_SIZE, rec->key_len, 1)) {
		return false;
	}
	key->dsize = rec->key_len;
	key->dptr = kvf_alloc_read(db, off + REC_SIZE, rec->key_len);
	if (key->dptr == nullptr) {
		return false;
	}
	if (db->hash_fn(key) != rec->full_hash) {
		free(key->dptr);
		key->dptr = nullptr;
		return false;
	}
	return true;
}

// The table is sorted by head: the index of the first entry at or after
// off, or num when there is none.
size_t first_at_or_after(const found_table *t, kvf_off_t off)
{
	size_t lo = 0, hi = t->num;
	while (lo < hi) {
		size_t mid = (lo + hi) / 2;
		if (t->arr[mid].head < off) {
			lo = mid + 1;
		} else {
			hi = mid;
		}
	}
	return lo;
}

found *find_found(found_table *t, kvf_off_t off)
{
	size_t lo = first_at_or_after(t, off);
	return lo < t->num && t->arr[lo].head == off ? &t->arr[lo] : nullptr;
}

void mark_free_range(found_table *t, kvf_off_t start, uint64_t end)
{
	size_t lo = first_at_or_after(t, start);
	for (size_t i = lo; i < t->num && t->arr[i].head < end; i++) {
		t->arr[i].in_free = true;
	}
}

bool read_header_any(kvf_context *db, kvf_off_t off, kvf_record *r)
{
	return db->methods->read(db, off, r, sizeof(*r), doconv(db)) == 0;
}

} // namespace

int kvf_rescue(kvf_context *kvf, kvf_rescue_func walk, void *private_data) noexcept
{
	bool locked;
	if (check_lock(kvf, &locked) == -1) {
		return -1;
	}
	struct kvf_logging_context oldlog = kvf->log;
	kvf->log.log_fn = null_log_fn;
	kvf->methods->oob(kvf, kvf->map_size, 1, 1);
	found_table t = {nullptr, 0, 0};
	int ret = -1;
	kvf_off_t recovery_head = 0;
	bool oom = false;
	for (kvf_off_t off = data_start(kvf);
	     off <= kvf->map_size && kvf->map_size - off >= REC_SIZE && off >= data_start(kvf); off += 4) {
		kvf_record rec;
		KVF_DATA key;
		if (!read_header_any(kvf, off, &rec) || !looks_like_valid_record(kvf, off, &rec, &key)) {
			continue;
		}
		if (t.num == t.max) {
			size_t nmax = t.max ? t.max * 2 : 128;
			found *n = (found *)mem_realloc(t.arr, nmax * sizeof(found));
			if (n == nullptr) {
				free(key.dptr);
				oom = true;
				goto out;
			}
			t.arr = n;
			t.max = nmax;
		}
		t.arr[t.num++] = {off, rec, key.dptr, false, false};
	}
	for (uint32_t h = 0; h < kvf->hash_size + 1; h++) {
		kvf_off_t off, slow;
		if (kvf_ofs_read(kvf, FREELIST_TOP + h * 4, &off) == -1) {
			continue;
		}
		slow = off;
		bool advance = false;
		while (off != 0) {
			kvf_record rec;
			if (!read_header_any(kvf, off, &rec)) {
				break;
			}
			if (h == 0) {
				if (rec.magic != FREE_MAGIC) {
					break;
				}
				mark_free_range(&t, off, (uint64_t)off + REC_SIZE + rec.rec_len);
			} else if (found *f = find_found(&t, off)) {
				f->in_hash = true;
			}
			off = rec.next;
			// A second pointer at half speed: meeting it means a loop.
			if (advance) {
				kvf_record s;
				if (!read_header_any(kvf, slow, &s)) {
					break;
				}
				slow = s.next;
			}
			advance = !advance;
			if (off != 0 && off == slow) {
				break;
			}
		}
	}
	if (kvf_ofs_read(kvf, OFF_RECOVERY, &recovery_head) == 0 && recovery_head != 0) {
		kvf_record rec;
		// filler where the header points has no length to skip by
		if (read_header_any(kvf, recovery_head, &rec) &&
		    (rec.magic == RECOVERY_MAGIC || rec.magic == RECOVERY_INVALID_MAGIC)) {
			mark_free_range(&t, recovery_head, (uint64_t)recovery_head + REC_SIZE + rec.rec_len);
		}
	}
	std::sort(t.arr, t.arr + t.num, [](const found &a, const found &b) {
		if (a.rec.key_len != b.rec.key_len) {
			return a.rec.key_len < b.rec.key_len;
		}
		int c = memcmp(a.key, b.key, a.rec.key_len);
		return c != 0 ? c < 0 : a.head < b.head;
	});
	for (size_t i = 0; i < t.num;) {
		size_t j = i + 1;
		while (j < t.num && t.arr[j].rec.key_len == t.arr[i].rec.key_len &&
		       memcmp(t.arr[j].key, t.arr[i].key, t.arr[i].rec.key_len) == 0) {
			j++;
		}
		bool any_in_hash = false;
		for (size_t k = i; k < j; k++) {
			any_in_hash |= t.arr[k].in_hash;
		}
		for (size_t k = i; k < j; k++) {
			found *f = &t.arr[k];
			if (any_in_hash ? !f->in_hash : f->in_free) {
				continue;
			}
			KVF_DATA key = {f->key, f->rec.key_len};
			KVF_DATA data;
			data.dsize = f->rec.data_len;
			data.dptr = kvf_alloc_read(kvf, f->head + REC_SIZE + f->rec.key_len, f->rec.data_len);
			if (data.dptr == nullptr) {
				if (kvf->ecode == KVF_ERR_OOM) {
					oom = true;
					goto out;
				}
				continue;
			}
			{
				caller_locks caller(kvf);
				walk(key, data, private_data);
			}
			free(data.dptr);
		}
		i = j;
	}
	ret = 0;
out:
	kvf->log = oldlog;
	if (oom) {
		kvf->ecode = KVF_ERR_OOM;
		KVF_LOG(kvf, KVF_DEBUG_ERROR, "kvf_rescue: failed allocating\n");
		ret = -1;
	}
	for (size_t i = 0; i < t.num; i++) {
		free(t.arr[i].key);
	}
	free(t.arr);
	check_unlock(kvf, locked);
	return ret;
}

int kvf_dump_all(kvf_context *kvf) noexcept
{
	for (int i = 0; i <= (int)kvf->hash_size; i++) {
		int list = i < (int)kvf->hash_size ? i : -1;
		if (list == -1) {
			printf("freelist:\n");
		}
		if (lock_chain(kvf, list, F_WRLCK) != 0) {
			continue;
		}
		kvf_off_t rec_ptr;
		if (kvf_ofs_read(kvf, hash_top((uint32_t)list), &rec_ptr) == 0) {
			if (rec_ptr) {
				printf("hash=%d\n", list);
			}
			cycle_guard guard{};
			while (rec_ptr && !guard.loops(rec_ptr)) {
				kvf_record rec;
				if (!read_header_any(kvf, rec_ptr, &rec)) {
					printf("ERROR: failed to read record at %u\n", rec_ptr);
					break;
				}
				printf(" rec: hash=%d offset=0x%08x next=0x%08x rec_len=%u key_len=%u data_len=%u "
				       "full_hash=0x%08x magic=0x%08x\n",
				       list, rec_ptr, rec.next, rec.rec_len, rec.key_len, rec.data_len, rec.full_hash,
				       rec.magic);
				kvf_off_t tailer;
				if (kvf_ofs_read(kvf, rec_tailer_off(rec_ptr, &rec), &tailer) == -1) {
					printf("ERROR: failed to read tailer at %u\n", rec_tailer_off(rec_ptr, &rec));
				} else if ((uint64_t)tailer != (uint64_t)rec.rec_len + REC_SIZE) {
					printf("ERROR: tailer does not match record! tailer=%u totalsize=%llu\n", tailer,
					       (unsigned long long)rec.rec_len + REC_SIZE);
				}
				rec_ptr = rec.next;
			}
		}
		kvf_unlock(kvf, list, F_WRLCK);
	}
	return 0;
}

int kvf_printfreelist(kvf_context *kvf) noexcept
{
	int ret = lock_chain(kvf, -1, F_WRLCK);
	if (ret != 0) {
		return ret;
	}
	kvf_off_t rec_ptr;
	unsigned long total_free = 0;
	if (kvf_ofs_read(kvf, FREELIST_TOP, &rec_ptr) == -1) {
		kvf_unlock(kvf, -1, F_WRLCK);
		return 0;
	}
	printf("freelist top=[0x%08x]\n", rec_ptr);
	cycle_guard guard{};
	while (rec_ptr) {
		kvf_record rec;
		if (guard.loops(rec_ptr) || !read_header_any(kvf, rec_ptr, &rec)) {
			kvf_unlock(kvf, -1, F_WRLCK);
			return -1;
		}
		if (rec.magic != FREE_MAGIC) {
			printf("bad magic 0x%08x in free list\n", rec.magic);
			kvf_unlock(kvf, -1, F_WRLCK);
			return -1;
		}
		printf("entry offset=[0x%08x], rec.rec_len = [0x%08x (%u)] (end = 0x%08llx)\n", rec_ptr, rec.rec_len,
		       rec.rec_len, (unsigned long long)rec_ptr + rec.rec_len);
		total_free += rec.rec_len;
		rec_ptr = rec.next;
	}
	printf("total rec_len = [0x%08lx (%lu)]\n", total_free, total_free);
	kvf_unlock(kvf, -1, F_WRLCK);
	return 0;
}

namespace {

struct tally {
	size_t min, max, total, num;
};

void tally_init(tally *t)
{
	*t = {SIZE_MAX, 0, 0, 0};
}
void tally_add(tally *t, size_t v)
{
	t->min = std::min(t->min, v);
	t->max = std::max(t->max, v);
	t->total += v;
	t->num++;
}
size_t tally_min(const tally *t)
{
	return t->num ? t->min : 0;
}
size_t tally_avg(const tally *t)
{
	return t->num ? t->total / t->num : 0;
}

} // namespace

char *kvf_summary(kvf_context *kvf) noexcept
{
	bool locked;
	if (check_lock(kvf, &locked) == -1) {
		return nullptr;
	}
	char *ret = nullptr;
	kvf_off_t recovery_off;
	kvf_record recovery;
	tally freet, keys, data, extra, uncoal, hashval, dead;
	size_t unc = 0;
	tally_init(&freet);
	tally_init(&keys);
	tally_init(&data);
	tally_init(&extra);
	tally_init(&uncoal);
	tally_init(&hashval);
	tally_init(&dead);
	if (recovery_area(kvf, kvf->methods, &recovery_off, &recovery) != 0) {
		goto out;
	}
	for (kvf_off_t off = data_start(kvf); off < kvf->map_size && kvf->map_size - off > 1;) {
		kvf_record rec;
		if (!read_header_any(kvf, off, &rec)) {
			goto out;
		}
		// a damaged length that runs past the 32-bit end ends the walk
		// (step 0) once the record is counted
		kvf_off_t step = rec.rec_len > UINT32_MAX - REC_SIZE ? 0 : REC_SIZE + rec.rec_len;
		switch (rec.magic) {
		case MAGIC_FOOD:
			tally_add(&keys, rec.key_len);
			tally_add(&data, rec.data_len);
			// A damaged header may claim more key and data than the record
			// holds: no slack then, rather than a wrapped count.
			tally_add(&extra, (uint64_t)rec.key_len + rec.data_len <= rec.rec_len
			                          ? (uint64_t)rec.rec_len - rec.key_len - rec.data_len
			                          : 0);
			if (unc > 1) {
				tally_add(&uncoal, unc - 1);
			}
			unc = 0;
			break;
		case FREE_MAGIC:
			tally_add(&freet, rec.rec_len);
			unc++;
			break;
		case RECOVERY_INVALID_MAGIC:
		case PAD_MAGIC:
			unc++;
			if (off != recovery_off) {
				kvf_off_t ds = dead_run(kvf, off, recovery_off);
				if (ds < REC_SIZE) {
					goto out;
				}
				rec.rec_len = ds - REC_SIZE;
				step = ds;
			}
			tally_add(&dead, rec.rec_len);
			break;
		case RECOVERY_MAGIC:
			break;
		case DEAD_MAGIC:
			tally_add(&dead, rec.rec_len);
			break;
		default:
			KVF_LOG(kvf, KVF_DEBUG_ERROR, "Unexpected record magic 0x%x at offset %u\n", rec.magic, off);
			goto out;
		}
		if ((uint64_t)off + step > UINT32_MAX || step == 0) {
			break;
		}
		off += step;
	}
	if (unc > 1) {
		tally_add(&uncoal, unc - 1);
	}
	for (uint32_t h = 0; h < kvf->hash_size; h++) {
		kvf_off_t p;
		size_t len = 0;
		cycle_guard guard{};
		if (kvf_ofs_read(kvf, hash_top(h), &p) == 0) {
			while (p && !guard.loops(p)) {
				kvf_record r;
				if (!read_header_any(kvf, p, &r)) {
					len = 0;
					break;
				}
				len++;
				p = r.next;
			}
		}
		tally_add(&hashval, len);
	}
	{
		double fs = (double)(kvf->map_size ? kvf->map_size : 1);
		if (asprintf(
		            &ret,
		            "Size of file/data: %llu/%zu\nHeader offset/logical size: %zu/%zu\nNumber of records: %zu\n"
		            "Incompatible hash: %s\nActive/supported feature flags: 0x%08x/0x%08x\n"
		            "Robust mutexes locking: %s\nSmallest/average/largest keys: %zu/%zu/%zu\n"
		            "Smallest/average/largest data: %zu/%zu/%zu\nSmallest/average/largest padding: "
		            "%zu/%zu/%zu\n"
		            "Number of dead records: %zu\nSmallest/average/largest dead records: %zu/%zu/%zu\n"
		            "Number of free records: %zu\nSmallest/average/largest free records: %zu/%zu/%zu\n"
		            "Number of hash chains: %zu\nSmallest/average/largest hash chains: %zu/%zu/%zu\n"
		            "Number of uncoalesced records: %zu\nSmallest/average/largest uncoalesced runs: "
		            "%zu/%zu/%zu\n"
		            "Percentage keys/data/padding/free/dead/rechdrs&tailers/hashes: "
		            "%.0f/%.0f/%.0f/%.0f/%.0f/%.0f/%.0f\n",
		            (unsigned long long)kvf->hdr_ofs + kvf->map_size, keys.total + data.total,
		            (size_t)kvf->hdr_ofs, (size_t)kvf->map_size, keys.num,
		            kvf->hash_fn == kvf_jenkins_hash ? "yes" : "no", kvf->feature_flags, SUPPORTED_FEATURES,
		            (kvf->feature_flags & FEATURE_FLAG_MUTEX) ? "yes" : "no", tally_min(&keys),
		            tally_avg(&keys), keys.max, tally_min(&data), tally_avg(&data), data.max, tally_min(&extra),
		            tally_avg(&extra), extra.max, dead.num, tally_min(&dead), tally_avg(&dead), dead.max,
		            freet.num, tally_min(&freet), tally_avg(&freet), freet.max, hashval.num,
		            tally_min(&hashval), tally_avg(&hashval), hashval.max, uncoal.total, tally_min(&uncoal),
		            tally_avg(&uncoal), uncoal.max, keys.total * 100.0 / fs, data.total * 100.0 / fs,
		            extra.total * 100.0 / fs, freet.total * 100.0 / fs, dead.total * 100.0 / fs,
		            (keys.num + freet.num + dead.num) * (REC_SIZE + 4) * 100.0 / fs,
		            kvf->hash_size * 4 * 100.0 / fs) < 0) {
			ret = nullptr;
		}
	}
out:
	check_unlock(kvf, locked);
	return ret;
}
