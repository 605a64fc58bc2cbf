// The read traversal in file order (see scan.h). The chain walk reads each
// record where its chain leads, at random over the file, a few small reads
// a record; a whole-directory search spent most of its time there. While
// the all-record read lock is held nobody changes the file, so it can be
// read front to back in large blocks instead: once for the headers, which
// tell (by following the chains in memory) which records the chains hold,
// and once more for those records.
#include "db/kvf/scan.h"
#include "os/wrap.h"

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
	if (n > db->map_size || off > db->map_size - n) {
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
		if (off >= start && len <= have && off - start <= have - len) {
			return buf + (off - start);
		}
		if (len > db->map_size || off > db->map_size - len) {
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
// them: a link's offset gives its span's place in the list with one read.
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
	// The bits set in v, inline: without a processor instruction for it
	// the compiler's own is a library call.
	static uint32_t ones(uint32_t v)
	{
		v = v - ((v >> 1) & 0x55555555u);
		v = (v & 0x33333333u) + ((v >> 2) & 0x33333333u);
		return korvi::wrap_mul((v + (v >> 4)) & 0x0f0f0f0fu, 0x01010101u) >> 24;
	}
};

// A link not yet followed: where it leads, from which chain.
struct waiting_link {
	kvf_off_t to;
	uint32_t chain;
};

// The records cut into parts of 2^shift bytes, small enough that a table
// of the links into one stays in the processor's cache while they land in
// it. The links are gathered by the part they lead into, each part's room
// counted as the spans are read: a link back from each record that leads
// into the part, whether or not a chain holds it, is the most a part can
// be given (a link that waits leads back from its own record, as the
// sweep follows any other at once).
struct parts {
	// at most this many parts, so that the gathering writes go to a
	// bounded number of places; larger files get larger parts
	static constexpr size_t MOST = 4096;
	kvf_off_t first = 0;
	unsigned shift = SCAN_PART_SHIFT;
	size_t n = 0;
	uint32_t *spans_in = nullptr; // spans starting in each part (the sweep:
	                              // where its spans begin in the list)
	uint32_t *room = nullptr;     // n + 1: where each part's links begin
	uint32_t *fill = nullptr;     // where its next link goes
	waiting_link *links = nullptr;

	parts() = default;
	~parts()
	{
		free(spans_in);
		free(links);
	}
	parts(const parts &) = delete;
	parts &operator=(const parts &) = delete;
	bool make(kvf_off_t from, kvf_off_t map_size)
	{
		first = from;
		while (((uint64_t)(map_size - from) >> shift) >= MOST) {
			shift++;
		}
		n = (size_t)((map_size - from) >> shift) + 1;
		spans_in = (uint32_t *)mem_zalloc((3 * n + 1) * sizeof(uint32_t));
		if (spans_in == nullptr) {
			return false;
		}
		room = spans_in + n;
		fill = room + n + 1;
		return true;
	}
	size_t of(kvf_off_t off) const { return (off - first) >> shift; }
	kvf_off_t base(size_t p) const
	{
		// p < n, so p << shift <= map_size - first, a file offset
		const size_t d = p << shift;
		KORVI_BOUND(d <= UINT32_MAX);
		return first + (kvf_off_t)d;
	}
	// A link may lead to off (inside the records): room for it.
	void count_link(kvf_off_t off, kvf_off_t map_size)
	{
		if (off >= first && off < map_size) {
			room[of(off) + 1]++;
		}
	}
	bool make_room()
	{
		for (size_t p = 0; p < n; p++) {
			room[p + 1] += room[p];
			fill[p] = room[p];
		}
		links = (waiting_link *)mem_realloc(nullptr, ((size_t)room[n] + 1) * sizeof(waiting_link));
		return links != nullptr;
	}
	// The links' memory given back, for the verdict that follows.
	void drop_links()
	{
		free(links);
		links = nullptr;
	}
	void add(kvf_off_t to, uint32_t chain)
	{
		size_t p = of(to);
		KORVI_ASSERT(fill[p] < room[p + 1]);
		links[fill[p]++] = {to, chain};
	}
};

// The spans of the file from the first record to the end, or false when
// one is not what this reader follows (filler, a damaged length: the chain
// walk handles those as it always has) or memory ran out. Counts each
// part's spans, and the links that may lead into it.
bool read_spans(kvf_context *db, reader &rd, kvf_off_t recovery, span_list &spans, parts &pt)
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
		pt.spans_in[pt.of(off)]++;
		// only a link back can wait: the sweep from the last span to the
		// first follows one forward at once
		if (kind != KIND_OTHER && rec.next < off) {
			pt.count_link(rec.next, db->map_size);
		}
		off = (kvf_off_t)end;
	}
	return true;
}

