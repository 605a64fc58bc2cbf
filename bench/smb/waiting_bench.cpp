// Client CPU while requests wait: N connections on one loop (1, 100, 1,000
// and 10,000), each with one NEGOTIATE under a 20 s time-out, against a
// loopback server of this file's own, in a child process, that answers
// each request 10 s after it came. Our side with the time-out, the
// baseline the same requests without one.
//   smb/waiting N connections   at most 10 ms of CPU per second of the
//                               wait (1% of one core), from 1 s after the
//                               last request was made until the first answer
// Every sample must also have sent each request within 1 s of its making
// (its arrival at the server) and handled each answer within 100 ms of the
// server writing it, every request ending with the server's answer
// (NT_STATUS_NOT_SUPPORTED); the worst of each is printed under the case.
//   smb/waiting 10,000 connections, 1% trickling
//                               the same, but one server in a hundred
//                               answers a byte a second from the request's
//                               arrival, for 3 s longer than the time-out,
//                               and then falls silent
// A trickling request must still be waiting when its server's last byte is
// out (bytes kept coming, so the time-out may not end it), and under the
// time-out end with NT_STATUS_IO_TIMEOUT one time-out after that last byte
// (at most 1 s late); the figures of both are printed under the case. It has
// no target: each trickled byte wakes the loop, whose poll() walks all
// 10,000 descriptors, so it reports what the poll backend costs there.
// KORVI_WAIT_BENCH_DELAY_MS sets the server's delay (default 10000).

#include "bench/common/pair.h"
#include "tests/smb/negotiate_error.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <korvi/hpool.h>
#include <korvi/kloop.h>
#include <korvi/smbXcli_base.h>
#include <korvi/status.h>
#include <korvi/util_sys.h>

