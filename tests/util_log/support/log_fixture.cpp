#include "log_fixture.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "util/log/debug_internal.h"
#include "common/tmp_path.h"

namespace logtest {

std::string read_file(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	std::stringstream ss;
	ss << in.rdbuf();
	return ss.str();
}

bool file_exists(const std::string &path)
{
	struct stat st;
	return stat(path.c_str(), &st) == 0;
}

Capture::Capture(int fd) : fd_(fd)
{
	std::string tmpl_buf = korvi::test::tmp_template("korvi-capture-");
	char *tmpl = tmpl_buf.data();
	int tmp = mkstemp(tmpl);
	path_ = tmpl;
	fflush(fd == 1 ? stdout : stderr);
	saved_ = dup(fd);
	dup2(tmp, fd);
	close(tmp);
}

Capture::~Capture()
{
	stop();
}

std::string Capture::stop()
{
	if (saved_ == -1)
		return {};
	fflush(fd_ == 1 ? stdout : stderr);
	dup2(saved_, fd_);
	close(saved_);
	saved_ = -1;
	std::string text = read_file(path_);
	unlink(path_.c_str());
	return text;
}

struct debug_settings default_settings()
{
	struct debug_settings s = {};
	s.timestamp_logs = true;
	return s;
}

void LogTest::SetUp()
{
	ASSERT_TRUE(tmp_.ok());
	dir_ = tmp_.path();
	saved_stderr_ = dup(2);
}

void LogTest::TearDown()
{
	dbgflush();
	struct debug_settings s = default_settings();
	debug_set_settings(&s, "file@-1 syslog@-1", 0, false);
	debug_set_callback(nullptr, nullptr);
	reopen_logs_internal();
	korvi::util::log::set_syslog_ops(nullptr);
	gfree_debugsyms();
	dup2(saved_stderr_, 2);
	close(saved_stderr_);
}

std::string LogTest::log_to_file(const struct debug_settings &settings, int file_level, const char *name)
{
	std::string path = dir_ + "/" + name;
	std::string backends = "file@" + std::to_string(file_level);
	debug_set_settings(&settings, backends.c_str(), 0, false);
	debug_set_logfile(path.c_str());
	setup_logging("korvi-test", DEBUG_FILE);
	return path;
}

} // namespace logtest
