// The SMB client's own Kerberos mechanism, "gse_krb5": client tickets come
// straight from a credential cache, the target principal from the realm
// mapping of the host, and a server accepts with the machine account's
// memory keytab.
#include "auth/krb5/gse_internal.h"
#include "auth/credentials_internal.h"
#include "auth/krb5/gss_mech.h"
#include "os/narrow.h"

#include <korvi/credentials.h>
#include <korvi/credentials_krb5.h>
#include <korvi/krb5_context.h>
#include <korvi/debug.h>
#include <korvi/gen/ndr_auth.h>
#include <korvi/gse_krb5.h>
#include <korvi/gssapi_helpers.h>
#include <korvi/hpool.h>
#include <korvi/param.h>
#include <korvi/status.h>
#include <korvi/util_net.h>
#include <korvi/util_time.h>

extern "C" {
#include <gssapi/gssapi_krb5.h>
}

#include <arpa/inet.h>
#include <cstring>

#undef DBGC_CLASS
// Runs Kerberos handshakes through GSSAPI and offers them as the table of callbacks that
// make_gse_ops fills. A start callback builds a gse_context and stores it in private_data; the
// later callbacks fetch it from there, so they need a successful start first. gensec_gse_update
// then feeds peer tokens to the client or server step until that step returns NT_STATUS_OK, which
// is also when the expiry is set. Signing, sealing, key and session calls work on the resulting
// gss_context, mostly by handing it to shared helpers. The library handles are kept in that one
// gse_context and released by its pool destructor.
#define DBGC_CLASS DBGC_AUTH

