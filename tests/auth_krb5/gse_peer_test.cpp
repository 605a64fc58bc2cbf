// The SMB client's Kerberos mechanism against a real realm: tickets from
// the default credential cache, acceptance with the machine account's
// dedicated keytab, the requested flags and the refusals.
#include <gtest/gtest.h>

#include <korvi/credentials.h>
#include <korvi/credentials_krb5.h>
#include <korvi/kloop.h>
#include <korvi/gen/ndr_auth.h>
#include <korvi/gensec.h>
#include <korvi/gse.h>
#include <korvi/hpool.h>
#include <korvi/param.h>
#include <korvi/status.h>

#include <cstring>
#include <string>

#include "auth/gensec_internal.h"
#include "auth/krb5/gse_internal.h"
#include "auth_krb5/kdc_peer.h"
#include "common/command.h"
#include "common/temp_dir.h"

namespace {

korvi::test::kdc_peer kdc;
korvi::test::temp_dir *cache_dir = nullptr;

struct Gse : ::testing::Test {
	static void SetUpTestSuite()
	{
		ASSERT_TRUE(kdc.start("--principal alice:pw1 --service cifs/srv.korvi.test"));
		setenv("KRB5_CONFIG", kdc.krb5_config.c_str(), 1);
		cache_dir = new korvi::test::temp_dir("gse");
		ASSERT_TRUE(kdc.kinit_default_cache(cache_dir->path(), "alice@KORVI.TEST", "pw1"));
		EXPECT_TRUE(lp_set_cmdline("realm", "KORVI.TEST"));
		kdc.use_as_dedicated_keytab();
	}
	static void TearDownTestSuite()
	{
		unsetenv("KRB5CCNAME");
		kdc.stop();
		delete cache_dir;
		cache_dir = nullptr;
	}

	HPOOL_CTX *mem = nullptr;
	struct gensec_settings *settings = nullptr;
	struct auth4_context *auth = nullptr;
	const struct gensec_security_ops *only_gse[2] = {&gensec_gse_krb5_security_ops, nullptr};

	void SetUp() override
	{
		mem = hpool_new(nullptr);
		settings = lpcfg_gensec_settings(mem, loadparm_init(mem));
		settings->backends = only_gse;
		auth = hpool_zero(mem, struct auth4_context);
		auth->session_info_pac_fn = [](struct auth4_context *, HPOOL_CTX *m, void *, const DATA_BLOB *,
		                               const char *principal, const struct tsocket_address *, uint32_t,
		                               struct auth_session_info **out) {
			if (strcmp(principal, "alice@KORVI.TEST") != 0) {
				return NT_STATUS_ACCESS_DENIED;
			}
			*out = hpool_zero(m, struct auth_session_info);
			return *out != nullptr ? NT_STATUS_OK : NT_STATUS_NO_MEMORY;
		};
	}
	void TearDown() override { hpool_free(mem); }

	struct gensec_security *client(uint32_t features)
	{
		struct gensec_security *g = nullptr;
		EXPECT_TRUE(NT_STATUS_IS_OK(gensec_client_start(mem, &g, settings)));
		gensec_set_target_hostname(g, "srv.korvi.test");
		gensec_set_target_service(g, "cifs");
		gensec_want_feature(g, features);
		NTSTATUS st = gensec_start_mech_by_oid(g, GENSEC_OID_KERBEROS5);
		EXPECT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);
		return g;
	}

	struct gensec_security *server(uint32_t features)
	{
		struct gensec_security *g = nullptr;
		EXPECT_TRUE(NT_STATUS_IS_OK(gensec_server_start(mem, settings, auth, &g)));
		gensec_want_feature(g, features);
		NTSTATUS st = gensec_start_mech_by_oid(g, GENSEC_OID_KERBEROS5);
		EXPECT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);
		return g;
	}
};

