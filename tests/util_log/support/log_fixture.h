// Helpers shared by the logging tests: a scratch directory, capture of a
// standard descriptor, and a fixture that puts the process-wide logging
// state back to its defaults around each test.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include <korvi/debug.h>

#include "common/temp_dir.h"

namespace logtest {

std::string read_file(const std::string &path);
bool file_exists(const std::string &path);

// Redirects a descriptor (1 or 2) into a temporary file until stop().
class Capture {
public:
	explicit Capture(int fd);
	~Capture();
	std::string stop();

private:
	int fd_;
	int saved_ = -1;
	std::string path_;
};

class LogTest : public ::testing::Test {
protected:
	void SetUp() override;
	void TearDown() override;

	// Points logging at a file under the scratch directory with the given
	// settings and "file@<level>" as back-end text.
	std::string log_to_file(const struct debug_settings &settings, int file_level = 10,
	                        const char *name = "test.log");

	korvi::test::temp_dir tmp_{"log"};
	std::string dir_;

private:
	int saved_stderr_ = -1;
};

struct debug_settings default_settings();

} // namespace logtest
