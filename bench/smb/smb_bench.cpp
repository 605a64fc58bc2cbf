// Client CPU per GiB of sequential 1 MiB writes and reads against the ksmbd
// peer, against the go-smb2 baseline on the same peer, on the shared
// harness: SMB 2.1 signed on the default peer, and 3.1.1 with AES-128-GCM
// on a peer that requires encryption. CPU is getrusage user+sys from the
// first CREATE to the last CLOSE, as the baseline measures it; each sample
// is one pass over the file, five interleaved repetitions per side.
//   smb/3.1.1 AES-128-GCM write   at most 0.3x go-smb2's CPU per GiB
//   smb/3.1.1 AES-128-GCM read    at most 0.08x (measured at 0.055x, so
//                                 that a path twice as slow fails)
//   smb/2.1 signed write, read    reported
// Before timing, each side reads back what the other wrote: go-smb2's
// SHA-256 of our file must be the content's, and our read of go-smb2's file
// must give every byte. Every timed pass must move every byte with every
// request ending well (our reads also check each reply's first and last
// words, which differ at every offset; go-smb2 must exit 0 having used the
// dialect and the signing or sealing asked for).
//
// After the table, the user and system halves of each side's CPU per GiB
// (medians of the timed passes), then each side's system calls per MiB
// (strace -c of one further pass of each operation that ran, on at most
// 64 MiB, against the same live peer): the counted run must end well and
// move and verify its bytes (ours compares every byte; go-smb2's SHA-256
// must be the content's). One peer is up at a time: a cell's counts are
// taken and its peer stopped before the next cell's peer boots.
// KORVI_SMB_BENCH_MIB sets the size (default 128).

#include "bench/common/pair.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <korvi/crypto.h>
#include <korvi/gen/ndr_misc.h>
#include <korvi/smb2cli.h>
#include <korvi/status.h>

#include "smb/internal.h"
#include "bench/smb/smb_bench_util.h"
#include "tests/smb/session_util.h"

using namespace korvi::smb;

namespace {

using namespace korvi::smb_bench;

using korvi::bench::pair_case;
using korvi::bench::self_timed;

// 128 MiB a pass: each pass crosses a peer that runs under emulation at
// some tens of MiB/s, and a run takes 4 cases x 13 passes a side.
size_t bytes = size_t(128) << 20;
constexpr size_t gib = size_t(1) << 30;

std::string peers_dir()
{
	if (const char *env = getenv("KORVI_PEERS_DIR"))
		return env;
	for (const char *rel : {"/../shared/peers", "/../../shared/peers"}) {
		std::string dir = std::string(KORVI_BENCH_SOURCE_DIR) + rel;
		if (access((dir + "/ksmbd/start").c_str(), X_OK) == 0)
			return dir;
	}
	return std::string(KORVI_BENCH_SOURCE_DIR) + "/../shared/peers";
}

std::string run(const std::string &cmd)
{
	return run_status(cmd).out;
}

// This process's user and system CPU so far, in seconds.
struct cpu_split {
	double user = 0, sys = 0;
};

cpu_split cpu_seconds()
{
	struct rusage ru;
	getrusage(RUSAGE_SELF, &ru);
	return {double(ru.ru_utime.tv_sec) + double(ru.ru_utime.tv_usec) / 1e6,
	        double(ru.ru_stime.tv_sec) + double(ru.ru_stime.tv_usec) / 1e6};
}

int connect_port(int port)
{
	int fd = socket(AF_INET, SOCK_STREAM, 0);
	struct sockaddr_in sin = {};
	sin.sin_family = AF_INET;
	sin.sin_port = htons(uint16_t(port));
	sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	if (connect(fd, reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin)) != 0)
		return -1;
	int one = 1;
	setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
	return fd;
}

// The file's content, as go-smb2-bench writes it.
const std::vector<uint8_t> &content()
{
	static const std::vector<uint8_t> c = go_content(bytes);
	return c;
}

// How a read pass checks what it got: every byte, or each reply's first
// and last word (cheap enough to leave the CPU figure alone, and each word
// differs at every offset, so a misplaced or short reply shows).
enum class check_bytes {
	none,
	ends,
	all
};

struct pass_result {
	double cpu = -1;  // seconds, -1 when the pass failed
	cpu_split split;  // of cpu
	size_t moved = 0; // bytes written or read
	bool bytes_ok = true;
};

