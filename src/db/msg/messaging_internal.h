// Internals of the messaging context shared with the handlers built on it.
#pragma once

#include <stdint.h>

#include <korvi/messaging.h>

namespace korvi::msg {

void message_hdr_put(uint8_t buf[MESSAGE_HDR_LENGTH], uint32_t msg_type, struct server_id src, struct server_id dst);
void message_hdr_get(uint32_t *msg_type, struct server_id *src, struct server_id *dst,
                     const uint8_t buf[MESSAGE_HDR_LENGTH]);

// This node's vnn (NONCLUSTER_VNN unless set).
uint32_t my_vnn();

// The id-cache and dmalloc handlers every messaging context answers.
void register_builtin_handlers(struct messaging_context *msg_ctx);

// A pointer to a messaging context held where the context cannot see it
// (a watched database's store callback): the context's free sets it to
// null. Attach links it, detach (also on a null one) unlinks it; the holder
// detaches before it goes.
struct msg_ctx_ref {
	msg_ctx_ref *prev, *next;
	struct messaging_context *msg_ctx;
};
void msg_ctx_ref_attach(msg_ctx_ref *ref, struct messaging_context *msg_ctx);
void msg_ctx_ref_detach(msg_ctx_ref *ref);

} // namespace korvi::msg
