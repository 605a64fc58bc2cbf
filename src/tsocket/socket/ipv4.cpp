// The "ipv4" backend of the socket objects.

#include "tsocket/socket/backend.h"
#include "os/narrow.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include <korvi/util_net.h>
#include <korvi/util_sys.h>

// the shared descriptor work of backend.h
using namespace korvi::tsocket;

namespace {

// False when the port is no TCP or UDP port: a cut one would bind or reach
// another service.
bool make_in(struct in_addr ip, int port, sockaddr_in *in)
{
	uint16_t p = 0;
	if (!korvi::narrow_to(port, &p))
		return false;
	*in = {};
	in->sin_family = AF_INET;
	in->sin_port = htons(p);
	in->sin_addr = ip;
	return true;
}

NTSTATUS ipv4_init(socket_context *sock)
{
	NTSTATUS status = open_common(sock, PF_INET);
	if (!NT_STATUS_IS_OK(status))
		return status;
	sock->backend_name = "ipv4";
	sock->family = AF_INET;
	return NT_STATUS_OK;
}

// Binds to my_address when it names an address or a port, then connects.
// An address given as text is looked up (interpret_addr2, which may block
// on a name lookup); one that does not resolve is BAD_NETWORK_NAME, a port
// outside 1..65535 INVALID_PARAMETER.
NTSTATUS ipv4_connect(socket_context *sock, const socket_address *my_address, const socket_address *srv_address,
                      uint32_t flags)
{
	if (my_address != nullptr && my_address->sockaddr != nullptr) {
		// A caller fills the raw form: a length past any address is refused, not
		// handed to the kernel with the bytes behind the caller's address.
		if (my_address->sockaddrlen > sizeof(struct sockaddr_storage))
			return NT_STATUS_INVALID_PARAMETER;
		if (bind(sock->fd, my_address->sockaddr, static_cast<socklen_t>(my_address->sockaddrlen)) == -1)
			return mapped_errno();
	} else if (my_address != nullptr) {
		struct in_addr my_ip = interpret_addr2(my_address->addr);
		if (my_ip.s_addr != 0 || my_address->port != 0) {
			sockaddr_in my_in;
			if (!make_in(my_ip, my_address->port, &my_in))
				return NT_STATUS_INVALID_PARAMETER;
			if (bind(sock->fd, reinterpret_cast<sockaddr *>(&my_in), sizeof(my_in)) == -1)
				return mapped_errno();
		}
	}

	int ret;
	if (srv_address->sockaddr != nullptr) {
		// A caller fills the raw form: a length past any address is refused, not
		// handed to the kernel with the bytes behind the caller's address.
		if (srv_address->sockaddrlen > sizeof(struct sockaddr_storage))
			return NT_STATUS_INVALID_PARAMETER;
		ret = connect(sock->fd, srv_address->sockaddr, static_cast<socklen_t>(srv_address->sockaddrlen));
	} else {
		struct in_addr srv_ip = interpret_addr2(srv_address->addr);
		if (srv_ip.s_addr == 0)
			return NT_STATUS_BAD_NETWORK_NAME;
		// port 0 would let the kernel pick; a server always has one
		if (srv_address->port <= 0 || srv_address->port > 65535)
			return NT_STATUS_INVALID_PARAMETER;
		sockaddr_in srv_in;
		if (!make_in(srv_ip, srv_address->port, &srv_in))
			return NT_STATUS_INVALID_PARAMETER;
		ret = connect(sock->fd, reinterpret_cast<sockaddr *>(&srv_in), sizeof(srv_in));
	}
	if (ret == -1)
		return mapped_errno();
	return connect_complete_common(sock, flags);
}

NTSTATUS ipv4_listen(socket_context *sock, const socket_address *my_address, int queue_size, uint32_t flags)
{
	socket_set_option(sock, "SO_REUSEADDR=1", nullptr);

	int ret;
	if (my_address->sockaddr != nullptr) {
		// A caller fills the raw form: a length past any address is refused, not
		// handed to the kernel with the bytes behind the caller's address.
		if (my_address->sockaddrlen > sizeof(struct sockaddr_storage))
			return NT_STATUS_INVALID_PARAMETER;
		ret = bind(sock->fd, my_address->sockaddr, static_cast<socklen_t>(my_address->sockaddrlen));
	} else {
		sockaddr_in my_in;
		if (!make_in(interpret_addr2(my_address->addr), my_address->port, &my_in))
			return NT_STATUS_INVALID_PARAMETER;
		ret = bind(sock->fd, reinterpret_cast<sockaddr *>(&my_in), sizeof(my_in));
	}
	return listen_after_bind(sock, ret, queue_size, flags);
}

// At most wantlen bytes with their sender, a new address on addr_ctx.
// Nothing read (an empty datagram, a closed stream) is END_OF_FILE;
// *src_addr is set only on success.
NTSTATUS ipv4_recvfrom(socket_context *sock, void *buf, size_t wantlen, size_t *nread, HPOOL_CTX *addr_ctx,
                       socket_address **src_addr)
{
	auto *src = hpool_zero(addr_ctx, struct socket_address);
	if (src == nullptr)
		return NT_STATUS_NO_MEMORY;
	src->family = sock->backend_name;
	auto *from = hpool_zero(src, struct sockaddr_in);
	if (from == nullptr) {
		hpool_free(src);
		return NT_STATUS_NO_MEMORY;
	}
	src->sockaddr = reinterpret_cast<sockaddr *>(from);
	socklen_t from_len = sizeof(*from);

	*nread = 0;
	ssize_t gotlen = recvfrom(sock->fd, buf, wantlen, 0, src->sockaddr, &from_len);
	if (gotlen == 0) {
		hpool_free(src);
		return NT_STATUS_END_OF_FILE;
	}
	if (gotlen == -1) {
		NTSTATUS status = mapped_errno();
		hpool_free(src);
		return status;
	}
	src->sockaddrlen = from_len;
	char addrstring[16];
	if (inet_ntop(AF_INET, &from->sin_addr, addrstring, sizeof(addrstring)) == nullptr) {
		hpool_free(src);
		return NT_STATUS_INTERNAL_ERROR;
	}
	src->addr = hpool_strdup(src, addrstring);
	if (src->addr == nullptr) {
		hpool_free(src);
		return NT_STATUS_NO_MEMORY;
	}
	src->port = ntohs(from->sin_port);
	*nread = static_cast<size_t>(gotlen);
	*src_addr = src;
	return NT_STATUS_OK;
}

NTSTATUS ipv4_sendto(socket_context *sock, const DATA_BLOB *blob, size_t *sendlen, const socket_address *dest_addr)
{
	ssize_t len;
	if (dest_addr->sockaddr != nullptr) {
		// A caller fills the raw form: a length past any address is refused, not
		// handed to the kernel with the bytes behind the caller's address.
		if (dest_addr->sockaddrlen > sizeof(struct sockaddr_storage))
			return NT_STATUS_INVALID_PARAMETER;
		len = sendto(sock->fd, blob->data, blob->length, 0, dest_addr->sockaddr,
		             static_cast<socklen_t>(dest_addr->sockaddrlen));
	} else {
		if (dest_addr->port <= 0 || dest_addr->port > 65535)
			return NT_STATUS_INVALID_PARAMETER;
		struct in_addr addr = interpret_addr2(dest_addr->addr);
		if (addr.s_addr == 0)
			return NT_STATUS_HOST_UNREACHABLE;
		sockaddr_in srv;
		if (!make_in(addr, dest_addr->port, &srv))
			return NT_STATUS_INVALID_PARAMETER;
		len = sendto(sock->fd, blob->data, blob->length, 0, reinterpret_cast<sockaddr *>(&srv), sizeof(srv));
	}
	if (len == -1)
		return mapped_errno();
	*sendlen = static_cast<size_t>(len);
	return NT_STATUS_OK;
}

NTSTATUS ipv4_set_option(socket_context *sock, const char *option, const char *)
{
	set_socket_options(sock->fd, option);
	return NT_STATUS_OK;
}

char *ipv4_get_peer_name(socket_context *sock, HPOOL_CTX *mem_ctx)
{
	sockaddr_in peer = {};
	socklen_t len = sizeof(peer);
	if (getpeername(sock->fd, reinterpret_cast<sockaddr *>(&peer), &len) == -1)
		return nullptr;
	char host[NI_MAXHOST];
	if (getnameinfo(reinterpret_cast<sockaddr *>(&peer), len, host, sizeof(host), nullptr, 0, NI_NAMEREQD) != 0)
		return nullptr;
	return hpool_strdup(mem_ctx, host);
}

socket_address *ipv4_addr(socket_context *sock, HPOOL_CTX *mem_ctx, bool peer)
{
	socket_address *a = fetch_addr(sock, mem_ctx, peer, sizeof(struct sockaddr_in), "struct sockaddr_in");
	if (a == nullptr)
		return nullptr;
	auto *in = reinterpret_cast<sockaddr_in *>(a->sockaddr);
	char addrstring[16];
	if (inet_ntop(AF_INET, &in->sin_addr, addrstring, sizeof(addrstring)) == nullptr) {
		hpool_free(a);
		return nullptr;
	}
	a->addr = hpool_strdup(a, addrstring);
	if (a->addr == nullptr) {
		hpool_free(a);
		return nullptr;
	}
	a->port = ntohs(in->sin_port);
	return a;
}

socket_address *ipv4_get_peer_addr(socket_context *sock, HPOOL_CTX *mem_ctx)
{
	return ipv4_addr(sock, mem_ctx, true);
}

socket_address *ipv4_get_my_addr(socket_context *sock, HPOOL_CTX *mem_ctx)
{
	return ipv4_addr(sock, mem_ctx, false);
}


const struct socket_ops ipv4_ops = {
        "ipv4",          ipv4_init,          ipv4_connect,       connect_complete_common, ipv4_listen,    accept_common,
        recv_common,     send_common,        ipv4_sendto,        ipv4_recvfrom,           pending_common, close_common,
        ipv4_set_option, ipv4_get_peer_name, ipv4_get_peer_addr, ipv4_get_my_addr,        get_fd_common,
};

} // namespace

const struct socket_ops *socket_ipv4_ops(enum socket_type) noexcept
{
	return &ipv4_ops;
}
