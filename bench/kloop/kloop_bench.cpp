// The event loop against libevent 2 in the same run: zero-timeout timers,
// a one-byte ping-pong over a socket pair, timers with random expiries.

#include <korvi/hpool.h>
#include <korvi/kloop.h>

#include <benchmark/benchmark.h>
#include <event2/event.h>

#include <random>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int zero_timers = 1000000;
constexpr int pingpong_messages = 100000;
constexpr int random_timers = 10000;

/* ---- (a) zero-timeout timers ---- */

void kloop_count(kloop_context *, kloop_timer *, struct timeval, void *p)
{
	++*static_cast<int *>(p);
}
void event_count(evutil_socket_t, short, void *p)
{
	++*static_cast<int *>(p);
}

void BM_ZeroTimers_kloop(benchmark::State &st)
{
	kloop_context *ev = kloop_context_init(nullptr);
	for (auto _ : st) {
		int fired = 0;
		for (int i = 0; i < zero_timers; i++)
			kloop_add_timer(ev, ev, kloop_timeval_zero(), kloop_count, &fired);
		while (fired < zero_timers)
			kloop_loop_once(ev);
	}
	hpool_free(ev);
}

void BM_ZeroTimers_libevent(benchmark::State &st)
{
	event_base *base = event_base_new();
	struct timeval zero = {0, 0};
	for (auto _ : st) {
		int fired = 0;
		for (int i = 0; i < zero_timers; i++)
			event_base_once(base, -1, EV_TIMEOUT, event_count, &fired, &zero);
		event_base_dispatch(base);
		if (fired != zero_timers)
			st.SkipWithError("timers lost");
	}
	event_base_free(base);
}

/* ---- (b) ping-pong ---- */

struct PingPong {
	int fd[2];
	int count = 0;
	event *evs[2] = {nullptr, nullptr};
};

struct Side {
	PingPong *pp;
	int fd;
};

void kloop_pong(kloop_context *, kloop_fd *, uint16_t, void *p)
{
	auto *side = static_cast<Side *>(p);
	char c;
	(void)!read(side->fd, &c, 1);
	if (++side->pp->count < pingpong_messages)
		(void)!write(side->fd, &c, 1); // arrives at the other end
}

void BM_PingPong_kloop(benchmark::State &st)
{
	kloop_context *ev = kloop_context_init(nullptr);
	for (auto _ : st) {
		PingPong pp;
		socketpair(AF_UNIX, SOCK_STREAM, 0, pp.fd);
		Side s0{&pp, pp.fd[0]}, s1{&pp, pp.fd[1]};
		kloop_fd *a = kloop_add_fd(ev, ev, pp.fd[0], KLOOP_FD_READ, kloop_pong, &s0);
		kloop_fd *b = kloop_add_fd(ev, ev, pp.fd[1], KLOOP_FD_READ, kloop_pong, &s1);
		char c = 'x';
		(void)!write(pp.fd[1], &c, 1); // the first byte arrives on fd[0]
		while (pp.count < pingpong_messages)
			kloop_loop_once(ev);
		hpool_free(a);
		hpool_free(b);
		close(pp.fd[0]);
		close(pp.fd[1]);
	}
	hpool_free(ev);
}

void event_pong(evutil_socket_t fd, short, void *p)
{
	auto *pp = static_cast<PingPong *>(p);
	char c;
	(void)!read(fd, &c, 1);
	if (++pp->count < pingpong_messages) {
		(void)!write(fd, &c, 1);
	} else {
		event_del(pp->evs[0]);
		event_del(pp->evs[1]);
	}
}

void BM_PingPong_libevent(benchmark::State &st)
{
	event_base *base = event_base_new();
	for (auto _ : st) {
		PingPong pp;
		socketpair(AF_UNIX, SOCK_STREAM, 0, pp.fd);
		pp.evs[0] = event_new(base, pp.fd[0], EV_READ | EV_PERSIST, event_pong, &pp);
		pp.evs[1] = event_new(base, pp.fd[1], EV_READ | EV_PERSIST, event_pong, &pp);
		event_add(pp.evs[0], nullptr);
		event_add(pp.evs[1], nullptr);
		char c = 'x';
		(void)!write(pp.fd[1], &c, 1);
		event_base_dispatch(base);
		event_free(pp.evs[0]);
		event_free(pp.evs[1]);
		close(pp.fd[0]);
		close(pp.fd[1]);
	}
	event_base_free(base);
}

/* ---- (c) random expiries ---- */

std::vector<uint32_t> random_offsets()
{
	std::mt19937 rng(42);
	std::vector<uint32_t> us(random_timers);
	for (auto &u : us)
		u = 1 + rng() % 10000; // within 10 ms
	return us;
}

void BM_RandomTimers_kloop(benchmark::State &st)
{
	kloop_context *ev = kloop_context_init(nullptr);
	std::vector<uint32_t> us = random_offsets();
	for (auto _ : st) {
		int fired = 0;
		struct timeval now = kloop_timeval_current();
		for (uint32_t u : us)
			kloop_add_timer(ev, ev, kloop_timeval_add(&now, 0, u), kloop_count, &fired);
		st.PauseTiming();
		usleep(12000); // all are due now: what is timed is the loop's work
		st.ResumeTiming();
		while (fired < random_timers)
			kloop_loop_once(ev);
	}
	hpool_free(ev);
}

void BM_RandomTimers_libevent(benchmark::State &st)
{
	event_base *base = event_base_new();
	std::vector<uint32_t> us = random_offsets();
	for (auto _ : st) {
		int fired = 0;
		for (uint32_t u : us) {
			struct timeval tv = {0, (suseconds_t)u};
			event_base_once(base, -1, EV_TIMEOUT, event_count, &fired, &tv);
		}
		st.PauseTiming();
		usleep(12000);
		st.ResumeTiming();
		event_base_dispatch(base);
		if (fired != random_timers)
			st.SkipWithError("timers lost");
	}
	event_base_free(base);
}

} // namespace

BENCHMARK(BM_ZeroTimers_kloop)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZeroTimers_libevent)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PingPong_kloop)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PingPong_libevent)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RandomTimers_kloop)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RandomTimers_libevent)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
