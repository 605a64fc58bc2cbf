// The "sam" password backend against a fixture database: every password
// form with the published MS-NLMP vectors and impacket-made logons, wrong
// and earlier passwords, the configuration switches and the domain choice.

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include <korvi/dsdb_facts.h>
#include <korvi/gen/ndr_irpc.h>
#include <korvi/imessaging.h>
#include <sys/stat.h>

#include "auth4_context/secret_scan.h"
#include "auth4_sam/sam_fixture.h"

namespace {

using auth4_test::kDay;
using auth4_test::now_nt;

std::string unhex(const std::string &h)
{
	std::string out;
	for (size_t i = 0; i + 1 < h.size(); i += 2) {
		out.push_back((char)strtoul(h.substr(i, 2).c_str(), nullptr, 16));
	}
	return out;
}

DATA_BLOB blob(HPOOL_CTX *mem, const std::string &bytes)
{
	return data_blob_hpool_named(mem, bytes.data(), bytes.size(), "response");
}

class Auth4Sam : public auth4_test::SamFixture {
protected:
	void SetUp() override
	{
		SamFixture::SetUp();
		EXPECT_TRUE(lpcfg_set_cmdline(lp, "lanman auth", "yes"));
		EXPECT_TRUE(lpcfg_set_cmdline(lp, "ntlm auth", "yes"));
		user("User", 1000);
	}

	struct auth4_context *context(const char *method = "sam_ignoredomain",
	                              const char *chal_hex = "0123456789abcdef")
	{
		const char *names[] = {method, nullptr};
		struct auth4_context *a = nullptr;
		EXPECT_TRUE(NT_STATUS_IS_OK(auth_context_create_methods(mem, names, ev, nullptr, lp, vrx, &a)));
		std::string chal = unhex(chal_hex);
		auth_context_set_challenge(a, (const uint8_t *)chal.data(), "test");
		return a;
	}

	struct auth_usersupplied_info record(const char *user, const char *domain = "Domain")
	{
		struct auth_usersupplied_info ui = {};
		ui.is_mapped = true;
		ui.client_account_name = ui.mapped_account_name = user;
		ui.client_domain_name = ui.mapped_domain_name = domain;
		ui.logon_parameters = 0;
		return ui;
	}

	NTSTATUS check(struct auth4_context *a, const struct auth_usersupplied_info &ui,
	               struct auth_user_info_dc **out = nullptr)
	{
		struct auth_user_info_dc *info = nullptr;
		NTSTATUS st = auth_check_password(a, mem, &ui, &info);
		if (out != nullptr) {
			*out = info;
		}
		return st;
	}

	NTSTATUS plain(const char *user, const char *pw)
	{
		struct auth_usersupplied_info ui = record(user);
		ui.password_form = PASSWORD_FORM_PLAIN;
		ui.plaintext = const_cast<char *>(pw);
		return check(context(), ui);
	}

	NTSTATUS responses(const std::string &lm, const std::string &nt, const char *user = "User",
	                   const char *domain = "Domain", const char *chal = "0123456789abcdef")
	{
		struct auth_usersupplied_info ui = record(user, domain);
		ui.password_form = PASSWORD_FORM_RESPONSE;
		ui.lm_response = blob(mem, lm);
		ui.nt_response = blob(mem, nt);
		return check(context("sam_ignoredomain", chal), ui);
	}

