// The SAM and privilege connections and security tokens built for the
// accounts dsdb_add_user makes.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <korvi/dsdb_sam.h>
#include <korvi/param.h>
#include <korvi/vrx_wrap.h>

#include "dsdb_sam/sam_fixture.h"

namespace {

// Builds security tokens from lists of SIDs and checks their order, privileges and rights, then
// checks how database connections are shared. Two parameter contexts steer where the databases are
// looked for: lp points to the test's directory, and nowhere points to a path that cannot be
// opened. A call that succeeds with nowhere has therefore done without a database. Tests that need
// stored privileges write them first through privileges(), which closes the file again before the
// token is built.
class Tokens : public sam_test::SamFixture {
protected:
	void SetUp() override
	{
		// The base class comes first because the lines below need its mem and dir.
		SamFixture::SetUp();
		lp = loadparm_init(mem);
		ASSERT_NE(lp, nullptr);
		ASSERT_TRUE(lpcfg_do_global_parameter(lp, "private dir", dir.c_str()));
		ASSERT_TRUE(lpcfg_set_cmdline(lp, "vrx:nosync", "yes"));
		nowhere = loadparm_init(mem);
		ASSERT_TRUE(lpcfg_do_global_parameter(nowhere, "private dir", "/nonexistent/korvi/private"));
	}
	// Writes the privilege database and closes it again.
	void privileges(const std::vector<std::pair<const char *, std::vector<std::string>>> &records)
	{
		// The handle gets a context of its own so that freeing it at the end closes the database
		// without touching the rest of mem.
		HPOOL_CTX *own = hpool_new(mem);
		struct vrx_context *pdb = vrx_init(own, nullptr);
		// The file lies in the directory that lp names as its private directory, which is where
		// the token code finds it.
		ASSERT_EQ(vrx_connect(pdb, (dir + "/privilege.vrx").c_str(), VRX_FLG_NOSYNC, nullptr), 0);
		int n = 0;
		for (const auto &r : records) {
			// add() writes to the vrx member, so the member is pointed at the privilege database
			// for one call and put back afterwards. A failed assertion inside add() leaves only
			// add(), so it is put back in that case too.
			struct vrx_context *keep = vrx;
			vrx = pdb;
			// The records are named by a running number, CN=p0, CN=p1 and so on, not by SID, so
			// two records may carry the same SID.
			add("CN=p" + std::to_string(n++),
			    {{"objectSid", {sam_test::sid_bytes(r.first)}}, {"privilege", r.second}});
			vrx = keep;
		}
		hpool_free(own);
	}
	std::vector<std::string> sids_of(const struct security_token *t)
	{
		std::vector<std::string> out;
		for (uint32_t i = 0; i < t->num_sids; i++)
			out.push_back(sid_str(&t->sids[i]));
		return out;
	}
	std::vector<struct dom_sid> parse(const std::vector<std::string> &texts)
	{
		// The SIDs lie one after another in the vector, so its data() can be passed as the array.
		// The vector must outlive the call.
		std::vector<struct dom_sid> out(texts.size());
		for (size_t i = 0; i < texts.size(); i++)
			EXPECT_TRUE(dom_sid_parse(texts[i].c_str(), &out[i])) << texts[i];
		return out;
	}
	struct loadparm_context *lp = nullptr, *nowhere = nullptr;
};

TEST_F(Tokens, AccountKindsGiveOrderedTokens)
{
	// extra holds the SIDs that follow the user and the primary group; its first entry is also
	// given a second time. mask is the privilege mask expected under the simple rule.
	struct row {
		const char *name;
		uint32_t flags;
		uint32_t primary_rid;
		std::vector<std::string> extra;
		uint64_t mask;
	};
	const std::string dom = sam_test::domain_sid_text;
	// Only the last row, with S-1-5-32-544 among its SIDs, is expected to get all the privilege
	// bits.
	const row rows[] = {
	        {"jdoe", ACB_NORMAL, 513, {"S-1-1-0", "S-1-5-11"}, 0},
	        {"host1$", ACB_WSTRUST, 515, {"S-1-1-0", "S-1-5-11"}, 0},
	        {"dc1$", ACB_SVRTRUST, 516, {"S-1-1-0", "S-1-5-9", "S-1-5-11"}, 0},
	        {"admin", ACB_NORMAL, 513, {"S-1-5-32-544", "S-1-1-0"}, ~(uint64_t)0},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		struct dom_sid *sid = nullptr;
		struct vrx_dn *out = nullptr;
		ASSERT_TRUE(NT_STATUS_IS_OK(dsdb_add_user(vrx, mem, r.name, r.flags, nullptr, &sid, &out)));
		const std::string user = sid_str(sid), primary = dom + "-" + std::to_string(r.primary_rid);
		// Repeats of the user, the primary group and the others go.
		std::vector<std::string> given = {user, primary};
		given.insert(given.end(), r.extra.begin(), r.extra.end());
		// The expected list is taken before the repeats are appended. For jdoe seven SIDs go in
		// and four come out, each at the place where it first appeared.
		std::vector<std::string> expect = given;
		given.push_back(primary);
		given.push_back(user);
		given.push_back(r.extra.front());
		auto sids = parse(given);
		struct security_token *token = nullptr;
		// The simple rule never opens the privilege database.
		ASSERT_TRUE(NT_STATUS_IS_OK(security_token_create(mem, nowhere, (unsigned)sids.size(), sids.data(),
		                                                  SESSION_INFO_SIMPLE_PRIVILEGES, &token)));
		EXPECT_EQ(sids_of(token), expect);
		EXPECT_EQ(token->privilege_mask, r.mask);
		EXPECT_EQ(token->rights_mask, 0u);
	}
}

TEST_F(Tokens, SystemAndAnonymousNeedNoDatabase)
{
	struct row {
		const char *sid;
		uint32_t flags;
		uint64_t mask;
	};
	// Each SID is tried with and without the simple rule, and the outcome must not change:
	// S-1-5-18 gets all privilege bits and S-1-5-7 none.
	const row rows[] = {
	        {"S-1-5-18", SESSION_INFO_SIMPLE_PRIVILEGES, ~(uint64_t)0},
	        {"S-1-5-18", 0, ~(uint64_t)0},
	        {"S-1-5-7", SESSION_INFO_SIMPLE_PRIVILEGES, 0},
	        {"S-1-5-7", 0, 0},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.sid);
		auto sids = parse({r.sid});
		struct security_token *token = nullptr;
		ASSERT_TRUE(NT_STATUS_IS_OK(security_token_create(mem, nowhere, 1, sids.data(), r.flags, &token)));
		EXPECT_EQ(token->privilege_mask, r.mask);
	}
	// Any other token needs the database; failing to open it fails the call.
	auto sids = parse({"S-1-5-21-1-2-3-1104"});
	// Flags of 0 ask for the stored privileges, and the token result must stay null when that
	// fails.
	struct security_token *token = nullptr;
	EXPECT_TRUE(NT_STATUS_EQUAL(security_token_create(mem, nowhere, 1, sids.data(), 0, &token),
	                            NT_STATUS_INTERNAL_DB_CORRUPTION));
	EXPECT_EQ(token, nullptr);
}

