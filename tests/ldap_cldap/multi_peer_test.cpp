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
	double took = seconds_since(t0);
	EXPECT_TRUE(NT_STATUS_IS_OK(st));
	// the third good answer ends it, long before the 3-second end time
	EXPECT_LT(took, 2.5);
	ASSERT_NE(nullptr, responses);
	int good = 0;
	for (int i = 0; i < 5; i++) {
		if (responses[i] != nullptr) {
			good++;
			EXPECT_STREQ("KORVI", responses[i]->data.nt5_ex.domain_name) << i;
		}
	}
	EXPECT_EQ(3, good);
	for (auto &r : rs)
		ASSERT_TRUE(r->settle());
	// The first three are asked at once; the fourth and the fifth only at
	// their turns, 100 ms apart, and so not at all when the answers came
	// first (on a loaded machine they may not).
	double t[5];
	for (int i = 0; i < 5; i++)
		t[i] = first_request_at(*rs[i]);
	for (int i = 0; i < 3; i++)
		ASSERT_GE(t[i], 0) << i;
	for (int i = 3; i < 5; i++) {
		if (t[i] >= 0) {
			EXPECT_GE(t[i] - t[0], 0.09 * (i - 2)) << i;
		} else {
			EXPECT_EQ(nullptr, responses[i]) << i;
		}
		if (took < 0.09) {
			EXPECT_EQ(0u, rs[i]->count("request ")) << i;
		}
	}
	if (t[3] < 0) {
		EXPECT_LT(t[4], 0);
	}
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
	// the end time, not the silent servers' own end after three sends (6 s)
	EXPECT_GE(took, 0.95);
	EXPECT_LT(took, 3.0);
	ASSERT_NE(nullptr, responses);
	for (int i = 0; i < 3; i++)
		EXPECT_EQ(nullptr, responses[i]) << i;
	EXPECT_NE(nullptr, responses[3]);
	EXPECT_NE(nullptr, responses[4]);
	// the times the datagrams reached the responders (the kernel's, not
	// when a responder got to run)
	double t[5];
	for (int i = 0; i < 5; i++)
		t[i] = first_request_at(*rs[i]);
	for (int i = 1; i < 3; i++)
		EXPECT_LT(t[i] - t[0], 0.05) << i;
	// each later server at its own turn, not with the first three and not
	// at the silent ones' resend 2 s on
	EXPECT_GE(t[3] - t[0], 0.09);
	EXPECT_LT(t[3] - t[0], 1.0);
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
	// the end time, not the server's own end after three sends (6 s)
	EXPECT_GE(took, 2.95);
	EXPECT_LT(took, 5.0);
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
// loopback addresses of their own, where no other test's server lives,
// picked by the process id so that two runs of the suite side by side do
// not meet there.
std::string own_loopback(int last)
{
	unsigned pid = (unsigned)getpid();
	return "127." + std::to_string(100 + pid % 150) + "." + std::to_string(1 + (pid / 150) % 250) + "." +
	       std::to_string(last);
}

TEST_F(CldapMulti, SingleServerForm)
{
	std::string good_ip = own_loopback(61), silent_ip = own_loopback(62);
	responder good(dir, "good", good_ip.c_str(), "389", "nl-good");
	ASSERT_NE(0, good.port());
	struct sockaddr_storage ss = ss_of(good_ip.c_str());
	struct netlogon_samlogon_response *reply = nullptr;
	ASSERT_TRUE(ads_cldap_netlogon(mem, &ss, "korvi.test", 6, &reply));
	EXPECT_EQ(4u, reply->response_version);
	struct NETLOGON_SAM_LOGON_RESPONSE_EX ex;
	ASSERT_TRUE(ads_cldap_netlogon_5(mem, &ss, "korvi.test", &ex));
	EXPECT_STREQ("dc1.korvi.test", ex.pdc_dns_name);

	responder silent(dir, "silent", silent_ip.c_str(), "389", "silent");
	ASSERT_NE(0, silent.port());
	ss = ss_of(silent_ip.c_str());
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
		// its own time-out, not the next candidate a second on (the
		// configured one, half of it, the ping's three sends)
		EXPECT_GE(took, r.seconds - 0.05);
		EXPECT_LT(took, r.seconds + 0.9);
	}
	ASSERT_TRUE(lp_set_cmdline("ldap timeout", "15"));
}

} // namespace
