// The socket backend's address record, shared by the address code and the
// channels that bind, connect and report peers with it.
#ifndef KORVI_TSOCKET_BSD_ADDRESS_H
#define KORVI_TSOCKET_BSD_ADDRESS_H

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include "tsocket/internal.h"

// Linux socket addresses carry no length byte, so only the length field
// tells how many bytes of the raw address are meaningful.
struct tsocket_address_bsd {
	socklen_t sa_socklen;
	union {
		struct sockaddr sa;
		struct sockaddr_in in;
		struct sockaddr_un un;
		struct sockaddr_storage ss;
	} u;
	// The peer's credentials (SO_PEERCRED) of a Unix socket address taken
	// from a connected or accepted socket; kept by copies.
	bool has_peer_cred;
	uid_t peer_uid;
	gid_t peer_gid;
	pid_t peer_pid;
};

namespace korvi::tsocket {

extern const struct tsocket_address_ops bsd_address_ops;

// The backend record of an address of this backend, else nullptr.
inline tsocket_address_bsd *bsd_address(const tsocket_address *addr)
{
	if (addr == nullptr)
		return nullptr;
	return static_cast<tsocket_address_bsd *>(hpool_check_name(addr->private_data, "struct tsocket_address_bsd"));
}

// The remote address of a connected or accepted Unix socket, with the
// peer's credentials read at this moment (SO_PEERCRED); -1 with errno.
int unix_peer_address(HPOOL_CTX *mem_ctx, int fd, struct tsocket_address **addr) noexcept;
// The peer's uid recorded with an address; false when none was recorded.
bool address_peer_uid(const struct tsocket_address *addr, uid_t *uid) noexcept;

} // namespace korvi::tsocket

#endif