TEST_F(Tokens, PrivilegesAndRightsFromTheDatabase)
{
	// The unknown name "bogus" must be passed over without an error. The last record belongs to a
	// SID that is not in the first token, so its right must not appear there.
	privileges({
	        {"S-1-5-21-1-2-3-1104", {"SeBackupPrivilege", "bogus", "SeInteractiveLogonRight"}},
	        {"S-1-5-21-1-2-3-513", {"SeDebugPrivilege"}},
	        {"S-1-5-21-1-2-3-513", {"SeShutdownPrivilege"}},
	        {"S-1-5-32-545", {"SeChangeNotifyPrivilege"}},
	        {"S-1-5-21-1-2-3-1105", {"SeNetworkLogonRight"}},
	});
	// The first SID is given again at the end, so four go in and three remain.
	auto sids = parse({"S-1-5-21-1-2-3-1104", "S-1-5-21-1-2-3-513", "S-1-5-32-545", "S-1-5-21-1-2-3-1104"});
	struct security_token *token = nullptr;
	ASSERT_TRUE(NT_STATUS_IS_OK(security_token_create(mem, lp, (unsigned)sids.size(), sids.data(), 0, &token)));
	EXPECT_EQ(token->num_sids, 3u);
	// The SID in two records adds nothing.
	EXPECT_EQ(token->privilege_mask,
	          sec_privilege_mask(SEC_PRIV_BACKUP) | sec_privilege_mask(SEC_PRIV_CHANGE_NOTIFY));
	// Logon rights are kept in a mask of their own and do not show up among the privileges.
	EXPECT_EQ(token->rights_mask, sec_right_bit("SeInteractiveLogonRight"));

	// A logon right only: the privilege mask is cleared, the rights mask
	// keeps the bits it had.
	struct security_token *t = security_token_initialise(mem);
	t->sids = hpool_array(t, struct dom_sid, 1);
	dom_sid_parse("S-1-5-21-1-2-3-1105", &t->sids[0]);
	t->num_sids = 1;
	// These bits must be gone afterwards, while the rights mask below is only added to.
	t->privilege_mask = 0xff;
	t->rights_mask = sec_right_bit("SeInteractiveLogonRight");
	ASSERT_TRUE(NT_STATUS_IS_OK(samdb_privilege_setup(lp, t)));
	EXPECT_EQ(t->privilege_mask, 0u);
	EXPECT_EQ(t->rights_mask, sec_right_bit("SeInteractiveLogonRight") | sec_right_bit("SeNetworkLogonRight"));
	// A token without SIDs gets nothing, without the database.
	struct security_token *empty = security_token_initialise(mem);
	// Starts at 1 so that the 0 below shows the mask was cleared and not just left alone.
	empty->privilege_mask = 1;
	ASSERT_TRUE(NT_STATUS_IS_OK(samdb_privilege_setup(nowhere, empty)));
	EXPECT_EQ(empty->privilege_mask, 0u);
}

