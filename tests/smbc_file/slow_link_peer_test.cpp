// Slow links: a time-out bounds the server's silence even where bytes
// come a few KiB a second. Behind the pacing proxy (impacket over SMB1 and
// SMB2, ksmbd over sealed SMB 3.1.1): reads and listings at 1 to 32 KiB/s
// with a 2 s time-out succeed although one reply takes seconds to arrive;
// the same stopped half way end at the time-out after the stop; a write to
// a reader that takes 8 KiB/s succeeds at the default time-out. The reader
// used to wait for a receive mark of up to 256 KiB before it saw any of a
// reply's bytes, so a 40 KiB read at 8 KiB/s failed at 2 s.
//
// With KORVI_SLOW_LINK_FULL=1 the same tests run at the sizes of a real
// slow link (1 MiB reads, 256 KiB at 1 KiB/s with the default time-out, a
// 2,000-entry listing, 256 KiB written, and the writes no client can tell
// from a stopped server's): minutes each, for the measurement script
// (scripts/slow_links), which collects the lines they print.
#include "smbc_file/file_fixture.h"
#include "smbc_file/pacing_proxy.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <memory>
#include <set>

#include "smb/wire.h"

namespace {

using namespace korvi::smbc::test;
using clock_type = std::chrono::steady_clock;

constexpr int short_timeout_ms = 2000;
constexpr int default_timeout_ms = 20000;
constexpr size_t KiB = 1024;

bool full_size()
{
	const char *v = getenv("KORVI_SLOW_LINK_FULL");
	return v != nullptr && *v == '1';
}

struct row {
	const char *name;
	size_t size;
	double rate;
	int timeout_ms;
};

// The suite's rows show the mark's fault in seconds: each reply holds
// more than the time-out's worth of bytes at its pace.
const std::vector<row> &read_rows()
{
	static const std::vector<row> suite = {
	        {"40 KiB at 8 KiB/s", 40 * KiB, 8 * KiB, short_timeout_ms},
	        {"64 KiB at 16 KiB/s", 64 * KiB, 16 * KiB, short_timeout_ms},
	        {"64 KiB at 32 KiB/s", 64 * KiB, 32 * KiB, short_timeout_ms},
	        {"5 KiB at 1 KiB/s", 5 * KiB, 1 * KiB, short_timeout_ms},
	};
	static const std::vector<row> full = {
	        {"1 MiB at 8 KiB/s", 1024 * KiB, 8 * KiB, short_timeout_ms},
	        {"1 MiB at 16 KiB/s", 1024 * KiB, 16 * KiB, short_timeout_ms},
	        {"1 MiB at 32 KiB/s", 1024 * KiB, 32 * KiB, short_timeout_ms},
	        {"256 KiB at 1 KiB/s", 256 * KiB, 1 * KiB, default_timeout_ms},
	};
	return full_size() ? full : suite;
}

size_t listing_entries()
{
	return full_size() ? 2000 : 400;
}

// Writes to a reader at 8 KiB/s at the default time-out; at full size
// also the two the README names as beyond what the client can see, which
// may end with ETIMEDOUT: the same reader with a 2 s time-out, and a relay
// that reads 4 MiB ahead and forwards at 64 KiB/s with a 3 s one.
struct write_row {
	row r;
	size_t ahead;
	int rcvbuf; // the proxy's, which the kernel doubles
	bool may_time_out;
};

std::vector<write_row> write_rows(peer_kind k)
{
	// What the reader's side holds unread (its 16 KiB read ahead and a
	// 64 KiB socket buffer) drains in 10 s at 8 KiB/s, within the default
	// time-out whatever windows its kernel advertises on the way. Holding
	// 192 KiB (64 KiB ahead, a 128 KiB buffer), a write that went out
	// whole depends on those windows for 24 s, and the kernel sends a
	// larger one only where it doubles the last: with many tests at once
	// such a write ended at 28 s, 20 s after the last window it was shown.
	// ksmbd takes 256 KiB as one request; impacket's 64 KiB requests are
	// each answered within 8 s.
	if (!full_size() && is_ksmbd(k))
		return {{{"256 KiB to an 8 KiB/s reader", 256 * KiB, 8 * KiB, default_timeout_ms}, 16 * KiB, 32 * 1024, false}};
	if (!full_size())
		return {{{"128 KiB to an 8 KiB/s reader", 128 * KiB, 8 * KiB, default_timeout_ms}, 16 * KiB, 32 * 1024, false}};
	return {{{"256 KiB to an 8 KiB/s reader", 256 * KiB, 8 * KiB, default_timeout_ms}, 16 * KiB, 32 * 1024, false},
	        {{"256 KiB to an 8 KiB/s reader holding 192 KiB", 256 * KiB, 8 * KiB, default_timeout_ms},
	         64 * KiB,
	         64 * 1024,
	         true},
	        {{"256 KiB to an 8 KiB/s reader, 2 s time-out", 256 * KiB, 8 * KiB, short_timeout_ms}, 16 * KiB, 32 * 1024,
	         true},
	        {{"256 KiB to a relay 4 MiB ahead at 64 KiB/s, 3 s time-out", 256 * KiB, 64 * KiB, 3000},
	         4096 * KiB,
	         64 * 1024,
	         true}};
}

size_t largest_read()
{
	size_t n = 0;
	for (const row &r : read_rows())
		n = std::max(n, r.size);
	return n;
}

double seconds_between(clock_type::time_point a, clock_type::time_point b)
{
	return std::chrono::duration<double>(b - a).count();
}

// The calling thread's CPU time: the client's work, not the proxy's.
double thread_cpu_ms()
{
	struct rusage ru = {};
	getrusage(RUSAGE_THREAD, &ru);
	return (double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3) +
	       (double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3);
}

// One line of the measurement's table.
void report(peer_kind k, const std::string &what, double seconds, const std::string &result, double cpu_ms)
{
	printf("SLOWLINK | %s | %s | %.2f | %s | %.0f\n", peer_name(k), what.c_str(), seconds, result.c_str(), cpu_ms);
	fflush(stdout);
}

std::string result_of(bool ok, int err)
{
	return ok ? "ok" : std::string(strerrorname_np(err) != nullptr ? strerrorname_np(err) : "?");
}

// The peers, one of each kind per test program, seeded with the file the
// reads take and the directory the listings take.
smbc_peer &peer_of(peer_kind k)
{
	static std::map<peer_kind, std::unique_ptr<smbc_peer>> peers;
	std::unique_ptr<smbc_peer> &p = peers[k];
	if (!p) {
		p = std::make_unique<smbc_peer>(k);
		p->dir.write("src.bin", pattern(largest_read(), 21));
		EXPECT_EQ(mkdir(p->dir.file("many").c_str(), 0777), 0);
		for (size_t i = 0; i < listing_entries(); i++) {
			char name[16];
			snprintf(name, sizeof(name), "many/e%05zu", i);
			p->dir.write(name, std::string());
		}
		EXPECT_TRUE(p->start()) << peer_name(k);
	}
	return *p;
}

class SlowLink : public ::testing::TestWithParam<peer_kind> {
protected:
	void SetUp() override { ASSERT_NE(peer.port, 0); }
	std::unique_ptr<smbc_ctx> context(int timeout_ms) { return paced_ctx(peer.kind, timeout_ms); }
	std::string url(const pacing_proxy &proxy, const std::string &path)
	{
		return proxied_url(proxy.port, peer.share(), path);
	}

