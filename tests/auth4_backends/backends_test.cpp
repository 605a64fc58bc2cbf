// The backends that do not read the SAM database: "anonymous",
// "name_to_ntstatus", "unix" (through a stand-in user database fed with
// openssl-made hashes) and "nssgate" against a stand-in nssgate_server.

#include <gtest/gtest.h>

#include <korvi/auth4.h>
#include <korvi/gen/ndr_nssgate.h>
#include <korvi/imessaging.h>
#include <korvi/kloop.h>
#include <korvi/ntlm.h>
#include <korvi/param.h>
#include <korvi/security.h>
#include <korvi/status.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "auth4/auth4_internal.h"
#include "common/temp_dir.h"

namespace {

struct env {
	HPOOL_CTX *mem = hpool_init("auth4 backends test");
	struct loadparm_context *lp = loadparm_init(mem);
	struct kloop_context *ev = korvi_kloop_context_init(mem);
	env() { EXPECT_TRUE(lpcfg_set_cmdline(lp, "netbios name", "SERVER")); }
	~env() { hpool_free(mem); }

	struct auth4_context *ctx(const char *method, struct imessaging_context *msg = nullptr)
	{
		const char *names[] = {method, nullptr};
		struct auth4_context *a = nullptr;
		EXPECT_TRUE(NT_STATUS_IS_OK(auth_context_create_methods(mem, names, ev, msg, lp, nullptr, &a)));
		return a;
	}
};

struct auth_usersupplied_info record(const char *user, enum auth_password_form form = PASSWORD_FORM_PLAIN,
                                     const char *pw = "")
{
	struct auth_usersupplied_info ui = {};
	ui.is_mapped = true;
	ui.client_account_name = ui.mapped_account_name = user;
	ui.client_domain_name = ui.mapped_domain_name = "DOM";
	ui.password_form = form;
	ui.plaintext = const_cast<char *>(pw);
	return ui;
}

TEST(Auth4Backends, RegistryHoldsTheSevenInOrder)
{
	auth4_init();
	std::vector<std::string> names;
	for (int i = 0; korvi::auth4::backend_name_at(i) != nullptr; i++) {
		names.emplace_back(korvi::auth4::backend_name_at(i));
	}
	const std::vector<std::string> want = {
	        "sam", "sam_ignoredomain", "anonymous", "nssgate", "nssgate_xgclient", "name_to_ntstatus", "unix"};
	EXPECT_EQ(names, want);
	EXPECT_EQ(auth_backend_byname("sam")->flags, (uint32_t)AUTH_METHOD_SAM);
	EXPECT_EQ(auth_backend_byname("unix")->flags, 0u);
	EXPECT_EQ(auth_backend_byname("nssgate")->get_user_info_dc_principal, nullptr);
}

TEST(Auth4Backends, Anonymous)
{
	env e;
	struct auth4_context *a = e.ctx("anonymous");
	const uint8_t zero = 0, one = 1;
	struct {
		const char *user;
		enum auth_password_form form;
		const char *pw;
		size_t lm_len;
		const uint8_t *lm;
		NTSTATUS want;
	} rows[] = {
	        {"", PASSWORD_FORM_RESPONSE, "", 1, &zero, NT_STATUS_OK},
	        {"", PASSWORD_FORM_RESPONSE, "", 1, &one, NT_STATUS_NO_SUCH_USER},
	        {"", PASSWORD_FORM_PLAIN, "", 0, nullptr, NT_STATUS_OK},
	        {"", PASSWORD_FORM_PLAIN, "x", 0, nullptr, NT_STATUS_NO_SUCH_USER},
	        {"bob", PASSWORD_FORM_PLAIN, "", 0, nullptr, NT_STATUS_NO_SUCH_USER},
	        {"", PASSWORD_FORM_HASH, "", 0, nullptr, NT_STATUS_OK},
	};
	for (const auto &r : rows) {
		struct auth_usersupplied_info ui = record(r.user, r.form, r.pw);
		ui.lm_response = data_blob_const(r.lm, r.lm_len);
		struct auth_user_info_dc *info = nullptr;
		NTSTATUS st = auth_check_password(a, e.mem, &ui, &info);
		EXPECT_EQ(NT_STATUS_V(st), NT_STATUS_V(r.want)) << r.user << "/" << r.form << "/" << r.lm_len;
		if (NT_STATUS_IS_OK(st)) {
			char buf[64];
			dom_sid_string_buf(&info->sids[0], buf, sizeof(buf));
			EXPECT_STREQ(buf, "S-1-5-7");
			EXPECT_STREQ(info->info->logon_server, "SERVER");
		}
	}
}

TEST(Auth4Backends, NameToNtstatus)
{
	env e;
	struct auth4_context *a = e.ctx("name_to_ntstatus");
	struct {
		const char *user;
		NTSTATUS want;
	} rows[] = {
	        {"NT_STATUS_ACCOUNT_DISABLED", NT_STATUS_ACCOUNT_DISABLED},
	        {"nt_status_account_disabled", NT_STATUS_ACCOUNT_DISABLED},
	        {"NT_STATUS_NO_SUCH_THING", NT_STATUS_UNSUCCESSFUL},
	        {"c0000072", NT_STATUS_ACCOUNT_DISABLED},
	        {"  0xC0000072zz", NT_STATUS_ACCOUNT_DISABLED},
	        {"NT_STATUS_OK", NT_STATUS_OK},
	        {"0", NT_STATUS_OK},
	        {"nothex", NT_STATUS_OK},
	};
	for (const auto &r : rows) {
		struct auth_usersupplied_info ui = record(r.user);
		struct auth_user_info_dc *info = nullptr;
		NTSTATUS st = auth_check_password(a, e.mem, &ui, &info);
		EXPECT_EQ(NT_STATUS_V(st), NT_STATUS_V(r.want)) << r.user;
		if (NT_STATUS_IS_OK(st)) {
			EXPECT_EQ(std::string(info->info->account_name),
			          std::string("NAME TO NTSTATUS ") + r.user + " ANONYMOUS LOGON");
			EXPECT_TRUE(info->info->authenticated);
			EXPECT_EQ(info->user_session_key.length, 16u);
		}
	}
}

// The stand-in user database: name -> (hash, uid, gecos).
struct unix_row {
	std::string hash;
	uint64_t uid;
	std::string gecos;
};
std::map<std::string, unix_row> g_users;

int fake_user_db(HPOOL_CTX *mem, const char *name, struct korvi::auth4::unix_account **out)
{
	auto it = g_users.find(name);
	if (it == g_users.end()) {
		return ENOENT;
	}
	auto *a = hpool_zero(mem, struct korvi::auth4::unix_account);
	a->name = hpool_strdup(a, name);
	a->hash = hpool_strdup(a, it->second.hash.c_str());
	a->uid = it->second.uid;
	a->gid = 100;
	a->gecos = hpool_strdup(a, it->second.gecos.c_str());
	a->dir = a->shell = "";
	*out = a;
	return 0;
}

std::string openssl_sha512(const char *password)
{
	std::string cmd = std::string("openssl passwd -6 -salt korvisalt '") + password + "'";
	FILE *p = popen(cmd.c_str(), "r");
	char line[256] = {0};
	EXPECT_NE(fgets(line, sizeof(line), p), nullptr);
	pclose(p);
	std::string h = line;
	while (!h.empty() && (h.back() == '\n' || h.back() == '\r')) {
		h.pop_back();
	}
	return h;
}

TEST(Auth4Backends, UnixAgainstStandInUserDatabase)
{
	korvi::auth4::unix_user_db.install(fake_user_db);
	std::string h = openssl_sha512("s3cret");
	ASSERT_EQ(h.rfind("$6$", 0), 0u) << h;
	g_users = {{"alice", {h, 1000, "Alice A"}},
	           {"root", {h, 0, "root"}},
	           {"locked", {"!" + h, 1001, ""}},
	           {"star", {"*", 1002, ""}},
	           {"nopw", {"", 1003, ""}}};
	env e;
	struct auth4_context *a = e.ctx("unix");
	struct {
		const char *user, *pw;
		enum auth_password_form form;
		const char *null_passwords;
		NTSTATUS want;
	} rows[] = {
	        {"alice", "s3cret", PASSWORD_FORM_PLAIN, "no", NT_STATUS_OK},
	        {"alice", "s3cre", PASSWORD_FORM_PLAIN, "no", NT_STATUS_WRONG_PASSWORD},
	        {"alice", "s3cret", PASSWORD_FORM_HASH, "no", NT_STATUS_INVALID_PARAMETER},
	        {"alice", "s3cret", PASSWORD_FORM_RESPONSE, "no", NT_STATUS_INVALID_PARAMETER},
	        {"locked", "s3cret", PASSWORD_FORM_PLAIN, "no", NT_STATUS_WRONG_PASSWORD},
	        {"star", "", PASSWORD_FORM_PLAIN, "no", NT_STATUS_WRONG_PASSWORD},
	        {"nobody", "x", PASSWORD_FORM_PLAIN, "no", NT_STATUS_NO_SUCH_USER},
	        {"nopw", "", PASSWORD_FORM_PLAIN, "no", NT_STATUS_LOGON_FAILURE},
	        {"nopw", "", PASSWORD_FORM_PLAIN, "yes", NT_STATUS_OK},
	        {"root", "s3cret", PASSWORD_FORM_PLAIN, "no", NT_STATUS_OK},
	};
	for (const auto &r : rows) {
		EXPECT_TRUE(lpcfg_set_cmdline(e.lp, "null passwords", r.null_passwords));
		struct auth_usersupplied_info ui = record(r.user, r.form, r.pw);
		struct auth_user_info_dc *info = nullptr;
		NTSTATUS st = auth_check_password(a, e.mem, &ui, &info);
		EXPECT_EQ(NT_STATUS_V(st), NT_STATUS_V(r.want)) << r.user << " " << r.pw << " " << nt_errstr(st);
		if (!NT_STATUS_IS_OK(st)) {
			continue;
		}
		EXPECT_STREQ(info->info->domain_name, "unix");
		EXPECT_STREQ(info->info->account_name, r.user);
		if (strcmp(r.user, "root") == 0) {
			ASSERT_EQ(info->num_sids, 1u);
			char buf[64];
			dom_sid_string_buf(&info->sids[0], buf, sizeof(buf));
			EXPECT_STREQ(buf, "S-1-5-18");
			EXPECT_FALSE(info->info->authenticated);
		} else {
			EXPECT_EQ(info->num_sids, 0u);
			EXPECT_TRUE(info->info->authenticated);
		}
		if (strcmp(r.user, "alice") == 0) {
			EXPECT_STREQ(info->info->full_name, "Alice A");
		}
	}
	korvi::auth4::unix_user_db.install(nullptr);
}

// A stand-in nssgate_server on the test's own loop.
struct seen_logon {
	int calls = 0;
	uint16_t level = 0, validation_level = 0;
	std::string domain, account, workstation;
	uint32_t parameter_control = 0;
	std::string challenge, nt, lm, ntpassword, lmpassword;
	NTSTATUS answer = NT_STATUS_OK;
};

NTSTATUS serve_samlogon(struct irpc_message *, void *p)
{
	auto *r = static_cast<struct nssgate_SamLogon *>(p);
	extern seen_logon *g_seen;
	seen_logon &s = *g_seen;
	s.calls++;
	s.level = r->in.logon_level;
	s.validation_level = r->in.validation_level;
	const struct netr_IdentityInfo *id =
	        r->in.logon_level == 1 ? &r->in.logon.password->identity_info : &r->in.logon.network->identity_info;
	s.domain = id->domain_name.string != nullptr ? id->domain_name.string : "";
	s.account = id->account_name.string != nullptr ? id->account_name.string : "";
	s.workstation = id->workstation.string != nullptr ? id->workstation.string : "";
	s.parameter_control = id->parameter_control;
	EXPECT_EQ(id->logon_id_low, 0u);
	EXPECT_EQ(id->logon_id_high, 0u);
	if (r->in.logon_level == 1) {
		s.ntpassword.assign((const char *)r->in.logon.password->ntpassword.hash, 16);
		s.lmpassword.assign((const char *)r->in.logon.password->lmpassword.hash, 16);
	} else {
		s.challenge.assign((const char *)r->in.logon.network->challenge, 8);
		s.nt.assign((const char *)r->in.logon.network->nt.data, r->in.logon.network->nt.length);
		s.lm.assign((const char *)r->in.logon.network->lm.data, r->in.logon.network->lm.length);
	}
	r->out.authoritative = 1;
	r->out.result = s.answer;
	if (NT_STATUS_IS_OK(s.answer)) {
		auto *sam3 = hpool_zero(r, struct netr_SamInfo3);
		sam3->base.account_name.string = "joe";
		sam3->base.logon_domain.string = "DOM";
		sam3->base.domain_sid = dom_sid_parse_hpool(sam3, "S-1-5-21-7-8-9");
		sam3->base.rid = 1000;
		sam3->base.primary_gid = 513;
		r->out.validation.sam3 = sam3;
	}
	return NT_STATUS_OK;
}

seen_logon *g_seen = nullptr;

TEST(Auth4Backends, NssgateAgainstStandInServer)
{
	korvi::test::temp_dir dir{"auth4-msg"};
	mkdir(dir.file("lock").c_str(), 0755);
	mkdir(dir.file("private").c_str(), 0700);
	EXPECT_TRUE(lp_set_cmdline("lock directory", dir.file("lock").c_str()));
	EXPECT_TRUE(lp_set_cmdline("private dir", dir.file("private").c_str()));
	env e;
	EXPECT_TRUE(lpcfg_set_cmdline(e.lp, "client NTLMv2 auth", "no"));
	// The backend's call waits in a nested turn of the check's loop.
	kloop_loop_allow_nesting(e.ev);
	struct imessaging_context *client = imessaging_client_init(e.mem, nullptr, e.ev);
	ASSERT_NE(client, nullptr);
	struct auth4_context *a = e.ctx("nssgate", client);
	const uint8_t chal[8] = {1, 2, 3, 4, 5, 6, 7, 8};
	auth_context_set_challenge(a, chal, "test");

	struct auth_usersupplied_info ui = record("joe", PASSWORD_FORM_PLAIN, "Password");
	ui.workstation_name = "WS1";
	ui.logon_parameters = 0x2;
	struct auth_user_info_dc *info = nullptr;
	// Nobody serves nssgate_server yet.
	EXPECT_EQ(NT_STATUS_V(auth_check_password(a, e.mem, &ui, &info)), NT_STATUS_V(NT_STATUS_NO_LOGON_SERVERS));

	struct imessaging_context *server =
	        imessaging_init(e.mem, nullptr, server_id{(uint64_t)getpid(), 77, NONCLUSTER_VNN, 0}, e.ev, true);
	ASSERT_NE(server, nullptr);
	ASSERT_TRUE(NT_STATUS_IS_OK(irpc_add_name(server, "nssgate_server")));
	ASSERT_TRUE(NT_STATUS_IS_OK(
	        irpc_register(server, &ndr_table_nssgate, NDR_NSSGATE_SAMLOGON, serve_samlogon, nullptr)));
	seen_logon seen;
	g_seen = &seen;

	// A network logon goes as responses (level 2).
	ASSERT_TRUE(NT_STATUS_IS_OK(auth_check_password(a, e.mem, &ui, &info)));
	EXPECT_EQ(seen.calls, 1);
	EXPECT_EQ(seen.level, 2);
	EXPECT_EQ(seen.validation_level, 3);
	EXPECT_EQ(seen.domain, "DOM");
	EXPECT_EQ(seen.account, "joe");
	EXPECT_EQ(seen.workstation, "WS1");
	EXPECT_EQ(seen.parameter_control, 0x2u);
	EXPECT_EQ(seen.challenge, std::string((const char *)chal, 8));
	uint8_t nth[16], resp[24];
	E_md4hash("Password", nth);
	SMBOWFencrypt(nth, chal, resp);
	EXPECT_EQ(seen.nt, std::string((const char *)resp, 24));
	EXPECT_EQ(seen.lm, seen.nt);
	EXPECT_STREQ(info->info->account_name, "joe");
	EXPECT_TRUE(info->info->authenticated);
	char buf[64];
	dom_sid_string_buf(&info->sids[0], buf, sizeof(buf));
	EXPECT_STREQ(buf, "S-1-5-21-7-8-9-1000");

	// An interactive logon goes as hashes (level 1).
	ui.flags = USER_INFO_INTERACTIVE;
	ASSERT_TRUE(NT_STATUS_IS_OK(auth_check_password(a, e.mem, &ui, &info)));
	EXPECT_EQ(seen.level, 1);
	EXPECT_EQ(seen.ntpassword, std::string((const char *)nth, 16));
	uint8_t lmh[16];
	E_deshash("Password", lmh);
	EXPECT_EQ(seen.lmpassword, std::string((const char *)lmh, 16));

	// The daemon's refusal is the logon's result.
	seen.answer = NT_STATUS_WRONG_PASSWORD;
	EXPECT_EQ(NT_STATUS_V(auth_check_password(a, e.mem, &ui, &info)), NT_STATUS_V(NT_STATUS_WRONG_PASSWORD));
	// Without a messaging context.
	struct auth4_context *b = e.ctx("nssgate");
	EXPECT_EQ(NT_STATUS_V(auth_check_password(b, e.mem, &ui, &info)), NT_STATUS_V(NT_STATUS_INTERNAL_ERROR));
}

} // namespace