TEST_F(Tokens, SamConnectionsAreShared)
{
	HPOOL_CTX *a = hpool_new(mem), *b = hpool_new(mem);
	// The same settings with a different memory context must give back the same handle, and
	// another database name a different one.
	struct vrx_context *first = samdb_connect(a, nullptr, lp, nullptr, 0);
	ASSERT_NE(first, nullptr);
	EXPECT_EQ(samdb_connect(b, nullptr, lp, nullptr, 0), first);
	EXPECT_NE(samdb_connect_url(b, nullptr, lp, nullptr, 0, "other.vrx"), first);
	EXPECT_EQ(vrx_get_opaque(first, "loadparm"), lp);
	// Frees only the first holder's reference; the handle must stay open for b.
	hpool_free(a);
	// Still usable by the second holder.
	struct vrx_message *m = vrx_msg_new(b);
	m->dn = vrx_dn_new(m, first, "CN=x");
	vrx_msg_add_string(m, "cn", "x");
	EXPECT_EQ(vrx_add(first, m), 0) << vrx_errstring(first);
	// Looks for an open handle without opening one, and finds it under the plain file name.
	EXPECT_EQ(vrx_wrap_find("sam.vrx", nullptr, lp, nullptr, nullptr, 0), first);
	hpool_free(b);
	// With the last holder gone the handle is closed and no longer found.
	EXPECT_EQ(vrx_wrap_find("sam.vrx", nullptr, lp, nullptr, nullptr, 0), nullptr);
	// Databases that cannot be opened give a null handle here.
	EXPECT_EQ(samdb_connect(mem, nullptr, nowhere, nullptr, 0), nullptr);
	EXPECT_EQ(privilege_connect(mem, nowhere), nullptr);
}

} // namespace
