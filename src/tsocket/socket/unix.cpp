// The "unix" backend of the socket objects: local sockets named by a path.

#include "tsocket/socket/backend.h"

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <korvi/util_sys.h>

using korvi::tsocket::mapped_errno;

namespace {

constexpr const char unix_peer_text[] = "LOCAL/unixdom";

// The path with its NUL must fit the 108-byte path field.
bool build_sun(const char *path, sockaddr_un *sun)
{
	if (path == nullptr || strlen(path) + 1 > sizeof(sun->sun_path))
		return false;
	*sun = {};
	sun->sun_family = AF_UNIX;
	memcpy(sun->sun_path, path, strlen(path));
	return true;
}

NTSTATUS unixdom_init(socket_context *sock)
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
	sock->fd = socket(PF_UNIX, type, 0);
	if (sock->fd == -1)
		return mapped_errno();
	smb_set_close_on_exec(sock->fd);
	sock->backend_name = "unix";
	return NT_STATUS_OK;
}

void unixdom_close(socket_context *sock) { close(sock->fd); }

NTSTATUS unixdom_connect_complete(socket_context *sock, uint32_t flags)
{
	return korvi::tsocket::connect_complete_common(sock, flags);
}

NTSTATUS unixdom_connect(socket_context *sock, const socket_address *, const socket_address *srv,
			 uint32_t flags)
{
	int ret;
	if (srv->sockaddr != nullptr) {
		ret = connect(sock->fd, srv->sockaddr, static_cast<socklen_t>(srv->sockaddrlen));
	} else {
		sockaddr_un sun;
		if (!build_sun(srv->addr, &sun))
			return NT_STATUS_OBJECT_PATH_INVALID;
		ret = connect(sock->fd, reinterpret_cast<sockaddr *>(&sun), sizeof(sun));
	}
	if (ret == -1)
		return mapped_errno();
	return unixdom_connect_complete(sock, flags);
}

NTSTATUS unixdom_listen(socket_context *sock, const socket_address *my_address, int queue_size,
			uint32_t flags)
{
	if (my_address->addr != nullptr)
		unlink(my_address->addr);

	int ret;
	if (my_address->sockaddr != nullptr) {
		ret = bind(sock->fd, my_address->sockaddr,
			   static_cast<socklen_t>(my_address->sockaddrlen));
	} else {
		if (my_address->addr == nullptr)
			return NT_STATUS_INVALID_PARAMETER;
		sockaddr_un sun;
		if (!build_sun(my_address->addr, &sun))
			return NT_STATUS_OBJECT_PATH_INVALID;
		ret = bind(sock->fd, reinterpret_cast<sockaddr *>(&sun), sizeof(sun));
	}
	if (ret == -1)
		return mapped_errno();
	if (sock->type == SOCKET_STREAM && listen(sock->fd, queue_size) == -1)
		return mapped_errno();
	if (!(flags & SOCKET_FLAG_BLOCKING) && set_blocking(sock->fd, false) == -1)
		return mapped_errno();
	sock->state = SOCKET_LISTENING;
	sock->private_data = hpool_strdup(sock, my_address->addr);
	return NT_STATUS_OK;
}

NTSTATUS unixdom_accept(socket_context *sock, socket_context **new_sock)
{
	if (sock->type != SOCKET_STREAM)
		return NT_STATUS_INVALID_PARAMETER;
	sockaddr_un cli = {};
	socklen_t cli_len = sizeof(cli);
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
	*new_sock = ns;
	return NT_STATUS_OK;
}

NTSTATUS unixdom_recv(socket_context *sock, void *buf, size_t wantlen, size_t *nread)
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

NTSTATUS unixdom_send(socket_context *sock, const DATA_BLOB *blob, size_t *sendlen)
{
	*sendlen = 0;
	ssize_t len = send(sock->fd, blob->data, blob->length, MSG_NOSIGNAL);
	if (len == -1)
		return mapped_errno();
	*sendlen = static_cast<size_t>(len);
	return NT_STATUS_OK;
}

