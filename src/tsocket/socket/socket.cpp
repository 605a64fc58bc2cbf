// The generic layer of the socket objects: argument and state checks, the
// backend's slots, the descriptor's ownership and the test mode that
// simulates would-block results and short transfers.

#include <errno.h>
#include <korvi/socket.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <korvi/kloop.h>
#include <korvi/status.h>
#include <korvi/tsocket.h>
#include <korvi/util_net.h>
#include <korvi/util_sys.h>

#include "os/narrow.h"

namespace {

int socket_destructor(socket_context *sock)
{
	if (sock->ops->fn_close != nullptr && !(sock->flags & SOCKET_FLAG_KEEP_FD))
		sock->ops->fn_close(sock);
	return 0;
}

bool is_connected(const socket_context *sock)
{
	return sock->state == SOCKET_CLIENT_CONNECTED || sock->state == SOCKET_SERVER_CONNECTED;
}

} // namespace

NTSTATUS socket_create_with_ops(HPOOL_CTX *mem_ctx, const struct socket_ops *ops, struct socket_context **new_sock,
                                enum socket_type type, uint32_t flags) noexcept
{
	auto *sock = hpool_zero(mem_ctx, struct socket_context);
	if (sock == nullptr)
		return NT_STATUS_NO_MEMORY;
	sock->type = type;
	sock->state = SOCKET_INITIAL;
	sock->flags = flags;
	sock->fd = -1;
	sock->ops = ops;

	NTSTATUS status = ops->fn_init(sock);
	if (!NT_STATUS_IS_OK(status)) {
		hpool_free(sock);
		return status;
	}

	if (!(flags & SOCKET_FLAG_BLOCKING) && type == SOCKET_STREAM && getenv("SOCKET_TESTNONBLOCK") != nullptr)
		sock->flags |= SOCKET_FLAG_TEST_PARTIAL;

	// stream sockets become non-blocking at connect completion, listen or
	// accept
	if (!(flags & SOCKET_FLAG_BLOCKING) && type == SOCKET_DATAGRAM)
		set_blocking(socket_get_fd(sock), false);

	hpool_set_destructor(sock, socket_destructor);
	*new_sock = sock;
	return NT_STATUS_OK;
}

NTSTATUS socket_create(const char *name, enum socket_type type, struct socket_context **new_sock,
                       uint32_t flags) noexcept
{
	const socket_ops *ops = socket_getops_byname(name, type);
	if (ops == nullptr)
		return NT_STATUS_INVALID_PARAMETER;
	return socket_create_with_ops(nullptr, ops, new_sock, type, flags);
}

const struct socket_ops *socket_getops_byname(const char *family, enum socket_type type) noexcept
{
	if (family == nullptr)
		return nullptr;
	if (strcmp(family, "ip") == 0 || strcmp(family, "ipv4") == 0)
		return socket_ipv4_ops(type);
	if (strcmp(family, "unix") == 0)
		return socket_unixdom_ops(type);
	return nullptr;
}

void socket_set_flags(struct socket_context *sock, unsigned flags) noexcept
{
	sock->flags |= flags;
}

NTSTATUS socket_dup(struct socket_context *sock) noexcept
{
	if (sock->fd == -1)
		return NT_STATUS_INVALID_HANDLE;
	int fd = dup(sock->fd);
	if (fd == -1)
		return map_nt_error_from_unix_common(errno);
	close(sock->fd);
	sock->fd = fd;
	return NT_STATUS_OK;
}

void socket_kloop_fd_close_fn(struct kloop_context *, struct kloop_fd *, int fd, void *) noexcept
{
	close(fd);
}

NTSTATUS socket_connect(struct socket_context *sock, const struct socket_address *my_address,
                        const struct socket_address *server_address, uint32_t flags) noexcept
{
	if (sock == nullptr)
		return NT_STATUS_CONNECTION_DISCONNECTED;
	if (sock->state != SOCKET_INITIAL)
		return NT_STATUS_INVALID_PARAMETER;
	if (sock->ops->fn_connect == nullptr)
		return NT_STATUS_NOT_IMPLEMENTED;
	return sock->ops->fn_connect(sock, my_address, server_address, flags);
}

