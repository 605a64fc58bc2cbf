// Contexts and the backend registry, timers, immediates, descriptor close
// functions and time values.

#include "kloop/internal.h"
#include "kloop/support/kloop_fixture.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <random>
#include <sys/wait.h>

using namespace kloop_test;

namespace {

// The two vectors grow together, one entry for each handler run. Their index is the position in
// the run order, not the timer's id: given[3] belongs to the fourth timer that ran.
struct TimerLog {
	std::vector<int> order;
	std::vector<struct timeval> given;
};

// The timer holds just a pointer to this, so it must stay in place until the timer has run or is
// freed. Tests with many timers size their vector up front so that no growth moves the elements.
struct TimerArg {
	TimerLog *log;
	int id;
};

// Follows p without a check. Some tests pass a null pointer here, which works because those timers
// are detached or freed before a turn could run them.
void record_timer(kloop_context *, kloop_timer *, struct timeval now, void *p)
{
	auto *a = static_cast<TimerArg *>(p);
	a->log->order.push_back(a->id);
	a->log->given.push_back(now);
}

// ASSERT_EQ returns from this helper alone, so after a failed turn the calling test still goes on
// to its own checks.
void run_turns(kloop_context *ev, int n)
{
	for (int i = 0; i < n; i++)
		ASSERT_EQ(0, kloop_loop_once(ev));
}

} // namespace

TEST(KloopContext, BackendRegistry)
{
	Mem mem;
	const char **list = kloop_backend_list(mem);
	ASSERT_NE(nullptr, list);
	ASSERT_EQ(4u, ev_str_list_length(list));
	EXPECT_STREQ("standard", list[0]);
	EXPECT_STREQ("poll_mt", list[1]);
	EXPECT_STREQ("poll", list[2]);
	EXPECT_STREQ("select", list[3]);
	EXPECT_EQ(nullptr, list[4]);

	EXPECT_EQ(nullptr, kloop_find_ops_byname("epoll"));
	EXPECT_EQ(kloop_find_ops_byname("standard"), kloop_find_ops_byname(nullptr));
	const kloop_ops *poll = kloop_find_ops_byname("poll");
	// Same contents at a second address, so comparing pointers tells which entry the name finds.
	// Registering a taken name returns true and leaves the first entry in place. It is static
	// because the registry lasts as long as the process.
	static const kloop_ops other = *poll;
	EXPECT_TRUE(kloop_register_backend("poll", &other));
	EXPECT_EQ(poll, kloop_find_ops_byname("poll"));

	// The default name is accepted unchecked; it is creating a context that fails. The setting is
	// shared by the process, so it has to be put back before the next context is made.
	kloop_set_default_backend("none");
	EXPECT_EQ(nullptr, kloop_context_init(mem));
	kloop_set_default_backend("standard");
	kloop_context *ev = kloop_context_init(mem);
	ASSERT_NE(nullptr, ev);
	EXPECT_TRUE(kloop_signal_support(ev));
}

TEST(KloopContext, StringListAndDescriptorModes)
{
	EXPECT_EQ(0u, ev_str_list_length(nullptr));
	const char **l = ev_str_list_add(nullptr, "a");
	ASSERT_NE(nullptr, l);
	EXPECT_STREQ("a", l[0]);
	EXPECT_EQ(nullptr, l[1]);
	hpool_free(l);

	SockPair sp;
	EXPECT_EQ(0, ev_set_blocking(sp.fd[0], false));
	EXPECT_TRUE(fcntl(sp.fd[0], F_GETFL) & O_NONBLOCK);
	EXPECT_EQ(0, ev_set_blocking(sp.fd[0], true));
	EXPECT_FALSE(fcntl(sp.fd[0], F_GETFL) & O_NONBLOCK);
	EXPECT_TRUE(ev_set_close_on_exec(sp.fd[0]));
	EXPECT_TRUE(fcntl(sp.fd[0], F_GETFD) & FD_CLOEXEC);
	// The two helpers report a bad descriptor differently: -1 from the first, false from the
	// second.
	EXPECT_EQ(-1, ev_set_blocking(-1, true));
	EXPECT_FALSE(ev_set_close_on_exec(-1));
}