NTSTATUS unixdom_sendto(socket_context *sock, const DATA_BLOB *blob, size_t *sendlen,
			const socket_address *dest)
{
	*sendlen = 0;
	sockaddr_un sun;
	const sockaddr *sa;
	socklen_t sa_len;
	if (dest->sockaddr != nullptr) {
		sa = dest->sockaddr;
		sa_len = static_cast<socklen_t>(dest->sockaddrlen);
	} else {
		if (!build_sun(dest->addr, &sun))
			return NT_STATUS_OBJECT_PATH_INVALID;
		sa = reinterpret_cast<sockaddr *>(&sun);
		sa_len = sizeof(sun);
	}
	ssize_t len = sendto(sock->fd, blob->data, blob->length, MSG_NOSIGNAL, sa, sa_len);
	if (len == -1 && errno == EMSGSIZE) {
		int bufsize = static_cast<int>(((blob->length + 1023) / 1024) * 1024);
		if (setsockopt(sock->fd, SOL_SOCKET, SO_SNDBUF, &bufsize, sizeof(bufsize)) == -1)
			return map_nt_error_from_unix_common(EMSGSIZE);
		len = sendto(sock->fd, blob->data, blob->length, MSG_NOSIGNAL, sa, sa_len);
	}
	if (len == -1)
		return mapped_errno();
	*sendlen = static_cast<size_t>(len);
	return NT_STATUS_OK;
}

NTSTATUS unixdom_set_option(socket_context *, const char *, const char *) { return NT_STATUS_OK; }

char *unixdom_get_peer_name(socket_context *, HPOOL_CTX *mem_ctx)
{
	return hpool_strdup(mem_ctx, unix_peer_text);
}

socket_address *unixdom_addr(socket_context *sock, HPOOL_CTX *mem_ctx, bool peer)
{
	auto *a = hpool_zero(mem_ctx, struct socket_address);
	if (a == nullptr)
		return nullptr;
	a->family = sock->backend_name;
	auto *sun = hpool_zero(a, struct sockaddr_un);
	if (sun == nullptr) {
		hpool_free(a);
		return nullptr;
	}
	a->sockaddr = reinterpret_cast<sockaddr *>(sun);
	socklen_t len = sizeof(*sun);
	int ret = peer ? getpeername(sock->fd, a->sockaddr, &len)
		       : getsockname(sock->fd, a->sockaddr, &len);
	if (ret == -1) {
		hpool_free(a);
		return nullptr;
	}
	a->sockaddrlen = len;
	a->port = 0;
	a->addr = hpool_strdup(a, unix_peer_text);
	if (a->addr == nullptr) {
		hpool_free(a);
		return nullptr;
	}
	return a;
}

socket_address *unixdom_get_peer_addr(socket_context *sock, HPOOL_CTX *mem_ctx)
{
	return unixdom_addr(sock, mem_ctx, true);
}

socket_address *unixdom_get_my_addr(socket_context *sock, HPOOL_CTX *mem_ctx)
{
	return unixdom_addr(sock, mem_ctx, false);
}

NTSTATUS unixdom_pending(socket_context *sock, size_t *npending)
{
	int value = 0;
	if (ioctl(sock->fd, FIONREAD, &value) == 0) {
		*npending = static_cast<size_t>(value);
		return NT_STATUS_OK;
	}
	return mapped_errno();
}

int unixdom_get_fd(socket_context *sock) { return sock->fd; }

const struct socket_ops unixdom_ops = {
	"unix",
	unixdom_init,
	unixdom_connect,
	unixdom_connect_complete,
	unixdom_listen,
	unixdom_accept,
	unixdom_recv,
	unixdom_send,
	unixdom_sendto,
	nullptr,
	unixdom_pending,
	unixdom_close,
	unixdom_set_option,
	unixdom_get_peer_name,
	unixdom_get_peer_addr,
	unixdom_get_my_addr,
	unixdom_get_fd,
};

} // namespace

const struct socket_ops *socket_unixdom_ops(enum socket_type) { return &unixdom_ops; }
