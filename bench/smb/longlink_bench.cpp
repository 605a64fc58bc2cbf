// Throughput over a long link: impacket's server (SMB 2.0.2, 64 KiB
// requests) in a network namespace behind the delay relay, our client in
// another, at round trips of 0, 10 and 50 ms (tests/common/delayed_path.h;
// the relay's round trip changes between samples, the namespaces and the
// server stay). Each sample is one pass over a file on a new connection.
// Against go-smb2 a pass is timed from the first CREATE to the last CLOSE,
// as go-smb2-bench times it; against 0 ms and one TCP stream, the
// cli_pull or cli_push call alone, on a connection and a file opened
// before, as the stream is timed from its request on a connection made
// before (both start with a new connection's slow start).
//   longlink/D ms cli_pull, cli_push (16 MiB window, 64 MiB a pass unless
//     KORVI_LONGLINK_MIB says otherwise), D = 10
//     and 50: at least 0.8x of the same call at 0 ms, or of one TCP stream
//     on the D ms path in the same direction where that is lower (the
//     lower one, measured once when the case starts, is the baseline)
//   longlink/D ms cli_pull, cli_push, smbc_read and smbc_write of 1 and
//     8 MiB calls (8 MiB a pass) against go-smb2 with the same call size,
//     D = 0, 10 and 50: reported
//   longlink/D ms one TCP stream, each way, against cli_pull and cli_push:
//     reported
// Before timing, each side reads what the other wrote (go-smb2's SHA-256 of
// our file, our bytes of its file) and our reads check every byte once;
// timed reads check each reply's first and last words.
// After the table: the largest receive window the client advertised in one
// cli_pull pass at each round trip, from a capture of its device (tshark).
// Needs root (network namespaces); without them the cases say so and fail.

#include "bench/common/pair.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <korvi/cli_file.h>
#include <korvi/crypto.h>
#include <korvi/libsmb.h>
#include <korvi/param.h>
#include <korvi/param_kx3.h>
#include <korvi/smbc.h>
#include <korvi/status.h>

#include "smb/internal.h"
#include "bench/smb/smb_bench_util.h"
#include "tests/common/delayed_path.h"

namespace {

using korvi::bench::pair_case;
using korvi::bench::self_timed;
using korvi::test::delayed_path;
using namespace korvi::smb_bench;

constexpr size_t mib = size_t(1) << 20;
// KORVI_LONGLINK_MIB sets it (at least 8).
size_t pipelined_bytes = 64 * mib;
constexpr size_t call_bytes = 8 * mib;

std::string shell_quote(const std::string &s)
{
	std::string q = "'";
	for (char c : s)
		q += c == '\'' ? std::string("'\\''") : std::string(1, c);
	return q + "'";
}

std::string join(const std::vector<std::string> &argv)
{
	std::string s;
	for (const auto &a : argv)
		s += (s.empty() ? "" : " ") + shell_quote(a);
	return s;
}

// go-smb2-bench's content.
const std::vector<uint8_t> &content()
{
	static const std::vector<uint8_t> c = go_content(pipelined_bytes);
	return c;
}

// The path, the server behind it and its share, made when a case first
// needs them; the benchmark runs on one thread, which alone touches them.
struct link_env {
	std::string error;
	std::unique_ptr<delayed_path> path;
	std::string share;
	pid_t server = -1, sink = -1;
	int port = 0, sink_port = 0;
	unsigned rtt = 0;
	std::string go;

	~link_env()
	{
		for (pid_t p : {server, sink})
			if (p > 0) {
				kill(p, SIGTERM);
				waitpid(p, nullptr, 0);
			}
		path.reset();
		if (!share.empty())
			run_status("rm -rf " + shell_quote(share));
	}

