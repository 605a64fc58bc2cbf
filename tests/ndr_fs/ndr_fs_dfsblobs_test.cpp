// DFS referral request and response: entry-relative offsets, versions,
// the computed unions, the expanded-name list and hostile offsets.
#include "ndr_fs/ndr_fs_util.h"

#include <korvi/gen/ndr_dfsblobs.h>

#include "common/ndr_alloc_fail.h"

using namespace ndrfs_test;

namespace {

struct Strings {
	const char *a, *b, *c;
};

struct dfs_referral_type v2_entry(const char *p, const char *alt, const char *net)
{
	struct dfs_referral_type e;
	memset(&e, 0, sizeof(e));
	e.version = 2;
	e.referral.v2.size = 22;
	e.referral.v2.server_type = DFS_SERVER_ROOT;
	e.referral.v2.ttl = 600;
	e.referral.v2.DFS_path = p;
	e.referral.v2.DFS_alt_path = alt;
	e.referral.v2.netw_address = net;
	return e;
}

uint16_t le16(const Bytes &b, size_t at)
{
	return (uint16_t)(b[at] | b[at + 1] << 8);
}

} // namespace

TEST(NdrFsDfsblobs, TwoVersion2Entries)
{
	Mem m;
	const char *p1 = "\\dom\\r", *a1 = "\\dom\\r", *n1 = "\\srv\\r";
	const char *p2 = "\\dom\\s", *n2 = "\\srv2\\s";
	struct dfs_referral_type e[2] = {v2_entry(p1, a1, n1), v2_entry(p2, nullptr, n2)};
	struct dfs_referral_resp resp = {};
	resp.path_consumed = 12;
	resp.nb_referrals = 2;
	resp.header_flags = DFS_HEADER_FLAG_REFERAL_SVR | DFS_HEADER_FLAG_STORAGE_SVR;
	resp.referral_entries = e;
	Bytes b = push(m.ctx, ndr_push_dfs_referral_resp, &resp);
	ASSERT_GT(b.size(), 8u + 44u);
	EXPECT_EQ(le16(b, 8 + 16), 44u);     // first string behind both fixed parts
	EXPECT_EQ(le16(b, 8 + 22 + 18), 0u); // absent alt path
	// the second entry's offsets count from its own start
	uint16_t off2 = le16(b, 8 + 22 + 16);
	EXPECT_EQ(b[8 + 22 + off2], '\\');
	EXPECT_EQ(b[8 + 22 + off2 + 2], 'd');

	struct dfs_referral_resp back;
	ASSERT_EQ(pull(m.ctx, ndr_pull_dfs_referral_resp, b, &back), NDR_ERR_SUCCESS);
	ASSERT_EQ(back.nb_referrals, 2u);
	EXPECT_STREQ(back.referral_entries[0].referral.v2.netw_address, "\\srv\\r");
	EXPECT_STREQ(back.referral_entries[1].referral.v2.DFS_path, "\\dom\\s");
	EXPECT_EQ(back.referral_entries[1].referral.v2.DFS_alt_path, nullptr);
	std::string text = NDRGEN_PRINT(m.ctx, dfs_referral_resp, "resp", &back);
	EXPECT_NE(text.find("referral_entries: ARRAY(2)"), std::string::npos) << text;
	EXPECT_NE(text.find("DFS_alt_path             : NULL"), std::string::npos) << text;

	// a pointee 64 KiB or more from its entry cannot be written
	std::string longname(40000, 'x');
	const char *lp = longname.c_str();
	struct dfs_referral_type big[2] = {v2_entry(lp, nullptr, nullptr), v2_entry(p2, nullptr, n2)};
	resp.referral_entries = big;
	enum ndr_err_code err;
	push(m.ctx, ndr_push_dfs_referral_resp, &resp, 0, &err);
	EXPECT_EQ(err, NDR_ERR_RELATIVE);
}

