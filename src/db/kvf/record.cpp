// Records: chain search, fetch, store, append, delete, dead records, the
// sequence number and wipe; and the free list the space comes from.
//
// System calls are what an operation costs (each about a microsecond, the
// code between them a few percent). Outside a transaction a fetch makes two
// lock calls and three reads (the recovery check of the first lock, the
// chain head, each record of the chain with its key and the start of its
// value); a store without dead records four lock calls (chain, free list),
// three reads (recovery check, chain head, free-list head) plus one per
// chain record and free-list entry walked, and three writes (the free
// entry's header, the record with the split-off tailer, the chain head); a
// delete six lock calls, five reads and four writes. Keep it so. A write
// through a record or entry reached by a link (the record a delete frees or
// a replace rewrites, the one before it, a free entry carved or merged)
// adds at most one read each, of the part of a 4 KiB region before it,
// which tells that a span begins there (spans.cpp): a delete about two, a
// replace in place one, a store none (the entry it carves from is known).
//
// No write trusts a length it has not checked: a record or free entry is
// written over only when the space its header claims lies inside the file,
// clear of what the walk has seen, and ends in a matching tailer. The reads
// above take in the tailer of most records and entries, so the check costs
// none; a large free entry's tailer is read once, then the handle knows it.
// Nor does it trust a link: the header it leads to must be one the walk of
// the records from their start meets, not one inside another's value.
#include "os/wrap.h"
#include "db/kvf/internal.h"

#include <algorithm>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

using namespace korvi::kvf;

namespace korvi::kvf {

namespace {

#if defined(__SSE2__)
// old_hash of a 16-byte key (the common key of the system's stores) in a
// few vector steps instead of sixteen shifts and adds: the bytes, widened
// to 16 bits, are multiplied by 2 to their shift and summed in pairs. A
// signed 16-bit factor reaches 2^14 at most, so the bytes shifted by 15 or
// more take 2^(shift - 8) and their sum is moved by 8 bits after; all sums
// wrap at 32 bits as the scalar one does.
KORVI_MODULAR __attribute__((always_inline)) inline uint32_t old_hash16(const unsigned char *p)
{
	// shifts of bytes 0-7: 0 5 10 15 20 1 6 11; of bytes 8-15: 16 21 2 7 12 17 22 3
	const __m128i near_lo = _mm_setr_epi16(1, 1 << 5, 1 << 10, 0, 0, 1 << 1, 1 << 6, 1 << 11);
	const __m128i near_hi = _mm_setr_epi16(0, 0, 1 << 2, 1 << 7, 1 << 12, 0, 0, 1 << 3);
	const __m128i far_lo = _mm_setr_epi16(0, 0, 0, 1 << 7, 1 << 12, 0, 0, 0);
	const __m128i far_hi = _mm_setr_epi16(1 << 8, 1 << 13, 0, 0, 0, 1 << 9, 1 << 14, 0);
	const __m128i zero = _mm_setzero_si128();
	const __m128i v = _mm_loadu_si128((const __m128i *)p);
	const __m128i lo = _mm_unpacklo_epi8(v, zero);
	const __m128i hi = _mm_unpackhi_epi8(v, zero);
	const __m128i near = _mm_add_epi32(_mm_madd_epi16(lo, near_lo), _mm_madd_epi16(hi, near_hi));
	const __m128i far = _mm_add_epi32(_mm_madd_epi16(lo, far_lo), _mm_madd_epi16(hi, far_hi));
	__m128i s = _mm_add_epi32(near, _mm_slli_epi32(far, 8));
	s = _mm_add_epi32(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(1, 0, 3, 2)));
	s = _mm_add_epi32(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(2, 3, 0, 1)));
	const uint32_t value = 0x238F13AFu * 16 + (uint32_t)_mm_cvtsi128_si32(s);
	return 1103515243u * value + 12345u;
}
#endif

// key_hash, written into the operations that hash their key.
__attribute__((always_inline)) inline uint32_t hash_of(kvf_context *db, KVF_DATA *key)
{
	if (db->hash_fn != kvf_old_hash) {
		return db->hash_fn(key);
	}
#if defined(__SSE2__)
	if (key->dsize == 16) {
		return old_hash16(key->dptr);
	}
#endif
	// a key past 32 bits is never stored, and a lookup compares it whole
	return old_hash(key->dptr, korvi::low_bits<uint32_t>(key->dsize));
}

} // namespace

uint32_t key_hash(kvf_context *db, KVF_DATA *key) noexcept
{
	return hash_of(db, key);
}

void undo_note(kvf_context *db, kvf_off_t off, const void *raw, uint32_t len)
{
	op_undo *u = db->undo;
	if (u == nullptr) {
		return;
	}
	KORVI_ASSERT(len <= REC_SIZE && db->transaction == nullptr);
	if (u->n == op_undo::MAX) {
		u->overflow = true;
		return;
	}
	u->e[u->n].off = off;
	u->e[u->n].len = len;
	memcpy(u->e[u->n].old, raw, len);
	u->n++;
}

void undo_note_word(kvf_context *db, kvf_off_t off, kvf_off_t host)
{
	if (db->undo != nullptr) {
		kvf_off_t v = conv(db, host);
		undo_note(db, off, &v, 4);
	}
}

void undo_note_rec(kvf_context *db, kvf_off_t off, const kvf_record *host)
{
	if (db->undo != nullptr) {
		kvf_record r = *host;
		if (doconv(db)) {
			kvf_convert(&r, sizeof(r));
		}
		undo_note(db, off, &r, sizeof(r));
	}
}

void undo_note_growth(kvf_context *db, kvf_off_t old_size)
{
	if (db->undo != nullptr && db->undo->grown_from == 0) {
		db->undo->grown_from = old_size;
	}
}

void undo_apply(kvf_context *db)
{
	op_undo *u = db->undo;
	if (u == nullptr || (u->n == 0 && u->grown_from == 0)) {
		return;
	}
	db->undo = nullptr; // the undo's own writes are not noted
	enum KVF_ERROR why = db->ecode;
	// What the index learnt of the operation's carvings and merges goes
	// with them.
	spans_drop(db);
	if (u->overflow) {
		KVF_LOG(db, KVF_DEBUG_FATAL, "kvf: too many writes to undo after a failure\n");
		return;
	}
	for (int i = u->n; i-- > 0;) {
		if (db->methods->write(db, u->e[i].off, u->e[i].old, u->e[i].len) != 0) {
			KVF_LOG(db, KVF_DEBUG_FATAL, "kvf: undoing a failed operation failed at %u\n", u->e[i].off);
			db->ecode = why;
			return;
		}
	}
	if (u->grown_from != 0 && db->map_ptr == nullptr) {
		if (sys_ftruncate(db->fd, db->hdr_ofs + (off_t)u->grown_from) == 0) {
			db->map_size = u->grown_from;
		}
	}
	db->ecode = why;
}

