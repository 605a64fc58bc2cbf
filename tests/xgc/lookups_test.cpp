// SID and name lookups and id mapping against scripted daemon answers,
// hostile ones included.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <korvi/xgclient.h>

#include "support/standin.h"

using namespace xgc_test;

namespace {

const std::string Z("\0", 1);

struct text_case {
	const char *name;
	uint32_t count; // the answer's count field, where it has one
	std::string extra;
	xgcErr expect;
};

TEST(XgcLookup, LookupSidsAnswers)
{
	const xgcDomainSid sids[2] = {make_sid("S-1-5-21-1-2-3-1000"), make_sid("S-1-5-32-544")};
	const text_case cases[] = {
	        {"good", 0, "2\nS-1-5-21-1-2-3 DOM\nS-1-5-32 BUILTIN\n2\n0 1 joe\n1 4 Administrators\n" + Z,
	         XGC_ERR_SUCCESS},
	        {"last byte not zero", 0, "1\nS-1-5-21-1-2-3 DOM\n2\n0 1 joe\n0 1 ann\n", XGC_ERR_INVALID_RESPONSE},
	        {"name count differs", 0, "1\nS-1-5-21-1-2-3 DOM\n1\n0 1 joe\n" + Z, XGC_ERR_INVALID_RESPONSE},
	        {"index not below domains", 0, "1\nS-1-5-21-1-2-3 DOM\n2\n0 1 joe\n1 1 ann\n" + Z,
	         XGC_ERR_INVALID_RESPONSE},
	        {"negative index", 0, "1\nS-1-5-21-1-2-3 DOM\n2\n-1 1 joe\n0 1 ann\n" + Z, XGC_ERR_INVALID_RESPONSE},
	        {"text after the last line", 0, "1\nS-1-5-21-1-2-3 DOM\n2\n0 1 joe\n0 1 ann\nx" + Z,
	         XGC_ERR_INVALID_RESPONSE},
	        {"domain count beyond the data", 0, "4294967295\n" + Z, XGC_ERR_INVALID_RESPONSE},
	        {"domain count of 2^32", 0, "4294967296\n" + Z, XGC_ERR_INVALID_RESPONSE},
	        {"domain line without space", 0, "1\nS-1-5-21-1-2-3\n2\n" + Z, XGC_ERR_INVALID_RESPONSE},
	        {"bad domain SID", 0, "1\nS-1-5-x DOM\n2\n0 1 joe\n0 1 ann\n" + Z, XGC_ERR_INVALID_SID},
	        {"no line end after a name", 0, "1\nS-1-5-21-1-2-3 DOM\n2\n0 1 joe\n0 1 ann" + Z,
	         XGC_ERR_INVALID_RESPONSE},
	        {"no extra data", 0, "", XGC_ERR_INVALID_RESPONSE},
	        {"type past the enumeration", 0, "1\nS-1-5-21-1-2-3 DOM\n2\n0 1 joe\n0 10 ann\n" + Z,
	         XGC_ERR_INVALID_RESPONSE},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		scenario sc;
		sc.on(NSSGATE_CMD_LOOKUP_SIDS, answer().with_extra(c.extra));
		standin s(sc);
		ASSERT_TRUE(s.ok());
		struct xgcDomainInfo *domains = nullptr;
		int num_domains = -1;
		xgcTranslatedName *names = nullptr;
		ASSERT_EQ(xgcLookupSids(sids, 2, &domains, &num_domains, &names), c.expect);
		if (c.expect != XGC_ERR_SUCCESS) {
			EXPECT_EQ(domains, nullptr);
			EXPECT_EQ(names, nullptr);
			continue;
		}
		ASSERT_EQ(num_domains, 2);
		EXPECT_STREQ(domains[0].short_name, "DOM");
		EXPECT_STREQ(domains[1].short_name, "BUILTIN");
		EXPECT_EQ(domains[1].sid.sub_auths[0], 32u);
		EXPECT_EQ(domains[2].short_name, nullptr);
		EXPECT_STREQ(names[0].name, "joe");
		EXPECT_EQ(names[0].type, XGC_SID_NAME_USER);
		EXPECT_EQ(names[1].domain_index, 1);
		EXPECT_STREQ(names[1].name, "Administrators");
		EXPECT_EQ(names[2].name, nullptr);
		xgcFreeMemory(domains);
		xgcFreeMemory(names);
	}
}

TEST(XgcLookup, LookupSidsWithNone)
{
	scenario sc;
	sc.on(NSSGATE_CMD_LOOKUP_SIDS, answer().with_extra("0\n0\n" + Z));
	standin s(sc);
	ASSERT_TRUE(s.ok());
	struct xgcDomainInfo *domains = nullptr;
	int num_domains = -1;
	xgcTranslatedName *names = nullptr;
	ASSERT_EQ(xgcLookupSids(nullptr, 0, &domains, &num_domains, &names), XGC_ERR_SUCCESS);
	EXPECT_EQ(num_domains, 0);
	EXPECT_EQ(s.of(NSSGATE_CMD_LOOKUP_SIDS).back().extra, std::vector<uint8_t>(1, 0));
	xgcFreeMemory(domains);
	xgcFreeMemory(names);
}

TEST(XgcLookup, LookupRidsAnswers)
{
	xgcDomainSid dom = make_sid("S-1-5-21-1-2-3");
	uint32_t rids[2] = {500, 512};
	const char *dn = nullptr;
	const char **names = nullptr;
	xgcSidType *types = nullptr;
	EXPECT_EQ(xgcLookupRids(&dom, 0, rids, &dn, &names, &types), XGC_ERR_INVALID_PARAM);
	EXPECT_EQ(xgcLookupRids(nullptr, 2, rids, &dn, &names, &types), XGC_ERR_INVALID_PARAM);
	const text_case cases[] = {
	        {"good", 0, "1 Administrator\n2 Domain Admins\n" + Z, XGC_ERR_SUCCESS},
	        {"fewer lines than rids", 0, "1 Administrator\n" + Z, XGC_ERR_INVALID_RESPONSE},
	        {"more lines than rids", 0, "1 a\n2 b\n1 c\n" + Z, XGC_ERR_INVALID_RESPONSE},
	        {"no space after the type", 0, "1\n2 b\n" + Z, XGC_ERR_INVALID_RESPONSE},
	        {"unterminated", 0, "1 a\n2 b\n", XGC_ERR_INVALID_RESPONSE},
	        {"type of 2^32", 0, "4294967296 a\n2 b\n" + Z, XGC_ERR_INVALID_RESPONSE},
	        {"type past the enumeration", 0, "1 a\n10 b\n" + Z, XGC_ERR_INVALID_RESPONSE},
	        {"type of 2^32 - 1", 0, "4294967295 a\n2 b\n" + Z, XGC_ERR_INVALID_RESPONSE},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		scenario sc;
		sc.on(NSSGATE_CMD_LOOKUP_RIDS, answer().str(0, "DOM").with_extra(c.extra));
		standin s(sc);
		ASSERT_TRUE(s.ok());
		dn = nullptr;
		names = nullptr;
		types = nullptr;
		ASSERT_EQ(xgcLookupRids(&dom, 2, rids, &dn, &names, &types), c.expect);
		if (c.expect != XGC_ERR_SUCCESS) {
			EXPECT_EQ(names, nullptr);
			continue;
		}
		EXPECT_STREQ(dn, "DOM");
		EXPECT_STREQ(names[1], "Domain Admins");
		EXPECT_EQ(types[1], XGC_SID_NAME_DOM_GRP);
		xgcFreeMemory(const_cast<char *>(dn));
		xgcFreeMemory(names);
		xgcFreeMemory(types);
	}
}

TEST(XgcLookup, UserSidsAndAliases)
{
	const xgcDomainSid user = make_sid("S-1-5-21-1-2-3-1000");
	const text_case cases[] = {
	        {"none", 0, "", XGC_ERR_SUCCESS},
	        {"two, last at the terminator", 2, "S-1-5-21-1-2-3-513\nS-1-5-32-545" + Z, XGC_ERR_SUCCESS},
	        {"count without extra data", 1, "", XGC_ERR_INVALID_RESPONSE},
	        {"count beyond the data", 4294967295u, "S-1-5-32-545\n" + Z, XGC_ERR_INVALID_RESPONSE},
	        {"fewer texts than the count", 3, "S-1-5-21-1-2-3-513\nS-1-5-32-545\n" + Z, XGC_ERR_INVALID_RESPONSE},
	        {"unterminated", 1, "S-1-5-32-545\n", XGC_ERR_INVALID_RESPONSE},
	        {"bad SID text", 1, "S-1-x\n" + Z, XGC_ERR_INVALID_SID},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		scenario sc;
		sc.on(NSSGATE_CMD_USER_SIDS, answer().u32(0, c.count).with_extra(c.extra));
		standin s(sc);
		ASSERT_TRUE(s.ok());
		uint32_t n = 99;
		xgcDomainSid *out = nullptr;
		ASSERT_EQ(xgcLookupUserSids(&user, false, &n, &out), c.expect);
		if (c.expect == XGC_ERR_SUCCESS) {
			EXPECT_EQ(n, c.count);
			ASSERT_NE(out, nullptr);
			if (n == 2) {
				EXPECT_EQ(out[1].sub_auths[1], 545u);
			}
			xgcFreeMemory(out);
		} else {
			EXPECT_EQ(out, nullptr);
		}
	}

	// One SID of fifteen ten-digit sub-authorities: the list grows until
	// its 185 characters fit; the answer's aliases are the last RIDs.
	std::string longest = "S-1-5";
	for (int i = 0; i < 15; i++)
		longest += "-4000000000";
	scenario sc;
	sc.on(NSSGATE_CMD_SID_ALIASES, answer().u32(0, 2).with_extra("S-1-5-32-544\nS-1-5-32-545\n" + Z));
	standin s(sc);
	ASSERT_TRUE(s.ok());
	xgcDomainSid big = make_sid(longest);
	uint32_t *rids = nullptr, n = 0;
	ASSERT_EQ(xgcGetSidAliases(&user, &big, 1, &rids, &n), XGC_ERR_SUCCESS);
	ASSERT_EQ(n, 2u);
	EXPECT_EQ(rids[0], 544u);
	EXPECT_EQ(rids[1], 545u);
	xgcFreeMemory(rids);
	EXPECT_EQ(s.of(NSSGATE_CMD_SID_ALIASES).back().extra_text(), longest + "\n" + Z);
	ASSERT_EQ(xgcGetSidAliases(&user, nullptr, 0, &rids, &n), XGC_ERR_SUCCESS);
	EXPECT_EQ(s.of(NSSGATE_CMD_SID_ALIASES).back().extra, std::vector<uint8_t>(1, 0))
	        << "no SIDs: the terminator its length counts";
	xgcFreeMemory(rids);
}

TEST(XgcLookup, AliasListPastTheBlockLimitIsRefusedUnsent)
{
	// Fifteen ten-digit sub-authorities: 185 characters and a line end.
	std::string longest = "S-1-5";
	for (int i = 0; i < 15; i++)
		longest += "-4000000000";
	scenario sc;
	sc.on(NSSGATE_CMD_SID_ALIASES, answer().u32(0, 0));
	standin s(sc);
	ASSERT_TRUE(s.ok());
	const xgcDomainSid dom = make_sid("S-1-5-21-1-2-3");
	// The count whose longest lines and terminator could reach 32 MiB, and
	// one below it, whose list is sent.
	const uint32_t refused = (32u << 20) / 190;
	std::vector<xgcDomainSid> sids(200000, make_sid(longest));
	for (uint32_t count : {200000u, refused, refused - 1}) {
		SCOPED_TRACE(count);
		uint32_t *rids = nullptr, n = 7;
		xgcErr st = xgcGetSidAliases(&dom, sids.data(), count, &rids, &n);
		if (count >= refused) {
			EXPECT_EQ(st, XGC_ERR_NO_MEMORY);
			EXPECT_TRUE(s.of(NSSGATE_CMD_SID_ALIASES).empty());
			EXPECT_EQ(n, 7u);
			continue;
		}
		ASSERT_EQ(st, XGC_ERR_SUCCESS);
		EXPECT_EQ(n, 0u);
		xgcFreeMemory(rids);
		EXPECT_EQ(s.of(NSSGATE_CMD_SID_ALIASES).size(), 1u); // the stand-in reads past what it keeps
	}
}

TEST(XgcLookup, AliasWithoutSubAuthorities)
{
	scenario sc;
	sc.on(NSSGATE_CMD_SID_ALIASES, answer().u32(0, 1).with_extra("S-1-5-\n" + Z));
	standin s(sc);
	ASSERT_TRUE(s.ok());
	const xgcDomainSid dom = make_sid("S-1-5-21-1-2-3");
	uint32_t *rids = nullptr, n = 0;
	EXPECT_EQ(xgcGetSidAliases(&dom, &dom, 1, &rids, &n), XGC_ERR_INVALID_RESPONSE);
	EXPECT_EQ(rids, nullptr);
}

// A caller's SID with more sub-authorities than the record holds is
// refused by every call that would send it, before anything is sent: its
// text would be that of a shorter SID, another account's.
TEST(XgcLookup, SidCountPastTheArrayIsRefusedUnsent)
{
	scenario sc;
	standin s(sc);
	ASSERT_TRUE(s.ok());
	const xgcDomainSid good = make_sid("S-1-5-21-1-2-3");
	struct Case {
		const char *call;
		xgcErr (*run)(const xgcDomainSid *bad, const xgcDomainSid *good);
	};
	static const Case cases[] = {
	        {"xgcSidToUid", [](const xgcDomainSid *b, const xgcDomainSid *) { uid_t u; return xgcSidToUid(b, &u); }},
	        {"xgcSidToGid", [](const xgcDomainSid *b, const xgcDomainSid *) { gid_t g; return xgcSidToGid(b, &g); }},
	        {"xgcLookupSid",
	         [](const xgcDomainSid *b, const xgcDomainSid *) {
		         char *d = nullptr, *n = nullptr;
		         xgcSidType t;
		         return xgcLookupSid(b, &d, &n, &t);
	         }},
	        {"xgcLookupSids",
	         [](const xgcDomainSid *b, const xgcDomainSid *g) {
		         xgcDomainSid two[2] = {*g, *b};
		         struct xgcDomainInfo *d = nullptr;
		         int nd = 0;
		         xgcTranslatedName *n = nullptr;
		         return xgcLookupSids(two, 2, &d, &nd, &n);
	         }},
	        {"xgcLookupRids",
	         [](const xgcDomainSid *b, const xgcDomainSid *) {
		         xgcDomainSid dom = *b;
		         uint32_t rid = 500;
		         const char *d = nullptr;
		         const char **n = nullptr;
		         xgcSidType *t = nullptr;
		         return xgcLookupRids(&dom, 1, &rid, &d, &n, &t);
	         }},
	        {"xgcLookupUserSids",
	         [](const xgcDomainSid *b, const xgcDomainSid *) {
		         uint32_t n = 0;
		         xgcDomainSid *sids = nullptr;
		         return xgcLookupUserSids(b, false, &n, &sids);
	         }},
	        {"xgcGetSidAliases, the domain",
	         [](const xgcDomainSid *b, const xgcDomainSid *g) {
		         uint32_t *r = nullptr, n = 0;
		         return xgcGetSidAliases(b, g, 1, &r, &n);
	         }},
	        {"xgcGetSidAliases, a member",
	         [](const xgcDomainSid *b, const xgcDomainSid *g) {
		         xgcDomainSid two[2] = {*g, *b};
		         uint32_t *r = nullptr, n = 0;
		         return xgcGetSidAliases(g, two, 2, &r, &n);
	         }},
	        {"xgcSidsToUnixIds",
	         [](const xgcDomainSid *b, const xgcDomainSid *g) {
		         xgcDomainSid two[2] = {*g, *b};
		         xgcUnixId ids[2];
		         return xgcSidsToUnixIds(two, 2, ids);
	         }},
	        {"xgcGetDisplayName",
	         [](const xgcDomainSid *b, const xgcDomainSid *) {
		         char *d = nullptr, *f = nullptr;
		         xgcSidType t;
		         return xgcGetDisplayName(b, &d, &f, &t);
	         }},
	        {"xgcGetpwsid",
	         [](const xgcDomainSid *b, const xgcDomainSid *) {
		         struct passwd *pw = nullptr;
		         return xgcGetpwsid(b, &pw);
	         }},
	        {"xgcSidToString",
	         [](const xgcDomainSid *b, const xgcDomainSid *) {
		         char *text = nullptr;
		         return xgcSidToString(b, &text);
	         }},
	};
	for (uint8_t count : {16, 255}) {
		xgcDomainSid bad = make_sid("S-1-5-21-1-2-3-4-5-6-7-8-9-10-11-12-13-14");
		bad.num_auths = count;
		for (const auto &c : cases) {
			SCOPED_TRACE(std::string(c.call) + " " + std::to_string(count));
			EXPECT_EQ(c.run(&bad, &good), XGC_ERR_INVALID_SID);
		}
	}
	EXPECT_TRUE(s.requests().empty()) << s.requests().size() << " requests sent";
	// the text form that cannot fail writes what the record holds
	xgcDomainSid bad = make_sid("S-1-5-21-1-2-3");
	bad.num_auths = 255;
	char buf[XGC_SID_STRING_BUFLEN];
	EXPECT_LT(xgcSidToStringBuf(&bad, buf, sizeof(buf)), XGC_SID_STRING_BUFLEN);
}

TEST(XgcLookup, ListUsersAndGroups)
{
	const text_case cases[] = {
	        {"two names", 2, "a,b" + Z, XGC_ERR_SUCCESS},
	        {"one name too many", 2, "a,b,c" + Z, XGC_ERR_INVALID_RESPONSE},
	        {"one name too few", 2, "a" + Z, XGC_ERR_INVALID_RESPONSE},
	        {"empty", 0, "", XGC_ERR_SUCCESS},
	        {"count of 2^32-1", 4294967295u, "a,b" + Z, XGC_ERR_INVALID_RESPONSE},
	        {"unterminated", 2, "a,b", XGC_ERR_INVALID_RESPONSE},
	};
	for (int cmd : {NSSGATE_CMD_LIST_USERS, NSSGATE_CMD_LIST_GROUPS}) {
		for (const auto &c : cases) {
			SCOPED_TRACE(std::string(c.name) + (cmd == NSSGATE_CMD_LIST_USERS ? " (users)" : " (groups)"));
			scenario sc;
			sc.on(cmd, answer().u32(0, c.count).with_extra(c.extra));
			standin s(sc);
			ASSERT_TRUE(s.ok());
			uint32_t n = 99;
			const char **names = nullptr;
			xgcErr st = cmd == NSSGATE_CMD_LIST_USERS ? xgcListUsers(nullptr, &n, &names)
			                                          : xgcListGroups(nullptr, &n, &names);
			ASSERT_EQ(st, c.expect);
			if (st != XGC_ERR_SUCCESS) {
				EXPECT_EQ(names, nullptr);
				continue;
			}
			ASSERT_EQ(n, c.count);
			if (n == 2) {
				EXPECT_STREQ(names[0], "a");
				EXPECT_STREQ(names[1], "b");
			}
			EXPECT_EQ(names[n], nullptr);
			xgcFreeMemory(names);
		}
	}
}

TEST(XgcLookup, SingleLookupsAndDisplayNames)
{
	scenario sc;
	sc.on(NSSGATE_CMD_LOOKUP_NAME, answer().str(0, "S-1-5-21-1-2-3-1000").u32(256, 1));
	sc.on(NSSGATE_CMD_LOOKUP_SID, answer().str(0, "DOM").str(256, "joe").u32(512, 1));
	sc.on(NSSGATE_CMD_LOOKUP_SID, answer().str(0, "DOM").str(256, "staff").u32(512, 2));
	sc.on(NSSGATE_CMD_SID_TO_UID, answer().u32(0, 1000));
	sc.on(NSSGATE_CMD_GETPWUID, answer().str(0, "joe")
	                                    .str(256, "x")
	                                    .u32(512, 1000)
	                                    .u32(516, 100)
	                                    .str(520, "Joe Bloggs")
	                                    .str(776, "/home/joe")
	                                    .str(1032, "/bin/sh"));
	standin s(sc);
	ASSERT_TRUE(s.ok());
	xgcDomainSid sid = {};
	xgcSidType type = XGC_SID_NAME_USE_NONE;
	ASSERT_EQ(xgcLookupName("DOM", "joe", &sid, &type), XGC_ERR_SUCCESS);
	EXPECT_EQ(sid.sub_auths[4], 1000u);
	EXPECT_EQ(type, XGC_SID_NAME_USER);
	EXPECT_EQ(xgcLookupName(nullptr, "joe", &sid, &type), XGC_ERR_INVALID_PARAM);

	// Null outputs: the copies are dropped, nothing leaks.
	ASSERT_EQ(xgcLookupSid(&sid, nullptr, nullptr, nullptr), XGC_ERR_SUCCESS);
	char *dom = nullptr, *name = nullptr;
	ASSERT_EQ(xgcGetDisplayName(&sid, &dom, &name, &type), XGC_ERR_SUCCESS);
	EXPECT_STREQ(name, "staff") << "a group keeps its account name";
	EXPECT_EQ(type, XGC_SID_NAME_DOM_GRP);
	xgcFreeMemory(dom);
	xgcFreeMemory(name);

	scenario user_sc = sc;
	user_sc.answers[NSSGATE_CMD_LOOKUP_SID] = {answer().str(0, "DOM").str(256, "joe").u32(512, 1)};
	standin u(user_sc);
	ASSERT_TRUE(u.ok());
	ASSERT_EQ(xgcGetDisplayName(&sid, &dom, &name, &type), XGC_ERR_SUCCESS);
	EXPECT_STREQ(name, "Joe Bloggs") << "a user gets the gecos text";
	EXPECT_STREQ(dom, "DOM");
	xgcFreeMemory(dom);
	xgcFreeMemory(name);

	EXPECT_STREQ(xgcSidTypeString(XGC_SID_NAME_COMPUTER), "SID_COMPUTER");

	// A type past the enumeration is a damaged answer.
	scenario bad_type;
	bad_type.on(NSSGATE_CMD_LOOKUP_NAME, answer().str(0, "S-1-5-21-1-2-3-1000").u32(256, 10));
	bad_type.on(NSSGATE_CMD_LOOKUP_SID, answer().str(0, "DOM").str(256, "joe").u32(512, 0xFFFFFFFF));
	standin b(bad_type);
	ASSERT_TRUE(b.ok());
	type = XGC_SID_NAME_USE_NONE;
	EXPECT_EQ(xgcLookupName("DOM", "joe", &sid, &type), XGC_ERR_INVALID_RESPONSE);
	EXPECT_EQ(type, XGC_SID_NAME_USE_NONE);
	dom = name = nullptr;
	EXPECT_EQ(xgcLookupSid(&sid, &dom, &name, &type), XGC_ERR_INVALID_RESPONSE);
	EXPECT_EQ(dom, nullptr);
	EXPECT_STREQ(xgcSidTypeString(static_cast<xgcSidType>(10)), "Unknown type");
	EXPECT_STREQ(xgcSidTypeString(static_cast<xgcSidType>(-1)), "Unknown type");
}

TEST(XgcLookup, UnterminatedFixedFields)
{
	scenario sc;
	sc.on(NSSGATE_CMD_LOOKUP_NAME, answer().bytes(0, fill(256, 'S')));
	sc.on(NSSGATE_CMD_LOOKUP_SID, answer().bytes(256, fill(256, 'n')));
	sc.on(NSSGATE_CMD_UID_TO_SID, answer().bytes(0, fill(256, 'S')));
	standin s(sc);
	ASSERT_TRUE(s.ok());
	xgcDomainSid sid = make_sid("S-1-5-21-1");
	xgcSidType type;
	EXPECT_EQ(xgcLookupName("DOM", "joe", &sid, &type), XGC_ERR_INVALID_RESPONSE);
	char *dom = nullptr, *name = nullptr;
	EXPECT_EQ(xgcLookupSid(&sid, &dom, &name, &type), XGC_ERR_INVALID_RESPONSE);
	EXPECT_EQ(dom, nullptr);
	EXPECT_EQ(xgcUidToSid(1000, &sid), XGC_ERR_INVALID_RESPONSE);
}

struct unixid_case {
	const char *name;
	std::string extra;
	xgcErr expect;
	xgcUnixId first, second;
};

TEST(XgcIdMap, SidsToUnixIdsAnswers)
{
	const xgcUnixId untouched = {XGC_ID_TYPE_NOT_SPECIFIED, {777}};
	const unixid_case cases[] = {
	        {"user and both",
	         "U1000\nB20\n" + Z,
	         XGC_ERR_SUCCESS,
	         {XGC_ID_TYPE_UID, {1000}},
	         {XGC_ID_TYPE_BOTH, {20}}},
	        {"group and unmapped",
	         "G5\n-\n" + Z,
	         XGC_ERR_SUCCESS,
	         {XGC_ID_TYPE_GID, {5}},
	         {XGC_ID_TYPE_NOT_SPECIFIED, {777}}},
	        {"fewer lines", "U1000\n" + Z, XGC_ERR_INVALID_RESPONSE, {XGC_ID_TYPE_UID, {1000}}, untouched},
	        {"last byte not zero", "U1000\nU1001\n", XGC_ERR_INVALID_RESPONSE, untouched, untouched},
	        {"number then junk", "U1000x\nU1\n" + Z, XGC_ERR_INVALID_RESPONSE, untouched, untouched},
	        {"id of 2^32", "U4294967296\nU1\n" + Z, XGC_ERR_INVALID_RESPONSE, untouched, untouched},
	};
	const xgcDomainSid sids[2] = {make_sid("S-1-5-21-1-2-3-1000"), make_sid("S-1-5-21-1-2-3-1001")};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		scenario sc;
		sc.on(NSSGATE_CMD_SIDS_TO_XIDS, answer().with_extra(c.extra));
		standin s(sc);
		ASSERT_TRUE(s.ok());
		xgcUnixId ids[2] = {untouched, untouched};
		ASSERT_EQ(xgcSidsToUnixIds(sids, 2, ids), c.expect);
		EXPECT_EQ(ids[0].type, c.first.type);
		EXPECT_EQ(ids[0].id.uid, c.first.id.uid);
		EXPECT_EQ(ids[1].type, c.second.type);
		EXPECT_EQ(ids[1].id.uid, c.second.id.uid);
	}
	scenario sc;
	sc.on(NSSGATE_CMD_SIDS_TO_XIDS, answer().with_extra(Z));
	standin s(sc);
	ASSERT_TRUE(s.ok());
	EXPECT_EQ(xgcSidsToUnixIds(nullptr, 0, nullptr), XGC_ERR_SUCCESS);
	EXPECT_EQ(s.of(NSSGATE_CMD_SIDS_TO_XIDS).back().extra, std::vector<uint8_t>(1, 0));
}

