// The client defaults of an empty configuration (Unicode and SPNEGO on),
// loaded once per test program before a cli_state is made.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <unistd.h>

#include <korvi/param.h>
#include <korvi/param_kx3.h>
#include "common/tmp_path.h"

namespace korvi::pipe_test {

inline void load_client_defaults()
{
	static bool loaded = [] {
		std::string path_buf = korvi::test::tmp_template("korvi-pipe-conf-");
		char *path = path_buf.data();
		int fd = mkstemp(path);
		if (fd == -1)
			return false;
		close(fd);
		bool ok = lp_load_client(path);
		unlink(path);
		return ok;
	}();
	ASSERT_TRUE(loaded);
}

} // namespace korvi::pipe_test
