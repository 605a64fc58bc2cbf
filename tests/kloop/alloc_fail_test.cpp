// The request paths, queues, timers and descriptor events under allocation
// failure: a run that loses an allocation gets NULL or false (or a request
// that ends in ENOMEM / NT_STATUS_NO_MEMORY), never a crash or a half-made
// object left on the caller's context. The loop itself is made before each
// run; a turn that finds no memory for its own arrays fails alone and the
// next one carries on, so such runs may still succeed.
#include "kloop/support/kloop_fixture.h"

#include <korvi/status.h>

#include "common/alloc_fail.h"
#include "hpool/hpool_internal.h"

namespace {

using kloop_test::Mem;
using kloop_test::SockPair;
using korvi::test::alloc_fail_options;
using korvi::test::run_alloc_failures;

const alloc_fail_options kLoopTurnsMayRecover = {.success_after_failure_ok = true};

// Turns the loop until done() or a deadline; the deadline's timer is made
// with the failure countdown paused so that it does not count.
template <class F>
bool turn_until(kloop_context *ev, void *mem, F done)
{
	bool late = false;
	long pending = korvi::hpool::fail_countdown.exchange(0);
	kloop_timer *deadline = kloop_add_timer(
	        ev, mem, kloop_timeval_current_ofs(2, 0),
	        [](kloop_context *, kloop_timer *, struct timeval, void *p) { *static_cast<bool *>(p) = true; }, &late);
	korvi::hpool::fail_countdown.store(pending);
	while (!done() && !late)
		kloop_loop_once(ev);
	if (!late)
		hpool_free(deadline);
	EXPECT_FALSE(late) << "the loop never got there";
	return !late;
}

struct state {
	kloop_req *sub;
	int value;
};

void sub_done(kloop_req *sub)
{
	auto *req = kloop_req_callback_data(sub, struct kloop_req);
	auto *s = kloop_req_data(req, struct state);
	bool ok = kloop_wakeup_recv(sub);
	hpool_free(sub);
	s->sub = nullptr;
	if (!ok) {
		kloop_req_oom(req);
		return;
	}
	s->value = 42;
	kloop_req_done(req);
}

// A request built on a wakeup subrequest, with an end time; one that fails
// at once is posted.
kloop_req *composite_send(void *mem, kloop_context *ev, bool fail_at_once)
{
	state *s;
	kloop_req *req = kloop_req_create(mem, &s, struct state);
	if (req == nullptr)
		return nullptr;
	if (fail_at_once) {
		kloop_req_nterror(req, NT_STATUS_ACCESS_DENIED);
		return kloop_req_post(req, ev);
	}
	if (!kloop_req_set_endtime(req, ev, kloop_timeval_current_ofs(10, 0))) {
		hpool_free(req);
		return nullptr;
	}
	s->sub = kloop_wakeup_send(s, ev, kloop_timeval_current_ofs(0, 1000));
	if (kloop_req_nomem(s->sub, req))
		return kloop_req_post(req, ev);
	kloop_req_set_callback(s->sub, sub_done, req);
	return req;
}

TEST(KloopAllocFail, RequestCreateDoneErrorPost)
{
	for (bool fail_at_once : {false, true}) {
		Mem loop_mem;
		kloop_context *ev = kloop_context_init(loop_mem);
		ASSERT_NE(ev, nullptr);
		size_t runs = run_alloc_failures(
		        [&](HPOOL_CTX *ctx) {
			        kloop_req *req = composite_send(ctx, ev, fail_at_once);
			        if (req == nullptr)
				        return false;
			        if (!turn_until(ev, loop_mem, [&] { return !kloop_req_is_in_progress(req); })) {
				        hpool_free(req);
				        return false;
			        }
			        int value = kloop_req_data(req, struct state)->value;
			        NTSTATUS st = kloop_req_simple_recv_ntstatus(req);
			        hpool_free(req);
			        if (NT_STATUS_EQUAL(st, NT_STATUS_NO_MEMORY))
				        return false;
			        EXPECT_TRUE(NT_STATUS_EQUAL(st, fail_at_once ? NT_STATUS_ACCESS_DENIED : NT_STATUS_OK))
			                << nt_errstr(st);
			        EXPECT_EQ(value, fail_at_once ? 0 : 42);
			        return true;
		        },
		        nullptr, kLoopTurnsMayRecover);
		EXPECT_GT(runs, 2u);
	}
}

TEST(KloopAllocFail, QueueEntriesAndWaiters)
{
	Mem loop_mem;
	kloop_context *ev = kloop_context_init(loop_mem);
	ASSERT_NE(ev, nullptr);
	size_t runs = run_alloc_failures(
	        [&](HPOOL_CTX *ctx) {
		        kloop_queue *q = kloop_queue_create(ctx, "q");
		        if (q == nullptr)
			        return false;
		        kloop_req *w[3] = {};
		        for (auto &r : w) {
			        r = kloop_queue_wait_send(ctx, ev, q);
			        if (r == nullptr) {
				        for (auto &x : w)
					        hpool_free(x);
				        hpool_free(q);
				        return false;
			        }
		        }
		        bool ok = true;
		        for (auto &r : w) {
			        if (!turn_until(ev, loop_mem, [&] { return !kloop_req_is_in_progress(r); })) {
				        ok = false;
				        break;
			        }
			        ok = ok && kloop_queue_wait_recv(r);
			        hpool_free(r);
			        r = nullptr;
		        }
		        for (auto &x : w)
			        hpool_free(x);
		        EXPECT_EQ(kloop_queue_length(q), 0u);
		        hpool_free(q);
		        return ok;
	        },
	        nullptr, kLoopTurnsMayRecover);
	EXPECT_GT(runs, 3u);
}

TEST(KloopAllocFail, TimersAndDescriptorEvents)
{
	Mem loop_mem;
	kloop_context *ev = kloop_context_init(loop_mem);
	ASSERT_NE(ev, nullptr);
	size_t runs = run_alloc_failures(
	        [&](HPOOL_CTX *ctx) {
		        SockPair sp;
		        sp.put(1);
		        int fired = 0, readable = 0;
		        auto count = [](kloop_context *, kloop_timer *, struct timeval, void *p) {
			        ++*static_cast<int *>(p);
		        };
		        kloop_timer *t1 = kloop_add_timer(ev, ctx, kloop_timeval_current_ofs(0, 500), count, &fired);
		        kloop_timer *t0 = t1 ? kloop_add_timer(ev, ctx, kloop_timeval_zero(), count, &fired) : nullptr;
		        kloop_fd *fde = t0 ? kloop_add_fd(
		                                     ev, ctx, sp.fd[0], KLOOP_FD_READ,
		                                     [](kloop_context *, kloop_fd *, uint16_t, void *p) {
			                                     ++*static_cast<int *>(p);
		                                     },
		                                     &readable)
		                           : nullptr;
		        kloop_immediate *im = fde ? kloop_create_immediate(ctx) : nullptr;
		        if (im == nullptr) {
			        for (void *p : {(void *)t1, (void *)t0, (void *)fde})
				        hpool_free(p);
			        return false;
		        }
		        int immediates = 0;
		        kloop_schedule_immediate(
		                im, ev, [](kloop_context *, kloop_immediate *, void *p) { ++*static_cast<int *>(p); },
		                &immediates);
		        bool ok =
		                turn_until(ev, loop_mem, [&] { return fired == 2 && readable > 0 && immediates == 1; });
		        hpool_free(fde);
		        hpool_free(im);
		        return ok;
	        },
	        [](HPOOL_CTX *ctx) { EXPECT_EQ(hpool_total_blocks(ctx), 1u); }, kLoopTurnsMayRecover);
	EXPECT_GT(runs, 3u);
}

// The built-in loops register on the first context; when that runs out of
// memory, a later context still finds them. (The registry is per process:
// run alone, this test is the first to create a context.)
TEST(KloopAllocFail, FailedFirstRegistrationIsTriedAgain)
{
	for (long n = 1; n < 64; n++) {
		HPOOL_CTX *m = hpool_new(nullptr);
		korvi::hpool::test_fail_nth(n);
		kloop_context *ev = kloop_context_init(m);
		bool fired = korvi::hpool::test_fail_fired();
		korvi::hpool::test_fail_nth(0);
		hpool_free(m);
		HPOOL_CTX *again = hpool_new(nullptr);
		EXPECT_NE(kloop_context_init(again), nullptr) << "after failing allocation " << n;
		hpool_free(again);
		if (!fired) {
			EXPECT_NE(ev, nullptr);
			break;
		}
	}
}

} // namespace
