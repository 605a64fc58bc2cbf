// Password changes, trust checks, DC ping and the daemon's credential
// cache. Passwords, hash blocks, NTLM messages and session keys are wiped
// on every path out.
#include <strings.h>
#include <unistd.h>

#include <cstring>
#include <initializer_list>

#include "xgc/internal.h"

using namespace korvi::xgc;

namespace {

namespace chng {
constexpr size_t user = 0, oldpass = 256, newpass = 512;
} // namespace chng
namespace chng_crap {
constexpr size_t user = 0, domain = 256, new_nt = 512, new_nt_len = 1028, old_nt = 1030, old_nt_len = 1046,
                 new_lm = 1048, new_lm_len = 1564, old_lm = 1566, old_lm_len = 1582;
constexpr uint32_t password_block = 516, hash_block = 16;
} // namespace chng_crap
namespace ccache {
constexpr size_t uid = 0, user = 4, pass = 260, negotiate_len = 260, challenge_len = 264;
constexpr size_t session_key = 0, auth_len = 16, new_spnego = 20;
} // namespace ccache

void credential_cache_destructor(void *ptr) noexcept
{
	xgcFreeMemory(static_cast<xgcCredentialCacheInfo *>(ptr)->blobs);
}

void put_u16(uint8_t *area, size_t off, uint16_t v) noexcept
{
	memcpy(area + off, &v, 2);
}

// A block with its 16-bit length field: both or neither given, and no
// longer than its field.
bool put_block(uint8_t *d, size_t off, size_t len_off, uint32_t field, uint32_t len, const uint8_t *data) noexcept
{
	if ((len != 0) != (data != nullptr) || len > field || len > UINT16_MAX)
		return false;
	if (data != nullptr) {
		put_u16(d, len_off, static_cast<uint16_t>(len));
		memcpy(d + off, data, len);
	}
	return true;
}

xgcErr trust_call(xgcContext *ctx, int cmd, const char *domain, xgcAuthErrorInfo **error) noexcept
{
	if (error != nullptr)
		*error = nullptr;
	exchange_records r;
	r.secret = true; // an authentication area
	put_str(r.req.domain_name, 0, sizeof(r.req.domain_name), domain);
	xgcErr st = xgcRequestResponsePriv(ctx, cmd, &r.req, &r.resp);
	return judge_nt_status(&r.resp, st, error);
}

} // namespace

xgcErr xgcCtxChangeUserPasswordEx(xgcContext *ctx, const xgcChangePasswordParams *params, xgcAuthErrorInfo **error,
                                  xgcPasswordChangeRejectReason *reject_reason,
                                  xgcUserPasswordPolicyInfo **policy) noexcept
{
	if (params == nullptr || params->account_name == nullptr)
		return XGC_ERR_INVALID_PARAM;
	if (error != nullptr)
		*error = nullptr;
	if (policy != nullptr)
		*policy = nullptr;
	if (reject_reason != nullptr)
		*reject_reason = -1;
	exchange_records r;
	r.secret = true;
	uint8_t *d = r.req.data.raw;
	int cmd;
	switch (params->level) {
	case XGC_CHANGE_PASSWORD_LEVEL_PLAIN:
		cmd = NSSGATE_CMD_CHANGE_PASSWORD;
		put_str(d, chng::user, 256, params->account_name);
		put_str(d, chng::oldpass, 256, params->old_password.plaintext);
		put_str(d, chng::newpass, 256, params->new_password.plaintext);
		break;
	case XGC_CHANGE_PASSWORD_LEVEL_RESPONSE: {
		using namespace chng_crap;
		cmd = NSSGATE_CMD_CHANGE_PASSWORD_RESPONSE;
		if (params->domain_name == nullptr)
			return XGC_ERR_INVALID_PARAM;
		const auto &o = params->old_password.response;
		const auto &n = params->new_password.response;
		put_str(d, user, 256, params->account_name);
		put_str(d, domain, 256, params->domain_name);
		// The record has no room for longer blocks: refused, not cut.
		if (!put_block(d, new_nt, new_nt_len, password_block, n.nt_length, n.nt_data) ||
		    !put_block(d, new_lm, new_lm_len, password_block, n.lm_length, n.lm_data) ||
		    !put_block(d, old_nt, old_nt_len, hash_block, o.old_nt_hash_enc_length, o.old_nt_hash_enc_data) ||
		    !put_block(d, old_lm, old_lm_len, hash_block, o.old_lm_hash_enc_length, o.old_lm_hash_enc_data))
			return XGC_ERR_INVALID_PARAM;
		break;
	}
	default:
		return XGC_ERR_INVALID_PARAM;
	}
	xgcErr st = xgcRequestResponse(ctx, cmd, &r.req, &r.resp);
	if (st == XGC_ERR_SUCCESS)
		return XGC_ERR_SUCCESS;
	if (get_u32(r.resp.data.raw, auth::nt_status) != 0 && error != nullptr) {
		st = build_error_info(&r.resp, error);
		if (st != XGC_ERR_SUCCESS)
			return st;
	}
	if (policy != nullptr) {
		st = build_policy_info(&r.resp, policy);
		if (st != XGC_ERR_SUCCESS) {
			if (error != nullptr) {
				xgcFreeMemory(*error);
				*error = nullptr;
			}
			return st;
		}
	}
	if (reject_reason != nullptr)
		*reject_reason =
		        static_cast<xgcPasswordChangeRejectReason>(get_u32(r.resp.data.raw, auth::reject_reason));
	return XGC_ERR_PWD_CHANGE_FAILED;
}
xgcErr xgcChangeUserPasswordEx(const xgcChangePasswordParams *params, xgcAuthErrorInfo **error,
                               xgcPasswordChangeRejectReason *reject_reason,
                               xgcUserPasswordPolicyInfo **policy) noexcept
{
	return xgcCtxChangeUserPasswordEx(nullptr, params, error, reject_reason, policy);
}

