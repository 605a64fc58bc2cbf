// The listing tests run on the client defaults of an empty configuration
// ("client max protocol" NT1; the SMB2 cases raise it themselves).
#include <gtest/gtest.h>

#include <cstdlib>
#include <unistd.h>

#include <korvi/param_kx3.h>
#include "common/tmp_path.h"

namespace {

struct EmptyClientConfig : ::testing::Environment {
	void SetUp() override
	{
		std::string path_buf = korvi::test::tmp_template("korvi-clilist-conf-");
		char *path = path_buf.data();
		int fd = mkstemp(path);
		ASSERT_GE(fd, 0);
		close(fd);
		ASSERT_TRUE(lp_load_client(path));
		unlink(path);
	}
};

[[maybe_unused]] ::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new EmptyClientConfig);

} // namespace
