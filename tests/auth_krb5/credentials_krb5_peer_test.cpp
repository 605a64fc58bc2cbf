// Kerberos material of credentials objects against a Heimdal KDC: caches
// made, reused and replaced, the private file cache, removal of a refused
// service ticket, and GSS-API initiator and acceptor credentials that
// establish a context with each other.
#include <gtest/gtest.h>

#include <korvi/credentials.h>
#include <korvi/credentials_krb5.h>
#include <korvi/hpool.h>
#include <korvi/kloop.h>
#include <korvi/param.h>

extern "C" {
#include <gssapi/gssapi_krb5.h>
}

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "auth_krb5/kdc_peer.h"
#include "common/temp_dir.h"

namespace {

korvi::test::kdc_peer kdc;

struct CredKrb5 : ::testing::Test {
	static void SetUpTestSuite()
	{
		ASSERT_TRUE(kdc.start("--principal alice:pw1 --principal carol:pw3 --service cifs/srv.korvi.test"));
		setenv("KRB5_CONFIG", kdc.krb5_config.c_str(), 1);
	}
	static void TearDownTestSuite() { kdc.stop(); }

	HPOOL_CTX *mem = nullptr;
	struct loadparm_context *lp = nullptr;
	struct kloop_context *ev = nullptr;
	korvi::test::temp_dir dir{"krb5-creds"};

	void SetUp() override
	{
		mem = hpool_new(nullptr);
		lp = loadparm_init(mem);
		ev = korvi_kloop_context_init(mem);
	}
	void TearDown() override { hpool_free(mem); }

	struct cli_credentials *user(const char *name, const char *pw,
	                             enum credentials_obtained level = OBTAINED_SPECIFIED)
	{
		struct cli_credentials *c = cli_credentials_init(mem);
		cli_credentials_set_username(c, name, level);
		cli_credentials_set_realm(c, "KORVI.TEST", level);
		cli_credentials_set_password(c, pw, level);
		return c;
	}

	static std::string client_of(struct ccache_container *ccc)
	{
		krb5_context ctx = ccc->smb_krb5_context->krb5_context;
		krb5_principal p = nullptr;
		if (krb5_cc_get_principal(ctx, ccc->ccache, &p) != 0) {
			return "";
		}
		char *s = nullptr;
		krb5_unparse_name(ctx, p, &s);
		std::string out = s;
		krb5_xfree(s);
		krb5_free_principal(ctx, p);
		return out;
	}

