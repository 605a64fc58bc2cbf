// Name mapping without a SAM database and the password-form conversions.

#include <gtest/gtest.h>

#include <korvi/auth4.h>
#include <korvi/kloop.h>
#include <korvi/ntlm.h>
#include <korvi/param.h>
#include <korvi/status.h>

#include <cstring>
#include <string>

#include "auth4_context/secret_scan.h"
#include "common/alloc_fail.h"

namespace {

struct env {
	HPOOL_CTX *mem = hpool_init("auth4 map test");
	struct loadparm_context *lp = loadparm_init(mem);
	struct kloop_context *ev = korvi_kloop_context_init(mem);
	struct auth4_context *ctx = nullptr;
	env()
	{
		EXPECT_TRUE(lpcfg_set_cmdline(lp, "netbios name", "SERVER"));
		EXPECT_TRUE(lpcfg_set_cmdline(lp, "workgroup", "WG"));
		const char *none[] = {nullptr};
		auth_context_create_methods(mem, none, ev, nullptr, lp, nullptr, &ctx);
		const uint8_t chal[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
		auth_context_set_challenge(ctx, chal, "test");
	}
	~env() { hpool_free(mem); }
};

struct auth_usersupplied_info plain(const char *user, const char *domain, const char *pw)
{
	struct auth_usersupplied_info ui = {};
	ui.client_account_name = user;
	ui.client_domain_name = domain;
	ui.password_form = PASSWORD_FORM_PLAIN;
	ui.plaintext = const_cast<char *>(pw);
	return ui;
}

TEST(Auth4Map, WithoutSamDatabase)
{
	struct {
		const char *account, *domain, *want_account, *want_domain;
	} rows[] = {
	        {"jdoe@EXAMPLE.COM", "", "jdoe", "EXAMPLE.COM"},
	        {"jdoe@EXAMPLE.COM", "DOM", "jdoe@EXAMPLE.COM", "DOM"},
	        {"jdoe", "", "jdoe", "DEFAULT"},
	        {"jdoe", nullptr, "jdoe", "DEFAULT"},
	        {"a@b@c", "", "a", "b@c"},
	};
	for (const auto &r : rows) {
		env e;
		struct auth_usersupplied_info ui = plain(r.account, r.domain, "pw");
		struct auth_usersupplied_info *m = nullptr;
		ASSERT_TRUE(NT_STATUS_IS_OK(map_user_info(nullptr, e.mem, "DEFAULT", &ui, &m))) << r.account;
		EXPECT_STREQ(m->mapped_account_name, r.want_account);
		EXPECT_STREQ(m->mapped_domain_name, r.want_domain);
		EXPECT_TRUE(m->is_mapped);
		EXPECT_EQ(m->plaintext, ui.plaintext);
		EXPECT_FALSE(ui.is_mapped);
		EXPECT_EQ(ui.mapped_account_name, nullptr);
	}
	env e;
	struct auth_usersupplied_info ui = plain("jdoe@R", "", "pw");
	korvi::test::run_alloc_failures([&](HPOOL_CTX *mem) {
		struct auth_usersupplied_info *m = nullptr;
		NTSTATUS st = map_user_info(nullptr, mem, "D", &ui, &m);
		EXPECT_TRUE(NT_STATUS_IS_OK(st) || NT_STATUS_EQUAL(st, NT_STATUS_NO_MEMORY));
		return NT_STATUS_IS_OK(st);
	});
}

TEST(Auth4Map, PlainToHash)
{
	env e;
	struct auth_usersupplied_info ui = plain("u", "d", "Password");
	const struct auth_usersupplied_info *out = nullptr;
	ASSERT_TRUE(NT_STATUS_IS_OK(encrypt_user_info(e.mem, e.ctx, PASSWORD_FORM_HASH, &ui, &out)));
	ASSERT_NE(out, &ui);
	EXPECT_EQ(out->password_form, PASSWORD_FORM_HASH);
	EXPECT_TRUE(out->is_mapped);
	uint8_t nt[16], lm[16];
	E_md4hash("Password", nt);
	E_deshash("Password", lm);
	ASSERT_NE(out->nt_hash, nullptr);
	ASSERT_NE(out->lm_hash, nullptr);
	EXPECT_EQ(memcmp(out->nt_hash->hash, nt, 16), 0);
	EXPECT_EQ(memcmp(out->lm_hash->hash, lm, 16), 0);
	EXPECT_EQ(ui.password_form, PASSWORD_FORM_PLAIN);

	// Already in the target form: the very same record.
	const struct auth_usersupplied_info *same = nullptr;
	ASSERT_TRUE(NT_STATUS_IS_OK(encrypt_user_info(e.mem, e.ctx, PASSWORD_FORM_HASH, out, &same)));
	EXPECT_EQ(same, out);

	// Too long for an LM hash: only the NT hash.
	struct auth_usersupplied_info longer = plain("u", "d", "a-password-of-twenty-chars");
	ASSERT_TRUE(NT_STATUS_IS_OK(encrypt_user_info(e.mem, e.ctx, PASSWORD_FORM_HASH, &longer, &out)));
	EXPECT_EQ(out->lm_hash, nullptr);
	ASSERT_NE(out->nt_hash, nullptr);

	// Conversions that cannot be made.
	struct auth_usersupplied_info resp = {};
	resp.password_form = PASSWORD_FORM_RESPONSE;
	EXPECT_EQ(NT_STATUS_V(encrypt_user_info(e.mem, e.ctx, PASSWORD_FORM_HASH, &resp, &out)),
	          NT_STATUS_V(NT_STATUS_INVALID_PARAMETER));
	EXPECT_EQ(NT_STATUS_V(encrypt_user_info(e.mem, e.ctx, PASSWORD_FORM_PLAIN, &ui, &out)),
	          NT_STATUS_V(NT_STATUS_INVALID_PARAMETER));
	struct auth_usersupplied_info odd = {};
	odd.password_form = (enum auth_password_form)7;
	EXPECT_EQ(NT_STATUS_V(encrypt_user_info(e.mem, e.ctx, PASSWORD_FORM_RESPONSE, &odd, &out)),
	          NT_STATUS_V(NT_STATUS_INVALID_PARAMETER));
}

// The responses made from a password are the ones the server-side check
// accepts for that password and the context's challenge.
TEST(Auth4Map, PlainToResponse)
{
	struct {
		bool ntlmv2, lanman;
		size_t lm_len;
		bool same_buffer;
	} rows[] = {
	        {false, false, 24, true},
	        {false, true, 24, false},
	        {true, false, 24, false},
	};
	for (const auto &r : rows) {
		env e;
		EXPECT_TRUE(lpcfg_set_cmdline(e.lp, "client NTLMv2 auth", r.ntlmv2 ? "yes" : "no"));
		EXPECT_TRUE(lpcfg_set_cmdline(e.lp, "client lanman auth", r.lanman ? "yes" : "no"));
		struct auth_usersupplied_info ui = plain("User", "Domain", "Password");
		const struct auth_usersupplied_info *out = nullptr;
		ASSERT_TRUE(NT_STATUS_IS_OK(encrypt_user_info(e.mem, e.ctx, PASSWORD_FORM_RESPONSE, &ui, &out)));
		EXPECT_EQ(out->password_form, PASSWORD_FORM_RESPONSE);
		EXPECT_EQ(out->lm_response.length, r.lm_len);
		EXPECT_EQ(out->lm_response.data == out->nt_response.data, r.same_buffer);
		if (!r.ntlmv2) {
			EXPECT_EQ(out->nt_response.length, 24u);
		} else {
			EXPECT_GT(out->nt_response.length, 24u);
		}
		struct samr_Password nt, lm;
		E_md4hash("Password", nt.hash);
		E_deshash("Password", lm.hash);
		DATA_BLOB chal = e.ctx->challenge;
		DATA_BLOB k1 = data_blob_null, k2 = data_blob_null;
		EXPECT_TRUE(NT_STATUS_IS_OK(ntlm_password_check(e.mem, true, true, 0, &chal, &out->lm_response,
		                                                &out->nt_response, "User", "User", "Domain", &lm, &nt,
		                                                &k1, &k2)));
		struct samr_Password wrong;
		E_md4hash("password", wrong.hash);
		EXPECT_FALSE(NT_STATUS_IS_OK(ntlm_password_check(e.mem, false, true, 0, &chal, &out->lm_response,
		                                                 &out->nt_response, "User", "User", "Domain", nullptr,
		                                                 &wrong, &k1, &k2)));
	}
}

TEST(Auth4Map, ConversionLeavesNoSecretInFreedMemory)
{
	if (!korvi::test::SecretScan::available()) {
		GTEST_SKIP() << "needs the sanitizer tree's allocator hooks";
	}
	uint8_t nt[16], lm[16];
	E_md4hash("Secret-Pw1", nt);
	E_deshash("Secret-Pw1", lm);
	env e;
	EXPECT_TRUE(lpcfg_set_cmdline(e.lp, "client NTLMv2 auth", "yes"));
	korvi::test::SecretScan scan({std::string((const char *)nt, 16), std::string((const char *)lm, 16)});
	scan.start();
	for (auto form : {PASSWORD_FORM_HASH, PASSWORD_FORM_RESPONSE}) {
		HPOOL_CTX *mem = hpool_new(e.mem);
		struct auth_usersupplied_info ui = plain("u", "d", "Secret-Pw1");
		const struct auth_usersupplied_info *out = nullptr;
		ASSERT_TRUE(NT_STATUS_IS_OK(encrypt_user_info(mem, e.ctx, form, &ui, &out)));
		hpool_free(mem);
	}
	EXPECT_EQ(scan.hits(), 0);
	// The scan sees a hash freed without wiping.
	DATA_BLOB leak = data_blob_hpool_named(e.mem, nt, 16, "leak");
	data_blob_free(&leak);
	EXPECT_EQ(scan.hits(), 1);
}

TEST(Auth4Map, ConversionUnderAllocationFailures)
{
	env e;
	EXPECT_TRUE(lpcfg_set_cmdline(e.lp, "client NTLMv2 auth", "yes"));
	struct auth_usersupplied_info ui = plain("u", "d", "Password");
	// A password whose LM hash cannot be made (no memory to convert it)
	// goes on with the NT hash alone.
	korvi::test::alloc_fail_options opts;
	opts.success_after_failure_ok = true;
	for (auto form : {PASSWORD_FORM_HASH, PASSWORD_FORM_RESPONSE}) {
		korvi::test::run_alloc_failures(
		        [&](HPOOL_CTX *mem) {
			        const struct auth_usersupplied_info *out = nullptr;
			        NTSTATUS st = encrypt_user_info(mem, e.ctx, form, &ui, &out);
			        EXPECT_TRUE(NT_STATUS_IS_OK(st) || NT_STATUS_EQUAL(st, NT_STATUS_NO_MEMORY))
			                << nt_errstr(st);
			        return NT_STATUS_IS_OK(st);
		        },
		        nullptr, opts);
	}
}

} // namespace
