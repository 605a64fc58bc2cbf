// The transport form with delegated credentials: a user's tickets from the
// heimdal KDC peer go out through gss_export_cred and come back through
// gss_import_cred, usable for Kerberos only.

#include <gtest/gtest.h>

#include <korvi/auth4.h>
#include <korvi/credentials.h>
#include <korvi/credentials_krb5.h>
#include <korvi/kloop.h>
#include <korvi/param.h>
#include <korvi/status.h>

#include <cstdlib>
#include <string>

#include "auth_krb5/kdc_peer.h"

namespace {

korvi::test::kdc_peer kdc;

struct Auth4Transport : ::testing::Test {
	static void SetUpTestSuite()
	{
		ASSERT_TRUE(kdc.start("--principal alice:pw1"));
		setenv("KRB5_CONFIG", kdc.krb5_config.c_str(), 1);
	}
	static void TearDownTestSuite() { kdc.stop(); }
};

TEST_F(Auth4Transport, DelegatedCredentialsRoundTrip)
{
	HPOOL_CTX *mem = hpool_new(nullptr);
	struct loadparm_context *lp = loadparm_init(mem);
	struct kloop_context *ev = korvi_kloop_context_init(mem);

	struct auth_user_info_dc *dc = nullptr;
	ASSERT_TRUE(NT_STATUS_IS_OK(auth_system_user_info_dc(mem, "SERVER", &dc)));
	struct auth_session_info *si = nullptr;
	ASSERT_TRUE(NT_STATUS_IS_OK(auth_generate_session_info(mem, lp, nullptr, dc, 0x04, &si)));
	si->credentials = cli_credentials_init(si);
	cli_credentials_set_username(si->credentials, "alice", OBTAINED_SPECIFIED);
	cli_credentials_set_realm(si->credentials, "KORVI.TEST", OBTAINED_SPECIFIED);
	cli_credentials_set_password(si->credentials, "pw1", OBTAINED_SPECIFIED);

	struct auth_session_info_transport *t = nullptr;
	ASSERT_TRUE(NT_STATUS_IS_OK(auth_session_info_transport_from_session(mem, si, ev, lp, &t)));
	ASSERT_GT(t->delegated_credentials.length, 0u);

	HPOOL_CTX *receiver = hpool_new(mem);
	const char *reason = nullptr;
	struct auth_session_info *back = auth_session_info_from_transport(receiver, t, lp, &reason);
	ASSERT_NE(back, nullptr) << (reason != nullptr ? reason : "");
	ASSERT_NE(back->credentials, nullptr);
	EXPECT_EQ(cli_credentials_get_kerberos_state(back->credentials), KERBEROS_REQUIRED);

	// The imported handle names alice and exports again.
	struct gssapi_creds_container *gcc = nullptr;
	const char *err = nullptr;
	ASSERT_EQ(cli_credentials_get_client_gss_creds(back->credentials, ev, lp, &gcc, &err), 0) << err;
	OM_uint32 minor = 0;
	gss_name_t name = GSS_C_NO_NAME;
	ASSERT_EQ(gss_inquire_cred(&minor, gcc->creds, &name, nullptr, nullptr, nullptr), GSS_S_COMPLETE);
	gss_buffer_desc text = {0, nullptr};
	ASSERT_EQ(gss_display_name(&minor, name, &text, nullptr), GSS_S_COMPLETE);
	EXPECT_EQ(std::string((const char *)text.value, text.length), "alice@KORVI.TEST");
	gss_release_buffer(&minor, &text);
	gss_release_name(&minor, &name);

	struct auth_session_info_transport *again = nullptr;
	ASSERT_TRUE(NT_STATUS_IS_OK(auth_session_info_transport_from_session(mem, back, ev, lp, &again)));
	EXPECT_GT(again->delegated_credentials.length, 0u);
	hpool_free(mem);
}

} // namespace