bool reply_matches(const uint8_t *data, uint32_t len, size_t off, check_bytes how)
{
	const uint8_t *want = content().data() + off;
	if (how == check_bytes::all)
		return memcmp(data, want, len) == 0;
	if (how == check_bytes::ends && len >= 8)
		return memcmp(data, want, 8) == 0 && memcmp(data + len - 8, want + len - 8, 8) == 0;
	return true;
}

// Our client: one pass (0 write, 1 read) over n bytes in 1 MiB requests,
// as many in flight as the credits allow.
pass_result ours(int port, enum protocol_types proto, size_t n, int pass, check_bytes how)
{
	pass_result res;
	const std::vector<uint8_t> &data = content();
	HPOOL_CTX *mem = hpool_new(nullptr);
	kloop_context *ev = korvi_kloop_context_init(mem);
	struct GUID guid = GUID_random();
	smbXcli_conn *conn = smbXcli_conn_create(mem, connect_port(port), "127.0.0.1", SMB_SIGNING_REQUIRED, 0, &guid,
	                                         SMB2_CAP_LARGE_MTU | 0x40);
	if (conn == nullptr || !NT_STATUS_IS_OK(smbXcli_negprot(conn, 20000, proto, proto))) {
		hpool_free(mem);
		return res;
	}
	korvi::smb::test::ntlm_login l = korvi::smb::test::smb2_ntlm_login(mem, conn, "tester", "secret123");
	smbXcli_tcon *tcon = smbXcli_tcon_create(mem);
	if (!NT_STATUS_IS_OK(l.status) ||
	    !NT_STATUS_IS_OK(smb2cli_tcon(conn, 20000, l.session, tcon, 0, "\\\\127.0.0.1\\share"))) {
		hpool_free(mem);
		return res;
	}
	smb2cli_conn_set_max_credits(conn, 512);
	const uint32_t chunk = 1 << 20;
	const bool writing = pass == 0;
	cpu_split start = cpu_seconds();
	uint64_t fp, fv;
	NTSTATUS st = smb2cli_create(conn, 60000, l.session, tcon, "bench.bin", 0, 2, 0x0012019F, 0x80, 7,
	                             writing ? 5 : 1, 0x40, nullptr, &fp, &fv, nullptr, nullptr, nullptr);
	if (!NT_STATUS_IS_OK(st)) {
		hpool_free(mem);
		return res;
	}
	size_t next = 0, done = 0;
	struct flight {
		kloop_req *req;
		size_t off;
	};
	std::vector<flight> inflight;
	bool ok = true;
	while (done < n && ok) {
		while (next < n && inflight.size() < 32 && conn->smb2.cur_credits >= 16) {
			uint32_t len = uint32_t(n - next < chunk ? n - next : chunk);
			kloop_req *r = writing ? smb2cli_write_send(mem, ev, conn, 60000, l.session, tcon, len, next, fp,
			                                            fv, 0, 0, data.data() + next)
			                       : smb2cli_read_send(mem, ev, conn, 60000, l.session, tcon, len, next, fp,
			                                           fv, 0, 0);
			inflight.push_back({r, next});
			next += len;
		}
		if (inflight.empty()) {
			// Too few credits for a 1 MiB request: an echo asks for more.
			ok = NT_STATUS_IS_OK(smb2cli_echo(conn, 60000));
			continue;
		}
		flight f = inflight.front();
		if (!kloop_req_poll(f.req, ev)) {
			ok = false;
			break;
		}
		inflight.erase(inflight.begin());
		if (writing) {
			uint32_t written = 0;
			ok = NT_STATUS_IS_OK(smb2cli_write_recv(f.req, &written));
			done += written;
		} else {
			uint8_t *got;
			uint32_t len;
			HPOOL_CTX *tmp = hpool_new(nullptr);
			ok = NT_STATUS_IS_OK(smb2cli_read_recv(f.req, tmp, &got, &len));
			if (ok && (f.off + len > n || !reply_matches(got, len, f.off, how)))
				res.bytes_ok = false;
			hpool_free(tmp);
			done += len;
		}
		hpool_free(f.req);
	}
	ok = NT_STATUS_IS_OK(smb2cli_close(conn, 60000, l.session, tcon, 0, fp, fv)) && ok;
	cpu_split end = cpu_seconds();
	res.moved = done;
	if (ok) {
		res.split = {end.user - start.user, end.sys - start.sys};
		res.cpu = res.split.user + res.split.sys;
	}
	hpool_free(mem);
	return res;
}