	bool at(unsigned ms)
	{
		if (ms == rtt)
			return true;
		if (!path->set_rtt(ms))
			return false;
		rtt = ms;
		return true;
	}
};

// In a forked child: becomes argv, or exits 127.
[[noreturn]] void exec_argv(const std::vector<std::string> &argv)
{
	std::vector<char *> args;
	for (const auto &a : argv)
		args.push_back(const_cast<char *>(a.c_str()));
	args.push_back(nullptr);
	execv(args[0], args.data());
	_exit(127);
}

// Starts argv and reads its "PORT=n" line.
pid_t spawn_port(const std::vector<std::string> &argv, const std::vector<std::string> &env, int *port)
{
	int fds[2];
	if (pipe(fds) != 0)
		return -1;
	pid_t pid = fork();
	if (pid == 0) {
		// a server outlives no benchmark that is killed
		prctl(PR_SET_PDEATHSIG, SIGTERM);
		dup2(fds[1], 1);
		close(fds[0]);
		close(fds[1]);
		for (const auto &e : env)
			putenv(const_cast<char *>(e.c_str()));
		exec_argv(argv);
	}
	close(fds[1]);
	FILE *out = fdopen(fds[0], "r");
	char line[128] = {};
	bool got = out != nullptr && fgets(line, sizeof(line), out) != nullptr;
	if (out != nullptr)
		fclose(out);
	if (!got || sscanf(line, "PORT=%d", port) != 1) {
		if (pid > 0) {
			kill(pid, SIGTERM);
			waitpid(pid, nullptr, 0);
		}
		return -1;
	}
	return pid;
}

// One TCP stream's far end: for each connection, a line "send N" is
// answered with N bytes, "recv N" takes N bytes and answers "done".
const char *stream_server = R"(
import os, socket, sys
s = socket.socket(); s.bind((sys.argv[1], 0)); s.listen(4)
print("PORT=%d" % s.getsockname()[1], flush=True)
block = b"\x5a" * (1 << 20)
while True:
    c, _ = s.accept()
    f = c.makefile("rb")
    op, n = f.readline().split()
    n = int(n)
    if op == b"send":
        while n > 0:
            k = c.send(block[:min(n, len(block))]); n -= k
    else:
        # through the reader that took the line: it may hold data already
        while n > 0:
            d = f.read1(min(n, 1 << 20))
            if not d: break
            n -= len(d)
        c.sendall(b"done\n")
    c.close()
)";

bool env_made = false;

link_env &env()
{
	static link_env e;
	if (env_made)
		return e;
	env_made = true;
	e.path = std::make_unique<delayed_path>(KORVI_DELAY_RELAY, 0);
	if (!e.path->ok()) {
		e.error = "no delayed path: " + e.path->error();
		return e;
	}
	char dir[] = "/tmp/korvi-longlink-XXXXXX";
	if (mkdtemp(dir) == nullptr) {
		e.error = "no share directory";
		return e;
	}
	e.share = dir;
	{
		std::ofstream f(e.share + "/read.bin", std::ios::binary);
		f.write(reinterpret_cast<const char *>(content().data()), std::streamsize(content().size()));
	}
	e.server =
	        spawn_port(e.path->server_argv({"/usr/bin/python3",
	                                        std::string(KORVI_BENCH_SOURCE_DIR) + "/tests/smb/impacket_server.py",
	                                        e.share, "smb2"}),
	                   {std::string("IMPACKET_LISTEN=") + delayed_path::server_addr}, &e.port);
	e.sink = spawn_port(e.path->server_argv({"/usr/bin/python3", "-c", stream_server, delayed_path::server_addr}),
	                    {}, &e.sink_port);
	if (e.server < 0 || e.sink < 0) {
		e.error = "impacket or the stream server did not start behind the path";
		return e;
	}
	std::string dirs[] = {std::string(KORVI_BENCH_SOURCE_DIR) + "/../shared/peers",
	                      std::string(KORVI_BENCH_SOURCE_DIR) + "/../../shared/peers"};
	if (const char *p = getenv("KORVI_PEERS_DIR"))
		dirs[0] = p;
	for (const auto &d : dirs)
		if (access((d + "/go-smb2-bench/build").c_str(), X_OK) == 0) {
			e.go = run_status(d + "/go-smb2-bench/build 2>/dev/null").out;
			while (!e.go.empty() && e.go.back() == '\n')
				e.go.pop_back();
			break;
		}
	static bool loaded = [] {
		char conf[] = "/tmp/korvi-longlink-conf-XXXXXX";
		int fd = mkstemp(conf);
		if (fd < 0)
			return false;
		close(fd);
		bool ok = lp_load_client(conf);
		unlink(conf);
		return ok;
	}();
	if (!loaded)
		e.error = "no client configuration";
	if (!lp_set_cmdline("client min protocol", "SMB2_02") || !lp_set_cmdline("client max protocol", "SMB2_02"))
		e.error = "the protocol range does not set";
	return e;
}

