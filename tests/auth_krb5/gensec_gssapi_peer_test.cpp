// The Kerberos mechanisms of the generic security layer against a real
// realm: our client and our server through the GSS library, raw and with
// the SASL security-layer negotiation, and the refusals before any ticket.
#include <gtest/gtest.h>

#include <korvi/credentials.h>
#include <korvi/credentials_krb5.h>
#include <korvi/gen/ndr_auth.h>
#include <korvi/gensec.h>
#include <korvi/hpool.h>
#include <korvi/kloop.h>
#include <korvi/param.h>
#include <korvi/status.h>

#include <cstring>
#include <string>

#include "auth/gensec_internal.h"
#include "auth_krb5/kdc_peer.h"
#include "common/alloc_fail.h"
#include "common/log_capture.h"

namespace {

korvi::test::kdc_peer kdc;

struct GensecGssapi : ::testing::Test {
	static void SetUpTestSuite()
	{
		ASSERT_TRUE(korvi::auth::gensec_gssapi_linked());
		ASSERT_TRUE(kdc.start("--principal alice:pw1 --service cifs/srv.korvi.test"));
		setenv("KRB5_CONFIG", kdc.krb5_config.c_str(), 1);
	}
	static void TearDownTestSuite() { kdc.stop(); }

	HPOOL_CTX *mem = nullptr;
	struct loadparm_context *lp = nullptr;
	struct gensec_settings *settings = nullptr;
	struct kloop_context *ev = nullptr;
	struct auth4_context *auth = nullptr;
	std::string seen_principal;
	bool seen_pac = false;

	void SetUp() override
	{
		mem = hpool_new(nullptr);
		lp = loadparm_init(mem);
		EXPECT_TRUE(lpcfg_set_cmdline(lp, "realm", "KORVI.TEST"));
		settings = lpcfg_gensec_settings(mem, lp);
		ev = korvi_kloop_context_init(mem);
		ASSERT_TRUE(NT_STATUS_IS_OK(gensec_init()));
		auth = hpool_zero(mem, struct auth4_context);
		auth->private_data = this;
		auth->session_info_pac_fn = [](struct auth4_context *a, HPOOL_CTX *m, void *, const DATA_BLOB *pac,
		                               const char *principal, const struct tsocket_address *, uint32_t,
		                               struct auth_session_info **out) {
			auto *self = static_cast<GensecGssapi *>(a->private_data);
			self->seen_principal = principal;
			self->seen_pac = pac != nullptr && pac->length > 0;
			*out = hpool_zero(m, struct auth_session_info);
			return *out != nullptr ? NT_STATUS_OK : NT_STATUS_NO_MEMORY;
		};
	}
	void TearDown() override { hpool_free(mem); }

	struct gensec_security *client(const char *mech, const char *user, const char *pw, uint32_t features,
	                               const char *host = "srv.korvi.test", NTSTATUS *start = nullptr)
	{
		struct gensec_security *g = nullptr;
		EXPECT_TRUE(NT_STATUS_IS_OK(gensec_client_start(mem, &g, settings)));
		struct cli_credentials *c = cli_credentials_init(mem);
		cli_credentials_set_conf(c, lp);
		cli_credentials_set_username(c, user, OBTAINED_SPECIFIED);
		cli_credentials_set_realm(c, "KORVI.TEST", OBTAINED_SPECIFIED);
		cli_credentials_set_password(c, pw, OBTAINED_SPECIFIED);
		gensec_set_credentials(g, c);
		if (host != nullptr) {
			gensec_set_target_hostname(g, host);
		}
		gensec_set_target_service(g, "cifs");
		gensec_want_feature(g, features);
		NTSTATUS st = gensec_start_mech_by_name(g, mech);
		if (start != nullptr) {
			*start = st;
		} else {
			EXPECT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);
		}
		return g;
	}