enum class followed { all, unfit, corrupt, again };

// The bytes of the file a slot of sweep_parts stands for: fewer than any
// span has (a header and four bytes), so no two spans start in one slot.
constexpr size_t SLOT = 16;
static_assert(SLOT <= REC_SIZE + 4);

// n places of T, zero to begin with, in the engine's own memory.
template <typename T>
struct zeroed {
	T *v = nullptr;

	zeroed() = default;
	~zeroed() { free(v); }
	zeroed(const zeroed &) = delete;
	zeroed &operator=(const zeroed &) = delete;
	bool make(size_t n)
	{
		v = (T *)mem_zalloc((n + 1) * sizeof(T));
		return v != nullptr;
	}
};
using words = zeroed<uint32_t>;

// A bit for each span: a chain holds it.
struct span_marks {
	zeroed<uint64_t> w;

	bool make(size_t n) { return w.make(n / 64); }
	bool has(size_t i) const { return (w.v[i / 64] >> (i % 64) & 1) != 0; }
	// Sets the bit of i; false when it was set.
	bool set(size_t i)
	{
		uint64_t bit = uint64_t{1} << (i % 64);
		bool was = (w.v[i / 64] & bit) != 0;
		w.v[i / 64] |= bit;
		return !was;
	}
};

// bucket() without a division for every record: the remainder by the
// table's size from two multiplications (exact for 32-bit operands).
struct chain_number {
	uint64_t by_size;
	uint32_t size;

	explicit chain_number(const kvf_context *db) : by_size(korvi::wrap_add<uint64_t>(UINT64_MAX / db->hash_size, 1)), size(db->hash_size) {}
	uint32_t operator()(uint32_t full_hash) const
	{
		uint32_t c = (uint32_t)(((unsigned __int128)korvi::wrap_mul<uint64_t>(by_size, full_hash) * size) >> 64);
		KORVI_ASSERT(c == full_hash % size);
		return c;
	}
};

// The place of the span starting at off among the spans of part q, which
// begin at place lo and end before hi; NONE when none starts there. A
// record's place is guessed from where it lies among the part's bytes, as
// the records of a file are mostly of like sizes, and the guess is stepped
// from, a span at a time (a span read next to the last, mostly in the
// same cache line): the span a link leads to is mostly the one read first,
// where a search of the list would miss the cache at most of its steps,
// and a table of where every span starts would cost memory for each. A
// part of unlike sizes is searched by halves once the steps run out.
uint32_t find(const span_list &spans, const parts &pt, size_t q, size_t lo, size_t hi, kvf_off_t off)
{
	if (lo >= hi) {
		return span_starts::NONE;
	}
	const uint64_t from = pt.base(q), bytes = (uint64_t)1 << pt.shift;
	size_t m = lo + (size_t)((uint64_t)(off - from) * (hi - lo) / bytes);
	// steps from the guess before the search by halves
	constexpr int STEPS = 8;
	for (int k = 0; k < STEPS; k++) {
		const kvf_off_t at = spans.v[m].off();
		if (at == off) {
			// m < hi <= spans.n, which read_spans keeps below NONE
			KORVI_BOUND(m < span_starts::NONE);
			return (uint32_t)m;
		}
		if (at < off) {
			if (m + 1 >= hi || spans.v[m + 1].off() > off) {
				return span_starts::NONE;
			}
			lo = m + 1;
			m++;
		} else {
			if (m == lo) {
				return span_starts::NONE;
			}
			hi = m;
			m--;
		}
	}
	const span *l = spans.v + lo, *h = spans.v + hi;
	while (l < h) {
		const span *mid = l + (h - l) / 2;
		if (mid->off() < off) {
			l = mid + 1;
		} else {
			h = mid;
		}
	}
	if (l == spans.v + hi || l->off() != off) {
		return span_starts::NONE;
	}
	const ptrdiff_t at = l - spans.v;
	KORVI_BOUND(at >= 0);
	KORVI_BOUND(at < span_starts::NONE); // below hi, as m above
	return (uint32_t)at;
}

