// What the two socket backends share: on a connected or listening
// descriptor the "ipv4" and "unix" backends do the same.
#ifndef KORVI_TSOCKET_SOCKET_BACKEND_H
#define KORVI_TSOCKET_SOCKET_BACKEND_H

#include <korvi/socket.h>
#include <korvi/status.h>

#include <cerrno>

namespace korvi::tsocket {

inline NTSTATUS mapped_errno()
{
	return map_nt_error_from_unix_common(errno);
}

// A new socket of domain and the object's type (stream or datagram),
// kept from programs the host runs.
NTSTATUS open_common(socket_context *sock, int domain);

// The state change and mode switch that end a connect (both backends).
NTSTATUS connect_complete_common(socket_context *sock, uint32_t flags);

// After the bind, whose result is bind_ret: the listen call for streams,
// the mode switch and the state change.
NTSTATUS listen_after_bind(socket_context *sock, int bind_ret, int queue_size, uint32_t flags);

// A new connected socket of the listener's kind, with no memory parent.
NTSTATUS accept_common(socket_context *sock, socket_context **new_sock);

NTSTATUS recv_common(socket_context *sock, void *buf, size_t wantlen, size_t *nread);
NTSTATUS send_common(socket_context *sock, const DATA_BLOB *blob, size_t *sendlen);
NTSTATUS pending_common(socket_context *sock, size_t *npending);
void close_common(socket_context *sock);
int get_fd_common(socket_context *sock);

// A new address record holding the socket's own (or its peer's) raw
// address in a zeroed chunk of sa_size bytes named sa_type; the backend
// fills in the text and the port. nullptr when that fails.
socket_address *fetch_addr(socket_context *sock, HPOOL_CTX *mem_ctx, bool peer, size_t sa_size, const char *sa_type);

} // namespace korvi::tsocket

#endif
