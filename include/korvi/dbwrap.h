/* The database wrapper: one interface over every local key-value store. A
 * db_context is a table of operations filled by a back-end (a kvf file, an
 * in-memory tree, a read cache over another database); a db_record is one
 * record fetched and locked for update, and freeing it releases the lock.
 *
 * Records of databases with a lock-order level (1, 2, 3) may only be locked
 * in rising level order within a process; locking out of order is a
 * programming error that ends the process through smb_panic.
 *
 * Unless a comment says otherwise: nothing here takes ownership of a key,
 * value or buffer passed in; results hang on the memory context the caller
 * passes; no call throws or retries. Integers are stored as exactly 4 bytes,
 * little-endian; "bystring" keys include their terminating NUL.
 *
 * Threads: an object and everything made under it belong to one thread at a
 * time (README.md, "Threads"). */
#ifndef KORVI_DBWRAP_H
#define KORVI_DBWRAP_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <korvi/export.h>
#include <korvi/hpool.h>
#include <korvi/kvf.h>
#include <korvi/ntstatus.h>

KORVI_BEGIN_DECLS

struct db_context;
struct db_record;
struct loadparm_context;

/* Under C++ a fixed width, so that a level outside the table (a caller's
 * cast) is a defined value that the lock-order check can refuse. */
enum dbwrap_lock_order
#ifdef __cplusplus
        : int
#endif
{
	DBWRAP_LOCK_ORDER_NONE = 0,
	DBWRAP_LOCK_ORDER_1 = 1,
	DBWRAP_LOCK_ORDER_2 = 2,
	DBWRAP_LOCK_ORDER_3 = 3
};
#define DBWRAP_LOCK_ORDER_MAX DBWRAP_LOCK_ORDER_3

/* Wrapper flags of the open calls. */
#define DBWRAP_FLAG_NONE 0

typedef int (*dbwrap_traverse_fn)(struct db_record *rec, void *private_data);
/* The value is valid only during the call. */
typedef void (*dbwrap_parser_fn)(KVF_DATA key, KVF_DATA value, void *private_data);
typedef void (*dbwrap_stored_fn)(struct db_context *db, struct db_record *rec, void *private_data);
typedef NTSTATUS (*dbwrap_trans_action_fn)(struct db_context *db, void *private_data);
typedef bool (*dbwrap_marshall_fn)(KVF_DATA key, KVF_DATA value, void *private_data);

/* ---- records ---- */

/* The record's key and value (owned by the record; the value is the one read
 * when the record was locked). Never fail, never allocate. */
KORVI_EXPORT KVF_DATA dbwrap_record_get_key(const struct db_record *rec) KORVI_NOEXCEPT;
KORVI_EXPORT KVF_DATA dbwrap_record_get_value(const struct db_record *rec) KORVI_NOEXCEPT;
/* The database the record belongs to (borrowed). */
KORVI_EXPORT struct db_context *dbwrap_record_get_db(struct db_record *rec) KORVI_NOEXCEPT;
/* Stores (flag: 0 or a kvf store mode) or deletes through the record, then
 * runs the database's stored callback on success. The back-end's status;
 * never frees the record. */
KORVI_EXPORT NTSTATUS dbwrap_record_store(struct db_record *rec, KVF_DATA data, int flag) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS dbwrap_record_delete(struct db_record *rec) KORVI_NOEXCEPT;
/* Sets (or, with fn NULL, clears) the callback; data stays the caller's. */
KORVI_EXPORT void dbwrap_set_stored_callback(struct db_context *db, dbwrap_stored_fn fn, void *data) KORVI_NOEXCEPT;

/* ---- database calls ---- */

/* A record locked for update, owned by mem_ctx; freeing it unlocks. NULL
 * when the back-end fails or out of memory (nothing stays locked). The try
 * form never waits for another process's lock. The database freed first
 * unlocks it and gives its lock level back: its store and delete then fail
 * with NT_STATUS_INVALID_HANDLE and its database is NULL. */