// Marks the spans the chains hold, without following a chain through
// memory step by step. Stores put a new record at its chain's head, and
// new records mostly lie behind the older ones in the file, so a chain
// mostly leads back in the file: the spans are taken from the last to the
// first, and a span is held exactly when a head or a held span taken
// before it leads to it. A link to a span not taken yet waits in the part
// it leads into, and lands in a table of that part's when the sweep
// reaches it: the links lead at random over the file, but where they land
// is in the cache. A record is its chain's head when the head of the chain
// its hash names leads to it, looked up as the record is taken, and every
// head must be met so once. A link to a span taken already (space freed
// and used again) is followed at once. Which spans are held, and whether
// one is reached twice, is what following each chain from its head finds.
// Any doubt (a head not met so; a link to no span's start, to a span a
// second time or to a record of another chain) is again, with nothing
// said: follow_chains then gives the verdict, in the order of the chains.
followed sweep_parts(kvf_context *db, const kvf_off_t *heads, const span_list &spans, parts &pt, span_marks &held)
{
	const kvf_off_t first = data_start(db);
	auto fits = [&](kvf_off_t off) { return off % 4 == 0 && off >= first && off < db->map_size; };
	const chain_number chain_of(db);
	uint32_t used = 0, met = 0;
	for (uint32_t h = 0; h < db->hash_size; h++) {
		used += heads[h] != 0;
	}
	// The links into one part at a time, each in the slot of the SLOT
	// bytes it leads into, by its place among the part's links (plus one):
	// the span starting in a slot must be where the link there leads.
	words slot;
	if (!slot.make(((size_t)1 << pt.shift) / SLOT) || !pt.make_room()) {
		return followed::unfit;
	}
	// Where each part's spans begin in the list, in place of their count,
	// for the links forward: the spans of part q are [begin(q), begin(q + 1)).
	for (uint32_t p = 0, at = 0; p < pt.n; p++) {
		const uint32_t in = pt.spans_in[p];
		pt.spans_in[p] = at;
		at += in;
	}
	auto begin = [&](size_t q) { return q < pt.n ? (size_t)pt.spans_in[q] : spans.n; };
	// a head is looked up this many spans before its span is taken
	constexpr size_t AHEAD = 16;
	size_t hi = spans.n;
	for (size_t p = pt.n; p > 0;) {
		p--;
		const size_t lo = begin(p);
		const kvf_off_t base = pt.base(p);
		const waiting_link *links = pt.links + pt.room[p];
		uint32_t landed = 0, taken = 0;
		// The link at place k among the part's in its target's slot. Each
		// must be taken by the span starting where it leads: a link into a
		// slot no span's start takes, or into one another link took (two
		// leading to one place), leaves fewer taken than landed.
		auto land = [&](kvf_off_t to, uint32_t k) {
			slot.v[(to - base) / SLOT] = k + 1;
			landed++;
		};
		for (uint32_t k = 0; k < pt.fill[p] - pt.room[p]; k++) {
			land(links[k].to, k);
		}
		for (size_t i = hi; i > lo;) {
			i--;
			if (i >= AHEAD) {
				__builtin_prefetch(&heads[chain_of(spans.v[i - AHEAD].full_hash)]);
			}
			const span &s = spans.v[i];
			uint32_t &e = slot.v[(s.off() - base) / SLOT];
			uint32_t c;
			if (e != 0) {
				const waiting_link &l = links[e - 1];
				e = 0;
				taken++;
				c = l.chain;
				if (l.to != s.off() || !s.is_record() || chain_of(s.full_hash) != c) {
					return followed::again;
				}
			} else if (!s.is_record() || heads[c = chain_of(s.full_hash)] != s.off()) {
				continue;
			} else {
				met++;
			}
			// not held before: a link forward leads to spans taken before it
			held.set(i);
			for (kvf_off_t next = s.next; next != 0;) {
				if (!fits(next)) {
					return followed::again;
				}
				if (next < s.off()) {
					// into this part it lands at once, at its place
					if (next >= base) {
						land(next, pt.fill[p] - pt.room[p]);
					}
					pt.add(next, c);
					break;
				}
				// a link forward, to a span taken already: followed at once
				const size_t q = pt.of(next);
				uint32_t j = find(spans, pt, q, begin(q), begin(q + 1), next);
				if (j == span_starts::NONE || !held.set(j)) {
					return followed::again;
				}
				const span &t = spans.v[j];
				if (!t.is_record() || chain_of(t.full_hash) != c) {
					return followed::again;
				}
				next = t.next;
			}
		}
		if (landed != taken) {
			return followed::again;
		}
		hi = lo;
	}
	KORVI_ASSERT(hi == 0);
	return met == used ? followed::all : followed::again;
}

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

