// Loop, memory context and loopback sockets shared by the tsocket tests.
#ifndef KORVI_TESTS_TSOCKET_FIXTURE_H
#define KORVI_TESTS_TSOCKET_FIXTURE_H

#include <gtest/gtest.h>

#include <netinet/in.h>

#include <functional>

#include <korvi/hpool.h>
#include <korvi/kloop.h>
#include <korvi/socket.h>
#include <korvi/tsocket.h>

namespace tsocket_test {

class LoopTest : public ::testing::Test {
protected:
	void SetUp() override;
	void TearDown() override;

	// Turns the loop until done() or about two seconds passed.
	bool run_until(const std::function<bool()> &done, int timeout_ms = 2000);

	HPOOL_CTX *mem = nullptr;
	kloop_context *ev = nullptr;
};

// A listening TCP socket on addr (port 0: any); returns fd, sets *port.
int tcp_listener(const char *addr, uint16_t *port, int backlog = 16);
// A connected loopback TCP pair: *client non-blocking, *server blocking.
void tcp_pair(int *client, int *server);
// A connected "unix" stream socket object under mem over one end of a
// non-blocking socket pair; *peer is the other end's descriptor.
struct socket_context *connected_unix_socket(HPOOL_CTX *mem, int *peer);
// An IPv4 tsocket address.
tsocket_address *inet_addr(HPOOL_CTX *mem, const char *addr, uint16_t port);

} // namespace tsocket_test

#endif
