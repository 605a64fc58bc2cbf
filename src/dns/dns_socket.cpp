// The DNS client's transport to one server: TCP with the 2-byte length in
// front of each message (RFC 1035 4.2.2), or connected UDP with datagrams
// of at most 512 bytes. Every wait for the server ends after 10 seconds,
// and an answer must carry the id of its request.
#include <korvi/debug.h>
#include <korvi/dns_client.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "dns/dns_internal.h"
#include "os/narrow.h"

namespace korvi::dns {
int receive_timeout_ms = 10000;
}

namespace {

constexpr size_t udp_max = 512;

int close_connection(struct dns_connection *conn)
{
	if (conn->socket >= 0) {
		close(conn->socket);
		conn->socket = -1;
	}
	return 0;
}

DNS_ERROR open_socket(const char *nameserver, int kind, HPOOL_CTX *mem_ctx, struct dns_connection **result)
{
	char service[16];
	snprintf(service, sizeof(service), "%d", 53);
	struct addrinfo hints;
	memset(&hints, 0, sizeof(hints));
	hints.ai_family = AF_UNSPEC;
	hints.ai_socktype = kind == DNS_TCP ? SOCK_STREAM : SOCK_DGRAM;
	hints.ai_protocol = kind == DNS_TCP ? IPPROTO_TCP : IPPROTO_UDP;
	struct addrinfo *list = nullptr;
	int ret = getaddrinfo(nameserver, service, &hints, &list);
	if (ret != 0) {
		if (kind == DNS_TCP) {
			DEBUG(1, ("dns_tcp_open: getaddrinfo: %s\n", gai_strerror(ret)));
		} else {
			DEBUG(1, ("dns_ucp_open:getaddrinfo: %s\n", gai_strerror(ret)));
		}
		return ERROR_DNS_INVALID_NAME_SERVER;
	}
	int fd = -1;
	for (struct addrinfo *a = list; a != nullptr; a = a->ai_next) {
		fd = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
		if (fd < 0) {
			continue;
		}
		int rc;
		do {
			rc = connect(fd, a->ai_addr, a->ai_addrlen);
		} while (rc == -1 && errno == EINTR && kind == DNS_TCP);
		if (rc == 0) {
			break;
		}
		close(fd);
		fd = -1;
	}
	freeaddrinfo(list);
	if (fd < 0) {
		return ERROR_DNS_CONNECTION_FAILED;
	}
	auto *conn = hpool_zero(mem_ctx, struct dns_connection);
	if (conn == nullptr) {
		close(fd);
		return ERROR_DNS_NO_MEMORY;
	}
	conn->socket = fd;
	conn->type = kind;
	hpool_set_destructor(conn, close_connection);
	if (kind == DNS_UDP) {
		socklen_t len = sizeof(conn->peer);
		if (getpeername(fd, (struct sockaddr *)&conn->peer, &len) != 0) {
			hpool_free(conn);
			return ERROR_DNS_CONNECTION_FAILED;
		}
	}
	*result = conn;
	return ERROR_DNS_SUCCESS;
}

DNS_ERROR write_all(int fd, const uint8_t *data, size_t len)
{
	size_t done = 0;
	while (done < len) {
		ssize_t n = send(fd, data + done, len - done, MSG_NOSIGNAL);
		if (n < 0 && errno == EINTR) {
			continue;
		}
		if (n <= 0) {
			return ERROR_DNS_SOCKET_ERROR;
		}
		done += (size_t)n;
	}
	return ERROR_DNS_SUCCESS;
}

int64_t now_ms()
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// Waits up to timeout_ms for the socket to become readable; expiry is a
// socket error like any other failed wait.
DNS_ERROR wait_readable(int fd, int timeout_ms)
{
	for (;;) {
		struct pollfd p = {fd, POLLIN | POLLHUP, 0};
		int rc = poll(&p, 1, timeout_ms);
		if (rc < 0 && errno == EINTR) {
			continue;
		}
		return rc > 0 ? ERROR_DNS_SUCCESS : ERROR_DNS_SOCKET_ERROR;
	}
}

// len bytes, each wait for more bounded by the time-out: the time-out
// bounds the server's silence, so an answer whose bytes keep coming is read
// however slowly they come (its length is at most 64 KiB), and a server
// that stops ends the read one time-out after its last byte.
DNS_ERROR read_all(int fd, uint8_t *data, size_t len)
{
	size_t done = 0;
	while (done < len) {
		DNS_ERROR err = wait_readable(fd, korvi::dns::receive_timeout_ms);
		if (!ERROR_DNS_IS_OK(err)) {
			return err;
		}
		ssize_t n = read(fd, data + done, len - done);
		if (n < 0 && errno == EINTR) {
			continue;
		}
		if (n <= 0) {
			return ERROR_DNS_SOCKET_ERROR;
		}
		done += (size_t)n;
	}
	return ERROR_DNS_SUCCESS;
}

DNS_ERROR receive_tcp(HPOOL_CTX *mem_ctx, struct dns_connection *conn, struct dns_buffer **presult)
{
	uint8_t len_bytes[2];
	DNS_ERROR err = read_all(conn->socket, len_bytes, sizeof(len_bytes));
	if (!ERROR_DNS_IS_OK(err)) {
		return err;
	}
	auto *buf = hpool_zero(mem_ctx, struct dns_buffer);
	if (buf == nullptr) {
		return ERROR_DNS_NO_MEMORY;
	}
	buf->size = ((uint32_t)len_bytes[0] << 8) | len_bytes[1];
	if (buf->size != 0) {
		buf->data = hpool_array(buf, uint8_t, buf->size);
		if (buf->data == nullptr) {
			hpool_free(buf);
			return ERROR_DNS_NO_MEMORY;
		}
		err = read_all(conn->socket, buf->data, buf->size);
		if (!ERROR_DNS_IS_OK(err)) {
			hpool_free(buf);
			return err;
		}
	}
	*presult = buf;
	return ERROR_DNS_SUCCESS;
}

// One datagram; timeout_ms bounds the wait for it.
DNS_ERROR receive_udp(HPOOL_CTX *mem_ctx, struct dns_connection *conn, int timeout_ms, struct dns_buffer **presult)
{
	auto *buf = hpool_zero(mem_ctx, struct dns_buffer);
	uint8_t *data = buf != nullptr ? hpool_array(buf, uint8_t, udp_max) : nullptr;
	if (data == nullptr) {
		hpool_free(buf);
		return ERROR_DNS_NO_MEMORY;
	}
	buf->data = data;
	DNS_ERROR err = wait_readable(conn->socket, timeout_ms);
	ssize_t n = -1;
	while (ERROR_DNS_IS_OK(err)) {
		n = recv(conn->socket, data, udp_max, 0);
		if (n < 0 && errno == EINTR) {
			continue;
		}
		if (n < 0) {
			err = ERROR_DNS_SOCKET_ERROR;
		}
		break;
	}
	if (!ERROR_DNS_IS_OK(err)) {
		hpool_free(buf);
		return err;
	}
	KORVI_BOUND(n >= 0);
	KORVI_BOUND(n <= UINT32_MAX);
	buf->size = (uint32_t)n;
	*presult = buf;
	return ERROR_DNS_SUCCESS;
}

// Receives the answer to the message with the given id. Over UDP anyone
// can send to our port, so a datagram with another id (or one that does
// not parse) is dropped and the wait goes on until the 10 seconds end;
// over TCP the stream is the server's, and another id is a bad response.
DNS_ERROR receive_answer(HPOOL_CTX *mem_ctx, struct dns_connection *conn, uint16_t id, struct dns_request **resp)
{
	if (conn->type == DNS_TCP) {
		struct dns_buffer *buf = nullptr;
		DNS_ERROR err = dns_receive(mem_ctx, conn, &buf);
		if (!ERROR_DNS_IS_OK(err)) {
			return err;
		}
		struct dns_request *answer = nullptr;
		err = dns_unmarshall_request(mem_ctx, buf, &answer);
		hpool_free(buf);
		if (ERROR_DNS_IS_OK(err) && answer->id != id) {
			hpool_free(answer);
			err = ERROR_DNS_BAD_RESPONSE;
		}
		if (ERROR_DNS_IS_OK(err)) {
			*resp = answer;
		}
		return err;
	}
	if (conn->type != DNS_UDP) {
		return ERROR_DNS_INVALID_PARAMETER;
	}
	int64_t deadline = now_ms() + korvi::dns::receive_timeout_ms;
	for (;;) {
		int64_t left = deadline - now_ms();
		if (left <= 0) {
			return ERROR_DNS_SOCKET_ERROR;
		}
		struct dns_buffer *buf = nullptr;
		DNS_ERROR err = receive_udp(mem_ctx, conn, (int)std::min<int64_t>(left, INT_MAX), &buf);
		if (!ERROR_DNS_IS_OK(err)) {
			return err;
		}
		struct dns_request *answer = nullptr;
		err = dns_unmarshall_request(mem_ctx, buf, &answer);
		hpool_free(buf);
		if (err == ERROR_DNS_NO_MEMORY) {
			return err;
		}
		if (ERROR_DNS_IS_OK(err) && answer->id == id) {
			*resp = answer;
			return ERROR_DNS_SUCCESS;
		}
		if (ERROR_DNS_IS_OK(err)) {
			hpool_free(answer);
		}
	}
}

} // namespace

