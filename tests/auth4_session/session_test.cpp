// Session information: token order and flags, Unix tokens through a
// stand-in identity map, the transport form and the fixed sessions.

#include <gtest/gtest.h>

#include <korvi/auth4.h>
#include <korvi/gen/ndr_idmap.h>
#include <korvi/kloop.h>
#include <korvi/param.h>
#include <korvi/security.h>
#include <korvi/status.h>

#include <map>
#include <string>
#include <vector>

#include "auth4/auth4_internal.h"
#include "common/alloc_fail.h"

namespace {

struct env {
	HPOOL_CTX *mem = hpool_init("auth4 session test");
	struct loadparm_context *lp = loadparm_init(mem);
	struct kloop_context *ev = korvi_kloop_context_init(mem);
	env()
	{
		EXPECT_TRUE(lpcfg_set_cmdline(lp, "netbios name", "SERVER"));
		EXPECT_TRUE(lpcfg_set_cmdline(lp, "workgroup", "WG"));
	}
	~env() { hpool_free(mem); }
};

std::vector<std::string> sids_of(const struct security_token *t)
{
	std::vector<std::string> v;
	for (uint32_t i = 0; i < t->num_sids; i++) {
		char buf[128];
		dom_sid_string_buf(&t->sids[i], buf, sizeof(buf));
		v.emplace_back(buf);
	}
	return v;
}

struct auth_user_info_dc *user(HPOOL_CTX *mem, std::vector<const char *> sids, const char *account = "jdoe")
{
	struct auth_user_info_dc *dc = nullptr;
	EXPECT_TRUE(NT_STATUS_IS_OK(auth_system_user_info_dc(mem, "SERVER", &dc)));
	dc->sids = hpool_array(dc, struct dom_sid, sids.size());
	dc->num_sids = (uint32_t)sids.size();
	for (size_t i = 0; i < sids.size(); i++) {
		EXPECT_TRUE(dom_sid_parse(sids[i], &dc->sids[i]));
	}
	dc->info->account_name = hpool_strdup(dc->info, account);
	dc->info->domain_name = hpool_strdup(dc->info, "WG");
	return dc;
}

const char *kUser = "S-1-5-21-1-2-3-1104";
const char *kGroup = "S-1-5-21-1-2-3-513";

TEST(Auth4Session, TokenOrderAndFlags)
{
	struct {
		uint32_t flags;
		std::vector<const char *> in;
		std::vector<std::string> token;
	} rows[] = {
	        // Simple privileges: no privilege database is opened.
	        {SESSION_INFO_SIMPLE_PRIVILEGES, {kUser, kGroup}, {kUser, kGroup}},
	        {SESSION_INFO_DEFAULT_GROUPS | 0x04, {kUser, kGroup}, {kUser, kGroup, "S-1-1-0", "S-1-5-2"}},
	        {SESSION_INFO_AUTHENTICATED | 0x04, {kUser, kGroup}, {kUser, kGroup, "S-1-5-11"}},
	        {SESSION_INFO_DEFAULT_GROUPS | SESSION_INFO_AUTHENTICATED | SESSION_INFO_SIMPLE_PRIVILEGES,
	         {kUser, kGroup},
	         {kUser, kGroup, "S-1-1-0", "S-1-5-2", "S-1-5-11"}},
	        // No duplicates when the user info already holds one of them.
	        {SESSION_INFO_DEFAULT_GROUPS | SESSION_INFO_AUTHENTICATED | 0x04,
	         {kUser, kGroup, "S-1-1-0"},
	         {kUser, kGroup, "S-1-1-0", "S-1-5-2", "S-1-5-11"}},
	};
	for (const auto &r : rows) {
		env e;
		struct auth_user_info_dc *dc = user(e.mem, r.in);
		dc->user_session_key = data_blob_hpool_named(dc, "0123456789abcdef", 16, "k");
		struct auth_session_info *si = nullptr;
		ASSERT_TRUE(NT_STATUS_IS_OK(auth_generate_session_info(e.mem, e.lp, nullptr, dc, r.flags, &si)));
		EXPECT_EQ(sids_of(si->security_token), r.token) << r.flags;
		EXPECT_EQ(si->vexmark->num_dc_sids, dc->num_sids);
		EXPECT_EQ(si->session_key.length, 16u);
		EXPECT_NE(si->session_key.data, dc->user_session_key.data);
		EXPECT_EQ(si->credentials, nullptr);
		// The session keeps the user info's records alive on its own.
		hpool_free(dc);
		EXPECT_STREQ(si->info->account_name, "jdoe");
		char buf[64];
		dom_sid_string_buf(&si->vexmark->dc_sids[0], buf, sizeof(buf));
		EXPECT_STREQ(buf, kUser);
	}
	env e;
	struct auth_user_info_dc *dc = user(e.mem, {kUser, kGroup});
	korvi::test::run_alloc_failures([&](HPOOL_CTX *mem) {
		struct auth_session_info *si = nullptr;
		NTSTATUS st = auth_generate_session_info(mem, e.lp, nullptr, dc, 0x07, &si);
		EXPECT_TRUE(NT_STATUS_IS_OK(st) || NT_STATUS_EQUAL(st, NT_STATUS_NO_MEMORY));
		return NT_STATUS_IS_OK(st);
	});
}

// A stand-in identity map: SID text -> (type, id).
std::map<std::string, std::pair<int, uint32_t>> g_idmap;

NTSTATUS fake_sids_to_xids(struct kloop_context *, struct id_map *ids, uint32_t count)
{
	for (uint32_t i = 0; i < count; i++) {
		char buf[128];
		dom_sid_string_buf(ids[i].sid, buf, sizeof(buf));
		auto it = g_idmap.find(buf);
		if (it == g_idmap.end()) {
			ids[i].xid.type = ID_TYPE_NOT_SPECIFIED;
			ids[i].xid.id = UINT32_MAX;
			ids[i].status = ID_UNMAPPED;
		} else {
			ids[i].xid.type = (enum id_type)it->second.first;
			ids[i].xid.id = it->second.second;
			ids[i].status = ID_MAPPED;
		}
	}
	return NT_STATUS_OK;
}

struct idmap_install {
	idmap_install() { korvi::auth4::sids_to_xids.install(fake_sids_to_xids); }
	~idmap_install() { korvi::auth4::sids_to_xids.install(nullptr); }
};

TEST(Auth4Session, UnixTokenThroughIdMap)
{
	idmap_install hook;
	g_idmap = {{kUser, {ID_TYPE_UID, 1104}},
	           {kGroup, {ID_TYPE_GID, 513}},
	           {"S-1-1-0", {ID_TYPE_BOTH, 70000}},
	           {"S-1-5-2", {ID_TYPE_GID, 70002}},
	           {"S-1-5-21-1-2-3-1105", {ID_TYPE_BOTH, 1105}},
	           {"S-1-5-21-1-2-3-9", {ID_TYPE_UID, 9}}};
	struct {
		std::vector<const char *> sids;
		NTSTATUS status;
		uint64_t uid, gid;
		std::vector<uint64_t> groups;
	} rows[] = {
	        // A UID-only first SID: one group less, starting with the GID.
	        {{kUser, kGroup, "S-1-1-0", "S-1-5-2"}, NT_STATUS_OK, 1104, 513, {513, 70000, 70002}},
	        // A first SID of both types is also the first group.
	        {{"S-1-5-21-1-2-3-1105", kGroup}, NT_STATUS_OK, 1105, 513, {1105, 513}},
	        {{kUser}, NT_STATUS_ACCESS_DENIED, 0, 0, {}},
	        {{kGroup, kGroup}, NT_STATUS_INVALID_SID, 0, 0, {}},
	        {{kUser, kUser}, NT_STATUS_INVALID_SID, 0, 0, {}},
	        {{kUser, kGroup, "S-1-5-21-1-2-3-9"}, NT_STATUS_INVALID_SID, 0, 0, {}},
	        {{kUser, kGroup, "S-1-5-21-9-9-9-9"}, NT_STATUS_INVALID_SID, 0, 0, {}},
	};
	for (const auto &r : rows) {
		env e;
		struct security_token *t = security_token_initialise(e.mem);
		t->sids = hpool_array(t, struct dom_sid, r.sids.size());
		for (const char *s : r.sids) {
			dom_sid_parse(s, &t->sids[t->num_sids++]);
		}
		struct security_unix_token *ut = nullptr;
		NTSTATUS st = security_token_to_unix_token(e.mem, e.ev, t, &ut);
		ASSERT_EQ(NT_STATUS_V(st), NT_STATUS_V(r.status)) << r.sids.size();
		if (!NT_STATUS_IS_OK(st)) {
			EXPECT_EQ(ut, nullptr);
			continue;
		}
		EXPECT_EQ(ut->uid, r.uid);
		EXPECT_EQ(ut->gid, r.gid);
		EXPECT_EQ(std::vector<uint64_t>(ut->groups, ut->groups + ut->ngroups), r.groups);
	}
}

TEST(Auth4Session, WrapperFillsUnixIdentity)
{
	idmap_install hook;
	g_idmap = {{kUser, {ID_TYPE_UID, 1104}}, {kGroup, {ID_TYPE_GID, 513}}};
	env e;
	EXPECT_TRUE(lpcfg_set_cmdline(e.lp, "nssgate separator", "+"));
	const char *none[] = {nullptr};
	struct auth4_context *a = nullptr;
	ASSERT_TRUE(NT_STATUS_IS_OK(auth_context_create_methods(e.mem, none, e.ev, nullptr, e.lp, nullptr, &a)));
	struct auth_user_info_dc *dc = user(e.mem, {kUser, kGroup});
	dc->info->authenticated = false;
	struct auth_session_info *si = nullptr;
	ASSERT_TRUE(NT_STATUS_IS_OK(a->session_info_fn(a, e.mem, dc, "j doe/x",
	                                               SESSION_INFO_UNIX_TOKEN | SESSION_INFO_SIMPLE_PRIVILEGES, &si)));
	ASSERT_NE(si->unix_token, nullptr);
	EXPECT_EQ(si->unix_token->uid, 1104u);
	EXPECT_STREQ(si->unix_info->unix_name, "WG+jdoe");
	EXPECT_STREQ(si->unix_info->sanitized_username, "j doe_x");
	// Not authenticated: no S-1-5-11.
	EXPECT_EQ(si->security_token->num_sids, 2u);

	// A failed Unix token gives no session.
	g_idmap.clear();
	si = nullptr;
	EXPECT_EQ(NT_STATUS_V(a->session_info_fn(a, e.mem, dc, "jdoe", SESSION_INFO_UNIX_TOKEN | 0x04, &si)),
	          NT_STATUS_V(NT_STATUS_INVALID_SID));
	EXPECT_EQ(si, nullptr);
}

TEST(Auth4Session, TransportWithoutCredentials)
{
	env e;
	struct auth_user_info_dc *dc = user(e.mem, {kUser, kGroup});
	struct auth_session_info *si = nullptr;
	ASSERT_TRUE(NT_STATUS_IS_OK(auth_generate_session_info(e.mem, e.lp, nullptr, dc, 0x04, &si)));
	struct auth_session_info_transport *t = nullptr;
	ASSERT_TRUE(NT_STATUS_IS_OK(auth_session_info_transport_from_session(e.mem, si, e.ev, e.lp, &t)));
	EXPECT_EQ(t->delegated_credentials.length, 0u);
	HPOOL_CTX *other = hpool_new(e.mem);
	const char *reason = nullptr;
	struct auth_session_info *back = auth_session_info_from_transport(other, t, e.lp, &reason);
	ASSERT_NE(back, nullptr);
	EXPECT_EQ(reason, nullptr);
	EXPECT_EQ(back->credentials, nullptr);
	EXPECT_STREQ(hpool_get_name(back), "struct auth_session_info");
	EXPECT_EQ(hpool_parent(back), other);
	EXPECT_EQ(back->security_token->num_sids, 2u);

	// Garbage in the credentials slot is refused with a reason.
	t->session_info = si;
	uint8_t junk[5] = {1, 2, 3, 4, 5};
	t->delegated_credentials = data_blob_const(junk, sizeof(junk));
	reason = nullptr;
	EXPECT_EQ(auth_session_info_from_transport(other, t, e.lp, &reason), nullptr);
	EXPECT_STREQ(reason, "Internal error in gss_import_cred()");
}

TEST(Auth4Session, FixedSessions)
{
	env e;
	struct auth_session_info *sys = system_session(e.lp);
	ASSERT_NE(sys, nullptr);
	EXPECT_EQ(system_session(e.lp), sys);
	EXPECT_NE(hpool_free(sys), 0);
	EXPECT_EQ(sids_of(sys->security_token), std::vector<std::string>{"S-1-5-18"});
	EXPECT_STREQ(sys->info->account_name, "SYSTEM");
	EXPECT_STREQ(sys->info->domain_name, "NT AUTHORITY");
	EXPECT_TRUE(sys->info->authenticated);
	EXPECT_NE(sys->credentials, nullptr);
	EXPECT_TRUE(security_token_is_system(sys->security_token));

	struct auth_session_info *anon = anonymous_session(e.mem, e.lp);
	ASSERT_NE(anon, nullptr);
	EXPECT_EQ(sids_of(anon->security_token), std::vector<std::string>{"S-1-5-7"});
	EXPECT_STREQ(anon->info->account_name, "ANONYMOUS LOGON");
	EXPECT_STREQ(anon->info->full_name, "Anonymous Logon");
	EXPECT_FALSE(anon->info->authenticated);
	EXPECT_STREQ(anon->info->logon_server, "SERVER");
	EXPECT_EQ(anon->session_key.length, 16u);

	struct dom_sid dom;
	ASSERT_TRUE(dom_sid_parse("S-1-5-21-1-2-3", &dom));
	struct auth_session_info *admin = admin_session(e.mem, e.lp, &dom);
	ASSERT_NE(admin, nullptr);
	const std::vector<std::string> want = {"S-1-5-21-1-2-3-500",
	                                       "S-1-5-21-1-2-3-513",
	                                       "S-1-5-32-544",
	                                       "S-1-5-21-1-2-3-512",
	                                       "S-1-5-21-1-2-3-519",
	                                       "S-1-5-21-1-2-3-520",
	                                       "S-1-5-21-1-2-3-518",
	                                       "S-1-1-0",
	                                       "S-1-5-2",
	                                       "S-1-5-11"};
	EXPECT_EQ(sids_of(admin->security_token), want);
	EXPECT_STREQ(admin->info->domain_name, "WG");
	EXPECT_EQ(admin->credentials, nullptr);

	korvi::test::run_alloc_failures([&](HPOOL_CTX *mem) {
		struct auth_session_info *si = nullptr;
		NTSTATUS st = auth_domain_admin_session_info(mem, e.lp, &dom, &si);
		EXPECT_TRUE(NT_STATUS_IS_OK(st) || NT_STATUS_EQUAL(st, NT_STATUS_NO_MEMORY));
		return NT_STATUS_IS_OK(st);
	});
}

} // namespace
