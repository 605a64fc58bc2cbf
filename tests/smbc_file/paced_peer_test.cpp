// The time-out bounds the server's silence, not the call's work. Against
// a peer behind a proxy that paces its answers (impacket over SMB1 and
// SMB2, ksmbd over sealed SMB 3.1.1), with a 2 s time-out: transfers that
// take twice the time-out succeed with the file's bytes; the same
// transfers end 2 s after the proxy stops; a READ answered by keepalives
// or breaks only ends at 2 s; a stat on a stopped server ends at 2 s. Each
// request used to end at the time-out after it was sent, whatever came
// meanwhile: an 8 MiB read at 2 MiB/s failed at 2 s.
#include "smbc_file/file_fixture.h"
#include "smbc_file/pacing_proxy.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <memory>

#include "smb/wire.h"

namespace {

using namespace korvi::smbc::test;
using clock_type = std::chrono::steady_clock;

constexpr int timeout_ms = 2000;
constexpr double MiB = 1024.0 * 1024.0;

double seconds_between(clock_type::time_point a, clock_type::time_point b)
{
	return std::chrono::duration<double>(b - a).count();
}

std::vector<uint8_t> file_bytes(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// One impacket server, a context with the time-out, and a proxy per case.
class Paced : public ::testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_TRUE(peer.start());
	}
	std::string url(const pacing_proxy &proxy, const std::string &name)
	{
		return proxied_url(proxy.port, "SHARE", name);
	}
	void seed(const std::string &name, const std::vector<uint8_t> &data)
	{
		FILE *f = fopen(peer.dir.file(name).c_str(), "wb");
		ASSERT_NE(f, nullptr);
		fwrite(data.data(), 1, data.size(), f);
		fclose(f);
	}

	smbc_peer peer{peer_kind::impacket_smb2};
};

struct transfer_row {
	const char *name;
	size_t size;
	double rate;
	uint32_t seed;
};

const transfer_row rows[] = {
        {"64 MiB at 16 MiB/s", 64u << 20, 16 * MiB, 11},
        {"8 MiB at 2 MiB/s", 8u << 20, 2 * MiB, 12},
};

std::string src_name(const transfer_row &r)
{
	return "src-" + std::to_string(r.size >> 20) + ".bin";
}

// The transfers in each dialect the reader and writer see: SMB1 and SMB2
// from impacket (64 KiB requests, one reply after another), and SMB 3.1.1
// sealed from ksmbd (MiB-sized requests: a reply is a large sealed message
// that takes seconds to come in, whose owner shows only once it is whole).
class PacedTransfers : public ::testing::TestWithParam<peer_kind> {
protected:
	void SetUp() override
	{
		for (const transfer_row &r : rows) {
			std::vector<uint8_t> data = pattern(r.size, r.seed);
			FILE *f = fopen(peer.dir.file(src_name(r)).c_str(), "wb");
			ASSERT_NE(f, nullptr);
			fwrite(data.data(), 1, data.size(), f);
			fclose(f);
		}
		ASSERT_TRUE(peer.start());
	}
	std::unique_ptr<smbc_ctx> context() { return paced_ctx(peer.kind, timeout_ms); }
	std::string url(const pacing_proxy &proxy, const std::string &name)
	{
		return proxied_url(proxy.port, peer.share(), name);
	}
	// What the peer holds under name, read straight from it.
	std::vector<uint8_t> held(const std::string &name, size_t size)
	{
		if (!is_ksmbd(peer.kind))
			return file_bytes(peer.dir.file(name));
		auto c = context();
		std::vector<uint8_t> got(size + 1);
		SMBCFILE *f = smbc_getFunctionOpen(*c)(*c, peer.url("/" + name).c_str(), O_RDONLY, 0);
		if (f == nullptr)
			return {};
		ssize_t n = smbc_getFunctionRead(*c)(*c, f, got.data(), got.size());
		smbc_getFunctionClose(*c)(*c, f);
		got.resize(n < 0 ? 0 : size_t(n));
		return got;
	}

	smbc_peer peer{GetParam()};
};