double now_s()
{
	return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

enum class op {
	pull,
	push,
	smbc_read,
	smbc_write
};

const char *op_name(op o)
{
	switch (o) {
	case op::pull:
		return "cli_pull";
	case op::push:
		return "cli_push";
	case op::smbc_read:
		return "smbc_read";
	default:
		return "smbc_write";
	}
}

bool is_read(op o)
{
	return o == op::pull || o == op::smbc_read;
}

struct pull_sink {
	size_t off = 0;
	bool all = false, ok = true;
};

NTSTATUS check_sink(const uint8_t *buf, size_t n, void *priv)
{
	auto *s = static_cast<pull_sink *>(priv);
	const uint8_t *want = content().data() + s->off;
	if (s->off + n > content().size())
		s->ok = false;
	else if (s->all ? memcmp(buf, want, n) != 0
	                : (n >= 8 && (memcmp(buf, want, 8) != 0 || memcmp(buf + n - 8, want + n - 8, 8) != 0)))
		s->ok = false;
	s->off += n;
	return NT_STATUS_OK;
}

struct push_src {
	size_t pos = 0, n = 0;
};

size_t from_content(uint8_t *buf, size_t n, void *priv)
{
	auto *s = static_cast<push_src *>(priv);
	size_t take = std::min(n, s->n - s->pos);
	memcpy(buf, content().data() + s->pos, take);
	s->pos += take;
	return take;
}

// One pass of ours: seconds from the CREATE to the CLOSE, or -1 with why.
struct pass {
	double seconds = -1;
	std::string wrong;
};

// whole: timed from the CREATE to the CLOSE, as go-smb2-bench times; else
// the cli_pull or cli_push call alone, on a file opened before, as a TCP
// stream is timed on a connection made before.
pass cli_pass(op o, size_t n, bool all, bool whole)
{
	link_env &e = env();
	pass p;
	cli_state *cli = nullptr;
	NTSTATUS st = e.path->in_client([&] {
		return cli_full_connection(&cli, "KORVI", delayed_path::server_addr, nullptr, e.port, "SHARE", "?????",
		                           "tester", "", "secret123", 0, SMB_SIGNING_DEFAULT);
	});
	if (!NT_STATUS_IS_OK(st)) {
		p.wrong = std::string("connecting: ") + nt_errstr(st);
		return p;
	}
	const bool reading = o == op::pull;
	double t0 = now_s();
	uint16_t fnum = 0;
	st = cli_ntcreate(cli, reading ? "read.bin" : "written.bin", 0, reading ? 0x00120089 : 0x0012019F, 0x80, 7,
	                  reading ? 1 : 5, 0x40, 0, &fnum, nullptr);
	double t1 = 0;
	if (NT_STATUS_IS_OK(st)) {
		if (!whole)
			t0 = now_s();
		if (reading) {
			pull_sink s;
			s.all = all;
			uint64_t got = 0;
			st = cli_pull(cli, fnum, 0, n, 0, check_sink, &s, &got);
			if (NT_STATUS_IS_OK(st) && (got != n || !s.ok))
				p.wrong = "cli_pull gave other bytes";
		} else {
			push_src s;
			s.n = n;
			st = cli_push(cli, fnum, 0, 0, 0, from_content, &s);
		}
		t1 = now_s();
		NTSTATUS cst = cli_close(cli, fnum);
		if (NT_STATUS_IS_OK(st))
			st = cst;
	}
	if (whole)
		t1 = now_s();
	cli_shutdown(cli);
	if (!NT_STATUS_IS_OK(st))
		p.wrong = std::string(op_name(o)) + ": " + nt_errstr(st);
	else if (p.wrong.empty())
		p.seconds = t1 - t0;
	return p;
}

void fill_auth(const char *, const char *, char *wg, int wglen, char *un, int unlen, char *pw, int pwlen)
{
	snprintf(wg, size_t(wglen), "WORKGROUP");
	snprintf(un, size_t(unlen), "tester");
	snprintf(pw, size_t(pwlen), "secret123");
}

pass smbc_pass(op o, size_t call, size_t n, bool all)
{
	link_env &e = env();
	pass p;
	SMBCCTX *ctx = smbc_new_context();
	if (ctx == nullptr) {
		p.wrong = "no context";
		return p;
	}
	smbc_setFunctionAuthData(ctx, fill_auth);
	smbc_setTimeout(ctx, 60000);
	if (smbc_init_context(ctx) != ctx) {
		smbc_free_context(ctx, 1);
		p.wrong = "no context";
		return p;
	}
	SMBCCTX *old = smbc_set_context(ctx);
	const bool reading = o == op::smbc_read;
	const std::string url = std::string("smb://") + delayed_path::server_addr + ":" + std::to_string(e.port) +
	                        "/SHARE/" + (reading ? "read.bin" : "written.bin");
	std::vector<uint8_t> buf(reading ? call : 0);
	e.path->in_client([&] {
		// The first open connects and logs on: outside the timing, as for
		// the other sides.
		int fd = smbc_open(url.c_str(), reading ? O_RDONLY : O_WRONLY | O_CREAT | O_TRUNC, 0644);
		if (fd < 0) {
			p.wrong = std::string("smbc_open: ") + strerror(errno);
			return;
		}
		smbc_close(fd);
		double t0 = now_s();
		fd = smbc_open(url.c_str(), reading ? O_RDONLY : O_WRONLY | O_CREAT | O_TRUNC, 0644);
		for (size_t off = 0; fd >= 0 && off < n; off += call) {
			size_t len = std::min(call, n - off);
			ssize_t k =
			        reading ? smbc_read(fd, buf.data(), len) : smbc_write(fd, content().data() + off, len);
			if (k != ssize_t(len)) {
				p.wrong = std::string(op_name(o)) + " returned " + std::to_string(k);
				break;
			}
			const uint8_t *want = content().data() + off;
			if (reading && (all ? memcmp(buf.data(), want, len) != 0
			                    : (memcmp(buf.data(), want, 8) != 0 ||
			                       memcmp(buf.data() + len - 8, want + len - 8, 8) != 0)))
				p.wrong = "smbc_read gave other bytes";
		}
		if (fd < 0 || smbc_close(fd) != 0)
			p.wrong = std::string("smbc_open or smbc_close: ") + strerror(errno);
		if (p.wrong.empty())
			p.seconds = now_s() - t0;
	});
	smbc_set_context(old);
	smbc_free_context(ctx, 1);
	return p;
}

pass ours_pass(op o, size_t call, size_t n, bool all, bool whole = true)
{
	return o == op::pull || o == op::push ? cli_pass(o, n, all, whole) : smbc_pass(o, call, n, all);
}

// Runs go-smb2-bench until it prints its figures (or ends): against
// impacket its log-off waits for an answer that never comes, after the
// timed part and the figures.
ran go_run(const std::vector<std::string> &argv)
{
	ran r;
	int fds[2];
	if (pipe(fds) != 0)
		return r;
	pid_t pid = fork();
	if (pid == 0) {
		prctl(PR_SET_PDEATHSIG, SIGKILL);
		dup2(fds[1], 1);
		dup2(fds[1], 2);
		close(fds[0]);
		close(fds[1]);
		exec_argv(argv);
	}
	close(fds[1]);
	FILE *out = fdopen(fds[0], "r");
	char line[1024];
	while (out != nullptr && fgets(line, sizeof(line), out) != nullptr) {
		r.out += line;
		if (strncmp(line, "op=", 3) == 0)
			break;
	}
	if (pid > 0) {
		kill(pid, SIGKILL);
		waitpid(pid, nullptr, 0);
	}
	if (out != nullptr)
		fclose(out);
	else
		close(fds[0]);
	return r;
}

// go-smb2 over the path, with reads and writes of call bytes.
pass go_pass(op o, size_t call, size_t n, bool hash, std::string *sha)
{
	link_env &e = env();
	pass p;
	if (e.go.empty()) {
		p.wrong = "go-smb2-bench did not build";
		return p;
	}
	const bool reading = is_read(o);
	std::vector<std::string> args = {e.go,
	                                 "--host",
	                                 delayed_path::server_addr,
	                                 "--port",
	                                 std::to_string(e.port),
	                                 "--user",
	                                 "tester",
	                                 "--pass",
	                                 "secret123",
	                                 "--share",
	                                 "SHARE",
	                                 "--op",
	                                 reading ? "read" : "write",
	                                 "--file",
	                                 reading ? "read.bin" : "go_written.bin",
	                                 "--size",
	                                 std::to_string(n),
	                                 "--chunk",
	                                 std::to_string(call),
	                                 "--dialect",
	                                 "2.0.2"};
	std::vector<std::string> argv = e.path->client_argv(args);
	if (hash)
		argv.push_back("--hash");
	ran r = go_run(argv);
	std::string secs = field(r.out, "seconds"), bytes = field(r.out, "bytes");
	if (secs.empty() || strtoull(bytes.c_str(), nullptr, 10) != n) {
		p.wrong = "go-smb2-bench: " + r.out.substr(0, 200);
		return p;
	}
	if (sha != nullptr)
		*sha = field(r.out, "sha256");
	p.seconds = atof(secs.c_str());
	return p;
}

// One TCP stream each way on the path: n bytes, timed from the request to
// the last byte (down) or the far end's answer (up).
pass tcp_pass(bool down, size_t n)
{
	link_env &e = env();
	pass p;
	e.path->in_client([&] {
		int fd = socket(AF_INET, SOCK_STREAM, 0);
		struct sockaddr_in sin = {};
		sin.sin_family = AF_INET;
		sin.sin_port = htons(uint16_t(e.sink_port));
		inet_pton(AF_INET, delayed_path::server_addr, &sin.sin_addr);
		if (fd < 0 || connect(fd, reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin)) != 0) {
			p.wrong = "tcp connect failed";
			if (fd >= 0)
				close(fd);
			return;
		}
		double t0 = now_s();
		std::string line = std::string(down ? "send " : "recv ") + std::to_string(n) + "\n";
		size_t moved = 0;
		if (write(fd, line.data(), line.size()) == ssize_t(line.size())) {
			if (down) {
				std::vector<uint8_t> buf(1 << 20);
				ssize_t k;
				while (moved < n && (k = read(fd, buf.data(), buf.size())) > 0)
					moved += size_t(k);
			} else {
				while (moved < n) {
					ssize_t k = write(fd, content().data() + moved % (content().size() - mib),
					                  std::min(mib, n - moved));
					if (k <= 0)
						break;
					moved += size_t(k);
				}
				char ack[8];
				if (moved != n || read(fd, ack, sizeof(ack)) <= 0)
					moved = 0;
			}
		}
		double t1 = now_s();
		close(fd);
		if (moved != n)
			p.wrong = "tcp stream moved " + std::to_string(moved) + " of " + std::to_string(n);
		else
			p.seconds = t1 - t0;
	});
	return p;
}