namespace {

// The lengths of a record for key and dbuf. store_locked, the only way to
// the writers that take them, refuses a key and value whose record would
// pass the 32-bit file.
struct record_lengths {
	kvf_off_t key, data, total;
};
inline record_lengths lengths_of(const KVF_DATA &key, const KVF_DATA &dbuf)
{
	KORVI_BOUND(key.dsize <= UINT32_MAX - REC_SIZE);
	KORVI_BOUND(dbuf.dsize <= UINT32_MAX - REC_SIZE);
	KORVI_BOUND(dbuf.dsize <= UINT32_MAX - REC_SIZE - key.dsize);
	const kvf_off_t k = (kvf_off_t)key.dsize, d = (kvf_off_t)dbuf.dsize;
	return {k, d, REC_SIZE + k + d};
}

// Whether a walk, now at off, runs in a cycle (cycle_guard); corruption
// when it does.
bool walk_loops(kvf_context *db, cycle_guard *g, kvf_off_t off)
{
	if (!g->loops(off)) {
		return false;
	}
	db->ecode = KVF_ERR_CORRUPT;
	return true;
}

bool corrupt_span(kvf_context *db, kvf_off_t off, const kvf_record *rec, const char *why)
{
	db->ecode = KVF_ERR_CORRUPT;
	KVF_LOG(db, KVF_DEBUG_FATAL, "kvf: record at %u (length %u) %s\n", off, rec->rec_len, why);
	return false;
}

int update_tailer(kvf_context *db, kvf_off_t offset, const kvf_record *rec)
{
	kvf_off_t totalsize = REC_SIZE + rec->rec_len;
	return kvf_ofs_write(db, rec_tailer_off(offset, rec), &totalsize);
}

int read_any_header(kvf_context *db, kvf_off_t off, kvf_record *rec)
{
	return db->methods->read(db, off, rec, sizeof(*rec), doconv(db));
}

kvf_off_t free_left_of(kvf_context *db, kvf_off_t off, kvf_off_t left_size, kvf_record *l,
                       const unsigned char *window = nullptr, kvf_off_t window_start = 0);

// Bytes read before a record together with its left neighbour's tailer,
// so that a small neighbour's header comes in the same read.
constexpr kvf_off_t LEFT_WINDOW = 512;

// Free-list entries an allocation looks at for a better fit once it has one.
constexpr uint64_t BEST_FIT_WINDOW = 16;

// The free record just to the left of off, or 0.
kvf_off_t free_left_neighbour(kvf_context *db, kvf_off_t off, kvf_record *l)
{
	if (off < 4 || off - 4 <= data_start(db)) {
		return 0;
	}
	kvf_off_t start = off - data_start(db) > LEFT_WINDOW ? off - LEFT_WINDOW : data_start(db);
	unsigned char window[LEFT_WINDOW];
	if (db->methods->read(db, start, window, off - start, 0) == -1) {
		KVF_LOG(db, KVF_DEBUG_FATAL, "kvf_free: left offset read failed at %u\n", off - 4);
		return 0;
	}
	kvf_off_t left_size;
	memcpy(&left_size, window + (off - 4 - start), 4);
	return free_left_of(db, off, conv(db, left_size), l, window, start);
}

// The same, with the word before off (the left record's tailer) known;
// window, when given, holds the file's bytes from window_start up to off.
kvf_off_t free_left_of(kvf_context *db, kvf_off_t off, kvf_off_t left_size, kvf_record *l, const unsigned char *window,
                       kvf_off_t window_start)
{
	if (left_size == 0 || left_size == PAD_MAGIC || left_size > off) {
		return 0;
	}
	kvf_off_t left = off - left_size;
	if (left < data_start(db)) {
		return 0;
	}
	if (window != nullptr && left >= window_start && (uint64_t)left + REC_SIZE <= off) {
		memcpy(l, window + (left - window_start), REC_SIZE);
		if (doconv(db)) {
			kvf_convert(l, REC_SIZE);
		}
	} else if (read_any_header(db, left, l) == -1) {
		KVF_LOG(db, KVF_DEBUG_FATAL, "kvf_free: left read failed at %u (%u)\n", left, left_size);
		return 0;
	}
	// The tailer must describe this very record, or it is stale bytes.
	if (l->magic != FREE_MAGIC || (uint64_t)left + REC_SIZE + l->rec_len != off) {
		return 0;
	}
	return left;
}

int merge_into_left(kvf_context *db, kvf_off_t left, kvf_record *l, const kvf_record *rec)
{
	// Two free entries become one: only under the free-list write lock.
	KORVI_ASSERT(holds_write_lock(db, FREELIST_LOCK));
	// The left one was reached by a tailer, which bytes in a value can
	// forge (the right one is the caller's to know: the record it frees,
	// the space the file grew by, an entry of the list).
	const kvf_off_t gone = left + REC_SIZE + l->rec_len;
	if (!is_span_start(db, left)) {
		return -1;
	}
	undo_note_rec(db, left, l);
	undo_note_word(db, rec_tailer_off(left + REC_SIZE + l->rec_len, rec), REC_SIZE + rec->rec_len);
	l->rec_len += REC_SIZE + rec->rec_len;
	if (kvf_rec_write(db, left, l) == -1) {
		KVF_LOG(db, KVF_DEBUG_FATAL, "merge_with_left_record: update_left failed at %u\n", left);
		return -1;
	}
	if (update_tailer(db, left, l) == -1) {
		KVF_LOG(db, KVF_DEBUG_FATAL, "merge_with_left_record: update_tailer failed at %u\n", left);
		return -1;
	}
	spans_merged(db, left, gone, left + REC_SIZE + l->rec_len);
	return 0;
}

int free_region(kvf_context *db, kvf_off_t offset, kvf_off_t length)
{
	if (length <= REC_SIZE) {
		return 0;
	}
	if ((uint64_t)offset + length > db->map_size) {
		db->ecode = KVF_ERR_CORRUPT;
		KVF_LOG(db, KVF_DEBUG_FATAL, "kvf_free_region: adding region beyond end of file\n");
		return -1;
	}
	kvf_record rec;
	memset(&rec, 0, sizeof(rec));
	rec.rec_len = length - REC_SIZE;
	if (kvf_free(db, offset, &rec) == -1) {
		KVF_LOG(db, KVF_DEBUG_FATAL, "kvf_free_region: failed to add free record\n");
		return -1;
	}
	return 0;
}

bool write_forbidden(kvf_context *db)
{
	if (db->read_only || db->traverse_read) {
		db->ecode = KVF_ERR_RDONLY;
		return true;
	}
	return false;
}

// Whether the word at link (a chain's or the free list's head, or the next
// field of a record or free entry) is one the engine may write: a head, or
// the header of a span as the walk of the records finds it.
bool link_writable(kvf_context *db, kvf_off_t link)
{
	return link < data_start(db) || is_span_start(db, link);
}

// link: where the record's predecessor points at it (see chain_pos), or 0
// when not known.
int delete_found(kvf_context *db, kvf_off_t rec_ptr, kvf_record *rec, uint32_t hash, kvf_off_t link)
{
	if (db->max_dead > 0) {
		if (count_dead(db, hash) >= db->max_dead) {
			kvf_purge_dead(db, hash);
		}
		// Purging may have moved nothing of ours, but re-read to be sure
		// the header we rewrite is the current one.
		if (kvf_rec_read(db, rec_ptr, rec) == -1 || !is_span_start(db, rec_ptr)) {
			return -1;
		}
		undo_note_rec(db, rec_ptr, rec);
		rec->magic = DEAD_MAGIC;
		return kvf_rec_write(db, rec_ptr, rec);
	}
	return do_delete(db, rec_ptr, rec, link);
}

struct cmp_ctx {
	const unsigned char *data;
};

int data_equal_parser(KVF_DATA, KVF_DATA data, void *private_data)
{
	cmp_ctx *c = (cmp_ctx *)private_data;
	return memcmp(data.dptr, c->data, data.dsize) == 0 ? 0 : 1;
}

// In-place update; 0 when done, -1 with the old record's offset in *old
// (0 when the key is absent) when a new record is needed.
int update_in_place(kvf_context *db, KVF_DATA key, uint32_t hash, KVF_DATA dbuf, kvf_off_t *old, kvf_record *rec,
                    chain_pos *pos)
{
	*old = find_with_value(db, key, hash, rec, nullptr, pos, true);
	if (*old == 0) {
		return -1;
	}
	if (rec->key_len == key.dsize && rec->data_len == dbuf.dsize && rec->full_hash == hash) {
		cmp_ctx c = {dbuf.dptr};
		if (dbuf.dsize == 0 || kvf_parse_data(db, key, *old + REC_SIZE + rec->key_len, rec->data_len,
		                                      data_equal_parser, &c) == 0) {
			return 0;
		}
	}
	if ((uint64_t)rec->rec_len < (uint64_t)key.dsize + dbuf.dsize + 4) {
		db->ecode = KVF_SUCCESS;
		return -1;
	}
	if (!is_span_start(db, *old)) {
		*old = 0;
		return -2;
	}
	const record_lengths lens = lengths_of(key, dbuf);
	if (dbuf.dsize == rec->data_len) {
		if (db->methods->write(db, *old + REC_SIZE + rec->key_len, dbuf.dptr, lens.data) == -1) {
			*old = 0; // an I/O failure, not a reason to move the record
			return -2;
		}
		return 0;
	}
	// A new length goes with the value in one write (the key between them
	// as it is), so that a failing write leaves the old record whole.
	kvf_record h = *rec;
	h.data_len = lens.data;
	size_t total = lens.total;
	unsigned char stackbuf[512];
	unsigned char *buf = total <= sizeof(stackbuf) ? stackbuf : (unsigned char *)mem_alloc(total);
	if (buf == nullptr) {
		db->ecode = KVF_ERR_OOM;
		*old = 0;
		return -2;
	}
	memcpy(buf, &h, REC_SIZE);
	if (doconv(db)) {
		kvf_convert(buf, REC_SIZE);
	}
	if (key.dsize != 0) {
		memcpy(buf + REC_SIZE, key.dptr, key.dsize);
	}
	if (dbuf.dsize != 0) {
		memcpy(buf + REC_SIZE + key.dsize, dbuf.dptr, dbuf.dsize);
	}
	int ret = db->methods->write(db, *old, buf, lens.total);
	if (buf != stackbuf) {
		free(buf);
	}
	if (ret == -1) {
		*old = 0;
		return -2;
	}
	*rec = h;
	return 0;
}

kvf_off_t allocate(kvf_context *db, int hash, kvf_off_t length, kvf_record *rec, const seen_spans *live);

// Allocates the record's space and writes it, not yet linked; 0 on failure.
kvf_off_t allocate_then_write(kvf_context *db, KVF_DATA key, uint32_t hash, KVF_DATA dbuf, const seen_spans *live,
                              kvf_off_t *head)
{
	kvf_record rec;
	const record_lengths lens = lengths_of(key, dbuf);
	kvf_off_t rec_ptr = allocate(db, (int)hash, lens.key + lens.data, &rec, live);
	if (rec_ptr == 0) {
		return 0;
	}
	// Dead records may have been taken from this very chain.
	if (kvf_ofs_read(db, hash_top(bucket(db, hash)), &rec.next) == -1) {
		return 0;
	}
	*head = rec.next;
	rec.key_len = lens.key;
	rec.data_len = lens.data;
	rec.full_hash = hash;
	rec.magic = MAGIC_FOOD;
	size_t total = lens.total;
	unsigned char stackbuf[512];
	unsigned char *buf = total <= sizeof(stackbuf) ? stackbuf : (unsigned char *)mem_alloc(total);
	if (buf == nullptr) {
		db->ecode = KVF_ERR_OOM;
		return 0;
	}
	memcpy(buf, &rec, REC_SIZE);
	if (doconv(db)) {
		kvf_convert(buf, REC_SIZE);
	}
	if (key.dsize) {
		memcpy(buf + REC_SIZE, key.dptr, key.dsize);
	}
	if (dbuf.dsize) {
		memcpy(buf + REC_SIZE + key.dsize, dbuf.dptr, dbuf.dsize);
	}
	int ret = db->methods->write(db, rec_ptr, buf, lens.total);
	if (buf != stackbuf) {
		free(buf);
	}
	return ret == -1 ? 0 : rec_ptr;
}

// Without dead records the allocation touches only the free list, so the
// head read under our chain lock is still the head, and the allocation can
// write the whole record in the writes that carve its space.
kvf_off_t allocate_written(kvf_context *db, KVF_DATA key, uint32_t hash, KVF_DATA dbuf, kvf_off_t head,
                           const seen_spans *live)
{
	record_image image;
	memset(&image.hdr, 0, sizeof(image.hdr));
	image.hdr.next = head;
	const record_lengths lens = lengths_of(key, dbuf);
	image.hdr.key_len = lens.key;
	image.hdr.data_len = lens.data;
	image.hdr.full_hash = hash;
	image.hdr.magic = MAGIC_FOOD;
	image.key = key.dptr;
	image.key_len = key.dsize;
	image.data = dbuf.dptr;
	image.data_len = dbuf.dsize;
	// Inside a transaction the all-record lock holds the free list: no
	// call for a lock that takes nothing.
	const bool covered = allrecord_covers(db, F_WRLCK);
	if (!covered && lock_chain(db, -1, F_WRLCK) == -1) {
		return 0;
	}
	kvf_record rec;
	kvf_off_t rec_ptr = allocate_from_freelist(db, lens.key + lens.data, &rec, &image, live);
	if (!covered) {
		kvf_unlock(db, -1, F_WRLCK);
	}
	return rec_ptr;
}

int store_locked(kvf_context *db, KVF_DATA key, uint32_t hash, KVF_DATA dbuf, int flag)
{
	kvf_off_t old = 0;
	// Only the words are cleared: the spans' count starts at none, and the
	// search fills in what it walked.
	chain_pos pos;
	pos.head = 0;
	pos.link = 0;
	kvf_record oldrec;
	if ((uint64_t)key.dsize + dbuf.dsize + REC_SIZE + 4 > UINT32_MAX) {
		db->ecode = KVF_ERR_OOM;
		return -1;
	}
	if (flag == KVF_STORE_INSERT) {
		if (find_with_value(db, key, hash, &oldrec, nullptr, &pos) != 0) {
			db->ecode = KVF_ERR_EXISTS;
			return -1;
		}
		if (db->ecode != KVF_ERR_NOEXIST) {
			return -1;
		}
	} else {
		int r = update_in_place(db, key, hash, dbuf, &old, &oldrec, &pos);
		if (r == 0) {
			increment_seqnum(db);
			return 0;
		}
		if (r == -2) {
			return -1;
		}
		if (old == 0 && db->ecode != KVF_ERR_NOEXIST) {
			return -1;
		}
		if (old == 0 && flag == KVF_STORE_MODIFY) {
			return -1;
		}
	}
	db->ecode = KVF_SUCCESS;
	// The old record and the link to it are written once the new record is
	// in: a header forged in another record's value is refused before
	// anything is written.
	if (old != 0 && (!is_span_start(db, old) || !link_writable(db, pos.link))) {
		return -1;
	}
	// The new record is allocated and linked before the old one goes, so a
	// failure on the way leaves the old value in place.
	kvf_off_t head_ofs = hash_top(bucket(db, hash));
	kvf_off_t head = pos.head;
	kvf_off_t rec_ptr = db->max_dead == 0 && key.dsize + dbuf.dsize <= MAX_IMAGE_BODY
	                            ? allocate_written(db, key, hash, dbuf, pos.head, &pos.live)
	                            : allocate_then_write(db, key, hash, dbuf, &pos.live, &head);
	if (rec_ptr == 0) {
		return -1;
	}
	undo_note_word(db, head_ofs, head);
	if (word_write(db, head_ofs, rec_ptr) == -1) {
		return -1;
	}
	if (old != 0) {
		// The new record is first in the chain; the old one is still
		// further down and must go now.
		// Its link is the new record's when it was first in the chain.
		kvf_off_t link = pos.link == head_ofs ? rec_ptr : pos.link;
		if (delete_found(db, old, &oldrec, hash, link) == -1) {
			return -1;
		}
	}
	increment_seqnum(db);
	return 0;
}

// A store, delete or append outside a transaction keeps its undo (op_undo)
// and holds the free-list lock from here to end_undo, so that no other
// process allocates from what an undo would put back. False when no undo
// is kept (inside a transaction, in memory, or inside an operation that
// keeps one already); -1 when the lock could not be had (a caller holding
// it for reading, a cycle the kernel refused): the operation then fails
// before its first write, which it could not finish without that lock.
int begin_undo(kvf_context *db, op_undo *u)
{
	if (db->transaction != nullptr || db->map_ptr != nullptr || db->undo != nullptr) {
		return 0;
	}
	if (lock_chain(db, -1, F_WRLCK) != 0) {
		return -1;
	}
	db->undo = u;
	return 1;
}

// The operation's end: a failed one undone, the free-list lock released.
void end_undo(kvf_context *db, op_undo *u, int kept, int ret)
{
	if (kept != 1) {
		return;
	}
	KORVI_ASSERT(db->undo == u || db->undo == nullptr);
	if (ret != 0) {
		db->undo = u;
		undo_apply(db);
	}
	db->undo = nullptr;
	kvf_unlock(db, -1, F_WRLCK);
}

// How far past its key a search reads a record at most: most values of the
// system's stores, directory entries too, fit.
constexpr size_t EXTRA = 1000;

// The next search reads as far past a record's key as the records read
// last took, up to their tailers: up at once to what this one took, down
// slowly, so that a few larger records in a store do not shorten every
// read. A length that cannot hold the key (a damaged record) asks for the
// most.
void learn_extent(kvf_context *db, const kvf_record *r, size_t key_len, size_t extra)
{
	if (extra == 0) {
		return;
	}
	size_t took = r->rec_len >= key_len ? r->rec_len - key_len : EXTRA;
	size_t next = took >= extra ? took : std::max(took, extra - extra / 8);
	db->walk_extent = (uint32_t)std::min(next, EXTRA);
}

} // namespace

