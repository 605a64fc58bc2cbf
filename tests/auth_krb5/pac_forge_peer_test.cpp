// Service tickets made without the KDC, sealed with the realm's cifs/ key and
// carrying PACs that are right or wrong in one point each, against both of
// our Kerberos acceptors: only the right PAC reaches the session-info step.
#include <gtest/gtest.h>

#include <korvi/credentials.h>
#include <korvi/credentials_krb5.h>
#include <korvi/gen/ndr_auth.h>
#include <korvi/gensec.h>
#include <korvi/gse.h>
#include <korvi/hpool.h>
#include <korvi/krb5_pac.h>
#include <korvi/param.h>
#include <korvi/security.h>
#include <korvi/status.h>

#include <string>

#include "auth/gensec_internal.h"
#include "auth_krb5/kdc_peer.h"
#include "common/command.h"
#include "common/temp_dir.h"

namespace {

korvi::test::kdc_peer kdc;
korvi::test::temp_dir *dir = nullptr;

struct PacForge : ::testing::Test {
	static void SetUpTestSuite()
	{
		ASSERT_TRUE(korvi::auth::gensec_gssapi_linked());
		ASSERT_TRUE(kdc.start("--principal alice:pw1 --service cifs/srv.korvi.test"));
		setenv("KRB5_CONFIG", kdc.krb5_config.c_str(), 1);
		dir = new korvi::test::temp_dir("pac_forge");
		EXPECT_TRUE(lp_set_cmdline("realm", "KORVI.TEST"));
		kdc.use_as_dedicated_keytab();
	}
	static void TearDownTestSuite()
	{
		unsetenv("KRB5CCNAME");
		kdc.stop();
		delete dir;
		dir = nullptr;
	}

	HPOOL_CTX *mem = nullptr;
	struct loadparm_context *lp = nullptr;
	struct gensec_settings *settings = nullptr;
	struct auth4_context *auth = nullptr;
	int pacs_seen = 0;
	std::string account, user_sid;

	void SetUp() override
	{
		mem = hpool_new(nullptr);
		lp = loadparm_init(mem);
		EXPECT_TRUE(lpcfg_set_cmdline(lp, "realm", "KORVI.TEST"));
		settings = lpcfg_gensec_settings(mem, lp);
		ASSERT_TRUE(NT_STATUS_IS_OK(gensec_init()));
		auth = hpool_zero(mem, struct auth4_context);
		auth->private_data = this;
		auth->session_info_pac_fn = [](struct auth4_context *a, HPOOL_CTX *m, void *, const DATA_BLOB *pac,
		                               const char *, const struct tsocket_address *, uint32_t,
		                               struct auth_session_info **out) {
			auto *self = static_cast<PacForge *>(a->private_data);
			if (pac == nullptr) {
				return NT_STATUS_ACCESS_DENIED;
			}
			self->pacs_seen++;
			krb5_context k = nullptr;
			if (krb5_init_context(&k) != 0) {
				return NT_STATUS_INTERNAL_ERROR;
			}
			struct auth_user_info_dc *dc = nullptr;
			NTSTATUS st = kerberos_pac_blob_to_user_info_dc(m, *pac, k, &dc, nullptr, nullptr);
			krb5_free_context(k);
			if (!NT_STATUS_IS_OK(st)) {
				return st;
			}
			self->account = (const char *)dc->info->account_name;
			char buf[200];
			dom_sid_string_buf(&dc->sids[0], buf, sizeof(buf));
			self->user_sid = buf;
			*out = hpool_zero(m, struct auth_session_info);
			return *out != nullptr ? NT_STATUS_OK : NT_STATUS_NO_MEMORY;
		};
	}
	void TearDown() override { hpool_free(mem); }

