// The shared credential record of a client secure channel: contexts built
// from the configuration or from explicit flags, the locked read, the
// store and delete that end a lock, and the unlocked read-only copy.
#include <korvi/netlogon_creds_cli.h>

#include <korvi/charset.h>
#include <korvi/debug.h>
#include <korvi/kloop.h>
#include <korvi/kvf_util.h>
#include <korvi/ndr.h>
#include <korvi/netlogon_creds.h>
#include <korvi/param.h>
#include <korvi/param_accessors.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>

#include "ndr/typed_fn.h"
#include "auth/netlogon/netlogon_creds_cli_internal.h"
#include "security/security_internal.h"
#include "kloop/posted.h"

using korvi::kloop::nterror_posted;

namespace {

constexpr int security_mode_ads = 5;
constexpr uint8_t auth_level_integrity = 5;
constexpr uint8_t auth_level_privacy = 6;
constexpr uint32_t base_proposed_flags =
        0x000FFFFF | NETLOGON_NEG_SUPPORTS_AES | NETLOGON_NEG_AUTHENTICATED_RPC_LSASS | NETLOGON_NEG_AUTHENTICATED_RPC;

struct db_context *global_db = nullptr;

// The session key must not outlive the state in freed memory.
int creds_destructor(struct netlogon_creds_CredentialState *creds)
{
	burn(creds->session_key, sizeof(creds->session_key));
	burn(&creds->seed, sizeof(creds->seed));
	return 0;
}

// From a destructor, which has no one to tell: the failure is logged, and
// the entry stays until this process ends, when the others find its holder
// gone.
void drop_glock(struct netlogon_creds_cli_context *context)
{
	NTSTATUS status = g_lock_unlock(context->db.g_ctx, context->db.key_name);
	if (!NT_STATUS_IS_OK(status))
		DEBUG(1, ("drop_glock: could not drop the lock of %s: %s\n", context->db.key_name, nt_errstr(status)));
}

int locked_state_destructor(struct netlogon_creds_cli_locked_state *state)
{
	struct netlogon_creds_cli_context *context = state->context;
	if (context == nullptr) {
		return 0;
	}
	if (context->db.locked_state == state) {
		context->db.locked_state = nullptr;
	}
	if (state->is_glocked) {
		drop_glock(context);
	}
	return 0;
}

// A context freed while its lock is still held releases the lock itself:
// the token must not reach back into freed memory later.
int context_destructor(struct netlogon_creds_cli_context *context)
{
	struct netlogon_creds_cli_locked_state *state = context->db.locked_state;
	if (state != nullptr) {
		if (state->is_glocked) {
			drop_glock(context);
		}
		state->is_glocked = false;
		state->context = nullptr;
		context->db.locked_state = nullptr;
	}
	return 0;
}

NTSTATUS context_internal(const char *client_computer, const char *client_account, enum netr_SchannelType type,
                          uint32_t proposed_flags, uint32_t required_flags, uint8_t auth_level,
                          const char *server_computer, const char *server_netbios_domain, HPOOL_CTX *mem_ctx,
                          struct netlogon_creds_cli_context **_context)
{
	auto *context = hpool_zero(mem_ctx, struct netlogon_creds_cli_context);
	if (context == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	context->client.computer = hpool_strdup(context, client_computer);
	context->client.account = hpool_strdup(context, client_account);
	context->client.proposed_flags = proposed_flags;
	context->client.required_flags = required_flags;
	context->client.type = type;
	context->client.auth_level = auth_level;
	context->server.computer = hpool_strdup(context, server_computer);
	context->server.netbios_domain = hpool_strdup(context, server_netbios_domain);
	// A NetBIOS name and a DNS name whose first label is that name share
	// one record.
	const char *dot = strchr(server_computer, '.');
	size_t nb_len = dot != nullptr ? (size_t)(dot - server_computer) : strlen(server_computer);
	char *server_netbios_name = hpool_strndup(context, server_computer, nb_len);
	char *key = nullptr;
	if (context->client.computer != nullptr && context->client.account != nullptr &&
	    context->server.computer != nullptr && context->server.netbios_domain != nullptr &&
	    server_netbios_name != nullptr) {
		char *text = hpool_asprintf(context, "CLI[%s/%s]/SRV[%s/%s]", client_computer, client_account,
		                            server_netbios_name, server_netbios_domain);
		if (text != nullptr) {
			key = hpool_strdup_upper(context, text);
			hpool_free(text);
		}
	}
	hpool_free(server_netbios_name);
	if (key == nullptr) {
		hpool_free(context);
		return NT_STATUS_NO_MEMORY;
	}
	context->db.key_name = key;
	context->db.key_data = string_term_kvf_data(key);
	hpool_set_destructor(context, context_destructor);
	*_context = context;
	return NT_STATUS_OK;
}

// "client schannel:DOMAIN" takes the same words and numbers as the global
// setting; a value it cannot read leaves the global one in force.
int domain_client_schannel(struct loadparm_context *lp_ctx, const char *domain, int global)
{
	const char *text = lpcfg_parm_string(lp_ctx, nullptr, "client schannel", domain);
	if (text == nullptr) {
		return global;
	}
	char *end = nullptr;
	errno = 0;
	long n = strtol(text, &end, 10);
	if (end != text && *end == '\0' && errno == 0) {
		return n != 0 ? 1 : 0;
	}
	int v = global;
	if (!lp_set_enum_parm(lpcfg_parm_struct(lp_ctx, "client schannel"), text, &v)) {
		DEBUG(1, ("domain_client_schannel: unreadable 'client schannel:%s', the global setting stays\n", domain));
		return global;
	}
	return v;
}

struct fetch_state {
	HPOOL_CTX *mem_ctx;
	struct netlogon_creds_CredentialState *creds;
	uint32_t required_flags;
	NTSTATUS status;
};

void fetch_parser(KVF_DATA, KVF_DATA value, void *private_data)
{
	auto *state = static_cast<struct fetch_state *>(private_data);
	auto *creds = hpool_zero(state->mem_ctx, struct netlogon_creds_CredentialState);
	if (creds == nullptr) {
		state->status = NT_STATUS_NO_MEMORY;
		return;
	}
	hpool_set_destructor(creds, creds_destructor);
	DATA_BLOB blob = {value.dptr, value.dsize};
	enum ndr_err_code ndr_err =
	        ndr_pull_struct_blob(&blob, creds, creds, korvi::ndr::pull_fn<ndr_pull_netlogon_creds_CredentialState>);
	if (!NDR_ERR_CODE_IS_SUCCESS(ndr_err)) {
		hpool_free(creds);
		state->status = ndr_map_error2ntstatus(ndr_err);
		return;
	}
	if ((creds->negotiate_flags & state->required_flags) != state->required_flags) {
		hpool_free(creds);
		state->status = NT_STATUS_DOWNGRADE_DETECTED;
		return;
	}
	state->creds = creds;
	state->status = NT_STATUS_OK;
}

NTSTATUS fetch_internal(struct netlogon_creds_cli_context *context, HPOOL_CTX *mem_ctx,
                        struct netlogon_creds_CredentialState **_creds)
{
	struct fetch_state state = {mem_ctx, nullptr, context->client.required_flags, NT_STATUS_INTERNAL_ERROR};
	NTSTATUS status = dbwrap_parse_record(context->db.ctx, context->db.key_data, fetch_parser, &state);
	if (!NT_STATUS_IS_OK(status)) {
		hpool_free(state.creds);
		return status;
	}
	if (!NT_STATUS_IS_OK(state.status)) {
		return state.status;
	}
	uint32_t flags = state.creds->negotiate_flags;
	if (flags != context->server.cached_flags) {
		context->server.cached_flags = flags;
		context->server.try_validation6 = (flags & NETLOGON_NEG_AUTHENTICATED_RPC) != 0 &&
		                                  (flags & NETLOGON_NEG_CROSS_FOREST_TRUSTS) != 0;
		context->server.try_logon_ex = (flags & NETLOGON_NEG_AUTHENTICATED_RPC) != 0;
		context->server.try_logon_with = true;
	}
	*_creds = state.creds;
	return NT_STATUS_OK;
}

// A state passed back for store or delete must be the one the lock guards;
// anything else is freed with INVALID_PAGE_PROTECTION.
bool take_locked(struct netlogon_creds_cli_context *context, struct netlogon_creds_CredentialState **_creds,
                 struct netlogon_creds_CredentialState **creds, NTSTATUS *status)
{
	*creds = nullptr;
	if (_creds == nullptr) {
		*status = NT_STATUS_INVALID_PARAMETER;
		return false;
	}
	*creds = *_creds;
	*_creds = nullptr;
	if (context == nullptr || *creds == nullptr || context->db.locked_state == nullptr ||
	    context->db.locked_state->creds != *creds) {
		hpool_free(*creds);
		*status = context == nullptr ? NT_STATUS_INVALID_PARAMETER : NT_STATUS_INVALID_PAGE_PROTECTION;
		return false;
	}
	return true;
}

struct lock_state {
	struct netlogon_creds_cli_locked_state *locked_state;
	struct netlogon_creds_CredentialState *creds;
};

void lock_done(struct kloop_req *subreq)
{
	struct kloop_req *req = kloop_req_callback_data(subreq, struct kloop_req);
	auto *state = kloop_req_data(req, struct lock_state);
	NTSTATUS status = g_lock_lock_recv(subreq);
	hpool_free(subreq);
	if (kloop_req_nterror(req, status)) {
		return;
	}
	state->locked_state->is_glocked = true;
	struct netlogon_creds_cli_context *context = state->locked_state->context;
	if (context == nullptr) {
		// The context went away while we waited; its destructor did not
		// know about this hold yet.
		kloop_req_nterror(req, NT_STATUS_INVALID_HANDLE);
		return;
	}
	status = fetch_internal(context, state, &state->creds);
	if (kloop_req_nterror(req, status)) {
		return;
	}
	kloop_req_done(req);
}

} // namespace

struct netlogon_creds_cli_locked_state *
korvi::security::nl_cli_new_token(HPOOL_CTX *mem_ctx, struct netlogon_creds_cli_context *context) noexcept
{
	auto *locked_state = hpool_zero(mem_ctx, struct netlogon_creds_cli_locked_state);
	if (locked_state == nullptr) {
		return nullptr;
	}
	locked_state->context = context;
	hpool_set_destructor(locked_state, locked_state_destructor);
	context->db.locked_state = locked_state;
	return locked_state;
}

KORVI_EXPORT NTSTATUS netlogon_creds_cli_set_global_db(struct db_context **db) noexcept
{
	if (db == nullptr || *db == nullptr) {
		return NT_STATUS_INVALID_PARAMETER;
	}
	if (global_db != nullptr) {
		return NT_STATUS_INVALID_PARAMETER_MIX;
	}
	global_db = static_cast<struct db_context *>(hpool_steal(hpool_autofree_context(), *db));
	*db = nullptr;
	return NT_STATUS_OK;
}

KORVI_EXPORT NTSTATUS netlogon_creds_cli_open_global_db(struct loadparm_context *lp_ctx) noexcept
{
	if (global_db != nullptr) {
		return NT_STATUS_OK;
	}
	char *path = lpcfg_private_db_path(nullptr, lp_ctx, "netlogon_creds_cli");
	if (path == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	struct db_context *db =
	        dbwrap_local_open(hpool_autofree_context(), lp_ctx, path, 0, KVF_CLEAR_IF_FIRST | KVF_INCOMPATIBLE_HASH,
	                          O_RDWR | O_CREAT, 0600, DBWRAP_LOCK_ORDER_2, DBWRAP_FLAG_NONE);
	if (db == nullptr) {
		DEBUG(0, ("netlogon_creds_cli_open_global_db: Failed to open %s - %s\n", path, strerror(errno)));
		hpool_free(path);
		return NT_STATUS_NO_MEMORY;
	}
	hpool_free(path);
	global_db = db;
	return NT_STATUS_OK;
}

KORVI_EXPORT NTSTATUS netlogon_creds_cli_context_global(struct loadparm_context *lp_ctx,
                                                        struct messaging_context *msg_ctx, const char *client_account,
                                                        enum netr_SchannelType type, const char *server_computer,
                                                        const char *server_netbios_domain, HPOOL_CTX *mem_ctx,
                                                        struct netlogon_creds_cli_context **_context) noexcept
{
	if (lp_ctx == nullptr || client_account == nullptr || server_computer == nullptr ||
	    server_netbios_domain == nullptr || _context == nullptr) {
		return NT_STATUS_INVALID_PARAMETER;
	}
	const char *client_computer = lpcfg_netbios_name(lp_ctx);
	if (client_computer == nullptr || strlen(client_computer) > 15) {
		return NT_STATUS_INVALID_PARAMETER_MIX;
	}
	const char *dom = server_netbios_domain;
	bool reject_md5_servers =
	        lpcfg_parm_bool(lp_ctx, nullptr, "reject md5 servers", dom, lpcfg_reject_md5_servers(lp_ctx));
	bool require_strong_key =
	        lpcfg_parm_bool(lp_ctx, nullptr, "require strong key", dom, lpcfg_require_strong_key(lp_ctx));
	int require_sign_or_seal = domain_client_schannel(lp_ctx, dom, lpcfg_client_schannel(lp_ctx));
	bool seal_secure_channel =
	        lpcfg_parm_bool(lp_ctx, nullptr, "nssgate sealed pipes", dom, lpcfg_nssgate_sealed_pipes(lp_ctx));
	bool neutralize_nt4_emulation = lpcfg_parm_bool(lp_ctx, nullptr, "neutralize nt4 emulation", dom,
	                                                lpcfg_neutralize_nt4_emulation(lp_ctx));

	uint32_t proposed_flags = base_proposed_flags;
	uint32_t required_flags = 0;
	switch (type) {
	case SEC_CHAN_WKSTA:
		if (lpcfg_security(lp_ctx) == security_mode_ads) {
			// AD members do not talk to NT4 domain controllers.
			required_flags |= NETLOGON_NEG_PASSWORD_SET2;
			require_sign_or_seal = 1;
			require_strong_key = true;
		}
		break;
	case SEC_CHAN_DNS_DOMAIN:
		required_flags |= NETLOGON_NEG_PASSWORD_SET2;
		require_sign_or_seal = 1;
		require_strong_key = true;
		neutralize_nt4_emulation = true;
		break;
	case SEC_CHAN_DOMAIN:
		break;
	case SEC_CHAN_BDC:
		required_flags |= NETLOGON_NEG_PASSWORD_SET2;
		require_sign_or_seal = 1;
		require_strong_key = true;
		break;
	case SEC_CHAN_RODC:
		required_flags |= NETLOGON_NEG_RODC_PASSTHROUGH | NETLOGON_NEG_PASSWORD_SET2;
		require_sign_or_seal = 1;
		require_strong_key = true;
		neutralize_nt4_emulation = true;
		break;
	default:
		return NT_STATUS_INVALID_PARAMETER;
	}
	if (neutralize_nt4_emulation) {
		proposed_flags |= NETLOGON_NEG_NEUTRALIZE_NT4_EMULATION;
	}
	if (require_sign_or_seal != 0) {
		required_flags |= NETLOGON_NEG_ARCFOUR | NETLOGON_NEG_AUTHENTICATED_RPC;
	} else {
		proposed_flags &= ~(uint32_t)NETLOGON_NEG_AUTHENTICATED_RPC;
	}
	if (reject_md5_servers) {
		required_flags |= NETLOGON_NEG_ARCFOUR | NETLOGON_NEG_PASSWORD_SET2 | NETLOGON_NEG_SUPPORTS_AES |
		                  NETLOGON_NEG_AUTHENTICATED_RPC;
	}
	if (require_strong_key) {
		required_flags |= NETLOGON_NEG_ARCFOUR | NETLOGON_NEG_STRONG_KEYS | NETLOGON_NEG_AUTHENTICATED_RPC;
	}
	proposed_flags |= required_flags;
	uint8_t auth_level = seal_secure_channel ? auth_level_privacy : auth_level_integrity;

	struct netlogon_creds_cli_context *context = nullptr;
	NTSTATUS status = context_internal(client_computer, client_account, type, proposed_flags, required_flags,
	                                   auth_level, server_computer, server_netbios_domain, mem_ctx, &context);
	if (!NT_STATUS_IS_OK(status)) {
		return status;
	}
	if (msg_ctx != nullptr) {
		context->db.g_ctx = g_lock_ctx_init(context, msg_ctx);
		if (context->db.g_ctx == nullptr) {
			hpool_free(context);
			return NT_STATUS_NO_MEMORY;
		}
	}
	if (!NT_STATUS_IS_OK(netlogon_creds_cli_open_global_db(lp_ctx))) {
		hpool_free(context);
		return NT_STATUS_NO_MEMORY;
	}
	context->db.ctx = global_db;
	*_context = context;
	return NT_STATUS_OK;
}

KORVI_EXPORT NTSTATUS netlogon_creds_cli_context_tmp(const char *client_computer, const char *client_account,
                                                     enum netr_SchannelType type, uint32_t proposed_flags,
                                                     uint32_t required_flags, uint8_t auth_level,
                                                     const char *server_computer, const char *server_netbios_domain,
                                                     HPOOL_CTX *mem_ctx,
                                                     struct netlogon_creds_cli_context **_context) noexcept
{
	if (client_computer == nullptr || client_account == nullptr || server_computer == nullptr ||
	    server_netbios_domain == nullptr || _context == nullptr) {
		return NT_STATUS_INVALID_PARAMETER;
	}
	struct netlogon_creds_cli_context *context = nullptr;
	NTSTATUS status = context_internal(client_computer, client_account, type, proposed_flags, required_flags,
	                                   auth_level, server_computer, server_netbios_domain, mem_ctx, &context);
	if (!NT_STATUS_IS_OK(status)) {
		return status;
	}
	context->db.ctx = db_open_rbt(context);
	if (context->db.ctx == nullptr) {
		hpool_free(context);
		return NT_STATUS_NO_MEMORY;
	}
	*_context = context;
	return NT_STATUS_OK;
}

KORVI_EXPORT char *netlogon_creds_cli_debug_string(const struct netlogon_creds_cli_context *context,
                                                   HPOOL_CTX *mem_ctx) noexcept
{
	if (context == nullptr) {
		return nullptr;
	}
	return hpool_asprintf(mem_ctx, "netlogon_creds_cli:%s", context->db.key_name);
}

KORVI_EXPORT uint8_t netlogon_creds_cli_auth_level(const struct netlogon_creds_cli_context *context) noexcept
{
	return context != nullptr ? context->client.auth_level : 0;
}

KORVI_EXPORT NTSTATUS netlogon_creds_cli_get(struct netlogon_creds_cli_context *context, HPOOL_CTX *mem_ctx,
                                             struct netlogon_creds_CredentialState **_creds) noexcept
{
	if (context == nullptr || _creds == nullptr) {
		return NT_STATUS_INVALID_PARAMETER;
	}
	struct netlogon_creds_CredentialState *creds = nullptr;
	NTSTATUS status = fetch_internal(context, mem_ctx, &creds);
	if (!NT_STATUS_IS_OK(status)) {
		return status;
	}
	// Only the lock holder may step the chain: the copy cannot.
	creds->sequence = 0;
	memset(&creds->seed, 0, sizeof(creds->seed));
	memset(&creds->client, 0, sizeof(creds->client));
	memset(&creds->server, 0, sizeof(creds->server));
	*_creds = creds;
	return NT_STATUS_OK;
}

KORVI_EXPORT bool netlogon_creds_cli_validate(struct netlogon_creds_cli_context *context,
                                              const struct netlogon_creds_CredentialState *creds) noexcept
{
	if (context == nullptr || creds == nullptr) {
		return false;
	}
	HPOOL_CTX *frame = hpool_new(nullptr);
	if (frame == nullptr) {
		return false;
	}
	struct netlogon_creds_CredentialState *fresh = nullptr;
	DATA_BLOB b1 = {nullptr, 0}, b2 = {nullptr, 0};
	bool same = false;
	auto push = korvi::ndr::push_fn<ndr_push_netlogon_creds_CredentialState>;
	if (NT_STATUS_IS_OK(netlogon_creds_cli_get(context, frame, &fresh)) &&
	    NDR_ERR_CODE_IS_SUCCESS(ndr_push_struct_blob(&b1, frame, creds, push)) &&
	    NDR_ERR_CODE_IS_SUCCESS(ndr_push_struct_blob(&b2, frame, fresh, push))) {
		same = b1.length == b2.length && ct_equal(b1.data, b2.data, b1.length);
	}
	burn(b1.data, b1.length);
	burn(b2.data, b2.length);
	hpool_free(frame);
	return same;
}

KORVI_EXPORT NTSTATUS netlogon_creds_cli_store(struct netlogon_creds_cli_context *context,
                                               struct netlogon_creds_CredentialState **_creds) noexcept
{
	struct netlogon_creds_CredentialState *creds = nullptr;
	NTSTATUS status;
	if (!take_locked(context, _creds, &creds, &status)) {
		return status;
	}
	DATA_BLOB blob = {nullptr, 0};
	enum ndr_err_code ndr_err =
	        ndr_push_struct_blob(&blob, creds, creds, korvi::ndr::push_fn<ndr_push_netlogon_creds_CredentialState>);
	if (!NDR_ERR_CODE_IS_SUCCESS(ndr_err)) {
		hpool_free(creds);
		return ndr_map_error2ntstatus(ndr_err);
	}
	status = dbwrap_store(context->db.ctx, context->db.key_data, KVF_DATA{blob.data, blob.length},
	                      KVF_STORE_REPLACE);
	burn(blob.data, blob.length);
	hpool_free(creds);
	return status;
}

KORVI_EXPORT NTSTATUS netlogon_creds_cli_delete(struct netlogon_creds_cli_context *context,
                                                struct netlogon_creds_CredentialState **_creds) noexcept
{
	struct netlogon_creds_CredentialState *creds = nullptr;
	NTSTATUS status;
	if (!take_locked(context, _creds, &creds, &status)) {
		return status;
	}
	status = dbwrap_delete(context->db.ctx, context->db.key_data);
	hpool_free(creds);
	return status;
}

KORVI_EXPORT struct kloop_req *netlogon_creds_cli_lock_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev,
                                                            struct netlogon_creds_cli_context *context) noexcept
{
	struct lock_state *state = nullptr;
	struct kloop_req *req = kloop_req_create(mem_ctx, &state, struct lock_state);
	if (req == nullptr) {
		return nullptr;
	}
	if (context == nullptr || ev == nullptr) {
		kloop_req_nterror(req, NT_STATUS_INVALID_PARAMETER);
		return ev != nullptr ? kloop_req_post(req, ev) : req;
	}
	if (context->db.locked_state != nullptr) {
		return nterror_posted(req, ev, NT_STATUS_LOCK_NOT_GRANTED, __location__);
	}
	state->locked_state = korvi::security::nl_cli_new_token(state, context);
	if (kloop_req_nomem(state->locked_state, req)) {
		return kloop_req_post(req, ev);
	}

