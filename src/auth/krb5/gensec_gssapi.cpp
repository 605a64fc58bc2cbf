// Kerberos 5 through the GSS-API library for the generic security layer:
// raw Kerberos ("gssapi_krb5"), the library's own SPNEGO ("gssapi_spnego",
// off by default) and the SASL "GSSAPI" mechanism with its security-layer
// negotiation after the GSS exchange.
#include <korvi/credentials.h>
#include <korvi/credentials_krb5.h>
#include <korvi/debug.h>
#include <korvi/gen/ndr_auth.h>
#include <korvi/gensec.h>
#include <korvi/gssapi_helpers.h>
#include <korvi/hpool.h>
#include <korvi/krb5_context.h>
#include <korvi/krb5_wrap.h>
#include <korvi/param.h>
#include <korvi/param_accessors.h>
#include <korvi/status.h>
#include <korvi/util_net.h>
#include <korvi/util_time.h>

#include <gssapi/gssapi.h>
extern "C" {
#include <gssapi/gssapi_krb5.h>
}

#include <arpa/inet.h>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <initializer_list>

#include "auth/krb5/krb5_internal.h"
#include "auth/gensec_internal.h"
#include "auth/krb5/gss_mech.h"
#include "util/blob/byteorder.h"

using korvi::store_be32;

#undef DBGC_CLASS
#define DBGC_CLASS DBGC_AUTH

