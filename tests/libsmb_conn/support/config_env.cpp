// Every test of the connection layer starts from the client defaults of an
// empty configuration (SPNEGO on, Unicode on, "client max protocol" NT1).
#include <gtest/gtest.h>

#include <cstdlib>
#include <unistd.h>

#include <korvi/param.h>
#include <korvi/param_kx3.h>
#include "common/tmp_path.h"

namespace {

class ClientDefaults : public ::testing::Environment {
public:
	void SetUp() override
	{
		std::string path_buf = korvi::test::tmp_template("korvi-cliconn-conf-");
		char *path = path_buf.data();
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
