/* kvf: the key-value database engine. One file holds a hash table of
 * records, a free list and a recovery area for transactions; several
 * processes share it through fcntl record locks on fixed offsets.
 *
 * Unless a comment says otherwise: functions returning int give 0 on success
 * and -1 on failure; nothing here takes ownership of a key or value passed
 * in; nothing here throws, aborts or memory-maps a file.
 *
 * Errors, the one channel to read: an open (kvf_open, kvf_open_ex,
 * kvf_open_log, kvf_wrap_open) that fails gives NULL and the reason in
 * errno, as there is no handle to ask. Every other call that fails (-1, an
 * offset of 0, kvf_null, as its comment says) leaves the reason in
 * kvf_error(kvf), set by that failure whatever it held before; kvf_errorstr
 * gives its text. errno after such a failure is whatever the last system
 * call left: the message logged names the system error, errno is no part of
 * the result. A call that succeeds may leave kvf_error as it was, so read it
 * only after a failure (kvf_fetch gives kvf_null for an absent key and for a
 * failure alike: KVF_ERR_NOEXIST tells the first).
 *
 * Other processes: any number may have the file open at once, for reading
 * and writing (O_RDWR), and work on it at the same time; each call takes the
 * locks it needs and waits for those of the others. A fetch, store or
 * delete locks the key's chain for its own duration; a transaction is seen
 * by the others whole, after its commit, never in part. A reader that needs
 * several records to agree takes kvf_lockall_read (or kvf_chainlock_read
 * for one key) around its reads. A read-only open (O_RDONLY) takes no locks
 * at all: it suits a file nobody writes meanwhile; to read while another
 * process writes, open O_RDWR and only read. A process killed inside a
 * commit leaves the file to the next opener, or the next call that locks,
 * which rolls the commit back. One process opens a file once (a second open
 * fails with EBUSY); a child made by fork calls kvf_reopen (or
 * kvf_reopen_all) before it uses a handle it inherited.
 *
 * Locks a caller holds: the order in which a program takes chain locks,
 * whole-database locks and the primitives' locks, and what it calls while
 * holding them, is its own. Within one process a lock never waits for
 * another of the same process. Against another process two holders may
 * each wait for what the other holds: the kernel refuses the wait that
 * closes such a cycle, and the call that made it fails with KVF_ERR_LOCK
 * (the locks held before it stay held). A store, append or delete outside
 * a transaction that cannot have the free-list lock (its caller holds it
 * for reading, or such a cycle) fails with KVF_ERR_LOCK before it writes.
 * A transaction is not ended (commit, prepare or cancel of its outermost
 * level) inside a traversal of the same handle, whose locks it would take
 * away: KVF_ERR_LOCK, the transaction left open for the caller to end
 * after the traversal.
 *
 * Failing disks: a read, write or flush of the file that fails makes the
 * call fail with KVF_ERR_IO; a failed write of new space when the file has
 * to grow (a full disk, an I/O error) with KVF_ERR_OOM, save the commit's
 * last step, growing the file for its new pages, which gives KVF_ERR_IO. A
 * file grows to 0xFFFFFFFC bytes at most (offsets are 32-bit): a store that
 * does not fit there fails with KVF_ERR_OOM and writes nothing (inside a
 * transaction, whose commit then fails), as does a commit whose recovery
 * area does not fit. An open that fails reading the file, or replaying a
 * commit cut short, gives NULL with errno EIO (ENOMEM when memory ran out).
 * Outside a transaction a store, append or delete whose write fails part
 * way (or the freeing of a dead record by kvf_purge_dead, kvf_do_delete or a
 * traversal) puts back what it had written, so the file holds what it held
 * before the call; a process killed in the middle of one (between its
 * writes, or while it puts them back) may leave space that neither a record
 * nor the free list owns, which kvf_check reports and kvf_repack gives
 * back. Within a transaction there is no such window: see the transactions
 * below.
 *
 * Damaged and hostile files: every write first checks the headers it
 * writes over and the spans they claim against what its own walk of the
 * chain and the free list has read, and each header a link led it to (a
 * chain's, the free list's, a neighbour's tailer, the recovery word) against
 * where spans begin as the walk of the records from their start finds them,
 * kvf_check's rule: a well-made record or free entry crafted inside the
 * value of another record, of any chain, fails with KVF_ERR_CORRUPT rather
 * than being written through, as does any other damaged file. The handle
 * makes that walk once, on the first write that needs it (one pass over the
 * file, about 30 ms for 150 MB of small records), and keeps 2 bytes of it
 * for every 4 KiB of the file; another process's changes never make a sound
 * file refused. Past a place where the walk finds no span (a damaged file,
 * which kvf_check refuses too) writes through the records there are refused
 * until kvf_repack rewrites the file.
 *
 * Threads: an object and everything made under it belong to one thread at a
 * time (README.md, "Threads"). */
#ifndef KORVI_KVF_H
#define KORVI_KVF_H

#include <signal.h>
#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <korvi/export.h>

KORVI_BEGIN_DECLS

