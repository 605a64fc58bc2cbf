// A logon read two ways: by the waiting call and by the request on the
// loop. On a table of accounts both give the expected status and the same
// user information, groups, session key and writes.

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "auth4/auth4_internal.h"
#include "common/alloc_fail.h"
#include "auth4_sam/sam_fixture.h"

namespace {

using auth4_test::kDay;
using auth4_test::kDomainDn;
using auth4_test::kDomainSid;
using auth4_test::now_nt;

// Values a logon writes as of its own time: two logons agree on whether
// they changed, not on the value.
bool timed(const char *attr)
{
	for (const char *t : {"lastLogon", "lastLogonTimestamp", "badPasswordTime", "lockoutTime"}) {
		if (strcasecmp(t, attr) == 0) {
			return true;
		}
	}
	return false;
}

std::string hex(const uint8_t *p, size_t n)
{
	std::string s;
	char b[3];
	for (size_t i = 0; i < n; i++) {
		snprintf(b, sizeof b, "%02x", p[i]);
		s += b;
	}
	return s;
}

class Auth4LogonWays : public auth4_test::SamFixture {
protected:
	struct logon_case {
		const char *what;
		const char *account;   // the name the client gives
		const char *password;  // the one its response is made with
		NTSTATUS expected;
		std::function<void()> setup;
		bool mapped = true;
		const char *shows = nullptr; // a line the first way's result must hold
	};

	struct way {
		const char *name;
		bool waiting;
	};

	std::string sid_text(const std::string &rid) { return std::string(kDomainSid) + "-" + rid; }

	// Every entry under the domain, all attributes, by DN.
	std::vector<std::pair<std::string, struct vrx_message *>> snapshot(HPOOL_CTX *ctx)
	{
		static const char *const all[] = {"*", nullptr};
		struct vrx_result *res = nullptr;
		EXPECT_EQ(vrx_search(vrx, ctx, &res, dn(kDomainDn), VRX_SCOPE_SUBTREE, all, "(objectClass=*)"),
		          VRX_SUCCESS);
		std::vector<std::pair<std::string, struct vrx_message *>> out;
		for (unsigned i = 0; res != nullptr && i < res->count; i++) {
			out.emplace_back(vrx_dn_get_linearized(res->msgs[i]->dn), res->msgs[i]);
		}
		return out;
	}

	// What changed between two snapshots, timed values as "changed".
	static std::string changes(const std::vector<std::pair<std::string, struct vrx_message *>> &before,
	                           const std::vector<std::pair<std::string, struct vrx_message *>> &after)
	{
		std::ostringstream o;
		EXPECT_EQ(before.size(), after.size());
		for (size_t i = 0; i < before.size() && i < after.size(); i++) {
			const struct vrx_message *a = before[i].second, *b = after[i].second;
			for (unsigned k = 0; k < b->num_elements; k++) {
				const struct vrx_message_element *e = &b->elements[k];
				const struct vrx_val *old = vrx_msg_find_vrx_val(a, e->name);
				const struct vrx_val *now = e->num_values > 0 ? &e->values[0] : nullptr;
				bool same = old != nullptr && now != nullptr && old->length == now->length &&
				            memcmp(old->data, now->data, old->length) == 0;
				if (!same) {
					o << after[i].first << " " << e->name << "="
					  << (timed(e->name) ? std::string("changed")
					                     : std::string((const char *)now->data, now->length))
					  << "\n";
				}
			}
		}
		return o.str();
	}

	// Puts every entry back as it was.
	void restore(const std::vector<std::pair<std::string, struct vrx_message *>> &saved)
	{
		for (const auto &e : saved) {
			ASSERT_EQ(vrx_delete(vrx, e.second->dn), VRX_SUCCESS) << e.first;
			ASSERT_EQ(vrx_add(vrx, e.second), VRX_SUCCESS) << e.first;
		}
	}

