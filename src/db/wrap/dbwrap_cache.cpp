// The read cache: two in-memory databases in front of a backing database,
// one of values read and one of keys known to be missing, both thrown away
// whenever the backing database's sequence number has moved.
#include <korvi/hpool.h>
#include <korvi/kvf_util.h>

#include "db/wrap/dbwrap_private.h"
#include "hpool/hpool_internal.h"

namespace {

struct db_cache_ctx {
	int seqnum;
	struct db_context *backing;
	struct db_context *positive;
	struct db_context *negative;
};

bool dbwrap_cache_validate(struct db_cache_ctx *ctx)
{
	int backing_seqnum = dbwrap_get_seqnum(ctx->backing);
	if (backing_seqnum == ctx->seqnum && ctx->positive != nullptr) {
		return true;
	}
	hpool_free(ctx->positive);
	ctx->positive = db_open_rbt(ctx);
	hpool_free(ctx->negative);
	ctx->negative = db_open_rbt(ctx);
	if (ctx->positive == nullptr || ctx->negative == nullptr) {
		hpool_free(ctx->positive);
		ctx->positive = nullptr;
		hpool_free(ctx->negative);
		ctx->negative = nullptr;
		// Forces a new attempt at the next read.
		ctx->seqnum = -1;
		return false;
	}
	ctx->seqnum = backing_seqnum;
	return true;
}

NTSTATUS dbwrap_cache_parse_record(struct db_context *db, KVF_DATA key, dbwrap_parser_fn parser, void *private_data)
{
	auto *ctx = (struct db_cache_ctx *)db->private_data;
	if (!dbwrap_cache_validate(ctx)) {
		return NT_STATUS_NO_MEMORY;
	}
	if (dbwrap_exists(ctx->negative, key)) {
		return NT_STATUS_NOT_FOUND;
	}
	NTSTATUS status = dbwrap_parse_record(ctx->positive, key, parser, private_data);
	if (NT_STATUS_IS_OK(status)) {
		return status;
	}
	HPOOL_CTX *frame = korvi::hpool::try_stackframe(__location__);
	if (frame == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	KVF_DATA value = {nullptr, 0};
	status = dbwrap_fetch(ctx->backing, frame, key, &value);
	if (NT_STATUS_IS_OK(status)) {
		// A failure to remember the value only costs a later read.
		dbwrap_store(ctx->positive, key, value, 0);
		parser(key, value, private_data);
	} else if (NT_STATUS_EQUAL(status, NT_STATUS_NOT_FOUND)) {
		uint8_t missing = 0;
		dbwrap_store(ctx->negative, key, make_kvf_data(&missing, 1), 0);
	}
	hpool_free(frame);
	return status;
}

int dbwrap_cache_exists(struct db_context *db, KVF_DATA key)
{
	auto *ctx = (struct db_cache_ctx *)db->private_data;
	// Validated like a read: without it a key deleted (or stored) since it
	// was cached keeps its old answer for as long as the cache lives.
	if (!dbwrap_cache_validate(ctx)) {
		return dbwrap_exists(ctx->backing, key) ? 1 : 0;
	}
	if (dbwrap_exists(ctx->positive, key)) {
		return 1;
	}
	if (dbwrap_exists(ctx->negative, key)) {
		return 0;
	}
	return dbwrap_exists(ctx->backing, key) ? 1 : 0;
}

struct db_record *dbwrap_cache_fetch_locked(struct db_context *db, HPOOL_CTX *mem_ctx, KVF_DATA key)
{
	auto *ctx = (struct db_cache_ctx *)db->private_data;
	return dbwrap_fetch_locked(ctx->backing, mem_ctx, key);
}

int traverse_count(NTSTATUS status, int count)
{
	return NT_STATUS_IS_OK(status) ? count : -1;
}

int dbwrap_cache_traverse(struct db_context *db, dbwrap_traverse_fn f, void *private_data)
{
	auto *ctx = (struct db_cache_ctx *)db->private_data;
	int count = 0;
	NTSTATUS status = dbwrap_traverse(ctx->backing, f, private_data, &count);
	return traverse_count(status, count);
}

int dbwrap_cache_traverse_read(struct db_context *db, dbwrap_traverse_fn f, void *private_data)
{
	auto *ctx = (struct db_cache_ctx *)db->private_data;
	int count = 0;
	NTSTATUS status = dbwrap_traverse_read(ctx->backing, f, private_data, &count);
	return traverse_count(status, count);
}

int dbwrap_cache_get_seqnum(struct db_context *db)
{
	auto *ctx = (struct db_cache_ctx *)db->private_data;
	return dbwrap_get_seqnum(ctx->backing);
}

int dbwrap_cache_transaction_start(struct db_context *db)
{
	auto *ctx = (struct db_cache_ctx *)db->private_data;
	return dbwrap_transaction_start(ctx->backing);
}

int dbwrap_cache_transaction_commit(struct db_context *db)
{
	auto *ctx = (struct db_cache_ctx *)db->private_data;
	return dbwrap_transaction_commit(ctx->backing);
}

int dbwrap_cache_transaction_cancel(struct db_context *db)
{
	auto *ctx = (struct db_cache_ctx *)db->private_data;
	return dbwrap_transaction_cancel(ctx->backing);
}

size_t dbwrap_cache_id(struct db_context *db, uint8_t *id, size_t idlen)
{
	auto *ctx = (struct db_cache_ctx *)db->private_data;
	return dbwrap_db_id(ctx->backing, id, idlen);
}

} // namespace

struct db_context *db_open_cache(HPOOL_CTX *mem_ctx, struct db_context *backing) noexcept
{
	auto *db = (struct db_context *)_hpool_zero(mem_ctx, sizeof(struct db_context), "struct db_context");
	if (db == nullptr) {
		return nullptr;
	}
	auto *ctx = (struct db_cache_ctx *)_hpool_zero(db, sizeof(struct db_cache_ctx), "struct db_cache_ctx");
	if (ctx == nullptr) {
		hpool_free(db);
		return nullptr;
	}
	ctx->seqnum = -1;
	ctx->backing = backing;
	if (!dbwrap_cache_validate(ctx)) {
		hpool_free(db);
		return nullptr;
	}
	hpool_steal(ctx, backing);

	db->fetch_locked = dbwrap_cache_fetch_locked;
	db->traverse = dbwrap_cache_traverse;
	db->traverse_read = dbwrap_cache_traverse_read;
	db->get_seqnum = dbwrap_cache_get_seqnum;
	db->transaction_start = dbwrap_cache_transaction_start;
	db->transaction_commit = dbwrap_cache_transaction_commit;
	db->transaction_cancel = dbwrap_cache_transaction_cancel;
	db->parse_record = dbwrap_cache_parse_record;
	db->exists = dbwrap_cache_exists;
	db->id = dbwrap_cache_id;
	db->name = dbwrap_name(backing);
	db->private_data = ctx;
	return db;
}
