// Client CPU per GiB of sequential 1 MiB writes and reads against the ksmbd
// peer, beside the go-smb2 baseline on the same peer in the same run: SMB
// 2.1 signed on the default peer, and 3.1.1 with AES-128-GCM on a peer that
// requires encryption. CPU is getrusage user+sys from the first CREATE to
// the last CLOSE, as the baseline measures it. Beside it, each side's system
// calls per MiB (strace -c of a separate, untimed run of each operation).
// KORVI_SMB_BENCH_MIB sets the size (default 1024).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <korvi/gen/ndr_misc.h>
#include <korvi/smb2cli.h>
#include <korvi/status.h>

#include "smb/internal.h"
#include "tests/smb/session_util.h"

using namespace korvi::smb;

namespace {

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
	std::string out;
	FILE *p = popen(cmd.c_str(), "r");
	if (p == nullptr)
		return out;
	char buf[512];
	while (fgets(buf, sizeof(buf), p) != nullptr)
		out += buf;
	pclose(p);
	return out;
}

double cpu_seconds()
{
	struct rusage ru;
	getrusage(RUSAGE_SELF, &ru);
	return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
	       double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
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

struct result {
	double write_cpu = -1, read_cpu = -1;
};

// Our client: write then read `bytes` in 1 MiB requests, as many in flight
// as the credits allow.
result ours(int port, enum protocol_types proto, size_t bytes, const std::vector<uint8_t> &content, int only_pass = -1)
{
	result res;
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
	for (int pass = 0; pass < 2; pass++) {
		if (only_pass >= 0 && pass != only_pass)
			continue;
		bool writing = pass == 0;
		double start = cpu_seconds();
		uint64_t fp, fv;
		NTSTATUS st = smb2cli_create(conn, 60000, l.session, tcon, "bench.bin", 0, 2, 0x0012019F, 0x80, 7,
		                             writing ? 5 : 1, 0x40, nullptr, &fp, &fv, nullptr, nullptr, nullptr);
		if (!NT_STATUS_IS_OK(st))
			break;
		size_t next = 0, done = 0;
		std::vector<kloop_req *> inflight;
		bool ok = true;
		while (done < bytes && ok) {
			while (next < bytes && inflight.size() < 32 && conn->smb2.cur_credits >= 16) {
				uint32_t len = uint32_t(bytes - next < chunk ? bytes - next : chunk);
				kloop_req *r = writing ? smb2cli_write_send(mem, ev, conn, 60000, l.session, tcon, len,
				                                            next, fp, fv, 0, 0, content.data() + next)
				                       : smb2cli_read_send(mem, ev, conn, 60000, l.session, tcon, len,
				                                           next, fp, fv, 0, 0);
				inflight.push_back(r);
				next += len;
			}
			if (inflight.empty()) {
				// Too few credits for a 1 MiB request: an echo asks for more.
				ok = NT_STATUS_IS_OK(smb2cli_echo(conn, 60000));
				continue;
			}
			kloop_req *r = inflight.front();
			if (!kloop_req_poll(r, ev)) {
				ok = false;
				break;
			}
			inflight.erase(inflight.begin());
			if (writing) {
				uint32_t written = 0;
				ok = NT_STATUS_IS_OK(smb2cli_write_recv(r, &written));
				done += written;
			} else {
				uint8_t *data;
				uint32_t len;
				HPOOL_CTX *tmp = hpool_new(nullptr);
				ok = NT_STATUS_IS_OK(smb2cli_read_recv(r, tmp, &data, &len));
				hpool_free(tmp);
				done += len;
			}
			hpool_free(r);
		}
		smb2cli_close(conn, 60000, l.session, tcon, 0, fp, fv);
		double cpu = cpu_seconds() - start;
		if (ok)
			(writing ? res.write_cpu : res.read_cpu) = cpu;
	}
	hpool_free(mem);
	return res;
}

// System calls of one command per MiB moved, counted by strace -c over
// the whole process (its login included); -1 when strace is missing.
double syscalls_per_mib(const std::string &cmd, size_t bytes)
{
	char path[] = "/tmp/korvi-smb-bench-strace-XXXXXX";
	int fd = mkstemp(path);
	if (fd < 0)
		return -1;
	close(fd);
	run("strace -f -c -o " + std::string(path) + " " + cmd + " >/dev/null 2>&1");
	std::string out = run("tail -1 " + std::string(path));
	unlink(path);
	// the closing line: "100.00 SECONDS USECS CALLS [ERRORS] total"
	double pct, secs;
	long usecs, calls;
	if (sscanf(out.c_str(), "%lf %lf %ld %ld", &pct, &secs, &usecs, &calls) != 4 &&
	    sscanf(out.c_str(), "%lf %lf %ld", &pct, &secs, &calls) != 3)
		return -1;
	return double(calls) / double(bytes >> 20);
}

std::string go_cmd(const std::string &bin, int port, const char *op, size_t bytes, const char *dialect, bool encrypt)
{
	return bin + " --host 127.0.0.1 --port " + std::to_string(port) +
	       " --user tester --pass secret123 --share share --op " + op + " --file bench.bin --size " +
	       std::to_string(bytes) + " --dialect " + dialect + (encrypt ? " --encrypt" : " --sign");
}

double go_cpu(const std::string &bin, int port, const char *op, size_t bytes, const char *dialect, bool encrypt)
{
	std::string out = run(go_cmd(bin, port, op, bytes, dialect, encrypt));
	double user = 0, sys = 0;
	const char *u = strstr(out.c_str(), "user_cpu=");
	const char *s = strstr(out.c_str(), "sys_cpu=");
	if (u == nullptr || s == nullptr)
		return -1;
	user = atof(u + 9);
	sys = atof(s + 8);
	return user + sys;
}

} // namespace