std::string file_sha(const std::string &path, size_t n)
{
	std::ifstream f(path, std::ios::binary);
	std::vector<char> v(n + 1);
	f.read(v.data(), std::streamsize(v.size()));
	if (size_t(f.gcount()) != n)
		return "size " + std::to_string(f.gcount());
	return sha256_hex(reinterpret_cast<const uint8_t *>(v.data()), n);
}

// Once: our reads of the file go-smb2 reads check every byte, go-smb2's
// SHA-256 of it is the content's, our writes and go-smb2's land as the
// content on the server's disk.
std::string same_results()
{
	static std::string verdict;
	static bool done = false;
	if (done)
		return verdict;
	done = true;
	link_env &e = env();
	if (!e.error.empty())
		return verdict = e.error;
	if (!e.at(0))
		return verdict = "the relay took no new round trip";
	const std::string want = sha256_hex(content().data(), call_bytes);
	for (op o : {op::pull, op::smbc_read}) {
		pass p = ours_pass(o, mib, call_bytes, true);
		if (!p.wrong.empty())
			return verdict = p.wrong;
	}
	std::string sha;
	pass g = go_pass(op::pull, mib, call_bytes, true, &sha);
	if (!g.wrong.empty())
		return verdict = g.wrong;
	if (sha != want)
		return verdict = "go-smb2 read other bytes than the file's";
	for (op o : {op::push, op::smbc_write}) {
		pass p = ours_pass(o, mib, call_bytes, false);
		if (!p.wrong.empty())
			return verdict = p.wrong;
		if (file_sha(e.share + "/written.bin", call_bytes) != want)
			return verdict = std::string(op_name(o)) + " left other bytes on the server";
	}
	g = go_pass(op::push, mib, call_bytes, false, nullptr);
	if (!g.wrong.empty())
		return verdict = g.wrong;
	if (file_sha(e.share + "/go_written.bin", call_bytes) != want)
		return verdict = "go-smb2 left other bytes on the server";
	return verdict;
}

