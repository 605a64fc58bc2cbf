// The LDAP client against slapd: simple, anonymous and wrong-password
// binds, searches and paged results, the URL forms, and SASL GSSAPI and
// GSS-SPNEGO binds at sign and seal with a Heimdal realm, and the rebind
// after the server drops a connection whose caller freed what it bound with.
#include <gtest/gtest.h>

#include <korvi/credentials.h>
#include <korvi/gensec.h>
#include <korvi/hpool.h>
#include <korvi/kloop.h>
#include <korvi/ldap_client.h>
#include <korvi/param.h>
#include <korvi/status.h>

#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <vector>
#include <string>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "auth/gensec_internal.h"
#include "common/capture_marker.h"
#include "common/log_capture.h"
#include "common/temp_dir.h"
#include "auth_krb5/kdc_peer.h"
#include "ldap/client_env.h"
#include "ldap/cut_relay.h"
#include "ldap/slapd_peer.h"

namespace {

korvi::test::slapd_peer slapd;

struct LdapClient : korvi::test::ldap_client_test {
	static void SetUpTestSuite() { ASSERT_TRUE(slapd.start()); }
	static void TearDownTestSuite() { slapd.stop(); }

	std::string tester() const { return "uid=tester,ou=people," + slapd.base; }
};

TEST_F(LdapClient, SimpleBinds)
{
	ldap_connection *conn = connect(slapd.url());
	EXPECT_TRUE(NT_STATUS_IS_OK(ldap_bind_simple(conn, nullptr, nullptr))) << "anonymous";
	NTSTATUS st = ldap_bind_simple(conn, tester().c_str(), "secret123");
	ASSERT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);
	auto *creds = static_cast<ldap_simple_creds *>(conn->bind.creds);
	EXPECT_EQ(conn->bind.type, KORVI_LDAP_BIND_SIMPLE);
	EXPECT_STREQ(creds->dn, tester().c_str());
	EXPECT_TRUE(NT_STATUS_IS_OK(ldap_rebind(conn)));

	st = ldap_bind_simple(conn, tester().c_str(), "wrong");
	EXPECT_EQ(NT_STATUS_V(st), 0xF2000031u);
	ASSERT_NE(conn->last_error, nullptr);
	EXPECT_EQ(std::string(conn->last_error).rfind("LDAP error 49 LDAP_INVALID_CREDENTIALS - ", 0), 0u)
	        << conn->last_error;
	char *text = ldap_errstr(conn, mem, st);
	EXPECT_STREQ(text, conn->last_error);
	// A failed bind keeps the record of the last good one.
	EXPECT_STREQ(static_cast<ldap_simple_creds *>(conn->bind.creds)->dn, tester().c_str());
}

TEST_F(LdapClient, SearchesAndPages)
{
	ldap_connection *conn = connect(slapd.url());
	static const char *const attrs[] = {"uid", "cn", nullptr};
	ldap_message **res = nullptr;
	NTSTATUS st = ildap_search(conn, slapd.base.c_str(), KORVI_LDAP_SEARCH_SCOPE_SUB, "(uidNumber=*)", attrs, false,
	                           nullptr, nullptr, &res);
	ASSERT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);
	EXPECT_EQ(ildap_count_entries(conn, res), 11);

	st = ildap_search(conn, tester().c_str(), KORVI_LDAP_SEARCH_SCOPE_BASE, "(objectClass=*)", attrs, false,
	                  nullptr, nullptr, &res);
	ASSERT_TRUE(NT_STATUS_IS_OK(st));
	ASSERT_EQ(ildap_count_entries(conn, res), 1);
	EXPECT_EQ(res[1], nullptr);
	EXPECT_STREQ(res[0]->body.SearchResultEntry.dn, tester().c_str());

	EXPECT_EQ(NT_STATUS_V(ildap_search(conn, "", 0, "(((", attrs, false, nullptr, nullptr, &res)),
	          NT_STATUS_V(NT_STATUS_INVALID_PARAMETER));
	st = ildap_search(conn, ("ou=nowhere," + slapd.base).c_str(), KORVI_LDAP_SEARCH_SCOPE_SUB, "(uid=*)", attrs,
	                  false, nullptr, nullptr, &res);
	EXPECT_EQ(NT_STATUS_V(st), 0xF2000020u);
	EXPECT_NE(std::string(conn->last_error).find("LDAP_NO_SUCH_OBJECT"), std::string::npos);

	// Pages of 2 through the paged-results control: 11 entries, 6 pages.
	vrx_paged_control paged{2, 0, nullptr};
	vrx_control control{VRX_CONTROL_PAGED_RESULTS_OID, 1, &paged};
	vrx_control *controls[] = {&control, nullptr};
	int pages = 0, entries = 0;
	do {
		vrx_control **reply = nullptr;
		st = ildap_search(conn, slapd.base.c_str(), KORVI_LDAP_SEARCH_SCOPE_SUB, "(uidNumber=*)", attrs, false,
		                  controls, &reply, &res);
		ASSERT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);
		ASSERT_NE(reply, nullptr);
		ASSERT_STREQ(reply[0]->oid, VRX_CONTROL_PAGED_RESULTS_OID);
		auto *next = static_cast<vrx_paged_control *>(reply[0]->data);
		ASSERT_NE(next, nullptr);
		pages++;
		entries += ildap_count_entries(conn, res);
		paged.cookie = next->cookie;
		paged.cookie_len = next->cookie_len;
	} while (paged.cookie_len > 0 && pages < 20);
	EXPECT_EQ(pages, 6);
	EXPECT_EQ(entries, 11);
}

