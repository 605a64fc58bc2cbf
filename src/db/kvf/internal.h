// The engine's private view: the context, the file layout constants and the
// helpers every source of src/db/kvf shares.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>

#include <korvi/kvf.h>

#include "os/assert.h"
#include "os/narrow.h"
#include "os/wrap.h"

namespace korvi::kvf {

constexpr uint32_t MAGIC_FOOD = 0x26011999; // version and used-record magic
constexpr uint32_t VERSION = 0x2601196d;
constexpr uint32_t VERSION_SWAPPED = 0x6d190126;
constexpr uint32_t FREE_MAGIC = 0xd9fee666;
constexpr uint32_t DEAD_MAGIC = 0xfee1dead;
constexpr uint32_t RECOVERY_MAGIC = 0xf53bc0e7;
constexpr uint32_t RECOVERY_INVALID_MAGIC = 0;
constexpr uint32_t PAD_MAGIC = 0x42424242;
constexpr uint32_t HASH_MAGIC = 0x0bad1a51;
constexpr uint32_t FEATURE_FLAG_MAGIC = 0x0bad1a52;
constexpr uint32_t FEATURE_FLAG_MUTEX = 1;
constexpr uint32_t SUPPORTED_FEATURES = FEATURE_FLAG_MUTEX;
constexpr const char MAGIC_TEXT[] = "KVF file\n";
constexpr uint32_t DEFAULT_HASH_SIZE = 131;
constexpr uint32_t HEADER_SIZE = 168;
constexpr uint32_t FREELIST_TOP = 168;
constexpr uint32_t REC_SIZE = 24;
constexpr size_t REC_SIZE_BYTES = REC_SIZE;
// Where a record header's magic lies in it: the recovery area's validity is
// that one word, written and cleared on its own.
constexpr uint32_t REC_MAGIC_OFS = offsetof(kvf_record, magic);
constexpr uint32_t PAD_BYTE = 0x42;
// The file's last possible end: the last aligned offset a 32-bit offset
// holds. Every record and entry spans a multiple of 4 bytes from an aligned
// offset, so growth that ended past it would leave a span no record can
// fill, which the check calls corrupt.
constexpr uint32_t MAX_FILE_END = UINT32_MAX & ~(uint32_t)3;

// lock offsets
constexpr uint32_t OPEN_LOCK = 0;
constexpr uint32_t ACTIVE_LOCK = 4;
constexpr uint32_t TRANSACTION_LOCK = 8;
constexpr uint32_t SEQNUM_OFS = 48;
constexpr uint32_t FREELIST_LOCK = 164;
constexpr uint32_t LOCK_BASE = 168;

constexpr uint32_t OFF_VERSION = 32;
constexpr uint32_t OFF_HASH_SIZE = 36;
constexpr uint32_t OFF_RECOVERY = 44;

// Offsets of the on-disk header words (in 32-bit words from the start).
struct header {
	char magic_food[32];
	uint32_t version;
	uint32_t hash_size;
	uint32_t rwlocks; // compat_marker
	uint32_t recovery_start;
	uint32_t sequence_number;
	uint32_t magic1_hash;
	uint32_t magic2_hash;
	uint32_t feature_flags;
	uint32_t mutex_size;
	uint32_t reserved[25];
};
static_assert(sizeof(header) == HEADER_SIZE);

struct methods {
	int (*read)(kvf_context *, kvf_off_t, void *, kvf_off_t, int);
	int (*write)(kvf_context *, kvf_off_t, const void *, kvf_off_t);
	void (*next_hash_chain)(kvf_context *, uint32_t *);
	int (*oob)(kvf_context *, kvf_off_t, kvf_off_t, int);
	int (*expand_file)(kvf_context *, kvf_off_t, kvf_off_t);
};

struct lock_type {
	uint32_t off;
	uint32_t count;
	uint32_t ltype;
	// Of count, those the engine holds for itself while the caller's code
	// runs between or inside its calls (a transaction's locks, a
	// traversal's transaction lock, a parser's chain, a check's all-record
	// lock): an unlock of the caller's never takes them.
	uint32_t own;
	// When the handle took it (kvf_context::lock_serial), for the order
	// check: 0 once it is the caller's, held past the call that took it.
	uint64_t serial;
};

// A walk of links (a chain, the free list) that runs into a cycle, found
// by Brent's method: an offset kept at each power of two of steps is met
// again within a few times the length of the walk up to the cycle and
// round it once, whatever the file's size. Without it a damaged chain
// costs as many reads as the file could hold records.
struct cycle_guard {
	// All 0 (value-initialised): a fresh walk. Trivial, so that the
	// context that holds one stays a plain struct.
	kvf_off_t mark;
	uint64_t power, steps;
	// Whether the walk, now at off (never 0), has come round to a place
	// it passed.
	bool loops(kvf_off_t off)
	{
		if (off == mark) {
			return true;
		}
		if (++steps > power) {
			mark = off;
			power = power * 2 + 1;
			steps = 0;
		}
		return false;
	}
};

struct chain_visits;

struct traverse_lock {
	traverse_lock *next;
	uint32_t off;
	uint32_t list;
	int lock_rw;
	// The records the pass of the current chain has met, when the walk
	// keeps them (a traversal does; first/next key, spread over calls,
	// does not and has only the bound of steps).
	chain_visits *visits;
	// Records met in the current chain so far.
	uint64_t steps;
	// The cycle test of a pass that keeps no visits (reset with steps).
	cycle_guard guard;
	// When the pass began (kvf_context::lock_serial), for the order check.
	uint64_t serial;
};

struct transaction;

// The undo of one store, delete or append outside a transaction: the bytes
// each of its writes overwrote that still matter after the undo (headers,
// links, the tailer a carving moves; not the body of space that goes back
// to being a free entry's inside), in file order, and the file's size
// before the operation grew it. A write that fails part way through an
// operation is answered by writing them back, newest first, and cutting
// the file back, under the chain and free-list locks the operation holds
// from its first write to its end: the file is as it was before.
struct op_undo {
	static constexpr int MAX = 32;
	struct entry {
		kvf_off_t off;
		uint32_t len;
		unsigned char old[REC_SIZE_BYTES];
	};
	entry e[MAX];
	int n = 0;
	bool overflow = false; // more writes than MAX: no undo is possible
	kvf_off_t grown_from = 0;
};

struct piece_copy;
struct span_index;

} // namespace korvi::kvf

