// Asynchronous function calls: a function run on a pool worker as a request
// that completes on the event-loop thread. A request that goes away before
// its job finished leaves an orphan entry holding the job's private data
// until the job's id arrives, so a running job never sees freed memory.

#include "kloop/fncall_internal.h"
#include "kloop/internal.h"
#include "kloop/pthreadpool_internal.h"
#include "os/narrow.h"

#include <climits>

#include <cerrno>
#include <cstdlib>
#include "os/wrap.h"

using namespace korvi::kloop;

namespace {

unsigned orphan_slots(const fncall_context *ctx)
{
	if (ctx->orphaned == nullptr)
		return 0;
	// The array is only ever sized to an unsigned count (the growth below).
	const size_t slots = hpool_array_length(ctx->orphaned);
	KORVI_BOUND(slots <= UINT_MAX);
	return (unsigned)slots;
}

// The slot of the request waiting for job_id, -1 when none does (its
// request was received: the job is an orphan, or the id is unknown).
int find_pending(fncall_context *ctx, int job_id)
{
	for (unsigned i = 0; i < ctx->num_pending; i++) {
		auto *state = kloop_req_data(ctx->pending[i], struct fncall_state);
		if (state->job_id == job_id)
			return (int)i;
	}
	return -1;
}

bool is_orphan(const fncall_context *ctx, int job_id)
{
	for (unsigned i = 0; i < ctx->num_orphaned; i++) {
		if (ctx->orphaned[i].job_id == job_id)
			return true;
	}
	return false;
}

// An id that neither a pending request nor an orphan uses, and never 0:
// after a wrap an orphan's id handed out again would let the orphan's
// completion finish the new request while its job still runs.
int new_job_id(fncall_context *ctx)
{
	for (;;) {
		int id = ctx->next_job_id;
		// wraps round after INT_MAX (signed overflow would be undefined)
		ctx->next_job_id = (int)korvi::wrap_add((unsigned)ctx->next_job_id, 1u);
		if (id == 0)
			continue;
		if (find_pending(ctx, id) == -1 && !is_orphan(ctx, id))
			return id;
	}
}

// One finished job per wake-up: its private data go back to the
// request's parent and the request is done, unless it has ended already
// (timed out). A job whose request was received before the job finished
// is an orphan: its data are freed now.
void fncall_handler(kloop_context *, kloop_fd *, uint16_t, void *private_data)
{
	auto *ctx = hpool_get_type_abort(private_data, struct fncall_context);
	int job_id;
	if (pthreadpool_finished_jobs(ctx->pool, &job_id, 1) < 1)
		return;

	int i = find_pending(ctx, job_id);
	if (i != -1) {
		kloop_req *req = ctx->pending[i];
		auto *state = kloop_req_data(req, struct fncall_state);
		state->done = true;
		hpool_steal(state->private_parent, state->job_private);
		// a request that already ended (timed out) is not finished again
		if (kloop_req_is_in_progress(req))
			_kloop_req_done(req, __location__);
		return;
	}
	for (unsigned j = 0; j < ctx->num_orphaned; j++) {
		if (ctx->orphaned[j].job_id != job_id)
			continue;
		hpool_free(ctx->orphaned[j].job_private);
		ctx->orphaned[j] = ctx->orphaned[ctx->num_orphaned - 1];
		ctx->num_orphaned--;
		return;
	}
	// an id nobody waits for: ignored
}

// The last pending request gone, the array goes and with it the
// completion event that lives under it; a failed shrink keeps the larger
// array, which is harmless.
void pending_remove(fncall_context *ctx, kloop_req *req)
{
	for (unsigned i = 0; i < ctx->num_pending; i++) {
		if (ctx->pending[i] != req)
			continue;
		ctx->pending[i] = ctx->pending[--ctx->num_pending];
		break;
	}
	if (ctx->num_pending == 0) {
		hpool_free(ctx->pending); // the completion event goes with it
		ctx->pending = nullptr;
		ctx->fde = nullptr;
		return;
	}
	auto **shrunk = static_cast<kloop_req **>(
	        _hpool_realloc_array(ctx, ctx->pending, sizeof(kloop_req *), ctx->num_pending, "struct kloop_req *"));
	if (shrunk != nullptr)
		ctx->pending = shrunk;
}

// A request received while its job still runs cannot stop the job: the
// job's data become an orphan, in the slot pending_add reserved for it,
// until fncall_handler sees the job finish.
void fncall_request_cleanup(kloop_req *req, enum kloop_req_state req_state)
{
	if (req_state != KLOOP_REQ_RECEIVED)
		return;
	auto *state = kloop_req_data(req, struct fncall_state);
	fncall_context *ctx = state->ctx;
	if (ctx == nullptr)
		return;
	state->ctx = nullptr;
	pending_remove(ctx, req);
	if (state->done)
		return;
	// the slot exists already: growing the orphan array came with the
	// pending entry
	KORVI_ASSERT(ctx->num_orphaned < orphan_slots(ctx));
	fncall_orphan &o = ctx->orphaned[ctx->num_orphaned++];
	o.job_id = state->job_id;
	o.forks = state->forks;
	o.job_private = hpool_steal(ctx->orphaned, state->job_private);
}

// The pending entry, a spare orphan slot and the completion event; false
// (nothing changed) when out of memory.
bool pending_add(fncall_context *ctx, kloop_context *ev, kloop_req *req)
{
	// summed in size_t: a count past the allocator's refuses there
	size_t orphans_wanted = (size_t)ctx->num_orphaned + ctx->num_pending + 1;
	if (orphan_slots(ctx) < orphans_wanted) {
		auto *grown = static_cast<fncall_orphan *>(_hpool_realloc_array(
		        ctx, ctx->orphaned, sizeof(fncall_orphan), orphans_wanted, "struct fncall_orphan"));
		if (grown == nullptr)
			return false;
		ctx->orphaned = grown;
	}
	auto **grown = static_cast<kloop_req **>(_hpool_realloc_array(
	        ctx, ctx->pending, sizeof(kloop_req *), (size_t)ctx->num_pending + 1, "struct kloop_req *"));
	if (grown == nullptr)
		return false;
	ctx->pending = grown;
	if (ctx->fde == nullptr) {
		ctx->fde = _kloop_add_fd(ev, ctx->pending, ctx->sig_fd, KLOOP_FD_READ, fncall_handler, ctx,
		                         "fncall_handler", __location__);
		if (ctx->fde == nullptr) {
			if (ctx->num_pending == 0) {
				hpool_free(ctx->pending);
				ctx->pending = nullptr;
			}
			return false;
		}
	}
	ctx->pending[ctx->num_pending++] = req;
	return true;
}

// Blocks until every job still running has finished: the orphans' data
// may not be freed under a worker, and the pool cannot be destroyed with
// threads in it. Not to be freed from inside one of its own jobs.
int fncall_context_destructor(fncall_context *ctx)
{
	while (ctx->num_pending > 0)
		hpool_free(ctx->pending[0]); // becomes an orphan unless its job finished
	// A forked child runs none of the jobs it inherited (the pool drops
	// them at the fork): no worker of its own touches their data, and
	// waiting for their ids would be waiting for ever.
	const unsigned forks = pthreadpool_forks(ctx->pool);
	for (unsigned j = 0; j < ctx->num_orphaned;) {
		if (ctx->orphaned[j].forks == forks) {
			j++;
			continue;
		}
		hpool_free(ctx->orphaned[j].job_private);
		ctx->orphaned[j] = ctx->orphaned[--ctx->num_orphaned];
	}
	while (ctx->num_orphaned > 0)
		fncall_handler(nullptr, nullptr, 0, ctx); // waits for the next finished job
	// Every job this context queued has finished, so nothing is queued and
	// the pool cannot refuse: a failure is a mutex or condition variable
	// the system calls unusable, which the pool itself takes for the end of
	// the process.
	if (pthreadpool_destroy(ctx->pool) != 0)
		abort();
	return 0;
}

} // namespace

