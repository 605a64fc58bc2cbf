// Servers that stop in the middle of a message, stop reading, or leave the
// client without credits: every transfer ends with a status by its
// time-out (or at once when nothing can help), and a connection left in the
// middle of a message is not used again. Servers that answer out of order,
// short and with odd grants: the windows still move the file's bytes in
// order and once each.

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <korvi/smb2cli.h>
#include <korvi/status.h>

#include "libsmb/clifile_internal.h"
#include "libsmb_file/scripted_server.h"

using namespace korvi::libsmb;
using namespace korvi::libsmb::test;
using korvi::smb::le32;
using korvi::smb::test::body_of;
using korvi::smb::test::frame;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

namespace {

constexpr uint16_t SMB2_OP_CREATE = 5, SMB2_OP_READ = 8, SMB2_OP_WRITE = 9, SMB2_OP_ECHO = 13;
constexpr int kTimeoutMs = 1000;

// Cuts the server side off if the call under test has not come back within
// 5 s: a client that blocks in a read shows as a late end with another
// status instead of a test that never ends.
class watchdog {
public:
	explicit watchdog(int fd)
	        : t_([this, fd] {
		          std::unique_lock<std::mutex> l(m_);
		          if (!cv_.wait_for(l, std::chrono::seconds(5), [this] { return done_; }))
			          shutdown(fd, SHUT_RDWR);
	          })
	{
	}
	~watchdog()
	{
		{
			std::lock_guard<std::mutex> g(m_);
			done_ = true;
		}
		cv_.notify_all();
		t_.join();
	}

private:
	std::mutex m_;
	std::condition_variable cv_;
	bool done_ = false;
	std::thread t_;
};

// An SMB2 reply granting `credits`.
bytes smb2_granting(const bytes &request, uint16_t credits, const bytes &body)
{
	korvi::smb::test::smb2_reply r;
	r.opcode = smb2_opcode(request);
	r.mid = korvi::smb::test::mid_of(request);
	r.credits = credits;
	r.body = body;
	return korvi::smb::test::smb2_build(r);
}

// The READ reply with all the bytes the request asked for.
bytes read_reply(const bytes &request, uint16_t credits)
{
	uint32_t len = le32(request.data() + 64 + 4);
	bytes b = body_of(0x11, 16 + len);
	b[2] = 64 + 16;
	put32(b, 4, len);
	return smb2_granting(request, credits, b);
}

// The WRITE reply taking all the bytes of the request.
bytes write_reply(const bytes &request, uint16_t credits)
{
	bytes b = body_of(0x11, 16);
	put32(b, 4, le32(request.data() + 64 + 4));
	return smb2_granting(request, credits, b);
}

long ms_since(steady_clock::time_point t0)
{
	return long(std::chrono::duration_cast<milliseconds>(steady_clock::now() - t0).count());
}

uint16_t open_file(CliHarness &h)
{
	uint16_t fnum = 0;
	EXPECT_TRUE(NT_STATUS_IS_OK(cli_smb2_create_fnum(h.cli, "f", 0, 1, 0, 7, 1, 0, &fnum, nullptr)));
	return fnum;
}

size_t fill_source(uint8_t *buf, size_t n, void *priv)
{
	size_t *left = static_cast<size_t *>(priv);
	size_t take = std::min(n, *left);
	memset(buf, 'z', take);
	*left -= take;
	return take;
}

} // namespace