std::string go_cmd(const std::string &bin, int port, const char *op, size_t n, const char *dialect, bool encrypt,
                   bool hash)
{
	return bin + " --host 127.0.0.1 --port " + std::to_string(port) +
	       " --user tester --pass secret123 --share share --op " + op + " --file bench.bin --size " +
	       std::to_string(n) + " --dialect " + dialect + (encrypt ? " --encrypt" : " --sign") +
	       (hash ? " --hash" : "");
}

// One go-smb2 pass, as its line reports it.
struct go_result {
	double cpu = -1;
	cpu_split split;
	size_t moved = 0;
	std::string dialect, sha256, error;
};

go_result go_parse(const ran &r)
{
	go_result g;
	if (r.status != 0) {
		g.error = "go-smb2-bench exited " + std::to_string(r.status);
		return g;
	}
	std::string u = field(r.out, "user_cpu"), s = field(r.out, "sys_cpu"), b = field(r.out, "bytes");
	if (u.empty() || s.empty() || b.empty()) {
		g.error = "go-smb2-bench printed no figures";
		return g;
	}
	g.split = {atof(u.c_str()), atof(s.c_str())};
	g.cpu = g.split.user + g.split.sys;
	g.moved = strtoull(b.c_str(), nullptr, 10);
	g.dialect = field(r.out, "dialect");
	g.sha256 = field(r.out, "sha256");
	return g;
}

struct cell {
	const char *name;
	const char *peer_opts;
	enum protocol_types proto;
	const char *dialect;
	bool encrypt;
	int index; // in KORVI_SMB_BENCH_PORTS
};

const cell cells[] = {
        {"2.1 signed", "", PROTOCOL_SMB2_10, "2.1", false, 0},
        {"3.1.1 AES-128-GCM", "--encryption mandatory --min-protocol SMB3_00", PROTOCOL_SMB3_11, "3.1.1", true, 1},
};

const std::string &go_bin()
{
	static const std::string bin = [] {
		std::string b = run(peers_dir() + "/go-smb2-bench/build");
		while (!b.empty() && b.back() == '\n')
			b.pop_back();
		return b;
	}();
	return bin;
}

// The peers, one per cell, started when a case first needs one and stopped,
// after that cell's system-call counts, before another cell's starts or at
// the end of the program: two VMs of this size at once would ask the host
// for twice the memory for nothing.
// KORVI_SMB_BENCH_PORTS="p1,p2" reuses running peers (default, then
// encrypting) instead of booting new ones.
struct peer {
	int port = 0, pid = 0;
	std::string error;
	bool done = false; // counted and stopped
};

peer *peers()
{
	static peer p[2];
	return p;
}

void finish_cell(const cell &c);

peer &peer_of(const cell &c)
{
	peer &p = peers()[c.index];
	if (p.port != 0 || !p.error.empty() || p.done)
		return p;
	for (const cell &other : cells)
		if (other.index != c.index)
			finish_cell(other);
	if (const char *ports = getenv("KORVI_SMB_BENCH_PORTS")) {
		int v[2] = {0, 0};
		if (sscanf(ports, "%d,%d", &v[0], &v[1]) == 2)
			p.port = v[c.index];
		else
			p.error = "KORVI_SMB_BENCH_PORTS is not p1,p2";
		return p;
	}
	// The share is tmpfs in half of the VM's memory: room for one file.
	const size_t mem_mb = 1024 + 2 * (bytes >> 20);
	std::string line =
	        run(peers_dir() + "/ksmbd/start --lifetime 1800 --mem " + std::to_string(mem_mb) + " " + c.peer_opts);
	if (sscanf(line.c_str(), "PORT=%d PID=%d", &p.port, &p.pid) != 2) {
		p.port = 0;
		p.error = "ksmbd peer did not start";
	}
	return p;
}

void stop_peer(peer &p)
{
	if (p.pid != 0)
		run(peers_dir() + "/ksmbd/stop " + std::to_string(p.pid));
	p.pid = 0;
}