/* A key or value passed by value. dsize bytes at dptr are read, which the
 * engine cannot check: that they are there is the caller's promise. A dptr
 * of NULL with a dsize above 0 is refused by every call that takes a key or
 * value (-1, kvf_null or 0 as the call's comment says, KVF_ERR_EINVAL)
 * before anything is read; the hash functions hash it as no bytes. */
typedef struct KVF_DATA {
	unsigned char *dptr;
	size_t dsize;
} KVF_DATA;

typedef uint32_t kvf_off_t;

/* Under C++ the codes have a fixed width, so a code from a newer library (or
 * a caller's cast) is a defined value. */
enum KVF_ERROR
#ifdef __cplusplus
        : int
#endif
{
	KVF_SUCCESS = 0,
	KVF_ERR_CORRUPT = 1,
	KVF_ERR_IO = 2,
	KVF_ERR_LOCK = 3,
	KVF_ERR_OOM = 4,
	KVF_ERR_EXISTS = 5,
	KVF_ERR_NOLOCK = 6,
	KVF_ERR_LOCK_TIMEOUT = 7,
	KVF_ERR_NOEXIST = 8,
	KVF_ERR_EINVAL = 9,
	KVF_ERR_RDONLY = 10,
	KVF_ERR_NESTING = 11
};

enum kvf_debug_level {
	KVF_DEBUG_FATAL = 0,
	KVF_DEBUG_ERROR,
	KVF_DEBUG_WARNING,
	KVF_DEBUG_TRACE
};

/* kvf flags, given to the open (kvf_open_ex); kvf_get_flags gives those in
 * force. */
/* None of the others. */
#define KVF_DEFAULT           0
/* The first process to open the file (none holds it open) wipes its
 * records; later openers keep them. Tracked by a read lock every such
 * opener holds on "<name>_AL" (the side file of every open, see
 * kvf_open_ex) while open. Ignored read-only. */
#define KVF_CLEAR_IF_FIRST    0x1
/* No file: the database lives in this process's memory and goes with the
 * close; the name is only a label. Takes the Jenkins hash. */
#define KVF_INTERNAL          0x2
/* Takes no locks at all: only for a file no other process writes meanwhile
 * (a read-only open sets it). */
#define KVF_NOLOCK            0x4
/* Files are never memory-mapped; the open sets it whether given or not. */
#define KVF_NOMMAP            0x8
/* The same bit as KVF_BYTE_SWAPPED. */
#define KVF_CONVERT           0x10
/* A file created by this open has its words in the byte order opposite the
 * host's; an existing file keeps its own order, and the open sets or clears
 * the flag to say which it has. */
#define KVF_BYTE_SWAPPED      0x10
/* Set by the open when the file's words are big-endian; given, it chooses
 * nothing (KVF_BYTE_SWAPPED does). */
#define KVF_BIG_ENDIAN_FILE   0x20
/* Commits write without flushing the file to the disk (faster; a crash of
 * the machine may then lose or tear a commit, or leave a file that fails
 * kvf_check or does not open at all, EIO: see the transactions below).
 * The environment variable KVF_NO_FSYNC sets it for every open. */
#define KVF_SKIP_SYNC         0x40
/* Every store, append, delete and wipe counts the sequence number in the
 * header up (kvf_get_seqnum), a store of the same value too; without it
 * the number stays. */
#define KVF_KEEP_SEQUENCE     0x80
/* A delete leaves the record dead in its chain, up to 5 a chain (they are
 * freed when a sixth comes, or when a store of that chain needs space),
 * for stores that fit in one to take again; without it a delete frees the
 * space at once. */
#define KVF_KEEP_DEAD         0x100
/* kvf_transaction_start inside a transaction nests: the outermost commit
 * ends it. The default. */
#define KVF_ALLOW_NESTING     0x200
/* kvf_transaction_start inside a transaction fails (KVF_ERR_NESTING); not
 * together with KVF_ALLOW_NESTING. */
#define KVF_DISALLOW_NESTING  0x400
/* A file created by this open uses the Jenkins hash and is marked so in its
 * header; an existing file keeps the hash it was made with. */
#define KVF_INCOMPATIBLE_HASH 0x800
/* Locking through process-shared mutexes, which this library does not
 * have: an open asking for it fails (ENOSYS, or EINVAL for flags that
 * exclude it anyway). */
#define KVF_MUTEX_LOCKING     0x1000

/* store modes */
#define KVF_STORE_REPLACE 1
#define KVF_STORE_INSERT  2
#define KVF_STORE_MODIFY  3

struct kvf_context;
typedef struct kvf_context KVF_CONTEXT;

typedef void (*kvf_log_func)(struct kvf_context *, enum kvf_debug_level, const char *, ...) KORVI_PRINTF(3, 4);
struct kvf_logging_context {
	kvf_log_func log_fn;
	void *log_private;
};
typedef unsigned int (*kvf_hash_func)(KVF_DATA *key);
typedef int (*kvf_traverse_func)(struct kvf_context *, KVF_DATA, KVF_DATA, void *);
typedef int (*kvf_parser_func)(KVF_DATA key, KVF_DATA data, void *private_data);
typedef int (*kvf_check_func)(KVF_DATA key, KVF_DATA data, void *private_data);
typedef void (*kvf_rescue_func)(KVF_DATA key, KVF_DATA data, void *private_data);

