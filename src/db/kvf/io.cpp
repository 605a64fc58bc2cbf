// Hashes, byte order and the I/O layer: every read and write of a database
// goes through the method table in its context. Files are never mapped:
// each access is one positioned read or write.
#include <atomic>

#include <sys/stat.h>
#include <sys/uio.h>

#include "db/kvf/internal.h"
#include "util/hash.h"
#include "hpool/hpool_internal.h"

using namespace korvi::kvf;

const KVF_DATA kvf_null = {nullptr, 0};

namespace korvi::kvf {

void *mem_alloc(size_t n) noexcept
{
	if (korvi::hpool::inject_failure()) {
		return nullptr;
	}
	return malloc(n);
}

void *mem_zalloc(size_t n) noexcept
{
	if (korvi::hpool::inject_failure()) {
		return nullptr;
	}
	return calloc(1, n);
}

void *mem_realloc(void *p, size_t n) noexcept
{
	if (korvi::hpool::inject_failure()) {
		return nullptr;
	}
	return realloc(p, n);
}

void *mem_aligned_alloc(size_t align, size_t n) noexcept
{
	if (korvi::hpool::inject_failure()) {
		return nullptr;
	}
	return aligned_alloc(align, n);
}

char *mem_strdup(const char *s) noexcept
{
	size_t n = strlen(s) + 1;
	char *r = (char *)mem_alloc(n);
	if (r != nullptr) {
		memcpy(r, s, n);
	}
	return r;
}

} // namespace korvi::kvf

unsigned int kvf_old_hash(KVF_DATA *key) noexcept
{
	// A key past 32 bits is never stored (the store refuses it): its hash
	// is only a bucket to look in, and the key is still compared whole.
	// Bytes without a pointer hash as none.
	if (key->dptr == nullptr) {
		return old_hash(nullptr, 0);
	}
	return old_hash(key->dptr, korvi::low_bits<uint32_t>(key->dsize));
}

unsigned int kvf_jenkins_hash(KVF_DATA *key) noexcept
{
	return korvi::util::jenkins_hash(key->dptr, key->dptr == nullptr ? 0 : key->dsize, 0);
}

void kvf_header_hash(kvf_context *kvf, uint32_t *magic1_hash, uint32_t *magic2_hash) noexcept
{
	KVF_DATA hash_key;
	uint32_t kvf_magic = conv(kvf, MAGIC_FOOD);
	hash_key.dptr = (unsigned char *)MAGIC_TEXT;
	hash_key.dsize = sizeof(MAGIC_TEXT);
	*magic1_hash = kvf->hash_fn(&hash_key);
	hash_key.dptr = (unsigned char *)&kvf_magic;
	hash_key.dsize = sizeof(kvf_magic);
	*magic2_hash = kvf->hash_fn(&hash_key);
	if (*magic1_hash == 0 && *magic2_hash == 0) {
		*magic1_hash = 1;
	}
}

void *kvf_convert(void *buf, uint32_t size) noexcept
{
	uint32_t *p = (uint32_t *)buf;
	for (uint32_t i = 0; i < size / 4; i++) {
		p[i] = bswap(p[i]);
	}
	return buf;
}

bool kvf_add_off_t(kvf_off_t a, kvf_off_t b, kvf_off_t *pret) noexcept
{
	kvf_off_t sum = 0;
	if (__builtin_add_overflow(a, b, &sum)) {
		return false;
	}
	*pret = sum;
	return true;
}

bool kvf_write_all(int fd, const void *buf, size_t count) noexcept
{
	const char *p = (const char *)buf;
	while (count > 0) {
		ssize_t ret = write(fd, p, count);
		if (ret < 0) {
			if (errno == EINTR) {
				continue;
			}
			return false;
		}
		if (ret == 0) {
			errno = ENOSPC;
			return false;
		}
		p += ret;
		count -= (size_t)ret;
	}
	return true;
}

