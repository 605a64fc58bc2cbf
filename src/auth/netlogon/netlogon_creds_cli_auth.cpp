// Establishing a secure channel (challenge exchange, the three authenticate
// calls with their fall-backs and retries) into the shared record, and the
// capability check that a pipe bound with schannel runs against the flags
// the unprotected exchange negotiated.
#include <korvi/netlogon_creds_cli.h>

#include <korvi/dcerpc_binding_handle.h>
#include <korvi/debug.h>
#include <korvi/kloop.h>
#include <korvi/ndr.h>
#include <korvi/netlogon_creds.h>
#include <korvi/util_genrand.h>

#include <cstring>

#include "ndr/typed_fn.h"
#include "auth/netlogon/netlogon_creds_cli_internal.h"
#include "security/security_internal.h"
#include "kloop/posted.h"

using korvi::kloop::nterror_posted;

namespace {

constexpr uint8_t auth_type_schannel = 68;
constexpr uint8_t auth_level_integrity = 5;
constexpr uint8_t auth_level_privacy = 6;

struct auth_state {
	struct kloop_context *ev;
	struct netlogon_creds_cli_context *context;
	struct dcerpc_binding_handle *binding_handle;
	struct samr_Password current_nt_hash;
	struct samr_Password previous_nt_hash;
	struct samr_Password used_nt_hash;
	char *srv_name_slash;
	uint32_t current_flags;
	struct netr_Credential client_challenge;
	struct netr_Credential server_challenge;
	struct netlogon_creds_CredentialState *creds;
	struct netr_Credential client_credential;
	struct netr_Credential server_credential;
	uint32_t rid;
	bool try_auth3;
	bool try_auth2;
	bool require_auth2;
	bool try_previous_nt_hash;
	struct netlogon_creds_cli_locked_state *locked_state;
};

int auth_state_destructor(struct auth_state *state)
{
	burn(&state->current_nt_hash, sizeof(state->current_nt_hash));
	burn(&state->previous_nt_hash, sizeof(state->previous_nt_hash));
	burn(&state->used_nt_hash, sizeof(state->used_nt_hash));
	return 0;
}

void auth_challenge_start(struct kloop_req *req);
void auth_challenge_done(struct kloop_req *subreq);
void auth_done(struct kloop_req *subreq);

// Purges the old record once the lock is held: from here on a failed
// authentication leaves no credential state behind.
void auth_locked_start(struct kloop_req *req)
{
	auto *state = kloop_req_data(req, struct auth_state);
	struct netlogon_creds_cli_context *context = state->context;
	if (context == nullptr) {
		kloop_req_nterror(req, NT_STATUS_INVALID_HANDLE);
		return;
	}
	NTSTATUS status = dbwrap_purge(context->db.ctx, context->db.key_data);
	if (kloop_req_nterror(req, status)) {
		return;
	}
	auth_challenge_start(req);
}

void auth_glocked(struct kloop_req *subreq)
{
	struct kloop_req *req = kloop_req_callback_data(subreq, struct kloop_req);
	auto *state = kloop_req_data(req, struct auth_state);
	NTSTATUS status = g_lock_lock_recv(subreq);
	hpool_free(subreq);
	if (kloop_req_nterror(req, status)) {
		return;
	}
	state->locked_state->is_glocked = true;
	if (state->locked_state->context == nullptr) {
		kloop_req_nterror(req, NT_STATUS_INVALID_HANDLE);
		return;
	}
	auth_locked_start(req);
}

void auth_challenge_start(struct kloop_req *req)
{
	auto *state = kloop_req_data(req, struct auth_state);
	hpool_free(state->creds);
	state->creds = nullptr;
	if (state->context == nullptr) {
		kloop_req_nterror(req, NT_STATUS_INVALID_HANDLE);
		return;
	}
	if (state->binding_handle == nullptr) {
		kloop_req_nterror(req, NT_STATUS_CONNECTION_DISCONNECTED);
		return;
	}
	generate_random_buffer(state->client_challenge.data, sizeof(state->client_challenge.data));
	struct kloop_req *subreq = dcerpc_netr_ServerReqChallenge_send(
	        state, state->ev, state->binding_handle, state->srv_name_slash, state->context->client.computer,
	        &state->client_challenge, &state->server_challenge);
	if (kloop_req_nomem(subreq, req)) {
		return;
	}
	kloop_req_set_callback(subreq, auth_challenge_done, req);
}

void auth_challenge_done(struct kloop_req *subreq)
{
	struct kloop_req *req = kloop_req_callback_data(subreq, struct kloop_req);
	auto *state = kloop_req_data(req, struct auth_state);
	NTSTATUS result = NT_STATUS_INTERNAL_ERROR;
	NTSTATUS status = dcerpc_netr_ServerReqChallenge_recv(subreq, state, &result);
	hpool_free(subreq);
	if (kloop_req_nterror(req, status) || kloop_req_nterror(req, result)) {
		return;
	}
	if (state->context == nullptr) {
		kloop_req_nterror(req, NT_STATUS_INVALID_HANDLE);
		return;
	}
	struct netlogon_creds_cli_context *context = state->context;
	if (!state->try_auth3 && !state->try_auth2) {
		state->current_flags = 0;
	}
	state->creds =
	        netlogon_creds_client_init(state, context->client.account, context->client.computer,
	                                   context->client.type, &state->client_challenge, &state->server_challenge,
	                                   &state->used_nt_hash, &state->client_credential, state->current_flags);
	if (kloop_req_nomem(state->creds, req)) {
		return;
	}
	struct netlogon_creds_CredentialState *creds = state->creds;
	if (state->binding_handle == nullptr) {
		kloop_req_nterror(req, NT_STATUS_CONNECTION_DISCONNECTED);
		return;
	}
	if (state->try_auth3) {
		subreq = dcerpc_netr_ServerAuthenticate3_send(
		        state, state->ev, state->binding_handle, state->srv_name_slash, creds->account_name,
		        creds->secure_channel_type, creds->computer_name, &state->client_credential,
		        &state->server_credential, &creds->negotiate_flags, &state->rid);
	} else if (state->try_auth2) {
		state->rid = 0;
		subreq = dcerpc_netr_ServerAuthenticate2_send(
		        state, state->ev, state->binding_handle, state->srv_name_slash, creds->account_name,
		        creds->secure_channel_type, creds->computer_name, &state->client_credential,
		        &state->server_credential, &creds->negotiate_flags);
	} else {
		state->rid = 0;
		subreq = dcerpc_netr_ServerAuthenticate_send(state, state->ev, state->binding_handle,
		                                             state->srv_name_slash, creds->account_name,
		                                             creds->secure_channel_type, creds->computer_name,
		                                             &state->client_credential, &state->server_credential);
	}
	if (kloop_req_nomem(subreq, req)) {
		return;
	}
	kloop_req_set_callback(subreq, auth_done, req);
}

void auth_store(struct kloop_req *req)
{
	auto *state = kloop_req_data(req, struct auth_state);
	struct netlogon_creds_cli_context *context = state->context;
	DATA_BLOB blob = {nullptr, 0};
	enum ndr_err_code ndr_err = ndr_push_struct_blob(&blob, state, state->creds,
	                                                 korvi::ndr::push_fn<ndr_push_netlogon_creds_CredentialState>);
	if (!NDR_ERR_CODE_IS_SUCCESS(ndr_err)) {
		kloop_req_nterror(req, ndr_map_error2ntstatus(ndr_err));
		return;
	}
	NTSTATUS status = dbwrap_store(context->db.ctx, context->db.key_data, KVF_DATA{blob.data, blob.length},
	                               KVF_STORE_REPLACE);
	burn(blob.data, blob.length);
	hpool_free(blob.data);
	hpool_free(state->locked_state);
	state->locked_state = nullptr;
	if (kloop_req_nterror(req, status)) {
		return;
	}
	kloop_req_done(req);
}

void auth_done(struct kloop_req *subreq)
{
	struct kloop_req *req = kloop_req_callback_data(subreq, struct kloop_req);
	auto *state = kloop_req_data(req, struct auth_state);
	NTSTATUS result = NT_STATUS_INTERNAL_ERROR;
	NTSTATUS status;
	bool was_auth3 = state->try_auth3, was_auth2 = !was_auth3 && state->try_auth2;
	if (was_auth3) {
		status = dcerpc_netr_ServerAuthenticate3_recv(subreq, state, &result);
	} else if (was_auth2) {
		status = dcerpc_netr_ServerAuthenticate2_recv(subreq, state, &result);
	} else {
		status = dcerpc_netr_ServerAuthenticate_recv(subreq, state, &result);
	}
	hpool_free(subreq);
	if (state->context == nullptr) {
		kloop_req_nterror(req, NT_STATUS_INVALID_HANDLE);
		return;
	}
	if (NT_STATUS_EQUAL(status, NT_STATUS_RPC_PROCNUM_OUT_OF_RANGE) && was_auth3) {
		state->try_auth3 = false;
		auth_challenge_start(req);
		return;
	}
	if (NT_STATUS_EQUAL(status, NT_STATUS_RPC_PROCNUM_OUT_OF_RANGE) && was_auth2) {
		state->try_auth2 = false;
		if (state->require_auth2) {
			// Only the oldest call is left, and it cannot carry the
			// flags this context requires.
			kloop_req_nterror(req, NT_STATUS_DOWNGRADE_DETECTED);
			return;
		}
		auth_challenge_start(req);
		return;
	}
	if (kloop_req_nterror(req, status)) {
		return;
	}
	if (!NT_STATUS_IS_OK(result) && !NT_STATUS_EQUAL(result, NT_STATUS_ACCESS_DENIED)) {
		kloop_req_nterror(req, result);
		return;
	}
	struct netlogon_creds_cli_context *context = state->context;
	uint32_t negotiated = state->creds->negotiate_flags;
	uint32_t required = context->client.required_flags;
	if ((negotiated & required) != required) {
		kloop_req_nterror(req, NT_STATUS_IS_OK(result) ? NT_STATUS_DOWNGRADE_DETECTED : result);
		return;
	}
	if (NT_STATUS_EQUAL(result, NT_STATUS_ACCESS_DENIED)) {
		if (state->current_flags == context->client.proposed_flags && negotiated != state->current_flags) {
			// The server's counter-proposal, once per password.
			state->current_flags = negotiated;
			auth_challenge_start(req);
			return;
		}
		if (!state->try_previous_nt_hash) {
			kloop_req_nterror(req, NT_STATUS_ACCESS_DENIED);
			return;
		}
		state->try_previous_nt_hash = false;
		state->used_nt_hash = state->previous_nt_hash;
		state->current_flags = context->client.proposed_flags;
		auth_challenge_start(req);
		return;
	}
	if (!netlogon_creds_client_check(state->creds, &state->server_credential)) {
		kloop_req_nterror(req, NT_STATUS_ACCESS_DENIED);
		return;
	}
	auth_store(req);
}

struct check_state {
	struct kloop_context *ev;
	struct netlogon_creds_cli_context *context;
	struct dcerpc_binding_handle *binding_handle;
	char *srv_name_slash;
	union netr_Capabilities caps;
	struct netlogon_creds_CredentialState *creds;
	struct netlogon_creds_CredentialState tmp_creds;
	struct netr_Authenticator req_auth;
	struct netr_Authenticator rep_auth;
};

int check_state_destructor(struct check_state *state)
{
	burn(&state->tmp_creds, sizeof(state->tmp_creds));
	return 0;
}

void check_cleanup(struct kloop_req *req, NTSTATUS status)
{
	auto *state = kloop_req_data(req, struct check_state);
	korvi::security::nl_cli_drop_locked(state->context, &state->creds, status);
}

void check_fail(struct kloop_req *req, NTSTATUS status)
{
	check_cleanup(req, status);
	kloop_req_nterror(req, status);
}

// The chain is left where it was: the server cannot answer the question
// and nothing it said needs keeping.
void check_done_unchanged(struct kloop_req *req)
{
	check_cleanup(req, NT_STATUS_OK);
	kloop_req_done(req);
}

void check_caps(struct kloop_req *subreq);

void check_locked(struct kloop_req *subreq)
{
	struct kloop_req *req = kloop_req_callback_data(subreq, struct kloop_req);
	auto *state = kloop_req_data(req, struct check_state);
	NTSTATUS status = netlogon_creds_cli_lock_recv(subreq, state, &state->creds);
	hpool_free(subreq);
	if (kloop_req_nterror(req, status)) {
		return;
	}
	// The clean-up must run before the caller hears of the end.
	kloop_req_defer_callback(req, state->ev);
	if (state->binding_handle == nullptr || state->context == nullptr) {
		check_fail(req,
		           state->context == nullptr ? NT_STATUS_INVALID_HANDLE : NT_STATUS_CONNECTION_DISCONNECTED);
		return;
	}
	state->tmp_creds = *state->creds;
	netlogon_creds_client_authenticator(&state->tmp_creds, &state->req_auth);
	memset(&state->rep_auth, 0, sizeof(state->rep_auth));
	subreq = dcerpc_netr_LogonGetCapabilities_send(state, state->ev, state->binding_handle, state->srv_name_slash,
	                                               state->context->client.computer, &state->req_auth,
	                                               &state->rep_auth, 1, &state->caps);
	if (subreq == nullptr) {
		check_fail(req, NT_STATUS_NO_MEMORY);
		return;
	}
	kloop_req_set_callback(subreq, check_caps, req);
}

void check_caps(struct kloop_req *subreq)
{
	struct kloop_req *req = kloop_req_callback_data(subreq, struct kloop_req);
	auto *state = kloop_req_data(req, struct check_state);
	NTSTATUS result = NT_STATUS_INTERNAL_ERROR;
	NTSTATUS status = dcerpc_netr_LogonGetCapabilities_recv(subreq, state, &result);
	hpool_free(subreq);
	if (state->context == nullptr) {
		check_fail(req, NT_STATUS_INVALID_HANDLE);
		return;
	}
	uint32_t flags = state->tmp_creds.negotiate_flags;
	if (NT_STATUS_EQUAL(status, NT_STATUS_RPC_PROCNUM_OUT_OF_RANGE)) {
		// Servers that know the call cannot have forgotten it.
		if ((flags & (NETLOGON_NEG_SUPPORTS_AES | NETLOGON_NEG_STRONG_KEYS)) != 0) {
			check_fail(req, NT_STATUS_DOWNGRADE_DETECTED);
			return;
		}
		check_done_unchanged(req);
		return;
	}
	if (!NT_STATUS_IS_OK(status)) {
		check_fail(req, status);
		return;
	}
	if (NT_STATUS_EQUAL(result, NT_STATUS_NOT_IMPLEMENTED)) {
		if ((flags & NETLOGON_NEG_SUPPORTS_AES) != 0) {
			check_fail(req, NT_STATUS_DOWNGRADE_DETECTED);
			return;
		}
		check_done_unchanged(req);
		return;
	}
	if (!netlogon_creds_client_check(&state->tmp_creds, &state->rep_auth.cred)) {
		check_fail(req, NT_STATUS_ACCESS_DENIED);
		return;
	}
	if (!NT_STATUS_IS_OK(result)) {
		check_fail(req, result);
		return;
	}
	if (state->caps.server_capabilities != flags || (flags & NETLOGON_NEG_SUPPORTS_AES) == 0) {
		check_fail(req, NT_STATUS_DOWNGRADE_DETECTED);
		return;
	}
	*state->creds = state->tmp_creds;
	status = netlogon_creds_cli_store(state->context, &state->creds);
	if (kloop_req_nterror(req, status)) {
		return;
	}
	kloop_req_done(req);
}

} // namespace