// The passes (write, read) of each cell that a selected case timed: only
// they are counted.
bool (&timed_passes())[2][2]
{
	static bool ran[2][2] = {};
	return ran;
}

// What a go-smb2 pass must show to count: an exit of 0 (go-smb2-bench
// fails when the requests did not go out signed or sealed as asked), the
// dialect asked for, every byte moved.
std::string go_wrong(const go_result &g, const cell &c, size_t n)
{
	if (!g.error.empty())
		return g.error;
	if (g.dialect != c.dialect)
		return std::string("go-smb2 spoke ") + g.dialect + ", not " + c.dialect;
	if (g.moved != n)
		return "go-smb2 moved " + std::to_string(g.moved) + " of " + std::to_string(n) + " bytes";
	return "";
}

std::string ours_wrong(const pass_result &r, size_t n)
{
	if (r.cpu < 0)
		return "our pass failed after " + std::to_string(r.moved) + " bytes";
	if (r.moved != n)
		return "we moved " + std::to_string(r.moved) + " of " + std::to_string(n) + " bytes";
	if (!r.bytes_ok)
		return "our read gave other bytes";
	return "";
}

// Each side reads back what the other wrote, once per peer.
std::string cross_check(const cell &c)
{
	static std::string verdict[2];
	static bool done[2] = {false, false};
	if (done[c.index])
		return verdict[c.index];
	done[c.index] = true;
	std::string &v = verdict[c.index];
	peer &p = peer_of(c);
	if (!p.error.empty())
		return v = p.error;
	if (go_bin().empty())
		return v = "go-smb2-bench did not build";
	pass_result w = ours(p.port, c.proto, bytes, 0, check_bytes::none);
	if (!(v = ours_wrong(w, bytes)).empty())
		return v = "writing: " + v;
	go_result g = go_parse(run_status(go_cmd(go_bin(), p.port, "read", bytes, c.dialect, c.encrypt, true)));
	if (!(v = go_wrong(g, c, bytes)).empty())
		return v = "go-smb2 reading our file: " + v;
	if (g.sha256 != sha256_hex(content().data(), bytes))
		return v = "go-smb2 read other bytes than we wrote";
	g = go_parse(run_status(go_cmd(go_bin(), p.port, "write", bytes, c.dialect, c.encrypt, true)));
	if (!(v = go_wrong(g, c, bytes)).empty())
		return v = "go-smb2 writing: " + v;
	pass_result r = ours(p.port, c.proto, bytes, 1, check_bytes::all);
	if (!(v = ours_wrong(r, bytes)).empty())
		return v = "reading go-smb2's file: " + v;
	return v;
}

struct tally {
	int runs = 0, failed = 0;
	std::string first;
	// per GiB, of every timed pass of each side: where the CPU went
	std::vector<double> ours_user, ours_sys, base_user, base_sys;
	void add(const std::string &wrong)
	{
		runs++;
		if (!wrong.empty() && failed++ == 0)
			first = wrong;
	}
	std::string verdict() const
	{
		return failed == 0 ? "" : std::to_string(failed) + " of " + std::to_string(runs) + " passes wrong, first: " + first;
	}
};

// Every case's tally, in the order the cases were made; the benchmark
// runs on one thread, which alone touches it.
std::vector<std::pair<std::string, std::shared_ptr<tally>>> &splits()
{
	static std::vector<std::pair<std::string, std::shared_ptr<tally>>> all;
	return all;
}

pair_case smb_case(const cell &c, int pass, double target)
{
	auto t = std::make_shared<tally>();
	pair_case k;
	k.target = target;
	k.min_sample = 0;
	k.reps = 5;
	k.check = [&c] { return cross_check(c); };
	k.ours = self_timed("korvi CPU/GiB", [&c, pass, t] {
		peer &p = peer_of(c);
		pass_result r = ours(p.port, c.proto, bytes, pass, pass == 1 ? check_bytes::ends : check_bytes::none);
		t->add(ours_wrong(r, bytes));
		t->ours_user.push_back(r.split.user * double(gib) / double(bytes));
		t->ours_sys.push_back(r.split.sys * double(gib) / double(bytes));
		return r.cpu * double(gib) / double(bytes);
	});
	k.base = self_timed("go-smb2 CPU/GiB", [&c, pass, t] {
		peer &p = peer_of(c);
		go_result g = go_parse(run_status(
		        go_cmd(go_bin(), p.port, pass == 0 ? "write" : "read", bytes, c.dialect, c.encrypt, false)));
		t->add(go_wrong(g, c, bytes));
		t->base_user.push_back(g.split.user * double(gib) / double(bytes));
		t->base_sys.push_back(g.split.sys * double(gib) / double(bytes));
		return g.cpu * double(gib) / double(bytes);
	});
	k.verify = [t] { return t->verdict(); };
	timed_passes()[c.index][pass] = true;
	splits().push_back({std::string(c.name) + (pass == 0 ? " write" : " read"), t});
	return k;
}

