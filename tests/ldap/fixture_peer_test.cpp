// The LDAP client against a scripted server (tests/ldap/ldap_fixture.py,
// python3-ldap3's codec): a time-out that abandons, a reply with message
// id 0, result 8 and the retry that asks for signing, an undecoded critical
// control, reconnect counting, and the local-socket URL.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <korvi/credentials.h>
#include <korvi/hpool.h>
#include <korvi/kloop.h>
#include <korvi/ldap_client.h>
#include <korvi/param.h>
#include <korvi/status.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "common/temp_dir.h"
#include "ldap/client_env.h"

namespace {

// The fixture process: its events land in a file, and it ends when its
// standard input closes.
class fixture {
public:
	fixture(const std::string &mode, const korvi::test::temp_dir &dir)
	    : events_(dir.file("events")), socket_(dir.file("ldapi"))
	{
		int in[2];
		if (pipe(in) != 0) {
			ADD_FAILURE() << "pipe";
			return;
		}
		pid_ = fork();
		if (pid_ == 0) {
			dup2(in[0], 0);
			int out = open(events_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
			dup2(out, 1);
			close(in[1]);
			std::string script = std::string(KORVI_SOURCE_DIR) + "/tests/ldap/ldap_fixture.py";
			execl("/usr/bin/python3", "python3", script.c_str(), mode.c_str(), socket_.c_str(),
			      (char *)nullptr);
			_exit(127);
		}
		close(in[0]);
		stdin_ = in[1];
		for (int i = 0; i < 200 && port_.empty(); i++) {
			std::string first = lines().substr(0, lines().find('\n'));
			if (first.rfind("PORT=", 0) == 0 && first.size() > 5)
				port_ = first.substr(5);
			else
				std::this_thread::sleep_for(std::chrono::milliseconds(25));
		}
		if (port_.empty())
			ADD_FAILURE() << "the LDAP fixture did not start";
	}
	~fixture() { stop(); }

	std::string url() const { return "ldap://127.0.0.1:" + port_; }
	std::string ldapi_url() const
	{
		std::string u = "ldapi://";
		for (char c : socket_)
			u += c == '/' ? std::string("%2F") : std::string(1, c);
		return u;
	}
	std::string lines() const
	{
		std::ifstream f(events_);
		std::stringstream s;
		s << f.rdbuf();
		return s.str();
	}
	// The events after the PORT line.
	std::string events() const
	{
		std::string all = lines();
		return all.substr(all.find('\n') + 1);
	}
	void stop()
	{
		if (pid_ > 0) {
			close(stdin_);
			int status;
			waitpid(pid_, &status, 0);
			pid_ = -1;
		}
	}

private:
	std::string events_, socket_, port_;
	pid_t pid_ = -1;
	int stdin_ = -1;
};

struct LdapFixture : korvi::test::ldap_client_test {
	korvi::test::temp_dir dir{"ldapfix"};

