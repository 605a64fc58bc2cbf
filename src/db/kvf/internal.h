// The engine's private view: the context, the file layout constants and the
// helpers every source of src/db/kvf shares.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/uio.h>
#include <unistd.h>

#include <korvi/kvf.h>

#include "hpool/assert.h"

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
constexpr uint32_t PAD_BYTE = 0x42;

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
};

struct traverse_lock {
	traverse_lock *next;
	uint32_t off;
	uint32_t list;
	int lock_rw;
};

struct transaction;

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
	uint8_t **slabs;
	uint32_t slab_count;
	uint8_t **slab_spares;
	uint32_t slab_spare_count;
	// The free entry whose length this handle last found true by its
	// tailer, or wrote itself: an allocation that finds it so again needs
	// no read of the tailer, which of a large entry is far from its header.
	kvf_off_t free_known_off;
	kvf_off_t free_known_len;
	// How far past a key a search reads in the one read of each record it
	// walks: what the last record it found took up to its tailer (0: none
	// found yet).
	uint32_t walk_extent;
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

inline uint32_t bucket(const kvf_context *db, uint32_t hash)
{
	return hash % db->hash_size;
}
inline kvf_off_t hash_top(uint32_t h)
{
	return FREELIST_TOP + (h + 1) * 4;
} // h = -1 is the free list
inline kvf_off_t data_start(const kvf_context *db)
{
	return FREELIST_TOP + (db->hash_size + 1) * 4;
}
inline kvf_off_t lock_offset(int list)
{
	return LOCK_BASE + 4 * (kvf_off_t)list;
}
// Longest walk a file of this size can hold; anything longer is a cycle.
inline uint64_t walk_limit(const kvf_context *db)
{
	return (uint64_t)db->map_size / REC_SIZE + 2;
}

inline kvf_off_t rec_tailer_off(kvf_off_t off, const kvf_record *r)
{
	return off + REC_SIZE + r->rec_len - 4;
}

// io.cpp
extern const methods io_methods;
int oob(kvf_context *db, kvf_off_t off, kvf_off_t len, int probe) noexcept;
int read_raw(kvf_context *db, kvf_off_t off, void *buf, kvf_off_t len);
int write_raw(kvf_context *db, kvf_off_t off, const void *buf, kvf_off_t len);
int expand_file_raw(kvf_context *db, kvf_off_t size, kvf_off_t addition);
int sync_file(kvf_context *db, const char *msg);
// Writes the pieces one after another from off (len bytes in all, at most
// WRITE_GATHER_MAX pieces) with the checks of the normal table's write.
constexpr int WRITE_GATHER_MAX = 256;
int write_gather(kvf_context *db, kvf_off_t off, const struct iovec *iov, int n, kvf_off_t len);
// The reading counterpart: one read of len bytes from off into the pieces.
int read_gather(kvf_context *db, kvf_off_t off, const struct iovec *iov, int n, kvf_off_t len);
// Reads len bytes from off into buf, or as many as the file holds when it
// is shorter than the size known but holds at least least; *got: how many.
int read_upto(kvf_context *db, kvf_off_t off, void *buf, kvf_off_t len, kvf_off_t least, kvf_off_t *got);
// Header, key and up to extra bytes of value in one read into buf (at
// least 24 + keylen + extra bytes); *got is the number of bytes read.
int rec_read_with_key(kvf_context *db, kvf_off_t off, kvf_record *rec, unsigned char *buf, size_t keylen, size_t extra,
                      size_t *got);

// open.cpp
int new_database(kvf_context *db, uint32_t hash_size);
void null_log_fn(kvf_context *, enum kvf_debug_level, const char *, ...) noexcept;
kvf_context *db_list() noexcept;
uint32_t default_hash_for(const kvf_context *db);

// lock.cpp
int fcntl_lock(kvf_context *db, int rw, off_t off, off_t len, bool waitflag);
int fcntl_unlock(kvf_context *db, int rw, off_t off, off_t len);
int lock_gradual(kvf_context *db, int ltype, int flags, kvf_off_t off, size_t len);
int transaction_lock(kvf_context *db, int ltype, int flags);
int transaction_unlock(kvf_context *db, int ltype);
lock_type *find_nestlock(kvf_context *db, kvf_off_t offset);
bool have_record_locks(kvf_context *db);
int lock_and_recover(kvf_context *db);
bool have_transaction_lock(kvf_context *db);
// True when this handle may write what the lock at off guards: it holds
// that lock for writing, holds every chain and the free list through the
// all-record write lock, or locks nothing at all.
bool holds_write_lock(kvf_context *db, kvf_off_t off);
int active_lock(kvf_context *db, int rw, int flags);

// record.cpp
int rec_free_read(kvf_context *db, kvf_off_t off, kvf_record *rec);
// The checks and repair of rec_free_read on a header already read.
int check_free_entry(kvf_context *db, kvf_off_t off, kvf_record *rec);
kvf_off_t find(kvf_context *db, KVF_DATA key, uint32_t hash, kvf_record *r);
// find, and when the read that found the record held the whole value, a
// malloc()ed copy of it in *value (else value->dptr stays null).
// Where a search found its record: the chain's head word as read, and the
// offset of the link that points at the record (the chain's head slot or
// the record before it). Valid while the chain stays locked and unchanged.
struct chain_pos {
	kvf_off_t head;
	kvf_off_t link;
};
// for_write: the caller will write over the record found, whose length is
// then checked against its tailer even where the search's read did not
// reach it.
kvf_off_t find_with_value(kvf_context *db, KVF_DATA key, uint32_t hash, kvf_record *r, KVF_DATA *value,
                          chain_pos *pos = nullptr, bool for_write = false);
// The spans [start, end) that the headers of the first MAX records or
// free entries of a walk claim.
struct seen_spans {
	static constexpr int MAX = 32;
	kvf_off_t start[MAX], end[MAX];
	int n = 0;
	void add(kvf_off_t off, const kvf_record *r)
	{
		if (n < MAX) {
			start[n] = off;
			end[n++] = (kvf_off_t)((uint64_t)off + REC_SIZE + r->rec_len > UINT32_MAX
			                               ? UINT32_MAX
			                               : off + REC_SIZE + r->rec_len);
		}
	}
};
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
// from skip bytes past the header to the end of its data, read with its
// tailer, which must close the span: what is handed out of a record whose
// length is wrong could be another's. Malloced; NULL with the error set.
unsigned char *read_body_checked(kvf_context *db, kvf_off_t off, const kvf_record *r, kvf_off_t skip);
void increment_seqnum(kvf_context *db);
// kvf_do_delete with the link that points at the record (0: look for it).
int do_delete(kvf_context *db, kvf_off_t rec_ptr, kvf_record *rec, kvf_off_t link);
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
kvf_off_t allocate_from_freelist(kvf_context *db, kvf_off_t length, kvf_record *rec,
                                 const record_image *image = nullptr);

// transaction.cpp
int transaction_cancel_internal(kvf_context *db);
int recovery_area(kvf_context *db, const methods *m, kvf_off_t *off, kvf_record *rec);
bool transaction_active(const kvf_context *db);
const methods *saved_methods(const kvf_context *db);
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

// traverse.cpp
kvf_off_t next_lock(kvf_context *db, traverse_lock *tlock, kvf_record *rec);

} // namespace korvi::kvf