KORVI_EXPORT struct db_record *dbwrap_fetch_locked(struct db_context *db, HPOOL_CTX *mem_ctx,
                                                   KVF_DATA key) KORVI_NOEXCEPT;
KORVI_EXPORT struct db_record *dbwrap_try_fetch_locked(struct db_context *db, HPOOL_CTX *mem_ctx,
                                                       KVF_DATA key) KORVI_NOEXCEPT;
/* A copy of the value under mem_ctx in *value ({NULL, 0} for an empty one).
 * NT_STATUS_NOT_FOUND for a missing key, NT_STATUS_NO_MEMORY, or the
 * back-end's status; *value untouched on failure. */
KORVI_EXPORT NTSTATUS dbwrap_fetch(struct db_context *db, HPOOL_CTX *mem_ctx, KVF_DATA key,
                                   KVF_DATA *value) KORVI_NOEXCEPT;
/* Whether the key exists; false on any failure. */
KORVI_EXPORT bool dbwrap_exists(struct db_context *db, KVF_DATA key) KORVI_NOEXCEPT;
/* Lock, store or delete, unlock. NT_STATUS_NO_MEMORY when the lock fails;
 * deleting a missing key gives the back-end's NT_STATUS_NOT_FOUND. */
KORVI_EXPORT NTSTATUS dbwrap_store(struct db_context *db, KVF_DATA key, KVF_DATA data, int flags) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS dbwrap_delete(struct db_context *db, KVF_DATA key) KORVI_NOEXCEPT;
/* Visits every record; the number visited in *count (when given).
 * NT_STATUS_INTERNAL_DB_CORRUPTION when the back-end's walk fails,
 * NT_STATUS_INVALID_PARAMETER without a function. */
KORVI_EXPORT NTSTATUS dbwrap_traverse(struct db_context *db, dbwrap_traverse_fn f, void *private_data,
                                      int *count) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS dbwrap_traverse_read(struct db_context *db, dbwrap_traverse_fn f, void *private_data,
                                           int *count) KORVI_NOEXCEPT;
/* Hands the stored value to parser (NULL: only tests existence) without
 * copying. NT_STATUS_NOT_FOUND for a missing key. */
KORVI_EXPORT NTSTATUS dbwrap_parse_record(struct db_context *db, KVF_DATA key, dbwrap_parser_fn parser,
                                          void *private_data) KORVI_NOEXCEPT;
/* 0 on success, -1 otherwise. */
KORVI_EXPORT int dbwrap_wipe(struct db_context *db) KORVI_NOEXCEPT;
KORVI_EXPORT int dbwrap_check(struct db_context *db) KORVI_NOEXCEPT;
/* The back-end's change sequence number. */
KORVI_EXPORT int dbwrap_get_seqnum(struct db_context *db) KORVI_NOEXCEPT;
/* 0 on success, -1 otherwise; a database that is not persistent refuses
 * transactions with -1. */
KORVI_EXPORT int dbwrap_transaction_start(struct db_context *db) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS dbwrap_transaction_start_nonblock(struct db_context *db) KORVI_NOEXCEPT;
KORVI_EXPORT int dbwrap_transaction_commit(struct db_context *db) KORVI_NOEXCEPT;
KORVI_EXPORT int dbwrap_transaction_cancel(struct db_context *db) KORVI_NOEXCEPT;
/* Writes the database's identity into id when idlen is enough; returns the
 * identity's length either way. */
KORVI_EXPORT size_t dbwrap_db_id(struct db_context *db, uint8_t *id, size_t idlen) KORVI_NOEXCEPT;
KORVI_EXPORT bool dbwrap_is_persistent(struct db_context *db) KORVI_NOEXCEPT;
/* Owned by the database. */
KORVI_EXPORT const char *dbwrap_name(struct db_context *db) KORVI_NOEXCEPT;

/* ---- typed and transactional helpers ---- */

/* NT_STATUS_INVALID_PARAMETER for a NULL output, the parse status for a
 * missing key, NT_STATUS_INTERNAL_DB_CORRUPTION for a value that is not 4
 * bytes; the output is untouched on failure. */
