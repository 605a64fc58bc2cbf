// A thread that changes the backend registry while another creates event
// contexts breaks the thread rule: a tree that checks its invariants stops
// with the rule named instead of handing out a half-changed list.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include <korvi/hpool.h>
#include <korvi/kloop.h>

namespace {

#if defined(KORVI_ASSERTIONS)

void change_default_while_creating()
{
	std::atomic<bool> stop{false};
	std::thread changer([&] {
		while (!stop.load()) {
			kloop_set_default_backend("poll");
		}
	});
	auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
	while (std::chrono::steady_clock::now() < end) {
		kloop_context *ev = kloop_context_init(nullptr);
		hpool_free(ev);
	}
	stop = true;
	changer.join();
	fprintf(stderr, "no overlap seen\n");
}

TEST(KloopRegistryDeathTest, ChangingTheDefaultWhileAnotherThreadCreatesStops)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	EXPECT_DEATH(change_default_while_creating(),
	             "two threads inside the event-loop backend registry at once.*must not run at the same time");
}

#else

TEST(KloopRegistryDeathTest, OnlyInTreesThatCheckInvariants)
{
	GTEST_SKIP() << "a release tree compiles the thread checks away";
}

#endif

} // namespace
