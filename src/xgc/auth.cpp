// Authentication, logon and logoff, and the records built from the
// daemon's authentication area: user information, error information and
// password policy. Records carrying passwords, responses, PAC bytes or
// session keys are wiped on every path out.
#include <strings.h>

#include <cstdio>
#include <cstring>

#include "xgc/internal.h"

using namespace korvi::xgc;

namespace {

constexpr uint32_t flags_info = 0x0000000E; // user information and both session keys
constexpr uint32_t flag_nt_in_extra = 0x00010000;
constexpr uint32_t flags_pac = 0x00000042;

namespace authreq {
constexpr size_t user = 0, pass = 256, require_membership = 512, krb5_cc_type = 1536, uid = 1792;
} // namespace authreq
namespace crap {
constexpr size_t challenge = 0, logon_parameters = 8, user = 12, domain = 268, lm_resp = 524, lm_len = 780,
                 nt_resp = 784, nt_len = 1040, workstation = 1044, field = 256;
} // namespace crap
namespace logoff {
constexpr size_t user = 0, krb5ccname = 256, uid = 512;
} // namespace logoff

void user_info_destructor(void *ptr) noexcept
{
	auto *i = static_cast<xgcAuthUserInfo *>(ptr);
	char *texts[] = {i->account_name, i->user_principal, i->full_name,    i->domain_name,    i->dns_domain_name,
	                 i->logon_server, i->logon_script,   i->profile_path, i->home_directory, i->home_drive};
	for (char *t : texts)
		heap_free(t);
	heap_free(i->sids);
	wipe(i->user_session_key, sizeof(i->user_session_key));
	wipe(i->lm_session_key, sizeof(i->lm_session_key));
}

void error_info_destructor(void *ptr) noexcept
{
	auto *e = static_cast<xgcAuthErrorInfo *>(ptr);
	heap_free(e->nt_string);
	heap_free(e->display_string);
}

void logon_info_destructor(void *ptr) noexcept
{
	auto *l = static_cast<xgcLogonUserInfo *>(ptr);
	xgcFreeMemory(l->info);
	xgcFreeMemory(l->blobs);
}

bool append_rid(const xgcDomainSid &dom, uint32_t rid, uint32_t attrs, xgcSidWithAttr *out) noexcept
{
	if (dom.num_auths >= XGC_MAXSUBAUTHS)
		return false;
	out->sid = dom;
	out->sid.sub_auths[out->sid.num_auths++] = rid;
	out->attributes = attrs;
	return true;
}

xgcErr build_user_info(const struct nssgated_response *resp, xgcAuthUserInfo **out) noexcept
{
	const uint8_t *a = resp->data.raw;
	auto *i = static_cast<xgcAuthUserInfo *>(xgcAllocateMemory(1, sizeof(xgcAuthUserInfo), user_info_destructor));
	if (i == nullptr)
		return XGC_ERR_NO_MEMORY;
	struct {
		size_t off;
		char **dst;
	} texts[] = {{auth::user_name, &i->account_name},    {auth::full_name, &i->full_name},
	             {auth::logon_dom, &i->domain_name},     {auth::logon_srv, &i->logon_server},
	             {auth::logon_script, &i->logon_script}, {auth::profile_path, &i->profile_path},
	             {auth::home_dir, &i->home_directory},   {auth::dir_drive, &i->home_drive}};
	xgcErr st = XGC_ERR_SUCCESS;
	for (auto &t : texts)
		if (st == XGC_ERR_SUCCESS)
			st = heap_copy_field(a, t.off, 256, t.dst);
	i->user_flags = get_u32(a, auth::user_flags);
	i->acct_flags = get_u32(a, auth::acct_flags);
	memcpy(i->user_session_key, a + auth::user_session_key, 16);
	memcpy(i->lm_session_key, a + auth::lm_session_key, 8);
	i->logon_count = korvi::low_bits<uint16_t>(get_u32(a, auth::logon_count));
	i->bad_password_count = korvi::low_bits<uint16_t>(get_u32(a, auth::bad_pw_count));
	i->logon_time = get_u64(a, auth::logon_time);
	i->logoff_time = get_u64(a, auth::logoff_time);
	i->kickoff_time = get_u64(a, auth::kickoff_time);
	i->pass_last_set_time = get_u64(a, auth::pass_last_set);
	i->pass_can_change_time = get_u64(a, auth::pass_can_change);
	i->pass_must_change_time = get_u64(a, auth::pass_must_change);

	uint64_t groups = get_u32(a, auth::num_groups), others = get_u32(a, auth::num_other_sids);
	size_t len = extra_len(resp);
	// The shortest group line is "0x0:0x0\n", the shortest other-SID line
	// "S-1-0:0x0\n": counts the data cannot hold allocate nothing.
	if (st == XGC_ERR_SUCCESS && groups * 8 + others * 10 > len)
		st = XGC_ERR_INVALID_RESPONSE;
	if (st == XGC_ERR_SUCCESS) {
		i->sids = static_cast<xgcSidWithAttr *>(heap_calloc(2 + groups + others, sizeof(xgcSidWithAttr)));
		if (i->sids == nullptr)
			st = XGC_ERR_NO_MEMORY;
	}
	xgcDomainSid dom = {};
	if (st == XGC_ERR_SUCCESS) {
		const char *text = get_str(a, auth::dom_sid, 256);
		st = text != nullptr ? xgcStringToSid(text, &dom) : XGC_ERR_INVALID_RESPONSE;
	}
	if (st == XGC_ERR_SUCCESS && (!append_rid(dom, get_u32(a, auth::user_rid), 0, &i->sids[0]) ||
	                              !append_rid(dom, get_u32(a, auth::group_rid), 0, &i->sids[1])))
		st = XGC_ERR_INVALID_SID;
	if (st == XGC_ERR_SUCCESS && len == 0)
		st = XGC_ERR_INVALID_RESPONSE;
	size_t filled = 2;
	if (st == XGC_ERR_SUCCESS) {
		cursor c(extra_text(resp), len);
		for (uint64_t g = 0; g < groups && st == XGC_ERR_SUCCESS; g++) {
			char *line = c.take('\n');
			unsigned rid = 0, attrs = 0;
			if (line == nullptr || sscanf(line, "0x%08X:0x%08X", &rid, &attrs) != 2)
				st = XGC_ERR_INVALID_RESPONSE;
			else if (!append_rid(dom, rid, attrs, &i->sids[filled++]))
				st = XGC_ERR_INVALID_SID;
		}
		for (uint64_t o = 0; o < others && st == XGC_ERR_SUCCESS; o++) {
			char *line = c.take('\n');
			char *colon = line != nullptr ? strchr(line, ':') : nullptr;
			unsigned attrs = 0;
			if (colon == nullptr) {
				st = XGC_ERR_INVALID_RESPONSE;
				break;
			}
			*colon = '\0';
			if (sscanf(colon + 1, "0x%08X", &attrs) != 1) {
				st = XGC_ERR_INVALID_RESPONSE;
				break;
			}
			st = xgcStringToSid(line, &i->sids[filled].sid);
			if (st == XGC_ERR_SUCCESS)
				i->sids[filled++].attributes = attrs;
		}
	}
	if (st != XGC_ERR_SUCCESS) {
		xgcFreeMemory(i);
		return st;
	}
	if (!korvi::narrow_to(filled, &i->num_sids)) {
		xgcFreeMemory(i);
		return XGC_ERR_INVALID_RESPONSE;
	}
	*out = i;
	return XGC_ERR_SUCCESS;
}

// A named blob's bytes as text: up to its length or a zero byte, whichever
// comes first, cut to the field.
void put_blob_text(uint8_t *area, size_t off, size_t size, const xgcNamedBlob &b) noexcept
{
	size_t n = strnlen(reinterpret_cast<const char *>(b.blob.data),
	                   b.blob.length < size - 1 ? b.blob.length : size - 1);
	memcpy(area + off, b.blob.data, n);
	area[off + n] = '\0';
}

bool blob_params_ok(size_t num_blobs, const xgcNamedBlob *blobs) noexcept
{
	return (num_blobs == 0) == (blobs == nullptr);
}

} // namespace

