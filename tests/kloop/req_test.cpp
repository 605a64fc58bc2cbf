// Requests: completion paths, cleanup, end time, cancel, print, the three
// error flavours, queues, wait and wakeup, idle events.

#include "kloop/internal.h"
#include "kloop/support/kloop_fixture.h"

#include <korvi/debug.h>

#include <cerrno>

using namespace kloop_test;

namespace {

// Drives the request API through its whole life: make() creates a request with a test_state and a
// callback, the test ends it one way, then turns the loop by hand and reads back state, error code
// and call counts. Callbacks and cleanups report into a Calls object reached through the callback
// data. The queue tests hang trigger functions on such requests and log the order in which they
// start. Time-dependent cases use past or very short end times, so a turn or a poll settles them.
struct test_state {
	int value;
};

struct Calls {
	int callbacks = 0;
	std::vector<kloop_req_state> cleanups;
};

// The callback data is untyped, so it must be a Calls. The request is not freed here, which lets a
// test examine it after its callback ran.
void on_done(kloop_req *req)
{
	static_cast<Calls *>(_kloop_req_callback_data(req))->callbacks++;
}

void on_cleanup(kloop_req *req, enum kloop_req_state st)
{
	// the cleanup's record of calls hangs on the callback data
	static_cast<Calls *>(_kloop_req_callback_data(req))->cleanups.push_back(st);
}

// Sets the callback before anything can finish the request, so a later finishing call reports to
// calls at once. Tests that need a request finished or queued before it has a callback create it
// by hand. The Calls object must stay alive until the last callback or cleanup.
kloop_req *make(void *mem, Calls *calls)
{
	test_state *state;
	kloop_req *req = kloop_req_create(mem, &state, struct test_state);
	EXPECT_NE(nullptr, req);
	EXPECT_STREQ("struct test_state", hpool_get_name(state));
	kloop_req_set_callback(req, on_done, calls);
	return req;
}

} // namespace

TEST(KloopReq, FinishingPaths)
{
	Mem mem;
	kloop_context *ev = kloop_context_init(mem);
	Calls c;

	// a result known inside _send is posted: the callback waits for a turn
	kloop_req *req = make(mem, &c);
	// The callback is already in place and nothing defers it, so it runs inside this call and the
	// count is 1 on return.
	kloop_req_done(req);
	EXPECT_EQ(1, c.callbacks);
	c.callbacks = 0;
	test_state *state;
	req = kloop_req_create(mem, &state, struct test_state);
	// Finished while no callback is set, so nobody is told. The post puts the notification on the
	// loop, and the callback set afterwards is still in time because it is looked up only in the
	// next turn.
	kloop_req_oom(req);
	kloop_req_post(req, ev);
	kloop_req_set_callback(req, on_done, &c);
	EXPECT_EQ(0, c.callbacks);
	ASSERT_EQ(0, kloop_loop_once(ev));
	EXPECT_EQ(1, c.callbacks);

	// error 0 and a non-NULL pointer change nothing
	req = make(mem, &c);
	// Both helpers return whether they ended the request, so a caller can leave on true. The first
	// argument of kloop_req_nomem is the pointer under test: mem stands for an allocation that
	// worked, nullptr below for one that failed.
	EXPECT_FALSE(kloop_req_error(req, 0));
	EXPECT_FALSE(kloop_req_nomem(mem, req));
	EXPECT_TRUE(kloop_req_is_in_progress(req));
	enum kloop_req_state st;
	uint64_t err = 0;
	// True here does not mean failed: a request still in progress counts as not successful too,
	// and only st tells the two apart.
	EXPECT_TRUE(kloop_req_is_error(req, &st, &err));
	EXPECT_EQ(KLOOP_REQ_IN_PROGRESS, st);
	EXPECT_TRUE(kloop_req_nomem(nullptr, req));
	EXPECT_TRUE(kloop_req_is_error(req, &st, &err));
	EXPECT_EQ(KLOOP_REQ_NO_MEMORY, st);
	req = make(mem, &c);
	EXPECT_TRUE(kloop_req_error(req, 42));
	EXPECT_TRUE(kloop_req_is_error(req, &st, &err));
	EXPECT_EQ(KLOOP_REQ_USER_ERROR, st);
	EXPECT_EQ(42u, err);
	req = make(mem, &c);
	kloop_req_done(req);
	EXPECT_FALSE(kloop_req_is_error(req, &st, &err));

	// deferral: not inside the finishing call, but in the next turn
	c.callbacks = 0;
	req = make(mem, &c);
	// Has to come before the finishing call, which would otherwise run the callback directly, as
	// in the first case.
	kloop_req_defer_callback(req, ev);
	kloop_req_done(req);
	EXPECT_EQ(0, c.callbacks);
	ASSERT_EQ(0, kloop_loop_once(ev));
	EXPECT_EQ(1, c.callbacks);
}