namespace {
// Unlike a real abort hook, count_abort returns, so a refused call comes back to the test and
// several refusals can be counted in one process.
int g_aborts;
void count_abort(const char *)
{
	g_aborts++;
}
// hook_a and hook_b do the same; what the test needs is two different addresses.
int hook_a(kloop_context *, void *, uint32_t, bool, void *, const char *)
{
	return 0;
}
int hook_b(kloop_context *, void *, uint32_t, bool, void *, const char *)
{
	return 0;
}
int g_debug_calls;
void count_debug(void *, enum kloop_debug_level, const char *, va_list)
{
	g_debug_calls++;
}
} // namespace

TEST(KloopContext, NestingHookRulesAndDebug)
{
	kloop_set_abort_fn(count_abort);
	g_aborts = 0;
	Mem mem;
	kloop_context *ev = kloop_context_init(mem);
	int token;
	kloop_loop_set_nesting_hook(ev, hook_a, &token);
	// Setting the same hook with the same data again is accepted. A different hook or different
	// data is an abort, counted below.
	kloop_loop_set_nesting_hook(ev, hook_a, &token);
	EXPECT_EQ(0, g_aborts);
	kloop_loop_set_nesting_hook(ev, hook_b, &token);
	EXPECT_EQ(1, g_aborts);
	kloop_loop_set_nesting_hook(ev, hook_b, nullptr);
	EXPECT_EQ(2, g_aborts);
	kloop_set_abort_fn(nullptr);

	// Neither call has anywhere to write: the first has no context, the second a context without a
	// debug function. Both must simply return.
	kloop_debug(nullptr, KLOOP_DEBUG_FATAL, "nothing %d\n", 1);
	kloop_debug(ev, KLOOP_DEBUG_FATAL, "nothing %d\n", 2);
	kloop_set_debug(ev, count_debug, nullptr);
	// Reset after the function is installed, so that the count covers the message from adding the
	// timer and nothing before it.
	g_debug_calls = 0;
	kloop_add_timer(ev, ev, kloop_timeval_zero(), record_timer, nullptr);
	EXPECT_EQ(1, g_debug_calls); // "Added timed event" at trace level
	kloop_set_debug_stderr(ev);
	// The stderr function drops trace messages and prints warnings, so one of the two lines is
	// captured.
	testing::internal::CaptureStderr();
	kloop_debug(ev, KLOOP_DEBUG_TRACE, "trace line\n");
	kloop_debug(ev, KLOOP_DEBUG_WARNING, "warning line\n");
	EXPECT_EQ("warning line\n", testing::internal::GetCapturedStderr());
}

TEST(KloopContext, FreedContextLeavesEventsDetached)
{
	// The events hang on owner and the loop on ev_mem, so freeing ev_mem takes the loop away while
	// the events live on. With both on one context there would be no detached events left to look
	// at.
	Mem owner;
	void *ev_mem = hpool_new(nullptr);
	kloop_context *ev = kloop_context_init(ev_mem);
	TimerLog log;
	TimerArg a{&log, 1};
	kloop_timer *zero = kloop_add_timer(ev, owner, kloop_timeval_zero(), record_timer, &a);
	kloop_timer *later = kloop_add_timer(ev, owner, kloop_timeval_set(5, 0), record_timer, &a);
	SockPair sp;
	kloop_fd *fde = kloop_add_fd(ev, owner, sp.fd[0], KLOOP_FD_READ, nullptr, nullptr);
	kloop_immediate *im = kloop_create_immediate(owner);
	kloop_schedule_immediate(im, ev, nullptr, nullptr); // only cancels
	hpool_free(ev_mem);
	// A null event_ctx is the mark of a detached event. Later calls on the event have to test it,
	// since the loop it pointed to is gone.
	EXPECT_EQ(nullptr, zero->event_ctx);
	EXPECT_EQ(nullptr, later->event_ctx);
	EXPECT_EQ(nullptr, fde->event_ctx);
	kloop_fd_set_flags(fde, KLOOP_FD_WRITE); // inert
	EXPECT_EQ(0, kloop_fd_get_flags(fde));
	// Freeing a detached event must not try to unlink it from the freed loop.
	hpool_free(zero);
	hpool_free(later);
	hpool_free(fde);
}

