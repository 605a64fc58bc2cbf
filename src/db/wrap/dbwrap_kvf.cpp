// The kvf back-end: a db_context over a shared kvf_wrap handle. Records hold
// the key's chain lock for their lifetime; the database identity is the
// file's device and inode.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <korvi/debug.h>
#include <korvi/hpool.h>
#include <korvi/kvf_util.h>
#include <korvi/param.h>
#include <korvi/util_general.h>

#include "db/wrap/dbwrap_private.h"
#include "os/narrow.h"

namespace {

struct db_kvf_record;

struct db_kvf_ctx {
	struct kvf_wrap *wtdb;
	struct {
		uint32_t dev;
		uint64_t ino;
	} id;
	// The locked records alive: the database's release unlocks their
	// chains and detaches them, as records may outlive it.
	struct db_kvf_record *held;
};

constexpr size_t kvf_id_size = 12;

void db_kvf_log_key(const char *prefix, KVF_DATA key)
{
	if (!CHECK_DEBUGLVLC(DBGC_ALL, 10)) [[likely]] {
		return;
	}
	size_t len = key.dsize;
	if (DEBUGLEVEL_CLASS[DBGC_ALL] == 10) {
		// At exactly 10 the start of the key says enough.
		len = len < 10 ? len : 10;
	}
	char *keystr = hex_encode_hpool(nullptr, key.dptr, len);
	DEBUG(10, ("%s key %s\n", prefix, keystr ? keystr : ""));
	hpool_free(keystr);
}

struct db_kvf_record {
	struct db_record rec;
	struct db_kvf_ctx *ctx;
	struct db_kvf_record *prev, *next;
};

void held_remove(struct db_kvf_record *r)
{
	if (r->prev != nullptr) {
		r->prev->next = r->next;
	} else {
		r->ctx->held = r->next;
	}
	if (r->next != nullptr) {
		r->next->prev = r->prev;
	}
	r->prev = r->next = nullptr;
}

int db_kvf_record_destr(struct db_kvf_record *r)
{
	if (r->ctx == nullptr) {
		return 0; // its database went and unlocked the chain
	}
	db_kvf_log_key("Unlocking", r->rec.key);
	kvf_chainunlock(r->ctx->wtdb->kvf, r->rec.key);
	held_remove(r);
	return 0;
}

int db_kvf_ctx_destructor(struct db_kvf_ctx *ctx)
{
	while (ctx->held != nullptr) {
		struct db_kvf_record *r = ctx->held;
		kvf_chainunlock(ctx->wtdb->kvf, r->rec.key);
		held_remove(r);
		r->ctx = nullptr;
		r->rec.private_data = nullptr;
	}
	return 0;
}

NTSTATUS db_kvf_store(struct db_record *rec, KVF_DATA data, int flag)
{
	auto *ctx = (struct db_kvf_ctx *)rec->private_data;
	return kvf_store(ctx->wtdb->kvf, rec->key, data, flag) == 0 ? NT_STATUS_OK : NT_STATUS_UNSUCCESSFUL;
}

NTSTATUS db_kvf_delete(struct db_record *rec)
{
	auto *ctx = (struct db_kvf_ctx *)rec->private_data;
	if (kvf_delete(ctx->wtdb->kvf, rec->key) == 0) {
		return NT_STATUS_OK;
	}
	if (kvf_error(ctx->wtdb->kvf) == KVF_ERR_NOEXIST) {
		return NT_STATUS_NOT_FOUND;
	}
	return NT_STATUS_UNSUCCESSFUL;
}

NTSTATUS db_kvf_store_deny(struct db_record *, KVF_DATA, int)
{
	return NT_STATUS_MEDIA_WRITE_PROTECTED;
}

NTSTATUS db_kvf_delete_deny(struct db_record *)
{
	return NT_STATUS_MEDIA_WRITE_PROTECTED;
}

struct fetch_locked_state {
	HPOOL_CTX *mem_ctx;
	struct db_kvf_record *result;
	bool parsed;
};

// One allocation: the record, then the key, then the value.
int db_kvf_fetchlock_parse(KVF_DATA key, KVF_DATA data, void *private_data)
{
	auto *state = (struct fetch_locked_state *)private_data;
	state->parsed = true;
	size_t size = sizeof(struct db_kvf_record);
	if (__builtin_add_overflow(size, key.dsize, &size) || __builtin_add_overflow(size, data.dsize, &size)) {
		return -1;
	}
	auto *r = (struct db_kvf_record *)hpool_named_const(state->mem_ctx, size, "struct db_record");
	if (r == nullptr) {
		return -1;
	}
	memset(r, 0, sizeof(*r));
	unsigned char *p = (unsigned char *)(r + 1);
	r->rec.key.dsize = key.dsize;
	r->rec.key.dptr = key.dsize ? p : nullptr;
	if (key.dsize) {
		memcpy(p, key.dptr, key.dsize);
	}
	r->rec.value.dsize = data.dsize;
	if (data.dsize > 0) {
		r->rec.value.dptr = p + key.dsize;
		memcpy(r->rec.value.dptr, data.dptr, data.dsize);
	}
	state->result = r;
	return 0;
}

struct db_record *db_kvf_fetch_locked_internal(struct db_context *db, struct db_kvf_ctx *ctx, HPOOL_CTX *mem_ctx,
                                               KVF_DATA key)
{
	struct fetch_locked_state state = {mem_ctx, nullptr, false};
	// A failure of our own parser (out of memory) leaves the error code of
	// an earlier call behind, so only a parser that never ran means "no
	// such record".
	if (kvf_parse_record(ctx->wtdb->kvf, key, db_kvf_fetchlock_parse, &state) != 0 &&
	    (state.parsed || kvf_error(ctx->wtdb->kvf) != KVF_ERR_NOEXIST)) {
		kvf_chainunlock(ctx->wtdb->kvf, key);
		return nullptr;
	}
	if (state.result == nullptr) {
		// A missing record: the record with an empty value.
		db_kvf_fetchlock_parse(key, kvf_null, &state);
		if (state.result == nullptr) {
			kvf_chainunlock(ctx->wtdb->kvf, key);
			return nullptr;
		}
	}
	struct db_kvf_record *r = state.result;
	r->ctx = ctx;
	r->next = ctx->held;
	if (ctx->held != nullptr) {
		ctx->held->prev = r;
	}
	ctx->held = r;
	r->rec.db = db;
	r->rec.store = db_kvf_store;
	r->rec.delete_rec = db_kvf_delete;
	r->rec.private_data = ctx;
	hpool_set_destructor(r, db_kvf_record_destr);
	DEBUG(10, ("Allocated locked data 0x%p\n", (void *)r));
	return &r->rec;
}

struct db_record *db_kvf_fetch_locked(struct db_context *db, HPOOL_CTX *mem_ctx, KVF_DATA key)
{
	auto *ctx = (struct db_kvf_ctx *)db->private_data;
	db_kvf_log_key("Locking", key);
	if (kvf_chainlock(ctx->wtdb->kvf, key) != 0) {
		DEBUG(3, ("kvf_chainlock failed\n"));
		return nullptr;
	}
	return db_kvf_fetch_locked_internal(db, ctx, mem_ctx, key);
}

struct db_record *db_kvf_try_fetch_locked(struct db_context *db, HPOOL_CTX *mem_ctx, KVF_DATA key)
{
	auto *ctx = (struct db_kvf_ctx *)db->private_data;
	db_kvf_log_key("Trying to lock", key);
	if (kvf_chainlock_nonblock(ctx->wtdb->kvf, key) != 0) {
		DEBUG(3, ("kvf_chainlock_nonblock failed\n"));
		return nullptr;
	}
	return db_kvf_fetch_locked_internal(db, ctx, mem_ctx, key);
}

int db_kvf_exists(struct db_context *db, KVF_DATA key)
{
	auto *ctx = (struct db_kvf_ctx *)db->private_data;
	return kvf_exists(ctx->wtdb->kvf, key);
}

int db_kvf_wipe(struct db_context *db)
{
	auto *ctx = (struct db_kvf_ctx *)db->private_data;
	return kvf_wipe_all(ctx->wtdb->kvf);
}

int db_kvf_check(struct db_context *db)
{
	auto *ctx = (struct db_kvf_ctx *)db->private_data;
	return kvf_check(ctx->wtdb->kvf, nullptr, nullptr);
}

struct db_kvf_parse_state {
	dbwrap_parser_fn parser;
	void *private_data;
};

int db_kvf_parser(KVF_DATA key, KVF_DATA data, void *private_data)
{
	auto *state = (struct db_kvf_parse_state *)private_data;
	state->parser(key, data, state->private_data);
	return 0;
}

NTSTATUS db_kvf_parse(struct db_context *db, KVF_DATA key, dbwrap_parser_fn parser, void *private_data)
{
	auto *ctx = (struct db_kvf_ctx *)db->private_data;
	struct db_kvf_parse_state state = {parser, private_data};
	if (kvf_parse_record(ctx->wtdb->kvf, key, db_kvf_parser, &state) != 0) [[unlikely]] {
		return map_nt_error_from_kvf(kvf_error(ctx->wtdb->kvf));
	}
	return NT_STATUS_OK;
}

NTSTATUS db_kvf_parse_copy(struct db_context *db, KVF_DATA key, dbwrap_parser_fn parser, void *private_data)
{
	auto *ctx = (struct db_kvf_ctx *)db->private_data;
	KVF_DATA data = kvf_fetch(ctx->wtdb->kvf, key);
	if (data.dptr == nullptr) [[unlikely]] {
		return map_nt_error_from_kvf(kvf_error(ctx->wtdb->kvf));
	}
	parser(key, data, private_data);
	free(data.dptr);
	return NT_STATUS_OK;
}

struct db_kvf_traverse_ctx {
	struct db_context *db;
	dbwrap_traverse_fn f;
	void *private_data;
};

// A record on the stack over the walk's key and value; a read walk's
// record refuses changes.
template <bool writable>
int db_kvf_traverse_func(struct kvf_context *, KVF_DATA kbuf, KVF_DATA dbuf, void *private_data)
{
	auto *ctx = (struct db_kvf_traverse_ctx *)private_data;
	struct db_record rec = {};
	rec.db = ctx->db;
	rec.key = kbuf;
	rec.value = dbuf;
	rec.store = writable ? db_kvf_store : db_kvf_store_deny;
	rec.delete_rec = writable ? db_kvf_delete : db_kvf_delete_deny;
	rec.private_data = ctx->db->private_data;
	return ctx->f(&rec, ctx->private_data);
}

int db_kvf_traverse(struct db_context *db, dbwrap_traverse_fn f, void *private_data)
{
	auto *db_ctx = (struct db_kvf_ctx *)db->private_data;
	struct db_kvf_traverse_ctx ctx = {db, f, private_data};
	return kvf_traverse(db_ctx->wtdb->kvf, db_kvf_traverse_func<true>, &ctx);
}

int db_kvf_traverse_read(struct db_context *db, dbwrap_traverse_fn f, void *private_data)
{
	auto *db_ctx = (struct db_kvf_ctx *)db->private_data;
	struct db_kvf_traverse_ctx ctx = {db, f, private_data};
	return kvf_traverse_read(db_ctx->wtdb->kvf, db_kvf_traverse_func<false>, &ctx);
}

int db_kvf_get_seqnum(struct db_context *db)
{
	auto *ctx = (struct db_kvf_ctx *)db->private_data;
	return kvf_get_seqnum(ctx->wtdb->kvf);
}

int db_kvf_transaction_start(struct db_context *db)
{
	auto *ctx = (struct db_kvf_ctx *)db->private_data;
	return kvf_transaction_start(ctx->wtdb->kvf) != 0 ? -1 : 0;
}

NTSTATUS db_kvf_transaction_start_nonblock(struct db_context *db)
{
	auto *ctx = (struct db_kvf_ctx *)db->private_data;
	if (kvf_transaction_start_nonblock(ctx->wtdb->kvf) != 0) {
		return map_nt_error_from_kvf(kvf_error(ctx->wtdb->kvf));
	}
	return NT_STATUS_OK;
}

int db_kvf_transaction_commit(struct db_context *db)
{
	auto *ctx = (struct db_kvf_ctx *)db->private_data;
	return kvf_transaction_commit(ctx->wtdb->kvf) != 0 ? -1 : 0;
}

int db_kvf_transaction_cancel(struct db_context *db)
{
	auto *ctx = (struct db_kvf_ctx *)db->private_data;
	kvf_transaction_cancel(ctx->wtdb->kvf);
	return 0;
}

int db_kvf_read_lock_all(struct db_context *db)
{
	auto *ctx = (struct db_kvf_ctx *)db->private_data;
	return kvf_lockall_read(ctx->wtdb->kvf) != 0 ? -1 : 0;
}

int db_kvf_read_unlock_all(struct db_context *db)
{
	auto *ctx = (struct db_kvf_ctx *)db->private_data;
	return kvf_unlockall_read(ctx->wtdb->kvf) != 0 ? -1 : 0;
}

// Device then inode, host byte order: the key prefix of record watching,
// compared only within one machine.
size_t db_kvf_id(struct db_context *db, uint8_t *id, size_t idlen)
{
	auto *ctx = (struct db_kvf_ctx *)db->private_data;
	if (idlen >= kvf_id_size) {
		memcpy(id, &ctx->id.dev, sizeof(ctx->id.dev));
		memcpy(id + sizeof(ctx->id.dev), &ctx->id.ino, sizeof(ctx->id.ino));
	}
	return kvf_id_size;
}

} // namespace