	static std::string render(NTSTATUS st, const struct auth_user_info_dc *dc)
	{
		std::ostringstream o;
		o << nt_errstr(st) << "\n";
		if (!NT_STATUS_IS_OK(st)) {
			return o.str();
		}
		for (uint32_t i = 0; i < dc->num_sids; i++) {
			char b[192];
			dom_sid_string_buf(&dc->sids[i], b, sizeof b);
			o << "sid " << b << "\n";
		}
		const struct auth_user_info *in = dc->info;
		o << in->account_name << "|" << in->domain_name << "|" << in->full_name << "|" << in->logon_script << "|"
		  << in->profile_path << "|" << in->home_directory << "|" << in->home_drive << "|" << in->logon_server
		  << "\n"
		  << in->last_logon << " " << in->last_logoff << " " << in->acct_expiry << " " << in->last_password_change
		  << " " << in->allow_password_change << " " << in->force_password_change << " " << in->logon_count
		  << " " << in->bad_password_count << " " << in->acct_flags << " " << in->authenticated << "\n"
		  << "key " << hex(dc->user_session_key.data, dc->user_session_key.length) << " lm "
		  << hex(dc->lm_session_key.data, dc->lm_session_key.length) << "\n";
		return o.str();
	}

	// The logon of c one way: its result and the writes it made, after
	// which the database is as before.
	std::string logon(const logon_case &c, const way &w, const DATA_BLOB &response)
	{
		HPOOL_CTX *tmp = hpool_new(mem);
		auto before = snapshot(tmp);
		const char *names[] = {"sam_ignoredomain", nullptr};
		struct auth4_context *a = nullptr;
		EXPECT_TRUE(NT_STATUS_IS_OK(auth_context_create_methods(tmp, names, ev, nullptr, lp, vrx, &a)));
		auth_context_set_challenge(a, chal, "test");
		struct auth_usersupplied_info ui = {};
		ui.is_mapped = c.mapped;
		ui.client_account_name = c.account;
		ui.client_domain_name = "EXAMPLE";
		if (c.mapped) {
			ui.mapped_account_name = c.account;
			ui.mapped_domain_name = "EXAMPLE";
		}
		ui.password_form = PASSWORD_FORM_RESPONSE;
		ui.nt_response = response;
		struct auth_user_info_dc *dc = nullptr;
		NTSTATUS st;
		if (w.waiting) {
			st = auth_check_password(a, tmp, &ui, &dc);
		} else {
			struct kloop_req *req = auth_check_password_send(tmp, ev, a, &ui);
			EXPECT_NE(req, nullptr);
			EXPECT_TRUE(kloop_req_poll(req, ev));
			st = auth_check_password_recv(req, tmp, &dc);
		}
		std::string out = render(st, dc) + changes(before, snapshot(tmp));
		restore(before);
		hpool_free(tmp);
		return out;
	}

	DATA_BLOB response_of(const char *account, const char *password)
	{
		uint8_t nt[16];
		E_md4hash(password, nt);
		DATA_BLOB names = NTLMv2_generate_names_blob(mem, "CLIENT", "EXAMPLE");
		DATA_BLOB server_chal = data_blob_const(chal, 8);
		DATA_BLOB lm, ntr, k1, k2;
		EXPECT_TRUE(SMBNTLMv2encrypt_hash(mem, account, "EXAMPLE", nt, &server_chal, nullptr, &names, &lm, &ntr,
		                                  &k1, &k2));
		return ntr;
	}

	void group(const char *name, const char *rid, sam_test::attrs_t extra = {})
	{
		sam_test::attrs_t a = {{"objectClass", {"group"}},
		                       {"objectSid", {sid(sid_text(rid).c_str())}},
		                       {"groupType", {"-2147483646"}}};
		a.insert(a.end(), extra.begin(), extra.end());
		add(std::string("CN=") + name + ",CN=Users," + kDomainDn, a);
	}

