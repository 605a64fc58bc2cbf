// Stack frames and the host program's thread hooks.
#include "hpool/support/hpool_fixture.h"

#include "hpool/hpool_internal.h"

#include <pthread.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using namespace hpool_test;

namespace {

class Frames : public HpoolTest {
protected:
	void TearDown() override
	{
		EXPECT_FALSE(hpool_stackframe_exists());
		HpoolTest::TearDown();
	}
};

TEST_F(Frames, InOrder)
{
	EXPECT_FALSE(hpool_stackframe_exists());
	void *a = hpool_stackframe();
	void *b = hpool_stackframe();
	void *c = hpool_stackframe();
	EXPECT_EQ(hpool_tos(), c);
	EXPECT_EQ(hpool_parent(c), b); // a frame lives under the one below
	EXPECT_NE(strstr(hpool_get_name(a), "stackframe_test.cpp:"), nullptr);
	char *tmp = hpool_strdup(hpool_tos(), "temporary");
	(void)tmp;
	hpool_free(c);
	EXPECT_EQ(hpool_tos(), b);
	hpool_free(b);
	hpool_free(a);
	EXPECT_EQ(log_text, "");
	EXPECT_FALSE(hpool_stackframe_exists());
}

TEST_F(Frames, OutOfOrder)
{
	void *a = hpool_stackframe();
	void *b = hpool_stackframe();
	std::string aname = hpool_get_name(a), bname = hpool_get_name(b);
	hpool_free(a);
	EXPECT_EQ(log_text, "Freed frame " + aname + ", expected " + bname + ".\n");
	EXPECT_FALSE(hpool_stackframe_exists());
	// the stack is usable again
	void *c = hpool_stackframe();
	EXPECT_EQ(hpool_tos(), c);
	hpool_free(c);
}

TEST_F(Frames, OutOfOrderDeep)
{
	void *a = hpool_stackframe();
	void *b = hpool_stackframe();
	void *pool = hpool_stackframe_pool(4096); // not under b: under the array
	void *d = hpool_stackframe();
	(void)a;
	(void)d;
	EXPECT_EQ(hpool_parent(d), pool);
	hpool_free(b); // d and the pool frame above b go first
	EXPECT_NE(log_text.find("Freed frame"), std::string::npos);
	EXPECT_EQ(hpool_tos(), a);
	hpool_free(a);
}

TEST_F(Frames, TosWithoutFrameLeaks)
{
	void *t = hpool_tos();
	ASSERT_NE(t, nullptr);
	EXPECT_NE(log_text.find("no hpool stackframe at "), std::string::npos);
	EXPECT_NE(log_text.find(", leaking memory\n"), std::string::npos);
	EXPECT_TRUE(hpool_stackframe_exists());
	hpool_strdup(t, "usable");
	hpool_free(t); // the test cleans up what a caller would leak
}

TEST_F(Frames, PoolFrameCarvesFramesAbove)
{
	void *pool = hpool_stackframe_pool(8192);
	void *f = hpool_stackframe();
	EXPECT_NE(korvi::hpool::tc_from_ptr(f)->flags & korvi::hpool::FLAG_POOLMEM, 0u);
	char *s = hpool_strdup(f, "carved");
	EXPECT_NE(korvi::hpool::tc_from_ptr(s)->flags & korvi::hpool::FLAG_POOLMEM, 0u);
	hpool_free(f);
	hpool_free(pool);
}

bool once_flag;
int once_runs;
void once_init(void *p)
{
	once_runs += *(int *)p;
}

TEST_F(Frames, OnceWithoutHooks)
{
	int one = 1;
	EXPECT_EQ(smb_thread_once(&once_flag, once_init, &one), 1);
	EXPECT_EQ(smb_thread_once(&once_flag, once_init, &one), 0);
	EXPECT_EQ(once_runs, 1);
}

// A pthread implementation of the hook table, as a host program gives it.
std::atomic<int> ops{0};
int create_mutex(const char *, void **plock, const char *)
{
	auto *m = new pthread_mutex_t;
	pthread_mutex_init(m, nullptr);
	*plock = m;
	return 0;
}
int lock_mutex(void *lock, int op, const char *)
{
	ops++;
	return op == 1 ? pthread_mutex_lock((pthread_mutex_t *)lock) : pthread_mutex_unlock((pthread_mutex_t *)lock);
}
int create_tls(const char *, void **pkey, const char *)
{
	auto *k = new pthread_key_t;
	*pkey = k;
	return pthread_key_create(k, nullptr);
}
int set_tls(void *key, const void *val, const char *)
{
	return pthread_setspecific(*(pthread_key_t *)key, val);
}
void *get_tls(void *key, const char *)
{
	return pthread_getspecific(*(pthread_key_t *)key);
}
const smb_thread_functions hooks = {create_mutex, nullptr, lock_mutex, create_tls, nullptr, set_tls, get_tls};

// Exit code 0 when each thread gets a stack of its own through the hooks.
void hooks_child()
{
	disable_leak_check();
	// Out of memory, nothing is installed: the hooks would be used
	// without their locks.
	korvi::hpool::test_fail_nth(1);
	if (smb_thread_set_functions(&hooks) != ENOMEM || global_tfp != nullptr || global_lock_array != nullptr) {
		exit(3);
	}
	korvi::hpool::test_fail_nth(0);
	if (smb_thread_set_functions(&hooks) != 0 || global_tfp != &hooks || global_lock_array == nullptr ||
	    global_lock_array[0] == nullptr) {
		exit(1);
	}
	void *main_frame = hpool_stackframe();
	bool other_empty = true;
	bool other_ok = false;
	std::thread t([&] {
		other_empty = !hpool_stackframe_exists();
		void *f = hpool_stackframe();
		other_ok = hpool_tos() == f;
		hpool_free(f);
	});
	t.join();
	bool mine = hpool_tos() == main_frame;
	hpool_free(main_frame);
	bool flag = false;
	int one = 1;
	int r1 = smb_thread_once(&flag, once_init, &one);
	int r2 = smb_thread_once(&flag, once_init, &one);
	exit(other_empty && other_ok && mine && r1 == 1 && r2 == 0 && ops >= 4 ? 0 : 2);
}

// In a child process: installing hooks is for the life of the process.
TEST(FramesDeath, ThreadHooksGiveEachThreadItsStack)
{
	EXPECT_EXIT(hooks_child(), ::testing::ExitedWithCode(0), "");
}

// Threads taking their first frame at the same moment, the first of them
// creating the stack key while the others look at its flag: each gets a
// stack of its own (and ThreadSanitizer, in the build-tsan tree, sees the
// flag published by the "once" lock's holder, not raced).
void first_frames_child()
{
	disable_leak_check();
	if (smb_thread_set_functions(&hooks) != 0) {
		exit(1);
	}
	std::atomic<int> ready{0};
	std::atomic<int> good{0};
	std::vector<std::thread> threads;
	for (int i = 0; i < 4; i++) {
		threads.emplace_back([&] {
			ready++;
			while (ready.load() < 4) {
			}
			void *f = hpool_stackframe();
			if (hpool_tos() == f) {
				good++;
			}
			hpool_free(f);
		});
	}
	for (auto &t : threads) {
		t.join();
	}
	exit(good.load() == 4 ? 0 : 2);
}

TEST(FramesDeath, FirstFramesOfSeveralThreadsAtOnce)
{
	EXPECT_EXIT(first_frames_child(), ::testing::ExitedWithCode(0), "");
}

} // namespace
