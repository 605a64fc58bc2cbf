// The read traversal in file order (see scan.h). The chain walk reads each
// record where its chain leads, at random over the file, a few small reads
// a record; a whole-directory search spent most of its time there. While
// the all-record read lock is held nobody changes the file, so it can be
// read front to back in large blocks instead: once for the headers, which
// tell (by following the chains in memory) which records the chains hold,
// and once more for those records.
#include "db/kvf/scan.h"

using namespace korvi::kvf;

namespace {

bool stable(const kvf_context *db)
{
	return db->allrecord_lock.count > 0 && db->allrecord_lock.ltype == F_RDLCK && db->transaction == nullptr;
}

// The n bytes at off of the file into buf; false (ecode set) when the file
// does not hold them or the read fails.
bool read_exact(kvf_context *db, void *buf, size_t n, kvf_off_t off)
{
	if ((uint64_t)off + n > db->map_size) {
		db->ecode = KVF_ERR_CORRUPT;
		return false;
	}
	for (size_t got = 0; got < n;) {
		ssize_t r = sys_pread(db->fd, (unsigned char *)buf + got, n - got, (off_t)(off + got + db->hdr_ofs));
		if (r < 0 && errno == EINTR) {
			continue;
		}
		if (r <= 0) {
			db->ecode = KVF_ERR_IO;
			return false;
		}
		got += (size_t)r;
	}
	return true;
}

// The file front to back through one buffer: each refill is one read of a
// block starting where the bytes asked for start.
struct reader {
	kvf_context *db;
	unsigned char *buf = nullptr;
	size_t cap = 0;
	kvf_off_t start = 0;
	size_t have = 0;

	explicit reader(kvf_context *d) : db(d) {}
	~reader() { free(buf); }
	reader(const reader &) = delete;
	reader &operator=(const reader &) = delete;

	// The bytes [off, off + len) of the file, or NULL (ecode set) when the
	// file does not hold them or the read fails.
	const unsigned char *at(kvf_off_t off, size_t len)
	{
		if (off >= start && (uint64_t)off + len <= (uint64_t)start + have) {
			return buf + (off - start);
		}
		if ((uint64_t)off + len > db->map_size) {
			db->ecode = KVF_ERR_CORRUPT;
			return nullptr;
		}
		// A record longer than a block is read whole, and the reads after
		// it are blocks again: a block is parsed while it is still in the
		// processor's cache, which a longer one would not be.
		size_t want = len > SCAN_BLOCK ? len : SCAN_BLOCK;
		if (want > cap) {
			auto *b = (unsigned char *)mem_realloc(buf, want);
			if (b == nullptr) {
				db->ecode = KVF_ERR_OOM;
				return nullptr;
			}
			buf = b;
			cap = want;
		}
		size_t n = db->map_size - off < want ? db->map_size - off : want;
		if (!read_exact(db, buf, n, off)) {
			have = 0;
			return nullptr;
		}
		start = off;
		have = n;
		KORVI_ASSERT(have >= len);
		return buf;
	}
};

// What a span is, in the two low bits of its offset (a multiple of four).
enum span_kind : uint32_t {
	KIND_RECORD = 0,
	KIND_DEAD = 1,
	KIND_OTHER = 2, // free space, the recovery area: no chain may lead there
};

struct span {
	kvf_off_t at; // offset | span_kind
	kvf_off_t next;
	uint32_t full_hash;

	kvf_off_t off() const { return at & ~kvf_off_t{3}; }
	uint32_t kind() const { return at & 3; }
	bool is_record() const { return kind() != KIND_OTHER; }
};
static_assert(sizeof(span) == 12);

// The spans of the file in order, in the engine's own memory.
struct span_list {
	span *v = nullptr;
	size_t n = 0, cap = 0;

	span_list() = default;
	~span_list() { free(v); }
	span_list(const span_list &) = delete;
	span_list &operator=(const span_list &) = delete;
	bool add(const span &s)
	{
		if (n == cap) {
			size_t c = cap ? cap * 2 : 1024;
			auto *nv = (span *)mem_realloc(v, c * sizeof(span));
			if (nv == nullptr) {
				return false;
			}
			v = nv;
			cap = c;
		}
		v[n++] = s;
		return true;
	}
};

// Where each span starts, a bit per word of the records (a span starts on
// a multiple of four), with the count of starts before every eighth word:
// a link's offset gives its span's place in the list at once, two words
// read, where a search of the list would miss the cache at every step.
// With it a chain's link is checked against the span it leads to when the
// link is met, so nothing about the links waits in memory to be checked.
struct span_starts {
	static constexpr uint32_t NONE = UINT32_MAX;
	uint64_t *w = nullptr;
	uint32_t *rank = nullptr; // starts before word 8 * i
	kvf_off_t first = 0;
	size_t words = 0;

