// SID text and binary forms, unmappable and Asserted Identity SIDs, a
// user's SIDs from a logon validation, token copies and merges.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <korvi/hpool.h>
#include <korvi/platform_sid.h>

#include "common/alloc_fail.h"

namespace {

struct dom_sid sid_of(const char *text)
{
	struct dom_sid sid;
	EXPECT_TRUE(dom_sid_parse(text, &sid)) << text;
	return sid;
}

std::vector<std::string> texts(const struct dom_sid *sids, uint32_t num)
{
	std::vector<std::string> out;
	for (uint32_t i = 0; i < num; i++) {
		char buf[DOM_SID_STR_BUFLEN];
		dom_sid_string_buf(&sids[i], buf, sizeof(buf));
		out.emplace_back(buf);
	}
	return out;
}

TEST(SidHelpers, TextForms)
{
	struct dom_sid sid = sid_of("S-1-5-21-1-2-3-1104");
	fstring f;
	EXPECT_EQ(sid_to_fstring(f, &sid), f);
	EXPECT_STREQ(f, "S-1-5-21-1-2-3-1104");
	HPOOL_CTX *mem = hpool_new(nullptr);
	char *s = sid_string_hpool(mem, &sid);
	EXPECT_STREQ(s, "S-1-5-21-1-2-3-1104");
	EXPECT_EQ(hpool_parent(s), mem);
	hpool_free(mem);
	HPOOL_CTX *frame = hpool_stackframe();
	EXPECT_STREQ(sid_string_dbg(&sid), "S-1-5-21-1-2-3-1104");
	EXPECT_STREQ(sid_string_tos(nullptr), "(NULL SID)");
	hpool_free(frame);
	// the longest SID text fits the fstring
	struct dom_sid full = sid_of("S-1-5-4294967295-4294967295-4294967295-4294967295-4294967295-4294967295-"
	                             "4294967295-4294967295-4294967295-4294967295-4294967295-4294967295-"
	                             "4294967295-4294967295-4294967295");
	sid_to_fstring(f, &full);
	EXPECT_EQ(strlen(f), strlen("S-1-5") + 15 * strlen("-4294967295"));
}

TEST(SidHelpers, Linearize)
{
	struct Case {
		const char *sid;
		size_t len;
		bool ok;
		std::vector<uint8_t> bytes;
	};
	const Case cases[] = {
	        {"S-1-5-32-544", 16, true, {1, 2, 0, 0, 0, 0, 0, 5, 0x20, 0, 0, 0, 0x20, 2, 0, 0}},
	        {"S-1-5-32-544", 15, false, {}},
	        {"S-1-5-32-544", 64, true, {1, 2, 0, 0, 0, 0, 0, 5, 0x20, 0, 0, 0, 0x20, 2, 0, 0}},
	        {"S-1-18", 8, true, {1, 0, 0, 0, 0, 0, 0, 18}},
	        {"S-1-0x123456789ABC-1", 12, true, {1, 1, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 1, 0, 0, 0}},
	};
	for (const Case &c : cases) {
		struct dom_sid sid = sid_of(c.sid);
		std::vector<uint8_t> buf(c.len + 1, 0xEE);
		EXPECT_EQ(sid_linearize(buf.data(), c.len, &sid), c.ok) << c.sid << " " << c.len;
		if (c.ok) {
			EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + c.bytes.size()), c.bytes) << c.sid;
		}
		// nothing beyond the binary form, and nothing at all on refusal
		EXPECT_EQ(buf[c.ok ? c.bytes.size() : 0], 0xEE) << c.sid;
	}
	// a record that claims more sub-authorities than it can hold
	struct dom_sid bad = sid_of("S-1-5-32-544");
	bad.num_auths = 16;
	uint8_t big[128];
	EXPECT_FALSE(sid_linearize(big, sizeof(big), &bad));
	EXPECT_FALSE(sid_linearize(big, sizeof(big), nullptr));
}

TEST(SidHelpers, BinstringHex)
{
	HPOOL_CTX *mem = hpool_new(nullptr);
	struct dom_sid sid = sid_of("S-1-5-32-544");
	EXPECT_STREQ(sid_binstring_hex_hpool(mem, &sid), "01020000000000052000000020020000");
	struct dom_sid wide = sid_of("S-1-5-21-4294967295");
	EXPECT_STREQ(sid_binstring_hex_hpool(mem, &wide), "010200000000000515000000FFFFFFFF");
	hpool_free(mem);
	korvi::test::run_alloc_failures([&](HPOOL_CTX *ctx) { return sid_binstring_hex_hpool(ctx, &sid) != nullptr; },
	                                [&](HPOOL_CTX *ctx) { (void)ctx; });
}