struct db_context *db_open_kvf(HPOOL_CTX *mem_ctx, const char *name, int hash_size, int kvf_flags, int open_flags,
                               mode_t mode, enum dbwrap_lock_order lock_order, uint64_t) noexcept
{
	auto *result = (struct db_context *)_hpool_zero(mem_ctx, sizeof(struct db_context), "struct db_context");
	if (result == nullptr) {
		DEBUG(0, ("hpool failed\n"));
		errno = ENOMEM;
		return nullptr;
	}
	auto *db_kvf = (struct db_kvf_ctx *)_hpool_zero(result, sizeof(struct db_kvf_ctx), "struct db_kvf_ctx");
	if (db_kvf == nullptr) {
		DEBUG(0, ("hpool failed\n"));
		hpool_free(result);
		errno = ENOMEM;
		return nullptr;
	}
	result->private_data = db_kvf;
	result->lock_order = lock_order;
	hpool_set_destructor(db_kvf, db_kvf_ctx_destructor);

	db_kvf->wtdb = kvf_wrap_open(db_kvf, name, hash_size, kvf_flags, open_flags, mode);
	if (db_kvf->wtdb == nullptr) {
		int err = errno;
		DEBUG(3, ("Could not open kvf: %s\n", strerror(err)));
		hpool_free(result);
		errno = err;
		return nullptr;
	}
	struct stat st;
	if (fstat(kvf_fd(db_kvf->wtdb->kvf), &st) != 0) {
		int err = errno;
		DEBUG(3, ("fstat failed: %s\n", strerror(err)));
		hpool_free(result);
		errno = err;
		return nullptr;
	}
	db_kvf->id.dev = korvi::low_bits<uint32_t>(st.st_dev); // the id keeps 32 bits of the device
	db_kvf->id.ino = (uint64_t)st.st_ino;

	result->fetch_locked = db_kvf_fetch_locked;
	result->try_fetch_locked = db_kvf_try_fetch_locked;
	result->traverse = db_kvf_traverse;
	result->traverse_read = db_kvf_traverse_read;
	result->parse_record = db_kvf_parse;
	result->get_seqnum = db_kvf_get_seqnum;
	result->persistent = (kvf_flags & KVF_CLEAR_IF_FIRST) == 0;
	result->transaction_start = db_kvf_transaction_start;
	result->transaction_start_nonblock = db_kvf_transaction_start_nonblock;
	result->transaction_commit = db_kvf_transaction_commit;
	result->transaction_cancel = db_kvf_transaction_cancel;
	result->read_lock_all = db_kvf_read_lock_all;
	result->parse_copy = db_kvf_parse_copy;
	result->read_unlock_all = db_kvf_read_unlock_all;
	result->exists = db_kvf_exists;
	result->wipe = db_kvf_wipe;
	result->id = db_kvf_id;
	result->check = db_kvf_check;
	result->name = kvf_name(db_kvf->wtdb->kvf);
	return result;
}

namespace korvi::dbwrap {

void count_change(struct db_context *db) noexcept
{
	if (db != nullptr && db->get_seqnum == db_kvf_get_seqnum) {
		kvf_increment_seqnum_nonblock(((struct db_kvf_ctx *)db->private_data)->wtdb->kvf);
	}
}

} // namespace korvi::dbwrap

struct db_context *dbwrap_local_open(HPOOL_CTX *mem_ctx, struct loadparm_context *lp_ctx, const char *name,
                                     int hash_size, int kvf_flags, int open_flags, mode_t mode,
                                     enum dbwrap_lock_order lock_order, uint64_t wrapper_flags) noexcept
{
	if (lp_ctx != nullptr && name != nullptr) {
		if (hash_size == 0) {
			hash_size = lpcfg_kvf_hash_size(lp_ctx, name);
		}
		kvf_flags = lpcfg_kvf_flags(lp_ctx, kvf_flags);
	}
	return db_open_kvf(mem_ctx, name, hash_size, kvf_flags, open_flags, mode, lock_order, wrapper_flags);
}
