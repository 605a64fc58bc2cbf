/*
 * Tests how debug levels are set and queried by message, how reopen_logs() takes up the
 * configuration and where display output goes. Messaging and configuration are replaced by tables
 * of plain functions, installed through set_messaging_ops() and set_config_ops(). Those functions
 * can't capture anything, so what they record or return lives in globals, which a test sets up
 * before the call and reads after it.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include <korvi/debug.h>
#include <korvi/hpool.h>

#include "support/log_fixture.h"
#include "util/log/debug_internal.h"

using logtest::Capture;
using logtest::LogTest;
using logtest::read_file;
namespace lg = korvi::util::log;

namespace {

// A stand-in messaging side: the sender id is a bare pid, its text "pid:N".
struct FakeMessaging {
	// Kept in the order of the calls, which the test checks by index.
	std::vector<std::pair<uint32_t, lg::debug_msg_handler>> registered;
	std::vector<std::pair<uint32_t, std::string>> sent;
	uint32_t sent_to = 0;
};
FakeMessaging fake;

// The entries are matched to the structure by position, so their order must follow that of
// messaging_ops.
const lg::messaging_ops fake_messaging = {
        [](struct messaging_context *, uint32_t type, lg::debug_msg_handler h) {
	        fake.registered.emplace_back(type, h);
        },
        [](const void *sender) { return *static_cast<const uint32_t *>(sender); },
        [](const void *sender, char *buf, size_t len) {
	        snprintf(buf, len, "pid:%u", *static_cast<const uint32_t *>(sender));
        },
        [](struct messaging_context *, const void *dest, uint32_t type, const uint8_t *buf, size_t len) {
	        fake.sent_to = *static_cast<const uint32_t *>(dest);
	        // Built from pointer and length, so a terminating zero that is part of the message
	        // stays in the recorded text.
	        fake.sent.emplace_back(type, std::string((const char *)buf, len));
        },
};

class DebugMessages : public LogTest {
protected:
	void SetUp() override
	{
		LogTest::SetUp();
		// The record is global and would otherwise still hold the messages of the test before.
		fake = FakeMessaging();
		lg::set_messaging_ops(&fake_messaging);
	}
	void TearDown() override
	{
		// Detached before the base class cleans up, so that tests on the plain LogTest fixture
		// don't run with the fake.
		lg::set_messaging_ops(nullptr);
		LogTest::TearDown();
	}
	uint32_t sender_ = 4242;
};

TEST_F(DebugMessages, RegistersBothHandlers)
{
	debug_register_msgs(nullptr);
	ASSERT_EQ(fake.registered.size(), 2u);
	EXPECT_EQ(fake.registered[0].first, 1u);
	EXPECT_EQ(fake.registered[0].second, &lg::debug_message);
	EXPECT_EQ(fake.registered[1].first, 5u);
	EXPECT_EQ(fake.registered[1].second, &lg::debuglevel_message);
}

TEST_F(DebugMessages, SetLevelsNeedsATerminatedText)
{
	debug_parse_levels("0");
	static const char text[] = "5 smb:10";
	// strlen() leaves the terminating zero out of the blob; the accepted one below uses sizeof,
	// which includes it.
	DATA_BLOB unterminated = data_blob_const(text, strlen(text));
	// A known level, different from the 5 and 10 in the text, shows that the refused messages
	// changed nothing.
	debug_parse_levels("1");
	Capture cap(2);
	lg::debug_message(nullptr, &sender_, &unterminated);
	DATA_BLOB empty = data_blob_null;
	lg::debug_message(nullptr, &sender_, &empty);
	std::string line = "Invalid debug message from pid 4242 to pid " + std::to_string(getpid()) + "\n";
	// One line for each refused message, the unterminated and the empty one.
	EXPECT_EQ(cap.stop(), line + line);
	EXPECT_EQ(DEBUGLEVEL_CLASS[DBGC_ALL], 1);
	EXPECT_EQ(DEBUGLEVEL_CLASS[DBGC_SMB], 1);

	DATA_BLOB terminated = data_blob_const(text, sizeof(text));
	// Takes in what is logged on the change to level 5, so that it doesn't clutter the test
	// output.
	Capture cap2(2);
	lg::debug_message(nullptr, &sender_, &terminated);
	cap2.stop();
	EXPECT_EQ(DEBUGLEVEL_CLASS[DBGC_ALL], 5);
	// Not named in the text, so it follows the general level 5, while smb has its own value.
	EXPECT_EQ(DEBUGLEVEL_CLASS[DBGC_AUTH], 5);
	EXPECT_EQ(DEBUGLEVEL_CLASS[DBGC_SMB], 10);
}

TEST_F(DebugMessages, RemoteSetIsLoggedAtLevelThree)
{
	// The confirmation is logged at level 3 and would not show below it.
	debug_parse_levels("3");
	static const char text[] = "3";
	DATA_BLOB blob = data_blob_const(text, sizeof(text));
	Capture cap(2);
	lg::debug_message(nullptr, &sender_, &blob);
	EXPECT_EQ(cap.stop(),
	          "INFO: Remote set of debug to `3'  (pid " + std::to_string(getpid()) + " from pid 4242)\n");
}

TEST_F(DebugMessages, QueryIsAnsweredWithTheClassList)
{
	debug_parse_levels("2 smb:4");
	debug_add_class("extra");
	Capture cap(2);
	// A query carries no data, so the handler has to manage with a null blob.
	lg::debuglevel_message(nullptr, &sender_, nullptr);
	EXPECT_EQ(cap.stop(), "INFO: Received REQ_DEBUGLEVEL message from PID pid:4242\n");
	ASSERT_EQ(fake.sent.size(), 1u);
	EXPECT_EQ(fake.sent_to, 4242u);
	EXPECT_EQ(fake.sent[0].first, 6u);
	const std::string &answer = fake.sent[0].second;
	// rfind() with position 0 tests for a prefix. Only start and end of the list are compared,
	// which leaves the classes in between free to change.
	EXPECT_EQ(answer.rfind("all:2 kvf:2 printdrivers:2 lanman:2 smb:4 ", 0), 0u) << answer;
	std::string tail = " kloop:2 extra:2\n";
	// The zero is sent along with the text. It has to be appended by hand, because building a
	// string from a literal stops at the first zero.
	tail.push_back('\0');
	// Guards the subtraction in the next check, which would wrap for an answer shorter than the
	// tail.
	ASSERT_GE(answer.size(), tail.size());
	EXPECT_EQ(answer.substr(answer.size() - tail.size()), tail);
}

TEST_F(LogTest, ReopenLogsBeforeConfigurationOnlyReopens)
{
	struct debug_settings s = {};
	std::string path = log_to_file(s);
	// No configuration is installed, so the call succeeds and the settings made by log_to_file()
	// stay in force.
	EXPECT_TRUE(reopen_logs());
	DEBUG(0, ("same file, same settings\n"));
	EXPECT_EQ(read_file(path), "same file, same settings\n");
}

// Global because the function that hands it out can't capture the fixture's directory.
std::string config_logfile;
// Positional like the messaging table: the second entry names the log file, the third the back-end
// and its level.
const lg::config_ops fake_config = {
        []() { return true; },
        [](void *ctx) { return hpool_strdup(ctx, config_logfile.c_str()); },
        [](void *ctx) { return hpool_strdup(ctx, "file@3"); },
        []() { return 0; },
        []() { return false; },
        []() { return false; },
        []() { return false; },
        []() { return false; },
        []() { return false; },
        []() { return true; },
        []() { return 0; },
        []() { return false; },
};

TEST_F(LogTest, ReopenLogsReadsTheConfiguration)
{
	config_logfile = dir_ + "/configured.log";
	struct debug_settings s = {};
	// Logging starts in another file, so text in configured.log proves the switch.
	log_to_file(s);
	const lg::config_ops *old = lg::set_config_ops(&fake_config);
	HPOOL_CTX *frame = hpool_stackframe();
	EXPECT_TRUE(reopen_logs());
	hpool_free(frame);
	// Put back before the checks, so that a failing check can't leave the fake in place for later
	// tests.
	lg::set_config_ops(old);

	EXPECT_EQ(lg::backend_level("file"), 3);
	// At class level 10 both messages get as far as the back-end, and its level 3 alone decides
	// that "four" is dropped.
	debug_parse_levels("10");
	DEBUG(3, ("three\n"));
	DEBUG(4, ("four\n"));
	EXPECT_EQ(read_file(config_logfile), "three\n");
}

TEST(DisplayOutput, PrintfFollowsTheDisplayStream)
{
	Capture out(1);
	// The result is the number of bytes written: nine characters and the line feed.
	EXPECT_EQ(d_printf("to %s\n", "stdout"), 10);
	EXPECT_EQ(out.stop(), "to stdout\n");

	Capture out2(1);
	Capture err(2);
	// Moves d_printf() to standard error from here on, so the check of standard output has to come
	// first.
	display_set_stderr();
	EXPECT_EQ(d_printf("to %s\n", "stderr"), 10);
	// d_fprintf() to stdout is not affected by the switch.
	EXPECT_EQ(d_fprintf(stdout, "%d\n", 7), 2);
	EXPECT_EQ(err.stop(), "to stderr\n");
	EXPECT_EQ(out2.stop(), "7\n");
}

} // namespace