TEST(XgcIdMap, SingleIds)
{
	scenario sc;
	sc.on(NSSGATE_CMD_SID_TO_GID, answer().u32(0, 4242));
	sc.on(NSSGATE_CMD_UID_TO_SID, answer().str(0, ""));
	sc.on(NSSGATE_CMD_GID_TO_SID, answer().str(0, "S-1-5-21-1-2-3-513"));
	sc.on(NSSGATE_CMD_SID_TO_UID, answer().fail());
	sc.on(NSSGATE_CMD_ALLOCATE_GID, answer().u32(0, 70000));
	standin s(sc);
	ASSERT_TRUE(s.ok());
	xgcDomainSid sid = make_sid("S-1-5-21-1-2-3-513");
	gid_t gid = 0;
	ASSERT_EQ(xgcSidToGid(&sid, &gid), XGC_ERR_SUCCESS);
	EXPECT_EQ(gid, 4242u);
	uid_t uid = 5;
	EXPECT_EQ(xgcSidToUid(&sid, &uid), XGC_ERR_DOMAIN_NOT_FOUND) << "no mapping known";
	EXPECT_EQ(uid, 5u);
	EXPECT_EQ(xgcSidToUid(nullptr, &uid), XGC_ERR_INVALID_PARAM);
	EXPECT_EQ(xgcUidToSid(1000, &sid), XGC_ERR_INVALID_PARAM) << "an empty SID text";
	xgcDomainSid out = {};
	ASSERT_EQ(xgcGidToSid(513, &out), XGC_ERR_SUCCESS);
	EXPECT_EQ(out.sub_auths[4], 513u);
	ASSERT_EQ(xgcAllocateGid(&gid), XGC_ERR_SUCCESS);
	EXPECT_EQ(gid, 70000u);
	EXPECT_EQ(s.of(NSSGATE_CMD_ALLOCATE_GID).back().sock, "priv");
}