TEST(NdrFsDfsblobs, VersionsAndDomainReferral)
{
	Mem m;
	struct dfs_referral_resp resp = {};
	EXPECT_EQ(push(m.ctx, ndr_push_dfs_referral_resp, &resp).size(), 8u);

	const char *special = "dom";
	const char *names[] = {"dc1.dom", "dc2.dom", nullptr};
	const char **pnames = names;
	const char *p = "\\x", *n = "\\y";
	struct dfs_referral_type e[3];
	memset(e, 0, sizeof(e));
	e[0].version = 3;
	e[0].referral.v3.size = 18;
	e[0].referral.v3.entry_flags = (enum DFS_FLAGS_REFERRAL)0x0006;
	e[0].referral.v3.referrals.r2.special_name = special;
	e[0].referral.v3.referrals.r2.nb_expanded_names = 2;
	e[0].referral.v3.referrals.r2.expanded_names = pnames;
	e[1].version = 5; // two bytes, no body
	e[2].version = 4;
	e[2].referral.v4.size = 34;
	e[2].referral.v4.referrals.r1.DFS_path = p;
	e[2].referral.v4.referrals.r1.netw_address = n;
	memset(e[2].referral.v4.service_site_guid.value, 0xAB, 16);
	resp.nb_referrals = 3;
	resp.referral_entries = e;
	Bytes b = push(m.ctx, ndr_push_dfs_referral_resp, &resp);
	// fixed parts: 18 + 2 + 34, then special name, the two names, \x, \y
	ASSERT_EQ(b.size(), 8u + 54u + 8u + 16u + 16u + 6u + 6u);
	EXPECT_EQ(le16(b, 8 + 18), 5u);
	EXPECT_EQ(b[8 + 20 + 18], 0xAB);

	struct dfs_referral_resp back;
	ASSERT_EQ(pull(m.ctx, ndr_pull_dfs_referral_resp, b, &back), NDR_ERR_SUCCESS);
	const struct dfs_domain_referral &dr = back.referral_entries[0].referral.v3.referrals.r2;
	EXPECT_STREQ(dr.special_name, "dom");
	// the count bounds the list: the later entry's strings are no names
	ASSERT_NE(dr.expanded_names, nullptr);
	EXPECT_STREQ(dr.expanded_names[0], "dc1.dom");
	EXPECT_STREQ(dr.expanded_names[1], "dc2.dom");
	EXPECT_EQ(dr.expanded_names[2], nullptr);
	EXPECT_EQ(back.referral_entries[1].version, 5u);
	EXPECT_STREQ(back.referral_entries[2].referral.v4.referrals.r1.netw_address, "\\y");
	std::string text = NDRGEN_PRINT(m.ctx, dfs_referral_resp, "resp", &back);
	EXPECT_NE(text.find("service_site_guid"), std::string::npos) << text;
	EXPECT_NE(text.find("UNKNOWN_ENUM_VALUE"), std::string::npos) << text; // 0x0006 has no name
}

// A version-1 entry behind one with offset-addressed strings reads its own
// name, not the earlier entry's first string.
TEST(NdrFsDfsblobs, Version1AfterOffsets)
{
	Mem m;
	const char *p = "\\a", *n = "\\b", *share = "\\\\srv\\share";
	struct dfs_referral_type e[2] = {v2_entry(p, nullptr, n), {}};
	memset(&e[1], 0, sizeof(e[1]));
	e[1].version = 1;
	e[1].referral.v1.size = 12;
	e[1].referral.v1.share_name = &share;
	struct dfs_referral_resp resp = {};
	resp.nb_referrals = 2;
	resp.referral_entries = e;
	Bytes b = push(m.ctx, ndr_push_dfs_referral_resp, &resp);
	ASSERT_FALSE(b.empty());
	struct dfs_referral_resp back;
	ASSERT_EQ(pull(m.ctx, ndr_pull_dfs_referral_resp, b, &back), NDR_ERR_SUCCESS);
	EXPECT_STREQ(*back.referral_entries[1].referral.v1.share_name, "\\\\srv\\share");
	EXPECT_STREQ(back.referral_entries[0].referral.v2.DFS_path, "\\a");
}

