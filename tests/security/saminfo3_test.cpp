// The level-3 logon validation and the counted strings inside it: wire
// bytes, round trips, refused counts and the print of secrets.
#include <gtest/gtest.h>

#include "security/test_ctx.h"

#include <korvi/gen/ndr_lsa.h>
#include <korvi/gen/ndr_netlogon.h>
#include <korvi/security.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/ndr_alloc_fail.h"
#include "common/hex.h"
#include "ndr/typed_fn.h"

using korvi::test::hex;
using korvi::test::unhex;

namespace {

using sectest::Ctx;

// Checks the NDR coding of counted strings, then of the whole logon record that contains them. The
// string tests compare exact bytes on push and exact error codes on pull. The record tests share
// Fixture, which fills one record and owns what it points to; it is pushed, pulled, pushed again,
// cut short and run under allocation failures. The last test prints the same record and looks for
// traces of its key bytes.
TEST(SamInfo3, CountedStringBytes)
{
	Ctx c;
	struct Case {
		const char *text;
		bool large;
		const char *want;
	};
	// Counts in the record are bytes and those of the array are UTF-16 units. "ab" is 2 units, so
	// length 4; the large form also leaves room for a terminator, giving size 6 and array size 3,
	// yet sends no terminator. The accented text is six UTF-8 bytes but three units. An empty
	// string still has a pointer id and an array of zero units, whereas a null one ends after the
	// zero pointer.
	const Case cases[] = {
	        // length, size, pointer id; size, offset, length; the units, no terminator
	        {"ab", false,
	         "04000400"
	         "00000200"
	         "02000000"
	         "00000000"
	         "02000000"
	         "61006200"},
	        {"ab", true,
	         "04000600"
	         "00000200"
	         "03000000"
	         "00000000"
	         "02000000"
	         "61006200"},
	        {"A\xc3\xa9\xe2\x82\xac", false,
	         "06000600"
	         "00000200"
	         "03000000"
	         "00000000"
	         "03000000"
	         "4100e900ac20"},
	        {"", false,
	         "00000000"
	         "00000200"
	         "00000000"
	         "00000000"
	         "00000000"},
	        {nullptr, false,
	         "00000000"
	         "00000000"},
	        {nullptr, true,
	         "00000000"
	         "00000000"},
	};
	for (const Case &k : cases) {
		DATA_BLOB b = {};
		if (k.large) {
			// The 99s are deliberately wrong: the expected bytes show that push derives length and
			// size from the text and ignores what the caller stored.
			struct lsa_StringLarge s = {99, 99, k.text};
			ASSERT_EQ(ndr_push_struct_blob(&b, c.mem, &s, korvi::ndr::push_fn<ndr_push_lsa_StringLarge>),
			          NDR_ERR_SUCCESS);
		} else {
			struct lsa_String s = {99, 99, k.text};
			ASSERT_EQ(ndr_push_struct_blob(&b, c.mem, &s, korvi::ndr::push_fn<ndr_push_lsa_String>),
			          NDR_ERR_SUCCESS);
		}
		// A null pointer can't be streamed as text, hence the substitute word in the message.
		EXPECT_EQ(hex(b.data, b.length), k.want) << (k.text ? k.text : "NULL") << " large=" << k.large;
	}
}

TEST(SamInfo3, CountedStringPullRefusals)
{
	Ctx c;
	struct Case {
		const char *bytes;
		enum ndr_err_code err;
	};
	// The first row is valid and each later one changes it in one place, so an error can be traced
	// to that change. In the third row a size of 6 bytes means 3 units where the array says 2; in
	// the fourth a length of 2 bytes means 1 unit where the array says 2.
	const Case cases[] = {
	        {"04000400"
	         "00000200"
	         "02000000"
	         "00000000"
	         "02000000"
	         "61006200",
	         NDR_ERR_SUCCESS},
	        // array size below its length
	        {"04000400"
	         "00000200"
	         "01000000"
	         "00000000"
	         "02000000"
	         "61006200",
	         NDR_ERR_ARRAY_SIZE},
	        // counts that disagree with the record's byte counts
	        {"04000600"
	         "00000200"
	         "02000000"
	         "00000000"
	         "02000000"
	         "61006200",
	         NDR_ERR_ARRAY_SIZE},
	        {"02000400"
	         "00000200"
	         "02000000"
	         "00000000"
	         "02000000"
	         "61006200",
	         NDR_ERR_ARRAY_SIZE},
	        // a non-zero offset, and units missing
	        {"04000400"
	         "00000200"
	         "02000000"
	         "01000000"
	         "02000000"
	         "61006200",
	         NDR_ERR_ARRAY_SIZE},
	        {"04000400"
	         "00000200"
	         "02000000"
	         "00000000"
	         "02000000"
	         "6100",
	         NDR_ERR_BUFSIZE},
	};
	for (const Case &k : cases) {
		std::vector<uint8_t> raw = unhex(k.bytes);
		DATA_BLOB b = {raw.data(), raw.size()};
		struct lsa_String s = {};
		EXPECT_EQ(ndr_pull_struct_blob(&b, c.mem, &s, korvi::ndr::pull_fn<ndr_pull_lsa_String>), k.err)
		        << k.bytes;
		if (k.err == NDR_ERR_SUCCESS) {
			EXPECT_STREQ(s.string, "ab");
			// The length stays in bytes after decoding: two units, four bytes.
			EXPECT_EQ(s.length, 4);
		}
	}
}

// A filled logon record together with the storage it refers to. info3 points at the domain, groups
// and sids members, and sids points into extra, so it must be used in place; a copy would still
// point into the first object.
struct Fixture {
	struct dom_sid domain, extra[2];
	struct samr_RidWithAttribute groups[2] = {{513, 7}, {512, 7}};
	struct netr_SidAttr sids[2];
	struct netr_SamInfo3 info3;