	// Reads r.size bytes of src.bin through a proxy at r.rate; when
	// stopping, the proxy goes silent half way through the read, and the
	// call must end at the time-out after that.
	void read_through(const row &r, bool stopping)
	{
		pacing_proxy::plan plan;
		plan.rate = r.rate;
		pacing_proxy proxy(peer.port, plan);
		ASSERT_NE(proxy.port, 0);
		auto ctx = context(r.timeout_ms);
		SMBCCTX *c = *ctx;
		SMBCFILE *f = smbc_getFunctionOpen(c)(c, url(proxy, "src.bin").c_str(), O_RDONLY, 0);
		ASSERT_NE(f, nullptr) << strerror(errno);
		if (stopping)
			proxy.stop_after(r.size / 2);
		std::vector<uint8_t> buf(r.size);
		double cpu0 = thread_cpu_ms();
		auto t0 = clock_type::now();
		errno = 0;
		ssize_t n = smbc_getFunctionRead(c)(c, f, buf.data(), buf.size());
		int err = errno;
		auto end = clock_type::now();
		double cpu = thread_cpu_ms() - cpu0;
		smbc_getFunctionClose(c)(c, f);
		if (stopping)
			check_stopped(proxy, r, end, n == -1, err, std::string("read ") + r.name, cpu);
		else {
			EXPECT_EQ(n, ssize_t(r.size)) << strerror(err) << " after " << seconds_between(t0, end) << " s";
			std::vector<uint8_t> want = pattern(largest_read(), 21);
			want.resize(r.size);
			EXPECT_TRUE(buf == want);
			report(peer.kind, std::string("read ") + r.name, seconds_between(t0, end),
			       result_of(n == ssize_t(r.size), err), cpu);
		}
	}

