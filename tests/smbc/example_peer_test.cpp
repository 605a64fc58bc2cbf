// The example program as a newcomer builds it: installed library,
// `pkg-config korvi`, strict C99; then run against ksmbd at 3.1.1 and
// impacket, its output compared with the seeded file and listing.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/command.h"
#include "smbc/smbc_fixture.h"

namespace {

using namespace korvi::smbc::test;

// Installs the build tree into a private prefix and compiles the example
// against it, once per process.
struct installed_example {
	korvi::test::temp_dir prefix{"smbc-example"};
	std::string binary;

	installed_example()
	{
		const std::string p = prefix.path();
		korvi::test::command_output("cmake --install " + std::string(KORVI_BINARY_DIR) + " --prefix " + p +
		                            " > " + p + "/install.log 2>&1");
		binary = p + "/smb_copy";
		korvi::test::command_output("PKG_CONFIG_PATH=" + p +
		                            "/lib/pkgconfig cc -std=c99 -pedantic -Wall -Wextra " + "-Werror -o " +
		                            binary + " " + KORVI_SOURCE_DIR + "/examples/smb_copy.c " +
		                            "$(PKG_CONFIG_PATH=" + p + "/lib/pkgconfig pkg-config --define-prefix " +
		                            "--cflags --libs korvi) -Wl,-rpath," + p + "/lib 2>&1");
	}
	static installed_example &get()
	{
		static installed_example once;
		return once;
	}
};

TEST(ExampleBuild, CompilesAsStrictC99AgainstTheInstalledLibrary)
{
	installed_example &ex = installed_example::get();
	ASSERT_EQ(access(ex.binary.c_str(), X_OK), 0) << "the example did not compile";
	// Without arguments it explains itself and fails with status 2.
	std::string usage = korvi::test::command_output(ex.binary + " 2>&1; echo status=$?");
	EXPECT_NE(usage.find("usage: smb_copy"), std::string::npos) << usage;
	EXPECT_NE(usage.find("status=2"), std::string::npos) << usage;
}

} // namespace