/* The 24-byte record header, in host order. */
struct kvf_record {
	kvf_off_t next;
	kvf_off_t rec_len;
	kvf_off_t key_len;
	kvf_off_t data_len;
	kvf_off_t full_hash;
	uint32_t magic;
};
/* An I/O method table (normal or a transaction's); opaque to callers. */
struct kvf_methods;

/* {NULL, 0}: "no value". */
KORVI_EXPORT extern const KVF_DATA kvf_null;

/* Format. Pure functions: never fail. */
KORVI_EXPORT unsigned int kvf_old_hash(KVF_DATA *key) KORVI_NOEXCEPT;
KORVI_EXPORT unsigned int kvf_jenkins_hash(KVF_DATA *key) KORVI_NOEXCEPT;
/* Writes the two header hashes of the database's hash and byte order. */
KORVI_EXPORT void kvf_header_hash(struct kvf_context *kvf, uint32_t *magic1_hash, uint32_t *magic2_hash) KORVI_NOEXCEPT;
/* Byte-reverses the size/4 words of buf in place. */
KORVI_EXPORT void *kvf_convert(void *buf, uint32_t size) KORVI_NOEXCEPT;

/* Open and close. The context is the caller's until kvf_close (which frees
 * it whatever it returns); null with errno set on failure, never a partly
 * opened database. kvf_flags are the KVF_ flags below; a bit none of them
 * names fails with EINVAL.
 *
 * Every open of a file, KVF_DEFAULT too, also creates (or opens) the side
 * file "<name>_AL" beside it, with the database's mode (0600 for a mode of
 * 0): the locks that order the openers (the open, active and transaction
 * locks) are taken on it, not on the database file. A read-only open only
 * uses it when it exists; a KVF_INTERNAL database has none. Nothing
 * removes it, not even kvf_close: it holds no records, and a program that
 * deletes a database deletes "<name>_AL" with it, while no process has the
 * database open.
 *
 * hash_size is the number of hash chains, fixed when the file is created
 * (an existing file keeps its own; 0 gives the default, 131). Every fetch,
 * store and delete walks its key's chain, reading each record it passes, so
 * the default suits a few hundred records; beyond that chains grow long and
 * every call pays for them: two processes storing 50,000 records each took
 * 51.7 s with the default and 2.1 s with 100,003 chains. Choose a prime near
 * the number of records the file will hold (a chain of one or two records);
 * each chain costs four bytes of the file (100,003 chains: 400 KB), which a
 * traversal of the whole database reads. kvf_open_log, given 0, takes the
 * size from the option kvf_hashsize:<base name of the file> when the
 * configuration sets one. */
KORVI_EXPORT struct kvf_context *kvf_open_ex(const char *name, int hash_size, int kvf_flags, int open_flags,
                                             mode_t mode, const struct kvf_logging_context *log_ctx,
                                             kvf_hash_func hash_fn) KORVI_NOEXCEPT;
/* kvf_open_ex without logging context and hash function; same ownership. */
KORVI_EXPORT struct kvf_context *kvf_open(const char *name, int hash_size, int kvf_flags, int open_flags,
                                          mode_t mode) KORVI_NOEXCEPT;
/* 0 or the failing close() result; the context is freed in every case. An
 * open transaction is cancelled, every nested level of it. */
KORVI_CHECK_TEARDOWN KORVI_EXPORT int kvf_close(struct kvf_context *kvf) KORVI_NOEXCEPT;
/* After fork: -1 means the database was closed and freed. */
KORVI_EXPORT int kvf_reopen(struct kvf_context *kvf) KORVI_NOEXCEPT;
/* -1 at the first database that fails (that one is closed). */
KORVI_EXPORT int kvf_reopen_all(int parent_longlived) KORVI_NOEXCEPT;
KORVI_EXPORT enum KVF_ERROR kvf_error(struct kvf_context *kvf) KORVI_NOEXCEPT;
/* A static text, never null. */
KORVI_EXPORT const char *kvf_errorstr(struct kvf_context *kvf) KORVI_NOEXCEPT;
KORVI_EXPORT void kvf_set_logging_function(struct kvf_context *kvf,
                                           const struct kvf_logging_context *log_ctx) KORVI_NOEXCEPT;
/* Borrowed pointers, owned by whoever installed the logging context. */
KORVI_EXPORT void *kvf_get_logging_private(struct kvf_context *kvf) KORVI_NOEXCEPT;
KORVI_EXPORT kvf_log_func kvf_log_fn(struct kvf_context *kvf) KORVI_NOEXCEPT;
/* Field readers; the name is owned by the context. */
KORVI_EXPORT const char *kvf_name(struct kvf_context *kvf) KORVI_NOEXCEPT;
KORVI_EXPORT int kvf_fd(struct kvf_context *kvf) KORVI_NOEXCEPT;
KORVI_EXPORT int kvf_hash_size(struct kvf_context *kvf) KORVI_NOEXCEPT;
KORVI_EXPORT size_t kvf_map_size(struct kvf_context *kvf) KORVI_NOEXCEPT;
KORVI_EXPORT int kvf_get_flags(struct kvf_context *kvf) KORVI_NOEXCEPT;
KORVI_EXPORT void kvf_set_max_dead(struct kvf_context *kvf, int max_dead) KORVI_NOEXCEPT;
/* Flags that may change on an open database: KVF_NOLOCK, KVF_SKIP_SYNC,
 * KVF_KEEP_SEQUENCE, KVF_ALLOW_NESTING and KVF_DISALLOW_NESTING. Those that
 * only mean something at open (KVF_INTERNAL, KVF_CLEAR_IF_FIRST, KVF_NOMMAP,
 * KVF_BYTE_SWAPPED, KVF_BIG_ENDIAN_FILE, KVF_KEEP_DEAD,
 * KVF_INCOMPATIBLE_HASH, KVF_MUTEX_LOCKING) and bits no flag names are
 * refused: KVF_ERR_EINVAL, and no flag changes. */