TEST_F(LdapClient, Urls)
{
	struct row {
		std::string url;
		NTSTATUS status;
	} rows[] = {
	        {slapd.url(), NT_STATUS_OK},
	        {"LDAP://127.0.0.1:" + slapd.port + "/", NT_STATUS_OK},
	        {"ldaps://127.0.0.1:" + slapd.port, NT_STATUS_NOT_IMPLEMENTED},
	        {"ftp://127.0.0.1", NT_STATUS_PROTOCOL_UNREACHABLE},
	        {"ldap://", NT_STATUS_INVALID_PARAMETER},
	};
	for (const row &r : rows) {
		ldap_connection *conn = ldap4_new_connection(mem, lp, ev);
		EXPECT_EQ(NT_STATUS_V(ldap4_connect(conn, r.url.c_str())), NT_STATUS_V(r.status)) << r.url;
		if (NT_STATUS_IS_OK(r.status)) {
			EXPECT_EQ(std::to_string(conn->port), slapd.port);
		}
	}
	ldap_connection *conn = ldap4_new_connection(mem, lp, ev);
	ldap4_connect(conn, "ldap://127.0.0.1");
	EXPECT_EQ(conn->port, 389);
	ldap4_connect(conn, "ldap://127.0.0.1:3268");
	EXPECT_EQ(conn->port, 3268);
	EXPECT_STREQ(conn->reconnect.url, "ldap://127.0.0.1") << "the first URL is remembered";
	EXPECT_EQ(ldap_connect_recv(nullptr), NT_STATUS_NO_MEMORY);
	EXPECT_EQ(ldap_connect_send(conn, ":no scheme"), nullptr);
}

korvi::test::kdc_peer kdc;
korvi::test::slapd_peer sasl_slapd;

// The security layer refuses Kerberos to an address or to "localhost", so
// the tests name the server by this machine's host name (which resolves to
// loopback), which is also its service principal's host.
std::string host_name()
{
	char name[256] = "";
	gethostname(name, sizeof(name) - 1);
	return name;
}

struct LdapSasl : LdapClient {
	static void SetUpTestSuite()
	{
		std::string host = host_name();
		ASSERT_FALSE(host.empty());
		// The test links the static archive: pull the GSSAPI mechanisms in.
		ASSERT_TRUE(korvi::auth::gensec_gssapi_linked());
		ASSERT_TRUE(kdc.start("--principal tester:secret123 --service ldap/" + host));
		setenv("KRB5_CONFIG", kdc.krb5_config.c_str(), 1);
		ASSERT_TRUE(sasl_slapd.start("--keytab " + kdc.keytab + " --krb5-config " + kdc.krb5_config +
		                             " --sasl-host " + host));
	}
	static void TearDownTestSuite()
	{
		sasl_slapd.stop();
		kdc.stop();
	}

