// Running an outside program (a Python reference, a command-line tool) from
// a test.
#pragma once

#include <string>

namespace korvi::test {

// Runs cmd through the shell and returns its standard output; the test fails
// when the command cannot start or does not exit with 0.
std::string command_output(const std::string &cmd);

// Runs a Python reference script of the source tree (a path such as
// "tests/security/sd_check.py") with args under Debian's /usr/bin/python3,
// where the python3-* packages install; as command_output otherwise.
std::string python_output(const std::string &script, const std::string &args);

} // namespace korvi::test
