// NTLMSSP glue: the two mechanism tables, the update dispatch to the
// message handlers, flag negotiation, the feature report and the session
// key.
#include "ndr/typed_fn.h"
#include "auth/ntlmssp/ntlmssp_private.h"

#include <korvi/debug.h>
#include <korvi/ndr.h>
#include <korvi/status.h>
#include <korvi/util_general.h>

#include <cstring>


#undef DBGC_CLASS
#define DBGC_CLASS DBGC_AUTH
namespace korvi::auth::ntlmssp {

namespace {

const uint8_t kVersion[8] = {0x06, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0F};

struct flag_name {
	uint32_t flag;
	const char *name;
};

const flag_name kFlagNames[] = {
        {0x00000001, "NTLMSSP_NEGOTIATE_UNICODE"},
        {0x00000002, "NTLMSSP_NEGOTIATE_OEM"},
        {0x00000004, "NTLMSSP_REQUEST_TARGET"},
        {0x00000010, "NTLMSSP_NEGOTIATE_SIGN"},
        {0x00000020, "NTLMSSP_NEGOTIATE_SEAL"},
        {0x00000040, "NTLMSSP_NEGOTIATE_DATAGRAM"},
        {0x00000080, "NTLMSSP_NEGOTIATE_LM_KEY"},
        {0x00000100, "NTLMSSP_NEGOTIATE_NETWARE"},
        {0x00000200, "NTLMSSP_NEGOTIATE_NTLM"},
        {0x00000400, "NTLMSSP_NEGOTIATE_NT_ONLY"},
        {0x00000800, "NTLMSSP_ANONYMOUS"},
        {0x00001000, "NTLMSSP_NEGOTIATE_OEM_DOMAIN_SUPPLIED"},
        {0x00002000, "NTLMSSP_NEGOTIATE_OEM_WORKSTATION_SUPPLIED"},
        {0x00004000, "NTLMSSP_NEGOTIATE_THIS_IS_LOCAL_CALL"},
        {0x00008000, "NTLMSSP_NEGOTIATE_ALWAYS_SIGN"},
        {0x00010000, "NTLMSSP_TARGET_TYPE_DOMAIN"},
        {0x00020000, "NTLMSSP_TARGET_TYPE_SERVER"},
        {0x00040000, "NTLMSSP_TARGET_TYPE_SHARE"},
        {0x00080000, "NTLMSSP_NEGOTIATE_EXTENDED_SESSIONSECURITY"},
        {0x00100000, "NTLMSSP_NEGOTIATE_IDENTIFY"},
        {0x00400000, "NTLMSSP_REQUEST_NON_NT_SESSION_KEY"},
        {0x00800000, "NTLMSSP_NEGOTIATE_TARGET_INFO"},
        {0x02000000, "NTLMSSP_NEGOTIATE_VERSION"},
        {0x20000000, "NTLMSSP_NEGOTIATE_128"},
        {0x40000000, "NTLMSSP_NEGOTIATE_KEY_EXCH"},
        {0x80000000, "NTLMSSP_NEGOTIATE_56"},
};

void list_flags(int level, uint32_t flags)
{
	for (const auto &f : kFlagNames) {
		if (flags & f.flag) {
			DEBUGADD(level, ("  %s\n", f.name));
		}
	}
}

const char *kNtlmsspOids[] = {GENSEC_OID_NTLMSSP, nullptr};

NTSTATUS gensec_ntlmssp_update(struct gensec_security *g, HPOOL_CTX *out_mem_ctx, struct kloop_context *ev,
                               const DATA_BLOB in, DATA_BLOB *out)
{
	(void)ev;
	struct ntlmssp_state *state = state_of(g);
	*out = data_blob_null;
	if (out_mem_ctx == nullptr) {
		out_mem_ctx = state;
	}
	if (state->expected_command == NTLMSSP_DONE) {
		DEBUG(1, ("Called NTLMSSP after state machine was 'done'\n"));
		return NT_STATUS_INVALID_PARAMETER;
	}
	uint32_t command;
	if (in.length == 0) {
		if (state->role == NTLMSSP_CLIENT) {
			command = state->resume_mode ? NTLMSSP_NEGOTIATE : NTLMSSP_INITIAL;
		} else if (g->want_features & GENSEC_FEATURE_DATAGRAM_MODE) {
			command = NTLMSSP_NEGOTIATE;
		} else {
			DEBUG(2, ("Failed to parse NTLMSSP packet: zero length\n"));
			return NT_STATUS_INVALID_PARAMETER;
		}
	} else {
		HPOOL_CTX *tmp = hpool_new(state);
		if (tmp == nullptr) {
			return NT_STATUS_NO_MEMORY;
		}
		bool ok = msrpc_parse(tmp, &in, "Cd", "NTLMSSP", &command);
		hpool_free(tmp);
		if (!ok) {
			DEBUG(1, ("Failed to parse NTLMSSP packet, could not extract NTLMSSP command\n"));
			// Only the length: the token may carry responses.
			DEBUG(2, ("NTLMSSP packet of %zu bytes\n", in.length));
			return NT_STATUS_INVALID_PARAMETER;
		}
	}
	if (command != state->expected_command) {
		DEBUG(2, ("got NTLMSSP command %u, expected %u\n", command, state->expected_command));
		return NT_STATUS_INVALID_PARAMETER;
	}
	NTSTATUS (*handler)(struct gensec_security *, HPOOL_CTX *, DATA_BLOB, DATA_BLOB *) = nullptr;
	if (state->role == NTLMSSP_CLIENT && command == NTLMSSP_INITIAL) {
		handler = ntlmssp_client_initial;
	} else if (state->role == NTLMSSP_CLIENT && command == NTLMSSP_NEGOTIATE) {
		handler = gensec_ntlmssp_resume_ccache;
	} else if (state->role == NTLMSSP_SERVER && command == NTLMSSP_NEGOTIATE) {
		handler = gensec_ntlmssp_server_negotiate;
	} else if (state->role == NTLMSSP_CLIENT && command == NTLMSSP_CHALLENGE) {
		handler = ntlmssp_client_challenge;
	} else if (state->role == NTLMSSP_SERVER && command == NTLMSSP_AUTH) {
		handler = gensec_ntlmssp_server_auth;
	}
	if (handler == nullptr) {
		DEBUG(1, ("failed to find NTLMSSP callback for NTLMSSP mode %u, command %u\n", (unsigned)state->role,
		          command));
		return NT_STATUS_INVALID_PARAMETER;
	}
	return handler(g, out_mem_ctx, in, out);
}

NTSTATUS gensec_ntlmssp_magic(struct gensec_security *g, const DATA_BLOB *first_packet)
{
	(void)g;
	return ntlmssp_blob_matches_magic(first_packet) ? NT_STATUS_OK : NT_STATUS_INVALID_PARAMETER;
}

NTSTATUS gensec_ntlmssp_session_key(struct gensec_security *g, HPOOL_CTX *mem_ctx, DATA_BLOB *key)
{
	struct ntlmssp_state *state = state_of(g);
	if (state->expected_command != NTLMSSP_DONE || state->session_key.length == 0) {
		return NT_STATUS_NO_USER_SESSION_KEY;
	}
	*key = data_blob_hpool(mem_ctx, state->session_key.data, state->session_key.length);
	if (key->length != state->session_key.length) {
		return NT_STATUS_NO_MEMORY;
	}
	return NT_STATUS_OK;
}

NTSTATUS gensec_ntlmssp_may_reset_crypto(struct gensec_security *g, bool full_reset)
{
	if (!gensec_ntlmssp_have_feature(g, GENSEC_FEATURE_SIGN)) {
		return NT_STATUS_OK;
	}
	NTSTATUS status = ntlmssp_sign_reset(state_of(g), full_reset);
	if (!NT_STATUS_IS_OK(status)) {
		DEBUG(1, ("Could not reset NTLMSSP signing/sealing system (error was: %s)\n", nt_errstr(status)));
	}
	return status;
}

NTSTATUS gensec_ntlmssp_sign_packet(struct gensec_security *g, HPOOL_CTX *mem_ctx, const uint8_t *data, size_t length,
                                    const uint8_t *whole_pdu, size_t pdu_length, DATA_BLOB *sig)
{
	return ntlmssp_sign_packet(state_of(g), mem_ctx, data, length, whole_pdu, pdu_length, sig);
}

NTSTATUS gensec_ntlmssp_check_packet(struct gensec_security *g, const uint8_t *data, size_t length,
                                     const uint8_t *whole_pdu, size_t pdu_length, const DATA_BLOB *sig)
{
	return ntlmssp_check_packet(state_of(g), data, length, whole_pdu, pdu_length, sig);
}

NTSTATUS gensec_ntlmssp_seal_packet(struct gensec_security *g, HPOOL_CTX *mem_ctx, uint8_t *data, size_t length,
                                    const uint8_t *whole_pdu, size_t pdu_length, DATA_BLOB *sig)
{
	return ntlmssp_seal_packet(state_of(g), mem_ctx, data, length, whole_pdu, pdu_length, sig);
}

NTSTATUS gensec_ntlmssp_unseal_packet(struct gensec_security *g, uint8_t *data, size_t length, const uint8_t *whole_pdu,
                                      size_t pdu_length, const DATA_BLOB *sig)
{
	return ntlmssp_unseal_packet(state_of(g), data, length, whole_pdu, pdu_length, sig);
}

NTSTATUS gensec_ntlmssp_wrap(struct gensec_security *g, HPOOL_CTX *mem_ctx, const DATA_BLOB *in, DATA_BLOB *out)
{
	return ntlmssp_wrap(state_of(g), mem_ctx, in, out);
}

NTSTATUS gensec_ntlmssp_unwrap(struct gensec_security *g, HPOOL_CTX *mem_ctx, const DATA_BLOB *in, DATA_BLOB *out)
{
	return ntlmssp_unwrap(state_of(g), mem_ctx, in, out);
}

size_t gensec_ntlmssp_sig_size(struct gensec_security *g, size_t data_size)
{
	(void)g;
	(void)data_size;
	return NTLMSSP_SIG_SIZE;
}

bool gensec_ntlmssp_have_feature_slot(struct gensec_security *g, uint32_t feature)
{
	return gensec_ntlmssp_have_feature(g, feature);
}

struct gensec_security_ops make_ntlmssp_ops()
{
	struct gensec_security_ops o = {};
	o.name = "ntlmssp";
	o.sasl_name = "NTLM";
	o.auth_type = kAuthTypeNtlmssp;
	o.oid = kNtlmsspOids;
	o.client_start = gensec_ntlmssp_client_start;
	o.server_start = gensec_ntlmssp_server_start;
	o.magic = gensec_ntlmssp_magic;
	o.update = gensec_ntlmssp_update;
	o.may_reset_crypto = gensec_ntlmssp_may_reset_crypto;
	o.seal_packet = gensec_ntlmssp_seal_packet;
	o.sign_packet = gensec_ntlmssp_sign_packet;
	o.sig_size = gensec_ntlmssp_sig_size;
	o.check_packet = gensec_ntlmssp_check_packet;
	o.unseal_packet = gensec_ntlmssp_unseal_packet;
	o.wrap = gensec_ntlmssp_wrap;
	o.unwrap = gensec_ntlmssp_unwrap;
	o.session_key = gensec_ntlmssp_session_key;
	o.session_info = gensec_ntlmssp_session_info;
	o.have_feature = gensec_ntlmssp_have_feature_slot;
	o.enabled = true;
	o.kerberos = false;
	o.priority = 50;
	return o;
}

struct gensec_security_ops make_resume_ops()
{
	struct gensec_security_ops o = {};
	o.name = "ntlmssp_resume_ccache";
	o.client_start = gensec_ntlmssp_resume_ccache_start;
	o.update = gensec_ntlmssp_update;
	o.session_key = gensec_ntlmssp_session_key;
	o.have_feature = gensec_ntlmssp_have_feature_slot;
	o.enabled = true;
	o.kerberos = false;
	o.priority = 50;
	return o;
}

} // namespace

const struct gensec_security_ops gensec_ntlmssp_security_ops = make_ntlmssp_ops();
const struct gensec_security_ops gensec_ntlmssp_resume_ccache_ops = make_resume_ops();

NTSTATUS gensec_ntlmssp_start(struct gensec_security *g) noexcept
{
	struct gensec_ntlmssp_context *ctx = hpool_zero(g, struct gensec_ntlmssp_context);
	if (ctx == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	g->private_data = ctx;
	return NT_STATUS_OK;
}

DATA_BLOB ntlmssp_version_blob() noexcept
{
	return data_blob_const(kVersion, sizeof(kVersion));
}

bool ntlmssp_blob_matches_magic(const DATA_BLOB *blob) noexcept
{
	return blob->length > 8 && memcmp("NTLMSSP\0", blob->data, 8) == 0;
}

void debug_ntlmssp_flags(uint32_t flags) noexcept
{
	DEBUG(3, ("Got NTLMSSP neg_flags=0x%08x\n", flags));
	list_flags(4, flags);
}

NTSTATUS ntlmssp_handle_neg_flags(struct ntlmssp_state *state, uint32_t flags, const char *name) noexcept
{
	uint32_t missing_flags = state->mandatory_flags;
	if (flags & NTLMSSP_NEGOTIATE_UNICODE) {
		state->neg_flags |= NTLMSSP_NEGOTIATE_UNICODE;
		state->neg_flags &= ~uint32_t{NTLMSSP_NEGOTIATE_OEM};
		state->unicode = true;
	} else {
		state->neg_flags &= ~uint32_t{NTLMSSP_NEGOTIATE_UNICODE};
		state->neg_flags |= NTLMSSP_NEGOTIATE_OEM;
		state->unicode = false;
	}
	if (!(flags & NTLMSSP_NEGOTIATE_EXTENDED_SESSIONSECURITY)) {
		state->neg_flags &= ~uint32_t{NTLMSSP_NEGOTIATE_EXTENDED_SESSIONSECURITY};
	}
	if (state->neg_flags & NTLMSSP_NEGOTIATE_EXTENDED_SESSIONSECURITY) {
		state->neg_flags &= ~uint32_t{NTLMSSP_NEGOTIATE_LM_KEY};
	}
	static const uint32_t kDropped[] = {
	        NTLMSSP_NEGOTIATE_LM_KEY,   NTLMSSP_NEGOTIATE_ALWAYS_SIGN, NTLMSSP_NEGOTIATE_128, NTLMSSP_NEGOTIATE_56,
	        NTLMSSP_NEGOTIATE_KEY_EXCH, NTLMSSP_NEGOTIATE_SIGN,        NTLMSSP_NEGOTIATE_SEAL};
	for (uint32_t f : kDropped) {
		if (!(flags & f)) {
			state->neg_flags &= ~f;
		}
	}
	if (flags & NTLMSSP_REQUEST_TARGET) {
		state->neg_flags |= NTLMSSP_REQUEST_TARGET;
	}
	missing_flags &= ~state->neg_flags;
	if (missing_flags != 0) {
		NTSTATUS status = NT_STATUS(HRES_ERROR_V(HRES_SEC_E_UNSUPPORTED_FUNCTION));
		DEBUG(1, ("%s: Got %s flags[0x%08x] - possible downgrade detected! missing_flags[0x%08x] - %s\n",
		          "ntlmssp_handle_neg_flags", name, flags, missing_flags, nt_errstr(status)));
		list_flags(1, missing_flags);
		DEBUG(4, ("neg_flags[0x%08x]\n", state->neg_flags));
		list_flags(4, state->neg_flags);
		return status;
	}
	return NT_STATUS_OK;
}

bool gensec_ntlmssp_have_feature(struct gensec_security *g, uint32_t feature) noexcept
{
	struct ntlmssp_state *state = state_of(g);
	if (state == nullptr) {
		return false;
	}
	bool key = state->session_key.length != 0;
	if (feature & GENSEC_FEATURE_SIGN) {
		if (!key) {
			return false;
		}
		if (state->neg_flags & NTLMSSP_NEGOTIATE_SIGN) {
			return true;
		}
	}
	if (feature & GENSEC_FEATURE_SEAL) {
		if (!key) {
			return false;
		}
		if (state->neg_flags & NTLMSSP_NEGOTIATE_SEAL) {
			return true;
		}
	}
	if ((feature & GENSEC_FEATURE_SESSION_KEY) && key) {
		return true;
	}
	if (feature & GENSEC_FEATURE_DCE_STYLE) {
		return true;
	}
	if ((feature & GENSEC_FEATURE_ASYNC_REPLIES) &&
	    (state->neg_flags & NTLMSSP_NEGOTIATE_EXTENDED_SESSIONSECURITY)) {
		return true;
	}
	if (feature & GENSEC_FEATURE_SIGN_PKT_HEADER) {
		return true;
	}
	if (feature & GENSEC_FEATURE_NEW_SPNEGO) {
		if (!key || !(state->neg_flags & NTLMSSP_NEGOTIATE_SIGN)) {
			return false;
		}
		return state->new_spnego;
	}
	return false;
}

namespace {

template <auto F, typename T>
NTSTATUS pull_message(const DATA_BLOB *blob, HPOOL_CTX *mem_ctx, T *msg)
{
	memset(msg, 0, sizeof(*msg));
	enum ndr_err_code err = ndr_pull_struct_blob(blob, mem_ctx, msg, korvi::ndr::pull_fn<F>);
	if (err != NDR_ERR_SUCCESS) {
		return ndr_map_error2ntstatus(err);
	}
	if (memcmp(msg->Signature, "NTLMSSP\0", 8) != 0) {
		return NT_STATUS_INVALID_PARAMETER;
	}
	return NT_STATUS_OK;
}

template <auto F, typename T>
NTSTATUS push_message(DATA_BLOB *blob, HPOOL_CTX *mem_ctx, const T *msg)
{
	enum ndr_err_code err = ndr_push_struct_blob(blob, mem_ctx, msg, korvi::ndr::push_fn<F>);
	return err == NDR_ERR_SUCCESS ? NT_STATUS_OK : ndr_map_error2ntstatus(err);
}

} // namespace

NTSTATUS ntlmssp_pull_NEGOTIATE_MESSAGE(const DATA_BLOB *blob, HPOOL_CTX *mem_ctx,
                                        struct NEGOTIATE_MESSAGE *msg) noexcept
{
	return pull_message<ndr_pull_NEGOTIATE_MESSAGE>(blob, mem_ctx, msg);
}

NTSTATUS ntlmssp_pull_CHALLENGE_MESSAGE(const DATA_BLOB *blob, HPOOL_CTX *mem_ctx,
                                        struct CHALLENGE_MESSAGE *msg) noexcept
{
	return pull_message<ndr_pull_CHALLENGE_MESSAGE>(blob, mem_ctx, msg);
}

NTSTATUS ntlmssp_pull_AUTHENTICATE_MESSAGE(const DATA_BLOB *blob, HPOOL_CTX *mem_ctx,
                                           struct AUTHENTICATE_MESSAGE *msg) noexcept
{
	return pull_message<ndr_pull_AUTHENTICATE_MESSAGE>(blob, mem_ctx, msg);
}

NTSTATUS ntlmssp_push_NEGOTIATE_MESSAGE(DATA_BLOB *blob, HPOOL_CTX *mem_ctx,
                                        const struct NEGOTIATE_MESSAGE *msg) noexcept
{
	return push_message<ndr_push_NEGOTIATE_MESSAGE>(blob, mem_ctx, msg);
}

NTSTATUS ntlmssp_push_CHALLENGE_MESSAGE(DATA_BLOB *blob, HPOOL_CTX *mem_ctx,
                                        const struct CHALLENGE_MESSAGE *msg) noexcept
{
	return push_message<ndr_push_CHALLENGE_MESSAGE>(blob, mem_ctx, msg);
}

NTSTATUS ntlmssp_push_AUTHENTICATE_MESSAGE(DATA_BLOB *blob, HPOOL_CTX *mem_ctx,
                                           const struct AUTHENTICATE_MESSAGE *msg) noexcept
{
	return push_message<ndr_push_AUTHENTICATE_MESSAGE>(blob, mem_ctx, msg);
}

} // namespace korvi::auth::ntlmssp

namespace korvi::auth {

NTSTATUS gensec_ntlmssp_init() noexcept
{
	NTSTATUS status = gensec_register(&ntlmssp::gensec_ntlmssp_security_ops);
	if (!NT_STATUS_IS_OK(status)) {
		DEBUG(0, ("Failed to register '%s' gensec backend!\n", ntlmssp::gensec_ntlmssp_security_ops.name));
		return status;
	}
	status = gensec_register(&ntlmssp::gensec_ntlmssp_resume_ccache_ops);
	if (!NT_STATUS_IS_OK(status)) {
		DEBUG(0, ("Failed to register '%s' gensec backend!\n", ntlmssp::gensec_ntlmssp_resume_ccache_ops.name));
		return status;
	}
	return NT_STATUS_OK;
}

} // namespace korvi::auth

using namespace korvi::auth::ntlmssp;

namespace {

struct gensec_security *find_ntlmssp(struct gensec_security *g)
{
	for (; g != nullptr; g = g->child_security) {
		if (g->ops == &gensec_ntlmssp_security_ops) {
			return g;
		}
	}
	return nullptr;
}

} // namespace

KORVI_BEGIN_DECLS

KORVI_EXPORT uint32_t gensec_ntlmssp_neg_flags(struct gensec_security *gensec_security) noexcept
{
	struct gensec_security *g = find_ntlmssp(gensec_security);
	if (g == nullptr || g->private_data == nullptr || state_of(g) == nullptr) {
		return 0;
	}
	return state_of(g)->neg_flags;
}

KORVI_EXPORT const char *gensec_ntlmssp_server_domain(struct gensec_security *gensec_security) noexcept
{
	struct gensec_security *g = find_ntlmssp(gensec_security);
	if (g == nullptr || g->private_data == nullptr || state_of(g) == nullptr) {
		return nullptr;
	}
	return state_of(g)->server_netbios_domain;
}

KORVI_END_DECLS
