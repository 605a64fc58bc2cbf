// Where the spans of a file begin: the offsets the walk of the records
// from their start (the check's rule, lengths from header to header) finds
// a header at. A header forged in a record's value and linked into a chain
// or the free list looks, to every test made where it lies (its tailer,
// its neighbours' tailers, the header behind it), like any other: only that
// walk tells it from a record, and a write through it would change the
// record whose value holds it.
//
// The walk is made once, when a write first needs it, and kept as one
// offset a region of 4 KiB: where the first start at or after the
// region's start lies inside it. Whether X is a start is then a walk from
// that anchor to X, inside one region: mostly one read of at most 4 KiB,
// none when X is the anchor. Memory is 2 bytes for every 4 KiB of the file
// (2 MiB for a file of 4 GiB).
//
// Lengths change only under the free-list lock (a carving, a merge, a
// growth), which every write through a record holds, or the all-record
// write lock of a commit. The handle's own changes keep the index true,
// and a cancelled transaction's are undone. Another process's leave it
// stale: a start it carved that the index does not know (the anchor of its
// region lies behind it), or a start it merged away. A walk by lengths from
// a merged-away header still ends where the merged span ends, so a stale
// anchor mostly leads to true starts after it; when the merged span was
// then carved from its end, the stale header's length jumps over the
// records carved, and its tailer, which the carving moved, no longer
// matches. So a miss is walked again from the anchors before, nearest
// first, with every tailer passed checked (a mismatch gives that walk up
// for one from further back), and only a miss of a whole new walk from the
// records' start, under the lock the caller holds, refuses: a sound file
// shared by several processes is never refused.
//
// What the index cannot tell: a start that another process merged away
// and then carved over, and a header that a later store's value put
// exactly there, reached by a link the file held all along. That takes
// other processes' writes after the file was found, which no test of the
// file's bytes can tell from a scribble; the threat here is the bytes as
// found.
#include "db/kvf/internal.h"

namespace korvi::kvf {

struct span_index {
	static constexpr uint32_t SHIFT = 12;
	static constexpr kvf_off_t REGION = (kvf_off_t)1 << SHIFT;
	static constexpr uint16_t NONE = 0xFFFF;
	// Per region: the first start at or after the region's start, as its
	// offset inside the region; NONE when none lies inside it.
	uint16_t *first;
	uint32_t cap;
	bool built;
	// Every start below walked is in first (where the last walk to the
	// file's end stopped); last is the last of them, from which the walk
	// goes on when the file has grown.
	kvf_off_t walked;
	kvf_off_t last;
	unsigned char *buf;
	// The last few starts found, which an operation asks about again (the
	// record it frees, then its neighbour's merge; the free entry carved
	// from, store after store): one merged away is forgotten.
	static constexpr int RECENT = 4;
	kvf_off_t recent[RECENT];
	uint32_t next_recent;
	void forget() { memset(recent, 0, sizeof(recent)); }
	bool is_recent(kvf_off_t off) const
	{
		for (kvf_off_t r : recent) {
			if (r == off) {
				return true;
			}
		}
		return false;
	}
	void remember(kvf_off_t off) { recent[next_recent++ % RECENT] = off; }