// One part of a reply, then silence: the read ends with the time-out, and
// the connection is given up (one left in the middle of a frame by the
// transport at once, any other by the call that timed out).
TEST(StalledReplies, PartOfAReplyThenSilenceEndsAtTheTimeOut)
{
	struct row {
		const char *name;
		bytes (*part)(const bytes &read_request);
		bool broken;
	};
	const row rows[] = {
	        {"one byte of a frame header", [](const bytes &) { return bytes{0x00}; }, true},
	        {"a keepalive", [](const bytes &) { return bytes{0x85, 0, 0, 0}; }, true},
	        {"100 bytes of the READ reply",
	         [](const bytes &req) {
		         bytes f = frame(read_reply(req, 10));
		         return bytes(f.begin(), f.begin() + 100);
	         },
	         true},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		CliHarness h;
		as_smb2_share(h, PROTOCOL_SMB3_00);
		cli_set_timeout(h.cli, kTimeoutMs);
		scripted_server srv(
		        h.peer_fd,
		        [&](const bytes &req) -> std::vector<bytes> {
			        if (smb2_opcode(req) == SMB2_OP_CREATE)
				        return {frame(smb2_create_reply(req, 1))};
			        if (smb2_opcode(req) == SMB2_OP_READ)
				        return {r.part(req)};
			        return {};
		        },
		        true);
		uint16_t fnum = open_file(h);
		char buf[1000];
		size_t nread = 0;
		watchdog wd(h.peer_fd);
		auto t0 = steady_clock::now();
		NTSTATUS st = cli_read(h.cli, fnum, buf, 0, sizeof(buf), &nread);
		long took = ms_since(t0);
		EXPECT_TRUE(NT_STATUS_EQUAL(st, NT_STATUS_IO_TIMEOUT)) << nt_errstr(st);
		EXPECT_GE(took, kTimeoutMs - 50);
		EXPECT_LT(took, 3 * kTimeoutMs);
		EXPECT_EQ(smbXcli_conn_is_connected(h.cli->conn), !r.broken);
	}
}