	span_starts() = default;
	~span_starts()
	{
		free(w);
		free(rank);
	}
	span_starts(const span_starts &) = delete;
	span_starts &operator=(const span_starts &) = delete;
	bool make(kvf_off_t from, kvf_off_t map_size)
	{
		first = from;
		words = ((size_t)(map_size - from) / 4 + 63) / 64 + 1;
		w = (uint64_t *)mem_zalloc(words * sizeof(uint64_t));
		rank = (uint32_t *)mem_realloc(nullptr, (words / 8 + 1) * sizeof(uint32_t));
		return w != nullptr && rank != nullptr;
	}
	void set(kvf_off_t off)
	{
		size_t p = (off - first) / 4;
		w[p / 64] |= uint64_t{1} << (p % 64);
	}
	void count()
	{
		uint32_t r = 0;
		for (size_t i = 0; i < words; i++) {
			if (i % 8 == 0) {
				rank[i / 8] = r;
			}
			r += (uint32_t)__builtin_popcountll(w[i]);
		}
	}
	// The place in the list of the span starting at off (a multiple of four
	// inside the records), NONE when none starts there.
	uint32_t index(kvf_off_t off) const
	{
		size_t p = (off - first) / 4, wi = p / 64;
		uint64_t below = w[wi] & ((uint64_t{1} << (p % 64)) - 1);
		if ((w[wi] >> (p % 64) & 1) == 0) {
			return NONE;
		}
		uint32_t r = rank[wi / 8] + (uint32_t)__builtin_popcountll(below);
		for (size_t i = wi & ~size_t{7}; i < wi; i++) {
			r += (uint32_t)__builtin_popcountll(w[i]);
		}
		return r;
	}
	void prefetch(kvf_off_t off) const { __builtin_prefetch(&w[(off - first) / 4 / 64]); }
};

// The spans of the file from the first record to the end, or false when
// one is not what this reader follows (filler, a damaged length: the chain
// walk handles those as it always has) or memory ran out.
bool read_spans(kvf_context *db, reader &rd, kvf_off_t recovery, span_list &spans, span_starts &starts)
{
	for (kvf_off_t off = data_start(db); off < db->map_size;) {
		const unsigned char *p = rd.at(off, REC_SIZE);
		if (p == nullptr) {
			return false;
		}
		kvf_record rec;
		memcpy(&rec, p, sizeof rec);
		uint32_t kind = KIND_OTHER;
		switch (rec.magic) {
		case MAGIC_FOOD:
			kind = KIND_RECORD;
			break;
		case DEAD_MAGIC:
			kind = KIND_DEAD;
			break;
		case FREE_MAGIC:
			break;
		case RECOVERY_MAGIC:
		case RECOVERY_INVALID_MAGIC:
			if (off != recovery) {
				return false;
			}
			break;
		default:
			return false;
		}
		uint64_t end = (uint64_t)off + REC_SIZE + rec.rec_len;
		if (rec.rec_len % 4 != 0 || rec.rec_len < 4 || end > db->map_size || spans.n >= span_starts::NONE ||
		    !spans.add({off | kind, rec.next, rec.full_hash})) {
			return false;
		}
		starts.set(off);
		off = (kvf_off_t)end;
	}
	starts.count();
	return true;
}

enum class followed { all, unfit, corrupt };

// A bit for each span: whether a chain leads to it.
struct held_bits {
	uint64_t *w = nullptr;