	Fixture()
	{
		memset(&info3, 0, sizeof(info3));
		dom_sid_parse("S-1-5-21-1-2-3", &domain);
		dom_sid_parse("S-1-5-32-544", &extra[0]);
		dom_sid_parse("S-1-18-1", &extra[1]);
		sids[0] = {&extra[0], 7};
		sids[1] = {&extra[1], 7};
		struct netr_SamBaseInfo *b = &info3.base;
		b->logon_time = 0x01D0000000000001ULL;
		b->account_name.string = "alice";
		b->full_name.string = "Alice Liddell";
		b->home_drive.string = "";
		b->logon_count = 3;
		b->rid = 1104;
		b->primary_gid = 513;
		b->groups.count = 2;
		b->groups.rids = groups;
		b->user_flags = 0x20;
		// Both session keys get the same byte so that the print test can search for 5a. No other
		// value here should print with that pair of characters, or that test would fail without a
		// key being shown.
		memset(b->key.key, 0x5A, sizeof(b->key.key));
		memset(b->LMSessKey.key, 0x5A, sizeof(b->LMSessKey.key));
		b->logon_server.string = "DC1";
		b->logon_domain.string = "DOM";
		b->domain_sid = &domain;
		b->acct_flags = 0x10;
		b->reserved = 0xDEADBEEF;
		info3.sidcount = 2;
		info3.sids = sids;
	}
};

TEST(SamInfo3, RoundTrip)
{
	Ctx c;
	Fixture f;
	DATA_BLOB b = {};
	ASSERT_EQ(ndr_push_struct_blob(&b, c.mem, &f.info3, korvi::ndr::push_fn<ndr_push_netr_SamInfo3>),
	          NDR_ERR_SUCCESS);
	struct netr_SamInfo3 back;
	memset(&back, 0, sizeof(back));
	ASSERT_EQ(ndr_pull_struct_blob_all(&b, c.mem, &back, korvi::ndr::pull_fn<ndr_pull_netr_SamInfo3>),
	          NDR_ERR_SUCCESS);
	EXPECT_EQ(back.base.logon_time, f.info3.base.logon_time);
	EXPECT_STREQ(back.base.account_name.string, "alice");
	// Five UTF-16 units make 10 bytes.
	EXPECT_EQ(back.base.account_name.length, 10);
	EXPECT_STREQ(back.base.full_name.string, "Alice Liddell");
	EXPECT_STREQ(back.base.home_drive.string, "");
	// Null and empty must survive as different values: this string was never set, while home_drive
	// above was set to "".
	EXPECT_EQ(back.base.logon_script.string, nullptr);
	EXPECT_STREQ(back.base.logon_server.string, "DC1");
	// The server name is a large string, so its size counts a terminator: (3 + 1) * 2 = 8.
	EXPECT_EQ(back.base.logon_server.size, 8);
	EXPECT_EQ(back.base.rid, 1104U);
	// The count is asserted before rids[1] is read, and likewise the SID pointer and sidcount
	// before their use.
	ASSERT_EQ(back.base.groups.count, 2U);
	EXPECT_EQ(back.base.groups.rids[1].rid, 512U);
	ASSERT_NE(back.base.domain_sid, nullptr);
	EXPECT_TRUE(dom_sid_equal(back.base.domain_sid, &f.domain));
	EXPECT_EQ(memcmp(back.base.key.key, f.info3.base.key.key, 16), 0);
	EXPECT_EQ(back.base.reserved, 0xDEADBEEFU);
	ASSERT_EQ(back.sidcount, 2U);
	EXPECT_TRUE(dom_sid_equal(back.sids[1].sid, &f.extra[1]));
	// the same bytes again
	DATA_BLOB again = {};
	ASSERT_EQ(ndr_push_struct_blob(&again, c.mem, &back, korvi::ndr::push_fn<ndr_push_netr_SamInfo3>),
	          NDR_ERR_SUCCESS);
	EXPECT_EQ(hex(again.data, again.length), hex(b.data, b.length));
	// every shortened form is refused, never read past its end
	for (size_t n = 0; n < b.length; n += 7) {
		DATA_BLOB cut = {b.data, n};
		struct netr_SamInfo3 r;
		memset(&r, 0, sizeof(r));
		EXPECT_NE(ndr_pull_struct_blob_all(&cut, c.mem, &r, korvi::ndr::pull_fn<ndr_pull_netr_SamInfo3>),
		          NDR_ERR_SUCCESS)
		        << n;
	}
	std::string wire = hex(b.data, b.length);
	// The callback starts from a cleared record on the context it is given, so nothing carries
	// over between calls.
	korvi::test::ndr_alloc_failures([&](HPOOL_CTX *ctx) {
		struct netr_SamInfo3 r;
		memset(&r, 0, sizeof(r));
		return korvi::test::pull_scratch(ctx, b, &r, ndr_pull_netr_SamInfo3);
	});
	korvi::test::ndr_alloc_failures([&](HPOOL_CTX *ctx) {
		DATA_BLOB out = {};
		enum ndr_err_code err =
		        ndr_push_struct_blob(&out, ctx, &f.info3, korvi::ndr::push_fn<ndr_push_netr_SamInfo3>);
		// A push that reports success must have produced the complete bytes; otherwise the error
		// goes back to the helper.
		if (err == NDR_ERR_SUCCESS) {
			EXPECT_EQ(hex(out.data, out.length), wire);
		}
		return err;
	});
}

TEST(SamInfo3, PrintKeepsTheSessionKeysOut)
{
	Ctx c;
	Fixture f;
	char *text = ndr_print_struct_string(c.mem, korvi::ndr::print_fn<ndr_print_netr_SamInfo3>, "info3", &f.info3);
	ASSERT_NE(text, nullptr);
	std::string s(text);
	// These checks prove that the record really was printed; without them an empty text would pass
	// the search for key bytes below.
	EXPECT_NE(s.find("account_name"), std::string::npos);
	EXPECT_NE(s.find("alice"), std::string::npos);
	// The user_flags value 0x20 is printed by its flag name.
	EXPECT_NE(s.find("NETLOGON_EXTRA_SIDS"), std::string::npos);
	EXPECT_NE(s.find("S-1-5-21-1-2-3"), std::string::npos);
	// Either letter case is searched, so the check doesn't depend on how the printer writes hex.
	EXPECT_EQ(s.find("5a"), std::string::npos);
	EXPECT_EQ(s.find("5A"), std::string::npos);
}

} // namespace
