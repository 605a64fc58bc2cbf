// The block scan as it was before it checked its chains part by part of
// the file, kept here as the baseline its successor is timed against: each
// link noted at the span it leads to, found through a table of where every
// span starts (a bit per word of the records). Only the benchmark calls it.
#include "db/kvf/scan.h"

using namespace korvi::kvf;

namespace kvf_bench {
int scan_before_parts(kvf_context *db, kvf_traverse_func fn, void *private_data) noexcept;
}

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
// a multiple of four), each 32 bits beside the count of starts before
// them: a link's offset gives its span's place in the list with one read,
// where a search of the list would miss the cache at every step.
struct span_starts {
	static constexpr uint32_t NONE = UINT32_MAX;
	struct cell {
		uint32_t before; // starts before this cell's
		uint32_t bits;
	};
	cell *c = nullptr;
	kvf_off_t first = 0;
	size_t cells = 0;

	span_starts() = default;
	~span_starts() { free(c); }
	span_starts(const span_starts &) = delete;
	span_starts &operator=(const span_starts &) = delete;
	bool make(kvf_off_t from, kvf_off_t map_size)
	{
		first = from;
		cells = (size_t)(map_size - from) / 4 / 32 + 1;
		c = (cell *)mem_zalloc(cells * sizeof(cell));
		return c != nullptr;
	}
	void set(kvf_off_t off)
	{
		size_t p = (off - first) / 4;
		c[p / 32].bits |= uint32_t{1} << (p % 32);
	}
	void count()
	{
		uint32_t r = 0;
		for (size_t i = 0; i < cells; i++) {
			c[i].before = r;
			r += ones(c[i].bits);
		}
	}
	// The place in the list of the span starting at off (a multiple of four
	// inside the records), NONE when none starts there.
	uint32_t index(kvf_off_t off) const
	{
		size_t p = (off - first) / 4;
		const cell &x = c[p / 32];
		if ((x.bits >> (p % 32) & 1) == 0) {
			return NONE;
		}
		return x.before + ones(x.bits & ((uint32_t{1} << (p % 32)) - 1));
	}
	void prefetch(kvf_off_t off) const { __builtin_prefetch(&c[(off - first) / 4 / 32]); }
	// The bits set in v, inline: without a processor instruction for it
	// the compiler's own is a library call.
	static uint32_t ones(uint32_t v)
	{
		v = v - ((v >> 1) & 0x55555555u);
		v = (v & 0x33333333u) + ((v >> 2) & 0x33333333u);
		return (((v + (v >> 4)) & 0x0f0f0f0fu) * 0x01010101u) >> 24;
	}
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

enum class followed { all, unfit, corrupt, again };

// For each span, the chain that leads to it, plus one (0: none does). A
// link is noted at the span it leads to and checked when that span is
// taken, in file order: four bytes a span, where the steps along the
// chains land, in place of a table of the links themselves.
struct led_from {
	uint32_t *chain = nullptr;

