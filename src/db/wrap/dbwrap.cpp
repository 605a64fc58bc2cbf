// The wrapper calls: dispatch to the back-end's operation table, the
// fall-backs for the slots a back-end leaves empty, the stored callback,
// and the per-process lock-order table.
#include <string.h>

#include <korvi/debug.h>
#include <korvi/fault.h>
#include <korvi/hpool.h>
#include <korvi/kvf_util.h>

#include "db/wrap/dbwrap_private.h"
#include "os/assert.h"
#include "hpool/hpool_internal.h"
#include "util/misc/chunk_watch.h"

namespace korvi::dbwrap {

void null_parser(KVF_DATA, KVF_DATA, void *) noexcept {}

bool read_lock_all(struct db_context *db) noexcept
{
	return db->read_lock_all != nullptr && db->read_lock_all(db) == 0;
}

// Pairs with a read_lock_all that returned true; a back-end without the
// operation has nothing to release.
void read_unlock_all(struct db_context *db) noexcept
{
	if (db->read_unlock_all != nullptr) {
		db->read_unlock_all(db);
	}
}

NTSTATUS parse_copy(struct db_context *db, KVF_DATA key, dbwrap_parser_fn parser, void *private_data) noexcept
{
	if (db->parse_copy != nullptr) {
		return db->parse_copy(db, key, parser != nullptr ? parser : null_parser, private_data);
	}
	return dbwrap_parse_record(db, key, parser, private_data);
}

} // namespace korvi::dbwrap