// The verdict on a file sweep_parts doubts, as the chains' order gives
// it: the heads one by one, in the order of the chains, then the spans
// from the last to the first, each link noted at the span it leads to (in
// led, its chain plus one) and checked when that span is taken. unfit when
// a chain leads anywhere but to a record or a dead record, where the chain
// walk's own checks must speak; corrupt (ecode set) when a chain leads to
// a record a second time, a cycle or two chains joined, which a walk would
// hand out twice, or to a record whose hash names another chain, which the
// walk refuses when it meets it.
followed follow_chains(kvf_context *db, const kvf_off_t *heads, span_list &spans, const span_starts &starts, words &led)
{
	const kvf_off_t first = data_start(db);
	auto fits = [&](kvf_off_t off) { return off % 4 == 0 && off >= first && off < db->map_size; };
	const chain_number chain_of(db);
	// The place of the span a link leads to, NONE when it leads anywhere
	// but to the start of a span.
	auto place = [&](kvf_off_t to) { return fits(to) ? starts.index(to) : span_starts::NONE; };
	// A link from chain to the span at place j: noted there, or unfit or
	// corrupt as above.
	auto note = [&](kvf_off_t to, uint32_t j, uint32_t chain) {
		if (j == span_starts::NONE) {
			return followed::unfit;
		}
		if (led.v[j] != 0) {
			return led_twice(db, to);
		}
		led.v[j] = chain + 1;
		return followed::all;
	};
	for (uint32_t h = 0; h < db->hash_size; h++) {
		if (heads[h] != 0) {
			followed f = note(heads[h], place(heads[h]), h);
			if (f != followed::all) {
				return f;
			}
		}
	}
	for (size_t i = spans.n; i > 0;) {
		i--;
		const span &s = spans.v[i];
		uint32_t from = led.v[i];
		if (from == 0) {
			continue;
		}
		if (!s.is_record()) {
			return followed::unfit;
		}
		if (chain_of(s.full_hash) != from - 1) {
			return foreign(db, s.off(), from - 1, s.full_hash);
		}
		for (kvf_off_t next = s.next; next != 0;) {
			uint32_t j = place(next);
			followed f = note(next, j, from - 1);
			if (f != followed::all) {
				return f;
			}
			if (j < i) {
				break; // taken later, in its turn
			}
			// a link forward, to a span taken already: followed at once
			const span &t = spans.v[j];
			if (!t.is_record()) {
				return followed::unfit;
			}
			if (chain_of(t.full_hash) != from - 1) {
				return foreign(db, t.off(), from - 1, t.full_hash);
			}
			next = t.next;
		}
	}
	return followed::all;
}

// follow_chains over the spans, its verdict's held spans marked in held.
followed judge(kvf_context *db, const kvf_off_t *heads, span_list &spans, span_marks &held)
{
	span_starts starts;
	words led;
	if (!starts.make(data_start(db), db->map_size) || !led.make(spans.n)) {
		return followed::unfit;
	}
	for (size_t i = 0; i < spans.n; i++) {
		starts.set(spans.v[i].off());
	}
	starts.count();
	followed f = follow_chains(db, heads, spans, starts, led);
	for (size_t i = 0; f == followed::all && i < spans.n; i++) {
		if (led.v[i] != 0) {
			held.set(i);
		}
	}
	return f;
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
	parts pt;
	span_marks held;
	if (read && pt.make(data_start(db), db->map_size) && read_spans(db, rd, recovery, spans, pt) &&
	    held.make(spans.n)) {
		f = sweep_parts(db, heads, spans, pt, held);
		if (f == followed::all) {
			count_fast(fast_paths.scan_swept);
		} else if (f == followed::again) {
			pt.drop_links();
			f = judge(db, heads, spans, held);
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
		if (fn != nullptr) {
			caller_locks caller(db);
			if (fn(db, KVF_DATA{bytes, rec.key_len}, KVF_DATA{bytes + rec.key_len, rec.data_len},
			       private_data) != 0) {
				break;
			}
		}
	}
	db->ecode = KVF_SUCCESS;
	return count;
}

} // namespace korvi::kvf
