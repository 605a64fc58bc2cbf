// What the two socket backends share.
#ifndef KORVI_TSOCKET_SOCKET_BACKEND_H
#define KORVI_TSOCKET_SOCKET_BACKEND_H

#include <korvi/socket.h>
#include <korvi/status.h>

#include <cerrno>

namespace korvi::tsocket {

inline NTSTATUS mapped_errno() { return map_nt_error_from_unix_common(errno); }

// The state change and mode switch that end a connect (both backends).
NTSTATUS connect_complete_common(socket_context *sock, uint32_t flags);

} // namespace korvi::tsocket

#endif
