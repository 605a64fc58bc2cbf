// Our Kerberos mechanisms against the other GSS-API implementation on this
// machine (python3-gssapi): our initiators against its acceptor, its
// initiator against our acceptors, plain and DCE style; the plain contexts
// then carry a sealed message both ways.
#include <gtest/gtest.h>

#include <korvi/credentials.h>
#include <korvi/credentials_krb5.h>
#include <korvi/gensec.h>
#include <korvi/gse.h>
#include <korvi/hpool.h>
#include <korvi/param.h>
#include <korvi/status.h>

#include <string>

#include "auth/gensec_internal.h"
#include "auth/gss_peer.h"
#include "auth_krb5/kdc_peer.h"
#include "common/command.h"

namespace {

using korvi::test::gss_peer;

korvi::test::kdc_peer kdc;
korvi::test::temp_dir *cache_dir = nullptr;
const std::string kPeer = KORVI_SOURCE_DIR "/tests/auth_krb5/krb5_gss_peer.py";

struct GssInterop : ::testing::Test {
	static void SetUpTestSuite()
	{
		ASSERT_TRUE(korvi::auth::gensec_gssapi_linked());
		ASSERT_TRUE(kdc.start("--principal alice:pw1 --service cifs/srv.korvi.test"));
		setenv("KRB5_CONFIG", kdc.krb5_config.c_str(), 1);
		setenv("KRB5_KTNAME", ("FILE:" + kdc.keytab).c_str(), 1);
		cache_dir = new korvi::test::temp_dir("gss-interop");
		// The peer's acceptor keeps its replay cache there too.
		setenv("KRB5RCACHEDIR", cache_dir->path().c_str(), 1);
		ASSERT_TRUE(kdc.kinit_default_cache(cache_dir->path(), "alice@KORVI.TEST", "pw1"));
		EXPECT_TRUE(lp_set_cmdline("realm", "KORVI.TEST"));
		kdc.use_as_dedicated_keytab();
	}
	static void TearDownTestSuite()
	{
		unsetenv("KRB5CCNAME");
		unsetenv("KRB5_KTNAME");
		unsetenv("KRB5RCACHEDIR");
		kdc.stop();
		delete cache_dir;
		cache_dir = nullptr;
	}

	HPOOL_CTX *mem = nullptr;
	struct loadparm_context *lp = nullptr;
	struct gensec_settings *settings = nullptr;
	const struct gensec_security_ops *only_gse[2] = {&gensec_gse_krb5_security_ops, nullptr};

	void SetUp() override
	{
		mem = hpool_new(nullptr);
		lp = loadparm_init(mem);
		EXPECT_TRUE(lpcfg_set_cmdline(lp, "realm", "KORVI.TEST"));
		settings = lpcfg_gensec_settings(mem, lp);
		ASSERT_TRUE(NT_STATUS_IS_OK(gensec_init()));
	}
	void TearDown() override { hpool_free(mem); }

