/* Composite requests: the older asynchronous request of a state, a status
 * and one completion function, driven by the event loop.
 *
 * A composite request may finish inside its own _send call, before anybody
 * attached a completion function; such a finish is reported from a timer
 * due at once, so the function attached afterwards still runs from the
 * loop.
 *
 * Threads: an object and everything made under it belong to one thread at a
 * time (README.md, "Threads"). */
#ifndef KORVI_COMPOSITE_H
#define KORVI_COMPOSITE_H

#include <stdbool.h>

#include <korvi/export.h>
#include <korvi/hpool.h>
#include <korvi/ntstatus.h>

KORVI_BEGIN_DECLS

struct kloop_context;
struct nbt_name_request;

/* 0 exists only inside creation. */
enum composite_state {
	COMPOSITE_IN_PROGRESS = 1,
	COMPOSITE_DONE = 2,
	COMPOSITE_ERROR = 3
};

struct composite_context {
	enum composite_state state;
	void *private_data;
	NTSTATUS status;
	struct kloop_context *event_ctx;
	struct {
		void (*fn)(struct composite_context *);
		void *private_data;
	} async;
	bool used_wait;
};

/* A request in progress owned by mem_ctx on ev; NULL when out of memory. */
KORVI_EXPORT struct composite_context *composite_create(HPOOL_CTX *mem_ctx, struct kloop_context *ev) KORVI_NOEXCEPT;
/* Finish the request (error with NT_STATUS_OK is done) and run its async.fn. */
KORVI_EXPORT void composite_done(struct composite_context *ctx) KORVI_NOEXCEPT;
KORVI_EXPORT void composite_error(struct composite_context *ctx, NTSTATUS status) KORVI_NOEXCEPT;
/* True, and the request failed with NT_STATUS_NO_MEMORY, when p is NULL. */
KORVI_EXPORT bool composite_nomem(const void *p, struct composite_context *ctx) KORVI_NOEXCEPT;
/* True while ctx->status is OK; otherwise the request fails with it and false. */
KORVI_EXPORT bool composite_is_ok(struct composite_context *ctx) KORVI_NOEXCEPT;
/* Runs continuation with private_data when new_ctx finishes (from the loop when it finished already); a NULL new_ctx
 * fails ctx with NT_STATUS_NO_MEMORY. */
KORVI_EXPORT void composite_continue(struct composite_context *ctx, struct composite_context *new_ctx,
                                     void (*continuation)(struct composite_context *),
                                     void *private_data) KORVI_NOEXCEPT;
/* The name request's completion hook is set through
 * nbt_name_request_set_async, which the name service provides. */
KORVI_EXPORT void composite_continue_nbt(struct composite_context *ctx, struct nbt_name_request *new_req,
                                         void (*continuation)(struct nbt_name_request *),
                                         void *private_data) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS composite_wait(struct composite_context *c) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS composite_wait_free(struct composite_context *c) KORVI_NOEXCEPT;

KORVI_END_DECLS

#endif
