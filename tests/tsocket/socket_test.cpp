// Socket objects and their "ipv4" and "unix" backends.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <korvi/hpool.h>
#include <korvi/socket.h>
#include <korvi/status.h>
#include <korvi/tls.h>
#include <korvi/tsocket.h>
#include "common/tmp_path.h"

namespace {

// Frees its socket at the end of the scope. The sockets made here have no pool parent, so freeing
// a test's ctx does not reach them. Don't copy a Sock: both copies would free the same object.
struct Sock {
	socket_context *s = nullptr;
	~Sock() { hpool_free(s); }
};

// Close-on-exec belongs to the descriptor and is read with F_GETFD; O_NONBLOCK below belongs to
// the open file and needs F_GETFL.
bool cloexec(int fd)
{
	return (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
}
bool nonblocking(int fd)
{
	return (fcntl(fd, F_GETFL) & O_NONBLOCK) != 0;
}

// The process id keeps parallel runs apart, the tag keeps the tests of one run apart.
std::string tmp_path(const char *tag)
{
	return korvi::test::tmp_root() + "/korvi-sock-" + std::to_string(getpid()) + "-" + tag;
}

TEST(SocketObject, Create)
{
	Sock a;
	// "ip" is accepted as another name for the "ipv4" backend, and the object reports the latter.
	ASSERT_TRUE(NT_STATUS_IS_OK(socket_create("ip", SOCKET_STREAM, &a.s, 0)));
	EXPECT_STREQ(a.s->backend_name, "ipv4");
	EXPECT_EQ(a.s->family, AF_INET);
	EXPECT_EQ(a.s->state, SOCKET_INITIAL);
	EXPECT_TRUE(cloexec(a.s->fd));
	EXPECT_EQ(hpool_parent(a.s), nullptr);

	socket_context *s = nullptr;
	// Names are matched with their case, so "IPV4" is refused although "ipv4" works.
	for (const char *name : {"ipv6", "IPV4", "tcp"})
		EXPECT_TRUE(NT_STATUS_EQUAL(socket_create(name, SOCKET_STREAM, &s, 0), NT_STATUS_INVALID_PARAMETER))
		        << name;
	// A parent of its own makes leftovers countable: after the refused type the pool must hold one
	// block, ctx itself.
	HPOOL_CTX *ctx = hpool_named_const(nullptr, 0, "create");
	EXPECT_TRUE(NT_STATUS_EQUAL(
	        socket_create_with_ops(ctx, socket_ipv4_ops(SOCKET_STREAM), &s, static_cast<socket_type>(2), 0),
	        NT_STATUS_INVALID_PARAMETER));
	EXPECT_EQ(hpool_total_blocks(ctx), 1u); // nothing left behind
	hpool_free(ctx);

	// test mode: only non-blocking stream sockets
	setenv("SOCKET_TESTNONBLOCK", "", 1);
	Sock st, dg, bl;
	ASSERT_TRUE(NT_STATUS_IS_OK(socket_create("ipv4", SOCKET_STREAM, &st.s, 0)));
	ASSERT_TRUE(NT_STATUS_IS_OK(socket_create("ipv4", SOCKET_DATAGRAM, &dg.s, 0)));
	ASSERT_TRUE(NT_STATUS_IS_OK(socket_create("ipv4", SOCKET_STREAM, &bl.s, SOCKET_FLAG_BLOCKING)));
	// The variable is process-wide, so it goes before anything else creates a socket. The flags
	// checked below were fixed at creation and stay.
	unsetenv("SOCKET_TESTNONBLOCK");
	EXPECT_TRUE(st.s->flags & SOCKET_FLAG_TEST_PARTIAL);
	EXPECT_FALSE(dg.s->flags & SOCKET_FLAG_TEST_PARTIAL);
	EXPECT_FALSE(bl.s->flags & SOCKET_FLAG_TEST_PARTIAL);
	EXPECT_TRUE(nonblocking(dg.s->fd));
	// In test mode the stream's descriptor stays blocking, while the datagram socket, which the
	// mode passes over, is non-blocking as usual.
	EXPECT_FALSE(nonblocking(st.s->fd));
}

TEST(SocketObject, StateAndTypeChecks)
{
	Sock dg, st, ux;
	ASSERT_TRUE(NT_STATUS_IS_OK(socket_create("ipv4", SOCKET_DATAGRAM, &dg.s, 0)));
	ASSERT_TRUE(NT_STATUS_IS_OK(socket_create("ipv4", SOCKET_STREAM, &st.s, 0)));
	ASSERT_TRUE(NT_STATUS_IS_OK(socket_create("unix", SOCKET_DATAGRAM, &ux.s, 0)));
	uint8_t buf[4];
	DATA_BLOB blob = data_blob_const(buf, sizeof(buf));
	size_t n;
	socket_context *ns;
	socket_address *from;
	// The calls run while the array is being filled, in the order listed, and share three sockets.
	// A new row must not change a socket's state in a way a later row would notice.
	struct {
		const char *what;
		NTSTATUS got;
		NTSTATUS want;
	} cases[] = {
	        {"send on unconnected datagram", socket_send(dg.s, &blob, &n), NT_STATUS_INVALID_PARAMETER},
	        {"recv on datagram", socket_recv(dg.s, buf, 4, &n), STATUS_MORE_ENTRIES},
	        {"accept on datagram", socket_accept(dg.s, &ns), NT_STATUS_INVALID_PARAMETER},
	        {"accept before listen", socket_accept(st.s, &ns), NT_STATUS_INVALID_PARAMETER},
	        {"recv on unconnected stream", socket_recv(st.s, buf, 4, &n), NT_STATUS_INVALID_PARAMETER},
	        {"recvfrom on unix", socket_recvfrom(ux.s, buf, 4, &n, nullptr, &from), NT_STATUS_NOT_IMPLEMENTED},
	        {"recvfrom on stream", socket_recvfrom(st.s, buf, 4, &n, nullptr, &from), NT_STATUS_INVALID_PARAMETER},
	        {"absent socket", socket_connect(nullptr, nullptr, nullptr, 0), NT_STATUS_CONNECTION_DISCONNECTED},
	        {"absent socket completing", socket_connect_complete(nullptr, 0), NT_STATUS_CONNECTION_DISCONNECTED},
	};
	// EXPECT lets the loop go on, so one wrong row does not hide the rest.
	for (auto &c : cases)
		EXPECT_EQ(NT_STATUS_V(c.got), NT_STATUS_V(c.want)) << c.what << ": " << nt_errstr(c.got);

	// a connected datagram socket no longer takes sendto
	socket_address *dst = socket_address_from_strings(dg.s, "ipv4", "127.0.0.1", 9);
	// Connecting a datagram socket only records the peer and sends nothing, so no one has to
	// listen on port 9.
	ASSERT_TRUE(NT_STATUS_IS_OK(socket_connect(dg.s, nullptr, dst, 0)));
	EXPECT_EQ(dg.s->state, SOCKET_CLIENT_CONNECTED);
	EXPECT_TRUE(NT_STATUS_EQUAL(socket_sendto(dg.s, &blob, &n, dst), NT_STATUS_INVALID_PARAMETER));
	EXPECT_TRUE(NT_STATUS_EQUAL(socket_connect(dg.s, nullptr, dst, 0), NT_STATUS_INVALID_PARAMETER));
}

// Shows who closes the descriptor: the object when it is freed, unless SOCKET_FLAG_KEEP_FD leaves
// that to the caller.
TEST(SocketObject, OwnershipOfTheDescriptor)
{
	socket_context *s = nullptr;
	ASSERT_TRUE(NT_STATUS_IS_OK(socket_create("ipv4", SOCKET_STREAM, &s, 0)));
	socket_set_flags(s, SOCKET_FLAG_KEEP_FD);
	// Taken before the free, since s cannot be read afterwards.
	int fd = s->fd;
	hpool_free(s);
	EXPECT_NE(fcntl(fd, F_GETFD), -1); // still open
	close(fd);

	ASSERT_TRUE(NT_STATUS_IS_OK(socket_create("ipv4", SOCKET_STREAM, &s, 0)));
	int old = s->fd;
	ASSERT_TRUE(NT_STATUS_IS_OK(socket_dup(s)));
	// The numbers differ because the old descriptor is still open while it is being duplicated.
	EXPECT_NE(s->fd, old);
	EXPECT_FALSE(tls_enabled(s));
	// Called through the ops table, so the object itself lives on with its descriptor closed. Had
	// it kept the old number, the free below could close an unrelated file, as the kernel hands
	// closed numbers out again.
	s->ops->fn_close(s);
	EXPECT_EQ(s->fd, -1); // "ipv4" close forgets the descriptor
	EXPECT_TRUE(NT_STATUS_EQUAL(socket_dup(s), NT_STATUS_INVALID_HANDLE));
	hpool_free(s);

	// "unix" too: no stale descriptor number for a later dup or close
	ASSERT_TRUE(NT_STATUS_IS_OK(socket_create("unix", SOCKET_STREAM, &s, 0)));
	s->ops->fn_close(s);
	EXPECT_EQ(s->fd, -1);
	EXPECT_TRUE(NT_STATUS_EQUAL(socket_dup(s), NT_STATUS_INVALID_HANDLE));
	hpool_free(s);
}

// An address has a text form (family, addr, port) and a raw sockaddr. The test goes from one to
// the other and back, and checks which fields each step fills.
TEST(SocketObject, AddressRecords)
{
	HPOOL_CTX *ctx = hpool_named_const(nullptr, 0, "addr");
	socket_address *a = socket_address_from_strings(ctx, "ip", "127.0.0.1", 445);
	ASSERT_NE(a, nullptr);
	// The record keeps the family as it was given; only the conversion below turns "ip" into
	// "ipv4".
	EXPECT_STREQ(a->family, "ip");
	tsocket_address *t = socket_address_to_tsocket_address(ctx, a);
	ASSERT_NE(t, nullptr);
	EXPECT_STREQ(tsocket_address_string(t, ctx), "ipv4:127.0.0.1:445");

	socket_address *raw = tsocket_address_to_socket_address(ctx, t);
	ASSERT_NE(raw, nullptr);
	EXPECT_STREQ(raw->family, "ipv4");
	// A value unlike 445 and 139, so the checks can tell which of the two port copies was changed.
	raw->port = 7;
	socket_address_set_port(raw, 139); // only the raw form changes
	EXPECT_EQ(raw->port, 7);
	EXPECT_EQ(ntohs(reinterpret_cast<sockaddr_in *>(raw->sockaddr)->sin_port), 139);
	// The copy must carry the raw bytes too, including the port just set to 139, not only the text
	// fields.
	socket_address *copy = socket_address_copy(ctx, raw);
	EXPECT_EQ(copy->sockaddrlen, raw->sockaddrlen);
	EXPECT_EQ(memcmp(copy->sockaddr, raw->sockaddr, raw->sockaddrlen), 0);

	struct sockaddr_storage ss = {};
	ss.ss_family = AF_INET6;
	// An IPv6 address gives null rather than a record.
	EXPECT_EQ(socket_address_from_sockaddr_storage(ctx, &ss, 1), nullptr);
	reinterpret_cast<sockaddr_in *>(&ss)->sin_family = AF_INET;
	// In network order the bytes are 0a 00 00 01, which reads as 10.0.0.1.
	reinterpret_cast<sockaddr_in *>(&ss)->sin_addr.s_addr = htonl(0x0a000001);
	// The storage's own port is still zero, so the 88 seen below comes from the argument.
	socket_address *fs = socket_address_from_sockaddr_storage(ctx, &ss, 88);
	ASSERT_NE(fs, nullptr);
	EXPECT_STREQ(fs->addr, "10.0.0.1");
	EXPECT_EQ(fs->port, 88);
	hpool_free(ctx);
}

// A port given as an int is refused when it is none: cut to 16 bits it would
// bind, reach or name another port.
TEST(SocketObject, PortsOutsideTheirRangeAreRefused)
{
	HPOOL_CTX *ctx = hpool_named_const(nullptr, 0, "ports");
	socket_address *srv = socket_address_from_strings(ctx, "ipv4", "127.0.0.1", 1);
	// Cut to 16 bits these would become 65535, 0 and 139, each a number that looks like a usable
	// port.
	for (int port : {-1, 65536, 65536 + 139}) {
		SCOPED_TRACE(port);
		// The record takes any int; the range is checked when the address is converted or used, so
		// each of those calls is tried.
		socket_address *a = socket_address_from_strings(ctx, "ipv4", "127.0.0.1", port);
		ASSERT_NE(a, nullptr);
		EXPECT_EQ(socket_address_to_tsocket_address(ctx, a), nullptr);
		Sock l, c, d;
		ASSERT_TRUE(NT_STATUS_IS_OK(socket_create("ipv4", SOCKET_STREAM, &l.s, 0)));
		EXPECT_TRUE(NT_STATUS_EQUAL(socket_listen(l.s, a, 4, 0), NT_STATUS_INVALID_PARAMETER));
		ASSERT_TRUE(NT_STATUS_IS_OK(socket_create("ipv4", SOCKET_STREAM, &c.s, SOCKET_FLAG_BLOCKING)));
		// Here the bad port is on the local side and the destination is valid, so the refusal must
		// come from the source address.
		EXPECT_TRUE(NT_STATUS_EQUAL(socket_connect(c.s, a, srv, SOCKET_FLAG_BLOCKING), NT_STATUS_INVALID_PARAMETER));
		ASSERT_TRUE(NT_STATUS_IS_OK(socket_create("ipv4", SOCKET_DATAGRAM, &d.s, 0)));
		DATA_BLOB blob = data_blob_const("x", 1);
		size_t n = 0;
		EXPECT_TRUE(NT_STATUS_EQUAL(socket_sendto(d.s, &blob, &n, a), NT_STATUS_INVALID_PARAMETER));
	}
	hpool_free(ctx);
}

// The raw form is the caller's to fill: a length past any address is
// refused by every call that would hand it to the kernel, on both backends.
TEST(SocketObject, RawLengthsPastAnAddressAreRefused)
{
	HPOOL_CTX *ctx = hpool_named_const(nullptr, 0, "raw");
	struct sockaddr_storage ss = {};
	reinterpret_cast<sockaddr_in *>(&ss)->sin_family = AF_INET;
	reinterpret_cast<sockaddr_in *>(&ss)->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	for (const char *backend : {"ipv4", "unix"}) {
		SCOPED_TRACE(backend);
		socket_address *a =
		        socket_address_from_sockaddr(ctx, reinterpret_cast<sockaddr *>(&ss), sizeof(struct sockaddr_in));
		ASSERT_NE(a, nullptr);
		// The record is made with a proper length and then changed. One byte more than
		// sockaddr_storage is longer than any address, and reading that far would run past the
		// stored bytes.
		a->sockaddrlen = sizeof(struct sockaddr_storage) + 1;
		Sock l, c, d;
		ASSERT_TRUE(NT_STATUS_IS_OK(socket_create(backend, SOCKET_STREAM, &l.s, 0)));
		EXPECT_TRUE(NT_STATUS_EQUAL(socket_listen(l.s, a, 4, 0), NT_STATUS_INVALID_PARAMETER));
		ASSERT_TRUE(NT_STATUS_IS_OK(socket_create(backend, SOCKET_STREAM, &c.s, SOCKET_FLAG_BLOCKING)));
		// Only the destination is bad here; in the next call the source is bad as well.
		EXPECT_TRUE(NT_STATUS_EQUAL(socket_connect(c.s, nullptr, a, SOCKET_FLAG_BLOCKING), NT_STATUS_INVALID_PARAMETER));
		EXPECT_TRUE(NT_STATUS_EQUAL(socket_connect(c.s, a, a, SOCKET_FLAG_BLOCKING), NT_STATUS_INVALID_PARAMETER));
		ASSERT_TRUE(NT_STATUS_IS_OK(socket_create(backend, SOCKET_DATAGRAM, &d.s, 0)));
		DATA_BLOB blob = data_blob_const("x", 1);
		size_t n = 0;
		EXPECT_TRUE(NT_STATUS_EQUAL(socket_sendto(d.s, &blob, &n, a), NT_STATUS_INVALID_PARAMETER));
	}
	hpool_free(ctx);
}

// Listening, connecting and accepting over both backends.
TEST(SocketObject, ListenConnectAccept)
{
	HPOOL_CTX *ctx = hpool_named_const(nullptr, 0, "lca");
	std::string path = tmp_path("listen");
	// an existing file of the same path is removed before binding
	int f = open(path.c_str(), O_CREAT | O_WRONLY, 0600);
	// Only the leftover file is wanted, as an obstacle for the "unix" listener.
	close(f);

	struct {
		const char *family;
		const char *addr;
	} backends[] = {{"ipv4", "127.0.0.1"}, {"unix", path.c_str()}};
	for (auto &b : backends) {
		SCOPED_TRACE(b.family);
		Sock l, c;
		ASSERT_TRUE(NT_STATUS_IS_OK(socket_create(b.family, SOCKET_STREAM, &l.s, 0)));
		// Port 0 lets the kernel choose a free one, so clients must use the address read back
		// below; "unix" has no use for the port.
		socket_address *la = socket_address_from_strings(ctx, b.family, b.addr, 0);
		ASSERT_TRUE(NT_STATUS_IS_OK(socket_listen(l.s, la, 4, 0)));
		EXPECT_EQ(l.s->state, SOCKET_LISTENING);
		socket_address *bound = socket_get_my_addr(l.s, ctx);
		ASSERT_NE(bound, nullptr);

		ASSERT_TRUE(NT_STATUS_IS_OK(socket_create(b.family, SOCKET_STREAM, &c.s, SOCKET_FLAG_BLOCKING)));
		// One thread can do both ends: the kernel completes the connect against the listen queue
		// before accept is called.
		ASSERT_TRUE(NT_STATUS_IS_OK(socket_connect(c.s, nullptr, bound, SOCKET_FLAG_BLOCKING)));
		EXPECT_EQ(c.s->state, SOCKET_CLIENT_CONNECTED);

		// Set on the listener so the flags check below proves that an accepted socket does not
		// inherit them.
		socket_set_flags(l.s, SOCKET_FLAG_HALF_WRITES);
		Sock acc;
		ASSERT_TRUE(NT_STATUS_IS_OK(socket_accept(l.s, &acc.s)));
		EXPECT_EQ(acc.s->state, SOCKET_SERVER_CONNECTED);
		EXPECT_EQ(acc.s->flags, 0u);
		EXPECT_EQ(hpool_parent(acc.s), nullptr);
		EXPECT_TRUE(cloexec(acc.s->fd)); // accepted sockets never leak into exec
		EXPECT_TRUE(nonblocking(acc.s->fd));

		DATA_BLOB blob = data_blob_const("hello", 5);
		size_t n = 0;
		ASSERT_TRUE(NT_STATUS_IS_OK(socket_send(c.s, &blob, &n)));
		EXPECT_EQ(n, 5u);
		size_t pending = 0;
		// Delivery may lag behind the send, so the count is asked for up to 100 times, stopping
		// once all five bytes are there.
		for (int i = 0; i < 100 && pending < 5; i++)
			socket_pending(acc.s, &pending);
		EXPECT_EQ(pending, 5u);
		char buf[8];
		ASSERT_TRUE(NT_STATUS_IS_OK(socket_recv(acc.s, buf, sizeof(buf), &n)));
		EXPECT_EQ(std::string(buf, n), "hello");
		// An emptied but open connection gives STATUS_MORE_ENTRIES; once the client is freed the
		// same call gives NT_STATUS_END_OF_FILE. Readers rely on this to tell waiting from
		// finished.
		EXPECT_TRUE(NT_STATUS_EQUAL(socket_recv(acc.s, buf, sizeof(buf), &n), STATUS_MORE_ENTRIES));
		hpool_free(c.s);
		// Cleared so that the Sock does not free it a second time.
		c.s = nullptr;
		EXPECT_TRUE(NT_STATUS_EQUAL(socket_recv(acc.s, buf, sizeof(buf), &n), NT_STATUS_END_OF_FILE));

		if (strcmp(b.family, "unix") == 0) {
			char *peer = socket_get_peer_name(acc.s, ctx);
			EXPECT_STREQ(peer, "LOCAL/unixdom");
			// The text form hides the path, yet connecting to bound worked above, so its raw form
			// holds the real address. The listener keeps the path in private_data.
			EXPECT_STREQ(bound->addr, "LOCAL/unixdom");
			EXPECT_STREQ(static_cast<char *>(l.s->private_data), path.c_str());
		} else {
			EXPECT_STREQ(bound->addr, "127.0.0.1");
			EXPECT_NE(bound->port, 0);
		}
	}
	unlink(path.c_str());
	hpool_free(ctx);
}

// On Linux sun_path has 108 bytes including the terminating zero, so 107 characters are the
// longest path that fits.
TEST(SocketObject, UnixPathLimitsAndDatagramRaise)
{
	HPOOL_CTX *ctx = hpool_named_const(nullptr, 0, "unix");
	std::string p108(108, 'p');
	socket_address *longp = socket_address_from_strings(ctx, "unix", p108.c_str(), 0);
	Sock a, b, d;
	ASSERT_TRUE(NT_STATUS_IS_OK(socket_create("unix", SOCKET_STREAM, &a.s, 0)));
	ASSERT_TRUE(NT_STATUS_IS_OK(socket_create("unix", SOCKET_STREAM, &b.s, 0)));
	ASSERT_TRUE(NT_STATUS_IS_OK(socket_create("unix", SOCKET_DATAGRAM, &d.s, 0)));
	DATA_BLOB one = data_blob_const("x", 1);
	size_t n;
	// The refusal must leave a.s unconnected, since the same socket tries the 107-character path
	// below.
	EXPECT_TRUE(NT_STATUS_EQUAL(socket_connect(a.s, nullptr, longp, 0), NT_STATUS_OBJECT_PATH_INVALID));
	EXPECT_TRUE(NT_STATUS_EQUAL(socket_listen(b.s, longp, 1, 0), NT_STATUS_OBJECT_PATH_INVALID));
	EXPECT_TRUE(NT_STATUS_EQUAL(socket_sendto(d.s, &one, &n, longp), NT_STATUS_OBJECT_PATH_INVALID));

	// 107 characters fit: the failure is the kernel's (no such directory)
	std::string p107 = "/tmp/" + std::string(102, 'q');
	// "/tmp/" is 5 characters, and 102 more make 107.
	socket_address *fits = socket_address_from_strings(ctx, "unix", p107.c_str(), 0);
	EXPECT_TRUE(NT_STATUS_EQUAL(socket_connect(a.s, nullptr, fits, 0), NT_STATUS_OBJECT_NAME_NOT_FOUND));

	// a datagram above the send buffer is sent after one raise
	std::string rp = tmp_path("dgram");
	Sock r;
	ASSERT_TRUE(NT_STATUS_IS_OK(socket_create("unix", SOCKET_DATAGRAM, &r.s, 0)));
	socket_address *ra = socket_address_from_strings(ctx, "unix", rp.c_str(), 0);
	// For a datagram socket this serves to bind the path; the backlog of 0 has no meaning.
	ASSERT_TRUE(NT_STATUS_IS_OK(socket_listen(r.s, ra, 0, 0)));
	int small = 1024;
	// Far below the 20000 bytes of the message, so it cannot go out until the buffer is raised.
	setsockopt(d.s->fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
	std::vector<uint8_t> msg(20000, 3);
	DATA_BLOB big = data_blob_const(msg.data(), msg.size());
	ASSERT_TRUE(NT_STATUS_IS_OK(socket_sendto(d.s, &big, &n, ra)));
	EXPECT_EQ(n, msg.size());
	int sndbuf = 0;
	socklen_t len = sizeof(sndbuf);
	getsockopt(d.s->fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, &len);
	// 20480 is 20 * 1024, the first multiple of 1024 that holds 20000 bytes (19 * 1024 is 19456);
	// doubled it reads back as 40960.
	EXPECT_EQ(sndbuf, 2 * 20480); // the kernel doubles the value set
	unlink(rp.c_str());
	hpool_free(ctx);
}

TEST(SocketObject, Ipv4DatagramRecvfrom)
{
	HPOOL_CTX *ctx = hpool_named_const(nullptr, 0, "udp");
	Sock r, s;
	ASSERT_TRUE(NT_STATUS_IS_OK(socket_create("ipv4", SOCKET_DATAGRAM, &r.s, 0)));
	ASSERT_TRUE(NT_STATUS_IS_OK(socket_create("ipv4", SOCKET_DATAGRAM, &s.s, 0)));
	ASSERT_TRUE(
	        NT_STATUS_IS_OK(socket_listen(r.s, socket_address_from_strings(ctx, "ipv4", "127.0.0.1", 0), 0, 0)));
	socket_address *dst = socket_get_my_addr(r.s, ctx);
	// Built from strings and the port the kernel chose, so this send starts from the text form.
	socket_address *text_dst = socket_address_from_strings(ctx, "ipv4", "127.0.0.1", dst->port);
	DATA_BLOB blob = data_blob_const("dgram", 5);
	size_t n;
	ASSERT_TRUE(NT_STATUS_IS_OK(socket_sendto(s.s, &blob, &n, text_dst)));
	socket_address *zero_port = socket_address_from_strings(ctx, "ipv4", "127.0.0.1", 0);
	// Nothing can be sent to port 0. Any failure will do, so no particular status is asked for.
	EXPECT_FALSE(NT_STATUS_IS_OK(socket_sendto(s.s, &blob, &n, zero_port)));
	char buf[16];
	socket_address *from = nullptr;
	NTSTATUS st = STATUS_MORE_ENTRIES;
	// The socket does not block, so the read is repeated while nothing has come; success or any
	// other status ends the loop.
	for (int i = 0; i < 1000 && NT_STATUS_EQUAL(st, STATUS_MORE_ENTRIES); i++)
		st = socket_recvfrom(r.s, buf, sizeof(buf), &n, ctx, &from);
	ASSERT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);
	EXPECT_EQ(std::string(buf, n), "dgram");
	EXPECT_STREQ(from->addr, "127.0.0.1");
	socket_address *mine = socket_get_my_addr(s.s, ctx);
	// The sender was never bound, so the kernel gave it a port at its first send. Only ports are
	// compared, as its local address stays unspecified.
	EXPECT_EQ(from->port, mine->port);
	hpool_free(ctx);
}

TEST(SocketObject, TestModeNeverShortensOneByte)
{
	int sv[2];
	ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
	socket_context *s = nullptr;
	ASSERT_TRUE(NT_STATUS_IS_OK(socket_create("unix", SOCKET_STREAM, &s, 0)));
	// The object's own descriptor is swapped for one end of the pair and the state set by hand,
	// which gives a connected socket without listen and accept.
	close(s->fd);
	s->fd = sv[0];
	s->state = SOCKET_CLIENT_CONNECTED;
	socket_set_flags(s, SOCKET_FLAG_TEST_PARTIAL | SOCKET_FLAG_HALF_WRITES);
	// Half of one byte plus one is 1, so a one-byte send must go out whole, and never as a
	// simulated would-block. Repeated because the test mode's outcome varies from call to call.
	for (int i = 0; i < 50; i++) {
		DATA_BLOB one = data_blob_const("a", 1);
		size_t n = 0;
		ASSERT_TRUE(NT_STATUS_IS_OK(socket_send(s, &one, &n)));
		EXPECT_EQ(n, 1u);
	}
	// half writes: half the data plus one byte, or a simulated would-block
	DATA_BLOB ten = data_blob_const("0123456789", 10);
	// 10 / 2 + 1 is 6. Nobody reads sv[1], but both loops together write at most 50 + 300 bytes,
	// which the socket buffer holds.
	for (int i = 0; i < 50; i++) {
		size_t n = 0;
		NTSTATUS st = socket_send(s, &ten, &n);
		EXPECT_TRUE((NT_STATUS_IS_OK(st) && n == 6) || (NT_STATUS_EQUAL(st, STATUS_MORE_ENTRIES) && n == 0));
	}
	// Closes sv[0] as well, since the object has taken it over; sv[1] is still the test's to
	// close.
	hpool_free(s);
	close(sv[1]);
}

} // namespace
