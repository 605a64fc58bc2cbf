// Addresses of the socket backend: IPv4 addresses with ports and local
// socket paths, made from raw addresses or texts.

#include "os/narrow.h"
#include "tsocket/bsd_address.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

using korvi::tsocket::bsd_address;

namespace {

char *bsd_string(const tsocket_address *addr, HPOOL_CTX *mem_ctx)
{
	tsocket_address_bsd *bsda = bsd_address(addr);
	if (bsda == nullptr) {
		errno = EINVAL;
		return nullptr;
	}
	switch (bsda->u.sa.sa_family) {
	case AF_UNIX:
		return hpool_asprintf(mem_ctx, "unix:%s", bsda->u.un.sun_path);
	case AF_INET: {
		char *addr_str = tsocket_address_inet_addr_string(addr, mem_ctx);
		if (addr_str == nullptr)
			return nullptr;
		char *str = hpool_asprintf(mem_ctx, "ipv4:%s:%u", addr_str, tsocket_address_inet_port(addr));
		hpool_free(addr_str);
		return str;
	}
	default:
		errno = EINVAL;
		return nullptr;
	}
}

tsocket_address *bsd_copy(const tsocket_address *addr, HPOOL_CTX *mem_ctx, const char *location)
{
	tsocket_address_bsd *bsda = bsd_address(addr);
	tsocket_address *copy = nullptr;
	if (bsda == nullptr) {
		errno = EINVAL;
		return nullptr;
	}
	if (_tsocket_address_bsd_from_sockaddr(mem_ctx, &bsda->u.sa, bsda->sa_socklen, &copy, location) != 0)
		return nullptr;
	tsocket_address_bsd *c = bsd_address(copy);
	c->has_peer_cred = bsda->has_peer_cred;
	c->peer_uid = bsda->peer_uid;
	c->peer_gid = bsda->peer_gid;
	c->peer_pid = bsda->peer_pid;
	return copy;
}

} // namespace

namespace korvi::tsocket {
const struct tsocket_address_ops bsd_address_ops = {"bsd", bsd_string, bsd_copy};
} // namespace korvi::tsocket

int _tsocket_address_bsd_from_sockaddr(HPOOL_CTX *mem_ctx, const struct sockaddr *sa, size_t sa_socklen,
                                       struct tsocket_address **_addr, const char *location) noexcept
{
	// the family field must be there to be read at all
	if (sa_socklen < sizeof(sa_family_t)) {
		errno = EINVAL;
		return -1;
	}
	switch (sa->sa_family) {
	case AF_UNIX:
		if (sa_socklen > sizeof(struct sockaddr_un))
			sa_socklen = sizeof(struct sockaddr_un);
		break;
	case AF_INET:
		if (sa_socklen < sizeof(struct sockaddr_in)) {
			errno = EINVAL;
			return -1;
		}
		sa_socklen = sizeof(struct sockaddr_in);
		break;
	default:
		errno = EAFNOSUPPORT;
		return -1;
	}

	tsocket_address_bsd *bsda;
	tsocket_address *addr = tsocket_address_create(mem_ctx, &korvi::tsocket::bsd_address_ops, &bsda,
	                                               struct tsocket_address_bsd, location);
	if (addr == nullptr) {
		errno = ENOMEM;
		return -1;
	}
	KORVI_BOUND(sa_socklen <= sizeof(bsda->u.ss));
	memcpy(&bsda->u.ss, sa, sa_socklen);
	bsda->sa_socklen = static_cast<socklen_t>(sa_socklen);
	*_addr = addr;
	return 0;
}

ssize_t tsocket_address_bsd_sockaddr(const struct tsocket_address *addr, struct sockaddr *sa,
                                     size_t sa_socklen) noexcept
{
	tsocket_address_bsd *bsda = bsd_address(addr);
	if (bsda == nullptr || sa_socklen < bsda->sa_socklen) {
		errno = EINVAL;
		return -1;
	}
	if (sa_socklen > bsda->sa_socklen)
		memset(sa, 0, sa_socklen);
	memcpy(sa, &bsda->u.ss, bsda->sa_socklen);
	return bsda->sa_socklen;
}

int _tsocket_address_inet_from_strings(HPOOL_CTX *mem_ctx, const char *fam, const char *addr, uint16_t port,
                                       struct tsocket_address **_addr, const char *location) noexcept
{
	struct addrinfo hints = {};
	hints.ai_socktype = SOCK_STREAM;
	hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;

	if (fam != nullptr && strcasecmp(fam, "ip") == 0) {
		hints.ai_family = AF_UNSPEC;
	} else if (fam != nullptr && strcasecmp(fam, "ipv4") == 0) {
		hints.ai_family = AF_INET;
	} else {
		errno = EAFNOSUPPORT;
		return -1;
	}
	if (addr == nullptr)
		addr = "0.0.0.0";

	char port_str[6];
	snprintf(port_str, sizeof(port_str), "%u", port);

