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

struct span {
	kvf_off_t off;
	kvf_off_t next;
	uint32_t magic;
	uint32_t full_hash;
	bool held; // a chain leads to it
};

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

// The spans of the file from the first record to the end, or false when
// one is not what this reader follows (filler, a damaged length: the chain
// walk handles those as it always has) or memory ran out.
bool read_spans(kvf_context *db, reader &rd, kvf_off_t recovery, span_list &spans)
{
	for (kvf_off_t off = data_start(db); off < db->map_size;) {
		const unsigned char *p = rd.at(off, REC_SIZE);
		if (p == nullptr) {
			return false;
		}
		kvf_record rec;
		memcpy(&rec, p, sizeof rec);
		switch (rec.magic) {
		case MAGIC_FOOD:
		case DEAD_MAGIC:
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
		if (rec.rec_len % 4 != 0 || rec.rec_len < 4 || end > db->map_size ||
		    !spans.add({off, rec.next, rec.magic, rec.full_hash, false})) {
			return false;
		}
		off = (kvf_off_t)end;
	}
	return true;
}

enum class followed { all, unfit, corrupt };

// The offsets a chain leads to, a bit per word of the file: a record's
// offset is a multiple of four, and a bit for each keeps the whole set in a
// thirty-second of the file, where the steps along the chains land.
struct aim_bits {
	uint64_t *w = nullptr;

	aim_bits() = default;
	~aim_bits() { free(w); }
	aim_bits(const aim_bits &) = delete;
	aim_bits &operator=(const aim_bits &) = delete;
	bool make(kvf_off_t map_size)
	{
		w = (uint64_t *)mem_zalloc(((size_t)map_size / 4 / 64 + 1) * sizeof(uint64_t));
		return w != nullptr;
	}
	// Sets the bit of off; false when it was set.
	bool set(kvf_off_t off)
	{
		uint64_t bit = uint64_t{1} << (off / 4 % 64);
		uint64_t &word = w[off / 4 / 64];
		bool was = (word & bit) != 0;
		word |= bit;
		return !was;
	}
	bool has(kvf_off_t off) const { return (w[off / 4 / 64] >> (off / 4 % 64) & 1) != 0; }
	// The heads and links land at random over the bits: a few ahead are
	// fetched while one is set.
	void prefetch(kvf_off_t off) const { __builtin_prefetch(&w[off / 4 / 64], 1); }
};

// The chain each aim not yet taken (a head, a link back in the file) comes
// from, by the offset it leads to: a record must hash to the chain that
// leads to it, which the chain walk checks of every record it meets. Each
// offset is put once (a second aim at one is a cycle or a join, found
// first).
struct aim_chains {
	struct slot {
		kvf_off_t off; // 0: empty (no record lies at 0)
		uint32_t chain;
	};
	slot *s = nullptr;
	size_t mask = 0;

	aim_chains() = default;
	~aim_chains() { free(s); }
	aim_chains(const aim_chains &) = delete;
	aim_chains &operator=(const aim_chains &) = delete;
	bool make(size_t n)
	{
		size_t cap = 16;
		while (cap < 2 * n) {
			cap *= 2;
		}
		s = (slot *)mem_zalloc(cap * sizeof(slot));
		mask = cap - 1;
		return s != nullptr;
	}
	static size_t at(kvf_off_t off) { return (size_t)((off >> 2) * 0x9e3779b1u); }
	void put(kvf_off_t off, uint32_t chain)
	{
		size_t i = at(off) & mask;
		while (s[i].off != 0) {
			i = (i + 1) & mask;
		}
		s[i] = {off, chain};
	}
	// The chain of an aim put before.
	uint32_t chain_of(kvf_off_t off) const
	{
		size_t i = at(off) & mask;
		while (s[i].off != off && s[i].off != 0) {
			i = (i + 1) & mask;
		}
		return s[i].chain;
	}
};

bool is_record(const span &s)
{
	return s.magic == MAGIC_FOOD || s.magic == DEAD_MAGIC;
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

// Marks the spans the chains hold, without following a chain through
// memory step by step. Stores put a new record at its chain's head, and
// new records mostly lie behind the older ones in the file, so a chain
// mostly leads back in the file: the spans are taken from the last to the
// first, and a span is held exactly when a head or a held span taken
// before it leads to it, which its bit says when it is taken. A link to a
// span taken already (space freed and used again) is looked up among them
// and followed at once. unfit when a chain leads anywhere but to a record
// or a dead record, where the chain walk's own checks must speak; corrupt
// (ecode set) when a chain leads to a record a second time, a cycle or two
// chains joined, which a walk would hand out twice. Which spans are held,
// and whether one is reached twice, is what following each chain from its
// head finds.
// heads is the caller's copy of the chain heads, which this reorders.
followed follow_chains(kvf_context *db, kvf_off_t *heads, span_list &spans)
{
	aim_bits aimed;
	if (!aimed.make(db->map_size)) {
		return followed::unfit;
	}
	const kvf_off_t first = data_start(db);
	// bits set for spans not yet taken: one left over at the end was a link
	// into a span or past the last
	size_t pending = 0;
	auto fits = [&](kvf_off_t off) { return off % 4 == 0 && off >= first && off < db->map_size; };
	constexpr uint32_t AHEAD = 16;
	// A large table is mostly empty chains: the heads that lead somewhere
	// are gathered first, so that the fetch ahead is a fixed number of
	// bits ahead rather than of heads (of which most lead nowhere).
	uint32_t used = 0;
	for (uint32_t h = 0; h < db->hash_size; h++) {
		used += heads[h] != 0;
	}
	aim_chains from;
	if (!from.make((size_t)used + spans.n)) {
		return followed::unfit;
	}
	used = 0;
	for (uint32_t h = 0; h < db->hash_size; h++) {
		if (heads[h] != 0) {
			from.put(heads[h], h);
		}
		heads[used] = heads[h];
		used += heads[h] != 0;
	}
	for (uint32_t h = 0; h < used; h++) {
		if (h + AHEAD < used && heads[h + AHEAD] < db->map_size) {
			aimed.prefetch(heads[h + AHEAD]);
		}
		kvf_off_t off = heads[h];
		if (!fits(off)) {
			return followed::unfit;
		}
		if (!aimed.set(off)) {
			return led_twice(db, off);
		}
		pending++;
	}
	for (size_t i = spans.n; i-- > 0;) {
		if (i >= AHEAD && spans.v[i - AHEAD].next < db->map_size) {
			aimed.prefetch(spans.v[i - AHEAD].next);
		}
		span &s = spans.v[i];
		if (!aimed.has(s.off)) {
			continue;
		}
		if (!is_record(s)) {
			return followed::unfit;
		}
		const uint32_t chain = bucket(db, s.full_hash);
		if (from.chain_of(s.off) != chain) {
			return foreign(db, s.off, from.chain_of(s.off), s.full_hash);
		}
		pending--;
		s.held = true;
		for (kvf_off_t next = s.next; next != 0;) {
			if (!fits(next)) {
				return followed::unfit;
			}
			if (next < s.off) {
				if (!aimed.set(next)) {
					return led_twice(db, next);
				}
				from.put(next, chain);
				pending++;
				break;
			}
			// a link forward, to a span taken already (or to this one)
			span *lo = spans.v + i, *hi = spans.v + spans.n;
			while (lo < hi) {
				span *mid = lo + (hi - lo) / 2;
				if (mid->off < next) {
					lo = mid + 1;
				} else {
					hi = mid;
				}
			}
			if (lo == spans.v + spans.n || lo->off != next || !is_record(*lo)) {
				return followed::unfit;
			}
			if (lo->held) {
				return led_twice(db, next);
			}
			if (bucket(db, lo->full_hash) != chain) {
				return foreign(db, lo->off, chain, lo->full_hash);
			}
			lo->held = true;
			next = lo->next;
		}
	}
	return pending == 0 ? followed::all : followed::unfit;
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
	if (read && read_spans(db, rd, recovery, spans)) {
		f = follow_chains(db, heads, spans);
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
		if (!s.held || s.magic != MAGIC_FOOD) {
			continue;
		}
		if ((p = rd.at(s.off, REC_SIZE)) == nullptr) {
			return -1;
		}
		kvf_record rec;
		memcpy(&rec, p, sizeof rec);
		// Key and value inside the record's own space, which its tailer
		// closes, or fn could be handed its neighbours' bytes.
		kvf_off_t tailer;
		if ((uint64_t)rec.key_len + rec.data_len + 4 > rec.rec_len) {
			db->ecode = KVF_ERR_CORRUPT;
			KVF_LOG(db, KVF_DEBUG_FATAL, "kvf_traverse: record at %u holds more than its length\n", s.off);
			return -1;
		}
		if ((p = rd.at(s.off, REC_SIZE + (size_t)rec.rec_len)) == nullptr) {
			return -1;
		}
		memcpy(&tailer, p + REC_SIZE + rec.rec_len - 4, 4);
		// Checked here first: the call only reports the one that does not
		// close its record.
		if ((uint64_t)tailer != (uint64_t)REC_SIZE + rec.rec_len && !tailer_closes(db, s.off, &rec, tailer)) {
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
