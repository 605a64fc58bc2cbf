// Composite requests: finishing, chaining and waiting.

#include <korvi/composite.h>

#include <korvi/kloop.h>

// The name service (built apart from this area) sets a name request's
// completion through this hook; without the name service no name request
// can exist.
#include "util/hooks.h"

namespace {

void composite_trigger(kloop_context *, kloop_timer *, struct timeval, void *private_data)
{
	auto *c = hpool_get_type_abort(private_data, struct composite_context);
	if (c->async.fn != nullptr)
		c->async.fn(c);
}

void composite_finish(composite_context *ctx, enum composite_state state)
{
	if (!ctx->used_wait && ctx->async.fn == nullptr && ctx->event_ctx != nullptr)
		kloop_add_timer(ctx->event_ctx, ctx, kloop_timeval_zero(), composite_trigger, ctx);
	ctx->state = state;
	if (ctx->async.fn != nullptr)
		ctx->async.fn(ctx);
}

} // namespace

struct composite_context *composite_create(HPOOL_CTX *mem_ctx, struct kloop_context *ev) noexcept
{
	auto *c = hpool_zero(mem_ctx, struct composite_context);
	if (c == nullptr)
		return nullptr;
	c->state = COMPOSITE_IN_PROGRESS;
	c->event_ctx = ev;
	return c;
}

void composite_done(struct composite_context *ctx) noexcept
{
	composite_finish(ctx, COMPOSITE_DONE);
}

void composite_error(struct composite_context *ctx, NTSTATUS status) noexcept
{
	if (NT_STATUS_IS_OK(status)) {
		composite_done(ctx);
		return;
	}
	ctx->status = status;
	composite_finish(ctx, COMPOSITE_ERROR);
}

bool composite_nomem(const void *p, struct composite_context *ctx) noexcept
{
	if (p != nullptr)
		return false;
	composite_error(ctx, NT_STATUS_NO_MEMORY);
	return true;
}

bool composite_is_ok(struct composite_context *ctx) noexcept
{
	if (NT_STATUS_IS_OK(ctx->status))
		return true;
	composite_error(ctx, ctx->status);
	return false;
}

void composite_continue(struct composite_context *ctx, struct composite_context *new_ctx,
                        void (*continuation)(struct composite_context *), void *private_data) noexcept
{
	if (composite_nomem(new_ctx, ctx))
		return;
	new_ctx->async.fn = continuation;
	new_ctx->async.private_data = private_data;
	// a sub-request that finished before anybody listened reports from the
	// loop, never from inside this call
	if (new_ctx->state > COMPOSITE_IN_PROGRESS && continuation != nullptr && new_ctx->event_ctx != nullptr)
		kloop_add_timer(new_ctx->event_ctx, new_ctx, kloop_timeval_zero(), composite_trigger, new_ctx);
}

void composite_continue_nbt(struct composite_context *ctx, struct nbt_name_request *new_req,
                            void (*continuation)(struct nbt_name_request *), void *private_data) noexcept
{
	if (composite_nomem(new_req, ctx))
		return;
	auto *set_async = korvi::hooks::nbt_name_request_set_async.get();
	if (set_async == nullptr) {
		composite_error(ctx, NT_STATUS_NOT_IMPLEMENTED);
		return;
	}
	set_async(new_req, continuation, private_data);
}

NTSTATUS composite_wait(struct composite_context *c) noexcept
{
	if (c == nullptr)
		return NT_STATUS_NO_MEMORY;
	c->used_wait = true;
	while (c->state < COMPOSITE_DONE) {
		if (kloop_loop_once(c->event_ctx) != 0)
			return NT_STATUS_UNSUCCESSFUL;
	}
	return c->status;
}

NTSTATUS composite_wait_free(struct composite_context *c) noexcept
{
	NTSTATUS status = composite_wait(c);
	hpool_free(c);
	return status;
}