namespace korvi::kvf {

namespace {

constexpr auto make_filler()
{
	struct {
		char b[FILL_CHUNK];
	} f{};
	for (char &c : f.b) {
		c = (char)PAD_BYTE;
	}
	return f;
}
constexpr auto FILLER = make_filler();

} // namespace

const char *const filler = FILLER.b;

namespace {

// The test point of every descriptor call below. Process-wide and one
// thread's at a time: a test installs it around the calls it means.
io_fault_fn io_fault_hook = nullptr;

// The test point's verdict, or none; a failure sets errno.
inline bool io_fails(int fd, sys_call call, size_t len, io_verdict *v)
{
	if (__builtin_expect(io_fault_hook == nullptr, 1)) {
		return false;
	}
	*v = io_fault_hook(fd, call, len);
	if (v->error != 0) {
		errno = v->error;
		return true;
	}
	return false;
}

// The first limit bytes of the pieces, in out (n pieces at most); their count.
int clip_iov(const struct iovec *v, int n, size_t limit, struct iovec *out)
{
	int m = 0;
	for (int i = 0; i < n && limit > 0; i++, m++) {
		out[m] = v[i];
		if (out[m].iov_len > limit) {
			out[m].iov_len = limit;
		}
		limit -= out[m].iov_len;
	}
	return m;
}

} // namespace

void set_io_fault_hook(io_fault_fn fn) noexcept
{
	io_fault_hook = fn;
}

namespace {

// The test point told of each write, flush and size change made.
// Process-wide and one thread's at a time: a test installs it around the
// calls it means.
io_watch_fn io_watch_hook = nullptr;

inline ssize_t watched(int fd, sys_call call, off_t off, const struct iovec *v, int n, ssize_t done)
{
	if (__builtin_expect(io_watch_hook != nullptr, 0)) {
		io_watch_hook(fd, call, off, v, n, done);
	}
	return done;
}

} // namespace

void set_io_watch_hook(io_watch_fn fn) noexcept
{
	io_watch_hook = fn;
}

ssize_t sys_pread(int fd, void *buf, size_t n, off_t off) noexcept
{
	io_verdict v;
	if (io_fails(fd, sys_call::read, n, &v)) {
		return -1;
	}
	return pread(fd, buf, n < v.limit ? n : v.limit, off);
}

ssize_t sys_pwrite(int fd, const void *buf, size_t n, off_t off) noexcept
{
	io_verdict v;
	if (io_fails(fd, sys_call::write, n, &v)) {
		return -1;
	}
	ssize_t done = pwrite(fd, buf, n < v.limit ? n : v.limit, off);
	if (__builtin_expect(io_watch_hook != nullptr, 0)) {
		struct iovec one = {const_cast<void *>(buf), n};
		watched(fd, sys_call::write, off, &one, 1, done);
	}
	return done;
}

namespace {

// A gathered read or write behind the fault point: the point sees the
// call's whole length, and a short transfer it asks for clips the vector.
template <typename Call>
ssize_t gathered(int fd, sys_call kind, const struct iovec *iov, int n, off_t off, Call call) noexcept
{
	io_verdict v;
	size_t len = 0;
	for (int i = 0; io_fault_hook != nullptr && i < n; i++) {
		len += iov[i].iov_len;
	}
	if (io_fails(fd, kind, len, &v)) {
		return -1;
	}
	if (v.limit < len && n <= WRITE_GATHER_MAX) {
		struct iovec part[WRITE_GATHER_MAX];
		return call(fd, part, clip_iov(iov, n, v.limit, part), off);
	}
	return call(fd, iov, n, off);
}

} // namespace

ssize_t sys_preadv(int fd, const struct iovec *iov, int n, off_t off) noexcept
{
	return gathered(fd, sys_call::read, iov, n, off, preadv);
}

ssize_t sys_pwritev(int fd, const struct iovec *iov, int n, off_t off) noexcept
{
	return watched(fd, sys_call::write, off, iov, n, gathered(fd, sys_call::write, iov, n, off, pwritev));
}

int sys_fdatasync(int fd) noexcept
{
	io_verdict v;
	if (io_fails(fd, sys_call::sync, 0, &v)) {
		return -1;
	}
	return watched(fd, sys_call::sync, 0, nullptr, 0, v.skip ? 0 : fdatasync(fd)) == 0 ? 0 : -1;
}

int sys_ftruncate(int fd, off_t len) noexcept
{
	io_verdict v;
	if (len < 0) {
		errno = EINVAL;
		return -1;
	}
	if (io_fails(fd, sys_call::resize, (size_t)len, &v)) {
		return -1;
	}
	return watched(fd, sys_call::resize, len, nullptr, 0, ftruncate(fd, len)) == 0 ? 0 : -1;
}

namespace {

// The sum checked here, not by the exported kvf_add_off_t: a call through
// the library's own symbol table on every read and write.
bool file_offset(kvf_context *db, kvf_off_t off, off_t *out)
{
	kvf_off_t r = off + db->hdr_ofs;
	if (r < off) {
		errno = EIO;
		return false;
	}
	*out = (off_t)r;
	return true;
}

} // namespace

// The file's length alone. A full status would also ask for its change
// time, and on file systems with fine-grained times asking for that makes
// the next write take a fine-grained stamp: one more clock read in every
// commit for a size the start of each transaction looks at. Kernels or
// sandboxes without statx get the full status.
int file_size(int fd, off_t *len) noexcept
{
	// Process-wide, any thread: set once, to the same value by whichever
	// thread finds statx missing.
	static std::atomic<bool> no_statx{false};
	if (!no_statx.load(std::memory_order_relaxed)) {
		struct statx sx;
		if (statx(fd, "", AT_EMPTY_PATH, STATX_SIZE, &sx) == 0) {
			if ((sx.stx_mask & STATX_SIZE) != 0) {
				*len = (off_t)sx.stx_size;
				return 0;
			}
		} else if (errno == ENOSYS || errno == EPERM) {
			no_statx.store(true, std::memory_order_relaxed);
		} else {
			return -1;
		}
	}
	struct stat st;
	if (fstat(fd, &st) != 0) {
		return -1;
	}
	*len = st.st_size;
	return 0;
}

int oob(kvf_context *db, kvf_off_t off, kvf_off_t len, int probe) noexcept
{
	kvf_off_t end = 0;
	if (__builtin_add_overflow(off, len, &end)) {
		if (!probe) {
			db->ecode = KVF_ERR_IO;
			KVF_LOG(db, KVF_DEBUG_FATAL, "kvf_oob off %u len %u wrap\n", off, len);
		}
		return -1;
	}
	if (end <= db->map_size) {
		return 0;
	}
	if (db->flags & KVF_INTERNAL) {
		if (!probe) {
			db->ecode = KVF_ERR_IO;
			KVF_LOG(db, KVF_DEBUG_FATAL, "kvf_oob len %u beyond internal malloc size %u\n", end,
			        db->map_size);
		}
		return -1;
	}
	off_t file_len;
	if (file_size(db->fd, &file_len) != 0) {
		db->ecode = KVF_ERR_IO;
		return -1;
	}
	if (file_len < (off_t)db->hdr_ofs) {
		errno = EIO;
		db->ecode = KVF_ERR_IO;
		return -1;
	}
	uint64_t size = (uint64_t)file_len - db->hdr_ofs;
	if (size > UINT32_MAX) {
		db->ecode = KVF_ERR_IO;
		KVF_LOG(db, KVF_DEBUG_FATAL, "kvf_oob len %llu too large!\n", (unsigned long long)size);
		return -1;
	}
	if ((kvf_off_t)size != db->map_size) {
		drop_lock_copies(db); // read again after a change seen, whatever its cause
	}
	db->map_size = (kvf_off_t)size;
	if (db->map_size < end) {
		if (!probe) {
			db->ecode = KVF_ERR_IO;
			KVF_LOG(db, KVF_DEBUG_FATAL, "kvf_oob len %u beyond eof at %u\n", end, db->map_size);
		}
		return -1;
	}
	return 0;
}

bool no_head_copy = false;
bool no_piece_copy = false;

// The data area's pieces as read under the all-record read lock, by the
// same rule as the chain heads' copy (fill_heads): no process can write a
// record, a free entry or the file's length while the lock is held. A
// direct-mapped table of PIECE_SLOTS slots: a piece is noted the first time
// a read asks for it (the read goes to the file) and copied whole the
// second time, so that lookups scattered over a large file read no more
// than before, and a run of lookups in records near one another, such as a
// configuration's keys written one after the other, reads a piece once.
constexpr kvf_off_t PIECE_SIZE = 4096;
constexpr uint32_t PIECE_SLOTS = 64;

struct piece_copy {
	struct slot {
		uint32_t tag;  // the piece's number + 1; 0: none
		kvf_off_t len; // bytes of the piece copied (the last one may be short); 0: noted only
		unsigned char *data;
	} slots[PIECE_SLOTS];
};

void drop_lock_copies(kvf_context *db) noexcept
{
	db->head_reads = 0;
	if (db->heads != nullptr) {
		free(db->heads);
		db->heads = nullptr;
	}
	if (db->pieces != nullptr) {
		// The buffers stay for the next lock (freeing them made each lock
		// grow the heap anew and fault its pages in): only what they hold
		// is forgotten.
		for (piece_copy::slot &s : db->pieces->slots) {
			s.tag = 0;
			s.len = 0;
		}
	}
}

void drop_pieces(kvf_context *db) noexcept
{
	if (db->pieces != nullptr) {
		for (piece_copy::slot &s : db->pieces->slots) {
			free(s.data);
		}
		free(db->pieces);
		db->pieces = nullptr;
	}
}

namespace {

// Whether [off, off + len) lies inside the chain heads (the free list's
// head before them is not among them: its lock lies outside the all-record
// range, so a writer elsewhere may hold it).
inline bool within_heads(const kvf_context *db, kvf_off_t off, kvf_off_t len)
{
	return off >= hash_top(0) && (uint64_t)off + len <= hash_top(0) + 4 * (uint64_t)db->hash_size;
}

// Whether the head reads made under the read lock so far have cost about
// what one read of the whole table costs (a copy of it into fresh memory,
// about as dear as two reads of one head for each of its pages). Until
// then each head is read on its own: a large table copied for a lock
// taken for a few lookups made each of them cost the whole table.
bool heads_worth_copying(kvf_context *db)
{
	const uint32_t pages = db->hash_size / 1024; // 4-byte heads, 4 KiB pages
	return ++db->head_reads > std::max<uint32_t>(8, 2 * pages);
}

// Reads the chain heads into db->heads when this handle holds the
// all-record lock for reading outside a transaction: every writer of a
// head, of this process or another, needs a write lock over it first (a
// chain's, the all-record one, or the whole range for a recovery), and this
// handle's own requests for one are refused meanwhile. 1 when made; 0
// when the caller is to read the file itself (no such lock, not yet worth
// it, or no memory for the copy); -1 when the read failed, with the error
// set.
int fill_heads(kvf_context *db)
{
	if (no_head_copy || db->allrecord_lock.count == 0 || db->allrecord_lock.ltype != F_RDLCK ||
	    db->allrecord_lock.off != 0 || db->transaction != nullptr || db->map_ptr != nullptr ||
	    (db->flags & KVF_NOLOCK) || !heads_worth_copying(db)) {
		return 0;
	}
	// The table's size is the header's, which open checked the file holds.
	const size_t n = 4 * (size_t)db->hash_size;
	off_t foff;
	kvf_off_t n32;
	if (!korvi::narrow_to(n, &n32) || db->methods->oob(db, hash_top(0), n32, 1) != 0 ||
	    !file_offset(db, hash_top(0), &foff)) {
		return 0; // the caller's own read reports it
	}
	uint32_t *h = (uint32_t *)mem_alloc(n);
	if (h == nullptr) {
		return 0;
	}
	ssize_t ret = sys_pread(db->fd, h, n, foff);
	if (ret != (ssize_t)n) {
		db->ecode = KVF_ERR_IO;
		KVF_LOG(db, KVF_DEBUG_FATAL, "kvf_read of the chain heads failed len=%zu ret=%zi (%s)\n", n, ret,
		        strerror(errno));
		free(h);
		return -1;
	}
	db->heads = h;
	return 1;
}

// Whether this handle's reads may be kept: the all-record lock held for
// reading, outside a transaction, on a file (fill_heads says why).
inline bool copies_allowed(const kvf_context *db)
{
	// A transaction's reads first: they hold the lock this asks for.
	return db->transaction == nullptr && !no_head_copy && !no_piece_copy && db->fresh_reads == 0 &&
	       db->allrecord_lock.count != 0 && db->allrecord_lock.ltype == F_RDLCK && db->allrecord_lock.off == 0 &&
	       db->map_ptr == nullptr && !(db->flags & KVF_NOLOCK);
}

// A read of [off, off + len) of the data area (len at most a piece, inside
// the file's size) from the pieces kept under the read lock: true when buf
// holds it. False sends the caller to the file: a piece met for the first
// time (then noted), no memory, or a read of a piece that failed (the
// caller's own read then reports what the file gives).
bool read_pieces(kvf_context *db, kvf_off_t off, void *buf, kvf_off_t len)
{
	if (db->pieces == nullptr) {
		db->pieces = (piece_copy *)calloc(1, sizeof(piece_copy));
		if (db->pieces == nullptr) {
			return false;
		}
	}
	const uint32_t first = off / PIECE_SIZE, last = (off + len - 1) / PIECE_SIZE;
	bool noted = false;
	for (uint32_t p = first; p <= last; p++) {
		piece_copy::slot &s = db->pieces->slots[p % PIECE_SLOTS];
		if (s.tag != p + 1) {
			// A piece next to one asked for before is copied at once:
			// lookups that walk records laid out one after the other
			// would otherwise read each piece twice.
			const bool near = db->pieces->slots[(p + 1) % PIECE_SLOTS].tag == p + 2 ||
			                  (p != 0 && db->pieces->slots[(p - 1) % PIECE_SLOTS].tag == p);
			s.tag = p + 1;
			s.len = 0;
			noted = noted || !near;
		}
	}
	if (noted) {
		return false;
	}
	for (uint32_t p = first; p <= last; p++) {
		piece_copy::slot &s = db->pieces->slots[p % PIECE_SLOTS];
		if (s.len != 0) {
			continue;
		}
		const kvf_off_t start = p * PIECE_SIZE;
		const kvf_off_t n = db->map_size - start < PIECE_SIZE ? db->map_size - start : PIECE_SIZE;
		off_t foff;
		if (s.data == nullptr && (s.data = (unsigned char *)malloc(PIECE_SIZE)) == nullptr) {
			return false;
		}
		if (!file_offset(db, start, &foff) || sys_pread(db->fd, s.data, n, foff) != (ssize_t)n) {
			return false;
		}
		s.len = n;
	}
	unsigned char *out = (unsigned char *)buf;
	for (kvf_off_t o = off, end = off + len; o < end;) {
		const piece_copy::slot &s = db->pieces->slots[(o / PIECE_SIZE) % PIECE_SLOTS];
		const kvf_off_t at = o % PIECE_SIZE, piece = std::min<kvf_off_t>(end - o, PIECE_SIZE - at);
		memcpy(out, s.data + at, piece);
		out += piece;
		o += piece;
	}
	return true;
}

// Whether a read of [off, off + len) (inside the file's size) was served
// from the pieces kept under the read lock: one of records, at most a
// piece long, while copies are allowed.
inline bool read_copied(kvf_context *db, kvf_off_t off, void *buf, kvf_off_t len)
{
	return copies_allowed(db) && len != 0 && len <= PIECE_SIZE && off >= data_start(db) &&
	       read_pieces(db, off, buf, len);
}

bool write_forbidden(kvf_context *db)
{
	if (db->read_only || db->traverse_read) {
		db->ecode = KVF_ERR_RDONLY;
		return true;
	}
	return false;
}

// db->methods->oob(db, off, len, 0): inside a transaction its check made
// here, not through the table.
inline int range_oob(kvf_context *db, kvf_off_t off, kvf_off_t len)
{
	return db->methods == &transaction_methods ? within_transaction_file(db, off, len)
	                                           : db->methods->oob(db, off, len, 0);
}

// The normal table's operations.
int io_read(kvf_context *db, kvf_off_t off, void *buf, kvf_off_t len, int cv)
{
	// Inside a transaction no copy of the heads is made (fill_heads).
	if ((db->heads != nullptr || db->transaction == nullptr) && within_heads(db, off, len)) {
		int have = db->heads != nullptr ? 1 : fill_heads(db);
		if (have < 0) {
			return -1;
		}
		if (have > 0) {
			memcpy(buf, (const unsigned char *)db->heads + (off - hash_top(0)), len);
			if (cv) {
				kvf_convert(buf, len);
			}
			return 0;
		}
	}
	if (range_oob(db, off, len) != 0) {
		return -1;
	}
	if (db->map_ptr != nullptr) {
		memcpy(buf, db->map_ptr + off, len);
	} else {
		if (read_copied(db, off, buf, len)) {
			goto done;
		}
		off_t foff;
		if (!file_offset(db, off, &foff)) {
			db->ecode = KVF_ERR_IO;
			return -1;
		}
		ssize_t ret = sys_pread(db->fd, buf, len, foff);
		if (ret != (ssize_t)len) {
			db->ecode = KVF_ERR_IO;
			KVF_LOG(db, KVF_DEBUG_FATAL, "kvf_read failed at %u len=%u ret=%zi (%s) map_size=%u\n", off,
			        len, ret, strerror(errno), db->map_size);
			return -1;
		}
	}
done:
	if (cv) {
		kvf_convert(buf, len);
	}
	return 0;
}

// A write of io_write that failed or wrote part (written bytes, or -1):
// the rest is tried once more. 0 when all of it is written in the end.
__attribute__((cold, noinline)) int write_short(kvf_context *db, kvf_off_t off, const void *buf, kvf_off_t len,
                                                off_t foff, ssize_t written)
{
	if (written >= 0) {
		db->ecode = KVF_ERR_IO;
		KVF_LOG(db, KVF_DEBUG_FATAL, "kvf_write: wrote only %zi of %u bytes at %u, trying once more\n", written,
		        len, off);
		ssize_t w2 = sys_pwrite(db->fd, (const char *)buf + written, len - written, foff + written);
		if (w2 < 0) {
			written = -1;
		} else {
			written += w2;
		}
	}
	if (written < 0) {
		db->ecode = KVF_ERR_IO;
		KVF_LOG(db, KVF_DEBUG_FATAL, "kvf_write failed at %u len=%u (%s)\n", off, len, strerror(errno));
		return -1;
	}
	if (written != (ssize_t)len) {
		db->ecode = KVF_ERR_IO;
		KVF_LOG(db, KVF_DEBUG_FATAL, "kvf_write: failed to write %u bytes at %u in two attempts\n", len, off);
		return -1;
	}
	return 0;
}

int io_write(kvf_context *db, kvf_off_t off, const void *buf, kvf_off_t len)
{
	if (len == 0) {
		return 0;
	}
	if (write_forbidden(db)) {
		return -1;
	}
	drop_lock_copies(db);
	if (range_oob(db, off, len) != 0) {
		return -1;
	}
	// The write-range lock of the original design is not taken: with POSIX
	// record locks, releasing it would also release this process's own
	// chain and traversal locks inside the range.
	if (db->map_ptr != nullptr) {
		if (buf == nullptr) {
			memset(db->map_ptr + off, 0, len);
		} else {
			memcpy(db->map_ptr + off, buf, len);
		}
		return 0;
	}
	unsigned char *zero = nullptr;
	if (buf == nullptr) {
		zero = (unsigned char *)mem_zalloc(len);
		if (zero == nullptr) {
			db->ecode = KVF_ERR_OOM;
			return -1;
		}
		buf = zero;
	}
	int result = -1;
	off_t foff;
	if (!file_offset(db, off, &foff)) {
		db->ecode = KVF_ERR_IO;
		free(zero);
		return -1;
	}
	ssize_t written = sys_pwrite(db->fd, buf, len, foff);
	if (written != (ssize_t)len) {
		result = write_short(db, off, buf, len, foff, written);
	} else {
		result = 0;
	}
	if (zero != nullptr) {
		free(zero);
	}
	return result;
}

} // namespace

int read_gather(kvf_context *db, kvf_off_t off, const struct iovec *iov, int n, kvf_off_t len)
{
	if (db->methods->oob(db, off, len, 0) != 0) {
		return -1;
	}
	if (db->map_ptr != nullptr) {
		for (int i = 0; i < n; i++) {
			memcpy(iov[i].iov_base, db->map_ptr + off, iov[i].iov_len);
			// the pieces add up to len, the 32-bit length they were gathered for
			KORVI_BOUND(iov[i].iov_len <= len);
			off += (kvf_off_t)iov[i].iov_len;
		}
		return 0;
	}
	off_t foff;
	if (!file_offset(db, off, &foff)) {
		db->ecode = KVF_ERR_IO;
		return -1;
	}
	ssize_t r = sys_preadv(db->fd, iov, n, foff);
	if (r != (ssize_t)len) {
		db->ecode = KVF_ERR_IO;
		KVF_LOG(db, KVF_DEBUG_FATAL, "kvf_read failed at %u len=%u ret=%zi (%s) map_size=%u\n", off, len, r,
		        strerror(errno), db->map_size);
		return -1;
	}
	return 0;
}

int write_gather(kvf_context *db, kvf_off_t off, const struct iovec *iov, int n, kvf_off_t len)
{
	if (len == 0) {
		return 0;
	}
	if (write_forbidden(db)) {
		return -1;
	}
	drop_lock_copies(db);
	if (db->methods->oob(db, off, len, 0) != 0) {
		return -1;
	}
	if (db->map_ptr != nullptr) {
		for (int i = 0; i < n; i++) {
			memcpy(db->map_ptr + off, iov[i].iov_base, iov[i].iov_len);
			// the pieces add up to len, the 32-bit length they were gathered for
			KORVI_BOUND(iov[i].iov_len <= len);
			off += (kvf_off_t)iov[i].iov_len;
		}
		return 0;
	}
	off_t foff;
	if (!file_offset(db, off, &foff)) {
		db->ecode = KVF_ERR_IO;
		return -1;
	}
	// A short write goes on from where it stopped.
	struct iovec rest[WRITE_GATHER_MAX];
	KORVI_BOUND(n >= 0 && n <= WRITE_GATHER_MAX);
	memcpy(rest, iov, (size_t)n * sizeof(*iov));
	struct iovec *v = rest;
	// A few short writes in a row are given another go, as by the single write.
	for (int tries = 0; n > 0; tries++) {
		ssize_t w = tries < 8 ? sys_pwritev(db->fd, v, n, foff) : 0;
		if (w <= 0) {
			db->ecode = KVF_ERR_IO;
			KVF_LOG(db, KVF_DEBUG_FATAL, "kvf_write failed at %u len=%u (%s)\n", off, len,
			        w < 0 ? strerror(errno) : "short write");
			return -1;
		}
		foff += w;
		while (n > 0 && (size_t)w >= v->iov_len) {
			w -= (ssize_t)v->iov_len;
			v++;
			n--;
		}
		if (n > 0) {
			v->iov_base = (char *)v->iov_base + w;
			v->iov_len -= (size_t)w;
		}
	}
	return 0;
}

namespace {

void io_next_hash_chain(kvf_context *db, uint32_t *chain)
{
	uint32_t h = *chain;
	if (db->map_ptr != nullptr) {
		for (; h < db->hash_size; h++) {
			uint32_t v;
			memcpy(&v, db->map_ptr + hash_top(h), 4);
			if (v != 0) {
				break;
			}
		}
	} else {
		// Heads are read a batch at a time: a large table is mostly empty
		// chains. The caller locks the chain it lands on and reads its head
		// again, so a batch read unlocked is only a hint, as a single head
		// read unlocked was.
		constexpr uint32_t BATCH = 1024;
		uint32_t heads[BATCH];
		while (h < db->hash_size) {
			uint32_t n = db->hash_size - h < BATCH ? db->hash_size - h : BATCH;
			if (db->methods->read(db, hash_top(h), heads, n * 4, 0) != 0) {
				break; // the caller's own read of this head reports it
			}
			uint32_t i = 0;
			while (i < n && heads[i] == 0) {
				i++;
			}
			h += i;
			if (i < n) {
				break;
			}
		}
	}
	*chain = h;
}

int io_expand_file(kvf_context *db, kvf_off_t size, kvf_off_t addition)
{
	if (write_forbidden(db)) {
		return -1;
	}
	return expand_file_raw(db, size, addition);
}

} // namespace

int expand_file_raw(kvf_context *db, kvf_off_t size, kvf_off_t addition)
{
	kvf_off_t new_size;
	if (!kvf_add_off_t(size, addition, &new_size)) {
		db->ecode = KVF_ERR_OOM;
		KVF_LOG(db, KVF_DEBUG_FATAL, "expand_file write overflow detected current size[%u] addition[%u]!\n",
		        size, addition);
		errno = ENOSPC;
		return -1;
	}
	drop_lock_copies(db);
	off_t base = db->hdr_ofs;
	// The new space is written, never left as a hole, so a full disk shows
	// now and not on some later write of a record. It is written from the
	// old end on and the file grows with it, never by a truncate first: a
	// process that dies half way leaves filler that the check counts as
	// dead space, not zeros that read as a broken record. A failure cuts
	// the file back to where it was.
	off_t cut_to = base + (off_t)size, file_len;
	if (file_size(db->fd, &file_len) == 0 && file_len > cut_to) {
		cut_to = file_len;
	}
	kvf_off_t at = size;
	while (at < new_size) {
		size_t n = new_size - at > FILL_CHUNK ? FILL_CHUNK : new_size - at;
		ssize_t written = sys_pwrite(db->fd, filler, n, base + at);
		if (written == 0) {
			written = sys_pwrite(db->fd, filler, n, base + at);
			if (written == 0) {
				errno = ENOSPC;
				KVF_LOG(db, KVF_DEBUG_FATAL, "expand_file write returned 0 twice: giving up!\n");
			}
		}
		if (written <= 0) {
			int e = errno;
			db->ecode = KVF_ERR_OOM;
			if (written < 0) {
				KVF_LOG(db, KVF_DEBUG_FATAL, "expand_file write of %u bytes failed (%s)\n", (unsigned)n,
				        strerror(e));
			}
			if (base + (off_t)at > cut_to && sys_ftruncate(db->fd, cut_to) != 0) {
				KVF_LOG(db, KVF_DEBUG_FATAL, "expand_file: cutting back to %u failed (%s)\n", size,
				        strerror(errno));
			}
			errno = e;
			return -1;
		}
		if ((size_t)written != n) {
			KVF_LOG(db, KVF_DEBUG_WARNING, "expand_file: wrote only %zu of %zi bytes - retrying\n",
			        (size_t)written, (ssize_t)n);
		}
		KORVI_BOUND(written <= (ssize_t)FILL_CHUNK); // no more than the n asked for
		at += (kvf_off_t)written;
	}
	return 0;
}

const methods io_methods = {io_read, io_write, io_next_hash_chain, oob, io_expand_file};

int read_raw(kvf_context *db, kvf_off_t off, void *buf, kvf_off_t len)
{
	return db->methods->read(db, off, buf, len, 0);
}

int write_raw(kvf_context *db, kvf_off_t off, const void *buf, kvf_off_t len)
{
	return db->methods->write(db, off, buf, len);
}

int sync_file(kvf_context *db, const char *msg)
{
	if (db->flags & KVF_SKIP_SYNC || db->map_ptr != nullptr) {
		return 0;
	}
	if (sys_fdatasync(db->fd) != 0) {
		db->ecode = KVF_ERR_IO;
		KVF_LOG(db, KVF_DEBUG_FATAL, "%s", msg);
		return -1;
	}
	return 0;
}

int read_upto_file(kvf_context *db, kvf_off_t off, void *buf, kvf_off_t len, kvf_off_t least, kvf_off_t *got)
{
	if (db->methods->oob(db, off, len, 0) == 0) {
		if (read_copied(db, off, buf, len)) {
			*got = len;
			return 0;
		}
		off_t foff;
		if (file_offset(db, off, &foff)) {
			ssize_t r = sys_pread(db->fd, buf, len, foff);
			if (r >= (ssize_t)least && r <= (ssize_t)len) {
				*got = (kvf_off_t)r;
				return 0;
			}
		}
		len = least; // the read below reports the failure
	}
	if (db->methods->read(db, off, buf, len, 0) != 0) {
		return -1;
	}
	*got = len;
	return 0;
}

int rec_read_with_key(kvf_context *db, kvf_off_t off, kvf_record *rec, unsigned char *buf, size_t keylen, size_t extra,
                      size_t *got)
{
	// One read for header, key and, when the caller wants it, the start of
	// the value; cut at the known end of the file, and never below header
	// plus key unless the file really ends there.
	if (keylen > UINT32_MAX - REC_SIZE || extra > UINT32_MAX - REC_SIZE - keylen) {
		db->ecode = KVF_ERR_NOEXIST; // no record of the file holds a key that long
		return -1;
	}
	KORVI_BOUND(extra <= UINT32_MAX - REC_SIZE);
	kvf_off_t want = REC_SIZE + (kvf_off_t)keylen + (kvf_off_t)extra;
	if ((uint64_t)off + want > db->map_size) {
		// The size we know may be stale: another process may have grown
		// the file. Look again before cutting the read.
		db->methods->oob(db, off, want, 1);
		if ((uint64_t)off + want > db->map_size) {
			want = off < db->map_size ? db->map_size - off : 0;
		}
	}
	if (want < REC_SIZE + keylen) {
		want = REC_SIZE + (kvf_off_t)keylen;
		if (db->methods->oob(db, off, want, 1) != 0) {
			want = REC_SIZE;
		}
	}
	kvf_off_t least = want < REC_SIZE + keylen ? want : REC_SIZE + (kvf_off_t)keylen;
	if (read_upto(db, off, buf, want, least, &want) != 0) {
		return -1;
	}
	*got = want;
	memcpy(rec, buf, REC_SIZE);
	if (doconv(db)) {
		kvf_convert(rec, REC_SIZE);
	}
	if (rec->magic != MAGIC_FOOD && rec->magic != DEAD_MAGIC) {
		db->ecode = KVF_ERR_CORRUPT;
		KVF_LOG(db, KVF_DEBUG_FATAL, "kvf_rec_read bad magic 0x%x at offset=%u\n", rec->magic, off);
		return -1;
	}
	if (want < REC_SIZE + keylen && rec->key_len == keylen) {
		rec->key_len = (kvf_off_t)UINT32_MAX; // the file ends inside the key: cannot match
	}
	return db->methods->oob(db, rec->next, REC_SIZE, 0);
}

} // namespace korvi::kvf