	held_bits() = default;
	~held_bits() { free(w); }
	held_bits(const held_bits &) = delete;
	held_bits &operator=(const held_bits &) = delete;
	bool make(size_t n)
	{
		w = (uint64_t *)mem_zalloc((n / 64 + 1) * sizeof(uint64_t));
		return w != nullptr;
	}
	bool has(size_t i) const { return (w[i / 64] >> (i % 64) & 1) != 0; }
	void set(size_t i) { w[i / 64] |= uint64_t{1} << (i % 64); }
};

followed foreign(kvf_context *db, kvf_off_t off, uint32_t chain, uint32_t full_hash)
{
	db->ecode = KVF_ERR_CORRUPT;
	KVF_LOG(db, KVF_DEBUG_FATAL, "kvf_traverse: record at %u of chain %u belongs to chain %u\n", off, chain,
	        bucket(db, full_hash));
	return followed::corrupt;
}

followed led_twice(kvf_context *db, kvf_off_t off)
{
	db->ecode = KVF_ERR_CORRUPT;
	KVF_LOG(db, KVF_DEBUG_FATAL, "kvf_traverse: a chain leads to the record at %u a second time\n", off);
	return followed::corrupt;
}

// Marks the spans the chains hold, without following a chain through
// memory step by step. Stores put a new record at its chain's head, and
// new records mostly lie behind the older ones in the file, so a chain
// mostly leads back in the file: the spans are taken from the last to the
// first, and a span is held exactly when a head or a held span taken
// before it leads to it. A link to a span taken already (space freed and
// used again) is followed at once. Each link is checked as it is met
// against the span it leads to, which its start gives: unfit when it leads
// anywhere but to a record or a dead record, where the chain walk's own
// checks must speak; corrupt (ecode set) when it leads to a record a
// second time, a cycle or two chains joined, which a walk would hand out
// twice, or to a record whose hash names another chain, which the walk
// refuses when it meets it. Which spans are held, and whether one is
// reached twice, is what following each chain from its head finds.
// heads is the caller's copy of the chain heads, which this reorders.
followed follow_chains(kvf_context *db, kvf_off_t *heads, span_list &spans, const span_starts &starts,
                       held_bits &held)
{
	const kvf_off_t first = data_start(db);
	auto fits = [&](kvf_off_t off) { return off % 4 == 0 && off >= first && off < db->map_size; };
	// bucket() without a division for every link: the remainder by the
	// table's size from two multiplications (exact for 32-bit operands)
	const uint64_t by_size = UINT64_MAX / db->hash_size + 1;
	auto chain_of = [&](uint32_t full_hash) {
		uint32_t c = (uint32_t)(((unsigned __int128)(by_size * full_hash) * db->hash_size) >> 64);
		KORVI_ASSERT(c == bucket(db, full_hash));
		return c;
	};
	// A head leading to a record of another chain is told once every head
	// has been seen, as the heads that lead nowhere the reader follows are
	// (the walk's own checks speak for those).
	struct {
		kvf_off_t to = 0;
		uint32_t chain = 0, full_hash = 0;
	} misplaced;
	// The span a link from chain leads to, marked held; unfit or corrupt
	// as above, else all.
	auto lead = [&](kvf_off_t to, uint32_t chain, uint32_t &j, bool head) {
		if (!fits(to) || (j = starts.index(to)) == span_starts::NONE || !spans.v[j].is_record()) {
			return followed::unfit;
		}
		if (held.has(j)) {
			return led_twice(db, to);
		}
		if (chain_of(spans.v[j].full_hash) != chain) {
			if (!head) {
				return foreign(db, to, chain, spans.v[j].full_hash);
			}
			if (misplaced.to == 0) {
				misplaced = {to, chain, spans.v[j].full_hash};
			}
		}
		held.set(j);
		return followed::all;
	};
	// The starts' word for a link is fetched FAR steps ahead and its span
	// NEAR steps ahead, once that word is in the cache.
	constexpr uint32_t FAR = 16, NEAR = 8;
	auto fetch_span = [&](kvf_off_t to) {
		uint32_t j;
		if (fits(to) && (j = starts.index(to)) != span_starts::NONE) {
			__builtin_prefetch(&spans.v[j]);
		}
	};
	// A large table is mostly empty chains: the heads that lead somewhere
	// go through a queue, so that the fetch ahead is a fixed number of
	// links ahead rather than of heads (of which most lead nowhere).
	struct aim {
		kvf_off_t to;
		uint32_t chain;
	};
	aim queue[FAR];
	uint32_t queued = 0, oldest = 0;
	auto take = [&]() {
		const aim &a = queue[oldest];
		oldest = (oldest + 1) % FAR;
		queued--;
		uint32_t j;
		return lead(a.to, a.chain, j, true);
	};
	for (uint32_t h = 0; h < db->hash_size; h++) {
		if (heads[h] == 0) {
			continue;
		}
		if (queued == FAR) {
			followed f = take();
			if (f != followed::all) {
				return f;
			}
		}
		if (fits(heads[h])) {
			starts.prefetch(heads[h]);
		}
		if (queued >= FAR - NEAR) {
			fetch_span(queue[(oldest + queued - (FAR - NEAR)) % FAR].to);
		}
		queue[(oldest + queued) % FAR] = {heads[h], h};
		queued++;
	}
	while (queued > 0) {
		followed f = take();
		if (f != followed::all) {
			return f;
		}
	}
	if (misplaced.to != 0) {
		return foreign(db, misplaced.to, misplaced.chain, misplaced.full_hash);
	}
	for (size_t i = spans.n; i-- > 0;) {
		if (i >= FAR && spans.v[i - FAR].next != 0 && fits(spans.v[i - FAR].next)) {
			starts.prefetch(spans.v[i - FAR].next);
		}
		if (i >= NEAR && spans.v[i - NEAR].next != 0) {
			fetch_span(spans.v[i - NEAR].next);
		}
		if (!held.has(i)) {
			continue;
		}
		const span &s = spans.v[i];
		const uint32_t chain = chain_of(s.full_hash);
		uint32_t j;
		for (kvf_off_t next = s.next; next != 0; next = spans.v[j].next) {
			followed f = lead(next, chain, j, false);
			if (f != followed::all) {
				return f;
			}
			if (j < i) {
				break; // taken later, in its turn
			}
			// a link forward, to a span taken already: followed at once
		}
	}
	return followed::all;
}

} // namespace

