// 100,000 ping-pongs of 32-byte messages between two processes: through
// messaging_send_buf and registered handlers on both sides (each side turning
// its event loop), against a raw AF_UNIX datagram ping-pong between the same
// two processes (blocking sendto/recv on both sides, the peer's echo on a
// thread of its own).
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include <korvi/kloop.h>
#include <korvi/messaging.h>
#include <korvi/param_kx3.h>

#include "bench/common/loop_turn.h"
#include "bench/common/pair.h"

namespace {

constexpr size_t ROUNDS = 100000;
// A payload must hold at least the 8 bytes of the round number; the rest stays zero.
constexpr size_t LEN = 32;
constexpr uint32_t PING = 0x7800, PONG = 0x7801;

struct sockaddr_un unix_addr(const std::string &path)
{
	struct sockaddr_un a = {};
	a.sun_family = AF_UNIX;
	snprintf(a.sun_path, sizeof(a.sun_path), "%s", path.c_str());
	return a;
}

int bound_socket(const std::string &path)
{
	int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	struct sockaddr_un a = unix_addr(path);
	// bind fails when the path already exists, so a leftover name is removed first.
	unlink(path.c_str());
	if (s == -1 || bind(s, (struct sockaddr *)&a, sizeof(a)) == -1) {
		perror("bind");
		exit(1);
	}
	return s;
}

// Answers the sender named in the message, so the peer needs no id for the parent beforehand.
void echo(struct messaging_context *msg, void *, uint32_t, struct server_id src, DATA_BLOB *data)
{
	messaging_send_buf(msg, src, PONG, data->data, data->length);
}

struct raw_peer {
	int sock;
	struct sockaddr_un back;
};

// Never returns: a failed or empty recv is simply tried again, and the thread ends when the
// destructor kills its process.
void *raw_echo(void *p)
{
	auto *r = static_cast<raw_peer *>(p);
	uint8_t buf[LEN];
	for (;;) {
		ssize_t n = recv(r->sock, buf, sizeof(buf), 0);
		if (n > 0) {
			sendto(r->sock, buf, (size_t)n, 0, (struct sockaddr *)&r->back, sizeof(r->back));
		}
	}
	return nullptr;
}

struct fixture {
	std::string dir;
	pid_t peer = -1;
	struct server_id peer_id = {};
	HPOOL_CTX *mem = nullptr;
	struct kloop_context *ev = nullptr;
	struct messaging_context *msg = nullptr;
	int raw = -1;
	struct sockaddr_un raw_peer_addr = {};
	size_t pongs = 0;
	uint8_t last[LEN] = {};

	// Runs from within loop_turn in the parent. The count it raises is what ours_round waits for,
	// and the copy in last is what the check reads.
	static void pong(struct messaging_context *, void *p, uint32_t, struct server_id, DATA_BLOB *data)
	{
		auto *f = static_cast<fixture *>(p);
		memcpy(f->last, data->data, data->length < LEN ? data->length : LEN);
		f->pongs++;
	}

