// Typed and transactional helpers over the wrapper calls, and the flat
// marshalled form of a whole database.
#include <string.h>

#include <korvi/charset.h>
#include <korvi/debug.h>
#include <korvi/fault.h>
#include <korvi/hpool.h>
#include <korvi/kvf_util.h>
#include <korvi/status.h>

#include "db/wrap/dbwrap_private.h"
#include "hpool/hpool_internal.h"
#include "util/blob/byteorder.h"
#include "os/wrap.h"

using korvi::load_le32;
using korvi::load_le64;
using korvi::store_le32;
using korvi::store_le64;

namespace {

struct fetch_int32_state {
	NTSTATUS status;
	uint32_t result;
};

// A stored counter is exactly four little-endian bytes; any other size is
// corruption, not a value to guess at.
void fetch_int32_parser(KVF_DATA, KVF_DATA data, void *private_data)
{
	auto *state = (struct fetch_int32_state *)private_data;
	if (data.dsize != sizeof(uint32_t)) {
		state->status = NT_STATUS_INTERNAL_DB_CORRUPTION;
		return;
	}
	state->result = load_le32(data.dptr);
	state->status = NT_STATUS_OK;
}

// Under the back-end's parse only, no record lock; *result is written
// only on success, so a caller's default survives NOT_FOUND.
NTSTATUS fetch_u32(struct db_context *db, KVF_DATA key, uint32_t *result)
{
	if (result == nullptr) {
		return NT_STATUS_INVALID_PARAMETER;
	}
	struct fetch_int32_state state = {NT_STATUS_INTERNAL_ERROR, 0};
	NTSTATUS status = dbwrap_parse_record(db, key, fetch_int32_parser, &state);
	if (!NT_STATUS_IS_OK(status)) {
		return status;
	}
	if (NT_STATUS_IS_OK(state.status)) {
		*result = state.result;
	}
	return state.status;
}

// The store under a lock of its own (temporary frame); lock_failure is the
// status the caller documents for a lock that cannot be had.
NTSTATUS store_u32(struct db_context *db, const char *keystr, uint32_t v, NTSTATUS lock_failure)
{
	HPOOL_CTX *frame = korvi::hpool::try_stackframe(__location__);
	if (frame == nullptr) {
		return lock_failure;
	}
	NTSTATUS status = lock_failure;
	struct db_record *rec = dbwrap_fetch_locked(db, frame, string_term_kvf_data(keystr));
	if (rec != nullptr) {
		uint8_t v_store[4];
		store_le32(v_store, v);
		status = dbwrap_record_store(rec, make_kvf_data(v_store, sizeof(v_store)), KVF_STORE_REPLACE);
	}
	hpool_free(frame);
	return status;
}

// Adds change_val (wrapping) under the record's lock. A missing record
// starts from *oldval as the caller's initial value; an existing one
// reports its old value in *oldval. A value of the wrong size is left
// alone and gives UNSUCCESSFUL, as does a lock that cannot be had.
NTSTATUS change_u32_atomic(struct db_context *db, KVF_DATA key, uint32_t *oldval, uint32_t change_val)
{
	HPOOL_CTX *frame = korvi::hpool::try_stackframe(__location__);
	if (frame == nullptr) {
		return NT_STATUS_UNSUCCESSFUL;
	}
	NTSTATUS status = NT_STATUS_UNSUCCESSFUL;
	struct db_record *rec = dbwrap_fetch_locked(db, frame, key);
	if (rec != nullptr) {
		KVF_DATA value = dbwrap_record_get_value(rec);
		uint32_t val = 0;
		if (value.dptr == nullptr) {
			val = *oldval;
		} else if (value.dsize == sizeof(val)) {
			val = load_le32(value.dptr);
			*oldval = val;
		}
		if (value.dptr == nullptr || value.dsize == sizeof(val)) {
			uint8_t v_store[4];
			// the stored counter turns over as a 32-bit value would
			store_le32(v_store, korvi::wrap_add<uint32_t>(val, change_val));
			status = dbwrap_record_store(rec, make_kvf_data(v_store, sizeof(v_store)), KVF_STORE_REPLACE);
		}
	}
	hpool_free(frame);
	return status;
}

struct change_u32_state {
	KVF_DATA key;
	uint32_t *oldval;
	uint32_t change_val;
};

NTSTATUS change_u32_action(struct db_context *db, void *private_data)
{
	auto *state = (struct change_u32_state *)private_data;
	return change_u32_atomic(db, state->key, state->oldval, state->change_val);
}

NTSTATUS trans_change_u32(struct db_context *db, const char *keystr, uint32_t *oldval, uint32_t change_val)
{
	struct change_u32_state state = {string_term_kvf_data(keystr), oldval, change_val};
	return dbwrap_trans_do(db, change_u32_action, &state);
}

struct store_context {
	KVF_DATA key;
	KVF_DATA dbuf;
	int flag;
};

// Runs inside the caller's transaction: the record lock is taken and
// dropped here, the commit is the transaction's.
NTSTATUS trans_store_action(struct db_context *db, void *private_data)
{
	auto *store_ctx = (struct store_context *)private_data;
	struct db_record *rec = dbwrap_fetch_locked(db, nullptr, store_ctx->key);
	if (rec == nullptr) {
		DEBUG(5, ("fetch_locked failed\n"));
		return NT_STATUS_NO_MEMORY;
	}
	NTSTATUS status = dbwrap_record_store(rec, store_ctx->dbuf, store_ctx->flag);
	if (!NT_STATUS_IS_OK(status)) {
		DEBUG(5, ("store returned %s\n", nt_errstr(status)));
	}
	hpool_free(rec);
	return status;
}

// As trans_store_action, for a delete: the record lock is taken and
// dropped here, the commit is the transaction's.
NTSTATUS trans_delete_action(struct db_context *db, void *private_data)
{
	auto *key = (KVF_DATA *)private_data;
	struct db_record *rec = dbwrap_fetch_locked(db, nullptr, *key);
	if (rec == nullptr) {
		DEBUG(5, ("fetch_locked failed\n"));
		return NT_STATUS_NO_MEMORY;
	}
	NTSTATUS status = dbwrap_record_delete(rec);
	if (!NT_STATUS_IS_OK(status)) {
		DEBUG(5, ("dbwrap_record_delete returned %s\n", nt_errstr(status)));
	}
	hpool_free(rec);
	return status;
}

NTSTATUS trans_store_u32(struct db_context *db, const char *keystr, uint32_t v)
{
	uint8_t v_store[4];
	store_le32(v_store, v);
	return dbwrap_trans_store(db, string_term_kvf_data(keystr), make_kvf_data(v_store, sizeof(v_store)),
	                          KVF_STORE_REPLACE);
}

struct trans_traverse_state {
	dbwrap_traverse_fn f;
	void *private_data;
};

NTSTATUS trans_traverse_action(struct db_context *db, void *private_data)
{
	auto *state = (struct trans_traverse_state *)private_data;
	return dbwrap_traverse(db, state->f, state->private_data, nullptr);
}

// The string-key forms with an upper-cased copy of the key.
template <typename Op>
NTSTATUS with_upper_key(const char *key, Op op)
{
	char *key_upper = hpool_strdup_upper(nullptr, key);
	if (key_upper == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	NTSTATUS status = op(key_upper);
	hpool_free(key_upper);
	return status;
}

struct marshall_state {
	uint8_t *buf;
	size_t bufsize;
	size_t dbsize;
	bool overflow;
};

// Writes key and value as length-prefixed blobs while they fit, and keeps
// counting the size past the buffer's end, so that a first walk with a
// small buffer tells the caller what to allocate.
int marshall_fn(struct db_record *rec, void *private_data)
{
	auto *state = (struct marshall_state *)private_data;
	KVF_DATA key = dbwrap_record_get_key(rec);
	KVF_DATA value = dbwrap_record_get_value(rec);
	size_t new_dbsize = state->dbsize;
	// A size that cannot be represented ends the walk: the caller could
	// not allocate it anyway.
	if (__builtin_add_overflow(new_dbsize, key.dsize, &new_dbsize) ||
	    __builtin_add_overflow(new_dbsize, value.dsize, &new_dbsize) ||
	    __builtin_add_overflow(new_dbsize, (size_t)16, &new_dbsize)) {
		state->overflow = true;
		return -1;
	}
	if (new_dbsize <= state->bufsize) {
		uint8_t *p = state->buf + state->dbsize;
		store_le64(p, key.dsize);
		p += 8;
		if (key.dsize != 0) {
			memcpy(p, key.dptr, key.dsize);
		}
		p += key.dsize;
		store_le64(p, value.dsize);
		p += 8;
		if (value.dsize != 0) {
			memcpy(p, value.dptr, value.dsize);
		}
	}
	state->dbsize = new_dbsize;
	return 0;
}

// The blob at *ofs: true with *pblob set, or true with *end for the end of
// the buffer; false for a malformed length.
bool pull_blob(const uint8_t *buf, size_t buflen, size_t *ofs, KVF_DATA *pblob, bool *end)
{
	size_t o = *ofs;
	*end = false;
	if (o == buflen) {
		*end = true;
		return true;
	}
	if (o > buflen || buflen - o < 8) {
		return false;
	}
	uint64_t len = load_le64(buf + o);
	o += 8;
	if (len > buflen - o) {
		return false;
	}
	pblob->dptr = (unsigned char *)buf + o;
	pblob->dsize = (size_t)len;
	*ofs = o + (size_t)len;
	return true;
}

struct unmarshall_state {
	// unwatched: the argument of a walk inside one synchronous call, not a request
	struct db_context *db;
	NTSTATUS ret;
};

// Stores one pair over whatever the key held; false (with the status
// kept) ends the unmarshalling at the first failure, the pairs before it
// stored.
bool unmarshall_fn(KVF_DATA key, KVF_DATA value, void *private_data)
{
	auto *state = (struct unmarshall_state *)private_data;
	struct db_record *rec = dbwrap_fetch_locked(state->db, state->db, key);
	if (rec == nullptr) {
		DEBUG(10, ("%s: dbwrap_fetch_locked failed\n", __func__));
		state->ret = NT_STATUS_NO_MEMORY;
		return false;
	}
	NTSTATUS status = dbwrap_record_store(rec, value, 0);
	hpool_free(rec);
	if (!NT_STATUS_IS_OK(status)) {
		DEBUG(10, ("%s: dbwrap_record_store failed: %s\n", __func__, nt_errstr(status)));
		state->ret = status;
		return false;
	}
	return true;
}

} // namespace

NTSTATUS dbwrap_fetch_int32(struct db_context *db, KVF_DATA key, int32_t *result) noexcept
{
	return fetch_u32(db, key, (uint32_t *)result);
}

NTSTATUS dbwrap_fetch_int32_bystring(struct db_context *db, const char *keystr, int32_t *result) noexcept
{
	return fetch_u32(db, string_term_kvf_data(keystr), (uint32_t *)result);
}

NTSTATUS dbwrap_fetch_uint32_bystring(struct db_context *db, const char *keystr, uint32_t *val) noexcept
{
	return fetch_u32(db, string_term_kvf_data(keystr), val);
}

NTSTATUS dbwrap_store_int32_bystring(struct db_context *db, const char *keystr, int32_t v) noexcept
{
	return store_u32(db, keystr, (uint32_t)v, NT_STATUS_UNSUCCESSFUL);
}

NTSTATUS dbwrap_store_uint32_bystring(struct db_context *db, const char *keystr, uint32_t v) noexcept
{
	return store_u32(db, keystr, v, NT_STATUS_INVALID_PARAMETER);
}

NTSTATUS dbwrap_change_int32_atomic(struct db_context *db, KVF_DATA key, int32_t *oldval, int32_t change_val) noexcept
{
	return change_u32_atomic(db, key, (uint32_t *)oldval, (uint32_t)change_val);
}

NTSTATUS dbwrap_change_int32_atomic_bystring(struct db_context *db, const char *keystr, int32_t *oldval,
                                             int32_t change_val) noexcept
{
	return change_u32_atomic(db, string_term_kvf_data(keystr), (uint32_t *)oldval, (uint32_t)change_val);
}

NTSTATUS dbwrap_change_uint32_atomic_bystring(struct db_context *db, const char *keystr, uint32_t *oldval,
                                              uint32_t change_val) noexcept
{
	return change_u32_atomic(db, string_term_kvf_data(keystr), oldval, change_val);
}

NTSTATUS dbwrap_trans_change_int32_atomic_bystring(struct db_context *db, const char *keystr, int32_t *oldval,
                                                   int32_t change_val) noexcept
{
	return trans_change_u32(db, keystr, (uint32_t *)oldval, (uint32_t)change_val);
}

NTSTATUS dbwrap_trans_change_uint32_atomic_bystring(struct db_context *db, const char *keystr, uint32_t *oldval,
                                                    uint32_t change_val) noexcept
{
	return trans_change_u32(db, keystr, oldval, change_val);
}

NTSTATUS dbwrap_trans_store(struct db_context *db, KVF_DATA key, KVF_DATA dbuf, int flag) noexcept
{
	struct store_context store_ctx = {key, dbuf, flag};
	return dbwrap_trans_do(db, trans_store_action, &store_ctx);
}

NTSTATUS dbwrap_trans_delete(struct db_context *db, KVF_DATA key) noexcept
{
	return dbwrap_trans_do(db, trans_delete_action, &key);
}

NTSTATUS dbwrap_trans_store_int32_bystring(struct db_context *db, const char *keystr, int32_t v) noexcept
{
	return trans_store_u32(db, keystr, (uint32_t)v);
}

NTSTATUS dbwrap_trans_store_uint32_bystring(struct db_context *db, const char *keystr, uint32_t v) noexcept
{
	return trans_store_u32(db, keystr, v);
}

NTSTATUS dbwrap_trans_store_bystring(struct db_context *db, const char *keystr, KVF_DATA data, int flags) noexcept
{
	return dbwrap_trans_store(db, string_term_kvf_data(keystr), data, flags);
}

NTSTATUS dbwrap_trans_delete_bystring(struct db_context *db, const char *keystr) noexcept
{
	return dbwrap_trans_delete(db, string_term_kvf_data(keystr));
}

NTSTATUS dbwrap_trans_traverse(struct db_context *db, dbwrap_traverse_fn f, void *private_data) noexcept
{
	struct trans_traverse_state state = {f, private_data};
	return dbwrap_trans_do(db, trans_traverse_action, &state);
}

NTSTATUS dbwrap_purge(struct db_context *db, KVF_DATA key) noexcept
{
	NTSTATUS status = dbwrap_delete(db, key);
	if (NT_STATUS_EQUAL(status, NT_STATUS_NOT_FOUND)) {
		status = NT_STATUS_OK;
	}
	return status;
}

NTSTATUS dbwrap_purge_bystring(struct db_context *db, const char *key) noexcept
{
	return dbwrap_purge(db, string_term_kvf_data(key));
}

NTSTATUS dbwrap_store_bystring(struct db_context *db, const char *key, KVF_DATA data, int flags) noexcept
{
	return dbwrap_store(db, string_term_kvf_data(key), data, flags);
}

NTSTATUS dbwrap_fetch_bystring(struct db_context *db, HPOOL_CTX *mem_ctx, const char *key, KVF_DATA *value) noexcept
{
	return dbwrap_fetch(db, mem_ctx, string_term_kvf_data(key), value);
}

NTSTATUS dbwrap_delete_bystring(struct db_context *db, const char *key) noexcept
{
	return dbwrap_delete(db, string_term_kvf_data(key));
}

NTSTATUS dbwrap_store_bystring_upper(struct db_context *db, const char *key, KVF_DATA data, int flags) noexcept
{
	return with_upper_key(key, [&](const char *k) { return dbwrap_store_bystring(db, k, data, flags); });
}

NTSTATUS dbwrap_fetch_bystring_upper(struct db_context *db, HPOOL_CTX *mem_ctx, const char *key,
                                     KVF_DATA *value) noexcept
{
	return with_upper_key(key, [&](const char *k) { return dbwrap_fetch_bystring(db, mem_ctx, k, value); });
}

NTSTATUS dbwrap_delete_bystring_upper(struct db_context *db, const char *key) noexcept
{
	return with_upper_key(key, [&](const char *k) { return dbwrap_delete_bystring(db, k); });
}

NTSTATUS dbwrap_trans_do(struct db_context *db, dbwrap_trans_action_fn action, void *private_data) noexcept
{
	if (dbwrap_transaction_start(db) != 0) {
		DEBUG(5, ("transaction_start failed\n"));
		return NT_STATUS_INTERNAL_DB_CORRUPTION;
	}
	NTSTATUS status = action(db, private_data);
	if (!NT_STATUS_IS_OK(status)) {
		if (dbwrap_transaction_cancel(db) != 0) {
			smb_panic("Cancelling transaction failed");
		}
		return status;
	}
	if (dbwrap_transaction_commit(db) != 0) {
		DEBUG(2, ("transaction_commit failed\n"));
		return NT_STATUS_INTERNAL_DB_CORRUPTION;
	}
	return NT_STATUS_OK;
}

size_t dbwrap_marshall(struct db_context *db, uint8_t *buf, size_t bufsize) noexcept
{
	struct marshall_state state = {buf, buf ? bufsize : 0, 0, false};
	NTSTATUS status = dbwrap_traverse_read(db, marshall_fn, &state, nullptr);
	if (!NT_STATUS_IS_OK(status) || state.overflow) {
		return 0;
	}
	return state.dbsize;
}

NTSTATUS dbwrap_parse_marshall_buf(const uint8_t *buf, size_t buflen, dbwrap_marshall_fn fn,
                                   void *private_data) noexcept
{
	size_t ofs = 0;
	for (;;) {
		KVF_DATA key = {nullptr, 0};
		KVF_DATA value = {nullptr, 0};
		bool end = false;
		if (!pull_blob(buf, buflen, &ofs, &key, &end)) {
			return NT_STATUS_INVALID_PARAMETER;
		}
		if (end) {
			return NT_STATUS_OK;
		}
		if (!pull_blob(buf, buflen, &ofs, &value, &end)) {
			return NT_STATUS_INVALID_PARAMETER;
		}
		if (end) {
			// A key without its value at the very end.
			return NT_STATUS_OK;
		}
		if (!fn(key, value, private_data)) {
			return NT_STATUS_OK;
		}
	}
}

NTSTATUS dbwrap_unmarshall(struct db_context *db, const uint8_t *buf, size_t buflen) noexcept
{
	struct unmarshall_state state = {db, NT_STATUS_OK};
	NTSTATUS status = dbwrap_parse_marshall_buf(buf, buflen, unmarshall_fn, &state);
	if (!NT_STATUS_IS_OK(status)) {
		return status;
	}
	return state.ret;
}