	// Inside a transaction, what each change of first overwrote, so that
	// a cancel puts the index back as the file still is: the handle's
	// carvings and merges inside it, and the walks it made of the
	// transaction's own pages. Lost (the cancel then drops the index) when
	// the index was not there at the start, was walked whole or dropped
	// inside, or the log ran out of memory.
	struct {
		bool on, lost, built;
		kvf_off_t walked, last;
		uint32_t n, cap;
		uint32_t *region;
		uint16_t *old;
	} log;
	void set(uint32_t r, uint16_t v)
	{
		if (first[r] == v) {
			return;
		}
		if (log.on && !log.lost) {
			if (log.n == log.cap && !grow_log()) {
				log.lost = true;
			} else {
				log.region[log.n] = r;
				log.old[log.n++] = first[r];
			}
		}
		first[r] = v;
	}
	bool grow_log()
	{
		// a transaction that changes more than this walks the file again
		// after a cancel rather than keep the log
		constexpr uint32_t MOST = (uint32_t)1 << 20;
		if (log.cap >= MOST) {
			return false;
		}
		const uint32_t cap = log.cap == 0 ? 256 : log.cap * 2;
		auto *r = (uint32_t *)mem_realloc(log.region, (size_t)cap * sizeof(uint32_t));
		if (r == nullptr) {
			return false;
		}
		log.region = r;
		auto *o = (uint16_t *)mem_realloc(log.old, (size_t)cap * sizeof(uint16_t));
		if (o == nullptr) {
			return false;
		}
		log.old = o;
		log.cap = cap;
		return true;
	}
};

namespace {

// A walk's reads: from SMALL_READ, doubled up to BLOCK while the spans are
// short enough that the next header lies just past what was read (a file
// of small records is read in large pieces), back to SMALL_READ after a
// span that ends far past it (a long record, or the free space and the
// recovery area a commit leaves at the end: only their headers are
// wanted).
constexpr kvf_off_t BLOCK = 65536;
constexpr kvf_off_t SMALL_READ = 4096;

inline uint32_t regions_for(kvf_off_t end)
{
	return (uint32_t)(((uint64_t)end + span_index::REGION - 1) >> span_index::SHIFT);
}

bool ensure_regions(kvf_context *db, span_index *ix, kvf_off_t end)
{
	const uint32_t want = regions_for(end);
	if (want <= ix->cap) {
		return true;
	}
	uint32_t cap = ix->cap < 64 ? 64 : ix->cap;
	while (cap < want) {
		cap = cap > UINT32_MAX / 2 ? want : cap * 2;
	}
	auto *n = (uint16_t *)mem_realloc(ix->first, (size_t)cap * sizeof(uint16_t));
	if (n == nullptr) {
		db->ecode = KVF_ERR_OOM;
		return false;
	}
	for (uint32_t i = ix->cap; i < cap; i++) {
		n[i] = span_index::NONE;
	}
	ix->first = n;
	ix->cap = cap;
	return true;
}

span_index *index_of(kvf_context *db)
{
	if (db->spans != nullptr) {
		return db->spans;
	}
	auto *ix = (span_index *)mem_zalloc(sizeof(span_index));
	unsigned char *buf = (unsigned char *)mem_alloc(BLOCK);
	if (ix == nullptr || buf == nullptr) {
		free(ix);
		free(buf);
		db->ecode = KVF_ERR_OOM;
		return nullptr;
	}
	ix->buf = buf;
	db->spans = ix;
	return ix;
}

enum class walked_to {
	passed, // met a start past the target
	end,    // reached the bound
	broken, // met something that is no span: past it nothing is known
	failed  // a read failed (the error set)
};

// One walk by lengths from a start, noting each start it meets in the
// regions it crosses. The first start met in a region the walk enters is
// that region's first, as the walk comes from before it.
struct walk {
	kvf_context *db;
	span_index *ix;
	kvf_off_t bound; // the walk stops here (regions below it are ix's)
	uint32_t cur;    // the region of the last start noted
	kvf_off_t start = 0, len = 0;
	kvf_off_t recovery = 0;
	bool recovery_read = false;
	// Whether each record's and free entry's tailer must match its length
	// (a walk from an anchor that may be stale).
	bool tailers = false;

	void enter(kvf_off_t pos)
	{
		const uint32_t r = pos >> span_index::SHIFT;
		if (r == cur) {
			return;
		}
		for (uint32_t i = cur + 1; i < r && i < ix->cap; i++) {
			ix->set(i, span_index::NONE);
		}
		if (r < ix->cap) {
			ix->set(r, (uint16_t)(pos & (span_index::REGION - 1)));
		}
		cur = r;
	}
	// The regions from the last start's to the bound hold no other.
	void close_to(kvf_off_t end)
	{
		for (uint32_t i = cur + 1; i < regions_for(end) && i < ix->cap; i++) {
			ix->set(i, span_index::NONE);
		}
	}
	kvf_off_t chunk = SMALL_READ;
	int header(kvf_off_t pos, kvf_off_t want, kvf_record *h)
	{
		if (pos < start || (uint64_t)pos + REC_SIZE > (uint64_t)start + len) {
			if (len != 0) {
				const uint64_t end = (uint64_t)start + len;
				chunk = pos >= end + chunk ? SMALL_READ : chunk < BLOCK / 2 ? chunk * 2 : BLOCK;
			}
			// chunk never passes BLOCK, the buffer's size
			kvf_off_t n = want < REC_SIZE ? REC_SIZE : want > chunk ? chunk : want;
			if (n > db->map_size - pos) {
				n = db->map_size - pos;
			}
			if (db->methods->read(db, pos, ix->buf, n, 0) != 0) {
				return -1;
			}
			start = pos;
			len = n;
		}
		memcpy(h, ix->buf + (pos - start), REC_SIZE);
		if (doconv(db)) {
			kvf_convert(h, REC_SIZE);
		}
		return 0;
	}