namespace {
// Leaves the data unread, so the descriptor stays readable and the event would fire again on a
// further turn. That is why the tests count over a single turn.
void count_fd(kloop_context *, kloop_fd *, uint16_t, void *p)
{
	++*static_cast<int *>(p);
}
} // namespace

TEST(KloopContext, ReinitialiseDetachesEverything)
{
	for (const char *name : {"standard", "poll", "poll_mt", "select"}) {
		SCOPED_TRACE(name);
		Mem mem;
		kloop_context *ev = kloop_context_init_byname(mem, name);
		// Set before the loop is re-initialised, to check below that this setting survives while
		// the events do not.
		kloop_loop_allow_nesting(ev);
		SockPair sp;
		int calls = 0;
		kloop_fd *fde = kloop_add_fd(ev, ev, sp.fd[0], KLOOP_FD_READ, count_fd, &calls);
		// An event with no flags waits for nothing, yet it is on the loop's list and has to be
		// detached like the others.
		kloop_fd *off = kloop_add_fd(ev, ev, sp.fd[0], 0, count_fd, &calls);
		kloop_add_timer(ev, ev, kloop_timeval_zero(), record_timer, nullptr);
		ASSERT_EQ(0, kloop_re_initialise(ev));
		EXPECT_EQ(nullptr, fde->event_ctx);
		EXPECT_EQ(nullptr, off->event_ctx);
		EXPECT_TRUE(ev->nesting_allowed);
		EXPECT_FALSE(korvi::kloop::common_loop_has_events(ev));
		sp.put(1);
		// a new event on the same descriptor fires, the old ones never do
		int fresh_calls = 0;
		kloop_add_fd(ev, ev, sp.fd[0], KLOOP_FD_READ, count_fd, &fresh_calls);
		ASSERT_EQ(0, kloop_loop_once(ev));
		EXPECT_EQ(1, fresh_calls);
		EXPECT_EQ(0, calls);
		// The detached events are still children of ev in memory; detaching took them off the loop
		// without freeing them.
		hpool_free(fde);
		hpool_free(off);
	}
}

TEST(KloopContext, ReinitialiseInAForkedChild)
{
	Mem mem;
	kloop_context *ev = kloop_context_init(mem);
	SockPair sp;
	int calls = 0;
	kloop_add_fd(ev, ev, sp.fd[0], KLOOP_FD_READ, count_fd, &calls);
	// The child inherits a copy of the loop, but the kernel objects behind its descriptors are
	// shared with the parent. It must re-initialise before it turns the loop.
	pid_t pid = fork();
	ASSERT_NE(-1, pid);
	if (pid == 0) {
		// Test assertions made in the child would not reach the parent, so each step has its own
		// exit code. _exit skips the exit handlers and stream flushes that belong to the parent.
		if (kloop_re_initialise(ev) != 0)
			_exit(1);
		if (ev->fd_events != nullptr)
			_exit(2);
		int child_calls = 0;
		kloop_add_fd(ev, ev, sp.fd[0], KLOOP_FD_READ, count_fd, &child_calls);
		if (write(sp.fd[1], "x", 1) != 1)
			_exit(3);
		// The new event fires once. The inherited one, on the same descriptor, must stay silent
		// although the byte makes it readable too.
		if (kloop_loop_once(ev) != 0 || child_calls != 1 || calls != 0)
			_exit(4);
		_exit(0);
	}
	int status = 0;
	ASSERT_EQ(pid, waitpid(pid, &status, 0));
	// A child killed by a signal has no exit code, so this is checked before WEXITSTATUS is used.
	ASSERT_TRUE(WIFEXITED(status));
	EXPECT_EQ(0, WEXITSTATUS(status));
}

