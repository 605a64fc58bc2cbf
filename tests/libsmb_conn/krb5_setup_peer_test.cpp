// A Kerberos session setup: the password is kinit'ed against the
// heimdal-kdc peer into a private memory cache, the SPNEGO token goes to a
// scripted server whose acceptor is python3-gssapi with the peer's keytab,
// and KRB5CCNAME is never touched.
#include <korvi/libsmb.h>
#include <korvi/param.h>
#include <korvi/param_kx3.h>
#include <korvi/status.h>

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "common/temp_dir.h"
#include "smb/peer_util.h"

using korvi::smb::test::peers_dir;
using korvi::smb::test::spawned_peer;

namespace {

struct kdc_peer {
	int port = 0;
	int pid = 0;
	std::string krb5_config, keytab;
	bool start()
	{
		FILE *p = popen((peers_dir() + "/heimdal-kdc/start --lifetime 600").c_str(), "r");
		if (p == nullptr)
			return false;
		char line[2048] = {};
		bool got = fgets(line, sizeof(line), p) != nullptr;
		pclose(p);
		char conf[512] = {}, kt[512] = {};
		if (!got || sscanf(line, "PORT=%d PID=%d KRB5_CONFIG=%511s KEYTAB=%511s", &port, &pid, conf, kt) != 4) {
			ADD_FAILURE() << "heimdal-kdc peer did not start: " << line;
			return false;
		}
		krb5_config = conf;
		keytab = kt;
		return true;
	}
	~kdc_peer()
	{
		if (pid != 0)
			(void)system((peers_dir() + "/heimdal-kdc/stop " + std::to_string(pid)).c_str());
	}
};

TEST(Krb5Setup, TokenAcceptedByGssapiWithTheKeytab)
{
	kdc_peer kdc;
	ASSERT_TRUE(kdc.start());
	setenv("KRB5_CONFIG", kdc.krb5_config.c_str(), 1);
	setenv("KRB5_KTNAME", kdc.keytab.c_str(), 1);
	const char *sentinel = "FILE:/nonexistent/korvi-cliconn-ccache";
	setenv("KRB5CCNAME", sentinel, 1);

	korvi::test::temp_dir dir("cliconn-krb5");
	// The peer's acceptor keeps its replay cache there.
	setenv("KRB5RCACHEDIR", dir.path().c_str(), 1);
	spawned_peer server;
	ASSERT_TRUE(
	        server.start({"/usr/bin/python3", std::string(KORVI_SOURCE_DIR) + "/tests/libsmb_conn/krb5_server.py",
	                      dir.file("log")}));
	unsetenv("KRB5_KTNAME");
	unsetenv("KRB5RCACHEDIR");

	struct sockaddr_storage ss = {};
	auto *sin = reinterpret_cast<struct sockaddr_in *>(&ss);
	sin->sin_family = AF_INET;
	sin->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	cli_state *cli = nullptr;
	// The host name names the service principal cifs/korvi.test.
	NTSTATUS st = cli_full_connection(&cli, "KORVI", "korvi.test", &ss, server.port, "SHARE", "?????", "tester", "",
	                                  "secret123", CLI_FULL_CONNECTION_USE_KERBEROS, SMB_SIGNING_DEFAULT);
	EXPECT_STREQ(getenv("KRB5CCNAME"), sentinel);
	std::ifstream f(dir.file("log"));
	std::string log((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
	ASSERT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st) << "\n" << log;
	EXPECT_TRUE(cli->got_kerberos_mechanism);
	EXPECT_TRUE(cli_state_has_tcon(cli));
	cli_shutdown(cli);
	EXPECT_NE(log.find("\"initiator\": \"tester@KORVI.TEST\""), std::string::npos) << log;
	EXPECT_NE(log.find("\"mech\": \"1.2.840.113554.1.2.2\""), std::string::npos) << log;
	unsetenv("KRB5CCNAME");
	unsetenv("KRB5_CONFIG");
}

} // namespace
