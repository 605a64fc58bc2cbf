// The netlogon calls made on a secure channel's credential chain: machine
// password set, read-only DC DNS registration, trust hashes, forest trust
// information, and user logons (preferring the call that needs no chain).
#include <korvi/netlogon_creds_cli.h>

#include <korvi/dcerpc_binding_handle.h>
#include <korvi/kloop.h>
#include <korvi/netlogon_creds.h>
#include <korvi/ntlm.h>

#include <cstring>

#include "crypto/bytes.h"
#include "auth/netlogon/netlogon_creds_cli_internal.h"
#include "security/security_internal.h"
#include "kloop/posted.h"

using korvi::kloop::nterror_posted;

using korvi::crypto::load_le32;
using korvi::crypto::store_le32;

namespace {

constexpr uint8_t auth_type_schannel = 68;
constexpr uint8_t auth_level_integrity = 5;
constexpr uint8_t auth_level_privacy = 6;
constexpr uint32_t password_set_timeout_ms = 600000;
// Marks the 12 bytes in front of a password as carrying its version.
constexpr uint32_t password_version_marker = 0x02231968;

// ---- the common shape: lock, step a copy, call, check, store ----

struct chain_ops {
	// trust hashes travel only under a sealed schannel pipe
	bool sealed_schannel_only;
	struct kloop_req *(*send)(struct kloop_req *req);
	NTSTATUS (*recv)(struct kloop_req *subreq, struct kloop_req *req, NTSTATUS *result);
	void (*post)(struct kloop_req *req);
	void (*before_cleanup)(struct kloop_req *req);
};

// First member of every operation's state.
struct chain_base {
	const struct chain_ops *ops;
	struct kloop_context *ev;
	struct netlogon_creds_cli_context *context;
	struct dcerpc_binding_handle *binding_handle;
	char *srv_name_slash;
	uint8_t auth_type;
	uint8_t auth_level;
	struct netlogon_creds_CredentialState *creds;
	struct netlogon_creds_CredentialState tmp_creds;
	struct netr_Authenticator req_auth;
	struct netr_Authenticator rep_auth;
};

struct chain_base *base_of(struct kloop_req *req)
{
	return static_cast<struct chain_base *>(_kloop_req_data(req));
}

void chain_cleanup(struct kloop_req *req, NTSTATUS status)
{
	struct chain_base *st = base_of(req);
	if (st->ops != nullptr && st->ops->before_cleanup != nullptr) {
		st->ops->before_cleanup(req);
	}
	korvi::security::nl_cli_drop_locked(st->context, &st->creds, status);
}

void chain_fail(struct kloop_req *req, NTSTATUS status)
{
	chain_cleanup(req, status);
	kloop_req_nterror(req, status);
}

// Whether the binding may carry this chain step.
bool binding_acceptable(const struct chain_base *st)
{
	if (st->auth_type == auth_type_schannel) {
		if (st->ops->sealed_schannel_only) {
			return st->auth_level == auth_level_privacy;
		}
		return st->auth_level == auth_level_integrity || st->auth_level == auth_level_privacy;
	}
	if (st->ops->sealed_schannel_only) {
		return false;
	}
	// A chain that negotiated authenticated RPC never goes unprotected.
	return (st->creds->negotiate_flags & NETLOGON_NEG_AUTHENTICATED_RPC) == 0;
}

void chain_done(struct kloop_req *subreq);

void chain_locked(struct kloop_req *subreq)
{
	struct kloop_req *req = kloop_req_callback_data(subreq, struct kloop_req);
	struct chain_base *st = base_of(req);
	NTSTATUS status = netlogon_creds_cli_lock_recv(subreq, st, &st->creds);
	hpool_free(subreq);
	if (kloop_req_nterror(req, status)) {
		return;
	}
	if (st->binding_handle == nullptr || st->context == nullptr) {
		chain_fail(req, st->context == nullptr ? NT_STATUS_INVALID_HANDLE : NT_STATUS_CONNECTION_DISCONNECTED);
		return;
	}
	if (!binding_acceptable(st)) {
		chain_fail(req, NT_STATUS_INVALID_PARAMETER_MIX);
		return;
	}
	// The clean-up must run before the caller hears of the end.
	kloop_req_defer_callback(req, st->ev);
	st->tmp_creds = *st->creds;
	netlogon_creds_client_authenticator(&st->tmp_creds, &st->req_auth);
	memset(&st->rep_auth, 0, sizeof(st->rep_auth));
	subreq = st->ops->send(req);
	if (subreq == nullptr) {
		chain_fail(req, NT_STATUS_NO_MEMORY);
		return;
	}
	kloop_req_set_callback(subreq, chain_done, req);
}

void chain_done(struct kloop_req *subreq)
{
	struct kloop_req *req = kloop_req_callback_data(subreq, struct kloop_req);
	struct chain_base *st = base_of(req);
	NTSTATUS result = NT_STATUS_INTERNAL_ERROR;
	NTSTATUS status = st->ops->recv(subreq, req, &result);
	hpool_free(subreq);
	if (!NT_STATUS_IS_OK(status)) {
		chain_fail(req, status);
		return;
	}
	if (st->context == nullptr) {
		chain_fail(req, NT_STATUS_INVALID_HANDLE);
		return;
	}
	if (!netlogon_creds_client_check(&st->tmp_creds, &st->rep_auth.cred)) {
		chain_fail(req, NT_STATUS_ACCESS_DENIED);
		return;
	}
	if (korvi::security::nl_cli_session_lost(result)) {
		chain_fail(req, result);
		return;
	}
	if (NT_STATUS_IS_OK(result) && st->ops->post != nullptr) {
		st->ops->post(req);
	} else if (st->ops->before_cleanup != nullptr) {
		st->ops->before_cleanup(req);
	}
	// A reply credential that checks out shows the server stepped its
	// chain, whatever the call's own outcome: keeping the old state would
	// fail the next call.
	*st->creds = st->tmp_creds;
	status = netlogon_creds_cli_store(st->context, &st->creds);
	if (kloop_req_nterror(req, status) || kloop_req_nterror(req, result)) {
		return;
	}
	kloop_req_done(req);
}

int chain_base_destructor(struct chain_base *st)
{
	burn(&st->tmp_creds, sizeof(st->tmp_creds));
	return 0;
}

// Fills the common part and asks for the lock; the request ends at once on
// an error before it.
struct kloop_req *chain_start(struct kloop_req *req, struct kloop_context *ev,
                              struct netlogon_creds_cli_context *context, struct dcerpc_binding_handle *b,
                              const struct chain_ops *ops)
{
	struct chain_base *st = base_of(req);
	st->ops = ops;
	st->ev = ev;
	st->context = context;
	st->binding_handle = b;
	if (!korvi::security::nl_cli_watch(st, &st->binding_handle) ||
	    !korvi::security::nl_cli_watch(st, &st->context)) {
		return nterror_posted(req, ev, NT_STATUS_NO_MEMORY, __location__);
	}
	st->srv_name_slash = korvi::security::nl_cli_server_slash(st, context);
	if (kloop_req_nomem(st->srv_name_slash, req)) {
		return kloop_req_post(req, ev);
	}
	dcerpc_binding_handle_auth_info(b, &st->auth_type, &st->auth_level);
	struct kloop_req *subreq = netlogon_creds_cli_lock_send(st, ev, context);
	if (kloop_req_nomem(subreq, req)) {
		return kloop_req_post(req, ev);
	}
	kloop_req_set_callback(subreq, chain_locked, req);
	return req;
}

// Creates the request for an operation's state type; NULL, or a request
// already ended for missing arguments.
template <typename State>
struct kloop_req *chain_create(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct netlogon_creds_cli_context *context,
                               struct dcerpc_binding_handle *b, State **pstate, const char *type)
{
	struct kloop_req *req = _kloop_req_create(mem_ctx, pstate, sizeof(State), type, __location__);
	if (req == nullptr) {
		return nullptr;
	}
	hpool_set_destructor(&(*pstate)->base, chain_base_destructor);
	if (ev == nullptr) {
		kloop_req_nterror(req, NT_STATUS_INVALID_PARAMETER);
	} else if (context == nullptr || b == nullptr) {
		kloop_req_nterror(req, NT_STATUS_INVALID_PARAMETER);
		kloop_req_post(req, ev);
	}
	return req;
}

NTSTATUS chain_recv(struct kloop_req *req)
{
	NTSTATUS status;
	if (kloop_req_is_nterror(req, &status)) {
		chain_cleanup(req, status);
		kloop_req_received(req);
		return status;
	}
	return NT_STATUS_OK;
}

// The end of an operation that gives nothing but its status.
NTSTATUS chain_status_recv(struct kloop_req *req)
{
	if (req == nullptr) {
		return NT_STATUS_INVALID_PARAMETER;
	}
	NTSTATUS status = chain_recv(req);
	if (NT_STATUS_IS_OK(status)) {
		kloop_req_received(req);
	}
	return status;
}

// ---- machine password set ----

struct pwset_state {
	struct chain_base base;
	uint32_t old_timeout;
	bool timeout_raised;
	struct samr_CryptPassword samr_crypt_password;
	struct netr_CryptPassword netr_crypt_password;
	struct samr_Password samr_password;
};

int pwset_destructor(struct pwset_state *st)
{
	burn(&st->samr_crypt_password, sizeof(st->samr_crypt_password));
	burn(&st->netr_crypt_password, sizeof(st->netr_crypt_password));
	burn(&st->samr_password, sizeof(st->samr_password));
	burn(&st->base.tmp_creds, sizeof(st->base.tmp_creds));
	return 0;
}

void pwset_restore_timeout(struct kloop_req *req)
{
	auto *st = kloop_req_data(req, struct pwset_state);
	if (st->timeout_raised && st->base.binding_handle != nullptr) {
		dcerpc_binding_handle_set_timeout(st->base.binding_handle, st->old_timeout);
		st->timeout_raised = false;
	}
}

struct kloop_req *pwset_send(struct kloop_req *req)
{
	auto *st = kloop_req_data(req, struct pwset_state);
	struct chain_base *b = &st->base;
	// A password change can take the server long.
	st->old_timeout = dcerpc_binding_handle_set_timeout(b->binding_handle, password_set_timeout_ms);
	st->timeout_raised = true;
	if ((b->tmp_creds.negotiate_flags & NETLOGON_NEG_PASSWORD_SET2) != 0) {
		uint8_t *buf = st->samr_crypt_password.data;
		if ((b->tmp_creds.negotiate_flags & NETLOGON_NEG_SUPPORTS_AES) != 0) {
			netlogon_creds_aes_encrypt(&b->tmp_creds, buf, 516);
		} else {
			netlogon_creds_arcfour_crypt(&b->tmp_creds, buf, 516);
		}
		memcpy(st->netr_crypt_password.data, buf, 512);
		st->netr_crypt_password.length = load_le32(buf + 512);
		return dcerpc_netr_ServerPasswordSet2_send(st, b->ev, b->binding_handle, b->srv_name_slash,
		                                           b->tmp_creds.account_name, b->tmp_creds.secure_channel_type,
		                                           b->tmp_creds.computer_name, &b->req_auth, &b->rep_auth,
		                                           &st->netr_crypt_password);
	}
	netlogon_creds_des_encrypt(&b->tmp_creds, &st->samr_password);
	return dcerpc_netr_ServerPasswordSet_send(st, b->ev, b->binding_handle, b->srv_name_slash,
	                                          b->tmp_creds.account_name, b->tmp_creds.secure_channel_type,
	                                          b->tmp_creds.computer_name, &b->req_auth, &b->rep_auth,
	                                          &st->samr_password);
}

NTSTATUS pwset_recv(struct kloop_req *subreq, struct kloop_req *req, NTSTATUS *result)
{
	auto *st = kloop_req_data(req, struct pwset_state);
	if ((st->base.tmp_creds.negotiate_flags & NETLOGON_NEG_PASSWORD_SET2) != 0) {
		return dcerpc_netr_ServerPasswordSet2_recv(subreq, st, result);
	}
	return dcerpc_netr_ServerPasswordSet_recv(subreq, st, result);
}

const struct chain_ops pwset_ops = {false, pwset_send, pwset_recv, pwset_restore_timeout, pwset_restore_timeout};

// ---- read-only DC DNS registration ----

struct dns_state {
	struct chain_base base;
	const char *site_name;
	uint32_t dns_ttl;
	// The caller's array, and the one the call reads its answer into: the
	// answer's entries live in this request's memory, so only their values
	// go back into the caller's entries.
	struct NL_DNS_NAME_INFO_ARRAY *dns_names;
	struct NL_DNS_NAME_INFO_ARRAY work;
};

struct kloop_req *dns_send(struct kloop_req *req)
{
	auto *st = kloop_req_data(req, struct dns_state);
	struct chain_base *b = &st->base;
	return dcerpc_netr_DsrUpdateReadOnlyServerDnsRecords_send(st, b->ev, b->binding_handle, b->srv_name_slash,
	                                                          b->tmp_creds.computer_name, &b->req_auth,
	                                                          &b->rep_auth, st->site_name, st->dns_ttl, &st->work);
}

NTSTATUS dns_recv(struct kloop_req *subreq, struct kloop_req *req, NTSTATUS *result)
{
	return dcerpc_netr_DsrUpdateReadOnlyServerDnsRecords_recv(subreq, kloop_req_data(req, struct dns_state),
	                                                          result);
}

void dns_post(struct kloop_req *req)
{
	auto *st = kloop_req_data(req, struct dns_state);
	uint32_t n = st->work.count < st->dns_names->count ? st->work.count : st->dns_names->count;
	if (st->work.names == nullptr || st->dns_names->names == nullptr) {
		return;
	}
	for (uint32_t i = 0; i < n; i++) {
		struct NL_DNS_NAME_INFO *to = &st->dns_names->names[i];
		const struct NL_DNS_NAME_INFO *from = &st->work.names[i];
		to->type = from->type;
		to->dns_domain_info_type = from->dns_domain_info_type;
		to->priority = from->priority;
		to->weight = from->weight;
		to->port = from->port;
		to->dns_register = from->dns_register;
		to->status = from->status;
	}
}

const struct chain_ops dns_ops = {false, dns_send, dns_recv, dns_post, nullptr};

// ---- trust hashes ----

struct trust_state {
	struct chain_base base;
	struct samr_Password new_owf_password;
	struct samr_Password old_owf_password;
	struct netr_TrustInfo *trust_info;
};

int trust_destructor(struct trust_state *st)
{
	burn(&st->new_owf_password, sizeof(st->new_owf_password));
	burn(&st->old_owf_password, sizeof(st->old_owf_password));
	burn(&st->base.tmp_creds, sizeof(st->base.tmp_creds));
	return 0;
}

struct kloop_req *trust_send(struct kloop_req *req)
{
	auto *st = kloop_req_data(req, struct trust_state);
	struct chain_base *b = &st->base;
	return dcerpc_netr_ServerGetTrustInfo_send(st, b->ev, b->binding_handle, b->srv_name_slash,
	                                           b->tmp_creds.account_name, b->tmp_creds.secure_channel_type,
	                                           b->tmp_creds.computer_name, &b->req_auth, &b->rep_auth,
	                                           &st->new_owf_password, &st->old_owf_password, &st->trust_info);
}

NTSTATUS trust_recv(struct kloop_req *subreq, struct kloop_req *req, NTSTATUS *result)
{
	return dcerpc_netr_ServerGetTrustInfo_recv(subreq, kloop_req_data(req, struct trust_state), result);
}

bool hash_is_zero(const struct samr_Password *p)
{
	uint8_t acc = 0;
	for (uint8_t v : p->hash) {
		acc |= v;
	}
	return acc == 0;
}

void trust_post(struct kloop_req *req)
{
	auto *st = kloop_req_data(req, struct trust_state);
	if (!hash_is_zero(&st->new_owf_password)) {
		netlogon_creds_des_decrypt(&st->base.tmp_creds, &st->new_owf_password);
	}
	if (!hash_is_zero(&st->old_owf_password)) {
		netlogon_creds_des_decrypt(&st->base.tmp_creds, &st->old_owf_password);
	}
}

const struct chain_ops trust_ops = {true, trust_send, trust_recv, trust_post, nullptr};

// ---- forest trust information ----

struct forest_state {
	struct chain_base base;
	struct lsa_ForestTrustInformation *forest_trust_info;
};

struct kloop_req *forest_send(struct kloop_req *req)
{
	auto *st = kloop_req_data(req, struct forest_state);
	struct chain_base *b = &st->base;
	return dcerpc_netr_GetForestTrustInformation_send(st, b->ev, b->binding_handle, b->srv_name_slash,
	                                                  b->tmp_creds.computer_name, &b->req_auth, &b->rep_auth, 0,
	                                                  &st->forest_trust_info);
}

NTSTATUS forest_recv(struct kloop_req *subreq, struct kloop_req *req, NTSTATUS *result)
{
	return dcerpc_netr_GetForestTrustInformation_recv(subreq, kloop_req_data(req, struct forest_state), result);
}

const struct chain_ops forest_ops = {false, forest_send, forest_recv, nullptr, nullptr};

// ---- logons ----

struct logon_state {
	struct kloop_context *ev;
	struct netlogon_creds_cli_context *context;
	struct dcerpc_binding_handle *binding_handle;
	char *srv_name_slash;
	enum netr_LogonInfoClass logon_level;
	const union netr_LogonLevel *logon;
	union netr_LogonLevel *logon_copy;
	uint32_t flags;
	uint16_t validation_level;
	union netr_Validation *validation;
	uint8_t authoritative;
	bool user_encrypt;
	bool try_logon_ex;
	bool try_validation6;
	bool with_flags;
	struct netlogon_creds_CredentialState *ro_creds;
	struct netlogon_creds_CredentialState *lk_creds;
	struct netlogon_creds_CredentialState tmp_creds;
	struct netr_Authenticator req_auth;
	struct netr_Authenticator rep_auth;
};

int logon_destructor(struct logon_state *st)
{
	burn(&st->tmp_creds, sizeof(st->tmp_creds));
	return 0;
}

void logon_cleanup(struct kloop_req *req, NTSTATUS status)
{
	auto *st = kloop_req_data(req, struct logon_state);
	// A server that lacks even the oldest logon call cannot serve this
	// chain at all.
	if (NT_STATUS_EQUAL(status, NT_STATUS_RPC_PROCNUM_OUT_OF_RANGE) && st->context != nullptr &&
	    !st->context->server.try_logon_with) {
		status = NT_STATUS_NETWORK_ACCESS_DENIED;
	}
	korvi::security::nl_cli_drop_locked(st->context, &st->lk_creds, status);
}

void logon_fail(struct kloop_req *req, NTSTATUS status)
{
	logon_cleanup(req, status);
	kloop_req_nterror(req, status);
}

void logon_start(struct kloop_req *req);
void logon_ex_done(struct kloop_req *subreq);
void logon_chain_done(struct kloop_req *subreq);

void logon_locked(struct kloop_req *subreq)
{
	struct kloop_req *req = kloop_req_callback_data(subreq, struct kloop_req);
	auto *st = kloop_req_data(req, struct logon_state);
	NTSTATUS status = netlogon_creds_cli_lock_recv(subreq, st, &st->lk_creds);
	hpool_free(subreq);
	if (!NT_STATUS_IS_OK(status)) {
		logon_fail(req, status);
		return;
	}
	logon_start(req);
}

// The start step and the restart point: each restart follows a lowered try
// flag, the granted lock, or a change of the stored session.
void logon_start(struct kloop_req *req)
{
	auto *st = kloop_req_data(req, struct logon_state);
	struct netlogon_creds_cli_context *context = st->context;
	hpool_free(st->ro_creds);
	st->ro_creds = nullptr;
	hpool_free(st->logon_copy);
	st->logon_copy = nullptr;
	hpool_free(st->validation);
	st->validation = hpool_zero(st, union netr_Validation);
	if (st->validation == nullptr) {
		logon_fail(req, NT_STATUS_NO_MEMORY);
		return;
	}
	if (st->binding_handle == nullptr || st->context == nullptr) {
		logon_fail(req, st->context == nullptr ? NT_STATUS_INVALID_HANDLE : NT_STATUS_CONNECTION_DISCONNECTED);
		return;
	}
	st->try_logon_ex = context->server.try_logon_ex;
	st->try_validation6 = context->server.try_validation6;
	uint8_t auth_type = 0, auth_level = 0;
	dcerpc_binding_handle_auth_info(st->binding_handle, &auth_type, &auth_level);
	if (auth_type != auth_type_schannel) {
		st->try_logon_ex = false;
		st->try_validation6 = false;
	}
	if (auth_level != auth_level_privacy) {
		st->try_validation6 = false;
	}
	struct kloop_req *subreq = nullptr;
	if (st->try_logon_ex) {
		if (st->try_validation6) {
			st->validation_level = 6;
		} else {
			st->validation_level = 3;
			st->user_encrypt = true;
		}
		st->logon_copy = netlogon_creds_shallow_copy_logon(st, st->logon_level, st->logon);
		if (st->logon_copy == nullptr) {
			logon_fail(req, NT_STATUS_NO_MEMORY);
			return;
		}
		if (st->user_encrypt) {
			if (!NT_STATUS_IS_OK(netlogon_creds_cli_get(context, st, &st->ro_creds))) {
				logon_fail(req, NT_STATUS_ACCESS_DENIED);
				return;
			}
			netlogon_creds_encrypt_samlogon_logon(st->ro_creds, st->logon_level, st->logon_copy);
		}
		subreq = dcerpc_netr_LogonSamLogonEx_send(
		        st, st->ev, st->binding_handle, st->srv_name_slash, context->client.computer, st->logon_level,
		        st->logon_copy, st->validation_level, st->validation, &st->authoritative, &st->flags);
		if (subreq == nullptr) {
			logon_fail(req, NT_STATUS_NO_MEMORY);
			return;
		}
		kloop_req_set_callback(subreq, logon_ex_done, req);
		return;
	}
	if (st->lk_creds == nullptr) {
		subreq = netlogon_creds_cli_lock_send(st, st->ev, context);
		if (subreq == nullptr) {
			logon_fail(req, NT_STATUS_NO_MEMORY);
			return;
		}
		kloop_req_set_callback(subreq, logon_locked, req);
		return;
	}
	st->tmp_creds = *st->lk_creds;
	netlogon_creds_client_authenticator(&st->tmp_creds, &st->req_auth);
	memset(&st->rep_auth, 0, sizeof(st->rep_auth));
	st->logon_copy = netlogon_creds_shallow_copy_logon(st, st->logon_level, st->logon);
	if (st->logon_copy == nullptr) {
		logon_fail(req, NT_STATUS_NO_MEMORY);
		return;
	}
	netlogon_creds_encrypt_samlogon_logon(&st->tmp_creds, st->logon_level, st->logon_copy);
	st->validation_level = 3;
	st->with_flags = context->server.try_logon_with;
	if (st->with_flags) {
		subreq = dcerpc_netr_LogonSamLogonWithFlags_send(st, st->ev, st->binding_handle, st->srv_name_slash,
		                                                 context->client.computer, &st->req_auth, &st->rep_auth,
		                                                 st->logon_level, st->logon_copy, st->validation_level,
		                                                 st->validation, &st->authoritative, &st->flags);
	} else {
		st->flags = 0;
		subreq = dcerpc_netr_LogonSamLogon_send(st, st->ev, st->binding_handle, st->srv_name_slash,
		                                        context->client.computer, &st->req_auth, &st->rep_auth,
		                                        st->logon_level, st->logon_copy, st->validation_level,
		                                        st->validation, &st->authoritative);
	}
	if (subreq == nullptr) {
		logon_fail(req, NT_STATUS_NO_MEMORY);
		return;
	}
	kloop_req_set_callback(subreq, logon_chain_done, req);
}

void logon_ex_done(struct kloop_req *subreq)
{
	struct kloop_req *req = kloop_req_callback_data(subreq, struct kloop_req);
	auto *st = kloop_req_data(req, struct logon_state);
	struct netlogon_creds_cli_context *context = st->context;
	NTSTATUS result = NT_STATUS_INTERNAL_ERROR;
	NTSTATUS status = dcerpc_netr_LogonSamLogonEx_recv(subreq, st->validation, &result);
	hpool_free(subreq);
	if (context == nullptr) {
		logon_fail(req, NT_STATUS_INVALID_HANDLE);
		return;
	}
	if (NT_STATUS_EQUAL(status, NT_STATUS_RPC_PROCNUM_OUT_OF_RANGE)) {
		context->server.try_validation6 = false;
		context->server.try_logon_ex = false;
		logon_start(req);
		return;
	}
	if (!NT_STATUS_IS_OK(status)) {
		logon_fail(req, status);
		return;
	}
	if (st->validation_level == 6 && (NT_STATUS_EQUAL(result, NT_STATUS_INVALID_INFO_CLASS) ||
	                                  NT_STATUS_EQUAL(result, NT_STATUS_INVALID_PARAMETER) ||
	                                  NT_STATUS_EQUAL(result, NT_STATUS_BUFFER_TOO_SMALL))) {
		context->server.try_validation6 = false;
		logon_start(req);
		return;
	}
	if (!NT_STATUS_IS_OK(result)) {
		logon_fail(req, result);
		return;
	}
	if (st->ro_creds == nullptr) {
		kloop_req_done(req);
		return;
	}
	if (!netlogon_creds_cli_validate(context, st->ro_creds)) {
		// Re-authenticated meanwhile: the keys of this answer are not the
		// ones the copy holds.
		logon_start(req);
		return;
	}
	netlogon_creds_decrypt_samlogon_validation(st->ro_creds, st->validation_level, st->validation);
	kloop_req_done(req);
}

void logon_chain_done(struct kloop_req *subreq)
{
	struct kloop_req *req = kloop_req_callback_data(subreq, struct kloop_req);
	auto *st = kloop_req_data(req, struct logon_state);
	struct netlogon_creds_cli_context *context = st->context;
	NTSTATUS result = NT_STATUS_INTERNAL_ERROR;
	NTSTATUS status = st->with_flags ? dcerpc_netr_LogonSamLogonWithFlags_recv(subreq, st->validation, &result)
	                                 : dcerpc_netr_LogonSamLogon_recv(subreq, st->validation, &result);
	hpool_free(subreq);
	if (context == nullptr) {
		logon_fail(req, NT_STATUS_INVALID_HANDLE);
		return;
	}
	if (st->with_flags && NT_STATUS_EQUAL(status, NT_STATUS_RPC_PROCNUM_OUT_OF_RANGE)) {
		context->server.try_logon_with = false;
		logon_start(req);
		return;
	}
	if (!NT_STATUS_IS_OK(status)) {
		logon_fail(req, status);
		return;
	}
	if (!netlogon_creds_client_check(&st->tmp_creds, &st->rep_auth.cred)) {
		logon_fail(req, NT_STATUS_ACCESS_DENIED);
		return;
	}
	*st->lk_creds = st->tmp_creds;
	status = netlogon_creds_cli_store(context, &st->lk_creds);
	// The working copy shared the stored state's names, now freed.
	st->tmp_creds.computer_name = nullptr;
	st->tmp_creds.account_name = nullptr;
	st->tmp_creds.sid = nullptr;
	if (!NT_STATUS_IS_OK(status)) {
		logon_fail(req, status);
		return;
	}
	// The chain advanced whatever the logon's own outcome.
	if (!NT_STATUS_IS_OK(result)) {
		logon_fail(req, result);
		return;
	}
	netlogon_creds_decrypt_samlogon_validation(&st->tmp_creds, st->validation_level, st->validation);
	kloop_req_done(req);
}

} // namespace