KORVI_EXPORT NTSTATUS dbwrap_fetch_int32(struct db_context *db, KVF_DATA key, int32_t *result) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS dbwrap_fetch_int32_bystring(struct db_context *db, const char *keystr,
                                                  int32_t *result) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS dbwrap_fetch_uint32_bystring(struct db_context *db, const char *keystr,
                                                   uint32_t *val) KORVI_NOEXCEPT;
/* A failed lock gives NT_STATUS_UNSUCCESSFUL (int32) or
 * NT_STATUS_INVALID_PARAMETER (uint32); else the store status. */
KORVI_EXPORT NTSTATUS dbwrap_store_int32_bystring(struct db_context *db, const char *keystr, int32_t v) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS dbwrap_store_uint32_bystring(struct db_context *db, const char *keystr,
                                                   uint32_t v) KORVI_NOEXCEPT;
/* Under the record's lock: adds change_val (wrapping) to the stored value,
 * or to *oldval when the key is missing; a stored value is also written to
 * *oldval. NT_STATUS_UNSUCCESSFUL when the lock fails or the stored value is
 * not 4 bytes (nothing stored then). */
KORVI_EXPORT NTSTATUS dbwrap_change_int32_atomic(struct db_context *db, KVF_DATA key, int32_t *oldval,
                                                 int32_t change_val) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS dbwrap_change_int32_atomic_bystring(struct db_context *db, const char *keystr, int32_t *oldval,
                                                          int32_t change_val) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS dbwrap_change_uint32_atomic_bystring(struct db_context *db, const char *keystr, uint32_t *oldval,
                                                           uint32_t change_val) KORVI_NOEXCEPT;
/* The same inside a transaction (dbwrap_trans_do). */
KORVI_EXPORT NTSTATUS dbwrap_trans_change_int32_atomic_bystring(struct db_context *db, const char *keystr,
                                                                int32_t *oldval, int32_t change_val) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS dbwrap_trans_change_uint32_atomic_bystring(struct db_context *db, const char *keystr,
                                                                 uint32_t *oldval, uint32_t change_val) KORVI_NOEXCEPT;
/* Store or delete inside a transaction; a failed lock gives
 * NT_STATUS_NO_MEMORY, a failed transaction NT_STATUS_INTERNAL_DB_CORRUPTION
 * (nothing stored then). */
KORVI_EXPORT NTSTATUS dbwrap_trans_store(struct db_context *db, KVF_DATA key, KVF_DATA dbuf, int flag) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS dbwrap_trans_delete(struct db_context *db, KVF_DATA key) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS dbwrap_trans_store_int32_bystring(struct db_context *db, const char *keystr,
                                                        int32_t v) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS dbwrap_trans_store_uint32_bystring(struct db_context *db, const char *keystr,
                                                         uint32_t v) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS dbwrap_trans_store_bystring(struct db_context *db, const char *keystr, KVF_DATA data,
                                                  int flags) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS dbwrap_trans_delete_bystring(struct db_context *db, const char *keystr) KORVI_NOEXCEPT;
/* A writable traversal inside a transaction. */
KORVI_EXPORT NTSTATUS dbwrap_trans_traverse(struct db_context *db, dbwrap_traverse_fn f,
                                            void *private_data) KORVI_NOEXCEPT;
/* dbwrap_delete where a missing key counts as success. */
KORVI_EXPORT NTSTATUS dbwrap_purge(struct db_context *db, KVF_DATA key) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS dbwrap_purge_bystring(struct db_context *db, const char *key) KORVI_NOEXCEPT;
/* String-key forms of store, fetch and delete (same results). */
KORVI_EXPORT NTSTATUS dbwrap_store_bystring(struct db_context *db, const char *key, KVF_DATA data,
                                            int flags) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS dbwrap_fetch_bystring(struct db_context *db, HPOOL_CTX *mem_ctx, const char *key,
                                            KVF_DATA *value) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS dbwrap_delete_bystring(struct db_context *db, const char *key) KORVI_NOEXCEPT;
