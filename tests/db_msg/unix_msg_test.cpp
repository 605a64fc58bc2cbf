// The datagram transport in one process: the bytes on the wire as a plain
// socket sees them, descriptors, congestion, reassembly and its limits.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cstring>
#include <numeric>

#include <korvi/messaging_dgm.h>
#include <korvi/unix_msg.h>

#include "db/msg/internal.h"
#include "common/sanitizers.h"
#include "db_msg/msg_fixture.h"

namespace {

struct received {
	std::vector<std::vector<uint8_t>> msgs;
	std::vector<std::vector<int>> fds;
};

void on_msg(struct unix_msg_context *, uint8_t *msg, size_t len, int *fds, size_t num_fds, void *p)
{
	auto *r = static_cast<received *>(p);
	r->msgs.emplace_back(msg, msg + len);
	r->fds.emplace_back(fds, fds + num_fds);
}

class UnixMsg : public msgtest::MsgFixture {
protected:
	struct poll_funcs *funcs = nullptr;

	void SetUp() override
	{
		MsgFixture::SetUp();
		funcs = poll_funcs_init_kloop(mem);
		ASSERT_NE(funcs, nullptr);
		ASSERT_NE(poll_funcs_kloop_register(mem, funcs, ev), nullptr);
	}

	struct sockaddr_un addr(const char *name)
	{
		struct sockaddr_un a = {};
		a.sun_family = AF_UNIX;
		snprintf(a.sun_path, sizeof(a.sun_path), "%s", dir.file(name).c_str());
		return a;
	}