TEST_F(Gse, ClientAndServerThroughTheCacheAndTheKeytab)
{
	uint32_t want = GENSEC_FEATURE_SESSION_KEY | GENSEC_FEATURE_SEAL;
	struct gensec_security *c = client(want);
	struct gensec_security *s = server(want);
	DATA_BLOB ap_req, ap_rep, none;
	ASSERT_TRUE(
	        NT_STATUS_EQUAL(gensec_update(c, mem, data_blob_null, &ap_req), NT_STATUS_MORE_PROCESSING_REQUIRED));
	ASSERT_TRUE(NT_STATUS_IS_OK(gensec_update(s, mem, ap_req, &ap_rep)));
	ASSERT_TRUE(NT_STATUS_IS_OK(gensec_update(c, mem, ap_rep, &none)));
	EXPECT_TRUE(gensec_have_feature(c, GENSEC_FEATURE_SEAL));
	EXPECT_TRUE(gensec_have_feature(s, GENSEC_FEATURE_SESSION_KEY));
	EXPECT_EQ(gensec_max_wrapped_size(c), 65535u);

	DATA_BLOB ck, sk;
	ASSERT_TRUE(NT_STATUS_IS_OK(gensec_session_key(c, mem, &ck)));
	ASSERT_TRUE(NT_STATUS_IS_OK(gensec_session_key(s, mem, &sk)));
	ASSERT_EQ(ck.length, sk.length);
	EXPECT_EQ(memcmp(ck.data, sk.data, ck.length), 0);

	const char msg[] = "over the pipe";
	DATA_BLOB in = data_blob_const(msg, sizeof(msg)), wrapped, back;
	ASSERT_TRUE(NT_STATUS_IS_OK(gensec_wrap(s, mem, &in, &wrapped)));
	ASSERT_TRUE(NT_STATUS_IS_OK(gensec_unwrap(c, mem, &wrapped, &back)));
	EXPECT_EQ(back.length, sizeof(msg));
	EXPECT_TRUE(NT_STATUS_EQUAL(gensec_unwrap(c, mem, &wrapped, &back), NT_STATUS_ACCESS_DENIED));

	struct auth_session_info *info = nullptr;
	ASSERT_TRUE(NT_STATUS_IS_OK(gensec_session_info(s, mem, &info)));
	EXPECT_EQ(info->session_key.length, sk.length);
}

TEST_F(Gse, RequestedFlagsFollowTheFeatures)
{
	struct {
		uint32_t features;
		OM_uint32 integ_conf;
	} cases[] = {
	        {0, 0},
	        {GENSEC_FEATURE_SESSION_KEY, GSS_C_INTEG_FLAG},
	        {GENSEC_FEATURE_SIGN, GSS_C_INTEG_FLAG},
	        {GENSEC_FEATURE_SEAL, GSS_C_INTEG_FLAG | GSS_C_CONF_FLAG},
	};
	for (const auto &tc : cases) {
		struct gensec_security *c = client(tc.features);
		auto *gse = static_cast<gse_context *>(c->private_data);
		ASSERT_NE(gse, nullptr);
		EXPECT_EQ(gse->requested_flags & (GSS_C_INTEG_FLAG | GSS_C_CONF_FLAG), tc.integ_conf) << tc.features;
		EXPECT_EQ(gse->requested_flags & 0x800E, 0x800Eu);
	}
	// The server side asks for integrity only when signing is wanted.
	struct gensec_security *s = server(GENSEC_FEATURE_SESSION_KEY);
	EXPECT_EQ(static_cast<gse_context *>(s->private_data)->requested_flags & GSS_C_INTEG_FLAG, 0u);
}