	cli_credentials *creds(const char *password)
	{
		cli_credentials *c = cli_credentials_init(mem);
		cli_credentials_set_conf(c, lp);
		cli_credentials_set_username(c, "tester", OBTAINED_SPECIFIED);
		cli_credentials_set_realm(c, "KORVI.TEST", OBTAINED_SPECIFIED);
		cli_credentials_set_password(c, password, OBTAINED_SPECIFIED);
		return c;
	}
};

// dumpcap on loopback for one port, writing a capture file until stopped.
class capture {
public:
	capture(const std::string &file, const std::string &port) : file_(file)
	{
		int err[2];
		if (pipe(err) != 0)
			return;
		pid_ = fork();
		if (pid_ == 0) {
			dup2(err[1], 2);
			close(err[0]);
			std::string filter = "tcp port " + port + " or " + marker_.filter();
			execl("/usr/bin/dumpcap", "dumpcap", "-q", "-i", "lo", "-f", filter.c_str(), "-w", file.c_str(),
			      (char *)nullptr);
			_exit(127);
		}
		close(err[1]);
		// dumpcap names its file once it captures
		std::string said;
		struct pollfd pfd = {err[0], POLLIN, 0};
		while (said.find("File:") == std::string::npos && poll(&pfd, 1, 10000) == 1) {
			char buf[256];
			ssize_t n = read(err[0], buf, sizeof buf);
			if (n <= 0)
				break;
			said.append(buf, static_cast<size_t>(n));
		}
		close(err[0]);
		started_ = said.find("File:") != std::string::npos;
	}
	bool started() const { return started_; }
	// Stops the capture once everything sent so far is in the file; the
	// bytes of the file (empty when the end never showed).
	std::string stop()
	{
		bool complete = marker_.sent_and_captured(file_);
		EXPECT_TRUE(complete) << "the capture never held the end marker";
		kill(pid_, SIGINT);
		waitpid(pid_, nullptr, 0);
		if (!complete)
			return "";
		std::ifstream f(file_, std::ios::binary);
		return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
	}

private:
	korvi::test::capture_marker marker_;
	std::string file_;
	pid_t pid_ = -1;
	bool started_ = false;
};

TEST_F(LdapSasl, SignAndSealWithBothMechanisms)
{
	EXPECT_TRUE(lpcfg_set_cmdline(lp, "realm", "KORVI.TEST"));
	for (const char *mech : {"GSSAPI", "GSS-SPNEGO"}) {
		for (const char *level : {"sign", "seal"}) {
			SCOPED_TRACE(std::string(mech) + " at " + level);
			EXPECT_TRUE(lpcfg_set_cmdline(lp, "client ldap sasl wrapping", level));
			// The root entry offers both: leave the security layer only
			// the one under test to choose.
			bool gssapi = strcmp(mech, "GSSAPI") == 0;
			EXPECT_TRUE(lpcfg_set_cmdline(lp, "gensec:gssapi_krb5_sasl", gssapi ? "yes" : "no"));
			EXPECT_TRUE(lpcfg_set_cmdline(lp, "gensec:spnego", gssapi ? "no" : "yes"));
			EXPECT_TRUE(lpcfg_set_cmdline(lp, "gensec:gssapi_spnego", gssapi ? "no" : "yes"));
			cli_credentials *c = creds("secret123");
			korvi::test::temp_dir dir("ldapwire");
			capture wire(dir.file("bind.pcapng"), sasl_slapd.port);
			ASSERT_TRUE(wire.started()) << "dumpcap did not start";
			ldap_connection *conn = connect("ldap://" + host_name() + ":" + sasl_slapd.port);
			NTSTATUS st = ldap_bind_sasl(conn, c, lp);
			ASSERT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);
			EXPECT_EQ(conn->bind.type, KORVI_LDAP_BIND_SASL);
			EXPECT_STREQ(conn->gensec->ops->sasl_name, mech);
			ASSERT_NE(conn->sockets.sasl, nullptr);
			EXPECT_EQ(conn->sockets.active, conn->sockets.sasl) << "every later PDU travels wrapped";
			EXPECT_TRUE(gensec_have_feature(conn->gensec, GENSEC_FEATURE_SIGN));
			EXPECT_EQ(gensec_have_feature(conn->gensec, GENSEC_FEATURE_SEAL), strcmp(level, "seal") == 0);
			static const char *const attrs[] = {"uid", nullptr};
			ldap_message **res = nullptr;
			st = ildap_search(conn, sasl_slapd.base.c_str(), KORVI_LDAP_SEARCH_SCOPE_SUB,
			                  "(|(uid=tester)(description=wire-marker-7q))", attrs, false, nullptr, nullptr,
			                  &res);
			ASSERT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);
			EXPECT_EQ(ildap_count_entries(conn, res), 1);
			// Sealed, the search's filter never crosses the wire readable;
			// signed only, it does (inside the wrapping).
			std::string bytes = wire.stop();
			EXPECT_GT(bytes.size(), 0u);
			EXPECT_EQ(bytes.find("wire-marker-7q") == std::string::npos, strcmp(level, "seal") == 0);
			// A bind again travels under the layer in place and replaces
			// it (before, it freed the context the layer's stream used).
			st = ldap_rebind(conn);
			ASSERT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);
			ASSERT_NE(conn->sockets.sasl, nullptr);
			st = ildap_search(conn, sasl_slapd.base.c_str(), KORVI_LDAP_SEARCH_SCOPE_SUB, "(uid=tester)",
			                  attrs, false, nullptr, nullptr, &res);
			ASSERT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);
			EXPECT_EQ(ildap_count_entries(conn, res), 1);
		}
	}
}