TEST(KloopReq, CleanupRunsOncePerState)
{
	Mem mem;
	Calls c;
	kloop_req *req = make(mem, &c);
	kloop_req_set_cleanup_fn(req, on_cleanup);
	// The cleanup runs on each change of state: once for the error, once for the receive. That
	// gives two entries, in this order.
	kloop_req_error(req, 7);
	kloop_req_received(req);
	EXPECT_EQ((std::vector<kloop_req_state>{KLOOP_REQ_USER_ERROR, KLOOP_REQ_RECEIVED}), c.cleanups);
	// Receiving releases the state data while the request itself stays valid until it is freed.
	EXPECT_EQ(nullptr, _kloop_req_data(req));
	hpool_free(req);
	EXPECT_EQ(2u, c.cleanups.size()); // not again at the free

	// freeing an in-progress request: cleanup once, no callback, state gone
	Calls d;
	req = make(mem, &d);
	kloop_req_set_cleanup_fn(req, on_cleanup);
	test_state *state = kloop_req_data(req, struct test_state);
	void *child = hpool_new(state);
	(void)child;
	// A free without a receive still passes through the received state, so the cleanup sees
	// RECEIVED, though the request never finished and its callback never ran.
	hpool_free(req);
	EXPECT_EQ(std::vector<kloop_req_state>{KLOOP_REQ_RECEIVED}, d.cleanups);
	EXPECT_EQ(0, d.callbacks);
}

TEST(KloopReq, EndTime)
{
	Mem mem;
	kloop_context *ev = kloop_context_init(mem);
	Calls c;
	kloop_req *req = make(mem, &c);
	struct timeval past = kloop_timeval_current();
	past.tv_sec -= 1;
	// An end time already in the past does not finish the request inside this call; the timer
	// still needs a turn of the loop.
	ASSERT_TRUE(kloop_req_set_endtime(req, ev, past));
	EXPECT_TRUE(kloop_req_is_in_progress(req));
	// True says that the polling worked, not that the request succeeded: this one ended with a
	// timeout.
	ASSERT_TRUE(kloop_req_poll(req, ev));
	int e = 0;
	EXPECT_TRUE(kloop_req_is_unix_error(req, &e));
	EXPECT_EQ(ETIMEDOUT, e);
	EXPECT_EQ(1, c.callbacks);

	// finishing first frees the timer: it never fires
	req = make(mem, &c);
	ASSERT_TRUE(kloop_req_set_endtime(req, ev, kloop_timeval_current_ofs(0, 1000)));
	kloop_req_done(req);
	EXPECT_FALSE(korvi::kloop::timers_pending(ev));
}

namespace {
// The count comes first because on_done reads the callback data out of the request that the next
// line frees.
void free_in_callback(kloop_req *req)
{
	on_done(req);
	hpool_free(req);
}
} // namespace