fncall_context *fncall_context_init(HPOOL_CTX *mem_ctx, int max_threads) noexcept
{
	auto *ctx = hpool_zero(mem_ctx, struct fncall_context);
	if (ctx == nullptr)
		return nullptr;
	if (pthreadpool_init((unsigned)max_threads, &ctx->pool) != 0) {
		hpool_free(ctx);
		return nullptr;
	}
	hpool_set_destructor(ctx, fncall_context_destructor);
	ctx->next_job_id = 1;
	ctx->sig_fd = pthreadpool_signal_fd(ctx->pool);
	if (ctx->sig_fd == -1) {
		hpool_free(ctx);
		return nullptr;
	}
	return ctx;
}

kloop_req *fncall_send(HPOOL_CTX *mem_ctx, kloop_context *ev, fncall_context *ctx, void (*fn)(void *private_data),
                       void *private_data) noexcept
{
	fncall_state *state;
	kloop_req *req = kloop_req_create(mem_ctx, &state, struct fncall_state);
	if (req == nullptr)
		return nullptr;
	state->ctx = ctx;
	state->job_id = new_job_id(ctx);
	state->done = false;
	state->private_parent = hpool_parent(private_data);
	state->job_private = hpool_steal(state, private_data);

	// the bookkeeping comes first, so that a job the pool accepted can
	// always be tracked
	if (!pending_add(ctx, ev, req)) {
		hpool_steal(state->private_parent, state->job_private);
		state->ctx = nullptr;
		_kloop_req_oom(req, __location__);
		return kloop_req_post(req, ev);
	}
	kloop_req_set_cleanup_fn(req, fncall_request_cleanup);

	state->forks = pthreadpool_forks(ctx->pool);
	int ret = pthreadpool_add_job(ctx->pool, state->job_id, fn, state->job_private);
	if (ret != 0) {
		// EINVAL and ENOMEM: not queued. Anything else (no worker could be
		// started): the job is still in the ring unless a worker took it.
		bool queued = ret != EINVAL && ret != ENOMEM;
		if (!queued || pthreadpool_take_back_job(ctx->pool, state->job_id)) {
			state->done = true;
			hpool_steal(state->private_parent, state->job_private);
		}
		_kloop_req_error(req, (uint64_t)ret, __location__);
		return kloop_req_post(req, ev);
	}
	return req;
}

int fncall_recv(kloop_req *req, int *perr) noexcept
{
	if (kloop_req_is_unix_error(req, perr))
		return -1;
	return 0;
}
