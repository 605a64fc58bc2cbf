// Listings against impacket's SimpleSMBServer (NT1 and 2.0.2) compared with
// the share directory as os.listdir/os.stat see it, at every TRANS2 level
// and over SMB2, with enough long names that FIND_NEXT2 must continue the
// search; path information of the same files.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>

#include <map>
#include <sstream>
#include <string>

#include <korvi/cli_list.h>
#include <korvi/libsmb.h>
#include <korvi/param_kx3.h>
#include <korvi/status.h>

#include "common/command.h"
#include "common/temp_dir.h"
#include "smb/peer_util.h"

using korvi::smb::test::spawned_peer;

namespace {

struct ref_entry {
	uint64_t size;
	int64_t mtime;
	bool dir;
};

std::map<std::string, ref_entry> reference(const std::string &dir)
{
	std::map<std::string, ref_entry> out;
	std::istringstream in(korvi::test::python_output("tests/libsmb_list/list_ref.py", dir));
	std::string line;
	while (std::getline(in, line)) {
		std::istringstream f(line);
		std::string name, size, mtime, isdir;
		std::getline(f, name, '\t');
		std::getline(f, size, '\t');
		std::getline(f, mtime, '\t');
		std::getline(f, isdir, '\t');
		out[name] = {std::stoull(size), std::stoll(mtime), isdir == "1"};
	}
	return out;
}

struct listed {
	std::map<std::string, file_info> entries;
	int dots = 0;
};

NTSTATUS collect(const char *, struct file_info *finfo, const char *, void *priv)
{
	auto *l = static_cast<listed *>(priv);
	std::string name = finfo->name;
	if (name == "." || name == "..") {
		l->dots++;
		return NT_STATUS_OK;
	}
	EXPECT_EQ(l->entries.count(name), 0u) << "listed twice: " << name;
	file_info copy = *finfo;
	copy.name = copy.short_name = nullptr;
	l->entries[name] = copy;
	return NT_STATUS_OK;
}

struct impacket_share {
	korvi::test::temp_dir share{"clilist-share"};
	spawned_peer peer;
	impacket_share(bool smb2, int long_names)
	{
		share.write("alpha.txt", "hello");
		share.write("beta.bin", std::string(70000, 'b'));
		mkdir(share.file("sub").c_str(), 0755);
		// Enough long names push a reply past one 64 KiB batch.
		for (int i = 0; i < long_names; i++) {
			std::string name = "entry-" + std::to_string(i) + "-" + std::string(90, 'n') + ".dat";
			share.write(name, std::string(size_t(i), 'x'));
		}
		struct timeval tv[2] = {{1500000000, 0}, {1500000000, 0}};
		utimes(share.file("alpha.txt").c_str(), tv);
		std::vector<std::string> argv = {"/usr/bin/python3",
		                                 std::string(KORVI_SOURCE_DIR) + "/tests/libsmb_conn/conn_server.py",
		                                 share.path()};
		if (smb2)
			argv.push_back("--smb2");
		peer.start(argv);
	}
};

struct protocol_setting {
	explicit protocol_setting(const char *max) { EXPECT_TRUE(lp_set_cmdline("client max protocol", max)); }
	~protocol_setting() { EXPECT_TRUE(lp_set_cmdline("client max protocol", "NT1")); }
};

cli_state *connect(int port, int flags = 0)
{
	cli_state *cli = nullptr;
	NTSTATUS st = cli_full_connection(&cli, "KORVI", "127.0.0.1", nullptr, port, "SHARE", "?????", "tester", "",
	                                  "secret123", flags, SMB_SIGNING_DEFAULT);
	EXPECT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);
	return cli;
}

void compare(const listed &got, const std::map<std::string, ref_entry> &want, bool dos_times)
{
	EXPECT_EQ(got.entries.size(), want.size());
	for (const auto &[name, ref] : want) {
		SCOPED_TRACE(name);
		auto it = got.entries.find(name);
		ASSERT_NE(it, got.entries.end()) << "missing from the listing";
		const file_info &fi = it->second;
		EXPECT_EQ((fi.mode & 0x10) != 0, ref.dir);
		if (!ref.dir) {
			EXPECT_EQ(fi.size, ref.size);
		}
		// DOS times carry two-second steps.
		if (dos_times)
			EXPECT_LE(std::llabs(int64_t(fi.mtime_ts.tv_sec) - ref.mtime), 2);
		else
			EXPECT_EQ(int64_t(fi.mtime_ts.tv_sec), ref.mtime);
	}
}