// A posted request's trigger lives and dies with it: whatever ends the
// request before its turn takes the trigger off the loop, so the loop never
// runs a handler on a freed request, and a request freed in its callback
// leaves nothing behind.
TEST(KloopReq, PostedRequestLeavesTheLoopWithIt)
{
	enum class ending { freed, received, freed_in_callback, posted_twice, context_first };
	for (ending how : {ending::freed, ending::received, ending::freed_in_callback, ending::posted_twice,
	                   ending::context_first}) {
		SCOPED_TRACE(int(how));
		Mem mem;
		kloop_context *ev = kloop_context_init(mem);
		// Taken after the context exists, so the comparison at the end of the pass sees only what
		// the request and the loop's own events left behind.
		const size_t blocks = hpool_total_blocks(mem);
		Calls c;
		test_state *state;
		kloop_req *req = kloop_req_create(mem, &state, struct test_state);
		ASSERT_NE(nullptr, req);
		// a result known inside _send: done, posted, the callback set after
		kloop_req_done(req);
		kloop_req_post(req, ev);
		if (how == ending::posted_twice)
			kloop_req_post(req, ev);
		kloop_req_set_callback(req, how == ending::freed_in_callback ? free_in_callback : on_done, &c);
		int fired = 0;
		// A zero time is due at once. The timer marks the point where a turn has got past the
		// immediates, so a callback count still at 0 by then means that no trigger was left.
		kloop_add_timer(ev, ev, kloop_timeval_zero(),
		                [](kloop_context *, kloop_timer *, struct timeval, void *p) { ++*static_cast<int *>(p); },
		                &fired);
		switch (how) {
		case ending::freed:
			hpool_free(req);
			break;
		case ending::received:
			kloop_req_received(req);
			hpool_free(req);
			break;
		case ending::freed_in_callback:
		case ending::posted_twice:
			break;
		// With the context gone first, the finished request must still be usable and freeable. The
		// continue goes on to the next ending, since the code below would touch the freed context.
		case ending::context_first:
			hpool_free(ev);
			EXPECT_FALSE(kloop_req_is_in_progress(req));
			hpool_free(req);
			EXPECT_EQ(0, c.callbacks);
			continue;
		}
		// immediates run before timers: a trigger left on the loop runs
		// here, before the timer
		while (fired == 0)
			ASSERT_EQ(0, kloop_loop_once(ev));
		EXPECT_EQ(nullptr, ev->immediate_events);
		// Only these two endings leave the posted request alive until its turn. Posting twice must
		// still give one callback, hence 1 and not 2.
		const bool runs = how == ending::freed_in_callback || how == ending::posted_twice;
		EXPECT_EQ(runs ? 1 : 0, c.callbacks);
		// on_done does not free the request, so this ending has to do it before the blocks are
		// compared.
		if (how == ending::posted_twice)
			hpool_free(req);
		EXPECT_EQ(blocks, hpool_total_blocks(mem));
	}
}

namespace {
// Agrees to the cancel without finishing the request, which is why the test can still end it with
// an error afterwards.
bool cancel_yes(kloop_req *)
{
	return true;
}
char *custom_print(kloop_req *, HPOOL_CTX *mem)
{
	return hpool_strdup(mem, "custom");
}
} // namespace

TEST(KloopReq, CancelAndPrint)
{
	Mem mem;
	Calls c;
	kloop_req *req = make(mem, &c);
	EXPECT_FALSE(kloop_req_cancel(req));
	kloop_req_set_cancel_fn(req, cancel_yes);
	EXPECT_TRUE(kloop_req_cancel(req));
	kloop_req_error(req, 0x10);
	char *text = kloop_req_print(mem, req);
	ASSERT_NE(nullptr, text);
	// State 3 is the user error set above, and the code 0x10 appears in decimal and hex. The match
	// stops at the opening parenthesis, so whatever follows it is not compared.
	EXPECT_NE(nullptr, strstr(text, "state[3] error[16 (0x10)]  state[struct test_state ("));
	kloop_req_set_print_fn(req, custom_print);
	EXPECT_STREQ("custom", kloop_req_print(mem, req));
}

