// The name socket on loopback against an echoing responder: a callback that
// runs the loop again on the same socket and then frees it.
#include <gtest/gtest.h>

#include <korvi/hpool.h>
#include <korvi/kloop.h>
#include <korvi/nbt_client.h>
#include <korvi/socket.h>
#include <korvi/status.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <thread>

namespace {

// Answers n datagrams by sending each back with the reply bit set.
struct echo_responder {
	int fd = -1;
	uint16_t port = 0;
	std::thread t;

	explicit echo_responder(int n)
	{
		fd = socket(AF_INET, SOCK_DGRAM, 0);
		struct sockaddr_in a = {};
		a.sin_family = AF_INET;
		a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		socklen_t len = sizeof(a);
		if (fd < 0 || bind(fd, (struct sockaddr *)&a, sizeof(a)) != 0 ||
		    getsockname(fd, (struct sockaddr *)&a, &len) != 0) {
			return;
		}
		port = ntohs(a.sin_port);
		t = std::thread([this, n] {
			for (int i = 0; i < n; i++) {
				uint8_t buf[576];
				struct sockaddr_in from = {};
				socklen_t flen = sizeof(from);
				ssize_t got = recvfrom(fd, buf, sizeof(buf), 0, (struct sockaddr *)&from, &flen);
				if (got < 4) {
					return;
				}
				buf[2] |= 0x80;
				(void)sendto(fd, buf, (size_t)got, 0, (struct sockaddr *)&from, flen);
			}
		});
	}
	~echo_responder()
	{
		if (t.joinable()) {
			shutdown(fd, SHUT_RDWR);
			t.join();
		}
		if (fd >= 0) {
			close(fd);
		}
	}
};

struct nested {
	struct nbt_name_socket *sock;
	uint16_t port;
	NTSTATUS inner = NT_STATUS_INTERNAL_ERROR;
	bool ran = false;
};

struct nbt_name_query query(uint16_t port, const char *name)
{
	struct nbt_name_query io;
	memset(&io, 0, sizeof(io));
	io.in.name.name = name;
	io.in.name.type = NBT_NAME_SERVER;
	io.in.dest_addr = "127.0.0.1";
	io.in.dest_port = port;
	io.in.timeout = 5;
	return io;
}

// The first reply's callback waits for a second request on the same socket
// (the loop nests and serves the socket again), then frees the socket. The
// outer handler must see that and leave the freed socket alone.
void nest_then_free(struct nbt_name_request *req)
{
	auto *n = static_cast<nested *>(req->async.private_data);
	n->ran = true;
	struct nbt_name_query io = query(n->port, "SECOND");
	struct nbt_name_request *second = nbt_name_query_send(n->sock, &io);
	n->inner = nbt_name_request_recv(second);
	hpool_free(n->sock);
}

TEST(NbtSocket, CallbackNestingTheLoopThenFreeingTheSocket)
{
	echo_responder peer(2);
	ASSERT_NE(peer.port, 0);
	HPOOL_CTX *mem = hpool_new(nullptr);
	struct kloop_context *ev = kloop_context_init(mem);
	ASSERT_NE(ev, nullptr);
	kloop_loop_allow_nesting(ev);
	struct nbt_name_socket *sock = nbt_name_socket_init(mem, ev);
	ASSERT_NE(sock, nullptr);
	nested n{sock, peer.port};
	struct nbt_name_query io = query(peer.port, "FIRST");
	struct nbt_name_request *first = nbt_name_query_send(sock, &io);
	ASSERT_NE(first, nullptr);
	first->async.fn = nest_then_free;
	first->async.private_data = &n;
	for (int i = 0; i < 100 && !n.ran; i++) {
		ASSERT_EQ(kloop_loop_once(ev), 0);
	}
	EXPECT_TRUE(n.ran);
	EXPECT_TRUE(NT_STATUS_IS_OK(n.inner)) << nt_errstr(n.inner);
	hpool_free(mem);
}

void count_completion(struct nbt_name_request *req)
{
	++*static_cast<int *>(req->async.private_data);
}

// A caller may hand a request replies itself: past the 1000th, or once
// the request has ended, it is refused without a second completion and
// the packet stays the caller's.
TEST(NbtSocket, RepliesPastTheLastAreRefused)
{
	HPOOL_CTX *mem = hpool_new(nullptr);
	struct kloop_context *ev = kloop_context_init(mem);
	struct nbt_name_socket *sock = nbt_name_socket_init(mem, ev);
	ASSERT_NE(sock, nullptr);
	struct socket_address *dest = socket_address_from_strings(mem, "ip", "127.0.0.1", 9);
	ASSERT_NE(dest, nullptr);
	for (bool multiple : {true, false}) {
		SCOPED_TRACE(multiple ? "multiple replies" : "one reply");
		auto *request = hpool_zero(mem, struct nbt_name_packet);
		struct nbt_name_request *req = nbt_name_request_send(sock, dest, request, 5, 0, multiple);
		ASSERT_NE(req, nullptr);
		int completions = 0;
		req->async.fn = count_completion;
		req->async.private_data = &completions;
		unsigned int expected = multiple ? 1000 : 1;
		for (unsigned int i = 0; i < expected + 2; i++) {
			HPOOL_CTX *tmp = hpool_new(mem);
			auto *packet = hpool_zero(tmp, struct nbt_name_packet);
			packet->operation = NBT_FLAG_REPLY;
			nbt_name_socket_handle_response_packet(req, packet, nullptr);
			if (i >= expected) {
				EXPECT_EQ(hpool_parent(packet), tmp);
			}
			hpool_free(tmp);
		}
		EXPECT_EQ(req->num_replies, expected);
		EXPECT_EQ(req->state, NBT_REQUEST_DONE);
		EXPECT_EQ(completions, 1);
		nbt_name_socket_handle_response_packet(nullptr, request, nullptr);
		nbt_name_socket_handle_response_packet(req, nullptr, nullptr);
		EXPECT_EQ(completions, 1);
		hpool_free(req);
	}
	hpool_free(mem);
}

// A caller's negative time-out is a time already past: with its retries
// the request ends at the loop's next turns with a time-out, where the
// wait made unsigned came after some 136 years. Nothing answers port 9.
TEST(NbtSocket, NegativeTimeoutEndsAtOnce)
{
	HPOOL_CTX *mem = hpool_new(nullptr);
	struct kloop_context *ev = kloop_context_init(mem);
	struct nbt_name_socket *sock = nbt_name_socket_init(mem, ev);
	ASSERT_NE(sock, nullptr);
	struct socket_address *dest = socket_address_from_strings(mem, "ip", "127.0.0.1", 9);
	auto *request = hpool_zero(mem, struct nbt_name_packet);
	struct nbt_name_request *req = nbt_name_request_send(sock, dest, request, -2, 2, false);
	ASSERT_NE(req, nullptr);
	int completions = 0;
	req->async.fn = count_completion;
	req->async.private_data = &completions;
	for (int i = 0; i < 50 && completions == 0; i++) {
		ASSERT_EQ(kloop_loop_once(ev), 0);
	}
	EXPECT_EQ(completions, 1);
	EXPECT_TRUE(NT_STATUS_EQUAL(req->status, NT_STATUS_IO_TIMEOUT)) << nt_errstr(req->status);
	hpool_free(mem);
}

} // namespace