kvf_off_t find(kvf_context *db, KVF_DATA key, uint32_t hash, kvf_record *r)
{
	return find_with_value(db, key, hash, r, nullptr);
}

namespace {

// The stack buffer of a chain walk: header, key and what is read past it.
constexpr size_t WALK_BUF = REC_SIZE + 256 + EXTRA;

kvf_off_t walk_chain(kvf_context *db, KVF_DATA key, uint32_t hash, kvf_record *r, KVF_DATA *value, chain_pos *pos,
                     bool for_write, in_place_parse *in_place, kvf_off_t link, kvf_off_t rec_ptr);

} // namespace

kvf_off_t find_with_value(kvf_context *db, KVF_DATA key, uint32_t hash, kvf_record *r, KVF_DATA *value, chain_pos *pos,
                          bool for_write, in_place_parse *in_place)
{
	kvf_off_t rec_ptr;
	if (value != nullptr) {
		*value = kvf_null;
	}
	kvf_off_t link = hash_top(bucket(db, hash));
	if (word_read(db, link, &rec_ptr) == -1) {
		return 0;
	}
	if (pos != nullptr) {
		pos->head = rec_ptr;
	}
	// An empty chain (most of a large table) is answered without the
	// walk's frame; a key too long for its stack buffer still goes the
	// walk's way, whose allocation of one is part of its result.
	if (rec_ptr == 0 && REC_SIZE + key.dsize + EXTRA <= WALK_BUF) {
		if (pos != nullptr) {
			pos->live.n = 0;
		}
		db->ecode = KVF_ERR_NOEXIST;
		return 0;
	}
	return walk_chain(db, key, hash, r, value, pos, for_write, in_place, link, rec_ptr);
}

namespace {

kvf_off_t walk_chain(kvf_context *db, KVF_DATA key, uint32_t hash, kvf_record *r, KVF_DATA *value, chain_pos *pos,
                     bool for_write, in_place_parse *in_place, kvf_off_t link, kvf_off_t rec_ptr)
{
	// A writer reads as far as a fetch does: the tailer of most records
	// then comes in the same read, and their length is checked for free.
	// Records of one store tend to be of one size, so the read goes as far
	// as the last one found took: bytes read past the record cost a copy
	// out of the page cache each, and a long read crosses more pages. A
	// quarter more than that: values of one kind differ a little in size,
	// and a record only a few bytes longer than the last would cost a
	// second read for its tailer, far dearer than the bytes.
	size_t extra = 0, learnt = 0; // learnt: the extent the margin is added to
	if (value != nullptr || for_write || in_place != nullptr) {
		learnt = db->walk_extent != 0 && db->walk_extent < EXTRA ? db->walk_extent : EXTRA;
		extra = std::min(learnt + learnt / 4 + 16, EXTRA);
	}
	// The spans go straight where the caller keeps them: a copy of the
	// arrays costs more than a short walk.
	seen_spans own;
	seen_spans &seen = pos != nullptr ? pos->live : own;
	seen.n = 0;
	unsigned char stackbuf[WALK_BUF];
	size_t need = REC_SIZE + key.dsize + extra;
	unsigned char *buf = need <= sizeof(stackbuf) ? stackbuf : (unsigned char *)mem_alloc(need);
	if (buf == nullptr) {
		db->ecode = KVF_ERR_OOM;
		return 0;
	}
	cycle_guard guard{};
	kvf_off_t result = 0;
	while (rec_ptr) {
		size_t got;
		if (walk_loops(db, &guard, rec_ptr)) {
			KVF_LOG(db, KVF_DEBUG_FATAL, "kvf_find: loop detected.\n");
			goto out;
		}
		if (rec_read_with_key(db, rec_ptr, r, buf, key.dsize, extra, &got) == -1) {
			goto out;
		}
		if (r->magic != DEAD_MAGIC && hash == r->full_hash && key.dsize == r->key_len &&
		    (key.dsize == 0 || memcmp(buf + REC_SIZE, key.dptr, key.dsize) == 0)) {
			// Its lengths decide what is read and written: a record that
			// claims more than its own space is corruption, not data.
			if ((uint64_t)r->key_len + r->data_len + 4 > r->rec_len) {
				corrupt_span(db, rec_ptr, r, "holds more than its length");
				goto out;
			}
			// A fetch hands out the bytes of this span, so its tailer is
			// checked as a writer's is: a span that does not end where it
			// says may hold another record, which a write to either would
			// then change. Data past this read comes in one read with the
			// tailer when little lies between them.
			const size_t data_end = REC_SIZE + (size_t)r->key_len + r->data_len;
			const bool joint = value != nullptr && !for_write && got < data_end &&
			                   r->rec_len - r->key_len - r->data_len - 4 <= JOINT_SLACK;
			const bool parse_here = in_place != nullptr && got >= data_end;
			if (!span_sound(db, rec_ptr, r, &seen, buf, got,
			                (for_write || value != nullptr || parse_here) && !joint)) {
				goto out;
			}
			if (parse_here) {
				caller_locks caller(db);
				in_place->ret = in_place->parser(
				        key, KVF_DATA{buf + REC_SIZE + r->key_len, r->data_len}, in_place->private_data);
				in_place->done = true;
			}
			if (joint) {
				if ((value->dptr = read_body_checked(db, rec_ptr, r, r->key_len)) == nullptr) {
					goto out;
				}
				value->dsize = r->data_len;
			}
			result = rec_ptr;
			if (pos != nullptr) {
				pos->link = link;
				pos->live.add(rec_ptr, r);
			}
			learn_extent(db, r, key.dsize, learnt);
			if (value != nullptr && got >= data_end) {
				unsigned char *copy = (unsigned char *)mem_alloc(r->data_len ? r->data_len : 1);
				if (copy != nullptr) {
					memcpy(copy, buf + REC_SIZE + r->key_len, r->data_len);
					value->dptr = copy;
					value->dsize = r->data_len;
				}
			}
			goto out;
		}
		if (rec_ptr == r->next) {
			db->ecode = KVF_ERR_CORRUPT;
			KVF_LOG(db, KVF_DEBUG_FATAL, "kvf_find: loop detected.\n");
			goto out;
		}
		// A record passed tells the size of the store's records as well
		// as one found: without this, a run of misses would read the
		// longest extent for every record it passes.
		learn_extent(db, r, key.dsize, learnt);
		// A writer may write through the record it passes (the link of
		// the one it deletes): one whose span lies outside the records or
		// across one passed before (a header forged inside a value) is
		// corruption, refused before anything is written.
		if (for_write && !span_sound(db, rec_ptr, r, &seen, buf, got, false)) {
			goto out;
		}
		seen.add(rec_ptr, r);
		link = rec_ptr; // the next field leads the header
		rec_ptr = r->next;
	}
	db->ecode = KVF_ERR_NOEXIST;
out:
	if (buf != stackbuf) {
		free(buf);
	}
	return result;
}

} // namespace