void kvf_io_init(kvf_context *kvf) noexcept
{
	kvf->methods = &io_methods;
}

int kvf_ofs_read(kvf_context *kvf, kvf_off_t offset, kvf_off_t *d) noexcept
{
	return word_read(kvf, offset, d);
}

int kvf_ofs_write(kvf_context *kvf, kvf_off_t offset, kvf_off_t *d) noexcept
{
	return word_write(kvf, offset, *d);
}

int kvf_rec_read(kvf_context *kvf, kvf_off_t offset, kvf_record *rec) noexcept
{
	if (kvf->methods->read(kvf, offset, rec, sizeof(*rec), doconv(kvf)) == -1) {
		return -1;
	}
	if (rec->magic != MAGIC_FOOD && rec->magic != DEAD_MAGIC) {
		kvf->ecode = KVF_ERR_CORRUPT;
		KVF_LOG(kvf, KVF_DEBUG_FATAL, "kvf_rec_read bad magic 0x%x at offset=%u\n", rec->magic, offset);
		return -1;
	}
	return kvf->methods->oob(kvf, rec->next, sizeof(*rec), 0);
}

int kvf_rec_write(kvf_context *kvf, kvf_off_t offset, kvf_record *rec) noexcept
{
	return header_write(kvf, offset, rec);
}