	// Lists "many" through a proxy at 8 KiB/s.
	void list_through(int timeout_ms, bool stopping)
	{
		pacing_proxy::plan plan;
		plan.rate = 8 * KiB;
		pacing_proxy proxy(peer.port, plan);
		ASSERT_NE(proxy.port, 0);
		auto ctx = context(timeout_ms);
		SMBCCTX *c = *ctx;
		// The connection first, so that the stop falls in the listing.
		struct stat st = {};
		ASSERT_EQ(smbc_getFunctionStat(c)(c, url(proxy, "src.bin").c_str(), &st), 0) << strerror(errno);
		if (stopping)
			proxy.stop_after(8 * KiB);
		std::string what = "list " + std::to_string(listing_entries()) + " entries at 8 KiB/s";
		double cpu0 = thread_cpu_ms();
		auto t0 = clock_type::now();
		errno = 0;
		SMBCFILE *dir = smbc_getFunctionOpendir(c)(c, url(proxy, "many").c_str());
		int err = errno;
		auto end = clock_type::now();
		double cpu = thread_cpu_ms() - cpu0;
		std::set<std::string> names;
		if (dir != nullptr) {
			while (struct smbc_dir_entry *e = smbc_getFunctionReaddir(c)(c, dir))
				names.insert(e->name);
			smbc_getFunctionClosedir(c)(c, dir);
		}
		row r = {"", 0, 8 * KiB, timeout_ms};
		if (stopping) {
			check_stopped(proxy, r, end, dir == nullptr, err, what, cpu);
			return;
		}
		ASSERT_NE(dir, nullptr) << strerror(err) << " after " << seconds_between(t0, end) << " s";
		names.erase(".");
		names.erase("..");
		EXPECT_EQ(names.size(), listing_entries());
		EXPECT_EQ(names.count("e00000"), 1u);
		report(peer.kind, what, seconds_between(t0, end), result_of(dir != nullptr, err), cpu);
	}

	void check_stopped(pacing_proxy &proxy, const row &r, clock_type::time_point end, bool failed, int err,
	                   const std::string &what, double cpu)
	{
		ASSERT_TRUE(proxy.stopped());
		double after = seconds_between(proxy.stop_time(), end);
		EXPECT_TRUE(failed);
		EXPECT_EQ(err, ETIMEDOUT) << strerror(err);
		EXPECT_NEAR(after, r.timeout_ms / 1000.0, 0.1 * r.timeout_ms / 1000.0);
		report(peer.kind, what + ", stopped half way (s after the stop)", after,
		       result_of(!failed, err), cpu);
	}