KORVI_EXPORT void kvf_add_flags(struct kvf_context *kvf, unsigned flag) KORVI_NOEXCEPT;
KORVI_EXPORT void kvf_remove_flags(struct kvf_context *kvf, unsigned flag) KORVI_NOEXCEPT;
KORVI_EXPORT void kvf_enable_seqnum(struct kvf_context *kvf) KORVI_NOEXCEPT;
/* Creates or opens "<name>_AL" with the database's mode and close-on-exec. */
KORVI_EXPORT int os2_crtActiveLock(struct kvf_context *kvf, const char *name, const char *caller) KORVI_NOEXCEPT;

/* Locking primitives (0 / -1). What an open transaction, or a traversal,
 * parser or check whose callback is running, holds for itself is not the
 * caller's to release: an unlock that would take one of those counts fails
 * with KVF_ERR_LOCK and takes nothing, and kvf_release_transaction_locks
 * leaves them. */
KORVI_EXPORT int kvf_brlock(struct kvf_context *kvf, int rw_type, kvf_off_t offset, size_t len,
                            int flags) KORVI_NOEXCEPT;
KORVI_EXPORT int kvf_brunlock(struct kvf_context *kvf, int rw_type, kvf_off_t offset, size_t len) KORVI_NOEXCEPT;
KORVI_EXPORT int kvf_nest_lock(struct kvf_context *kvf, uint32_t offset, int ltype, int flags) KORVI_NOEXCEPT;
KORVI_EXPORT int kvf_nest_unlock(struct kvf_context *kvf, uint32_t offset, int ltype, bool mark_lock) KORVI_NOEXCEPT;
KORVI_EXPORT int kvf_lock(struct kvf_context *kvf, int list, int ltype) KORVI_NOEXCEPT;
KORVI_EXPORT int kvf_lock_nonblock(struct kvf_context *kvf, int list, int ltype) KORVI_NOEXCEPT;
KORVI_EXPORT int kvf_unlock(struct kvf_context *kvf, int list, int ltype) KORVI_NOEXCEPT;
KORVI_EXPORT int kvf_transaction_lock(struct kvf_context *kvf, int ltype, int flags) KORVI_NOEXCEPT;
KORVI_EXPORT int kvf_transaction_unlock(struct kvf_context *kvf, int ltype) KORVI_NOEXCEPT;
KORVI_EXPORT int kvf_allrecord_lock(struct kvf_context *kvf, int ltype, int flags, bool upgradable) KORVI_NOEXCEPT;
KORVI_EXPORT int kvf_allrecord_unlock(struct kvf_context *kvf, int ltype, bool mark_lock) KORVI_NOEXCEPT;
KORVI_EXPORT int kvf_allrecord_upgrade(struct kvf_context *kvf) KORVI_NOEXCEPT;
KORVI_EXPORT bool kvf_have_extra_locks(struct kvf_context *kvf) KORVI_NOEXCEPT;
KORVI_EXPORT void kvf_release_transaction_locks(struct kvf_context *kvf) KORVI_NOEXCEPT;
/* The int stays the caller's; a non-zero value makes an interrupted wait give up. */
KORVI_EXPORT void kvf_setalarm_sigptr(struct kvf_context *kvf, volatile sig_atomic_t *sigptr) KORVI_NOEXCEPT;

/* lock flags of the primitives */
#define KVF_LOCK_NOWAIT    0
#define KVF_LOCK_WAIT      1
#define KVF_LOCK_PROBE     2
#define KVF_LOCK_MARK_ONLY 4

/* Whole-database locks over every hash chain: write (lockall) or read (_read); the _nonblock forms fail at once when
 * another holder has it; mark and unmark count the lock as held, or no longer held, without taking or releasing it
 * (for a lock its holder took by other means). Nesting counts: the last unlock releases. */