namespace {

// make_ops stores this in the SPNEGO table and gensec_gssapi_start reads it back to choose the
// mechanism. Any other value selects Kerberos, including the 0 that the SASL table keeps.
constexpr uint8_t kAuthTypeSpnego = 9;
constexpr uint8_t kAuthTypeKrb5 = 16;
// The expiry reported until the GSS exchange completes and the real lifetime of the context is
// known.
constexpr NTTIME kNever = 0x8000000000000000ull;

// The stage only moves forward. Without SASL it goes from GSS_NEG straight to DONE; a SASL client
// passes through SSF_NEG, a SASL server through SSF_NEG and SSF_ACCEPT. An update call after DONE
// is refused as an invalid parameter.
enum gensec_gssapi_sasl_state {
	GSSAPI_STAGE_GSS_NEG = 0,
	GSSAPI_STAGE_SSF_NEG = 1,
	GSSAPI_STAGE_SSF_ACCEPT = 2,
	GSSAPI_STAGE_DONE = 3
};

// Bits of the first byte in the 4-byte layer message. An offer may combine them: 7 stands for all
// three layers.
constexpr uint8_t kSaslNoProtection = 1;
constexpr uint8_t kSaslIntegrity = 2;
constexpr uint8_t kSaslConfidentiality = 4;

// Heimdal's status codes the exchange distinguishes.
constexpr OM_uint32 kPreauthFailed = 0x96C73A18;
// These are negative krb5 codes written as unsigned 32-bit values, because GSS-API minor statuses
// are unsigned: 0x96C73A1F is -1765328353. An int result has to be cast to OM_uint32 before it is
// compared with them.
constexpr OM_uint32 kBadIntegrity = 0x96C73A1F;
constexpr OM_uint32 kClientUnknown = 0x96C73A06;
constexpr OM_uint32 kClientRevoked = 0x96C73A12;
constexpr OM_uint32 kRealmUnknown = 0x96C73A9A;
constexpr OM_uint32 kKdcUnreach = 0x96C73A9C;
constexpr OM_uint32 kCcNotFound = 0x96C73A8D;
constexpr OM_uint32 kCcEnd = 0x96C73A8E;
constexpr OM_uint32 kTicketNotYetValid = 0x96C73A21;
constexpr OM_uint32 kTicketExpired = 0x96C73A20;
constexpr OM_uint32 kServerUnknown = 0x96C73A07;
constexpr OM_uint32 kMsgType = 0x96C73A28;

// One per security context, a child of the gensec object. The context, both names and the
// delegated credentials are released by state_destructor. client_creds and server_creds are
// borrowed from the credentials object, which must therefore outlive their use here.
struct gensec_gssapi_state {
	gss_ctx_id_t gss_context;
	gss_name_t target_name;
	gss_name_t peer_name;
	OM_uint32 requested_flags;
	// What the library granted, which can be less than requested_flags; gensec_gssapi_have_feature
	// answers from this field.
	OM_uint32 granted_flags;
	gss_cred_id_t delegated_creds;
	NTTIME expiry;
	gss_OID mech_oid;
	gss_channel_bindings_t channel_bindings;
	struct smb_krb5_context *krb5_ctx;
	struct gssapi_creds_container *client_creds;
	struct gssapi_creds_container *server_creds;
	bool sasl_mode;
	enum gensec_gssapi_sasl_state sasl_stage;
	uint8_t sasl_layers;
	// Starts as the configured size and is lowered to the peer's during the SASL negotiation.
	// Wrapped messages are checked against it in SASL mode.
	uint32_t max_wrap_size;
	int exchange_count;
	// Zero means not yet computed.
	size_t cached_sig_size;
	const char *target_principal_name;
};

gensec_gssapi_state *state_of(struct gensec_security *g)
{
	return static_cast<gensec_gssapi_state *>(g->private_data);
}

bool is_krb5_oid(gss_const_OID oid)
{
	return oid != GSS_C_NO_OID && gss_oid_equal(oid, GSS_KRB5_MECHANISM);
}

const char *role_name(struct gensec_security *g)
{
	return g->gensec_role == GENSEC_CLIENT ? "client" : "server";
}

// Errors are ignored because nothing can be done about them here. Each handle is tested first, so
// the destructor also fits a state whose exchange never started or whose delegated credentials
// were handed on.
int state_destructor(void *p)
{
	auto *s = static_cast<gensec_gssapi_state *>(p);
	OM_uint32 min = 0;
	if (s->delegated_creds != GSS_C_NO_CREDENTIAL) {
		gss_release_cred(&min, &s->delegated_creds);
	}
	if (s->gss_context != GSS_C_NO_CONTEXT) {
		gss_delete_sec_context(&min, &s->gss_context, GSS_C_NO_BUFFER);
	}
	if (s->target_name != GSS_C_NO_NAME) {
		gss_release_name(&min, &s->target_name);
	}
	if (s->peer_name != GSS_C_NO_NAME) {
		gss_release_name(&min, &s->peer_name);
	}
	return 0;
}

// The library's buffer copied under mem_ctx and released; false without memory.
bool take_buffer(HPOOL_CTX *mem_ctx, gss_buffer_desc *buf, DATA_BLOB *out)
{
	OM_uint32 min = 0;
	*out = data_blob_hpool(mem_ctx, buf->value, buf->length);
	// An empty token is a valid result and has no data pointer to test; a null pointer counts as
	// lack of memory when there were bytes to copy. The library's buffer is released in both
	// cases.
	bool ok = buf->length == 0 || out->data != nullptr;
	gss_release_buffer(&min, buf);
	return ok;
}

// The fallback is a literal despite the non-const type, so the result must be neither written to
// nor freed.
char *gss_err(HPOOL_CTX *mem_ctx, OM_uint32 maj, OM_uint32 min, gss_OID mech)
{
	char *s = gssapi_error_string(mem_ctx, maj, min, mech);
	return s != nullptr ? s : const_cast<char *>("(no memory)");
}

// The library's text for a Kerberos code, under mem_ctx.
const char *krb5_err(HPOOL_CTX *mem_ctx, struct smb_krb5_context *kctx, krb5_error_code code)
{
	krb5_context ctx = kctx != nullptr ? kctx->krb5_context : nullptr;
	const char *msg = krb5_get_error_message(ctx, code);
	char *copy = hpool_strdup(mem_ctx, msg != nullptr ? msg : "unknown error");
	if (msg != nullptr) {
		krb5_free_error_message(ctx, msg);
	}
	return copy != nullptr ? copy : "(no memory)";
}

// Common start of client and server. It builds the state, turns settings and wanted features into
// request flags and prepares the library. On its own failures it frees the state and clears
// private_data, so no later call finds a dangling pointer.
NTSTATUS gensec_gssapi_start(struct gensec_security *g)
{
	auto *s = hpool_zero(g, gensec_gssapi_state);
	if (s == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	g->private_data = s;
	s->expiry = kNever;
	struct gensec_settings *st = g->settings;
	if (gensec_setting_bool(st, "gensec_gssapi", "delegation_by_kdc_policy", true)) {
		s->requested_flags |= GSS_C_DELEG_POLICY_FLAG;
	}
	if (gensec_setting_bool(st, "gensec_gssapi", "mutual", true)) {
		s->requested_flags |= GSS_C_MUTUAL_FLAG;
	}
	if (gensec_setting_bool(st, "gensec_gssapi", "delegation", false)) {
		s->requested_flags |= GSS_C_DELEG_FLAG;
	}
	if (gensec_setting_bool(st, "gensec_gssapi", "replay", true)) {
		s->requested_flags |= GSS_C_REPLAY_FLAG;
	}
	if (gensec_setting_bool(st, "gensec_gssapi", "sequence", true)) {
		s->requested_flags |= GSS_C_SEQUENCE_FLAG;
	}
	if (g->want_features & GENSEC_FEATURE_SIGN) {
		s->requested_flags |= GSS_C_INTEG_FLAG;
	}
	// Sealing asks for integrity as well, so a caller that wants sealing alone also gets a context
	// that can sign.
	if (g->want_features & GENSEC_FEATURE_SEAL) {
		s->requested_flags |= GSS_C_INTEG_FLAG | GSS_C_CONF_FLAG;
	}
	if (g->want_features & GENSEC_FEATURE_DCE_STYLE) {
		s->requested_flags |= GSS_C_DCE_STYLE;
	}
	s->granted_flags = 0;
	s->mech_oid = g->ops->auth_type == kAuthTypeSpnego ? GSS_SPNEGO_MECHANISM : GSS_KRB5_MECHANISM;

	struct loadparm_context *lp = st != nullptr ? st->lp_ctx : nullptr;
	krb5_error_code ret = smb_krb5_init_context(s, lp, &s->krb5_ctx);
	if (ret != 0) {
		DEBUG(1, ("gensec_gssapi_start: smb_krb5_init_context failed (%s)\n", krb5_err(g, nullptr, ret)));
		hpool_free(s);
		g->private_data = nullptr;
		return NT_STATUS_INTERNAL_ERROR;
	}
	s->max_wrap_size = (uint32_t)gensec_setting_int(st, "gensec_gssapi", "max wrap buf size", 65536);
	// Set once the krb5 context exists; until then the state holds no GSS-API handle that would
	// need releasing.
	_hpool_set_destructor(s, state_destructor);

	const char *realm = lp != nullptr ? lpcfg_realm(lp) : nullptr;
	// This call and the next take no context argument, so what they set is not confined to this
	// state and may affect other users of the library.
	if (realm != nullptr && gsskrb5_set_default_realm(realm) != GSS_S_COMPLETE) {
		DEBUG(1, ("gensec_gssapi_start: gsskrb5_set_default_realm failed\n"));
		hpool_free(s);
		g->private_data = nullptr;
		return NT_STATUS_INTERNAL_ERROR;
	}
	if (gsskrb5_set_dns_canonicalize(gensec_setting_bool(st, "krb5", "set_dns_canonicalize", false) ? 1 : 0) !=
	    GSS_S_COMPLETE) {
		DEBUG(1, ("gensec_gssapi_start: gsskrb5_set_dns_canonicalize failed\n"));
		hpool_free(s);
		g->private_data = nullptr;
		return NT_STATUS_INTERNAL_ERROR;
	}
	return NT_STATUS_OK;
}

NTSTATUS gensec_gssapi_server_start(struct gensec_security *g)
{
	NTSTATUS st = gensec_gssapi_start(g);
	if (!NT_STATUS_IS_OK(st)) {
		return st;
	}
	gensec_gssapi_state *s = state_of(g);
	struct cli_credentials *creds = gensec_get_credentials(g);
	if (creds == nullptr) {
		DEBUG(3, ("No machine account credentials specified\n"));
		return NT_STATUS_CANT_ACCESS_DOMAIN_INFO;
	}
	int ret = cli_credentials_get_server_gss_creds(creds, g->settings->lp_ctx, &s->server_creds);
	// The call can succeed without credentials, when neither a keytab nor a principal is set, so
	// the pointer is tested along with the code. Later update calls use server_creds without
	// testing it again.
	if (ret != 0 || s->server_creds == nullptr) {
		DEBUG(1, ("Aquiring acceptor credentials failed: %s\n", krb5_err(s, s->krb5_ctx, ret)));
		return NT_STATUS_CANT_ACCESS_DOMAIN_INFO;
	}
	return NT_STATUS_OK;
}

NTSTATUS gensec_gssapi_sasl_server_start(struct gensec_security *g)
{
	NTSTATUS st = gensec_gssapi_server_start(g);
	if (NT_STATUS_IS_OK(st)) {
		state_of(g)->sasl_mode = true;
	}
	return st;
}

// Kerberos tickets are issued for named services, so a missing host name, an address or localhost
// is refused before a state is allocated. The client's tickets are not fetched here but in the
// first update, which has the event context for talking to the KDC.
NTSTATUS gensec_gssapi_client_start(struct gensec_security *g)
{
	const char *host = gensec_get_target_hostname(g);
	if (host == nullptr) {
		DEBUG(3, ("No hostname for target computer passed in, cannot use kerberos for this connection\n"));
		return NT_STATUS_INVALID_PARAMETER;
	}
	struct in6_addr v6;
	// inet_pton is asked as well, so that an IPv6 literal is caught in each notation it accepts.
	if (is_ipaddress(host) || inet_pton(AF_INET6, host, &v6) == 1) {
		DEBUG(2, ("Cannot do GSSAPI to an IP address\n"));
		return NT_STATUS_INVALID_PARAMETER;
	}
	if (strcmp(host, "localhost") == 0) {
		DEBUG(2, ("GSSAPI to 'localhost' does not make sense\n"));
		return NT_STATUS_INVALID_PARAMETER;
	}
	NTSTATUS st = gensec_gssapi_start(g);
	if (!NT_STATUS_IS_OK(st)) {
		return st;
	}
	gensec_gssapi_state *s = state_of(g);
	struct cli_credentials *creds = gensec_get_credentials(g);
	// When the credentials act for an impersonated principal, both delegation flags are withdrawn,
	// whatever the settings asked for.
	if (creds != nullptr && cli_credentials_get_impersonate_principal(creds) != nullptr) {
		s->requested_flags &= ~(OM_uint32)(GSS_C_DELEG_FLAG | GSS_C_DELEG_POLICY_FLAG);
	}
	const char *principal = gensec_get_target_principal(g);
	gss_OID name_type = GSS_C_NO_OID;
	if (principal != nullptr) {
		s->target_principal_name = hpool_strdup(s, principal);
	} else {
		const char *realm = g->settings != nullptr && g->settings->lp_ctx != nullptr
		                            ? lpcfg_realm(g->settings->lp_ctx)
		                            : nullptr;
		const char *service = gensec_get_target_service(g);
		s->target_principal_name = hpool_asprintf(s, "%s/%s@%s", service != nullptr ? service : "host", host,
		                                          realm != nullptr ? realm : "");
		name_type = GSS_C_NT_USER_NAME;
	}
	if (s->target_principal_name == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	gss_buffer_desc name{strlen(s->target_principal_name), const_cast<char *>(s->target_principal_name)};
	OM_uint32 min = 0;
	OM_uint32 maj = gss_import_name(&min, &name, name_type, &s->target_name);
	if (maj != GSS_S_COMPLETE) {
		DEBUG(2, ("GSS Import name of %s failed: %s\n", s->target_principal_name,
		          gss_err(s, maj, min, s->mech_oid)));
		return NT_STATUS_INVALID_PARAMETER;
	}
	return NT_STATUS_OK;
}

NTSTATUS gensec_gssapi_sasl_client_start(struct gensec_security *g)
{
	NTSTATUS st = gensec_gssapi_client_start(g);
	if (NT_STATUS_IS_OK(st)) {
		state_of(g)->sasl_mode = true;
	}
	return st;
}

// Fetches the client credentials in the first round and keeps them for the following ones. Known
// krb5 codes are turned into specific NTSTATUS values, so that a wrong password, a locked account
// and an unreachable KDC can be told apart.
NTSTATUS gensec_gssapi_client_creds(struct gensec_security *g, struct kloop_context *ev)
{
	gensec_gssapi_state *s = state_of(g);
	if (s->client_creds != nullptr) {
		return NT_STATUS_OK;
	}
	const char *err = nullptr;
	struct gssapi_creds_container *gcc = nullptr;
	int ret = cli_credentials_get_client_gss_creds(gensec_get_credentials(g), ev, g->settings->lp_ctx, &gcc, &err);
	const char *why = err != nullptr ? err : krb5_err(s, s->krb5_ctx, ret);
	switch ((OM_uint32)ret) {
	case 0:
		s->client_creds = gcc;
		return NT_STATUS_OK;
	case EINVAL:
		DEBUG(3, ("Cannot obtain client GSS credentials we need to contact %s : %s\n", s->target_principal_name,
		          why));
		return NT_STATUS_INVALID_PARAMETER;
	case kPreauthFailed:
	case kBadIntegrity:
	case kClientUnknown:
		DEBUG(1, ("Wrong username or password: %s\n", why));
		return NT_STATUS_LOGON_FAILURE;
	case kClientRevoked:
		DEBUG(1, ("Account locked out: %s\n", why));
		return NT_STATUS_ACCOUNT_LOCKED_OUT;
	case kRealmUnknown:
	case kKdcUnreach:
		DEBUG(3, ("Cannot reach a KDC we require to contact %s : %s\n", s->target_principal_name, why));
		return NT_STATUS_NO_LOGON_SERVERS;
	// No usable ticket was found in the cache. This is reported as a time difference, because a
	// clock that is off is a likely reason for a new ticket to be unusable.
	case kCcNotFound:
	case kCcEnd:
		DEBUG(2, ("Error obtaining ticket we require to contact %s: (possibly due to clock skew between us "
		          "and the KDC) %s\n",
		          s->target_principal_name, why));
		return NT_STATUS_TIME_DIFFERENCE_AT_DC;
	default:
		DEBUG(1, ("Aquiring initiator credentials failed: %s\n", why));
		return NT_STATUS_UNSUCCESSFUL;
	}
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
// Directs the library's KDC traffic through ev, or back to the default when ev is null. The
// setting is not tied to a GSS context, so update_gss_neg sets it just before its library call and
// resets it right after; a pointer left behind could outlive its event context.
bool set_send_to_kdc(struct kloop_context *ev)
{
	// Heimdal asks the library's KDC plugin, not the function set here.
	korvi::krb5::route_gss_kdc_exchanges(ev != nullptr, ev);
	struct gsskrb5_send_to_kdc send = {};
	if (ev != nullptr) {
		send.func = reinterpret_cast<void *>(smb_krb5_send_and_recv_func);
		send.ptr = ev;
	}
	return gsskrb5_set_send_to_kdc(&send) == GSS_S_COMPLETE;
}
#pragma GCC diagnostic pop

// Only logs. It inquires the credentials of our own side to show whose they are and how long they
// last; the caller has already decided on the status.
void log_expired_creds(gensec_gssapi_state *s, struct gensec_security *g, HPOOL_CTX *mem_ctx)
{
	DEBUG(0, ("GSS %s Update(krb5)(%d) Update failed, credentials expired during GSSAPI handshake!\n", role_name(g),
	          s->exchange_count));
	gss_cred_id_t cred = GSS_C_NO_CREDENTIAL;
	if (g->gensec_role == GENSEC_CLIENT && s->client_creds != nullptr) {
		cred = s->client_creds->creds;
	} else if (g->gensec_role == GENSEC_SERVER && s->server_creds != nullptr) {
		cred = s->server_creds->creds;
	}
	OM_uint32 min = 0, lifetime = 0;
	gss_name_t name = GSS_C_NO_NAME;
	gss_cred_usage_t usage = GSS_C_BOTH;
	OM_uint32 maj = gss_inquire_cred(&min, cred, &name, &lifetime, &usage, nullptr);
	if (maj != GSS_S_COMPLETE) {
		DEBUG(0, ("inquiry of credential lifefime via GSSAPI gss_inquire_cred failed: %s\n",
		          gss_err(mem_ctx, maj, min, s->mech_oid)));
		return;
	}
	gss_buffer_desc shown = GSS_C_EMPTY_BUFFER;
	if (gss_display_name(&min, name, &shown, nullptr) != GSS_S_COMPLETE) {
		shown.length = 0;
		shown.value = nullptr;
	}
	const char *usage_name = usage == GSS_C_INITIATE ? "GSS_C_INITIATE"
	                         : usage == GSS_C_ACCEPT ? "GSS_C_ACCEPT"
	                                                 : "GSS_C_BOTH";
	// A GSS-API buffer carries a length and need not end in a NUL byte, so the text is printed
	// with an explicit precision. That argument is an int, hence the limit to INT_MAX.
	int len = (int)std::min<size_t>(shown.length, INT_MAX);
	const char *text = shown.value != nullptr ? static_cast<const char *>(shown.value) : "";
	if (lifetime > 0) {
		DEBUG(0, ("GSSAPI gss_inquire_cred indicates expiry of %*.*s in %u sec for %s\n", len, len, text,
		          (unsigned)lifetime, usage_name));
	} else {
		DEBUG(0, ("GSSAPI gss_inquire_cred indicates %*.*s has already expired for %s\n", len, len, text,
		          usage_name));
	}
	gss_release_name(&min, &name);
	gss_release_buffer(&min, &shown);
}

// One round of the GSS exchange: the peer's token goes in, ours comes out. While the library wants
// more, the stage stays the same and the next token arrives here again. Completion sets the expiry
// and moves the stage on.
NTSTATUS update_gss_neg(struct gensec_security *g, HPOOL_CTX *out_mem_ctx, struct kloop_context *ev, const DATA_BLOB in,
                        DATA_BLOB *out)
{
	gensec_gssapi_state *s = state_of(g);
	OM_uint32 min = 0, maj = 0, lifetime = 0;
	gss_buffer_desc input{in.length, in.data};
	gss_buffer_desc output = GSS_C_EMPTY_BUFFER;
	gss_OID actual = GSS_C_NO_OID;
	// 0 asks the library for its default lifetime.
	OM_uint32 time_req = (OM_uint32)gensec_setting_int(g->settings, "gensec_gssapi", "requested_life_time", 0);

	if (g->gensec_role == GENSEC_CLIENT) {
		NTSTATUS st = gensec_gssapi_client_creds(g, ev);
		if (!NT_STATUS_IS_OK(st)) {
			return st;
		}
		if (!set_send_to_kdc(ev)) {
			DEBUG(1, ("gensec_gssapi_update: gsskrb5_set_send_to_kdc failed\n"));
			return NT_STATUS_INTERNAL_ERROR;
		}
		maj = gss_init_sec_context(&min, s->client_creds->creds, &s->gss_context, s->target_name, s->mech_oid,
		                           s->requested_flags, time_req, s->channel_bindings, &input, &actual, &output,
		                           &s->granted_flags, &lifetime);
		if (actual != GSS_C_NO_OID) {
			s->mech_oid = actual;
		}
		// Reset before the result is looked at, so that failed rounds leave the event context
		// behind as well. If the reset fails, the output token has to be released here because
		// nobody else will take it.
		if (!set_send_to_kdc(nullptr)) {
			gss_release_buffer(&min, &output);
			DEBUG(1, ("gensec_gssapi_update: gsskrb5_set_send_to_kdc failed\n"));
			return NT_STATUS_INTERNAL_ERROR;
		}
	} else if (g->gensec_role == GENSEC_SERVER) {
		maj = gss_accept_sec_context(&min, &s->gss_context, s->server_creds->creds, &input, s->channel_bindings,
		                             &s->peer_name, &actual, &output, &s->granted_flags, &lifetime,
		                             &s->delegated_creds);
		// The mechanism that was really used replaces the requested one. Error texts, the check on
		// krb5 minor codes and the packet functions rely on it.
		if (actual != GSS_C_NO_OID) {
			s->mech_oid = actual;
		}
	} else {
		return NT_STATUS_INVALID_PARAMETER;
	}
	s->exchange_count++;

	if (maj == GSS_S_COMPLETE) {
		if (!take_buffer(out_mem_ctx, &output, out)) {
			return NT_STATUS_NO_MEMORY;
		}
		if ((s->granted_flags & GSS_C_DELEG_FLAG) && s->delegated_creds != GSS_C_NO_CREDENTIAL) {
			DEBUG(5, ("gensec_gssapi: credentials were delegated\n"));
		} else {
			DEBUG(5, ("gensec_gssapi: NO credentials were delegated\n"));
		}
		struct timeval now = timeval_current();
		// NTTIME counts units of 100 nanoseconds, 10000000 to a second: a lifetime of 36000
		// seconds adds 360000000000.
		s->expiry = timeval_to_nttime(&now) + (NTTIME)lifetime * 10000000ull;
		// For SASL the finished GSS exchange is only the first part. More processing is reported
		// even when the output token is empty, since the layer negotiation still has to follow.
		if (s->sasl_mode) {
			s->sasl_stage = GSSAPI_STAGE_SSF_NEG;
			return NT_STATUS_MORE_PROCESSING_REQUIRED;
		}
		s->sasl_stage = GSSAPI_STAGE_DONE;
		if (gensec_have_feature(g, GENSEC_FEATURE_SEAL)) {
			DEBUG(5, ("GSSAPI Connection will be cryptographically sealed\n"));
		} else if (gensec_have_feature(g, GENSEC_FEATURE_SIGN)) {
			DEBUG(5, ("GSSAPI Connection will be cryptographically signed\n"));
		} else {
			DEBUG(5, ("GSSAPI Connection will have no cryptographic protection\n"));
		}
		return NT_STATUS_OK;
	}
	if (maj == GSS_S_CONTINUE_NEEDED) {
		if (!take_buffer(out_mem_ctx, &output, out)) {
			return NT_STATUS_NO_MEMORY;
		}
		return NT_STATUS_MORE_PROCESSING_REQUIRED;
	}
	// The minor status decides the answer below: release with another one.
	OM_uint32 release_min = 0;
	gss_release_buffer(&release_min, &output);
	if (maj == GSS_S_CONTEXT_EXPIRED) {
		log_expired_creds(s, g, out_mem_ctx);
		return NT_STATUS_INVALID_PARAMETER;
	}
	char *why = gss_err(out_mem_ctx, maj, min, s->mech_oid);
	// Minor codes belong to their mechanism, so the krb5 values below mean nothing for another
	// one; its failures become a plain logon failure.
	if (!is_krb5_oid(s->mech_oid)) {
		DEBUG(1, ("GSS %s Update(%d) failed: %s\n", role_name(g), s->exchange_count, why));
		return NT_STATUS_LOGON_FAILURE;
	}
	switch (min) {
	case kTicketNotYetValid:
		DEBUG(1, ("Error with ticket to contact %s: possible clock skew between us and the KDC or target "
		          "server: %s\n",
		          s->target_principal_name, why));
		return NT_STATUS_TIME_DIFFERENCE_AT_DC;
	case kTicketExpired:
		DEBUG(1, ("Error with ticket to contact %s: ticket is expired, possible clock skew between us and the "
		          "KDC or target server: %s\n",
		          s->target_principal_name, why));
		return NT_STATUS_INVALID_PARAMETER;
	case kKdcUnreach:
		DEBUG(3, ("Cannot reach a KDC we require in order to obtain a ticket to %s: %s\n",
		          s->target_principal_name, why));
		return NT_STATUS_NO_LOGON_SERVERS;
	case kServerUnknown:
		DEBUG(3, ("Server %s is not registered with our KDC: %s\n", s->target_principal_name, why));
		return NT_STATUS_INVALID_PARAMETER;
	case kMsgType:
		return NT_STATUS_INVALID_PARAMETER;
	case kBadIntegrity:
		// An acceptor's ticket or PAC whose checksum does not verify with
		// the key that decrypted it: the peer is not who it claims.
		DEBUG(1, ("GSS %s Update(krb5)(%d) Update failed: %s\n", role_name(g), s->exchange_count, why));
		return g->gensec_role == GENSEC_SERVER ? NT_STATUS_ACCESS_DENIED : NT_STATUS_LOGON_FAILURE;
	default:
		DEBUG(1, ("GSS %s Update(krb5)(%d) Update failed: %s\n", role_name(g), s->exchange_count, why));
		return NT_STATUS_LOGON_FAILURE;
	}
}

// Reads the size that follows the layer byte: 01 00 00 gives 65536.
uint32_t be24(const uint8_t *p)
{
	return ((uint32_t)p[0] << 16) | ((uint32_t)p[1] << 8) | p[2];
}

// The peer's 4-byte layer message: its layers and size.
NTSTATUS unwrap_layers(gensec_gssapi_state *s, HPOOL_CTX *mem_ctx, const DATA_BLOB in, uint8_t *layers, uint32_t *size)
{
	gss_buffer_desc input{in.length, in.data};
	gss_buffer_desc output = GSS_C_EMPTY_BUFFER;
	OM_uint32 min = 0;
	OM_uint32 maj = gss_unwrap(&min, s->gss_context, &input, &output, nullptr, nullptr);
	if (maj != GSS_S_COMPLETE) {
		gss_release_buffer(&min, &output);
		DEBUG(1, ("gensec_gssapi_update: GSS UnWrap of SASL protection negotiation failed: %s\n",
		          gss_err(mem_ctx, maj, min, s->mech_oid)));
		return NT_STATUS_ACCESS_DENIED;
	}
	// The message is one layer byte and a 24-bit size. Anything shorter would be read past its
	// end.
	if (output.length < 4) {
		gss_release_buffer(&min, &output);
		return NT_STATUS_INVALID_PARAMETER;
	}
	const auto *b = static_cast<const uint8_t *>(output.value);
	*layers = b[0];
	*size = be24(b + 1);
	gss_release_buffer(&min, &output);
	return NT_STATUS_OK;
}

NTSTATUS wrap_layers(gensec_gssapi_state *s, HPOOL_CTX *mem_ctx, const uint8_t msg[4], DATA_BLOB *out)
{
	gss_buffer_desc input{4, const_cast<uint8_t *>(msg)};
	gss_buffer_desc output = GSS_C_EMPTY_BUFFER;
	OM_uint32 min = 0;
	// The zero asks for integrity without encryption: the layer message is protected against
	// change but can be read on the wire.
	OM_uint32 maj = gss_wrap(&min, s->gss_context, 0, GSS_C_QOP_DEFAULT, &input, nullptr, &output);
	if (GSS_ERROR(maj)) {
		DEBUG(1, ("GSS Update(SSF_NEG): GSS Wrap failed: %s\n", gss_err(mem_ctx, maj, min, s->mech_oid)));
		return NT_STATUS_ACCESS_DENIED;
	}
	return take_buffer(mem_ctx, &output, out) ? NT_STATUS_OK : NT_STATUS_NO_MEMORY;
}

// Sends each incoming message to the step that the stage calls for. A stage is left only after its
// reply has been built, so an error does not move the negotiation on.
NTSTATUS gensec_gssapi_update(struct gensec_security *g, HPOOL_CTX *out_mem_ctx, struct kloop_context *ev,
                              const DATA_BLOB in, DATA_BLOB *out)
{
	gensec_gssapi_state *s = state_of(g);
	*out = data_blob_null;
	switch (s->sasl_stage) {
	case GSSAPI_STAGE_GSS_NEG:
		return update_gss_neg(g, out_mem_ctx, ev, in, out);
	case GSSAPI_STAGE_SSF_NEG:
		if (g->gensec_role == GENSEC_CLIENT) {
			uint8_t offered = 0;
			uint32_t size = 0;
			NTSTATUS st = unwrap_layers(s, out_mem_ctx, in, &offered, &size);
			if (!NT_STATUS_IS_OK(st)) {
				return st;
			}
			// The smaller limit wins: with 65536 on our side and 65535 from the server, 65535 is
			// kept and sent back in the reply.
			if (size < s->max_wrap_size) {
				s->max_wrap_size = size;
			}
			// One layer, the strongest both sides can use: servers refuse a
			// reply that names several.
			s->sasl_layers = 0;
			// With 7 offered and sealing available the reply is 4. With 6 offered and neither
			// sealing nor signing available no layer fits, sasl_layers stays 0 and the connection
			// is refused.
			if ((offered & kSaslConfidentiality) && gensec_have_feature(g, GENSEC_FEATURE_SEAL)) {
				s->sasl_layers = kSaslConfidentiality;
			} else if ((offered & kSaslIntegrity) && gensec_have_feature(g, GENSEC_FEATURE_SIGN)) {
				s->sasl_layers = kSaslIntegrity;
			} else if (offered & kSaslNoProtection) {
				s->sasl_layers = kSaslNoProtection;
			}
			if (s->sasl_layers == 0) {
				DEBUG(1, ("Remote server does not support unprotected connections\n"));
				return NT_STATUS_ACCESS_DENIED;
			}
			uint8_t reply[4];
			// The size is written first and its top byte then replaced by the layer: 65536 is
			// stored as 00 01 00 00 and with sealing becomes 04 01 00 00. The size therefore has
			// to fit in 24 bits.
			store_be32(reply, s->max_wrap_size);
			reply[0] = s->sasl_layers;
			st = wrap_layers(s, out_mem_ctx, reply, out);
			if (!NT_STATUS_IS_OK(st)) {
				return st;
			}
			s->sasl_stage = GSSAPI_STAGE_DONE;
			if (gensec_have_feature(g, GENSEC_FEATURE_SEAL)) {
				DEBUG(3, ("SASL/GSSAPI Connection to server will be cryptographically sealed\n"));
			} else if (gensec_have_feature(g, GENSEC_FEATURE_SIGN)) {
				DEBUG(3, ("SASL/GSSAPI Connection to server will be cryptographically signed\n"));
			} else {
				DEBUG(3,
				      ("SASL/GSSAPI Connection to server will have no cryptographically protection\n"));
			}
			return NT_STATUS_OK;
		}
		if (g->gensec_role == GENSEC_SERVER) {
			if (in.length != 0) {
				DEBUG(1, ("SASL/GSSAPI: client sent non-zero length starting SASL negotiation!\n"));
			}
			uint8_t offer[4];
			store_be32(offer, s->max_wrap_size);
			s->sasl_layers = 0;
			uint8_t layers = 0;
			if (gensec_have_feature(g, GENSEC_FEATURE_SEAL)) {
				layers |= kSaslConfidentiality;
			}
			if (gensec_have_feature(g, GENSEC_FEATURE_SIGN)) {
				layers |= kSaslIntegrity;
			}
			// Without a security layer there is nothing to wrap, so a size of zero is announced
			// and the offer is 01 00 00 00. With signing and sealing and the default size it is 07
			// 01 00 00.
			if (layers == 0) {
				memset(offer, 0, sizeof(offer));
			}
			layers |= kSaslNoProtection;
			offer[0] = layers;
			NTSTATUS st = wrap_layers(s, out_mem_ctx, offer, out);
			if (!NT_STATUS_IS_OK(st)) {
				return st;
			}
			s->sasl_stage = GSSAPI_STAGE_SSF_ACCEPT;
			return NT_STATUS_MORE_PROCESSING_REQUIRED;
		}
		return NT_STATUS_INVALID_PARAMETER;
	case GSSAPI_STAGE_SSF_ACCEPT: {
		uint8_t chosen = 0;
		uint32_t size = 0;
		NTSTATUS st = unwrap_layers(s, out_mem_ctx, in, &chosen, &size);
		if (!NT_STATUS_IS_OK(st)) {
			return st;
		}
		if (size < s->max_wrap_size) {
			s->max_wrap_size = size;
		}
		s->sasl_layers = 0;
		// The client's choice is checked against the features of the context and not taken on its
		// word; a layer that this side does not have ends the negotiation. The checks run before
		// the stage becomes DONE, while the answers still come from the granted flags.
		if (chosen & kSaslConfidentiality) {
			if (!gensec_have_feature(g, GENSEC_FEATURE_SEAL)) {
				DEBUG(1, ("Remote client wanted seal, but gensec refused\n"));
				return NT_STATUS_ACCESS_DENIED;
			}
			s->sasl_layers |= kSaslConfidentiality;
		}
		if (chosen & kSaslIntegrity) {
			if (!gensec_have_feature(g, GENSEC_FEATURE_SIGN)) {
				DEBUG(1, ("Remote client wanted sign, but gensec refused\n"));
				return NT_STATUS_ACCESS_DENIED;
			}
			s->sasl_layers |= kSaslIntegrity;
		}
		if (chosen & kSaslNoProtection) {
			s->sasl_layers |= kSaslNoProtection;
		}
		s->sasl_stage = GSSAPI_STAGE_DONE;
		if (gensec_have_feature(g, GENSEC_FEATURE_SEAL)) {
			DEBUG(5, ("SASL/GSSAPI Connection from client will be cryptographically sealed\n"));
		} else if (gensec_have_feature(g, GENSEC_FEATURE_SIGN)) {
			DEBUG(5, ("SASL/GSSAPI Connection from client will be cryptographically signed\n"));
		} else {
			DEBUG(5, ("SASL/GSSAPI Connection from client will have no cryptographic protection\n"));
		}
		return NT_STATUS_OK;
	}
	default:
		return NT_STATUS_INVALID_PARAMETER;
	}
}

// The tests run in a fixed order and the first matching one usually returns, so callers should ask
// for one feature at a time: sign and seal in one mask are answered for sign alone.
bool gensec_gssapi_have_feature(struct gensec_security *g, uint32_t feature)
{
	gensec_gssapi_state *s = state_of(g);
	// sasl_layers is meaningful once the negotiation has ended. Before that the granted GSS flags
	// answer, and the negotiation itself uses them to decide what can be offered or chosen.
	bool sasl_done = s->sasl_mode && s->sasl_stage == GSSAPI_STAGE_DONE;
	if (feature & GENSEC_FEATURE_SIGN) {
		// The confidentiality layer protects integrity as well: with one
		// layer agreed, it answers for signing too.
		if (sasl_done) {
			return (s->sasl_layers & (kSaslIntegrity | kSaslConfidentiality)) &&
			       (s->granted_flags & GSS_C_INTEG_FLAG);
		}
		return (s->granted_flags & GSS_C_INTEG_FLAG) != 0;
	}
	if (feature & GENSEC_FEATURE_SEAL) {
		if (sasl_done) {
			return (s->sasl_layers & kSaslConfidentiality) && (s->granted_flags & GSS_C_CONF_FLAG);
		}
		return (s->granted_flags & GSS_C_CONF_FLAG) != 0;
	}
	if ((feature & GENSEC_FEATURE_SESSION_KEY) && is_krb5_oid(s->mech_oid)) {
		return true;
	}
	if (feature & GENSEC_FEATURE_DCE_STYLE) {
		return (s->granted_flags & GSS_C_DCE_STYLE) != 0;
	}
	// Integrity is required first. Then force_new_spnego wins over disable_new_spnego, and with
	// neither set the context's session key decides.
	if (feature & GENSEC_FEATURE_NEW_SPNEGO) {
		if (!(s->granted_flags & GSS_C_INTEG_FLAG)) {
			return false;
		}
		if (gensec_setting_bool(g->settings, "gensec_gssapi", "force_new_spnego", false)) {
			return true;
		}
		if (gensec_setting_bool(g->settings, "gensec_gssapi", "disable_new_spnego", false)) {
			return false;
		}
		return korvi::auth::gssmech::new_spnego_by_session_key(s->gss_context);
	}
	if (feature & GENSEC_FEATURE_ASYNC_REPLIES) {
		return true;
	}
	if (feature & GENSEC_FEATURE_SIGN_PKT_HEADER) {
		return (g->want_features & (GENSEC_FEATURE_SEAL | GENSEC_FEATURE_SIGN)) != 0;
	}
	return false;
}

// Has the form of a callback so that the session_info helper can ask for error texts without
// knowing the state's type; self must be a gensec_gssapi_state.
const char *gssapi_err_text(HPOOL_CTX *mem_ctx, const void *self, OM_uint32 maj, OM_uint32 min)
{
	return gss_err(mem_ctx, maj, min, static_cast<const gensec_gssapi_state *>(self)->mech_oid);
}

NTSTATUS gensec_gssapi_wrap(struct gensec_security *g, HPOOL_CTX *mem_ctx, const DATA_BLOB *in, DATA_BLOB *out)
{
	gensec_gssapi_state *s = state_of(g);
	OM_uint32 maj = 0, min = 0;
	NTSTATUS st = korvi::auth::gssmech::protect(s->gss_context, false, gensec_have_feature(g, GENSEC_FEATURE_SEAL),
	                                            mem_ctx, in, out, &maj, &min);
	if (maj != 0) {
		DEBUG(1, ("gensec_gssapi_wrap: GSS Wrap failed: %s\n", gssapi_err_text(mem_ctx, s, maj, min)));
	}
	// The wrapped size is known only afterwards, so the limit is tested on the result. With a
	// limit of 65536, an input of 65536 bytes grows past it and is refused; callers keep below it
	// by asking gensec_gssapi_max_input_size first.
	if (NT_STATUS_IS_OK(st) && s->sasl_mode && out->length > s->max_wrap_size) {
		DEBUG(1,
		      ("gensec_gssapi_wrap: when wrapped, INPUT data (%zu) is grew to be larger than SASL negotiated "
		       "maximum output size (%zu > %zu)\n",
		       in->length, out->length, (size_t)s->max_wrap_size));
		data_blob_free(out);
		return NT_STATUS_INVALID_PARAMETER;
	}
	return st;
}

NTSTATUS gensec_gssapi_unwrap(struct gensec_security *g, HPOOL_CTX *mem_ctx, const DATA_BLOB *in, DATA_BLOB *out)
{
	gensec_gssapi_state *s = state_of(g);
	// Tested before any cryptography, so an oversized message costs no work. Outside SASL no limit
	// was negotiated and none is applied.
	if (s->sasl_mode && in->length > s->max_wrap_size) {
		DEBUG(1, ("gensec_gssapi_unwrap: WRAPPED data is larger than SASL negotiated maximum size\n"));
		return NT_STATUS_INVALID_PARAMETER;
	}
	OM_uint32 maj = 0, min = 0;
	NTSTATUS st = korvi::auth::gssmech::protect(s->gss_context, true, gensec_have_feature(g, GENSEC_FEATURE_SEAL),
	                                            mem_ctx, in, out, &maj, &min);
	if (maj != 0) {
		DEBUG(1, ("gensec_gssapi_unwrap: GSS UnWrap failed: %s\n", gssapi_err_text(mem_ctx, s, maj, min)));
	}
	return st;
}

size_t gensec_gssapi_max_wrapped_size(struct gensec_security *g)
{
	return state_of(g)->max_wrap_size;
}

// Gives the largest plaintext whose wrapped form still fits in max_wrap_size. The answer depends
// on whether sealing is in use, so it should be asked after the negotiation. 0 means the limit
// could not be determined.
size_t gensec_gssapi_max_input_size(struct gensec_security *g)
{
	gensec_gssapi_state *s = state_of(g);
	OM_uint32 min = 0, max_input = 0;
	OM_uint32 maj = gss_wrap_size_limit(&min, s->gss_context, gensec_have_feature(g, GENSEC_FEATURE_SEAL) ? 1 : 0,
	                                    GSS_C_QOP_DEFAULT, s->max_wrap_size, &max_input);
	if (GSS_ERROR(maj)) {
		// There is no memory context among the parameters, so the error text gets a temporary one
		// without a parent, which must be freed here.
		HPOOL_CTX *tmp = hpool_new(nullptr);
		DEBUG(1, ("gensec_gssapi_max_input_size: determining signature size with gss_wrap_size_limit failed: "
		          "%s\n",
		          gss_err(tmp, maj, min, s->mech_oid)));
		hpool_free(tmp);
		return 0;
	}
	return max_input;
}

// Computed on the first call and kept; later calls return the same size whatever data_size they
// pass.
size_t gensec_gssapi_sig_size(struct gensec_security *g, size_t data_size)
{
	gensec_gssapi_state *s = state_of(g);
	if (s->cached_sig_size == 0) {
		s->cached_sig_size = gssapi_get_sig_size(s->gss_context, s->mech_oid, s->requested_flags, data_size);
	}
	return s->cached_sig_size;
}

bool header_signing(struct gensec_security *g)
{
	return (g->want_features & GENSEC_FEATURE_SIGN_PKT_HEADER) != 0;
}

NTSTATUS gensec_gssapi_seal_packet(struct gensec_security *g, HPOOL_CTX *mem_ctx, uint8_t *data, size_t length,
                                   const uint8_t *whole_pdu, size_t pdu_length, DATA_BLOB *sig)
{
	gensec_gssapi_state *s = state_of(g);
	// The signature size is passed in as well, because sealing has to know where the signature
	// ends and the encrypted data begins. Signing alone does not need it.
	return korvi::auth::gssmech::seal_packet(s->gss_context, s->mech_oid, header_signing(g),
	                                         gensec_gssapi_sig_size(g, length), mem_ctx, data, length, whole_pdu,
	                                         pdu_length, sig);
}

NTSTATUS gensec_gssapi_unseal_packet(struct gensec_security *g, uint8_t *data, size_t length, const uint8_t *whole_pdu,
                                     size_t pdu_length, const DATA_BLOB *sig)
{
	gensec_gssapi_state *s = state_of(g);
	return korvi::auth::gssmech::unseal_packet(s->gss_context, s->mech_oid, header_signing(g), data, length,
	                                           whole_pdu, pdu_length, sig);
}

NTSTATUS gensec_gssapi_sign_packet(struct gensec_security *g, HPOOL_CTX *mem_ctx, const uint8_t *data, size_t length,
                                   const uint8_t *whole_pdu, size_t pdu_length, DATA_BLOB *sig)
{
	gensec_gssapi_state *s = state_of(g);
	return korvi::auth::gssmech::sign_packet(s->gss_context, s->mech_oid, header_signing(g), mem_ctx, data, length,
	                                         whole_pdu, pdu_length, sig);
}

NTSTATUS gensec_gssapi_check_packet(struct gensec_security *g, const uint8_t *data, size_t length,
                                    const uint8_t *whole_pdu, size_t pdu_length, const DATA_BLOB *sig)
{
	gensec_gssapi_state *s = state_of(g);
	// The helper fills in this format, so its conversions must keep their number, order and types:
	// one unsigned, three sizes and the error text.
	return korvi::auth::gssmech::check_packet(s->gss_context, s->mech_oid, header_signing(g),
	                                          "gssapi_check_packet(hdr_signing=%u,sig_size=%zu,data=%zu,pdu=%zu) "
	                                          "failed: %s\n",
	                                          data, length, whole_pdu, pdu_length, sig);
}

NTTIME gensec_gssapi_expire_time(struct gensec_security *g)
{
	return state_of(g)->expiry;
}

NTSTATUS gensec_gssapi_session_key(struct gensec_security *g, HPOOL_CTX *mem_ctx, DATA_BLOB *session_key)
{
	return gssapi_get_session_key(mem_ctx, state_of(g)->gss_context, session_key, nullptr);
}

// Builds the session under a temporary context and moves it to mem_ctx at the end, so each error
// exit drops the unfinished session with one free.
NTSTATUS gensec_gssapi_session_info(struct gensec_security *g, HPOOL_CTX *mem_ctx,
                                    struct auth_session_info **session_info)
{
	gensec_gssapi_state *s = state_of(g);
	HPOOL_CTX *tmp = hpool_named_const(mem_ctx, 0, "gensec_gssapi_session_info context");
	if (tmp == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	struct auth_session_info *info = nullptr;
	NTSTATUS st = korvi::auth::gssmech::session_info(g, tmp, s->gss_context, s->peer_name, s->krb5_ctx,
	                                                 gssapi_err_text, s, &info);
	if (!NT_STATUS_IS_OK(st)) {
		hpool_free(tmp);
		return st;
	}
	if ((s->granted_flags & GSS_C_DELEG_FLAG) && s->delegated_creds != GSS_C_NO_CREDENTIAL) {
		DEBUG(10, ("gensec_gssapi: delegated credentials supplied by client\n"));
		// Allocated under info, so the credentials move along when the session is handed to
		// mem_ctx.
		struct cli_credentials *creds = cli_credentials_init(info);
		if (creds == nullptr) {
			hpool_free(tmp);
			return NT_STATUS_NO_MEMORY;
		}
		cli_credentials_set_conf(creds, g->settings->lp_ctx);
		cli_credentials_set_anonymous(creds);
		const char *err = nullptr;
		int ret = cli_credentials_set_client_gss_creds(creds, g->settings->lp_ctx, s->delegated_creds,
		                                               OBTAINED_SPECIFIED, &err);
		if (ret != 0) {
			DEBUG(2, ("Failed to get gss creds: %s\n",
			          err != nullptr ? err : krb5_err(tmp, s->krb5_ctx, ret)));
			hpool_free(tmp);
			return NT_STATUS_NO_MEMORY;
		}
		// These credentials consist of a Kerberos ticket and no password, so another mechanism
		// would have nothing to work with.
		cli_credentials_set_kerberos_state(creds, KERBEROS_REQUIRED);
		// The handle now belongs to the new credentials object. Without this line state_destructor
		// would release it a second time. A further call finds no delegated credentials.
		s->delegated_creds = GSS_C_NO_CREDENTIAL;
		info->credentials = creds;
	} else {
		DEBUG(10, ("gensec_gssapi: NO delegated credentials supplied by client\n"));
	}
	*session_info = static_cast<struct auth_session_info *>(hpool_steal(mem_ctx, info));
	hpool_free(tmp);
	return NT_STATUS_OK;
}

const char *kKrb5Oids[] = {GENSEC_OID_KERBEROS5_OLD, GENSEC_OID_KERBEROS5, nullptr};
const char *kSpnegoOids[] = {GENSEC_OID_SPNEGO, nullptr};

// Fills one operations table; the name selects the variant and must match one of the strings
// exactly, as any other falls through to raw Kerberos. The SASL table returns early and so has no
// packet functions, OIDs or magic check.
struct gensec_security_ops make_ops(const char *name)
{
	struct gensec_security_ops o = {};
	o.name = name;
	o.update = gensec_gssapi_update;
	o.max_input_size = gensec_gssapi_max_input_size;
	o.max_wrapped_size = gensec_gssapi_max_wrapped_size;
	o.wrap = gensec_gssapi_wrap;
	o.unwrap = gensec_gssapi_unwrap;
	o.session_key = gensec_gssapi_session_key;
	o.session_info = gensec_gssapi_session_info;
	o.have_feature = gensec_gssapi_have_feature;
	o.expire_time = gensec_gssapi_expire_time;
	o.kerberos = true;
	o.priority = 80;
	if (strcmp(name, "gssapi_krb5_sasl") == 0) {
		o.sasl_name = "GSSAPI";
		o.client_start = gensec_gssapi_sasl_client_start;
		o.server_start = gensec_gssapi_sasl_server_start;
		o.enabled = true;
		return o;
	}
	o.client_start = gensec_gssapi_client_start;
	o.server_start = gensec_gssapi_server_start;
	o.magic = gensec_magic_check_krb5_oid;
	o.seal_packet = gensec_gssapi_seal_packet;
	o.sign_packet = gensec_gssapi_sign_packet;
	o.check_packet = gensec_gssapi_check_packet;
	o.unseal_packet = gensec_gssapi_unseal_packet;
	if (strcmp(name, "gssapi_spnego") == 0) {
		o.sasl_name = "GSS-SPNEGO";
		o.auth_type = kAuthTypeSpnego;
		o.oid = kSpnegoOids;
		o.enabled = false;
		return o;
	}
	o.auth_type = kAuthTypeKrb5;
	o.oid = kKrb5Oids;
	// Set for raw Kerberos alone; the SPNEGO table returns before this and leaves the entry null.
	o.sig_size = gensec_gssapi_sig_size;
	o.enabled = true;
	return o;
}

// The tables have static lifetime because registration passes their addresses. They stand before
// gssapi_hook_installed so that they are filled in before the hook is set: variables in one source
// file are initialised in the order they appear.
const struct gensec_security_ops gensec_gssapi_spnego_ops = make_ops("gssapi_spnego");
const struct gensec_security_ops gensec_gssapi_krb5_ops = make_ops("gssapi_krb5");
const struct gensec_security_ops gensec_gssapi_sasl_krb5_ops = make_ops("gssapi_krb5_sasl");

// Stops at the first table that cannot be registered; those registered before it stay registered.
NTSTATUS gensec_gssapi_init() noexcept
{
	for (const struct gensec_security_ops *ops :
	     {&gensec_gssapi_spnego_ops, &gensec_gssapi_krb5_ops, &gensec_gssapi_sasl_krb5_ops}) {
		NTSTATUS st = gensec_register(ops);
		if (!NT_STATUS_IS_OK(st)) {
			DEBUG(0, ("Failed to register '%s' gensec backend!\n", ops->name));
			return st;
		}
	}
	return NT_STATUS_OK;
}

[[maybe_unused]] const bool gssapi_hook_installed = (korvi::auth::set_gssapi_init_hook(gensec_gssapi_init), true);

} // namespace

namespace korvi::auth {

// Referenced by whoever needs the mechanisms in a static link, so that this
// file (and its registration) is kept.
bool gensec_gssapi_linked() noexcept
{
	// Returning the flag makes the caller depend on this object file, which keeps the linker from
	// leaving it out of a static program.
	return gssapi_hook_installed;
}

} // namespace korvi::auth