namespace korvi::xgc {

xgcErr build_error_info(const struct nssgated_response *resp, xgcAuthErrorInfo **out) noexcept
{
	auto *e =
	        static_cast<xgcAuthErrorInfo *>(xgcAllocateMemory(1, sizeof(xgcAuthErrorInfo), error_info_destructor));
	if (e == nullptr)
		return XGC_ERR_NO_MEMORY;
	e->nt_status = get_u32(resp->data.raw, auth::nt_status);
	e->pam_error = static_cast<int32_t>(get_u32(resp->data.raw, auth::pam_error));
	xgcErr st = heap_copy_field(resp->data.raw, auth::nt_string, 256, &e->nt_string);
	if (st == XGC_ERR_SUCCESS)
		st = heap_copy_field(resp->data.raw, auth::error_string, 256, &e->display_string);
	if (st != XGC_ERR_SUCCESS) {
		xgcFreeMemory(e);
		return st;
	}
	*out = e;
	return XGC_ERR_SUCCESS;
}

xgcErr judge_nt_status(const struct nssgated_response *resp, xgcErr request_status, xgcAuthErrorInfo **error) noexcept
{
	if (get_u32(resp->data.raw, auth::nt_status) == 0)
		return request_status;
	if (error != nullptr) {
		xgcErr st = build_error_info(resp, error);
		if (st != XGC_ERR_SUCCESS)
			return st;
	}
	return XGC_ERR_AUTH_ERROR;
}

xgcErr build_policy_info(const struct nssgated_response *resp, xgcUserPasswordPolicyInfo **out) noexcept
{
	auto *p = static_cast<xgcUserPasswordPolicyInfo *>(
	        xgcAllocateMemory(1, sizeof(xgcUserPasswordPolicyInfo), nullptr));
	if (p == nullptr)
		return XGC_ERR_NO_MEMORY;
	const uint8_t *a = resp->data.raw;
	p->min_length_password = get_u32(a, auth::policy_min_length);
	p->password_history = get_u32(a, auth::policy_history);
	p->password_properties = get_u32(a, auth::policy_properties);
	p->expire = get_u64(a, auth::policy_expire);
	p->min_passwordage = get_u64(a, auth::policy_min_age);
	*out = p;
	return XGC_ERR_SUCCESS;
}

xgcErr put_qualified_name(xgcContext *ctx, void *area, size_t off, const char *domain, const char *account) noexcept
{
	char *field = reinterpret_cast<char *>(static_cast<uint8_t *>(area) + off);
	if (domain == nullptr || domain[0] == '\0') {
		put_str(area, off, 256, account);
		return XGC_ERR_SUCCESS;
	}
	exchange_records info;
	xgcErr st = xgcRequestResponse(ctx, NSSGATE_CMD_INFO, nullptr, &info.resp);
	if (st != XGC_ERR_SUCCESS)
		return st;
	snprintf(field, 256, "%s%c%s", domain, static_cast<char>(info.resp.data.raw[0]), account);
	return XGC_ERR_SUCCESS;
}

} // namespace korvi::xgc