DNS_ERROR dns_open_connection(const char *nameserver, int32_t dwType, HPOOL_CTX *mem_ctx,
                              struct dns_connection **conn) noexcept
{
	if (nameserver == nullptr || conn == nullptr || (dwType != DNS_TCP && dwType != DNS_UDP)) {
		return ERROR_DNS_INVALID_PARAMETER;
	}
	return open_socket(nameserver, dwType, mem_ctx, conn);
}

DNS_ERROR dns_send(struct dns_connection *conn, const struct dns_buffer *buf) noexcept
{
	// the message is the buffer's first offset bytes, which it must hold
	if (buf->offset > buf->size || (buf->offset > 0 && buf->data == nullptr)) {
		return ERROR_DNS_INVALID_PARAMETER;
	}
	if (conn->type == DNS_TCP) {
		// A longer message cannot be framed: its length field would be cut.
		uint16_t n = 0;
		if (!korvi::narrow_to(buf->offset, &n)) {
			return ERROR_DNS_INVALID_PARAMETER;
		}
		uint8_t len[2] = {(uint8_t)(n >> 8), (uint8_t)(n & 0xff)};
		DNS_ERROR err = write_all(conn->socket, len, sizeof(len));
		return ERROR_DNS_IS_OK(err) ? write_all(conn->socket, buf->data, buf->offset) : err;
	}
	if (conn->type != DNS_UDP) {
		return ERROR_DNS_INVALID_PARAMETER;
	}
	ssize_t n;
	do {
		n = sendto(conn->socket, buf->data, buf->offset, MSG_NOSIGNAL, (const struct sockaddr *)&conn->peer,
		           sizeof(conn->peer));
	} while (n < 0 && errno == EINTR);
	return n == (ssize_t)buf->offset ? ERROR_DNS_SUCCESS : ERROR_DNS_SOCKET_ERROR;
}