// ---- exported operations ----

KORVI_EXPORT struct kloop_req *netlogon_creds_cli_ServerPasswordSet_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev,
                                                                         struct netlogon_creds_cli_context *context,
                                                                         struct dcerpc_binding_handle *b,
                                                                         const char *new_password,
                                                                         const uint32_t *new_version) noexcept
{
	struct pwset_state *st = nullptr;
	struct kloop_req *req =
	        chain_create(mem_ctx, ev, context, b, &st, "struct netlogon_creds_cli_ServerPasswordSet_state");
	if (req == nullptr || !kloop_req_is_in_progress(req)) {
		return req;
	}
	hpool_set_destructor(st, pwset_destructor);
	if (new_password == nullptr || !E_md4hash(new_password, st->samr_password.hash) ||
	    !encode_pw_buffer(st->samr_crypt_password.data, new_password, STR_UNICODE)) {
		return nterror_posted(req, ev, NT_STATUS_INVALID_PARAMETER_MIX, __location__);
	}
	if (new_version != nullptr) {
		uint8_t *buf = st->samr_crypt_password.data;
		uint32_t len = load_le32(buf + 512);
		if (len > 500) {
			return nterror_posted(req, ev, NT_STATUS_INVALID_PARAMETER_MIX, __location__);
		}
		uint8_t *p = buf + 512 - len - 12;
		store_le32(p, 0);
		store_le32(p + 4, *new_version);
		store_le32(p + 8, password_version_marker);
	}
	return chain_start(req, ev, context, b, &pwset_ops);
}