bool korvi::security::nl_cli_session_lost(NTSTATUS status) noexcept
{
	return NT_STATUS_EQUAL(status, NT_STATUS_NETWORK_ACCESS_DENIED) ||
	       NT_STATUS_EQUAL(status, NT_STATUS_IO_TIMEOUT) || NT_STATUS_EQUAL(status, NT_STATUS_DOWNGRADE_DETECTED) ||
	       NT_STATUS_EQUAL(status, NT_STATUS_ACCESS_DENIED) || NT_STATUS_EQUAL(status, NT_STATUS_RPC_SEC_PKG_ERROR);
}

void korvi::security::nl_cli_drop_locked(struct netlogon_creds_cli_context *context,
                                         struct netlogon_creds_CredentialState **creds, NTSTATUS status) noexcept
{
	if (*creds == nullptr) {
		return;
	}
	if (nl_cli_session_lost(status)) {
		(void)netlogon_creds_cli_delete(context, creds);
		return;
	}
	hpool_free(*creds);
	*creds = nullptr;
}

char *korvi::security::nl_cli_server_slash(HPOOL_CTX *mem_ctx,
                                           const struct netlogon_creds_cli_context *context) noexcept
{
	return hpool_asprintf(mem_ctx, "\\\\%s", context->server.computer);
}