// Wrapping level 0: the bind asks the mechanism for neither signing nor
// sealing, and what follows travels unwrapped unless the mechanism signs
// all the same.
TEST_F(LdapSasl, PlainWithBothMechanisms)
{
	EXPECT_TRUE(lpcfg_set_cmdline(lp, "realm", "KORVI.TEST"));
	EXPECT_TRUE(lpcfg_set_cmdline(lp, "client ldap sasl wrapping", "plain"));
	for (const char *mech : {"GSSAPI", "GSS-SPNEGO"}) {
		SCOPED_TRACE(mech);
		bool gssapi = strcmp(mech, "GSSAPI") == 0;
		EXPECT_TRUE(lpcfg_set_cmdline(lp, "gensec:gssapi_krb5_sasl", gssapi ? "yes" : "no"));
		EXPECT_TRUE(lpcfg_set_cmdline(lp, "gensec:spnego", gssapi ? "no" : "yes"));
		EXPECT_TRUE(lpcfg_set_cmdline(lp, "gensec:gssapi_spnego", gssapi ? "no" : "yes"));
		cli_credentials *c = creds("secret123");
		uint32_t features = cli_credentials_get_gensec_features(c);
		ldap_connection *conn = connect("ldap://" + host_name() + ":" + sasl_slapd.port);
		NTSTATUS st = ldap_bind_sasl(conn, c, lp);
		ASSERT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);
		EXPECT_EQ(conn->bind.type, KORVI_LDAP_BIND_SASL);
		EXPECT_STREQ(conn->gensec->ops->sasl_name, mech);
		EXPECT_EQ(cli_credentials_get_gensec_features(c), features) << "the caller's features are put back";
		EXPECT_EQ(conn->sockets.sasl != nullptr, gensec_have_feature(conn->gensec, GENSEC_FEATURE_SIGN));
		static const char *const attrs[] = {"uid", nullptr};
		ldap_message **res = nullptr;
		st = ildap_search(conn, sasl_slapd.base.c_str(), KORVI_LDAP_SEARCH_SCOPE_SUB, "(uid=tester)", attrs, false,
		                  nullptr, nullptr, &res);
		ASSERT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);
		EXPECT_EQ(ildap_count_entries(conn, res), 1);
	}
}

TEST_F(LdapSasl, NoTicketFails)
{
	EXPECT_TRUE(lpcfg_set_cmdline(lp, "realm", "KORVI.TEST"));
	ldap_connection *conn = connect("ldap://" + host_name() + ":" + sasl_slapd.port);
	NTSTATUS st = ldap_bind_sasl(conn, creds("not the password"), lp);
	EXPECT_FALSE(NT_STATUS_IS_OK(st));
	EXPECT_EQ(conn->gensec, nullptr);
	EXPECT_EQ(conn->sockets.sasl, nullptr);
}

