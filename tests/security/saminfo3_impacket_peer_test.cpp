// The level-3 logon validation both ways through an independent reader and
// writer: impacket.dcerpc.v5.nrpc.NETLOGON_VALIDATION_SAM_INFO2.
#include <gtest/gtest.h>

#include <korvi/gen/ndr_netlogon.h>
#include <korvi/platform_sid.h>
#include <korvi/security.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "common/command.h"
#include "common/hex.h"
#include "ndr/typed_fn.h"
#include "security/test_ctx.h"

using korvi::test::hex;
using korvi::test::unhex;

namespace {

using sectest::Ctx;

// Passes logon validation records between korvi's NDR code and impacket by running a Python helper
// script, with the bytes travelling as hex text. In one direction korvi encodes a record, the
// script lists its fields and returns its own encoding, and korvi decodes that and encodes it
// again. In the other the script makes a record and korvi decodes it, then derives the user's SID
// list from it. checker() runs the script and lines() splits its report.
std::string checker(const std::string &args)
{
	return korvi::test::command_output(
	        "/usr/bin/python3 -B " KORVI_SOURCE_DIR "/tests/security/saminfo3_check.py " + args);
}

// A final newline adds no empty entry, so the size is the number of lines printed; blank lines in
// between are kept and would shift the indexes used below.
std::vector<std::string> lines(const std::string &text)
{
	std::vector<std::string> out;
	std::istringstream in(text);
	std::string line;
	while (std::getline(in, line)) {
		out.push_back(line);
	}
	return out;
}

TEST(SamInfo3Impacket, OursReadByImpacket)
{
	Ctx c;
	struct dom_sid domain, extra[2];
	ASSERT_TRUE(dom_sid_parse("S-1-5-21-1-2-3", &domain));
	ASSERT_TRUE(dom_sid_parse("S-1-5-32-544", &extra[0]));
	ASSERT_TRUE(dom_sid_parse("S-1-18-1", &extra[1]));
	struct samr_RidWithAttribute groups[2] = {{513, 7}, {512, 7}};
	struct netr_SidAttr sids[2] = {{&extra[0], 7}, {&extra[1], 7}};
	struct netr_SamInfo3 info3;
	// Clearing the record leaves unset strings as null pointers, which must stay distinct from
	// empty ones: logon_script is never set and reads as NULL, while home_drive is "" and reads as
	// [].
	memset(&info3, 0, sizeof(info3));
	struct netr_SamBaseInfo *b = &info3.base;
	b->account_name.string = "alice";
	// The literal is split because a hex escape takes as many hex digits as follow; joined, \xaf
	// would swallow the c and e of the name.
	b->full_name.string = "Al\xc3\xaf"
	                      "ce \xe2\x82\xac";
	b->home_drive.string = "";
	b->logon_count = 3;
	b->rid = 1104;
	b->primary_gid = 513;
	b->groups.count = 2;
	b->groups.rids = groups;
	b->user_flags = 0x20;
	memset(b->key.key, 0x5A, sizeof(b->key.key));
	b->logon_server.string = "DC1";
	b->logon_domain.string = "DOM";
	b->domain_sid = &domain;
	b->acct_flags = 0x10;
	b->reserved = 0xDEADBEEF;
	info3.sidcount = 2;
	info3.sids = sids;
	DATA_BLOB blob = {};
	ASSERT_EQ(ndr_push_struct_blob(&blob, c.mem, &info3, korvi::ndr::push_fn<ndr_push_netr_SamInfo3>),
	          NDR_ERR_SUCCESS);
	std::vector<std::string> out = lines(checker("read " + hex(blob.data, blob.length)));
	// Stops here on a short report, since the checks below index up to out[12].
	ASSERT_EQ(out.size(), 13u);
	EXPECT_EQ(out[0], "EffectiveName [alice]");
	EXPECT_EQ(out[1], "FullName [Al\xc3\xaf"
	                  "ce \xe2\x82\xac]");
	EXPECT_EQ(out[2], "LogonScript NULL");
	EXPECT_EQ(out[3], "HomeDirectoryDrive []");
	EXPECT_EQ(out[4], "LogonServer [DC1]");
	EXPECT_EQ(out[5], "LogonDomainName [DOM]");
	EXPECT_EQ(out[6], "rids 1104 513 3");
	EXPECT_EQ(out[7], "groups 513/7 512/7");
	EXPECT_EQ(out[8], "domain S-1-5-21-1-2-3");
	EXPECT_EQ(out[9], "sids 2 S-1-5-32-544 S-1-18-1");
	// Integers are little-endian on the wire: after 8 zero key bytes, flags 0x10 show as 10000000,
	// and the reserved 0xDEADBEEF closes the block as efbeadde.
	EXPECT_EQ(out[10], "flags 0x20 key 5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a");
	// LM key, account flags, ..., reserved: the 40 bytes impacket keeps whole
	EXPECT_EQ(out[11], "tail 0000000000000000100000000000000000000000000000000000000000000000"
	                   "00000000efbeadde");
	// what impacket writes back (its own pad bytes aside) reads as the same
	std::vector<uint8_t> again = unhex(out[12]);
	DATA_BLOB ab = {again.data(), again.size()};
	struct netr_SamInfo3 back;
	memset(&back, 0, sizeof(back));
	ASSERT_EQ(ndr_pull_struct_blob_all(&ab, c.mem, &back, korvi::ndr::pull_fn<ndr_pull_netr_SamInfo3>),
	          NDR_ERR_SUCCESS);
	DATA_BLOB repushed = {};
	ASSERT_EQ(ndr_push_struct_blob(&repushed, c.mem, &back, korvi::ndr::push_fn<ndr_push_netr_SamInfo3>),
	          NDR_ERR_SUCCESS);
	// Decoding and pushing again replaces impacket's padding with korvi's own, which is what makes
	// an exact byte comparison possible.
	EXPECT_EQ(hex(repushed.data, repushed.length), hex(blob.data, blob.length));
}

TEST(SamInfo3Impacket, ImpacketsReadByUs)
{
	Ctx c;
	std::string h = checker("make");
	// The script's output ends in a newline, which is not part of the hex.
	while (!h.empty() && h.back() == '\n') {
		h.pop_back();
	}
	std::vector<uint8_t> v = unhex(h);
	// The blob only points into v, so v has to outlive the pull.
	DATA_BLOB blob = {v.data(), v.size()};
	struct netr_SamInfo3 info3;
	memset(&info3, 0, sizeof(info3));
	ASSERT_EQ(ndr_pull_struct_blob_all(&blob, c.mem, &info3, korvi::ndr::pull_fn<ndr_pull_netr_SamInfo3>),
	          NDR_ERR_SUCCESS);
	const struct netr_SamBaseInfo *b = &info3.base;
	// The two 32-bit halves differ, so swapping them in decoding would be noticed.
	EXPECT_EQ(b->logon_time, 0x01D0000011223344ULL);
	EXPECT_STREQ(b->account_name.string, "bob");
	EXPECT_STREQ(b->full_name.string, "B\xc3\xb8"
	                                  "b \xc3\x9cnicode \xe2\x82\xac");
	EXPECT_STREQ(b->logon_script.string, "logon.cmd");
	EXPECT_STREQ(b->profile_path.string, "\\\\srv\\p");
	EXPECT_STREQ(b->home_drive.string, "H:");
	EXPECT_EQ(b->logon_count, 9);
	EXPECT_STREQ(b->logon_server.string, "DC2");
	EXPECT_STREQ(b->logon_domain.string, "DOM2");
	EXPECT_EQ(b->acct_flags, 0x10u);
	EXPECT_EQ(b->reserved, 0xDEADBEEFu);
	uint8_t key[16];
	memset(key, 0x11, sizeof(key));
	EXPECT_EQ(memcmp(b->key.key, key, 16), 0);
	// the user's SIDs as the authentication layers take them
	struct dom_sid *sids = nullptr;
	uint32_t num = 0;
	ASSERT_TRUE(NT_STATUS_IS_OK(sid_array_from_info3(c.mem, &info3, &sids, &num, true)));
	std::vector<std::string> got;
	for (uint32_t i = 0; i < num; i++) {
		char buf[DOM_SID_STR_BUFLEN];
		dom_sid_string_buf(&sids[i], buf, sizeof(buf));
		got.emplace_back(buf);
	}
	// Order counts in this comparison. The first four are the domain SID with a RID appended, and
	// the last is a complete SID from outside the domain.
	EXPECT_EQ(got, (std::vector<std::string>{"S-1-5-21-7-8-9-1105", "S-1-5-21-7-8-9-513", "S-1-5-21-7-8-9-512",
	                                         "S-1-5-21-7-8-9-1200", "S-1-5-32-545"}));
}

} // namespace