namespace {

using korvi::bench::pair_case;
using korvi::bench::ratio_kind;
using korvi::bench::self_timed;

int64_t now_us()
{
	struct timespec ts = {};
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

int64_t delay_ms()
{
	const char *v = getenv("KORVI_WAIT_BENCH_DELAY_MS");
	return v != nullptr ? std::max(3000L, strtol(v, nullptr, 10)) : 10000;
}

void raise_nofile()
{
	struct rlimit rl = {};
	if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
		rl.rlim_cur = rl.rlim_max;
		setrlimit(RLIMIT_NOFILE, &rl);
	}
}

// Whole or not at all, through the library's own loops (EINTR retried).
bool write_all(int fd, const void *p, size_t n)
{
	return write_data(fd, p, n) == (ssize_t)n;
}

bool read_all(int fd, void *p, size_t n)
{
	return read_data(fd, p, n) == (ssize_t)n;
}

// What the server saw of one connection: the client's port, when its
// request was whole, when the answer went out.
struct seen {
	uint32_t port;
	uint32_t trickled; // bytes of the answer sent a byte a second; 0: answered whole
	int64_t arrived_us;
	int64_t answered_us; // whole answer, or the trickle's last byte
};

// A server of a trickling request sends a byte a second for this long past
// the client's time-out, then nothing.
constexpr int64_t trickle_beyond_ms = 3000;

// The server: accepts n connections, reads one request on each and answers
// it delay after it came, but for the ports the parent names on trickle
// (each before its request goes out): those get trickle_bytes of the answer,
// one a second from the request's arrival, and then silence. Once the parent
// closes cmd it reports what it saw on out and exits.
[[noreturn]] void serve(int listener, int cmd, int out, size_t n, int64_t delay, int trickle, size_t trickle_bytes)
{
	raise_nofile();
	// a client that gave up on a trickle leaves a write to a closed socket
	signal(SIGPIPE, SIG_IGN);
	fcntl(listener, F_SETFL, fcntl(listener, F_GETFL) | O_NONBLOCK);
	int ep = epoll_create1(0);
	struct epoll_event e = {};
	e.events = EPOLLIN;
	e.data.fd = listener;
	epoll_ctl(ep, EPOLL_CTL_ADD, listener, &e);
	// The parent closes cmd when it is done, answered or not.
	e.data.fd = cmd;
	epoll_ctl(ep, EPOLL_CTL_ADD, cmd, &e);
	bool parent_done = false;
	struct conn_state {
		uint32_t port = 0;
		std::vector<uint8_t> in;
		int64_t arrived = 0, answered = 0;
		bool trickles = false;
		size_t sent = 0;
	};
	std::map<int, conn_state> conns;
	std::multimap<int64_t, int> due; // next write's time, descriptor
	std::set<uint32_t> trickling;
	fcntl(trickle, F_SETFL, fcntl(trickle, F_GETFL) | O_NONBLOCK);
	size_t answered = 0;
	while (answered < n && !parent_done) {
		int wait = -1;
		if (!due.empty())
			wait = int(std::max<int64_t>(0, (due.begin()->first - now_us() + 999) / 1000));
		struct epoll_event evs[256];
		int k = epoll_wait(ep, evs, 256, wait);
		for (int i = 0; i < k; i++) {
			int fd = evs[i].data.fd;
			if (fd == cmd) {
				parent_done = true;
				continue;
			}
			if (fd == listener) {
				for (;;) {
					struct sockaddr_in peer = {};
					socklen_t len = sizeof(peer);
					int c = accept4(listener, reinterpret_cast<sockaddr *>(&peer), &len, SOCK_NONBLOCK);
					if (c < 0)
						break;
					conns[c].port = ntohs(peer.sin_port);
					struct epoll_event ce = {};
					ce.events = EPOLLIN;
					ce.data.fd = c;
					epoll_ctl(ep, EPOLL_CTL_ADD, c, &ce);
				}
				continue;
			}
			conn_state &cs = conns[fd];
			uint8_t buf[4096];
			ssize_t r = read(fd, buf, sizeof(buf));
			if (r <= 0) {
				epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
				continue;
			}
			cs.in.insert(cs.in.end(), buf, buf + r);
			if (cs.arrived == 0 && cs.in.size() >= 4 &&
			    cs.in.size() >= 4 + (size_t(cs.in[1]) << 16 | size_t(cs.in[2]) << 8 | cs.in[3])) {
				cs.arrived = now_us();
				// The parent named the port before the request went out,
				// so the name is in the pipe by now.
				uint32_t ports[256];
				ssize_t got;
				while ((got = read(trickle, ports, sizeof(ports))) > 0)
					trickling.insert(ports, ports + got / ssize_t(sizeof(ports[0])));
				cs.trickles = trickling.count(cs.port) != 0;
				due.emplace(cs.trickles ? cs.arrived : cs.arrived + delay * 1000, fd);
			}
		}
		while (!due.empty() && due.begin()->first <= now_us()) {
			auto [at, fd] = *due.begin();
			due.erase(due.begin());
			conn_state &cs = conns[fd];
			uint64_t mid = 0;
			if (cs.in.size() >= 4 + 32)
				for (int i = 0; i < 8; i++)
					mid |= uint64_t(cs.in[4 + 24 + i]) << (8 * i);
			std::vector<uint8_t> a = negotiate_error(mid);
			cs.answered = now_us();
			if (!cs.trickles) {
				(void)write(fd, a.data(), a.size());
				answered++;
				continue;
			}
			if (write(fd, a.data() + cs.sent, 1) == 1)
				cs.sent++;
			if (cs.sent < trickle_bytes && cs.sent < a.size())
				due.emplace(at + 1000000, fd);
			else
				answered++;
		}
	}
	char c;
	while (read(cmd, &c, 1) > 0) {
	}
	std::vector<seen> report;
	for (auto &[fd, cs] : conns)
		report.push_back({cs.port, uint32_t(cs.trickles ? cs.sent : 0), cs.arrived, cs.answered});
	uint64_t count = report.size();
	write_all(out, &count, sizeof(count));
	write_all(out, report.data(), report.size() * sizeof(seen));
	_exit(0);
}

struct request {
	uint32_t port = 0;
	int64_t made_us = 0;
	int64_t done_us = 0;
	kloop_req *req = nullptr;
	bool waiting_at_check = false;
};

void note_done(kloop_req *req)
{
	auto *r = static_cast<request *>(kloop_req_callback_data_void(req));
	r->done_us = now_us();
}

void wake_noop(kloop_context *, kloop_timer *, struct timeval, void *) {}

void note_turn(kloop_context *, kloop_timer *, struct timeval, void *p)
{
	*static_cast<bool *>(p) = true;
}

void note_polled(kloop_context *, kloop_fd *, uint16_t, void *p)
{
	*static_cast<bool *>(p) = true;
}

// How many connections are made between two polls of the loop.
constexpr size_t poll_every = 64;

// The worst latencies and the failures over every sample of a case.
struct tally {
	double worst_send_ms = 0;
	double worst_answer_ms = 0;
	// Trickling requests: how many, how many were still waiting at their
	// server's last byte, and when the ones that ended did so, from one
	// time-out after that byte (earliest and latest).
	size_t trickled = 0;
	size_t waiting_at_last_byte = 0;
	size_t ended_at_timeout = 0;
	double earliest_end_ms = 1e9, latest_end_ms = -1e9;
	std::string failure;
};

double cpu_seconds()
{
	struct rusage ru = {};
	getrusage(RUSAGE_SELF, &ru);
	return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// One sample: n connections wait, each request under timeout_ms (0: none),
// every trickle_every-th (0: none) from a server that trickles for
// trickle_ms; returns the client's CPU milliseconds per second of the wait.
double one_wait(size_t n, uint32_t timeout_ms, tally *t, size_t trickle_every = 0, int64_t trickle_ms = 0)
{
	raise_nofile();
	// What went wrong in this sample; the case keeps the first.
	std::string fail;
	const int64_t delay = delay_ms();
	int listener = socket(AF_INET, SOCK_STREAM, 0);
	struct sockaddr_in addr = {};
	addr.sin_family = AF_INET;
	addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	socklen_t alen = sizeof(addr);
	if (listener < 0 || bind(listener, reinterpret_cast<sockaddr *>(&addr), alen) != 0 || listen(listener, 4096) != 0 ||
	    getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &alen) != 0) {
		t->failure = "no listener";
		return 0;
	}
	int cmd[2], out[2], trickle[2];
	if (pipe(cmd) != 0 || pipe(out) != 0 || pipe(trickle) != 0) {
		t->failure = "no pipe";
		return 0;
	}
	// a byte a second, the first at the request's arrival
	const size_t trickle_bytes = size_t(trickle_ms / 1000) + 1;
	auto trickles = [trickle_every](size_t i) { return trickle_every != 0 && i % trickle_every == trickle_every / 2; };
	pid_t pid = fork();
	if (pid == 0) {
		close(cmd[1]);
		close(out[0]);
		close(trickle[1]);
		serve(listener, cmd[0], out[1], n, delay, trickle[0], trickle_bytes);
	}
	close(listener);
	close(cmd[0]);
	close(out[1]);
	close(trickle[0]);
	int marker[2] = {-1, -1};
	if (pipe(marker) != 0 || write(marker[1], "m", 1) != 1)
		fail = "no marker pipe";
	HPOOL_CTX *mem = hpool_new(nullptr);
	kloop_context *ev = korvi_kloop_context_init(mem);
	std::vector<request> reqs(n);
	// a failed turn would fail again on every one after it
	auto turn = [&] {
		if (kloop_loop_once(ev) != 0 && fail.empty())
			fail = std::string("loop turn: ") + strerror(errno);
	};
	for (size_t i = 0; i < n && fail.empty(); i++) {
		int fd = socket(AF_INET, SOCK_STREAM, 0);
		if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
			fail = std::string("connect: ") + strerror(errno);
			if (fd >= 0)
				close(fd);
			break;
		}
		struct sockaddr_in local = {};
		socklen_t llen = sizeof(local);
		getsockname(fd, reinterpret_cast<sockaddr *>(&local), &llen);
		reqs[i].port = ntohs(local.sin_port);
		if (trickles(i) && !write_all(trickle[1], &reqs[i].port, sizeof(reqs[i].port))) {
			fail = "no trickle pipe";
			close(fd);
			break;
		}
		smbXcli_conn *c = smbXcli_conn_create(mem, fd, "waiting", SMB_SIGNING_DEFAULT, 0, nullptr, 0);
		if (c == nullptr) {
			fail = "no connection";
			break;
		}
		reqs[i].made_us = now_us();
		reqs[i].req = smbXcli_negprot_send(mem, ev, c, timeout_ms, PROTOCOL_SMB2_02, PROTOCOL_SMB3_11);
		if (reqs[i].req == nullptr) {
			fail = "no request";
			break;
		}
		kloop_req_set_callback(reqs[i].req, note_done, &reqs[i]);
		// The loop's turns that are due now run before the next
		// connection is made, and every poll_every connections (and
		// after the last) so do the ones after a poll, the writes of the
		// requests made since among them: as a client making its
		// connections through the loop would have them. A due timer goes
		// before any wait, so the poll's turns end at a descriptor that
		// is always readable, filed after the writes.
		bool turned = false;
		HPOOL_CTX *tmp = hpool_new(mem);
		kloop_add_timer(ev, tmp, kloop_timeval_zero(), note_turn, &turned);
		while (!turned && fail.empty())
			turn();
		if ((i + 1) % poll_every == 0 || i + 1 == n) {
			turned = false;
			if (kloop_add_fd(ev, tmp, marker[0], KLOOP_FD_READ, note_polled, &turned) == nullptr) {
				fail = "no marker event";
				hpool_free(tmp);
				break;
			}
			while (!turned && fail.empty())
				turn();
		}
		hpool_free(tmp);
		if (!fail.empty())
			break;
	}
	double rate = 0;
	if (fail.empty()) {
		// The wait measured: from 1 s after the last request was made to
		// before the first answer can come.
		const int64_t from = reqs.back().made_us + 1000000;
		const int64_t to = reqs.front().made_us + delay * 1000 - 100000;
		if (to - from < 1000000)
			fail = "making the requests took longer than the wait";
		auto turn_until = [&](int64_t until_us, auto done) {
			while (!done() && now_us() < until_us && fail.empty()) {
				HPOOL_CTX *tmp = hpool_new(mem);
				int64_t left = std::max<int64_t>(0, until_us - now_us());
				kloop_add_timer(ev, tmp, kloop_timeval_current_ofs(uint32_t(left / 1000000), uint32_t(left % 1000000)),
				                wake_noop, nullptr);
				turn();
				hpool_free(tmp);
			}
		};
		auto never = [] { return false; };
		turn_until(from, never);
		double cpu0 = cpu_seconds();
		int64_t t0 = now_us();
		turn_until(to, never);
		rate = 1000 * (cpu_seconds() - cpu0) / (double(now_us() - t0) / 1e6);
		size_t ended = 0;
		auto all_ended = [&] {
			while (ended < n && (reqs[ended].done_us != 0 || trickles(ended)))
				ended++;
			return ended == n;
		};
		turn_until(now_us() + (delay + 60000) * 1000, all_ended);
		if (!all_ended() && fail.empty())
			fail = "requests left waiting";
		if (trickle_every != 0 && fail.empty()) {
			// Past the last trickling server's last byte, each trickling
			// request still waits; under the time-out each then ends one
			// time-out after that byte.
			// (Without a time-out nothing can end them: no wait for it.)
			int64_t last_made = 0;
			for (size_t i = 0; i < n; i++)
				if (trickles(i))
					last_made = reqs[i].made_us;
			if (timeout_ms != 0)
				turn_until(last_made + 1000000 + (trickle_ms + 500) * 1000, never);
			for (size_t i = 0; i < n; i++)
				if (trickles(i))
					reqs[i].waiting_at_check = reqs[i].done_us == 0;
			size_t left = 0;
			auto trickles_ended = [&] {
				while (left < n && (reqs[left].done_us != 0 || !trickles(left)))
					left++;
				return left == n;
			};
			if (timeout_ms != 0) {
				turn_until(now_us() + (int64_t(timeout_ms) + 5000) * 1000, trickles_ended);
				if (!trickles_ended() && fail.empty())
					fail = "a trickling request outlived its time-out after the last byte";
			}
		}
	}
	size_t bad = n, bad_count = 0;
	for (size_t i = 0; i < n; i++) {
		request &r = reqs[i];
		if (r.req == nullptr || r.done_us == 0)
			continue;
		NTSTATUS st = smbXcli_negprot_recv(r.req);
		// a trickling server never finishes its answer: only the
		// time-out after its last byte ends the request
		if (!NT_STATUS_EQUAL(st, trickles(i) ? NT_STATUS_IO_TIMEOUT : NT_STATUS_NOT_SUPPORTED)) {
			bad_count++;
			if (fail.empty()) {
				bad = i;
				fail = std::string("a request ended with ") + nt_errstr(st);
			}
		}
	}
	hpool_free(mem); // closes the client ends
	for (int fd : marker)
		if (fd != -1)
			close(fd);
	close(cmd[1]);
	uint64_t count = 0;
	std::vector<seen> report;
	if (read_all(out[0], &count, sizeof(count)) && count <= n) {
		report.resize(count);
		if (!read_all(out[0], report.data(), count * sizeof(seen)))
			report.clear();
	}
	close(out[0]);
	int status = 0;
	waitpid(pid, &status, 0);
	if (bad < n) {
		// Where the first failed request's time went, from its making.
		for (const seen &s : report) {
			if (s.port != reqs[bad].port)
				continue;
			char line[200];
			snprintf(line, sizeof(line), " (%zu of them; request %zu: arrived %+.0f ms, answered %+.0f ms, ended %+.0f ms)",
			         bad_count, bad, double(s.arrived_us - reqs[bad].made_us) / 1000,
			         double(s.answered_us - reqs[bad].made_us) / 1000,
			         double(reqs[bad].done_us - reqs[bad].made_us) / 1000);
			fail += line;
		}
	}
	if (fail.empty()) {
		std::map<uint32_t, const seen *> by_port;
		for (const seen &s : report)
			by_port[s.port] = &s;
		for (const request &r : reqs) {
			auto it = by_port.find(r.port);
			if (it == by_port.end() || it->second->arrived_us == 0) {
				fail = "a request never reached the server";
				break;
			}
			t->worst_send_ms = std::max(t->worst_send_ms, double(it->second->arrived_us - r.made_us) / 1000);
			if (it->second->trickled == 0) {
				t->worst_answer_ms = std::max(t->worst_answer_ms, double(r.done_us - it->second->answered_us) / 1000);
				continue;
			}
			// A trickling request: waiting at the check made after its
			// server's last byte, and (under a time-out) ended one
			// time-out after that byte, at most 1 s late.
			t->trickled++;
			if (!r.waiting_at_check) {
				fail = "a request ended " + std::to_string((r.done_us - it->second->arrived_us) / 1000) +
				       " ms after its request arrived while its server trickled (" +
				       std::to_string(it->second->trickled) + " bytes, a byte a second)";
				break;
			}
			t->waiting_at_last_byte++;
			if (timeout_ms == 0)
				continue;
			double late = double(r.done_us - it->second->answered_us - int64_t(timeout_ms) * 1000) / 1000;
			t->earliest_end_ms = std::min(t->earliest_end_ms, late);
			t->latest_end_ms = std::max(t->latest_end_ms, late);
			// the client dates the last byte from its socket, to the
			// millisecond
			if (late < -10 || late > 1000) {
				fail = "a trickling request ended " + std::to_string(late) + " ms from one time-out after its last byte";
				break;
			}
			t->ended_at_timeout++;
		}
	}
	// Each sample's figures, also where a check failed and the table
	// shows none.
	double send_ms = 0, answer_ms = 0;
	{
		std::map<uint32_t, const seen *> by_port;
		for (const seen &s : report)
			by_port[s.port] = &s;
		for (const request &r : reqs) {
			auto it = by_port.find(r.port);
			if (it == by_port.end() || it->second->arrived_us == 0 || r.done_us == 0 || it->second->trickled != 0)
				continue;
			send_ms = std::max(send_ms, double(it->second->arrived_us - r.made_us) / 1000);
			answer_ms = std::max(answer_ms, double(r.done_us - it->second->answered_us) / 1000);
		}
	}
	fprintf(stderr, "sample: %zu connections, time-out %u ms: %.3f ms CPU/s, worst send %.1f ms, worst answer %.1f ms%s%s\n",
	        n, timeout_ms, rate, send_ms, answer_ms, fail.empty() ? "" : "; ", fail.c_str());
	if (t->failure.empty())
		t->failure = fail;
	return rate;
}