namespace {

// Expiry reported until a handshake completes and set_expiry puts a real time in its place.
constexpr NTTIME kNever = 0x8000000000000000ull;
// gse_init_server compares the whole major status with this value; a match selects the acceptor
// fallback instead of an error return.
constexpr OM_uint32 kBadStructureBadName = 0x3020000;

// "major: minor" of a GSS failure under mem_ctx; "" when the major code
// cannot be displayed.
const char *gse_errstr(HPOOL_CTX *mem_ctx, krb5_context k5, OM_uint32 maj, OM_uint32 min)
{
	// ctx is the library's message cursor. Starting at 0 asks for the first message, and only that
	// one is read.
	OM_uint32 m = 0, ctx = 0;
	gss_buffer_desc text = GSS_C_EMPTY_BUFFER;
	if (gss_display_status(&m, maj, GSS_C_GSS_CODE, GSS_C_NO_OID, &ctx, &text) != GSS_S_COMPLETE) {
		return "";
	}
	char *out = hpool_strndup(mem_ctx, static_cast<const char *>(text.value), text.length);
	gss_release_buffer(&m, &text);
	if (out == nullptr) {
		return "";
	}
	// The minor code is looked up as a krb5 error number. If there is no text for it, or the
	// joined string cannot be allocated, the major text is returned alone.
	const char *minor = krb5_get_error_message(k5, (krb5_error_code)min);
	if (minor != nullptr) {
		char *both = hpool_asprintf(mem_ctx, "%s: %s", out, minor);
		krb5_free_error_message(k5, minor);
		if (both != nullptr) {
			return both;
		}
	}
	return out;
}

// Also runs for a context whose setup was abandoned half way. Each handle is therefore tested
// first, which relies on hpool_zero having left the unset ones null.
int gse_context_destructor(void *p)
{
	auto *gse = static_cast<gse_context *>(p);
	OM_uint32 min = 0;
	if (gse->k5_context != nullptr) {
		// The cache and the keytab are closed through k5_context, so both must go before
		// krb5_free_context; in the other order the close calls would get a freed context.
		if (gse->krb5_ccache != nullptr) {
			krb5_cc_close(gse->k5_context, gse->krb5_ccache);
			gse->krb5_ccache = nullptr;
		}
		if (gse->server_keytab != nullptr) {
			krb5_kt_close(gse->k5_context, gse->server_keytab);
			gse->server_keytab = nullptr;
		}
		krb5_free_context(gse->k5_context);
		gse->k5_context = nullptr;
	}
	// The GSS calls take no krb5 context, so they can follow the block above and do not depend on
	// it.
	if (gse->gss_context != GSS_C_NO_CONTEXT) {
		gss_delete_sec_context(&min, &gse->gss_context, GSS_C_NO_BUFFER);
	}
	if (gse->target_name != GSS_C_NO_NAME) {
		gss_release_name(&min, &gse->target_name);
	}
	if (gse->peer_name != GSS_C_NO_NAME) {
		gss_release_name(&min, &gse->peer_name);
	}
	if (gse->gss_creds != GSS_C_NO_CREDENTIAL) {
		gss_release_cred(&min, &gse->gss_creds);
	}
	if (gse->delegated_creds != GSS_C_NO_CREDENTIAL) {
		gss_release_cred(&min, &gse->delegated_creds);
	}
	return 0;
}

// The library's token copied under mem_ctx (an empty one stays empty);
// NT_STATUS_NO_MEMORY replaces status when the copy fails.
NTSTATUS take_token(HPOOL_CTX *mem_ctx, gss_buffer_desc *buf, DATA_BLOB *out, NTSTATUS status)
{
	OM_uint32 min = 0;
	*out = data_blob_null;
	// Skipping empty tokens keeps the null test below meaning one thing, a failed allocation.
	if (buf->length != 0) {
		*out = data_blob_hpool(mem_ctx, buf->value, buf->length);
		if (out->data == nullptr) {
			status = NT_STATUS_NO_MEMORY;
		}
	}
	// The buffer belongs to the GSS library, so it is released whether or not the copy worked.
	// Callers must not use it afterwards.
	gss_release_buffer(&min, buf);
	return status;
}

void set_expiry(gse_context *gse, OM_uint32 lifetime)
{
	struct timeval now = timeval_current();
	// lifetime is in seconds and NTTIME counts units of 100 nanoseconds, hence the factor: 36000
	// seconds add 360000000000. The product is taken in 64 bits; in 32 bits it would overflow from
	// 430 seconds on.
	gse->expiry = timeval_to_nttime(&now) + (NTTIME)lifetime * 10000000ull;
}

// Usable only after a start callback has succeeded, since those set private_data. The callbacks
// use the result without a null test.
gse_context *gse_of(struct gensec_security *g)
{
	return static_cast<gse_context *>(g->private_data);
}

// Refuses targets that cannot name a service principal, then picks the ticket cache and leaves the
// rest to gse_init_client. On failure private_data stays as it was.
NTSTATUS gensec_gse_client_start(struct gensec_security *g)
{
	const char *host = gensec_get_target_hostname(g);
	const char *service = gensec_get_target_service(g);
	struct cli_credentials *creds = gensec_get_credentials(g);
	const char *user = creds != nullptr ? cli_credentials_get_username(creds) : nullptr;
	const char *pass = creds != nullptr ? cli_credentials_get_password(creds) : nullptr;
	if (host == nullptr) {
		DEBUG(1, ("Could not determine hostname for target computer, cannot use kerberos\n"));
		return NT_STATUS_INVALID_PARAMETER;
	}
	// Principals are built from host names, so a literal address is refused before any setup. v6
	// is scratch space: only the return value of inet_pton matters, 1 for a valid IPv6 literal.
	struct in6_addr v6;
	if (is_ipaddress(host) || inet_pton(AF_INET6, host, &v6) == 1) {
		DEBUG(2, ("Cannot do GSE to an IP address\n"));
		return NT_STATUS_INVALID_PARAMETER;
	}
	if (strcmp(host, "localhost") == 0) {
		DEBUG(2, ("GSE to 'localhost' does not make sense\n"));
		return NT_STATUS_INVALID_PARAMETER;
	}
	// Wanting a session key also asks for integrity, in step with gensec_gse_have_feature, which
	// answers SESSION_KEY from the integrity flag.
	bool sign = (g->want_features & (GENSEC_FEATURE_SESSION_KEY | GENSEC_FEATURE_SIGN)) != 0;
	bool seal = (g->want_features & GENSEC_FEATURE_SEAL) != 0;
	OM_uint32 extra = (g->want_features & GENSEC_FEATURE_DCE_STYLE) ? GSS_C_DCE_STYLE : 0;
	// Tickets the credentials already hold (a password kinit goes into a
	// private cache of theirs) are used from that cache; otherwise the
	// default one.
	char *ccache_name = nullptr;
	if (creds != nullptr && creds->ccache != nullptr &&
	    cli_credentials_get_kerberos_state(creds) != KERBEROS_DISABLED) {
		auto *ccc = static_cast<struct ccache_container *>(creds->ccache);
		// The cache is handed over by full name, not by handle, because gse_context_init resolves
		// it again in a krb5 context of its own. If the name cannot be read, null selects the
		// default cache.
		if (ccc->ccache != nullptr && ccc->smb_krb5_context != nullptr &&
		    krb5_cc_get_full_name(ccc->smb_krb5_context->krb5_context, ccc->ccache, &ccache_name) != 0) {
			ccache_name = nullptr;
		}
	}
	gse_context *gse = nullptr;
	NTSTATUS st = gse_init_client(g, sign, seal, ccache_name, host, service, user, pass, extra, &gse);
	// Nothing keeps the name after gse_init_client returns, so it is freed on success and failure
	// alike.
	krb5_xfree(ccache_name);
	if (NT_STATUS_IS_OK(st)) {
		g->private_data = gse;
	}
	return st;
}

// Unlike on the client side, wanting only a session key does not request integrity here. The
// context is allocated under g and so shares its lifetime.
NTSTATUS gensec_gse_server_start(struct gensec_security *g)
{
	bool sign = (g->want_features & GENSEC_FEATURE_SIGN) != 0;
	bool seal = (g->want_features & GENSEC_FEATURE_SEAL) != 0;
	OM_uint32 extra = (g->want_features & GENSEC_FEATURE_DCE_STYLE) ? GSS_C_DCE_STYLE : 0;
	gse_context *gse = nullptr;
	NTSTATUS st = gse_init_server(g, sign, seal, extra, &gse);
	if (NT_STATUS_IS_OK(st)) {
		g->private_data = gse;
	}
	return st;
}

// One handshake round. NT_STATUS_MORE_PROCESSING_REQUIRED means that out has to reach the peer;
// the peer's answer, if one comes, is the input of the next call.
NTSTATUS gensec_gse_update(struct gensec_security *g, HPOOL_CTX *mem_ctx, struct kloop_context *, const DATA_BLOB in,
                           DATA_BLOB *out)
{
	gse_context *gse = gse_of(g);
	switch (g->gensec_role) {
	case GENSEC_CLIENT:
		return gse_get_client_auth_token(mem_ctx, gse, &in, out);
	case GENSEC_SERVER:
		return gse_get_server_auth_token(mem_ctx, gse, &in, out);
	}
	return NT_STATUS_INVALID_PARAMETER;
}

// Signing, sealing and DCE style are answered from what the handshake granted, not from what was
// requested. The first matching test returns, so ask for one feature at a time: SIGN and SEAL
// together are answered from the integrity flag, which says nothing about sealing.
bool gensec_gse_have_feature(struct gensec_security *g, uint32_t feature)
{
	gse_context *gse = gse_of(g);
	if (feature & (GENSEC_FEATURE_SESSION_KEY | GENSEC_FEATURE_SIGN)) {
		return (gse->granted_flags & GSS_C_INTEG_FLAG) != 0;
	}
	if (feature & GENSEC_FEATURE_SEAL) {
		return (gse->granted_flags & GSS_C_CONF_FLAG) != 0;
	}
	if (feature & GENSEC_FEATURE_DCE_STYLE) {
		return (gse->granted_flags & GSS_C_DCE_STYLE) != 0;
	}
	if (feature & GENSEC_FEATURE_NEW_SPNEGO) {
		// The integrity flag is tested first, so the helper looks at the context only if integrity
		// was granted.
		return (gse->granted_flags & GSS_C_INTEG_FLAG) != 0 &&
		       korvi::auth::gssmech::new_spnego_by_session_key(gse->gss_context);
	}
	if (feature & GENSEC_FEATURE_ASYNC_REPLIES) {
		return true;
	}
	// Answered from the caller's wishes, not from granted_flags: true as soon as signing or
	// sealing was wanted.
	if (feature & GENSEC_FEATURE_SIGN_PKT_HEADER) {
		return (g->want_features & (GENSEC_FEATURE_SEAL | GENSEC_FEATURE_SIGN)) != 0;
	}
	return false;
}

// Gives gse_errstr the untyped signature that the session_info helper takes as a callback. self
// must be a gse_context whose k5_context is still open.
const char *gse_err_text(HPOOL_CTX *mem_ctx, const void *self, OM_uint32 maj, OM_uint32 min)
{
	return gse_errstr(mem_ctx, static_cast<const gse_context *>(self)->k5_context, maj, min);
}

// Whether to seal is asked through gensec_have_feature rather than read from requested_flags. maj
// only decides about logging; the result is st in either case.
NTSTATUS gensec_gse_wrap(struct gensec_security *g, HPOOL_CTX *mem_ctx, const DATA_BLOB *in, DATA_BLOB *out)
{
	gse_context *gse = gse_of(g);
	OM_uint32 maj = 0, min = 0;
	NTSTATUS st = korvi::auth::gssmech::protect(
	        gse->gss_context, false, gensec_have_feature(g, GENSEC_FEATURE_SEAL), mem_ctx, in, out, &maj, &min);
	if (maj != 0) {
		DEBUG(0, ("gensec_gse_wrap: GSS Wrap failed: %s\n", gse_err_text(mem_ctx, gse, maj, min)));
	}
	return st;
}

// Uses the same helper as gensec_gse_wrap with the second argument turned to true, and the same
// sealing query, so both directions expect the same protection.
NTSTATUS gensec_gse_unwrap(struct gensec_security *g, HPOOL_CTX *mem_ctx, const DATA_BLOB *in, DATA_BLOB *out)
{
	gse_context *gse = gse_of(g);
	OM_uint32 maj = 0, min = 0;
	NTSTATUS st = korvi::auth::gssmech::protect(gse->gss_context, true, gensec_have_feature(g, GENSEC_FEATURE_SEAL),
	                                            mem_ctx, in, out, &maj, &min);
	if (maj != 0) {
		DEBUG(0, ("gensec_gse_unwrap: GSS UnWrap failed: %s\n", gse_err_text(mem_ctx, gse, maj, min)));
	}
	return st;
}

// The limit is the 65535 set in gse_context_init. gensec_gse_max_input_size works back from it to
// the plaintext that fits.
size_t gensec_gse_max_wrapped_size(struct gensec_security *g)
{
	return gse_of(g)->max_wrap_size;
}

// Asks the library how much plaintext still fits into max_wrap_size once wrapped, which depends on
// whether sealing is on. A failure is reported as 0, so a caller must not take 0 for a usable
// size.
size_t gensec_gse_max_input_size(struct gensec_security *g)
{
	gse_context *gse = gse_of(g);
	OM_uint32 min = 0, max_input = 0;
	OM_uint32 maj = gss_wrap_size_limit(&min, gse->gss_context, gensec_have_feature(g, GENSEC_FEATURE_SEAL) ? 1 : 0,
	                                    GSS_C_QOP_DEFAULT, gse->max_wrap_size, &max_input);
	if (GSS_ERROR(maj)) {
		HPOOL_CTX *tmp = hpool_new(nullptr);
		DEBUG(1, ("gensec_gssapi_max_input_size: determining signature size with gss_wrap_size_limit failed: "
		          "%s\n",
		          gse_errstr(tmp, gse->k5_context, maj, min)));
		hpool_free(tmp);
		return 0;
	}
	return max_input;
}

size_t gensec_gse_sig_size(struct gensec_security *g, size_t data_size)
{
	gse_context *gse = gse_of(g);
	// Zero means not yet computed. The first non-zero result is kept, so data_size matters only
	// until then: after a call with 100 bytes has stored a size, a call with 5000 returns that
	// same size.
	if (gse->cached_sig_size == 0) {
		gse->cached_sig_size =
		        gssapi_get_sig_size(gse->gss_context, &gse->mech_desc, gse->requested_flags, data_size);
	}
	return gse->cached_sig_size;
}

// Shared by the four packet callbacks, so that protecting and verifying follow the same choice
// about the header.
bool header_signing(struct gensec_security *g)
{
	return (g->want_features & GENSEC_FEATURE_SIGN_PKT_HEADER) != 0;
}

// The one packet callback that needs the signature size beforehand, so it may fill cached_sig_size
// on the way. data is writable because the sealed bytes replace the plaintext.
NTSTATUS gensec_gse_seal_packet(struct gensec_security *g, HPOOL_CTX *mem_ctx, uint8_t *data, size_t length,
                                const uint8_t *whole_pdu, size_t pdu_length, DATA_BLOB *sig)
{
	gse_context *gse = gse_of(g);
	return korvi::auth::gssmech::seal_packet(gse->gss_context, &gse->mech_desc, header_signing(g),
	                                         gensec_gse_sig_size(g, length), mem_ctx, data, length, whole_pdu,
	                                         pdu_length, sig);
}

// No signature size is worked out here, as sig brings its own length. data is writable because the
// plaintext replaces the sealed bytes.
NTSTATUS gensec_gse_unseal_packet(struct gensec_security *g, uint8_t *data, size_t length, const uint8_t *whole_pdu,
                                  size_t pdu_length, const DATA_BLOB *sig)
{
	gse_context *gse = gse_of(g);
	return korvi::auth::gssmech::unseal_packet(gse->gss_context, &gse->mech_desc, header_signing(g), data, length,
	                                           whole_pdu, pdu_length, sig);
}

// data is const here: signing yields only sig and leaves the payload as it is.
NTSTATUS gensec_gse_sign_packet(struct gensec_security *g, HPOOL_CTX *mem_ctx, const uint8_t *data, size_t length,
                                const uint8_t *whole_pdu, size_t pdu_length, DATA_BLOB *sig)
{
	gse_context *gse = gse_of(g);
	return korvi::auth::gssmech::sign_packet(gse->gss_context, &gse->mech_desc, header_signing(g), mem_ctx, data,
	                                         length, whole_pdu, pdu_length, sig);
}

NTSTATUS gensec_gse_check_packet(struct gensec_security *g, const uint8_t *data, size_t length,
                                 const uint8_t *whole_pdu, size_t pdu_length, const DATA_BLOB *sig)
{
	gse_context *gse = gse_of(g);
	return korvi::auth::gssmech::check_packet(gse->gss_context, &gse->mech_desc, header_signing(g),
	                                          "gssapi_check_packet(hdr_signing=%u,sig_size=%zudata=%zu,pdu=%zu) "
	                                          "failed: %s\n",
	                                          data, length, whole_pdu, pdu_length, sig);
}

NTTIME gensec_gse_expire_time(struct gensec_security *g)
{
	return gse_of(g)->expiry;
}

NTSTATUS gensec_gse_session_key(struct gensec_security *g, HPOOL_CTX *mem_ctx, DATA_BLOB *session_key)
{
	return gssapi_get_session_key(mem_ctx, gse_of(g)->gss_context, session_key, nullptr);
}

// The helper works under a temporary pool, so whatever it leaves there goes away with tmp. Only
// info is moved to mem_ctx, and that must happen before tmp is freed. On failure *session_info is
// not written. peer_name is filled by the server step and stays null on a client.
NTSTATUS gensec_gse_session_info(struct gensec_security *g, HPOOL_CTX *mem_ctx, struct auth_session_info **session_info)
{
	gse_context *gse = gse_of(g);
	HPOOL_CTX *tmp = hpool_named_const(mem_ctx, 0, "gensec_gse_session_info context");
	if (tmp == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	struct auth_session_info *info = nullptr;
	NTSTATUS st = korvi::auth::gssmech::session_info(g, tmp, gse->gss_context, gse->peer_name, nullptr,
	                                                 gse_err_text, gse, &info);
	if (NT_STATUS_IS_OK(st)) {
		*session_info = static_cast<struct auth_session_info *>(hpool_steal(mem_ctx, info));
	}
	hpool_free(tmp);
	return st;
}

// The null at the end marks the length, as the table carries no count.
const char *kGseOids[] = {GENSEC_OID_KERBEROS5_OLD, GENSEC_OID_KERBEROS5, nullptr};

// Starts from a zeroed table, so a callback that is not assigned here stays null.
struct gensec_security_ops make_gse_ops()
{
	struct gensec_security_ops o = {};
	o.name = "gse_krb5";
	o.auth_type = 16;
	o.oid = kGseOids;
	o.client_start = gensec_gse_client_start;
	o.server_start = gensec_gse_server_start;
	o.magic = gensec_magic_check_krb5_oid;
	o.update = gensec_gse_update;
	o.seal_packet = gensec_gse_seal_packet;
	o.sign_packet = gensec_gse_sign_packet;
	o.sig_size = gensec_gse_sig_size;
	o.max_input_size = gensec_gse_max_input_size;
	o.max_wrapped_size = gensec_gse_max_wrapped_size;
	o.check_packet = gensec_gse_check_packet;
	o.unseal_packet = gensec_gse_unseal_packet;
	o.wrap = gensec_gse_wrap;
	o.unwrap = gensec_gse_unwrap;
	o.session_key = gensec_gse_session_key;
	o.session_info = gensec_gse_session_info;
	o.have_feature = gensec_gse_have_feature;
	o.expire_time = gensec_gse_expire_time;
	o.enabled = true;
	o.kerberos = true;
	o.priority = 80;
	return o;
}

} // namespace

// Setup shared by client and server. On success the caller gets a context owned by mem_ctx; on
// failure the context is already freed and *_gse_ctx is not written.
NTSTATUS gse_context_init(HPOOL_CTX *mem_ctx, bool do_sign, bool do_seal, const char *ccache_name,
                          uint32_t add_gss_c_flags, gse_context **_gse_ctx) noexcept
{
	auto *gse = hpool_zero(mem_ctx, gse_context);
	if (gse == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	// Installed before the first handle is opened, so from here on hpool_free is enough to undo a
	// partial setup.
	_hpool_set_destructor(gse, gse_context_destructor);
	gse->expiry = kNever;
	gse->max_wrap_size = 65535;
	// Copies the descriptor only. Its elements still point at the library's own bytes and must not
	// be freed.
	gse->mech_desc = *GSS_KRB5_MECHANISM;
	gse->requested_flags = GSS_C_MUTUAL_FLAG | GSS_C_DELEG_POLICY_FLAG | GSS_C_REPLAY_FLAG | GSS_C_SEQUENCE_FLAG;
	if (do_sign) {
		gse->requested_flags |= GSS_C_INTEG_FLAG;
	}
	// Sealing brings integrity with it: with do_sign false and do_seal true, both flags are
	// requested.
	if (do_seal) {
		gse->requested_flags |= GSS_C_INTEG_FLAG | GSS_C_CONF_FLAG;
	}
	gse->requested_flags |= add_gss_c_flags;

	krb5_error_code k5ret = krb5_init_context(&gse->k5_context);
	if (k5ret != 0) {
		const char *msg = krb5_get_error_message(nullptr, k5ret);
		DEBUG(0, ("Failed to initialize kerberos context! (%s)\n", msg != nullptr ? msg : "unknown"));
		krb5_free_error_message(nullptr, msg);
		// Cleared before the free so that the destructor skips its krb5 block instead of freeing a
		// context that was not created.
		gse->k5_context = nullptr;
		hpool_free(gse);
		return NT_STATUS_INTERNAL_ERROR;
	}
	// The default name belongs to k5_context, so it is not freed here. The server setup passes
	// null and takes this path too, although it accepts with a keytab.
	if (ccache_name == nullptr) {
		ccache_name = krb5_cc_default_name(gse->k5_context);
	}
	k5ret = krb5_cc_resolve(gse->k5_context, ccache_name, &gse->krb5_ccache);
	if (k5ret != 0) {
		const char *msg = krb5_get_error_message(gse->k5_context, k5ret);
		DEBUG(1, ("Failed to resolve credential cache '%s'! (%s)\n", ccache_name != nullptr ? ccache_name : "",
		          msg != nullptr ? msg : "unknown"));
		krb5_free_error_message(gse->k5_context, msg);
		// Keeps the destructor from closing a cache that was not resolved.
		gse->krb5_ccache = nullptr;
		hpool_free(gse);
		return NT_STATUS_INTERNAL_ERROR;
	}
	*_gse_ctx = gse;
	return NT_STATUS_OK;
}

// Prepares the target name and the credential but produces no token; that starts with
// gse_get_client_auth_token. A failure of the shared setup is reported as NT_STATUS_NO_MEMORY,
// whatever its own status was.
NTSTATUS gse_init_client(HPOOL_CTX *mem_ctx, bool do_sign, bool do_seal, const char *ccache_name, const char *server,
                         const char *service, const char *, const char *, uint32_t add_gss_c_flags,
                         gse_context **_gse_ctx) noexcept
{
	if (server == nullptr || service == nullptr) {
		return NT_STATUS_INVALID_PARAMETER;
	}
	gse_context *gse = nullptr;
	if (!NT_STATUS_IS_OK(gse_context_init(mem_ctx, do_sign, do_seal, ccache_name, add_gss_c_flags, &gse))) {
		return NT_STATUS_NO_MEMORY;
	}
	// Allocated under gse, so the error paths release the string together with the context.
	char *principal = kerberos_get_principal_from_service_hostname(gse, service, server, lp_realm());
	if (principal == nullptr) {
		hpool_free(gse);
		return NT_STATUS_NO_MEMORY;
	}
	OM_uint32 min = 0;
	gss_buffer_desc name{strlen(principal), principal};
	// Imported as a user name, not as a host-based service, so the library takes the string as a
	// principal instead of building one from service and host.
	OM_uint32 maj = gss_import_name(&min, &name, GSS_C_NT_USER_NAME, &gse->target_name);
	if (maj != GSS_S_COMPLETE) {
		DEBUG(5, ("gss_import_name failed for %s, with [%s]\n", principal,
		          gse_errstr(gse, gse->k5_context, maj, min)));
		hpool_free(gse);
		return NT_STATUS_INTERNAL_ERROR;
	}
	hpool_free(principal);
	maj = gss_krb5_import_cred(&min, gse->krb5_ccache, nullptr, nullptr, &gse->gss_creds);
	if (maj != GSS_S_COMPLETE) {
		// The name is read back from the open cache because ccache_name may have been null, and
		// the log should show which cache was really used.
		char *ccache = nullptr;
		if (krb5_cc_get_full_name(gse->k5_context, gse->krb5_ccache, &ccache) != 0) {
			ccache = nullptr;
		}
		DEBUG(5, ("gss_krb5_import_cred ccache[%s] failed with [%s] -the caller may retry after a kinit.\n",
		          ccache != nullptr ? ccache : "", gse_errstr(gse, gse->k5_context, maj, min)));
		krb5_xfree(ccache);
		hpool_free(gse);
		return NT_STATUS_INTERNAL_ERROR;
	}
	// The option has no value, so an empty buffer goes with it. Without the option the mechanism
	// may add confidentiality and integrity flags by itself, beyond what do_sign and do_seal asked
	// for.
	gss_buffer_desc empty = GSS_C_EMPTY_BUFFER;
	maj = gss_set_cred_option(&min, &gse->gss_creds, GSS_KRB5_CRED_NO_CI_FLAGS_X, &empty);
	if (maj != GSS_S_COMPLETE) {
		DEBUG(0, ("gss_set_cred_option(GSS_KRB5_CRED_NO_CI_FLAGS_X), failed with [%s]\n",
		          gse_errstr(gse, gse->k5_context, maj, min)));
		hpool_free(gse);
		return NT_STATUS_INTERNAL_ERROR;
	}
	*_gse_ctx = gse;
	return NT_STATUS_OK;
}

NTSTATUS gse_init_server(HPOOL_CTX *mem_ctx, bool do_sign, bool do_seal, uint32_t add_gss_c_flags,
                         gse_context **_gse_ctx) noexcept
{
	gse_context *gse = nullptr;
	if (!NT_STATUS_IS_OK(gse_context_init(mem_ctx, do_sign, do_seal, nullptr, add_gss_c_flags, &gse))) {
		return NT_STATUS_NO_MEMORY;
	}
	// Stored in the context because the credential below is built on this keytab; the destructor
	// closes it.
	if (gse_krb5_get_server_keytab(gse->k5_context, &gse->server_keytab) != 0) {
		gse->server_keytab = nullptr;
		hpool_free(gse);
		return NT_STATUS_INTERNAL_ERROR;
	}
	OM_uint32 min = 0;
	// Counterpart of the client's import, with a keytab and no cache. The null principal ties the
	// credential to no single name in the keytab.
	OM_uint32 maj = gss_krb5_import_cred(&min, nullptr, nullptr, gse->server_keytab, &gse->gss_creds);
	if (maj == kBadStructureBadName) {
		// Fallback for this one status. gss_acquire_cred has no keytab argument, so the keytab is
		// first registered by name as the acceptor identity. The name is allocated under gse and
		// goes away with it.
		const char *ktname = nullptr;
		if (smb_krb5_keytab_name(gse, gse->k5_context, gse->server_keytab, &ktname) != 0 ||
		    gsskrb5_register_acceptor_identity(ktname) != GSS_S_COMPLETE) {
			hpool_free(gse);
			return NT_STATUS_INTERNAL_ERROR;
		}
		// Limits the credential to the Kerberos mechanism instead of leaving the choice to the
		// library.
		gss_OID_set_desc mechs = {1, &gse->mech_desc};
		maj = gss_acquire_cred(&min, GSS_C_NO_NAME, GSS_C_INDEFINITE, &mechs, GSS_C_ACCEPT, &gse->gss_creds,
		                       nullptr, nullptr);
		if (maj != GSS_S_COMPLETE) {
			DEBUG(0, ("gss_acquire_creds failed with [%s]\n", gse_errstr(gse, gse->k5_context, maj, min)));
			hpool_free(gse);
			return NT_STATUS_INTERNAL_ERROR;
		}
	} else if (maj != GSS_S_COMPLETE) {
		DEBUG(0, ("gss_krb5_import_cred failed with [%s]\n", gse_errstr(gse, gse->k5_context, maj, min)));
		hpool_free(gse);
		return NT_STATUS_INTERNAL_ERROR;
	}
	*_gse_ctx = gse;
	return NT_STATUS_OK;
}

NTSTATUS gse_get_client_auth_token(HPOOL_CTX *mem_ctx, gse_context *gse, const DATA_BLOB *token_in,
                                   DATA_BLOB *token_out) noexcept
{
	OM_uint32 min = 0, lifetime = 0;
	gss_buffer_desc in{token_in->length, token_in->data};
	gss_buffer_desc out = GSS_C_EMPTY_BUFFER;
	// The first round passes a null gss_context, which the library replaces and later rounds
	// continue. The 0 asks for the default lifetime. granted_flags is written on each round and is
	// final only at GSS_S_COMPLETE.
	OM_uint32 maj = gss_init_sec_context(&min, gse->gss_creds, &gse->gss_context, gse->target_name, &gse->mech_desc,
	                                     gse->requested_flags, 0, GSS_C_NO_CHANNEL_BINDINGS, &in, nullptr, &out,
	                                     &gse->granted_flags, &lifetime);
	NTSTATUS st;
	switch (maj) {
	case GSS_S_COMPLETE:
		set_expiry(gse, lifetime);
		st = NT_STATUS_OK;
		break;
	case GSS_S_CONTINUE_NEEDED:
		st = NT_STATUS_MORE_PROCESSING_REQUIRED;
		break;
	// Any other status ends the client side. A token the library may have produced is dropped,
	// whereas the server step forwards it.
	default:
		DEBUG(0, ("gss_init_sec_context failed with [%s]\n", gse_errstr(mem_ctx, gse->k5_context, maj, min)));
		gss_release_buffer(&min, &out);
		*token_out = data_blob_null;
		return NT_STATUS_INTERNAL_ERROR;
	}
	return take_token(mem_ctx, &out, token_out, st);
}

NTSTATUS gse_get_server_auth_token(HPOOL_CTX *mem_ctx, gse_context *gse, const DATA_BLOB *token_in,
                                   DATA_BLOB *token_out) noexcept
{
	OM_uint32 min = 0, lifetime = 0;
	gss_buffer_desc in{token_in->length, token_in->data};
	gss_buffer_desc out = GSS_C_EMPTY_BUFFER;
	// The peer name and delegated credentials land in the context for the destructor to release.
	// accepted_mech points to static library storage, so it is left alone there.
	OM_uint32 maj = gss_accept_sec_context(&min, &gse->gss_context, gse->gss_creds, &in, GSS_C_NO_CHANNEL_BINDINGS,
	                                       &gse->peer_name, &gse->accepted_mech, &out, &gse->granted_flags,
	                                       &lifetime, &gse->delegated_creds);
	NTSTATUS st;
	switch (maj) {
	case GSS_S_COMPLETE:
		set_expiry(gse, lifetime);
		st = NT_STATUS_OK;
		break;
	case GSS_S_CONTINUE_NEEDED:
		st = NT_STATUS_MORE_PROCESSING_REQUIRED;
		break;
	default:
		DEBUG(1, ("gss_accept_sec_context failed with [%s]\n", gse_errstr(mem_ctx, gse->k5_context, maj, min)));
		if (gse->gss_context != GSS_C_NO_CONTEXT) {
			// A separate minor variable, because min must still hold the code of the failed accept
			// for the test below.
			OM_uint32 delete_min = 0;
			gss_delete_sec_context(&delete_min, &gse->gss_context, GSS_C_NO_BUFFER);
		}
		// The library's error token goes to the peer like any other. A
		// ticket or PAC whose checksum fails with the key that decrypted it
		// is a refusal of access, not a failed logon.
		if (out.length == 0) {
			*token_out = data_blob_null;
			return min == korvi::low_bits<OM_uint32>(KRB5KRB_AP_ERR_BAD_INTEGRITY)
			               ? NT_STATUS_ACCESS_DENIED
			               : NT_STATUS_LOGON_FAILURE;
		}
		// Reported as unfinished so that the caller sends the error token, although this handshake
		// has failed. gss_context is already deleted, so a further token would begin a new one.
		st = NT_STATUS_MORE_PROCESSING_REQUIRED;
		break;
	}
	return take_token(mem_ctx, &out, token_out, st);
}

const struct gensec_security_ops gensec_gse_krb5_security_ops = make_gse_ops();