NTSTATUS socket_connect_complete(struct socket_context *sock, uint32_t flags) noexcept
{
	if (sock == nullptr)
		return NT_STATUS_CONNECTION_DISCONNECTED;
	if (sock->ops->fn_connect_complete == nullptr)
		return NT_STATUS_NOT_IMPLEMENTED;
	return sock->ops->fn_connect_complete(sock, flags);
}

NTSTATUS socket_listen(struct socket_context *sock, const struct socket_address *my_address, int queue_size,
                       uint32_t flags) noexcept
{
	if (sock == nullptr)
		return NT_STATUS_CONNECTION_DISCONNECTED;
	if (sock->state != SOCKET_INITIAL)
		return NT_STATUS_INVALID_PARAMETER;
	if (sock->ops->fn_listen == nullptr)
		return NT_STATUS_NOT_IMPLEMENTED;
	return sock->ops->fn_listen(sock, my_address, queue_size, flags);
}

NTSTATUS socket_accept(struct socket_context *sock, struct socket_context **new_sock) noexcept
{
	if (sock == nullptr)
		return NT_STATUS_CONNECTION_DISCONNECTED;
	if (sock->type != SOCKET_STREAM)
		return NT_STATUS_INVALID_PARAMETER;
	if (sock->state != SOCKET_LISTENING)
		return NT_STATUS_INVALID_PARAMETER;
	if (sock->ops->fn_accept == nullptr)
		return NT_STATUS_NOT_IMPLEMENTED;
	NTSTATUS status = sock->ops->fn_accept(sock, new_sock);
	if (NT_STATUS_IS_OK(status)) {
		hpool_set_destructor(*new_sock, socket_destructor);
		(*new_sock)->flags = 0;
	}
	return status;
}

NTSTATUS socket_recv(struct socket_context *sock, void *buf, size_t wantlen, size_t *nread) noexcept
{
	if (sock == nullptr)
		return NT_STATUS_CONNECTION_DISCONNECTED;
	if (!is_connected(sock) && sock->type != SOCKET_DATAGRAM)
		return NT_STATUS_INVALID_PARAMETER;
	if (sock->ops->fn_recv == nullptr)
		return NT_STATUS_NOT_IMPLEMENTED;
	if ((sock->flags & SOCKET_FLAG_TEST_PARTIAL) && wantlen > 1) {
		if (random() % 10 == 0) {
			*nread = 0;
			return STATUS_MORE_ENTRIES;
		}
		return sock->ops->fn_recv(sock, buf, 1 + (static_cast<size_t>(random()) % wantlen), nread);
	}
	return sock->ops->fn_recv(sock, buf, wantlen, nread);
}

NTSTATUS socket_recvfrom(struct socket_context *sock, void *buf, size_t wantlen, size_t *nread, HPOOL_CTX *mem_ctx,
                         struct socket_address **src_addr) noexcept
{
	if (sock == nullptr)
		return NT_STATUS_CONNECTION_DISCONNECTED;
	if (sock->type != SOCKET_DATAGRAM)
		return NT_STATUS_INVALID_PARAMETER;
	if (sock->ops->fn_recvfrom == nullptr)
		return NT_STATUS_NOT_IMPLEMENTED;
	return sock->ops->fn_recvfrom(sock, buf, wantlen, nread, mem_ctx, src_addr);
}

NTSTATUS socket_send(struct socket_context *sock, const DATA_BLOB *blob, size_t *sendlen) noexcept
{
	if (sock == nullptr)
		return NT_STATUS_CONNECTION_DISCONNECTED;
	if (!is_connected(sock))
		return NT_STATUS_INVALID_PARAMETER;
	if (sock->ops->fn_send == nullptr)
		return NT_STATUS_NOT_IMPLEMENTED;
	if ((sock->flags & SOCKET_FLAG_TEST_PARTIAL) && blob->length > 1) {
		DATA_BLOB blob2 = *blob;
		if (random() % 10 == 0) {
			*sendlen = 0;
			return STATUS_MORE_ENTRIES;
		}
		if (sock->flags & SOCKET_FLAG_HALF_WRITES)
			blob2.length = blob->length / 2 + 1;
		else
			blob2.length = 1 + (static_cast<size_t>(random()) % blob->length);
		return sock->ops->fn_send(sock, &blob2, sendlen);
	}
	return sock->ops->fn_send(sock, blob, sendlen);
}