struct tally {
	int runs = 0, failed = 0;
	std::string first;
	double record(const pass &p)
	{
		runs++;
		if (!p.wrong.empty() && failed++ == 0)
			first = p.wrong;
		return p.seconds > 0 ? p.seconds : 1e9;
	}
	// A pass at ms, counted as failed when the relay takes no new round trip.
	double at(unsigned ms, const std::function<pass()> &run)
	{
		if (!env().at(ms))
			return record({-1, "relay"});
		return record(run());
	}
	std::string verdict() const
	{
		return failed == 0 ? ""
		                   : std::to_string(failed) + " of " + std::to_string(runs) +
		                             " passes wrong, first: " + first;
	}
};

// A case over n bytes whose passes t counts.
pair_case base_case(size_t n, const std::shared_ptr<tally> &t)
{
	pair_case k;
	k.kind = korvi::bench::ratio_kind::throughput;
	k.bytes = n;
	k.min_sample = 0;
	k.reps = 5;
	k.check = same_results;
	k.verify = [t] { return t->verdict(); };
	k.keep = t;
	return k;
}

// A call at ms against go-smb2 with the same call size, reported.
pair_case against_go(unsigned ms, op o, size_t call)
{
	const size_t n = call_bytes;
	auto t = std::make_shared<tally>();
	pair_case k = base_case(n, t);
	k.ours = self_timed(std::string("korvi ") + op_name(o),
	                    [=] { return t->at(ms, [&] { return ours_pass(o, call, n, false); }); });
	k.base = self_timed("go-smb2", [=] { return t->at(ms, [&] { return go_pass(o, call, n, false, nullptr); }); });
	return k;
}