namespace korvi::kvf {

// The open flags the scan reads a file under (not a byte-swapped or an
// internal database): any other flag, a new one too, goes the chain walk's
// way until it is added here (and to the tests that hold the two equal).
constexpr uint32_t SCAN_HANDLED = KVF_CLEAR_IF_FIRST | KVF_NOLOCK | KVF_NOMMAP | KVF_BIG_ENDIAN_FILE | KVF_SKIP_SYNC |
                                  KVF_KEEP_SEQUENCE | KVF_KEEP_DEAD | KVF_ALLOW_NESTING | KVF_DISALLOW_NESTING |
                                  KVF_INCOMPATIBLE_HASH | KVF_MUTEX_LOCKING;

int scan_traverse(kvf_context *db, kvf_traverse_func fn, void *private_data) noexcept
{
	if ((db->flags & ~SCAN_HANDLED) != 0 || db->methods != &io_methods || db->map_ptr != nullptr || !stable(db) ||
	    db->hash_size == 0 || db->map_size <= data_start(db)) {
		return SCAN_UNFIT;
	}
	// the mark that refuses this handle's writes inside fn
	KORVI_ASSERT(db->traverse_read > 0);
	const enum KVF_ERROR ecode = db->ecode;
	span_list spans;
	reader rd(db);
	// The recovery word and the heads are read into their own memory, not
	// through the block: the heads of a large table would grow the block
	// buffer to their size for the whole scan, and be copied once more.
	kvf_off_t recovery = 0;
	bool read = read_exact(db, &recovery, 4, OFF_RECOVERY);
	auto *heads = read ? (kvf_off_t *)mem_realloc(nullptr, (size_t)db->hash_size * 4) : nullptr;
	read = heads != nullptr && read_exact(db, heads, (size_t)db->hash_size * 4, hash_top(0));
	followed f = followed::unfit;
	span_starts starts;
	held_bits held;
	if (read && starts.make(data_start(db), db->map_size) && read_spans(db, rd, recovery, spans, starts) &&
	    held.make(spans.n)) {
		f = follow_chains(db, heads, spans, starts, held);
	}
	free(heads);
	if (f == followed::corrupt) {
		return -1;
	}
	if (f != followed::all) {
		db->ecode = ecode;
		return SCAN_UNFIT;
	}
	count_fast(fast_paths.scan);
	int count = 0;
	const unsigned char *p;
	for (size_t i = 0; i < spans.n; i++) {
		const span &s = spans.v[i];
		if (!held.has(i)) {
			continue;
		}
		if ((p = rd.at(s.off(), REC_SIZE)) == nullptr) {
			return -1;
		}
		kvf_record rec;
		memcpy(&rec, p, sizeof rec);
		kvf_off_t tailer;
		if (s.kind() == KIND_DEAD) {
			// passed over, as the walk passes it, once its tailer closes
			// it: a length running over the records after it fails there
			if ((p = rd.at(rec_tailer_off(s.off(), &rec), 4)) == nullptr) {
				return -1;
			}
			memcpy(&tailer, p, 4);
			if (!tailer_closes(db, s.off(), &rec, tailer)) {
				return -1;
			}
			continue;
		}
		// Key and value inside the record's own space, which its tailer
		// closes, or fn could be handed its neighbours' bytes.
		if ((uint64_t)rec.key_len + rec.data_len + 4 > rec.rec_len) {
			db->ecode = KVF_ERR_CORRUPT;
			KVF_LOG(db, KVF_DEBUG_FATAL, "kvf_traverse: record at %u holds more than its length\n", s.off());
			return -1;
		}
		if ((p = rd.at(s.off(), REC_SIZE + (size_t)rec.rec_len)) == nullptr) {
			return -1;
		}
		memcpy(&tailer, p + REC_SIZE + rec.rec_len - 4, 4);
		// Checked here first: the call only reports the one that does not
		// close its record.
		if ((uint64_t)tailer != (uint64_t)REC_SIZE + rec.rec_len && !tailer_closes(db, s.off(), &rec, tailer)) {
			return -1;
		}
		count++;
		auto *bytes = const_cast<unsigned char *>(p + REC_SIZE);
		if (fn != nullptr && fn(db, KVF_DATA{bytes, rec.key_len}, KVF_DATA{bytes + rec.key_len, rec.data_len},
		                        private_data) != 0) {
			break;
		}
	}
	db->ecode = KVF_SUCCESS;
	return count;
}

} // namespace korvi::kvf