namespace {

// A bound UDP port that never answers.
struct silent_peer {
	int fd = socket(AF_INET, SOCK_DGRAM, 0);
	uint16_t port = 0;
	silent_peer()
	{
		struct sockaddr_in a = {};
		a.sin_family = AF_INET;
		a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		socklen_t len = sizeof(a);
		if (bind(fd, (struct sockaddr *)&a, sizeof(a)) == 0 && getsockname(fd, (struct sockaddr *)&a, &len) == 0) {
			port = ntohs(a.sin_port);
		}
	}
	~silent_peer() { close(fd); }
};

} // namespace

// The socket freed while a registration or refresh waits for the silent
// peer: the request ends once, from the loop, and its clean-up leaves the
// name request the socket took with it alone.
TEST(NbtSocket, SocketFreedUnderAMultiStepRequest)
{
	silent_peer peer;
	ASSERT_NE(peer.port, 0);
	static const char *servers[2];
	static const char *addresses[] = {"127.0.0.2", "127.0.0.3", nullptr};
	servers[0] = "127.0.0.1";
	servers[1] = nullptr;
	struct step {
		const char *name;
		struct kloop_req *(*send)(HPOOL_CTX *, struct kloop_context *, struct nbt_name_socket *, uint16_t);
		NTSTATUS (*recv)(struct kloop_req *, HPOOL_CTX *);
	};
	const step steps[] = {
	        {"register_bcast",
	         [](HPOOL_CTX *m, struct kloop_context *ev, struct nbt_name_socket *s, uint16_t port) {
		         struct nbt_name_register_bcast io = {};
		         io.in.name.name = "NAME";
		         io.in.dest_addr = "127.0.0.1";
		         io.in.dest_port = port;
		         io.in.address = "127.0.0.2";
		         return nbt_name_register_bcast_send(m, ev, s, &io);
	         },
	         [](struct kloop_req *r, HPOOL_CTX *) { return nbt_name_register_bcast_recv(r); }},
	        {"register_wins",
	         [](HPOOL_CTX *m, struct kloop_context *ev, struct nbt_name_socket *s, uint16_t port) {
		         struct nbt_name_register_wins io = {};
		         io.in.name.name = "NAME";
		         io.in.wins_servers = servers;
		         io.in.wins_port = port;
		         io.in.addresses = addresses;
		         return nbt_name_register_wins_send(m, ev, s, &io);
	         },
	         [](struct kloop_req *r, HPOOL_CTX *m) {
		         struct nbt_name_register_wins io = {};
		         return nbt_name_register_wins_recv(r, m, &io);
	         }},
	        {"refresh_wins",
	         [](HPOOL_CTX *m, struct kloop_context *ev, struct nbt_name_socket *s, uint16_t port) {
		         struct nbt_name_refresh_wins io = {};
		         io.in.name.name = "NAME";
		         io.in.wins_servers = servers;
		         io.in.wins_port = port;
		         io.in.addresses = addresses;
		         return nbt_name_refresh_wins_send(m, ev, s, &io);
	         },
	         [](struct kloop_req *r, HPOOL_CTX *m) {
		         struct nbt_name_refresh_wins io = {};
		         return nbt_name_refresh_wins_recv(r, m, &io);
	         }},
	};
	for (const step &st : steps) {
		SCOPED_TRACE(st.name);
		HPOOL_CTX *mem = hpool_new(nullptr);
		struct kloop_context *ev = kloop_context_init(mem);
		struct nbt_name_socket *sock = nbt_name_socket_init(mem, ev);
		ASSERT_NE(sock, nullptr);
		struct kloop_req *req = st.send(mem, ev, sock, peer.port);
		ASSERT_NE(req, nullptr);
		int ends = 0;
		kloop_req_set_callback(
		        req, [](struct kloop_req *r) { ++*static_cast<int *>(kloop_req_callback_data_void(r)); }, &ends);
		// one turn sends the request (the socket is writable); it then waits
		ASSERT_EQ(kloop_loop_once(ev), 0);
		ASSERT_TRUE(kloop_req_is_in_progress(req));
		hpool_free(sock);
		EXPECT_EQ(ends, 0);
		// (at most two seconds: the old code never ended it)
		struct kloop_req *limit = kloop_wakeup_send(mem, ev, kloop_timeval_current_ofs(2, 0));
		while (ends == 0 && kloop_req_is_in_progress(limit) && kloop_loop_once(ev) == 0) {
		}
		EXPECT_EQ(ends, 1);
		EXPECT_TRUE(NT_STATUS_EQUAL(st.recv(req, mem), NT_STATUS_CONNECTION_DISCONNECTED));
		hpool_free(mem);
	}
}