/* The same with the key upper-cased first; NT_STATUS_NO_MEMORY when the
 * copy fails. */
KORVI_EXPORT NTSTATUS dbwrap_store_bystring_upper(struct db_context *db, const char *key, KVF_DATA data,
                                                  int flags) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS dbwrap_fetch_bystring_upper(struct db_context *db, HPOOL_CTX *mem_ctx, const char *key,
                                                  KVF_DATA *value) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS dbwrap_delete_bystring_upper(struct db_context *db, const char *key) KORVI_NOEXCEPT;
/* Runs action inside a transaction: committed when it succeeds, cancelled
 * (and its status returned) when it fails. A failed start or commit gives
 * NT_STATUS_INTERNAL_DB_CORRUPTION. */
KORVI_EXPORT NTSTATUS dbwrap_trans_do(struct db_context *db, dbwrap_trans_action_fn action,
                                      void *private_data) KORVI_NOEXCEPT;

/* The flat form of a whole database: per record, key length (8 bytes,
 * little-endian), key, value length (8 bytes), value. dbwrap_marshall writes
 * the records that fit into buf and returns the size the whole database
 * needs (so a call with bufsize 0 tells the size); 0 when the walk fails. */
KORVI_EXPORT size_t dbwrap_marshall(struct db_context *db, uint8_t *buf, size_t bufsize) KORVI_NOEXCEPT;
/* Calls fn for each pair until it returns false; NT_STATUS_INVALID_PARAMETER
 * for a malformed buffer (pairs before the fault were passed to fn). */
KORVI_EXPORT NTSTATUS dbwrap_parse_marshall_buf(const uint8_t *buf, size_t buflen, dbwrap_marshall_fn fn,
                                                void *private_data) KORVI_NOEXCEPT;
/* Stores every pair of a flat buffer into db; the parse status, else the
 * first lock (NT_STATUS_NO_MEMORY) or store failure. */
KORVI_EXPORT NTSTATUS dbwrap_unmarshall(struct db_context *db, const uint8_t *buf, size_t buflen) KORVI_NOEXCEPT;

/* ---- back-ends ---- */

/* A kvf file (shared with other handles of the process on the same name),
 * owned by mem_ctx; freeing it closes the handle. wrapper_flags is accepted
 * and not used. NULL with errno set on failure, nothing left open. */
KORVI_EXPORT struct db_context *db_open_kvf(HPOOL_CTX *mem_ctx, const char *name, int hash_size, int kvf_flags,
                                            int open_flags, mode_t mode, enum dbwrap_lock_order lock_order,
                                            uint64_t wrapper_flags) KORVI_NOEXCEPT;
/* db_open_kvf with the hash size ("kvf_hashsize" option of the file's base
 * name, when hash_size is 0) and flags ("use mmap") the configuration asks
 * for; lp_ctx may be NULL for no configuration. Same results. */
KORVI_EXPORT struct db_context *dbwrap_local_open(HPOOL_CTX *mem_ctx, struct loadparm_context *lp_ctx, const char *name,
                                                  int hash_size, int kvf_flags, int open_flags, mode_t mode,
                                                  enum dbwrap_lock_order lock_order,
                                                  uint64_t wrapper_flags) KORVI_NOEXCEPT;
/* An empty in-memory database under mem_ctx ("dbwrap rbt"); NULL when out
 * of memory. Not persistent, no locks, no lock order. */
KORVI_EXPORT struct db_context *db_open_rbt(HPOOL_CTX *mem_ctx) KORVI_NOEXCEPT;
/* A read cache over backing, which it takes over on success (freeing the
 * cache frees backing); reads are answered from memory while the backing
 * database's sequence number stays the same. NULL when out of memory, backing
 * then still the caller's. */
KORVI_EXPORT struct db_context *db_open_cache(HPOOL_CTX *mem_ctx, struct db_context *backing) KORVI_NOEXCEPT;

KORVI_END_DECLS

#endif
