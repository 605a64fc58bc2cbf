// The name resolution that the multi-address connect calls. The name
// service installs its own; until then the built-in one knows IPv4 address
// literals and "localhost" only. Tests drive the connect with fakes.
#ifndef KORVI_TSOCKET_SOCKET_RESOLVE_H
#define KORVI_TSOCKET_SOCKET_RESOLVE_H

#include <korvi/socket.h>

namespace korvi::tsocket {

struct name_resolver {
	// Starts resolving name as a composite request under mem_ctx.
	composite_context *(*send)(resolve_context *resolve_ctx, HPOOL_CTX *mem_ctx, uint32_t flags, uint16_t port,
	                           const char *name, kloop_context *ev);
	// Waits, moves the address list (ended by nullptr) under mem_ctx and
	// frees the request.
	NTSTATUS (*recv)(composite_context *c, HPOOL_CTX *mem_ctx, socket_address ***addrs);
};

// nullptr restores the built-in resolver.
void set_name_resolver(const name_resolver *resolver);
const name_resolver *current_name_resolver();

// Test access: told of every attempt of a multi-address connect as it
// starts, with the address and port it connects to. Attempts overlap, so
// the order they end in is the network's; the order they start in is the
// connect's own. nullptr removes it. Process-wide, set by one thread while
// no connect runs.
using multi_attempt_observer = void (*)(const socket_address *addr);
void set_multi_attempt_observer(multi_attempt_observer observer);

} // namespace korvi::tsocket

#endif
