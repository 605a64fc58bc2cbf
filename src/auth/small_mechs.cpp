// Mechanisms without negotiation machinery: SASL EXTERNAL, local RPC as the
// system account, and the HTTP Basic and NTLM authorization values.
#include "auth/gensec_internal.h"

#include <korvi/debug.h>
#include <korvi/gen/ndr_auth.h>
#include <korvi/param.h>
#include <korvi/param_accessors.h>
#include <korvi/param_dyn.h>
#include <korvi/security.h>
#include <korvi/status.h>
#include <korvi/tsocket.h>

#include <cstring>
#include <strings.h>
#include <unistd.h>

#include "tsocket/bsd_address.h"


#undef DBGC_CLASS
#define DBGC_CLASS DBGC_AUTH
namespace korvi::auth {

namespace {
// The Unix socket layer records the peer's credentials with the address.
bool (*g_peer_uid)(const struct tsocket_address *remote, uid_t *uid) = korvi::tsocket::address_peer_uid;
} // namespace

void set_peer_uid_hook(bool (*fn)(const struct tsocket_address *remote, uid_t *uid)) noexcept
{
	g_peer_uid = fn;
}

char *ncalrpc_system_path(HPOOL_CTX *mem_ctx) noexcept
{
	return hpool_asprintf(mem_ctx, "%s/.system/as_system", dyn_NCALRPCDIR);
}

NTSTATUS local_account_user_info(HPOOL_CTX *mem, const char *sid, const char *account, const char *full_name,
                                 bool authenticated, const char *netbios_name, struct auth_user_info_dc **out) noexcept
{
	struct auth_user_info_dc *u = hpool_zero(mem, struct auth_user_info_dc);
	if (u == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	u->sids = hpool_zero_array(u, struct dom_sid, 1);
	u->info = hpool_zero(u, struct auth_user_info);
	if (u->sids == nullptr || u->info == nullptr || !dom_sid_parse(sid, &u->sids[0])) {
		hpool_free(u);
		return NT_STATUS_NO_MEMORY;
	}
	u->num_sids = 1;
	u->info->account_name = hpool_strdup(u->info, account);
	u->info->domain_name = hpool_strdup(u->info, "NT AUTHORITY");
	if (full_name != nullptr) {
		u->info->full_name = hpool_strdup(u->info, full_name);
	}
	u->info->logon_server = hpool_strdup(u->info, netbios_name != nullptr ? netbios_name : "");
	u->info->authenticated = authenticated ? 1 : 0;
	if (u->info->account_name == nullptr || u->info->domain_name == nullptr ||
	    (full_name != nullptr && u->info->full_name == nullptr) || u->info->logon_server == nullptr) {
		hpool_free(u);
		return NT_STATUS_NO_MEMORY;
	}
	*out = u;
	return NT_STATUS_OK;
}

} // namespace korvi::auth

namespace {

NTSTATUS register_ops(const struct gensec_security_ops *ops)
{
	NTSTATUS status = gensec_register(ops);
	if (!NT_STATUS_IS_OK(status)) {
		DEBUG(0, ("Failed to register '%s' gensec backend!\n", ops->name));
	}
	return status;
}

// ---- SASL EXTERNAL ----

NTSTATUS external_client_start(struct gensec_security *g)
{
	if (g->want_features & (GENSEC_FEATURE_SIGN | GENSEC_FEATURE_SEAL)) {
		return NT_STATUS_INVALID_PARAMETER;
	}
	return NT_STATUS_OK;
}

NTSTATUS external_update(struct gensec_security *, HPOOL_CTX *out_mem_ctx, struct kloop_context *, const DATA_BLOB,
                         DATA_BLOB *out)
{
	*out = data_blob_hpool(out_mem_ctx, "", 0);
	return NT_STATUS_OK;
}

bool external_have_feature(struct gensec_security *, uint32_t)
{
	return false;
}

// ---- local RPC as the system account ----

const char kRequest[] = "NCALRPC_AUTH_TOKEN";
const char kOk[] = "NCALRPC_AUTH_OK";
const char kFail[] = "NCALRPC_AUTH_FAIL";

enum {
	NCALRPC_START = 0,
	NCALRPC_MORE = 1,
	NCALRPC_DONE = 2,
	NCALRPC_ERROR = 3
};

struct gensec_ncalrpc_state {
	int step;
	struct auth_user_info_dc *user_info_dc;
};

NTSTATUS ncalrpc_start(struct gensec_security *g)
{
	struct gensec_ncalrpc_state *st = hpool_zero(g, struct gensec_ncalrpc_state);
	if (st == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	g->private_data = st;
	return NT_STATUS_OK;
}

bool token_is(const DATA_BLOB &in, const char *tok)
{
	size_t n = strlen(tok);
	return in.length == n && memcmp(in.data, tok, n) == 0;
}

NTSTATUS put_token(HPOOL_CTX *mem, DATA_BLOB *out, const char *tok)
{
	*out = data_blob_hpool(mem, tok, strlen(tok));
	return out->data != nullptr ? NT_STATUS_OK : NT_STATUS_NO_MEMORY;
}

// Only a peer bound to the reserved path and running as root or as us.
bool peer_is_system(struct gensec_security *g)
{
	const struct tsocket_address *remote = gensec_get_remote_address(g);
	if (remote == nullptr) {
		return false;
	}
	HPOOL_CTX *tmp = hpool_new(nullptr);
	if (tmp == nullptr) {
		return false;
	}
	char *path = tsocket_address_unix_path(remote, tmp);
	char *want = korvi::auth::ncalrpc_system_path(tmp);
	bool ok = path != nullptr && want != nullptr && strcmp(path, want) == 0;
	hpool_free(tmp);
	if (!ok) {
		return false;
	}
	uid_t uid;
	if (korvi::auth::g_peer_uid == nullptr || !korvi::auth::g_peer_uid(remote, &uid)) {
		return false;
	}
	return uid == 0 || uid == geteuid();
}

NTSTATUS ncalrpc_update(struct gensec_security *g, HPOOL_CTX *out_mem_ctx, struct kloop_context *, const DATA_BLOB in,
                        DATA_BLOB *out)
{
	auto *st = (struct gensec_ncalrpc_state *)g->private_data;
	*out = data_blob_null;
	if (st->step >= NCALRPC_DONE) {
		return NT_STATUS_INVALID_PARAMETER;
	}
	if (g->gensec_role == GENSEC_CLIENT) {
		if (st->step == NCALRPC_START) {
			if (!NT_STATUS_IS_OK(put_token(out_mem_ctx, out, kRequest))) {
				st->step = NCALRPC_ERROR;
				return NT_STATUS_NO_MEMORY;
			}
			st->step = NCALRPC_MORE;
			return NT_STATUS_MORE_PROCESSING_REQUIRED;
		}
		if (!token_is(in, kOk)) {
			st->step = NCALRPC_ERROR;
			return NT_STATUS_LOGON_FAILURE;
		}
		st->step = NCALRPC_DONE;
		return NT_STATUS_OK;
	}
	if (g->gensec_role == GENSEC_SERVER && st->step == NCALRPC_START) {
		if (!token_is(in, kRequest) || !peer_is_system(g)) {
			st->step = NCALRPC_ERROR;
			return NT_STATUS_IS_OK(put_token(out_mem_ctx, out, kFail)) ? NT_STATUS_LOGON_FAILURE
			                                                           : NT_STATUS_NO_MEMORY;
		}
		NTSTATUS status = korvi::auth::local_account_user_info(st, "S-1-5-18", "SYSTEM", "System", true,
		                                                       lpcfg_netbios_name(g->settings->lp_ctx),
		                                                       &st->user_info_dc);
		if (!NT_STATUS_IS_OK(status)) {
			st->step = NCALRPC_ERROR;
			(void)put_token(out_mem_ctx, out, kFail);
			return status;
		}
		if (!NT_STATUS_IS_OK(put_token(out_mem_ctx, out, kOk))) {
			st->step = NCALRPC_ERROR;
			return NT_STATUS_NO_MEMORY;
		}
		st->step = NCALRPC_DONE;
		return NT_STATUS_OK;
	}
	st->step = NCALRPC_ERROR;
	return NT_STATUS_INTERNAL_ERROR;
}

NTSTATUS ncalrpc_session_info(struct gensec_security *g, HPOOL_CTX *mem_ctx, struct auth_session_info **info)
{
	auto *st = (struct gensec_ncalrpc_state *)g->private_data;
	if (g->gensec_role != GENSEC_SERVER || st->step != NCALRPC_DONE) {
		return NT_STATUS_INVALID_PARAMETER;
	}
	struct auth4_context *actx = g->auth_context;
	if (actx == nullptr) {
		DEBUG(0, ("Cannot generate a session_info without the auth_context\n"));
		return NT_STATUS_INTERNAL_ERROR;
	}
	if (actx->session_info_fn == nullptr) {
		DEBUG(0, ("Cannot generate a session_info without the generate_session_info hook\n"));
		return NT_STATUS_INTERNAL_ERROR;
	}
	uint32_t flags = 0x4;
	if (g->want_features & GENSEC_FEATURE_UNIX_TOKEN) {
		flags |= 0x8;
	}
	return actx->session_info_fn(actx, mem_ctx, st->user_info_dc, st->user_info_dc->info->account_name, flags,
	                             info);
}

bool ncalrpc_have_feature(struct gensec_security *, uint32_t feature)
{
	return (feature & GENSEC_FEATURE_DCE_STYLE) != 0;
}

// ---- HTTP Basic ----

struct gensec_http_basic_state {
	int step;
};

NTSTATUS basic_start(struct gensec_security *g)
{
	auto *st = hpool_zero(g, struct gensec_http_basic_state);
	if (st == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	g->private_data = st;
	return NT_STATUS_OK;
}

NTSTATUS basic_update(struct gensec_security *g, HPOOL_CTX *out_mem_ctx, struct kloop_context *, const DATA_BLOB,
                      DATA_BLOB *out)
{
	auto *st = (struct gensec_http_basic_state *)g->private_data;
	*out = data_blob_null;
	if (g->gensec_role == GENSEC_SERVER) {
		st->step = 2;
		return NT_STATUS_NOT_IMPLEMENTED;
	}
	if (g->gensec_role != GENSEC_CLIENT || st->step != 0) {
		st->step = 2;
		return NT_STATUS_INTERNAL_ERROR;
	}
	struct cli_credentials *c = g->credentials;
	const char *dom = c != nullptr ? cli_credentials_get_domain(c) : nullptr;
	const char *user = c != nullptr ? cli_credentials_get_username(c) : nullptr;
	const char *pw = c != nullptr ? cli_credentials_get_password(c) : nullptr;
	char *plain = hpool_asprintf(out_mem_ctx, "%s\\%s:%s", dom ? dom : "", user ? user : "", pw ? pw : "");
	if (plain == nullptr) {
		st->step = 2;
		return NT_STATUS_NO_MEMORY;
	}
	size_t plain_len = strlen(plain);
	char *b64 = base64_encode_data_blob(out_mem_ctx, data_blob_const(plain, plain_len));
	explicit_bzero(plain, plain_len);
	hpool_free(plain);
	char *header = b64 != nullptr ? hpool_asprintf(out_mem_ctx, "Basic %s", b64) : nullptr;
	if (b64 != nullptr) {
		explicit_bzero(b64, strlen(b64));
		hpool_free(b64);
	}
	if (header == nullptr) {
		st->step = 2;
		return NT_STATUS_NO_MEMORY;
	}
	out->data = (uint8_t *)header;
	out->length = strlen(header);
	st->step = 1;
	return NT_STATUS_OK;
}

// ---- HTTP NTLM ----

struct gensec_http_ntlm_state {
	// unwatched: a mechanism state under the security context it names, not a request
	struct gensec_security *sub;
};

NTSTATUS http_ntlm_start(struct gensec_security *g)
{
	auto *st = hpool_zero(g, struct gensec_http_ntlm_state);
	if (st == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	g->private_data = st;
	NTSTATUS status = gensec_subcontext_start(st, g, &st->sub);
	if (!NT_STATUS_IS_OK(status)) {
		return status;
	}
	return gensec_start_mech_by_oid(st->sub, GENSEC_OID_NTLMSSP);
}

NTSTATUS http_ntlm_update(struct gensec_security *g, HPOOL_CTX *out_mem_ctx, struct kloop_context *ev,
                          const DATA_BLOB in, DATA_BLOB *out)
{
	auto *st = (struct gensec_http_ntlm_state *)g->private_data;
	*out = data_blob_null;
	DATA_BLOB inner_in = data_blob_null;
	HPOOL_CTX *tmp = hpool_new(out_mem_ctx);
	if (tmp == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	if (in.length != 0) {
		// A header value: NUL-terminated text, "NTLM " and Base64.
		char *text = hpool_strndup(tmp, (const char *)in.data, in.length);
		if (text == nullptr) {
			hpool_free(tmp);
			return NT_STATUS_NO_MEMORY;
		}
		if (strlen(text) < 5 || strncasecmp(text, "NTLM ", 5) != 0) {
			hpool_free(tmp);
			return NT_STATUS_INVALID_PARAMETER;
		}
		inner_in = base64_decode_data_blob_hpool(tmp, text + 5);
	}
	DATA_BLOB inner_out = data_blob_null;
	NTSTATUS status = gensec_update_ev(st->sub, tmp, ev, inner_in, &inner_out);
	if (!NT_STATUS_IS_OK(status) && !NT_STATUS_EQUAL(status, NT_STATUS_MORE_PROCESSING_REQUIRED)) {
		hpool_free(tmp);
		return status;
	}
	char *b64 = base64_encode_data_blob(tmp, inner_out);
	char *header = b64 != nullptr ? hpool_asprintf(out_mem_ctx, "NTLM %s", b64) : nullptr;
	hpool_free(tmp);
	if (header == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	out->data = (uint8_t *)header;
	out->length = strlen(header);
	return status;
}

struct gensec_security_ops make(const char *name, const char *sasl, uint8_t auth_type)
{
	struct gensec_security_ops o = {};
	o.name = name;
	o.sasl_name = sasl;
	o.auth_type = auth_type;
	o.enabled = true;
	o.kerberos = false;
	o.priority = 0;
	return o;
}

struct gensec_security_ops external_ops()
{
	struct gensec_security_ops o = make("sasl-EXTERNAL", "EXTERNAL", 0);
	o.client_start = external_client_start;
	o.update = external_update;
	o.have_feature = external_have_feature;
	return o;
}

struct gensec_security_ops ncalrpc_ops()
{
	struct gensec_security_ops o = make("naclrpc_as_system", nullptr, korvi::auth::kAuthTypeNcalrpcAsSystem);
	o.client_start = ncalrpc_start;
	o.server_start = ncalrpc_start;
	o.update = ncalrpc_update;
	o.session_info = ncalrpc_session_info;
	o.have_feature = ncalrpc_have_feature;
	return o;
}

struct gensec_security_ops basic_ops()
{
	struct gensec_security_ops o = make("http_basic", nullptr, 0);
	o.client_start = basic_start;
	o.update = basic_update;
	// Basic sends the password in clear and this library has no TLS
	// underneath: only "gensec:http_basic = yes" turns it on.
	o.enabled = false;
	return o;
}

struct gensec_security_ops http_ntlm_ops()
{
	struct gensec_security_ops o = make("http_ntlm", nullptr, 0);
	o.client_start = http_ntlm_start;
	o.update = http_ntlm_update;
	return o;
}

const struct gensec_security_ops kExternal = external_ops();
const struct gensec_security_ops kNcalrpc = ncalrpc_ops();
const struct gensec_security_ops kBasic = basic_ops();
const struct gensec_security_ops kHttpNtlm = http_ntlm_ops();

} // namespace

namespace korvi::auth {

NTSTATUS gensec_ncalrpc_as_system_init() noexcept
{
	return register_ops(&kNcalrpc);
}

NTSTATUS gensec_external_init() noexcept
{
	return register_ops(&kExternal);
}

NTSTATUS gensec_http_basic_init() noexcept
{
	return register_ops(&kBasic);
}

NTSTATUS gensec_http_ntlm_init() noexcept
{
	return register_ops(&kHttpNtlm);
}

} // namespace korvi::auth
