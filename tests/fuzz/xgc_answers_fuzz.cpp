// Random daemon answers to every identity-mapping answer parser, through
// the in-memory transport seam. Input: one byte choosing the call, one
// byte for the daemon's result, two bytes of data-area length, that many
// bytes of the data area, and the rest as extra data. Every call must
// return a code without reading outside what arrived; whatever it hands
// out is freed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <korvi/xgclient.h>

namespace korvi::xgc::detail {
using exchange_hook_fn = int (*)(int cmd, bool priv, struct nssgated_request *request,
                                 struct nssgated_response *response);
// Declared by hand, so the type here must stay the same as that of the library's definition.
extern exchange_hook_fn exchange_hook;
} // namespace korvi::xgc::detail

namespace {

// The answer for the current input. The pointers reach into the fuzzer's buffer, so they hold for
// one run only, and a call that asks the daemon several times gets the same answer each time.
const uint8_t *g_data;
size_t g_data_len;
const uint8_t *g_extra;
size_t g_extra_len;
bool g_ok;

// Stands in for the daemon and ignores the request, so a parser can meet an answer that does not
// fit what it asked.
int fuzz_daemon(int, bool, struct nssgated_request *, struct nssgated_response *resp)
{
	// Data bytes the input does not supply read as zero, and extra_data stays null when there are
	// no extra bytes.
	memset(resp, 0, sizeof(*resp));
	memcpy(resp->data.raw, g_data, g_data_len);
	// The length agrees with the extra bytes really delivered: 10 of them give 3506.
	resp->length = static_cast<uint32_t>(3496 + g_extra_len);
	resp->result = g_ok ? 2 : 1;
	if (g_extra_len > 0) {
		// Exactly the bytes received: no terminator of our own.
		void *e = malloc(g_extra_len);
		memcpy(e, g_extra, g_extra_len);
		// Each exchange gets its own copy, which passes to the receiver with the response; nothing
		// here frees it.
		resp->extra_data.data = e;
	}
	return g_ok ? 1 : 0;
}

// Makes the calls of one case against the fake daemon. The result pointers start as null because
// many cases free them without looking at the return code.
void run(uint8_t which)
{
	// In text form these are S-1-5-21-1-2-3, S-1-5-32-544 and S-1-1-0, so the requests carry SIDs
	// with four, two and one sub-authorities.
	xgcDomainSid sids[3] = {{1, 4, {0, 0, 0, 0, 0, 5}, {21, 1, 2, 3}},
	                        {1, 2, {0, 0, 0, 0, 0, 5}, {32, 544}},
	                        {1, 1, {0, 0, 0, 0, 0, 1}, {0}}};
	xgcDomainSid &sid = sids[0];
	switch (which % 24) {
	case 0: {
		struct xgcDomainInfo *d = nullptr;
		int nd = 0;
		xgcTranslatedName *n = nullptr;
		xgcLookupSids(sids, 2, &d, &nd, &n);
		xgcFreeMemory(d);
		xgcFreeMemory(n);
		break;
	}
	case 1: {
		uint32_t rids[3] = {1, 2, 3};
		const char *dn = nullptr;
		const char **names = nullptr;
		xgcSidType *types = nullptr;
		xgcLookupRids(&sid, 3, rids, &dn, &names, &types);
		xgcFreeMemory(const_cast<char *>(dn));
		xgcFreeMemory(names);
		xgcFreeMemory(types);
		break;
	}
	case 2: {
		uint32_t n;
		xgcDomainSid *out = nullptr;
		xgcLookupUserSids(&sid, false, &n, &out);
		xgcFreeMemory(out);
		break;
	}
	case 3: {
		uint32_t *rids = nullptr, n;
		xgcGetSidAliases(&sid, &sid, 1, &rids, &n);
		xgcFreeMemory(rids);
		break;
	}
	case 4: {
		uint32_t n;
		const char **names = nullptr;
		xgcListGroups(nullptr, &n, &names);
		xgcFreeMemory(names);
		break;
	}
	case 5: {
		char *dom = nullptr, *name = nullptr;
		xgcSidType t;
		xgcLookupSid(&sid, &dom, &name, &t);
		xgcFreeMemory(dom);
		xgcFreeMemory(name);
		// This writes its answer over sids[0], so it comes after the lookup that needs the
		// original SID.
		xgcLookupName("D", "n", &sid, &t);
		break;
	}
	case 6: {
		xgcUnixId ids[3];
		xgcSidsToUnixIds(sids, 3, ids);
		uid_t u;
		xgcSidToUid(&sid, &u);
		xgcUidToSid(1, &sid);
		break;
	}
	case 7: {
		struct passwd *p = nullptr;
		xgcGetpwnam("n", &p);
		xgcFreeMemory(p);
		break;
	}
	case 8: {
		struct group *g = nullptr;
		xgcGetgrgid(1, &g);
		xgcFreeMemory(g);
		break;
	}
	case 9: {
		uint32_t n;
		gid_t *g = nullptr;
		xgcGetGroups("n", &n, &g);
		xgcFreeMemory(g);
		break;
	}
	case 10: {
		xgcContext *ctx = xgcCtxCreate();
		struct passwd *p = nullptr;
		for (int i = 0; i < 3; i++) {
			// Freed only on success: after a failed round p may still hold the entry freed in the
			// round before. The context is kept across the rounds so that later calls run with the
			// state earlier answers left.
			if (xgcCtxGetpwent(ctx, &p) == XGC_ERR_SUCCESS)
				xgcFreeMemory(p);
		}
		xgcCtxFree(ctx);
		break;
	}
	case 11: {
		xgcContext *ctx = xgcCtxCreate();
		struct group *g = nullptr;
		for (int i = 0; i < 3; i++) {
			if (xgcCtxGetgrent(ctx, &g) == XGC_ERR_SUCCESS)
				xgcFreeMemory(g);
		}
		xgcCtxFree(ctx);
		break;
	}
	case 12: {
		// The struct keyword is needed because a function has the same name as the type.
		struct xgcInterfaceDetails *d = nullptr;
		if (xgcInterfaceDetails(&d) == XGC_ERR_SUCCESS)
			xgcFreeMemory(d);
		break;
	}
	case 13: {
		struct xgcDomainInfo *d = nullptr;
		size_t n;
		xgcListTrusts(&d, &n);
		xgcFreeMemory(d);
		break;
	}
	case 14: {
		size_t n;
		const char **names = nullptr, **ips = nullptr;
		if (xgcDcInfo(nullptr, &n, &names, &ips) == XGC_ERR_SUCCESS) {
			xgcFreeMemory(names);
			xgcFreeMemory(ips);
		}
		break;
	}
	case 15: {
		xgcDomainControllerInfoEx *ex = nullptr;
		if (xgcLookupDomainControllerEx("D", nullptr, nullptr, 0, &ex) == XGC_ERR_SUCCESS)
			xgcFreeMemory(ex);
		break;
	}
	case 16: {
		struct xgcDomainInfo *d = nullptr;
		if (xgcDomainInfo("D", &d) == XGC_ERR_SUCCESS)
			xgcFreeMemory(d);
		break;
	}
	case 17: {
		xgcAuthUserParams p = {};
		p.account_name = "n";
		p.level = XGC_AUTH_USER_LEVEL_PLAIN;
		p.password.plaintext = "p";
		xgcAuthUserInfo *info = nullptr;
		xgcAuthErrorInfo *err = nullptr;
		// Both results are freed whatever the code, so error details handed out with a failure do
		// not leak.
		xgcAuthenticateUserEx(&p, &info, &err);
		xgcFreeMemory(info);
		xgcFreeMemory(err);
		break;
	}
	case 18: {
		xgcLogonUserParams p = {"n", "p", 0, nullptr};
		xgcLogonUserInfo *info = nullptr;
		xgcAuthErrorInfo *err = nullptr;
		xgcUserPasswordPolicyInfo *policy = nullptr;
		xgcLogonUser(&p, &info, &err, &policy);
		xgcFreeMemory(info);
		xgcFreeMemory(err);
		xgcFreeMemory(policy);
		break;
	}
	case 19: {
		xgcAuthErrorInfo *err = nullptr;
		char *dc = nullptr;
		xgcPingDc2("D", &err, &dc);
		xgcFreeMemory(err);
		xgcFreeMemory(dc);
		break;
	}
	case 20: {
		xgcCredentialCacheParams p = {"n", nullptr, XGC_CREDENTIAL_CACHE_LEVEL_NTLMSSP, 0, nullptr};
		xgcCredentialCacheInfo *info = nullptr;
		xgcCredentialCache(&p, &info, nullptr);
		xgcFreeMemory(info);
		break;
	}
	case 21: {
		char *dom = nullptr, *name = nullptr;
		xgcSidType t;
		if (xgcGetDisplayName(&sid, &dom, &name, &t) == XGC_ERR_SUCCESS) {
			xgcFreeMemory(dom);
			xgcFreeMemory(name);
		}
		break;
	}
	case 22: {
		// The password fields stay zero, so the call runs with an account name and a level but no
		// passwords.
		xgcChangePasswordParams p = {};
		p.account_name = "n";
		p.level = XGC_CHANGE_PASSWORD_LEVEL_PLAIN;
		xgcAuthErrorInfo *err = nullptr;
		xgcUserPasswordPolicyInfo *policy = nullptr;
		xgcPasswordChangeRejectReason r;
		xgcChangeUserPasswordEx(&p, &err, &r, &policy);
		xgcFreeMemory(err);
		xgcFreeMemory(policy);
		break;
	}
	default: {
		struct group *g = nullptr;
		xgcContext *ctx = xgcCtxCreate();
		if (xgcCtxGetgrlist(ctx, &g) == XGC_ERR_SUCCESS)
			xgcFreeMemory(g);
		xgcCtxFree(ctx);
		break;
	}
	}
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 4)
		return 0;
	// The low byte comes first: 0x10 followed by 0x02 means 528 bytes.
	size_t dlen = static_cast<size_t>(data[2]) | static_cast<size_t>(data[3]) << 8;
	// fuzz_daemon copies this many bytes without a check of its own, so the limit has to be
	// applied here.
	if (dlen > 3480)
		dlen = 3480;
	// Keeps the extra length below from wrapping. With 100 bytes of input and a stated length of
	// 528, the data area gets 96 bytes and the extra data none.
	if (dlen > size - 4)
		dlen = size - 4;
	g_ok = (data[1] & 1) != 0;
	g_data = data + 4;
	g_data_len = dlen;
	g_extra = data + 4 + dlen;
	g_extra_len = size - 4 - dlen;
	// Must be set before run, so that the calls reach the fake daemon.
	korvi::xgc::detail::exchange_hook = fuzz_daemon;
	run(data[0]);
	return 0;
}