// trickle_every: one server in so many trickles (0: none).
pair_case waiting_case(size_t n, size_t trickle_every = 0)
{
	constexpr uint32_t timeout_ms = 20000;
	const int64_t trickle_ms = trickle_every != 0 ? timeout_ms + trickle_beyond_ms : 0;
	auto ours = std::make_shared<tally>();
	auto base = std::make_shared<tally>();
	pair_case c;
	c.kind = ratio_kind::count;
	c.unit = "ms CPU/s";
	// Trickling, each byte that comes wakes the loop, and each wakeup's
	// poll() walks every descriptor: some 5 ms at 10,000, a hundred times a
	// second, with or without time-outs. The case reports what that costs.
	c.target = trickle_every != 0 ? 0 : 10;
	c.reps = 5;
	c.ours = self_timed("20 s time-out", [=] { return one_wait(n, timeout_ms, ours.get(), trickle_every, trickle_ms); });
	c.base = self_timed("no time-out", [=] { return one_wait(n, 0, base.get(), trickle_every, trickle_ms); });
	c.verify = [ours, base] {
		for (const tally *t : {ours.get(), base.get()}) {
			if (!t->failure.empty())
				return t->failure;
			if (t->worst_send_ms > 1000)
				return "a request went out " + std::to_string(t->worst_send_ms) + " ms after it was made";
			if (t->worst_answer_ms > 100)
				return "an answer was handled " + std::to_string(t->worst_answer_ms) + " ms after it came";
		}
		return std::string();
	};
	c.note = [ours, base] {
		char line[512];
		int len = snprintf(line, sizeof(line),
		                   "worst send %.1f ms, worst answer handled %.1f ms after it was written (no time-out: %.1f "
		                   "ms, %.1f ms)",
		                   ours->worst_send_ms, ours->worst_answer_ms, base->worst_send_ms, base->worst_answer_ms);
		if (ours->trickled != 0 && len > 0 && size_t(len) < sizeof(line))
			snprintf(line + len, sizeof(line) - size_t(len),
			         "; trickling requests %zu, waiting at their server's last byte %zu (no time-out, once the others "
			         "were answered: %zu of %zu), "
			         "ended one time-out after it %zu, from %+.1f to %+.1f ms",
			         ours->trickled, ours->waiting_at_last_byte, base->waiting_at_last_byte, base->trickled,
			         ours->ended_at_timeout, ours->earliest_end_ms, ours->latest_end_ms);
		return std::string(line);
	};
	c.keep = ours;
	return c;
}

} // namespace

KORVI_BENCH_PAIR("smb/waiting 1 connection", [] { return waiting_case(1); });
KORVI_BENCH_PAIR("smb/waiting 100 connections", [] { return waiting_case(100); });
KORVI_BENCH_PAIR("smb/waiting 1,000 connections", [] { return waiting_case(1000); });
KORVI_BENCH_PAIR("smb/waiting 10,000 connections", [] { return waiting_case(10000); });
KORVI_BENCH_PAIR("smb/waiting 10,000 connections, 1% trickling", [] { return waiting_case(10000, 100); });