NTSTATUS socket_sendto(struct socket_context *sock, const DATA_BLOB *blob, size_t *sendlen,
                       const struct socket_address *dest_addr) noexcept
{
	if (sock == nullptr)
		return NT_STATUS_CONNECTION_DISCONNECTED;
	if (sock->type != SOCKET_DATAGRAM || is_connected(sock))
		return NT_STATUS_INVALID_PARAMETER;
	if (sock->ops->fn_sendto == nullptr)
		return NT_STATUS_NOT_IMPLEMENTED;
	return sock->ops->fn_sendto(sock, blob, sendlen, dest_addr);
}

NTSTATUS socket_pending(struct socket_context *sock, size_t *npending) noexcept
{
	if (sock == nullptr)
		return NT_STATUS_CONNECTION_DISCONNECTED;
	if (sock->ops->fn_pending == nullptr)
		return NT_STATUS_NOT_IMPLEMENTED;
	return sock->ops->fn_pending(sock, npending);
}

NTSTATUS socket_set_option(struct socket_context *sock, const char *option, const char *val) noexcept
{
	if (sock == nullptr)
		return NT_STATUS_CONNECTION_DISCONNECTED;
	if (sock->ops->fn_set_option == nullptr)
		return NT_STATUS_NOT_IMPLEMENTED;
	return sock->ops->fn_set_option(sock, option, val);
}

char *socket_get_peer_name(struct socket_context *sock, HPOOL_CTX *mem_ctx) noexcept
{
	if (sock->ops->fn_get_peer_name == nullptr)
		return nullptr;
	return sock->ops->fn_get_peer_name(sock, mem_ctx);
}

struct socket_address *socket_get_peer_addr(struct socket_context *sock, HPOOL_CTX *mem_ctx) noexcept
{
	if (sock->ops->fn_get_peer_addr == nullptr)
		return nullptr;
	return sock->ops->fn_get_peer_addr(sock, mem_ctx);
}

struct socket_address *socket_get_my_addr(struct socket_context *sock, HPOOL_CTX *mem_ctx) noexcept
{
	if (sock->ops->fn_get_my_addr == nullptr)
		return nullptr;
	return sock->ops->fn_get_my_addr(sock, mem_ctx);
}

int socket_get_fd(struct socket_context *sock) noexcept
{
	if (sock->ops->fn_get_fd == nullptr)
		return -1;
	return sock->ops->fn_get_fd(sock);
}

struct tsocket_address *socket_get_remote_addr(struct socket_context *sock, HPOOL_CTX *mem_ctx) noexcept
{
	socket_address *a = socket_get_peer_addr(sock, mem_ctx);
	if (a == nullptr)
		return nullptr;
	tsocket_address *r = socket_address_to_tsocket_address(mem_ctx, a);
	hpool_free(a);
	return r;
}

struct tsocket_address *socket_get_local_addr(struct socket_context *sock, HPOOL_CTX *mem_ctx) noexcept
{
	socket_address *a = socket_get_my_addr(sock, mem_ctx);
	if (a == nullptr)
		return nullptr;
	tsocket_address *r = socket_address_to_tsocket_address(mem_ctx, a);
	hpool_free(a);
	return r;
}

// ---- address records ----

struct socket_address *socket_address_from_strings(HPOOL_CTX *mem_ctx, const char *family, const char *host,
                                                   int port) noexcept
{
	auto *addr = hpool_zero(mem_ctx, struct socket_address);
	if (addr == nullptr)
		return nullptr;
	addr->family = family;
	addr->addr = hpool_strdup(addr, host);
	if (addr->addr == nullptr) {
		hpool_free(addr);
		return nullptr;
	}
	addr->port = port;
	return addr;
}