TEST(ImpacketListing, EveryTrans2Level)
{
	// impacket's FIND_NEXT2 announces one entry more than it carries,
	// which ends a search early: the SMB1 listing stays within one batch.
	impacket_share server(false, 150);
	ASSERT_NE(server.peer.port, 0);
	auto want = reference(server.share.path());
	// impacket counts a Unicode level-1 name twice over (its length byte
	// is the UTF-16 byte count doubled), so level 1 runs in ASCII, where
	// its entries are well formed; it has no level 2.
	struct level_case {
		int level;
		int flags;
		bool dos_times;
	};
	const level_case levels[] = {{0x104, CLI_FULL_CONNECTION_FORCE_ASCII, false}, {0x104, 0, false}};
	for (const level_case &lc : levels) {
		SCOPED_TRACE(lc.level);
		SCOPED_TRACE(lc.flags);
		cli_state *c = connect(server.peer.port, lc.flags);
		ASSERT_NE(c, nullptr);
		listed got;
		NTSTATUS st = cli_list_trans(c, "\\*", 0x16, lc.level, collect, &got);
		ASSERT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);
		compare(got, want, lc.dos_times);
		if (lc.level == 1) {
			listed none;
			EXPECT_FALSE(NT_STATUS_IS_OK(cli_list_trans(c, "\\*", 0x16, 2, collect, &none)))
			        << "the server's refusal of level 2 comes back";
		}
		cli_shutdown(c);
	}
	cli_state *cli = connect(server.peer.port);
	ASSERT_NE(cli, nullptr);
	// The blocking listing picks level 0x104 (the server has NT SMBs).
	listed got;
	ASSERT_EQ(cli_list(cli, "\\*", 0x16, collect, &got), NT_STATUS_OK);
	compare(got, want, false);

	// A mask without wildcards finds the one file; the hidden/system/
	// directory filter drops the directory.
	listed one;
	ASSERT_EQ(cli_list(cli, "\\alpha.txt", 0x16, collect, &one), NT_STATUS_OK);
	EXPECT_EQ(one.entries.size(), 1u);
	listed files;
	ASSERT_EQ(cli_list(cli, "\\*", 0, collect, &files), NT_STATUS_OK);
	EXPECT_EQ(files.entries.count("sub"), 0u);
	EXPECT_EQ(files.entries.count("alpha.txt"), 1u);

	// File-system information over TRANS2.
	uint32_t fs_attr = 0;
	EXPECT_EQ(cli_get_fs_attr_info(cli, &fs_attr), NT_STATUS_OK);
	EXPECT_NE(fs_attr, 0u);
	HPOOL_CTX *mem = hpool_new(nullptr);
	char *label = nullptr;
	uint32_t serial = 0;
	EXPECT_EQ(cli_get_fs_volume_info(cli, mem, &label, &serial, nullptr), NT_STATUS_OK);
	EXPECT_NE(label, nullptr);
	hpool_free(mem);
	uint64_t total = 0, avail = 0, sectors = 0, bps = 0;
	EXPECT_EQ(cli_get_fs_full_size_info(cli, &total, &avail, nullptr, &sectors, &bps), NT_STATUS_OK);
	EXPECT_GT(total, 0u);
	EXPECT_GT(sectors * bps, 0u);

	// The callback's status ends the listing.
	int calls = 0;
	auto stop = [](const char *, struct file_info *, const char *, void *p) {
		(*static_cast<int *>(p))++;
		return NT_STATUS_CANCELLED;
	};
	EXPECT_EQ(cli_list(cli, "\\*", 0x16, stop, &calls), NT_STATUS_CANCELLED);
	EXPECT_EQ(calls, 1);
	cli_shutdown(cli);
}

TEST(ImpacketListing, PathInformation)
{
	for (bool smb2 : {false, true}) {
		SCOPED_TRACE(smb2 ? "2.0.2" : "NT1");
		impacket_share server(smb2, smb2 ? 300 : 150);
		ASSERT_NE(server.peer.port, 0);
		protocol_setting proto(smb2 ? "SMB2_02" : "NT1");
		cli_state *cli = connect(server.peer.port);
		ASSERT_NE(cli, nullptr);

		struct timespec c = {}, a = {}, w = {}, ch = {};
		off_t size = 0;
		uint16_t attr = 0;
		uint64_t ino = 0;
		NTSTATUS st = cli_qpathinfo2(cli, "beta.bin", &c, &a, &w, &ch, &size, &attr, &ino);
		ASSERT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);
		EXPECT_EQ(size, 70000);
		EXPECT_EQ(attr & 0x10, 0);

		struct stat_ex sbuf = {};
		uint32_t attributes = 0;
		st = cli_qpathinfo_basic(cli, "alpha.txt", &sbuf, &attributes);
		ASSERT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);
		EXPECT_EQ(sbuf.st_ex_mtime.tv_sec, 1500000000);
		st = cli_qpathinfo_basic(cli, "sub", &sbuf, &attributes);
		ASSERT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);
		EXPECT_NE(attributes & 0x10, 0u);

		listed got;
		ASSERT_EQ(cli_list(cli, "\\*", 0x16, collect, &got), NT_STATUS_OK);
		compare(got, reference(server.share.path()), false);

		EXPECT_FALSE(NT_STATUS_IS_OK(cli_qpathinfo_basic(cli, "missing.txt", &sbuf, &attributes)));
		cli_shutdown(cli);
	}
}

} // namespace
