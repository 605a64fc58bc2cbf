// The example program as a newcomer builds it: installed library,
// `pkg-config korvi` as README.md gives it, strict C99; then run against
// impacket at SMB1 and 2.0.2 and against ksmbd with mandatory signing at 2.1
// and 3.1.1, copying files out and in byte for byte.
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
		korvi::test::command_output(
		        "PKG_CONFIG_PATH=" + p + "/lib/pkgconfig cc -std=c99 -pedantic -Wall -Wextra " + "-Werror -o " +
		        binary + " " + KORVI_SOURCE_DIR + "/examples/smb_copy.c " + "$(PKG_CONFIG_PATH=" + p +
		        "/lib/pkgconfig pkg-config " + "--cflags --libs korvi) -Wl,-rpath," + p + "/lib 2>&1");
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

std::vector<uint8_t> seed_bytes(size_t n, uint32_t x)
{
	std::vector<uint8_t> v(n);
	for (auto &b : v) {
		x = x * 1103515245 + 12345;
		b = uint8_t(x >> 16);
	}
	return v;
}

// The example against one peer, configured as a user would: the protocol
// range in $HOME/.smb/smb.conf, the credentials in the environment.
struct example_run {
	installed_example &ex = installed_example::get();
	smbc_peer peer;
	korvi::test::temp_dir home{"smbc-home"};
	std::string env;

	explicit example_run(peer_kind k) : peer(k) {}

	bool start()
	{
		if (access(ex.binary.c_str(), X_OK) != 0) {
			ADD_FAILURE() << "the example did not compile";
			return false;
		}
		// ksmbd signs its reply to a read at end of file wrongly; the
		// example never asks for one, so mandatory signing must hold.
		if (!peer.start(is_ksmbd(peer.kind) ? "--signing mandatory" : ""))
			return false;
		mkdir(home.file(".smb").c_str(), 0700);
		home.write(".smb/smb.conf", std::string("[global]\n\tclient min protocol = ") +
		                                    (peer.kind == peer_kind::impacket_nt1 ? "NT1" : "SMB2_02") +
		                                    "\n\tclient max protocol = " + max_protocol(peer.kind) + "\n");
		env = "HOME=" + home.path() + " SMB_USER=tester SMB_PASSWORD=secret123 SMB_WORKGROUP=WORKGROUP ";
		return true;
	}
	// Runs the example with args; its standard output and error go to
	// files of home, and the shell's report of its status comes back.
	std::string run(const std::string &args, const std::string &out = "stdout", const std::string &err = "stderr")
	{
		return korvi::test::command_output(env + ex.binary + " " + args + " > " + home.file(out) + " 2> " +
		                                   home.file(err) + "; echo status=$?");
	}
};

class ExamplePeer : public ::testing::TestWithParam<peer_kind> {};

TEST_P(ExamplePeer, CopiesFilesOutAndInByteForByte)
{
	example_run r(GetParam());
	// 300,001 bytes: more than one read and not a multiple of any size the
	// client or the server works in.
	const size_t sizes[] = {0, 1, 300001, size_t(64) << 20};
	for (size_t n : sizes)
		r.peer.dir.write("out_" + std::to_string(n), seed_bytes(n, uint32_t(n) + 7));
	ASSERT_TRUE(r.start());

	for (size_t n : sizes) {
		SCOPED_TRACE("size " + std::to_string(n));
		const std::string name = std::to_string(n);
		// Out: standard output holds the file and nothing else.
		EXPECT_EQ(r.run(r.peer.url("/out_" + name), "copy_" + name), "status=0\n") << r.home.read("stderr");
		EXPECT_TRUE(r.home.read_bytes("copy_" + name) == seed_bytes(n, uint32_t(n) + 7));
		EXPECT_EQ(r.home.read("stderr"), "");

		// In, then out again.
		const std::vector<uint8_t> sent = seed_bytes(n, uint32_t(n) + 99);
		const std::string local = r.home.write("in_" + name, sent);
		EXPECT_EQ(r.run("-p " + local + " " + r.peer.url("/in_" + name)), "status=0\n")
		        << r.home.read("stderr");
		EXPECT_EQ(r.home.read("stdout"), "");
		EXPECT_EQ(r.run(r.peer.url("/in_" + name), "back_" + name), "status=0\n") << r.home.read("stderr");
		EXPECT_TRUE(r.home.read_bytes("back_" + name) == sent);
		if (!is_ksmbd(GetParam())) {
			EXPECT_TRUE(r.peer.dir.read_bytes("in_" + name) == sent);
		}
	}
}

TEST_P(ExamplePeer, ListsADirectoryAndReportsFailures)
{
	example_run r(GetParam());
	r.peer.dir.write("one.bin", seed_bytes(1, 1));
	ASSERT_EQ(mkdir(r.peer.dir.file("docs").c_str(), 0777), 0);
	r.peer.dir.write("docs/a.txt", "alpha\n");
	r.peer.dir.write("docs/b b.txt", "beta\n");
	ASSERT_EQ(mkdir(r.peer.dir.file("docs/inner").c_str(), 0777), 0);
	ASSERT_TRUE(r.start());

	EXPECT_EQ(r.run("-l " + r.peer.url("/docs/")), "status=0\n") << r.home.read("stderr");
	std::set<std::string> names;
	std::istringstream lines(r.home.read("stdout"));
	for (std::string line; std::getline(lines, line);)
		names.insert(line);
	EXPECT_EQ(names, (std::set<std::string>{"a.txt", "b b.txt", "inner/"}));

	// At -d 10 the library talks a lot, all of it on standard error.
	EXPECT_EQ(r.run("-d 10 " + r.peer.url("/one.bin")), "status=0\n");
	EXPECT_TRUE(r.home.read_bytes("stdout") == seed_bytes(1, 1));
	EXPECT_GT(r.home.read("stderr").size(), 1000u);

	// A missing file, a missing local file, a bad level: a message naming
	// what failed with the errno text, and a failure status.
	EXPECT_EQ(r.run(r.peer.url("/nosuch.bin")), "status=1\n");
	EXPECT_EQ(r.home.read("stderr"),
	          "smb_copy: cannot open " + r.peer.url("/nosuch.bin") + ": No such file or directory\n");
	EXPECT_EQ(r.run("-p " + r.home.file("nosuch") + " " + r.peer.url("/x.bin")), "status=1\n");
	EXPECT_EQ(r.home.read("stderr"),
	          "smb_copy: cannot open " + r.home.file("nosuch") + ": No such file or directory\n");
	EXPECT_EQ(r.run("-d x " + r.peer.url("/one.bin")), "status=2\n");
	EXPECT_NE(r.home.read("stderr").find("usage: smb_copy"), std::string::npos);

	// A misspelt line in smb.conf: the complaint, made while the first
	// context reads the file, goes to standard error too.
	r.home.write(".smb/smb.conf", r.home.read(".smb/smb.conf") + "\tclient max protokol = SMB3\n");
	EXPECT_EQ(r.run(r.peer.url("/one.bin")), "status=0\n");
	EXPECT_TRUE(r.home.read_bytes("stdout") == seed_bytes(1, 1));
	EXPECT_NE(r.home.read("stderr").find("protokol"), std::string::npos) << r.home.read("stderr");
}

INSTANTIATE_TEST_SUITE_P(Peers, ExamplePeer,
                         ::testing::Values(peer_kind::impacket_nt1, peer_kind::impacket_smb2, peer_kind::ksmbd_21,
                                           peer_kind::ksmbd_311),
                         [](const auto &info) { return std::string(peer_name(info.param)); });

} // namespace
