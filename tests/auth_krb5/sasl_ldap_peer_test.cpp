// Our SASL GSSAPI client ("gssapi_krb5_sasl") binding to an LDAP server
// whose acceptor is another GSS library, then searching inside the
// negotiated security layer. A relay process speaks LDAP; the tokens and
// the wrapping are ours.
#include <gtest/gtest.h>

#include <korvi/credentials.h>
#include <korvi/gensec.h>
#include <korvi/hpool.h>
#include <korvi/param.h>
#include <korvi/status.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "auth/gensec_internal.h"
#include "auth/gss_peer.h"
#include "auth_krb5/kdc_peer.h"
#include "common/peers_dir.h"

namespace {

korvi::test::kdc_peer kdc;

struct slapd_peer {
	std::string port, pid, base;

	static std::string script(const char *name)
	{
		return korvi::test::peer_script(KORVI_SOURCE_DIR, "slapd", name);
	}

	bool start(const std::string &args)
	{
		std::string cmd = script("start") + " --lifetime 600 --ldif " + script("sample.ldif") + " " + args +
		                  " 2>/dev/null";
		FILE *p = popen(cmd.c_str(), "r");
		if (p == nullptr) {
			return false;
		}
		char line[4096] = {0};
		bool got = fgets(line, sizeof(line), p) != nullptr;
		pclose(p);
		if (!got) {
			return false;
		}
		std::map<std::string, std::string> kv;
		std::istringstream in(line);
		std::string tok;
		while (in >> tok) {
			auto eq = tok.find('=');
			if (eq != std::string::npos) {
				kv[tok.substr(0, eq)] = tok.substr(eq + 1);
			}
		}
		port = kv["PORT"];
		pid = kv["PID"];
		base = kv["BASE"];
		return !pid.empty();
	}

	void stop()
	{
		if (!pid.empty()) {
			EXPECT_EQ(system((script("stop") + " " + pid + " >/dev/null 2>&1").c_str()), 0);
			pid.clear();
		}
	}
};

slapd_peer ldap;

struct SaslLdap : ::testing::Test {
	static void SetUpTestSuite()
	{
		ASSERT_TRUE(korvi::auth::gensec_gssapi_linked());
		ASSERT_TRUE(kdc.start("--principal alice:pw1 --service ldap/korvi.test"));
		setenv("KRB5_CONFIG", kdc.krb5_config.c_str(), 1);
		ASSERT_TRUE(ldap.start("--keytab " + kdc.keytab + " --krb5-config " + kdc.krb5_config))
		        << "slapd peer did not start";
	}
	static void TearDownTestSuite()
	{
		ldap.stop();
		kdc.stop();
	}

	HPOOL_CTX *mem = nullptr;
	struct loadparm_context *lp = nullptr;
	struct gensec_settings *settings = nullptr;

	void SetUp() override
	{
		mem = hpool_new(nullptr);
		lp = loadparm_init(mem);
		EXPECT_TRUE(lpcfg_set_cmdline(lp, "realm", "KORVI.TEST"));
		settings = lpcfg_gensec_settings(mem, lp);
		ASSERT_TRUE(NT_STATUS_IS_OK(gensec_init()));
	}
	void TearDown() override { hpool_free(mem); }

	struct gensec_security *client(const char *password, uint32_t features)
	{
		struct gensec_security *g = nullptr;
		EXPECT_TRUE(NT_STATUS_IS_OK(gensec_client_start(mem, &g, settings)));
		struct cli_credentials *c = cli_credentials_init(mem);
		cli_credentials_set_conf(c, lp);
		cli_credentials_set_username(c, "alice", OBTAINED_SPECIFIED);
		cli_credentials_set_realm(c, "KORVI.TEST", OBTAINED_SPECIFIED);
		cli_credentials_set_password(c, password, OBTAINED_SPECIFIED);
		gensec_set_credentials(g, c);
		// The server's address is a number; its service name is the host's.
		gensec_set_target_hostname(g, "korvi.test");
		gensec_set_target_service(g, "ldap");
		gensec_want_feature(g, features);
		NTSTATUS st = gensec_start_mech_by_name(g, "gssapi_krb5_sasl");
		EXPECT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);
		return g;
	}

	static std::vector<uint8_t> with(char kind, const uint8_t *p, size_t n)
	{
		std::vector<uint8_t> m{(uint8_t)kind};
		m.insert(m.end(), p, p + n);
		return m;
	}