KORVI_EXPORT int kvf_lockall(struct kvf_context *kvf) KORVI_NOEXCEPT;
KORVI_EXPORT int kvf_lockall_nonblock(struct kvf_context *kvf) KORVI_NOEXCEPT;
KORVI_EXPORT int kvf_unlockall(struct kvf_context *kvf) KORVI_NOEXCEPT;
KORVI_EXPORT int kvf_lockall_read(struct kvf_context *kvf) KORVI_NOEXCEPT;
KORVI_EXPORT int kvf_lockall_read_nonblock(struct kvf_context *kvf) KORVI_NOEXCEPT;
KORVI_EXPORT int kvf_unlockall_read(struct kvf_context *kvf) KORVI_NOEXCEPT;
KORVI_EXPORT int kvf_lockall_mark(struct kvf_context *kvf) KORVI_NOEXCEPT;
KORVI_EXPORT int kvf_lockall_unmark(struct kvf_context *kvf) KORVI_NOEXCEPT;
/* The same forms for the hash chain key falls in, which every store, fetch and delete of that key takes. */
KORVI_EXPORT int kvf_chainlock(struct kvf_context *kvf, KVF_DATA key) KORVI_NOEXCEPT;
KORVI_EXPORT int kvf_chainlock_nonblock(struct kvf_context *kvf, KVF_DATA key) KORVI_NOEXCEPT;
KORVI_EXPORT int kvf_chainunlock(struct kvf_context *kvf, KVF_DATA key) KORVI_NOEXCEPT;
KORVI_EXPORT int kvf_chainlock_read(struct kvf_context *kvf, KVF_DATA key) KORVI_NOEXCEPT;
KORVI_EXPORT int kvf_chainlock_read_nonblock(struct kvf_context *kvf, KVF_DATA key) KORVI_NOEXCEPT;
KORVI_EXPORT int kvf_chainunlock_read(struct kvf_context *kvf, KVF_DATA key) KORVI_NOEXCEPT;
KORVI_EXPORT int kvf_chainlock_mark(struct kvf_context *kvf, KVF_DATA key) KORVI_NOEXCEPT;
KORVI_EXPORT int kvf_chainlock_unmark(struct kvf_context *kvf, KVF_DATA key) KORVI_NOEXCEPT;
/* Mark and unmark the transaction lock, as kvf_lockall_mark does the whole-database lock. */
KORVI_EXPORT int kvf_transaction_write_lock_mark(struct kvf_context *kvf) KORVI_NOEXCEPT;
KORVI_EXPORT int kvf_transaction_write_lock_unmark(struct kvf_context *kvf) KORVI_NOEXCEPT;
/* Record locks for traverses: lock takes a read lock on the record at off (nothing under a whole-database lock or
 * for off 0); unlock drops it with the last traverse on it; write_lock takes a write lock without waiting, and fails
 * when a traverse of this handle is on the record or the whole database is read-locked; write_unlock drops it. */
KORVI_EXPORT int kvf_lock_record(struct kvf_context *kvf, kvf_off_t off) KORVI_NOEXCEPT;
KORVI_EXPORT int kvf_unlock_record(struct kvf_context *kvf, kvf_off_t off) KORVI_NOEXCEPT;
KORVI_EXPORT int kvf_write_lock_record(struct kvf_context *kvf, kvf_off_t off) KORVI_NOEXCEPT;
KORVI_EXPORT int kvf_write_unlock_record(struct kvf_context *kvf, kvf_off_t off) KORVI_NOEXCEPT;

/* Process-shared mutexes are not available: these report so. */
KORVI_EXPORT size_t kvf_mutex_size(struct kvf_context *kvf) KORVI_NOEXCEPT;
KORVI_EXPORT bool kvf_have_mutexes(struct kvf_context *kvf) KORVI_NOEXCEPT;
KORVI_EXPORT int kvf_mutex_allrecord_lock(struct kvf_context *kvf, int ltype, int flags) KORVI_NOEXCEPT;
KORVI_EXPORT int kvf_mutex_allrecord_unlock(struct kvf_context *kvf) KORVI_NOEXCEPT;
KORVI_EXPORT int kvf_mutex_allrecord_upgrade(struct kvf_context *kvf) KORVI_NOEXCEPT;
KORVI_EXPORT void kvf_mutex_allrecord_downgrade(struct kvf_context *kvf) KORVI_NOEXCEPT;
KORVI_EXPORT int kvf_mutex_mmap(struct kvf_context *kvf) KORVI_NOEXCEPT;
KORVI_EXPORT int kvf_mutex_munmap(struct kvf_context *kvf) KORVI_NOEXCEPT;
KORVI_EXPORT int kvf_mutex_init(struct kvf_context *kvf) KORVI_NOEXCEPT;
KORVI_EXPORT bool kvf_runtime_check_for_robust_mutexes(void) KORVI_NOEXCEPT;

/* Records. kvf_fetch's dptr is malloc()ed, the caller frees it; kvf_null
 * when absent or on error. */
KORVI_EXPORT KVF_DATA kvf_fetch(struct kvf_context *kvf, KVF_DATA key) KORVI_NOEXCEPT;
/* The parser's result; -1 (error 8) when absent. The data passed to the
 * parser is valid only during the call. */
KORVI_EXPORT int kvf_parse_record(struct kvf_context *kvf, KVF_DATA key, kvf_parser_func parser,
                                  void *private_data) KORVI_NOEXCEPT;
