// The stores on top of the timed cache, under the fake clock: the id-mapping
// cache's two directions, lifetimes and malformed entries, and the WINS
// server list with its ten-minute dead marks.
#include "db_gencache/gencache_fixture.h"

#include <arpa/inet.h>

#include <korvi/idmap_cache.h>
#include <korvi/kvf_util.h>
#include <korvi/wins_srv.h>

#include "common/log_capture.h"

using namespace gctest;

namespace {

// Drives the id-mapping cache and the WINS server functions, then reads the timed cache underneath
// to check what they stored. raw fetches one entry with its text and expiry, so a test can compare
// the stored form with the answer of the matching find call. Each fixture hides the base
// under_faketime with one that also loads its own settings, and a test returns at once when that
// gives false. Expiries are compared as exact sums on start_time, and a test moves the clock with
// set_now.
struct entry {
	bool found = false;
	std::string value;
	time_t timeout = 0;
};

// The last byte of the blob is cut off, so the 7 bytes stored for 1000:U come back as 6
// characters; an empty blob gives an empty string instead of wrapping the length. When nothing is
// found, e keeps its defaults, so timeout is 0.
entry raw(const std::string &key)
{
	entry e;
	e.found = gencache_parse(
	        key.c_str(),
	        [](time_t t, DATA_BLOB b, void *p) {
		        auto *r = (entry *)p;
		        r->timeout = t;
		        r->value.assign((const char *)b.data, b.length ? b.length - 1 : 0);
	        },
	        &e);
	return e;
}

class IdmapCacheTest : public GencacheTest {
protected:
	bool under_faketime()
	{
		if (!GencacheTest::under_faketime()) {
			return false;
		}
		// The lifetimes differ by a factor of ten, so the expiry alone tells a positive entry
		// (start_time + 1000) from a negative one (start_time + 100).
		setup_config(" idmap cache time = 1000\n idmap negative cache time = 100\n");
		return true;
	}
	struct dom_sid sid(const char *s)
	{
		struct dom_sid r;
		EXPECT_TRUE(dom_sid_parse(s, &r));
		return r;
	}
};

TEST_F(IdmapCacheTest, BothDirectionsAndTheirLifetimes)
{
	if (!under_faketime()) {
		return;
	}
	const char *s = "S-1-5-21-1-2-3-1000";
	struct dom_sid S = sid(s);
	struct unixid uid1000 = {1000, ID_TYPE_UID};
	// One set call writes two records, SID to id and id to SID. The type decides the second key: a
	// uid gets a UID2SID record and no GID2SID one.
	idmap_cache_set_sid2unixid(&S, &uid1000);
	EXPECT_EQ(raw(std::string("IDMAP/SID2XID/") + s).value, "1000:U");
	EXPECT_EQ(raw("IDMAP/SID2XID/S-1-5-21-1-2-3-1000").timeout, start_time + 1000);
	EXPECT_EQ(raw("IDMAP/UID2SID/1000").value, s);
	EXPECT_FALSE(raw("IDMAP/GID2SID/1000").found);

	struct unixid id;
	bool expired = true;
	ASSERT_TRUE(idmap_cache_find_sid2unixid(&S, &id, &expired));
	EXPECT_EQ(id.id, 1000u);
	EXPECT_EQ(id.type, ID_TYPE_UID);
	EXPECT_FALSE(expired);
	uid_t u = 0;
	gid_t g = 0;
	ASSERT_TRUE(idmap_cache_find_sid2uid(&S, &u, &expired));
	EXPECT_EQ(u, 1000u);
	// Asking for the gid of a SID that maps to a uid succeeds with -1. That is a known answer,
	// unlike a miss, which returns false.
	ASSERT_TRUE(idmap_cache_find_sid2gid(&S, &g, &expired));
	EXPECT_EQ(g, (gid_t)-1);
	struct dom_sid back;
	ASSERT_TRUE(idmap_cache_find_uid2sid(1000, &back, &expired));
	EXPECT_TRUE(dom_sid_equal(&back, &S));

	// Both: the group direction too.
	struct dom_sid B = sid("S-1-5-21-1-2-3-2000");
	struct unixid both = {2000, ID_TYPE_BOTH};
	idmap_cache_set_sid2unixid(&B, &both);
	EXPECT_EQ(raw("IDMAP/SID2XID/S-1-5-21-1-2-3-2000").value, "2000:B");
	EXPECT_TRUE(idmap_cache_find_uid2sid(2000, &back, &expired));
	EXPECT_TRUE(idmap_cache_find_gid2sid(2000, &back, &expired));
	EXPECT_TRUE(dom_sid_equal(&back, &B));

	// Negative answers, with the shorter lifetime.
	struct dom_sid null_sid = {};
	// A null SID with a real id records that the id has no SID. It is stored under the id's key as
	// a lone dash.
	struct unixid uid3000 = {3000, ID_TYPE_UID};
	idmap_cache_set_sid2unixid(&null_sid, &uid3000);
	entry neg = raw("IDMAP/UID2SID/3000");
	EXPECT_EQ(neg.value, "-");
	EXPECT_EQ(neg.timeout, start_time + 100);
	// back still holds B from the lookups above, so the null SID checked next must have been
	// written by this call, although it returns false.
	EXPECT_FALSE(idmap_cache_find_uid2sid(3000, &back, &expired));
	EXPECT_TRUE(is_null_sid(&back));

	struct dom_sid N = sid("S-1-5-21-1-2-3-4000");
	// The opposite negative: an id of UINT32_MAX records that the SID has no id. It is written as
	// -1 with its type kept, and no reverse record is made for the id -1.
	struct unixid none = {UINT32_MAX, ID_TYPE_GID};
	idmap_cache_set_sid2unixid(&N, &none);
	neg = raw("IDMAP/SID2XID/S-1-5-21-1-2-3-4000");
	EXPECT_EQ(neg.value, "-1:G");
	EXPECT_EQ(neg.timeout, start_time + 100);
	EXPECT_FALSE(raw("IDMAP/GID2SID/-1").found);
	ASSERT_TRUE(idmap_cache_find_sid2gid(&N, &g, &expired));
	EXPECT_EQ(g, (gid_t)-1);

	// A kind outside the four stores nothing.
	struct dom_sid X = sid("S-1-5-21-1-2-3-5000");
	struct unixid odd = {5000, (enum id_type)9};
	idmap_cache_set_sid2unixid(&X, &odd);
	EXPECT_FALSE(raw("IDMAP/SID2XID/S-1-5-21-1-2-3-5000").found);
	EXPECT_FALSE(raw("IDMAP/UID2SID/5000").found);

	// Past the lifetime: the id direction still answers, marked expired;
	// the SID direction's get has dropped it.
	set_now(start_time + 1000);
	// The clock stands exactly on the stored timeout, so an entry already counts as expired in
	// that second, not in the one after.
	ASSERT_TRUE(idmap_cache_find_uid2sid(1000, &back, &expired));
	EXPECT_TRUE(expired);
	EXPECT_FALSE(idmap_cache_find_sid2unixid(&S, &id, &expired));
}

TEST_F(IdmapCacheTest, MalformedValuesAreRejectedWithTheirLines)
{
	if (!under_faketime()) {
		return;
	}
	// Each row pairs a stored text with a part of the log line it must cause. The range rows sit
	// just outside 32 bits: 4294967297 is 2^32 + 1 and would be cut to id 1, and -2147483649 is
	// one below the lowest signed value. The last row does not fit 64 bits either.
	struct {
		const char *value;
		const char *line;
	} cases[] = {
	        {"", "value is empty"},
	        {"x:U", "does not start with a number"},
	        {"1000", "colon missing after id=[1000]"},
	        {"1000:", "no type character after colon"},
	        {"1000:X", "illegal type character 'X'"},
	        {"1000:UG", "more than 1 type character after colon"},
	        {"4294967297:U", "id out of range"},
	        {"-2147483649:G", "id out of range"},
	        {"99999999999999999999:U", "id out of range"},
	};
	struct dom_sid S = sid("S-1-5-21-9-9-9-1");
	for (const auto &c : cases) {
		// Written past the idmap functions, under the key they read. The expiry lies in the
		// future, so a failed find is due to the text and not to age.
		ASSERT_TRUE(gencache_set("IDMAP/SID2XID/S-1-5-21-9-9-9-1", c.value, start_time + 100));
		// A new capture for each row, so that a line logged for an earlier row cannot satisfy the
		// check.
		korvi::test::LogCapture logs;
		// Start values that no row contains: a rejected entry must leave the caller's id as it
		// was.
		struct unixid id = {7, ID_TYPE_GID};
		bool expired = false;
		EXPECT_FALSE(idmap_cache_find_sid2unixid(&S, &id, &expired)) << c.value;
		EXPECT_TRUE(logs.has(c.line)) << c.value << "\n" << logs.text;
		EXPECT_EQ(id.id, 7u);
	}
	// An id entry that is no SID.
	ASSERT_TRUE(gencache_set("IDMAP/UID2SID/77", "not-a-sid", start_time + 100));
	struct dom_sid back;
	bool expired;
	EXPECT_FALSE(idmap_cache_find_uid2sid(77, &back, &expired));
}

TEST_F(IdmapCacheTest, DeletesRemoveBothDirections)
{
	if (!under_faketime()) {
		return;
	}
	struct dom_sid S = sid("S-1-5-21-1-2-3-1000");
	struct dom_sid B = sid("S-1-5-21-1-2-3-2000");
	struct unixid uid1000 = {1000, ID_TYPE_UID};
	struct unixid both = {2000, ID_TYPE_BOTH};
	idmap_cache_set_sid2unixid(&S, &uid1000);
	idmap_cache_set_sid2unixid(&B, &both);

	// Deleting by uid has to reach the SID record as well, although the caller names only the id.
	// A second delete finds nothing and returns false.
	EXPECT_TRUE(idmap_cache_del_uid(1000));
	struct unixid id;
	struct dom_sid back;
	bool expired;
	EXPECT_FALSE(idmap_cache_find_sid2unixid(&S, &id, &expired));
	EXPECT_FALSE(idmap_cache_find_uid2sid(1000, &back, &expired));
	EXPECT_FALSE(idmap_cache_del_uid(1000));

	// B was stored for both kinds, so this one call has three records to remove: the SID's, the
	// uid's and the gid's.
	EXPECT_TRUE(idmap_cache_del_sid(&B));
	EXPECT_FALSE(idmap_cache_find_sid2unixid(&B, &id, &expired));
	EXPECT_FALSE(idmap_cache_find_uid2sid(2000, &back, &expired));
	EXPECT_FALSE(idmap_cache_find_gid2sid(2000, &back, &expired));
	EXPECT_FALSE(idmap_cache_del_sid(&B));

	// A negative id entry has no SID side to delete.
	struct dom_sid null_sid = {};
	struct unixid gid5 = {5, ID_TYPE_GID};
	idmap_cache_set_sid2unixid(&null_sid, &gid5);
	EXPECT_TRUE(idmap_cache_del_gid(5));
	// Looks at the timeout and not at found: raw gives 0 both for a missing entry and for one
	// stored with timeout 0.
	EXPECT_EQ(raw("IDMAP/GID2SID/5").timeout, 0);
}

class WinsTest : public GencacheTest {
protected:
	bool under_faketime(const std::string &servers, bool support = false)
	{
		if (!GencacheTest::under_faketime()) {
			return false;
		}
		// The servers text goes into the setting as it stands, so a test chooses plain addresses
		// or tag:address pairs.
		setup_config(" wins server = " + servers + "\n wins support = " + (support ? "yes" : "no") + "\n");
		return true;
	}
	static struct in_addr ip(const char *s)
	{
		struct in_addr a;
		inet_pton(AF_INET, s, &a);
		return a;
	}
	static std::string str(struct in_addr a)
	{
		char b[INET_ADDRSTRLEN];
		return inet_ntop(AF_INET, &a, b, sizeof(b));
	}
};

TEST_F(WinsTest, DeadMarksPerSourceForTenMinutes)
{
	if (!under_faketime("10.0.0.1 10.0.0.2")) {
		return;
	}
	// Two source addresses, because a dead mark belongs to a pair of server and source: what src
	// marks must not change the choice for other.
	struct in_addr src = ip("192.168.1.5"), other = ip("192.168.1.6");
	EXPECT_EQ(wins_srv_count(), 2);
	EXPECT_EQ(str(wins_srv_ip_tag("*", src)), "10.0.0.1");
	wins_srv_died(ip("10.0.0.1"), src);
	EXPECT_TRUE(wins_srv_is_dead(ip("10.0.0.1"), src));
	EXPECT_EQ(raw("WINS_SRV_DEAD/10.0.0.1,192.168.1.5").value, "DOWN");
	EXPECT_EQ(raw("WINS_SRV_DEAD/10.0.0.1,192.168.1.5").timeout, start_time + 600);
	EXPECT_EQ(str(wins_srv_ip_tag("*", src)), "10.0.0.2");
	EXPECT_EQ(str(wins_srv_ip_tag("*", other)), "10.0.0.1");

	// A second death within the ten minutes keeps the first expiry.
	set_now(start_time + 300);
	// Were the mark renewed here, its expiry would move to start_time + 900.
	wins_srv_died(ip("10.0.0.1"), src);
	EXPECT_EQ(raw("WINS_SRV_DEAD/10.0.0.1,192.168.1.5").timeout, start_time + 600);
	wins_srv_died(ip("10.0.0.2"), src);
	EXPECT_EQ(str(wins_srv_ip_tag("*", src)), "10.0.0.1"); // all dead: the first
	wins_srv_died(ip("0.0.0.0"), src);
	EXPECT_FALSE(raw("WINS_SRV_DEAD/0.0.0.0,192.168.1.5").found);

	// The mark ends after ten minutes, or when the server answers again.
	set_now(start_time + 600);
	EXPECT_FALSE(wins_srv_is_dead(ip("10.0.0.1"), src));
	EXPECT_TRUE(wins_srv_is_dead(ip("10.0.0.2"), src));
	wins_srv_alive(ip("10.0.0.2"), src);
	EXPECT_FALSE(wins_srv_is_dead(ip("10.0.0.2"), src));
	EXPECT_EQ(str(wins_srv_ip_tag("none", src)), "0.0.0.0");
}

TEST_F(WinsTest, TaggedLists)
{
	if (!under_faketime("a:10.0.0.1 b:10.0.0.2 a:10.0.0.3 A:10.0.0.4")) {
		return;
	}
	// Tags come in the order of their first use, each once, and case counts: a and A are two tags.
	// The list ends with a null pointer, and its strings are copied before it is freed.
	char **tags = wins_srv_tags();
	ASSERT_NE(tags, nullptr);
	std::vector<std::string> got;
	for (char **t = tags; *t; t++) {
		got.push_back(*t);
	}
	wins_srv_tags_free(tags);
	wins_srv_tags_free(nullptr);
	EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "A"}));
	EXPECT_EQ(wins_srv_count_tag("a"), 2);
	EXPECT_EQ(wins_srv_count_tag("*"), 0);
	HPOOL_CTX *mem = hpool_new(nullptr);
	struct in_addr *servers = nullptr;
	int n = 0;
	ASSERT_TRUE(wins_server_tag_ips("a", mem, &servers, &n));
	ASSERT_EQ(n, 2);
	EXPECT_EQ(str(servers[0]), "10.0.0.1");
	EXPECT_EQ(str(servers[1]), "10.0.0.3");
	hpool_free(mem);
	EXPECT_EQ(str(wins_srv_ip_tag("b", ip("127.0.0.1"))), "10.0.0.2");
}

TEST_F(WinsTest, AWinsServerAsksItself)
{
	if (!under_faketime("a:10.0.0.1", true)) {
		return;
	}
	// With WINS support on, the configured list is ignored: the one tag is the star, the address
	// is loopback for a tag that is configured, and the count is 1 even for a tag that is not.
	char **tags = wins_srv_tags();
	ASSERT_NE(tags, nullptr);
	EXPECT_STREQ(tags[0], "*");
	EXPECT_EQ(tags[1], nullptr);
	wins_srv_tags_free(tags);
	EXPECT_EQ(str(wins_srv_ip_tag("a", ip("10.1.1.1"))), "127.0.0.1");
	EXPECT_EQ(wins_srv_count(), 1);
	EXPECT_EQ(wins_srv_count_tag("zzz"), 1);
}

} // namespace