TEST(SidHelpers, Classification)
{
	struct Case {
		const char *sid;
		bool non_mappable, is_ai, in_ai;
	};
	const Case cases[] = {
	        {"S-1-5-32-544", true, false, false},
	        {"S-1-5-18", true, false, false},
	        {"S-1-5-32", true, false, false}, // BUILTIN itself sits directly under NT Authority
	        {"S-1-5-21-1-2-3-1104", false, false, false},
	        {"S-1-5-32-544-1", false, false, false},
	        {"S-1-18", false, true, false},
	        {"S-1-18-1", false, false, true},
	        {"S-1-18-2", false, false, true},
	        {"S-1-18-1-1", false, false, false},
	        {"S-1-1-0", false, false, false},
	};
	for (const Case &c : cases) {
		struct dom_sid sid = sid_of(c.sid);
		struct dom_sid before = sid;
		EXPECT_EQ(non_mappable_sid(&sid), c.non_mappable) << c.sid;
		EXPECT_EQ(sid_check_is_asserted_identity(&sid), c.is_ai) << c.sid;
		EXPECT_EQ(sid_check_is_in_asserted_identity(&sid), c.in_ai) << c.sid;
		EXPECT_TRUE(dom_sid_equal(&sid, &before)) << c.sid;
	}
	struct dom_sid empty = sid_of("S-1-5");
	EXPECT_FALSE(non_mappable_sid(&empty));
	EXPECT_FALSE(non_mappable_sid(nullptr));
	EXPECT_FALSE(sid_check_is_in_asserted_identity(nullptr));
	EXPECT_STREQ(asserted_identity_domain_name(), "Asserted Identity");
}

// A validation record for domain S-1-5-21-1-2-3.
struct Info3 {
	struct dom_sid domain = sid_of("S-1-5-21-1-2-3");
	std::vector<struct samr_RidWithAttribute> groups;
	std::vector<struct dom_sid> extra;
	std::vector<struct netr_SidAttr> extra_attrs;
	struct netr_SamInfo3 info3;

	Info3(uint32_t rid, uint32_t primary, std::vector<uint32_t> group_rids, std::vector<const char *> extra_sids)
	{
		memset(&info3, 0, sizeof(info3));
		info3.base.domain_sid = &domain;
		info3.base.rid = rid;
		info3.base.primary_gid = primary;
		for (uint32_t g : group_rids) {
			groups.push_back({g, 7});
		}
		info3.base.groups.count = (uint32_t)groups.size();
		info3.base.groups.rids = groups.empty() ? nullptr : groups.data();
		for (const char *s : extra_sids) {
			extra.push_back(sid_of(s));
		}
		for (struct dom_sid &s : extra) {
			extra_attrs.push_back({&s, 7});
		}
		info3.sidcount = (uint32_t)extra_attrs.size();
		info3.sids = extra_attrs.empty() ? nullptr : extra_attrs.data();
	}
};

TEST(SidHelpers, ArrayFromInfo3)
{
	struct Case {
		Info3 in;
		bool user_and_group;
		std::vector<std::string> want;
	};
	const std::string d = "S-1-5-21-1-2-3-";
	const Case cases[] = {
	        {Info3(1104, 513, {513, 512}, {}), false, {d + "513", d + "512"}},
	        {Info3(1104, 513, {513, 512}, {}), true, {d + "1104", d + "513", d + "512"}},
	        // Asserted Identity SIDs are left out; other extras follow in order
	        {Info3(1104, 513, {}, {"S-1-18-1", "S-1-5-32-544", "S-1-18-2", "S-1-5-21-9-1000"}),
	         true,
	         {d + "1104", d + "513", "S-1-5-32-544", "S-1-5-21-9-1000"}},
	        // duplicates stay
	        {Info3(1104, 513, {512, 512}, {"S-1-5-21-1-2-3-512"}),
	         false,
	         {d + "513", d + "512", d + "512", d + "512"}},
	};
	for (const Case &c : cases) {
		HPOOL_CTX *mem = hpool_new(nullptr);
		struct dom_sid *sids = nullptr;
		uint32_t num = 0;
		ASSERT_TRUE(NT_STATUS_IS_OK(sid_array_from_info3(mem, &c.in.info3, &sids, &num, c.user_and_group)));
		EXPECT_EQ(texts(sids, num), c.want);
		hpool_free(mem);
	}
}

