// Security descriptors in text form: ACE and descriptor parsing, canonical
// order, and the round trip from getxattr's text back through the parser.

#include <gtest/gtest.h>

#include <errno.h>
#include <string.h>

#include <string>
#include <vector>

#include <korvi/hpool.h>
#include <korvi/libsmb.h>
#include <korvi/rpc_client.h>
#include <korvi/security.h>
#include <korvi/gen/ndr_lsa.h>

#include <korvi/ndr.h>
#include <korvi/param.h>
#include <korvi/param_accessors.h>
#include <korvi/rpc_lsa.h>

#include "common/alloc_fail.h"
#include "ndr_rpc/fake_handle.h"
#include "smbc/internal.h"
#include "smbc/sdtext_internal.h"

using namespace korvi::smbc;

namespace {

// A connection record that carries an LSA pipe without a transport: the
// numeric SID forms never call the pipe, they only need it to be there.
struct fake_attr_conn {
	// Declaration order matters: cli and pipe are allocated from mem by their initializers, so mem
	// has to stay the first member.
	HPOOL_CTX *mem = hpool_init("fake_attr_conn");
	cli_state *cli = hpool_zero(mem, cli_state);
	rpc_pipe_client *pipe = hpool_zero(mem, rpc_pipe_client);
	policy_handle pol = {};
	fake_attr_conn()
	{
		// The zeroed pipe becomes an LSA one by its syntax id alone and is then the sole entry in
		// the connection's pipe list. NothingParsesWithoutLsaPipe shows that an empty list gets
		// the same kind of text refused.
		pipe->abstract_syntax = ndr_table_lsarpc.syntax_id;
		cli->pipe_list = pipe;
	}
	// One free releases cli, pipe and whatever a test put on mem. Pass this struct by reference,
	// as write_text does: a copy would hold the same pool and free it again.
	~fake_attr_conn() { hpool_free(mem); }
};

// EXPECT rather than ASSERT, since gtest's ASSERT macros return without a value and this function
// has to return one. A bad string is reported and the caller carries on with whatever is in sid.
dom_sid sid_of(const char *s)
{
	dom_sid sid = {};
	EXPECT_TRUE(string_to_sid(&sid, s)) << s;
	return sid;
}

// type and flags are plain ints so that table rows can hold bare numbers. flags is cut to a byte
// here, so 0x100 would silently become 0. The trustee sits in the ACE by value, so the local SID
// may go out of scope.
security_ace ace_of(const char *sid, int type, int flags, uint32_t mask)
{
	security_ace ace = {};
	dom_sid s = sid_of(sid);
	init_sec_ace(&ace, &s, (enum security_ace_type)type, mask, (uint8_t)flags);
	return ace;
}

std::string sid_str(const dom_sid *sid)
{
	char buf[256];
	dom_sid_string_buf(sid, buf, sizeof(buf));
	return buf;
}

// Type words match in either case ("allowed", "DeniedX"), mask words only in capitals: "FULL"
// parses, "full" does not. Mask letters combine by OR, so "RW" gives 0x00120116 | 0x00120089 =
// 0x0012019f. Numbers are accepted in place of either word.
TEST(SdText, AceFromTextTable)
{
	fake_attr_conn conn;
	struct row {
		const char *text;
		bool ok;
		// This and the next two fields are compared only for rows that should parse; the zeros in
		// refused rows are fillers, not expected results.
		int type;
		int flags;
		uint32_t mask;
	} const rows[] = {
	        {"S-1-1-0:0/0/2032127", true, 0, 0, 0x001f01ff},
	        {"S-1-1-0:ALLOWED/0/FULL", true, 0, 0, 0x001f01ff},
	        {"S-1-1-0:allowed/0/RW", true, 0, 0, 0x00120116 | 0x00120089},
	        {"S-1-1-0:ALLOWED/0/full", false, 0, 0, 0},
	        {"S-1-1-0:ALLOWED/0/0x001f01ff", true, 0, 0, 0x001f01ff},
	        // The numeric triple takes the hexadecimal mask that getxattr writes.
	        {"S-1-1-0:0/0/0x001f01ff", true, 0, 0, 0x001f01ff},
	        {"S-1-1-0:1/0x13/0x80000000", true, 1, 0x13, 0x80000000},
	        // Without "0x" the numbers are decimal, a leading zero too.
	        {"S-1-1-0:0/0/0755", true, 0, 0, 755},
	        {"S-1-1-0:01/010/0", true, 1, 10, 0},
	        {"S-1-5-32-544:DENIED/3/R", true, 1, 3, 0x00120089},
	        {"S-1-5-32-544:DeniedX/0/READ", true, 1, 0, 0x001200a9},
	        {"S-1-1-0:ALLOWED/0/CHANGE", true, 0, 0, 0x001301bf},
	        {"S-1-1-0:ALLOWED/2/DPO", true, 0, 2, 0x000d0000},
	        {"S-1-1-0:ALLOWED/0/X", true, 0, 0, 0x001200a0},
	        {"S-1-1-0:AUDIT/0/R", false, 0, 0, 0},
	        {"S-1-1-0:ALLOWED/x/R", false, 0, 0, 0},
	        {"S-1-1-0:ALLOWED/0/RZ", false, 0, 0, 0},
	        {"S-1-1-0:ALLOWED/0", false, 0, 0, 0},
	        {"S-1-1-0:ALLOWED/0/0x", false, 0, 0, 0},
	        // A flags byte or a mask past its field is refused, not cut.
	        {"S-1-1-0:0/256/1", false, 0, 0, 0},
	        {"S-1-1-0:0/0/0x100000001", false, 0, 0, 0},
	        {"S-1-1-0:ALLOWED/257/R", false, 0, 0, 0},
	        {"S-1-1-0:ALLOWED/0/0x100000001", false, 0, 0, 0},
	        // A type past its byte would go out as its low byte: 256 as ALLOWED.
	        {"S-1-1-0:256/0/1", false, 0, 0, 0},
	        {"S-1-1-0:4294967297/0/1", false, 0, 0, 0},
	        {"S-1-1-0:255/0/1", true, 255, 0, 1},
	        {"S-1-1-0", false, 0, 0, 0},
	        {"s-1-1-0:0/0/1", false, 0, 0, 0},
	        {"Everyone:0/0/1", false, 0, 0, 0},
	};
	for (const auto &r : rows) {
		// Each row parses from its own writable heap copy, which holds just the text and its
		// terminator (the + 1). The literal is never handed to the parser, and a memory checker
		// can see a read past the end.
		std::vector<char> text(r.text, r.text + strlen(r.text) + 1);
		security_ace ace;
		bool ok = ace_from_text(conn.cli, &conn.pol, &ace, true, text.data());
		EXPECT_EQ(ok, r.ok) << r.text;
		// ace starts uninitialized for each row, so its fields may be read only after a successful
		// parse. A row that parsed against expectation has already failed above and has no values
		// to compare.
		if (!ok || !r.ok)
			continue;
		EXPECT_EQ((int)ace.type, r.type) << r.text;
		// The casts make gtest print a number on failure; a byte-sized flags value would be
		// printed as a character.
		EXPECT_EQ((int)ace.flags, r.flags) << r.text;
		EXPECT_EQ(ace.access_mask, r.mask) << r.text;
	}
}

// The texts use numeric SIDs, which need no name lookup, so the missing pipe is what gets them
// refused. A null connection has to give the same plain refusal instead of a crash.
TEST(SdText, NothingParsesWithoutLsaPipe)
{
	cli_state bare = {};
	policy_handle pol = {};
	char text[] = "S-1-1-0:0/0/1";
	security_ace ace;
	EXPECT_FALSE(ace_from_text(&bare, &pol, &ace, true, text));
	HPOOL_CTX *mem = hpool_init("t");
	EXPECT_EQ(sec_desc_parse(mem, &bare, &pol, true, "OWNER:S-1-5-32-544"), nullptr);
	EXPECT_EQ(sec_desc_parse(mem, nullptr, &pol, true, "ACL:S-1-1-0:0/0/1"), nullptr);
	hpool_free(mem);
}

TEST(SdText, DescriptorParse)
{
	fake_attr_conn conn;
	HPOOL_CTX *mem = hpool_init("t");

	// One text covers the three separators, comma, tab and newline, and has one ACE in words and
	// one in numbers.
	security_descriptor *sd = sec_desc_parse(
	        mem, conn.cli, &conn.pol, true,
	        "REVISION:1,OWNER:S-1-5-32-544,GROUP:S-1-5-32-545\tACL:S-1-1-0:ALLOWED/0/FULL\nACL:S-1-5-11:1/3/0x10");
	ASSERT_NE(sd, nullptr);
	EXPECT_EQ((int)sd->revision, 1);
	// Masked, so other control bits may be set without failing the test.
	EXPECT_EQ(sd->type & SEC_DESC_SELF_RELATIVE, SEC_DESC_SELF_RELATIVE);
	ASSERT_NE(sd->owner_sid, nullptr);
	EXPECT_EQ(sid_str(sd->owner_sid), "S-1-5-32-544");
	ASSERT_NE(sd->group_sid, nullptr);
	EXPECT_EQ(sid_str(sd->group_sid), "S-1-5-32-545");
	EXPECT_EQ(sd->sacl, nullptr);
	ASSERT_NE(sd->dacl, nullptr);
	EXPECT_EQ((int)sd->dacl->revision, 3);
	// ASSERT, because the lines below index both entries. They stand in text order: the denied ACE
	// stays second although canonical order would put it first, so parsing does not sort.
	ASSERT_EQ(sd->dacl->num_aces, 2u);
	EXPECT_EQ(sid_str(&sd->dacl->aces[0].trustee), "S-1-1-0");
	EXPECT_EQ(sd->dacl->aces[0].access_mask, 0x001f01ffu);
	EXPECT_EQ((int)sd->dacl->aces[1].type, 1);
	EXPECT_EQ(sd->dacl->aces[1].flags, 3);
	EXPECT_EQ(sd->dacl->aces[1].access_mask, 0x10u);

	// Hexadecimal revision; a space separates nothing, so the owner stays
	// inside the revision token.
	sd = sec_desc_parse(mem, conn.cli, &conn.pol, true, "REVISION:10");
	ASSERT_NE(sd, nullptr);
	// Revision digits are hexadecimal without any prefix: "10" is 0x10 = 16, and "100" would be
	// 256, one more than a byte holds. ACE numbers differ: there "010" means decimal ten.
	EXPECT_EQ((int)sd->revision, 16);
	// The revision is one byte of the descriptor: a wider one is refused.
	EXPECT_EQ(sec_desc_parse(mem, conn.cli, &conn.pol, true, "REVISION:100"), nullptr);
	sd = sec_desc_parse(mem, conn.cli, &conn.pol, true, "REVISION:1 OWNER:S-1-5-32-544");
	ASSERT_NE(sd, nullptr);
	// The number ends at the space and the rest of the token is ignored, not refused.
	EXPECT_EQ((int)sd->revision, 1);
	EXPECT_EQ(sd->owner_sid, nullptr);

	// Empty text: revision 1, nothing else.
	sd = sec_desc_parse(mem, conn.cli, &conn.pol, true, "");
	ASSERT_NE(sd, nullptr);
	EXPECT_EQ((int)sd->revision, 1);
	EXPECT_EQ(sd->owner_sid, nullptr);
	EXPECT_EQ(sd->group_sid, nullptr);
	EXPECT_EQ(sd->dacl, nullptr);

	// A second owner or group is refused instead of replacing the first, while ACL may repeat. One
	// bad SID, one bad ACE or one unknown key costs the whole descriptor, even after a valid field
	// such as "REVISION:1".
	const char *refused[] = {
	        "OWNER:S-1-5-32-544,OWNER:S-1-5-32-545",
	        "GROUP:S-1-5-32-544,GROUP:S-1-5-32-545",
	        "OWNER:junk",
	        "GROUP:",
	        "ACL:S-1-1-0:ALLOWED/0/full",
	        "MODE:0x20",
	        "REVISION:1,SIZE:0",
	};
	for (const char *text : refused)
		EXPECT_EQ(sec_desc_parse(mem, conn.cli, &conn.pol, true, text), nullptr) << text;
	hpool_free(mem);
}

TEST(SdText, ParseSurvivesAllocationFailures)
{
	// Built before the failure run begins, so the allocations in its constructor are not among
	// those made to fail.
	fake_attr_conn conn;
	korvi::test::run_alloc_failures(
	        [&](HPOOL_CTX *ctx) {
		        // The text has both SIDs and three ACEs, so a failure can also fall while a list
		        // that already has entries is growing. A null result is the expected answer to a
		        // failed allocation and is reported as false.
		        return sec_desc_parse(
		                       ctx, conn.cli, &conn.pol, true,
		                       "REVISION:1,OWNER:S-1-5-32-544,GROUP:S-1-5-32-545,ACL:S-1-1-0:ALLOWED/0/FULL,"
		                       "ACL:S-1-5-11:DENIED/3/RW,ACL:S-1-5-32-544:0/16/0x1f01ff") != nullptr;
	        },
	        [](HPOOL_CTX *ctx) { (void)ctx; });
}

TEST(SdText, CanonicalOrder)
{
	struct row {
		security_ace a, b;
		int sign; // of ace_order(a, b)
	} const rows[] = {
	        {ace_of("S-1-1-0", 1, 0, 1), ace_of("S-1-1-0", 0, 0, 1), -1},    // denied before allowed
	        {ace_of("S-1-1-0", 0, 0, 1), ace_of("S-1-1-0", 0, 0x10, 1), -1}, // explicit before inherited
	        {ace_of("S-1-1-0", 1, 0x10, 1), ace_of("S-1-1-0", 0, 0, 1), 1},  // inheritance decides first
	        {ace_of("S-1-1-0", 2, 0, 1), ace_of("S-1-1-0", 0, 0, 1), 1},     // audit after the access types
	        {ace_of("S-1-1-0", 5, 0, 1), ace_of("S-1-1-0", 0, 0, 1), 1},     // object after non-object
	        {ace_of("S-1-1-0", 6, 0, 1), ace_of("S-1-1-0", 5, 0, 1), -1},    // denied object first
	        {ace_of("S-1-1-0", 3, 0, 1), ace_of("S-1-1-0", 2, 0, 1), -1},    // higher type first
	        {ace_of("S-1-1-0", 0, 0, 1), ace_of("S-1-5-11", 0, 0, 1), -1},   // trustee order
	        {ace_of("S-1-1-0", 0, 1, 1), ace_of("S-1-1-0", 0, 2, 1), -1},    // flags ascending
	        {ace_of("S-1-1-0", 0, 0, 2), ace_of("S-1-1-0", 0, 0, 1), 1},     // mask difference
	        // Masks 2^31 apart still order one way only.
	        {ace_of("S-1-1-0", 0, 0, 0x80000001), ace_of("S-1-1-0", 0, 0, 1), 1},
	        {ace_of("S-1-1-0", 0, 0, 7), ace_of("S-1-1-0", 0, 0, 7), 0},
	};
	for (size_t i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		// Only the sign of ace_order's result counts, not its size: a result of 16 becomes 1 - 0 =
		// 1, and -3 becomes 0 - 1 = -1.
		int got = ace_order(&rows[i].a, &rows[i].b);
		EXPECT_EQ((got > 0) - (got < 0), rows[i].sign) << "row " << i;
		// Sorting needs swapped arguments to give the opposite sign. Masks 0x80000001 and 1 test
		// this: subtracted in 32 bits they give 0x80000000 either way round, which as an int is
		// negative both times.
		int back = ace_order(&rows[i].b, &rows[i].a);
		EXPECT_EQ((back > 0) - (back < 0), -rows[i].sign) << "row " << i << " reversed";
	}

	// Two allowed and two denied entries are duplicates, and neither pair is adjacent, so sorting
	// has to bring them together before one of each is dropped. Five entries become three: denied,
	// explicit allowed, inherited allowed.
	security_ace list[] = {
	        ace_of("S-1-1-0", 0, 0x10, 1), ace_of("S-1-1-0", 0, 0, 1), ace_of("S-1-1-0", 1, 0, 1),
	        ace_of("S-1-1-0", 0, 0, 1),    ace_of("S-1-1-0", 1, 0, 1),
	};
	HPOOL_CTX *mem = hpool_init("t");
	security_acl *acl = make_sec_acl(mem, SECURITY_ACL_REVISION_NT4, 5, list);
	ASSERT_NE(acl, nullptr);
	acl_sort_unique(acl);
	ASSERT_EQ(acl->num_aces, 3u);
	EXPECT_EQ((int)acl->aces[0].type, 1);
	EXPECT_EQ((int)acl->aces[1].type, 0);
	EXPECT_EQ(acl->aces[1].flags, 0);
	EXPECT_EQ(acl->aces[2].flags, 0x10);
	// A descriptor without a list has a null one, so null must be accepted.
	acl_sort_unique(nullptr);
	hpool_free(mem);
}

TEST(SdText, AppendKeepsRevisionAndOrder)
{
	HPOOL_CTX *mem = hpool_init("t");
	security_acl *acl = nullptr;
	security_ace a = ace_of("S-1-1-0", 0, 0, 1), b = ace_of("S-1-5-11", 1, 0, 2);
	// acl_append_ace copies; the entries stay ours.
	ASSERT_TRUE(acl_append_ace(&acl, &a, mem));
	EXPECT_EQ((int)acl->revision, 3);
	// Set by hand to a value a new list does not get, so the next append shows whether it keeps
	// the revision or puts 3 back.
	acl->revision = SECURITY_ACL_REVISION_ADS;
	ASSERT_TRUE(acl_append_ace(&acl, &b, mem));
	EXPECT_EQ((int)acl->revision, 4);
	ASSERT_EQ(acl->num_aces, 2u);
	EXPECT_TRUE(security_ace_equal(&acl->aces[0], &a));
	// b is a denied entry and still comes after the allowed a: appending does not sort.
	EXPECT_TRUE(security_ace_equal(&acl->aces[1], &b));
	hpool_free(mem);

	korvi::test::run_alloc_failures([&](HPOOL_CTX *ctx) {
		security_acl *l = nullptr;
		if (!acl_append_ace(&l, &a, ctx))
			return false;
		// A failed append must leave l pointing at the list with its first entry, still owned by
		// the caller. It is freed here, so an append that freed it as well would cause a double
		// free.
		if (!acl_append_ace(&l, &b, ctx)) {
			hpool_free(l);
			return false;
		}
		return l->num_aces == 2;
	});
}

std::string write_text(const security_descriptor *sd, const sd_text_choice &choice, fake_attr_conn &conn,
                       size_t *counted = nullptr)
{
	// The first pass has no buffer and only counts; the second writes into a buffer of that size
	// plus one byte for the terminator. The count may exceed the text, so the returned string
	// takes its length from out.used.
	xattr_text count;
	EXPECT_TRUE(sd_write_text(&count, sd, choice, conn.cli, &conn.pol));
	std::vector<char> buf(count.used + 1);
	xattr_text out;
	out.buf = buf.data();
	out.size = buf.size();
	EXPECT_TRUE(sd_write_text(&out, sd, choice, conn.cli, &conn.pol));
	if (counted != nullptr)
		*counted = count.used;
	return std::string(buf.data(), out.used);
}

// getxattr's whole-descriptor text parses back into the same descriptor,
// the high mask bits and the flags included.
TEST(SdText, RoundTripGetThenSet)
{
	fake_attr_conn conn;
	struct row {
		const char *owner, *group;
		std::vector<security_ace> aces;
	} const rows[] = {
	        {"S-1-5-32-544", "S-1-5-32-545", {ace_of("S-1-1-0", 0, 0, 0x001f01ff)}},
	        {"S-1-5-21-1-2-3-500",
	         "S-1-5-21-1-2-3-513",
	         {ace_of("S-1-1-0", 1, 0x13, 0x80000000), ace_of("S-1-5-11", 0, 0x10, 0xffffffff),
	          ace_of("S-1-5-32-544", 5, 0, 0x00000001), ace_of("S-1-3-0", 2, 0xc0, 0x00120089)}},
	        {nullptr, "S-1-5-32-545", {ace_of("S-1-1-0", 0, 0, 0)}},
	        {"S-1-5-32-544", nullptr, {}},
	};
	HPOOL_CTX *mem = hpool_init("t");
	for (const auto &r : rows) {
		// An absent SID still needs a variable here, but make_sec_desc below gets a null pointer
		// for it, not the address of the empty SID.
		dom_sid owner = r.owner ? sid_of(r.owner) : dom_sid{};
		dom_sid group = r.group ? sid_of(r.group) : dom_sid{};
		// A row without ACEs gets a null DACL, not an empty list: its text has no ACL field, and
		// the parser returns a null DACL for that.
		security_acl *dacl = r.aces.empty() ? nullptr
		                                    : make_sec_acl(mem, SECURITY_ACL_REVISION_NT4, (int)r.aces.size(),
		                                                   r.aces.data());
		security_descriptor *sd =
		        make_sec_desc(mem, SECURITY_DESCRIPTOR_REVISION_1, SEC_DESC_SELF_RELATIVE,
		                      r.owner ? &owner : nullptr, r.group ? &group : nullptr, nullptr, dacl, nullptr);
		ASSERT_NE(sd, nullptr);
		sd_text_choice all;
		all.all_descriptor = true;
		size_t counted = 0;
		std::string text = write_text(sd, all, conn, &counted);
		// Not equality: for an absent owner the count still includes the seven bytes of ",OWNER:",
		// as WriterForms pins down.
		EXPECT_GE(counted, text.size());
		security_descriptor *back = sec_desc_parse(mem, conn.cli, &conn.pol, true, text.c_str());
		ASSERT_NE(back, nullptr) << text;
		EXPECT_EQ(back->revision, sd->revision) << text;
		EXPECT_EQ(back->owner_sid != nullptr, r.owner != nullptr) << text;
		// Presence is checked separately above, so a lost owner shows up as a failed expectation
		// and not as a null dereference. The group is handled the same way.
		if (r.owner != nullptr && back->owner_sid != nullptr) {
			EXPECT_TRUE(dom_sid_equal(back->owner_sid, &owner)) << text;
		}
		EXPECT_EQ(back->group_sid != nullptr, r.group != nullptr) << text;
		if (r.group != nullptr && back->group_sid != nullptr) {
			EXPECT_TRUE(dom_sid_equal(back->group_sid, &group)) << text;
		}
		size_t n = back->dacl ? back->dacl->num_aces : 0;
		// ASSERT, because the loop indexes both lists by the same i.
		ASSERT_EQ(n, r.aces.size()) << text;
		for (size_t i = 0; i < n; i++)
			EXPECT_TRUE(security_ace_equal(&back->dacl->aces[i], &r.aces[i])) << text << " ace " << i;
	}
	hpool_free(mem);
}

TEST(SdText, WriterForms)
{
	fake_attr_conn conn;
	HPOOL_CTX *mem = hpool_init("t");
	// S-1-1-0 appears twice, with another trustee between, so that selecting by trustee below has
	// two matches to collect.
	security_ace aces[] = {ace_of("S-1-1-0", 0, 0, 0x001f01ff), ace_of("S-1-5-11", 1, 3, 0x10),
	                       ace_of("S-1-1-0", 1, 0, 0x20)};
	security_acl *dacl = make_sec_acl(mem, SECURITY_ACL_REVISION_NT4, 3, aces);
	dom_sid group = sid_of("S-1-5-32-545");
	security_descriptor *sd = make_sec_desc(mem, SECURITY_DESCRIPTOR_REVISION_1, SEC_DESC_SELF_RELATIVE, nullptr,
	                                        &group, nullptr, dacl, nullptr);
	ASSERT_NE(sd, nullptr);

	sd_text_choice all;
	all.all_descriptor = true;
	size_t counted = 0;
	EXPECT_EQ(write_text(sd, all, conn, &counted),
	          "REVISION:1,GROUP:S-1-5-32-545,ACL:S-1-1-0:0/0/0x001f01ff,ACL:S-1-5-11:1/3/0x00000010,"
	          "ACL:S-1-1-0:1/0/0x00000020");
	// Counted with the absent owner's ",OWNER:".
	EXPECT_EQ(counted,
	          strlen("REVISION:1,GROUP:S-1-5-32-545,ACL:S-1-1-0:0/0/0x001f01ff,ACL:S-1-5-11:1/3/0x00000010,"
	                 "ACL:S-1-1-0:1/0/0x00000020") +
	                  strlen(",OWNER:"));

	sd_text_choice excl = all;
	excl.exclude_owner = excl.exclude_group = true;
	EXPECT_EQ(write_text(sd, excl, conn),
	          "REVISION:1,ACL:S-1-1-0:0/0/0x001f01ff,ACL:S-1-5-11:1/3/0x00000010,ACL:S-1-1-0:1/0/0x00000020");
	excl.exclude_acl = true;
	excl.exclude_revision = true;
	xattr_text nothing;
	// Having nothing to write is a success; the caller recognises it by parts being 0, not by the
	// return value.
	EXPECT_TRUE(sd_write_text(&nothing, sd, excl, conn.cli, &conn.pol));
	EXPECT_EQ(nothing.parts, 0u);

	// This form lists the ACEs alone, separated by commas, without the "ACL:" prefix, revision or
	// group.
	sd_text_choice aces_only;
	aces_only.all_aces = true;
	EXPECT_EQ(write_text(sd, aces_only, conn),
	          "S-1-1-0:0/0/0x001f01ff,S-1-5-11:1/3/0x00000010,S-1-1-0:1/0/0x00000020");

	// A single choice yields the bare value without its key. The trustee matches in either case,
	// and its two ACEs are joined with no separator: "0/0/0x001f01ff" runs straight into
	// "1/0/0x00000020". An absent owner, an unmatched trustee and a bare "acl" give empty text,
	// not an error.
	struct {
		const char *single;
		const char *text;
	} const singles[] = {
	        {"revision", "1"},
	        {"group", "S-1-5-32-545"},
	        {"group+", "S-1-5-32-545"},
	        {"owner", ""},
	        {"acl:s-1-1-0", "0/0/0x001f01ff1/0/0x00000020"},
	        {"acl:S-1-5-11", "1/3/0x00000010"},
	        {"acl:S-1-5-12", ""},
	        {"acl", ""},
	};
	for (const auto &s : singles) {
		sd_text_choice one;
		one.single = s.single;
		EXPECT_EQ(write_text(sd, one, conn), s.text) << s.single;
	}

	// A buffer one byte short of text and terminator is refused.
	std::string whole = write_text(sd, all, conn);
	// whole.size() leaves no room for the terminator, which makes this the largest buffer that
	// must still be refused.
	std::vector<char> buf(whole.size());
	xattr_text tight;
	tight.buf = buf.data();
	tight.size = buf.size();
	EXPECT_FALSE(sd_write_text(&tight, sd, all, conn.cli, &conn.pol));
	EXPECT_EQ(tight.err, ERANGE);
	hpool_free(mem);
}

// The name forms through an LSA pipe whose binding handle answers with a
// canned reply.
struct lsa_conn : fake_attr_conn {
	ndr_rpc_test::Handle handle{&ndr_rpc_test::fake_ops, &ndr_table_lsarpc};
	// The base constructor has already created pipe. On destruction handle goes first and the pool
	// holding pipe after it.
	lsa_conn() { pipe->binding_handle = handle.h; }