	// Binds until the server answers other than saslBindInProgress (14);
	// that result code, and the client's last status in *client_st.
	int bind(struct gensec_security *g, korvi::test::gss_peer &relay, NTSTATUS *client_st)
	{
		DATA_BLOB out = data_blob_null;
		NTSTATUS st = gensec_update(g, mem, data_blob_null, &out);
		for (int round = 0; round < 8; round++) {
			if (!NT_STATUS_IS_OK(st) && !NT_STATUS_EQUAL(st, NT_STATUS_MORE_PROCESSING_REQUIRED)) {
				break;
			}
			EXPECT_TRUE(relay.send(with('B', out.data, out.length)));
			std::vector<uint8_t> reply = relay.recv();
			if (reply.empty()) {
				ADD_FAILURE() << "relay ended";
				return -1;
			}
			if (reply[0] != 14) {
				*client_st = st;
				return reply[0];
			}
			if (NT_STATUS_IS_OK(st)) {
				ADD_FAILURE() << "server wants more after the client finished";
				return -1;
			}
			st = gensec_update(g, mem, data_blob_const(reply.data() + 1, reply.size() - 1), &out);
		}
		*client_st = st;
		return -1;
	}

	// A search inside the security layer: the DNs found, the result code,
	// and whether a DN crossed the wire in the clear.
	std::string search(struct gensec_security *g, korvi::test::gss_peer &relay, const char *filter)
	{
		std::string f = filter;
		EXPECT_TRUE(relay.send(with('S', (const uint8_t *)f.data(), f.size())));
		for (int round = 0; round < 64; round++) {
			std::vector<uint8_t> m = relay.recv();
			if (m.empty()) {
				return "relay ended";
			}
			DATA_BLOB in = data_blob_const(m.data() + 1, m.size() - 1), out;
			if (m[0] == 'W') {
				EXPECT_TRUE(NT_STATUS_IS_OK(gensec_wrap(g, mem, &in, &out)));
			} else if (m[0] == 'U') {
				EXPECT_TRUE(NT_STATUS_IS_OK(gensec_unwrap(g, mem, &in, &out)));
			} else {
				return std::to_string(m[1]) + ":" + std::string(m.begin() + 2, m.end());
			}
			EXPECT_TRUE(relay.send(out.data, out.length));
		}
		return "too many frames";
	}

	std::vector<std::string> relay_args() const { return {"{fd}", "127.0.0.1", ldap.port, ldap.base}; }
};

TEST_F(SaslLdap, BindAndSearchInsideTheConfidentialityLayer)
{
	korvi::test::gss_peer relay(KORVI_SOURCE_DIR "/tests/auth_krb5/sasl_relay.py", relay_args());
	struct gensec_security *g = client("pw1", GENSEC_FEATURE_SEAL);
	NTSTATUS st = NT_STATUS_OK;
	ASSERT_EQ(bind(g, relay, &st), 0);
	EXPECT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);
	EXPECT_TRUE(gensec_have_feature(g, GENSEC_FEATURE_SEAL));

	EXPECT_EQ(search(g, relay, "(uid=tester)"), "0:uid=tester,ou=people," + ldap.base);
	std::string all = search(g, relay, "(uidNumber=*)");
	EXPECT_EQ(all.substr(0, 2), "0:");
	EXPECT_EQ(all.find("\nPLAIN"), std::string::npos) << all;
	EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 10) << all; // 11 people
}

TEST_F(SaslLdap, IntegrityOnlyLayerAndAFailedKinit)
{
	{
		korvi::test::gss_peer relay(KORVI_SOURCE_DIR "/tests/auth_krb5/sasl_relay.py", relay_args());
		struct gensec_security *g = client("pw1", GENSEC_FEATURE_SIGN);
		NTSTATUS st = NT_STATUS_OK;
		ASSERT_EQ(bind(g, relay, &st), 0);
		EXPECT_TRUE(gensec_have_feature(g, GENSEC_FEATURE_SIGN));
		EXPECT_FALSE(gensec_have_feature(g, GENSEC_FEATURE_SEAL));
		// Signed, not sealed: the DN is readable on the wire.
		std::string found = search(g, relay, "(uid=user05)");
		EXPECT_EQ(found.substr(0, 2 + 11), "0:uid=user05,") << found;
		EXPECT_NE(found.find("\nPLAIN"), std::string::npos) << found;
	}
	korvi::test::gss_peer relay(KORVI_SOURCE_DIR "/tests/auth_krb5/sasl_relay.py", relay_args());
	struct gensec_security *g = client("wrong", GENSEC_FEATURE_SEAL);
	DATA_BLOB out;
	EXPECT_TRUE(NT_STATUS_EQUAL(gensec_update(g, mem, data_blob_null, &out), NT_STATUS_LOGON_FAILURE));
}

} // namespace
