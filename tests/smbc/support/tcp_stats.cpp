#include "smbc/support/tcp_stats.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <linux/tcp.h>

#include <cstddef>
#include <cstring>

#include <korvi/smbXcli_base.h>

namespace korvi::smbc::test {

int socket_of(struct smbXcli_conn *conn)
{
	const struct sockaddr_storage *want = smbXcli_conn_local_sockaddr(conn);
	if (want == nullptr)
		return -1;
	for (int fd = 0; fd < 4096; fd++) {
		struct sockaddr_storage ss = {};
		socklen_t len = sizeof(ss);
		if (getsockname(fd, reinterpret_cast<struct sockaddr *>(&ss), &len) != 0)
			continue;
		if (len <= sizeof(ss) && memcmp(&ss, want, len) == 0)
			return fd;
	}
	return -1;
}

uint32_t data_segments_out(int fd)
{
	struct tcp_info info = {};
	socklen_t len = sizeof(info);
	if (fd < 0 || getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 ||
	    len < offsetof(struct tcp_info, tcpi_data_segs_out) + sizeof(info.tcpi_data_segs_out))
		return UINT32_MAX;
	return info.tcpi_data_segs_out;
}

} // namespace korvi::smbc::test
