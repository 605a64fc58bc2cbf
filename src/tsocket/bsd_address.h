// The socket backend's address record, shared by the address code and the
// channels that bind, connect and report peers with it.
#ifndef KORVI_TSOCKET_BSD_ADDRESS_H
#define KORVI_TSOCKET_BSD_ADDRESS_H

#include <netinet/in.h>
#include <sys/socket.h>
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

} // namespace korvi::tsocket

#endif