TEST(KloopReqFlavours, CodesThroughEachFlavour)
{
	Mem mem;
	kloop_context *ev = kloop_context_init(mem);
	Calls c;
	kloop_req *req = make(mem, &c);
	ASSERT_TRUE(kloop_req_nterror(req, NT_STATUS_OBJECT_NAME_NOT_FOUND));
	enum kloop_req_state st;
	uint64_t err;
	kloop_req_is_error(req, &st, &err);
	// The 64-bit error carries a mark for the flavour in its upper half and the plain status in
	// its lower half, so 0xC0000034 comes back unchanged from the low 32 bits.
	EXPECT_EQ(UINT64_C(0x917b5acd), err >> 32);
	EXPECT_EQ(0xC0000034u, (uint32_t)err);
	NTSTATUS status = NT_STATUS_OK;
	EXPECT_TRUE(kloop_req_is_nterror(req, &status));
	EXPECT_EQ(0xC0000034u, NT_STATUS_V(status));
	EXPECT_FALSE(kloop_req_nterror(make(mem, &c), NT_STATUS_OK));

	// Each row ends a request one way and lists how the three flavours report it. An nt of 0 skips
	// the NTSTATUS check for that row. The first finish does nothing: even an unfinished request
	// is reported as an error, EINVAL for example.
	struct Row {
		void (*finish)(kloop_req *);
		uint32_t nt;
		int unix_err;
		uint32_t werr;
	} rows[] = {
	        {[](kloop_req *) {}, 0xC00000E5, EINVAL, 1359}, // in progress
	        {[](kloop_req *r) { kloop_req_oom(r); }, 0xC0000017, ENOMEM, 8},
	        {[](kloop_req *r) { kloop_req_werror(r, W_ERROR(5)); }, 0, 5, 5},
	};
	for (const Row &row : rows) {
		kloop_req *r = make(mem, &c);
		row.finish(r);
		int u = 0;
		WERROR w = WERR_OK;
		if (row.nt != 0) {
			EXPECT_TRUE(kloop_req_is_nterror(r, &status));
			EXPECT_EQ(row.nt, NT_STATUS_V(status));
		}
		EXPECT_TRUE(kloop_req_is_unix_error(r, &u));
		EXPECT_EQ(row.unix_err, u);
		EXPECT_TRUE(kloop_req_is_werror(r, &w));
		EXPECT_EQ(row.werr, W_ERROR_V(w));
	}
	kloop_req *t = make(mem, &c);
	kloop_req_set_endtime(t, ev, kloop_timeval_zero());
	kloop_req_poll(t, ev);
	int u = 0;
	WERROR w;
	EXPECT_TRUE(kloop_req_is_nterror(t, &status));
	EXPECT_EQ(NT_STATUS_V(NT_STATUS_IO_TIMEOUT), NT_STATUS_V(status));
	EXPECT_TRUE(kloop_req_is_unix_error(t, &u));
	EXPECT_EQ(ETIMEDOUT, u);
	EXPECT_TRUE(kloop_req_is_werror(t, &w));
	EXPECT_EQ(W_ERROR_V(WERR_TIMEOUT), W_ERROR_V(w));

	kloop_req *d = make(mem, &c);
	kloop_req_done(d);
	// Fetches the status and receives the request in one step, so the state data is gone
	// afterwards.
	EXPECT_EQ(NT_STATUS_V(NT_STATUS_OK), NT_STATUS_V(kloop_req_simple_recv_ntstatus(d)));
	EXPECT_EQ(nullptr, _kloop_req_data(d));
}

TEST(KloopReqFlavoursDeathTest, UntaggedNtstatusAborts)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	Mem mem;
	Calls c;
	kloop_req *req = make(mem, &c);
	// Set without a flavour, so the upper half of the error has no NTSTATUS mark. The unix reading
	// takes the bare 5 as it is; the NTSTATUS reading insists on the mark and aborts.
	kloop_req_error(req, 5);
	int u = 0;
	EXPECT_TRUE(kloop_req_is_unix_error(req, &u));
	EXPECT_EQ(5, u);
	NTSTATUS status;
	EXPECT_DEATH(kloop_req_is_nterror(req, &status), "");
}