	// Writes each row through a proxy that reads at its pace; a row that
	// may time out may end with ETIMEDOUT, any other must succeed with the
	// bytes on the server.
	void write_through(const std::vector<write_row> &rows)
	{
		for (const write_row &w : rows) {
			const row &r = w.r;
			SCOPED_TRACE(r.name);
			std::vector<uint8_t> data = pattern(r.size, 22);
			pacing_proxy::plan plan;
			plan.rate = r.rate;
			plan.ahead = w.ahead;
			plan.rcvbuf = w.rcvbuf;
			pacing_proxy proxy(peer.port, plan);
			ASSERT_NE(proxy.port, 0);
			auto ctx = context(r.timeout_ms);
			SMBCCTX *c = *ctx;
			std::string name = unique_name("dst", peer.kind) + ".bin";
			SMBCFILE *f = smbc_getFunctionOpen(c)(c, url(proxy, name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
			ASSERT_NE(f, nullptr) << strerror(errno);
			double cpu0 = thread_cpu_ms();
			auto t0 = clock_type::now();
			errno = 0;
			ssize_t n = smbc_getFunctionWrite(c)(c, f, data.data(), data.size());
			int err = errno;
			double took = seconds_between(t0, clock_type::now());
			double cpu = thread_cpu_ms() - cpu0;
			bool ok = n == ssize_t(r.size);
			report(peer.kind, std::string("write ") + r.name, took, result_of(ok, err), cpu);
			if (!ok && w.may_time_out) {
				EXPECT_EQ(err, ETIMEDOUT) << strerror(err);
				smbc_getFunctionClose(c)(c, f);
				continue;
			}
			EXPECT_TRUE(ok) << strerror(err) << " after " << took << " s";
			EXPECT_EQ(smbc_getFunctionClose(c)(c, f), 0) << strerror(errno);
			// What the server holds, read back past the proxy.
			auto direct = context(default_timeout_ms);
			std::vector<uint8_t> got(r.size + 1);
			SMBCFILE *g = smbc_getFunctionOpen(*direct)(*direct, peer.url("/" + name).c_str(), O_RDONLY, 0);
			ASSERT_NE(g, nullptr) << strerror(errno);
			ssize_t m = smbc_getFunctionRead(*direct)(*direct, g, got.data(), got.size());
			smbc_getFunctionClose(*direct)(*direct, g);
			got.resize(m < 0 ? 0 : size_t(m));
			EXPECT_TRUE(got == data);
		}
	}

	smbc_peer &peer = peer_of(GetParam());
};

TEST_P(SlowLink, ReadsGoOnWhileTheirBytesCome)
{
	for (const row &r : read_rows()) {
		SCOPED_TRACE(r.name);
		read_through(r, false);
	}
}

TEST_P(SlowLink, ReadsStoppedHalfWayEndAtTheTimeOutAfterTheStop)
{
	for (const row &r : read_rows()) {
		SCOPED_TRACE(r.name);
		read_through(r, true);
	}
}

TEST_P(SlowLink, AListingGoesOnWhileItsBytesComeAndEndsAtTheTimeOutAfterAStop)
{
	for (bool stopping : {false, true}) {
		SCOPED_TRACE(stopping ? "stopped" : "answered");
		list_through(short_timeout_ms, stopping);
	}
}

// A reader that takes 8 KiB/s, at the default time-out. Its kernel
// reopens the window in steps of about 64 KiB, 8 s apart at that pace, so
// the write's bytes are acknowledged in steps, and a request that went out
// whole into its buffers shows nothing more until its reply.
TEST_P(SlowLink, AWriteToASlowReaderGoesOnAtTheDefaultTimeOut)
{
	write_through(write_rows(peer.kind));
}

INSTANTIATE_TEST_SUITE_P(Dialects, SlowLink,
                         ::testing::Values(peer_kind::impacket_nt1, peer_kind::impacket_smb2, peer_kind::ksmbd_311),
                         peer_param_name);

// The open's set-up query (the share's file-system attributes) meets a
// connection that is gone: the open fails with ECONNABORTED, at once. It
// used to say ETIMEDOUT, whatever had happened.
TEST(SetUpQuery, ADroppedConnectionFailsTheOpenWithECONNABORTED)
{
	for (peer_kind k : {peer_kind::impacket_nt1, peer_kind::impacket_smb2}) {
		SCOPED_TRACE(peer_name(k));
		smbc_peer &peer = peer_of(k);
		pacing_proxy::plan plan;
		plan.cut_at = [](const uint8_t *p, size_t n) {
			if (n >= 4 + 64 + 4 && p[4] == 0xFE) // GETINFO of a file-system class
				return (p[4 + 12] | p[4 + 13] << 8) == 0x10 && p[4 + 64 + 2] == 2;
			// TRANS2 QUERY_FS_INFORMATION: the first setup word
			return n >= 4 + 32 + 1 + 30 && p[4] == 0xFF && p[8] == 0x32 && korvi::smb::le16(p + 4 + 32 + 1 + 28) == 3;
		};
		pacing_proxy proxy(peer.port, plan);
		ASSERT_NE(proxy.port, 0);
		peer_ctx ctx(k);
		smbc_setTimeout(ctx, short_timeout_ms);
		std::string src = proxied_url(proxy.port, peer.share(), "src.bin");
		auto t0 = clock_type::now();
		errno = 0;
		SMBCFILE *f = smbc_getFunctionOpen(ctx)(ctx, src.c_str(), O_RDONLY, 0);
		int err = errno;
		double took = seconds_between(t0, clock_type::now());
		EXPECT_TRUE(proxy.cut()); // the query was asked
		EXPECT_EQ(f, nullptr);
		EXPECT_EQ(err, ECONNABORTED) << strerror(err);
		EXPECT_LT(took, short_timeout_ms / 1000.0 / 2);
		if (f != nullptr)
			smbc_getFunctionClose(ctx)(ctx, f);
	}
}

// A message that only starts like a sealed one (SMB2's transform header,
// SMB1's 0xFF 'E'), trickled in over seconds on a connection that seals
// nothing, is no reply: the read ends at the time-out. Such a message used
// to count as progress while it arrived and kept the read alive.
TEST(FakeSealedMessage, OnAPlainConnectionItEndsAReadAtTheTimeOut)
{
	const std::vector<uint8_t> transform = {0xFD, 'S', 'M', 'B'}, smb1_sealed = {0xFF, 'E', 0, 0};
	for (peer_kind k : {peer_kind::impacket_nt1, peer_kind::impacket_smb2}) {
		for (const std::vector<uint8_t> *magic : {&transform, &smb1_sealed}) {
			SCOPED_TRACE(std::string(peer_name(k)) + (magic == &transform ? " transform" : " 0xFF E"));
			smbc_peer &peer = peer_of(k);
			pacing_proxy::plan plan;
			plan.rate = 64 * KiB;
			// The reply to the read becomes a 256 KiB message that starts
			// with the magic: four seconds at the pace.
			plan.rewrite = [magic](std::vector<uint8_t> &f) {
				if (f.size() < 16 * KiB)
					return;
				std::vector<uint8_t> fake(4 + 256 * KiB, 0);
				fake[1] = uint8_t((256 * KiB) >> 16);
				std::copy(magic->begin(), magic->end(), fake.begin() + 4);
				f = fake;
			};
			pacing_proxy proxy(peer.port, plan);
			ASSERT_NE(proxy.port, 0);
			peer_ctx ctx(k);
			smbc_setTimeout(ctx, short_timeout_ms);
			std::string src = proxied_url(proxy.port, peer.share(), "src.bin");
			SMBCFILE *f = smbc_getFunctionOpen(ctx)(ctx, src.c_str(), O_RDONLY, 0);
			ASSERT_NE(f, nullptr) << strerror(errno);
			std::vector<uint8_t> buf(40 * KiB);
			auto t0 = clock_type::now();
			errno = 0;
			ssize_t n = smbc_getFunctionRead(ctx)(ctx, f, buf.data(), buf.size());
			int err = errno;
			double took = seconds_between(t0, clock_type::now());
			EXPECT_EQ(n, -1);
			EXPECT_EQ(err, ETIMEDOUT) << strerror(err);
			EXPECT_NEAR(took, short_timeout_ms / 1000.0, 0.1 * short_timeout_ms / 1000.0);
			smbc_getFunctionClose(ctx)(ctx, f);
		}
	}
}

} // namespace