DNS_ERROR dns_receive(HPOOL_CTX *mem_ctx, struct dns_connection *conn, struct dns_buffer **presult) noexcept
{
	if (conn->type == DNS_TCP) {
		return receive_tcp(mem_ctx, conn, presult);
	}
	if (conn->type == DNS_UDP) {
		return receive_udp(mem_ctx, conn, korvi::dns::receive_timeout_ms, presult);
	}
	return ERROR_DNS_INVALID_PARAMETER;
}

DNS_ERROR dns_transaction(HPOOL_CTX *mem_ctx, struct dns_connection *conn, const struct dns_request *req,
                          struct dns_request **resp) noexcept
{
	if (conn->type != DNS_TCP && conn->type != DNS_UDP) {
		return ERROR_DNS_INVALID_PARAMETER;
	}
	struct dns_buffer *buf = nullptr;
	DNS_ERROR err = dns_marshall_request(mem_ctx, req, &buf);
	if (!ERROR_DNS_IS_OK(err)) {
		return err;
	}
	err = dns_send(conn, buf);
	hpool_free(buf);
	if (!ERROR_DNS_IS_OK(err)) {
		return err;
	}
	return receive_answer(mem_ctx, conn, req->id, resp);
}

DNS_ERROR dns_update_transaction(HPOOL_CTX *mem_ctx, struct dns_connection *conn, struct dns_update_request *up_req,
                                 struct dns_update_request **up_resp) noexcept
{
	return dns_transaction(mem_ctx, conn, dns_update2request(up_req),
	                       reinterpret_cast<struct dns_request **>(up_resp));
}