	int bad_count(const char *name)
	{
		return vrx_msg_find_attr_as_int(read(std::string("CN=") + name + ",CN=Users," + auth4_test::kDomainDn),
		                                "badPwdCount", 0);
	}
};

// MS-NLMP 4.2: user "User", domain "Domain", password "Password", server
// challenge 0123456789abcdef, client challenge aaaaaaaaaaaaaaaa, time 0.
const std::string kNtlmV1 = unhex("67c43011f30298a2ad35ece64f16331c44bdbed927841f94");
const std::string kLmV1 = unhex("98def7b87f88aa5dafe2df779688a172def11c7d5ccdef13");
const std::string kNtlmV2 = unhex("68cd0ab851e51c96aabc927bebef6a1c"
                                  "01010000000000000000000000000000aaaaaaaaaaaaaaaa00000000"
                                  "02000c0044006f006d00610069006e0001000c005300650072007600650072000000000000000000");
const std::string kLmV2 = unhex("86c35097ac9cec102554764a57cccc19aaaaaaaaaaaaaaaa");

TEST_F(Auth4Sam, PublishedVectors)
{
	EXPECT_TRUE(NT_STATUS_IS_OK(plain("User", "Password")));
	EXPECT_EQ(NT_STATUS_V(plain("User", "password")), NT_STATUS_V(NT_STATUS_WRONG_PASSWORD));

	struct auth_usersupplied_info ui = record("User");
	ui.password_form = PASSWORD_FORM_HASH;
	struct samr_Password nt, lm;
	E_md4hash("Password", nt.hash);
	E_deshash("Password", lm.hash);
	ui.nt_hash = &nt;
	ui.lm_hash = &lm;
	struct auth_user_info_dc *info = nullptr;
	ASSERT_TRUE(NT_STATUS_IS_OK(check(context(), ui, &info)));
	EXPECT_STREQ(info->info->account_name, "User");
	EXPECT_STREQ(info->info->domain_name, "SERVER"); // the SAM name of a standalone server
	EXPECT_EQ(info->user_session_key.length, 0u);    // hashes give no keys
	E_md4hash("Passwort", nt.hash);
	EXPECT_EQ(NT_STATUS_V(check(context(), ui)), NT_STATUS_V(NT_STATUS_WRONG_PASSWORD));

	EXPECT_TRUE(NT_STATUS_IS_OK(responses(kLmV1, kNtlmV1)));
	EXPECT_TRUE(NT_STATUS_IS_OK(responses(kLmV1, "")));
	EXPECT_TRUE(NT_STATUS_IS_OK(responses(kLmV2, kNtlmV2)));
	EXPECT_TRUE(NT_STATUS_IS_OK(responses(kLmV2, "")));
	// The same responses to another challenge are wrong.
	EXPECT_EQ(NT_STATUS_V(responses(kLmV1, kNtlmV1, "User", "Domain", "0123456789abcdee")),
	          NT_STATUS_V(NT_STATUS_WRONG_PASSWORD));
	EXPECT_EQ(NT_STATUS_V(responses(kLmV2, kNtlmV2, "User", "Other")), NT_STATUS_V(NT_STATUS_WRONG_PASSWORD));
}

TEST_F(Auth4Sam, ImpacketLogons)
{
	FILE *p = popen((std::string(KORVI_SOURCE_DIR) + "/tests/auth4_sam/ntlm_cases.py 12 7").c_str(), "r");
	ASSERT_NE(p, nullptr);
	char line[4096];
	int n = 0;
	uint32_t rid = 2000;
	std::vector<std::vector<std::string>> cases;
	while (fgets(line, sizeof(line), p) != nullptr) {
		std::istringstream in(line);
		std::vector<std::string> f(6);
		for (auto &x : f) {
			in >> x;
		}
		cases.push_back(f);
	}
	ASSERT_EQ(pclose(p), 0);
	for (const auto &f : cases) {
		user(f[0].c_str(), rid++, {}, f[2].c_str());
	}
	for (const auto &f : cases) {
		EXPECT_TRUE(NT_STATUS_IS_OK(responses("", unhex(f[4]), f[0].c_str(), f[1].c_str(), f[3].c_str())))
		        << f[0];
		EXPECT_TRUE(NT_STATUS_IS_OK(responses(unhex(f[5]), "", f[0].c_str(), f[1].c_str(), f[3].c_str())))
		        << f[0];
		std::string broken = unhex(f[4]);
		broken[20] ^= 1;
		EXPECT_EQ(NT_STATUS_V(responses("", broken, f[0].c_str(), f[1].c_str(), f[3].c_str())),
		          NT_STATUS_V(NT_STATUS_WRONG_PASSWORD));
		n++;
	}
	EXPECT_EQ(n, 12);
}

TEST_F(Auth4Sam, ConfigurationSwitches)
{
	EXPECT_TRUE(lpcfg_set_cmdline(lp, "lanman auth", "no"));
	EXPECT_EQ(NT_STATUS_V(responses(kLmV1, "")), NT_STATUS_V(NT_STATUS_WRONG_PASSWORD));
	EXPECT_TRUE(NT_STATUS_IS_OK(responses(kLmV1, kNtlmV1)));
	EXPECT_TRUE(lpcfg_set_cmdline(lp, "ntlm auth", "no"));
	EXPECT_EQ(NT_STATUS_V(responses(kLmV1, kNtlmV1)), NT_STATUS_V(NT_STATUS_WRONG_PASSWORD));
	EXPECT_TRUE(NT_STATUS_IS_OK(responses(kLmV2, kNtlmV2)));
}

TEST_F(Auth4Sam, StoredHashShapes)
{
	// A stored hash is one 16-byte value: a shorter one is no hash, two
	// are a database fault, and the LM hash only counts with LM allowed.
	const std::string nt = hash_of("Password"), lm = lm_hash_of("Password");
	struct {
		const char *name;
		sam_test::attrs_t stored;
		NTSTATUS plain;
	} cases[] = {
	        {"ntshort", {{"unicodePwd", {nt.substr(0, 15)}}, {"dBCSPwd", {}}}, NT_STATUS_WRONG_PASSWORD},
	        {"nttwice", {{"unicodePwd", {nt + nt}}}, NT_STATUS_INTERNAL_DB_CORRUPTION},
	        {"lmtwice", {{"dBCSPwd", {lm + lm}}}, NT_STATUS_INTERNAL_DB_CORRUPTION},
	        {"lmonly", {{"unicodePwd", {}}}, NT_STATUS_OK},
	};
	uint32_t rid = 6000;
	for (const auto &c : cases) {
		user(c.name, rid++, c.stored);
		EXPECT_EQ(NT_STATUS_V(plain(c.name, "Password")), NT_STATUS_V(c.plain)) << c.name;
	}
	EXPECT_TRUE(lpcfg_set_cmdline(lp, "lanman auth", "no"));
	EXPECT_EQ(NT_STATUS_V(plain("lmtwice", "Password")), NT_STATUS_V(NT_STATUS_OK));
	EXPECT_EQ(NT_STATUS_V(plain("lmonly", "Password")), NT_STATUS_V(NT_STATUS_WRONG_PASSWORD));
}

TEST_F(Auth4Sam, EarlierPasswords)
{
	auto hist = [](std::vector<const char *> pws) {
		std::string h;
		for (const char *pw : pws) {
			h += hash_of(pw);
		}
		return h;
	};
	const std::string recent = std::to_string(now_nt() - 10 * 600000000ULL);
	const std::string hour_ago = std::to_string(now_nt() - 61 * 600000000ULL);
	user("hist", 3000, {{"ntPwdHistory", {hist({"Now1", "Prev1", "Before1"})}}, {"pwdLastSet", {recent}}}, "Now1");
	user("late", 3001, {{"ntPwdHistory", {hist({"Now1", "Prev1"})}}, {"pwdLastSet", {hour_ago}}}, "Now1");

	auto v1 = [&](const char *name, const char *pw) {
		uint8_t h[16], r[24];
		E_md4hash(pw, h);
		std::string chal = unhex("0123456789abcdef");
		SMBOWFencrypt(h, (const uint8_t *)chal.data(), r);
		return responses("", std::string((const char *)r, 24), name, "Domain");
	};
	// The previous password as a response within the grace period logs on.
	EXPECT_TRUE(NT_STATUS_IS_OK(v1("hist", "Prev1")));
	// As a plain password it does not, nor does the one before it; neither
	// counts as a wrong password.
	EXPECT_EQ(NT_STATUS_V(plain("hist", "Prev1")), NT_STATUS_V(NT_STATUS_WRONG_PASSWORD));
	EXPECT_EQ(NT_STATUS_V(v1("hist", "Before1")), NT_STATUS_V(NT_STATUS_WRONG_PASSWORD));
	// Past the default hour the previous password is refused.
	EXPECT_EQ(NT_STATUS_V(v1("late", "Prev1")), NT_STATUS_V(NT_STATUS_WRONG_PASSWORD));
	// With a history length of 1 no earlier password is tried.
	struct vrx_message *mod = msg(auth4_test::kDomainDn, {{"pwdHistoryLength", {"1"}}});
	ASSERT_EQ(dsdb_replace(vrx, mod, 0), VRX_SUCCESS);
	EXPECT_EQ(NT_STATUS_V(v1("hist", "Prev1")), NT_STATUS_V(NT_STATUS_WRONG_PASSWORD));
	// A longer grace period lets the late one in.
	ASSERT_EQ(dsdb_replace(vrx, msg(auth4_test::kDomainDn, {{"pwdHistoryLength", {"3"}}}), 0), VRX_SUCCESS);
	EXPECT_TRUE(lpcfg_set_cmdline(lp, "old password allowed period", "120"));
	EXPECT_TRUE(NT_STATUS_IS_OK(v1("late", "Prev1")));

	// Changed two hours ago: only a period longer than that lets the previous
	// password in; a negative one allows none rather than a grace without end.
	const std::string two_hours = std::to_string(now_nt() - 120 * 600000000ULL);
	user("grace", 3002, {{"ntPwdHistory", {hist({"Now1", "Prev1"})}}, {"pwdLastSet", {two_hours}}}, "Now1");
	const struct {
		const char *period;
		bool ok;
	} periods[] = {{"60", false}, {"0", false}, {"-1", false}, {"-2147483648", false}, {"2147483647", true}};
	for (const auto &p : periods) {
		SCOPED_TRACE(p.period);
		EXPECT_TRUE(lpcfg_set_cmdline(lp, "old password allowed period", p.period));
		EXPECT_EQ(NT_STATUS_IS_OK(v1("grace", "Prev1")), p.ok);
	}
}

TEST_F(Auth4Sam, DomainChoiceAndRefusals)
{
	EXPECT_TRUE(lpcfg_set_cmdline(lp, "server role", "member server"));
	struct auth_usersupplied_info ui = record("User", "ELSEWHERE");
	ui.password_form = PASSWORD_FORM_PLAIN;
	ui.plaintext = const_cast<char *>("Password");
	// "sam" passes users of other domains on; "sam_ignoredomain" checks them.
	EXPECT_EQ(NT_STATUS_V(check(context("sam"), ui)), NT_STATUS_V(NT_STATUS_NO_SUCH_USER));
	EXPECT_TRUE(NT_STATUS_IS_OK(check(context("sam_ignoredomain"), ui)));
	ui.mapped_domain_name = "server";
	EXPECT_TRUE(NT_STATUS_IS_OK(check(context("sam"), ui)));
	ui.mapped_account_name = "";
	EXPECT_EQ(NT_STATUS_V(check(context("sam"), ui)), NT_STATUS_V(NT_STATUS_NO_SUCH_USER));
	EXPECT_EQ(NT_STATUS_V(check(context("sam_ignoredomain"), ui)), NT_STATUS_V(NT_STATUS_NO_SUCH_USER));
	ui.mapped_account_name = "nobody";
	EXPECT_EQ(NT_STATUS_V(check(context("sam_ignoredomain"), ui)), NT_STATUS_V(NT_STATUS_NO_SUCH_USER));
	// A filter character in the name is a character, not a wildcard.
	ui.mapped_account_name = "Us*";
	EXPECT_EQ(NT_STATUS_V(check(context("sam_ignoredomain"), ui)), NT_STATUS_V(NT_STATUS_NO_SUCH_USER));

	// Interactive logons are for normal accounts only.
	user("wks$", 4000, {{"userAccountControl", {"4096"}}});
	ui.mapped_account_name = "wks$";
	ui.flags = USER_INFO_INTERACTIVE;
	EXPECT_EQ(NT_STATUS_V(check(context("sam_ignoredomain"), ui)), NT_STATUS_V(NT_STATUS_NO_SUCH_USER));

	// The account checks follow the password check.
	user("off", 4001, {{"userAccountControl", {"514"}}});
	ui.mapped_account_name = "off";
	ui.flags = 0;
	EXPECT_EQ(NT_STATUS_V(check(context("sam_ignoredomain"), ui)), NT_STATUS_V(NT_STATUS_ACCOUNT_DISABLED));

	// No SAM database.
	const char *names[] = {"sam_ignoredomain", nullptr};
	struct auth4_context *a = nullptr;
	ASSERT_TRUE(NT_STATUS_IS_OK(auth_context_create_methods(mem, names, ev, nullptr, lp, vrx, &a)));
	a->sam_ctx = nullptr;
	ui.mapped_account_name = "User";
	EXPECT_EQ(NT_STATUS_V(check(a, ui)), NT_STATUS_V(NT_STATUS_INVALID_SYSTEM_SERVICE));
}

TEST_F(Auth4Sam, WrongPasswordsCountToLockout)
{
	const std::string d = std::string("CN=User,CN=Users,") + auth4_test::kDomainDn;
	for (int i = 1; i <= 3; i++) {
		EXPECT_EQ(NT_STATUS_V(plain("User", "wrong")), NT_STATUS_V(NT_STATUS_WRONG_PASSWORD));
		EXPECT_EQ(bad_count("User"), i);
		EXPECT_EQ(vrx_msg_find_attr_as_uint64(read(d), "lockoutTime", 0) != 0, i == 3) << i;
	}
	// Once the directory computes the lock, the right password is refused.
	ASSERT_EQ(dsdb_replace(vrx, msg(d, {{"msDS-User-Account-Control-Computed", {"16"}}}), 0), VRX_SUCCESS);
	EXPECT_EQ(NT_STATUS_V(plain("User", "Password")), NT_STATUS_V(NT_STATUS_ACCOUNT_LOCKED_OUT));
	// Unlocked, a good logon clears the lockout.
	ASSERT_EQ(dsdb_replace(vrx, msg(d, {{"msDS-User-Account-Control-Computed", {"0"}}}), 0), VRX_SUCCESS);
	EXPECT_TRUE(NT_STATUS_IS_OK(plain("User", "Password")));
	EXPECT_EQ(vrx_msg_find_attr_as_uint64(read(d), "lockoutTime", 1), 0u);
}

// A logon reads the domain object once for its password ages and sync
// interval, and the account and its groups anew: what changes between two
// logons is seen by the second.
TEST_F(Auth4Sam, EachLogonSeesTheDatabaseAsItIs)
{
	const std::string users = std::string("CN=Users,") + auth4_test::kDomainDn;
	const std::string dom = auth4_test::kDomainDn;
	auto group = [&](const char *name, const char *rid, sam_test::attrs_t extra) {
		sam_test::attrs_t a = {{"objectClass", {"group"}},
		                       {"objectSid", {sid((std::string(auth4_test::kDomainSid) + "-" + rid).c_str())}},
		                       {"groupType", {"-2147483646"}}};
		a.insert(a.end(), extra.begin(), extra.end());
		add(std::string("CN=") + name + "," + users, a);
	};
	const std::string nested = std::string(auth4_test::kDomainSid) + "-1600";
	group("Nested", "1600", {});
	group("Domain Users", "513", {{"memberOf", {ext(nested.c_str(), "CN=Nested," + users)}}});
	const std::string d = user(
	        "fresh", 1001, {{"lastLogon", {"5"}}, {"lastLogonTimestamp", {std::to_string(now_nt() - 8 * kDay)}}});
	const uint64_t pwd_last_set = vrx_msg_find_attr_as_uint64(read(d), "pwdLastSet", 0);
	const uint64_t stamp = vrx_msg_find_attr_as_uint64(read(d), "lastLogonTimestamp", 0);

	auto logon = [&](struct auth_user_info_dc **info) {
		struct auth_usersupplied_info ui = record("fresh");
		ui.password_form = PASSWORD_FORM_PLAIN;
		ui.plaintext = const_cast<char *>("Password");
		return check(context(), ui, info);
	};
	auto has_sid = [](const struct auth_user_info_dc *info, const std::string &text) {
		for (uint32_t i = 0; i < info->num_sids; i++) {
			char buf[192];
			dom_sid_string_buf(&info->sids[i], buf, sizeof(buf));
			if (text == buf) {
				return true;
			}
		}
		return false;
	};
	auto seq = [&] {
		uint64_t n = 0;
		EXPECT_EQ(vrx_sequence_number(vrx, 0, &n), VRX_SUCCESS);
		return n;
	};

	// Nothing to record: the logon writes nothing.
	uint64_t before = seq();
	struct auth_user_info_dc *info = nullptr;
	ASSERT_TRUE(NT_STATUS_IS_OK(logon(&info)));
	EXPECT_EQ(seq(), before);
	EXPECT_TRUE(has_sid(info, nested));
	EXPECT_EQ(info->info->allow_password_change, pwd_last_set);
	EXPECT_EQ(info->info->force_password_change, pwd_last_set + 42 * kDay);

	// New ages, a shorter sync interval and a group left: all seen at once.
	ASSERT_EQ(dsdb_replace(vrx,
	                       msg(dom, {{"minPwdAge", {std::to_string(-(int64_t)kDay)}},
	                                 {"maxPwdAge", {std::to_string(-(int64_t)(10 * kDay))}},
	                                 {"msDS-LogonTimeSyncInterval", {"1"}}}),
	                       0),
	          VRX_SUCCESS);
	ASSERT_EQ(dsdb_replace(vrx, msg("CN=Domain Users," + users, {{"memberOf", {}}}), 0), VRX_SUCCESS);
	ASSERT_TRUE(NT_STATUS_IS_OK(logon(&info)));
	EXPECT_FALSE(has_sid(info, nested));
	EXPECT_EQ(info->info->allow_password_change, pwd_last_set + kDay);
	EXPECT_EQ(info->info->force_password_change, pwd_last_set + 10 * kDay);
	EXPECT_GT(vrx_msg_find_attr_as_uint64(read(d), "lastLogonTimestamp", 0), stamp);

	// A maximum age the password has outlived refuses the next logon.
	ASSERT_EQ(dsdb_replace(vrx, msg(dom, {{"maxPwdAge", {std::to_string(-(int64_t)(kDay / 2))}}}), 0), VRX_SUCCESS);
	EXPECT_EQ(NT_STATUS_V(logon(nullptr)), NT_STATUS_V(NT_STATUS_PASSWORD_EXPIRED));
	// A new primary group is expanded in place of the old one.
	ASSERT_EQ(dsdb_replace(vrx, msg(dom, {{"maxPwdAge", {"0"}}}), 0), VRX_SUCCESS);
	ASSERT_EQ(dsdb_replace(vrx, msg(d, {{"primaryGroupID", {"1600"}}}), 0), VRX_SUCCESS);
	ASSERT_TRUE(NT_STATUS_IS_OK(logon(&info)));
	EXPECT_TRUE(has_sid(info, nested));
	EXPECT_FALSE(has_sid(info, std::string(auth4_test::kDomainSid) + "-513"));
	EXPECT_EQ(info->info->force_password_change, 0x7FFFFFFFFFFFFFFFULL);
}

// Stored times past the signed limit, each read both ways in one logon:
// the checks' signed reading overflows to the default, the user
// information's unsigned one keeps the value.
TEST_F(Auth4Sam, TimesPastTheSignedLimit)
{
	const std::string d = user("big", 1003,
	                           {{"lastLogon", {"18446744073709551615"}},
	                            {"pwdLastSet", {"9223372036854775808"}},
	                            {"userAccountControl", {"66048"}}});
	struct auth_usersupplied_info ui = record("big");
	ui.password_form = PASSWORD_FORM_PLAIN;
	ui.plaintext = const_cast<char *>("Password");
	struct auth_user_info_dc *info = nullptr;
	ASSERT_TRUE(NT_STATUS_IS_OK(check(context(), ui, &info)));
	EXPECT_EQ(info->info->last_logon, UINT64_MAX);
	EXPECT_EQ(info->info->last_password_change, 9223372036854775808ULL);
	// lastLogon read signed is 0: never logged on, so the logon is stamped.
	uint64_t stamped = vrx_msg_find_attr_as_uint64(read(d), "lastLogon", 0);
	EXPECT_NE(stamped, UINT64_MAX);
	EXPECT_GT(stamped, now_nt() - kDay);
	// pwdLastSet read signed is 0 as well: a password that must change.
	ASSERT_EQ(dsdb_replace(vrx, msg(d, {{"userAccountControl", {"512"}}}), 0), VRX_SUCCESS);
	EXPECT_EQ(NT_STATUS_V(check(context(), ui)), NT_STATUS_V(NT_STATUS_PASSWORD_MUST_CHANGE));
}

// A read-only controller without the account's secret asks "dreplsrv" to
// replicate it and lets the next method try.
TEST_F(Auth4Sam, ReadOnlyControllerAsksForTheSecret)
{
	mkdir((dir + "/lock").c_str(), 0755);
	mkdir((dir + "/private").c_str(), 0700);
	EXPECT_TRUE(lp_set_cmdline("lock directory", (dir + "/lock").c_str()));
	EXPECT_TRUE(lp_set_cmdline("private dir", (dir + "/private").c_str()));
	kloop_loop_allow_nesting(ev);
	struct imessaging_context *client = imessaging_client_init(mem, nullptr, ev);
	struct imessaging_context *server =
	        imessaging_init(mem, nullptr, server_id{(uint64_t)getpid(), 88, NONCLUSTER_VNN, 0}, ev, true);
	ASSERT_NE(client, nullptr);
	ASSERT_NE(server, nullptr);
	static std::string asked;
	asked.clear();
	ASSERT_TRUE(NT_STATUS_IS_OK(irpc_add_name(server, "dreplsrv")));
	ASSERT_TRUE(NT_STATUS_IS_OK(irpc_register(
	        server, &ndr_table_irpc, NDR_DREPL_TRIGGER_REPL_SECRET,
	        [](struct irpc_message *, void *r) {
		        asked = static_cast<struct drepl_trigger_repl_secret *>(r)->in.user_dn;
		        return NT_STATUS_OK;
	        },
	        nullptr)));
	user("nosecret", 5000, {{"unicodePwd", {}}, {"dBCSPwd", {}}});
	ASSERT_TRUE(samdb_set_am_rodc(vrx, true));

	const char *names[] = {"sam_ignoredomain", nullptr};
	struct auth4_context *a = nullptr;
	ASSERT_TRUE(NT_STATUS_IS_OK(auth_context_create_methods(mem, names, ev, client, lp, vrx, &a)));
	struct auth_usersupplied_info ui = record("nosecret");
	ui.password_form = PASSWORD_FORM_PLAIN;
	ui.plaintext = const_cast<char *>("Password");
	ui.flags = USER_INFO_SAM_ONLY;
	EXPECT_EQ(NT_STATUS_V(check(a, ui)), NT_STATUS_V(NT_STATUS_NOT_IMPLEMENTED));
	for (int i = 0; i < 200 && asked.empty(); i++) {
		struct kloop_timer *t = kloop_add_timer(
		        ev, mem, kloop_timeval_current_ofs(0, 10000),
		        [](struct kloop_context *, struct kloop_timer *, struct timeval, void *) {}, nullptr);
		kloop_loop_once(ev);
		(void)t;
	}
	EXPECT_EQ(asked, std::string("CN=nosecret,CN=Users,") + auth4_test::kDomainDn);
	EXPECT_EQ(bad_count("nosecret"), 0);
}

TEST_F(Auth4Sam, NoSecretLeftInFreedMemory)
{
	if (!korvi::test::SecretScan::available()) {
		GTEST_SKIP() << "needs the sanitizer tree's allocator hooks";
	}
	struct samr_Password nt, lm;
	E_md4hash("Password", nt.hash);
	E_deshash("Password", lm.hash);
	korvi::test::SecretScan scan({std::string((const char *)nt.hash, 16), std::string((const char *)lm.hash, 16)});
	scan.start();
	EXPECT_TRUE(NT_STATUS_IS_OK(responses(kLmV2, kNtlmV2)));
	EXPECT_EQ(NT_STATUS_V(plain("User", "wrong")), NT_STATUS_V(NT_STATUS_WRONG_PASSWORD));
	EXPECT_TRUE(NT_STATUS_IS_OK(plain("User", "Password")));
	EXPECT_EQ(scan.hits(), 0);
	// The database's own record copies are counted apart (reported, not ours).
	RecordProperty("database_hits", scan.database_hits());
}

} // namespace
