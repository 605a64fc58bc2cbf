#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include <korvi/debug.h>
#include <korvi/fault.h>
#include <korvi/util_sys.h>

#include "support/log_fixture.h"
#include "common/temp_dir.h"

namespace {

class PanicDeathTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_TRUE(tmp_.ok());
		dir_ = tmp_.path();
		fault_configure(nullptr);
		panic_action = nullptr;
	}
	korvi::test::temp_dir tmp_{"panic"};
	std::string dir_;
};

void handler_that_returns(const char *why)
{
	fprintf(stderr, "handler saw [%s]\n", why);
}

void abort_catcher(int)
{
	_exit(3);
}

TEST_F(PanicDeathTest, HandlerRunsAndProcessExitsWithOne)
{
	EXPECT_EXIT(
	        {
		        fault_configure(handler_that_returns);
		        smb_panic("the reason");
	        },
	        ::testing::ExitedWithCode(1), "handler saw \\[the reason\\]");
}

TEST_F(PanicDeathTest, WithoutHandlerLogsAndAbortsAtDefaultHandling)
{
	EXPECT_EXIT(
	        {
		        // A caught SIGABRT must not keep the process alive.
		        CatchSignal(SIGABRT, abort_catcher);
		        smb_panic("out of luck");
	        },
	        ::testing::KilledBySignal(SIGABRT), "PANIC: out of luck\n");
}

TEST_F(PanicDeathTest, PanicActionRunsWithPidSubstituted)
{
	std::string out = dir_ + "/action.out";
	std::string action = "echo $PPID %d %d > " + out + "; exit 7";
	EXPECT_EXIT(
	        {
		        panic_action = action.c_str();
		        smb_panic("with action");
	        },
	        ::testing::KilledBySignal(SIGABRT),
	        "smb_panic\\(\\): calling panic action \\[echo \\$PPID [0-9]+ [0-9]+ > .*\\]\n"
	        "smb_panic\\(\\): action returned status 7\n"
	        "PANIC: with action\n");
	// The shell's parent is the panicking process: all three numbers agree.
	std::string text = logtest::read_file(out);
	unsigned a = 0, b = 0, c = 0;
	ASSERT_EQ(sscanf(text.c_str(), "%u %u %u", &a, &b, &c), 3) << text;
	EXPECT_NE(a, 0u);
	EXPECT_EQ(a, b);
	EXPECT_EQ(b, c);
}

TEST_F(PanicDeathTest, OverlongPanicActionIsNotRun)
{
	std::string marker = dir_ + "/ran";
	std::string action = "touch " + marker + ";";
	action.append(200 - action.size(), ' ');
	ASSERT_EQ(action.size(), 200u);
	EXPECT_EXIT(
	        {
		        panic_action = action.c_str();
		        smb_panic("too long");
	        },
	        ::testing::KilledBySignal(SIGABRT), "PANIC: too long\n");
	EXPECT_FALSE(logtest::file_exists(marker));

	action.pop_back(); // 199 characters fit
	EXPECT_EXIT(
	        {
		        panic_action = action.c_str();
		        smb_panic("fits");
	        },
	        ::testing::KilledBySignal(SIGABRT), "PANIC: fits\n");
	EXPECT_TRUE(logtest::file_exists(marker));
}

TEST_F(PanicDeathTest, HandlerSuppressesPanicAction)
{
	std::string marker = dir_ + "/ran";
	std::string action = "touch " + marker;
	EXPECT_EXIT(
	        {
		        panic_action = action.c_str();
		        fault_configure(handler_that_returns);
		        smb_panic("handled");
	        },
	        ::testing::ExitedWithCode(1), "handler saw \\[handled\\]");
	EXPECT_FALSE(logtest::file_exists(marker));
}

TEST(FaultSetup, ChangesNoSignalDisposition)
{
	const int sigs[] = {SIGSEGV, SIGBUS, SIGABRT, SIGILL, SIGFPE, SIGPIPE};
	struct sigaction before[6], after[6];
	for (int i = 0; i < 6; i++)
		sigaction(sigs[i], nullptr, &before[i]);
	fault_setup();
	fault_setup_disable();
	fault_setup();
	for (int i = 0; i < 6; i++) {
		sigaction(sigs[i], nullptr, &after[i]);
		EXPECT_EQ(before[i].sa_handler, after[i].sa_handler) << sigs[i];
		EXPECT_EQ(before[i].sa_flags, after[i].sa_flags) << sigs[i];
	}
}

} // namespace