void increment_seqnum(kvf_context *db)
{
	if (!(db->flags & KVF_KEEP_SEQUENCE)) {
		return;
	}
	if (db->transaction != nullptr) {
		kvf_increment_seqnum_nonblock(db);
		return;
	}
	if (lock_nest(db, SEQNUM_OFS, F_WRLCK, KVF_LOCK_WAIT | KVF_LOCK_PROBE) != 0) {
		return;
	}
	kvf_increment_seqnum_nonblock(db);
	kvf_nest_unlock(db, SEQNUM_OFS, F_WRLCK, false);
}

int count_dead(kvf_context *db, uint32_t hash)
{
	int res = 0;
	kvf_off_t rec_ptr;
	kvf_record rec;
	if (kvf_ofs_read(db, hash_top(bucket(db, hash)), &rec_ptr) == -1) {
		return 0;
	}
	cycle_guard guard{};
	while (rec_ptr) {
		if (walk_loops(db, &guard, rec_ptr) || kvf_rec_read(db, rec_ptr, &rec) == -1) {
			return 0;
		}
		if (rec.magic == DEAD_MAGIC) {
			res++;
		}
		rec_ptr = rec.next;
	}
	return res;
}

namespace {

// span_sound's checks, written into the free-list walk, which makes them
// for every entry it passes.
__attribute__((always_inline)) inline bool span_checks(kvf_context *db, kvf_off_t off, const kvf_record *rec,
                                                       const seen_spans *seen, const unsigned char *tail,
                                                       size_t tail_len, bool read_tailer)
{
	uint64_t end = (uint64_t)off + REC_SIZE + rec->rec_len;
	if (off < data_start(db) || rec->rec_len < 4 || rec->rec_len % 4 != 0 || end > UINT32_MAX) {
		return corrupt_span(db, off, rec, "has an impossible length");
	}
	// The size known may be stale (another process grew the file): look
	// again before calling it corruption.
	if (end > db->map_size && db->methods->oob(db, off, REC_SIZE + rec->rec_len, 1) != 0) {
		return corrupt_span(db, off, rec, "runs past the end of the file");
	}
	for (int i = 0; seen != nullptr && i < seen->n; i++) {
		if (seen->start[i] != off && seen->start[i] < end && off < seen->end[i]) {
			return corrupt_span(db, off, rec, "overlaps another record");
		}
	}
	kvf_off_t tailer;
	if (tail_len >= end - off) {
		memcpy(&tailer, tail + (end - off) - 4, 4);
		tailer = conv(db, tailer);
	} else if (!read_tailer) {
		return true;
	} else if (kvf_ofs_read(db, (kvf_off_t)end - 4, &tailer) == -1) {
		return false;
	}
	return tailer_closes(db, off, rec, tailer);
}

} // namespace

bool span_sound(kvf_context *db, kvf_off_t off, const kvf_record *rec, const seen_spans *seen,
                const unsigned char *tail, size_t tail_len, bool read_tailer)
{
	return span_checks(db, off, rec, seen, tail, tail_len, read_tailer);
}

bool tailer_closes(kvf_context *db, kvf_off_t off, const kvf_record *rec, kvf_off_t tailer)
{
	return (uint64_t)tailer == (uint64_t)REC_SIZE + rec->rec_len ||
	       corrupt_span(db, off, rec, "does not end in its tailer");
}

bool body_fits(kvf_context *db, const kvf_record *r)
{
	kvf_off_t both;
	if (!kvf_add_off_t(r->key_len, r->data_len, &both) || (uint64_t)both + 4 > r->rec_len) {
		db->ecode = KVF_ERR_CORRUPT;
		return false;
	}
	return true;
}

unsigned char *read_body_checked(kvf_context *db, kvf_off_t off, const kvf_record *r, kvf_off_t skip, kvf_off_t upto)
{
	const kvf_off_t body = r->key_len + r->data_len;
	const kvf_off_t end = upto < body ? upto : body;
	KORVI_ASSERT((uint64_t)body + 4 <= r->rec_len && skip <= end);
	if ((uint64_t)off + REC_SIZE + r->rec_len > UINT32_MAX) {
		corrupt_span(db, off, r, "has an impossible length");
		return nullptr;
	}
	unsigned char *buf;
	kvf_off_t tailer;
	if (r->rec_len - end - 4 <= JOINT_SLACK) {
		const kvf_off_t n = r->rec_len - skip;
		if ((buf = kvf_alloc_read(db, off + REC_SIZE + skip, n)) == nullptr) {
			return nullptr;
		}
		memcpy(&tailer, buf + n - 4, 4);
		tailer = conv(db, tailer);
	} else {
		if (kvf_ofs_read(db, off + REC_SIZE + r->rec_len - 4, &tailer) == -1 ||
		    (buf = kvf_alloc_read(db, off + REC_SIZE + skip, end - skip)) == nullptr) {
			return nullptr;
		}
	}
	if (!tailer_closes(db, off, r, tailer)) {
		free(buf);
		return nullptr;
	}
	return buf;
}

int rec_free_read(kvf_context *db, kvf_off_t off, kvf_record *rec)
{
	db->fresh_reads++; // free space: from the file, not a piece kept under a read lock
	int r = read_any_header(db, off, rec);
	db->fresh_reads--;
	if (r == -1) {
		return -1;
	}
	return check_free_entry(db, off, rec);
}

int check_free_entry(kvf_context *db, kvf_off_t off, kvf_record *rec)
{
	// A free entry gets its free magic before it is linked (kvf_free), so no
	// crash leaves a used record on the list: one reached from it means a
	// damaged link, and the record is live. Marking it free would hand its
	// bytes to the next store.
	if (rec->magic != FREE_MAGIC) {
		db->ecode = KVF_ERR_CORRUPT;
		KVF_LOG(db, KVF_DEBUG_WARNING, "kvf_rec_free_read bad magic 0x%x at offset=%u\n", rec->magic, off);
		return -1;
	}
	// Every table's test passes a link inside the size known: no call.
	if ((uint64_t)rec->next + REC_SIZE <= db->map_size) {
		return 0;
	}
	return db->methods->oob(db, rec->next, REC_SIZE, 0);
}