struct socket_address *socket_address_from_sockaddr(HPOOL_CTX *mem_ctx, const struct sockaddr *sockaddr,
                                                    size_t sockaddrlen) noexcept
{
	if (sockaddrlen > sizeof(struct sockaddr_storage)) {
		errno = EINVAL;
		return nullptr;
	}
	auto *addr = hpool_zero(mem_ctx, struct socket_address);
	if (addr == nullptr)
		return nullptr;
	switch (sockaddr->sa_family) {
	case AF_INET:
		addr->family = "ipv4";
		break;
	case AF_UNIX:
		addr->family = "unix";
		break;
	default:
		// nothing here makes such records; "unknown" keeps them
		// recognisable without matching any backend
		addr->family = "unknown";
		break;
	}
	addr->sockaddr = static_cast<struct sockaddr *>(hpool_memdup(addr, sockaddr, sockaddrlen));
	if (addr->sockaddr == nullptr) {
		hpool_free(addr);
		return nullptr;
	}
	addr->sockaddrlen = sockaddrlen;
	return addr;
}

struct socket_address *socket_address_from_sockaddr_storage(HPOOL_CTX *mem_ctx, const struct sockaddr_storage *sockaddr,
                                                            uint16_t port) noexcept
{
	if (sockaddr->ss_family != AF_INET)
		return nullptr;
	auto *addr = hpool_zero(mem_ctx, struct socket_address);
	if (addr == nullptr)
		return nullptr;
	addr->port = port;
	addr->family = "ipv4";
	char addr_str[47];
	print_sockaddr(addr_str, sizeof(addr_str), sockaddr);
	addr->addr = hpool_strdup(addr, addr_str);
	if (addr->addr == nullptr) {
		hpool_free(addr);
		return nullptr;
	}
	return addr;
}

struct socket_address *socket_address_copy(HPOOL_CTX *mem_ctx, const struct socket_address *oaddr) noexcept
{
	auto *addr = hpool_zero(mem_ctx, struct socket_address);
	if (addr == nullptr)
		return nullptr;
	addr->family = oaddr->family;
	if (oaddr->addr != nullptr) {
		addr->addr = hpool_strdup(addr, oaddr->addr);
		if (addr->addr == nullptr) {
			hpool_free(addr);
			return nullptr;
		}
	}
	addr->port = oaddr->port;
	if (oaddr->sockaddr != nullptr) {
		addr->sockaddr =
		        static_cast<struct sockaddr *>(hpool_memdup(addr, oaddr->sockaddr, oaddr->sockaddrlen));
		if (addr->sockaddr == nullptr) {
			hpool_free(addr);
			return nullptr;
		}
		addr->sockaddrlen = oaddr->sockaddrlen;
	}
	return addr;
}

void socket_address_set_port(struct socket_address *a, uint16_t port) noexcept
{
	if (a->sockaddr != nullptr)
		set_sockaddr_port(a->sockaddr, port);
	else
		a->port = port;
}

struct tsocket_address *socket_address_to_tsocket_address(HPOOL_CTX *mem_ctx, const struct socket_address *a) noexcept
{
	if (a == nullptr)
		return nullptr;
	tsocket_address *r = nullptr;
	int ret;
	uint16_t port = 0;
	if (a->sockaddr != nullptr)
		ret = tsocket_address_bsd_from_sockaddr(mem_ctx, a->sockaddr, a->sockaddrlen, &r);
	else if (!korvi::narrow_to(a->port, &port))
		return nullptr;
	else
		ret = tsocket_address_inet_from_strings(mem_ctx, a->family, a->addr, port, &r);
	return ret == 0 ? r : nullptr;
}

struct socket_address *tsocket_address_to_socket_address(HPOOL_CTX *mem_ctx, const struct tsocket_address *a) noexcept
{
	struct sockaddr_storage ss;
	ssize_t len = tsocket_address_bsd_sockaddr(a, reinterpret_cast<sockaddr *>(&ss), sizeof(ss));
	if (len < 0)
		return nullptr;
	return socket_address_from_sockaddr(mem_ctx, reinterpret_cast<sockaddr *>(&ss), static_cast<size_t>(len));
}