	template <typename R>
	void answer(R *r, enum ndr_err_code (*push)(struct ndr_push *, int, const R *))
	{
		// Encodes the reply side of the call (NDR_OUT) as a server would send it. The bytes are
		// copied into the handle, so they replace the previous reply. push must be the function
		// generated for R.
		struct ndr_push *ndr = ndr_push_init_ctx(mem);
		ASSERT_EQ(push(ndr, NDR_OUT, r), NDR_ERR_SUCCESS);
		DATA_BLOB b = ndr_push_blob(ndr);
		handle.reply.assign(b.data, b.data + b.length);
	}
};

TEST(SdText, NamesThroughTheLsa)
{
	lsa_conn conn;
	dom_sid domain = sid_of("S-1-5-21-1-2-3");
	lsa_DomainInfo dom = {};
	init_lsa_StringLarge(&dom.name, "KORVI");
	dom.sid = &domain;
	lsa_RefDomainList list = {1, &dom, 32};
	// The reply structures take the address of a pointer to the domain list. Both lookups share
	// this list and count.
	lsa_RefDomainList *plist = &list;

	// The final 0 is an index into the domain list, so the name is joined to its first entry,
	// KORVI.
	lsa_TranslatedName tn = {SID_NAME_USER, {}, 0};
	init_lsa_String(&tn.name, "alice");
	lsa_TransNameArray names = {1, &tn};
	uint32_t count = 1;
	lsa_LookupSids ls = {};
	ls.out.domains = &plist;
	ls.out.names = &names;
	ls.out.count = &count;
	ls.out.result = NT_STATUS_OK;
	conn.answer(&ls, ndr_push_lsa_LookupSids);

	dom_sid alice = sid_of("S-1-5-21-1-2-3-1000");
	char text[sid_text_room];
	sid_to_text(conn.cli, &conn.pol, text, false, &alice);
	// The separator is a configuration value, so the expected text asks for it instead of fixing a
	// backslash.
	EXPECT_EQ(std::string(text), std::string("KORVI") + lp_nssgate_separator() + "alice");
	sid_to_text(conn.cli, &conn.pol, text, true, &alice);
	EXPECT_STREQ(text, "S-1-5-21-1-2-3-1000") << "numeric asks nobody";
	// The LSA cannot name it: the numeric form stays.
	conn.handle.f->reply_status = NT_STATUS_NONE_MAPPED;
	sid_to_text(conn.cli, &conn.pol, text, false, &alice);
	EXPECT_STREQ(text, "S-1-5-21-1-2-3-1000");
	// Must be restored before the name lookups below, which would otherwise fail too.
	conn.handle.f->reply_status = NT_STATUS_OK;

	// The reply has only the relative id 1000 and domain index 0; the parser has to append 1000 to
	// S-1-5-21-1-2-3 to arrive at alice.
	lsa_TranslatedSid ts = {SID_NAME_USER, 1000, 0};
	lsa_TransSidArray sids = {1, &ts};
	lsa_LookupNames ln = {};
	ln.out.domains = &plist;
	ln.out.sids = &sids;
	ln.out.count = &count;
	ln.out.result = NT_STATUS_OK;
	conn.answer(&ln, ndr_push_lsa_LookupNames);
	dom_sid got = {};
	ASSERT_TRUE(text_to_sid(conn.cli, &conn.pol, false, &got, "KORVI\\alice"));
	EXPECT_TRUE(dom_sid_equal(&got, &alice)) << sid_str(&got);
	// The numeric argument is 1, yet "OWNER+" still resolves a name: the plus sign picks the name
	// form for that one field, while GROUP beside it stays numeric.
	security_descriptor *sd =
	        sec_desc_parse(conn.mem, conn.cli, &conn.pol, 1, "OWNER+:KORVI\\alice,GROUP:S-1-5-32-545");
	ASSERT_NE(sd, nullptr);
	EXPECT_TRUE(dom_sid_equal(sd->owner_sid, &alice));

	conn.handle.f->reply_status = NT_STATUS_NONE_MAPPED;
	EXPECT_FALSE(text_to_sid(conn.cli, &conn.pol, false, &got, "KORVI\\nobody"));
	// An ACE whose trustee cannot be resolved refuses the whole descriptor; dropping just that
	// entry would change what the list grants or denies.
	EXPECT_EQ(sec_desc_parse(conn.mem, conn.cli, &conn.pol, 1, "ACL+:KORVI\\nobody:ALLOWED/0/R"), nullptr);
}

} // namespace