	// gse_krb5 takes the cache; gssapi_krb5 gets its tickets from a password.
	struct gensec_security *start(bool gse, bool server, uint32_t features)
	{
		struct gensec_settings *st = settings;
		if (gse) {
			st = lpcfg_gensec_settings(mem, lp);
			st->backends = only_gse;
		}
		struct gensec_security *g = nullptr;
		if (server) {
			EXPECT_TRUE(NT_STATUS_IS_OK(gensec_server_start(mem, st, nullptr, &g)));
		} else {
			EXPECT_TRUE(NT_STATUS_IS_OK(gensec_client_start(mem, &g, st)));
		}
		struct cli_credentials *c = cli_credentials_init(mem);
		cli_credentials_set_conf(c, lp);
		if (server) {
			std::string kt = "FILE:" + kdc.keytab;
			EXPECT_EQ(cli_credentials_set_keytab_name(c, lp, kt.c_str(), OBTAINED_SPECIFIED), 0);
		} else {
			cli_credentials_set_username(c, "alice", OBTAINED_SPECIFIED);
			cli_credentials_set_realm(c, "KORVI.TEST", OBTAINED_SPECIFIED);
			cli_credentials_set_password(c, "pw1", OBTAINED_SPECIFIED);
			gensec_set_target_hostname(g, "srv.korvi.test");
			gensec_set_target_service(g, "cifs");
		}
		gensec_set_credentials(g, c);
		gensec_want_feature(g, features);
		NTSTATUS s = gse ? gensec_start_mech_by_oid(g, GENSEC_OID_KERBEROS5)
		                 : gensec_start_mech_by_name(g, "gssapi_krb5");
		EXPECT_TRUE(NT_STATUS_IS_OK(s)) << nt_errstr(s);
		return g;
	}
};

TEST_F(GssInterop, OurInitiatorsAgainstTheirAcceptor)
{
	for (bool gse : {false, true}) {
		SCOPED_TRACE(gse ? "gse_krb5" : "gssapi_krb5");
		gss_peer peer(kPeer, {"accept", "{fd}"});
		struct gensec_security *c = start(gse, false, GENSEC_FEATURE_SEAL | GENSEC_FEATURE_SESSION_KEY);
		DATA_BLOB out;
		ASSERT_TRUE(NT_STATUS_EQUAL(gensec_update(c, mem, data_blob_null, &out),
		                            NT_STATUS_MORE_PROCESSING_REQUIRED));
		ASSERT_TRUE(peer.send(out.data, out.length));
		auto rep = peer.recv();
		ASSERT_NE(gss_peer::text(rep).rfind("FAIL", 0), 0u) << gss_peer::text(rep);
		NTSTATUS st = gensec_update(c, mem, data_blob_const(rep.data(), rep.size()), &out);
		ASSERT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);
		ASSERT_EQ(gss_peer::text(peer.recv()), "DONE");
		EXPECT_TRUE(gensec_have_feature(c, GENSEC_FEATURE_SEAL));
		korvi::test::expect_sealed_echo(c, mem, peer, "sealed to the other library");
	}
}

TEST_F(GssInterop, TheirInitiatorAgainstOurAcceptors)
{
	for (bool gse : {false, true}) {
		for (bool dce : {false, true}) {
			SCOPED_TRACE(std::string(gse ? "gse_krb5" : "gssapi_krb5") + (dce ? ", DCE style" : ""));
			gss_peer peer(kPeer, {"initiate", "{fd}", "cifs@srv.korvi.test", dce ? "1" : "0"});
			uint32_t want = GENSEC_FEATURE_SEAL | (dce ? GENSEC_FEATURE_DCE_STYLE : 0);
			struct gensec_security *s = start(gse, true, want);
			bool done = false;
			for (int round = 0; round < 6; round++) {
				auto tok = peer.recv();
				std::string text = gss_peer::text(tok);
				ASSERT_NE(text.rfind("FAIL", 0), 0u) << text;
				if (text == "DONE") {
					break;
				}
				if (done) {
					continue; // the initiator's empty closing token
				}
				DATA_BLOB out;
				NTSTATUS st = gensec_update(s, mem, data_blob_const(tok.data(), tok.size()), &out);
				if (NT_STATUS_IS_OK(st)) {
					done = true;
					if (out.length > 0) {
						ASSERT_TRUE(peer.send(out.data, out.length));
					}
				} else {
					ASSERT_TRUE(NT_STATUS_EQUAL(st, NT_STATUS_MORE_PROCESSING_REQUIRED))
					        << nt_errstr(st);
					ASSERT_TRUE(peer.send(out.data, out.length));
				}
			}
			ASSERT_TRUE(done);
			EXPECT_EQ(gensec_have_feature(s, GENSEC_FEATURE_DCE_STYLE), dce);
			// A DCE-style context protects RPC PDUs through the IOV forms; the
			// plain message tokens are checked on the plain exchange.
			if (!dce) {
				korvi::test::expect_sealed_echo(s, mem, peer, "sealed from the other library");
			}
		}
	}
}

} // namespace