// A server that stops reading while many writes are on their way: the push
// ends at the time-out, and the write left half sent ends the connection
// (what follows it would be read as the rest of that write).
TEST(StalledReplies, AServerThatStopsReadingEndsThePushAtTheTimeOut)
{
	CliHarness h(0, SMB_SIGNING_DEFAULT, true);
	as_smb2_share(h, PROTOCOL_SMB3_00);
	cli_set_timeout(h.cli, kTimeoutMs);
	std::atomic<bool> release{false};
	scripted_server srv(h.peer_fd, [&](const bytes &req) -> std::vector<bytes> {
		if (smb2_opcode(req) == SMB2_OP_CREATE)
			return {smb2_create_reply(req, 1)};
		while (!release)
			usleep(10000);
		return {};
	});
	// Small buffers, so that a write stops half way.
	int small = 32 * 1024;
	setsockopt(h.peer_fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
	setsockopt(h.cli->conn->sock_fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
	uint16_t fnum = open_file(h);
	size_t left = 16u << 20;
	{
		watchdog wd(h.peer_fd);
		auto t0 = steady_clock::now();
		NTSTATUS st = cli_push(h.cli, fnum, 0, 0, 0, fill_source, &left);
		long took = ms_since(t0);
		EXPECT_TRUE(NT_STATUS_EQUAL(st, NT_STATUS_IO_TIMEOUT)) << nt_errstr(st);
		EXPECT_LT(took, 3 * kTimeoutMs);
	}
	EXPECT_FALSE(smbXcli_conn_is_connected(h.cli->conn));
	release = true;
}

// Replies that grant no credits, so that none is left: with nothing in
// flight no credit can come, and the transfer ends at once.
TEST(ZeroCredits, TransfersEndWhenNoCreditCanCome)
{
	enum which { read, push, writeall };
	for (which w : {read, push, writeall}) {
		SCOPED_TRACE(int(w));
		CliHarness h;
		as_smb2_share(h, PROTOCOL_SMB3_00);
		cli_set_timeout(h.cli, kTimeoutMs);
		scripted_server srv(h.peer_fd, [&](const bytes &req) -> std::vector<bytes> {
			switch (smb2_opcode(req)) {
			case SMB2_OP_CREATE:
				return {smb2_create_reply(req, 1)};
			case SMB2_OP_READ:
				return {read_reply(req, 0)};
			case SMB2_OP_WRITE:
				return {write_reply(req, 0)};
			default:
				return {};
			}
		});
		uint16_t fnum = open_file(h);
		h.cli->conn->smb2.cur_credits = 1;
		std::vector<uint8_t> data(200000, 'q');
		size_t left = data.size(), done = 0;
		watchdog wd(h.peer_fd);
		auto t0 = steady_clock::now();
		NTSTATUS st = w == read   ? cli_read(h.cli, fnum, reinterpret_cast<char *>(data.data()), 0,
		                                     data.size(), &done)
		              : w == push ? cli_push(h.cli, fnum, 0, 0, 0, fill_source, &left)
		                          : cli_writeall(h.cli, fnum, 0, data.data(), 0, data.size(), &done);
		EXPECT_TRUE(NT_STATUS_EQUAL(st, NT_STATUS_INVALID_NETWORK_RESPONSE)) << nt_errstr(st);
		EXPECT_LT(ms_since(t0), kTimeoutMs / 2);
		// Only the one request the last credit paid for went out.
		EXPECT_EQ(srv.requests().size(), 2u);
	}
}

// Credits may still come with the reply to another request in flight on
// the connection: the pull waits for them, up to its time-out.
TEST(ZeroCredits, APullWaitsForCreditsFromOtherRepliesUntilItsTimeOut)
{
	for (bool answered : {true, false}) {
		SCOPED_TRACE(answered ? "the other reply brings credits" : "the other request is never answered");
		CliHarness h;
		as_smb2_share(h, PROTOCOL_SMB3_00);
		cli_set_timeout(h.cli, kTimeoutMs);
		bytes echo_request;
		scripted_server srv(h.peer_fd, [&](const bytes &req) -> std::vector<bytes> {
			switch (smb2_opcode(req)) {
			case SMB2_OP_CREATE:
				return {smb2_create_reply(req, 1)};
			case SMB2_OP_ECHO:
				echo_request = req;
				return {};
			case SMB2_OP_READ:
				// The credits come after the reply that took the last one.
				if (answered && !echo_request.empty()) {
					bytes echo = smb2_granting(echo_request, 50, body_of(4, 4));
					echo_request.clear();
					return {read_reply(req, 0), echo};
				}
				return {read_reply(req, 0)};
			default:
				return {};
			}
		});
		uint16_t fnum = open_file(h);
		h.cli->conn->smb2.cur_credits = 2;
		kloop_req *echo = smb2cli_echo_send(h.mem, h.ev, h.cli->conn, 0);
		ASSERT_NE(echo, nullptr);
		static uint64_t got;
		got = 0;
		auto sink = [](const uint8_t *, size_t n, void *) {
			got += n;
			return NT_STATUS_OK;
		};
		kloop_req *pull = cli_pull_send(h.mem, h.ev, h.cli, fnum, 0, 200000, 0, sink, nullptr);
		ASSERT_NE(pull, nullptr);
		watchdog wd(h.peer_fd);
		auto t0 = steady_clock::now();
		while (kloop_req_is_in_progress(pull) && ms_since(t0) < 5000)
			kloop_loop_once(h.ev);
		ASSERT_FALSE(kloop_req_is_in_progress(pull));
		uint64_t received = 0;
		NTSTATUS st = cli_pull_recv(pull, &received);
		if (answered) {
			EXPECT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);
			EXPECT_EQ(received, 200000u);
			EXPECT_EQ(got, 200000u);
			EXPECT_LT(ms_since(t0), kTimeoutMs);
		} else {
			EXPECT_TRUE(NT_STATUS_EQUAL(st, NT_STATUS_IO_TIMEOUT)) << nt_errstr(st);
			EXPECT_GE(ms_since(t0), kTimeoutMs - 50);
			EXPECT_LT(ms_since(t0), 3 * kTimeoutMs);
		}
		hpool_free(pull);
		hpool_free(echo);
	}
}

// A server that answers the first burst of a transfer last request first,
// gives back half of what every other request of it asks, and grants
// nothing, then a flood, then one credit: a pull still hands the sink the
// file's bytes in order and once each, and a push writes every byte
// exactly once.
TEST(HostileReplies, WindowsKeepFileOrderWhateverTheReplyOrderSizesAndGrants)
{
	constexpr size_t size = 200000;
	constexpr size_t burst = 4; // chunks of 64 KiB in flight at once
	auto pattern = [](uint64_t ofs) { return uint8_t(ofs % 251); };
	for (bool pull : {true, false}) {
		SCOPED_TRACE(pull ? "pull" : "push");
		std::vector<bytes> held;
		std::vector<std::pair<uint64_t, uint64_t>> written; // [start, end) the server took
		bool bad_data = false;
		size_t answered = 0;
		const uint16_t grants[burst] = {0, 60000, 0, 1};
		auto answer = [&](const bytes &req, bool short_reply, uint16_t credits) {
			uint32_t len = le32(req.data() + 64 + 4);
			uint64_t ofs = korvi::smb::le64(req.data() + 64 + 8);
			uint32_t take = short_reply && len > 1 ? len / 2 : len;
			if (!pull) {
				const uint8_t *data = req.data() + korvi::smb::le16(req.data() + 64 + 2);
				for (uint32_t i = 0; i < take; i++)
					bad_data |= data[i] != pattern(ofs + i);
				written.emplace_back(ofs, ofs + take);
				bytes b = body_of(0x11, 16);
				put32(b, 4, take);
				return smb2_granting(req, credits, b);
			}
			bytes b = body_of(0x11, 16 + take);
			b[2] = 64 + 16;
			put32(b, 4, take);
			for (uint32_t i = 0; i < take; i++)
				b[16 + i] = pattern(ofs + i);
			return smb2_granting(req, credits, b);
		};
		CliHarness h;
		as_smb2_share(h, PROTOCOL_SMB3_00);
		cli_set_timeout(h.cli, kTimeoutMs);
		scripted_server srv(h.peer_fd, [&](const bytes &req) -> std::vector<bytes> {
			uint16_t op = smb2_opcode(req);
			if (op == SMB2_OP_CREATE)
				return {smb2_create_reply(req, 1)};
			if (op != SMB2_OP_READ && op != SMB2_OP_WRITE)
				return {};
			if (answered >= burst)
				return {answer(req, false, 0)};
			held.push_back(req);
			if (held.size() < burst)
				return {};
			std::vector<bytes> out;
			for (size_t i = burst; i-- > 0; answered++)
				out.push_back(answer(held[i], answered % 2 == 0, grants[answered]));
			return out;
		});
		uint16_t fnum = open_file(h);
		watchdog wd(h.peer_fd);
		std::vector<uint8_t> got;
		size_t left = size;
		NTSTATUS st;
		if (pull) {
			uint64_t received = 0;
			auto sink = [](const uint8_t *buf, size_t n, void *priv) {
				auto *v = static_cast<std::vector<uint8_t> *>(priv);
				v->insert(v->end(), buf, buf + n);
				return NT_STATUS_OK;
			};
			st = cli_pull(h.cli, fnum, 0, size, 0, sink, &got, &received);
			EXPECT_EQ(received, size);
		} else {
			static uint64_t sourced;
			sourced = 0;
			auto source = [](uint8_t *buf, size_t n, void *priv) {
				size_t *rest = static_cast<size_t *>(priv);
				size_t take = std::min(n, *rest);
				for (size_t i = 0; i < take; i++)
					buf[i] = uint8_t((sourced + i) % 251);
				sourced += take;
				*rest -= take;
				return take;
			};
			st = cli_push(h.cli, fnum, 0, 0, 0, source, &left);
		}
		ASSERT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);
		// The open, the burst, and the rest of each half answer.
		EXPECT_EQ(srv.requests().size(), 1 + burst + burst / 2);
		if (pull) {
			ASSERT_EQ(got.size(), size);
			for (size_t i = 0; i < size; i++)
				ASSERT_EQ(got[i], pattern(i)) << i;
		} else {
			EXPECT_FALSE(bad_data);
			std::sort(written.begin(), written.end());
			uint64_t end = 0;
			for (const auto &w : written) {
				EXPECT_EQ(w.first, end); // no gap, no overlap
				end = w.second;
			}
			EXPECT_EQ(end, size);
		}
	}
}

