// Two threads converting through the process-wide handle at once break the
// thread rule; a tree that checks its invariants stops with the rule named
// instead of letting them corrupt the handle's cache. Also the guard itself:
// which overlaps it lets through and which it stops.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <korvi/charset.h>
#include <korvi/hpool.h>

#include "hpool/thread_rule.h"

namespace {

#if defined(KORVI_ASSERTIONS)

const char kRule[] = "must not run at the same time in two threads";

// Non-ASCII from the first byte, so every call goes through the converter
// and the handle's cache; long enough that two threads overlap at once.
std::string mixed_text()
{
	std::string s;
	while (s.size() < 16384) {
		s += "\xc3\xbc\xe2\x82\xac gr\xc3\xbc\xc3\x9f \xf0\x9f\x98\x80 ";
	}
	return s;
}

// What a host that ignores the rule does: threads converting through the
// process-wide handle, each checking its result. Returns (so that the death
// test fails) only if no overlap happened within the time limit.
void convert_in_threads(int nthreads, bool warm)
{
	const std::string text = mixed_text();
	std::vector<uint8_t> expected(text.size() * 2 + 2);
	size_t expected_len = 0;
	// From a handle of its own, so that the threads find the process-wide
	// handle's cache empty, as a host's first calls do.
	struct smb_iconv_handle *own = get_iconv_testing_handle(nullptr, "ASCII", "UTF-8", true);
	if (own == nullptr || !convert_string_handle(own, CHARSET_UTF8, CHARSET_UTF16LE, text.c_str(), text.size() + 1,
	                                             expected.data(), expected.size(), &expected_len)) {
		abort();
	}
	hpool_free(own);
	std::vector<uint8_t> out(expected.size());
	size_t n = 0;
	if (warm && !convert_string(CHARSET_UTF8, CHARSET_UTF16LE, text.c_str(), text.size() + 1, out.data(),
	                            out.size(), &n)) {
		abort();
	}
	std::atomic<int> ready{0};
	std::atomic<int> wrong{0};
	auto worker = [&] {
		std::vector<uint8_t> out(expected.size());
		ready++;
		while (ready.load() < nthreads) {
		}
		auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
		while (std::chrono::steady_clock::now() < end) {
			size_t n = 0;
			if (!convert_string(CHARSET_UTF8, CHARSET_UTF16LE, text.c_str(), text.size() + 1, out.data(),
			                    out.size(), &n) ||
			    n != expected_len || memcmp(out.data(), expected.data(), n) != 0) {
				wrong++;
			}
		}
	};
	std::vector<std::thread> threads;
	for (int i = 0; i < nthreads; i++) {
		threads.emplace_back(worker);
	}
	for (auto &t : threads) {
		t.join();
	}
	fprintf(stderr, "no overlap seen; %d wrong results\n", wrong.load());
}

TEST(ThreadRuleDeathTest, TwoThreadsConvertingAtOnceStopWithTheRule)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	// The first calls of a process: the handle is made and its cache filled.
	EXPECT_DEATH(convert_in_threads(2, false),
	             std::string("two threads inside (a|the process-wide) conversion handle at once.*") + kRule);
	// A handle in use for a while: the converters themselves.
	EXPECT_DEATH(convert_in_threads(2, true), std::string("two threads inside a conversion handle at once.*") + kRule);
}

TEST(ThreadRuleDeathTest, OneThreadConvertsUndisturbed)
{
	const std::string text = mixed_text();
	std::vector<uint8_t> out(text.size() * 2 + 2);
	size_t n = 0;
	for (int i = 0; i < 100; i++) {
		ASSERT_TRUE(convert_string(CHARSET_UTF8, CHARSET_UTF16LE, text.c_str(), text.size() + 1, out.data(),
		                           out.size(), &n));
	}
}

// Each case: what the first thread holds, what a second thread then tries,
// and whether the second is stopped.
enum class hold { one, write, read };
struct overlap_case {
	const char *name;
	hold first;
	hold second;
	bool stopped;
};

void enter_and_leave(hold h, korvi::one_thread &one, korvi::registry_guard &reg)
{
	if (h == hold::one) {
		KORVI_ONE_THREAD(&one, "the test's state");
	} else if (h == hold::write) {
		KORVI_REGISTRY_WRITE(reg, "the test's registry");
	} else {
		KORVI_REGISTRY_READ(reg, "the test's registry");
	}
}

// The first thread holds its scope while a second thread enters; exits 0
// when the second got through.
void overlap(hold first, hold second)
{
	korvi::one_thread one;
	korvi::registry_guard reg;
	auto run_second = [&] {
		std::thread t([&] { enter_and_leave(second, one, reg); });
		t.join();
	};
	if (first == hold::one) {
		KORVI_ONE_THREAD(&one, "the test's state");
		run_second();
	} else if (first == hold::write) {
		KORVI_REGISTRY_WRITE(reg, "the test's registry");
		run_second();
	} else {
		KORVI_REGISTRY_READ(reg, "the test's registry");
		run_second();
	}
	exit(0);
}

TEST(ThreadRuleDeathTest, GuardStopsOnlyWhatOverlapsAWriter)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	const overlap_case cases[] = {
	        {"one user, then another", hold::one, hold::one, true},
	        {"writer, then a reader", hold::write, hold::read, true},
	        {"writer, then a writer", hold::write, hold::write, true},
	        {"reader, then a writer", hold::read, hold::write, true},
	        {"reader, then a reader", hold::read, hold::read, false},
	};
	for (const overlap_case &c : cases) {
		SCOPED_TRACE(c.name);
		if (c.stopped) {
			EXPECT_EXIT(overlap(c.first, c.second), testing::KilledBySignal(SIGABRT),
			            std::string("two threads inside the test's .* at once.*") + kRule);
		} else {
			EXPECT_EXIT(overlap(c.first, c.second), testing::ExitedWithCode(0), "");
		}
	}
}

TEST(ThreadRuleDeathTest, TheSameThreadMayEnterAgain)
{
	korvi::one_thread one;
	korvi::registry_guard reg;
	{
		KORVI_ONE_THREAD(&one, "the test's state");
		KORVI_ONE_THREAD(&one, "the test's state");
		KORVI_REGISTRY_WRITE(reg, "the test's registry");
		KORVI_REGISTRY_WRITE(reg, "the test's registry");
		KORVI_REGISTRY_READ(reg, "the test's registry");
	}
	// All left: another thread gets in.
	std::thread t([&] {
		KORVI_ONE_THREAD(&one, "the test's state");
		KORVI_REGISTRY_WRITE(reg, "the test's registry");
	});
	t.join();
	EXPECT_EQ(0u, one.owner.load());
	EXPECT_EQ(0u, reg.writer.load());
	EXPECT_EQ(0u, reg.readers.load());
}

#else

TEST(ThreadRuleDeathTest, OnlyInTreesThatCheckInvariants)
{
	GTEST_SKIP() << "a release tree compiles the thread checks away";
}

#endif

} // namespace