namespace {
// The callback data of the subrequest must be the parent request, as that is where the status ends
// up. The receive is an argument, so it is complete before the finish begins.
void finish_parent(kloop_req *subreq)
{
	kloop_req_simple_finish_ntstatus(subreq, kloop_req_simple_recv_ntstatus(subreq));
}
} // namespace

TEST(KloopReqFlavours, SimpleFinishCarriesTheSubrequestStatus)
{
	Mem mem;
	Calls c;
	kloop_req *parent = make(mem, &c);
	test_state *state;
	kloop_req *sub = kloop_req_create(parent, &state, struct test_state);
	kloop_req_set_callback(sub, finish_parent, parent);
	// Runs the whole chain inside this call: the error triggers finish_parent, which ends the
	// parent. No loop is needed.
	kloop_req_nterror(sub, NT_STATUS_ACCESS_DENIED);
	NTSTATUS status;
	EXPECT_TRUE(kloop_req_is_nterror(parent, &status));
	EXPECT_EQ(NT_STATUS_V(NT_STATUS_ACCESS_DENIED), NT_STATUS_V(status));
}

namespace {
// A global, since the log callback is registered with a null private pointer.
int g_logged;
void count_log(void *, int, const char *)
{
	g_logged++;
}
} // namespace

TEST(KloopReqFlavours, ProductContextRoutesDebugByClassLevel)
{
	Mem mem;
	kloop_context *ev = korvi_kloop_context_init(mem);
	ASSERT_NE(nullptr, ev);
	debug_set_callback(nullptr, count_log);
	setup_logging("kloop-test", DEBUG_CALLBACK);
	int saved = DEBUGLEVEL_CLASS[DBGC_KLOOP];
	// Trace messages need class level 50: at 49 the message is dropped, at 50 it is counted.
	DEBUGLEVEL_CLASS[DBGC_KLOOP] = 49;
	g_logged = 0;
	kloop_debug(ev, KLOOP_DEBUG_TRACE, "trace\n");
	EXPECT_EQ(0, g_logged);
	DEBUGLEVEL_CLASS[DBGC_KLOOP] = 50;
	kloop_debug(ev, KLOOP_DEBUG_TRACE, "trace\n");
	EXPECT_EQ(1, g_logged);
	// Level, log target and callback are process-wide, so they are put back for the tests that
	// follow.
	DEBUGLEVEL_CLASS[DBGC_KLOOP] = saved;
	setup_logging("kloop-test", DEBUG_DEFAULT_STDERR);
	debug_set_callback(nullptr, nullptr);

	kloop_context *ev4 = kx4_event_context_init(mem);
	EXPECT_TRUE(ev4->nesting_allowed);
	EXPECT_STREQ("kx4_kloop", static_cast<const char *>(ev4->debug_private));
	EXPECT_EQ(server_event_context(), server_event_context());
	server_event_context_free();
	EXPECT_NE(nullptr, server_event_context());
	messaging_context *msg = server_messaging_context(); // NULL without messaging
	EXPECT_EQ(msg, server_messaging_context());
	server_messaging_context_free();
	server_event_context_free();
	addrchange_context *ac = nullptr;
	EXPECT_EQ(NT_STATUS_V(NT_STATUS_NOT_SUPPORTED), NT_STATUS_V(addrchange_context_create(mem, &ac)));
	EXPECT_EQ(nullptr, addrchange_send(mem, ev, ac));
}

/* ---- queues ---- */

namespace {
struct QueueLog {
	std::vector<int> started;
};
struct QArg {
	QueueLog *log;
	int id;
};
// Only notes the start. The request stays unfinished at the head until the test frees it, so the
// test decides when the queue moves on.
void q_trigger(kloop_req *, void *p)
{
	auto *a = static_cast<QArg *>(p);
	a->log->started.push_back(a->id);
}
} // namespace

