/*
 * Gathers a shell command's standard output through a pipe and reports failures as non-fatal
 * expectations, so the caller still gets a string.
 */
#include "common/command.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace korvi::test {

std::string command_output(const std::string &cmd)
{
	FILE *p = popen(cmd.c_str(), "r");
	EXPECT_NE(p, nullptr) << cmd;
	if (p == nullptr)
		return "";
	std::string out;
	char buf[65536];
	size_t n;
	while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
		out.append(buf, n);
	const int status = pclose(p);
	EXPECT_EQ(status, 0) << cmd << "\n" << out.substr(0, 2000);
	return out;
}

std::string python_output(const std::string &script, const std::string &args)
{
	// The shell splits args, so one string can carry several arguments.
	return command_output("/usr/bin/python3 -B " KORVI_SOURCE_DIR "/" + script + " " + args);
}

} // namespace korvi::test