KORVI_EXPORT NTSTATUS netlogon_creds_cli_ServerPasswordSet_recv(struct kloop_req *req) noexcept
{
	return chain_status_recv(req);
}

KORVI_EXPORT NTSTATUS netlogon_creds_cli_ServerPasswordSet(struct netlogon_creds_cli_context *context,
                                                           struct dcerpc_binding_handle *b, const char *new_password,
                                                           const uint32_t *new_version) noexcept
{
	return korvi::security::nl_cli_sync(
	        [&](HPOOL_CTX *frame, struct kloop_context *ev) {
		        return netlogon_creds_cli_ServerPasswordSet_send(frame, ev, context, b, new_password,
		                                                         new_version);
	        },
	        [](struct kloop_req *req) { return netlogon_creds_cli_ServerPasswordSet_recv(req); });
}

KORVI_EXPORT struct kloop_req *netlogon_creds_cli_DsrUpdateReadOnlyServerDnsRecords_send(
        HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct netlogon_creds_cli_context *context,
        struct dcerpc_binding_handle *b, const char *site_name, uint32_t dns_ttl,
        struct NL_DNS_NAME_INFO_ARRAY *dns_names) noexcept
{
	struct dns_state *st = nullptr;
	struct kloop_req *req = chain_create(mem_ctx, ev, context, b, &st,
	                                     "struct netlogon_creds_cli_DsrUpdateReadOnlyServerDnsRecords_state");
	if (req == nullptr || !kloop_req_is_in_progress(req)) {
		return req;
	}
	if (dns_names == nullptr) {
		return nterror_posted(req, ev, NT_STATUS_INVALID_PARAMETER, __location__);
	}
	st->site_name = site_name;
	st->dns_ttl = dns_ttl;
	st->dns_names = dns_names;
	st->work = *dns_names;
	return chain_start(req, ev, context, b, &dns_ops);
}

