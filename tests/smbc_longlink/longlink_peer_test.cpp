// Reads and writes over a 50 ms round trip: impacket's server (SMB 2.0.2,
// 64 KiB requests) in a network namespace of its own behind the delay
// relay, the client in another. A client that keeps many requests in flight
// moves them at several MiB/s there only if its socket lets the TCP receive
// window grow past a few replies; a window held near one reply's size keeps
// reads near one reply per round trip (about 1 MiB/s).

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <korvi/cli_file.h>
#include <korvi/libsmb.h>
#include <korvi/param.h>
#include <korvi/param_kx3.h>
#include <korvi/smbc.h>
#include <korvi/status.h>

#include "common/delayed_path.h"
#include "common/temp_dir.h"
#include "libsmb_pipe/client_defaults.h"
#include "smb/internal.h"
#include "smb/peer_util.h"

namespace {

using korvi::test::delayed_path;

constexpr size_t mib = size_t(1) << 20;
constexpr unsigned rtt_ms = 50;

std::vector<uint8_t> pattern(size_t n, uint32_t seed)
{
	std::vector<uint8_t> v(n);
	uint32_t x = seed;
	for (auto &b : v) {
		x = x * 1103515245 + 12345;
		b = uint8_t(x >> 16);
	}
	return v;
}

std::vector<uint8_t> file_bytes(const std::string &path)
{
	std::ifstream f(path, std::ios::binary);
	std::stringstream ss;
	ss << f.rdbuf();
	std::string s = ss.str();
	return std::vector<uint8_t>(s.begin(), s.end());
}

double seconds_since(std::chrono::steady_clock::time_point t0)
{
	return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The path, impacket behind it and the share's directory, made once for the
// program: each test's transfers are the slow part.
struct long_link {
	korvi::test::temp_dir dir{"longlink-share"};
	std::unique_ptr<delayed_path> path;
	korvi::smb::test::spawned_peer impacket;
	std::string skip; // why the path could not be made

	static long_link &get()
	{
		static long_link l;
		return l;
	}

	long_link()
	{
		path = std::make_unique<delayed_path>(KORVI_DELAY_RELAY, rtt_ms);
		if (!path->ok()) {
			skip = "no delayed path on this machine: " + path->error();
			return;
		}
		setenv("IMPACKET_LISTEN", delayed_path::server_addr, 1);
		impacket.start(path->server_argv({"/usr/bin/python3",
		                                  std::string(KORVI_SOURCE_DIR) + "/tests/smb/impacket_server.py",
		                                  dir.path(), "smb2"}));
		unsetenv("IMPACKET_LISTEN");
	}
	~long_link()
	{
		// the server goes before its namespace
		if (impacket.pid > 0) {
			kill(impacket.pid, SIGTERM);
			waitpid(impacket.pid, nullptr, 0);
			impacket.pid = -1;
		}
	}
	std::string url(const std::string &name) const
	{
		return std::string("smb://") + delayed_path::server_addr + ":" + std::to_string(impacket.port) +
		       "/SHARE/" + name;
	}
};

// TCP_WINDOW_CLAMP of the socket: the most the receive window may grow to.
int window_clamp(int fd)
{
	int v = -1;
	socklen_t len = sizeof(v);
	if (getsockopt(fd, IPPROTO_TCP, TCP_WINDOW_CLAMP, &v, &len) != 0)
		return -1;
	return v;
}

class LongLink : public testing::Test {
protected:
	void SetUp() override
	{
		long_link &l = long_link::get();
		if (!l.skip.empty())
			GTEST_SKIP() << l.skip;
		ASSERT_NE(l.impacket.port, 0) << "impacket did not start in " << l.path->server_ns();
		korvi::pipe_test::load_client_defaults();
		if (HasFatalFailure())
			return;
		ASSERT_TRUE(lp_set_cmdline("client min protocol", "SMB2_02"));
		ASSERT_TRUE(lp_set_cmdline("client max protocol", "SMB2_02"));
	}
};

struct push_source {
	const std::vector<uint8_t> *data;
	size_t pos = 0;
};

size_t from_vector(uint8_t *buf, size_t n, void *priv)
{
	auto *s = static_cast<push_source *>(priv);
	size_t take = std::min(n, s->data->size() - s->pos);
	memcpy(buf, s->data->data() + s->pos, take);
	s->pos += take;
	return take;
}

NTSTATUS to_vector(const uint8_t *buf, size_t n, void *priv)
{
	auto *v = static_cast<std::vector<uint8_t> *>(priv);
	v->insert(v->end(), buf, buf + n);
	return NT_STATUS_OK;
}

// The pipelined calls: cli_push of 32 MiB, then cli_pull of them back, with
// the default window (16 MiB).
TEST_F(LongLink, PipelinedReadsAndWritesKeepTheWindowOpen)
{
	long_link &l = long_link::get();
	const size_t n = 32 * mib;
	const std::vector<uint8_t> data = pattern(n, 77);
	cli_state *cli = nullptr;
	NTSTATUS st = l.path->in_client([&] {
		return cli_full_connection(&cli, "KORVI", delayed_path::server_addr, nullptr, l.impacket.port, "SHARE",
		                           "?????", "tester", "", "secret123", 0, SMB_SIGNING_DEFAULT);
	});
	ASSERT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);

	uint16_t fnum = 0;
	st = cli_ntcreate(cli, "pipelined.bin", 0, 0x0012019F, 0x80, 7, 5, 0x40, 0, &fnum, nullptr);
	ASSERT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);
	push_source src{&data};
	auto t0 = std::chrono::steady_clock::now();
	st = cli_push(cli, fnum, 0, 0, 0, from_vector, &src);
	double push_s = seconds_since(t0);
	EXPECT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);
	EXPECT_TRUE(NT_STATUS_IS_OK(cli_close(cli, fnum)));
	EXPECT_EQ(file_bytes(l.dir.file("pipelined.bin")), data);

	st = cli_ntcreate(cli, "pipelined.bin", 0, 0x00120089, 0x80, 7, 1, 0x40, 0, &fnum, nullptr);
	ASSERT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);
	std::vector<uint8_t> got;
	got.reserve(n);
	uint64_t received = 0;
	t0 = std::chrono::steady_clock::now();
	st = cli_pull(cli, fnum, 0, n, 0, to_vector, &got, &received);
	double pull_s = seconds_since(t0);
	EXPECT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);
	EXPECT_EQ(received, n);
	EXPECT_TRUE(got == data) << "cli_pull gave other bytes";
	int clamp = window_clamp(cli->conn->sock_fd);
	EXPECT_TRUE(NT_STATUS_IS_OK(cli_close(cli, fnum)));
	cli_shutdown(cli);

	const double push_rate = double(n) / mib / push_s, pull_rate = double(n) / mib / pull_s;
	printf("50 ms: cli_push %.1f MiB/s, cli_pull %.1f MiB/s, receive window clamp %d bytes\n", push_rate, pull_rate,
	       clamp);
	// A window clamped near one 64 KiB reply cannot pass about 2 MiB/s
	// here; an open one reaches 15 to 25 (a loaded machine's relay and
	// server set the pace). Writes were never clamped: their floor shows
	// that several are in flight (one at a time moves about 1 MiB/s).
	EXPECT_GE(pull_rate, 5.0);
	EXPECT_GE(push_rate, 4.0);
	// What the kernel says, whatever the load: the window may grow.
	EXPECT_GE(clamp, 1 << 20) << "the receive window was held small";
}

