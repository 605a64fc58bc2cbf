// The name, node-status, failed-connection and site-name caches on the
// timed cache, under a fake clock.
#include <gtest/gtest.h>

#include <korvi/namecache.h>
#include <korvi/nbt_kx3.h>
#include <korvi/status.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdlib>
#include <cstring>
#include <utility>

#include "common/alloc_fail.h"
#include "db_gencache/gencache_fixture.h"
#include "test_addrs.h"

namespace {

using gctest::GencacheTest;
using gctest::start_time;
using nbt_test::svc;

class NameCacheTest : public GencacheTest {
protected:
	bool under_faketime()
	{
		if (!GencacheTest::under_faketime()) {
			return false;
		}
		setup_config(" name cache timeout = 660\n realm = corp.example\n");
		return true;
	}
};

TEST_F(NameCacheTest, AddressesAndNodeStatusNames)
{
	if (!under_faketime()) {
		return;
	}
	struct ip_service two[2] = {svc("10.0.0.1", 0), svc("10.0.0.2", 139)};
	ASSERT_TRUE(namecache_store("fileserver", 0x20, 2, two));
	EXPECT_EQ(get("NBT/FILESERVER#20"), "10.0.0.1:0,10.0.0.2:139");
	struct ip_service *got = nullptr;
	int n = 0;
	ASSERT_TRUE(namecache_fetch("FILESERVER", 0x20, &got, &n));
	ASSERT_EQ(n, 2);
	EXPECT_EQ(got[1].port, 139u);
	free(got);
	EXPECT_FALSE(namecache_fetch("FILESERVER", 0x1c, &got, &n));

	// types above 255 are never cached
	EXPECT_FALSE(namecache_store("kdc", 256, 2, two));
	EXPECT_FALSE(namecache_store("kdc", 0xDCDC, 2, two));
	EXPECT_FALSE(namecache_fetch("kdc", 0xDCDC, &got, &n));
	EXPECT_EQ(get("NBT/KDC#DCDC"), "<none>");

	struct sockaddr_storage host = two[0].ss;
	ASSERT_TRUE(namecache_status_store("*", 0x00, 0x20, &host, "ABCDEFGHIJKLMNOPQRST"));
	EXPECT_EQ(get("NBT/*#00.20.10.0.0.1"), "ABCDEFGHIJKLMNOPQRST");
	char name[16];
	ASSERT_TRUE(namecache_status_fetch("*", 0x00, 0x20, &host, name));
	EXPECT_STREQ(name, "ABCDEFGHIJKLMNO");
	// Node-status entries with a type above 255 in either place: false,
	// nothing stored, nothing read (an entry under such a key stays unread).
	for (auto types : {std::pair<int, int>{0x100, 0x20}, {0x00, 0x100}, {0xDCDC, 0xDCDC}}) {
		char key[64];
		snprintf(key, sizeof(key), "NBT/*#%02X.%02X.10.0.0.1", (unsigned)types.first, (unsigned)types.second);
		SCOPED_TRACE(key);
		EXPECT_FALSE(namecache_status_store("*", types.first, types.second, &host, "NEW"));
		EXPECT_EQ(get(key), "<none>");
		ASSERT_TRUE(gencache_set(key, "PLANTED", start_time + 60));
		char out[16] = "untouched";
		EXPECT_FALSE(namecache_status_fetch("*", types.first, types.second, &host, out));
		EXPECT_STREQ(out, "untouched");
		EXPECT_TRUE(gencache_del(key));
	}

	set_now(start_time + 659);
	EXPECT_TRUE(namecache_fetch("fileserver", 0x20, &got, &n));
	free(got);
	set_now(start_time + 661);
	EXPECT_FALSE(namecache_fetch("fileserver", 0x20, &got, &n));

	ASSERT_TRUE(namecache_store("fileserver", 0x20, 2, two));
	ASSERT_TRUE(namecache_status_store("*", 0x00, 0x20, &host, "X"));
	namecache_flush();
	EXPECT_FALSE(namecache_fetch("fileserver", 0x20, &got, &n));
	EXPECT_FALSE(namecache_status_fetch("*", 0x00, 0x20, &host, name));
}

TEST_F(NameCacheTest, FailedConnectionsForAMinute)
{
	if (!under_faketime()) {
		return;
	}
	add_failed_connection_entry("CORP", "dc1", NT_STATUS_OK);
	EXPECT_EQ(get("NEG_CONN_CACHE/CORP,dc1"), "<none>");
	add_failed_connection_entry("CORP", "dc1", NT_STATUS_NO_LOGON_SERVERS);
	EXPECT_EQ(get("NEG_CONN_CACHE/CORP,dc1"), "c000005e");
	add_failed_connection_entry("CORP", nullptr, NT_STATUS_ACCESS_DENIED);
	EXPECT_EQ(get("NEG_CONN_CACHE/CORP,"), "c0000022");
	add_failed_connection_entry("OTHER", "dc9", NT_STATUS_ACCESS_DENIED);
	EXPECT_TRUE(NT_STATUS_EQUAL(check_negative_conn_cache("CORP", "dc1"), NT_STATUS_NO_LOGON_SERVERS));
	EXPECT_TRUE(NT_STATUS_EQUAL(check_negative_conn_cache("CORP", nullptr), NT_STATUS_ACCESS_DENIED));
	EXPECT_TRUE(NT_STATUS_IS_OK(check_negative_conn_cache("CORP", "dc2")));
	EXPECT_TRUE(NT_STATUS_IS_OK(check_negative_conn_cache(nullptr, "dc1")));

	ASSERT_TRUE(gencache_set("NEG_CONN_CACHE/CORP,bad", "zz", start_time + 60));
	EXPECT_TRUE(NT_STATUS_EQUAL(check_negative_conn_cache("CORP", "bad"), NT_STATUS_INTERNAL_ERROR));

	set_now(start_time + 61);
	EXPECT_TRUE(NT_STATUS_IS_OK(check_negative_conn_cache("CORP", "dc1")));

	set_now(start_time + 100);
	add_failed_connection_entry("CORP", "dc1", NT_STATUS_NO_LOGON_SERVERS);
	add_failed_connection_entry("CORP", "dc2", NT_STATUS_NO_LOGON_SERVERS);
	add_failed_connection_entry("OTHER", "dc9", NT_STATUS_ACCESS_DENIED);
	flush_negative_conn_cache_for_domain("CORP");
	EXPECT_TRUE(NT_STATUS_IS_OK(check_negative_conn_cache("CORP", "dc1")));
	EXPECT_TRUE(NT_STATUS_IS_OK(check_negative_conn_cache("CORP", "dc2")));
	EXPECT_FALSE(NT_STATUS_IS_OK(check_negative_conn_cache("OTHER", "dc9")));
}

TEST_F(NameCacheTest, SiteNames)
{
	if (!under_faketime()) {
		return;
	}
	EXPECT_FALSE(sitename_store("", "Site"));
	EXPECT_TRUE(stored_sitename_changed("example.com", "Default-First-Site-Name"));
	ASSERT_TRUE(sitename_store("example.com", "Default-First-Site-Name"));
	EXPECT_EQ(get("AD_SITENAME/DOMAIN/EXAMPLE.COM"), "Default-First-Site-Name");
	HPOOL_CTX *mem = hpool_new(nullptr);
	EXPECT_STREQ(sitename_fetch(mem, "EXAMPLE.COM"), "Default-First-Site-Name");
	EXPECT_FALSE(stored_sitename_changed("example.com", "default-first-site-name"));
	EXPECT_TRUE(stored_sitename_changed("example.com", "Other"));
	EXPECT_TRUE(stored_sitename_changed("example.com", nullptr));
	// never expires
	set_now(start_time + 10 * 365 * 86400);
	EXPECT_STREQ(sitename_fetch(mem, "example.com"), "Default-First-Site-Name");
	// no realm: the configured one
	ASSERT_TRUE(sitename_store("corp.example", "Branch"));
	EXPECT_STREQ(sitename_fetch(mem, nullptr), "Branch");
	ASSERT_TRUE(sitename_store("corp.example", ""));
	EXPECT_EQ(sitename_fetch(mem, nullptr), nullptr);
	hpool_free(mem);
}

TEST_F(NameCacheTest, ServerAffinity)
{
	if (!under_faketime()) {
		return;
	}
	EXPECT_FALSE(saf_store("corp", ""));
	EXPECT_FALSE(saf_store(nullptr, "dc1"));
	ASSERT_TRUE(saf_store("corp", "dc1"));
	EXPECT_EQ(get("SAF/DOMAIN/CORP"), "dc1");
	HPOOL_CTX *mem = hpool_new(nullptr);
	EXPECT_STREQ(saf_fetch(mem, "CORP"), "dc1");
	ASSERT_TRUE(saf_join_store("corp", "joined"));
	EXPECT_STREQ(saf_fetch(mem, "corp"), "joined") << "the join entry wins";
	set_now(start_time + 901);
	EXPECT_EQ(get("SAF/DOMAIN/CORP"), "<none>");
	EXPECT_STREQ(saf_fetch(mem, "corp"), "joined");
	set_now(start_time + 3601);
	EXPECT_EQ(saf_fetch(mem, "corp"), nullptr);

	ASSERT_TRUE(saf_store("corp", "dc1"));
	ASSERT_TRUE(saf_join_store("corp", "joined"));
	EXPECT_TRUE(saf_delete("corp"));
	EXPECT_EQ(saf_fetch(mem, "corp"), nullptr);
	EXPECT_FALSE(saf_delete("corp"));
	hpool_free(mem);
}

// The affinity and failed-connection caches with each allocation failing in
// turn: every call reports the failure (or, for the void ones, just does not
// store), and a lookup never finds what a failed store did not write.
TEST_F(NameCacheTest, CachesUnderAllocationFailures)
{
	if (!under_faketime()) {
		return;
	}
	korvi::test::alloc_fail_options opts;
	opts.success_after_failure_ok = true; // the failure may hit a message only
	size_t runs = korvi::test::run_alloc_failures(
	        [&](HPOOL_CTX *m) {
		        bool ok = saf_store("corp", "dc1");
		        char *s = ok ? saf_fetch(m, "corp") : nullptr;
		        if (s != nullptr) {
			        EXPECT_STREQ(s, "dc1");
			        hpool_free(s);
		        }
		        ok = s != nullptr && saf_delete("corp");
		        add_failed_connection_entry("CORP", "dc1", NT_STATUS_NO_LOGON_SERVERS);
		        NTSTATUS st = check_negative_conn_cache("CORP", "dc1");
		        EXPECT_TRUE(NT_STATUS_IS_OK(st) || NT_STATUS_EQUAL(st, NT_STATUS_NO_LOGON_SERVERS));
		        ok = ok && NT_STATUS_EQUAL(st, NT_STATUS_NO_LOGON_SERVERS);
		        flush_negative_conn_cache_for_domain("CORP");
		        return ok;
	        },
	        nullptr, opts);
	EXPECT_GT(runs, 5u);
	HPOOL_CTX *mem = hpool_new(nullptr);
	EXPECT_EQ(saf_fetch(mem, "corp"), nullptr);
	hpool_free(mem);
	EXPECT_TRUE(NT_STATUS_IS_OK(check_negative_conn_cache("CORP", "dc1")));
}

} // namespace