KORVI_EXPORT NTSTATUS netlogon_creds_cli_DsrUpdateReadOnlyServerDnsRecords_recv(struct kloop_req *req) noexcept
{
	return chain_status_recv(req);
}

KORVI_EXPORT NTSTATUS netlogon_creds_cli_DsrUpdateReadOnlyServerDnsRecords(
        struct netlogon_creds_cli_context *context, struct dcerpc_binding_handle *b, const char *site_name,
        uint32_t dns_ttl, struct NL_DNS_NAME_INFO_ARRAY *dns_names) noexcept
{
	return korvi::security::nl_cli_sync(
	        [&](HPOOL_CTX *frame, struct kloop_context *ev) {
		        return netlogon_creds_cli_DsrUpdateReadOnlyServerDnsRecords_send(frame, ev, context, b,
		                                                                         site_name, dns_ttl, dns_names);
	        },
	        [](struct kloop_req *req) { return netlogon_creds_cli_DsrUpdateReadOnlyServerDnsRecords_recv(req); });
}

KORVI_EXPORT struct kloop_req *netlogon_creds_cli_ServerGetTrustInfo_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev,
                                                                          struct netlogon_creds_cli_context *context,
                                                                          struct dcerpc_binding_handle *b) noexcept
{
	struct trust_state *st = nullptr;
	struct kloop_req *req =
	        chain_create(mem_ctx, ev, context, b, &st, "struct netlogon_creds_cli_ServerGetTrustInfo_state");
	if (req == nullptr || !kloop_req_is_in_progress(req)) {
		return req;
	}
	hpool_set_destructor(st, trust_destructor);
	return chain_start(req, ev, context, b, &trust_ops);
}

