// Global locks on records of "g_lock.kvf", waiting through record watching.
//
// A holder counts as alive only while a process with its pid exists and its
// lock file still holds the holder's unique id: a pid the kernel handed to a
// new process does not keep a dead holder's lock.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>

#include <korvi/db_open.h>
#include <korvi/dbwrap.h>
#include <korvi/debug.h>
#include <korvi/g_lock.h>
#include <korvi/kloop.h>
#include <korvi/messaging.h>
#include <korvi/platform_misc.h>
#include <korvi/platform_sys.h>
#include <korvi/serverid.h>
#include <korvi/status.h>

#include "hpool/hpool_internal.h"
#include "util/blob/byteorder.h"
#include "os/enum_range.h"
#include "os/narrow.h"
#include "kloop/posted.h"

using korvi::kloop::nterror_posted;

struct g_lock_ctx {
	struct db_context *db;
	struct messaging_context *msg;
};

namespace {

constexpr size_t rec_size = 28;

void rec_put(uint8_t *p, enum g_lock_type type, struct server_id id)
{
	korvi::store_le32(p, (uint32_t)type);
	server_id_put(p + 4, id);
}

bool type_word_ok(uint32_t word)
{
	return word == (uint32_t)G_LOCK_READ || word == (uint32_t)G_LOCK_WRITE;
}

// Only for an entry parse_ok has passed: the word is mapped, never loaded
// into the enumeration as it stands.
void rec_get(const uint8_t *p, enum g_lock_type *type, struct server_id *id)
{
	*type = korvi::load_le32(p) == (uint32_t)G_LOCK_WRITE ? G_LOCK_WRITE : G_LOCK_READ;
	server_id_get(id, p + 4);
}

// A lock record is whole entries of a known lock type only; a torn or
// damaged one is refused rather than read as holders that do not exist.
bool parse_ok(KVF_DATA value)
{
	if (value.dsize % rec_size != 0) {
		DEBUG(1, ("invalid lock record length %zu\n", value.dsize));
		return false;
	}
	for (size_t ofs = 0; ofs < value.dsize; ofs += rec_size) {
		uint32_t word = korvi::load_le32(value.dptr + ofs);
		if (!type_word_ok(word)) {
			DEBUG(1, ("invalid lock type %u in lock record\n", (unsigned)word));
			return false;
		}
	}
	return true;
}

// The key includes the terminating NUL, as every process writes it.
KVF_DATA name_key(const char *name)
{
	return KVF_DATA{(uint8_t *)name, strlen(name) + 1};
}

// With rec locked: adds self as a holder of type when no live holder
// conflicts (readers share), pruning the entries of dead processes on the
// way and storing the pruned list even when the lock is refused. Gives
// LOCK_NOT_GRANTED on a live conflict, INTERNAL_ERROR for a torn record,
// for self already holding the name, or when out of memory; rec stays the
// caller's.
NTSTATUS g_lock_trylock(struct db_record *rec, enum g_lock_type type, struct server_id self)
{
	KVF_DATA value = dbwrap_record_get_value(rec);
	if (!parse_ok(value)) {
		return NT_STATUS_INTERNAL_ERROR;
	}
	HPOOL_CTX *frame = korvi::hpool::try_stackframe(__location__);
	if (frame == nullptr) {
		return NT_STATUS_INTERNAL_ERROR;
	}
	size_t n = value.dsize / rec_size;
	// The record is in memory, so one more entry cannot pass the address space.
	KORVI_BOUND(n < SIZE_MAX / rec_size);
	auto *locks = static_cast<uint8_t *>(hpool_size(frame, (n + 1) * rec_size));
	if (locks == nullptr) {
		DEBUG(1, ("hpool_memdup failed\n"));
		hpool_free(frame);
		return NT_STATUS_INTERNAL_ERROR;
	}
	if (value.dsize > 0) {
		memcpy(locks, value.dptr, value.dsize);
	}
	bool modified = false;
	NTSTATUS status = NT_STATUS_OK;
	size_t i = 0;
	while (i < n) {
		enum g_lock_type t;
		struct server_id holder;
		rec_get(locks + i * rec_size, &t, &holder);
		if (server_id_equal(&holder, &self)) {
			status = NT_STATUS_INTERNAL_ERROR; // one entry per process and name
			break;
		}
		if (t == G_LOCK_READ && type == G_LOCK_READ) {
			i++;
			continue;
		}
		if (serverid_exists(&holder)) {
			status = NT_STATUS_LOCK_NOT_GRANTED;
			break;
		}
		// A dead holder: the last entry takes its place and is looked at next.
		memcpy(locks + i * rec_size, locks + (n - 1) * rec_size, rec_size);
		n--;
		modified = true;
	}
	if (NT_STATUS_IS_OK(status)) {
		memset(locks + n * rec_size, 0, rec_size);
		rec_put(locks + n * rec_size, type, self);
		n++;
		modified = true;
	}
	if (modified) {
		NTSTATUS store =
		        n > 0 ? dbwrap_record_store(rec, KVF_DATA{locks, n * rec_size}, 0) : dbwrap_record_delete(rec);
		if (!NT_STATUS_IS_OK(store)) {
			DEBUG(1, ("rec->store failed: %s\n", nt_errstr(store)));
			status = store;
		}
	}
	hpool_free(frame);
	return status;
}

struct g_lock_lock_state {
	struct kloop_context *ev;
	struct g_lock_ctx *ctx;
	const char *name;
	enum g_lock_type type;
};

void g_lock_lock_retry(struct kloop_req *subreq);

// Tries with rec locked; on a live conflict starts a watch. Frees rec.
void try_or_wait(struct kloop_req *req, g_lock_lock_state *state, struct db_record *rec)
{
	NTSTATUS status = g_lock_trylock(rec, state->type, messaging_server_id(state->ctx->msg));
	if (NT_STATUS_IS_OK(status)) {
		hpool_free(rec);
		kloop_req_done(req);
		return;
	}
	if (!NT_STATUS_EQUAL(status, NT_STATUS_LOCK_NOT_GRANTED)) {
		hpool_free(rec);
		kloop_req_nterror(req, status);
		return;
	}
	struct kloop_req *subreq = dbwrap_record_watch_send(state, state->ev, rec, state->ctx->msg);
	hpool_free(rec);
	if (kloop_req_nomem(subreq, req)) {
		return;
	}
	// Re-examine now and then even without a change message: a holder
	// that died never stores again.
	uint32_t secs = 5 + (uint32_t)((unsigned long)sys_random() % 5);
	if (!kloop_req_set_endtime(subreq, state->ev, kloop_timeval_current_ofs(secs, 0))) {
		kloop_req_oom(req);
		return;
	}
	kloop_req_set_callback(subreq, g_lock_lock_retry, req);
}

// The watch ended: a change to the record, or the timer that makes a dead
// holder noticed, after which the record is fetched (and locked) again.
// Any other failure of the watch ends the lock request with it.
void g_lock_lock_retry(struct kloop_req *subreq)
{
	struct kloop_req *req = kloop_req_callback_data(subreq, struct kloop_req);
	auto *state = kloop_req_data(req, g_lock_lock_state);
	struct db_record *rec = nullptr;
	NTSTATUS status = dbwrap_record_watch_recv(subreq, state, &rec);
	hpool_free(subreq);
	if (NT_STATUS_EQUAL(status, NT_STATUS_IO_TIMEOUT)) {
		rec = dbwrap_fetch_locked(state->ctx->db, state, name_key(state->name));
		status = rec != nullptr ? NT_STATUS_OK : map_nt_error_from_unix(errno != 0 ? errno : EIO);
	}
	if (!NT_STATUS_IS_OK(status)) {
		kloop_req_nterror(req, status);
		return;
	}
	try_or_wait(req, state, rec);
}

} // namespace

