// Listings, streams, path and file-system information and security
// descriptors over SMB2 against the kernel's SMB server at 2.1 and 3.1.1
// (streams_xattr on): the seeded share as os.listdir sees it, an alternate
// stream written and listed, and a DACL entry set and read back, both
// descriptors checked with impacket's ldaptypes.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <korvi/cli_file.h>
#include <korvi/cli_list.h>
#include <korvi/libsmb.h>
#include <korvi/param_kx3.h>
#include <korvi/security.h>
#include <korvi/status.h>

#include "common/command.h"
#include "common/hex.h"
#include "common/temp_dir.h"
#include "smb/peer_util.h"

using korvi::smb::test::ksmbd_peer;

namespace {

// Runs one client sequence against three kernel SMB servers seeded from the same directory and
// compares the answers with what a Python script reads there. Listing callbacks and the reference
// both reduce an entry to size and directory flag, so the two maps compare directly. Each round
// connects at its own protocol maximum, then checks listings, path information and streams. Only
// the sealed round goes on to read a descriptor, replace its DACL and read it again.
struct seen {
	std::map<std::string, std::pair<uint64_t, bool>> entries; // size, directory
};

NTSTATUS collect(const char *, struct file_info *finfo, const char *, void *priv)
{
	// The dot entries are dropped because os.listdir does not report them. Storing by name means a
	// name listed twice simply overwrites itself.
	std::string name = finfo->name;
	if (name != "." && name != "..")
		static_cast<seen *>(priv)->entries[name] = {finfo->size, (finfo->mode & 0x10) != 0};
	return NT_STATUS_OK;
}

std::map<std::string, std::pair<uint64_t, bool>> reference(const std::string &dir)
{
	std::map<std::string, std::pair<uint64_t, bool>> out;
	std::istringstream in(korvi::test::python_output("tests/libsmb_list/list_ref.py", dir));
	std::string name, size, mtime, isdir;
	// Three fields end at a tab and the last at the line end; mtime is read only to step over it.
	// Directories count as size 0 here, while collect stores the size the server sent, so the
	// comparison also requires the server to report 0 for them.
	while (std::getline(in, name, '\t') && std::getline(in, size, '\t') && std::getline(in, mtime, '\t') &&
	       std::getline(in, isdir))
		out[name] = {isdir == "1" ? 0 : std::stoull(size), isdir == "1"};
	return out;
}

// Marshals the descriptor back to its wire form and lets a Python script print it, so the check
// does not rest on this library's own reading alone. The result is empty when the query or the
// marshalling fails, and callers then fail on the text they look for.
std::string sd_lines(cli_state *cli, uint16_t fnum)
{
	HPOOL_CTX *mem = hpool_new(nullptr);
	struct security_descriptor *sd = nullptr;
	NTSTATUS st = cli_query_secdesc(cli, fnum, mem, &sd);
	EXPECT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);
	std::string out;
	uint8_t *data = nullptr;
	size_t len = 0;
	if (sd != nullptr && NT_STATUS_IS_OK(marshall_sec_desc(mem, sd, &data, &len)))
		out = korvi::test::python_output("tests/libsmb_list/sd_check.py", korvi::test::hex(data, len));
	hpool_free(mem);
	return out;
}

// Creates or opens the name, writes the text at offset 0 and closes it; it serves for a named
// stream and a plain file alike. An ASSERT here leaves only this function, so the calling test
// carries on.
void write_stream(cli_state *cli, const char *name, const std::string &text)
{
	uint16_t fnum = 0;
	NTSTATUS st = cli_smb2_create_fnum(cli, name, 0, 0x0012019F, 0x80, 7, 3, 0x40, &fnum, nullptr);
	ASSERT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);
	struct smb2_hnd *ph = nullptr;
	// The create call hands back a 16-bit fnum, but the write below needs the persistent and
	// volatile ids behind it.
	ASSERT_EQ(map_fnum_to_smb2_handle(cli, fnum, &ph), NT_STATUS_OK);
	st = smb2cli_write(cli->conn, uint32_t(cli->timeout), cli->smb2.session, cli->smb2.tcon, uint32_t(text.size()),
	                   0, ph->fid_persistent, ph->fid_volatile, 0, 0,
	                   reinterpret_cast<const uint8_t *>(text.data()), nullptr);
	// EXPECT rather than ASSERT, so the handle is still closed after a failed write.
	EXPECT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);
	EXPECT_EQ(cli_smb2_close_fnum(cli, fnum), NT_STATUS_OK);
}

