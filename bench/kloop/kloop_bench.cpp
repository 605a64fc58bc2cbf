// The event loop against libevent 2 in the same run, by time: zero-timeout
// timers, a one-byte ping-pong over a socket pair, timers with random
// expiries, and one asynchronous request's whole life.

#include "bench/common/loop_turn.h"
#include "bench/common/pair.h"

#include <korvi/hpool.h>
#include <korvi/kloop.h>

#include <event2/event.h>

#include <chrono>
#include <memory>
#include <random>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

using korvi::bench::batch;
using korvi::bench::pair_case;
using korvi::bench::ratio_kind;
using korvi::bench::self_timed;

constexpr int zero_timers = 1000000;
constexpr int pingpong_messages = 100000;
constexpr int random_timers = 10000;

struct loops {
	kloop_context *ev = kloop_context_init(nullptr);
	event_base *base = event_base_new();
	~loops()
	{
		hpool_free(ev);
		event_base_free(base);
	}
};

pair_case time_case(double target, const std::shared_ptr<loops> &l)
{
	pair_case c;
	c.kind = ratio_kind::time;
	c.target = target;
	c.keep = l;
	return c;
}

void kloop_count(kloop_context *, kloop_timer *, struct timeval, void *p)
{
	++*static_cast<int *>(p);
}
void event_count(evutil_socket_t, short, void *p)
{
	++*static_cast<int *>(p);
}

// Both sides must fire every timer exactly once; the check gives each timer
// its own counter.
struct slot {
	int hits = 0;
	size_t *total;
};

void kloop_slot(kloop_context *, kloop_timer *, struct timeval, void *p)
{
	auto *s = static_cast<slot *>(p);
	s->hits++;
	++*s->total;
}
void event_slot(evutil_socket_t, short, void *p)
{
	auto *s = static_cast<slot *>(p);
	s->hits++;
	++*s->total;
}

std::string check_timers(loops &l, const std::vector<uint32_t> &us)
{
	const size_t n = us.size();
	size_t fired_ours = 0, fired_theirs = 0;
	std::vector<slot> ours(n), theirs(n);
	for (size_t i = 0; i < n; i++) {
		ours[i].total = &fired_ours;
		theirs[i].total = &fired_theirs;
	}
	struct timeval now = kloop_timeval_current();
	for (size_t i = 0; i < n; i++)
		kloop_add_timer(l.ev, l.ev, kloop_timeval_add(&now, 0, us[i]), kloop_slot, &ours[i]);
	for (size_t i = 0; i < n; i++) {
		struct timeval tv = {0, suseconds_t(us[i])};
		event_base_once(l.base, -1, EV_TIMEOUT, event_slot, &theirs[i], &tv);
	}
	const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
	while (fired_ours < n && std::chrono::steady_clock::now() < limit)
		bench::loop_turn(l.ev);
	event_base_dispatch(l.base);
	for (size_t i = 0; i < n; i++) {
		if (ours[i].hits != 1)
			return "kloop fired timer " + std::to_string(i) + " " + std::to_string(ours[i].hits) + " times";
		if (theirs[i].hits != 1)
			return "libevent fired timer " + std::to_string(i) + " " + std::to_string(theirs[i].hits) +
			       " times";
	}
	return "";
}

/* ---- (a) zero-timeout timers ---- */