namespace {

using korvi::dbwrap::null_parser;

// Slot n holds the database that has a record locked at level n; slot 0 is
// unused so that the level is the index. One table per process: the
// wrapper is single-threaded.
struct db_context *locked_dbs[DBWRAP_LOCK_ORDER_MAX + 1];

// A record kept past its database's free holds neither the database nor
// its level: the database's release clears both (lock_order_gone).
struct dbwrap_lock_order_state {
	struct db_context *db;
	struct db_context **locked_dbs;
	int idx;
};

void debug_lock_order(int level, struct db_context **dbs)
{
	DEBUG(level, ("lock order: "));
	for (int i = DBWRAP_LOCK_ORDER_1; i <= DBWRAP_LOCK_ORDER_MAX; i++) {
		DEBUGADD(level, (" %d:%s", i, dbs[i] ? dbs[i]->name : "<none>"));
	}
	DEBUGADD(level, ("\n"));
}

bool lock_order_valid(enum dbwrap_lock_order lo)
{
	return lo >= DBWRAP_LOCK_ORDER_1 && lo <= DBWRAP_LOCK_ORDER_MAX;
}

// Gives back the level the token holds, whatever order the tokens go in;
// finding another database at the level means the table was corrupted,
// which panics.
int lock_order_state_destructor(struct dbwrap_lock_order_state *s)
{
	struct db_context *db = s->db;
	if (db == nullptr) {
		return 0; // its database went and gave the level back
	}
	int idx = db->lock_order;
	// Only a checked level ever got a token.
	KORVI_ASSERT(lock_order_valid(db->lock_order));
	DEBUG(5, ("release lock order %d for %s\n", idx, db->name));
	if (s->locked_dbs[idx] != db) {
		struct db_context *held = s->locked_dbs[idx];
		DEBUG(0,
		      ("locked db at lock order %d is %s, expected %s\n", idx, held ? held->name : "<none>", db->name));
		debug_lock_order(0, s->locked_dbs);
		smb_panic("inconsistent lock_order\n");
	}
	s->locked_dbs[idx] = nullptr;
	debug_lock_order(10, s->locked_dbs);
	return 0;
}

// Inside the database's release: the level it held goes back.
void lock_order_gone(void *arg)
{
	auto *s = static_cast<struct dbwrap_lock_order_state *>(arg);
	if (s->locked_dbs[s->idx] == s->db) {
		s->locked_dbs[s->idx] = nullptr;
	}
	s->db = nullptr;
}

// Takes db's lock level in the process-wide table and returns the token
// (under mem_ctx) whose free gives it back; null when out of memory, the
// table unchanged. Locking at or below a level already held is a
// deadlock in the making between processes, so it panics here instead.
struct dbwrap_lock_order_state *dbwrap_check_lock_order(struct db_context *db, HPOOL_CTX *mem_ctx)
{
	if (!lock_order_valid(db->lock_order)) {
		DEBUG(0, ("Invalid lock order %d of %s\n", (int)db->lock_order, db->name));
		smb_panic("invalid lock_order\n");
	}
	DEBUG(5, ("check lock order %d for %s\n", (int)db->lock_order, db->name));
	for (int idx = db->lock_order; idx <= DBWRAP_LOCK_ORDER_MAX; idx++) {
		if (locked_dbs[idx] != nullptr) {
			DEBUG(0, ("Lock order violation: Trying %s at %d while %s at %d is locked\n", db->name,
			          (int)db->lock_order, locked_dbs[idx]->name, idx));
			debug_lock_order(0, locked_dbs);
			smb_panic("invalid lock_order");
		}
	}
	auto *state = (struct dbwrap_lock_order_state *)hpool_named_const(
	        mem_ctx, sizeof(struct dbwrap_lock_order_state), "struct dbwrap_lock_order_state");
	if (state == nullptr) {
		return nullptr;
	}
	state->db = db;
	state->locked_dbs = locked_dbs;
	state->idx = db->lock_order;
	if (korvi::util::chunk_watch_new(state, db, lock_order_gone, state) == nullptr) {
		hpool_free(state);
		return nullptr;
	}
	hpool_set_destructor(state, lock_order_state_destructor);
	locked_dbs[db->lock_order] = db;
	debug_lock_order(10, locked_dbs);
	return state;
}

using fetch_fn = struct db_record *(*)(struct db_context *, HPOOL_CTX *, KVF_DATA);

void forget_db(void *arg)
{
	static_cast<struct db_record *>(arg)->db = nullptr;
}

// The record under mem_ctx carries the lock-order token, so that freeing
// the record releases both its lock and its level; null when the token or
// the back-end's fetch fails, with no level left taken.
struct db_record *dbwrap_fetch_locked_internal(struct db_context *db, HPOOL_CTX *mem_ctx, KVF_DATA key, fetch_fn db_fn)
{
	struct dbwrap_lock_order_state *lock_order = nullptr;
	if (db->lock_order != DBWRAP_LOCK_ORDER_NONE) {
		lock_order = dbwrap_check_lock_order(db, mem_ctx);
		if (lock_order == nullptr) {
			return nullptr;
		}
	}
	struct db_record *rec = db_fn(db, mem_ctx, key);
	if (rec == nullptr) {
		hpool_free(lock_order);
		return nullptr;
	}
	rec->db = db;
	// a record kept past its database's free forgets it, and its store
	// and delete are refused
	if (korvi::util::chunk_watch_new(rec, db, forget_db, rec) == nullptr) {
		hpool_free(rec);
		hpool_free(lock_order);
		return nullptr;
	}
	if (lock_order != nullptr) {
		// Freed with the record, before or after the back-end's unlock:
		// both only touch their own state.
		hpool_steal(rec, lock_order);
	}
	return rec;
}

struct dbwrap_fetch_state {
	HPOOL_CTX *mem_ctx;
	KVF_DATA data;
	bool copy_failed;
};

// Copies the value under the caller's context, since the stored bytes are
// valid only during the parse; an empty value gives a null pointer.
void dbwrap_fetch_parser(KVF_DATA, KVF_DATA data, void *private_data)
{
	auto *state = (struct dbwrap_fetch_state *)private_data;
	state->data.dsize = data.dsize;
	state->data.dptr = nullptr;
	if (data.dsize == 0) {
		return;
	}
	state->data.dptr = (unsigned char *)_hpool_memdup(state->mem_ctx, data.dptr, data.dsize, "KVF_DATA");
	state->copy_failed = state->data.dptr == nullptr;
}

// Back-ends report a failed walk as a negative count; the wrapper calls
// that corruption, since no back-end tells more.
NTSTATUS map_traverse_result(int ret, int *count)
{
	if (ret < 0) {
		return NT_STATUS_INTERNAL_DB_CORRUPTION;
	}
	if (count != nullptr) {
		*count = ret;
	}
	return NT_STATUS_OK;
}

int delete_record(struct db_record *rec, void *)
{
	NTSTATUS status = dbwrap_record_delete(rec);
	return NT_STATUS_IS_OK(status) ? 0 : -1;
}

int do_nothing(struct db_record *, void *)
{
	return 0;
}

// A successful store or delete through a record tells the database's
// stored callback (record watching).
NTSTATUS after_change(struct db_record *rec, NTSTATUS status)
{
	if (!NT_STATUS_IS_OK(status)) {
		return status;
	}
	struct db_context *db = rec->db;
	if (db->stored_callback != nullptr) {
		db->stored_callback(db, rec, db->stored_callback_private_data);
	}
	return NT_STATUS_OK;
}

} // namespace

