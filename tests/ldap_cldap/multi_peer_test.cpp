// Pinging several domain controllers: the staggered sends, the early end
// with enough answers, silent servers, and the single-server form with its
// time-out taken from "ldap timeout".
#include <gtest/gtest.h>

#include <korvi/cldap.h>
#include <korvi/hpool.h>
#include <korvi/kloop.h>
#include <korvi/param_kx3.h>
#include <korvi/tsocket.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ldap_cldap/cldap_responder.h"

namespace {

using namespace korvi::test::cldap;
using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point t0)
{
	return std::chrono::duration<double>(clock_type::now() - t0).count();
}

// The monotonic time of the responder's first request, or -1.
double first_request_at(const responder &r)
{
	std::string all = r.lines();
	size_t at = all.find("\nat ");
	return at == std::string::npos ? -1 : std::stod(all.substr(at + 4));
}

struct CldapMulti : ::testing::Test {
	korvi::test::temp_dir dir{"cldapmulti"};
	HPOOL_CTX *mem = hpool_new(nullptr);
	~CldapMulti() override { hpool_free(mem); }

	std::vector<std::unique_ptr<responder>> start(const std::vector<const char *> &modes)
	{
		std::vector<std::unique_ptr<responder>> out;
		for (size_t i = 0; i < modes.size(); i++)
			out.push_back(std::make_unique<responder>(dir, "log" + std::to_string(i), "127.0.0.1", "0",
			                                          modes[i]));
		return out;
	}
	std::vector<const struct tsocket_address *> addresses(const std::vector<std::unique_ptr<responder>> &rs)
	{
		std::vector<const struct tsocket_address *> out;
		for (const auto &r : rs) {
			struct tsocket_address *a = nullptr;
			EXPECT_EQ(0, _tsocket_address_inet_from_strings(mem, "ip", "127.0.0.1", r->port(), &a,
			                                                __location__));
			out.push_back(a);
		}
		return out;
	}
};

TEST_F(CldapMulti, FiveServersMinimumThreeEndsWithThreeGoodAnswers)
{
	auto rs = start({"nl-good", "nl-good", "nl-good", "nl-good", "nl-good"});
	auto servers = addresses(rs);
	struct netlogon_samlogon_response **responses = nullptr;
	auto t0 = clock_type::now();
	NTSTATUS st = cldap_multi_netlogon(mem, servers.data(), 5, "korvi.test", "WS1", 6, 3,
	                                   kloop_timeval_current_ofs(3, 0), &responses);
	EXPECT_TRUE(NT_STATUS_IS_OK(st));
	EXPECT_LT(seconds_since(t0), 1.0);
	ASSERT_NE(nullptr, responses);
	for (int i = 0; i < 3; i++) {
		ASSERT_NE(nullptr, responses[i]) << i;
		EXPECT_STREQ("KORVI", responses[i]->data.nt5_ex.domain_name);
	}
	std::this_thread::sleep_for(std::chrono::milliseconds(300));
	// the three answers came before the fourth server's turn
	EXPECT_EQ(nullptr, responses[3]);
	EXPECT_EQ(nullptr, responses[4]);
	EXPECT_EQ(0u, rs[3]->count("request "));
	EXPECT_EQ(0u, rs[4]->count("request "));
	// the domain goes as DnsDomain, the host name does not travel
	EXPECT_NE(std::string::npos, rs[0]->lines().find("(&(NtVer=\\06\\00\\00\\00)(DnsDomain=korvi.test)) NetLogon"));
}