xgcErr xgcCtxAuthenticateUserEx(xgcContext *ctx, const xgcAuthUserParams *params, xgcAuthUserInfo **info,
                                xgcAuthErrorInfo **error) noexcept
{
	if (error != nullptr)
		*error = nullptr;
	if (params == nullptr || (params->account_name == nullptr && params->level != XGC_AUTH_USER_LEVEL_PAC))
		return XGC_ERR_INVALID_PARAM;
	exchange_records r;
	r.secret = true;
	uint8_t *d = r.req.data.raw;
	int cmd;
	uint8_t *extra = nullptr;
	size_t extra_size = 0;
	switch (params->level) {
	case XGC_AUTH_USER_LEVEL_PLAIN: {
		cmd = NSSGATE_CMD_AUTH;
		r.req.flags = flags_info;
		if (params->password.plaintext == nullptr)
			return XGC_ERR_INVALID_PARAM;
		xgcErr st = put_qualified_name(ctx, d, authreq::user, params->domain_name, params->account_name);
		if (st != XGC_ERR_SUCCESS)
			return st;
		put_str(d, authreq::pass, 256, params->password.plaintext);
		break;
	}
	case XGC_AUTH_USER_LEVEL_HASH:
		return XGC_ERR_NOT_IMPLEMENTED;
	case XGC_AUTH_USER_LEVEL_RESPONSE: {
		const auto &resp = params->password.response;
		cmd = NSSGATE_CMD_AUTH_RESPONSE;
		r.req.flags = flags_info;
		if ((resp.lm_length != 0) != (resp.lm_data != nullptr) ||
		    (resp.nt_length != 0) != (resp.nt_data != nullptr))
			return XGC_ERR_INVALID_PARAM;
		put_str(d, crap::user, 256, params->account_name);
		put_str(d, crap::domain, 256, params->domain_name);
		put_str(d, crap::workstation, 256, params->workstation_name);
		put_u32(d, crap::logon_parameters, params->parameter_control);
		memcpy(d + crap::challenge, resp.challenge, 8);
		uint32_t lm_len = resp.lm_length < crap::field ? resp.lm_length : crap::field;
		put_u32(d, crap::lm_len, lm_len);
		if (resp.lm_data != nullptr)
			memcpy(d + crap::lm_resp, resp.lm_data, lm_len);
		put_u32(d, crap::nt_len, resp.nt_length);
		if (resp.nt_length > crap::field) {
			r.req.flags |= flag_nt_in_extra;
			extra = static_cast<uint8_t *>(heap_malloc(resp.nt_length));
			if (extra == nullptr)
				return XGC_ERR_NO_MEMORY;
			memcpy(extra, resp.nt_data, resp.nt_length);
			extra_size = resp.nt_length;
		} else if (resp.nt_data != nullptr) {
			memcpy(d + crap::nt_resp, resp.nt_data, resp.nt_length);
		}
		break;
	}
	case XGC_AUTH_USER_LEVEL_PAC: {
		const auto &pac = params->password.pac;
		cmd = NSSGATE_CMD_AUTH_RESPONSE;
		r.req.flags = flags_pac;
		if (pac.length > korvi::xgc::block_limit || (pac.length > 0 && pac.data == nullptr))
			return XGC_ERR_INVALID_PARAM;
		if (pac.length > 0) {
			extra = static_cast<uint8_t *>(heap_malloc(pac.length));
			if (extra == nullptr)
				return XGC_ERR_NO_MEMORY;
			memcpy(extra, pac.data, pac.length);
			extra_size = pac.length;
		}
		break;
	}
	default:
		return XGC_ERR_INVALID_PARAM;
	}
	r.req.flags |= params->flags;
	r.req.extra_data.data = extra;
	// 0, a 32-bit NT response length, or a PAC length held to block_limit
	KORVI_BOUND(extra_size <= UINT32_MAX);
	r.req.extra_len = static_cast<uint32_t>(extra_size);
	xgcErr st = cmd == NSSGATE_CMD_AUTH_RESPONSE ? xgcRequestResponsePriv(ctx, cmd, &r.req, &r.resp)
	                                             : xgcRequestResponse(ctx, cmd, &r.req, &r.resp);
	heap_free_secret(extra, extra_size);
	r.req.extra_data.data = nullptr;
	st = judge_nt_status(&r.resp, st, error);
	if (st != XGC_ERR_SUCCESS)
		return st;
	if (info != nullptr)
		return build_user_info(&r.resp, info);
	return XGC_ERR_SUCCESS;
}
xgcErr xgcAuthenticateUserEx(const xgcAuthUserParams *params, xgcAuthUserInfo **info, xgcAuthErrorInfo **error) noexcept
{
	return xgcCtxAuthenticateUserEx(nullptr, params, info, error);
}