xgcErr xgcCtxChangeUserPassword(xgcContext *ctx, const char *username, const char *oldpassword,
                                const char *newpassword) noexcept
{
	xgcChangePasswordParams params = {};
	params.account_name = username;
	params.level = XGC_CHANGE_PASSWORD_LEVEL_PLAIN;
	params.old_password.plaintext = oldpassword;
	params.new_password.plaintext = newpassword;
	return xgcCtxChangeUserPasswordEx(ctx, &params, nullptr, nullptr, nullptr);
}
xgcErr xgcChangeUserPassword(const char *username, const char *oldpassword, const char *newpassword) noexcept
{
	return xgcCtxChangeUserPassword(nullptr, username, oldpassword, newpassword);
}

xgcErr xgcCtxPingDc2(xgcContext *ctx, const char *domain, xgcAuthErrorInfo **error, char **dcname) noexcept
{
	if (error != nullptr)
		*error = nullptr;
	if (dcname != nullptr)
		*dcname = nullptr;
	exchange_records r;
	r.secret = true; // an authentication area
	put_str(r.req.domain_name, 0, sizeof(r.req.domain_name), domain);
	xgcErr st = xgcRequestResponse(ctx, NSSGATE_CMD_PING_DC, &r.req, &r.resp);
	size_t len = extra_len(&r.resp);
	char *name = nullptr;
	if (dcname != nullptr && len > 0) {
		name = static_cast<char *>(xgcAllocateMemory(len, 1, nullptr));
		if (name == nullptr)
			return XGC_ERR_NO_MEMORY;
		size_t n = strnlen(extra_text(&r.resp), len - 1);
		memcpy(name, extra_text(&r.resp), n);
		name[n] = '\0';
	}
	st = judge_nt_status(&r.resp, st, error);
	if (dcname != nullptr)
		*dcname = name;
	return st;
}
xgcErr xgcPingDc2(const char *domain, xgcAuthErrorInfo **error, char **dcname) noexcept
{
	return xgcCtxPingDc2(nullptr, domain, error, dcname);
}
xgcErr xgcCtxPingDc(xgcContext *ctx, const char *domain, xgcAuthErrorInfo **error) noexcept
{
	return xgcCtxPingDc2(ctx, domain, error, nullptr);
}
xgcErr xgcPingDc(const char *domain, xgcAuthErrorInfo **error) noexcept
{
	return xgcCtxPingDc(nullptr, domain, error);
}

xgcErr xgcCtxCheckTrustCredentials(xgcContext *ctx, const char *domain, xgcAuthErrorInfo **error) noexcept
{
	return trust_call(ctx, NSSGATE_CMD_CHECK_TRUST, domain, error);
}
xgcErr xgcCheckTrustCredentials(const char *domain, xgcAuthErrorInfo **error) noexcept
{
	return xgcCtxCheckTrustCredentials(nullptr, domain, error);
}
xgcErr xgcCtxChangeTrustCredentials(xgcContext *ctx, const char *domain, xgcAuthErrorInfo **error) noexcept
{
	return trust_call(ctx, NSSGATE_CMD_CHANGE_TRUST, domain, error);
}
xgcErr xgcChangeTrustCredentials(const char *domain, xgcAuthErrorInfo **error) noexcept
{
	return xgcCtxChangeTrustCredentials(nullptr, domain, error);
}