// One call reads, and one writes, the whole size in well over the
// time-out: both succeed, with the file's bytes.
TEST_P(PacedTransfers, TransfersThatMoveBytesGoOnPastTheTimeOut)
{
	for (const transfer_row &r : rows) {
		SCOPED_TRACE(r.name);
		std::vector<uint8_t> data = pattern(r.size, r.seed);
		for (bool reading : {true, false}) {
			SCOPED_TRACE(reading ? "read" : "write");
			pacing_proxy::plan plan;
			plan.rate = r.rate;
			pacing_proxy proxy(peer.port, plan);
			ASSERT_NE(proxy.port, 0);
			auto ctx = context();
			SMBCCTX *c = *ctx;
			SMBCFILE *f = reading ? smbc_getFunctionOpen(c)(c, url(proxy, src_name(r)).c_str(), O_RDONLY, 0)
			                      : smbc_getFunctionOpen(c)(c, url(proxy, "dst.bin").c_str(),
			                                                O_WRONLY | O_CREAT | O_TRUNC, 0644);
			ASSERT_NE(f, nullptr) << strerror(errno);
			std::vector<uint8_t> buf(r.size);
			auto t0 = clock_type::now();
			ssize_t n = reading ? smbc_getFunctionRead(c)(c, f, buf.data(), buf.size())
			                    : smbc_getFunctionWrite(c)(c, f, data.data(), data.size());
			int err = errno;
			double took = seconds_between(t0, clock_type::now());
			EXPECT_EQ(n, ssize_t(r.size)) << strerror(err) << " after " << took << " s";
			EXPECT_GT(took, 1.5 * timeout_ms / 1000); // well past one time-out
			EXPECT_EQ(smbc_getFunctionClose(c)(c, f), 0) << strerror(errno);
			if (reading)
				EXPECT_TRUE(buf == data);
			else
				EXPECT_TRUE(held("dst.bin", r.size) == data);
			printf("%s %s %s: %.2f s\n", peer_name(peer.kind), r.name, reading ? "read" : "write", took);
		}
	}
}

// The same transfers, the server stopping half way: the call ends with
// ETIMEDOUT at the time-out after the stop.
TEST_P(PacedTransfers, TransfersEndAtTheTimeOutAfterTheServerStops)
{
	for (const transfer_row &r : rows) {
		SCOPED_TRACE(r.name);
		std::vector<uint8_t> data = pattern(r.size, r.seed);
		for (bool reading : {true, false}) {
			SCOPED_TRACE(reading ? "read" : "write");
			pacing_proxy::plan plan;
			plan.rate = r.rate;
			// Opening moves a few KiB; half the file comes after them.
			(reading ? plan.stop_to_client : plan.stop_to_server) = r.size / 2;
			pacing_proxy proxy(peer.port, plan);
			ASSERT_NE(proxy.port, 0);
			auto ctx = context();
			SMBCCTX *c = *ctx;
			SMBCFILE *f = reading ? smbc_getFunctionOpen(c)(c, url(proxy, src_name(r)).c_str(), O_RDONLY, 0)
			                      : smbc_getFunctionOpen(c)(c, url(proxy, "dst.bin").c_str(),
			                                                O_WRONLY | O_CREAT | O_TRUNC, 0644);
			ASSERT_NE(f, nullptr) << strerror(errno);
			std::vector<uint8_t> buf(r.size);
			errno = 0;
			ssize_t n = reading ? smbc_getFunctionRead(c)(c, f, buf.data(), buf.size())
			                    : smbc_getFunctionWrite(c)(c, f, data.data(), data.size());
			int err = errno;
			auto end = clock_type::now();
			ASSERT_TRUE(proxy.stopped());
			double after = seconds_between(proxy.stop_time(), end);
			EXPECT_EQ(n, -1);
			EXPECT_EQ(err, ETIMEDOUT) << strerror(err);
			EXPECT_NEAR(after, timeout_ms / 1000.0, 0.1 * timeout_ms / 1000.0);
			printf("%s %s %s stopped half way: ended %.2f s after the stop\n", peer_name(peer.kind), r.name,
			       reading ? "read" : "write", after);
			smbc_getFunctionClose(c)(c, f);
		}
	}
}

// A stat on a connection whose server has stopped ends at the time-out.
TEST_P(PacedTransfers, AStatOnAStoppedServerEndsAtTheTimeOut)
{
	pacing_proxy proxy(peer.port, {});
	ASSERT_NE(proxy.port, 0);
	auto ctx = context();
	SMBCCTX *c = *ctx;
	struct stat st = {};
	ASSERT_EQ(smbc_getFunctionStat(c)(c, url(proxy, src_name(rows[1])).c_str(), &st), 0) << strerror(errno);
	proxy.stop_now();
	errno = 0;
	int rc = smbc_getFunctionStat(c)(c, url(proxy, src_name(rows[1])).c_str(), &st);
	int err = errno;
	double took = seconds_between(proxy.stop_time(), clock_type::now());
	EXPECT_EQ(rc, -1);
	EXPECT_EQ(err, ETIMEDOUT) << strerror(err);
	EXPECT_NEAR(took, timeout_ms / 1000.0, 0.1 * timeout_ms / 1000.0);
}

INSTANTIATE_TEST_SUITE_P(Dialects, PacedTransfers,
                         ::testing::Values(peer_kind::impacket_nt1, peer_kind::impacket_smb2, peer_kind::ksmbd_311),
                         peer_param_name);

