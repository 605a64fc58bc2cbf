// A password credential against a KDC whose clock is an hour ahead of ours:
// the offset the initial ticket request learns must hold for the service
// ticket requests that follow, so that Kerberos (and not NTLMSSP) is used.
#include <gtest/gtest.h>

#include <korvi/credentials.h>
#include <korvi/credentials_krb5.h>
#include <korvi/gensec.h>
#include <korvi/gse.h>
#include <korvi/hpool.h>
#include <korvi/kerberos_kx3.h>
#include <korvi/kloop.h>
#include <korvi/param.h>
#include <korvi/spnego.h>
#include <korvi/status.h>

#include <cstring>
#include <string>

#include "auth_krb5/kdc_peer.h"

namespace {

korvi::test::kdc_peer kdc;

struct ClockSkew : ::testing::Test {
	static void SetUpTestSuite()
	{
		ASSERT_TRUE(kdc.start("--principal alice:pw1 --service cifs/srv.korvi.test --service host/srv.korvi.test",
		                      "+1h"));
		setenv("KRB5_CONFIG", kdc.krb5_config.c_str(), 1);
	}
	static void TearDownTestSuite() { kdc.stop(); }

	HPOOL_CTX *mem = nullptr;
	struct loadparm_context *lp = nullptr;
	struct gensec_settings *settings = nullptr;
	struct kloop_context *ev = nullptr;

	void SetUp() override
	{
		mem = hpool_new(nullptr);
		lp = loadparm_init(mem);
		EXPECT_TRUE(lpcfg_set_cmdline(lp, "realm", "KORVI.TEST"));
		settings = lpcfg_gensec_settings(mem, lp);
		ev = korvi_kloop_context_init(mem);
		ASSERT_TRUE(NT_STATUS_IS_OK(gensec_init()));
	}
	void TearDown() override { hpool_free(mem); }

	struct cli_credentials *password_cred()
	{
		struct cli_credentials *c = cli_credentials_init(mem);
		cli_credentials_set_conf(c, lp);
		cli_credentials_set_username(c, "alice", OBTAINED_SPECIFIED);
		cli_credentials_set_realm(c, "KORVI.TEST", OBTAINED_SPECIFIED);
		cli_credentials_set_password(c, "pw1", OBTAINED_SPECIFIED);
		return c;
	}

	// The first token of a client context for service/srv.korvi.test;
	// "gse_krb5" is the SMB client's mechanism, outside the registry.
	NTSTATUS first_token(struct cli_credentials *c, const char *mech, const char *service, DATA_BLOB *out)
	{
		struct gensec_security *g = nullptr;
		NTSTATUS st = gensec_client_start(mem, &g, settings);
		if (!NT_STATUS_IS_OK(st)) {
			return st;
		}
		gensec_set_credentials(g, c);
		gensec_set_target_hostname(g, "srv.korvi.test");
		gensec_set_target_service(g, service);
		st = strcmp(mech, "gse_krb5") == 0 ? gensec_start_mech_by_ops(g, &gensec_gse_krb5_security_ops)
		                                   : gensec_start_mech_by_name(g, mech);
		if (!NT_STATUS_IS_OK(st)) {
			return st;
		}
		return gensec_update(g, mem, data_blob_null, out);
	}
};

TEST_F(ClockSkew, PasswordCredentialGetsServiceTickets)
{
	// One credential, several contexts: each needs its own service ticket
	// from the KDC, each after the initial ticket was obtained.
	struct cli_credentials *c = password_cred();
	struct {
		const char *mech, *service;
	} cases[] = {{"gssapi_krb5", "cifs"}, {"gssapi_krb5", "host"}, {"gse_krb5", "host"}, {"spnego", "cifs"}};
	for (const auto &tc : cases) {
		DATA_BLOB out = data_blob_null;
		NTSTATUS st = first_token(c, tc.mech, tc.service, &out);
		ASSERT_TRUE(NT_STATUS_EQUAL(st, NT_STATUS_MORE_PROCESSING_REQUIRED))
		        << tc.mech << " " << tc.service << ": " << nt_errstr(st);
		ASSERT_GT(out.length, 0u);
		if (strcmp(tc.mech, "spnego") != 0) {
			continue;
		}
		// SPNEGO offers Kerberos first with its optimistic token, not an
		// NTLMSSP fallback.
		struct spnego_data tok = {};
		ASSERT_GT(spnego_read_data(mem, out, &tok), 0);
		ASSERT_EQ(tok.type, SPNEGO_NEG_TOKEN_INIT);
		ASSERT_NE(tok.negTokenInit.mechTypes, nullptr);
		ASSERT_NE(tok.negTokenInit.mechTypes[0], nullptr);
		const char *first = tok.negTokenInit.mechTypes[0];
		EXPECT_TRUE(strcmp(first, GENSEC_OID_KERBEROS5) == 0 || strcmp(first, GENSEC_OID_KERBEROS5_OLD) == 0)
		        << first;
		const DATA_BLOB &mt = tok.negTokenInit.mechToken;
		ASSERT_GT(mt.length, 8u);
		EXPECT_NE(memcmp(mt.data, "NTLMSSP", 7), 0);
		spnego_free_data(&tok);
	}
}

TEST_F(ClockSkew, CacheOfTheDirectoryKinitKeepsTheOffset)
{
	// The directory code's kinit fills a named cache in a context of its
	// own; a credential that then uses the cache needs the offset with it.
	const char *name = "MEMORY:korvi-clock-skew";
	ASSERT_EQ(kerberos_kinit_password("alice@KORVI.TEST", "pw1", 0, name), 0);
	struct cli_credentials *c = cli_credentials_init(mem);
	cli_credentials_set_conf(c, lp);
	const char *err = nullptr;
	ASSERT_EQ(cli_credentials_set_ccache(c, lp, name, OBTAINED_SPECIFIED, &err), 0) << (err ? err : "");
	DATA_BLOB out = data_blob_null;
	NTSTATUS st = first_token(c, "gssapi_krb5", "cifs", &out);
	EXPECT_TRUE(NT_STATUS_EQUAL(st, NT_STATUS_MORE_PROCESSING_REQUIRED)) << nt_errstr(st);
	ads_kdestroy(name);
}

} // namespace