TEST(KloopQueue, HeadHoldsTheQueueUntilFreed)
{
	Mem mem;
	kloop_context *ev = kloop_context_init(mem);
	kloop_queue *q = kloop_queue_create(mem, "q");
	Calls c;
	QueueLog log;
	QArg a1{&log, 1}, a2{&log, 2}, a3{&log, 3};
	kloop_req *r1 = make(mem, &c), *r2 = make(mem, &c), *r3 = make(mem, &c);
	ASSERT_TRUE(kloop_queue_add(q, ev, r1, q_trigger, &a1));
	ASSERT_TRUE(kloop_queue_add(q, ev, r2, q_trigger, &a2));
	ASSERT_TRUE(kloop_queue_add(q, ev, r3, q_trigger, &a3));
	EXPECT_TRUE(log.started.empty()); // not inside the add
	EXPECT_EQ(3u, kloop_queue_length(q));
	ASSERT_EQ(0, kloop_loop_once(ev));
	EXPECT_EQ(std::vector<int>{1}, log.started);
	kloop_req_done(r1);
	kloop_req_received(r1); // finishing or receiving does not release the queue
	hpool_free(r3);         // not the head: nothing restarts
	// r1 is finished and received but still counts, together with r2; only r3 has left.
	EXPECT_EQ(2u, kloop_queue_length(q));
	EXPECT_EQ(nullptr, ev->immediate_events);
	// Removing the head schedules r2. It starts in the next turn, not inside the free.
	hpool_free(r1);
	ASSERT_EQ(0, kloop_loop_once(ev));
	EXPECT_EQ((std::vector<int>{1, 2}), log.started);
	EXPECT_EQ(1u, kloop_queue_length(q));
}

TEST(KloopQueue, OptimizeEmptyStopStartAndBlockers)
{
	Mem mem;
	kloop_context *ev = kloop_context_init(mem);
	kloop_queue *q = kloop_queue_create(mem, "q");
	Calls c;
	QueueLog log;
	QArg a1{&log, 1}, a2{&log, 2}, a3{&log, 3};

	test_state *st;
	// Created without make() because a direct start needs a request that has no callback yet.
	kloop_req *r1 = kloop_req_create(mem, &st, struct test_state);
	ASSERT_NE(nullptr, kloop_queue_add_optimize_empty(q, ev, r1, q_trigger, &a1));
	EXPECT_EQ(std::vector<int>{1}, log.started); // at once
	kloop_req *r2 = kloop_req_create(mem, &st, struct test_state);
	ASSERT_NE(nullptr, kloop_queue_add_optimize_empty(q, ev, r2, q_trigger, &a2));
	hpool_free(r1);
	EXPECT_EQ(std::vector<int>{1}, log.started);
	ASSERT_EQ(0, kloop_loop_once(ev));
	EXPECT_EQ((std::vector<int>{1, 2}), log.started);
	hpool_free(r2);

	// a callback already set: no direct start
	kloop_req *r3 = make(mem, &c);
	kloop_queue_add_optimize_empty(q, ev, r3, q_trigger, &a3);
	EXPECT_EQ(2u, log.started.size());
	ASSERT_EQ(0, kloop_loop_once(ev));
	EXPECT_EQ(3u, log.started.size());
	hpool_free(r3);

	// a stopped queue starts its head only when started again
	log.started.clear();
	kloop_queue_stop(q);
	EXPECT_FALSE(kloop_queue_running(q));
	kloop_req *blocker = make(mem, &c);
	kloop_req *r4 = make(mem, &c);
	// An entry without a trigger has nothing to start but holds its place, so r4 waits behind it
	// until the blocker is freed.
	kloop_queue_add(q, ev, blocker, nullptr, nullptr);
	kloop_queue_add(q, ev, r4, q_trigger, &a1);
	EXPECT_EQ(nullptr, ev->immediate_events);
	kloop_queue_start(q);
	EXPECT_EQ(nullptr, ev->immediate_events); // the head is a blocker
	hpool_free(blocker);
	ASSERT_EQ(0, kloop_loop_once(ev));
	EXPECT_EQ(std::vector<int>{1}, log.started);

	// freeing the queue frees its entries, not their requests
	hpool_free(q);
	EXPECT_TRUE(kloop_req_is_in_progress(r4));
}

