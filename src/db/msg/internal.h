// Internals shared by the messaging files and their tests.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

struct unix_msg_context;
struct messaging_context;

namespace korvi::msg {

// Refuse fragmented messages that announce more than this before anything
// is allocated; keep at most this many partial messages per sender pid and
// in all (the oldest goes first).
constexpr uint32_t max_message_length = 64u * 1024 * 1024;
constexpr size_t max_partials_per_pid = 16;
constexpr size_t max_partials = 256;

// The pid the kernel vouched for (SCM_CREDENTIALS) of the message being
// delivered to the receive callback; 0 outside a callback.
pid_t unix_msg_sender_pid(const struct unix_msg_context *ctx);
// Hands one received datagram from pid to the fragment layer, as the socket
// would after the credential checks (for the fuzz target).
void unix_msg_feed(struct unix_msg_context *ctx, uint8_t *buf, size_t len, pid_t pid);
// The number of partial messages held, for tests of the limits.
size_t unix_msg_num_partials(const struct unix_msg_context *ctx);
// Frees ctx for good, as unix_msg_free would, but never refuses: a socket
// whose queued datagrams are still being sent waits, without its context,
// for those sends to end, and later calls of this or of
// unix_msg_reap_abandoned send the rest in order and free it. For the
// process's messaging endpoint: like the endpoint, one thread's at a time.
void unix_msg_free_abandoning(struct unix_msg_context *ctx);
void unix_msg_reap_abandoned();
// Abandoned sockets not yet freed, for tests.
size_t unix_msg_num_abandoned();

// The kernel-checked sender pid of the message the endpoint is delivering
// right now; 0 outside a delivery.
pid_t messaging_dgm_sender_pid();
// Partial messages the endpoint holds, for tests of the limits.
size_t messaging_dgm_num_partials();

} // namespace korvi::msg