KORVI_EXPORT NTSTATUS netlogon_creds_cli_ServerGetTrustInfo_recv(struct kloop_req *req, HPOOL_CTX *mem_ctx,
                                                                 struct samr_Password *new_owf_password,
                                                                 struct samr_Password *old_owf_password,
                                                                 struct netr_TrustInfo **trust_info) noexcept
{
	if (req == nullptr) {
		return NT_STATUS_INVALID_PARAMETER;
	}
	NTSTATUS status = chain_recv(req);
	if (!NT_STATUS_IS_OK(status)) {
		return status;
	}
	auto *st = kloop_req_data(req, struct trust_state);
	if (new_owf_password != nullptr) {
		*new_owf_password = st->new_owf_password;
	}
	if (old_owf_password != nullptr) {
		*old_owf_password = st->old_owf_password;
	}
	if (trust_info != nullptr) {
		*trust_info = hpool_move(mem_ctx, &st->trust_info);
	}
	kloop_req_received(req);
	return NT_STATUS_OK;
}

KORVI_EXPORT NTSTATUS netlogon_creds_cli_ServerGetTrustInfo(struct netlogon_creds_cli_context *context,
                                                            struct dcerpc_binding_handle *b, HPOOL_CTX *mem_ctx,
                                                            struct samr_Password *new_owf_password,
                                                            struct samr_Password *old_owf_password,
                                                            struct netr_TrustInfo **trust_info) noexcept
{
	return korvi::security::nl_cli_sync(
	        [&](HPOOL_CTX *frame, struct kloop_context *ev) {
		        return netlogon_creds_cli_ServerGetTrustInfo_send(frame, ev, context, b);
	        },
	        [&](struct kloop_req *req) {
		        return netlogon_creds_cli_ServerGetTrustInfo_recv(req, mem_ctx, new_owf_password,
		                                                          old_owf_password, trust_info);
	        });
}