TEST(SidHelpers, ArrayFromInfo3Refusals)
{
	HPOOL_CTX *mem = hpool_new(nullptr);
	struct dom_sid *sids = (struct dom_sid *)mem; // must stay untouched
	uint32_t num = 77;
	auto refused = [&](const struct netr_SamInfo3 *info3) {
		NTSTATUS st = sid_array_from_info3(mem, info3, &sids, &num, true);
		return NT_STATUS_EQUAL(st, NT_STATUS_INVALID_PARAMETER) && sids == (struct dom_sid *)mem && num == 77 &&
		       hpool_total_blocks(mem) == 1;
	};
	{
		Info3 full(1104, 513, {}, {});
		for (int i = 0; i < 15 - 4; i++) {
			sid_append_rid(&full.domain, 1);
		}
		EXPECT_EQ(full.domain.num_auths, 15);
		EXPECT_TRUE(refused(&full.info3)) << "no room to compose";
	}
	{
		Info3 no_domain(1104, 513, {}, {});
		no_domain.info3.base.domain_sid = nullptr;
		EXPECT_TRUE(refused(&no_domain.info3));
	}
	{
		Info3 no_groups(1104, 513, {}, {});
		no_groups.info3.base.groups.count = 2;
		EXPECT_TRUE(refused(&no_groups.info3));
	}
	{
		Info3 null_extra(1104, 513, {}, {"S-1-5-32-544"});
		null_extra.extra_attrs[0].sid = nullptr;
		EXPECT_TRUE(refused(&null_extra.info3));
	}
	EXPECT_TRUE(refused(nullptr));
	hpool_free(mem);

	Info3 in(1104, 513, {513, 512, 1000}, {"S-1-5-32-544", "S-1-18-1"});
	korvi::test::run_alloc_failures([&](HPOOL_CTX *ctx) {
		struct dom_sid *out = nullptr;
		uint32_t n = 0;
		NTSTATUS st = sid_array_from_info3(ctx, &in.info3, &out, &n, true);
		if (!NT_STATUS_IS_OK(st)) {
			EXPECT_TRUE(NT_STATUS_EQUAL(st, NT_STATUS_NO_MEMORY));
			EXPECT_EQ(out, nullptr);
			return false;
		}
		EXPECT_EQ(n, 5U);
		return true;
	});
}

struct security_token make_token(std::vector<struct dom_sid> &sids, uint64_t privs, uint32_t rights)
{
	struct security_token t;
	memset(&t, 0, sizeof(t));
	t.num_sids = (uint32_t)sids.size();
	t.sids = sids.empty() ? nullptr : sids.data();
	t.privilege_mask = privs;
	t.rights_mask = rights;
	return t;
}

TEST(SidHelpers, DupToken)
{
	std::vector<struct dom_sid> sids = {sid_of("S-1-5-21-1-2-3-1104"), sid_of("S-1-1-0")};
	struct security_token src = make_token(sids, 0x30, 0x5);
	HPOOL_CTX *mem = hpool_new(nullptr);
	struct security_token *copy = dup_nt_token(mem, &src);
	ASSERT_NE(copy, nullptr);
	EXPECT_EQ(texts(copy->sids, copy->num_sids), texts(src.sids, src.num_sids));
	EXPECT_NE(copy->sids, src.sids);
	EXPECT_EQ(hpool_parent(copy->sids), copy);
	EXPECT_EQ(copy->privilege_mask, 0x30U);
	EXPECT_EQ(copy->rights_mask, 0x5U);
	std::vector<struct dom_sid> none;
	struct security_token empty = make_token(none, 1, 2);
	struct security_token *e = dup_nt_token(mem, &empty);
	ASSERT_NE(e, nullptr);
	EXPECT_EQ(e->num_sids, 0U);
	EXPECT_EQ(e->sids, nullptr);
	EXPECT_EQ(dup_nt_token(mem, nullptr), nullptr);
	hpool_free(mem);
	korvi::test::run_alloc_failures([&](HPOOL_CTX *ctx) { return dup_nt_token(ctx, &src) != nullptr; });
}