	// A plain datagram socket at name, for looking at raw datagrams.
	int raw_socket(const char *name, int rcvbuf = 0)
	{
		int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
		if (rcvbuf > 0) {
			setsockopt(s, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
		}
		struct sockaddr_un a = addr(name);
		EXPECT_EQ(bind(s, (struct sockaddr *)&a, sizeof(a)), 0);
		return s;
	}

	std::vector<uint8_t> raw_recv(int s)
	{
		std::vector<uint8_t> buf(70000);
		ssize_t n = recv(s, buf.data(), buf.size(), MSG_DONTWAIT);
		buf.resize(n < 0 ? 0 : (size_t)n);
		return buf;
	}

	// The datagram the raw socket s sends to name, as the transport gets it.
	void raw_send(int s, const char *name, const std::vector<uint8_t> &d)
	{
		struct sockaddr_un a = addr(name);
		ssize_t n;
		// The receiver runs in our own loop: turn it while its queue is full.
		while ((n = sendto(s, d.data(), d.size(), MSG_DONTWAIT, (struct sockaddr *)&a, sizeof(a))) == -1 &&
		       errno == EAGAIN) {
			pump([] { return false; }, 20);
		}
		ASSERT_EQ(n, (ssize_t)d.size());
	}
};

std::vector<uint8_t> pattern(size_t n)
{
	std::vector<uint8_t> v(n);
	for (size_t i = 0; i < n; i++) {
		v[i] = (uint8_t)(i * 7 + 3);
	}
	return v;
}

std::vector<uint8_t> fragment(uint64_t cookie, uint32_t total, int32_t pid, int32_t sock,
                              const std::vector<uint8_t> &payload)
{
	std::vector<uint8_t> d(20 + payload.size());
	memcpy(&d[0], &cookie, 8);
	memcpy(&d[8], &total, 4);
	memcpy(&d[12], &pid, 4);
	memcpy(&d[16], &sock, 4);
	std::copy(payload.begin(), payload.end(), d.begin() + 20);
	return d;
}

TEST_F(UnixMsg, WireFormatAndCookies)
{
	int raw = raw_socket("raw");
	struct unix_msg_context *ctx;
	struct sockaddr_un me = addr("me");
	ASSERT_EQ(unix_msg_init(&me, funcs, 1024, on_msg, nullptr, &ctx), 0);
	struct sockaddr_un dst = addr("raw");

	struct row {
		size_t len;
		std::vector<size_t> datagrams; // sizes on the wire
		uint64_t cookie;               // 0: whole
	};
	const row rows[] = {
	        {0, {8}, 0},
	        {1016, {1024}, 0},
	        {1017, {1024, 20 + 13}, 1},
	        {2008, {1024, 1024}, 2},
	        {3000, {1024, 1024, 20 + 992}, 3},
	        {5, {13}, 0},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.len);
		auto data = pattern(r.len);
		// Ranges split at odd places, so a range spans fragments.
		std::vector<struct iovec> iov;
		size_t off = 0;
		for (size_t step : {size_t(1), size_t(700), size_t(333)}) {
			size_t take = std::min(step, r.len - off);
			iov.push_back({data.data() + off, take});
			off += take;
		}
		iov.push_back({data.data() + off, r.len - off});
		ASSERT_EQ(unix_msg_send(ctx, &dst, iov.data(), (int)iov.size(), nullptr, 0), 0);
		std::vector<uint8_t> joined;
		for (size_t want : r.datagrams) {
			auto d = raw_recv(raw);
			ASSERT_EQ(d.size(), want);
			uint64_t cookie;
			memcpy(&cookie, d.data(), 8);
			EXPECT_EQ(cookie, r.cookie);
			if (r.cookie == 0) {
				joined.insert(joined.end(), d.begin() + 8, d.end());
				continue;
			}
			uint32_t total;
			int32_t pid;
			memcpy(&total, &d[8], 4);
			memcpy(&pid, &d[12], 4);
			EXPECT_EQ(total, r.len);
			EXPECT_EQ(pid, getpid());
			joined.insert(joined.end(), d.begin() + 20, d.end());
		}
		EXPECT_EQ(joined, data);
		EXPECT_TRUE(raw_recv(raw).empty());
	}
	EXPECT_EQ(unix_msg_free(ctx), 0);
	close(raw);
}

TEST_F(UnixMsg, RoundTripWithDescriptors)
{
	received got;
	struct unix_msg_context *rx, *tx;
	struct sockaddr_un a = addr("rx");
	ASSERT_EQ(unix_msg_init(&a, funcs, 1024, on_msg, &got, &rx), 0);
	ASSERT_EQ(unix_msg_init(nullptr, funcs, 1024, on_msg, nullptr, &tx), 0);
	int p[2];
	ASSERT_EQ(pipe(p), 0);
	for (size_t len : {size_t(0), size_t(1017), size_t(100000)}) {
		auto data = pattern(len);
		struct iovec iov = {data.data(), len};
		ASSERT_EQ(unix_msg_send(tx, &a, &iov, 1, &p[1], 1), 0);
		size_t before = got.msgs.size();
		ASSERT_TRUE(pump([&] { return got.msgs.size() > before; }));
		EXPECT_EQ(got.msgs.back(), data);
		ASSERT_EQ(got.fds.back().size(), 1u);
		int fd = got.fds.back()[0];
		EXPECT_EQ(write(fd, "x", 1), 1);
		char c = 0;
		EXPECT_EQ(read(p[0], &c, 1), 1);
		close(fd);
	}

	// Only sockets, pipes and FIFOs travel; at most 127.
	int file = open(dir.write("f", "x").c_str(), O_RDONLY);
	struct iovec iov = {(void *)"x", 1};
	EXPECT_EQ(unix_msg_send(tx, &a, &iov, 1, &file, 1), EINVAL);
	std::vector<int> many(128, p[0]);
	EXPECT_EQ(unix_msg_send(tx, &a, &iov, 1, many.data(), many.size()), EINVAL);
	EXPECT_EQ(unix_msg_send(tx, &a, &iov, -1, nullptr, 0), EINVAL);
	close(file);
	close(p[0]);
	close(p[1]);
	// A large message may have met a full socket and still be queued.
	EXPECT_TRUE(pump([&] { return unix_msg_free(tx) == 0; }));
	EXPECT_EQ(unix_msg_free(rx), 0);
	EXPECT_EQ(access(a.sun_path, F_OK), -1); // the binder removes its socket
}

TEST_F(UnixMsg, CongestionKeepsOrderAndBlocksFree)
{
	int raw = raw_socket("slow", 4096);
	struct unix_msg_context *tx;
	ASSERT_EQ(unix_msg_init(nullptr, funcs, 1024, on_msg, nullptr, &tx), 0);
	struct sockaddr_un dst = addr("slow");
	const uint32_t n = 2000;
	for (uint32_t i = 0; i < n; i++) {
		uint32_t buf[50] = {i};
		struct iovec iov = {buf, sizeof(buf)};
		ASSERT_EQ(unix_msg_send(tx, &dst, &iov, 1, nullptr, 0), 0) << i;
	}
	EXPECT_EQ(unix_msg_free(tx), EBUSY);
	uint32_t next = 0;
	ASSERT_TRUE(pump([&] {
		for (;;) {
			auto d = raw_recv(raw);
			if (d.empty()) {
				return next == n;
			}
			uint32_t seq;
			memcpy(&seq, &d[8], 4);
			EXPECT_EQ(seq, next);
			next = seq + 1;
		}
	}));
	// The queue goes once its last datagram is out.
	ASSERT_TRUE(pump([&] { return unix_msg_free(tx) == 0; }));
	close(raw);
}

TEST_F(UnixMsg, ReassemblyDropsWhatCannotBeRight)
{
	received got;
	struct unix_msg_context *rx;
	struct sockaddr_un a = addr("rx");
	ASSERT_EQ(unix_msg_init(&a, funcs, 1024, on_msg, &got, &rx), 0);
	int raw = raw_socket("raw");
	pid_t me = getpid();
	auto turn = [&] { pump([] { return false; }, 50); };

	// A new cookie from the same sender socket drops the unfinished message.
	raw_send(raw, "rx", fragment(7, 10, me, 3, pattern(5)));
	raw_send(raw, "rx", fragment(8, 4, me, 3, {1, 2, 3, 4}));
	raw_send(raw, "rx", fragment(7, 10, me, 3, pattern(5)));
	turn();
	ASSERT_EQ(got.msgs.size(), 1u);
	EXPECT_EQ(got.msgs[0], (std::vector<uint8_t>{1, 2, 3, 4}));
	EXPECT_EQ(korvi::msg::unix_msg_num_partials(rx), 1u);

	// Another pid in the header than the kernel's, a payload beyond the
	// announced length, an announcement beyond the limit, a datagram too
	// short for either header: dropped, nothing kept.
	raw_send(raw, "rx", fragment(9, 4, me + 1, 4, {1, 2, 3, 4}));
	raw_send(raw, "rx", fragment(10, 3, me, 5, {1, 2, 3, 4}));
	raw_send(raw, "rx", fragment(11, 0x80000000u, me, 6, {1}));
	raw_send(raw, "rx", {1, 2, 3});
	raw_send(raw, "rx", {1, 0, 0, 0, 0, 0, 0, 0, 9});
	turn();
	EXPECT_EQ(got.msgs.size(), 1u);
	EXPECT_EQ(korvi::msg::unix_msg_num_partials(rx), 2u); // 7/3 and the oversized-payload one

	// Partials of one pid are capped.
	for (int32_t s = 100; s < 400; s++) {
		raw_send(raw, "rx", fragment(1, 100, me, s, {1}));
	}
	turn();
	EXPECT_EQ(korvi::msg::unix_msg_num_partials(rx), korvi::msg::max_partials_per_pid);
	// Still open for business.
	raw_send(raw, "rx", fragment(2, 2, me, 1000, {5}));
	raw_send(raw, "rx", fragment(2, 2, me, 1000, {6}));
	turn();
	ASSERT_EQ(got.msgs.size(), 2u);
	EXPECT_EQ(got.msgs[1], (std::vector<uint8_t>{5, 6}));
	close(raw);
	EXPECT_EQ(unix_msg_free(rx), 0);
}

TEST_F(UnixMsg, ChildFreeLeavesParentSocket)
{
	struct unix_msg_context *rx;
	struct sockaddr_un a = addr("rx");
	ASSERT_EQ(unix_msg_init(&a, funcs, 1024, on_msg, nullptr, &rx), 0);
	pid_t pid = fork();
	if (pid == 0) {
		_exit(unix_msg_free(rx) == 0 ? 0 : 1);
	}
	int status;
	waitpid(pid, &status, 0);
	EXPECT_EQ(status, 0);
	EXPECT_EQ(access(a.sun_path, F_OK), 0);
	EXPECT_EQ(unix_msg_free(rx), 0);
}

// A child inherits a queue whose job only its parent runs: what the child
// sends to that receiver must not wait behind it for ever.
TEST_F(UnixMsg, AChildSendsPastAQueueItInherited)
{
#if KORVI_TEST_TSAN
	GTEST_SKIP() << "the thread sanitizer cannot start threads in a child of a threaded process";
#elif KORVI_TEST_ASAN
	// the parent's queue worker allocates and frees as it sends, and the
	// address sanitizer's allocator takes no lock around a fork: the
	// child's own worker could wait for ever on a lock that one held
	GTEST_SKIP() << "the address sanitizer's allocator is not safe to fork with a thread inside it";
#endif
	int raw = raw_socket("slow", 4096);
	struct unix_msg_context *tx;
	ASSERT_EQ(unix_msg_init(nullptr, funcs, 1024, on_msg, nullptr, &tx), 0);
	struct sockaddr_un dst = addr("slow");
	const uint32_t n = 2000, mark = 0xffffffffu;
	for (uint32_t i = 0; i < n; i++) {
		uint32_t buf[50] = {i};
		struct iovec iov = {buf, sizeof(buf)};
		ASSERT_EQ(unix_msg_send(tx, &dst, &iov, 1, nullptr, 0), 0) << i;
	}
	ASSERT_EQ(unix_msg_free(tx), EBUSY) << "no queue formed";
	pid_t pid = fork();
	ASSERT_NE(pid, -1);
	if (pid == 0) {
		uint32_t buf[50] = {mark};
		struct iovec iov = {buf, sizeof(buf)};
		if (unix_msg_send(tx, &dst, &iov, 1, nullptr, 0) != 0) {
			_exit(2);
		}
		// The receiver's end is the child's too: it reads until the mark
		// comes, from its own send or its own queue's worker.
		struct pollfd pfd = {raw, POLLIN, 0};
		while (poll(&pfd, 1, 10000) == 1) {
			std::vector<uint8_t> d(70000);
			ssize_t got = recv(raw, d.data(), d.size(), MSG_DONTWAIT);
			uint32_t seq;
			if (got >= 12 && (memcpy(&seq, &d[8], 4), seq == mark)) {
				_exit(0);
			}
		}
		_exit(1);
	}
	int status = -1;
	ASSERT_EQ(waitpid(pid, &status, 0), pid);
	EXPECT_EQ(status, 0) << "the child's datagram waited behind its parent's queue";
	ASSERT_TRUE(pump([&] {
		while (!raw_recv(raw).empty()) {
		}
		return unix_msg_free(tx) == 0;
	}));
	close(raw);
}

TEST(Msghdr, CopyAndDescriptors)
{
	int fds[3] = {5, 6, 7};
	uint8_t buf[64];
	struct msghdr m = {};
	EXPECT_EQ(msghdr_prep_fds(&m, buf, sizeof(buf), fds, 0), 0);
	EXPECT_EQ(m.msg_controllen, 0u);
	ssize_t need = msghdr_prep_fds(&m, buf, sizeof(buf), fds, 3);
	EXPECT_EQ(need, (ssize_t)CMSG_SPACE(3 * sizeof(int)));
	int out[3] = {};
	EXPECT_EQ(msghdr_extract_fds(&m, out, 3), 3u);
	EXPECT_EQ(memcmp(out, fds, sizeof(fds)), 0);
	EXPECT_EQ(msghdr_extract_fds(&m, nullptr, 0), 3u);
	EXPECT_EQ(msghdr_prep_fds(nullptr, nullptr, 0, fds, 128), -1);
	EXPECT_EQ(msghdr_prep_recv_fds(nullptr, nullptr, 0, 2), CMSG_SPACE(2 * sizeof(int)));
	// Counts whose room wraps in a size_t are refused, the header untouched.
	for (size_t n : {size_t(1) << 62, (size_t(1) << 62) + 2, SIZE_MAX / sizeof(int), SIZE_MAX}) {
		SCOPED_TRACE(n);
		struct msghdr r = {};
		EXPECT_EQ(msghdr_prep_recv_fds(&r, buf, sizeof(buf), n), (size_t)-1);
		EXPECT_EQ(r.msg_control, nullptr);
	}

	const char a[] = "abc", b[] = "defg";
	struct iovec iov[2] = {{(void *)a, 3}, {(void *)b, 4}};
	ssize_t size = msghdr_copy(nullptr, 0, nullptr, 0, iov, 2, fds, 2);
	ASSERT_GT(size, 0);
	std::vector<uint8_t> store((size_t)size + 16);
	auto *mb = reinterpret_cast<struct msghdr_buf *>(store.data());
	EXPECT_EQ(msghdr_copy(mb, store.size(), nullptr, 0, iov, 2, fds, 2), size);
	struct msghdr *hdr = msghdr_buf_msghdr(mb);
	ASSERT_EQ(hdr->msg_iovlen, 1u);
	EXPECT_EQ(std::string((char *)hdr->msg_iov[0].iov_base, hdr->msg_iov[0].iov_len), "abcdefg");
	EXPECT_EQ(msghdr_extract_fds(hdr, out, 3), 2u);
	std::vector<uint8_t> addr(200);
	EXPECT_EQ(msghdr_copy(mb, store.size() + 200, addr.data(), 129, iov, 2, nullptr, 0), -1);
	EXPECT_EQ(errno, EMSGSIZE);
}

} // namespace
