/*
 * Tests the logging core from level text to destination. A message must first pass the level of
 * its class, kept in DEBUGLEVEL_CLASS, and then the level of the back-end that writes it. Text is
 * collected until its line is complete, which is why several tests end a line or flush before they
 * look. Output is caught with Capture or read back from a log file, while syslog and the callback
 * are replaced by recorders. The state is shared by the whole process, so tests set the levels
 * they depend on.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

#include <korvi/debug.h>
#include <korvi/hpool.h>

#include "support/log_fixture.h"
#include "util/log/debug_internal.h"

using logtest::Capture;
using logtest::LogTest;
using logtest::read_file;

namespace {

// Works because adding a known class just returns its index. An unknown name would be added as a
// side effect, and a null name gives -1, which is no valid index.
int level_of(const char *cls)
{
	return DEBUGLEVEL_CLASS[debug_add_class(cls)];
}

TEST_F(LogTest, UnconfiguredMessageGoesToStderrWithoutHeader)
{
	Capture cap(2);
	DEBUG(0, ("hello %d\n", 42));
	DEBUG(1, ("not shown\n"));
	EXPECT_EQ(cap.stop(), "hello 42\n");
}

TEST_F(LogTest, ParseLevels)
{
	// The expected levels are those after the call, also where it fails. In "4 passdb:6 :3 auth:9"
	// the 4 and passdb:6 are applied, ":3" has no name and stops the parsing, so auth stays at 4.
	struct Case {
		const char *text;
		bool ok;
		int all, smb, passdb, auth;
	} cases[] = {
	        {"10", true, 10, 10, 10, 10},
	        {"smb:5", true, 0, 5, 0, 0},
	        {"3 passdb:5 auth:10", true, 3, 3, 5, 10},
	        {"2,smb:7\tauth:1\n", true, 2, 7, 2, 1},
	        {"", true, 0, 0, 0, 0}, // no token: nothing changes
	        {"smb", false, 0, 0, 0, 0},
	        {"4 smb:", false, 4, 4, 4, 4},
	        {"4 passdb:6 :3 auth:9", false, 4, 4, 6, 4}, // earlier tokens stay
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.text);
		// Sets each class back to 0, otherwise the levels of the previous case would show through.
		debug_parse_levels("0");
		Capture cap(2);
		EXPECT_EQ(debug_parse_levels(c.text), c.ok);
		std::string out = cap.stop();
		EXPECT_EQ(level_of("all"), c.all);
		EXPECT_EQ(level_of("smb"), c.smb);
		EXPECT_EQ(level_of("passdb"), c.passdb);
		EXPECT_EQ(level_of("auth"), c.auth);
		if (!c.ok) {
			EXPECT_NE(out.find("debug_parse_params: unrecognized debug class name or "
			                   "format ["),
			          std::string::npos)
			        << out;
		}
	}
}

TEST_F(LogTest, UnknownClassInLevelTextIsAdded)
{
	Capture cap(2);
	EXPECT_TRUE(debug_parse_levels("1 foo:3"));
	EXPECT_EQ(cap.stop(), "debug_lookup_classname(foo): Unknown class\n");
	// The same name gives the index it got during parsing, the first one behind the built-in
	// classes, and not a second entry.
	EXPECT_EQ(debug_add_class("foo"), DBGC_BUILTIN_COUNT);
	EXPECT_EQ(DEBUGLEVEL_CLASS[DBGC_BUILTIN_COUNT], 3);
}

TEST_F(LogTest, ClassesKeepTheirIndices)
{
	EXPECT_EQ(debug_add_class(nullptr), -1);
	EXPECT_EQ(debug_add_class("all"), DBGC_ALL);
	EXPECT_EQ(debug_add_class("smb"), DBGC_SMB);
	EXPECT_EQ(debug_add_class("vrx"), DBGC_VRX);
	EXPECT_EQ(debug_add_class("kloop"), DBGC_KLOOP);

	debug_parse_levels("7");
	int first = debug_add_class("newclass");
	EXPECT_EQ(first, DBGC_BUILTIN_COUNT);
	EXPECT_EQ(DEBUGLEVEL_CLASS[first], 7); // starts at the level of "all"
	EXPECT_EQ(debug_add_class("newclass"), first);
	EXPECT_EQ(debug_add_class("another"), first + 1);

	char *list = debug_list_class_names_and_levels();
	ASSERT_NE(list, nullptr);
	std::string text(list);
	EXPECT_EQ(text.rfind("all:7 kvf:7 printdrivers:7 ", 0), 0u) << text;
	EXPECT_NE(text.find(" kloop:7 newclass:7 another:7\n"), std::string::npos) << text;
	hpool_free(list);

	// Drops the class table with the added names. Levels read as 0 afterwards, and the next added
	// class gets the first free index again.
	gfree_debugsyms();
	EXPECT_EQ(debug_list_class_names_and_levels(), nullptr);
	EXPECT_EQ(DEBUGLEVEL_CLASS[DBGC_SMB], 0);
	EXPECT_EQ(debug_add_class("newclass"), DBGC_BUILTIN_COUNT);
}

TEST_F(LogTest, LongLineIsCutWithContinuationMarker)
{
	std::string line(2000, 'x');
	Capture cap(2);
	DEBUG(0, ("%s", line.c_str()));
	// The text has no line feed, so its last part would stay in the buffer.
	dbgflush();
	// The line is cut after 1023 characters, the marker and a line feed are put in, and the
	// remaining 977 follow: together the 2000 of the input.
	EXPECT_EQ(cap.stop(), std::string(1023, 'x') + " +>\n" + std::string(977, 'x'));
}

TEST_F(LogTest, TextWaitsForItsNewline)
{
	Capture cap(2);
	DEBUG(0, ("part one, "));
	DEBUG(0, ("part two"));
	// Nothing may appear yet: both parts wait in the buffer. The line feed added below releases
	// them as one line, into the second capture.
	EXPECT_EQ(cap.stop(), "");
	Capture cap2(2);
	DEBUGADD(0, ("\n"));
	EXPECT_EQ(cap2.stop(), "part one, part two\n");
}

TEST_F(LogTest, ErrnoSurvivesLogging)
{
	Capture cap(2);
	// Callers often log first and look at errno later, so writing a message must not change it.
	errno = EPIPE;
	DEBUG(0, ("x\n"));
	DBG_ERR("y\n");
	EXPECT_EQ(errno, EPIPE);
	// DBG_ERR puts the function name in front. Inside a test that is TestBody, the method the
	// TEST_F macro defines.
	EXPECT_EQ(cap.stop(), "x\nTestBody: y\n");
}

TEST_F(LogTest, DbgMacrosUseTheirLevels)
{
	// Level 3 lies just between DBG_NOTICE, which still shows, and DBG_INFO, which doesn't.
	debug_parse_levels("3");
	Capture cap(2);
	DBG_ERR("e\n");
	DBG_WARNING("w\n");
	DBG_NOTICE("n\n");
	DBG_INFO("i\n");
	DBG_DEBUG("d\n");
	EXPECT_EQ(cap.stop(), "TestBody: e\nTestBody: w\nTestBody: n\n");
}

// Replaces the time text behind a header's "[" by "<time>" (or
// "<time.us>" with microseconds), so the rest can be compared exactly.
std::string mask_time(const std::string &text)
{
	// The bracket and the 19 characters of the time make 20, so the loop below stays inside the
	// text.
	if (text.size() < 20 || text[0] != '[')
		return text;
	const std::string shape = "0000/00/00 00:00:00";
	for (size_t i = 0; i < shape.size(); i++) {
		char c = text[1 + i];
		// A '0' in the shape stands for any digit; other characters must match exactly. Text of
		// another form is returned unchanged, so the comparison fails with the real output
		// visible.
		if (shape[i] == '0' ? !isdigit((unsigned char)c) : c != shape[i])
			return text;
	}
	// Index 20, the first character behind the seconds.
	size_t end = 1 + shape.size();
	std::string mark = "<time>";
	if (text.size() > end + 7 && text[end] == '.' &&
	    std::all_of(text.begin() + end + 1, text.begin() + end + 7,
	                [](char c) { return isdigit((unsigned char)c); })) {
		// Skips the point and six digits.
		end += 7;
		mark = "<time.us>";
	}
	return "[" + mark + text.substr(end);
}

// Headers are only written to log files.
TEST_F(LogTest, HeaderGoldenLines)
{
	const std::string pid = std::to_string(getpid());
	// Taken from the running process, since these numbers differ from one run to the next.
	const std::string ids = ", effective(" + std::to_string(geteuid()) + ", " + std::to_string(getegid()) +
	                        "), real(" + std::to_string(getuid()) + ", " + std::to_string(getgid()) + ")";
	// class_level is the level set for the class, while each message is sent at level 3. In
	// "verbose class" no extra field is switched on, yet pid, ids and class appear because the
	// class stands at 10.
	struct Case {
		const char *name;
		bool timestamp, prefix, hires, pid, uid, cls;
		int msg_class, class_level;
		std::string expected;
	} cases[] = {
	        {"plain", true, false, false, false, false, false, DBGC_SMB, 3, "[<time>,  3] lib/x.c:12(fn)\n  msg\n"},
	        {"hires", true, false, true, false, false, false, DBGC_SMB, 3,
	         "[<time.us>,  3] lib/x.c:12(fn)\n  msg\n"},
	        {"pid", true, false, false, true, false, false, DBGC_SMB, 3,
	         "[<time>,  3, pid=" + pid + "] lib/x.c:12(fn)\n  msg\n"},
	        {"uid", true, false, false, false, true, false, DBGC_SMB, 3,
	         "[<time>,  3" + ids + "] lib/x.c:12(fn)\n  msg\n"},
	        {"class", true, false, false, false, false, true, DBGC_SMB, 3,
	         "[<time>,  3, class=smb] lib/x.c:12(fn)\n  msg\n"},
	        {"class all never named", true, false, false, false, false, true, DBGC_ALL, 3,
	         "[<time>,  3] lib/x.c:12(fn)\n  msg\n"},
	        {"verbose class", true, false, false, false, false, false, DBGC_AUTH, 10,
	         "[<time>,  3, pid=" + pid + ids + ", class=auth] lib/x.c:12(fn)\n  msg\n"},
	        {"prefix", false, true, false, false, false, false, DBGC_SMB, 3, "[<time>,  3] msg\n"},
	        {"no header", false, false, false, false, false, false, DBGC_SMB, 3, "msg\n"},
	};
	int n = 0;
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		struct debug_settings s = {};
		s.timestamp_logs = c.timestamp;
		s.debug_prefix_timestamp = c.prefix;
		s.debug_hires_timestamp = c.hires;
		s.debug_pid = c.pid;
		s.debug_uid = c.uid;
		s.debug_class = c.cls;
		// A file for each case (h0.log, h1.log and so on) keeps the headers of earlier cases out
		// of the comparison.
		std::string name = "h" + std::to_string(n++) + ".log";
		std::string path = log_to_file(s, 10, name.c_str());
		// The order matters: parsing sets all classes to 0, then the one under test is raised.
		// Swapped, the level would be lost.
		debug_parse_levels("0");
		DEBUGLEVEL_CLASS[c.msg_class] = c.class_level;

		EXPECT_TRUE(dbghdrclass(3, c.msg_class, "lib/x.c:12", "fn"));
		EXPECT_TRUE(dbgtext("msg\n"));
		EXPECT_EQ(mask_time(read_file(path)), c.expected);
	}
}

TEST_F(LogTest, OverlongHeaderIsCut)
{
	struct debug_settings s = logtest::default_settings();
	std::string path = log_to_file(s);
	// 400 characters are more than a header can hold, so the cut falls inside the location.
	std::string location(400, 'L');
	dbghdrclass(0, DBGC_ALL, location.c_str(), "fn");
	std::string got = read_file(path);
	// The header ends after 299 characters, without function name or line feed.
	EXPECT_EQ(got.size(), 299u);
	EXPECT_EQ(got.back(), 'L');
}

TEST_F(LogTest, FileBackendFiltersByItsLevel)
{
	struct debug_settings s = {};
	std::string path = log_to_file(s, 2);
	// The classes let both messages through, so the file's own level 2 is what drops "three".
	debug_parse_levels("10");
	DEBUG(2, ("two\n"));
	DEBUG(3, ("three\n"));
	EXPECT_EQ(read_file(path), "two\n");
}

TEST_F(LogTest, UnopenableLogFileKeepsThePreviousOne)
{
	struct debug_settings s = {};
	std::string path = log_to_file(s);
	// The directories don't exist, so opening the file must fail.
	std::string bad = dir_ + "/missing/dir/x.log";
	debug_set_logfile(bad.c_str());
	// The failure is reported in the file still open, ahead of the next message, so no text is
	// lost.
	EXPECT_FALSE(reopen_logs_internal());
	DEBUG(0, ("still here\n"));
	EXPECT_EQ(read_file(path),
	          "Unable to open new log file '" + bad + "': No such file or directory\nstill here\n");
}

TEST_F(LogTest, EmptyLogFileNameKeepsTheOldOne)
{
	struct debug_settings s = {};
	std::string path = log_to_file(s);
	// A null and an empty name are both ignored, and reopening uses the old path.
	debug_set_logfile(nullptr);
	debug_set_logfile("");
	EXPECT_TRUE(reopen_logs_internal());
	DEBUG(0, ("kept\n"));
	EXPECT_EQ(read_file(path), "kept\n");
}

TEST_F(LogTest, RotationMovesTheFileToOld)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "the log file is only rotated for root";
	struct debug_settings s = {};
	// The limit counts in units of 1024 bytes. The two long messages have 1001 and 501 bytes, 1502
	// together, and pass it.
	s.max_log_size = 1;
	std::string path = log_to_file(s);
	std::string big(1500, 'a');
	DEBUG(0, ("%s\n", big.substr(0, 1000).c_str()));
	DEBUG(0, ("%s\n", big.substr(0, 500).c_str())); // now past 1024 bytes
	// The check that reopened the file set the counter; it runs again at the
	// first message once 100 have been written.
	for (int i = 0; i < 100; i++)
		DEBUG(0, ("line %d\n", i));
	ASSERT_TRUE(logtest::file_exists(path + ".old"));
	std::string old_text = read_file(path + ".old");
	EXPECT_GT(old_text.size(), 1024u);
	EXPECT_LT(read_file(path).size(), old_text.size());
	// The long messages moved away with the old file; the new one holds only lines written after
	// the rotation.
	EXPECT_EQ(read_file(path).find(std::string(1000, 'a')), std::string::npos);
}

TEST_F(LogTest, ScheduledReopenFollowsAMovedFile)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "size checks only act for root";
	struct debug_settings s = {};
	std::string path = log_to_file(s);
	DEBUG(0, ("before\n"));
	// The open descriptor follows the renamed file, so without a reopen "after" would land in the
	// moved one.
	ASSERT_EQ(rename(path.c_str(), (path + ".moved").c_str()), 0);
	// Only a request: the reopen takes place with the next message, before that is written.
	debug_schedule_reopen_logs();
	DEBUG(0, ("after\n"));
	EXPECT_EQ(read_file(path + ".moved"), "before\n");
	EXPECT_EQ(read_file(path), "after\n");
}

TEST_F(LogTest, NeedToCheckLogSize)
{
	struct debug_settings s = {};
	s.max_log_size = 0;
	log_to_file(s);                         // reopening forces a check
	EXPECT_FALSE(need_to_check_log_size()); // no limit: counter reset
	EXPECT_FALSE(need_to_check_log_size());
	s.max_log_size = 5;
	debug_set_settings(&s, "file@10", 0, false);
	// Makes the check due at once, without waiting for 100 messages.
	force_check_log_size();
	EXPECT_TRUE(need_to_check_log_size());
}

TEST_F(LogTest, SetupLoggingKeepsTheHigherType)
{
	setup_logging("/usr/bin/prog", DEBUG_STDOUT);
	EXPECT_TRUE(debug_get_output_is_stdout());
	// A file ranks below standard output, so this request changes nothing; standard error below
	// ranks higher and takes over.
	setup_logging(nullptr, DEBUG_FILE);
	EXPECT_TRUE(debug_get_output_is_stdout());
	EXPECT_EQ(korvi::util::log::logtype(), DEBUG_STDOUT);
	setup_logging(nullptr, DEBUG_STDERR);
	EXPECT_TRUE(debug_get_output_is_stderr());
	EXPECT_FALSE(debug_get_output_is_stdout());
}

struct SyslogRecord {
	std::vector<std::string> events;
};
// Global, since the functions in the table below can't capture a local object.
SyslogRecord syslog_record;

const korvi::util::log::syslog_ops fake_syslog = {
        [](const char *ident, int option, int facility) {
	        // A null name is replaced first, because a std::string can't be built from a null
	        // pointer.
	        syslog_record.events.push_back("open " + std::string(ident ? ident : "(null)") + " " +
	                                       std::to_string(option) + " " + std::to_string(facility));
        },
        [](int priority, const char *format, const char *text) {
	        // Format and text are recorded apart, which shows that a message is passed as an
	        // argument and never as the format itself.
	        syslog_record.events.push_back("log " + std::to_string(priority) + " " + format + " " + text);
        },
        []() { syslog_record.events.push_back("close"); },
};

TEST_F(LogTest, BackendConfiguration)
{
	using korvi::util::log::backend_level;
	// A level of 1000 results when a back-end is named without one, -1 means switched off. With a
	// null or empty text the two syslog arguments decide: level 3 with syslog only gives syslog 2
	// and file -1, level 1 gives syslog 0 and leaves the file at 1000.
	struct Case {
		const char *text;
		int syslog_level;
		bool syslog_only;
		int file, syslog;
	} cases[] = {
	        {"", 1, false, 1000, 0},
	        {nullptr, 3, true, -1, 2},
	        {"syslog:opt@3 file", 0, false, 1000, 3},
	        {"file@7,syslog@", 0, false, 7, 1000},
	        {"bogus@2", 0, false, -1, -1},
	        {"@5 :x@4", 0, false, -1, -1},
	};
	korvi::util::log::set_syslog_ops(&fake_syslog);
	struct debug_settings s = {};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.text != nullptr ? c.text : "(null)");
		// Switches both back-ends off, so a level seen afterwards comes from the case itself.
		debug_set_settings(&s, "file@-1 syslog@-1", 0, false);
		debug_set_settings(&s, c.text, c.syslog_level, c.syslog_only);
		EXPECT_EQ(backend_level("file"), c.file);
		EXPECT_EQ(backend_level("syslog"), c.syslog);
	}
	// A text without tokens leaves the back-ends alone.
	debug_set_settings(&s, "file@4", 0, false);
	// Unlike an empty text, one made of separators doesn't fall back to the syslog arguments.
	debug_set_settings(&s, " ,\t", 0, false);
	EXPECT_EQ(backend_level("file"), 4);
}

TEST_F(LogTest, SyslogDestination)
{
	// The record outlives a test, so earlier events have to go before the exact comparison.
	syslog_record.events.clear();
	korvi::util::log::set_syslog_ops(&fake_syslog);
	struct debug_settings s = {};
	debug_set_settings(&s, "file@-1 syslog@-1", 0, false);
	std::string path = log_to_file(s, -1);
	// The last part of the program path becomes the name given to syslog, "mydaemon".
	setup_logging("/sbin/mydaemon", DEBUG_FILE);
	// Names only syslog, so the file stays off and must be empty at the end. Level 3 lets "two"
	// pass and stops "four".
	debug_set_settings(&s, "syslog@3", 0, false);
	debug_parse_levels("10");
	DEBUG(2, ("two\n"));
	DEBUG(4, ("four\n"));
	// A text that leaves syslog out closes it, which gives the last event.
	debug_set_settings(&s, "file@1", 0, false);

	std::vector<std::string> expected = {
	        "open mydaemon " + std::to_string(LOG_PID) + " " + std::to_string(LOG_DAEMON),
	        "log " + std::to_string(LOG_DAEMON | LOG_NOTICE) + " %s two\n",
	        "close",
	};
	EXPECT_EQ(syslog_record.events, expected);
	EXPECT_EQ(read_file(path), "");
}

TEST(LogSyslogPriority, LevelsMapToSeverities)
{
	using korvi::util::log::syslog_priority;
	// The values sit at the edges of the bands: 2 to 5 are notices, 6 to 9 informational. Levels
	// beyond, and negative ones, count as debug.
	struct {
		int level, severity;
	} cases[] = {{0, LOG_ERR},  {1, LOG_WARNING}, {2, LOG_NOTICE},   {5, LOG_NOTICE}, {6, LOG_INFO},
	             {9, LOG_INFO}, {10, LOG_DEBUG},  {1000, LOG_DEBUG}, {-1, LOG_DEBUG}};
	for (const auto &c : cases)
		EXPECT_EQ(syslog_priority(c.level), LOG_DAEMON | c.severity) << c.level;
}

struct CallbackRecord {
	std::vector<std::pair<int, std::string>> messages;
};

TEST_F(LogTest, CallbackDestination)
{
	CallbackRecord rec;
	// Set before the callback is installed, because a change to level 5 logs the list of levels,
	// which would otherwise end up in the record.
	debug_parse_levels("5");
	// The record reaches the function through the private pointer, as it can't capture anything.
	debug_set_callback(&rec, [](void *priv, int level, const char *msg) {
		static_cast<CallbackRecord *>(priv)->messages.emplace_back(level, msg);
	});
	EXPECT_FALSE(debug_get_output_is_stderr());
	setup_logging(nullptr, DEBUG_FILE); // a callback outranks a file
	DEBUG(4, ("four\n"));
	DEBUG(1, ("one"));
	DEBUGADD(1, (" more\n\n"));
	DEBUG(6, ("six\n"));
	// The callback gets one call for each line, without the line feed. " more\n\n" completes "one
	// more" and adds an empty line, both at level 1; level 6 is above the limit of 5.
	std::vector<std::pair<int, std::string>> expected = {{4, "four"}, {1, "one more"}, {1, ""}};
	EXPECT_EQ(rec.messages, expected);

	// Removed before rec goes out of scope, since the logger would otherwise keep a pointer to it.
	debug_set_callback(nullptr, nullptr);
	EXPECT_TRUE(debug_get_output_is_stderr());

	// The callback type chosen without a callback drops the text.
	Capture cap(2);
	setup_logging(nullptr, DEBUG_CALLBACK);
	DEBUG(0, ("dropped\n"));
	EXPECT_EQ(cap.stop(), "");
}

TEST_F(LogTest, StatusDumpAtLevelFive)
{
	Capture cap(2);
	debug_parse_levels("5");
	std::string out = cap.stop();
	// Setting level 5 is enough to log the table. Its beginning and the last built-in class are
	// checked, not the whole list.
	EXPECT_EQ(out.rfind("INFO: Current debug levels:\n  all: 5\n  kvf: 5\n", 0), 0u) << out;
	EXPECT_NE(out.find("  kloop: 5\n"), std::string::npos);
}

TEST_F(LogTest, AllocatorMessagesAreLogged)
{
	// Connects the allocator's messages to the debug output, where the capture can see them.
	debug_setup_hpool_log();
	Capture cap(2);
	// Freeing a chunk that another context references is refused with a
	// message through the allocator's log hook.
	void *a = hpool_new(nullptr);
	void *b = hpool_new(nullptr);
	void *c = hpool_new(a);
	ASSERT_NE(hpool_reference(b, c), nullptr);
	// c belongs to a and is referenced by b, so a plain free is ambiguous and returns -1. The
	// chunk stays, and both contexts are freed at the end.
	EXPECT_EQ(hpool_free(c), -1);
	std::string out = cap.stop();
	EXPECT_NE(out.find("hpool_free with references"), std::string::npos) << out;
	hpool_free(a);
	hpool_free(b);
}

} // namespace
