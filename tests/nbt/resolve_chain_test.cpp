// The kx3 resolution chain: literals, the cache first, the walk over the
// methods, duplicates, and the closeness order of results.
#include <gtest/gtest.h>

#include <korvi/namecache.h>
#include <korvi/nbt_kx3.h>
#include <korvi/param_dyn.h>
#include <korvi/status.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "common/log_capture.h"
#include "db_gencache/gencache_fixture.h"
#include "test_addrs.h"

namespace {

using gctest::GencacheTest;

using nbt_test::svc;

std::string text(const struct ip_service *l, int n)
{
	std::string out;
	for (int i = 0; i < n; i++) {
		char buf[INET_ADDRSTRLEN];
		inet_ntop(AF_INET, &reinterpret_cast<const struct sockaddr_in *>(&l[i].ss)->sin_addr, buf, sizeof(buf));
		out += std::string(i ? "," : "") + buf + ":" + std::to_string(l[i].port);
	}
	return out;
}

TEST(ResolveChain, DuplicatesGoFirstOccurrenceStays)
{
	struct ip_service l[6] = {svc("10.0.0.1", 0), svc("10.0.0.2", 0),   svc("10.0.0.1", 0),
	                          svc("0.0.0.0", 0),  svc("10.0.0.3", 389), svc("10.0.0.3", 0)};
	int n = remove_duplicate_addrs2(l, 6);
	EXPECT_EQ(text(l, n), "10.0.0.1:0,10.0.0.2:0,10.0.0.3:389,10.0.0.3:0");
}

class Chain : public GencacheTest {
protected:
	bool under_faketime()
	{
		if (!GencacheTest::under_faketime()) {
			return false;
		}
		setup_config(" name cache timeout = 660\n");
		std::string lm = dir.write("lmhosts", "10.0.0.7 LMHOST\n0.0.0.0 ZEROHOST\n10.0.0.8 ABCDEFGHIJKLMNO\n"
		                                      "10.0.0.9 dotted.name\n");
		set_dyn_LMHOSTSFILE(lm.c_str());
		return true;
	}

	std::string run(const char *name, int type, std::vector<const char *> order)
	{
		order.push_back(nullptr);
		struct ip_service *l = nullptr;
		int n = 0;
		NTSTATUS st =
		        internal_resolve_name(name, type, nullptr, &l, &n, order.size() > 1 ? order.data() : nullptr);
		std::string out = NT_STATUS_IS_OK(st) ? text(l, n) : nt_errstr(st);
		free(l);
		return out;
	}
};

TEST_F(Chain, LiteralsCacheAndMethods)
{
	if (!under_faketime()) {
		return;
	}
	EXPECT_EQ(run("192.168.1.5", 0x20, {"lmhosts"}), "192.168.1.5:0");
	EXPECT_EQ(get("NBT/192.168.1.5#20"), "<none>");
	EXPECT_EQ(run("0.0.0.0", 0x20, {"lmhosts"}), "NT_STATUS_UNSUCCESSFUL");
	HPOOL_CTX *mem = hpool_new(nullptr);
	struct sockaddr_storage *arr = nullptr;
	unsigned count = 0;
	ASSERT_TRUE(NT_STATUS_IS_OK(resolve_name_list(mem, "0.0.0.0", 0x20, &arr, &count)));
	EXPECT_EQ(count, 1u);

	// lmhosts answers and the answer is cached
	EXPECT_EQ(run("LMHOST", 0x20, {"lmhosts", "host"}), "10.0.0.7:0");
	EXPECT_EQ(get("NBT/LMHOST#20"), "10.0.0.7:0");
	// lookups disabled, but the cache still answers
	EXPECT_EQ(run("LMHOST", 0x20, {"NULL"}), "10.0.0.7:0");
	EXPECT_EQ(run("OTHER", 0x20, {"NULL"}), "NT_STATUS_INVALID_PARAMETER");
	struct ip_service two[2] = {svc("192.168.9.9", 0), svc("10.0.0.1", 0)};
	ASSERT_TRUE(namecache_store("CACHED", 0x20, 2, two));
	EXPECT_EQ(run("cached", 0x20, {"lmhosts"}), "192.168.9.9:0,10.0.0.1:0");

	// a zero lmhosts entry is no match: the walk goes on to the end
	EXPECT_EQ(run("ZEROHOST", 0x20, {"lmhosts"}), "NT_STATUS_UNSUCCESSFUL");
	// dotted and long names never use the NetBIOS methods
	EXPECT_EQ(run("dotted.name", 0x20, {"lmhosts"}), "NT_STATUS_UNSUCCESSFUL");
	EXPECT_EQ(run("ABCDEFGHIJKLMNO", 0x20, {"lmhosts"}), "10.0.0.8:0");
	// no WINS for 0x1d, and an unknown entry is passed over
	EXPECT_EQ(run("LMHOST", 0x1d, {"wins"}), "NT_STATUS_UNSUCCESSFUL");
	korvi::test::LogCapture log;
	EXPECT_EQ(run("LMHOST", 0x1b, {"dns", "LMHOSTS"}), "10.0.0.7:0") << "the order ignores case";
	EXPECT_TRUE(log.has("resolve_name: unknown name switch type dns"));
	// without DNS service records the kdc method succeeds empty: host
	// never runs and nothing is cached
	EXPECT_EQ(run("corp.example", 0x20, {"kdc", "host"}), "");
	EXPECT_EQ(get("NBT/CORP.EXAMPLE#DCDC"), "<none>");
	EXPECT_EQ(run("LMHOST", 0x20, {"ads", "lmhosts"}), "10.0.0.7:0") << "ads does not serve 0x20";

	struct sockaddr_storage ss;
	EXPECT_TRUE(resolve_name("10.1.1.1", &ss, 0x20, true));
	hpool_free(mem);
}

class DcList : public GencacheTest {
protected:
	bool under_faketime(const std::string &password_server)
	{
		if (!GencacheTest::under_faketime()) {
			return false;
		}
		setup_config(" workgroup = CORP\n name resolve order = lmhosts\n password server = " + password_server +
		             "\n");
		std::string lm = dir.write("lmhosts", "10.0.0.1 CORP#1c\n10.0.0.2 CORP#1c\n10.0.0.3 OTHER#1c\n");
		set_dyn_LMHOSTSFILE(lm.c_str());
		return true;
	}