KVF_DATA dbwrap_record_get_key(const struct db_record *rec) noexcept
{
	return rec->key;
}

KVF_DATA dbwrap_record_get_value(const struct db_record *rec) noexcept
{
	return rec->value;
}

struct db_context *dbwrap_record_get_db(struct db_record *rec) noexcept
{
	return rec->db;
}

NTSTATUS dbwrap_record_store(struct db_record *rec, KVF_DATA data, int flag) noexcept
{
	if (rec->db == nullptr) {
		return NT_STATUS_INVALID_HANDLE; // its database went
	}
	return after_change(rec, rec->store(rec, data, flag));
}

NTSTATUS dbwrap_record_delete(struct db_record *rec) noexcept
{
	if (rec->db == nullptr) {
		return NT_STATUS_INVALID_HANDLE;
	}
	return after_change(rec, rec->delete_rec(rec));
}

void dbwrap_set_stored_callback(struct db_context *db, dbwrap_stored_fn fn, void *data) noexcept
{
	db->stored_callback = fn;
	db->stored_callback_private_data = data;
}

struct db_record *dbwrap_fetch_locked(struct db_context *db, HPOOL_CTX *mem_ctx, KVF_DATA key) noexcept
{
	return dbwrap_fetch_locked_internal(db, mem_ctx, key, db->fetch_locked);
}

struct db_record *dbwrap_try_fetch_locked(struct db_context *db, HPOOL_CTX *mem_ctx, KVF_DATA key) noexcept
{
	return dbwrap_fetch_locked_internal(db, mem_ctx, key,
	                                    db->try_fetch_locked ? db->try_fetch_locked : db->fetch_locked);
}

NTSTATUS dbwrap_fetch(struct db_context *db, HPOOL_CTX *mem_ctx, KVF_DATA key, KVF_DATA *value) noexcept
{
	if (value == nullptr) {
		return NT_STATUS_INVALID_PARAMETER;
	}
	struct dbwrap_fetch_state state = {mem_ctx, {nullptr, 0}, false};
	NTSTATUS status = dbwrap_parse_record(db, key, dbwrap_fetch_parser, &state);
	if (!NT_STATUS_IS_OK(status)) {
		return status;
	}
	if (state.copy_failed) [[unlikely]] {
		return NT_STATUS_NO_MEMORY;
	}
	*value = state.data;
	return NT_STATUS_OK;
}

bool dbwrap_exists(struct db_context *db, KVF_DATA key) noexcept
{
	if (db->exists != nullptr) {
		return db->exists(db, key) == 1;
	}
	return NT_STATUS_IS_OK(db->parse_record(db, key, null_parser, nullptr));
}