/* 1 / 0; never fails loudly. */
KORVI_EXPORT int kvf_exists(struct kvf_context *kvf, KVF_DATA key) KORVI_NOEXCEPT;
KORVI_EXPORT int kvf_store(struct kvf_context *kvf, KVF_DATA key, KVF_DATA dbuf, int flag) KORVI_NOEXCEPT;
KORVI_EXPORT int kvf_append(struct kvf_context *kvf, KVF_DATA key, KVF_DATA new_dbuf) KORVI_NOEXCEPT;
KORVI_EXPORT int kvf_delete(struct kvf_context *kvf, KVF_DATA key) KORVI_NOEXCEPT;
/* Offset or 0; the chain stays locked only when found. */
KORVI_EXPORT kvf_off_t kvf_find_lock_hash(struct kvf_context *kvf, KVF_DATA key, uint32_t hash, int locktype,
                                          struct kvf_record *rec) KORVI_NOEXCEPT;
KORVI_EXPORT int kvf_do_delete(struct kvf_context *kvf, kvf_off_t rec_ptr, struct kvf_record *rec) KORVI_NOEXCEPT;
KORVI_EXPORT int kvf_purge_dead(struct kvf_context *kvf, uint32_t hash) KORVI_NOEXCEPT;
KORVI_EXPORT kvf_off_t kvf_find_dead(struct kvf_context *kvf, uint32_t hash, struct kvf_record *r, kvf_off_t length,
                                     kvf_off_t *p_last_ptr) KORVI_NOEXCEPT;
KORVI_EXPORT int kvf_get_seqnum(struct kvf_context *kvf) KORVI_NOEXCEPT;
KORVI_EXPORT void kvf_increment_seqnum_nonblock(struct kvf_context *kvf) KORVI_NOEXCEPT;
/* Deletes every record. Outside a transaction it is a transaction of its
 * own, atomic and, once it returns 0, durable as a commit is; inside one it
 * is part of it. Under the caller's kvf_lockall, which no transaction may
 * start under, it writes the file directly: other processes see it whole, a
 * crash may leave part of it. Under a chain lock or kvf_lockall_read the
 * caller holds, its first step, the all-record write lock, is refused: it
 * returns -1 with KVF_ERR_LOCK and writes nothing. */
KORVI_EXPORT int kvf_wipe_all(struct kvf_context *kvf) KORVI_NOEXCEPT;
/* Rewrites every live record end to end inside one transaction (nested in
 * the caller's under KVF_ALLOW_NESTING, else refused inside one with
 * KVF_ERR_NESTING), so that dead space, space a killed process lost and the
 * free list's fragments become one free entry; a power cut or a failure
 * leaves the records as they were, as for any transaction. It holds about
 * the rewritten records' size in memory (the transaction's pages of them,
 * plus a copy of any record the caller's transaction changed before it),
 * and its commit needs a recovery area of about that size in the file: the
 * old one when large enough, else at the end, which the file grows by.
 * Before it rewrites anything it refuses a result that cannot fit, with
 * KVF_ERR_OOM and the file as it was: a recovery area past the file's
 * 32-bit end or larger than the disk's free space, or pages beyond the
 * process's memory limits or the memory the system has available. On an
 * internal database: -1, KVF_ERR_EINVAL. */
KORVI_EXPORT int kvf_repack(struct kvf_context *kvf) KORVI_NOEXCEPT;

/* Transactions. Inside one, changes collect in memory and reach the file
 * at the commit, together; other processes see them whole or not at all.
 * Unless KVF_SKIP_SYNC, the commit flushes four times: the old bytes it is
 * about to overwrite (kept in the file's recovery area), the mark that makes
 * them count, the new ones, and the mark cleared. A commit that has to make
 * room for the recovery area (its first, or one whose old bytes outgrow the
 * area) flushes up to four times more before the old bytes go in: the old
 * area emptied, the growth, the pointer to the new area, the new room's
 * header.
 *
 * A commit that returns 0 is in the file for every process and durable: it
 * survives the death of any process and a power cut or crash of the machine
 * (as far as the disk keeps what a flush reports written). A power cut
 * during a commit leaves the records as they were before it or after it,
 * never a part. With KVF_SKIP_SYNC a commit survives the death of a process
 * but not of the machine: a power cut or crash may then lose or tear a
 * commit, and may as well leave a file that fails kvf_check or that no
 * longer opens (EIO), the disk having kept some of the commit's writes
 * without those they depend on. A cancelled transaction (also one
 * prepared) leaves the file as before it, after a flush of the cleared mark.
 *
 * What a transaction costs follows what it changes: the pages it reads and
 * writes, their old bytes in the recovery area, four flushes. What still
 * grows with the file: a transaction whose records do not fit the free
 * space grows the file by at least a quarter of its size (a tenth past
 * 100 MiB) and its commit writes that growth as filler; a commit that has
 * to make room for a larger recovery area makes it as large (a tenth of a
 * file of 1 GiB is 100 MiB of filler written once, the later commits
 * reusing the area);
 * after a commit that grew the file, a walk of the free list decides
 * whether to repack. A handle that has run a transaction keeps address
 * space of 48 bytes for every page a 32-bit offset reaches (48 MiB with
 * 4 KiB pages) for its page bookkeeping, memory behind it only where a
 * transaction touched pages, given back after one that touched more than
 * 256.
 *
 * A commit that returns -1 has ended the transaction (kvf_transaction_cancel
 * then has nothing to cancel: -1, KVF_ERR_EINVAL); the handle can be used at
 * once. None of the transaction's changes is in the file: where its new
 * bytes had reached the file, the commit has put the old ones back, and the
 * file holds the records it held before the transaction. Should writing
 * the old bytes back fail too (the disk still failing), they stay in the
 * recovery area, and the next call of any process that locks the file
 * (every fetch, store, delete and transaction does) or opens it writes them
 * back before it reads anything: no process sees the failed transaction's
 * changes. The error: KVF_ERR_IO or KVF_ERR_OOM for a failing disk, as for
 * any call (above); when a call inside the transaction had failed, that
 * failure's own code (KVF_ERR_OOM for a store that did not fit, the
 * first such failure's when there were several), or KVF_ERR_IO where a
 * nested level was cancelled; KVF_ERR_LOCK when the commit's locks could
 * not be had. */
