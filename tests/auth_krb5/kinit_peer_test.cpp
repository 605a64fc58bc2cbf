// Initial tickets from a credentials object, and keytabs checked with
// Heimdal's own ktutil and kinit, against a Heimdal KDC.
#include <gtest/gtest.h>

#include <korvi/credentials.h>
#include <korvi/gen/ndr_samr.h>
#include <korvi/hpool.h>
#include <korvi/kloop.h>
#include <korvi/kerberos_kx3.h>
#include <korvi/krb5_util.h>
#include <korvi/ntlm.h>
#include <korvi/param.h>
#include <korvi/param_kx3.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <string>

#include "auth_krb5/kdc_peer.h"
#include "common/command.h"
#include "common/log_capture.h"
#include "common/temp_dir.h"

namespace {

korvi::test::kdc_peer kdc;

struct Kinit : ::testing::Test {
	static void SetUpTestSuite()
	{
		ASSERT_TRUE(kdc.start("--principal alice:pw1 --principal carol:pw3 --service cifs/srv.korvi.test"));
		setenv("KRB5_CONFIG", kdc.krb5_config.c_str(), 1);
	}
	static void TearDownTestSuite() { kdc.stop(); }

	HPOOL_CTX *mem = nullptr;
	struct loadparm_context *lp = nullptr;
	struct smb_krb5_context *sctx = nullptr;
	struct kloop_context *ev = nullptr;
	korvi::test::temp_dir dir{"krb5-kinit"};
	krb5_ccache cc = nullptr;

	void SetUp() override
	{
		mem = hpool_new(nullptr);
		lp = loadparm_init(mem);
		ASSERT_EQ(smb_krb5_init_context(mem, lp, &sctx), 0);
		ev = korvi_kloop_context_init(mem);
		ASSERT_EQ(krb5_cc_resolve(sctx->krb5_context, ("FILE:" + dir.path() + "/cc").c_str(), &cc), 0);
	}
	void TearDown() override
	{
		krb5_cc_close(sctx->krb5_context, cc);
		hpool_free(mem);
	}

	struct cli_credentials *creds(const char *user, const char *pw)
	{
		struct cli_credentials *c = cli_credentials_init(mem);
		if (user != nullptr) {
			cli_credentials_set_username(c, user, OBTAINED_SPECIFIED);
			cli_credentials_set_realm(c, "KORVI.TEST", OBTAINED_SPECIFIED);
		}
		if (pw != nullptr) {
			cli_credentials_set_password(c, pw, OBTAINED_SPECIFIED);
		}
		return c;
	}

	krb5_error_code kinit(struct cli_credentials *c, const char **err)
	{
		enum credentials_obtained obtained = OBTAINED_NONE;
		*err = nullptr;
		return kinit_to_ccache(mem, c, sctx, ev, cc, &obtained, err);
	}

	std::string cached_client()
	{
		krb5_principal p = nullptr;
		if (krb5_cc_get_principal(sctx->krb5_context, cc, &p) != 0) {
			return "";
		}
		char *s = nullptr;
		krb5_unparse_name(sctx->krb5_context, p, &s);
		std::string out = s;
		krb5_xfree(s);
		krb5_free_principal(sctx->krb5_context, p);
		return out;
	}
};

TEST_F(Kinit, ByPasswordAndByNtHash)
{
	const char *err = nullptr;
	ASSERT_EQ(kinit(creds("alice", "pw1"), &err), 0) << err;
	EXPECT_EQ(cached_client(), "alice@KORVI.TEST");

	struct cli_credentials *c = creds("carol", nullptr);
	struct samr_Password hash;
	ASSERT_TRUE(E_md4hash("pw3", hash.hash));
	ASSERT_TRUE(cli_credentials_set_nt_hash(c, &hash, OBTAINED_SPECIFIED));
	ASSERT_EQ(kinit(c, &err), 0) << err;
	EXPECT_EQ(cached_client(), "carol@KORVI.TEST");

	// A hash cannot impersonate.
	ASSERT_TRUE(cli_credentials_set_impersonate_principal(c, "alice@KORVI.TEST", "cifs/srv.korvi.test"));
	EXPECT_EQ(kinit(c, &err), EINVAL);

	EXPECT_EQ(kinit(creds("alice", "nope"), &err), KRB5KDC_ERR_PREAUTH_FAILED);
	ASSERT_NE(err, nullptr);
	EXPECT_NE(std::string(err).find("kinit for alice@KORVI.TEST failed"), std::string::npos) << err;
}

// Heimdal's initial-ticket exchange goes over the library's KDC transport
// (on the event loop the kinit attaches), not Heimdal's own.
TEST_F(Kinit, ExchangesGoOverTheLibrarysTransport)
{
	korvi::test::LogCapture log;
	const char *err = nullptr;
	ASSERT_EQ(kinit(creds("alice", "pw1"), &err), 0) << err;
	EXPECT_TRUE(log.has("request of a library context to 127.0.0.1 port " + kdc.port +
	                    " over the library's KDC transport"))
	        << log.text;
}

TEST_F(Kinit, WithoutPrincipalOrSecret)
{
	const char *err = nullptr;
	EXPECT_EQ(kinit(creds(nullptr, nullptr), &err), KRB5KDC_ERR_C_PRINCIPAL_UNKNOWN);
	EXPECT_STREQ(err, "principal, username or realm was not specified in the credentials");
	EXPECT_EQ(kinit(creds("alice", nullptr), &err), EINVAL);
}

TEST_F(Kinit, UpdatedKeytabListsWithKtutilAndKinitsWithHeimdal)
{
	std::string kt = "FILE:" + dir.path() + "/alice.kt";
	const char *err = nullptr;
	ASSERT_EQ(smb_krb5_update_keytab(mem, sctx->krb5_context, kt.c_str(), "alice", "korvi.test", nullptr, 0,
	                                 "alice@KORVI.TEST", "pw1", nullptr, 1, 0x1C, false, nullptr, &err),
	          0);
	std::string list = korvi::test::command_output("ktutil -k " + kt + " list");
	EXPECT_NE(list.find("aes256-cts-hmac-sha1-96  alice@KORVI.TEST"), std::string::npos) << list;
	EXPECT_NE(list.find("arcfour-hmac-md5"), std::string::npos) << list;
	std::string kinit_cmd =
	        "KRB5CCNAME=FILE:" + dir.path() + "/cc2 kinit.heimdal -k -t " + kt + " alice@KORVI.TEST && echo ok";
	EXPECT_EQ(korvi::test::command_output(kinit_cmd), "ok\n");

	// Raising the kvno keeps 1 as the previous version and prunes nothing else.
	ASSERT_EQ(smb_krb5_update_keytab(mem, sctx->krb5_context, kt.c_str(), "alice", "korvi.test", nullptr, 0,
	                                 "alice@KORVI.TEST", "pw1", "pw0", 2, 0x10, false, nullptr, &err),
	          0);
	list = korvi::test::command_output("ktutil -k " + kt + " list");
	EXPECT_NE(list.find("  2  aes256"), std::string::npos) << list;
	EXPECT_NE(list.find("  1  arcfour"), std::string::npos) << list;
}

TEST_F(Kinit, MemoryKeytabCopiedToFileKinits)
{
	krb5_keytab mkt = nullptr;
	const char *name = nullptr;
	ASSERT_EQ(smb_krb5_create_memory_keytab(mem, sctx->krb5_context, "pw1", "alice", "korvi.test",
	                                        "alice@KORVI.TEST", 1, &mkt, &name),
	          0);
	std::string kt = "FILE:" + dir.path() + "/copy.kt";
	ASSERT_EQ(kt_copy(sctx->krb5_context, name, kt.c_str()), 0);
	krb5_kt_close(sctx->krb5_context, mkt);
	EXPECT_EQ(dir.read("copy.kt").find("pw1"), std::string::npos);
	std::string kinit_cmd =
	        "KRB5CCNAME=FILE:" + dir.path() + "/cc3 kinit.heimdal -k -t " + kt + " alice@KORVI.TEST && echo ok";
	EXPECT_EQ(korvi::test::command_output(kinit_cmd), "ok\n");
}

} // namespace