	if (context->db.g_ctx == nullptr) {
		NTSTATUS status = fetch_internal(context, state, &state->creds);
		if (kloop_req_nterror(req, status)) {
			return kloop_req_post(req, ev);
		}
		kloop_req_done(req);
		return kloop_req_post(req, ev);
	}
	struct kloop_req *subreq = g_lock_lock_send(state, ev, context->db.g_ctx, context->db.key_name, G_LOCK_WRITE);
	if (kloop_req_nomem(subreq, req)) {
		return kloop_req_post(req, ev);
	}
	kloop_req_set_callback(subreq, lock_done, req);
	return req;
}

KORVI_EXPORT NTSTATUS netlogon_creds_cli_lock_recv(struct kloop_req *req, HPOOL_CTX *mem_ctx,
                                                   struct netlogon_creds_CredentialState **creds) noexcept
{
	if (req == nullptr || creds == nullptr) {
		return NT_STATUS_INVALID_PARAMETER;
	}
	auto *state = kloop_req_data(req, struct lock_state);
	NTSTATUS status;
	if (kloop_req_is_nterror(req, &status)) {
		kloop_req_received(req);
		return status;
	}
	// From here on the lock lives exactly as long as the state.
	hpool_reparent(state, state->creds, state->locked_state);
	state->locked_state->creds = state->creds;
	*creds = hpool_move(mem_ctx, &state->creds);
	kloop_req_received(req);
	return NT_STATUS_OK;
}

KORVI_EXPORT NTSTATUS netlogon_creds_cli_lock(struct netlogon_creds_cli_context *context, HPOOL_CTX *mem_ctx,
                                              struct netlogon_creds_CredentialState **creds) noexcept
{
	return korvi::security::nl_cli_sync(
	        [&](HPOOL_CTX *frame, struct kloop_context *ev) {
		        return netlogon_creds_cli_lock_send(frame, ev, context);
	        },
	        [&](struct kloop_req *req) { return netlogon_creds_cli_lock_recv(req, mem_ctx, creds); });
}