KORVI_EXPORT struct kloop_req *
netlogon_creds_cli_GetForestTrustInformation_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev,
                                                  struct netlogon_creds_cli_context *context,
                                                  struct dcerpc_binding_handle *b) noexcept
{
	struct forest_state *st = nullptr;
	struct kloop_req *req =
	        chain_create(mem_ctx, ev, context, b, &st, "struct netlogon_creds_cli_GetForestTrustInformation_state");
	if (req == nullptr || !kloop_req_is_in_progress(req)) {
		return req;
	}
	return chain_start(req, ev, context, b, &forest_ops);
}

KORVI_EXPORT NTSTATUS netlogon_creds_cli_GetForestTrustInformation_recv(
        struct kloop_req *req, HPOOL_CTX *mem_ctx, struct lsa_ForestTrustInformation **forest_trust_info) noexcept
{
	if (req == nullptr) {
		return NT_STATUS_INVALID_PARAMETER;
	}
	NTSTATUS status = chain_recv(req);
	if (!NT_STATUS_IS_OK(status)) {
		return status;
	}
	auto *st = kloop_req_data(req, struct forest_state);
	if (forest_trust_info != nullptr) {
		*forest_trust_info = hpool_move(mem_ctx, &st->forest_trust_info);
	}
	kloop_req_received(req);
	return NT_STATUS_OK;
}

