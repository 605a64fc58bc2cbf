// The synchronous transport against the stand-in daemon: who may serve as
// the daemon, the handshake and privileged socket, framing limits,
// reconnection, time limits, fork and threads.
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <korvi/nssgated.h>
#include <korvi/xgclient.h>

#include "support/standin.h"

using namespace xgc_test;
namespace detail = korvi::xgc::detail;

namespace {

// One row of the table below. The script edits the scenario before the daemon starts, prepare
// edits the file system once it runs; either may be null.
struct transport_case {
	const char *name;
	std::function<void(scenario &)> script;
	std::function<void(standin &)> prepare;
	int status;              // of one plain request on a fresh context
	bool reaches_daemon;     // the request itself was logged
	bool privileged;         // the connection ended up on the privileged socket
	// Only zero against non-zero is checked, by whether the data pointer is null.
	size_t extra;            // bytes of extra data in the answer
	bool open_after = false; // a failed exchange that keeps the connection
};

std::string long_dir(const std::string &root, size_t len)
{
	std::string d = root + "/";
	// Pads to exactly len characters: a root of 20 gives 21 with the slash, then 81 times p for
	// 102. The root and slash must be no longer than len, or the unsigned subtraction wraps.
	d += std::string(len - d.size(), 'p');
	return d;
}

TEST(XgcTransport, WhoMayAnswerAndHowAnswersAreFramed)
{
	ASSERT_EQ(geteuid(), 0u) << "the ownership checks need root";
	const transport_case cases[] = {
	        {"plain daemon", nullptr, nullptr, 1, true, true, 0},
	        {"directory owned by 65534", nullptr,
	         [](standin &s) { ASSERT_EQ(chown(s.sockdir().c_str(), 65534, 65534), 0); }, -1, false, false, 0},
	        {"group-writable directory", nullptr,
	         [](standin &s) { ASSERT_EQ(chmod(s.sockdir().c_str(), 0775), 0); }, -1, false, false, 0},
	        {"socket owned by 65534", nullptr,
	         [](standin &s) { ASSERT_EQ(lchown((s.sockdir() + "/pipe").c_str(), 65534, 65534), 0); }, -1, false,
	         false, 0},
	        {"pipe is a regular file", nullptr,
	         [](standin &s) {
		         std::string p = s.sockdir() + "/pipe";
		         // The socket must go first, since fopen cannot open a socket file. The daemon
		         // still listens, but the name no longer leads to it.
		         unlink(p.c_str());
		         FILE *f = fopen(p.c_str(), "w");
		         fclose(f);
	         },
	         -1, false, false, 0},
	        {"listener runs as 65534 on a root-owned socket", [](scenario &sc) { sc.listen_uid = 65534; }, nullptr,
	         -1, false, false, 0},
	        {"interface version 26", [](scenario &sc) { sc.version = 26; }, nullptr, -1, false, false, 0},
	        {"privileged directory refused", [](scenario &sc) { sc.priv = "no"; }, nullptr, 1, true, false, 0},
	        {"privileged directory without terminator",
	         [](scenario &sc) {
		         // The four characters go out without a zero byte, so they do not count as a
		         // directory, and the request stays on the ordinary socket.
		         sc.use_priv_dir_extra = true;
		         sc.priv_dir_extra = "/tmp";
	         },
	         nullptr, 1, true, false, 0},
	        {"privileged socket in a group-writable directory", nullptr,
	         [](standin &s) { ASSERT_EQ(chmod(s.privdir().c_str(), 0777), 0); }, 1, true, false, 0},
	        {"answer length 3495",
	         [](scenario &sc) {
		         answer a;
		         // One byte short of the 3496-byte record of the next row. The exchange fails, yet
		         // this row alone expects the connection to stay open.
		         a.length = 3495;
		         sc.on(NSSGATE_CMD_PING, a);
	         },
	         nullptr, -1, true, true, 0, true},
	        {"answer length 3496", nullptr, nullptr, 1, true, true, 0},
	        {"answer length 3497", [](scenario &sc) { sc.on(NSSGATE_CMD_PING, answer().with_extra("z")); }, nullptr,
	         1, true, true, 1},
	        {"answer length above the block limit",
	         [](scenario &sc) {
		         answer a;
		         // A 3496-byte record plus 33554432 bytes of extra data, and one more: 33557929.
		         a.length = 3496L + 33554432L + 1;
		         sc.on(NSSGATE_CMD_PING, a);
	         },
	         nullptr, -1, true, true, 0},
	        {"daemon refuses the command", [](scenario &sc) { sc.on(NSSGATE_CMD_PING, answer().fail()); }, nullptr,
	         0, true, true, 0},
	        {"daemon hangs up instead of answering",
	         [](scenario &sc) {
		         answer a;
		         // The request is logged once even so: the count checked below shows that it is
		         // not sent again.
		         a.action = "close";
		         sc.on(NSSGATE_CMD_PING, a);
	         },
	         nullptr, -1, true, false, 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		scenario sc;
		if (c.script)
			c.script(sc);
		standin s(sc);
		ASSERT_TRUE(s.ok());
		// Runs after the daemon has made its socket and before the new context connects, so the
		// client meets the changed owner, mode or file type.
		if (c.prepare)
			c.prepare(s);
		struct nssgated_context *ctx = nssgated_ctx_create();
		struct nssgated_response resp = {};
		errno = 0;
		int st = nssgated_request_response(ctx, NSSGATE_CMD_PING, nullptr, &resp);
		EXPECT_EQ(st, c.status);
		if (st == -1) {
			EXPECT_EQ(errno, ENOENT);
		}
		EXPECT_EQ(s.of(NSSGATE_CMD_PING).size(), c.reaches_daemon ? 1u : 0u);
		// The privileged column is compared only where a connection remains; in the failed rows
		// that close the socket its value has no effect.
		if ((st == -1 && !c.open_after) || !c.reaches_daemon)
			EXPECT_EQ(detail::context_fd(ctx), -1) << "a failed exchange leaves no socket open";
		else
			EXPECT_EQ(detail::context_privileged(ctx), c.privileged);
		if (c.extra == 0)
			EXPECT_EQ(resp.extra_data.data, nullptr);
		else
			ASSERT_NE(resp.extra_data.data, nullptr);
		nssgated_free_response(&resp);
		EXPECT_EQ(resp.extra_data.data, nullptr);
		nssgated_ctx_free(ctx);
	}
}

TEST(XgcTransport, HandshakeRequestsAreNestedAndTheRecordIsFilledIn)
{
	standin s{scenario{}};
	ASSERT_TRUE(s.ok());
	struct nssgated_request req = {};
	req.flags = 0x1234;
	ASSERT_EQ(nssgated_request_response(nullptr, NSSGATE_CMD_PING, &req, nullptr), 1);
	auto all = s.requests(true);
	ASSERT_EQ(all.size(), 3u);
	EXPECT_EQ(all[0].cmd, 0u);
	EXPECT_EQ(all[1].cmd, 47u);
	for (int i = 0; i < 2; i++) {
		EXPECT_EQ(all[i].sock, "main");
		EXPECT_EQ(all[i].transport_flags, 0x800u);
	}
	EXPECT_EQ(all[2].sock, "priv") << "no second handshake on the privileged socket";
	EXPECT_EQ(all[2].cmd, static_cast<uint32_t>(NSSGATE_CMD_PING));
	EXPECT_EQ(all[2].length, 2096u);
	EXPECT_EQ(all[2].pid, static_cast<uint32_t>(getpid()));
	EXPECT_EQ(all[2].flags, 0x1234u);
	// The caller left the length at 0; the library writes the record size into the caller's own
	// structure.
	EXPECT_EQ(req.length, 2096u);
}

TEST(XgcTransport, NoDaemonFailsAtOnce)
{
	korvi::test::temp_dir d("xgc-none");
	detail::set_socket_dir(d.path().c_str());
	// Drops a default connection left by an earlier test, which could otherwise answer.
	detail::reset_default_connection();
	auto t0 = std::chrono::steady_clock::now();
	errno = 0;
	EXPECT_EQ(nssgated_request_response(nullptr, NSSGATE_CMD_PING, nullptr, nullptr), -1);
	EXPECT_EQ(errno, ENOENT);
	EXPECT_EQ(xgcPing(), XGC_ERR_NSSGATE_NOT_AVAILABLE);
	// A socket nobody listens on: ECONNREFUSED is not retried.
	{
		scenario sc;
		standin s(sc);
		ASSERT_TRUE(s.ok());
		// SIGKILL gives the daemon no chance to unlink its socket, so the file stays with no
		// listener behind it.
		s.stop();
		EXPECT_EQ(xgcPing(), XGC_ERR_NSSGATE_NOT_AVAILABLE);
	}
	// Covers the start of the Python daemon as well, and is below a single wait of 5000 ms, the
	// value the other tests restore.
	EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
	detail::set_socket_dir(nullptr);
}

TEST(XgcTransport, SwitchedOffByTheEnvironment)
{
	standin s{scenario{}};
	ASSERT_TRUE(s.ok());
	setenv("_NO_NSSGATED", "1", 1);
	// Switched off gives 0, not -1, which xgcPing turns into a domain-not-found error rather than
	// not-available.
	EXPECT_EQ(nssgated_request_response(nullptr, NSSGATE_CMD_PING, nullptr, nullptr), 0);
	EXPECT_EQ(xgcPing(), XGC_ERR_DOMAIN_NOT_FOUND);
	EXPECT_TRUE(s.requests(true).empty()) << "no socket activity";
	// The value counts, not the presence of the variable: 0 leaves the transport on.
	setenv("_NO_NSSGATED", "0", 1);
	EXPECT_EQ(xgcPing(), XGC_ERR_SUCCESS);
	unsetenv("_NO_NSSGATED");
}

TEST(XgcTransport, RefusedPrivilegeKeepsTheOrdinaryConnection)
{
	scenario sc;
	sc.priv = "no";
	standin s(sc);
	ASSERT_TRUE(s.ok());
	xgcContext *ctx = xgcCtxCreate();
	EXPECT_EQ(xgcCtxPing(ctx), XGC_ERR_SUCCESS);
	uid_t uid = 0;
	// Allocating a uid needs the privileged socket. The call fails without the request going out
	// on the ordinary one.
	EXPECT_EQ(xgcCtxAllocateUid(ctx, &uid), XGC_ERR_NSSGATE_NOT_AVAILABLE);
	EXPECT_EQ(xgcCtxPing(ctx), XGC_ERR_SUCCESS);
	auto pings = s.of(NSSGATE_CMD_PING);
	ASSERT_EQ(pings.size(), 2u);
	// The privileged attempt reconnects once (a new handshake); the
	// ordinary request after it uses the connection that stayed open.
	EXPECT_EQ(s.of(NSSGATE_CMD_ALLOCATE_UID).size(), 0u);
	// One handshake for the first ping and one for the privileged attempt's reconnection; a third
	// would mean the last ping had reconnected too.
	EXPECT_EQ(s.of(0).size(), 2u);
	EXPECT_EQ(pings[1].conn, s.of(0).back().conn);
	xgcCtxFree(ctx);
}

TEST(XgcTransport, PrivilegedPathLengths)
{
	// With /pipe and a zero byte, 102 characters make 102 + 5 + 1 = 108, the size of sun_path on
	// Linux; 103 make 109 and do not fit.
	for (size_t len : {102u, 103u}) {
		SCOPED_TRACE(len);
		korvi::test::temp_dir holder("xgc-long");
		// The directory must sit in a root-owned, non-writable parent
		// chain only as far as the client checks: the directory itself.
		std::string dir = long_dir(holder.path(), len);
		ASSERT_EQ(dir.size(), len);
		ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
		scenario sc;
		sc.priv = dir;
		standin s(sc, dir);
		ASSERT_TRUE(s.ok());
		struct nssgated_context *ctx = nssgated_ctx_create();
		EXPECT_EQ(nssgated_request_response(ctx, NSSGATE_CMD_PING, nullptr, nullptr), 1);
		EXPECT_EQ(detail::context_privileged(ctx), len == 102);
		// At 103 the ordinary request above still succeeds, but one that insists on the privileged
		// socket has nowhere to go.
		EXPECT_EQ(nssgated_priv_request_response(ctx, NSSGATE_CMD_PING, nullptr, nullptr), len == 102 ? 1 : -1);
		nssgated_ctx_free(ctx);
	}
}

TEST(XgcTransport, HangUpBetweenRequestsReconnects)
{
	scenario sc;
	answer bye;
	bye.action = "close_after";
	sc.on(NSSGATE_CMD_PING, bye).on(NSSGATE_CMD_PING, answer());
	standin s(sc);
	ASSERT_TRUE(s.ok());
	struct nssgated_context *ctx = nssgated_ctx_create();
	ASSERT_EQ(nssgated_request_response(ctx, NSSGATE_CMD_PING, nullptr, nullptr), 1);
	// the hang-up has reached our end before the next request
	struct pollfd pfd = {detail::context_fd(ctx), POLLRDHUP, 0};
	// poll ignores a negative descriptor and would sit out its whole timeout.
	ASSERT_GE(pfd.fd, 0);
	// Without this wait the second request could be written before the hang-up arrives, a
	// different case from the one under test.
	ASSERT_EQ(poll(&pfd, 1, 60000), 1);
	ASSERT_EQ(nssgated_request_response(ctx, NSSGATE_CMD_PING, nullptr, nullptr), 1);
	auto pings = s.of(NSSGATE_CMD_PING);
	ASSERT_EQ(pings.size(), 2u);
	EXPECT_NE(pings[0].conn, pings[1].conn);
	EXPECT_EQ(s.of(0).size(), 2u) << "a fresh handshake on the new connection";
	nssgated_ctx_free(ctx);
}

TEST(XgcTransport, SilentDaemonGivesUpAfterSixtyOneWaits)
{
	scenario sc;
	answer quiet;
	quiet.action = "silent";
	sc.on(NSSGATE_CMD_PING, quiet);
	standin s(sc);
	ASSERT_TRUE(s.ok());
	// Shortens each wait so that 61 of them take 305 ms.
	detail::set_wait_ms(5);
	struct nssgated_context *ctx = nssgated_ctx_create();
	auto t0 = std::chrono::steady_clock::now();
	EXPECT_EQ(nssgated_request_response(ctx, NSSGATE_CMD_PING, nullptr, nullptr), -1);
	auto took = std::chrono::steady_clock::now() - t0;
	// The wait is a process-wide setting, so it is put back before the checks, whatever they find.
	detail::set_wait_ms(5000);
	EXPECT_GE(took, std::chrono::milliseconds(61 * 5));
	EXPECT_LT(took, std::chrono::seconds(3)); // room for a loaded host
	EXPECT_EQ(detail::context_fd(ctx), -1);
	nssgated_ctx_free(ctx);
}

// A daemon that trickles its answer, a byte well within every wait: the
// exchange ends at the same deadline as with a silent daemon, whether the
// record or the extra data after it trickles.
TEST(XgcTransport, TricklingDaemonGivesUpAtTheSilentDeadline)
{
	constexpr int kWaitMs = 20;
	struct Case {
		const char *what;
		int from; // bytes sent at once
	} cases[] = {
	        {"the record trickles", 0},
	        {"the extra data trickles", NSSGATE_RESPONSE_SIZE},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		scenario sc;
		answer slow;
		slow.with_extra(std::string(2000, 'x'));
		// A byte every 10 ms satisfies each 20 ms wait, so only an overall deadline can end the
		// exchange: 61 * 20 = 1220 ms. Left alone, the 2000 extra bytes would take 20 s.
		slow.trickle_ms = kWaitMs / 2;
		slow.trickle_from = c.from;
		sc.on(NSSGATE_CMD_PING, slow);
		standin s(sc);
		ASSERT_TRUE(s.ok());
		detail::set_wait_ms(kWaitMs);
		struct nssgated_context *ctx = nssgated_ctx_create();
		auto t0 = std::chrono::steady_clock::now();
		EXPECT_EQ(nssgated_request_response(ctx, NSSGATE_CMD_PING, nullptr, nullptr), -1);
		auto took = std::chrono::steady_clock::now() - t0;
		detail::set_wait_ms(5000);
		EXPECT_GE(took, std::chrono::milliseconds(61 * kWaitMs));
		EXPECT_LT(took, std::chrono::milliseconds(61 * kWaitMs + 1500));
		EXPECT_EQ(detail::context_fd(ctx), -1);
		nssgated_ctx_free(ctx);
	}
}

TEST(XgcTransport, DaemonThatStopsReadingBoundsTheWrite)
{
	scenario sc;
	sc.stall_priv = true;
	standin s(sc);
	ASSERT_TRUE(s.ok());
	detail::set_wait_ms(5);
	// A PAC larger than any socket buffer: the write must wait, and give up.
	std::vector<uint8_t> pac(8u << 20, 0x5a);
	// The parameters point at pac, which has to stay alive for both authentication calls below.
	xgcAuthUserParams p = {};
	p.level = XGC_AUTH_USER_LEVEL_PAC;
	p.password.pac.data = pac.data();
	p.password.pac.length = pac.size();
	auto t0 = std::chrono::steady_clock::now();
	EXPECT_EQ(xgcAuthenticateUserEx(&p, nullptr, nullptr), XGC_ERR_NSSGATE_NOT_AVAILABLE);
	auto took = std::chrono::steady_clock::now() - t0;
	detail::set_wait_ms(5000);
	EXPECT_GE(took, std::chrono::milliseconds(61 * 5));
	EXPECT_LT(took, std::chrono::seconds(3));
	// The daemon going away mid-write fails the call; no SIGPIPE ends us.
	scenario quiet;
	answer gone;
	gone.action = "close_early";
	quiet.on(NSSGATE_CMD_AUTH_RESPONSE, gone);
	standin t(quiet);
	ASSERT_TRUE(t.ok());
	EXPECT_EQ(xgcAuthenticateUserEx(&p, nullptr, nullptr), XGC_ERR_NSSGATE_NOT_AVAILABLE);
	EXPECT_EQ(xgcPing(), XGC_ERR_SUCCESS) << "the next request reconnects";
}

// A request with 4 GiB - 1 bytes of extra data (a sparse mapping: no memory
// until read, and reading it takes none) goes out whole and is reported
// so; the next request on the connection reads its own answer, not this
// one's.
TEST(XgcTransport, FourGiBOfExtraDataAndTheAnswerAfterIt)
{
	const size_t len = 0xFFFFFFFFu;
	void *zeros = mmap(nullptr, len, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
	ASSERT_NE(zeros, MAP_FAILED);
	scenario sc;
	// Distinct texts, so a leftover first answer could not pass for the second.
	sc.on(NSSGATE_CMD_PING, answer().with_extra("first"));
	sc.on(NSSGATE_CMD_PING, answer().with_extra("second"));
	standin s(sc);
	ASSERT_TRUE(s.ok());
	struct nssgated_context *ctx = nssgated_ctx_create();
	struct nssgated_request req = {};
	// The largest value the 32-bit length can hold; adding the record size to it in 32 bits would
	// wrap.
	req.extra_len = static_cast<uint32_t>(len);
	req.extra_data.data = static_cast<char *>(zeros);
	struct nssgated_response resp = {};
	EXPECT_EQ(nssgated_request_response(ctx, NSSGATE_CMD_PING, &req, &resp), 1);
	EXPECT_STREQ(static_cast<const char *>(resp.extra_data.data), "first");
	nssgated_free_response(&resp);
	munmap(zeros, len);
	EXPECT_EQ(nssgated_request_response(ctx, NSSGATE_CMD_PING, nullptr, &resp), 1);
	EXPECT_STREQ(static_cast<const char *>(resp.extra_data.data), "second");
	nssgated_free_response(&resp);
	nssgated_ctx_free(ctx);
}

TEST(XgcTransport, ParentAndChildUseTheirOwnConnections)
{
	standin s{scenario{}};
	ASSERT_TRUE(s.ok());
	// Opens the connection before the fork, so the child inherits an open socket that it must not
	// use.
	ASSERT_EQ(xgcPing(), XGC_ERR_SUCCESS);
	pid_t child = fork();
	// The exit status carries the child's result, and _exit keeps the child from returning through
	// the destructor that kills the daemon.
	if (child == 0)
		_exit(xgcPing() == XGC_ERR_SUCCESS ? 0 : 1);
	int status = 0;
	ASSERT_EQ(waitpid(child, &status, 0), child);
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	ASSERT_EQ(xgcPing(), XGC_ERR_SUCCESS);
	auto pings = s.of(NSSGATE_CMD_PING);
	ASSERT_EQ(pings.size(), 3u);
	EXPECT_EQ(pings[1].pid, static_cast<uint32_t>(child));
	EXPECT_NE(pings[1].conn, pings[0].conn);
	EXPECT_EQ(pings[2].conn, pings[0].conn) << "the parent keeps its connection";
}

TEST(XgcTransport, ThreadsOnTheDefaultContextGetTheirOwnAnswers)
{
	scenario sc;
	answer echo;
	echo.rid_from_sid = true;
	echo.delay_ms = 1;
	// This one scripted answer serves all 80 lookups; the 1 ms delay gives the threads time to
	// overlap, and the uid comes from the SID's last number.
	sc.on(NSSGATE_CMD_SID_TO_UID, echo);
	standin s(sc);
	ASSERT_TRUE(s.ok());
	std::atomic<int> wrong{0};
	auto worker = [&](uint32_t base) {
		for (uint32_t i = 0; i < 40; i++) {
			xgcDomainSid sid = {};
			ASSERT_EQ(xgcStringToSid(("S-1-5-21-" + std::to_string(base + i)).c_str(), &sid),
			          XGC_ERR_SUCCESS);
			uid_t uid = 0;
			// The ranges 1000 to 1039 and 5000 to 5039 do not meet, so an answer meant for the
			// other thread always shows as wrong.
			if (xgcSidToUid(&sid, &uid) != XGC_ERR_SUCCESS || uid != base + i)
				wrong++;
		}
	};
	std::thread a(worker, 1000), b(worker, 5000);
	a.join();
	b.join();
	EXPECT_EQ(wrong.load(), 0);
}

} // namespace