namespace {

// A free-list entry's header read together with the bytes before it (the
// left neighbour's tailer and, when that neighbour is small, its header)
// and after it (the tailer of a small entry), so that most entries of a
// walk cost one read, not three, and have their length checked for free.
constexpr kvf_off_t TAIL_WINDOW = 512;

struct free_entry {
	kvf_record rec;
	kvf_off_t left_size; // 0: no left neighbour to look at
	kvf_off_t window_start;
	size_t tail_len; // bytes of window from the entry's own offset on
	unsigned char window[LEFT_WINDOW + REC_SIZE + TAIL_WINDOW];
	const unsigned char *tail(kvf_off_t off) const { return window + (off - window_start); }
};

int free_entry_read(kvf_context *db, kvf_off_t off, free_entry *e)
{
	e->left_size = 0;
	bool left = off >= 4 && off - 4 > data_start(db);
	kvf_off_t start = !left ? off : off - data_start(db) > LEFT_WINDOW ? off - LEFT_WINDOW : data_start(db);
	kvf_off_t len = off - start + REC_SIZE;
	// The entry this handle knows to be longer than the window (mostly
	// the one it carves from, store after store) has its tailer far past
	// it: its header alone is asked for.
	const bool known_long = db->free_known_off == off && db->free_known_len > TAIL_WINDOW;
	if ((uint64_t)off + REC_SIZE < db->map_size && !known_long) {
		kvf_off_t rest = db->map_size - off - REC_SIZE;
		len += rest < TAIL_WINDOW ? rest : TAIL_WINDOW;
	}
	if (read_upto(db, start, e->window, len, off - start + REC_SIZE, &len) == -1) {
		return -1;
	}
	e->window_start = start;
	const kvf_off_t before = off - start;
	KORVI_BOUND(len >= before); // the read gave at least the header at off
	e->tail_len = len - before;
	if (left) {
		memcpy(&e->left_size, e->window + (off - 4 - start), 4);
	}
	memcpy(&e->rec, e->window + (off - start), REC_SIZE);
	if (doconv(db)) {
		e->left_size = bswap(e->left_size);
		kvf_convert(&e->rec, REC_SIZE);
	}
	return check_free_entry(db, off, &e->rec);
}

// free_len_true past the handle's knowledge: the tailer read and checked.
__attribute__((noinline)) bool free_len_read(kvf_context *db, kvf_off_t off, const kvf_record *rec)
{
	if (!span_sound(db, off, rec, nullptr, nullptr, 0, true)) {
		return false;
	}
	db->free_known_off = off;
	db->free_known_len = rec->rec_len;
	return true;
}

// The length of a free entry is true by its tailer, read unless this
// handle found it so before or wrote it itself (the entry carved from,
// store after store: that test is made where it is asked).
inline bool free_len_true(kvf_context *db, kvf_off_t off, const kvf_record *rec)
{
	return (db->free_known_off == off && db->free_known_len == rec->rec_len) || free_len_read(db, off, rec);
}

// Writes the image into space at off whose rec_len is already decided.
// With a split, the shortened free record's tailer (the word before off)
// and the new record's own tailer go in the same write.
__attribute__((always_inline)) inline int write_image(kvf_context *db, kvf_off_t off, kvf_record *rec,
                                                      const record_image *image, bool split, kvf_off_t free_tailer)
{
	unsigned char buf[4 + REC_SIZE + MAX_IMAGE_BODY * 5 / 4 + 64];
	unsigned char *p = buf;
	size_t body = image->key_len + image->data_len;
	size_t total = split ? 4 + REC_SIZE + rec->rec_len : REC_SIZE + body;
	KORVI_ASSERT(total <= sizeof(buf) && body + 4 <= rec->rec_len);
	if (split) {
		kvf_off_t t = conv(db, free_tailer);
		memcpy(p, &t, 4);
		p += 4;
	}
	kvf_off_t rec_len = rec->rec_len;
	*rec = image->hdr;
	rec->rec_len = rec_len;
	memcpy(p, rec, REC_SIZE);
	if (doconv(db)) {
		kvf_convert(p, REC_SIZE);
	}
	if (image->key_len == 16) {
		memcpy(p + REC_SIZE, image->key, 16); // the common key: two moves, not a call
	} else if (image->key_len) {
		memcpy(p + REC_SIZE, image->key, image->key_len);
	}
	if (image->data_len) {
		memcpy(p + REC_SIZE + image->key_len, image->data, image->data_len);
	}
	if (split) {
		// The slack between value and tailer is filler, as in fresh space.
		KORVI_BOUND(body + 4 <= rec_len);
		memset(p + REC_SIZE + body, PAD_BYTE, rec_len - (body + 4));
		kvf_off_t t = conv(db, REC_SIZE + rec->rec_len);
		memcpy(p + REC_SIZE + rec->rec_len - 4, &t, 4);
	}
	return db->methods->write(db, split ? off - 4 : off, buf, (kvf_off_t)total);
}

} // namespace

kvf_off_t allocate_from_freelist(kvf_context *db, kvf_off_t length, kvf_record *rec, const record_image *image,
                                 const seen_spans *live)
{
	const uint64_t padded = padded_length(length);
	if (padded > UINT32_MAX - REC_SIZE - 36) {
		db->ecode = KVF_ERR_OOM;
		return 0;
	}
	const kvf_off_t want = (kvf_off_t)padded;
	// The walk unlinks and carves entries: only under the free-list write
	// lock.
	KORVI_ASSERT(holds_write_lock(db, FREELIST_LOCK));
	for (int expansions = 0; expansions < 4;) {
		kvf_off_t last_ptr = FREELIST_TOP, rec_ptr, head;
		// The best entry's header is kept as the walk leaves it, so the
		// carving needs no second read of it.
		struct {
			kvf_off_t rec_ptr = 0, last_ptr = 0;
			kvf_record hdr;
			bool len_true = false; // its tailer seen to match
		} best;
		seen_spans seen;
		bool merged = false;
		float multiplier = 1.0f;
		if (word_read(db, FREELIST_TOP, &rec_ptr) == -1) {
			return 0;
		}
		head = rec_ptr;
		uint64_t n = 0;
		cycle_guard guard{};
		while (rec_ptr) {
			n++;
			if (walk_loops(db, &guard, rec_ptr)) {
				KVF_LOG(db, KVF_DEBUG_FATAL, "kvf_allocate: free list loop detected\n");
				return 0;
			}
			free_entry e;
			if (free_entry_read(db, rec_ptr, &e) == -1) {
				return 0;
			}
			*rec = e.rec;
			// An entry is carved or merged from the length its header
			// gives: one that claims space not its own fails the
			// allocation before anything is written over it.
			if (!span_checks(db, rec_ptr, rec, &seen, e.tail(rec_ptr), e.tail_len, false)) {
				return 0;
			}
			// A damaged link may reach a well-formed free entry inside a
			// live record's value (bytes its user chose).
			if (live != nullptr && live->overlaps(rec_ptr, (uint64_t)rec_ptr + REC_SIZE + rec->rec_len)) {
				corrupt_span(db, rec_ptr, rec, "lies inside a live record");
				return 0;
			}
			bool len_true = e.tail_len >= REC_SIZE + rec->rec_len;
			kvf_record l;
			kvf_off_t left = e.left_size != 0
			                         ? free_left_of(db, rec_ptr, e.left_size, &l, e.window, e.window_start)
			                         : 0;
			if (left != 0) {
				// The merge writes the tailer at the end of this entry,
				// and the unlink the link of the entry before it.
				if ((!len_true && !free_len_true(db, rec_ptr, rec)) || !is_span_start(db, rec_ptr) ||
				    !link_writable(db, last_ptr)) {
					return 0;
				}
				if (merge_into_left(db, left, &l, rec) == -1) {
					return 0;
				}
				undo_note_word(db, last_ptr, rec_ptr);
				if (kvf_ofs_write(db, last_ptr, &rec->next) == -1) {
					return 0;
				}
				if (last_ptr == FREELIST_TOP) {
					head = rec->next;
				}
				if (best.rec_ptr == left) {
					best.hdr = l; // both parts' lengths are known true now
					best.len_true = true;
				}
				if (best.rec_ptr == last_ptr) {
					best.hdr.next = rec->next; // the unlink went through its link
				}
				if (l.rec_len > want) {
					merged = true;
				}
				rec_ptr = rec->next;
				continue;
			}
			// The head carved from, store after store in a growing file:
			// the tests below would take it and stop, and what they note
			// for the entries after it is not needed.
			if (last_ptr == FREELIST_TOP && rec->rec_len >= want + 36) {
				best.rec_ptr = rec_ptr;
				best.last_ptr = FREELIST_TOP;
				best.hdr = *rec;
				best.len_true = len_true;
				break;
			}
			// Only entries that stay are kept: a merged one is part of
			// its left neighbour, which may come later in the list.
			seen.add(rec_ptr, rec);
			if (rec->rec_len >= want && (best.rec_ptr == 0 || rec->rec_len < best.hdr.rec_len)) {
				best.rec_ptr = rec_ptr;
				best.last_ptr = last_ptr;
				best.hdr = *rec;
				best.len_true = len_true;
			}
			last_ptr = rec_ptr;
			rec_ptr = rec->next;
			// An exact fit cannot be bettered by any entry further down;
			// past the first few entries the first fit will do, or a list
			// of slots too small for what is asked is walked whole on
			// every allocation. A head that is carved from is where the
			// last carving left its rest (a slot freed since would lie
			// in front of it): what lies behind it the allocations
			// before this one passed over, mostly the rests of earlier
			// expansions, each too small for a record, so the walk
			// would read them all again on every store of a growing
			// file for nothing.
			if (best.rec_ptr != 0 &&
			    (best.hdr.rec_len == want || n >= BEST_FIT_WINDOW ||
			     (best.last_ptr == FREELIST_TOP && best.hdr.rec_len >= want + 36) ||
			     (float)best.hdr.rec_len < (float)want * multiplier)) {
				break;
			}
			multiplier *= 1.05f;
		}
		if (best.rec_ptr != 0) {
			*rec = best.hdr;
			// A well-made entry forged inside a record's value, linked
			// into the list by a damaged link, would be carved over that
			// record.
			if ((!best.len_true && !free_len_true(db, best.rec_ptr, rec)) ||
			    !is_span_start(db, best.rec_ptr) || !link_writable(db, best.last_ptr)) {
				return 0;
			}
			// What the undo of a failed operation puts back: the entry's
			// header and its link, and its tailer, which a carving from
			// its end overwrites.
			const kvf_record orig = best.hdr;
			const kvf_off_t orig_tailer = rec_tailer_off(best.rec_ptr, &orig);
			if (rec->rec_len < want + 36) {
				undo_note_word(db, best.last_ptr, best.rec_ptr);
				undo_note_rec(db, best.rec_ptr, &orig);
				if (kvf_ofs_write(db, best.last_ptr, &rec->next) == -1) {
					return 0;
				}
				if (image != nullptr) {
					return write_image(db, best.rec_ptr, rec, image, false, 0) == -1 ? 0
					                                                                 : best.rec_ptr;
				}
				rec->magic = MAGIC_FOOD;
				if (kvf_rec_write(db, best.rec_ptr, rec) == -1) {
					return 0;
				}
				return best.rec_ptr;
			}
			// What is left of an entry carved from moves to the head of
			// the list, where the next allocation finds it at once rather
			// than behind every slot freed since.
			if (db->undo != nullptr) {
				undo_note_word(db, orig_tailer, REC_SIZE + orig.rec_len);
				undo_note_rec(db, best.rec_ptr, &orig);
			}
			if (best.last_ptr != FREELIST_TOP) {
				undo_note_word(db, best.last_ptr, best.rec_ptr);
				undo_note_word(db, FREELIST_TOP, head);
				if (kvf_ofs_write(db, best.last_ptr, &rec->next) == -1) {
					return 0;
				}
				rec->next = head;
			}
			rec->rec_len -= want + REC_SIZE;
			kvf_off_t newrec_ptr = best.rec_ptr + REC_SIZE + rec->rec_len;
			db->carved += want + REC_SIZE;
			// What is left ends in the tailer the carving writes.
			db->free_known_off = best.rec_ptr;
			db->free_known_len = rec->rec_len;
			if (image != nullptr) {
				kvf_off_t free_tailer = REC_SIZE + rec->rec_len;
				if (header_write(db, best.rec_ptr, rec) == -1 ||
				    (best.last_ptr != FREELIST_TOP &&
				     word_write(db, FREELIST_TOP, best.rec_ptr) == -1)) {
					return 0;
				}
				rec->rec_len = want;
				if (write_image(db, newrec_ptr, rec, image, true, free_tailer) == -1) {
					return 0;
				}
				spans_split(db, newrec_ptr);
				return newrec_ptr;
			}
			if (kvf_rec_write(db, best.rec_ptr, rec) == -1 || update_tailer(db, best.rec_ptr, rec) == -1 ||
			    (best.last_ptr != FREELIST_TOP && kvf_ofs_write(db, FREELIST_TOP, &best.rec_ptr) == -1)) {
				return 0;
			}
			memset(rec, 0, sizeof(*rec));
			rec->rec_len = want;
			rec->magic = MAGIC_FOOD;
			if (kvf_rec_write(db, newrec_ptr, rec) == -1 || update_tailer(db, newrec_ptr, rec) == -1) {
				return 0;
			}
			spans_split(db, newrec_ptr);
			return newrec_ptr;
		}
		if (merged) {
			continue;
		}
		if (kvf_expand(db, want + REC_SIZE) == -1) {
			return 0;
		}
		expansions++;
	}
	db->ecode = KVF_ERR_OOM;
	return 0;
}

} // namespace korvi::kvf