unsigned char *kvf_alloc_read(kvf_context *kvf, kvf_off_t offset, kvf_off_t len) noexcept
{
	// Lengths come from record headers: check them against the file before
	// allocating, so a damaged header cannot ask for gigabytes.
	if (kvf->methods->oob(kvf, offset, len, 0) != 0) {
		return nullptr;
	}
	unsigned char *buf = (unsigned char *)mem_alloc(len == 0 ? 1 : len);
	if (buf == nullptr) {
		kvf->ecode = KVF_ERR_OOM;
		KVF_LOG(kvf, KVF_DEBUG_ERROR, "kvf_alloc_read malloc failed len=%u (%s)\n", len, strerror(errno));
		return nullptr;
	}
	if (kvf->methods->read(kvf, offset, buf, len, 0) == -1) {
		free(buf);
		return nullptr;
	}
	return buf;
}

int kvf_parse_data(kvf_context *kvf, KVF_DATA key, kvf_off_t offset, kvf_off_t len, kvf_parser_func parser,
                   void *private_data) noexcept
{
	KVF_DATA data;
	if (kvf->transaction == nullptr && kvf->map_ptr != nullptr) {
		if (kvf->methods->oob(kvf, offset, len, 0) != 0) {
			return -1;
		}
		data.dptr = offset + kvf->map_ptr;
		data.dsize = len;
		caller_locks caller(kvf);
		return parser(key, data, private_data);
	}
	data.dptr = kvf_alloc_read(kvf, offset, len);
	if (data.dptr == nullptr) {
		return -1;
	}
	data.dsize = len;
	caller_locks caller(kvf);
	int result = parser(key, data, private_data);
	free(data.dptr);
	return result;
}

