// The two records byte for byte, and every command's request fields where
// the stand-in daemon (which packs by offset, not by our headers) finds them.
#include <cstring>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include <korvi/nssgated.h>
#include <korvi/xgclient.h>

#include "common/hex.h"
#include "support/standin.h"

using namespace xgc_test;

namespace {

std::string hex_slice(const void *rec, size_t off, size_t n)
{
	return korvi::test::hex(static_cast<const uint8_t *>(rec) + off, n);
}

TEST(XgcRecords, GoldenBytesOfBothRecords)
{
	struct nssgated_request req;
	memset(&req, 0, sizeof(req));
	req.length = 2096;
	req.cmd = 0x1b;
	req.reserved_cmd = 0;
	req.pid = 0x01020304;
	req.transport_flags = 0x800;
	req.flags = 0x0e;
	strcpy(req.domain_name, "DOM");
	req.data.id = 1000;
	req.extra_data.pad = 0x1122334455667788ull;
	req.extra_len = 5;
	ASSERT_EQ(sizeof(req), 2096u);
	EXPECT_EQ(hex_slice(&req, 0, 0x18), "30080000"
	                                    "1b000000"
	                                    "00000000"
	                                    "04030201"
	                                    "00080000"
	                                    "0e000000");
	EXPECT_EQ(hex_slice(&req, 0x18, 4), "444f4d00");
	EXPECT_EQ(hex_slice(&req, 0x118, 4), "e8030000");
	EXPECT_EQ(hex_slice(&req, 0x820, 16), "8877665544332211"
	                                      "05000000"
	                                      "00000000");

	struct nssgated_response resp;
	memset(&resp, 0, sizeof(resp));
	resp.length = 3497;
	resp.result = 2;
	resp.data.interface_version = 27;
	resp.extra_data.pad = 0x0102030405060708ull;
	ASSERT_EQ(sizeof(resp), 3496u);
	EXPECT_EQ(hex_slice(&resp, 0, 12), "a90d0000"
	                                   "02000000"
	                                   "1b000000");
	EXPECT_EQ(hex_slice(&resp, 0xda0, 8), "0807060504030201");
}

struct command_case {
	const char *name;
	uint32_t cmd;
	std::function<void()> call;
	std::function<void(const request &)> check;
	const char *sock = "priv"; // the stand-in names a privileged socket
};

TEST(XgcRecords, EveryCommandsRequestFields)
{
	scenario sc;
	sc.on(NSSGATE_CMD_INFO, answer().str(0, "\\"));
	standin s(sc);
	ASSERT_TRUE(s.ok());
	const xgcDomainSid sid = make_sid("S-1-5-21-1-2-3");
	const xgcDomainSid alias = make_sid("S-1-5-32-544");
	uint8_t challenge[8] = {1, 2, 3, 4, 5, 6, 7, 8};
	uint8_t lm[24], nt[24];
	memset(lm, 'L', sizeof(lm));
	memset(nt, 'N', sizeof(nt));
	const command_case cases[] = {
	        {"lookup name", 22,
	         [] {
		         xgcDomainSid out;
		         xgcSidType t;
		         xgcLookupName("DOM", "joe", &out, &t);
	         },
	         [](const request &r) {
		         EXPECT_EQ(r.str(0), "DOM");
		         EXPECT_EQ(r.str(256), "joe");
	         }},
	        {"lookup sid", 21, [&] { xgcLookupSid(&sid, nullptr, nullptr, nullptr); },
	         [](const request &r) { EXPECT_EQ(r.str(0), "S-1-5-21-1-2-3"); }},
	        {"lookup sids", 24,
	         [&] {
		         xgcDomainSid two[2] = {sid, alias};
		         struct xgcDomainInfo *d;
		         int nd;
		         xgcTranslatedName *n;
		         xgcLookupSids(two, 2, &d, &nd, &n);
	         },
	         [](const request &r) {
		         EXPECT_EQ(r.extra_text(), std::string("S-1-5-21-1-2-3\nS-1-5-32-544\n\0", 29));
	         }},
	        {"lookup rids", 23,
	         [&] {
		         uint32_t rids[2] = {500, 4294967295u};
		         const char *dn;
		         const char **names;
		         xgcSidType *types;
		         xgcLookupRids(const_cast<xgcDomainSid *>(&sid), 2, rids, &dn, &names, &types);
	         },
	         [](const request &r) {
		         EXPECT_EQ(r.str(0), "S-1-5-21-1-2-3");
		         EXPECT_EQ(r.extra_text(), std::string("500\n4294967295\n\0", 16));
	         }},
	        {"user sids", 48,
	         [&] {
		         uint32_t n;
		         xgcDomainSid *out;
		         if (xgcLookupUserSids(&sid, false, &n, &out) == XGC_ERR_SUCCESS)
			         xgcFreeMemory(out);
	         },
	         [](const request &r) { EXPECT_EQ(r.str(0), "S-1-5-21-1-2-3"); }},
	        {"user domain groups", 49,
	         [&] {
		         uint32_t n;
		         xgcDomainSid *out;
		         if (xgcLookupUserSids(&sid, true, &n, &out) == XGC_ERR_SUCCESS)
			         xgcFreeMemory(out);
	         },
	         [](const request &r) { EXPECT_EQ(r.str(0), "S-1-5-21-1-2-3"); }},
	        {"sid aliases", 50,
	         [&] {
		         uint32_t *rids, n;
		         if (xgcGetSidAliases(&sid, &alias, 1, &rids, &n) == XGC_ERR_SUCCESS)
			         xgcFreeMemory(rids);
	         },
	         [](const request &r) {
		         EXPECT_EQ(r.str(0), "S-1-5-21-1-2-3");
		         EXPECT_EQ(r.extra_text(), std::string("S-1-5-32-544\n\0", 14));
	         }},
	        {"list users", 18,
	         [] {
		         uint32_t n;
		         const char **u;
		         if (xgcListUsers("DOM", &n, &u) == XGC_ERR_SUCCESS)
			         xgcFreeMemory(u);
	         },
	         [](const request &r) { EXPECT_EQ(r.domain_name(), "DOM"); }},
	        {"list groups", 19,
	         [] {
		         uint32_t n;
		         const char **g;
		         if (xgcListGroups("DOM", &n, &g) == XGC_ERR_SUCCESS)
			         xgcFreeMemory(g);
	         },
	         [](const request &r) { EXPECT_EQ(r.domain_name(), "DOM"); }},
	        {"sid to uid", 25,
	         [&] {
		         uid_t u;
		         xgcSidToUid(&sid, &u);
	         },
	         [](const request &r) { EXPECT_EQ(r.str(0), "S-1-5-21-1-2-3"); }},
	        {"sid to gid", 26,
	         [&] {
		         gid_t g;
		         xgcSidToGid(&sid, &g);
	         },
	         [](const request &r) { EXPECT_EQ(r.str(0), "S-1-5-21-1-2-3"); }},
	        {"uid to sid", 28,
	         [] {
		         xgcDomainSid out;
		         xgcUidToSid(1000, &out);
	         },
	         [](const request &r) { EXPECT_EQ(r.u32(0), 1000u); }},
	        {"gid to sid", 29,
	         [] {
		         xgcDomainSid out;
		         xgcGidToSid(2000, &out);
	         },
	         [](const request &r) { EXPECT_EQ(r.u32(0), 2000u); }},
	        {"allocate uid", 30,
	         [] {
		         uid_t u;
		         xgcAllocateUid(&u);
	         },
	         [](const request &) {}},
	        {"allocate gid", 31,
	         [] {
		         gid_t g;
		         xgcAllocateGid(&g);
	         },
	         [](const request &) {}},
	        {"sids to unix ids", 27,
	         [&] {
		         xgcUnixId ids[1];
		         xgcSidsToUnixIds(&sid, 1, ids);
	         },
	         [](const request &r) { EXPECT_EQ(r.extra_text(), std::string("S-1-5-21-1-2-3\n\0", 16)); }},
	        {"authenticate plain", 13, [] { xgcAuthenticateUser("joe", "secret"); },
	         [](const request &r) {
		         EXPECT_EQ(r.flags, 0x0eu);
		         EXPECT_EQ(r.str(0), "joe");
		         EXPECT_EQ(r.str(256), "secret");
	         }},
	        {"authenticate response", 14,
	         [&] {
		         xgcAuthUserParams p = {};
		         p.account_name = "joe";
		         p.domain_name = "DOM";
		         p.workstation_name = "WS1";
		         p.parameter_control = 0x820;
		         p.level = XGC_AUTH_USER_LEVEL_RESPONSE;
		         memcpy(p.password.response.challenge, challenge, 8);
		         p.password.response.lm_length = 24;
		         p.password.response.lm_data = lm;
		         p.password.response.nt_length = 24;
		         p.password.response.nt_data = nt;
		         xgcAuthenticateUserEx(&p, nullptr, nullptr);
	         },
	         [](const request &r) {
		         EXPECT_EQ(r.flags, 0x0eu);
		         EXPECT_EQ(korvi::test::hex(r.data.data(), 8), "0102030405060708");
		         EXPECT_EQ(r.u32(8), 0x820u);
		         EXPECT_EQ(r.str(12), "joe");
		         EXPECT_EQ(r.str(268), "DOM");
		         EXPECT_EQ(std::string(r.data.begin() + 524, r.data.begin() + 548), std::string(24, 'L'));
		         EXPECT_EQ(r.u32(780), 24u);
		         EXPECT_EQ(std::string(r.data.begin() + 784, r.data.begin() + 808), std::string(24, 'N'));
		         EXPECT_EQ(r.u32(1040), 24u);
		         EXPECT_EQ(r.str(1044), "WS1");
	         }},
	        {"logon user", 13,
	         [] {
		         uint8_t cc[] = "FILE";
		         uint8_t uid[] = {0xe8, 0x03, 0, 0};
		         uint8_t sids[] = "S-1-5-21-1-2-3-513";
		         xgcNamedBlob blobs[3] = {{"krb5_cc_type", 0, {cc, 5}},
		                                  {"USER_UID", 0, {uid, 4}},
		                                  {"membership_of", 0, {sids, sizeof(sids)}}};
		         xgcLogonUserParams p = {"joe", "secret", 3, blobs};
		         xgcLogonUser(&p, nullptr, nullptr, nullptr);
	         },
	         [](const request &r) {
		         EXPECT_EQ(r.str(0), "joe");
		         EXPECT_EQ(r.str(256), "secret");
		         EXPECT_EQ(r.str(512), "S-1-5-21-1-2-3-513");
		         EXPECT_EQ(r.str(1536), "FILE");
		         EXPECT_EQ(r.u32(1792), 1000u);
	         }},
	        {"logoff", 16, [] { xgcLogoffUser("joe", 1000, "FILE:/tmp/cc"); },
	         [](const request &r) {
		         EXPECT_EQ(r.str(0), "joe");
		         EXPECT_EQ(r.str(256), "FILE:/tmp/cc");
		         EXPECT_EQ(r.u32(512), 1000u);
	         }},
	        {"getpwnam", 1,
	         [] {
		         struct passwd *p;
		         if (xgcGetpwnam("joe", &p) == XGC_ERR_SUCCESS)
			         xgcFreeMemory(p);
	         },
	         [](const request &r) { EXPECT_EQ(r.str(0), "joe"); }},
	        {"getpwuid", 2,
	         [] {
		         struct passwd *p;
		         if (xgcGetpwuid(1000, &p) == XGC_ERR_SUCCESS)
			         xgcFreeMemory(p);
	         },
	         [](const request &r) { EXPECT_EQ(r.u32(0), 1000u); }},
	        {"getpwsid", 3,
	         [&] {
		         struct passwd *p;
		         if (xgcGetpwsid(&sid, &p) == XGC_ERR_SUCCESS)
			         xgcFreeMemory(p);
	         },
	         [](const request &r) { EXPECT_EQ(r.str(0), "S-1-5-21-1-2-3"); }},
	        {"getgrnam", 4,
	         [] {
		         struct group *g;
		         if (xgcGetgrnam("staff", &g) == XGC_ERR_SUCCESS)
			         xgcFreeMemory(g);
	         },
	         [](const request &r) { EXPECT_EQ(r.str(0), "staff"); }},
	        {"getgrgid", 5,
	         [] {
		         struct group *g;
		         if (xgcGetgrgid(2000, &g) == XGC_ERR_SUCCESS)
			         xgcFreeMemory(g);
	         },
	         [](const request &r) { EXPECT_EQ(r.u32(0), 2000u); }},
	        {"getgroups", 6,
	         [] {
		         uint32_t n;
		         gid_t *g;
		         if (xgcGetGroups("joe", &n, &g) == XGC_ERR_SUCCESS)
			         xgcFreeMemory(g);
	         },
	         [](const request &r) { EXPECT_EQ(r.str(0), "joe"); }},
	        {"setpwent", 7, [] { xgcSetpwent(); }, [](const request &) {}},
	        {"endpwent", 8, [] { xgcEndpwent(); }, [](const request &) {}},
	        {"getpwent", 9,
	         [] {
		         struct passwd *p;
		         if (xgcGetpwent(&p) == XGC_ERR_SUCCESS)
			         xgcFreeMemory(p);
	         },
	         [](const request &r) { EXPECT_EQ(r.u32(0), 500u); }},
	        {"setgrent", 10, [] { xgcSetgrent(); }, [](const request &) {}},
	        {"endgrent", 11, [] { xgcEndgrent(); }, [](const request &) {}},
	        {"getgrent", 12,
	         [] {
		         struct group *g;
		         if (xgcGetgrent(&g) == XGC_ERR_SUCCESS)
			         xgcFreeMemory(g);
	         },
	         [](const request &r) { EXPECT_EQ(r.u32(0), 500u); }},
	        {"getgrlist", 45,
	         [] {
		         xgcEndgrent();
		         struct group *g;
		         if (xgcGetgrlist(&g) == XGC_ERR_SUCCESS)
			         xgcFreeMemory(g);
	         },
	         [](const request &r) { EXPECT_EQ(r.u32(0), 500u); }},
	        {"ping", 35, [] { xgcPing(); }, [](const request &) {}},
	        {"domain info", 38,
	         [] {
		         struct xgcDomainInfo *d;
		         xgcDomainInfo("DOM", &d);
	         },
	         [](const request &r) { EXPECT_EQ(r.domain_name(), "DOM"); }},
	        {"list trusts", 20,
	         [] {
		         struct xgcDomainInfo *d;
		         size_t n;
		         xgcListTrusts(&d, &n);
	         },
	         [](const request &) {}},
	        {"dc info", 41,
	         [] {
		         size_t n;
		         const char **names, **ips;
		         xgcDcInfo("DOM", &n, &names, &ips);
	         },
	         [](const request &r) { EXPECT_EQ(r.domain_name(), "DOM"); }},
	        {"wins by name", 44,
	         [] {
		         char *ip;
		         if (xgcResolveWinsByName("HOST", &ip) == XGC_ERR_SUCCESS)
			         xgcFreeMemory(ip);
	         },
	         [](const request &r) { EXPECT_EQ(r.str(0), "HOST"); }},
	        {"wins by ip", 43,
	         [] {
		         char *name;
		         if (xgcResolveWinsByIP("10.0.0.1", &name) == XGC_ERR_SUCCESS)
			         xgcFreeMemory(name);
	         },
	         [](const request &r) { EXPECT_EQ(r.str(0), "10.0.0.1"); }},
	        {"lookup dc", 40,
	         [] {
		         xgcDomainControllerInfo *d;
		         if (xgcLookupDomainController("DOM", 0x40, &d) == XGC_ERR_SUCCESS)
			         xgcFreeMemory(d);
	         },
	         [](const request &r) {
		         EXPECT_EQ(r.str(0), "DOM");
		         EXPECT_EQ(r.flags, 0x40u);
	         }},
	        {"lookup dc ex", 40,
	         [] {
		         xgcGuid g = {0x01234567, 0x89ab, 0xcdef, {0x01, 0x23}, {0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}};
		         xgcDomainControllerInfoEx *d;
		         if (xgcLookupDomainControllerEx("DOM", &g, "SITE", 0x80, &d) == XGC_ERR_SUCCESS)
			         xgcFreeMemory(d);
	         },
	         [](const request &r) {
		         EXPECT_EQ(r.str(0), "DOM");
		         EXPECT_EQ(r.str(256), "01234567-89ab-cdef-0123-456789abcdef");
		         EXPECT_EQ(r.str(512), "SITE");
		         EXPECT_EQ(r.u32(768), 0x80u);
	         }},
	        {"change password", 15, [] { xgcChangeUserPassword("joe", "old", "new"); },
	         [](const request &r) {
		         EXPECT_EQ(r.str(0), "joe");
		         EXPECT_EQ(r.str(256), "old");
		         EXPECT_EQ(r.str(512), "new");
	         }},
	        {"change password response", 17,
	         [] {
		         uint8_t nt_new[516], lm_new[516], nt_old[16], lm_old[16];
		         memset(nt_new, 'n', sizeof(nt_new));
		         memset(lm_new, 'l', sizeof(lm_new));
		         memset(nt_old, 'N', sizeof(nt_old));
		         memset(lm_old, 'L', sizeof(lm_old));
		         xgcChangePasswordParams p = {};
		         p.account_name = "joe";
		         p.domain_name = "DOM";
		         p.level = XGC_CHANGE_PASSWORD_LEVEL_RESPONSE;
		         p.new_password.response = {516, nt_new, 516, lm_new};
		         p.old_password.response = {16, nt_old, 16, lm_old};
		         xgcChangeUserPasswordEx(&p, nullptr, nullptr, nullptr);
	         },
	         [](const request &r) {
		         EXPECT_EQ(r.str(0), "joe");
		         EXPECT_EQ(r.str(256), "DOM");
		         EXPECT_EQ(r.data[512], 'n');
		         EXPECT_EQ(r.data[1027], 'n');
		         EXPECT_EQ(r.u16(1028), 516u);
		         EXPECT_EQ(r.data[1030], 'N');
		         EXPECT_EQ(r.u16(1046), 16u);
		         EXPECT_EQ(r.data[1048], 'l');
		         EXPECT_EQ(r.u16(1564), 516u);
		         EXPECT_EQ(r.data[1566], 'L');
		         EXPECT_EQ(r.u16(1582), 16u);
	         }},
	        {"check trust", 32, [] { xgcCheckTrustCredentials("DOM", nullptr); },
	         [](const request &r) { EXPECT_EQ(r.domain_name(), "DOM"); }},
	        {"change trust", 33, [] { xgcChangeTrustCredentials("DOM", nullptr); },
	         [](const request &r) { EXPECT_EQ(r.domain_name(), "DOM"); }},
	        {"ping dc", 34, [] { xgcPingDc("DOM", nullptr); },
	         [](const request &r) { EXPECT_EQ(r.domain_name(), "DOM"); }},
	        {"credential cache", 60,
	         [] {
		         uint8_t neg[40], chal[200];
		         memset(neg, 'n', sizeof(neg));
		         memset(chal, 'c', sizeof(chal));
		         xgcNamedBlob blobs[2] = {{"negotiate_blob", 0, {neg, 40}}, {"challenge_blob", 0, {chal, 200}}};
		         xgcCredentialCacheParams p = {"joe", "DOM", XGC_CREDENTIAL_CACHE_LEVEL_NTLMSSP, 2, blobs};
		         xgcCredentialCacheInfo *info;
		         if (xgcCredentialCache(&p, &info, nullptr) == XGC_ERR_SUCCESS)
			         xgcFreeMemory(info);
	         },
	         [](const request &r) {
		         EXPECT_EQ(r.u32(0), static_cast<uint32_t>(getuid()));
		         EXPECT_EQ(r.str(4), "DOM\\joe");
		         EXPECT_EQ(r.u32(260), 40u);
		         EXPECT_EQ(r.u32(264), 200u);
		         EXPECT_EQ(r.extra_text(), std::string(40, 'n') + std::string(200, 'c'));
	         }},
	        {"credential save", 61, [] { xgcCredentialSave("joe", "secret"); },
	         [](const request &r) {
		         EXPECT_EQ(r.u32(0), static_cast<uint32_t>(getuid()));
		         EXPECT_EQ(r.str(4), "joe");
		         EXPECT_EQ(r.str(260), "secret");
	         }},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		size_t before = s.of(c.cmd).size();
		c.call();
		auto seen = s.of(c.cmd);
		ASSERT_EQ(seen.size(), before + 1);
		const request &r = seen.back();
		EXPECT_EQ(r.length, 2096u);
		EXPECT_EQ(r.pid, static_cast<uint32_t>(getpid()));
		EXPECT_EQ(r.sock, c.sock);
		c.check(r);
	}
}

} // namespace