// Kerberos to a server named by its address cannot name the service: the
// bind fails with NT_STATUS_INVALID_PARAMETER, and the log says why and
// what to do (before, no line said anything, even at level 10).
TEST_F(LdapSasl, KerberosToAnAddressSaysItNeedsTheHostName)
{
	EXPECT_TRUE(lpcfg_set_cmdline(lp, "realm", "KORVI.TEST"));
	for (const char *mech : {"GSSAPI", "GSS-SPNEGO"}) {
		SCOPED_TRACE(mech);
		bool gssapi = strcmp(mech, "GSSAPI") == 0;
		EXPECT_TRUE(lpcfg_set_cmdline(lp, "gensec:gssapi_krb5_sasl", gssapi ? "yes" : "no"));
		EXPECT_TRUE(lpcfg_set_cmdline(lp, "gensec:spnego", gssapi ? "no" : "yes"));
		EXPECT_TRUE(lpcfg_set_cmdline(lp, "gensec:gssapi_spnego", gssapi ? "no" : "yes"));
		cli_credentials *c = creds("secret123");
		cli_credentials_set_kerberos_state(c, KERBEROS_REQUIRED);
		ldap_connection *conn = connect("ldap://127.0.0.1:" + sasl_slapd.port);
		korvi::test::LogCapture log;
		NTSTATUS st = ldap_bind_sasl(conn, c, lp);
		EXPECT_EQ(NT_STATUS_V(st), NT_STATUS_V(NT_STATUS_INVALID_PARAMETER)) << nt_errstr(st);
		EXPECT_TRUE(log.has("Kerberos needs the server's host name, not \"127.0.0.1\""));
	}
}

// The caller frees its credentials and its configuration once the bind has
// returned; the server then drops the connection, and the client connects
// and binds again by itself with what it kept, at sign and seal.
TEST_F(LdapSasl, RebindAfterServerDropUsesWhatTheConnectionKept)
{
	korvi::test::cut_relay relay(static_cast<uint16_t>(std::stoi(sasl_slapd.port)));
	ASSERT_NE(relay.port(), 0);
	for (const char *level : {"sign", "seal"}) {
		SCOPED_TRACE(level);
		void *owner = hpool_new(nullptr);
		loadparm_context *own_lp = loadparm_init(owner);
		ASSERT_TRUE(lpcfg_set_cmdline(own_lp, "realm", "KORVI.TEST"));
		ASSERT_TRUE(lpcfg_set_cmdline(own_lp, "client ldap sasl wrapping", level));
		cli_credentials *c = cli_credentials_init(owner);
		cli_credentials_set_conf(c, own_lp);
		cli_credentials_set_username(c, "tester", OBTAINED_SPECIFIED);
		cli_credentials_set_password(c, "secret123", OBTAINED_SPECIFIED);

		ldap_connection *conn = ldap4_new_connection(mem, own_lp, ev);
		ASSERT_NE(conn, nullptr);
		std::string url = "ldap://" + host_name() + ":" + relay.port_text();
		ASSERT_TRUE(NT_STATUS_IS_OK(ldap4_connect(conn, url.c_str())));
		ldap_set_reconn_params(conn, 1);
		NTSTATUS st = ldap_bind_sasl(conn, c, own_lp);
		ASSERT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);
		hpool_free(owner);

		int before = relay.accepted();
		relay.cut();
		static const char *const attrs[] = {"uid", nullptr};
		// The search that meets the closed stream fails; the one after it
		// travels over the new connection, bound and wrapped again.
		ldap_message **res = nullptr;
		st = ildap_search(conn, sasl_slapd.base.c_str(), KORVI_LDAP_SEARCH_SCOPE_SUB, "(uid=tester)", attrs,
		                  false, nullptr, nullptr, &res);
		if (!NT_STATUS_IS_OK(st)) {
			st = ildap_search(conn, sasl_slapd.base.c_str(), KORVI_LDAP_SEARCH_SCOPE_SUB, "(uid=tester)",
			                  attrs, false, nullptr, nullptr, &res);
		}
		ASSERT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);
		EXPECT_EQ(ildap_count_entries(conn, res), 1);
		EXPECT_EQ(relay.accepted(), before + 1) << "one reconnect";
		EXPECT_EQ(conn->bind.type, KORVI_LDAP_BIND_SASL);
		ASSERT_NE(conn->sockets.sasl, nullptr);
		EXPECT_EQ(conn->sockets.active, conn->sockets.sasl) << "the rebind wrapped the new connection";
		EXPECT_STREQ(cli_credentials_get_username(static_cast<cli_credentials *>(conn->bind.creds)), "tester");
		hpool_free(conn);
	}
}

