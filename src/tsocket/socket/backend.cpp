// The descriptor work the "ipv4" and "unix" backends do alike.

#include "tsocket/socket/backend.h"
#include "os/narrow.h"

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <korvi/util_sys.h>

namespace korvi::tsocket {

NTSTATUS open_common(socket_context *sock, int domain)
{
	int type;
	switch (sock->type) {
	case SOCKET_STREAM:
		type = SOCK_STREAM;
		break;
	case SOCKET_DATAGRAM:
		type = SOCK_DGRAM;
		break;
	default:
		return NT_STATUS_INVALID_PARAMETER;
	}
	sock->fd = socket(domain, type, 0);
	if (sock->fd == -1)
		return mapped_errno();
	smb_set_close_on_exec(sock->fd);
	return NT_STATUS_OK;
}

NTSTATUS connect_complete_common(socket_context *sock, uint32_t flags)
{
	int error = 0;
	socklen_t len = sizeof(error);
	if (getsockopt(sock->fd, SOL_SOCKET, SO_ERROR, &error, &len) == -1)
		return mapped_errno();
	if (error != 0)
		return map_nt_error_from_unix_common(error);
	if (!(flags & SOCKET_FLAG_BLOCKING) && set_blocking(sock->fd, false) == -1)
		return mapped_errno();
	sock->state = SOCKET_CLIENT_CONNECTED;
	return NT_STATUS_OK;
}

NTSTATUS listen_after_bind(socket_context *sock, int bind_ret, int queue_size, uint32_t flags)
{
	if (bind_ret == -1)
		return mapped_errno();
	if (sock->type == SOCKET_STREAM && listen(sock->fd, queue_size) == -1)
		return mapped_errno();
	if (!(flags & SOCKET_FLAG_BLOCKING) && set_blocking(sock->fd, false) == -1)
		return mapped_errno();
	sock->state = SOCKET_LISTENING;
	return NT_STATUS_OK;
}

NTSTATUS accept_common(socket_context *sock, socket_context **new_sock)
{
	if (sock->type != SOCKET_STREAM)
		return NT_STATUS_INVALID_PARAMETER;
	struct sockaddr_storage cli = {};
	socklen_t cli_len = sizeof(cli);
	// accepted descriptors must not leak into programs the host runs
	int fd = accept4(sock->fd, reinterpret_cast<sockaddr *>(&cli), &cli_len, SOCK_CLOEXEC);
	if (fd == -1)
		return mapped_errno();
	if (!(sock->flags & SOCKET_FLAG_BLOCKING) && set_blocking(fd, false) == -1) {
		NTSTATUS status = mapped_errno();
		close(fd);
		return status;
	}
	auto *ns = hpool_zero(nullptr, struct socket_context);
	if (ns == nullptr) {
		close(fd);
		return NT_STATUS_NO_MEMORY;
	}
	ns->type = sock->type;
	ns->state = SOCKET_SERVER_CONNECTED;
	ns->flags = sock->flags;
	ns->fd = fd;
	ns->ops = sock->ops;
	ns->backend_name = sock->backend_name;
	ns->family = sock->family;
	*new_sock = ns;
	return NT_STATUS_OK;
}

NTSTATUS recv_common(socket_context *sock, void *buf, size_t wantlen, size_t *nread)
{
	*nread = 0;
	ssize_t gotlen = recv(sock->fd, buf, wantlen, 0);
	if (gotlen == 0)
		return NT_STATUS_END_OF_FILE;
	if (gotlen == -1)
		return mapped_errno();
	*nread = static_cast<size_t>(gotlen);
	return NT_STATUS_OK;
}

NTSTATUS send_common(socket_context *sock, const DATA_BLOB *blob, size_t *sendlen)
{
	*sendlen = 0;
	ssize_t len = send(sock->fd, blob->data, blob->length, MSG_NOSIGNAL);
	if (len == -1)
		return mapped_errno();
	*sendlen = static_cast<size_t>(len);
	return NT_STATUS_OK;
}

NTSTATUS pending_common(socket_context *sock, size_t *npending)
{
	int value = 0;
	if (ioctl(sock->fd, FIONREAD, &value) == 0) {
		*npending = static_cast<size_t>(value);
		return NT_STATUS_OK;
	}
	return mapped_errno();
}

void close_common(socket_context *sock)
{
	if (sock->fd != -1) {
		close(sock->fd);
		sock->fd = -1;
	}
}

int get_fd_common(socket_context *sock)
{
	return sock->fd;
}

socket_address *fetch_addr(socket_context *sock, HPOOL_CTX *mem_ctx, bool peer, size_t sa_size, const char *sa_type)
{
	auto *a = hpool_zero(mem_ctx, struct socket_address);
	if (a == nullptr)
		return nullptr;
	a->family = sock->backend_name;
	a->sockaddr = static_cast<struct sockaddr *>(_hpool_zero(a, sa_size, sa_type));
	if (a->sockaddr == nullptr) {
		hpool_free(a);
		return nullptr;
	}
	KORVI_BOUND(sa_size <= sizeof(struct sockaddr_storage));
	auto len = static_cast<socklen_t>(sa_size);
	int ret = peer ? getpeername(sock->fd, a->sockaddr, &len) : getsockname(sock->fd, a->sockaddr, &len);
	if (ret == -1) {
		hpool_free(a);
		return nullptr;
	}
	a->sockaddrlen = len;
	return a;
}

} // namespace korvi::tsocket