struct g_lock_ctx *g_lock_ctx_init(HPOOL_CTX *mem_ctx, struct messaging_context *msg) noexcept
{
	auto *ctx = hpool_zero(mem_ctx, struct g_lock_ctx);
	if (ctx == nullptr) {
		return nullptr;
	}
	ctx->msg = msg;
	HPOOL_CTX *frame = korvi::hpool::try_stackframe(__location__);
	if (frame == nullptr) {
		hpool_free(ctx);
		return nullptr;
	}
	const char *path = lock_path("g_lock.kvf");
	if (path != nullptr) {
		ctx->db = db_open(ctx, path, 0, KVF_CLEAR_IF_FIRST | KVF_INCOMPATIBLE_HASH, O_RDWR | O_CREAT, 0600,
		                  DBWRAP_LOCK_ORDER_2, DBWRAP_FLAG_NONE);
	}
	hpool_free(frame);
	if (ctx->db == nullptr) {
		DEBUG(1, ("g_lock_init: Could not open g_lock.kvf\n"));
		hpool_free(ctx);
		return nullptr;
	}
	dbwrap_watch_db(ctx->db, msg);
	return ctx;
}

struct kloop_req *g_lock_lock_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct g_lock_ctx *ctx,
                                   const char *name, enum g_lock_type type) noexcept
{
	g_lock_lock_state *state;
	struct kloop_req *req = kloop_req_create(mem_ctx, &state, g_lock_lock_state);
	if (req == nullptr) {
		return nullptr;
	}
	state->ev = ev;
	state->ctx = ctx;
	if (!korvi::enum_in(type, G_LOCK_READ, G_LOCK_WRITE)) {
		return nterror_posted(req, ev, NT_STATUS_INVALID_PARAMETER, __location__);
	}
	state->type = type;
	state->name = hpool_strdup(state, name);
	if (kloop_req_nomem(state->name, req)) {
		return kloop_req_post(req, ev);
	}
	struct db_record *rec = dbwrap_fetch_locked(ctx->db, state, name_key(name));
	if (rec == nullptr) {
		DEBUG(10, ("fetch_locked(\"%s\") failed\n", name));
		return nterror_posted(req, ev, NT_STATUS_LOCK_NOT_GRANTED, __location__);
	}
	try_or_wait(req, state, rec);
	if (!kloop_req_is_in_progress(req)) {
		return kloop_req_post(req, ev);
	}
	return req;
}