TEST(XgcIdMap, NotOfferedCalls)
{
	const xgcErr results[] = {
	        xgcQuerySidToUid(nullptr, nullptr),
	        xgcQuerySidToGid(nullptr, nullptr),
	        xgcQueryUidToSid(0, nullptr),
	        xgcQueryGidToSid(0, nullptr),
	        xgcSetUidMapping(0, nullptr),
	        xgcSetGidMapping(0, nullptr),
	        xgcRemoveUidMapping(0, nullptr),
	        xgcRemoveGidMapping(0, nullptr),
	        xgcSetUidHwm(0),
	        xgcSetGidHwm(0),
	        xgcCtxQuerySidToUid(nullptr, nullptr, nullptr),
	        xgcCtxQuerySidToGid(nullptr, nullptr, nullptr),
	        xgcCtxQueryUidToSid(nullptr, 0, nullptr),
	        xgcCtxQueryGidToSid(nullptr, 0, nullptr),
	        xgcCtxSetUidMapping(nullptr, 0, nullptr),
	        xgcCtxSetGidMapping(nullptr, 0, nullptr),
	        xgcCtxRemoveUidMapping(nullptr, 0, nullptr),
	        xgcCtxRemoveGidMapping(nullptr, 0, nullptr),
	        xgcCtxSetUidHwm(nullptr, 0),
	        xgcCtxSetGidHwm(nullptr, 0),
	};
	for (xgcErr r : results)
		EXPECT_EQ(r, XGC_ERR_NOT_IMPLEMENTED);
}

} // namespace