KORVI_EXPORT struct kloop_req *netlogon_creds_cli_auth_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev,
                                                            struct netlogon_creds_cli_context *context,
                                                            struct dcerpc_binding_handle *b,
                                                            struct samr_Password current_nt_hash,
                                                            const struct samr_Password *previous_nt_hash) noexcept
{
	struct auth_state *state = nullptr;
	struct kloop_req *req = kloop_req_create(mem_ctx, &state, struct auth_state);
	if (req == nullptr) {
		burn(&current_nt_hash, sizeof(current_nt_hash));
		return nullptr;
	}
	hpool_set_destructor(state, auth_state_destructor);
	state->current_nt_hash = current_nt_hash;
	burn(&current_nt_hash, sizeof(current_nt_hash));
	if (ev == nullptr) {
		kloop_req_nterror(req, NT_STATUS_INVALID_PARAMETER);
		return req;
	}
	if (context == nullptr || b == nullptr) {
		return nterror_posted(req, ev, NT_STATUS_INVALID_PARAMETER, __location__);
	}
	state->ev = ev;
	state->context = context;
	state->binding_handle = b;
	if (!korvi::security::nl_cli_watch(state, &state->binding_handle) ||
	    !korvi::security::nl_cli_watch(state, &state->context)) {
		return nterror_posted(req, ev, NT_STATUS_NO_MEMORY, __location__);
	}
	if (previous_nt_hash != nullptr) {
		state->previous_nt_hash = *previous_nt_hash;
		state->try_previous_nt_hash = true;
	}
	state->used_nt_hash = state->current_nt_hash;
	state->try_auth3 = true;
	state->try_auth2 = true;
	state->require_auth2 = context->client.required_flags != 0;
	state->current_flags = context->client.proposed_flags;
	state->srv_name_slash = korvi::security::nl_cli_server_slash(state, context);
	if (kloop_req_nomem(state->srv_name_slash, req)) {
		return kloop_req_post(req, ev);
	}
	if (context->db.locked_state != nullptr) {
		return nterror_posted(req, ev, NT_STATUS_LOCK_NOT_GRANTED, __location__);
	}
	state->locked_state = korvi::security::nl_cli_new_token(state, context);
	if (kloop_req_nomem(state->locked_state, req)) {
		return kloop_req_post(req, ev);
	}
	if (context->db.g_ctx == nullptr) {
		auth_locked_start(req);
		if (!kloop_req_is_in_progress(req)) {
			return kloop_req_post(req, ev);
		}
		return req;
	}
	struct kloop_req *subreq = g_lock_lock_send(state, ev, context->db.g_ctx, context->db.key_name, G_LOCK_WRITE);
	if (kloop_req_nomem(subreq, req)) {
		return kloop_req_post(req, ev);
	}
	kloop_req_set_callback(subreq, auth_glocked, req);
	return req;
}

