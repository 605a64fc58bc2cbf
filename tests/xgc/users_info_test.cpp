// The user and group database and the daemon, domain and trust
// information calls against scripted daemon answers.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include <korvi/xgclient.h>

#include "support/standin.h"

using namespace xgc_test;

namespace {

// The length argument is needed: built from "\0" alone the string would be empty.
const std::string Z("\0", 1);

// Wire records built by offset, as the daemon sends them.
std::string text_field(const std::string &s, size_t size)
{
	std::string f = s;
	// Pads with zero bytes. Text as long as the field or longer is cut to it and leaves no
	// terminator.
	f.resize(size, '\0');
	return f;
}
std::string u32le(uint32_t v)
{
	return std::string(reinterpret_cast<const char *>(&v), 4);
}

std::string user_record(const std::string &name, uint32_t uid)
{
	// Offsets: name 0, the x 256, uid 512, gid 516, gecos 520, home 776, shell 1032, for 1288
	// bytes in all. The gid is 100 for every record.
	return text_field(name, 256) + text_field("x", 256) + u32le(uid) + u32le(100) +
	       text_field("gecos " + name, 256) + text_field("/home/" + name, 256) + text_field("/bin/sh", 256);
}

std::string group_record(const std::string &name, uint32_t gid, uint32_t members, uint32_t offset)
{
	// 524 bytes: two texts of 256 and three numbers. The offset counts from the start of the
	// member text that follows the last record of a batch.
	return text_field(name, 256) + text_field("x", 256) + u32le(gid) + u32le(members) + u32le(offset);
}

answer group_answer(uint32_t members)
{
	// The same offsets as in group_record, but without a list offset: the member names arrive as
	// extra data.
	return answer().str(0, "staff").str(256, "x").u32(512, 50).u32(516, members);
}

TEST(XgcUsers, GroupMembers)
{
	const struct {
		const char *name;
		// The daemon's count and its list may disagree; the caller gets the smaller number of
		// names. One slot more for the closing null would wrap 4294967295 to 0 in 32 bits.
		uint32_t members;
		std::string list;
		std::vector<std::string> want;
	} cases[] = {
	        {"three of three", 3, "a,b,c" + Z, {"a", "b", "c"}},
	        {"list shorter than the count", 3, "a,b" + Z, {"a", "b"}},
	        {"no members whatever the list", 0, "a,b" + Z, {}},
	        {"surplus names ignored", 1, "a,b" + Z, {"a"}},
	        {"count of 2^32-1", 4294967295u, "a" + Z, {"a"}},
	        {"no list", 2, "", {}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		scenario sc;
		sc.on(NSSGATE_CMD_GETGRNAM, group_answer(c.members).with_extra(c.list));
		standin s(sc);
		ASSERT_TRUE(s.ok());
		struct group *g = nullptr;
		ASSERT_EQ(xgcGetgrnam("staff", &g), XGC_ERR_SUCCESS);
		EXPECT_STREQ(g->gr_name, "staff");
		EXPECT_EQ(g->gr_gid, 50u);
		size_t i = 0;
		for (; g->gr_mem[i] != nullptr; i++) {
			// Stops before reading past the expected names when the library returns too many; the
			// check after the loop catches too few.
			ASSERT_LT(i, c.want.size());
			EXPECT_EQ(g->gr_mem[i], c.want[i]);
		}
		EXPECT_EQ(i, c.want.size());
		xgcFreeMemory(g);
	}
}

TEST(XgcUsers, SingleLookups)
{
	scenario sc;
	sc.on(NSSGATE_CMD_GETPWSID, answer().bytes(0, user_record("joe", 1000)));
	// The second field writes 256 bytes over the shell at 1032, so it has no zero byte left.
	sc.on(NSSGATE_CMD_GETPWNAM, answer().bytes(0, user_record("joe", 1000)).bytes(1032, fill(256, 's')));
	sc.on(NSSGATE_CMD_GETPWUID, answer().fail());
	standin s(sc);
	ASSERT_TRUE(s.ok());
	struct passwd *p = nullptr;
	ASSERT_EQ(xgcGetpwsid(nullptr, &p), XGC_ERR_SUCCESS);
	// A null SID is not refused but sent as this text, unlike the null name further down.
	EXPECT_EQ(s.of(NSSGATE_CMD_GETPWSID).back().str(0), "(NULL SID)");
	EXPECT_STREQ(p->pw_name, "joe");
	EXPECT_STREQ(p->pw_gecos, "gecos joe");
	EXPECT_STREQ(p->pw_dir, "/home/joe");
	EXPECT_STREQ(p->pw_shell, "/bin/sh");
	EXPECT_EQ(p->pw_uid, 1000u);
	EXPECT_EQ(p->pw_gid, 100u);
	xgcFreeMemory(p);
	// Cleared because the next call fails and must leave it null; the old value points to freed
	// memory.
	p = nullptr;
	EXPECT_EQ(xgcGetpwnam("joe", &p), XGC_ERR_INVALID_RESPONSE) << "an unterminated shell field";
	EXPECT_EQ(p, nullptr);
	EXPECT_EQ(xgcGetpwuid(1000, &p), XGC_ERR_DOMAIN_NOT_FOUND);
	EXPECT_EQ(xgcGetpwnam(nullptr, &p), XGC_ERR_INVALID_PARAM);
	EXPECT_EQ(xgcGetgrgid(1, nullptr), XGC_ERR_INVALID_PARAM);
}

TEST(XgcUsers, GetGroups)
{
	const struct {
		const char *name;
		uint32_t count;
		std::string extra;
		xgcErr expect;
	} cases[] = {
	        {"two", 2, u32le(100) + u32le(200), XGC_ERR_SUCCESS},
	        {"none", 0, "", XGC_ERR_SUCCESS},
	        {"count beyond the data", 3, u32le(100) + u32le(200), XGC_ERR_INVALID_RESPONSE},
	        {"count of 2^32-1", 4294967295u, u32le(1), XGC_ERR_INVALID_RESPONSE},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		scenario sc;
		sc.on(NSSGATE_CMD_GETGROUPS, answer().u32(0, c.count).with_extra(c.extra));
		standin s(sc);
		ASSERT_TRUE(s.ok());
		// Starts at a value that no row expects, so the row with no groups proves that the count
		// was written.
		uint32_t n = 99;
		gid_t *groups = nullptr;
		ASSERT_EQ(xgcGetGroups("joe", &n, &groups), c.expect);
		if (c.expect == XGC_ERR_SUCCESS) {
			ASSERT_EQ(n, c.count);
			if (n == 2) {
				EXPECT_EQ(groups[1], 200u);
			}
			xgcFreeMemory(groups);
		} else {
			EXPECT_EQ(groups, nullptr);
		}
	}
}

TEST(XgcUsers, UserEnumerationInBatches)
{
	scenario sc;
	// The four answers are used in order: batches of two, one and two, then one that claims two
	// users and holds one.
	sc.on(NSSGATE_CMD_GETPWENT, answer().u32(0, 2).with_extra(user_record("a", 1) + user_record("b", 2)));
	sc.on(NSSGATE_CMD_GETPWENT, answer().u32(0, 1).with_extra(user_record("c", 3)));
	sc.on(NSSGATE_CMD_GETPWENT, answer().u32(0, 2).with_extra(user_record("d", 4) + user_record("e", 5)));
	sc.on(NSSGATE_CMD_GETPWENT, answer().u32(0, 2).with_extra(user_record("f", 6)));
	standin s(sc);
	ASSERT_TRUE(s.ok());
	xgcContext *ctx = xgcCtxCreate();
	ASSERT_EQ(xgcCtxSetpwent(ctx), XGC_ERR_SUCCESS);
	// a and b come from the first batch, c from the second, d from the third, which still holds e
	// when the loop ends.
	const char *want[] = {"a", "b", "c", "d"};
	for (const char *w : want) {
		struct passwd *p = nullptr;
		ASSERT_EQ(xgcCtxGetpwent(ctx, &p), XGC_ERR_SUCCESS);
		EXPECT_STREQ(p->pw_name, w);
		xgcFreeMemory(p);
	}
	EXPECT_EQ(s.of(NSSGATE_CMD_GETPWENT).size(), 3u) << "a batch is fetched when the last is used up";
	// Setting again drops the rest of the batch ("e"): the next get asks.
	ASSERT_EQ(xgcCtxSetpwent(ctx), XGC_ERR_SUCCESS);
	struct passwd *p = nullptr;
	// Two records need 2576 bytes and 1288 arrive. The whole batch is rejected, although f itself
	// is complete.
	EXPECT_EQ(xgcCtxGetpwent(ctx, &p), XGC_ERR_INVALID_RESPONSE) << "a count the batch does not hold";
	EXPECT_EQ(s.of(NSSGATE_CMD_GETPWENT).size(), 4u);
	ASSERT_EQ(xgcCtxEndpwent(ctx), XGC_ERR_SUCCESS);
	EXPECT_EQ(s.of(NSSGATE_CMD_SETPWENT).size(), 2u);
	EXPECT_EQ(s.of(NSSGATE_CMD_ENDPWENT).size(), 1u);
	xgcCtxFree(ctx);
}

TEST(XgcUsers, GroupEnumeration)
{
	// The member text is a,b and c, each closed by a zero byte: a,b fills 0 to 2, its zero byte is
	// 3, and g2's list starts at 4.
	const std::string batch = group_record("g1", 10, 2, 0) + group_record("g2", 20, 1, 4) + "a,b" + Z + "c" + Z;
	scenario sc;
	sc.on(NSSGATE_CMD_GETGRENT, answer().u32(0, 2).with_extra(batch));
	sc.on(NSSGATE_CMD_GETGRENT, answer().u32(0, 1).with_extra(group_record("g3", 30, 1, 100) + "x" + Z));
	sc.on(NSSGATE_CMD_GETGRLIST, answer().u32(0, 2).with_extra(batch));
	standin s(sc);
	ASSERT_TRUE(s.ok());
	xgcContext *ctx = xgcCtxCreate();
	struct group *g = nullptr;
	ASSERT_EQ(xgcCtxGetgrent(ctx, &g), XGC_ERR_SUCCESS);
	EXPECT_STREQ(g->gr_name, "g1");
	EXPECT_STREQ(g->gr_mem[0], "a");
	EXPECT_STREQ(g->gr_mem[1], "b");
	EXPECT_EQ(g->gr_mem[2], nullptr);
	xgcFreeMemory(g);
	ASSERT_EQ(xgcCtxGetgrent(ctx, &g), XGC_ERR_SUCCESS);
	EXPECT_STREQ(g->gr_name, "g2");
	EXPECT_STREQ(g->gr_mem[0], "c");
	xgcFreeMemory(g);
	g = nullptr;
	EXPECT_EQ(xgcCtxGetgrent(ctx, &g), XGC_ERR_INVALID_RESPONSE) << "a member-list offset outside the data";
	EXPECT_EQ(g, nullptr);
	ASSERT_EQ(xgcCtxEndgrent(ctx), XGC_ERR_SUCCESS);
	// The answer reuses the batch with member counts of 2 and 1, yet this call ignores them.
	for (const char *want : {"g1", "g2"}) {
		ASSERT_EQ(xgcCtxGetgrlist(ctx, &g), XGC_ERR_SUCCESS);
		EXPECT_STREQ(g->gr_name, want);
		EXPECT_EQ(g->gr_mem[0], nullptr) << "group lists never carry members";
		xgcFreeMemory(g);
	}
	xgcCtxFree(ctx);
}

TEST(XgcInfo, TrustLines)
{
	const struct {
		const char *name;
		uint32_t count;
		std::string extra;
		xgcErr expect;
		size_t num;
		// Each line has eight fields split by backslashes: two names, SID, type, three yes-or-no
		// values and the state. Forest, In Forest and External give types 1, 2 and 3, None gives
		// 0. Yes, No, Yes makes trust flags 0x5 and No, Yes, No makes 0x2; Offline sets 0x8 in the
		// domain flags.
		uint32_t type, trust_flags, domain_flags;
	} cases[] = {
	        {"forest", 1, "DOM\\dom.example\\S-1-5-21-1-2-3\\Forest\\Yes\\No\\Yes\\Online\n" + Z, XGC_ERR_SUCCESS,
	         1, 1, 0x5, 0},
	        {"in forest, offline", 1, "DOM\\dom.example\\S-1-5-21-1-2-3\\In Forest\\No\\Yes\\No\\Offline" + Z,
	         XGC_ERR_SUCCESS, 1, 2, 0x2, 0x8},
	        {"external", 1, "DOM\\d\\S-1-5-21-1\\External\\No\\No\\No\\x\n" + Z, XGC_ERR_SUCCESS, 1, 3, 0, 0},
	        {"other type", 1, "DOM\\d\\S-1-5-21-1\\Other\\Yes\\Yes\\Yes\\Online\n" + Z, XGC_ERR_INVALID_RESPONSE, 0,
	         0, 0, 0},
	        {"seven fields", 1, "DOM\\d\\S-1-5-21-1\\Forest\\Yes\\Yes\\Yes\n" + Z, XGC_ERR_INVALID_RESPONSE, 0, 0,
	         0, 0},
	        {"bad SID", 1, "DOM\\d\\S-1-x\\Forest\\Yes\\Yes\\Yes\\Online\n" + Z, XGC_ERR_INVALID_SID, 0, 0, 0, 0},
	        {"count 3 but two lines", 3,
	         "A\\a\\S-1-5-21-1\\None\\No\\No\\No\\Online\nB\\b\\S-1-5-21-2\\None\\No\\No\\No\\Online\n" + Z,
	         XGC_ERR_SUCCESS, 2, 0, 0, 0},
	        {"count 2^32-1 but one line", 4294967295u, "A\\a\\S-1-5-21-1\\None\\No\\No\\No\\Online" + Z,
	         XGC_ERR_SUCCESS, 1, 0, 0, 0},
	        {"empty text", 1, Z, XGC_ERR_DOMAIN_NOT_FOUND, 0, 0, 0, 0},
	        {"no extra data", 1, "", XGC_ERR_DOMAIN_NOT_FOUND, 0, 0, 0, 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		scenario sc;
		// A count above the number of lines is accepted, and n then reports the lines found: 3
		// claimed with two lines gives 2.
		sc.on(NSSGATE_CMD_LIST_TRUSTS, answer().u32(0, c.count).with_extra(c.extra));
		standin s(sc);
		ASSERT_TRUE(s.ok());
		// A non-null start value, never read through, so that null after a failure shows the
		// library cleared it.
		struct xgcDomainInfo *d = reinterpret_cast<struct xgcDomainInfo *>(1);
		size_t n = 99;
		ASSERT_EQ(xgcListTrusts(&d, &n), c.expect);
		ASSERT_EQ(n, c.num);
		if (c.expect != XGC_ERR_SUCCESS) {
			EXPECT_EQ(d, nullptr);
			continue;
		}
		EXPECT_EQ(d[0].trust_type, c.type);
		EXPECT_EQ(d[0].trust_flags, c.trust_flags);
		EXPECT_EQ(d[0].domain_flags, c.domain_flags);
		// The array has one entry beyond n, whose null name marks the end.
		EXPECT_EQ(d[n].short_name, nullptr);
		xgcFreeMemory(d);
	}
}

TEST(XgcInfo, DomainControllers)
{
	const struct {
		const char *name;
		uint32_t count;
		// A name line and an address line for each controller, then one zero byte. Unlike the
		// trust list, the count has to match the text exactly.
		std::string extra;
		xgcErr expect;
	} cases[] = {
	        {"one", 1, "dc1\n10.0.0.1\n" + Z, XGC_ERR_SUCCESS},
	        {"count 0 without extra data", 0, "", XGC_ERR_INVALID_RESPONSE},
	        {"missing address line end", 1, "dc1\n10.0.0.1" + Z, XGC_ERR_INVALID_RESPONSE},
	        {"text after the last line", 1, "dc1\n10.0.0.1\nx" + Z, XGC_ERR_INVALID_RESPONSE},
	        {"count of 2^32-1", 4294967295u, "dc1\n10.0.0.1\n" + Z, XGC_ERR_INVALID_RESPONSE},
	        {"unterminated", 1, "dc1\n10.0.0.1\n", XGC_ERR_INVALID_RESPONSE},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		scenario sc;
		sc.on(NSSGATE_CMD_DC_INFO, answer().u32(0, c.count).with_extra(c.extra));
		standin s(sc);
		ASSERT_TRUE(s.ok());
		size_t n = 99;
		const char **names = nullptr, **ips = nullptr;
		ASSERT_EQ(xgcDcInfo(nullptr, &n, &names, &ips), c.expect);
		if (c.expect != XGC_ERR_SUCCESS) {
			EXPECT_EQ(names, nullptr);
			continue;
		}
		ASSERT_EQ(n, 1u);
		EXPECT_STREQ(names[0], "dc1");
		EXPECT_STREQ(ips[0], "10.0.0.1");
		xgcFreeMemory(names);
		xgcFreeMemory(ips);
	}
}

TEST(XgcInfo, InterfaceDetailsAndDomainInfo)
{
	scenario sc;
	// The first character is the separator and the rest is the version text.
	sc.on(NSSGATE_CMD_INFO, answer().str(0, "+4.2"));
	sc.on(NSSGATE_CMD_NETBIOS_NAME, answer().str(0, "HOST"));
	sc.on(NSSGATE_CMD_DOMAIN_NAME, answer().str(0, "DOM"));
	// Order matters: the interface details call takes this refusal and leaves the DNS name null,
	// and the later domain call takes the full answer.
	sc.on(NSSGATE_CMD_DOMAIN_INFO, answer().fail());
	// The bytes at 768 and 770 are set and the one at 769 is left out, which gives domain flags
	// 0x5: bits 0 and 2.
	sc.on(NSSGATE_CMD_DOMAIN_INFO,
	      answer().str(0, "DOM").str(256, "dom.example").str(512, "S-1-5-21-1-2-3").u8(768, 1).u8(770, 1));
	standin s(sc);
	ASSERT_TRUE(s.ok());
	struct xgcInterfaceDetails *d = nullptr;
	ASSERT_EQ(xgcInterfaceDetails(&d), XGC_ERR_SUCCESS) << "a daemon that does not know its own domain";
	EXPECT_EQ(d->interface_version, 27u);
	EXPECT_EQ(d->xgc_separator, '+');
	EXPECT_STREQ(d->xgc_version_string, "4.2");
	EXPECT_STREQ(d->netbios_name, "HOST");
	EXPECT_STREQ(d->netbios_domain, "DOM");
	EXPECT_EQ(d->dns_domain, nullptr);
	xgcFreeMemory(d);
	struct xgcDomainInfo *info = nullptr;
	ASSERT_EQ(xgcDomainInfo("DOM", &info), XGC_ERR_SUCCESS);
	EXPECT_EQ(info->domain_flags, 0x5u);
	EXPECT_STREQ(info->dns_name, "dom.example");
	EXPECT_EQ(info->sid.num_auths, 4);
	xgcFreeMemory(info);
	EXPECT_EQ(xgcDomainInfo(nullptr, &info), XGC_ERR_INVALID_PARAM);
}

TEST(XgcInfo, DomainControllerLookupsAndWins)
{
	answer ex;
	// Empty forest and client site texts, and a GUID text that cannot be parsed, come back as null
	// pointers, not as empty values.
	ex.str(0, "\\\\dc1")
	        .str(256, "10.0.0.1")
	        .u32(512, 1)
	        .str(516, "not a guid")
	        .str(772, "dom.example")
	        .str(1028, "")
	        .u32(1284, 0x3f)
	        .str(1288, "Default-First")
	        .str(1544, "");
	answer ex_guid = ex;
	// Later fields overlay earlier ones at the same offset, so the copy keeps the rest of the
	// record.
	ex_guid.str(516, "{01234567-89ab-cdef-0123-456789abcdef}").str(1028, "forest.example");
	scenario sc;
	sc.on(NSSGATE_CMD_LOOKUP_DC, ex).on(NSSGATE_CMD_LOOKUP_DC, ex_guid);
	sc.on(NSSGATE_CMD_WINS_BY_NAME, answer().str(0, "10.0.0.9"));
	standin s(sc);
	ASSERT_TRUE(s.ok());
	xgcDomainControllerInfoEx *d = nullptr;
	ASSERT_EQ(xgcLookupDomainControllerEx("DOM", nullptr, nullptr, 0, &d), XGC_ERR_SUCCESS);
	EXPECT_STREQ(d->dc_unc, "\\\\dc1");
	EXPECT_EQ(d->domain_guid, nullptr) << "a GUID text that does not parse";
	EXPECT_EQ(d->forest_name, nullptr);
	EXPECT_EQ(d->client_site_name, nullptr);
	EXPECT_STREQ(d->dc_site_name, "Default-First");
	EXPECT_EQ(d->dc_flags, 0x3fu);
	xgcFreeMemory(d);
	ASSERT_EQ(xgcLookupDomainControllerEx("DOM", nullptr, nullptr, 0, &d), XGC_ERR_SUCCESS);
	ASSERT_NE(d->domain_guid, nullptr);
	// The first group of hex digits is read as one number, 01234567, not byte by byte.
	EXPECT_EQ(d->domain_guid->time_low, 0x01234567u);
	EXPECT_STREQ(d->forest_name, "forest.example");
	xgcFreeMemory(d);
	char *ip = nullptr;
	ASSERT_EQ(xgcResolveWinsByName("HOST", &ip), XGC_ERR_SUCCESS);
	EXPECT_STREQ(ip, "10.0.0.9");
	xgcFreeMemory(ip);
	EXPECT_EQ(xgcResolveWinsByIP(nullptr, &ip), XGC_ERR_INVALID_PARAM);
	xgcDomainControllerInfo *dc = nullptr;
	EXPECT_EQ(xgcLookupDomainController(nullptr, 0, &dc), XGC_ERR_INVALID_PARAM);
}

} // namespace