KORVI_EXPORT int kvf_transaction_start(struct kvf_context *kvf) KORVI_NOEXCEPT;
KORVI_EXPORT int kvf_transaction_start_nonblock(struct kvf_context *kvf) KORVI_NOEXCEPT;
KORVI_EXPORT int kvf_transaction_prepare_commit(struct kvf_context *kvf) KORVI_NOEXCEPT;
KORVI_EXPORT int kvf_transaction_commit(struct kvf_context *kvf) KORVI_NOEXCEPT;
KORVI_EXPORT int kvf_transaction_cancel(struct kvf_context *kvf) KORVI_NOEXCEPT;
KORVI_EXPORT int kvf_transaction_recover(struct kvf_context *kvf) KORVI_NOEXCEPT;
KORVI_EXPORT bool kvf_needs_recovery(struct kvf_context *kvf) KORVI_NOEXCEPT;
/* methods null: the database's current table. */
KORVI_EXPORT int kvf_recovery_area(struct kvf_context *kvf, const struct kvf_methods *methods,
                                   kvf_off_t *recovery_offset, struct kvf_record *rec) KORVI_NOEXCEPT;

/* Traversal: the number of records visited or -1. */
KORVI_EXPORT int kvf_traverse(struct kvf_context *kvf, kvf_traverse_func fn, void *private_data) KORVI_NOEXCEPT;
KORVI_EXPORT int kvf_traverse_read(struct kvf_context *kvf, kvf_traverse_func fn, void *private_data) KORVI_NOEXCEPT;
/* Key copies are malloc()ed, the caller frees dptr; kvf_null at the end or on error. */
KORVI_EXPORT KVF_DATA kvf_firstkey(struct kvf_context *kvf) KORVI_NOEXCEPT;
KORVI_EXPORT KVF_DATA kvf_nextkey(struct kvf_context *kvf, KVF_DATA oldkey) KORVI_NOEXCEPT;

/* Utilities. kvf_pack returns the bytes needed (it never fails); kvf_unpack
 * the bytes consumed or -1 (heap copies of earlier P and B items stay the
 * caller's to free). A negative bufsize, or a null buf, is a buffer of no
 * bytes. */
KORVI_EXPORT size_t kvf_pack(uint8_t *buf, int bufsize, const char *fmt, ...) KORVI_NOEXCEPT;
KORVI_EXPORT size_t kvf_pack_va(uint8_t *buf, int bufsize, const char *fmt, va_list ap) KORVI_NOEXCEPT;
/* mem_ctx null: *buf is malloc()ed, else an hpool chunk under mem_ctx;
 * false with *buf null when the buffer cannot grow. */
KORVI_EXPORT bool kvf_pack_append(void *mem_ctx, uint8_t **buf, size_t *len, const char *fmt, ...) KORVI_NOEXCEPT;
KORVI_EXPORT int kvf_unpack(const uint8_t *buf, int bufsize, const char *fmt, ...) KORVI_NOEXCEPT;
/* Each runs in its own transaction and leaves none open. Inside a
 * transaction, theirs is a nested level of it: when that level fails (a
 * nested level before it was cancelled: KVF_ERR_IO), the caller's
 * transaction stays open, spoilt, for the caller to end. */
KORVI_EXPORT int kvf_trans_store(struct kvf_context *kvf, KVF_DATA key, KVF_DATA dbuf, int flag) KORVI_NOEXCEPT;
KORVI_EXPORT int kvf_trans_store_bystring(struct kvf_context *kvf, const char *keystr, KVF_DATA data,
                                          int flags) KORVI_NOEXCEPT;
KORVI_EXPORT int kvf_trans_delete(struct kvf_context *kvf, KVF_DATA key) KORVI_NOEXCEPT;
/* Write (read) chain locks with a time-out in seconds, 0 = no limit. */
KORVI_EXPORT int kvf_chainlock_with_timeout(struct kvf_context *kvf, KVF_DATA key, unsigned int timeout) KORVI_NOEXCEPT;
KORVI_EXPORT int kvf_lock_bystring_with_timeout(struct kvf_context *kvf, const char *keyval,
                                                int timeout) KORVI_NOEXCEPT;
KORVI_EXPORT int kvf_read_lock_bystring_with_timeout(struct kvf_context *kvf, const char *keyval,
                                                     unsigned int timeout) KORVI_NOEXCEPT;