// One 8 MiB request whose bytes move at 2 MiB/s, twice the time-out in
// all: a READ whose reply comes in that slowly, a WRITE the server reads
// that slowly. Each goes on while its bytes move and succeeds; stopped half
// way, it ends at the time-out after the stop. A request used to end at the
// time-out after it was sent, whatever was still arriving.
TEST(PacedRequests, OneLargeRequestGoesOnWhileItsBytesMove)
{
	constexpr uint32_t size = 8u << 20;
	constexpr uint32_t timeout = 2000;
	constexpr size_t piece = 64 * 1024;
	constexpr double rate = 2.0 * 1024 * 1024; // bytes a second
	for (bool reading : {true, false}) {
		for (bool stopping : {false, true}) {
			SCOPED_TRACE(std::string(reading ? "read" : "write") + (stopping ? ", stopping half way" : ""));
			CliHarness h(0, SMB_SIGNING_DEFAULT, true);
			as_smb2_share(h, PROTOCOL_SMB3_00);
			h.cli->conn->smb2.server.capabilities |= 0x4; // large MTU
			h.cli->conn->smb2.cur_credits = 1000;
			int small = 64 * 1024;
			setsockopt(h.peer_fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
			setsockopt(h.peer_fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
			setsockopt(h.cli->conn->sock_fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
			setsockopt(h.cli->conn->sock_fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
			std::atomic<bool> quit{false};
			std::atomic<int64_t> stopped_at{0};
			auto now_ms = [] {
				return int64_t(std::chrono::duration_cast<milliseconds>(steady_clock::now().time_since_epoch())
				                       .count());
			};
			// Waits until the peer end can move bytes the given way (bounded,
			// so that a quit is seen).
			auto ready = [&](bool out) {
				struct pollfd pfd = {h.peer_fd, short(out ? POLLOUT : POLLIN), 0};
				(void)poll(&pfd, 1, 10);
			};
			// Moves n bytes at the pace, in or out; false once told to quit.
			auto paced = [&](uint8_t *p, size_t n, bool out) {
				size_t done = 0;
				auto start = steady_clock::now();
				while (done < n) {
					if (quit)
						return false;
					if (stopping && stopped_at == 0 && done >= n / 2)
						stopped_at = now_ms();
					if (stopped_at != 0) {
						std::this_thread::sleep_for(milliseconds(10));
						continue;
					}
					size_t want = std::min(piece, n - done);
					ssize_t k = out ? send(h.peer_fd, p + done, want, MSG_DONTWAIT | MSG_NOSIGNAL)
					                : recv(h.peer_fd, p + done, want, MSG_DONTWAIT);
					if (k > 0)
						done += size_t(k);
					else if (k == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
						return false;
					if (k > 0)
						std::this_thread::sleep_until(
						        start + std::chrono::microseconds(int64_t(double(done) / rate * 1e6)));
					else
						ready(out);
				}
				return true;
			};
			std::thread srv([&] {
				uint8_t hdr[4];
				size_t got = 0;
				while (got < 4 && !quit) {
					ssize_t k = recv(h.peer_fd, hdr + got, 4 - got, MSG_DONTWAIT);
					if (k > 0)
						got += size_t(k);
					else
						ready(false);
				}
				bytes req(size_t(hdr[1]) << 16 | size_t(hdr[2]) << 8 | hdr[3]);
				// A READ request is small: at full speed; a WRITE's data at the pace.
				if (!reading) {
					if (!paced(req.data(), req.size(), false))
						return;
				} else {
					size_t have = 0;
					while (have < req.size() && !quit) {
						ssize_t k = recv(h.peer_fd, req.data() + have, req.size() - have, MSG_DONTWAIT);
						if (k > 0)
							have += size_t(k);
						else
							ready(false);
					}
				}
				bytes reply = frame(reading ? read_reply(req, 10) : write_reply(req, 10));
				if (reading)
					paced(reply.data(), reply.size(), true);
				else
					send(h.peer_fd, reply.data(), reply.size(), MSG_NOSIGNAL);
			});
			std::vector<uint8_t> out(size, 'w');
			uint8_t *data = nullptr;
			uint32_t moved = 0;
			auto t0 = steady_clock::now();
			NTSTATUS st = reading ? smb2cli_read(h.cli->conn, timeout, h.cli->smb2.session, h.cli->smb2.tcon, size,
			                                     0, 1, 0x101, 0, 0, h.mem, &data, &moved)
			                      : smb2cli_write(h.cli->conn, timeout, h.cli->smb2.session, h.cli->smb2.tcon,
			                                      size, 0, 1, 0x101, 0, 0, out.data(), &moved);
			int64_t end = now_ms();
			long took = ms_since(t0);
			quit = true;
			srv.join();
			if (stopping) {
				EXPECT_TRUE(NT_STATUS_EQUAL(st, NT_STATUS_IO_TIMEOUT)) << nt_errstr(st);
				ASSERT_NE(stopped_at, 0);
				long after = long(end - stopped_at);
				EXPECT_NEAR(double(after), double(timeout), 0.1 * timeout);
				printf("%s stopped half way: ended %ld ms after the stop\n", reading ? "read" : "write", after);
			} else {
				EXPECT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st) << " after " << took << " ms";
				EXPECT_EQ(moved, size);
				EXPECT_GT(took, long(timeout) * 3 / 2);
				printf("%s: %ld ms\n", reading ? "read" : "write", took);
			}
		}
	}
}

// A request whose server stayed silent for the whole time-out drops the
// connection at the end of the call: it reads as gone, and the teardown's
// tree disconnect waits for nothing. A server that answers with the
// time-out status is a reply, not a silence: the connection stays.
TEST(StalledReplies, ASilentServerIsDroppedSoTeardownWaitsForNothing)
{
	struct row {
		const char *name;
		bool silent, async;
	} rows[] = {{"silent", true, false}, {"silent, asynchronous read", true, true}, {"answers IO_TIMEOUT", false, false}};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		CliHarness h;
		as_smb2_share(h, PROTOCOL_SMB3_00);
		cli_set_timeout(h.cli, kTimeoutMs);
		std::atomic<int> tdis{0};
		scripted_server srv(
		        h.peer_fd,
		        [&](const bytes &req) -> std::vector<bytes> {
			        if (smb2_opcode(req) == SMB2_OP_CREATE)
				        return {frame(smb2_create_reply(req, 1))};
			        if (smb2_opcode(req) == SMB2_OP_READ && !r.silent) {
				        bytes reply = smb2_granting(req, 1, body_of(9, 9));
				        put32(reply, 8, NT_STATUS_V(NT_STATUS_IO_TIMEOUT));
				        return {frame(reply)};
			        }
			        if (smb2_opcode(req) == 4) { // TREE_DISCONNECT
				        tdis++;
				        return r.silent ? std::vector<bytes>{} : std::vector<bytes>{frame(smb2_granting(req, 1, body_of(4, 4)))};
			        }
			        return {};
		        },
		        true);
		uint16_t fnum = open_file(h);
		char buf[1000];
		size_t nread = 0;
		watchdog wd(h.peer_fd);
		NTSTATUS st;
		if (r.async) {
			kloop_req *req = cli_smb2_read_send(h.mem, h.ev, h.cli, fnum, 0, sizeof(buf));
			ASSERT_NE(req, nullptr);
			ASSERT_TRUE(kloop_req_poll(req, h.ev));
			uint32_t got = 0;
			uint8_t *data = nullptr;
			st = cli_smb2_read_recv(req, &got, &data);
			hpool_free(req);
		} else {
			st = cli_read(h.cli, fnum, buf, 0, sizeof(buf), &nread);
		}
		EXPECT_TRUE(NT_STATUS_EQUAL(st, NT_STATUS_IO_TIMEOUT)) << nt_errstr(st);
		EXPECT_EQ(cli_state_is_connected(h.cli), !r.silent);
		auto t0 = steady_clock::now();
		cli_shutdown(h.cli);
		h.cli = nullptr;
		long took = ms_since(t0);
		if (r.silent) {
			EXPECT_LT(took, kTimeoutMs / 4) << "the teardown waited for a silent server";
			EXPECT_EQ(tdis.load(), 0);
		}
	}
}