	// From `from` (a start), stopping at the first start past target (or
	// at the bound); *hit when target was met.
	walked_to run(kvf_off_t from, kvf_off_t target, kvf_off_t read_end, bool *hit, kvf_off_t *stop)
	{
		cur = from >> span_index::SHIFT;
		if (cur < ix->cap &&
		    (ix->first[cur] == span_index::NONE || ix->first[cur] > (from & (span_index::REGION - 1)))) {
			ix->set(cur, (uint16_t)(from & (span_index::REGION - 1)));
		}
		kvf_off_t pos = from, want = read_end > from ? read_end - from : REC_SIZE;
		// a walk inside one region reads it in one go
		chunk = want <= SMALL_READ + REC_SIZE ? want : SMALL_READ;
		for (;;) {
			*stop = pos;
			if (pos >= bound) {
				return walked_to::end;
			}
			if (pos > target) {
				return walked_to::passed;
			}
			if ((uint64_t)pos + REC_SIZE > db->map_size) {
				return walked_to::broken;
			}
			kvf_record h;
			if (header(pos, want, &h) != 0) {
				return walked_to::failed;
			}
			kvf_off_t step; // inside the file: pos + step <= map_size
			bool area = false;
			if (h.magic == RECOVERY_INVALID_MAGIC || h.magic == PAD_MAGIC) {
				if (!recovery_read) {
					if (kvf_ofs_read(db, OFF_RECOVERY, &recovery) == -1) {
						return walked_to::failed;
					}
					recovery_read = true;
				}
				area = pos == recovery && h.magic == RECOVERY_INVALID_MAGIC;
			}
			if (h.magic == MAGIC_FOOD || h.magic == DEAD_MAGIC || h.magic == FREE_MAGIC ||
			    h.magic == RECOVERY_MAGIC || area) {
				if (h.rec_len < 4 || h.rec_len % 4 != 0 ||
				    (uint64_t)pos + REC_SIZE + h.rec_len > db->map_size) {
					return walked_to::broken;
				}
				step = REC_SIZE + h.rec_len;
				if (tailers && h.magic != RECOVERY_MAGIC && !area) {
					const kvf_off_t t = pos + step - 4;
					kvf_off_t v;
					if (t >= start && (uint64_t)t + 4 <= (uint64_t)start + len) {
						memcpy(&v, ix->buf + (t - start), 4);
						v = conv(db, v);
					} else if (kvf_ofs_read(db, t, &v) == -1) {
						return walked_to::failed;
					}
					if (v != step) {
						return walked_to::broken;
					}
				}
			} else if (h.magic == RECOVERY_INVALID_MAGIC || h.magic == PAD_MAGIC) {
				step = dead_run(db, pos, recovery);
				if (step < REC_SIZE) {
					return walked_to::broken;
				}
			} else {
				return walked_to::broken;
			}
			// a start only once its header is one
			enter(pos);
			if (pos > ix->last && pos < ix->walked) {
				ix->last = pos;
			}
			if (pos == target) {
				*hit = true;
				return walked_to::passed;
			}
			pos += step;
			want = read_end <= pos ? REC_SIZE : read_end - pos;
		}
	}
};

// The walk from the records' start to the file's end: every start anew.
int walk_all(kvf_context *db, span_index *ix)
{
	count_fast(fast_paths.span_walks);
	ix->built = false;
	ix->forget();
	ix->log.lost = true;
	// The walk reads to the end: as the file is now (another process's
	// recovery may have cut what the size known still counts).
	db->methods->oob(db, db->map_size, 1, 1);
	if (!ensure_regions(db, ix, db->map_size)) {
		return -1;
	}
	for (uint32_t i = 0; i < ix->cap; i++) {
		ix->first[i] = span_index::NONE;
	}
	ix->walked = db->map_size;
	ix->last = 0;
	walk w{db, ix, db->map_size, 0};
	bool hit = false;
	kvf_off_t stop;
	walked_to how = w.run(data_start(db), UINT32_MAX, db->map_size, &hit, &stop);
	if (how == walked_to::failed) {
		return -1;
	}
	w.close_to(stop);
	ix->walked = stop;
	ix->built = true;
	return 0;
}

// The walk on from the last start known to the file's end, which has
// moved on (the file grew).
int walk_on(kvf_context *db, span_index *ix)
{
	db->methods->oob(db, db->map_size, 1, 1);
	if (ix->walked > db->map_size) {
		return walk_all(db, ix);
	}
	if (!ensure_regions(db, ix, db->map_size)) {
		return -1;
	}
	const kvf_off_t from = ix->last != 0 ? ix->last : data_start(db);
	ix->walked = db->map_size;
	walk w{db, ix, db->map_size, 0};
	bool hit = false;
	kvf_off_t stop;
	walked_to how = w.run(from, UINT32_MAX, db->map_size, &hit, &stop);
	if (how == walked_to::failed) {
		ix->built = false;
		return -1;
	}
	w.close_to(stop);
	ix->walked = stop;
	return 0;
}

// Whether off is a start by the index: a walk from the anchor of its
// region, or (earlier) from the nearest anchor before that region. 1 yes,
// 0 no, -1 a read failed.
int walk_to(kvf_context *db, span_index *ix, kvf_off_t off, bool earlier)
{
	if (off >= ix->walked) {
		return 0;
	}
	uint32_t r = off >> span_index::SHIFT;
	bool hit = false;
	kvf_off_t stop;
	if (!earlier) {
		const uint16_t d = ix->first[r];
		if (d == span_index::NONE) {
			return 0;
		}
		const kvf_off_t from = (r << span_index::SHIFT) + d;
		if (from == off) {
			return 1;
		}
		if (from > off) {
			return 0;
		}
		walk w{db, ix, ix->walked, 0};
		return w.run(from, off, off + REC_SIZE, &hit, &stop) == walked_to::failed ? -1 : hit ? 1 : 0;
	}
	// From the anchors before off's region, nearest first. Another
	// process may have merged one away and carved records from the end of
	// the span that swallowed it: its header's length then jumps over what
	// was carved, and its tailer, which the carving moved, no longer
	// matches. Such a walk is given up for one from further back.
	for (int tries = 0; tries < 16; tries++) {
		kvf_off_t from = 0;
		while (r > 0 && from == 0) {
			r--;
			if (ix->first[r] != span_index::NONE) {
				from = (r << span_index::SHIFT) + ix->first[r];
			}
		}
		if (from < data_start(db)) {
			from = data_start(db);
		}
		walk w{db, ix, ix->walked, 0};
		w.tailers = true;
		walked_to how = w.run(from, off, off + REC_SIZE, &hit, &stop);
		if (how == walked_to::failed) {
			return -1;
		}
		if (hit) {
			return 1;
		}
		if (how != walked_to::broken || from == data_start(db)) {
			return 0;
		}
	}
	return 0;
}

struct fresh_scope {
	kvf_context *db;
	explicit fresh_scope(kvf_context *d) : db(d)
	{
		db->fresh_reads++;
		db->span_walks++;
	}
	~fresh_scope()
	{
		db->fresh_reads--;
		db->span_walks--;
	}
	fresh_scope(const fresh_scope &) = delete;
	fresh_scope &operator=(const fresh_scope &) = delete;
};

} // namespace

bool is_span_start(kvf_context *db, kvf_off_t off)
{
	if ((uint64_t)off + REC_SIZE > db->map_size) {
		db->methods->oob(db, off, REC_SIZE, 1); // another process may have grown the file
	}
	if (off < data_start(db) || off % 4 != 0 || (uint64_t)off + REC_SIZE > db->map_size) {
		db->ecode = KVF_ERR_CORRUPT;
		KVF_LOG(db, KVF_DEBUG_FATAL, "kvf: record at %u lies outside the records\n", off);
		return false;
	}
	span_index *ix = index_of(db);
	if (ix == nullptr) {
		return false;
	}
	if (ix->built && off < ix->walked && ix->walked <= db->map_size && ix->is_recent(off)) {
		return true;
	}
	fresh_scope reads(db);
	bool whole = false;
	if (!ix->built || ix->walked > db->map_size) {
		// never walked, or the file was cut (another process's recovery)
		if (walk_all(db, ix) != 0) {
			return false;
		}
		whole = true;
	} else if (off >= ix->walked && ix->walked < db->map_size && walk_on(db, ix) != 0) {
		return false;
	}
	for (int stage = 0; stage < 3; stage++) {
		if (stage == 2) {
			if (whole) {
				break;
			}
			if (walk_all(db, ix) != 0) {
				return false;
			}
		}
		int r = walk_to(db, ix, off, stage == 1);
		if (r < 0) {
			return false;
		}
		if (r == 1) {
			ix->remember(off);
			return true;
		}
	}
	db->ecode = KVF_ERR_CORRUPT;
	KVF_LOG(db, KVF_DEBUG_FATAL, "kvf: record at %u lies inside another span (no walk of the records meets it)\n",
	        off);
	return false;
}

void spans_split(kvf_context *db, kvf_off_t off)
{
	span_index *ix = db->spans;
	if (ix == nullptr || !ix->built || off >= ix->walked) {
		return;
	}
	const uint32_t r = off >> span_index::SHIFT;
	const uint16_t in = (uint16_t)(off & (span_index::REGION - 1));
	if (ix->first[r] == span_index::NONE || ix->first[r] > in) {
		ix->set(r, in);
	}
	if (off > ix->last) {
		ix->last = off;
	}
}

void spans_merged(kvf_context *db, kvf_off_t left, kvf_off_t gone, kvf_off_t end)
{
	span_index *ix = db->spans;
	if (ix == nullptr || !ix->built || gone >= ix->walked) {
		return;
	}
	for (kvf_off_t &k : ix->recent) {
		if (k == gone) {
			k = 0;
		}
	}
	const uint32_t r = gone >> span_index::SHIFT;
	if (ix->first[r] != span_index::NONE && (r << span_index::SHIFT) + ix->first[r] == gone) {
		ix->set(r, (end >> span_index::SHIFT) == r && end < ix->walked ? (uint16_t)(end & (span_index::REGION - 1))
		                                                               : span_index::NONE);
	}
	if (ix->last == gone) {
		ix->last = left;
	}
}

uint32_t spans_anchors(kvf_context *db, uint16_t **anchors)
{
	*anchors = nullptr;
	span_index *ix = index_of(db);
	if (ix == nullptr) {
		return 0;
	}
	fresh_scope reads(db);
	db->methods->oob(db, db->map_size, 1, 1);
	if ((!ix->built || ix->walked > db->map_size) ? walk_all(db, ix) != 0
	    : ix->walked < db->map_size                ? walk_on(db, ix) != 0
	                                               : false) {
		return 0;
	}
	const uint32_t n = regions_for(ix->walked);
	*anchors = (uint16_t *)malloc((n ? n : 1) * sizeof(uint16_t));
	if (*anchors == nullptr) {
		return 0;
	}
	memcpy(*anchors, ix->first, n * sizeof(uint16_t));
	return n;
}

void spans_drop(kvf_context *db) noexcept
{
	if (db->spans != nullptr) {
		db->spans->built = false;
		db->spans->forget();
		db->spans->log.lost = true;
	}
}

void spans_transaction_start(kvf_context *db) noexcept
{
	span_index *ix = db->spans;
	if (ix == nullptr) {
		return;
	}
	ix->log.on = true;
	ix->log.lost = !ix->built;
	ix->log.built = ix->built;
	ix->log.walked = ix->walked;
	ix->log.last = ix->last;
	ix->log.n = 0;
}

void spans_transaction_end(kvf_context *db, bool committed) noexcept
{
	span_index *ix = db->spans;
	if (ix == nullptr || !ix->log.on) {
		if (ix != nullptr && !committed) {
			spans_drop(db); // made inside the transaction: its view
		}
		return;
	}
	ix->log.on = false;
	if (committed) {
		return;
	}
	ix->forget();
	if (ix->log.lost) {
		ix->built = false;
		return;
	}
	for (uint32_t i = ix->log.n; i > 0; i--) {
		ix->first[ix->log.region[i - 1]] = ix->log.old[i - 1];
	}
	ix->built = ix->log.built;
	ix->walked = ix->log.walked;
	ix->last = ix->log.last;
}

void spans_free(kvf_context *db) noexcept
{
	if (db->spans != nullptr) {
		free(db->spans->first);
		free(db->spans->buf);
		free(db->spans->log.region);
		free(db->spans->log.old);
		free(db->spans);
		db->spans = nullptr;
	}
}

} // namespace korvi::kvf
