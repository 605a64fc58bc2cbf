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

std::vector<uint8_t> seed_bytes(size_t n)
{
	std::vector<uint8_t> v(n);
	uint32_t x = 7;
	for (auto &b : v) {
		x = x * 1103515245 + 12345;
		b = uint8_t(x >> 16);
	}
	return v;
}

class ExamplePeer : public ::testing::TestWithParam<peer_kind> {};

TEST_P(ExamplePeer, CopiesAFileAndListsADirectory)
{
	installed_example &ex = installed_example::get();
	ASSERT_EQ(access(ex.binary.c_str(), X_OK), 0) << "the example did not compile";

	smbc_peer peer(GetParam());
	const std::vector<uint8_t> data = seed_bytes(300000);
	peer.dir.write("data.bin", data);
	ASSERT_EQ(mkdir(peer.dir.file("docs").c_str(), 0777), 0);
	peer.dir.write("docs/a.txt", "alpha\n");
	peer.dir.write("docs/b b.txt", "beta\n");
	ASSERT_EQ(mkdir(peer.dir.file("docs/inner").c_str(), 0777), 0);
	ASSERT_TRUE(peer.start());

	// The program reads its configuration from $HOME/.smb/smb.conf, the
	// place where a user would limit the dialect.
	korvi::test::temp_dir home("smbc-home");
	ASSERT_EQ(mkdir(home.file(".smb").c_str(), 0700), 0);
	home.write(".smb/smb.conf", std::string("[global]\n\tclient min protocol = ") +
	                                    (GetParam() == peer_kind::impacket_nt1 ? "NT1" : "SMB2_02") +
	                                    "\n\tclient max protocol = " + max_protocol(GetParam()) + "\n");
	const std::string env =
	        "HOME=" + home.path() + " SMB_USER=tester SMB_PASSWORD=secret123 SMB_WORKGROUP=WORKGROUP ";
	const std::string out = home.file("copy.out");

	korvi::test::command_output(env + ex.binary + " " + peer.url("/data.bin") + " > " + out);
	const std::vector<uint8_t> copied = home.read_bytes("copy.out");
	EXPECT_EQ(copied.size(), data.size());
	EXPECT_TRUE(copied == data) << "the copy differs from the seeded file";

	std::string listing = korvi::test::command_output(env + ex.binary + " -l " + peer.url("/docs/"));
	std::set<std::string> names;
	std::istringstream lines(listing);
	for (std::string line; std::getline(lines, line);)
		names.insert(line);
	EXPECT_EQ(names, (std::set<std::string>{"a.txt", "b b.txt", "inner/"})) << listing;

	// A missing file: a message with the errno text, and a failure status.
	std::string failed = korvi::test::command_output(env + ex.binary + " " + peer.url("/nosuch.bin") +
	                                                 " 2>&1 >/dev/null; echo status=$?");
	EXPECT_NE(failed.find("cannot open"), std::string::npos) << failed;
	EXPECT_NE(failed.find("status=1"), std::string::npos) << failed;
}

INSTANTIATE_TEST_SUITE_P(Peers, ExamplePeer, ::testing::Values(peer_kind::impacket_nt1, peer_kind::ksmbd_311),
                         [](const auto &info) { return std::string(peer_name(info.param)); });

} // namespace