struct kvf_methods : korvi::kvf::methods {};

struct kvf_context {
	char *name;
	unsigned char *map_ptr; // image of an internal database; null for files
	int fd;
	kvf_off_t map_size;
	int read_only;
	int traverse_read;
	int traverse_write;
	korvi::kvf::lock_type allrecord_lock; // .off = upgradable
	int num_lockrecs;
	korvi::kvf::lock_type *lockrecs;
	int lockrecs_array_length;
	kvf_off_t hdr_ofs;
	void *mutexes;
	enum KVF_ERROR ecode;
	uint32_t hash_size;
	uint32_t feature_flags;
	uint32_t flags;
	korvi::kvf::traverse_lock travlocks;
	kvf_context *next;
	dev_t device;
	ino_t inode;
	struct kvf_logging_context log;
	kvf_hash_func hash_fn;
	int open_flags;
	const korvi::kvf::methods *methods;
	korvi::kvf::transaction *transaction;
	int page_size;
	int max_dead;
	volatile sig_atomic_t *interrupt_sig_ptr;
	int activelock_fd;
	mode_t mode; // the side file gets the database's own mode
	// Page buffers of finished transactions, kept for the next one: a
	// transaction touches thousands of pages, and fresh memory for each
	// costs a fault per page every time.
	uint8_t **spare_pages;
	uint32_t spare_count;
	// The first page buffers come from a few large blocks the kernel may
	// back with huge pages: lookups jump between thousands of pages of a
	// transaction, and with small pages nearly each costs a TLB miss. Their
	// pages are never freed one by one; all go at close.
	// A small transaction's few pages come from plain memory (loose_pages
	// of them so far): the first touch of a block backed by a huge page
	// clears all 2 MiB of it, far more than a few stores cost.
	uint8_t **slabs;
	uint32_t slab_count;
	uint32_t loose_pages;
	uint8_t **slab_spares;
	uint32_t slab_spare_count;
	// The last finished transaction's struct with its arrays (one entry
	// per page of the file, all null again), for the next: a transaction
	// of a few stores then costs its own pages, not the file's.
	korvi::kvf::transaction *kept_transaction;
	// The free entry whose length this handle last found true by its
	// tailer, or wrote itself: an allocation that finds it so again needs
	// no read of the tailer, which of a large entry is far from its header.
	kvf_off_t free_known_off;
	kvf_off_t free_known_len;
	// How far past a key a search reads in the one read of each record it
	// walks: what the last record it found took up to its tailer (0: none
	// found yet).
	uint32_t walk_extent;
	// Bytes of records this handle has carved from free entries so far,
	// and what the last transaction that carved took, at most a page (0:
	// none yet): records are carved from a free entry's end down, and the
	// next transaction of the same kind carves about as far below its
	// first record.
	uint64_t carved;
	uint32_t carve_extent;
	// The undo of the store, delete or append in progress outside a
	// transaction (null: none kept); the operation's, on its stack.
	korvi::kvf::op_undo *undo;
	// What the last recovery check of the file (kvf_needs_recovery) read:
	// the recovery word and, when it is not 0, the area's header (host
	// order). A transaction that made that check under its locks uses it
	// at commit instead of reading both again: nothing else writes them
	// while it holds the transaction lock and the all-record lock.
	bool area_seen;
	kvf_off_t area_seen_off;
	kvf_record area_seen_rec;
	// Set by a transaction's start around its all-record lock: the
	// recovery check then reads the header's first chunks, up to the free
	// list's head and the first chain heads, in its read of the recovery
	// word, and keeps them (head_seen_len bytes from offset 0; 0: none)
	// for the transaction's read cache. Under that lock nothing else
	// writes the words from the free list's head on.
	bool want_head;
	uint32_t head_seen_len;
	unsigned char head_seen[256];
	// The chain heads (file byte order) as read once under this handle's
	// all-record read lock, outside a transaction: no process can change
	// a head then, so head reads come from here instead of one read each.
	// Null when not read; dropped with the lock, on any write or growth.
	uint32_t *heads;
	// Head reads from the file under that lock so far: the copy is made
	// only once they have cost about what it costs (heads_worth_copying).
	uint32_t head_reads;
	// Pieces of the data area read under that same lock (piece_copy in
	// io.cpp): lookups whose records lie close together read each piece
	// once, not each record. Null until first wanted; what they hold is
	// dropped with heads (drop_lock_copies), the buffers kept until close
	// (drop_pieces).
	struct korvi::kvf::piece_copy *pieces;
	// Above 0 while this handle reads free space (a check, a summary, a
	// free entry): such reads go to the file, not to the pieces, for a
	// writer holding the free-list lock alone (whose lock lies outside the
	// all-record range) may merge free entries meanwhile.
	uint32_t fresh_reads;
	// Counts the locks this handle takes; a lock's serial at or below
	// order_floor was held before the call in progress began (see
	// korvi::kvf::caller_locks).
	uint64_t lock_serial;
	uint64_t order_floor;
	// Where the spans of the file begin, as the walk of the records from
	// their start finds them (spans.cpp); null until a write first asks.
	struct korvi::kvf::span_index *spans;
	// Above 0 while this handle walks those spans: inside a transaction
	// the walk's reads of pages the transaction does not hold go to the
	// file, not into its cache (a walk reads far more of the file than the
	// transaction touches), as fresh_reads keeps them from the pieces.
	uint32_t span_walks;
};

