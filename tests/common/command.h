// Running an outside program (a Python reference, a command-line tool) from
// a test.
#pragma once

#include <string>

namespace korvi::test {

// Runs cmd through the shell and returns its standard output; the test fails
// when the command cannot start or does not exit with 0.
std::string command_output(const std::string &cmd);

} // namespace korvi::test