// A pipelined call at ms against the lower of the same call at 0 ms and
// one TCP stream on the ms path in the same direction: each baseline sample
// runs both and counts the slower.
pair_case against_short(unsigned ms, op o, double target)
{
	const size_t n = pipelined_bytes;
	auto t = std::make_shared<tally>();
	pair_case k = base_case(n, t);
	k.target = target;
	k.ours = self_timed(std::string("korvi ") + op_name(o),
	                    [=] { return t->at(ms, [&] { return ours_pass(o, mib, n, false, false); }); });
	k.base = self_timed("lower of 0 ms, TCP", [=] {
		if (!env().at(0))
			return t->record({-1, "relay"});
		double at0 = t->record(ours_pass(o, mib, n, false, false));
		return std::max(at0, t->at(ms, [&] { return tcp_pass(is_read(o), n); }));
	});
	return k;
}

// One TCP stream on the path against the pipelined call, reported.
pair_case stream_case(unsigned ms, op o)
{
	const size_t n = pipelined_bytes;
	auto t = std::make_shared<tally>();
	pair_case k = base_case(n, t);
	k.ours = self_timed(std::string("korvi ") + op_name(o),
	                    [=] { return t->at(ms, [&] { return ours_pass(o, mib, n, false, false); }); });
	k.base = self_timed("one TCP stream", [=] { return t->at(ms, [&] { return tcp_pass(is_read(o), n); }); });
	return k;
}