TEST(SidHelpers, MergeTokens)
{
	std::vector<struct dom_sid> a = {sid_of("S-1-5-21-1-2-3-1104"), sid_of("S-1-1-0"), sid_of("S-1-1-0")};
	std::vector<struct dom_sid> b = {sid_of("S-1-1-0"), sid_of("S-1-5-32-544")};
	struct security_token t1 = make_token(a, 0x1, 0x10);
	struct security_token t2 = make_token(b, 0x4, 0x20);
	HPOOL_CTX *mem = hpool_new(nullptr);
	struct security_token *out = nullptr;
	ASSERT_TRUE(NT_STATUS_IS_OK(merge_nt_token(mem, &t1, &t2, &out)));
	EXPECT_EQ(texts(out->sids, out->num_sids),
	          (std::vector<std::string>{"S-1-5-21-1-2-3-1104", "S-1-1-0", "S-1-5-32-544"}));
	EXPECT_EQ(out->privilege_mask, 0x5U);
	EXPECT_EQ(out->rights_mask, 0x30U);
	// freeing the token frees its SIDs
	EXPECT_EQ(hpool_parent(out->sids), out);
	struct security_token *untouched = (struct security_token *)mem;
	out = untouched;
	EXPECT_TRUE(NT_STATUS_EQUAL(merge_nt_token(mem, &t1, nullptr, &out), NT_STATUS_INVALID_PARAMETER));
	EXPECT_TRUE(NT_STATUS_EQUAL(merge_nt_token(mem, nullptr, &t2, &out), NT_STATUS_INVALID_PARAMETER));
	EXPECT_TRUE(NT_STATUS_EQUAL(merge_nt_token(mem, &t1, &t2, nullptr), NT_STATUS_INVALID_PARAMETER));
	EXPECT_EQ(out, untouched);
	hpool_free(mem);
	korvi::test::run_alloc_failures([&](HPOOL_CTX *ctx) {
		struct security_token *m = nullptr;
		NTSTATUS st = merge_nt_token(ctx, &t1, &t2, &m);
		if (!NT_STATUS_IS_OK(st)) {
			EXPECT_TRUE(NT_STATUS_EQUAL(st, NT_STATUS_NO_MEMORY));
			EXPECT_EQ(m, nullptr);
			return false;
		}
		return m->num_sids == 3;
	});
}

TEST(SidHelpers, TokenSidInAce)
{
	std::vector<struct dom_sid> sids = {sid_of("S-1-5-21-1-2-3-1104"), sid_of("S-1-1-0")};
	struct security_token t = make_token(sids, 0, 0);
	struct Case {
		const char *trustee;
		bool in;
	};
	const Case cases[] = {{"S-1-1-0", true},
	                      {"S-1-5-21-1-2-3-1104", true},
	                      {"S-1-5-21-1-2-3", false},
	                      {"S-1-5-21-1-2-3-1104-0", false}};
	for (const Case &c : cases) {
		struct security_ace ace;
		memset(&ace, 0, sizeof(ace));
		struct dom_sid trustee = sid_of(c.trustee);
		init_sec_ace(&ace, &trustee, SEC_ACE_TYPE_ACCESS_ALLOWED, 0x1, 0);
		EXPECT_EQ(token_sid_in_ace(&t, &ace), c.in) << c.trustee;
	}
	std::vector<struct dom_sid> none;
	struct security_token empty = make_token(none, 0, 0);
	struct security_ace ace;
	memset(&ace, 0, sizeof(ace));
	EXPECT_FALSE(token_sid_in_ace(&empty, &ace));
	EXPECT_FALSE(token_sid_in_ace(nullptr, &ace));
	EXPECT_FALSE(token_sid_in_ace(&t, nullptr));
}

TEST(UnixToken, CopyOwnsItsGroups)
{
	uint64_t groups[] = {1, 2, 3};
	struct security_unix_token tok = {5, 6, 3, groups};
	HPOOL_CTX *ctx = hpool_init("tok");
	struct security_unix_token *cpy = copy_unix_token(ctx, &tok);
	ASSERT_NE(cpy, nullptr);
	EXPECT_EQ(cpy->groups[2], 3u);
	EXPECT_NE(cpy->groups, groups);
	hpool_free(ctx);
	korvi::test::run_alloc_failures([&](HPOOL_CTX *mem) { return copy_unix_token(mem, &tok) != nullptr; });
}

} // namespace