	led_from() = default;
	~led_from() { free(chain); }
	led_from(const led_from &) = delete;
	led_from &operator=(const led_from &) = delete;
	bool make(size_t n)
	{
		chain = (uint32_t *)mem_zalloc((n + 1) * sizeof(uint32_t));
		return chain != nullptr;
	}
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
// before it leads to it, which is noted at it (with the chain) when it is
// taken. A link to a span taken already (space freed and used again) is
// followed at once. unfit when a chain leads anywhere but to a record or a
// dead record, where the chain walk's own checks must speak; corrupt
// (ecode set) when a chain leads to a record a second time, a cycle or two
// chains joined, which a walk would hand out twice, or to a record whose
// hash names another chain, which the walk refuses when it meets it.
// Which spans are held, and whether one is reached twice, is what
// following each chain from its head finds.
//
// A sound file is read with its heads found by the spans they lead to: a
// record is a chain's head when the head of the chain its hash names leads
// to it, which the sweep looks up in file order, every head met once. Any
// doubt (a head not met so, a link that fails) is again, with nothing
// said: the heads are then taken one by one, in the order of the chains,
// before the sweep (heads_first), for the verdict the walk's order gives.
followed follow_chains(kvf_context *db, const kvf_off_t *heads, span_list &spans, const span_starts &starts,
                       led_from &led, bool heads_first)
{
	const kvf_off_t first = data_start(db);
	auto fits = [&](kvf_off_t off) { return off % 4 == 0 && off >= first && off < db->map_size; };
	// bucket() without a division for every record: the remainder by the
	// table's size from two multiplications (exact for 32-bit operands)
	const uint64_t by_size = UINT64_MAX / db->hash_size + 1;
	auto chain_of = [&](uint32_t full_hash) {
		uint32_t c = (uint32_t)(((unsigned __int128)(by_size * full_hash) * db->hash_size) >> 64);
		KORVI_ASSERT(c == bucket(db, full_hash));
		return c;
	};
	// The place of the span a link leads to, NONE when it leads anywhere
	// but to the start of a span.
	auto place = [&](kvf_off_t to) { return fits(to) ? starts.index(to) : span_starts::NONE; };
	// A link from chain to the span at place j: noted there, or unfit or
	// corrupt as above.
	auto twice = [&](kvf_off_t to) { return heads_first ? led_twice(db, to) : followed::again; };
	auto misplaced = [&](kvf_off_t off, uint32_t chain, uint32_t full_hash) {
		return heads_first ? foreign(db, off, chain, full_hash) : followed::again;
	};
	auto note = [&](kvf_off_t to, uint32_t j, uint32_t chain) {
		if (j == span_starts::NONE) {
			return heads_first ? followed::unfit : followed::again;
		}
		if (led.chain[j] != 0) {
			return twice(to);
		}
		led.chain[j] = chain + 1;
		return followed::all;
	};
	// The starts' word of a link is fetched FAR steps before it is met,
	// and the note it makes NEAR steps before, once its place is known.
	constexpr uint32_t FAR = 32, NEAR = 16;
	// A large table is mostly empty chains: the heads that lead somewhere
	// go through a queue, so that the fetch ahead is a fixed number of
	// links ahead rather than of heads (of which most lead nowhere).
	struct aim {
		kvf_off_t to;
		uint32_t chain, j;
		bool placed;
	};
	aim queue[FAR];
	uint32_t queued = 0, oldest = 0, used = 0, met = 0;
	for (uint32_t h = 0; !heads_first && h < db->hash_size; h++) {
		used += heads[h] != 0;
	}
	for (uint32_t h = 0; heads_first; h++) {
		if (queued == FAR || (h == db->hash_size && queued > 0)) {
			const aim &a = queue[oldest];
			oldest = (oldest + 1) % FAR;
			queued--;
			followed f = note(a.to, a.placed ? a.j : place(a.to), a.chain);
			if (f != followed::all) {
				return f;
			}
		}
		if (h == db->hash_size) {
			if (queued == 0) {
				break;
			}
			h--; // drain the queue
			continue;
		}
		if (heads[h] == 0) {
			continue;
		}
		if (fits(heads[h])) {
			starts.prefetch(heads[h]);
		}
		if (queued > FAR - NEAR) {
			aim &a = queue[(oldest + queued - (FAR - NEAR)) % FAR];
			a.j = place(a.to);
			a.placed = true;
			if (a.j != span_starts::NONE) {
				__builtin_prefetch(&led.chain[a.j], 1);
			}
		}
		queue[(oldest + queued) % FAR] = {heads[h], h, span_starts::NONE, false};
		queued++;
	}
	// the place of each span's link, found NEAR spans ahead (kept until
	// its span is taken)
	uint32_t ahead[2 * NEAR];
	for (size_t i = spans.n; i-- > 0;) {
		if (i >= FAR && fits(spans.v[i - FAR].next)) {
			starts.prefetch(spans.v[i - FAR].next);
		}
		if (!heads_first && i >= FAR) {
			__builtin_prefetch(&heads[chain_of(spans.v[i - FAR].full_hash)]);
		}
		if (i >= NEAR) {
			uint32_t &j = ahead[(i - NEAR) % (2 * NEAR)];
			j = place(spans.v[i - NEAR].next);
			if (j != span_starts::NONE) {
				__builtin_prefetch(&led.chain[j], 1);
			}
		}
		const span &s = spans.v[i];
		uint32_t from = led.chain[i];
		if (!heads_first && s.is_record() && heads[chain_of(s.full_hash)] == s.off()) {
			if (from != 0) {
				return followed::again;
			}
			from = led.chain[i] = chain_of(s.full_hash) + 1;
			met++;
		} else if (from == 0) {
			continue;
		} else if (!s.is_record()) {
			return heads_first ? followed::unfit : followed::again;
		} else if (chain_of(s.full_hash) != from - 1) {
			return misplaced(s.off(), from - 1, s.full_hash);
		}
		if (s.next == 0) {
			continue;
		}
		uint32_t j = i + NEAR >= spans.n ? place(s.next) : ahead[i % (2 * NEAR)];
		for (kvf_off_t next = s.next;;) {
			followed f = note(next, j, from - 1);
			if (f != followed::all || j < i) {
				if (f != followed::all) {
					return f;
				}
				break; // taken later, in its turn
			}
			// a link forward, to a span taken already: followed at once
			const span &t = spans.v[j];
			if (!t.is_record()) {
				return heads_first ? followed::unfit : followed::again;
			}
			if (chain_of(t.full_hash) != from - 1) {
				return misplaced(t.off(), from - 1, t.full_hash);
			}
			if ((next = t.next) == 0) {
				break;
			}
			j = place(next);
		}
	}
	return heads_first || met == used ? followed::all : followed::again;
}

} // namespace

namespace kvf_bench {

// The open flags the scan reads a file under (not a byte-swapped or an
// internal database): any other flag, a new one too, goes the chain walk's
// way until it is added here (and to the tests that hold the two equal).
constexpr uint32_t SCAN_HANDLED = KVF_CLEAR_IF_FIRST | KVF_NOLOCK | KVF_NOMMAP | KVF_BIG_ENDIAN_FILE | KVF_SKIP_SYNC |
                                  KVF_KEEP_SEQUENCE | KVF_KEEP_DEAD | KVF_ALLOW_NESTING | KVF_DISALLOW_NESTING |
                                  KVF_INCOMPATIBLE_HASH | KVF_MUTEX_LOCKING;

int scan_before_parts(kvf_context *db, kvf_traverse_func fn, void *private_data) noexcept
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
	led_from led;
	if (read && starts.make(data_start(db), db->map_size) && read_spans(db, rd, recovery, spans, starts) &&
	    led.make(spans.n)) {
		f = follow_chains(db, heads, spans, starts, led, false);
		if (f == followed::again) {
			memset(led.chain, 0, (spans.n + 1) * sizeof(uint32_t));
			f = follow_chains(db, heads, spans, starts, led, true);
		}
	}
	free(heads);
	if (f == followed::corrupt) {
		return -1;
	}
	if (f != followed::all) {
		db->ecode = ecode;
		return SCAN_UNFIT;
	}
	int count = 0;
	const unsigned char *p;
	for (size_t i = 0; i < spans.n; i++) {
		const span &s = spans.v[i];
		if (led.chain[i] == 0) {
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

} // namespace kvf_bench