TEST(NdrFsDfsblobs, RequestAndHostileOffsets)
{
	Mem m;
	struct dfs_GetDFSReferral_in req = {4, "\\dom\\share"};
	Bytes b = push(m.ctx, ndr_push_dfs_GetDFSReferral_in, &req);
	EXPECT_EQ(to_hex(Bytes(b.begin(), b.begin() + 4)), "04005c00");
	struct dfs_GetDFSReferral_in rb;
	ASSERT_EQ(pull(m.ctx, ndr_pull_dfs_GetDFSReferral_in, b, &rb), NDR_ERR_SUCCESS);
	EXPECT_STREQ(rb.servername, "\\dom\\share");

	// a version-2 entry whose path offset points past the response
	Bytes bad = hex("0000010000000000"
	                "0200160001000000"
	                "0000000058020000"
	                "ff7f00000000");
	struct dfs_referral_resp back;
	EXPECT_EQ(pull(m.ctx, ndr_pull_dfs_referral_resp, bad, &back), NDR_ERR_BUFSIZE);
	// more entries than bytes
	Bytes many = hex("0000ff7f00000000"
	                 "0200");
	EXPECT_NE(pull(m.ctx, ndr_pull_dfs_referral_resp, many, &back), NDR_ERR_SUCCESS);
	// a domain referral whose count is far above the names the bytes hold
	const char *special = "d";
	const char *names[] = {"a", nullptr};
	const char **pnames = names;
	struct dfs_referral_type e;
	memset(&e, 0, sizeof(e));
	e.version = 3;
	e.referral.v3.size = 18;
	e.referral.v3.entry_flags = DFS_FLAG_REFERRAL_DOMAIN_RESP;
	e.referral.v3.referrals.r2.special_name = special;
	e.referral.v3.referrals.r2.expanded_names = pnames;
	struct dfs_referral_resp resp = {};
	resp.nb_referrals = 1;
	resp.referral_entries = &e;
	Bytes dom = push(m.ctx, ndr_push_dfs_referral_resp, &resp);
	ASSERT_FALSE(dom.empty());
	dom[8 + 14] = 0xFF;
	dom[8 + 15] = 0xFF;
	ASSERT_EQ(pull(m.ctx, ndr_pull_dfs_referral_resp, dom, &back), NDR_ERR_SUCCESS);
	const struct dfs_domain_referral &dr = back.referral_entries[0].referral.v3.referrals.r2;
	ASSERT_NE(dr.expanded_names, nullptr);
	EXPECT_STREQ(dr.expanded_names[0], "a");
	EXPECT_EQ(dr.expanded_names[1], nullptr);
}

TEST(NdrFsDfsblobs, AllocationFailures)
{
	Mem m;
	const char *special = "dom";
	const char *names[] = {"dc1", "dc2", nullptr};
	const char **pnames = names;
	const char *p = "\\a", *n = "\\b", *share = "\\\\srv\\s";
	struct dfs_referral_type e[3] = {v2_entry(p, p, n), {}, {}};
	memset(&e[1], 0, sizeof(e[1]));
	e[1].version = 3;
	e[1].referral.v3.size = 18;
	e[1].referral.v3.entry_flags = DFS_FLAG_REFERRAL_DOMAIN_RESP;
	e[1].referral.v3.referrals.r2.special_name = special;
	e[1].referral.v3.referrals.r2.nb_expanded_names = 2;
	e[1].referral.v3.referrals.r2.expanded_names = pnames;
	memset(&e[2], 0, sizeof(e[2]));
	e[2].version = 1;
	e[2].referral.v1.share_name = &share;
	struct dfs_referral_resp resp = {};
	resp.nb_referrals = 3;
	resp.referral_entries = e;
	Bytes b = push(m.ctx, ndr_push_dfs_referral_resp, &resp);
	ASSERT_FALSE(b.empty());
	DATA_BLOB wire = data_blob_const(b.data(), b.size());
	struct dfs_referral_resp back;
	size_t runs = korvi::test::ndr_alloc_failures(
	        [&](HPOOL_CTX *mem) { return korvi::test::pull_scratch(mem, wire, &back, ndr_pull_dfs_referral_resp); },
	        [&](HPOOL_CTX *) {
		        EXPECT_STREQ(back.referral_entries[1].referral.v3.referrals.r2.expanded_names[1], "dc2");
		        EXPECT_STREQ(*back.referral_entries[2].referral.v1.share_name, "\\\\srv\\s");
	        });
	EXPECT_GT(runs, 0u);
}