TEST(KloopTimer, OrderOfTimers)
{
	Mem mem;
	kloop_context *ev = kloop_context_init(mem);
	TimerLog log;
	std::vector<TimerArg> args(8);
	for (int i = 0; i < 8; i++)
		args[i] = {&log, i};
	struct timeval past = kloop_timeval_current_ofs(0, 0);
	past.tv_sec -= 10;
	struct timeval later = kloop_timeval_current_ofs(0, 2000);
	// ids: 0 later, 1 zero, 2 zero, 3 past, 4 same past, 5 zero, 6 same past
	kloop_add_timer(ev, ev, later, record_timer, &args[0]);
	kloop_add_timer(ev, ev, kloop_timeval_zero(), record_timer, &args[1]);
	kloop_add_timer(ev, ev, kloop_timeval_zero(), record_timer, &args[2]);
	kloop_add_timer(ev, ev, past, record_timer, &args[3]);
	kloop_add_timer(ev, ev, past, record_timer, &args[4]);
	kloop_add_timer(ev, ev, kloop_timeval_zero(), record_timer, &args[5]);
	kloop_add_timer(ev, ev, past, record_timer, &args[6]);
	EXPECT_EQ(0, kloop_loop_wait(ev));
	// Zero timers run first in the order they were added (1, 2, 5), then the equal past times in
	// theirs (3, 4, 6), then the timer 2 ms ahead. kloop_loop_wait returns once no events are
	// left.
	EXPECT_EQ((std::vector<int>{1, 2, 5, 3, 4, 6, 0}), log.order);
	// a zero timer is handed zero, a due one the time of day
	EXPECT_TRUE(kloop_timeval_is_zero(&log.given[0]));
	EXPECT_FALSE(kloop_timeval_is_zero(&log.given[3]));
	// Entry 6 is the last run, timer 0: the time it was handed is not before its due time, so it
	// did not run early.
	EXPECT_GE(kloop_timeval_compare(&log.given[6], &later), 0);
}

TEST(KloopTimer, ZeroTimerAfterTheLastOneIsFreed)
{
	Mem mem;
	kloop_context *ev = kloop_context_init(mem);
	TimerLog log;
	TimerArg a{&log, 1}, b{&log, 2}, c{&log, 3}, d{&log, 4};
	kloop_add_timer(ev, ev, kloop_timeval_zero(), record_timer, &a);
	kloop_timer *t2 = kloop_add_timer(ev, ev, kloop_timeval_zero(), record_timer, &b);
	kloop_add_timer(ev, ev, kloop_timeval_current_ofs(0, 500), record_timer, &d);
	hpool_free(t2);
	// last_zero_timer marks where the next zero timer goes. Freeing the timer it points to must
	// move it back to the one before, here the head of the list; otherwise the next add would link
	// behind freed memory.
	EXPECT_EQ(ev->last_zero_timer, ev->timer_events);
	kloop_add_timer(ev, ev, kloop_timeval_zero(), record_timer, &c);
	EXPECT_EQ(0, kloop_loop_wait(ev));
	// Timer c was added last but goes behind a, ahead of the timed d.
	EXPECT_EQ((std::vector<int>{1, 3, 4}), log.order);
}

TEST(KloopTimer, DueTimesBeforeTheEpochRunAheadOfZeroTimers)
{
	Mem mem;
	kloop_context *ev = kloop_context_init(mem);
	TimerLog log;
	std::vector<TimerArg> a(9);
	for (int i = 0; i < 9; i++)
		a[i] = {&log, i};
	struct timeval past = kloop_timeval_current();
	past.tv_sec -= 5;
	// The negative values are written straight into the fields. All of them compare below zero,
	// even the one that is just a microsecond short of it.
	struct timeval minus5 = kloop_timeval_set(0, 0), minus10 = minus5;
	minus5.tv_sec = -5;
	minus10.tv_sec = -10;
	struct timeval minus_us = kloop_timeval_zero();
	minus_us.tv_usec = -1;

	kloop_add_timer(ev, ev, past, record_timer, &a[0]);
	kloop_add_timer(ev, ev, kloop_timeval_zero(), record_timer, &a[1]);
	kloop_add_timer(ev, ev, minus5, record_timer, &a[2]);
	kloop_add_timer(ev, ev, minus10, record_timer, &a[3]);
	kloop_add_timer(ev, ev, kloop_timeval_zero(), record_timer, &a[4]);
	kloop_add_timer(ev, ev, minus5, record_timer, &a[5]); // after the first -5
	kloop_add_timer(ev, ev, minus_us, record_timer, &a[6]);
	// the plain form puts a zero timer after every timer not due later...
	kloop_common_add_timer(ev, ev, kloop_timeval_zero(), record_timer, &a[7], "t", "here");
	// ...the v2 form after the last zero timer it placed
	kloop_add_timer(ev, ev, kloop_timeval_zero(), record_timer, &a[8]);

	EXPECT_EQ(0, kloop_loop_wait(ev));
	// -10 s, then the two -5 s timers in the order added, then -1 microsecond, then the zero
	// timers. Timer 8 was added after 7 but runs before it: it goes behind timer 4, the last zero
	// timer placed by the v2 form, while 7 stands behind all of them.
	EXPECT_EQ((std::vector<int>{3, 2, 5, 6, 1, 4, 8, 7, 0}), log.order);
	// a timer due before the epoch is handed the time of day, like any
	// non-zero one; zero timers are handed zero
	EXPECT_GT(log.given[0].tv_sec, 0);
	EXPECT_GT(log.given[3].tv_sec, 0);
	EXPECT_TRUE(kloop_timeval_is_zero(&log.given[4]));
}