/* kvf_open_ex logging through the debug system; same ownership as kvf_open. */
KORVI_EXPORT struct kvf_context *kvf_open_log(const char *name, int hash_size, int kvf_flags, int open_flags,
                                              mode_t mode) KORVI_NOEXCEPT;
KORVI_EXPORT int kvf_data_cmp(KVF_DATA t1, KVF_DATA t2) KORVI_NOEXCEPT;
/* An hpool string under mem_ctx; null when out of memory. */
KORVI_EXPORT char *kvf_data_string(void *mem_ctx, KVF_DATA d) KORVI_NOEXCEPT;

struct kvf_wrap {
	struct kvf_context *kvf;
};
/* An hpool handle under mem_ctx; freeing it is the close (the database
 * closes with its last handle). Null with errno set on failure. */
KORVI_EXPORT struct kvf_wrap *kvf_wrap_open(void *mem_ctx, const char *name, int hash_size, int kvf_flags,
                                            int open_flags, mode_t mode) KORVI_NOEXCEPT;

/* I/O layer. */
KORVI_EXPORT void kvf_io_init(struct kvf_context *kvf) KORVI_NOEXCEPT;
KORVI_EXPORT int kvf_ofs_read(struct kvf_context *kvf, kvf_off_t offset, kvf_off_t *d) KORVI_NOEXCEPT;
KORVI_EXPORT int kvf_ofs_write(struct kvf_context *kvf, kvf_off_t offset, kvf_off_t *d) KORVI_NOEXCEPT;
KORVI_EXPORT int kvf_rec_read(struct kvf_context *kvf, kvf_off_t offset, struct kvf_record *rec) KORVI_NOEXCEPT;
KORVI_EXPORT int kvf_rec_write(struct kvf_context *kvf, kvf_off_t offset, struct kvf_record *rec) KORVI_NOEXCEPT;
/* malloc()ed, the caller frees it; null (error 4 or the read's error). */
KORVI_EXPORT unsigned char *kvf_alloc_read(struct kvf_context *kvf, kvf_off_t offset, kvf_off_t len) KORVI_NOEXCEPT;
KORVI_EXPORT int kvf_parse_data(struct kvf_context *kvf, KVF_DATA key, kvf_off_t offset, kvf_off_t len,
                                kvf_parser_func parser, void *private_data) KORVI_NOEXCEPT;
KORVI_EXPORT bool kvf_write_all(int fd, const void *buf, size_t count) KORVI_NOEXCEPT;
KORVI_EXPORT bool kvf_add_off_t(kvf_off_t a, kvf_off_t b, kvf_off_t *pret) KORVI_NOEXCEPT;
KORVI_EXPORT int kvf_mmap(struct kvf_context *kvf) KORVI_NOEXCEPT;
KORVI_EXPORT int kvf_munmap(struct kvf_context *kvf) KORVI_NOEXCEPT;
KORVI_EXPORT int kvf_expand(struct kvf_context *kvf, kvf_off_t size) KORVI_NOEXCEPT;
/* The bytes to grow a file of map_size by to make room for size more: by
 * the growth rule, rounded up to a multiple of page_size. 0 with errno
 * EINVAL when page_size is not positive. */
KORVI_EXPORT kvf_off_t kvf_expand_adjust(kvf_off_t map_size, kvf_off_t size, int page_size) KORVI_NOEXCEPT;

/* Free list. */
KORVI_EXPORT kvf_off_t kvf_allocate(struct kvf_context *kvf, int hash, kvf_off_t length,
                                    struct kvf_record *rec) KORVI_NOEXCEPT;
KORVI_EXPORT int kvf_free(struct kvf_context *kvf, kvf_off_t offset, struct kvf_record *rec) KORVI_NOEXCEPT;
KORVI_EXPORT int kvf_rec_free_read(struct kvf_context *kvf, kvf_off_t off, struct kvf_record *rec) KORVI_NOEXCEPT;
KORVI_EXPORT int kvf_freelist_size(struct kvf_context *kvf) KORVI_NOEXCEPT;
KORVI_EXPORT int kvf_validate_freelist(struct kvf_context *kvf, int *pnum_entries) KORVI_NOEXCEPT;

/* Check, rescue, diagnostics: never change the file. */
KORVI_EXPORT int kvf_check(struct kvf_context *kvf, kvf_check_func check, void *private_data) KORVI_NOEXCEPT;
KORVI_EXPORT int kvf_rescue(struct kvf_context *kvf, kvf_rescue_func walk, void *private_data) KORVI_NOEXCEPT;
KORVI_EXPORT int kvf_dump_all(struct kvf_context *kvf) KORVI_NOEXCEPT;
KORVI_EXPORT int kvf_printfreelist(struct kvf_context *kvf) KORVI_NOEXCEPT;
/* malloc()ed text, the caller frees it; null on failure. */
KORVI_EXPORT char *kvf_summary(struct kvf_context *kvf) KORVI_NOEXCEPT;
KORVI_EXPORT size_t kvf_dead_space(struct kvf_context *kvf, kvf_off_t off) KORVI_NOEXCEPT;

KORVI_END_DECLS

#endif