xgcErr xgcCtxAuthenticateUser(xgcContext *ctx, const char *username, const char *password) noexcept
{
	xgcAuthUserParams params = {};
	params.account_name = username;
	params.level = XGC_AUTH_USER_LEVEL_PLAIN;
	params.password.plaintext = password;
	return xgcCtxAuthenticateUserEx(ctx, &params, nullptr, nullptr);
}
xgcErr xgcAuthenticateUser(const char *username, const char *password) noexcept
{
	return xgcCtxAuthenticateUser(nullptr, username, password);
}

xgcErr xgcCtxLogonUser(xgcContext *ctx, const xgcLogonUserParams *params, xgcLogonUserInfo **info,
                       xgcAuthErrorInfo **error, xgcUserPasswordPolicyInfo **policy) noexcept
{
	if (info != nullptr)
		*info = nullptr;
	if (error != nullptr)
		*error = nullptr;
	if (policy != nullptr)
		*policy = nullptr;
	if (params == nullptr || params->username == nullptr || !blob_params_ok(params->num_blobs, params->blobs) ||
	    params->password == nullptr)
		return XGC_ERR_INVALID_PARAM;
	exchange_records r;
	r.secret = true;
	uint8_t *d = r.req.data.raw;
	r.req.flags = flags_info;
	put_str(d, authreq::user, 256, params->username);
	put_str(d, authreq::pass, 256, params->password);
	for (size_t i = 0; i < params->num_blobs; i++) {
		const xgcNamedBlob &b = params->blobs[i];
		if (b.name == nullptr || b.blob.data == nullptr)
			continue;
		size_t n4 = b.blob.length < 4 ? b.blob.length : 4;
		if (strcasecmp(b.name, "krb5_cc_type") == 0) {
			put_blob_text(d, authreq::krb5_cc_type, 256, b);
		} else if (strcasecmp(b.name, "user_uid") == 0) {
			memcpy(d + authreq::uid, b.blob.data, n4);
		} else if (strcasecmp(b.name, "flags") == 0) {
			uint32_t v = 0;
			memcpy(&v, b.blob.data, n4);
			r.req.flags |= v;
		} else if (strcasecmp(b.name, "membership_of") == 0 && b.blob.length > 0 && b.blob.data[0] != 0) {
			put_blob_text(d, authreq::require_membership, 1024, b);
		}
	}
	xgcErr st = xgcRequestResponse(ctx, NSSGATE_CMD_AUTH, &r.req, &r.resp);
	st = judge_nt_status(&r.resp, st, error);
	if (st != XGC_ERR_SUCCESS)
		return st;
	xgcLogonUserInfo *result = nullptr;
	if (info != nullptr) {
		result = static_cast<xgcLogonUserInfo *>(
		        xgcAllocateMemory(1, sizeof(xgcLogonUserInfo), logon_info_destructor));
		if (result == nullptr)
			return XGC_ERR_NO_MEMORY;
		st = build_user_info(&r.resp, &result->info);
		const size_t blob_fields[][2] = {{auth::krb5ccname, 0}, {auth::unix_username, 1}};
		const char *names[] = {"krb5ccname", "unix_username"};
		for (const auto &f : blob_fields) {
			if (st != XGC_ERR_SUCCESS)
				break;
			const char *text = get_str(r.resp.data.raw, f[0], 256);
			if (text == nullptr)
				st = XGC_ERR_INVALID_RESPONSE;
			else if (text[0] != '\0')
				st = xgcAddNamedBlob(&result->num_blobs, &result->blobs, names[f[1]], 0,
				                     reinterpret_cast<uint8_t *>(const_cast<char *>(text)),
				                     strlen(text) + 1);
		}
		if (st != XGC_ERR_SUCCESS) {
			xgcFreeMemory(result);
			return st;
		}
	}
	if (policy != nullptr) {
		st = build_policy_info(&r.resp, policy);
		if (st != XGC_ERR_SUCCESS) {
			xgcFreeMemory(result);
			return st;
		}
	}
	if (info != nullptr)
		*info = result;
	return XGC_ERR_SUCCESS;
}
xgcErr xgcLogonUser(const xgcLogonUserParams *params, xgcLogonUserInfo **info, xgcAuthErrorInfo **error,
                    xgcUserPasswordPolicyInfo **policy) noexcept
{
	return xgcCtxLogonUser(nullptr, params, info, error, policy);
}