// After the table: the user and system halves of each side's CPU, so that
// a figure shows whether it moved in our code or in the kernel's.
void print_splits()
{
	auto median = [](const std::vector<double> &v) { return v.empty() ? -1 : korvi::bench::summarize(v).median; };
	printf("\nuser and system CPU per GiB, medians of the timed passes (s)\n");
	printf("%-26s %10s %10s %10s %10s\n", "case", "korvi usr", "korvi sys", "go usr", "go sys");
	for (const auto &[name, t] : splits())
		if (!t->ours_user.empty() || !t->base_user.empty())
			printf("%-26s %10.3f %10.3f %10.3f %10.3f\n", name.c_str(), median(t->ours_user),
			       median(t->ours_sys), median(t->base_user), median(t->base_sys));
}

// System calls of one command per MiB moved, counted by strace -c over
// the whole process (its login included), with the command's output and
// exit status; calls -1 when strace is missing or printed no total.
struct counted {
	double per_mib = -1;
	ran cmd;
};

counted count_syscalls(const std::string &cmd, size_t n)
{
	counted c;
	char path[] = "/tmp/korvi-smb-bench-strace-XXXXXX";
	int fd = mkstemp(path);
	if (fd < 0)
		return c;
	close(fd);
	c.cmd = run_status("strace -f -c -o " + std::string(path) + " " + cmd + " 2>/dev/null");
	std::string out = run("tail -1 " + std::string(path));
	unlink(path);
	// the closing line: "100.00 SECONDS USECS CALLS [ERRORS] total"
	double pct, secs;
	long usecs, calls;
	if (sscanf(out.c_str(), "%lf %lf %ld %ld", &pct, &secs, &usecs, &calls) != 4 &&
	    sscanf(out.c_str(), "%lf %lf %ld", &pct, &secs, &calls) != 3)
		return c;
	c.per_mib = double(calls) / double(n >> 20);
	return c;
}

// The counting run of our side: this program again, one pass alone, every
// byte of a read compared; it prints what it moved and exits 0 only when
// the pass ended well and every byte checked.
int counting_child(const char *args)
{
	int port, proto, pass;
	if (sscanf(args, "%d %d %d", &port, &proto, &pass) != 3)
		return 2;
	pass_result r = ours(port, protocol_types(proto), bytes, pass, check_bytes::all);
	std::string wrong = ours_wrong(r, bytes);
	printf("moved=%zu verified=%d\n", r.moved, wrong.empty() ? 1 : 0);
	if (!wrong.empty())
		fprintf(stderr, "%s\n", wrong.c_str());
	return wrong.empty() ? 0 : 1;
}

// The rows of the system-call counts, printed after the table; the number
// of counts that did not stand.
struct count_rows {
	std::vector<std::string> rows;
	int bad = 0;
	bool any = false;
};

count_rows &counts()
{
	static count_rows r;
	return r;
}