xgcErr xgcCtxCredentialCache(xgcContext *ctx, xgcCredentialCacheParams *params, xgcCredentialCacheInfo **info,
                             xgcAuthErrorInfo **error) noexcept
{
	if (info == nullptr)
		return XGC_ERR_INVALID_PARAM;
	*info = nullptr;
	if (error != nullptr)
		*error = nullptr;
	if (params == nullptr || params->account_name == nullptr ||
	    params->level != XGC_CREDENTIAL_CACHE_LEVEL_NTLMSSP ||
	    (params->num_blobs == 0) != (params->blobs == nullptr))
		return XGC_ERR_INVALID_PARAM;
	const xgcNamedBlob *negotiate = nullptr, *challenge = nullptr;
	for (size_t i = 0; i < params->num_blobs; i++) {
		const xgcNamedBlob *b = &params->blobs[i];
		if (b->name == nullptr)
			continue;
		const xgcNamedBlob **slot = strcasecmp(b->name, "negotiate_blob") == 0   ? &negotiate
		                            : strcasecmp(b->name, "challenge_blob") == 0 ? &challenge
		                                                                         : nullptr;
		if (slot == nullptr)
			continue;
		if (*slot != nullptr || (b->blob.length > 0 && b->blob.data == nullptr))
			return XGC_ERR_INVALID_PARAM;
		*slot = b;
	}
	exchange_records r;
	r.secret = true;
	uint8_t *d = r.req.data.raw;
	xgcErr st = put_qualified_name(ctx, d, ccache::user, params->domain_name, params->account_name);
	if (st != XGC_ERR_SUCCESS)
		return st;
	put_u32(d, ccache::uid, getuid());
	uint64_t total = 0;
	if (negotiate != nullptr) {
		put_u32(d, ccache::negotiate_len, negotiate->blob.length);
		total += negotiate->blob.length;
	}
	if (challenge != nullptr) {
		put_u32(d, ccache::challenge_len, challenge->blob.length);
		total += challenge->blob.length;
	}
	if (total > block_limit)
		return XGC_ERR_INVALID_PARAM;
	uint8_t *extra = nullptr;
	if (total > 0) {
		extra = static_cast<uint8_t *>(heap_malloc(total));
		if (extra == nullptr)
			return XGC_ERR_NO_MEMORY;
		size_t at = 0;
		for (const xgcNamedBlob *b : {negotiate, challenge}) {
			if (b != nullptr && b->blob.length > 0) {
				memcpy(extra + at, b->blob.data, b->blob.length);
				at += b->blob.length;
			}
		}
	}
	r.req.extra_data.data = extra;
	r.req.extra_len = static_cast<uint32_t>(total);
	st = xgcRequestResponse(ctx, NSSGATE_CMD_CCACHE_NTLM_AUTH, &r.req, &r.resp);
	heap_free_secret(extra, total);
	r.req.extra_data.data = nullptr;
	if (st != XGC_ERR_SUCCESS)
		return st;
	uint32_t auth_len = get_u32(r.resp.data.raw, ccache::auth_len);
	if (auth_len > extra_len(&r.resp))
		return XGC_ERR_INVALID_RESPONSE;
	auto *result = static_cast<xgcCredentialCacheInfo *>(
	        xgcAllocateMemory(1, sizeof(xgcCredentialCacheInfo), credential_cache_destructor));
	if (result == nullptr)
		return XGC_ERR_NO_MEMORY;
	st = xgcAddNamedBlob(&result->num_blobs, &result->blobs, "auth_blob", 0,
	                     static_cast<uint8_t *>(r.resp.extra_data.data), auth_len);
	if (st == XGC_ERR_SUCCESS)
		st = xgcAddNamedBlob(&result->num_blobs, &result->blobs, "session_key", 0,
		                     r.resp.data.raw + ccache::session_key, 16);
	if (st == XGC_ERR_SUCCESS && r.resp.data.raw[ccache::new_spnego] != 0)
		st = xgcAddNamedBlob(&result->num_blobs, &result->blobs, "new_spnego", 0,
		                     r.resp.data.raw + ccache::new_spnego, 1);
	if (st != XGC_ERR_SUCCESS) {
		xgcFreeMemory(result);
		return st;
	}
	*info = result;
	return XGC_ERR_SUCCESS;
}
xgcErr xgcCredentialCache(xgcCredentialCacheParams *params, xgcCredentialCacheInfo **info,
                          xgcAuthErrorInfo **error) noexcept
{
	return xgcCtxCredentialCache(nullptr, params, info, error);
}

xgcErr xgcCtxCredentialSave(xgcContext *ctx, const char *user, const char *password) noexcept
{
	if (user == nullptr || password == nullptr)
		return XGC_ERR_INVALID_PARAM;
	exchange_records r;
	r.secret = true;
	put_u32(r.req.data.raw, ccache::uid, getuid());
	put_str(r.req.data.raw, ccache::user, 256, user);
	put_str(r.req.data.raw, ccache::pass, 256, password);
	return xgcRequestResponse(ctx, NSSGATE_CMD_CCACHE_SAVE, &r.req, &r.resp);
}
xgcErr xgcCredentialSave(const char *user, const char *password) noexcept
{
	return xgcCtxCredentialSave(nullptr, user, password);
}
