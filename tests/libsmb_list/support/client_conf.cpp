// The listing tests run on the client defaults of an empty configuration
// ("client max protocol" NT1; the SMB2 cases raise it themselves).
#include <gtest/gtest.h>

#include <cstdlib>
#include <unistd.h>

#include <korvi/param_kx3.h>

namespace {

struct EmptyClientConfig : ::testing::Environment {
	void SetUp() override
	{
		char path[] = "/tmp/korvi-clilist-conf-XXXXXX";
		int fd = mkstemp(path);
		ASSERT_GE(fd, 0);
		close(fd);
		ASSERT_TRUE(lp_load_client(path));
		unlink(path);
	}
};

[[maybe_unused]] ::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new EmptyClientConfig);

} // namespace