namespace korvi::kvf {

// Logging through the database's hook.
#define KVF_LOG(db, level, ...) ((db)->log.log_fn((db), (level), __VA_ARGS__))

// Memory of the engine: plain heap (results are the caller's to free()),
// with the allocator's failure injection so tests can fail the Nth allocation.
void *mem_alloc(size_t n) noexcept;
void *mem_zalloc(size_t n) noexcept;
void *mem_realloc(void *p, size_t n) noexcept;
char *mem_strdup(const char *s) noexcept;
void *mem_aligned_alloc(size_t align, size_t n) noexcept;

inline bool doconv(const kvf_context *db)
{
	return (db->flags & KVF_BYTE_SWAPPED) != 0;
}
inline uint32_t bswap(uint32_t v)
{
	return __builtin_bswap32(v);
}
inline uint32_t conv(const kvf_context *db, uint32_t v)
{
	return doconv(db) ? bswap(v) : v;
}

// One word or a record header through the current table, converted to or
// from the file's byte order: kvf_ofs_read, kvf_ofs_write and kvf_rec_write,
// inline for the store path, which makes these calls for every key.
inline int word_read(kvf_context *db, kvf_off_t off, kvf_off_t *v)
{
	return db->methods->read(db, off, v, sizeof(*v), doconv(db));
}
inline int word_write(kvf_context *db, kvf_off_t off, kvf_off_t v)
{
	v = conv(db, v);
	return db->methods->write(db, off, &v, sizeof(v));
}
inline int header_write(kvf_context *db, kvf_off_t off, const kvf_record *rec)
{
	kvf_record r = *rec;
	if (doconv(db)) {
		kvf_convert(&r, sizeof(r));
	}
	return db->methods->write(db, off, &r, sizeof(r));
}

// kvf_old_hash of len bytes at p: byte i is added shifted by (5 i) mod 24,
// a pattern of 24 shifts, so whole rounds of 24 bytes take constant shifts
// and no division. Inline for the store path; a key of 16 bytes (the
// common key of the system's stores) takes a loop of known length, which
// the compiler writes out.
KORVI_MODULAR inline uint32_t old_hash(const unsigned char *p, uint32_t len)
{
	static constexpr uint8_t shift[24] = {0, 5, 10, 15, 20, 1, 6, 11, 16, 21, 2, 7,
	                                      12, 17, 22, 3, 8, 13, 18, 23, 4, 9, 14, 19};
	uint32_t value = 0x238F13AFu * len;
	if (len == 16) {
		for (int j = 0; j < 16; j++) {
			value += (uint32_t)p[j] << shift[j];
		}
		return 1103515243u * value + 12345u;
	}
	uint32_t i = 0;
	for (; len - i >= 24; i += 24, p += 24) {
		for (int j = 0; j < 24; j++) {
			value += (uint32_t)p[j] << shift[j];
		}
	}
	for (uint32_t j = 0; i < len; i++, j++) {
		value += (uint32_t)p[j] << shift[j];
	}
	return 1103515243u * value + 12345u;
}

// A key or value of a caller's: bytes without a pointer to them are
// refused (KVF_ERR_EINVAL) before anything hashes or reads them.
inline bool caller_data_ok(kvf_context *db, const KVF_DATA &d)
{
	if (d.dptr == nullptr && d.dsize != 0) {
		db->ecode = KVF_ERR_EINVAL;
		return false;
	}
	return true;
}

inline uint32_t bucket(const kvf_context *db, uint32_t hash)
{
	return hash % db->hash_size;
}
// h = -1 is the free list: the step to it wraps on purpose.
inline kvf_off_t hash_top(uint32_t h)
{
	return FREELIST_TOP + korvi::wrap_add(h, 1u) * 4;
}
inline kvf_off_t data_start(const kvf_context *db)
{
	return FREELIST_TOP + (db->hash_size + 1) * 4;
}
inline kvf_off_t lock_offset(int list)
{
	// list -1, the free list, locks the word below the first chain's; open
	// refuses a table the 32-bit file cannot hold
	KORVI_BOUND(list >= -1 && list <= (int64_t)(UINT32_MAX - LOCK_BASE) / 4);
	return (kvf_off_t)((int64_t)LOCK_BASE + 4 * (int64_t)list);
}
// Longest walk a file of this size can hold; anything longer is a cycle.
inline uint64_t walk_limit(const kvf_context *db)
{
	return (uint64_t)db->map_size / REC_SIZE + 2;
}

// The space the allocator gives a record of length bytes of key and value
// (past its header): a quarter more, rounded down (length * 1.25 exactly,
// in integers), and 4 for the tailer, aligned.
inline uint64_t padded_length(kvf_off_t length)
{
	return ((uint64_t)length + length / 4 + 4 + 3) & ~(uint64_t)3;
}

inline kvf_off_t rec_tailer_off(kvf_off_t off, const kvf_record *r)
{
	return off + REC_SIZE + r->rec_len - 4;
}

// io.cpp
//
// Every function of the engine that returns int gives 0, or -1 with
// db->ecode set (the caller passes the failure on as it is); one that
// returns an offset gives 0 for a failure. Locks are the caller's business
// unless a contract says otherwise: the I/O layer takes none.

// The system calls the engine makes on a database's descriptor (reads,
// writes, flushes, size changes) go through these, which ask the test point
// below first; they behave as the calls themselves. The sys_ names are
// only for the descriptor of a database or its file.
enum class sys_call {
	read,
	write,
	sync,
	resize // ftruncate, fallocate
};
// A test point's decision on one call: error (0: none) fails it with that
// errno before it is made; else a read or write moves at most limit bytes
// (a short call), and skip reports a flush done without making it (a test
// that counts flushes need not wait for the disk).
struct io_verdict {
	int error = 0;
	size_t limit = SIZE_MAX;
	bool skip = false;
};
using io_fault_fn = io_verdict (*)(int fd, sys_call call, size_t len);
// Installs the test point (null removes it). Process-wide: one thread at a
// time, set by a test around the calls it means; while none is installed
// a call costs one test of a pointer.
void set_io_fault_hook(io_fault_fn fn) noexcept;
// A second test point, told of every write, flush and size change that was
// made (after it, with its result: the bytes written, or 0 / -1): what a
// test needs to rebuild the file as a disk may have kept it. A write's
// bytes are the pieces v[0..n) up to done; a size change's new length is
// off. Same rules as the fault hook.
using io_watch_fn = void (*)(int fd, sys_call call, off_t off, const struct iovec *v, int n, ssize_t done);
void set_io_watch_hook(io_watch_fn fn) noexcept;
ssize_t sys_pread(int fd, void *buf, size_t n, off_t off) noexcept;
ssize_t sys_pwrite(int fd, const void *buf, size_t n, off_t off) noexcept;
ssize_t sys_preadv(int fd, const struct iovec *v, int n, off_t off) noexcept;
ssize_t sys_pwritev(int fd, const struct iovec *v, int n, off_t off) noexcept;
int sys_fdatasync(int fd) noexcept;
int sys_ftruncate(int fd, off_t len) noexcept;
// The length of the file open as fd: 0, or -1 with errno.
int file_size(int fd, off_t *len) noexcept;

// The file's own I/O table; a transaction puts its own in db->methods and
// keeps this one (saved_methods).
extern const methods io_methods;
// The transaction's table, and its range check: inside the file's size,
// which the transaction keeps (its growth included). Inline for io_read and
// io_write, which make it on every call inside a transaction.
extern const methods transaction_methods;
inline int within_transaction_file(kvf_context *db, kvf_off_t off, kvf_off_t len)
{
	kvf_off_t end = 0;
	if (__builtin_add_overflow(off, len, &end) || end > db->map_size) {
		db->ecode = KVF_ERR_IO;
		return -1;
	}
	return 0;
}
// 0 when [off, off + len) lies inside the file. Past the size known, the
// file's size is read again (another process may have grown it) and
// map_size updated. -1 with KVF_ERR_IO when it lies outside, logged unless
// probe (a probe that only refreshes map_size ignores the result).
int oob(kvf_context *db, kvf_off_t off, kvf_off_t len, int probe) noexcept;
// Plain reads and writes through the current table (the transaction's
// inside one); for the few places that must not convert the byte order.
int read_raw(kvf_context *db, kvf_off_t off, void *buf, kvf_off_t len);
int write_raw(kvf_context *db, kvf_off_t off, const void *buf, kvf_off_t len);
// FILL_CHUNK bytes of filler (PAD_BYTE), for writes of dead space.
constexpr size_t FILL_CHUNK = 65536;
extern const char *const filler;
// Grows the file from size by addition bytes of filler, written from the
// old end on (a hole would hide a full disk until some later write). On
// failure the file is cut back to where it was and -1 comes with
// KVF_ERR_OOM and errno set. map_size is the caller's to update; the caller
// holds the free-list lock (or the transaction's locks at commit).
int expand_file_raw(kvf_context *db, kvf_off_t size, kvf_off_t addition);
// Flushes the file's data unless KVF_SKIP_SYNC: -1 with KVF_ERR_IO, msg
// logged.
int sync_file(kvf_context *db, const char *msg);
// Writes the pieces one after another from off (len bytes in all, at most
// WRITE_GATHER_MAX pieces) with the checks of the normal table's write.
constexpr int WRITE_GATHER_MAX = 256;
int write_gather(kvf_context *db, kvf_off_t off, const struct iovec *iov, int n, kvf_off_t len);
// The reading counterpart: one read of len bytes from off into the pieces.
int read_gather(kvf_context *db, kvf_off_t off, const struct iovec *iov, int n, kvf_off_t len);
// Forgets the copy of the chain heads (kvf_context::heads) and of the
// pieces read under the same lock, if any.
void drop_lock_copies(kvf_context *db) noexcept;
// Frees the pieces' buffers too (at close).
void drop_pieces(kvf_context *db) noexcept;
// Test point, process-wide and false by default, set only by a test while
// no other thread works on a file: when set, no copy of the chain heads is
// made and each head read goes to the file, the slower way the copy
// replaces (a test compares the two).
extern bool no_head_copy;
// The same for the pieces of the data area alone (the heads' copy stays).
extern bool no_piece_copy;
// read_upto's case of the file's own table, whose file may be shorter.
int read_upto_file(kvf_context *db, kvf_off_t off, void *buf, kvf_off_t len, kvf_off_t least, kvf_off_t *got);
// Reads len bytes from off into buf, or as many as the file holds when it
// is shorter than the size known but holds at least least; *got: how many.
// Inline: inside a transaction it is one read through the table, and the
// store path makes it for every key.
inline int read_upto(kvf_context *db, kvf_off_t off, void *buf, kvf_off_t len, kvf_off_t least, kvf_off_t *got)
{
	// Only a plain file can be shorter than the size known: another
	// process's recovery cuts what a rolled-back transaction added.
	if (db->methods == &io_methods && db->map_ptr == nullptr && least < len) {
		return read_upto_file(db, off, buf, len, least, got);
	}
	if (db->methods->read(db, off, buf, len, 0) != 0) {
		return -1;
	}
	*got = len;
	return 0;
}
// Header, key and up to extra bytes of value in one read into buf (at
// least 24 + keylen + extra bytes); *got is the number of bytes read.
int rec_read_with_key(kvf_context *db, kvf_off_t off, kvf_record *rec, unsigned char *buf, size_t keylen, size_t extra,
                      size_t *got);

// open.cpp

// Writes an empty database of hash_size chains (the file is truncated
// first), or for an internal one makes its image in memory. The caller
// holds the open lock and, for a file others may have open, the range lock
// of the records (the first-opener wipe). -1 with KVF_ERR_OOM or errno from
// the system call; a file may be left truncated.
int new_database(kvf_context *db, uint32_t hash_size);
// The log function installed when the caller gives none: does nothing.
void null_log_fn(kvf_context *, enum kvf_debug_level, const char *, ...) noexcept;
// The open databases of this process, newest first (the list is not
// guarded: one thread at a time, as every handle).
kvf_context *db_list() noexcept;
uint32_t default_hash_for(const kvf_context *db);

// lock.cpp
//
// Lock order, for every path that holds more than one: open lock (0),
// transaction lock (8), all-record lock or a chain lock, free-list lock
// (164). A path never waits for a lock earlier in that order while holding
// a later one (lock_and_recover takes the free-list range and then the open
// lock, but only while holding no other: its caller checks).

// What the order check looks at. The locks a handle holds when a public
// call begins are its caller's: the caller chose to hold them while it
// makes the call, and what the kernel's wait makes of that order (a wait,
// or EDEADLK against another process) is the caller's to handle, as a
// status. So the check compares a wait only with the locks the call in
// progress took itself. A caller_locks on the stack of every public call
// that locks and of every call of the caller's code (a traversal's
// callback, a parser), makes whatever the handle holds at that point the
// caller's; when it ends, what was taken meanwhile and is still held
// (a lock the call hands to its caller) becomes the caller's too.
class caller_locks {
#if defined(KORVI_ASSERTIONS)
	kvf_context *db_;
	uint64_t saved_;

public:
	explicit caller_locks(kvf_context *db) noexcept : db_(db), saved_(db->order_floor)
	{
		db->order_floor = db->lock_serial;
	}
	~caller_locks();
#else
public:
	explicit caller_locks(kvf_context *) noexcept {}
#endif
	caller_locks(const caller_locks &) = delete;
	caller_locks &operator=(const caller_locks &) = delete;
};

// The engine's own ways to the locks of the public calls below (kvf_brlock,
// kvf_nest_lock, kvf_lock, kvf_lock_nonblock, kvf_allrecord_lock,
// kvf_allrecord_upgrade, kvf_lock_record, kvf_find_lock_hash): the same
// contracts, without making what is held the caller's, so that the order
// check sees the locks of the engine's call that takes them.
int lock_range(kvf_context *db, int rw_type, kvf_off_t offset, size_t len, int flags) noexcept;
int lock_nest(kvf_context *db, uint32_t offset, int ltype, int flags) noexcept;
int lock_chain(kvf_context *db, int list, int ltype) noexcept;
int lock_chain_nonblock(kvf_context *db, int list, int ltype) noexcept;
int lock_allrecord(kvf_context *db, int ltype, int flags, bool upgradable) noexcept;
int upgrade_allrecord(kvf_context *db) noexcept;
int lock_record(kvf_context *db, kvf_off_t off) noexcept;
kvf_off_t find_lock_hash(kvf_context *db, KVF_DATA key, uint32_t hash, int locktype, kvf_record *rec) noexcept;

// Whether the all-record lock the handle holds covers a chain or free-list
// lock of ltype: kvf_lock and kvf_unlock then take and release nothing for
// it (a store of a transaction asks this four times).
inline bool allrecord_covers(const kvf_context *db, int ltype)
{
	return db->allrecord_lock.count != 0 && (ltype == F_RDLCK || db->allrecord_lock.ltype == F_WRLCK);
}

// One fcntl record lock or unlock on the file (the active lock's side file
// for the active lock); the offset is shifted past a mutex area except for
// the three fixed locks. The fcntl result: -1 with errno, ecode untouched
// (the callers above set it). Keeps no count: the nest functions do.
int fcntl_lock(kvf_context *db, int rw, off_t off, off_t len, bool waitflag);
int fcntl_unlock(kvf_context *db, int rw, off_t off, off_t len);
// Locks [off, off + len) in halves when the whole is not free at once, so
// a waiting writer does not starve behind a stream of small holders; on
// failure nothing of the range stays locked.
int lock_gradual(kvf_context *db, int ltype, int flags, kvf_off_t off, kvf_off_t len);
// The transaction lock through the nest count (kvf_nest_lock's contract).
int transaction_lock(kvf_context *db, int ltype, int flags);
int transaction_unlock(kvf_context *db, int ltype);
// The record of a held lock at offset, or null; valid until the next lock
// or unlock of this handle (the array may move).
lock_type *find_nestlock(kvf_context *db, kvf_off_t offset);
// A count of the held lock at offset made the engine's own (lock_type::own)
// until drop_own, which the engine calls before its own unlock of it; no
// lock record there (KVF_NOLOCK, a chain under the all-record lock) holds
// nothing to keep.
void hold_own(kvf_context *db, kvf_off_t offset);
void drop_own(kvf_context *db, kvf_off_t offset);
// Releases every lock of the handle but the active lock, the engine's own
// counts too (the end of a transaction, whatever it held); failed releases
// are not reported.
void release_transaction_locks(kvf_context *db) noexcept;
// Whether this handle holds any chain or free-list lock.
bool have_record_locks(kvf_context *db);
// Replays an interrupted commit under the free-list range and the open
// lock, both taken and dropped here. The caller holds no chain, free-list
// or all-record lock (lock order); kvf_transaction_recover's result.
int lock_and_recover(kvf_context *db);
bool have_transaction_lock(kvf_context *db);
// True when this handle may write what the lock at off guards: it holds
// that lock for writing, holds every chain and the free list through the
// all-record write lock, or locks nothing at all.
bool holds_write_lock(kvf_context *db, kvf_off_t off);
// The active lock through the nest count (KVF_CLEAR_IF_FIRST openers hold
// it for reading while open; the first opener probes it for writing).
int active_lock(kvf_context *db, int rw, int flags);

// record.cpp

// The handle's hash of key, the default one (old_hash) without a call
// through the handle's pointer.
uint32_t key_hash(kvf_context *db, KVF_DATA *key) noexcept;
// Reads the free-list entry at off into rec (host order) and checks it:
// anything but a free entry fails with KVF_ERR_CORRUPT, as does a next
// pointer outside the file; nothing is written. The caller holds the
// free-list lock.
int rec_free_read(kvf_context *db, kvf_off_t off, kvf_record *rec);
// The checks of rec_free_read on a header already read.
int check_free_entry(kvf_context *db, kvf_off_t off, kvf_record *rec);
// The offset of the live record of key in its chain (hash is the key's),
// its header in r; 0 when absent (KVF_ERR_NOEXIST) or on failure (the
// read's error, or KVF_ERR_CORRUPT for a looping chain). The caller holds
// the chain's lock (read or write) or the all-record lock.
kvf_off_t find(kvf_context *db, KVF_DATA key, uint32_t hash, kvf_record *r);
// The spans [start, end) that the headers of the first MAX records or
// free entries of a walk claim, each marked when its header was a dead
// record's.
struct seen_spans {
	static constexpr int MAX = 32;
	kvf_off_t start[MAX], end[MAX];
	bool dead[MAX];
	int n = 0;
	void add(kvf_off_t off, const kvf_record *r)
	{
		if (n < MAX) {
			start[n] = off;
			dead[n] = r->magic == DEAD_MAGIC;
			end[n++] = (kvf_off_t)((uint64_t)off + REC_SIZE + r->rec_len > UINT32_MAX
			                               ? UINT32_MAX
			                               : off + REC_SIZE + r->rec_len);
		}
	}
	// The spans less the dead records': what is left once a purge has
	// freed those.
	seen_spans without_dead() const
	{
		seen_spans s;
		for (int i = 0; i < n; i++) {
			if (!dead[i]) {
				s.start[s.n] = start[i];
				s.end[s.n] = end[i];
				s.dead[s.n++] = false;
			}
		}
		return s;
	}
	// Whether [off, end) overlaps one of the spans.
	bool overlaps(kvf_off_t off, uint64_t end_) const
	{
		for (int i = 0; i < n; i++) {
			if (start[i] < end_ && off < end[i]) {
				return true;
			}
		}
		return false;
	}
};
// Where a search found its record: the chain's head word as read, and the
// offset of the link that points at the record (the chain's head slot or
// the record before it). Valid while the chain stays locked and unchanged.
// live: the spans of the records the search walked (dead ones marked), the
// one found among them, which a store's allocation must not carve from.
struct chain_pos {
	kvf_off_t head;
	kvf_off_t link;
	seen_spans live;
};
// find, and when the read that found the record held the whole value, a
// malloc()ed copy of it in *value (else value->dptr stays null).
// for_write: the caller will write over the record found, whose length is
// then checked against its tailer even where the search's read did not
// reach it.
// in_place (may be null, value then too): when the read that found the
// record held the whole value and its tailer closes the span, its parser
// is called on the value where it was read, its result in ret and done
// set; else done stays false and the caller reads the value itself.
struct in_place_parse {
	kvf_parser_func parser;
	void *private_data;
	int ret;
	bool done;
};
kvf_off_t find_with_value(kvf_context *db, KVF_DATA key, uint32_t hash, kvf_record *r, KVF_DATA *value,
                          chain_pos *pos = nullptr, bool for_write = false, in_place_parse *in_place = nullptr);
// Whether the space a record's or free entry's header claims is its own as
// far as can be told without a linear walk: inside the records of the
// file, not overlapping the spans of others already walked (seen, may be
// null), and ending in the tailer its length gives. tail holds the file's
// bytes from off on (tail_len of them, maybe none): a tailer there costs no
// read; else it is read, unless read_tailer is false (then the rest counts).
// False with the corrupt-database error (or a read's) set.
bool span_sound(kvf_context *db, kvf_off_t off, const kvf_record *rec, const seen_spans *seen,
                const unsigned char *tail, size_t tail_len, bool read_tailer);
// Whether a tailer read at the end of the span of rec (at off) closes it;
// false with the corrupt-database error set.
bool tailer_closes(kvf_context *db, kvf_off_t off, const kvf_record *rec, kvf_off_t tailer);
// Slack between a record's data and its tailer up to which the two are
// read at once: what an allocation leaves unsplit is far less.
constexpr kvf_off_t JOINT_SLACK = 256;
// The bytes of the record at off (header r, its lengths inside its span)
// from skip bytes past the header to upto bytes past it (at most the end of
// its data; UINT32_MAX for the end), read with its tailer, which must close
// the span: what is handed out of a record whose length is wrong could be
// another's. Malloced; NULL with the error set.
unsigned char *read_body_checked(kvf_context *db, kvf_off_t off, const kvf_record *r, kvf_off_t skip,
                                 kvf_off_t upto = UINT32_MAX);
// Whether the key and value the header r claims lie inside its record's own
// space, which its tailer closes; false with the corrupt-database error set.
bool body_fits(kvf_context *db, const kvf_record *r);
// Adds one to the header's sequence number when KVF_KEEP_SEQUENCE is set,
// under the sequence lock it takes itself; a failure is only logged (the
// number is a hint for caches, the change it counts is made).
void increment_seqnum(kvf_context *db);
// kvf_do_delete with the link that points at the record (0: look for it):
// the record is unlinked from its chain and freed, or marked dead in its
// chain when a traverse stands on it. The caller holds the chain's write lock
// (the free-list lock is taken inside); -1 with the error of the write that
// failed, which may leave the record unlinked but not freed (lost space,
// never a record reachable twice).
int do_delete(kvf_context *db, kvf_off_t rec_ptr, kvf_record *rec, kvf_off_t link);
// kvf_wipe_all's writes, under the all-record lock it takes: every chain
// and the free list emptied, the records one free region (the recovery
// area kept where it is). Through the current table: a transaction's when
// one is open.
int wipe_records(kvf_context *db);
// The number of dead records in hash's chain; 0 also when the walk fails
// (a read error or a loop), which only makes the caller free one record
// less. The caller holds the chain's lock.
int count_dead(kvf_context *db, uint32_t hash);
// Longest key and value that the allocation writes itself.
constexpr size_t MAX_IMAGE_BODY = 800;
// A record to be written by the allocation itself, under the free-list
// lock, together with the space's own header and tailer updates: hdr has
// everything but rec_len, body the key and value that follow it.
struct record_image {
	kvf_record hdr;
	const unsigned char *key;
	size_t key_len;
	const unsigned char *data;
	size_t data_len;
};
// Space for a record of length bytes of key and value (rounded up to a
// quarter more), carved from the best-fitting free entry, the file grown
// by kvf_expand when none fits (at most four times). The caller holds the
// free-list write lock (asserted) and, for a store, the record's chain
// lock. Returns the offset of the new record, whose header (rec, host
// order) already carries the used magic and its length, or with image the
// whole record written; the caller links it into its chain. 0 on failure
// with the error set: KVF_ERR_CORRUPT for a damaged list (an entry that is
// not free, a loop, a length past its span), which is refused before
// anything is written; KVF_ERR_OOM when the file cannot grow; a write's
// error, after which the entry being carved may be off the list (lost
// space only). Walking the list merges neighbouring free entries.
// live (may be null): spans of live records the caller knows of (its chain
// walk); a free entry overlapping one is refused as KVF_ERR_CORRUPT too.
kvf_off_t allocate_from_freelist(kvf_context *db, kvf_off_t length, kvf_record *rec,
                                 const record_image *image = nullptr, const seen_spans *live = nullptr);

// transaction.cpp

// Ends the transaction (one nesting level only, marking the error), drops
// its pages and locks, and puts the file's table back; when its recovery
// area was made valid, clears the magic. -1 with KVF_ERR_EINVAL without a
// transaction, or when clearing the magic failed (the next locker then
// replays the area, which leaves the file as it was before).
int transaction_cancel_internal(kvf_context *db);
// The recovery area's offset and header (host order) read through m; off 0
// (and rec zeroed) when there is none or the header is not an area (filler
// of a commit that died setting one up). -1 only for a failed read.
int recovery_area(kvf_context *db, const methods *m, kvf_off_t *off, kvf_record *rec);
// Whether a transaction is open on this handle.
bool transaction_active(const kvf_context *db);
// Marks the open transaction failed: its commit then fails and cancels.
void transaction_spoil(kvf_context *db, KVF_ERROR why);
// The file's own table, also inside a transaction.
const methods *saved_methods(const kvf_context *db);
// Cancels an open transaction when its handle closes.
void transaction_free(kvf_context *db);
// Releases the page buffers kept for later transactions.
void drop_spare_pages(kvf_context *db);

// Test points inside commit: a test installs a function that may end the
// process at a stage; null (the default) costs one test of a pointer.
enum class commit_stage {
	recovery_written = 1,
	recovery_durable,
	pages_partly_written,
	before_repack
};
extern void (*commit_stage_hook)(commit_stage);
// Test point, process-wide and false by default, set only by a test while
// no other thread works on a file: when set, a transaction reads every
// page it caches whole, the slower way that reading only the chunks asked
// for replaces (a test compares the two files).
extern bool whole_page_reads;
// Test point, process-wide and false by default, set only by a test while
// no other thread works on a file: when set, space a transaction grows the
// file by is given pages at once, filled with filler and written whole at
// commit, the slower way that giving pages only to what is written
// replaces (a test compares the two files).
extern bool eager_growth;
// Test point, process-wide and false by default, set only by a test while
// no other thread works on a file: when set, a transaction's reads and
// writes within one page it holds take the general path, the slower way
// their short cut replaces (a test compares the two files).
extern bool general_page_access;
// How often each short cut a test holds to the general way was taken, so
// that the test can tell it ran: counted once a commit or a traversal (not
// a page), relaxed, process-wide.
struct fast_path_counts {
	// commits whose recovery data was gathered into the old area at once
	std::atomic<uint64_t> gather{0};
	// commits that wrote pages in the lone pages' loop
	std::atomic<uint64_t> lone_pages{0};
	// read traversals the block scan gave the verdict of
	std::atomic<uint64_t> scan{0};
	// of those, the ones whose chains the scan's sweep by parts settled,
	// with no doubt left for the check in the chains' order
	std::atomic<uint64_t> scan_swept{0};
	// walks of every span from the records' start (spans.cpp): the slow
	// way the kept index stands for; a handle's own changes need none
	std::atomic<uint64_t> span_walks{0};
};
extern fast_path_counts fast_paths;
inline void count_fast(std::atomic<uint64_t> &c)
{
	c.fetch_add(1, std::memory_order_relaxed);
}
// Test point, process-wide and false by default, set only by a test while
// no other thread works on a file: when set, keep_original finds no memory
// for the copy of a page about to be written first, as when the allocation
// fails, and the recovery data reads that page from the file (a test
// compares the two files).
extern bool originals_fail;

// The old bytes of a write about to be made, for the undo of the operation
// in progress (nothing when none is kept): raw bytes in file order, a
// word or a header in host order.
void undo_note(kvf_context *db, kvf_off_t off, const void *raw, uint32_t len);
void undo_note_word(kvf_context *db, kvf_off_t off, kvf_off_t host);
void undo_note_rec(kvf_context *db, kvf_off_t off, const kvf_record *host);
// The file's size before the operation in progress grows it.
void undo_note_growth(kvf_context *db, kvf_off_t old_size);
// Writes the noted bytes back, newest first, and cuts the file back to its
// size before the operation; keeps ecode. Best effort: a write that fails
// here is logged and ends the undo.
void undo_apply(kvf_context *db);

// spans.cpp

// Whether a span (a record, a free entry, the recovery area) begins at off
// as the walk of the records from their start finds them: false for a
// header that lies inside another span (one forged in a record's value),
// with KVF_ERR_CORRUPT set, or with a read's error (KVF_ERR_OOM for the
// index's memory). A write through a header reached by a link (a chain, the
// free list, a tailer, the recovery word) asks this first. The caller
// holds what keeps lengths still: the free-list lock, the all-record write
// lock, or a transaction; a miss is walked again from the records' start
// before it is refused, so another process's changes never make a sound
// file refused.
bool is_span_start(kvf_context *db, kvf_off_t off);
// The handle's own changes of where spans begin: a start made inside a
// span (a carving), a start gone (gone merged into the span at left,
// which now ends at end), everything (the index is walked again when next
// needed: a wipe, a cancelled transaction, a recovery, an undo).
void spans_split(kvf_context *db, kvf_off_t off);
void spans_merged(kvf_context *db, kvf_off_t left, kvf_off_t gone, kvf_off_t end);
void spans_drop(kvf_context *db) noexcept;
// A transaction's start and end (the outermost level): a cancelled one's
// changes of the index are undone with it.
void spans_transaction_start(kvf_context *db) noexcept;
void spans_transaction_end(kvf_context *db, bool committed) noexcept;
// Frees the index (at close).
void spans_free(kvf_context *db) noexcept;
// Test point: the index's anchor of each region (its offset in the region,
// 0xFFFF for none) up to the file's end, walked on there first, in a
// malloc()ed array (*anchors) for a test that compares the kept index with
// a fresh walk's; the number of regions, 0 when none could be had.
uint32_t spans_anchors(kvf_context *db, uint16_t **anchors);

// check.cpp

// The length of the dead space (filler or zeroes, whole words) the walk of
// the records steps over at off, as the check counts it; below REC_SIZE
// when there is none to step over.
kvf_off_t dead_run(kvf_context *db, kvf_off_t off, kvf_off_t recovery_start);

// traverse.cpp

// Moves tlock to the next live record of the traverse (from its chain
// list and offset on), taking that chain's lock and the record's read
// lock, and releasing those of the record before. The offset, with the
// header in rec; 0 at the end (no lock held then) or (kvf_off_t)-1 on
// failure with the error set. The caller holds no chain lock of its own
// across the call.
kvf_off_t next_lock(kvf_context *db, traverse_lock *tlock, kvf_record *rec);

} // namespace korvi::kvf