	ldap_message *search_msg(const char *base)
	{
		ldap_message *m = new_ldap_message(mem);
		m->type = KORVI_LDAP_TAG_SearchRequest;
		m->body.SearchRequest.base_dn = base;
		m->body.SearchRequest.scope = KORVI_LDAP_SEARCH_SCOPE_SUB;
		m->body.SearchRequest.filter = vrx_parse_tree(m, "(cn=*)");
		return m;
	}
	// Waits until the fixture has logged text.
	static bool wait_for(const fixture &f, const std::string &text)
	{
		for (int i = 0; i < 200; i++) {
			if (f.events().find(text) != std::string::npos)
				return true;
			std::this_thread::sleep_for(std::chrono::milliseconds(25));
		}
		return false;
	}
};

TEST_F(LdapFixture, TimeOutAbandonsTheRequest)
{
	fixture f("silent", dir);
	ldap_connection *conn = connect(f.url());
	conn->timeout = 1;
	auto start = std::chrono::steady_clock::now();
	ldap_request *req = ldap_request_send(conn, search_msg("dc=x"));
	ASSERT_NE(req, nullptr);
	EXPECT_EQ(NT_STATUS_V(ldap_request_wait(req)), NT_STATUS_V(NT_STATUS_IO_TIMEOUT));
	double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
	EXPECT_GE(secs, 0.9);
	EXPECT_LT(secs, 10.0);
	EXPECT_EQ(req->state, KORVI_LDAP_REQUEST_DONE);
	EXPECT_TRUE(wait_for(f, "abandon 2 of 1")) << f.events();
	hpool_free(req);
	EXPECT_EQ(conn->pending, nullptr);
}

TEST_F(LdapFixture, MessageIdZeroGoesToTheRequestSentLast)
{
	fixture f("id0", dir);
	ldap_connection *conn = connect(f.url());
	ldap_request *first = ldap_request_send(conn, search_msg("dc=x"));
	ldap_request *second = ldap_request_send(conn, search_msg("dc=y"));
	ldap_message *m = nullptr;
	ASSERT_TRUE(NT_STATUS_IS_OK(ldap_result_n(second, 0, &m)));
	EXPECT_EQ(m->message_id, 0);
	EXPECT_EQ(m->body.SearchResultDone.result_code, 32);
	ASSERT_TRUE(NT_STATUS_IS_OK(ldap_result_n(first, 0, &m)));
	EXPECT_EQ(m->message_id, first->message_id);
	EXPECT_EQ(m->body.SearchResultDone.result_code, 0);
	EXPECT_EQ(NT_STATUS_V(ldap_result_n(first, 1, &m)), NT_STATUS_V(NT_STATUS_NO_MORE_ENTRIES));
}

TEST_F(LdapFixture, UndecodedCriticalControlFailsTheRequest)
{
	fixture f("critical", dir);
	ldap_connection *conn = connect(f.url());
	ldap_request *req = ldap_request_send(conn, search_msg("dc=x"));
	EXPECT_EQ(NT_STATUS_V(ldap_request_wait(req)), 0xF200000Cu);
	EXPECT_EQ(req->num_replies, 0);
}

TEST_F(LdapFixture, StrongAuthRequiredRetriesWithSigning)
{
	fixture f("strong", dir);
	EXPECT_TRUE(lpcfg_set_cmdline(lp, "client ldap sasl wrapping", "plain"));
	ldap_connection *conn = connect(f.url());
	cli_credentials *c = cli_credentials_init(mem);
	cli_credentials_set_conf(c, lp);
	cli_credentials_set_username(c, "tester", OBTAINED_SPECIFIED);
	cli_credentials_set_domain(c, "KORVI", OBTAINED_SPECIFIED);
	cli_credentials_set_password(c, "secret123", OBTAINED_SPECIFIED);
	NTSTATUS st = ldap_bind_sasl(conn, c, lp);
	EXPECT_EQ(NT_STATUS_V(st), 0xF2000031u) << nt_errstr(st);
	std::istringstream in(f.events());
	std::vector<uint32_t> flags;
	for (std::string l; std::getline(in, l);) {
		if (l.rfind("flags ", 0) == 0)
			flags.push_back(static_cast<uint32_t>(std::stoul(l.substr(6), nullptr, 16)));
	}
	ASSERT_EQ(flags.size(), 2u) << f.events();
	const uint32_t sign = 0x10; // NTLMSSP_NEGOTIATE_SIGN
	EXPECT_EQ(flags[0] & sign, 0u) << "plain asks for no signing";
	EXPECT_NE(flags[1] & sign, 0u) << "the retry asks for signing";
	EXPECT_EQ(conn->gensec, nullptr);
}

TEST_F(LdapFixture, ReconnectsAtMostMaxRetriesPlusOneTimes)
{
	fixture f("drop", dir);
	ldap_connection *conn = connect(f.url());
	ASSERT_TRUE(NT_STATUS_IS_OK(ldap_bind_simple(conn, "cn=a", "pw")));
	ldap_set_reconn_params(conn, 2);
	for (int i = 0; i < 5; i++) {
		ldap_request *req = ldap_request_send(conn, search_msg("dc=x"));
		EXPECT_FALSE(NT_STATUS_IS_OK(ldap_request_wait(req))) << i;
		hpool_free(req);
	}
	f.stop();
	std::string ev = f.events();
	size_t conns = 0;
	for (size_t p = ev.find("conn\n"); p != std::string::npos; p = ev.find("conn\n", p + 1))
		conns++;
	// The first connection and three reconnects (retries 1, 2 and 3).
	EXPECT_EQ(conns, 4u) << ev;
	EXPECT_EQ(conn->reconnect.retries, 3);
	EXPECT_EQ(conn->sockets.active, nullptr);
}

TEST_F(LdapFixture, LocalSocketUrl)
{
	fixture f("plain", dir);
	ldap_connection *conn = connect(f.ldapi_url());
	ldap_message **res = nullptr;
	static const char *const attrs[] = {"cn", nullptr};
	ASSERT_TRUE(NT_STATUS_IS_OK(ildap_search(conn, "dc=x", 2, "(cn=*)", attrs, false, nullptr, nullptr, &res)));
	EXPECT_EQ(ildap_count_entries(conn, res), 1);
}

} // namespace
