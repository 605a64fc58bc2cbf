// The operation table behind the dbwrap_* calls and the locked record. A
// back-end fills the slots it has; the wrapper's fall-backs cover the slots
// left NULL (try_fetch_locked, transaction_start_nonblock, exists, wipe,
// check). Other areas that add a back-end (the clustered one, record
// watching) include this header.
#pragma once

#include <korvi/dbwrap.h>

struct db_context {
	struct db_record *(*fetch_locked)(struct db_context *db, HPOOL_CTX *mem_ctx, KVF_DATA key);
	struct db_record *(*try_fetch_locked)(struct db_context *db, HPOOL_CTX *mem_ctx, KVF_DATA key);
	int (*traverse)(struct db_context *db, dbwrap_traverse_fn f, void *private_data);
	int (*traverse_read)(struct db_context *db, dbwrap_traverse_fn f, void *private_data);
	int (*get_seqnum)(struct db_context *db);
	int (*transaction_start)(struct db_context *db);
	NTSTATUS (*transaction_start_nonblock)(struct db_context *db);
	int (*transaction_commit)(struct db_context *db);
	int (*transaction_cancel)(struct db_context *db);
	NTSTATUS (*parse_record)(struct db_context *db, KVF_DATA key, dbwrap_parser_fn parser, void *private_data);
	int (*exists)(struct db_context *db, KVF_DATA key);
	int (*wipe)(struct db_context *db);
	int (*check)(struct db_context *db);
	size_t (*id)(struct db_context *db, uint8_t *id, size_t idlen);
	// Optional: one read lock over every record (see read_lock_all).
	int (*read_lock_all)(struct db_context *db);
	int (*read_unlock_all)(struct db_context *db);
	// Optional: parse_record over a copy read in one go (see parse_copy).
	NTSTATUS (*parse_copy)(struct db_context *db, KVF_DATA key, dbwrap_parser_fn parser, void *private_data);
	const char *name;
	void *private_data;
	enum dbwrap_lock_order lock_order;
	bool persistent;
	dbwrap_stored_fn stored_callback;
	void *stored_callback_private_data;
};

struct db_record {
	struct db_context *db;
	KVF_DATA key;
	// Empty when the key did not exist; not updated by a store.
	KVF_DATA value;
	NTSTATUS (*store)(struct db_record *rec, KVF_DATA data, int flag);
	NTSTATUS (*delete_rec)(struct db_record *rec);
	void *private_data;
};

namespace korvi::dbwrap {

// A parser that ignores the value: parse_record then only tests existence.
void null_parser(KVF_DATA key, KVF_DATA value, void *private_data) noexcept;

// Keeps every writer out of db until read_unlock_all, so that the reads in
// between see one state of the store and take no lock of their own (a
// reader of many records pays one lock instead of one per record). True
// when the lock is held; false when the back-end has no such lock (nothing
// is held, each read locks as before) or it could not be had. Writes
// through db fail while it is held. Not nested: one lock, one unlock.
bool read_lock_all(struct db_context *db) noexcept;
void read_unlock_all(struct db_context *db) noexcept;

// dbwrap_parse_record, the parser given a copy of the value that the
// back-end reads in one go where it can (kvf: the record's header, key and
// data in one read, as a parse in place of a value that fits that read
// also does). The back-end's parse_record otherwise.
NTSTATUS parse_copy(struct db_context *db, KVF_DATA key, dbwrap_parser_fn parser, void *private_data) noexcept;

// Counts one change in db's sequence number, as a store does, for a caller
// inside a transaction that keeps a change in memory and stores it later
// (the store then counts once more). Nothing on a back-end without one.
void count_change(struct db_context *db) noexcept;

} // namespace korvi::dbwrap