	fixture()
	{
		char tmpl[] = "/tmp/korvi-bench-msg-XXXXXX";
		dir = mkdtemp(tmpl);
		mkdir((dir + "/lock").c_str(), 0755);
		mkdir((dir + "/private").c_str(), 0700);
		// Set before the fork, so that both processes inherit the same directories.
		if (!lp_set_cmdline("lock directory", (dir + "/lock").c_str()) ||
		    !lp_set_cmdline("private dir", (dir + "/private").c_str()))
			exit(1);
		int ready[2];
		if (pipe(ready) != 0) {
			exit(1);
		}
		// Forked before the parent makes its event loop and messaging context, so each process
		// creates its own.
		peer = fork();
		if (peer == 0) {
			close(ready[0]);
			struct kloop_context *cev = kloop_context_init(nullptr);
			struct messaging_context *cmsg = messaging_init(nullptr, cev);
			if (cmsg == nullptr) {
				_exit(1);
			}
			messaging_register(cmsg, nullptr, PING, echo);
			static raw_peer rp;
			rp.sock = bound_socket(dir + "/raw-peer");
			// Only a name at this point: the parent binds it after the child reports ready, and
			// before the first raw round is sent.
			rp.back = unix_addr(dir + "/raw-us");
			pthread_t t;
			pthread_create(&t, nullptr, raw_echo, &rp);
			// Sent only once the PING handler is registered and the raw socket bound, so a parent
			// that has read the id can use both paths.
			struct server_id id = messaging_server_id(cmsg);
			(void)!write(ready[1], &id, sizeof(id));
			for (;;) {
				bench::loop_turn(cev);
			}
		}
		// With the parent's write end closed, a child that exits early gives end of file, and the
		// read below fails instead of blocking for good.
		close(ready[1]);
		if (read(ready[0], &peer_id, sizeof(peer_id)) != (ssize_t)sizeof(peer_id)) {
			fprintf(stderr, "the peer did not start\n");
			exit(1);
		}
		close(ready[0]);
		mem = hpool_new(nullptr);
		ev = kloop_context_init(mem);
		msg = messaging_init(mem, ev);
		if (msg == nullptr) {
			fprintf(stderr, "messaging_init failed\n");
			exit(1);
		}
		messaging_register(msg, this, PONG, pong);
		raw = bound_socket(dir + "/raw-us");
		raw_peer_addr = unix_addr(dir + "/raw-peer");
	}
	~fixture()
	{
		// The peer loops forever, so it has to be killed; waiting for it also ensures it is gone
		// before its directory is removed.
		kill(peer, SIGKILL);
		waitpid(peer, nullptr, 0);
		hpool_free(mem);
		close(raw);
		std::string cmd = "rm -rf '" + dir + "'";
		(void)!system(cmd.c_str());
	}

	// One round trip each way; the payload carries the round's number.
	void ours_round(uint64_t i)
	{
		uint8_t buf[LEN] = {};
		memcpy(buf, &i, sizeof(i));
		// Taken before the send, so a pong counts even if it were handled during the send itself.
		// Only one message is in flight at a time.
		size_t want = pongs + 1;
		messaging_send_buf(msg, peer_id, PING, buf, LEN);
		while (pongs < want) {
			bench::loop_turn(ev);
		}
	}
	void raw_round(uint64_t i)
	{
		uint8_t buf[LEN] = {};
		memcpy(buf, &i, sizeof(i));
		sendto(raw, buf, LEN, 0, (struct sockaddr *)&raw_peer_addr, sizeof(raw_peer_addr));
		// Blocks until the echo arrives, and stores it where pong does, so the check reads both
		// paths the same way.
		ssize_t n = recv(raw, last, LEN, 0);
		(void)n;
	}
};

korvi::bench::pair_case ping_pong_case()
{
	auto f = std::make_shared<fixture>();
	korvi::bench::pair_case c;
	c.target = 2.0;
	c.keep = f;
	c.check = [f]() -> std::string {
		f->ours_round(12345);
		uint64_t got;
		memcpy(&got, f->last, sizeof(got));
		if (got != 12345) {
			return "messaging pong carried " + std::to_string(got);
		}
		// A different number from the messaging round: both write to last, so a leftover 12345
		// cannot pass for a raw reply.
		f->raw_round(54321);
		memcpy(&got, f->last, sizeof(got));
		if (got != 54321) {
			return "raw pong carried " + std::to_string(got);
		}
		return {};
	};
	// Wraps a round function into one that runs all 100,000 rounds and returns the total in
	// seconds; a result of 1.0 would mean 10 microseconds per round trip.
	auto timed = [](auto round) {
		return [round]() {
			auto t0 = std::chrono::steady_clock::now();
			for (uint64_t i = 0; i < ROUNDS; i++) {
				round(i);
			}
			return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
		};
	};
	c.ours = korvi::bench::self_timed("messaging_send_buf", timed([f](uint64_t i) { f->ours_round(i); }));
	c.base = korvi::bench::self_timed("raw AF_UNIX", timed([f](uint64_t i) { f->raw_round(i); }));
	return c;
}

} // namespace

KORVI_BENCH_PAIR("msg/ping_pong_100k", ping_pong_case);
