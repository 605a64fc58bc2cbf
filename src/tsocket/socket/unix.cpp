// The "unix" backend of the socket objects: local sockets named by a path.

#include "tsocket/socket/backend.h"
#include "os/narrow.h"

#include <climits>
#include <algorithm>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <korvi/util_sys.h>

// the shared descriptor work of backend.h
using namespace korvi::tsocket;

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
	NTSTATUS status = open_common(sock, PF_UNIX);
	if (!NT_STATUS_IS_OK(status))
		return status;
	sock->backend_name = "unix";
	return NT_STATUS_OK;
}

NTSTATUS unixdom_connect(socket_context *sock, const socket_address *, const socket_address *srv, uint32_t flags)
{
	int ret;
	if (srv->sockaddr != nullptr) {
		// A caller fills the raw form: a length past any address is refused, not
		// handed to the kernel with the bytes behind the caller's address.
		if (srv->sockaddrlen > sizeof(struct sockaddr_storage))
			return NT_STATUS_INVALID_PARAMETER;
		ret = connect(sock->fd, srv->sockaddr, static_cast<socklen_t>(srv->sockaddrlen));
	} else {
		sockaddr_un sun;
		if (!build_sun(srv->addr, &sun))
			return NT_STATUS_OBJECT_PATH_INVALID;
		ret = connect(sock->fd, reinterpret_cast<sockaddr *>(&sun), sizeof(sun));
	}
	if (ret == -1)
		return mapped_errno();
	return connect_complete_common(sock, flags);
}

// Removes whatever is at the path first (a socket left by an earlier
// listener; any other file there goes too), then binds and listens; the
// path is kept on sock.
NTSTATUS unixdom_listen(socket_context *sock, const socket_address *my_address, int queue_size, uint32_t flags)
{
	if (my_address->addr != nullptr)
		unlink(my_address->addr);

	int ret;
	if (my_address->sockaddr != nullptr) {
		// A caller fills the raw form: a length past any address is refused, not
		// handed to the kernel with the bytes behind the caller's address.
		if (my_address->sockaddrlen > sizeof(struct sockaddr_storage))
			return NT_STATUS_INVALID_PARAMETER;
		ret = bind(sock->fd, my_address->sockaddr, static_cast<socklen_t>(my_address->sockaddrlen));
	} else {
		if (my_address->addr == nullptr)
			return NT_STATUS_INVALID_PARAMETER;
		sockaddr_un sun;
		if (!build_sun(my_address->addr, &sun))
			return NT_STATUS_OBJECT_PATH_INVALID;
		ret = bind(sock->fd, reinterpret_cast<sockaddr *>(&sun), sizeof(sun));
	}
	NTSTATUS status = listen_after_bind(sock, ret, queue_size, flags);
	if (!NT_STATUS_IS_OK(status))
		return status;
	sock->private_data = hpool_strdup(sock, my_address->addr);
	return NT_STATUS_OK;
}

NTSTATUS unixdom_sendto(socket_context *sock, const DATA_BLOB *blob, size_t *sendlen, const socket_address *dest)
{
	*sendlen = 0;
	sockaddr_un sun;
	const sockaddr *sa;
	socklen_t sa_len;
	if (dest->sockaddr != nullptr) {
		sa = dest->sockaddr;
		// A caller fills the raw form: a length past any address is refused, not
		// handed to the kernel with the bytes behind the caller's address.
		if (dest->sockaddrlen > sizeof(struct sockaddr_storage))
			return NT_STATUS_INVALID_PARAMETER;
		sa_len = static_cast<socklen_t>(dest->sockaddrlen);
	} else {
		if (!build_sun(dest->addr, &sun))
			return NT_STATUS_OBJECT_PATH_INVALID;
		sa = reinterpret_cast<sockaddr *>(&sun);
		sa_len = sizeof(sun);
	}
	ssize_t len = sendto(sock->fd, blob->data, blob->length, MSG_NOSIGNAL, sa, sa_len);
	if (len == -1 && errno == EMSGSIZE) {
		int bufsize = static_cast<int>(std::min<size_t>(((blob->length + 1023) / 1024) * 1024, INT_MAX));
		if (setsockopt(sock->fd, SOL_SOCKET, SO_SNDBUF, &bufsize, sizeof(bufsize)) == -1)
			return map_nt_error_from_unix_common(EMSGSIZE);
		len = sendto(sock->fd, blob->data, blob->length, MSG_NOSIGNAL, sa, sa_len);
	}
	if (len == -1)
		return mapped_errno();
	*sendlen = static_cast<size_t>(len);
	return NT_STATUS_OK;
}

NTSTATUS unixdom_set_option(socket_context *, const char *, const char *)
{
	return NT_STATUS_OK;
}

char *unixdom_get_peer_name(socket_context *, HPOOL_CTX *mem_ctx)
{
	return hpool_strdup(mem_ctx, unix_peer_text);
}

socket_address *unixdom_addr(socket_context *sock, HPOOL_CTX *mem_ctx, bool peer)
{
	socket_address *a = fetch_addr(sock, mem_ctx, peer, sizeof(struct sockaddr_un), "struct sockaddr_un");
	if (a == nullptr)
		return nullptr;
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


const struct socket_ops unixdom_ops = {
        "unix",
        unixdom_init,
        unixdom_connect,
        connect_complete_common,
        unixdom_listen,
        accept_common,
        recv_common,
        send_common,
        unixdom_sendto,
        nullptr,
        pending_common,
        close_common,
        unixdom_set_option,
        unixdom_get_peer_name,
        unixdom_get_peer_addr,
        unixdom_get_my_addr,
        get_fd_common,
};

} // namespace

const struct socket_ops *socket_unixdom_ops(enum socket_type) noexcept
{
	return &unixdom_ops;
}
