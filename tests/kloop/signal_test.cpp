// Signal events: counts, signal information, reset-on-handle, several
// contexts, the signal pipe.

#include "kloop/internal.h"
#include "kloop/support/kloop_fixture.h"

#include <cerrno>
#include <csignal>

using namespace kloop_test;

namespace {

// Sends real signals to the test's own process, turns a loop and compares what on_signal noted in
// a SigLog. A signal is only marked as pending when it arrives; handlers run later, from a turn of
// a loop. Pending counts are shared between contexts, so the first one to turn serves them all.
struct SigLog {
	std::vector<int> counts;
	std::vector<int> values;
	std::vector<kloop_context *> contexts;
	bool free_self = false;
};

// The info pointer is a siginfo_t only for events added with SA_SIGINFO. Freeing the event comes
// last and leaves the log intact, as that belongs to the test.
void on_signal(kloop_context *ev, kloop_signal *se, int, int count, void *info, void *p)
{
	auto *log = static_cast<SigLog *>(p);
	log->counts.push_back(count);
	log->contexts.push_back(ev);
	if (info != nullptr)
		log->values.push_back(static_cast<siginfo_t *>(info)->si_value.sival_int);
	if (log->free_self)
		hpool_free(se);
}

void send_value(int signum, int v)
{
	union sigval sv;
	sv.sival_int = v;
	ASSERT_EQ(0, sigqueue(getpid(), signum, sv));
}

} // namespace

TEST(KloopSignal, PlainCountsAndInformation)
{
	Mem mem;
	kloop_context *ev = kloop_context_init(mem);
	SigLog plain, info;
	kloop_signal *a = kloop_add_signal(ev, ev, SIGUSR1, 0, on_signal, &plain);
	kloop_signal *b = kloop_add_signal(ev, ev, SIGUSR2, SA_SIGINFO, on_signal, &info);
	ASSERT_NE(nullptr, a);
	ASSERT_NE(nullptr, b);
	// Three plain signals before one turn merge into a single call with count 3. With SA_SIGINFO
	// each signal keeps its own call and value: 10, 11, 12.
	for (int i = 0; i < 3; i++) {
		raise(SIGUSR1);
		send_value(SIGUSR2, 10 + i);
	}
	ASSERT_EQ(0, kloop_loop_once(ev));
	EXPECT_EQ(std::vector<int>{3}, plain.counts);
	EXPECT_EQ((std::vector<int>{1, 1, 1}), info.counts);
	EXPECT_EQ((std::vector<int>{10, 11, 12}), info.values);
	EXPECT_EQ(0, kloop_common_check_signal(ev)); // nothing pending now
	hpool_free(a);
	hpool_free(b);
	EXPECT_EQ(nullptr, ev->sig_pipe_fde); // the last one closes the pipe
	kloop_signal *c = kloop_add_signal(ev, ev, SIGUSR1, 0, on_signal, &plain);
	EXPECT_NE(nullptr, ev->sig_pipe_fde);
	hpool_free(c);
}

TEST(KloopSignal, ResetHandRestoresThePreviousAction)
{
	Mem mem;
	kloop_context *ev = kloop_context_init(mem);
	struct sigaction ign = {}, before = {}, after = {};
	// Ignoring the signal first gives a previous action that is recognisable when it comes back.
	ign.sa_handler = SIG_IGN;
	sigaction(SIGUSR1, &ign, &before);
	SigLog log;
	ASSERT_NE(nullptr, kloop_add_signal(ev, ev, SIGUSR1, SA_RESETHAND, on_signal, &log));
	raise(SIGUSR1);
	ASSERT_EQ(0, kloop_loop_once(ev));
	EXPECT_EQ(std::vector<int>{1}, log.counts);
	EXPECT_EQ(nullptr, ev->signal_events); // freed after its first call
	sigaction(SIGUSR1, nullptr, &after);
	EXPECT_EQ(SIG_IGN, after.sa_handler);
	sigaction(SIGUSR1, &before, nullptr);
}

TEST(KloopSignal, HandlerFreeingItsInfoEventIsNotCalledAgain)
{
	Mem mem;
	kloop_context *ev = kloop_context_init(mem);
	SigLog log;
	log.free_self = true;
	ASSERT_NE(nullptr, kloop_add_signal(ev, ev, SIGUSR2, SA_SIGINFO, on_signal, &log));
	// Both signals are pending before the turn, so the first call frees the event while another
	// value still waits.
	send_value(SIGUSR2, 1);
	send_value(SIGUSR2, 2);
	ASSERT_EQ(0, kloop_loop_once(ev));
	EXPECT_EQ(std::vector<int>{1}, log.values);
}

TEST(KloopSignal, TwoContextsWatchOneSignal)
{
	Mem mem;
	kloop_context *ev1 = kloop_context_init(mem);
	kloop_context *ev2 = kloop_context_init(mem);
	SigLog l1, l2;
	kloop_add_signal(ev1, ev1, SIGUSR1, 0, on_signal, &l1);
	kloop_add_signal(ev2, ev2, SIGUSR1, 0, on_signal, &l2);
	raise(SIGUSR1);
	ASSERT_EQ(0, kloop_loop_once(ev2));
	// The turn of ev2 also runs the handler added on ev1, and passes ev2 as the context to both.
	EXPECT_EQ(std::vector<kloop_context *>{ev2}, l1.contexts);
	EXPECT_EQ(std::vector<kloop_context *>{ev2}, l2.contexts);
	// ev1's pipe got its byte as well; its check finds nothing pending
	EXPECT_EQ(0, kloop_common_check_signal(ev1));
}

TEST(KloopSignal, Limits)
{
	Mem mem;
	kloop_context *ev = kloop_context_init(mem);
	SigLog log;
	EXPECT_EQ(66u, kloop_num_signals());
	EXPECT_EQ(256u, kloop_sa_info_queue_count());
	errno = 0;
	// With 66 slots the highest valid number is 65, so 66 is the first one refused.
	EXPECT_EQ(nullptr, kloop_add_signal(ev, ev, 66, 0, on_signal, &log));
	EXPECT_EQ(EINVAL, errno);
	EXPECT_EQ(nullptr, kloop_add_signal(ev, ev, -1, 0, on_signal, &log));
	kloop_signal *se = kloop_add_signal(ev, ev, 60, 0, on_signal, &log);
	EXPECT_NE(nullptr, se);
	hpool_free(se);
}