TEST(KloopTimer, RandomDueTimesRunSorted)
{
	Mem mem;
	kloop_context *ev = kloop_context_init(mem);
	TimerLog log;
	// A fixed seed gives the same timers and the same removals in every run, so a failure can be
	// repeated.
	std::mt19937 rng(7);
	struct timeval base = kloop_timeval_current();
	base.tv_sec -= 100; // all due
	std::vector<TimerArg> args(2000);
	std::vector<kloop_timer *> timers;
	std::vector<std::pair<long, int>> expect;
	for (int i = 0; i < 2000; i++) {
		args[i] = {&log, i};
		// 50 possible due times for 2000 timers leave about 40 on each, which puts the order among
		// equal times to the test as well.
		long us = (long)(rng() % 50) * 1000; // many equal due times
		struct timeval due = kloop_timeval_add(&base, 0, (uint32_t)us);
		timers.push_back(kloop_add_timer(ev, ev, due, record_timer, &args[i]));
		expect.push_back({us, i});
	}
	// free a random third: the heap must stay ordered
	std::vector<bool> gone(2000);
	for (int i = 0; i < 700; i++) {
		int k = (int)(rng() % 2000);
		// The draws repeat, so gone guards against freeing a timer twice; fewer than 700 may
		// really go.
		if (!gone[k]) {
			hpool_free(timers[k]);
			gone[k] = true;
		}
	}
	std::vector<std::pair<long, int>> kept;
	for (auto &e : expect)
		if (!gone[e.second])
			kept.push_back(e);
	// The sort must be stable: timers with equal due times are expected in the order they were
	// added.
	std::stable_sort(kept.begin(), kept.end(), [](auto &x, auto &y) { return x.first < y.first; });
	EXPECT_EQ(0, kloop_loop_wait(ev));
	// Stops the test on a size mismatch, because the loop below indexes log.order up to
	// kept.size().
	ASSERT_EQ(kept.size(), log.order.size());
	for (size_t i = 0; i < kept.size(); i++)
		ASSERT_EQ(kept[i].second, log.order[i]) << i;
}

namespace {
int g_free_result;
void free_self(kloop_context *, kloop_timer *te, struct timeval, void *p)
{
	// The free is refused with -1 while the handler runs. The loop still needs the timer at that
	// point and removes it once the handler has returned.
	g_free_result = hpool_free(te);
	*static_cast<bool *>(p) = true;
}
} // namespace

TEST(KloopTimer, HandlerCannotFreeItsTimer)
{
	Mem mem;
	kloop_context *ev = kloop_context_init(mem);
	bool ran = false;
	kloop_add_timer(ev, ev, kloop_timeval_zero(), free_self, &ran);
	ASSERT_EQ(0, kloop_loop_once(ev));
	EXPECT_TRUE(ran);
	EXPECT_EQ(-1, g_free_result);
	EXPECT_FALSE(korvi::kloop::timers_pending(ev));
}

namespace {
struct ImState {
	int runs = 0;
	kloop_immediate *im;
};
// Schedules itself again from inside its own handler until the third run, so the immediate has to
// be off the list before the handler is called.
void reschedule(kloop_context *ev, kloop_immediate *im, void *p)
{
	auto *s = static_cast<ImState *>(p);
	if (++s->runs < 3)
		kloop_schedule_immediate(im, ev, reschedule, s);
}
void log_im(kloop_context *, kloop_immediate *, void *p)
{
	static_cast<Log *>(p)->add("im");
}
void log_im2(kloop_context *, kloop_immediate *, void *p)
{
	static_cast<Log *>(p)->add("im2");
}
} // namespace