	static std::string list(const char *domain, enum dc_lookup_kind kind, bool *ordered)
	{
		struct ip_service *l = nullptr;
		int n = 0;
		NTSTATUS st = get_dc_list(domain, nullptr, &l, &n, kind, ordered);
		std::string out = NT_STATUS_IS_OK(st) ? text(l, n) : nt_errstr(st);
		free(l);
		return out;
	}
};

// A named server's port out of range was cut to 16 bits (123023 became
// 57487): such a server is left out, the others stay.
TEST_F(DcList, APortOutOfRangeLeavesTheServerOut)
{
	if (!under_faketime("10.0.0.5:123023, 10.0.0.6:-1, 10.0.0.7:65536, 10.0.0.8:3268, 10.0.0.9:"))
		return;
	bool ordered = false;
	korvi::test::LogCapture log;
	EXPECT_EQ(list("CORP", DC_NORMAL_LOOKUP, &ordered), "10.0.0.8:3268,10.0.0.9:0");
	EXPECT_TRUE(log.has("get_dc_list: server 10.0.0.5 left out"));
	// A KDC is asked on 88 whatever follows the colon, so none is left out.
	EXPECT_EQ(list("CORP", DC_KDC_ONLY, &ordered), "10.0.0.5:88,10.0.0.6:88,10.0.0.7:88,10.0.0.8:88,10.0.0.9:88");
}

TEST_F(DcList, AffinityNamedServersAndTheAutomaticLookup)
{
	if (!under_faketime("10.0.0.5:3268, *")) {
		return;
	}
	bool ordered = false;
	EXPECT_EQ(list("CORP", DC_NORMAL_LOOKUP, &ordered), "10.0.0.5:3268,10.0.0.1:0,10.0.0.2:0");
	EXPECT_TRUE(ordered);
	EXPECT_EQ(list("CORP", DC_KDC_ONLY, &ordered), "10.0.0.5:88") << "no KDC records without DNS";
	// another domain: no password server, the automatic lookup only
	EXPECT_EQ(list("OTHER", DC_NORMAL_LOOKUP, &ordered), "10.0.0.3:0");
	EXPECT_FALSE(ordered);

	// the affinity server comes first; a recent failure is left out
	ASSERT_TRUE(saf_store("CORP", "10.0.0.2"));
	add_failed_connection_entry("CORP", "10.0.0.1", NT_STATUS_NO_LOGON_SERVERS);
	EXPECT_EQ(list("CORP", DC_NORMAL_LOOKUP, &ordered), "10.0.0.2:0,10.0.0.5:3268");
	add_failed_connection_entry("CORP", "10.0.0.2", NT_STATUS_NO_LOGON_SERVERS);
	add_failed_connection_entry("CORP", "10.0.0.5", NT_STATUS_NO_LOGON_SERVERS);
	struct ip_service *l = nullptr;
	int n = 0;
	EXPECT_TRUE(NT_STATUS_EQUAL(get_sorted_dc_list("CORP", "Site", &l, &n, false), NT_STATUS_NO_LOGON_SERVERS));
	EXPECT_EQ(l, nullptr);

	struct ip_service mixed[2] = {svc("10.0.0.1", 0), svc("10.0.0.2", 0)};
	mixed[0].ss.ss_family = AF_INET6;
	ASSERT_TRUE(move_ipv4_services_first(mixed, 2));
	EXPECT_EQ(mixed[0].ss.ss_family, AF_INET);
}

} // namespace