xgcErr xgcCtxLogoffUserEx(xgcContext *ctx, const xgcLogoffUserParams *params, xgcAuthErrorInfo **error) noexcept
{
	if (error != nullptr)
		*error = nullptr;
	if (params == nullptr || params->username == nullptr || !blob_params_ok(params->num_blobs, params->blobs))
		return XGC_ERR_INVALID_PARAM;
	exchange_records r;
	r.secret = true; // an authentication area
	uint8_t *d = r.req.data.raw;
	put_str(d, logoff::user, 256, params->username);
	for (size_t i = 0; i < params->num_blobs; i++) {
		const xgcNamedBlob &b = params->blobs[i];
		if (b.name == nullptr || b.blob.data == nullptr)
			continue;
		size_t n4 = b.blob.length < 4 ? b.blob.length : 4;
		if (strcasecmp(b.name, "ccfilename") == 0)
			put_blob_text(d, logoff::krb5ccname, 256, b);
		else if (strcasecmp(b.name, "user_uid") == 0)
			memcpy(d + logoff::uid, b.blob.data, n4);
		else if (strcasecmp(b.name, "flags") == 0)
			memcpy(&r.req.flags, b.blob.data, n4);
	}
	xgcErr st = xgcRequestResponse(ctx, NSSGATE_CMD_LOGOFF, &r.req, &r.resp);
	return judge_nt_status(&r.resp, st, error);
}
xgcErr xgcLogoffUserEx(const xgcLogoffUserParams *params, xgcAuthErrorInfo **error) noexcept
{
	return xgcCtxLogoffUserEx(nullptr, params, error);
}

xgcErr xgcCtxLogoffUser(xgcContext *ctx, const char *name, uid_t uid, const char *ccfilename) noexcept
{
	if (name == nullptr)
		return XGC_ERR_INVALID_PARAM;
	exchange_records r;
	put_str(r.req.data.raw, logoff::user, 256, name);
	put_u32(r.req.data.raw, logoff::uid, uid);
	put_str(r.req.data.raw, logoff::krb5ccname, 256, ccfilename);
	return xgcRequestResponse(ctx, NSSGATE_CMD_LOGOFF, &r.req, &r.resp);
}
xgcErr xgcLogoffUser(const char *name, uid_t uid, const char *ccfilename) noexcept
{
	return xgcCtxLogoffUser(nullptr, name, uid, ccfilename);
}