	struct addrinfo *result = nullptr;
	int rc = getaddrinfo(addr, port_str, &hints, &result);
	if (rc != 0) {
		// A numeric lookup of a text that is no numeric address answers
		// EAI_NONAME here; all the "not an address" answers are EINVAL.
		switch (rc) {
		case EAI_MEMORY:
			errno = ENOMEM;
			break;
		case EAI_SYSTEM:
			break;
		default:
			errno = EINVAL;
			break;
		}
		return -1;
	}
	int ret;
	if (result->ai_socktype != SOCK_STREAM) {
		errno = EINVAL;
		ret = -1;
	} else {
		ret = _tsocket_address_bsd_from_sockaddr(mem_ctx, result->ai_addr, result->ai_addrlen, _addr, location);
	}
	int saved = errno;
	freeaddrinfo(result);
	errno = saved;
	return ret;
}

char *tsocket_address_inet_addr_string(const struct tsocket_address *addr, HPOOL_CTX *mem_ctx) noexcept
{
	tsocket_address_bsd *bsda = bsd_address(addr);
	if (bsda == nullptr || bsda->u.sa.sa_family != AF_INET) {
		errno = EINVAL;
		return nullptr;
	}
	char buf[47];
	if (inet_ntop(AF_INET, &bsda->u.in.sin_addr, buf, sizeof(buf)) == nullptr)
		return nullptr;
	return hpool_strdup(mem_ctx, buf);
}

uint16_t tsocket_address_inet_port(const struct tsocket_address *addr) noexcept
{
	tsocket_address_bsd *bsda = bsd_address(addr);
	if (bsda == nullptr || bsda->u.sa.sa_family != AF_INET) {
		errno = EINVAL;
		return 0;
	}
	return ntohs(bsda->u.in.sin_port);
}

int tsocket_address_inet_set_port(struct tsocket_address *addr, uint16_t port) noexcept
{
	tsocket_address_bsd *bsda = bsd_address(addr);
	if (bsda == nullptr || bsda->u.sa.sa_family != AF_INET) {
		errno = EINVAL;
		return -1;
	}
	bsda->u.in.sin_port = htons(port);
	return 0;
}

bool tsocket_address_is_inet(const struct tsocket_address *addr, const char *fam) noexcept
{
	tsocket_address_bsd *bsda = bsd_address(addr);
	if (bsda == nullptr || fam == nullptr || bsda->u.sa.sa_family != AF_INET)
		return false;
	return strcasecmp(fam, "ip") == 0 || strcasecmp(fam, "ipv4") == 0;
}

int _tsocket_address_unix_from_path(HPOOL_CTX *mem_ctx, const char *path, struct tsocket_address **_addr,
                                    const char *location) noexcept
{
	struct sockaddr_un un = {};
	if (path == nullptr)
		path = "";
	// the path field must keep its terminating NUL
	if (strlen(path) > sizeof(un.sun_path) - 1) {
		errno = ENAMETOOLONG;
		return -1;
	}
	un.sun_family = AF_UNIX;
	strncpy(un.sun_path, path, sizeof(un.sun_path) - 1);
	return _tsocket_address_bsd_from_sockaddr(mem_ctx, reinterpret_cast<sockaddr *>(&un), sizeof(un), _addr,
	                                          location);
}

char *tsocket_address_unix_path(const struct tsocket_address *addr, HPOOL_CTX *mem_ctx) noexcept
{
	tsocket_address_bsd *bsda = bsd_address(addr);
	if (bsda == nullptr || bsda->u.sa.sa_family != AF_UNIX) {
		errno = EINVAL;
		return nullptr;
	}
	return hpool_strdup(mem_ctx, bsda->u.un.sun_path);
}

bool tsocket_address_is_unix(const struct tsocket_address *addr) noexcept
{
	tsocket_address_bsd *bsda = bsd_address(addr);
	return bsda != nullptr && bsda->u.sa.sa_family == AF_UNIX;
}

namespace korvi::tsocket {

int unix_peer_address(HPOOL_CTX *mem_ctx, int fd, struct tsocket_address **addr) noexcept
{
	struct sockaddr_un un = {};
	socklen_t len = sizeof(un);
	if (getpeername(fd, reinterpret_cast<sockaddr *>(&un), &len) != 0)
		return -1;
	if (un.sun_family != AF_UNIX) {
		errno = EINVAL;
		return -1;
	}
	struct ucred cred = {};
	socklen_t clen = sizeof(cred);
	if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &clen) != 0)
		return -1;
	un.sun_path[sizeof(un.sun_path) - 1] = '\0';
	if (_tsocket_address_unix_from_path(mem_ctx, un.sun_path, addr, __location__) != 0)
		return -1;
	tsocket_address_bsd *b = bsd_address(*addr);
	b->has_peer_cred = true;
	b->peer_uid = cred.uid;
	b->peer_gid = cred.gid;
	b->peer_pid = cred.pid;
	return 0;
}

bool address_peer_uid(const struct tsocket_address *addr, uid_t *uid) noexcept
{
	tsocket_address_bsd *b = bsd_address(addr);
	if (b == nullptr || !b->has_peer_cred)
		return false;
	*uid = b->peer_uid;
	return true;
}

} // namespace korvi::tsocket