int kvf_mmap(kvf_context *kvf) noexcept
{
	if (!(kvf->flags & KVF_INTERNAL)) {
		kvf->map_ptr = nullptr;
	}
	return 0;
}

int kvf_munmap(kvf_context *kvf) noexcept
{
	return kvf_mmap(kvf);
}

kvf_off_t kvf_expand_adjust(kvf_off_t map_size, kvf_off_t size, int page_size) noexcept
{
	if (page_size <= 0) {
		// no page to round to: a caller's mistake, not a size
		errno = EINVAL;
		return 0;
	}
	if (size > UINT32_MAX - map_size) {
		return size;
	}
	// Growth that would pass the 32-bit end stops at the last aligned
	// offset, not at the last byte: see MAX_FILE_END.
	const kvf_off_t rest = map_size < MAX_FILE_END ? MAX_FILE_END - map_size : 0;
	kvf_off_t increment = size <= 102400 ? size * 100 : size * 2;
	if (increment < size) {
		return rest;
	}
	kvf_off_t target;
	if (!kvf_add_off_t(map_size, increment, &target)) {
		return rest;
	}
	double g = map_size <= 0x6400000 ? (double)map_size * 1.25 : (double)map_size * 1.1;
	kvf_off_t grown = 0; // past 32 bits: the test below takes the rest
	if (!korvi::narrow_to(g, &grown))
		grown = 0;
	if (grown < map_size) {
		return rest;
	}
	if (grown > target) {
		target = grown;
	}
	kvf_off_t tmp;
	if (!kvf_add_off_t(target, (kvf_off_t)page_size, &tmp)) {
		return rest;
	}
	target = ((target + page_size - 1) / page_size) * page_size;
	return target - map_size > rest ? rest : target - map_size;
}