TEST_F(Gse, Refusals)
{
	gse_context *gse = nullptr;
	EXPECT_TRUE(NT_STATUS_EQUAL(
	        gse_init_client(mem, false, false, nullptr, "srv.korvi.test", nullptr, nullptr, nullptr, 0, &gse),
	        NT_STATUS_INVALID_PARAMETER));
	EXPECT_EQ(gse, nullptr);

	for (const char *host : {"10.1.2.3", "fe80::1", "localhost"}) {
		struct gensec_security *g = nullptr;
		ASSERT_TRUE(NT_STATUS_IS_OK(gensec_client_start(mem, &g, settings)));
		gensec_set_target_hostname(g, host);
		gensec_set_target_service(g, "cifs");
		EXPECT_TRUE(
		        NT_STATUS_EQUAL(gensec_start_mech_by_oid(g, GENSEC_OID_KERBEROS5), NT_STATUS_INVALID_PARAMETER))
		        << host;
	}

	// A token that is not an AP-REQ: no error token, a failed logon.
	struct gensec_security *s = server(0);
	const uint8_t junk[] = {0x60, 0x03, 0x06, 0x01, 0x00};
	DATA_BLOB out;
	NTSTATUS st = gensec_update(s, mem, data_blob_const(junk, sizeof(junk)), &out);
	EXPECT_TRUE(NT_STATUS_EQUAL(st, NT_STATUS_LOGON_FAILURE) ||
	            (NT_STATUS_EQUAL(st, NT_STATUS_MORE_PROCESSING_REQUIRED) && out.length > 0))
	        << nt_errstr(st);

	// Without tickets in the cache the client cannot start.
	std::string saved = getenv("KRB5CCNAME");
	std::string empty = "FILE:" + cache_dir->path() + "/none";
	setenv("KRB5CCNAME", empty.c_str(), 1);
	struct gensec_security *g = nullptr;
	ASSERT_TRUE(NT_STATUS_IS_OK(gensec_client_start(mem, &g, settings)));
	gensec_set_target_hostname(g, "srv.korvi.test");
	gensec_set_target_service(g, "cifs");
	EXPECT_TRUE(NT_STATUS_EQUAL(gensec_start_mech_by_oid(g, GENSEC_OID_KERBEROS5), NT_STATUS_INTERNAL_ERROR));
	setenv("KRB5CCNAME", saved.c_str(), 1);
}

// Credentials that hold tickets of their own (a password kinit into their
// private cache) are used from that cache, whatever the default cache holds.
TEST_F(Gse, TicketsFromTheCredentialsOwnCache)
{
	std::string saved = getenv("KRB5CCNAME");
	std::string empty = "FILE:" + cache_dir->path() + "/empty";
	setenv("KRB5CCNAME", empty.c_str(), 1);
	struct loadparm_context *lp = loadparm_init(mem);
	EXPECT_TRUE(lpcfg_set_cmdline(lp, "realm", "KORVI.TEST"));
	struct cli_credentials *creds = cli_credentials_init(mem);
	cli_credentials_set_conf(creds, lp);
	cli_credentials_set_username(creds, "alice", OBTAINED_SPECIFIED);
	cli_credentials_set_realm(creds, "KORVI.TEST", OBTAINED_SPECIFIED);
	cli_credentials_set_password(creds, "pw1", OBTAINED_SPECIFIED);
	struct kloop_context *ev = korvi_kloop_context_init(mem);
	struct ccache_container *ccc = nullptr;
	const char *err = nullptr;
	ASSERT_EQ(cli_credentials_get_ccache(creds, ev, lp, &ccc, &err), 0) << err;

	struct gensec_security *c = nullptr;
	ASSERT_TRUE(NT_STATUS_IS_OK(gensec_client_start(mem, &c, settings)));
	gensec_set_credentials(c, creds);
	gensec_set_target_hostname(c, "srv.korvi.test");
	gensec_set_target_service(c, "cifs");
	NTSTATUS st = gensec_start_mech_by_oid(c, GENSEC_OID_KERBEROS5);
	setenv("KRB5CCNAME", saved.c_str(), 1);
	ASSERT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);
	struct gensec_security *s = server(0);
	DATA_BLOB ap_req, ap_rep, none;
	ASSERT_TRUE(
	        NT_STATUS_EQUAL(gensec_update(c, mem, data_blob_null, &ap_req), NT_STATUS_MORE_PROCESSING_REQUIRED));
	ASSERT_TRUE(NT_STATUS_IS_OK(gensec_update(s, mem, ap_req, &ap_rep)));
	EXPECT_TRUE(NT_STATUS_IS_OK(gensec_update(c, mem, ap_rep, &none)));
}

} // namespace