	// A cache holding only the made-up ticket, for the SMB client's
	// mechanism, which takes the default cache.
	void forge(const char *variant)
	{
		std::string cc = dir->path() + "/" + variant + ".cc";
		korvi::test::python_output("tests/auth_krb5/forge_ticket.py",
		                           kdc.keytab + " cifs/srv.korvi.test KORVI.TEST alice " + cc + " " + variant);
		setenv("KRB5CCNAME", ("FILE:" + cc).c_str(), 1);
	}

	// The AP-REQ from our client, then the acceptor's verdict on it (and on
	// the session info, where the PAC is handed on).
	NTSTATUS accept(bool gse_acceptor)
	{
		static const struct gensec_security_ops *only_gse[2] = {&gensec_gse_krb5_security_ops, nullptr};
		settings->backends = only_gse;
		struct gensec_security *c = nullptr;
		EXPECT_TRUE(NT_STATUS_IS_OK(gensec_client_start(mem, &c, settings)));
		gensec_set_target_hostname(c, "srv.korvi.test");
		gensec_set_target_service(c, "cifs");
		NTSTATUS st = gensec_start_mech_by_oid(c, GENSEC_OID_KERBEROS5);
		settings->backends = nullptr;
		EXPECT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);
		DATA_BLOB ap_req, ap_rep;
		st = gensec_update(c, mem, data_blob_null, &ap_req);
		EXPECT_TRUE(NT_STATUS_EQUAL(st, NT_STATUS_MORE_PROCESSING_REQUIRED)) << nt_errstr(st);

		struct gensec_security *s = nullptr;
		EXPECT_TRUE(NT_STATUS_IS_OK(gensec_server_start(mem, settings, auth, &s)));
		if (gse_acceptor) {
			settings->backends = only_gse;
			st = gensec_start_mech_by_oid(s, GENSEC_OID_KERBEROS5);
			settings->backends = nullptr;
		} else {
			struct cli_credentials *creds = cli_credentials_init(mem);
			cli_credentials_set_conf(creds, lp);
			std::string kt = "FILE:" + kdc.keytab;
			EXPECT_EQ(cli_credentials_set_keytab_name(creds, lp, kt.c_str(), OBTAINED_SPECIFIED), 0);
			gensec_set_credentials(s, creds);
			st = gensec_start_mech_by_name(s, "gssapi_krb5");
		}
		EXPECT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);
		st = gensec_update(s, mem, ap_req, &ap_rep);
		if (!NT_STATUS_IS_OK(st)) {
			return st;
		}
		struct auth_session_info *info = nullptr;
		return gensec_session_info(s, mem, &info);
	}
};

TEST_F(PacForge, OnlyTheRightPacIsAccepted)
{
	// The library's acceptor checks the PAC's server checksum with the key
	// that decrypted the ticket, and its logon name and time against the
	// ticket's client and authtime.
	struct {
		const char *variant;
		NTSTATUS want;
	} cases[] = {
	        {"good", NT_STATUS_OK},
	        {"bad_checksum", NT_STATUS_ACCESS_DENIED},
	        {"wrong_key", NT_STATUS_ACCESS_DENIED},
	        {"wrong_name", NT_STATUS_LOGON_FAILURE},
	        {"wrong_time", NT_STATUS_LOGON_FAILURE},
	};
	for (bool gse_acceptor : {false, true}) {
		for (const auto &tc : cases) {
			SCOPED_TRACE(std::string(gse_acceptor ? "gse " : "gssapi ") + tc.variant);
			forge(tc.variant);
			pacs_seen = 0;
			account.clear();
			NTSTATUS st = accept(gse_acceptor);
			if (NT_STATUS_IS_OK(tc.want)) {
				ASSERT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);
				EXPECT_EQ(pacs_seen, 1);
				EXPECT_EQ(account, "alice");
				EXPECT_EQ(user_sid, "S-1-5-21-1-2-3-1104");
			} else {
				EXPECT_TRUE(NT_STATUS_EQUAL(st, tc.want)) << nt_errstr(st);
				EXPECT_EQ(pacs_seen, 0) << "a PAC reached the session-info step unchecked";
			}
		}
	}
}

} // namespace