KORVI_EXPORT NTSTATUS netlogon_creds_cli_auth_recv(struct kloop_req *req) noexcept
{
	if (req == nullptr) {
		return NT_STATUS_INVALID_PARAMETER;
	}
	auto *state = kloop_req_data(req, struct auth_state);
	NTSTATUS status;
	if (kloop_req_is_nterror(req, &status)) {
		// A failed request gives its lock up only now.
		hpool_free(state->locked_state);
		state->locked_state = nullptr;
		kloop_req_received(req);
		return status;
	}
	kloop_req_received(req);
	return NT_STATUS_OK;
}

KORVI_EXPORT NTSTATUS netlogon_creds_cli_auth(struct netlogon_creds_cli_context *context,
                                              struct dcerpc_binding_handle *b, struct samr_Password current_nt_hash,
                                              const struct samr_Password *previous_nt_hash) noexcept
{
	NTSTATUS status = korvi::security::nl_cli_sync(
	        [&](HPOOL_CTX *frame, struct kloop_context *ev) {
		        return netlogon_creds_cli_auth_send(frame, ev, context, b, current_nt_hash, previous_nt_hash);
	        },
	        [](struct kloop_req *req) { return netlogon_creds_cli_auth_recv(req); });
	burn(&current_nt_hash, sizeof(current_nt_hash));
	return status;
}