// The largest receive window (bytes, scaled) our client advertised during
// one cli_pull pass at ms, from a capture of the client's device; -1 when
// tshark is missing or caught nothing.
long advertised_window(unsigned ms, double *when)
{
	link_env &e = env();
	if (!e.error.empty() || !e.at(ms))
		return -1;
	const std::string pcap = e.share + "/window.pcap", log = e.share + "/tshark.log";
	std::vector<std::string> argv =
	        e.path->client_argv({"tshark", "-q", "-i", "tun0", "-s", "96", "-f",
	                             std::string("tcp and src host ") + delayed_path::client_addr + " and dst port " +
	                                     std::to_string(e.port),
	                             "-w", pcap});
	pid_t pid = fork();
	if (pid == 0) {
		prctl(PR_SET_PDEATHSIG, SIGTERM);
		int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
		dup2(fd, 1);
		dup2(fd, 2);
		exec_argv(argv);
	}
	if (pid < 0)
		return -1;
	// the capture has begun once dumpcap says so (and a moment later, as
	// it says so before its first packet)
	for (int i = 0; i < 200 && run_status("grep -q Capturing " + shell_quote(log)).status != 0; i++)
		usleep(50000);
	usleep(500000);
	pass p = cli_pass(op::pull, pipelined_bytes, false, false);
	usleep(300000);
	kill(pid, SIGINT);
	waitpid(pid, nullptr, 0);
	// The scaled window needs the SYN's scale factor (-1 unknown, -2 none):
	// segments without it do not count. Also when the window first came
	// within a tenth of its largest, from the SYN.
	ran r = run_status("tshark -r " + shell_quote(pcap) +
	                   " -T fields -e frame.time_relative -e tcp.window_size -e tcp.window_size_scalefactor "
	                   "2>/dev/null | awk '$3 != -1 { t[NR] = $1; w[NR] = $2; if ($2 > m) m = $2 } "
	                   "END { for (i = 1; i <= NR; i++) if (w[i] >= 0.9 * m) { print m, t[i]; exit } }'");
	unlink(pcap.c_str());
	unlink(log.c_str());
	long w = -1;
	if (!p.wrong.empty() || sscanf(r.out.c_str(), "%ld %lf", &w, when) != 2)
		return -1;
	return w;
}

} // namespace

KORVI_BENCH_PAIR("longlink/10 ms cli_pull against 0 ms", [] { return against_short(10, op::pull, 0.8); });
KORVI_BENCH_PAIR("longlink/50 ms cli_pull against 0 ms", [] { return against_short(50, op::pull, 0.8); });
KORVI_BENCH_PAIR("longlink/10 ms cli_push against 0 ms", [] { return against_short(10, op::push, 0.8); });
KORVI_BENCH_PAIR("longlink/50 ms cli_push against 0 ms", [] { return against_short(50, op::push, 0.8); });
// Against one TCP stream and go-smb2 at each round trip, in the table's
// order: the stream, cli_pull and cli_push, then smbc at 1 and 8 MiB calls.
const int longlink_cases = [] {
	for (unsigned ms : {0u, 10u, 50u}) {
		const std::string at = "longlink/" + std::to_string(ms) + " ms ";
		for (op o : {op::pull, op::push})
			korvi::bench::register_pair((at + op_name(o) + " against one TCP stream").c_str(),
			                            [=] { return stream_case(ms, o); });
		for (op o : {op::pull, op::push})
			korvi::bench::register_pair((at + op_name(o) + " against go-smb2").c_str(),
			                            [=] { return against_go(ms, o, mib); });
		for (op o : {op::smbc_read, op::smbc_write})
			for (size_t n : {size_t(1), size_t(8)})
				korvi::bench::register_pair(
				        (at + op_name(o) + " " + std::to_string(n) + " MiB against go-smb2").c_str(),
				        [=] { return against_go(ms, o, n * mib); });
	}
	return 0;
}();

// Called by the program's main before the cases run.
void korvi_longlink_setup()
{
	if (const char *v = getenv("KORVI_LONGLINK_MIB"))
		pipelined_bytes = std::max<size_t>(8, strtoul(v, nullptr, 10)) * mib;
}

// Called by the program's main after the table when a long-link case ran.
void korvi_longlink_report()
{
	fflush(stdout);
	if (!env_made || !env().error.empty())
		return;
	printf("\nlargest receive window the client advertised in one cli_pull pass (tshark on its device)\n");
	for (unsigned ms : {0u, 10u, 50u}) {
		double when = 0;
		long w = advertised_window(ms, &when);
		if (w < 0)
			printf("%3u ms  not captured\n", ms);
		else
			printf("%3u ms  %ld bytes (%.0f KiB), within 10%% of it %.2f s after the SYN\n", ms, w,
			       double(w) / 1024, when);
	}
}