TEST(KloopImmediate, ScheduleRescheduleCancel)
{
	Mem mem;
	kloop_context *ev = kloop_context_init(mem);
	ImState s;
	kloop_immediate *im = kloop_create_immediate(ev);
	kloop_schedule_immediate(im, ev, reschedule, &s);
	ASSERT_EQ(0, kloop_loop_once(ev));
	EXPECT_EQ(1, s.runs); // the rescheduled run waits for a later turn
	run_turns(ev, 2);
	EXPECT_EQ(3, s.runs);
	// The third run did not reschedule, so nothing is left on the list.
	EXPECT_EQ(nullptr, ev->immediate_events);

	Log log;
	kloop_immediate *a = kloop_create_immediate(ev);
	kloop_immediate *b = kloop_create_immediate(ev);
	kloop_schedule_immediate(a, ev, log_im, &log);
	kloop_schedule_immediate(b, ev, log_im2, &log);
	kloop_schedule_immediate(a, ev, log_im, &log); // moves to the end
	run_turns(ev, 2);
	EXPECT_EQ((std::vector<std::string>{"im2", "im"}), log.seen);

	kloop_schedule_immediate(a, ev, log_im, &log);
	kloop_schedule_immediate(a, ev, nullptr, nullptr); // only cancels
	EXPECT_EQ(nullptr, ev->immediate_events);
	kloop_schedule_immediate(b, ev, log_im2, &log);
	hpool_free(b); // freeing cancels
	EXPECT_EQ(nullptr, ev->immediate_events);
}

TEST(KloopFd, AutoCloseClosesOnce)
{
	Mem mem;
	kloop_context *ev = kloop_context_init(mem);
	int fds[2];
	ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
	void *owner = hpool_new(mem);
	kloop_fd *fde = kloop_add_fd(ev, owner, fds[0], KLOOP_FD_READ, count_fd, nullptr);
	kloop_fd_set_auto_close(fde);
	hpool_free(owner); // through the owner
	// F_GETFD fails with EBADF on a closed number. The check comes before anything else is opened,
	// since a new descriptor could take the same number and look like the old one still open.
	EXPECT_EQ(-1, fcntl(fds[0], F_GETFD));
	EXPECT_EQ(EBADF, errno);
	close(fds[1]);

	// a detached event still closes its descriptor when freed
	ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
	// The event lives on mem and the loop stands alone, so freeing ev2 leaves the event detached
	// with its descriptor still open.
	kloop_context *ev2 = kloop_context_init(nullptr);
	fde = kloop_add_fd(ev2, mem, fds[0], KLOOP_FD_READ, count_fd, nullptr);
	kloop_fd_set_auto_close(fde);
	hpool_free(ev2);
	hpool_free(fde);
	EXPECT_EQ(-1, fcntl(fds[0], F_GETFD));
	close(fds[1]);
}

TEST(KloopTime, Arithmetic)
{
	struct timeval a = {5, 900000}, b = {7, 100000};
	// 7.1 s - 5.9 s: the microseconds go below zero and borrow a second, giving 1 s and 200000
	// microseconds. The other way round the gap is negative and comes back as zero.
	struct timeval d = kloop_timeval_until(&a, &b);
	EXPECT_EQ(1, d.tv_sec);
	EXPECT_EQ(200000, d.tv_usec);
	d = kloop_timeval_until(&b, &a);
	EXPECT_TRUE(kloop_timeval_is_zero(&d));
	struct timeval c = {1, 999999};
	// 999999 + 2 microseconds carries into the seconds: 2 s and 1 microsecond.
	struct timeval s = kloop_timeval_add(&c, 0, 2);
	EXPECT_EQ(2, s.tv_sec);
	EXPECT_EQ(1, s.tv_usec);
	EXPECT_EQ(-1, kloop_timeval_compare(&a, &b));
	EXPECT_EQ(1, kloop_timeval_compare(&b, &a));
	EXPECT_EQ(0, kloop_timeval_compare(&a, &a));
}