	struct gensec_security *server(const char *mech, uint32_t features)
	{
		struct gensec_security *g = nullptr;
		EXPECT_TRUE(NT_STATUS_IS_OK(gensec_server_start(mem, settings, auth, &g)));
		struct cli_credentials *c = cli_credentials_init(mem);
		cli_credentials_set_conf(c, lp);
		std::string kt = "FILE:" + kdc.keytab;
		EXPECT_EQ(cli_credentials_set_keytab_name(c, lp, kt.c_str(), OBTAINED_SPECIFIED), 0);
		gensec_set_credentials(g, c);
		gensec_want_feature(g, features);
		NTSTATUS st = gensec_start_mech_by_name(g, mech);
		EXPECT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);
		return g;
	}

	// Steps both sides until each reports OK; the first failure otherwise.
	NTSTATUS exchange(struct gensec_security *c, struct gensec_security *s)
	{
		DATA_BLOB to_server = data_blob_null, to_client = data_blob_null;
		NTSTATUS cst = NT_STATUS_MORE_PROCESSING_REQUIRED, sst = NT_STATUS_MORE_PROCESSING_REQUIRED;
		for (int round = 0; round < 6; round++) {
			if (NT_STATUS_EQUAL(cst, NT_STATUS_MORE_PROCESSING_REQUIRED)) {
				cst = gensec_update(c, mem, to_client, &to_server);
				if (!NT_STATUS_IS_OK(cst) &&
				    !NT_STATUS_EQUAL(cst, NT_STATUS_MORE_PROCESSING_REQUIRED)) {
					return cst;
				}
			}
			if (NT_STATUS_IS_OK(cst) && NT_STATUS_IS_OK(sst)) {
				return NT_STATUS_OK;
			}
			if (NT_STATUS_EQUAL(sst, NT_STATUS_MORE_PROCESSING_REQUIRED)) {
				sst = gensec_update(s, mem, to_server, &to_client);
				if (!NT_STATUS_IS_OK(sst) &&
				    !NT_STATUS_EQUAL(sst, NT_STATUS_MORE_PROCESSING_REQUIRED)) {
					return sst;
				}
			}
			if (NT_STATUS_IS_OK(cst) && NT_STATUS_IS_OK(sst)) {
				return NT_STATUS_OK;
			}
		}
		return NT_STATUS_INTERNAL_ERROR;
	}
};

TEST_F(GensecGssapi, ClientStartNeedsAHostName)
{
	for (const char *host : {(const char *)nullptr, "127.0.0.1", "::1", "localhost"}) {
		NTSTATUS st = NT_STATUS_OK;
		struct gensec_security *g = client("gssapi_krb5", "alice", "pw1", 0, host, &st);
		EXPECT_TRUE(NT_STATUS_EQUAL(st, NT_STATUS_INVALID_PARAMETER))
		        << (host ? host : "(none)") << nt_errstr(st);
		EXPECT_EQ(g->private_data, nullptr);
	}
}

TEST_F(GensecGssapi, RawKerberosBothSides)
{
	uint32_t want = GENSEC_FEATURE_SESSION_KEY | GENSEC_FEATURE_SEAL;
	struct gensec_security *c = client("gssapi_krb5", "alice", "pw1", want);
	struct gensec_security *s = server("gssapi_krb5", want);
	NTSTATUS st = exchange(c, s);
	ASSERT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);
	EXPECT_TRUE(gensec_have_feature(c, GENSEC_FEATURE_SEAL));
	EXPECT_TRUE(gensec_have_feature(s, GENSEC_FEATURE_SIGN));
	EXPECT_TRUE(gensec_have_feature(c, GENSEC_FEATURE_SESSION_KEY));
	// AES session keys take the new SPNEGO form.
	EXPECT_TRUE(gensec_have_feature(c, GENSEC_FEATURE_NEW_SPNEGO));
	EXPECT_NE(gensec_expire_time(c), (NTTIME)0x8000000000000000ull);

	DATA_BLOB ck, sk;
	ASSERT_TRUE(NT_STATUS_IS_OK(gensec_session_key(c, mem, &ck)));
	ASSERT_TRUE(NT_STATUS_IS_OK(gensec_session_key(s, mem, &sk)));
	ASSERT_EQ(ck.length, sk.length);
	EXPECT_EQ(memcmp(ck.data, sk.data, ck.length), 0);

	const char msg[] = "a sealed message";
	DATA_BLOB in = data_blob_const(msg, sizeof(msg)), wrapped, back;
	ASSERT_TRUE(NT_STATUS_IS_OK(gensec_wrap(c, mem, &in, &wrapped)));
	EXPECT_EQ(memmem(wrapped.data, wrapped.length, msg, sizeof(msg) - 1), nullptr);
	ASSERT_TRUE(NT_STATUS_IS_OK(gensec_unwrap(s, mem, &wrapped, &back)));
	ASSERT_EQ(back.length, sizeof(msg));
	EXPECT_EQ(memcmp(back.data, msg, sizeof(msg)), 0);
	// A replayed token and one changed in transit are refused, never handed
	// on as an empty message.
	st = gensec_unwrap(s, mem, &wrapped, &back);
	EXPECT_TRUE(NT_STATUS_EQUAL(st, NT_STATUS_ACCESS_DENIED)) << nt_errstr(st);
	ASSERT_TRUE(NT_STATUS_IS_OK(gensec_wrap(c, mem, &in, &wrapped)));
	wrapped.data[wrapped.length / 2] ^= 1;
	st = gensec_unwrap(s, mem, &wrapped, &back);
	EXPECT_TRUE(NT_STATUS_EQUAL(st, NT_STATUS_ACCESS_DENIED)) << nt_errstr(st);

	struct auth_session_info *info = nullptr;
	ASSERT_TRUE(NT_STATUS_IS_OK(gensec_session_info(s, mem, &info)));
	EXPECT_EQ(seen_principal, "alice@KORVI.TEST");
	EXPECT_EQ(info->session_key.length, sk.length);
}