namespace {

TEST_F(Kinit, ExpiredPasswordReportsPasswordExpired)
{
	ASSERT_EQ(kdc.kadmin("add --use-defaults --password=pw4 dave"), 0);
	ASSERT_EQ(kdc.kadmin("modify --pw-expiration-time=2001-01-01 dave"), 0);
	NTSTATUS status = NT_STATUS_OK;
	std::string cc = "FILE:" + dir.path() + "/cc-dave";
	int ret = kerberos_kinit_password_ext("dave@KORVI.TEST", "pw4", 0, nullptr, nullptr, cc.c_str(), false, false,
	                                      0, &status);
	EXPECT_EQ(ret, KRB5KDC_ERR_KEY_EXPIRED);
	EXPECT_EQ(NT_STATUS_V(status), NT_STATUS_V(NT_STATUS_PASSWORD_EXPIRED));

	time_t end = 0;
	ret = kerberos_kinit_password_ext("alice@KORVI.TEST", "pw1", 0, &end, nullptr, cc.c_str(), true, true, 0,
	                                  &status);
	EXPECT_EQ(ret, 0);
	EXPECT_EQ(NT_STATUS_V(status), 0u);
	EXPECT_GT(end, time(nullptr));
	EXPECT_EQ(ads_kdestroy(cc.c_str()), 0);
	EXPECT_NE(ads_kdestroy(cc.c_str()), 0);
}

// The generated krb5.conf names the KDC by address on the standard port, so
// this realm listens on port 88 (skipped when something else holds it).
TEST(PrivateKrb5Conf, HeimdalKinitWorksThroughTheGeneratedFile)
{
	korvi::test::kdc_peer kdc88;
	std::string probe = "ss -lnu 'sport = :88' | grep -q :88";
	if (system(probe.c_str()) == 0) {
		GTEST_SKIP() << "port 88 is taken";
	}
	ASSERT_TRUE(kdc88.start("--port 88 --principal erin:pw5"));
	korvi::test::temp_dir dir("krb5-conf");
	EXPECT_TRUE(lp_set_cmdline("lock dir", dir.path().c_str()));
	EXPECT_TRUE(lp_set_cmdline("create krb5 conf", "yes"));
	struct sockaddr_storage ss {};
	auto *sin = reinterpret_cast<struct sockaddr_in *>(&ss);
	sin->sin_family = AF_INET;
	sin->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	ASSERT_TRUE(create_local_private_krb5_conf_for_domain("korvi.test", "KORVI", nullptr, &ss));
	std::string conf = getenv("KRB5_CONFIG");
	std::string cmd = "echo pw5 | KRB5_CONFIG=" + conf + " KRB5CCNAME=FILE:" + dir.path() +
	                  "/cc kinit.heimdal --password-file=STDIN erin@KORVI.TEST && echo ok";
	EXPECT_EQ(korvi::test::command_output(cmd), "ok\n");
	kdc88.stop();
}

} // namespace