TEST_F(CldapMulti, StaggeredWhileAnswersAreMissing)
{
	// three silent servers: the fourth is asked after 100 ms, the fifth
	// after 200 ms, and the end time ends the ping with their answers
	auto rs = start({"silent", "silent", "silent", "nl-good", "nl-good"});
	auto servers = addresses(rs);
	struct netlogon_samlogon_response **responses = nullptr;
	auto t0 = clock_type::now();
	NTSTATUS st = cldap_multi_netlogon(mem, servers.data(), 5, "korvi.test", nullptr, 6, 3,
	                                   kloop_timeval_current_ofs(1, 0), &responses);
	double took = seconds_since(t0);
	EXPECT_TRUE(NT_STATUS_IS_OK(st));
	EXPECT_GE(took, 0.95);
	EXPECT_LT(took, 1.8);
	ASSERT_NE(nullptr, responses);
	for (int i = 0; i < 3; i++)
		EXPECT_EQ(nullptr, responses[i]) << i;
	EXPECT_NE(nullptr, responses[3]);
	EXPECT_NE(nullptr, responses[4]);
	double t[5];
	for (int i = 0; i < 5; i++)
		t[i] = first_request_at(*rs[i]);
	for (int i = 1; i < 3; i++)
		EXPECT_LT(t[i] - t[0], 0.05) << i;
	EXPECT_GE(t[3] - t[0], 0.09);
	EXPECT_LT(t[3] - t[0], 0.3);
	EXPECT_GE(t[4] - t[3], 0.09);
}

TEST_F(CldapMulti, SilentServerAndBadArguments)
{
	auto rs = start({"silent"});
	auto servers = addresses(rs);
	struct netlogon_samlogon_response **responses = nullptr;
	auto t0 = clock_type::now();
	EXPECT_TRUE(NT_STATUS_IS_OK(cldap_multi_netlogon(mem, servers.data(), 1, "korvi.test", nullptr, 6, 1,
	                                                 kloop_timeval_current_ofs(3, 0), &responses)));
	double took = seconds_since(t0);
	EXPECT_GE(took, 2.95);
	EXPECT_LT(took, 3.8);
	ASSERT_NE(nullptr, responses);
	EXPECT_EQ(nullptr, responses[0]);
	EXPECT_EQ(NT_STATUS_V(NT_STATUS_INVALID_PARAMETER),
	          NT_STATUS_V(cldap_multi_netlogon(mem, servers.data(), 1, "korvi.test", nullptr, 6, 2,
	                                           kloop_timeval_current_ofs(3, 0), &responses)));
}

struct sockaddr_storage ss_of(const char *ip)
{
	struct sockaddr_storage ss;
	memset(&ss, 0, sizeof(ss));
	auto *sin = reinterpret_cast<struct sockaddr_in *>(&ss);
	sin->sin_family = AF_INET;
	inet_pton(AF_INET, ip, &sin->sin_addr);
	return ss;
}

// The single-server form talks to port 389: the responders take it on
// loopback addresses of their own, where no other test's server lives.
TEST_F(CldapMulti, SingleServerForm)
{
	responder good(dir, "good", "127.0.0.61", "389", "nl-good");
	ASSERT_NE(0, good.port());
	struct sockaddr_storage ss = ss_of("127.0.0.61");
	struct netlogon_samlogon_response *reply = nullptr;
	ASSERT_TRUE(ads_cldap_netlogon(mem, &ss, "korvi.test", 6, &reply));
	EXPECT_EQ(4u, reply->response_version);
	struct NETLOGON_SAM_LOGON_RESPONSE_EX ex;
	ASSERT_TRUE(ads_cldap_netlogon_5(mem, &ss, "korvi.test", &ex));
	EXPECT_STREQ("dc1.korvi.test", ex.pdc_dns_name);

	responder silent(dir, "silent", "127.0.0.62", "389", "silent");
	ASSERT_NE(0, silent.port());
	ss = ss_of("127.0.0.62");
	struct row {
		const char *ldap_timeout;
		double seconds;
	} rows[] = {{"4", 3},
	            {"8", 4},
	            // 7 seconds, but the ping's own three sends end after 6
	            {"15", 6}};
	for (const row &r : rows) {
		SCOPED_TRACE(r.ldap_timeout);
		ASSERT_TRUE(lp_set_cmdline("ldap timeout", r.ldap_timeout));
		auto t0 = clock_type::now();
		EXPECT_FALSE(ads_cldap_netlogon(mem, &ss, "korvi.test", 6, &reply));
		double took = seconds_since(t0);
		EXPECT_GE(took, r.seconds - 0.05);
		EXPECT_LT(took, r.seconds + 0.8);
	}
	ASSERT_TRUE(lp_set_cmdline("ldap timeout", "15"));
}

} // namespace