// A READ answered only by keepalives, or by unsolicited breaks, that never
// let the socket run dry: they are not the server answering, and the read
// ends at the time-out.
TEST_F(Paced, AStreamOfKeepalivesOrBreaksEndsAReadAtTheTimeOut)
{
	seed("src.bin", pattern(1 << 20, 13));
	for (pacing_proxy::flood what : {pacing_proxy::flood::keepalives, pacing_proxy::flood::breaks}) {
		SCOPED_TRACE(what == pacing_proxy::flood::keepalives ? "keepalives" : "breaks");
		pacing_proxy::plan plan;
		plan.at_read = what;
		pacing_proxy proxy(peer.port, plan);
		ASSERT_NE(proxy.port, 0);
		peer_ctx ctx(peer.kind);
		smbc_setTimeout(ctx, timeout_ms);
		SMBCFILE *f = smbc_getFunctionOpen(ctx)(ctx, url(proxy, "src.bin").c_str(), O_RDONLY, 0);
		ASSERT_NE(f, nullptr) << strerror(errno);
		std::vector<uint8_t> buf(1 << 20);
		errno = 0;
		ssize_t n = smbc_getFunctionRead(ctx)(ctx, f, buf.data(), buf.size());
		int err = errno;
		auto end = clock_type::now();
		ASSERT_TRUE(proxy.stopped());
		double after = seconds_between(proxy.stop_time(), end);
		EXPECT_EQ(n, -1);
		EXPECT_EQ(err, ETIMEDOUT) << strerror(err);
		EXPECT_NEAR(after, timeout_ms / 1000.0, 0.1 * timeout_ms / 1000.0);
		smbc_getFunctionClose(ctx)(ctx, f);
	}
}

// The set-up query of a new connection (the share's file-system
// attributes) answered with an interim response and nothing after it: it
// times out, and the open fails with ETIMEDOUT. The open used to go on
// without the answer and return a handle, and the call's end then dropped
// the connection: the handle's first read failed with ECONNABORTED.
TEST_F(Paced, ASetUpQueryThatTimesOutFailsTheCall)
{
	peer.dir.write("f.txt", "hello\n");
	auto fs_mid = std::make_shared<std::atomic<uint64_t>>(UINT64_MAX - 1);
	pacing_proxy::plan plan;
	plan.on_request = [fs_mid](const uint8_t *p, size_t n) {
		// GETINFO of FileFsAttributeInformation (file-system info, class 5)
		if (n >= 4 + 64 + 4 && p[4] == 0xFE && (p[4 + 12] | p[4 + 13] << 8) == 0x10 && p[4 + 64 + 2] == 2 &&
		    p[4 + 64 + 3] == 5)
			*fs_mid = korvi::smb::le64(p + 4 + 24);
	};
	plan.rewrite = [fs_mid](std::vector<uint8_t> &f) {
		if (f.size() < 4 + 64 || f[4] != 0xFE || korvi::smb::le64(f.data() + 4 + 24) != *fs_mid)
			return;
		std::vector<uint8_t> interim(f.begin(), f.begin() + 4 + 64);
		uint8_t *h = interim.data() + 4;
		uint32_t flags = korvi::smb::le32(h + 16);
		korvi::smb::put_le32(h + 16, (flags | 0x2) & ~uint32_t(0x8)); // async, unsigned
		korvi::smb::put_le32(h + 8, 0x103);                            // STATUS_PENDING
		korvi::smb::put_le64(h + 32, 1);                               // the async id
		korvi::smb::put_le32(h + 20, 0);
		memset(h + 48, 0, 16);
		const uint8_t body[9] = {9, 0, 0, 0, 0, 0, 0, 0, 0};
		interim.insert(interim.end(), body, body + sizeof(body));
		interim[1] = 0;
		interim[2] = uint8_t((64 + 9) >> 8);
		interim[3] = uint8_t(64 + 9);
		f = interim;
	};
	pacing_proxy proxy(peer.port, plan);
	ASSERT_NE(proxy.port, 0);
	peer_ctx ctx(peer.kind);
	smbc_setTimeout(ctx, timeout_ms);
	errno = 0;
	SMBCFILE *f = smbc_getFunctionOpen(ctx)(ctx, url(proxy, "f.txt").c_str(), O_RDONLY, 0);
	int err = errno;
	EXPECT_NE(*fs_mid, UINT64_MAX - 1); // the query was asked
	if (f != nullptr) {
		// A handle must work: its connection was not to be dropped.
		char buf[8];
		errno = 0;
		EXPECT_EQ(smbc_getFunctionRead(ctx)(ctx, f, buf, sizeof(buf)), 6) << strerror(errno);
		smbc_getFunctionClose(ctx)(ctx, f);
	}
	EXPECT_EQ(f, nullptr);
	EXPECT_EQ(err, ETIMEDOUT) << strerror(err);
}

} // namespace