NTSTATUS g_lock_lock_recv(struct kloop_req *req) noexcept
{
	return kloop_req_simple_recv_ntstatus(req);
}

NTSTATUS g_lock_lock(struct g_lock_ctx *ctx, const char *name, enum g_lock_type type, struct timeval timeout) noexcept
{
	if (!korvi::enum_in(type, G_LOCK_READ, G_LOCK_WRITE)) {
		return NT_STATUS_INVALID_PARAMETER;
	}
	// A wait the timer cannot hold is refused, not cut to a shorter one.
	uint32_t secs = 0, usecs = 0;
	if (!korvi::narrow_to(timeout.tv_sec, &secs) || !korvi::narrow_to(timeout.tv_usec, &usecs)) {
		return NT_STATUS_INVALID_PARAMETER;
	}
	HPOOL_CTX *frame = korvi::hpool::try_stackframe(__location__);
	if (frame == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	NTSTATUS status = NT_STATUS_NO_MEMORY;
	struct kloop_context *ev = korvi_kloop_context_init(frame);
	struct kloop_req *req = ev != nullptr ? g_lock_lock_send(frame, ev, ctx, name, type) : nullptr;
	if (req != nullptr) {
		struct timeval end = kloop_timeval_current_ofs(secs, usecs);
		// Only a waiting request gets the time limit: setting one on a lock
		// granted at once could fail and turn the held lock into an error.
		if (kloop_req_is_in_progress(req) && kloop_req_set_endtime(req, ev, end)) {
			kloop_req_poll_ntstatus(req, ev, &status);
		}
		if (!kloop_req_is_in_progress(req)) {
			status = g_lock_lock_recv(req);
		}
	}
	hpool_free(frame);
	return status;
}

NTSTATUS g_lock_unlock(struct g_lock_ctx *ctx, const char *name) noexcept
{
	HPOOL_CTX *frame = korvi::hpool::try_stackframe(__location__);
	if (frame == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	struct db_record *rec = dbwrap_fetch_locked(ctx->db, frame, name_key(name));
	if (rec == nullptr) {
		DEBUG(10, ("fetch_locked(\"%s\") failed\n", name));
		hpool_free(frame);
		return NT_STATUS_INTERNAL_ERROR;
	}
	KVF_DATA value = dbwrap_record_get_value(rec);
	if (!parse_ok(value)) {
		DEBUG(10, ("g_lock_parse for %s failed\n", name));
		hpool_free(frame);
		return NT_STATUS_FILE_INVALID;
	}
	struct server_id self = messaging_server_id(ctx->msg);
	size_t n = value.dsize / rec_size;
	size_t i = 0;
	for (; i < n; i++) {
		enum g_lock_type t;
		struct server_id holder;
		rec_get(value.dptr + i * rec_size, &t, &holder);
		if (server_id_equal(&holder, &self)) {
			break;
		}
	}
	if (i == n) {
		DEBUG(10, ("g_lock_force_unlock: Lock not found\n"));
		hpool_free(frame);
		return NT_STATUS_NOT_FOUND;
	}
	auto *locks = static_cast<uint8_t *>(hpool_memdup(frame, value.dptr, value.dsize));
	if (locks == nullptr) {
		hpool_free(frame);
		return NT_STATUS_NO_MEMORY;
	}
	memcpy(locks + i * rec_size, locks + (n - 1) * rec_size, rec_size);
	n--;
	NTSTATUS status =
	        n == 0 ? dbwrap_record_delete(rec) : dbwrap_record_store(rec, KVF_DATA{locks, n * rec_size}, 0);
	if (!NT_STATUS_IS_OK(status)) {
		DEBUG(1, ("g_lock_force_unlock: Could not store record: %s\n", nt_errstr(status)));
	}
	hpool_free(frame);
	return status;
}

namespace {

struct locks_state {
	int (*fn)(const char *name, void *private_data);
	void *private_data;
};

int locks_fn(struct db_record *rec, void *private_data)
{
	auto *st = static_cast<locks_state *>(private_data);
	KVF_DATA key = dbwrap_record_get_key(rec);
	if (key.dsize == 0 || key.dptr[key.dsize - 1] != '\0') {
		DEBUG(1, ("invalid key in g_lock.kvf, ignoring\n"));
		return 0;
	}
	return st->fn((const char *)key.dptr, st->private_data);
}

} // namespace

int g_lock_locks(struct g_lock_ctx *ctx, int (*fn)(const char *name, void *private_data), void *private_data) noexcept
{
	locks_state st = {fn, private_data};
	int count = 0;
	NTSTATUS status = dbwrap_traverse_read(ctx->db, locks_fn, &st, &count);
	return NT_STATUS_IS_OK(status) ? count : -1;
}

NTSTATUS g_lock_dump(struct g_lock_ctx *ctx, const char *name,
                     int (*fn)(struct server_id pid, enum g_lock_type lock_type, void *private_data),
                     void *private_data) noexcept
{
	HPOOL_CTX *frame = korvi::hpool::try_stackframe(__location__);
	if (frame == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	KVF_DATA value = {};
	NTSTATUS status = dbwrap_fetch_bystring(ctx->db, frame, name, &value);
	if (NT_STATUS_IS_OK(status) && value.dsize > 0) {
		if (!parse_ok(value)) {
			DEBUG(10, ("g_lock_parse for %s failed\n", name));
			status = NT_STATUS_INTERNAL_ERROR;
		} else {
			for (size_t i = 0; i < value.dsize / rec_size; i++) {
				enum g_lock_type t;
				struct server_id holder;
				rec_get(value.dptr + i * rec_size, &t, &holder);
				if (fn(holder, t, private_data) != 0) {
					break;
				}
			}
		}
	}
	hpool_free(frame);
	return status;
}

namespace {

struct get_state {
	bool found;
	struct server_id *pid;
};

int get_fn(struct server_id pid, enum g_lock_type, void *private_data)
{
	auto *st = static_cast<get_state *>(private_data);
	*st->pid = pid;
	st->found = true;
	return 1;
}

} // namespace

NTSTATUS g_lock_get(struct g_lock_ctx *ctx, const char *name, struct server_id *pid) noexcept
{
	get_state st = {false, pid};
	NTSTATUS status = g_lock_dump(ctx, name, get_fn, &st);
	if (!NT_STATUS_IS_OK(status)) {
		return status;
	}
	return st.found ? NT_STATUS_OK : NT_STATUS_NOT_FOUND;
}

NTSTATUS g_lock_do(const char *name, enum g_lock_type lock_type, struct timeval timeout, void (*fn)(void *private_data),
                   void *private_data) noexcept
{
	if (!korvi::enum_in(lock_type, G_LOCK_READ, G_LOCK_WRITE)) {
		return NT_STATUS_INVALID_PARAMETER;
	}
	HPOOL_CTX *frame = korvi::hpool::try_stackframe(__location__);
	if (frame == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	NTSTATUS status = NT_STATUS_ACCESS_DENIED;
	struct kloop_context *ev = korvi_kloop_context_init(frame);
	struct messaging_context *msg = nullptr;
	struct g_lock_ctx *g = nullptr;
	if (ev == nullptr) {
		fprintf(stderr, "ERROR: could not init event context\n");
	} else if ((msg = messaging_init(frame, ev)) == nullptr) {
		fprintf(stderr, "ERROR: could not init messaging context\n");
	} else if ((g = g_lock_ctx_init(frame, msg)) == nullptr) {
		fprintf(stderr, "ERROR: could not init g_lock context\n");
	} else {
		status = g_lock_lock(g, name, lock_type, timeout);
		if (NT_STATUS_IS_OK(status)) {
			fn(private_data);
			// A lock left held would stall every other process until
			// this one ends: the caller hears of it.
			status = g_lock_unlock(g, name);
		}
	}
	hpool_free(frame);
	return status;
}