NTSTATUS dbwrap_store(struct db_context *db, KVF_DATA key, KVF_DATA data, int flags) noexcept
{
	HPOOL_CTX *frame = korvi::hpool::try_stackframe(__location__);
	if (frame == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	NTSTATUS status = NT_STATUS_NO_MEMORY;
	struct db_record *rec = dbwrap_fetch_locked(db, frame, key);
	if (rec != nullptr) {
		status = dbwrap_record_store(rec, data, flags);
	}
	hpool_free(frame);
	return status;
}

NTSTATUS dbwrap_delete(struct db_context *db, KVF_DATA key) noexcept
{
	HPOOL_CTX *frame = korvi::hpool::try_stackframe(__location__);
	if (frame == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	NTSTATUS status = NT_STATUS_NO_MEMORY;
	struct db_record *rec = dbwrap_fetch_locked(db, frame, key);
	if (rec != nullptr) {
		status = dbwrap_record_delete(rec);
	}
	hpool_free(frame);
	return status;
}

NTSTATUS dbwrap_traverse(struct db_context *db, dbwrap_traverse_fn f, void *private_data, int *count) noexcept
{
	if (f == nullptr) {
		return NT_STATUS_INVALID_PARAMETER;
	}
	return map_traverse_result(db->traverse(db, f, private_data), count);
}

NTSTATUS dbwrap_traverse_read(struct db_context *db, dbwrap_traverse_fn f, void *private_data, int *count) noexcept
{
	if (f == nullptr) {
		return NT_STATUS_INVALID_PARAMETER;
	}
	return map_traverse_result(db->traverse_read(db, f, private_data), count);
}

NTSTATUS dbwrap_parse_record(struct db_context *db, KVF_DATA key, dbwrap_parser_fn parser, void *private_data) noexcept
{
	if (parser == nullptr) {
		parser = null_parser;
	}
	return db->parse_record(db, key, parser, private_data);
}

int dbwrap_wipe(struct db_context *db) noexcept
{
	if (db->wipe != nullptr) {
		return db->wipe(db);
	}
	NTSTATUS status = dbwrap_trans_traverse(db, delete_record, nullptr);
	return NT_STATUS_IS_OK(status) ? 0 : -1;
}

int dbwrap_check(struct db_context *db) noexcept
{
	if (db->check != nullptr) {
		return db->check(db);
	}
	NTSTATUS status = dbwrap_traverse_read(db, do_nothing, nullptr, nullptr);
	return NT_STATUS_IS_OK(status) ? 0 : -1;
}

int dbwrap_get_seqnum(struct db_context *db) noexcept
{
	return db->get_seqnum(db);
}

int dbwrap_transaction_start(struct db_context *db) noexcept
{
	if (!db->persistent) {
		DEBUG(1, ("transactions not supported on non-persistent database %s\n", db->name));
		return -1;
	}
	return db->transaction_start(db);
}

NTSTATUS dbwrap_transaction_start_nonblock(struct db_context *db) noexcept
{
	if (db->transaction_start_nonblock != nullptr) {
		return db->transaction_start_nonblock(db);
	}
	return dbwrap_transaction_start(db) == 0 ? NT_STATUS_OK : NT_STATUS_UNSUCCESSFUL;
}

int dbwrap_transaction_commit(struct db_context *db) noexcept
{
	return db->transaction_commit(db);
}

int dbwrap_transaction_cancel(struct db_context *db) noexcept
{
	return db->transaction_cancel(db);
}

size_t dbwrap_db_id(struct db_context *db, uint8_t *id, size_t idlen) noexcept
{
	return db->id(db, id, idlen);
}

bool dbwrap_is_persistent(struct db_context *db) noexcept
{
	return db->persistent;
}

const char *dbwrap_name(struct db_context *db) noexcept
{
	return db->name;
}