// The GSS library's service-ticket request goes over the library's KDC
// transport too.
TEST_F(GensecGssapi, ServiceTicketOverTheLibrarysTransport)
{
	struct gensec_security *c = client("gssapi_krb5", "alice", "pw1", 0);
	struct gensec_security *s = server("gssapi_krb5", 0);
	korvi::test::LogCapture log;
	NTSTATUS st = exchange(c, s);
	ASSERT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);
	EXPECT_TRUE(log.has("request of the GSS library to 127.0.0.1")) << log.text;
}

TEST_F(GensecGssapi, SaslLayersAndTheWrapLimit)
{
	// The client answers the server's offer of every layer with one, the
	// strongest it can use; the server then answers by that layer.
	struct {
		uint32_t client_wants;
		bool sealed;
	} cases[] = {{GENSEC_FEATURE_SIGN | GENSEC_FEATURE_SEAL, true}, {GENSEC_FEATURE_SIGN, false}};
	for (const auto &tc : cases) {
		struct gensec_security *c = client("gssapi_krb5_sasl", "alice", "pw1", tc.client_wants);
		struct gensec_security *s = server("gssapi_krb5_sasl", GENSEC_FEATURE_SIGN | GENSEC_FEATURE_SEAL);
		NTSTATUS st = exchange(c, s);
		ASSERT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);
		EXPECT_EQ(gensec_have_feature(s, GENSEC_FEATURE_SEAL), tc.sealed);
		EXPECT_TRUE(gensec_have_feature(s, GENSEC_FEATURE_SIGN));
		EXPECT_EQ(gensec_have_feature(c, GENSEC_FEATURE_SEAL), tc.sealed);
	}
	uint32_t want = GENSEC_FEATURE_SIGN | GENSEC_FEATURE_SEAL;
	struct gensec_security *c = client("gssapi_krb5_sasl", "alice", "pw1", want);
	struct gensec_security *s = server("gssapi_krb5_sasl", want);
	NTSTATUS st = exchange(c, s);
	ASSERT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);
	ASSERT_EQ(gensec_max_wrapped_size(c), 65536u);

	// A wrapped buffer exactly at the agreed size passes; a byte more fails.
	std::string one(1, 'x');
	DATA_BLOB in = data_blob_const(one.data(), 1), out;
	ASSERT_TRUE(NT_STATUS_IS_OK(gensec_wrap(c, mem, &in, &out)));
	size_t overhead = out.length - 1;
	std::string fits(65536 - overhead, 'y');
	in = data_blob_const(fits.data(), fits.size());
	ASSERT_TRUE(NT_STATUS_IS_OK(gensec_wrap(c, mem, &in, &out)));
	EXPECT_EQ(out.length, 65536u);
	fits.push_back('y');
	in = data_blob_const(fits.data(), fits.size());
	EXPECT_TRUE(NT_STATUS_EQUAL(gensec_wrap(c, mem, &in, &out), NT_STATUS_INVALID_PARAMETER));
}