int main()
{
	size_t mib = getenv("KORVI_SMB_BENCH_MIB") ? strtoul(getenv("KORVI_SMB_BENCH_MIB"), nullptr, 10) : 1024;
	size_t bytes = mib << 20;
	std::vector<uint8_t> content(bytes + 8);
	for (size_t k = 0; k * 8 < bytes; k++) {
		uint64_t v = uint64_t(k + 1) * 0x9E3779B97F4A7C15ull;
		memcpy(content.data() + 8 * k, &v, 8);
	}
	// The counting run: this program again, one pass of our client alone.
	if (const char *child = getenv("KORVI_SMB_BENCH_CHILD")) {
		int port, proto, pass;
		if (sscanf(child, "%d %d %d", &port, &proto, &pass) != 3)
			return 1;
		result r = ours(port, protocol_types(proto), bytes, content, pass);
		return (pass == 0 ? r.write_cpu : r.read_cpu) >= 0 ? 0 : 1;
	}
	bool ours_only = getenv("KORVI_SMB_BENCH_OURS_ONLY") != nullptr;
	std::string gobin = ours_only ? "" : run(peers_dir() + "/go-smb2-bench/build");
	while (!gobin.empty() && (gobin.back() == '\n'))
		gobin.pop_back();
	struct cell {
		const char *name;
		const char *peer_opts;
		enum protocol_types proto;
		const char *dialect;
		bool encrypt;
	} cells[] = {
	        {"2.1 signed", "", PROTOCOL_SMB2_10, "2.1", false},
	        {"3.1.1 AES-128-GCM", "--encryption mandatory --min-protocol SMB3_00", PROTOCOL_SMB3_11, "3.1.1", true},
	};
	int rc = 0;
	printf("%-20s %-6s %14s %14s %8s %12s %12s\n", "case", "op", "korvi s/GiB", "go-smb2 s/GiB", "ratio",
	       "korvi sc/MiB", "go sc/MiB");
	for (const cell &c : cells) {
		// The share is tmpfs in half of the VM's memory: room for one file.
		size_t mem_mb = 1024 + 2 * mib;
		// KORVI_SMB_BENCH_PORTS="p1,p2" reuses running peers (default, then
		// encrypting) instead of booting new ones.
		int port = 0, pid = 0;
		const char *ports = getenv("KORVI_SMB_BENCH_PORTS");
		std::string line = ports != nullptr ? ""
		                                    : run(peers_dir() + "/ksmbd/start --lifetime 1800 --mem " +
		                                          std::to_string(mem_mb) + " " + c.peer_opts);
		if (ports != nullptr) {
			int p[2] = {0, 0};
			if (sscanf(ports, "%d,%d", &p[0], &p[1]) == 2)
				port = p[&c - cells];
		} else if (sscanf(line.c_str(), "PORT=%d PID=%d", &port, &pid) != 2) {
			fprintf(stderr, "ksmbd peer did not start\n");
			return 1;
		}
		if (port == 0) {
			fprintf(stderr, "no peer port\n");
			return 1;
		}
		result r = ours(port, c.proto, bytes, content);
		if (ours_only) {
			printf("%-20s korvi write %.3f read %.3f s/GiB\n", c.name, r.write_cpu * double(1ull << 30) / double(bytes),
			       r.read_cpu * double(1ull << 30) / double(bytes));
			continue;
		}
		double gw = go_cpu(gobin, port, "write", bytes, c.dialect, c.encrypt);
		double gr = go_cpu(gobin, port, "read", bytes, c.dialect, c.encrypt);
		if (pid != 0)
			run(peers_dir() + "/ksmbd/stop " + std::to_string(pid));
		// Counted on at most 64 MiB, after the timed runs: strace slows
		// both sides, and a shorter write leaves a shorter file.
		size_t count_bytes = bytes < (64u << 20) ? bytes : (64u << 20);
		double ksc[2], gsc[2];
		for (int i = 0; i < 2; i++) {
			std::string self = "env KORVI_SMB_BENCH_MIB=" + std::to_string(count_bytes >> 20) +
			                   " KORVI_SMB_BENCH_CHILD='" + std::to_string(port) + " " +
			                   std::to_string(int(c.proto)) + " " + std::to_string(i) + "' /proc/" +
			                   std::to_string(getpid()) + "/exe";
			ksc[i] = syscalls_per_mib(self, count_bytes);
			gsc[i] = syscalls_per_mib(
			        go_cmd(gobin, port, i == 0 ? "write" : "read", count_bytes, c.dialect, c.encrypt),
			        count_bytes);
		}
		double per_gib = double(1ull << 30) / double(bytes);
		const char *ops[2] = {"write", "read"};
		double k[2] = {r.write_cpu, r.read_cpu}, g[2] = {gw, gr};
		for (int i = 0; i < 2; i++) {
			double ratio = (k[i] >= 0 && g[i] > 0) ? k[i] / g[i] : -1;
			printf("%-20s %-6s %14.3f %14.3f %8.2f %12.1f %12.1f\n", c.name, ops[i], k[i] * per_gib,
			       g[i] * per_gib, ratio, ksc[i], gsc[i]);
			if (k[i] < 0 || g[i] < 0)
				rc = 1;
		}
	}
	return rc;
}