// Times at the ends of the range once overflowed: the gap to the largest
// time value, a step past it, and the poll wait for a timer due then.
TEST(KloopTime, ExtremesSaturate)
{
	const time_t tmax = std::numeric_limits<time_t>::max();
	struct timeval past = {-10, 0}, last = {tmax, 999999};
	// The true gap is ten seconds more than time_t can hold, so the result is the largest time
	// value instead of a wrapped, negative one.
	struct timeval d = kloop_timeval_until(&past, &last);
	EXPECT_EQ(tmax, d.tv_sec);
	EXPECT_EQ(999999, d.tv_usec);
	struct timeval s = kloop_timeval_add(&last, 5, 2);
	EXPECT_EQ(tmax, s.tv_sec);
	EXPECT_EQ(999999, s.tv_usec);
	// One microsecond more carries exactly to tmax seconds and 0 microseconds. This still fits, so
	// it must come out exact and not be pushed to the largest value.
	struct timeval near_end = {tmax - 1, 999999};
	s = kloop_timeval_add(&near_end, 0, 1);
	EXPECT_EQ(tmax, s.tv_sec);
	EXPECT_EQ(0, s.tv_usec);

	for (const char *backend : {"poll", "select"}) {
		SCOPED_TRACE(backend);
		HPOOL_CTX *mem = hpool_new(nullptr);
		kloop_context *ev = kloop_context_init_byname(mem, backend);
		ASSERT_NE(ev, nullptr);
		bool fired = false;
		kloop_add_timer(
		        ev, mem, last,
		        [](kloop_context *, kloop_timer *, struct timeval, void *p) { *(bool *)p = true; }, &fired);
		int fds[2];
		ASSERT_EQ(0, pipe(fds));
		// The byte is there before the turn, so the wait ends at once even though the timer asks
		// for the longest possible one.
		ASSERT_EQ(1, write(fds[1], "x", 1));
		bool readable = false;
		kloop_add_fd(
		        ev, mem, fds[0], KLOOP_FD_READ,
		        [](kloop_context *, kloop_fd *, uint16_t, void *p) { *(bool *)p = true; }, &readable);
		// The turn has to turn the gap to the timer into a wait the backend accepts. A wrapped
		// value could make the call fail or the timer look due.
		EXPECT_EQ(0, kloop_loop_once(ev));
		EXPECT_TRUE(readable);
		EXPECT_FALSE(fired);
		// Frees the loop and its events before the descriptors are closed, so no event is left on
		// a closed number.
		hpool_free(mem);
		close(fds[0]);
		close(fds[1]);
	}
}

namespace {
struct node {
	node *prev, *next;
};
} // namespace

// The expensive list checks walk a bounded stretch from the element, so
// they must still tell a removal from the wrong list wherever the walk
// meets an end, in short lists and long ones.
TEST(KloopList, BoundedChecksTellWhichListAnElementIsOn)
{
	using korvi::kloop::list_add_end;
	using korvi::kloop::list_ends_contain;
	using korvi::kloop::list_may_contain;
	for (size_t len : {1u, 3u, 1000u}) {
		SCOPED_TRACE(len);
		std::vector<node> a(len), b(len);
		node *ha = nullptr, *hb = nullptr;
		// Both lists have the same length, so a[i] and b[i] sit equally far from their ends and
		// differ just in the list they are on.
		for (size_t i = 0; i < len; i++) {
			list_add_end(ha, &a[i]);
			list_add_end(hb, &b[i]);
		}
		for (size_t i : {size_t(0), len / 2, len - 1}) {
			EXPECT_TRUE(list_may_contain(ha, &a[i]));
			// There are i elements before this one and len - 1 - i after it. If either count is
			// below the step limit, the walk meets an end and can compare it with the head; in a
			// list of 3, element 1 has one on each side.
			bool near_end = i < korvi::kloop::list_check_steps || len - 1 - i < korvi::kloop::list_check_steps;
			// another list's element is told apart wherever an end is near
			EXPECT_EQ(!near_end, list_may_contain(ha, &b[i]));
			// The two checks answer differently when no end is in reach: list_may_contain says
			// true, as it cannot rule the element out, and list_ends_contain says false, as it
			// cannot confirm it, even for the list's own element.
			EXPECT_EQ(near_end, list_ends_contain(ha, &a[i]));
			EXPECT_FALSE(list_ends_contain(ha, &b[i]));
		}
	}
}