pair_case zero_timer_case()
{
	auto l = std::make_shared<loops>();
	// A zero timeout never enters the timer heap: it is appended to the
	// list of zero timers and fired from its head, one allocation and two
	// list links a timer. That read 0.22-0.27x libevent on a quiet host,
	// and reads 0.18x since; a path twice as slow read 0.34-0.41x, which
	// the old 0.40x let through: 0.30x misses it.
	pair_case c = time_case(0.30, l);
	c.check = [l] { return check_timers(*l, std::vector<uint32_t>(zero_timers, 0)); };
	kloop_context *ev = l->ev;
	event_base *base = l->base;
	c.ours = batch("kloop", [ev] {
		int fired = 0;
		for (int i = 0; i < zero_timers; i++)
			kloop_add_timer(ev, ev, kloop_timeval_zero(), kloop_count, &fired);
		while (fired < zero_timers)
			bench::loop_turn(ev);
	});
	c.base = batch("libevent", [base] {
		int fired = 0;
		struct timeval zero = {0, 0};
		for (int i = 0; i < zero_timers; i++)
			event_base_once(base, -1, EV_TIMEOUT, event_count, &fired, &zero);
		event_base_dispatch(base);
		if (fired != zero_timers)
			abort();
	});
	return c;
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

int pingpong_kloop(kloop_context *ev)
{
	PingPong pp;
	socketpair(AF_UNIX, SOCK_STREAM, 0, pp.fd);
	Side s0{&pp, pp.fd[0]}, s1{&pp, pp.fd[1]};
	kloop_fd *a = kloop_add_fd(ev, ev, pp.fd[0], KLOOP_FD_READ, kloop_pong, &s0);
	kloop_fd *b = kloop_add_fd(ev, ev, pp.fd[1], KLOOP_FD_READ, kloop_pong, &s1);
	char c = 'x';
	(void)!write(pp.fd[1], &c, 1); // the first byte arrives on fd[0]
	while (pp.count < pingpong_messages)
		bench::loop_turn(ev);
	hpool_free(a);
	hpool_free(b);
	close(pp.fd[0]);
	close(pp.fd[1]);
	return pp.count;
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

int pingpong_libevent(event_base *base)
{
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
	return pp.count;
}

pair_case pingpong_case()
{
	auto l = std::make_shared<loops>();
	pair_case c = time_case(1.2, l);
	c.check = [l] {
		const int a = pingpong_kloop(l->ev), b = pingpong_libevent(l->base);
		return a == b && a == pingpong_messages
		               ? std::string()
		               : "messages: kloop " + std::to_string(a) + ", libevent " + std::to_string(b);
	};
	kloop_context *ev = l->ev;
	event_base *base = l->base;
	c.ours = batch("kloop", [ev] { benchmark::DoNotOptimize(pingpong_kloop(ev)); });
	c.base = batch("libevent", [base] { benchmark::DoNotOptimize(pingpong_libevent(base)); });
	return c;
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

double seconds_since(std::chrono::steady_clock::time_point t0)
{
	return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

pair_case random_timer_case()
{
	auto l = std::make_shared<loops>();
	auto us = std::make_shared<std::vector<uint32_t>>(random_offsets());
	pair_case c = time_case(1.5, l);
	// Each operation waits 12 ms untimed: a few per sample are enough.
	c.min_sample = 0.005;
	c.check = [l, us] { return check_timers(*l, *us); };
	// Timed: adding the timers, and the loop's work once all are due; the
	// 12 ms wait until then is not.
	c.ours = self_timed("kloop", [l, us] {
		int fired = 0;
		auto t0 = std::chrono::steady_clock::now();
		struct timeval now = kloop_timeval_current();
		for (uint32_t u : *us)
			kloop_add_timer(l->ev, l->ev, kloop_timeval_add(&now, 0, u), kloop_count, &fired);
		double secs = seconds_since(t0);
		usleep(12000);
		t0 = std::chrono::steady_clock::now();
		while (fired < random_timers)
			bench::loop_turn(l->ev);
		return secs + seconds_since(t0);
	});
	c.base = self_timed("libevent", [l, us] {
		int fired = 0;
		auto t0 = std::chrono::steady_clock::now();
		for (uint32_t u : *us) {
			struct timeval tv = {0, suseconds_t(u)};
			event_base_once(l->base, -1, EV_TIMEOUT, event_count, &fired, &tv);
		}
		double secs = seconds_since(t0);
		usleep(12000);
		t0 = std::chrono::steady_clock::now();
		event_base_dispatch(l->base);
		if (fired != random_timers)
			abort();
		return secs + seconds_since(t0);
	});
	return c;
}

/* ---- (d) a request's life ---- */

// The life every synchronous wrapper over a _send/_recv pair gives its
// request: created with a state, an immediate owned by the state starts the
// work, the loop turns until the request is done, the result is taken and
// the request freed. The baseline does the same with what libevent has: a
// malloc'd state, a one-shot zero timeout, one turn, free.
struct life_state {
	void *a, *b, *c, *d;
};

void life_trigger(kloop_context *, kloop_immediate *, void *p)
{
	auto *req = static_cast<kloop_req *>(p);
	auto *state = kloop_req_data(req, life_state);
	state->c = state;
	kloop_req_done(req);
}

bool request_life(kloop_context *ev, HPOOL_CTX *mem_ctx)
{
	life_state *state;
	kloop_req *req = kloop_req_create(mem_ctx, &state, life_state);
	if (req == nullptr)
		return false;
	state->a = ev;
	kloop_immediate *im = kloop_create_immediate(state);
	if (im == nullptr) {
		hpool_free(req);
		return false;
	}
	kloop_schedule_immediate(im, ev, life_trigger, req);
	bool ok = kloop_req_poll(req, ev);
	enum kloop_req_state st;
	uint64_t err;
	ok = ok && !kloop_req_is_error(req, &st, &err) && state->c == state;
	kloop_req_received(req);
	hpool_free(req);
	return ok;
}

void event_life(evutil_socket_t, short, void *p)
{
	auto *state = static_cast<life_state *>(p);
	state->c = state;
}

bool request_life_libevent(event_base *base)
{
	auto *state = static_cast<life_state *>(calloc(1, sizeof(life_state)));
	if (state == nullptr)
		return false;
	struct timeval zero = {0, 0};
	event_base_once(base, -1, EV_TIMEOUT, event_life, state, &zero);
	event_base_loop(base, EVLOOP_ONCE);
	bool ok = state->c == state;
	free(state);
	return ok;
}

pair_case request_life_case()
{
	auto l = std::make_shared<loops>();
	auto failures = std::make_shared<size_t>(0);
	pair_case c = time_case(0, l);
	c.check = [l] {
		HPOOL_CTX *mem = hpool_init("request_life");
		const size_t blocks = hpool_total_blocks(mem);
		const bool a = request_life(l->ev, mem), b = request_life_libevent(l->base);
		const bool empty = hpool_total_blocks(mem) == blocks;
		hpool_free(mem);
		if (!a || !b)
			return std::string("a request did not finish: kloop ") + (a ? "ok" : "failed") +
			       ", libevent " + (b ? "ok" : "failed");
		return empty ? std::string() : std::string("the request left memory behind");
	};
	c.verify = [failures] {
		return *failures == 0 ? std::string() : std::to_string(*failures) + " requests failed";
	};
	kloop_context *ev = l->ev;
	event_base *base = l->base;
	c.ours = batch("kloop", [ev, failures] {
		if (!request_life(ev, ev))
			++*failures;
	});
	c.base = batch("libevent", [base, failures] {
		if (!request_life_libevent(base))
			++*failures;
	});
	return c;
}

} // namespace

KORVI_BENCH_PAIR("kloop/zero_timers", zero_timer_case);
KORVI_BENCH_PAIR("kloop/pingpong", pingpong_case);
KORVI_BENCH_PAIR("kloop/random_timers", random_timer_case);
KORVI_BENCH_PAIR("kloop/request_life", request_life_case);

KORVI_BENCH_MAIN();
