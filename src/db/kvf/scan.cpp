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

constexpr size_t BLOCK = 1 << 20;

bool stable(const kvf_context *db)
{
	return db->allrecord_lock.count > 0 && db->allrecord_lock.ltype == F_RDLCK && db->transaction == nullptr;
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
		size_t want = len > BLOCK ? len : BLOCK;
		if (want > cap) {
			auto *b = (unsigned char *)mem_realloc(buf, want);
			if (b == nullptr) {
				db->ecode = KVF_ERR_OOM;
				return nullptr;
			}
			buf = b;
			cap = want;
		}
		size_t n = db->map_size - off < cap ? db->map_size - off : cap;
		size_t got = 0;
		while (got < n) {
			ssize_t r = sys_pread(db->fd, buf + got, n - got, (off_t)(off + got + db->hdr_ofs));
			if (r < 0 && errno == EINTR) {
				continue;
			}
			if (r <= 0) {
				db->ecode = KVF_ERR_IO;
				have = 0;
				return nullptr;
			}
			got += (size_t)r;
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

// Offsets of the records and dead records to their spans, open addressing.
struct span_index {
	uint32_t *slot = nullptr; // span number + 1, 0: empty
	uint32_t mask = 0;

	span_index() = default;
	~span_index() { free(slot); }
	span_index(const span_index &) = delete;
	span_index &operator=(const span_index &) = delete;
	static uint32_t hash(kvf_off_t off) { return (off >> 2) * 0x9e3779b1u; }
	bool build(const span_list &spans)
	{
		size_t n = 2;
		while (n < spans.n * 2) {
			n *= 2;
		}
		if ((slot = (uint32_t *)mem_zalloc(n * sizeof(uint32_t))) == nullptr) {
			return false;
		}
		mask = (uint32_t)n - 1;
		for (size_t i = 0; i < spans.n; i++) {
			if (spans.v[i].magic != MAGIC_FOOD && spans.v[i].magic != DEAD_MAGIC) {
				continue;
			}
			uint32_t h = hash(spans.v[i].off) & mask;
			while (slot[h] != 0) {
				h = (h + 1) & mask;
			}
			slot[h] = (uint32_t)i + 1;
		}
		return true;
	}
	// The span at off, or NULL.
	span *find(const span_list &spans, kvf_off_t off) const
	{
		for (uint32_t h = hash(off) & mask; slot[h] != 0; h = (h + 1) & mask) {
			if (spans.v[slot[h] - 1].off == off) {
				return &spans.v[slot[h] - 1];
			}
		}
		return nullptr;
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
		    !spans.add({off, rec.next, rec.magic, false})) {
			return false;
		}
		off = (kvf_off_t)end;
	}
	return true;
}

enum class followed { all, unfit, corrupt };

// Marks the spans the chains hold. unfit when a chain leads anywhere but to
// a record or a dead record, where the chain walk's own checks must speak;
// corrupt (ecode set) when a chain leads to a record a second time, a cycle
// or two chains joined, which a walk would hand out twice.
followed follow_chains(kvf_context *db, reader &rd, span_list &spans)
{
	span_index idx;
	if (!idx.build(spans)) {
		return followed::unfit;
	}
	for (uint32_t h = 0; h < db->hash_size; h++) {
		// the heads are read again for each chain: the block that holds
		// them may have made way for a long one
		const unsigned char *p = rd.at(hash_top(h), 4);
		if (p == nullptr) {
			return followed::unfit;
		}
		kvf_off_t off;
		memcpy(&off, p, 4);
		while (off != 0) {
			span *s = idx.find(spans, off);
			if (s == nullptr) {
				return followed::unfit;
			}
			KORVI_ASSERT(s->off == off && (s->magic == MAGIC_FOOD || s->magic == DEAD_MAGIC));
			if (s->held) {
				db->ecode = KVF_ERR_CORRUPT;
				KVF_LOG(db, KVF_DEBUG_FATAL,
				        "kvf_traverse: chain %u leads to the record at %u a second time\n", h, off);
				return followed::corrupt;
			}
			s->held = true;
			off = s->next;
		}
	}
	return followed::all;
}

} // namespace

namespace korvi::kvf {

int scan_traverse(kvf_context *db, kvf_traverse_func fn, void *private_data) noexcept
{
	if (db->methods != &io_methods || db->map_ptr != nullptr || doconv(db) || (db->flags & KVF_INTERNAL) ||
	    !stable(db) || db->hash_size == 0 || db->map_size <= data_start(db)) {
		return SCAN_UNFIT;
	}
	// the mark that refuses this handle's writes inside fn
	KORVI_ASSERT(db->traverse_read > 0);
	const enum KVF_ERROR ecode = db->ecode;
	span_list spans;
	reader rd(db);
	const unsigned char *p = rd.at(OFF_RECOVERY, 4);
	kvf_off_t recovery = 0;
	if (p != nullptr) {
		memcpy(&recovery, p, 4);
	}
	followed f = followed::unfit;
	if (p != nullptr && read_spans(db, rd, recovery, spans) && (f = follow_chains(db, rd, spans)) == followed::corrupt) {
		return -1;
	}
	if (f != followed::all) {
		db->ecode = ecode;
		return SCAN_UNFIT;
	}
	int count = 0;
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
		kvf_off_t both, tailer;
		if (!kvf_add_off_t(rec.key_len, rec.data_len, &both) || (uint64_t)both + 4 > rec.rec_len) {
			db->ecode = KVF_ERR_CORRUPT;
			KVF_LOG(db, KVF_DEBUG_FATAL, "kvf_traverse: record at %u holds more than its length\n", s.off);
			return -1;
		}
		if ((p = rd.at(s.off, REC_SIZE + (size_t)rec.rec_len)) == nullptr) {
			return -1;
		}
		memcpy(&tailer, p + REC_SIZE + rec.rec_len - 4, 4);
		if (!tailer_closes(db, s.off, &rec, tailer)) {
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