KORVI_EXPORT NTSTATUS netlogon_creds_cli_GetForestTrustInformation(
        struct netlogon_creds_cli_context *context, struct dcerpc_binding_handle *b, HPOOL_CTX *mem_ctx,
        struct lsa_ForestTrustInformation **forest_trust_info) noexcept
{
	return korvi::security::nl_cli_sync(
	        [&](HPOOL_CTX *frame, struct kloop_context *ev) {
		        return netlogon_creds_cli_GetForestTrustInformation_send(frame, ev, context, b);
	        },
	        [&](struct kloop_req *req) {
		        return netlogon_creds_cli_GetForestTrustInformation_recv(req, mem_ctx, forest_trust_info);
	        });
}

KORVI_EXPORT struct kloop_req *netlogon_creds_cli_LogonSamLogon_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev,
                                                                     struct netlogon_creds_cli_context *context,
                                                                     struct dcerpc_binding_handle *b,
                                                                     enum netr_LogonInfoClass logon_level,
                                                                     const union netr_LogonLevel *logon,
                                                                     uint32_t flags) noexcept
{
	struct logon_state *st = nullptr;
	struct kloop_req *req = kloop_req_create(mem_ctx, &st, struct logon_state);
	if (req == nullptr) {
		return nullptr;
	}
	hpool_set_name_const(st, "struct netlogon_creds_cli_LogonSamLogon_state");
	hpool_set_destructor(st, logon_destructor);
	if (ev == nullptr) {
		kloop_req_nterror(req, NT_STATUS_INVALID_PARAMETER);
		return req;
	}
	if (context == nullptr || b == nullptr || logon == nullptr) {
		return nterror_posted(req, ev, NT_STATUS_INVALID_PARAMETER, __location__);
	}
	st->ev = ev;
	st->context = context;
	st->binding_handle = b;
	if (!korvi::security::nl_cli_watch(st, &st->binding_handle) ||
	    !korvi::security::nl_cli_watch(st, &st->context)) {
		return nterror_posted(req, ev, NT_STATUS_NO_MEMORY, __location__);
	}
	st->logon_level = logon_level;
	st->logon = logon;
	st->flags = flags;
	st->srv_name_slash = korvi::security::nl_cli_server_slash(st, context);
	if (kloop_req_nomem(st->srv_name_slash, req)) {
		return kloop_req_post(req, ev);
	}
	switch (logon_level) {
	case NetlogonInteractiveInformation:
	case NetlogonServiceInformation:
	case NetlogonGenericInformation:
	case NetlogonInteractiveTransitiveInformation:
	case NetlogonServiceTransitiveInformation:
		st->user_encrypt = true;
		break;
	default:
		break;
	}
	logon_start(req);
	if (!kloop_req_is_in_progress(req)) {
		return kloop_req_post(req, ev);
	}
	kloop_req_defer_callback(req, ev);
	return req;
}