namespace {

// The record of key with its chain locked (left locked when found); with
// in_place, the parser may be run on the value as the search read it.
// hold: the count taken on the chain is made the engine's own (hold_own)
// from here, for a parser (the count is left so when found).
kvf_off_t find_lock_hash(kvf_context *kvf, KVF_DATA key, uint32_t hash, int locktype, kvf_record *rec,
                         in_place_parse *in_place, bool hold = false)
{
	if (lock_chain(kvf, (int)bucket(kvf, hash), locktype) == -1) {
		return 0;
	}
	if (hold) {
		hold_own(kvf, lock_offset((int)bucket(kvf, hash))); // the parser's unlocks leave it
	}
	kvf_off_t rec_ptr = find_with_value(kvf, key, hash, rec, nullptr, nullptr, false, in_place);
	if (rec_ptr == 0) {
		if (hold) {
			drop_own(kvf, lock_offset((int)bucket(kvf, hash)));
		}
		kvf_unlock(kvf, (int)bucket(kvf, hash), locktype);
	}
	return rec_ptr;
}

} // namespace

kvf_off_t korvi::kvf::find_lock_hash(kvf_context *kvf, KVF_DATA key, uint32_t hash, int locktype,
                                      kvf_record *rec) noexcept
{
	return ::find_lock_hash(kvf, key, hash, locktype, rec, nullptr);
}

kvf_off_t kvf_find_lock_hash(kvf_context *kvf, KVF_DATA key, uint32_t hash, int locktype, kvf_record *rec) noexcept
{
	if (!caller_data_ok(kvf, key)) {
		return 0;
	}
	caller_locks caller(kvf);
	return korvi::kvf::find_lock_hash(kvf, key, hash, locktype, rec);
}

KVF_DATA kvf_fetch(kvf_context *kvf, KVF_DATA key) noexcept
{
	if (!caller_data_ok(kvf, key)) {
		return kvf_null;
	}
	kvf_record rec;
	uint32_t hash = hash_of(kvf, &key);
	int list = (int)bucket(kvf, hash);
	if (lock_chain(kvf, list, F_RDLCK) == -1) {
		return kvf_null;
	}
	KVF_DATA ret;
	kvf_off_t rec_ptr = find_with_value(kvf, key, hash, &rec, &ret);
	if (rec_ptr != 0 && ret.dptr == nullptr) {
		ret.dptr = kvf_alloc_read(kvf, rec_ptr + REC_SIZE + rec.key_len, rec.data_len);
		ret.dsize = ret.dptr ? rec.data_len : 0;
	}
	kvf_unlock(kvf, list, F_RDLCK);
	return ret;
}

int kvf_parse_record(kvf_context *kvf, KVF_DATA key, kvf_parser_func parser, void *private_data) noexcept
{
	if (!caller_data_ok(kvf, key)) {
		return -1;
	}
	kvf_record rec;
	uint32_t hash = hash_of(kvf, &key);
	const bool in_memory = kvf->transaction == nullptr && kvf->map_ptr != nullptr;
	// From a file the value comes with the search's read of the record
	// when it fits there, and the parser is given it in that buffer.
	in_place_parse here = {parser, private_data, -1, false};
	// Under the all-record lock the search counts nothing on the chain: a
	// count the caller holds there stays the caller's.
	const bool hold = !allrecord_covers(kvf, F_RDLCK);
	kvf_off_t rec_ptr = find_lock_hash(kvf, key, hash, F_RDLCK, &rec, in_memory ? nullptr : &here, hold);
	if (rec_ptr == 0) {
		// the search's own error: a damaged chain is not an absent key
		if (kvf->ecode == KVF_SUCCESS) {
			kvf->ecode = KVF_ERR_NOEXIST;
		}
		return -1;
	}
	// The parser is handed the bytes of this span, so the tailer must
	// close it, as for a fetch.
	int ret = -1;
	if (here.done) {
		ret = here.ret;
	} else if (in_memory) {
		// in memory: the tailer looked at in place, the parser given the
		// bytes where they are
		kvf_off_t tailer;
		if (kvf_ofs_read(kvf, rec_ptr + REC_SIZE + rec.rec_len - 4, &tailer) == 0 &&
		    tailer_closes(kvf, rec_ptr, &rec, tailer)) {
			ret = kvf_parse_data(kvf, key, rec_ptr + REC_SIZE + rec.key_len, rec.data_len, parser,
			                     private_data);
		}
	} else {
		KVF_DATA data = {read_body_checked(kvf, rec_ptr, &rec, rec.key_len), rec.data_len};
		if (data.dptr != nullptr) {
			caller_locks caller(kvf);
			ret = parser(key, data, private_data);
			free(data.dptr);
		}
	}
	if (hold) {
		drop_own(kvf, lock_offset((int)bucket(kvf, hash)));
	}
	kvf_unlock(kvf, (int)bucket(kvf, rec.full_hash), F_RDLCK);
	return ret;
}

int kvf_exists(kvf_context *kvf, KVF_DATA key) noexcept
{
	if (!caller_data_ok(kvf, key)) {
		return 0;
	}
	kvf_record rec;
	uint32_t hash = hash_of(kvf, &key);
	if (find_lock_hash(kvf, key, hash, F_RDLCK, &rec) == 0) {
		return 0;
	}
	kvf_unlock(kvf, (int)bucket(kvf, rec.full_hash), F_RDLCK);
	return 1;
}

int kvf_store(kvf_context *kvf, KVF_DATA key, KVF_DATA dbuf, int flag) noexcept
{
	if (!caller_data_ok(kvf, key) || !caller_data_ok(kvf, dbuf)) {
		return -1;
	}
	if (write_forbidden(kvf)) {
		return -1;
	}
	uint32_t hash = hash_of(kvf, &key);
	const bool covered = allrecord_covers(kvf, F_WRLCK);
	if (!covered && lock_chain(kvf, (int)bucket(kvf, hash), F_WRLCK) == -1) {
		return -1;
	}
	op_undo u;
	int kept = begin_undo(kvf, &u);
	int ret = kept == -1 ? -1 : store_locked(kvf, key, hash, dbuf, flag);
	end_undo(kvf, &u, kept, ret);
	if (!covered) {
		kvf_unlock(kvf, (int)bucket(kvf, hash), F_WRLCK);
	}
	return ret;
}

int kvf_append(kvf_context *kvf, KVF_DATA key, KVF_DATA new_dbuf) noexcept
{
	// Refused here as by store: inside a transaction neither the chain lock
	// nor the transaction's writes would stop an append during a read-only
	// traversal.
	if (!caller_data_ok(kvf, key) || !caller_data_ok(kvf, new_dbuf)) {
		return -1;
	}
	if (write_forbidden(kvf)) {
		return -1;
	}
	uint32_t hash = hash_of(kvf, &key);
	if (lock_chain(kvf, (int)bucket(kvf, hash), F_WRLCK) == -1) {
		return -1;
	}
	int ret = -1;
	kvf_record rec;
	KVF_DATA dbuf = kvf_null;
	op_undo u;
	int kept = begin_undo(kvf, &u);
	kvf_off_t rec_ptr = kept == -1 ? 0 : find(kvf, key, hash, &rec);
	if (kept == -1) {
		goto out;
	}
	if (rec_ptr != 0) {
		dbuf.dptr = kvf_alloc_read(kvf, rec_ptr + REC_SIZE + rec.key_len, rec.data_len);
		if (dbuf.dptr == nullptr) {
			goto out;
		}
		dbuf.dsize = rec.data_len;
	} else if (kvf->ecode != KVF_ERR_NOEXIST) {
		goto out;
	}
	{
		size_t total = dbuf.dsize + new_dbuf.dsize;
		unsigned char *n = (unsigned char *)mem_alloc(total ? total : 1);
		if (n == nullptr) {
			kvf->ecode = KVF_ERR_OOM;
			goto out;
		}
		if (dbuf.dsize) {
			memcpy(n, dbuf.dptr, dbuf.dsize);
		}
		if (new_dbuf.dsize) {
			memcpy(n + dbuf.dsize, new_dbuf.dptr, new_dbuf.dsize);
		}
		free(dbuf.dptr);
		dbuf.dptr = n;
		dbuf.dsize = total;
	}
	ret = store_locked(kvf, key, hash, dbuf, 0);
out:
	end_undo(kvf, &u, kept, ret);
	kvf_unlock(kvf, (int)bucket(kvf, hash), F_WRLCK);
	free(dbuf.dptr);
	return ret;
}