namespace {

// The file cannot grow by size: it would pass its last possible end, or
// what is left up to there is less than asked for. Nothing is written;
// inside a transaction the transaction is spoilt, as by any failure of its
// own writes: its commit fails and leaves the file as before it.
__attribute__((cold, noinline)) int out_of_space(kvf_context *kvf, kvf_off_t size)
{
	kvf->ecode = KVF_ERR_OOM;
	KVF_LOG(kvf, KVF_DEBUG_FATAL, "kvf_expand overflow detected current map_size[%u] size[%u]!\n", kvf->map_size,
	        size);
	if (kvf->transaction != nullptr) {
		transaction_spoil(kvf, KVF_ERR_OOM);
	}
	kvf_unlock(kvf, -1, F_WRLCK);
	return -1;
}

} // namespace

int kvf_expand(kvf_context *kvf, kvf_off_t size) noexcept
{
	if (lock_chain(kvf, -1, F_WRLCK) == -1) {
		KVF_LOG(kvf, KVF_DEBUG_ERROR, "lock failed in kvf_expand\n");
		return -1;
	}
	kvf->methods->oob(kvf, kvf->map_size, 1, 1);
	kvf_off_t growth = kvf_expand_adjust(kvf->map_size, size, kvf->page_size);
	kvf_off_t new_size;
	if (!kvf_add_off_t(kvf->map_size, growth, &new_size) || new_size > MAX_FILE_END || growth < size ||
	    growth <= REC_SIZE) {
		return out_of_space(kvf, size);
	}
	if (kvf->flags & KVF_INTERNAL) {
		unsigned char *n = (unsigned char *)mem_realloc(kvf->map_ptr, new_size);
		if (n == nullptr) {
			kvf->ecode = KVF_ERR_OOM;
			kvf_unlock(kvf, -1, F_WRLCK);
			return -1;
		}
		memset(n + kvf->map_size, PAD_BYTE, growth);
		kvf->map_ptr = n;
	} else {
		undo_note_growth(kvf, kvf->map_size);
		if (kvf->methods->expand_file(kvf, kvf->map_size, growth) != 0) {
			kvf_unlock(kvf, -1, F_WRLCK);
			return -1;
		}
	}
	kvf_off_t offset = kvf->map_size;
	kvf->map_size = new_size;
	kvf_record rec;
	memset(&rec, 0, sizeof(rec));
	rec.rec_len = growth - REC_SIZE;
	int ret = kvf_free(kvf, offset, &rec);
	kvf_unlock(kvf, -1, F_WRLCK);
	return ret;
}