KORVI_EXPORT NTSTATUS netlogon_creds_cli_LogonSamLogon_recv(struct kloop_req *req, HPOOL_CTX *mem_ctx,
                                                            uint16_t *validation_level,
                                                            union netr_Validation **validation, uint8_t *authoritative,
                                                            uint32_t *flags) noexcept
{
	if (req == nullptr) {
		return NT_STATUS_INVALID_PARAMETER;
	}
	auto *st = kloop_req_data(req, struct logon_state);
	if (authoritative != nullptr) {
		*authoritative = st->authoritative;
	}
	NTSTATUS status;
	if (kloop_req_is_nterror(req, &status)) {
		logon_cleanup(req, status);
		kloop_req_received(req);
		return status;
	}
	if (validation_level != nullptr) {
		*validation_level = st->validation_level;
	}
	if (validation != nullptr) {
		*validation = hpool_move(mem_ctx, &st->validation);
	}
	if (flags != nullptr) {
		*flags = st->flags;
	}
	kloop_req_received(req);
	return NT_STATUS_OK;
}

KORVI_EXPORT NTSTATUS netlogon_creds_cli_LogonSamLogon(struct netlogon_creds_cli_context *context,
                                                       struct dcerpc_binding_handle *b,
                                                       enum netr_LogonInfoClass logon_level,
                                                       const union netr_LogonLevel *logon, HPOOL_CTX *mem_ctx,
                                                       uint16_t *validation_level, union netr_Validation **validation,
                                                       uint8_t *authoritative, uint32_t *flags) noexcept
{
	uint32_t in_flags = flags != nullptr ? *flags : 0;
	return korvi::security::nl_cli_sync(
	        [&](HPOOL_CTX *frame, struct kloop_context *ev) {
		        return netlogon_creds_cli_LogonSamLogon_send(frame, ev, context, b, logon_level, logon,
		                                                     in_flags);
	        },
	        [&](struct kloop_req *req) {
		        return netlogon_creds_cli_LogonSamLogon_recv(req, mem_ctx, validation_level, validation,
		                                                     authoritative, flags);
	        });
}