TEST(KloopQueue, HeadFreedBeforeItsStartLeavesABlockerInPlace)
{
	Mem mem;
	kloop_context *ev = kloop_context_init(mem);
	kloop_queue *q = kloop_queue_create(mem, "q");
	Calls c;
	QueueLog log;
	QArg a1{&log, 1}, a2{&log, 2};
	kloop_req *r1 = make(mem, &c), *blocker = make(mem, &c), *r2 = make(mem, &c);
	ASSERT_TRUE(kloop_queue_add(q, ev, r1, q_trigger, &a1)); // its start is scheduled
	ASSERT_TRUE(kloop_queue_add(q, ev, blocker, nullptr, nullptr));
	ASSERT_TRUE(kloop_queue_add(q, ev, r2, q_trigger, &a2));
	// The pending start now meets an entry without a trigger. It must start nothing and must not
	// skip ahead to r2.
	hpool_free(r1); // the blocker is the head now, the start still pending
	ASSERT_EQ(0, kloop_loop_once(ev));
	EXPECT_TRUE(log.started.empty());
	hpool_free(blocker);
	ASSERT_EQ(0, kloop_loop_once(ev));
	EXPECT_EQ(std::vector<int>{2}, log.started);
}

TEST(KloopQueue, WaitWakeupAndQueueWait)
{
	Mem mem;
	kloop_context *ev = kloop_context_init(mem);
	Calls c;
	kloop_req *w = kloop_wait_send(mem, ev);
	kloop_req_set_callback(w, on_done, &c);
	// A null request is accepted and ignored, so the count below comes from w alone.
	kloop_wait_done(nullptr);
	kloop_wait_done(w);
	EXPECT_EQ(0, c.callbacks);
	ASSERT_EQ(0, kloop_loop_once(ev));
	EXPECT_EQ(1, c.callbacks);
	EXPECT_EQ(0, kloop_wait_recv(w));

	kloop_req *wake = kloop_wakeup_send(mem, ev, kloop_timeval_current_ofs(0, 1000));
	// Asking before the 1000 microseconds have passed gives false and leaves the request usable
	// for the poll.
	EXPECT_FALSE(kloop_wakeup_recv(wake));
	ASSERT_TRUE(kloop_req_poll(wake, ev));
	EXPECT_TRUE(kloop_wakeup_recv(wake));

	kloop_queue *q = kloop_queue_create(mem, "q");
	kloop_req *first = kloop_queue_wait_send(mem, ev, q);
	kloop_req *second = kloop_queue_wait_send(mem, ev, q);
	ASSERT_TRUE(kloop_req_poll(first, ev));
	EXPECT_TRUE(kloop_queue_wait_recv(first));
	EXPECT_TRUE(kloop_req_is_in_progress(second));
	// Receiving is not enough to let the second waiter in: the first holds its place in the queue
	// until it is freed.
	hpool_free(first);
	ASSERT_TRUE(kloop_req_poll(second, ev));
	EXPECT_TRUE(kloop_queue_wait_recv(second));
}

namespace {
// True asks for another round. The count is raised first: 1 < 2 goes on, 2 < 2 stops, so there are
// two calls.
bool idle_twice(const struct timeval *, void *p)
{
	return ++*static_cast<int *>(p) < 2;
}
} // namespace

TEST(KloopQueue, IdleEventRepeatsUntilStopped)
{
	Mem mem;
	kloop_context *ev = kloop_context_init(mem);
	int calls = 0;
	void *owner = hpool_new(mem);
	idle_event *ie = event_add_idle(ev, owner, kloop_timeval_set(0, 1000), "t", idle_twice, &calls);
	ASSERT_NE(nullptr, ie);
	// Returns once nothing is left on the loop, so it would not come back if the idle event stayed
	// armed.
	EXPECT_EQ(0, kloop_loop_wait(ev));
	EXPECT_EQ(2, calls); // then stopped and freed
	// The one block is owner itself; the idle event allocated under it is gone.
	EXPECT_EQ(1u, hpool_total_blocks(owner));
}