	// One context between the two credential handles, for the named target.
	static bool establish(gss_cred_id_t initiator, gss_cred_id_t acceptor, const char *target_name)
	{
		OM_uint32 min = 0;
		gss_buffer_desc name_buf{strlen(target_name), const_cast<char *>(target_name)};
		gss_name_t target = GSS_C_NO_NAME;
		if (gss_import_name(&min, &name_buf, GSS_KRB5_NT_PRINCIPAL_NAME, &target) != GSS_S_COMPLETE) {
			return false;
		}
		gss_ctx_id_t cctx = GSS_C_NO_CONTEXT;
		gss_ctx_id_t sctx = GSS_C_NO_CONTEXT;
		gss_buffer_desc in = GSS_C_EMPTY_BUFFER;
		gss_buffer_desc out = GSS_C_EMPTY_BUFFER;
		OM_uint32 cmaj =
		        gss_init_sec_context(&min, initiator, &cctx, target, GSS_KRB5_MECHANISM, GSS_C_MUTUAL_FLAG, 0,
		                             GSS_C_NO_CHANNEL_BINDINGS, &in, nullptr, &out, nullptr, nullptr);
		OM_uint32 smaj = GSS_S_FAILURE;
		if (!GSS_ERROR(cmaj)) {
			smaj = gss_accept_sec_context(&min, &sctx, acceptor, &out, GSS_C_NO_CHANNEL_BINDINGS, nullptr,
			                              nullptr, &in, nullptr, nullptr, nullptr);
			gss_release_buffer(&min, &out);
			if (smaj == GSS_S_COMPLETE && cmaj == GSS_S_CONTINUE_NEEDED) {
				cmaj = gss_init_sec_context(&min, initiator, &cctx, target, GSS_KRB5_MECHANISM,
				                            GSS_C_MUTUAL_FLAG, 0, GSS_C_NO_CHANNEL_BINDINGS, &in,
				                            nullptr, &out, nullptr, nullptr);
				gss_release_buffer(&min, &out);
			}
		}
		gss_release_buffer(&min, &in);
		gss_release_name(&min, &target);
		gss_delete_sec_context(&min, &cctx, GSS_C_NO_BUFFER);
		gss_delete_sec_context(&min, &sctx, GSS_C_NO_BUFFER);
		return cmaj == GSS_S_COMPLETE && smaj == GSS_S_COMPLETE;
	}
};

TEST_F(CredKrb5, CacheIsKinitedReusedAndReplacedWhenTheUserChanges)
{
	struct cli_credentials *c = user("alice", "pw1", OBTAINED_FILE);
	struct ccache_container *first = nullptr;
	const char *err = nullptr;
	ASSERT_EQ(cli_credentials_get_ccache(c, ev, lp, &first, &err), 0) << err;
	EXPECT_EQ(client_of(first), "alice@KORVI.TEST");
	EXPECT_STREQ(cli_credentials_get_principal(c, mem), "alice@KORVI.TEST");

	struct ccache_container *again = nullptr;
	ASSERT_EQ(cli_credentials_get_ccache(c, ev, lp, &again, &err), 0) << err;
	EXPECT_EQ(again, first);

	// A user name from a more trusted source makes the cached ticket stale.
	cli_credentials_set_username(c, "carol", OBTAINED_SPECIFIED);
	cli_credentials_set_password(c, "pw3", OBTAINED_SPECIFIED);
	struct ccache_container *carol = nullptr;
	ASSERT_EQ(cli_credentials_get_ccache(c, ev, lp, &carol, &err), 0) << err;
	EXPECT_EQ(client_of(carol), "carol@KORVI.TEST");

	// A wrong password reaches the KDC and reports its refusal.
	struct ccache_container *none = nullptr;
	EXPECT_EQ(cli_credentials_get_ccache(user("alice", "nope"), ev, lp, &none, &err), KRB5KDC_ERR_PREAUTH_FAILED);
}

// Caches whose ticket-granting ticket ends in 299 and in 310 seconds.
TEST_F(CredKrb5, TicketsWithLessThanFiveMinutesLeftAreRenewed)
{
	for (int left : {299, 310}) {
		struct cli_credentials *c = user("alice", "pw1");
		struct smb_krb5_context *sctx = nullptr;
		ASSERT_EQ(cli_credentials_get_krb5_context(c, lp, &sctx), 0);
		krb5_context ctx = sctx->krb5_context;
		std::string name = "FILE:" + dir.path() + "/short" + std::to_string(left);
		krb5_ccache cc = nullptr;
		ASSERT_EQ(krb5_cc_resolve(ctx, name.c_str(), &cc), 0);
		krb5_creds cr;
		memset(&cr, 0, sizeof(cr));
		ASSERT_EQ(krb5_parse_name(ctx, "alice@KORVI.TEST", &cr.client), 0);
		ASSERT_EQ(krb5_parse_name(ctx, "krbtgt/KORVI.TEST@KORVI.TEST", &cr.server), 0);
		ASSERT_EQ(krb5_cc_initialize(ctx, cc, cr.client), 0);
		cr.times.authtime = cr.times.starttime = time(nullptr);
		cr.times.endtime = time(nullptr) + left;
		cr.session.keytype = ENCTYPE_AES256_CTS_HMAC_SHA1_96;
		ASSERT_EQ(krb5_cc_store_cred(ctx, cc, &cr), 0);
		krb5_free_cred_contents(ctx, &cr);
		krb5_cc_close(ctx, cc);

		const char *err = nullptr;
		ASSERT_EQ(cli_credentials_set_ccache(c, lp, name.c_str(), OBTAINED_SPECIFIED, &err), 0) << err;
		struct ccache_container *got = nullptr;
		ASSERT_EQ(cli_credentials_get_ccache(c, ev, lp, &got, &err), 0) << err;
		krb5_principal srv = nullptr;
		krb5_creds match;
		memset(&match, 0, sizeof(match));
		krb5_creds found;
		ASSERT_EQ(krb5_parse_name(ctx, "krbtgt/KORVI.TEST@KORVI.TEST", &srv), 0);
		match.server = srv;
		ASSERT_EQ(krb5_cc_retrieve_cred(ctx, got->ccache, 0, &match, &found), 0);
		time_t end = found.times.endtime;
		krb5_free_cred_contents(ctx, &found);
		krb5_free_principal(ctx, srv);
		if (left < 300) {
			EXPECT_GT(end - time(nullptr), 500) << "a ticket of " << left << "s should have been renewed";
			EXPECT_NE(std::string(krb5_cc_get_type(ctx, got->ccache)), "FILE");
		} else {
			EXPECT_LE(end - time(nullptr), left) << "a ticket of " << left << "s should have been kept";
		}
	}
}

TEST_F(CredKrb5, AnonymousNeverReachesTheKdc)
{
	struct cli_credentials *anon = cli_credentials_init_anon(mem);
	struct ccache_container *ccc = nullptr;
	const char *err = nullptr;
	EXPECT_EQ(cli_credentials_get_ccache(anon, ev, lp, &ccc, &err), EINVAL);
	EXPECT_STREQ(err, "Cannot get anonymous kerberos credentials");
	EXPECT_EQ(ccc, nullptr);
}

TEST_F(CredKrb5, PrivateFileCacheIsOursAloneAndGoesWithItsContainer)
{
	ASSERT_TRUE(lpcfg_do_global_parameter(lp, "credentials:krb5_cc_file", "yes"));
	HPOOL_CTX *owner = hpool_new(mem);
	struct cli_credentials *c = cli_credentials_init(owner);
	cli_credentials_set_username(c, "alice", OBTAINED_SPECIFIED);
	cli_credentials_set_realm(c, "KORVI.TEST", OBTAINED_SPECIFIED);
	cli_credentials_set_password(c, "pw1", OBTAINED_SPECIFIED);
	struct ccache_container *ccc = nullptr;
	const char *err = nullptr;
	ASSERT_EQ(cli_credentials_get_ccache(c, ev, lp, &ccc, &err), 0) << err;
	const char *type = krb5_cc_get_type(ccc->smb_krb5_context->krb5_context, ccc->ccache);
	ASSERT_STREQ(type, "FILE");
	std::string path = krb5_cc_get_name(ccc->smb_krb5_context->krb5_context, ccc->ccache);
	std::string prefix = "/tmp/krb5_cc_korvi_" + std::to_string(getuid()) + "_";
	EXPECT_EQ(path.compare(0, prefix.size(), prefix), 0) << path;
	struct stat st;
	ASSERT_EQ(stat(path.c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 0777, 0600u);
	EXPECT_EQ(client_of(ccc), "alice@KORVI.TEST");
	EXPECT_EQ(getenv("KRB5CCNAME"), nullptr);

	hpool_free(owner);
	EXPECT_NE(stat(path.c_str(), &st), 0) << path << " outlived its credentials";
}

TEST_F(CredKrb5, SetCcacheAdoptsAFilledCacheAndIgnoresAnEmptyOne)
{
	std::string missing = "FILE:" + dir.path() + "/none";
	struct cli_credentials *c = cli_credentials_init(mem);
	const char *err = nullptr;
	EXPECT_EQ(cli_credentials_set_ccache(c, lp, missing.c_str(), OBTAINED_FILE, &err), 0);
	EXPECT_EQ(cli_credentials_get_principal(c, mem), nullptr);

	// A named cache filled by a kinit is only closed when dropped.
	std::string named = "FILE:" + dir.path() + "/cc";
	struct cli_credentials *a = user("alice", "pw1");
	struct ccache_container *ccc = nullptr;
	ASSERT_EQ(cli_credentials_get_named_ccache(a, ev, lp, const_cast<char *>(named.c_str()), &ccc, &err), 0) << err;
	cli_credentials_invalidate_ccache(a, OBTAINED_SPECIFIED);

	ASSERT_EQ(cli_credentials_set_ccache(c, lp, named.c_str(), OBTAINED_FILE, &err), 0) << err;
	EXPECT_STREQ(cli_credentials_get_principal(c, mem), "alice@KORVI.TEST");
	struct ccache_container *adopted = nullptr;
	ASSERT_EQ(cli_credentials_get_ccache(c, ev, lp, &adopted, &err), 0) << err;
	EXPECT_EQ(client_of(adopted), "alice@KORVI.TEST");

	// A lower level leaves the adopted cache in place.
	EXPECT_EQ(cli_credentials_set_ccache(c, lp, missing.c_str(), OBTAINED_ENVIRONMENT, &err), 0);
	struct ccache_container *same = nullptr;
	ASSERT_EQ(cli_credentials_get_ccache(c, ev, lp, &same, &err), 0) << err;
	EXPECT_EQ(same, adopted);
}

TEST_F(CredKrb5, RefusedServiceTicketIsRemovedOncePerCounter)
{
	struct cli_credentials *c = user("alice", "pw1");
	struct gssapi_creds_container *gcc = nullptr;
	const char *err = nullptr;
	ASSERT_EQ(cli_credentials_get_client_gss_creds(c, ev, lp, &gcc, &err), 0) << err;

	struct ccache_container *ccc = nullptr;
	ASSERT_EQ(cli_credentials_get_ccache(c, ev, lp, &ccc, &err), 0) << err;
	krb5_context ctx = ccc->smb_krb5_context->krb5_context;
	krb5_creds in;
	memset(&in, 0, sizeof(in));
	krb5_creds *out = nullptr;
	ASSERT_EQ(krb5_parse_name(ctx, "cifs/srv.korvi.test@KORVI.TEST", &in.server), 0);
	ASSERT_EQ(krb5_cc_get_principal(ctx, ccc->ccache, &in.client), 0);
	ASSERT_EQ(krb5_get_credentials(ctx, 0, ccc->ccache, &in, &out), 0);
	krb5_free_creds(ctx, out);
	krb5_free_cred_contents(ctx, &in);

	unsigned int count = 0;
	EXPECT_TRUE(cli_credentials_failed_kerberos_login(c, "cifs/srv.korvi.test@KORVI.TEST", &count));
	EXPECT_EQ(count, 1u);
	EXPECT_FALSE(cli_credentials_failed_kerberos_login(c, "cifs/srv.korvi.test@KORVI.TEST", &count));
	unsigned int fresh = 0;
	EXPECT_FALSE(cli_credentials_failed_kerberos_login(c, "cifs/srv.korvi.test@KORVI.TEST", &fresh))
	        << "the ticket should be gone";
	unsigned int unused = 0;
	EXPECT_FALSE(cli_credentials_failed_kerberos_login(c, nullptr, &unused));
	EXPECT_FALSE(cli_credentials_failed_kerberos_login(cli_credentials_init(mem), "x@Y", &unused));
}

TEST_F(CredKrb5, InitiatorAndKeytabAcceptorEstablishAContext)
{
	struct cli_credentials *client = user("alice", "pw1");
	struct gssapi_creds_container *cgcc = nullptr;
	const char *err = nullptr;
	ASSERT_EQ(cli_credentials_get_client_gss_creds(client, ev, lp, &cgcc, &err), 0) << err;
	struct gssapi_creds_container *again = nullptr;
	ASSERT_EQ(cli_credentials_get_client_gss_creds(client, ev, lp, &again, &err), 0) << err;
	EXPECT_EQ(again, cgcc);

	struct cli_credentials *server = cli_credentials_init(mem);
	std::string kt = "FILE:" + kdc.keytab;
	ASSERT_EQ(cli_credentials_set_keytab_name(server, lp, kt.c_str(), OBTAINED_SPECIFIED), 0);
	// An equal level does not replace the named keytab.
	ASSERT_EQ(cli_credentials_set_keytab_name(server, lp, "FILE:/nonexistent", OBTAINED_SPECIFIED), 0);
	struct gssapi_creds_container *sgcc = nullptr;
	ASSERT_EQ(cli_credentials_get_server_gss_creds(server, lp, &sgcc), 0);
	ASSERT_NE(sgcc, nullptr);
	EXPECT_TRUE(establish(cgcc->creds, sgcc->creds, "cifs/srv.korvi.test@KORVI.TEST"));
}

TEST_F(CredKrb5, PasswordKeytabAcceptsForItsPrincipalWithTheKdcsSalt)
{
	// carol's password keytab holds the keys the KDC derived from pw3.
	struct cli_credentials *server = user("carol", "pw3");
	struct gssapi_creds_container *sgcc = nullptr;
	ASSERT_EQ(cli_credentials_get_server_gss_creds(server, lp, &sgcc), 0);
	ASSERT_NE(sgcc, nullptr);
	struct keytab_container *ktc = nullptr;
	ASSERT_EQ(cli_credentials_get_keytab(server, lp, &ktc), 0);
	EXPECT_TRUE(ktc->from_password);

	struct cli_credentials *client = user("alice", "pw1");
	struct gssapi_creds_container *cgcc = nullptr;
	const char *err = nullptr;
	ASSERT_EQ(cli_credentials_get_client_gss_creds(client, ev, lp, &cgcc, &err), 0) << err;
	EXPECT_TRUE(establish(cgcc->creds, sgcc->creds, "carol@KORVI.TEST"));

	EXPECT_EQ(cli_credentials_get_keytab(cli_credentials_init_anon(mem), lp, &ktc), EINVAL);
}

TEST_F(CredKrb5, HandedInInitiatorCredentialsAreAdopted)
{
	struct cli_credentials *donor = user("alice", "pw1");
	struct ccache_container *ccc = nullptr;
	const char *err = nullptr;
	ASSERT_EQ(cli_credentials_get_ccache(donor, ev, lp, &ccc, &err), 0) << err;
	OM_uint32 min = 0;
	gss_cred_id_t handle = GSS_C_NO_CREDENTIAL;
	ASSERT_EQ(gss_krb5_import_cred(&min, ccc->ccache, nullptr, nullptr, &handle), GSS_S_COMPLETE);

	struct cli_credentials *c = cli_credentials_init(mem);
	ASSERT_EQ(cli_credentials_set_client_gss_creds(c, lp, handle, OBTAINED_SPECIFIED, &err), 0) << err;
	EXPECT_STREQ(cli_credentials_get_principal(c, mem), "alice@KORVI.TEST");
	struct gssapi_creds_container *gcc = nullptr;
	ASSERT_EQ(cli_credentials_get_client_gss_creds(c, ev, lp, &gcc, &err), 0) << err;
	EXPECT_EQ(gcc->creds, handle);
}

} // namespace