// The one-call forms: smbc_read of 8 MiB calls keeps its own call's
// requests in flight, smbc_write one write at a time.
TEST_F(LongLink, SmbcReadAndWriteOfEightMiBCalls)
{
	long_link &l = long_link::get();
	const size_t call = 8 * mib;
	const std::vector<uint8_t> data = pattern(32 * mib, 78);
	{
		std::ofstream f(l.dir.file("smbc.bin"), std::ios::binary);
		f.write(reinterpret_cast<const char *>(data.data()), std::streamsize(data.size()));
	}
	SMBCCTX *ctx = smbc_new_context();
	ASSERT_NE(ctx, nullptr);
	smbc_setFunctionAuthData(
	        ctx, [](const char *, const char *, char *wg, int wglen, char *un, int unlen, char *pw, int pwlen) {
		        snprintf(wg, size_t(wglen), "WORKGROUP");
		        snprintf(un, size_t(unlen), "tester");
		        snprintf(pw, size_t(pwlen), "secret123");
	        });
	smbc_setTimeout(ctx, 20000);
	ASSERT_EQ(smbc_init_context(ctx), ctx);
	SMBCCTX *old = smbc_set_context(ctx);

	std::vector<uint8_t> got(data.size());
	double read_s = 0, write_s = 0;
	ssize_t short_read = -2, short_write = -2;
	std::vector<uint8_t> written = pattern(call, 79);
	l.path->in_client([&] {
		int fd = smbc_open(l.url("smbc.bin").c_str(), O_RDONLY, 0);
		EXPECT_GE(fd, 0) << strerror(errno);
		if (fd < 0)
			return;
		auto t0 = std::chrono::steady_clock::now();
		for (size_t off = 0; off < data.size(); off += call) {
			ssize_t k = smbc_read(fd, got.data() + off, call);
			if (k != ssize_t(call)) {
				short_read = k;
				break;
			}
		}
		read_s = seconds_since(t0);
		smbc_close(fd);

		fd = smbc_open(l.url("smbc_written.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
		EXPECT_GE(fd, 0) << strerror(errno);
		if (fd < 0)
			return;
		t0 = std::chrono::steady_clock::now();
		ssize_t k = smbc_write(fd, written.data(), call);
		if (k != ssize_t(call))
			short_write = k;
		write_s = seconds_since(t0);
		EXPECT_EQ(smbc_close(fd), 0);
	});
	smbc_set_context(old);
	EXPECT_EQ(smbc_free_context(ctx, 1), 0);

	EXPECT_EQ(short_read, -2) << "an smbc_read returned " << short_read << ": " << strerror(errno);
	EXPECT_TRUE(got == data) << "smbc_read gave other bytes";
	EXPECT_EQ(short_write, -2) << "smbc_write returned " << short_write;
	EXPECT_EQ(file_bytes(l.dir.file("smbc_written.bin")), written);
	const double read_rate = double(data.size()) / mib / read_s, write_rate = double(call) / mib / write_s;
	printf("50 ms: smbc_read of 8 MiB %.1f MiB/s, smbc_write of 8 MiB %.1f MiB/s\n", read_rate, write_rate);
	EXPECT_GE(read_rate, 5.0);
	// One 64 KiB write per round trip (about 1 MiB/s here) is what
	// smbc_write is built for; far less means writes waited on more than
	// their own replies.
	EXPECT_GE(write_rate, 0.4);
}

} // namespace