korvi::test::slapd_peer sorting_slapd;

struct LdapSort : LdapClient {
	static void SetUpTestSuite()
	{
		ASSERT_TRUE(sorting_slapd.start("--global 'moduleload sssvlv' --db 'overlay sssvlv'"));
	}
	static void TearDownTestSuite() { sorting_slapd.stop(); }

	// The uidNumber values of a search's entries, in the order they came.
	static std::vector<long> numbers(ldap_message **res)
	{
		std::vector<long> out;
		for (int i = 0; res != nullptr && res[i] != nullptr; i++) {
			const ldap_SearchResEntry &e = res[i]->body.SearchResultEntry;
			for (int a = 0; a < e.num_attributes; a++) {
				if (strcasecmp(e.attributes[a].name, "uidNumber") == 0)
					out.push_back(strtol(reinterpret_cast<char *>(e.attributes[a].values[0].data),
					                     nullptr, 10));
			}
		}
		return out;
	}
};

TEST_F(LdapSort, ReversedSortAndAListWindow)
{
	ldap_connection *conn = connect(sorting_slapd.url());
	static const char *const attrs[] = {"uidNumber", nullptr};
	// No ordering rule: the attribute's own ordering applies.
	vrx_server_sort_control key{"uidNumber", nullptr, 1};
	vrx_server_sort_control *keys[] = {&key, nullptr};
	vrx_control sort{VRX_CONTROL_SERVER_SORT_OID, 1, keys};
	vrx_control *controls[] = {&sort, nullptr, nullptr};
	ldap_message **res = nullptr;
	vrx_control **reply = nullptr;
	NTSTATUS st = ildap_search(conn, sorting_slapd.base.c_str(), KORVI_LDAP_SEARCH_SCOPE_SUB, "(uidNumber=*)",
	                           attrs, false, controls, &reply, &res);
	ASSERT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);
	std::vector<long> got = numbers(res);
	ASSERT_EQ(got.size(), 11u);
	for (size_t i = 1; i < got.size(); i++)
		EXPECT_GT(got[i - 1], got[i]) << i;
	ASSERT_NE(reply, nullptr);
	EXPECT_STREQ(reply[0]->oid, VRX_CONTROL_SORT_RESP_OID);
	ASSERT_NE(reply[0]->data, nullptr);
	EXPECT_EQ(static_cast<vrx_sort_resp_control *>(reply[0]->data)->result, 0);

	// A window of one before and one after the third entry.
	vrx_vlv_req_control window{};
	window.beforeCount = 1;
	window.afterCount = 1;
	window.type = 0;
	window.match.byOffset.offset = 3;
	window.match.byOffset.contentCount = 0;
	vrx_control vlv{VRX_CONTROL_VLV_REQ_OID, 1, &window};
	controls[1] = &vlv;
	st = ildap_search(conn, sorting_slapd.base.c_str(), KORVI_LDAP_SEARCH_SCOPE_SUB, "(uidNumber=*)", attrs, false,
	                  controls, &reply, &res);
	ASSERT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st) << " " << (conn->last_error ? conn->last_error : "");
	std::vector<long> page = numbers(res);
	ASSERT_EQ(page.size(), 3u);
	EXPECT_EQ(page[0], got[1]);
	EXPECT_EQ(page[2], got[3]);
	vrx_vlv_resp_control *resp = nullptr;
	for (int i = 0; reply != nullptr && reply[i] != nullptr; i++) {
		if (strcmp(reply[i]->oid, VRX_CONTROL_VLV_RESP_OID) == 0)
			resp = static_cast<vrx_vlv_resp_control *>(reply[i]->data);
	}
	ASSERT_NE(resp, nullptr);
	EXPECT_EQ(resp->targetPosition, 3);
	EXPECT_EQ(resp->contentCount, 11);
	EXPECT_EQ(resp->vlv_result, 0);
}

} // namespace