// Counted on at most 64 MiB, against the cell's live peer: strace slows
// both sides, and a shorter write leaves a shorter file. Each count stands
// only when its run moved and verified its bytes.
void count_cell(const cell &c, peer &p)
{
	const size_t n = bytes < (size_t(64) << 20) ? bytes : (size_t(64) << 20);
	const std::string want = sha256_hex(content().data(), n);
	count_rows &out = counts();
	char line[256];
	if (!p.error.empty() || go_bin().empty()) {
		snprintf(line, sizeof(line), "%-20s no peer or no go-smb2: not counted", c.name);
		out.rows.push_back(line);
		out.bad++;
		return;
	}
	for (int i = 0; i < 2; i++) {
		if (!timed_passes()[c.index][i])
			continue;
		const char *op = i == 0 ? "write" : "read";
		std::string self = "env KORVI_SMB_BENCH_MIB=" + std::to_string(n >> 20) + " KORVI_SMB_BENCH_CHILD='" +
		                   std::to_string(p.port) + " " + std::to_string(int(c.proto)) + " " +
		                   std::to_string(i) + "' /proc/" + std::to_string(getpid()) + "/exe";
		counted k = count_syscalls(self, n);
		counted g = count_syscalls(go_cmd(go_bin(), p.port, op, n, c.dialect, c.encrypt, true), n);
		std::string kw = k.cmd.status != 0 ? "exit " + std::to_string(k.cmd.status)
		                 : k.cmd.out.find("moved=" + std::to_string(n) + " verified=1") == std::string::npos
		                         ? "did not move and verify its bytes"
		                         : "";
		go_result gr = go_parse(g.cmd);
		std::string gw = go_wrong(gr, c, n);
		if (gw.empty() && gr.sha256 != want)
			gw = "other bytes";
		if (k.per_mib < 0 && kw.empty())
			kw = "no strace total";
		if (g.per_mib < 0 && gw.empty())
			gw = "no strace total";
		auto cellv = [](double v, const std::string &wrong) {
			char buf[96];
			if (wrong.empty())
				snprintf(buf, sizeof(buf), "%14.1f", v);
			else
				snprintf(buf, sizeof(buf), "%14s", ("FAILED: " + wrong).c_str());
			return std::string(buf);
		};
		snprintf(line, sizeof(line), "%-20s %-6s %s %s", c.name, op, cellv(k.per_mib, kw).c_str(),
		         cellv(g.per_mib, gw).c_str());
		out.rows.push_back(line);
		out.bad += !kw.empty() + !gw.empty();
	}
}

// A cell whose peer was asked for: its passes counted on the live peer,
// then the peer stopped. Nothing for a cell no case reached.
void finish_cell(const cell &c)
{
	peer &p = peers()[c.index];
	if (p.done || (p.port == 0 && p.error.empty()))
		return;
	counts().any = true;
	count_cell(c, p);
	stop_peer(p);
	p.done = true;
}

// Prints the counts; returns the number that did not stand.
int print_counts()
{
	const size_t n = bytes < (size_t(64) << 20) ? bytes : (size_t(64) << 20);
	printf("\nsystem calls per MiB, counted on %zu MiB against the live peer after its cell's cases (strace -f "
	       "-c, login included)\n",
	       n >> 20);
	printf("%-20s %-6s %14s %14s\n", "case", "op", "korvi", "go-smb2");
	for (const std::string &r : counts().rows)
		printf("%s\n", r.c_str());
	return counts().bad;
}

} // namespace

void korvi_longlink_setup();
void korvi_longlink_report();

KORVI_BENCH_PAIR("smb/2.1 signed write", [] { return smb_case(cells[0], 0, 0); });
KORVI_BENCH_PAIR("smb/2.1 signed read", [] { return smb_case(cells[0], 1, 0); });
KORVI_BENCH_PAIR("smb/3.1.1 AES-128-GCM write", [] { return smb_case(cells[1], 0, 0.3); });
// Reads measured at 0.055x of go-smb2's CPU (128 MiB passes; 0.10x made
// twice as slow): 0.08x fails a path twice as slow.
KORVI_BENCH_PAIR("smb/3.1.1 AES-128-GCM read", [] { return smb_case(cells[1], 1, 0.08); });

int main(int argc, char **argv)
{
	if (const char *mib = getenv("KORVI_SMB_BENCH_MIB"))
		bytes = size_t(strtoul(mib, nullptr, 10)) << 20;
	if (const char *child = getenv("KORVI_SMB_BENCH_CHILD"))
		return counting_child(child);
	korvi_longlink_setup();
	int rc = korvi::bench::main(argc, argv);
	korvi_longlink_report();
	// The CPU cases' epilogue, when one of them ran (a filter may have
	// picked the long-link cases alone).
	for (const cell &c : cells)
		finish_cell(c);
	if (counts().any) {
		print_splits();
		if (print_counts() != 0)
			rc = 1;
		fflush(stdout);
	}
	return rc;
}
