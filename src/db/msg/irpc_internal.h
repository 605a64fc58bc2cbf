// The raw internal RPC call that a binding handle over internal messaging
// is built on: the input already marshalled, the output bytes returned.
#pragma once

#include <korvi/imessaging.h>
#include <korvi/kloop.h>

namespace korvi::msg {

// A pointer to a messaging context held outside it (a binding handle's):
// the context's free sets it to null. Attach links it, detach (also on a
// null one) unlinks it; the holder detaches before it goes.
struct irpc_ctx_ref {
	irpc_ctx_ref *prev, *next;
	struct imessaging_context *msg_ctx;
};
void irpc_ctx_ref_attach(irpc_ctx_ref *ref, struct imessaging_context *msg_ctx);
void irpc_ctx_ref_detach(irpc_ctx_ref *ref);

// timeout_s 0: no time-out. token (may be null) goes with the call.
struct kloop_req *irpc_raw_call_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct imessaging_context *msg_ctx,
                                     struct server_id dest, const struct ndr_interface_table *table, uint32_t opnum,
                                     const DATA_BLOB *in_data, unsigned timeout_s, struct security_token *token);
// The output bytes under mem_ctx; a failing status carries no output.
NTSTATUS irpc_raw_call_recv(struct kloop_req *req, HPOOL_CTX *mem_ctx, DATA_BLOB *out_data);

} // namespace korvi::msg
