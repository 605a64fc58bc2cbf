// Every answer parser under injected heap-allocation failure: the Nth
// allocation of the client fails, for every N until the call runs through.
// Each failing run must end in an error with no output handed out; the
// sanitizer tree's leak check sees anything left behind. Answers come from
// an in-memory daemon behind the transport seam.
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include <korvi/xgclient.h>

#include "hpool/hpool_internal.h"
#include "support/standin.h"

namespace korvi::xgc::detail {
using exchange_hook_fn = int (*)(int cmd, bool priv, struct nssgated_request *request,
                                 struct nssgated_response *response);
// Declared by hand, so the type must agree with the library's definition. run_failures points it
// at memory_daemon and sets it back to null.
extern exchange_hook_fn exchange_hook;
} // namespace korvi::xgc::detail

namespace {

// One prepared answer: a result code, the fixed data area and optional variable-length bytes. The
// setters return the object so that an answer can be built in one expression.
struct canned {
	// memory_daemon turns 2 into a return of 1 and any other result into 0.
	uint32_t result = 2;
	// Has to stay at least as long as the response's raw area, because memory_daemon copies that
	// many bytes out of it.
	std::string data = std::string(3480, '\0');
	std::string extra;
	// Writes in host byte order at a raw offset. Nothing checks the range, so off + 4 must not
	// exceed the size of data.
	canned &u32(size_t off, uint32_t v)
	{
		memcpy(&data[off], &v, 4);
		return *this;
	}
	// Copies the terminator too: "DOM" at offset 0 fills bytes 0 to 3.
	canned &str(size_t off, const std::string &s)
	{
		memcpy(&data[off], s.c_str(), s.size() + 1);
		return *this;
	}
	canned &with_extra(const std::string &e)
	{
		extra = e;
		return *this;
	}
};

// A command without an entry is answered by a default canned: result 2, zeroed data and no extra
// bytes.
std::map<int, canned> answers;

int memory_daemon(int cmd, bool, struct nssgated_request *, struct nssgated_response *resp)
{
	memset(resp, 0, sizeof(*resp));
	auto it = answers.find(cmd);
	canned a = it != answers.end() ? it->second : canned();
	// The length covers the fixed part and the extra bytes but not the terminator added below:
	// three extra bytes give 3499.
	resp->length = static_cast<uint32_t>(3496 + a.extra.size());
	resp->result = a.result;
	memcpy(resp->data.raw, a.data.data(), sizeof(resp->data.raw));
	// With no extra bytes the pointer stays null from the memset above.
	if (!a.extra.empty()) {
		// Plain malloc: the daemon's side, not the client's allocations.
		char *e = static_cast<char *>(malloc(a.extra.size() + 1));
		memcpy(e, a.extra.data(), a.extra.size());
		e[a.extra.size()] = '\0';
		resp->extra_data.data = e;
	}
	return a.result == 2 ? 1 : 0;
}

// Fails the client's Nth allocation through the library's one switch, the
// countdown of hpool/sys_alloc.h that every heap call of the client asks.
void run_failures(const char *name, const std::function<xgcErr()> &op)
{
	SCOPED_TRACE(name);
	korvi::xgc::detail::exchange_hook = memory_daemon;
	// An operation with three allocations fails on passes 1 to 3 and runs through on pass 4, where
	// the loop ends with fail_at at 4.
	long fail_at = 1;
	for (; fail_at < 10000; fail_at++) {
		korvi::hpool::test_fail_nth(fail_at);
		xgcErr st = op();
		// Read before the switch is reset, since the answer belongs to the run that just ended.
		bool fired = korvi::hpool::test_fail_fired();
		// Switched off before the checks, so that the test's own work cannot trip a countdown that
		// is still pending.
		korvi::hpool::test_fail_nth(0);
		if (!fired) {
			EXPECT_EQ(st, XGC_ERR_SUCCESS) << "without a failure the call succeeds";
			break;
		}
		EXPECT_NE(st, XGC_ERR_SUCCESS) << "allocation " << fail_at << " failed, yet success";
	}
	// Leaving at 1 means that the first pass already ran without a failure, so no allocation was
	// tested at all.
	EXPECT_GT(fail_at, 1) << "the call allocated nothing";
	korvi::xgc::detail::exchange_hook = nullptr;
}

// A single NUL byte. The length is spelled out because a string built from the bare literal would
// be empty; the answers append it to terminate their extra text.
const std::string Z("\0", 1);

// Builds the fixed-size record that is used both in the data area for GETPWUID and as extra bytes
// for GETPWENT. The zero fill terminates each text, which is why the copies leave the terminator
// out.
std::string user_record()
{
	std::string r(1288, '\0');
	memcpy(&r[0], "joe", 3);
	memcpy(&r[256], "x", 1);
	memcpy(&r[520], "Joe", 3);
	memcpy(&r[776], "/home/joe", 9);
	memcpy(&r[1032], "/bin/sh", 7);
	return r;
}

TEST(XgcAllocFail, EveryParser)
{
	using xgc_test::make_sid;
	const xgcDomainSid sid = make_sid("S-1-5-21-1-2-3-1000");
	answers.clear();
	// A count of one and its domain line, then a count of one and its name line.
	answers[NSSGATE_CMD_LOOKUP_SIDS] = canned().with_extra("1\nS-1-5-21-1-2-3 DOM\n1\n0 1 joe\n" + Z);
	// Two lines, to match the two rids that the lookup asks for.
	answers[NSSGATE_CMD_LOOKUP_RIDS] = canned().str(0, "DOM").with_extra("1 a\n2 b\n" + Z);
	answers[NSSGATE_CMD_LOOKUP_SID] = canned().str(0, "DOM").str(256, "joe").u32(512, 1);
	// The count at offset 0 agrees with the two SIDs. The last one ends without a newline, unlike
	// in the alias answer below, so both endings get parsed.
	answers[NSSGATE_CMD_USER_SIDS] = canned().u32(0, 2).with_extra("S-1-5-32-544\nS-1-5-32-545" + Z);
	answers[NSSGATE_CMD_SID_ALIASES] = canned().u32(0, 1).with_extra("S-1-5-32-544\n" + Z);
	answers[NSSGATE_CMD_LIST_USERS] = canned().u32(0, 2).with_extra("a,b" + Z);
	answers[NSSGATE_CMD_SIDS_TO_XIDS] = canned().with_extra("U1\n" + Z);
	answers[NSSGATE_CMD_GETPWUID] = canned().with_extra("");
	// Replaces 1288 bytes by as many, which keeps data at the full size that memory_daemon copies.
	answers[NSSGATE_CMD_GETPWUID].data.replace(0, 1288, user_record());
	answers[NSSGATE_CMD_GETGRNAM] = canned().str(0, "staff").str(256, "x").u32(516, 2).with_extra("a,b" + Z);
	// Built with an explicit length because of the NUL bytes. On a little-endian host the four
	// bytes read as the group id 100.
	answers[NSSGATE_CMD_GETGROUPS] = canned().u32(0, 1).with_extra(std::string("\x64\0\0\0", 4));
	answers[NSSGATE_CMD_GETPWENT] = canned().u32(0, 1).with_extra(user_record());
	// A zero-filled group record followed in the same extra bytes by its member list; the 2
	// written at offset 516 agrees with "a,b".
	std::string grbatch(524, '\0');
	memcpy(&grbatch[0], "g1", 2);
	uint32_t two = 2;
	memcpy(&grbatch[516], &two, 4);
	answers[NSSGATE_CMD_GETGRENT] = canned().u32(0, 1).with_extra(grbatch + "a,b" + Z);
	answers[NSSGATE_CMD_INFO] = canned().str(0, "\\4.2");
	answers[NSSGATE_CMD_NETBIOS_NAME] = canned().str(0, "HOST");
	answers[NSSGATE_CMD_DOMAIN_NAME] = canned().str(0, "DOM");
	answers[NSSGATE_CMD_DOMAIN_INFO] = canned().str(0, "DOM").str(256, "dom.example").str(512, "S-1-5-21-1");
	answers[NSSGATE_CMD_LIST_TRUSTS] =
	        canned().u32(0, 1).with_extra("DOM\\d\\S-1-5-21-1\\Forest\\Yes\\No\\Yes\\Online\n" + Z);
	answers[NSSGATE_CMD_DC_INFO] = canned().u32(0, 1).with_extra("dc1\n10.0.0.1\n" + Z);
	// The C++ literal holds two backslashes before dc1, not four.
	answers[NSSGATE_CMD_LOOKUP_DC] = canned().str(0, "\\\\dc1")
	                                         .str(256, "10.0.0.1")
	                                         .str(516, "01234567-89ab-cdef-0123-456789abcdef")
	                                         .str(772, "dom")
	                                         .str(1028, "forest")
	                                         .str(1288, "site")
	                                         .str(1544, "csite");
	answers[NSSGATE_CMD_WINS_BY_NAME] = canned().str(0, "10.0.0.9");
	canned auth;
	auth.str(4, "OK").str(260, "ok").str(544, "FILE:/tmp/cc").u32(896, 1000).u32(900, 513).u32(904, 1);
	auth.u32(916, 1).str(920, "S-1-5-21-1-2-3").str(1176, "joe").str(1432, "Joe").str(2968, "DOM");
	// The two lines cover both spellings of a group: a bare hexadecimal number and a full SID.
	auth.str(3224, "joe").with_extra("0x00000201:0x00000007\nS-1-5-32-545:0x00000007\n" + Z);
	answers[NSSGATE_CMD_AUTH] = auth;
	// The result stays 2, so the exchange itself still returns 1 and the refusal is found in the
	// data alone.
	canned refused;
	refused.u32(0, 0xc000006d).str(4, "NT_STATUS_LOGON_FAILURE").str(260, "no");
	answers[NSSGATE_CMD_LOGOFF] = refused;
	// A copy is extended here, so refused keeps its empty extra for the password answer below.
	answers[NSSGATE_CMD_PING_DC] = canned(refused).with_extra("dc1" + Z);
	// The 3 at offset 16 is the length of "abc", which is sent without a terminator.
	answers[NSSGATE_CMD_CCACHE_NTLM_AUTH] = canned().u32(16, 3).with_extra("abc");
	answers[NSSGATE_CMD_CCACHE_NTLM_AUTH].data[20] = 1;
	answers[NSSGATE_CMD_CHANGE_PASSWORD] = canned(refused).u32(800, 3);
	// Unlike the other refusals, this one makes the exchange itself return 0.
	answers[NSSGATE_CMD_CHANGE_PASSWORD].result = 1;

	run_failures("lookup sids", [&] {
		struct xgcDomainInfo *d = nullptr;
		int nd = 0;
		xgcTranslatedName *n = nullptr;
		xgcErr st = xgcLookupSids(&sid, 1, &d, &nd, &n);
		// A failed call must not leave one of its two results behind, even if that part was
		// already built when the allocation failed.
		if (st != XGC_ERR_SUCCESS) {
			EXPECT_TRUE(d == nullptr && n == nullptr);
		}
		xgcFreeMemory(d);
		xgcFreeMemory(n);
		return st;
	});
	run_failures("lookup rids", [&] {
		uint32_t rids[2] = {1, 2};
		const char *dn = nullptr;
		const char **names = nullptr;
		xgcSidType *types = nullptr;
		xgcErr st = xgcLookupRids(const_cast<xgcDomainSid *>(&sid), 2, rids, &dn, &names, &types);
		xgcFreeMemory(const_cast<char *>(dn));
		xgcFreeMemory(names);
		xgcFreeMemory(types);
		return st;
	});
	run_failures("display name", [&] {
		char *dom = nullptr, *name = nullptr;
		xgcSidType t;
		xgcErr st = xgcGetDisplayName(&sid, &dom, &name, &t);
		xgcFreeMemory(dom);
		xgcFreeMemory(name);
		return st;
	});
	run_failures("user sids", [&] {
		uint32_t n;
		xgcDomainSid *out = nullptr;
		xgcErr st = xgcLookupUserSids(&sid, false, &n, &out);
		xgcFreeMemory(out);
		return st;
	});
	run_failures("aliases", [&] {
		uint32_t *rids = nullptr, n;
		xgcErr st = xgcGetSidAliases(&sid, &sid, 1, &rids, &n);
		xgcFreeMemory(rids);
		return st;
	});
	run_failures("list users", [&] {
		uint32_t n;
		const char **names = nullptr;
		xgcErr st = xgcListUsers(nullptr, &n, &names);
		xgcFreeMemory(names);
		return st;
	});
	// The result goes into the caller's own variable, so there is nothing to release.
	run_failures("sids to unix ids", [&] {
		xgcUnixId id;
		return xgcSidsToUnixIds(&sid, 1, &id);
	});
	run_failures("getgrnam", [&] {
		struct group *g = nullptr;
		xgcErr st = xgcGetgrnam("staff", &g);
		xgcFreeMemory(g);
		return st;
	});
	run_failures("getgroups", [&] {
		uint32_t n;
		gid_t *g = nullptr;
		xgcErr st = xgcGetGroups("joe", &n, &g);
		xgcFreeMemory(g);
		return st;
	});
	// One countdown runs across creating the context and both reads, so the failure point moves
	// from one step to the next as N grows.
	run_failures("enumeration", [&] {
		xgcContext *ctx = xgcCtxCreate();
		// Reported as an error because run_failures accepts no success from a run in which an
		// allocation failed.
		if (ctx == nullptr)
			return XGC_ERR_NO_MEMORY;
		struct passwd *p = nullptr;
		struct group *g = nullptr;
		xgcErr st = xgcCtxGetpwent(ctx, &p);
		if (st == XGC_ERR_SUCCESS)
			st = xgcCtxGetgrent(ctx, &g);
		xgcFreeMemory(p);
		xgcFreeMemory(g);
		xgcCtxFree(ctx);
		return st;
	});
	run_failures("interface details", [&] {
		// The struct keyword is needed: a function of the same name hides the type.
		struct xgcInterfaceDetails *d = nullptr;
		xgcErr st = xgcInterfaceDetails(&d);
		xgcFreeMemory(d);
		return st;
	});
	run_failures("trusts", [&] {
		struct xgcDomainInfo *d = nullptr;
		size_t n;
		xgcErr st = xgcListTrusts(&d, &n);
		xgcFreeMemory(d);
		return st;
	});
	run_failures("dc info", [&] {
		size_t n;
		const char **names = nullptr, **ips = nullptr;
		xgcErr st = xgcDcInfo(nullptr, &n, &names, &ips);
		xgcFreeMemory(names);
		xgcFreeMemory(ips);
		return st;
	});
	// The three lookups are chained and stop at the first error. The pointers start as null, so
	// those not reached are still null when they are freed.
	run_failures("dc lookups", [&] {
		xgcGuid g = {};
		xgcDomainControllerInfoEx *ex = nullptr;
		xgcDomainControllerInfo *dc = nullptr;
		char *ip = nullptr;
		xgcErr st = xgcLookupDomainControllerEx("DOM", &g, "site", 0, &ex);
		if (st == XGC_ERR_SUCCESS)
			st = xgcLookupDomainController("DOM", 0, &dc);
		if (st == XGC_ERR_SUCCESS)
			st = xgcResolveWinsByName("HOST", &ip);
		xgcFreeMemory(ex);
		xgcFreeMemory(dc);
		xgcFreeMemory(ip);
		return st;
	});
	run_failures("authenticate", [&] {
		xgcAuthUserParams p = {};
		p.account_name = "joe";
		p.domain_name = "DOM";
		p.level = XGC_AUTH_USER_LEVEL_PLAIN;
		p.password.plaintext = "pw";
		xgcAuthUserInfo *info = nullptr;
		xgcAuthErrorInfo *err = nullptr;
		xgcErr st = xgcAuthenticateUserEx(&p, &info, &err);
		xgcFreeMemory(info);
		xgcFreeMemory(err);
		return st;
	});
	run_failures("logon", [&] {
		xgcLogonUserParams p = {"joe", "pw", 0, nullptr};
		xgcLogonUserInfo *info = nullptr;
		xgcUserPasswordPolicyInfo *policy = nullptr;
		xgcErr st = xgcLogonUser(&p, &info, nullptr, &policy);
		xgcFreeMemory(info);
		xgcFreeMemory(policy);
		return st;
	});
	// Here an authentication error with its details is the good outcome. The last line maps that
	// to success and everything else to an error, which is what run_failures can judge.
	run_failures("refusals build error information", [&] {
		xgcAuthErrorInfo *err = nullptr;
		char *dc = nullptr;
		xgcErr st = xgcPingDc2("DOM", &err, &dc);
		xgcFreeMemory(dc);
		// Noted before the free, because afterwards the pointer says nothing about whether the
		// details were built.
		bool built = err != nullptr;
		xgcFreeMemory(err);
		if (st == XGC_ERR_AUTH_ERROR && built) {
			xgcLogoffUserParams lp = {"joe", 0, nullptr};
			st = xgcLogoffUserEx(&lp, &err);
			built = err != nullptr;
			xgcFreeMemory(err);
		}
		return st == XGC_ERR_AUTH_ERROR && built ? XGC_ERR_SUCCESS : XGC_ERR_NO_MEMORY;
	});
	run_failures("password change", [&] {
		xgcChangePasswordParams p = {};
		p.account_name = "joe";
		p.level = XGC_CHANGE_PASSWORD_LEVEL_PLAIN;
		xgcAuthErrorInfo *err = nullptr;
		xgcUserPasswordPolicyInfo *policy = nullptr;
		xgcErr st = xgcChangeUserPasswordEx(&p, &err, nullptr, &policy);
		// Both the error details and the policy have to be present; losing either to a failed
		// allocation must not count as a complete answer.
		bool built = err != nullptr && policy != nullptr;
		xgcFreeMemory(err);
		xgcFreeMemory(policy);
		return st == XGC_ERR_PWD_CHANGE_FAILED && built ? XGC_ERR_SUCCESS : XGC_ERR_NO_MEMORY;
	});
	run_failures("credential cache", [&] {
		uint8_t neg[4] = {1, 2, 3, 4};
		xgcNamedBlob blobs[1] = {{"negotiate_blob", 0, {neg, 4}}};
		xgcCredentialCacheParams p = {"joe", nullptr, XGC_CREDENTIAL_CACHE_LEVEL_NTLMSSP, 1, blobs};
		xgcCredentialCacheInfo *info = nullptr;
		xgcErr st = xgcCredentialCache(&p, &info, nullptr);
		xgcFreeMemory(info);
		return st;
	});
	run_failures("helpers", [&] {
		char *text = nullptr, *guid = nullptr;
		struct xgcLibraryDetails *d = nullptr;
		size_t n = 0;
		xgcNamedBlob *blobs = nullptr;
		uint8_t data[2] = {1, 2};
		xgcGuid g = {};
		xgcErr st = xgcSidToString(&sid, &text);
		if (st == XGC_ERR_SUCCESS)
			st = xgcGuidToString(&g, &guid);
		if (st == XGC_ERR_SUCCESS)
			st = xgcLibraryDetails(&d);
		// Three additions to the same array, so that extending an existing one is tested as well
		// as creating it.
		for (int i = 0; i < 3 && st == XGC_ERR_SUCCESS; i++)
			st = xgcAddNamedBlob(&n, &blobs, "b", 0, data, 2);
		// Has effect when no array exists: the count must then still be zero.
		EXPECT_EQ(n, blobs == nullptr ? 0u : n);
		xgcFreeMemory(text);
		xgcFreeMemory(guid);
		xgcFreeMemory(d);
		xgcFreeMemory(blobs);
		return st;
	});
	// The map is global, so the prepared answers would otherwise outlast this test.
	answers.clear();
}

} // namespace
