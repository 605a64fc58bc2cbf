// Every test of the connection layer starts from the client defaults of an
// empty configuration (SPNEGO on, Unicode on, "client max protocol" NT1).
#include <gtest/gtest.h>

#include <cstdlib>
#include <unistd.h>

#include <korvi/param.h>
#include <korvi/param_kx3.h>

namespace {

class ClientDefaults : public ::testing::Environment {
public:
	void SetUp() override
	{
		char path[] = "/tmp/korvi-cliconn-conf-XXXXXX";
		int fd = mkstemp(path);
		ASSERT_GE(fd, 0);
		close(fd);
		bool ok = lp_load_client(path);
		unlink(path);
		ASSERT_TRUE(ok);
	}
};

[[maybe_unused]] ::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new ClientDefaults);

} // namespace