	const uint8_t chal[8] = {1, 2, 3, 4, 5, 6, 7, 8};
};

TEST_F(Auth4LogonWays, EveryWayGivesTheSameLogon)
{
	const std::string users = std::string("CN=Users,") + kDomainDn;
	const std::string recent = std::to_string(now_nt() - 10 * 600000000ULL);
	auto ext_group = [&](const char *rid, const char *cn) {
		return ext(sid_text(rid).c_str(), std::string("CN=") + cn + "," + users);
	};
	const std::vector<logon_case> cases = {
	        {"a plain account", "alice", "Password", NT_STATUS_OK, [&] { user("alice", 1101); }},
	        {"a name of a domain the directory cannot map", "ALICE", "Password", NT_STATUS_NO_SUCH_USER,
	         [&] { user("alice", 1101); }, false},
	        {"a wrong password, counted", "alice", "Wrong", NT_STATUS_WRONG_PASSWORD, [&] { user("alice", 1101); },
	         true, "badPwdCount=1"},
	        {"no such account", "nobody", "Password", NT_STATUS_NO_SUCH_USER, [&] { user("alice", 1101); }},
	        {"disabled", "dis", "Password", NT_STATUS_ACCOUNT_DISABLED,
	         [&] { user("dis", 1102, {{"userAccountControl", {"514"}}}); }},
	        {"locked out", "lock", "Password", NT_STATUS_ACCOUNT_LOCKED_OUT,
	         [&] { user("lock", 1103, {{"msDS-User-Account-Control-Computed", {"16"}}, {"lockoutTime", {"5"}}}); }},
	        {"expired", "exp", "Password", NT_STATUS_ACCOUNT_EXPIRED,
	         [&] { user("exp", 1104, {{"accountExpires", {std::to_string(now_nt() - kDay)}}}); }},
	        {"a password that must change", "must", "Password", NT_STATUS_PASSWORD_MUST_CHANGE,
	         [&] { user("must", 1105, {{"pwdLastSet", {"0"}}}); }},
	        {"a name of filter and DN syntax", "o*d(d)\\n a,me=", "Password", NT_STATUS_OK,
	         [&] { user("odd", 1106, {{"sAMAccountName", {"o*d(d)\\n a,me="}}}); }},
	        {"two accounts of one name", "twin", "Password", NT_STATUS_INTERNAL_DB_CORRUPTION,
	         [&] {
		         user("twin", 1107);
		         user("twin2", 1108, {{"sAMAccountName", {"twin"}}});
	         }},
	        {"the primary group stored, with its own groups and the account's", "grp", "Password", NT_STATUS_OK,
	         [&] {
		         group("Nested", "1600");
		         group("Other", "1601");
		         group("Domain Users", "513", {{"memberOf", {ext_group("1600", "Nested")}}});
		         user("grp", 1109, {{"memberOf", {ext_group("1601", "Other")}}});
	         },
	         true, "-1600\n"},
	        {"the primary group known by a foreign principal", "fsp", "Password", NT_STATUS_OK,
	         [&] {
		         group("Far", "1602");
		         add("CN=" + sid_text("513") + ",CN=Users," + kDomainDn,
		             {{"objectClass", {"foreignSecurityPrincipal"}},
		              {"objectSid", {sid_text("513")}},
		              {"memberOf", {ext_group("1602", "Far")}}});
		         user("fsp", 1110);
	         },
	         true, "-1602\n"},
	        {"the previous password within its grace", "hist", "Prev1", NT_STATUS_OK,
	         [&] {
		         user("hist", 1111,
		              {{"ntPwdHistory", {hash_of("Now1") + hash_of("Prev1")}}, {"pwdLastSet", {recent}}}, "Now1");
	         },
	         true, "key "},
	        {"keys only Kerberos reads, profile values and a due stamp", "full", "Password", NT_STATUS_OK,
	         [&] {
		         user("full", 1112,
		              {{"supplementalCredentials", {"secret-blob"}},
		               {"servicePrincipalName", {"HOST/full"}},
		               {"userPrincipalName", {"full@example.com"}},
		               {"displayName", {"Full Name"}},
		               {"homeDirectory", {"\\\\srv\\full"}},
		               {"logonCount", {"7"}},
		               {"badPwdCount", {"2"}},
		               {"lastLogon", {"5"}},
		               {"lastLogonTimestamp", {std::to_string(now_nt() - 30 * kDay)}}});
	         },
	         true, "lastLogonTimestamp=changed"},
	};
	const way ways[] = {
	        {"waiting", true},
	        {"on the loop", false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		fresh_db(("case" + std::to_string(&c - &cases[0]) + ".kvf").c_str());
		domain_policy();
		c.setup();
		DATA_BLOB r = response_of(c.account, c.password);
		std::string first = logon(c, ways[0], r);
		EXPECT_EQ(first.substr(0, first.find('\n')), nt_errstr(c.expected));
		if (c.shows != nullptr) {
			EXPECT_NE(first.find(c.shows), std::string::npos) << first;
		}
		for (size_t i = 1; i < sizeof ways / sizeof ways[0]; i++) {
			EXPECT_EQ(logon(c, ways[i], r), first) << ways[i].name << " against " << ways[0].name;
		}
	}
}

} // namespace

namespace {

// The waiting check under allocation failures, with the groups walked and
// the accounting due: each run that fails for memory ends in an error and
// leaves nothing behind; none logs on with the wrong password, and the right
// one gets the whole token once memory suffices.
TEST_F(Auth4LogonWays, WaitingCheckUnderAllocationFailures)
{
	const std::string users = std::string("CN=Users,") + kDomainDn;
	group("Nested", "1600");
	group("Domain Users", "513", {{"memberOf", {ext(sid_text("1600").c_str(), "CN=Nested," + users)}}});
	user("alice", 1101, {{"lastLogonTimestamp", {std::to_string(now_nt() - 30 * kDay)}}});
	const char *names[] = {"sam_ignoredomain", nullptr};
	struct auth4_context *a = nullptr;
	ASSERT_TRUE(NT_STATUS_IS_OK(auth_context_create_methods(mem, names, ev, nullptr, lp, vrx, &a)));
	auth_context_set_challenge(a, chal, "test");
	for (const char *password : {"Password", "Wrong"}) {
		SCOPED_TRACE(password);
		const bool right = strcmp(password, "Password") == 0;
		struct auth_usersupplied_info ui = {};
		ui.is_mapped = true;
		ui.client_account_name = ui.mapped_account_name = "alice";
		ui.client_domain_name = ui.mapped_domain_name = "EXAMPLE";
		ui.password_form = PASSWORD_FORM_RESPONSE;
		ui.nt_response = response_of("alice", password);
		// The record cache drops what it cannot keep and reads the file
		// instead: a logon may succeed through such a failure, but only
		// with the whole token.
		korvi::test::alloc_fail_options opts;
		opts.success_after_failure_ok = true;
		size_t runs = korvi::test::run_alloc_failures(
		        [&](HPOOL_CTX *m) {
			struct auth_user_info_dc *info = nullptr;
			NTSTATUS st = auth_check_password(a, m, &ui, &info);
			if (NT_STATUS_IS_OK(st)) {
				EXPECT_TRUE(right);
				EXPECT_EQ(info != nullptr ? info->num_sids : 0u, 3u);
				return true;
			}
			EXPECT_EQ(info, nullptr);
			// The wrong password's own answer ends its runs.
			return !right && NT_STATUS_EQUAL(st, NT_STATUS_WRONG_PASSWORD);
		        },
		        nullptr, opts);
		EXPECT_GT(runs, 0u);
	}
}

} // namespace
