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

} // namespace korvi::msg