TEST_F(GensecGssapi, ShortSaslMessageIsRefused)
{
	struct gensec_security *c = client("gssapi_krb5_sasl", "alice", "pw1", GENSEC_FEATURE_SIGN);
	struct gensec_security *s = server("gssapi_krb5", GENSEC_FEATURE_SIGN);
	// The raw server finishes after the GSS exchange; its wrap of 3 bytes
	// stands in for a SASL offer that is too short.
	DATA_BLOB ap_req, ap_rep, none;
	ASSERT_TRUE(
	        NT_STATUS_EQUAL(gensec_update(c, mem, data_blob_null, &ap_req), NT_STATUS_MORE_PROCESSING_REQUIRED));
	ASSERT_TRUE(NT_STATUS_IS_OK(gensec_update(s, mem, ap_req, &ap_rep)));
	ASSERT_TRUE(NT_STATUS_EQUAL(gensec_update(c, mem, ap_rep, &none), NT_STATUS_MORE_PROCESSING_REQUIRED));
	EXPECT_EQ(none.length, 0u);
	const uint8_t three[3] = {7, 0, 1};
	DATA_BLOB in = data_blob_const(three, 3), offer, reply;
	ASSERT_TRUE(NT_STATUS_IS_OK(gensec_wrap(s, mem, &in, &offer)));
	EXPECT_TRUE(NT_STATUS_EQUAL(gensec_update(c, mem, offer, &reply), NT_STATUS_INVALID_PARAMETER));
}

TEST_F(GensecGssapi, LogonFailures)
{
	struct gensec_security *c = client("gssapi_krb5", "alice", "wrong", 0);
	DATA_BLOB out;
	EXPECT_TRUE(NT_STATUS_EQUAL(gensec_update(c, mem, data_blob_null, &out), NT_STATUS_LOGON_FAILURE));

	// A service the realm does not know: the Kerberos code under the GSS
	// failure decides the answer.
	struct gensec_security *u = client("gssapi_krb5", "alice", "pw1", 0, "nosuch.korvi.test");
	korvi::test::LogCapture log;
	NTSTATUS st = gensec_update(u, mem, data_blob_null, &out);
	EXPECT_TRUE(NT_STATUS_EQUAL(st, NT_STATUS_INVALID_PARAMETER)) << nt_errstr(st);
	EXPECT_TRUE(log.has("Server cifs/nosuch.korvi.test@KORVI.TEST is not registered with our KDC")) << log.text;
}

// Starting either role under failing allocations ends in a clean error
// and leaves nothing behind.
TEST_F(GensecGssapi, StartsUnderAllocationFailures)
{
	for (bool as_client : {true, false}) {
		korvi::test::run_alloc_failures(
		        [&](HPOOL_CTX *m) {
			        struct gensec_security *g = nullptr;
			        NTSTATUS st = as_client ? gensec_client_start(m, &g, settings)
			                                : gensec_server_start(m, settings, auth, &g);
			        if (!NT_STATUS_IS_OK(st)) {
				        return false;
			        }
			        struct cli_credentials *c = cli_credentials_init(g);
			        if (c == nullptr) {
				        hpool_free(g);
				        return false;
			        }
			        cli_credentials_set_conf(c, lp);
			        std::string kt = "FILE:" + kdc.keytab;
			        if (!as_client &&
			            cli_credentials_set_keytab_name(c, lp, kt.c_str(), OBTAINED_SPECIFIED) != 0) {
				        hpool_free(g);
				        return false;
			        }
			        gensec_set_credentials(g, c);
			        gensec_set_target_hostname(g, "srv.korvi.test");
			        gensec_set_target_service(g, "cifs");
			        st = gensec_start_mech_by_name(g, "gssapi_krb5");
			        hpool_free(g);
			        return NT_STATUS_IS_OK(st);
		        },
		        nullptr, {20000, /* a log text that cannot be copied is left out */ true});
	}
}

} // namespace