int kvf_delete(kvf_context *kvf, KVF_DATA key) noexcept
{
	if (!caller_data_ok(kvf, key)) {
		return -1;
	}
	if (write_forbidden(kvf)) {
		return -1;
	}
	kvf_record rec;
	uint32_t hash = hash_of(kvf, &key);
	if (lock_chain(kvf, (int)bucket(kvf, hash), F_WRLCK) == -1) {
		return -1;
	}
	chain_pos pos;
	kvf_off_t rec_ptr = find_with_value(kvf, key, hash, &rec, nullptr, &pos, true);
	if (rec_ptr == 0) {
		kvf_unlock(kvf, (int)bucket(kvf, hash), F_WRLCK);
		return -1;
	}
	op_undo u;
	int kept = begin_undo(kvf, &u);
	int ret = kept == -1 ? -1 : delete_found(kvf, rec_ptr, &rec, hash, pos.link);
	end_undo(kvf, &u, kept, ret);
	if (ret == 0) {
		increment_seqnum(kvf);
	}
	if (kvf_unlock(kvf, (int)bucket(kvf, rec.full_hash), F_WRLCK) != 0) {
		KVF_LOG(kvf, KVF_DEBUG_WARNING, "kvf_delete: WARNING kvf_unlock failed!\n");
	}
	return ret;
}

int kvf_do_delete(kvf_context *kvf, kvf_off_t rec_ptr, kvf_record *rec) noexcept
{
	// The header comes from the caller's own read: the space it claims is
	// checked before it is freed.
	if (!span_sound(kvf, rec_ptr, rec, nullptr, nullptr, 0, true)) {
		return -1;
	}
	// Unlinked and freed in several writes: one that fails puts the
	// others back (a purge or a traversal frees dead records one by one,
	// each whole or not at all), unless the caller's own operation keeps
	// the undo.
	op_undo u;
	int kept = begin_undo(kvf, &u);
	int ret = kept == -1 ? -1 : do_delete(kvf, rec_ptr, rec, 0);
	end_undo(kvf, &u, kept, ret);
	return ret;
}

namespace korvi::kvf {

int do_delete(kvf_context *kvf, kvf_off_t rec_ptr, kvf_record *rec, kvf_off_t link)
{
	if (kvf->read_only || kvf->traverse_read) {
		kvf->ecode = KVF_ERR_RDONLY;
		return -1;
	}
	// Reached by a link, as the record before it: a header forged in
	// another record's value is written through by neither the marking
	// nor the unlink.
	if (!is_span_start(kvf, rec_ptr)) {
		return -1;
	}
	if ((kvf->traverse_write != 0 && rec->magic != DEAD_MAGIC) || kvf_write_lock_record(kvf, rec_ptr) == -1) {
		// Someone stands on it: leave it dead in its chain for later.
		undo_note_rec(kvf, rec_ptr, rec);
		rec->magic = DEAD_MAGIC;
		return kvf_rec_write(kvf, rec_ptr, rec);
	}
	if (kvf_write_unlock_record(kvf, rec_ptr) != 0) {
		return -1;
	}
	kvf_off_t last_ptr = link != 0 ? link : hash_top(bucket(kvf, rec->full_hash));
	kvf_off_t i = rec_ptr;
	if (link == 0 && kvf_ofs_read(kvf, last_ptr, &i) == -1) {
		return -1;
	}
	cycle_guard guard{};
	seen_spans seen;
	while (i != rec_ptr) {
		kvf_record lastrec;
		if (i == 0) {
			kvf->ecode = KVF_ERR_CORRUPT;
			return -1;
		}
		// The record whose link is written is one of these: each span is
		// checked against those before it, as a search's are.
		if (walk_loops(kvf, &guard, i) || kvf_rec_read(kvf, i, &lastrec) == -1 ||
		    !span_sound(kvf, i, &lastrec, &seen, nullptr, 0, false)) {
			return -1;
		}
		seen.add(i, &lastrec);
		last_ptr = i;
		i = lastrec.next;
	}
	if ((link == 0 && !span_sound(kvf, rec_ptr, rec, &seen, nullptr, 0, false)) || !link_writable(kvf, last_ptr)) {
		return -1;
	}
	undo_note_word(kvf, last_ptr, rec_ptr);
	if (kvf_ofs_write(kvf, last_ptr, &rec->next) == -1) {
		return -1;
	}
	return kvf_free(kvf, rec_ptr, rec);
}

} // namespace korvi::kvf

int kvf_purge_dead(kvf_context *kvf, uint32_t hash) noexcept
{
	if (lock_chain_nonblock(kvf, -1, F_WRLCK) == -1) {
		return -1;
	}
	int res = -1;
	kvf_record rec;
	kvf_off_t rec_ptr;
	cycle_guard guard{};
	seen_spans seen;
	if (kvf_ofs_read(kvf, hash_top(bucket(kvf, hash)), &rec_ptr) == -1) {
		goto fail;
	}
	while (rec_ptr) {
		if (walk_loops(kvf, &guard, rec_ptr) || kvf_rec_read(kvf, rec_ptr, &rec) == -1 ||
		    !span_sound(kvf, rec_ptr, &rec, &seen, nullptr, 0, false)) {
			goto fail;
		}
		seen.add(rec_ptr, &rec);
		kvf_off_t next = rec.next;
		if (rec.magic == DEAD_MAGIC && kvf_do_delete(kvf, rec_ptr, &rec) == -1) {
			goto fail;
		}
		rec_ptr = next;
	}
	res = 0;
fail:
	kvf_unlock(kvf, -1, F_WRLCK);
	return res;
}

namespace {

// Whether no traversal, of this handle or another process, holds the
// record at off.
bool not_stood_on(kvf_context *kvf, kvf_off_t off)
{
	if (kvf_write_lock_record(kvf, off) != 0) {
		return false;
	}
	kvf_write_unlock_record(kvf, off);
	return true;
}

} // namespace

kvf_off_t kvf_find_dead(kvf_context *kvf, uint32_t hash, kvf_record *r, kvf_off_t length,
                        kvf_off_t *p_last_ptr) noexcept
{
	kvf_off_t rec_ptr, last_ptr = hash_top(bucket(kvf, hash));
	kvf_off_t best_rec_ptr = 0, best_last_ptr = 0, best_len = UINT32_MAX;
	if (kvf_ofs_read(kvf, last_ptr, &rec_ptr) == -1) {
		return 0;
	}
	cycle_guard guard{};
	length += 4;
	seen_spans seen;
	while (rec_ptr) {
		// The dead record taken is unlinked through the one before it:
		// every span passed is checked against those before it.
		if (walk_loops(kvf, &guard, rec_ptr) || kvf_rec_read(kvf, rec_ptr, r) == -1 ||
		    !span_sound(kvf, rec_ptr, r, &seen, nullptr, 0, false)) {
			return 0;
		}
		seen.add(rec_ptr, r);
		// A dead record a traversal stands on stays where it is: taken and
		// linked at the chain's head, it would lead the traversal back over
		// the records it has handed out.
		if (r->magic == DEAD_MAGIC && r->rec_len >= length && r->rec_len < best_len &&
		    not_stood_on(kvf, rec_ptr)) {
			best_rec_ptr = rec_ptr;
			best_last_ptr = last_ptr;
			best_len = r->rec_len;
		}
		last_ptr = rec_ptr;
		rec_ptr = r->next;
	}
	if (best_rec_ptr == 0) {
		return 0;
	}
	if (kvf_rec_read(kvf, best_rec_ptr, r) == -1 || !span_sound(kvf, best_rec_ptr, r, &seen, nullptr, 0, true) ||
	    !is_span_start(kvf, best_rec_ptr) || !link_writable(kvf, best_last_ptr)) {
		return 0;
	}
	*p_last_ptr = best_last_ptr;
	return best_rec_ptr;
}

int kvf_get_seqnum(kvf_context *kvf) noexcept
{
	kvf_off_t seqnum = 0;
	if (kvf_ofs_read(kvf, SEQNUM_OFS, &seqnum) == -1) {
		return 0;
	}
	return (int)seqnum;
}

void kvf_increment_seqnum_nonblock(kvf_context *kvf) noexcept
{
	if (!(kvf->flags & KVF_KEEP_SEQUENCE)) {
		return;
	}
	kvf_off_t seqnum = 0;
	kvf_ofs_read(kvf, SEQNUM_OFS, &seqnum);
	seqnum++;
	kvf_ofs_write(kvf, SEQNUM_OFS, &seqnum);
}

