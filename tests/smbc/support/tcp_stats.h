// What a client connection has sent, read from the kernel: lets a test
// tell "no traffic" from "one request" without a capture.
#pragma once

#include <cstdint>

struct smbXcli_conn;

namespace korvi::smbc::test {

// The descriptor of the connection's socket, or -1.
int socket_of(struct smbXcli_conn *conn);
// Data segments the socket has sent so far (each SMB request on loopback
// is one), or UINT32_MAX when the kernel does not tell.
uint32_t data_segments_out(int fd);

} // namespace korvi::smbc::test