TEST(KsmbdListing, ListingStreamsAndDescriptors)
{
	korvi::test::temp_dir seed{"clilist-seed"};
	seed.write("a.txt", "hello");
	seed.write("big.bin", std::string(100000, 'z'));
	mkdir(seed.file("sub").c_str(), 0777);
	seed.write("sub/inner.txt", "in");
	// Sizes run from 0 to 39, so an empty file is covered and a size attached to the wrong name
	// shows.
	for (int i = 0; i < 40; i++)
		seed.write("many-" + std::to_string(i) + ".txt", std::string(size_t(i), 'm'));

	struct peer_case {
		const char *what;
		const char *options;
		const char *max_protocol;
	};
	// The streams_xattr module is what lets the share hold a.txt:alt further down.
	const std::string common = "--seed " + seed.path() + " --share-opt 'vfs objects = streams_xattr'";
	// Order matters: the loop below recognises the sealed case by its index, 2, and only that one
	// reaches the descriptor checks.
	const peer_case cases[] = {
	        {"2.1", "--max-protocol SMB2_10", "SMB2_10"},
	        {"3.1.1", "", "SMB3_11"},
	        {"3.0 sealed", "--encryption mandatory --min-protocol SMB3_00 --max-protocol SMB3_00", "SMB3_00"}};
	ksmbd_peer peers[3];
	std::thread starters[3];
	// The servers start in parallel, each thread filling its own element of peers. The index is
	// captured by value because the loop goes on changing it, and the joins must come before any
	// port is read.
	for (int i = 0; i < 3; i++)
		starters[i] = std::thread([&, i] { peers[i].start(common + " " + cases[i].options); });
	for (std::thread &t : starters)
		t.join();

	// Read once, before any client writes, so neither the alternate stream nor mine.txt can appear
	// in it.
	auto want = reference(seed.path());
	for (int i = 0; i < 3; i++) {
		SCOPED_TRACE(cases[i].what);
		ASSERT_NE(peers[i].port, 0);
		EXPECT_TRUE(lp_set_cmdline("client max protocol", cases[i].max_protocol));
		cli_state *cli = nullptr;
		NTSTATUS st = cli_full_connection(&cli, "KORVI", "127.0.0.1", nullptr, peers[i].port, "share", "?????",
		                                  "tester", "", "secret123", 0, SMB_SIGNING_REQUIRED);
		// The setting is process-wide, so it goes back to NT1 before the ASSERT on the connection;
		// a failed connect then does not leave it changed for later tests.
		EXPECT_TRUE(lp_set_cmdline("client max protocol", "NT1"));
		ASSERT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);

		seen root;
		ASSERT_EQ(cli_list(cli, "\\*", 0x16, collect, &root), NT_STATUS_OK);
		EXPECT_EQ(root.entries, want);
		seen sub;
		// This mask has no leading backslash, unlike the others; both forms must work.
		ASSERT_EQ(cli_list(cli, "sub\\*", 0x16, collect, &sub), NT_STATUS_OK);
		EXPECT_EQ(sub.entries.size(), 1u);
		EXPECT_EQ(sub.entries.count("inner.txt"), 1u);
		seen one;
		ASSERT_EQ(cli_list(cli, "\\big.bin", 0x16, collect, &one), NT_STATUS_OK);
		// Indexing a missing name inserts size 0, so an absent file fails here too.
		EXPECT_EQ(one.entries["big.bin"].first, 100000u);
		seen none;
		// A mask that matches nothing must come back as an error, not as an empty success.
		EXPECT_EQ(cli_list(cli, "\\nothing-like-this*", 0x16, collect, &none), NT_STATUS_NO_SUCH_FILE);
		seen files_only;
		EXPECT_EQ(cli_list(cli, "\\sub", 0, collect, &files_only), NT_STATUS_NO_SUCH_FILE)
		        << "a directory the attribute filter drops leaves nothing";

		struct stat_ex sbuf = {};
		uint32_t attributes = 0;
		// A directory name with a trailing backslash must still resolve.
		ASSERT_EQ(cli_qpathinfo_basic(cli, "sub\\", &sbuf, &attributes), NT_STATUS_OK);
		EXPECT_NE(attributes & 0x10, 0u);
		ASSERT_EQ(cli_qpathinfo_basic(cli, "big.bin", &sbuf, &attributes), NT_STATUS_OK);
		EXPECT_EQ(sbuf.st_ex_size, 100000);
		off_t size = 0;
		uint16_t mode = 0;
		// Null pointers stand for the values the caller does not want.
		ASSERT_EQ(cli_qpathinfo2(cli, "big.bin", nullptr, nullptr, nullptr, nullptr, &size, &mode, nullptr),
		          NT_STATUS_OK);
		EXPECT_EQ(size, 100000);
		uint32_t fs_attr = 0;
		ASSERT_EQ(cli_get_fs_attr_info(cli, &fs_attr), NT_STATUS_OK);
		EXPECT_NE(fs_attr & 0x2, 0u) << "case-preserved names";

		write_stream(cli, "a.txt:alt", "xyz");
		HPOOL_CTX *mem = hpool_new(nullptr);
		unsigned int num = 0;
		struct stream_struct *streams = nullptr;
		st = cli_qpathinfo_streams(cli, "a.txt", mem, &num, &streams);
		ASSERT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);
		std::map<std::string, uint64_t> names;
		for (unsigned int k = 0; k < num; k++)
			names[streams[k].name] = streams[k].size;
		// The unnamed stream is the file's own data, 5 bytes of "hello"; the named one holds the 3
		// bytes of "xyz".
		EXPECT_EQ(names, (std::map<std::string, uint64_t>{{"::$DATA", 5}, {":alt:$DATA", 3}}));
		hpool_free(mem);

		if (i != 2) {
			// This server's signed answer to a security query does not
			// verify (the transport ends the session); sealed, it is read
			// and set.
			cli_shutdown(cli);
			continue;
		}
		// A file of the session's own user, whose descriptor it may read and
		// change (the seeded files belong to the server's root).
		write_stream(cli, "mine.txt", "own");
		uint16_t fnum = 0;
		// write_stream has closed its handle, so the file is opened again with the access the
		// descriptor calls need.
		st = cli_smb2_create_fnum(cli, "mine.txt", 0, 0x00060080, 0, 7, 1, 0, &fnum, nullptr);
		ASSERT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);
		std::string before = sd_lines(cli, fnum);
		EXPECT_NE(before.find("OWNER S-1-"), std::string::npos) << before;
		EXPECT_NE(before.find(" S-1-1-0"), std::string::npos) << "others may read: " << before;

		mem = hpool_new(nullptr);
		struct security_descriptor *sd = nullptr;
		ASSERT_EQ(cli_query_secdesc(cli, fnum, mem, &sd), NT_STATUS_OK);
		// A DACL of the owner alone: the server maps it onto the file's
		// mode and reads back the owner's full control (the entries of
		// group and others follow the share's own rules).
		struct security_acl *dacl = sd->dacl;
		ASSERT_NE(dacl, nullptr);
		struct security_ace owner_ace = {};
		owner_ace.type = SEC_ACE_TYPE_ACCESS_ALLOWED;
		owner_ace.access_mask = 0x001F01FF;
		owner_ace.trustee = *sd->owner_sid;
		// Setting the count to 0 drops the entries the server returned, so the add below leaves
		// the owner's entry as the only one.
		dacl->num_aces = 0;
		ASSERT_EQ(security_descriptor_dacl_add(sd, &owner_ace), NT_STATUS_OK);
		// 0x4 selects the DACL alone; owner and group stay as they are.
		st = cli_set_security_descriptor(cli, fnum, 0x4, sd);
		EXPECT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);
		hpool_free(mem);
		// Queried afresh, since sd only holds what was sent, not what the server made of it.
		std::string after = sd_lines(cli, fnum);
		std::istringstream lines(after);
		std::string line;
		bool owner_full = false;
		while (std::getline(lines, line)) {
			// Skips the 6 characters of "OWNER " and takes the SID up to the line end: with "OWNER
			// S-1-5-21-1" the newline is at 16, giving 10 characters. This needs the owner on the
			// script's first line. Entries for other trustees are passed over.
			if (line == "ACE 0 0x1f01ff " + std::string(before.substr(6, before.find('\n') - 6)))
				owner_full = true;
		}
		EXPECT_TRUE(owner_full) << after;
		EXPECT_EQ(cli_smb2_close_fnum(cli, fnum), NT_STATUS_OK);
		cli_shutdown(cli);
	}
}

} // namespace