namespace korvi::kvf {

int wipe_records(kvf_context *kvf)
{
	kvf_off_t offset = 0, recovery_head = 0, recovery_size = 0;
	kvf_record rec;
	if (kvf_lockall(kvf) != 0) {
		return -1;
	}
	if (kvf_ofs_read(kvf, OFF_RECOVERY, &recovery_head) == -1) {
		KVF_LOG(kvf, KVF_DEBUG_FATAL, "kvf_wipe_all: failed to read recovery head\n");
		goto failed;
	}
	if (recovery_head != 0) {
		if (read_any_header(kvf, recovery_head, &rec) == -1) {
			KVF_LOG(kvf, KVF_DEBUG_FATAL, "kvf_wipe_all: failed to read recovery record\n");
			goto failed;
		}
		recovery_size = rec.rec_len + REC_SIZE;
		if (rec.magic != RECOVERY_MAGIC && rec.magic != RECOVERY_INVALID_MAGIC) {
			// Filler where the header points (a commit died setting up
			// its area): no area to keep, and the header stops pointing
			// into the records the wipe frees.
			recovery_head = 0;
			recovery_size = 0;
			if (kvf_ofs_write(kvf, OFF_RECOVERY, &recovery_head) == -1) {
				goto failed;
			}
		}
	}
	for (uint32_t i = 0; i < kvf->hash_size; i++) {
		if (kvf_ofs_write(kvf, hash_top(i), &offset) == -1) {
			KVF_LOG(kvf, KVF_DEBUG_FATAL, "kvf_wipe_all: failed to write hash %d\n", (int)i);
			goto failed;
		}
	}
	if (kvf_ofs_write(kvf, FREELIST_TOP, &offset) == -1) {
		KVF_LOG(kvf, KVF_DEBUG_FATAL, "kvf_wipe_all: failed to write freelist\n");
		goto failed;
	}
	if (recovery_size == 0) {
		if (free_region(kvf, data_start(kvf), kvf->map_size - data_start(kvf)) != 0) {
			goto failed;
		}
	} else {
		// An area not wholly inside the file (another process cut its
		// tail, or the header is damaged) leaves nothing sound to wipe to.
		kvf_off_t end = recovery_head + recovery_size;
		if (recovery_head < data_start(kvf) || end < recovery_head || end > kvf->map_size) {
			kvf->ecode = KVF_ERR_CORRUPT;
			KVF_LOG(kvf, KVF_DEBUG_FATAL,
			        "kvf_wipe_all: recovery area at %u (%u bytes) past the end at %u\n", recovery_head,
			        recovery_size, kvf->map_size);
			goto failed;
		}
		if (free_region(kvf, data_start(kvf), recovery_head - data_start(kvf)) != 0 ||
		    free_region(kvf, end, kvf->map_size - end) != 0) {
			goto failed;
		}
	}
	kvf_increment_seqnum_nonblock(kvf);
	spans_drop(kvf);
	if (kvf_unlockall(kvf) != 0) {
		KVF_LOG(kvf, KVF_DEBUG_FATAL, "kvf_wipe_all: failed to unlock\n");
		return -1;
	}
	return 0;
failed:
	spans_drop(kvf);
	kvf_unlockall(kvf);
	return -1;
}

} // namespace korvi::kvf

kvf_off_t kvf_allocate(kvf_context *kvf, int hash, kvf_off_t length, kvf_record *rec) noexcept
{
	return allocate(kvf, hash, length, rec, nullptr);
}

namespace korvi::kvf {
namespace {

// What the undo of the operation in progress needs to give a dead record
// taken at off back: its link, its header and its key (a dead record's key
// is still checked against its hash), all of which the new record's writes
// overwrite. False with the read's error set.
bool note_dead_taken(kvf_context *kvf, kvf_off_t off, const kvf_record *rec, kvf_off_t link)
{
	if (kvf->undo == nullptr) {
		return true;
	}
	undo_note_word(kvf, link, off);
	undo_note_rec(kvf, off, rec);
	if (rec->key_len == 0) {
		return true;
	}
	unsigned char *key = kvf_alloc_read(kvf, off + REC_SIZE, rec->key_len);
	if (key == nullptr) {
		return false;
	}
	for (kvf_off_t at = 0; at < rec->key_len; at += REC_SIZE) {
		undo_note(kvf, off + REC_SIZE + at, key + at, std::min(REC_SIZE, rec->key_len - at));
	}
	free(key);
	return true;
}

// kvf_allocate, with the live spans of allocate_from_freelist.
kvf_off_t allocate(kvf_context *kvf, int hash, kvf_off_t length, kvf_record *rec, const seen_spans *live)
{
	if (kvf->max_dead != 0) {
		for (uint32_t i = 0; i < kvf->hash_size; i++) {
			int list = (int)bucket(kvf, (uint32_t)hash + i);
			if (lock_chain_nonblock(kvf, list, F_WRLCK) == 0) {
				kvf_off_t last_ptr;
				kvf_off_t ret = kvf_find_dead(kvf, (uint32_t)list, rec, length, &last_ptr);
				if (ret != 0 && (!note_dead_taken(kvf, ret, rec, last_ptr) ||
				                 kvf_ofs_write(kvf, last_ptr, &rec->next) == -1)) {
					ret = 0;
				}
				kvf_unlock(kvf, list, F_WRLCK);
				if (ret != 0) {
					return ret;
				}
			}
			if (lock_chain_nonblock(kvf, -1, F_WRLCK) == 0) {
				// The purge gives the dead records of the store's chain to
				// the free list, merged with free neighbours maybe: their
				// spans are free space now, which the walk may carve.
				kvf_purge_dead(kvf, (uint32_t)hash);
				seen_spans left;
				if (live != nullptr) {
					left = live->without_dead();
				}
				kvf_off_t ret =
				        allocate_from_freelist(kvf, length, rec, nullptr, live != nullptr ? &left : nullptr);
				kvf_unlock(kvf, -1, F_WRLCK);
				return ret;
			}
		}
	}
	if (lock_chain(kvf, -1, F_WRLCK) == -1) {
		return 0;
	}
	kvf_off_t ret = allocate_from_freelist(kvf, length, rec, nullptr, live);
	kvf_unlock(kvf, -1, F_WRLCK);
	return ret;
}

} // namespace
} // namespace korvi::kvf

int kvf_free(kvf_context *kvf, kvf_off_t offset, kvf_record *rec) noexcept
{
	if (lock_chain(kvf, -1, F_WRLCK) != 0) {
		return -1;
	}
	int ret = -1;
	kvf_record l;
	// The left neighbour is found, and known for a span of its own, before
	// the tailer goes in: the space the file grew by is filler up to its
	// end until then, as any walk of the records takes it.
	kvf_off_t left = free_left_neighbour(kvf, offset, &l);
	if (left != 0 && !is_span_start(kvf, left)) {
		goto fail;
	}
	if (update_tailer(kvf, offset, rec) != 0) {
		KVF_LOG(kvf, KVF_DEBUG_FATAL, "kvf_free: update_tailer failed!\n");
		goto fail;
	}
	if (left != 0) {
		if (merge_into_left(kvf, left, &l, rec) != 0) {
			goto fail;
		}
		ret = 0;
		goto fail;
	}
	undo_note_rec(kvf, offset, rec);
	rec->magic = FREE_MAGIC;
	if (kvf_ofs_read(kvf, FREELIST_TOP, &rec->next) == -1) {
		goto fail;
	}
	undo_note_word(kvf, FREELIST_TOP, rec->next);
	if (kvf_rec_write(kvf, offset, rec) == -1 || kvf_ofs_write(kvf, FREELIST_TOP, &offset) == -1) {
		KVF_LOG(kvf, KVF_DEBUG_FATAL, "kvf_free record write failed at offset=%u\n", offset);
		goto fail;
	}
	ret = 0;
fail:
	kvf_unlock(kvf, -1, F_WRLCK);
	return ret;
}

int kvf_rec_free_read(kvf_context *kvf, kvf_off_t off, kvf_record *rec) noexcept
{
	return rec_free_read(kvf, off, rec);
}

int kvf_freelist_size(kvf_context *kvf) noexcept
{
	int ltype = kvf->read_only ? F_RDLCK : F_WRLCK;
	if (lock_chain(kvf, -1, ltype) == -1) {
		return -1;
	}
	int count = 0;
	kvf_off_t last_ptr = FREELIST_TOP, rec_ptr;
	cycle_guard guard{};
	// The merges write the link of the entry passed before: each span is
	// checked against those before it, as the allocation's walk does.
	seen_spans seen;
	if (kvf_ofs_read(kvf, FREELIST_TOP, &rec_ptr) == -1) {
		count = -1;
		goto out;
	}
	while (rec_ptr) {
		kvf_record rec, l;
		if (walk_loops(kvf, &guard, rec_ptr) || rec_free_read(kvf, rec_ptr, &rec) == -1 ||
		    !span_sound(kvf, rec_ptr, &rec, &seen, nullptr, 0, false)) {
			count = -1;
			goto out;
		}
		count++;
		kvf_off_t left = kvf->read_only ? 0 : free_left_neighbour(kvf, rec_ptr, &l);
		if (left != 0) {
			if (!free_len_true(kvf, rec_ptr, &rec) || !is_span_start(kvf, rec_ptr) ||
			    !link_writable(kvf, last_ptr) || merge_into_left(kvf, left, &l, &rec) == -1 ||
			    kvf_ofs_write(kvf, last_ptr, &rec.next) == -1) {
				count = -1;
				goto out;
			}
		} else {
			seen.add(rec_ptr, &rec);
			last_ptr = rec_ptr;
		}
		rec_ptr = rec.next;
	}
out:
	kvf_unlock(kvf, -1, ltype);
	return count;
}

int kvf_validate_freelist(kvf_context *kvf, int *pnum_entries) noexcept
{
	*pnum_entries = 0;
	kvf_context *mem_kvf = kvf_open("flval", (int)kvf->hash_size, KVF_INTERNAL, O_RDWR, 0600);
	if (mem_kvf == nullptr) {
		return -1;
	}
	if (lock_chain(kvf, -1, F_WRLCK) == -1) {
		(void)kvf_close(mem_kvf); // in memory: no descriptor to fail
		return -1;
	}
	int ret = -1;
	kvf_off_t rec_ptr = FREELIST_TOP;
	auto seen = [&](kvf_off_t off) {
		KVF_DATA key = {(unsigned char *)&off, sizeof(off)};
		KVF_DATA val = {(unsigned char *)&off, sizeof(off)};
		if (kvf_store(mem_kvf, key, val, KVF_STORE_INSERT) != 0) {
			kvf->ecode = KVF_ERR_CORRUPT;
			return true;
		}
		return false;
	};
	if (seen(rec_ptr) || kvf_ofs_read(kvf, FREELIST_TOP, &rec_ptr) == -1) {
		goto out;
	}
	while (rec_ptr) {
		kvf_record rec;
		if (seen(rec_ptr) || rec_free_read(kvf, rec_ptr, &rec) == -1) {
			goto out;
		}
		rec_ptr = rec.next;
		*pnum_entries += 1;
	}
	ret = 0;
out:
	(void)kvf_close(mem_kvf); // in memory: no descriptor to fail
	kvf_unlock(kvf, -1, F_WRLCK);
	return ret;
}