KORVI_EXPORT struct kloop_req *netlogon_creds_cli_check_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev,
                                                             struct netlogon_creds_cli_context *context,
                                                             struct dcerpc_binding_handle *b) noexcept
{
	struct check_state *state = nullptr;
	struct kloop_req *req = kloop_req_create(mem_ctx, &state, struct check_state);
	if (req == nullptr) {
		return nullptr;
	}
	hpool_set_destructor(state, check_state_destructor);
	if (ev == nullptr) {
		kloop_req_nterror(req, NT_STATUS_INVALID_PARAMETER);
		return req;
	}
	if (context == nullptr || b == nullptr) {
		return nterror_posted(req, ev, NT_STATUS_INVALID_PARAMETER, __location__);
	}
	state->ev = ev;
	state->context = context;
	state->binding_handle = b;
	if (!korvi::security::nl_cli_watch(state, &state->binding_handle) ||
	    !korvi::security::nl_cli_watch(state, &state->context)) {
		return nterror_posted(req, ev, NT_STATUS_NO_MEMORY, __location__);
	}
	state->srv_name_slash = korvi::security::nl_cli_server_slash(state, context);
	if (kloop_req_nomem(state->srv_name_slash, req)) {
		return kloop_req_post(req, ev);
	}
	uint8_t auth_type = 0, auth_level = 0;
	dcerpc_binding_handle_auth_info(b, &auth_type, &auth_level);
	if (auth_type != auth_type_schannel ||
	    (auth_level != auth_level_integrity && auth_level != auth_level_privacy)) {
		return nterror_posted(req, ev, NT_STATUS_INVALID_PARAMETER_MIX, __location__);
	}
	struct kloop_req *subreq = netlogon_creds_cli_lock_send(state, ev, context);
	if (kloop_req_nomem(subreq, req)) {
		return kloop_req_post(req, ev);
	}
	kloop_req_set_callback(subreq, check_locked, req);
	return req;
}

KORVI_EXPORT NTSTATUS netlogon_creds_cli_check_recv(struct kloop_req *req) noexcept
{
	if (req == nullptr) {
		return NT_STATUS_INVALID_PARAMETER;
	}
	NTSTATUS status;
	if (kloop_req_is_nterror(req, &status)) {
		check_cleanup(req, status);
		kloop_req_received(req);
		return status;
	}
	kloop_req_received(req);
	return NT_STATUS_OK;
}

KORVI_EXPORT NTSTATUS netlogon_creds_cli_check(struct netlogon_creds_cli_context *context,
                                               struct dcerpc_binding_handle *b) noexcept
{
	return korvi::security::nl_cli_sync(
	        [&](HPOOL_CTX *frame, struct kloop_context *ev) {
		        return netlogon_creds_cli_check_send(frame, ev, context, b);
	        },
	        [](struct kloop_req *req) { return netlogon_creds_cli_check_recv(req); });
}
