// Shared parts of the Kerberos mechanisms (see gss_mech.h).
#include "auth/krb5/gss_mech.h"

#include <korvi/debug.h>
#include <korvi/gen/ndr_auth.h>
#include <korvi/gssapi_helpers.h>
#include <korvi/status.h>

#undef DBGC_CLASS
#define DBGC_CLASS DBGC_AUTH

namespace korvi::auth::gssmech {

// The wrap and unwrap directions share one path, so the error handling, the copy under mem_ctx and
// the release of the library's buffer are written once. On success *maj is reset to 0, which lets
// a caller tell a GSS failure (nonzero *maj) from a refusal decided here.
NTSTATUS protect(gss_ctx_id_t ctx, bool unwrap, bool seal, HPOOL_CTX *mem_ctx, const DATA_BLOB *in, DATA_BLOB *out,
                 OM_uint32 *maj, OM_uint32 *min) noexcept
{
	// The descriptor only borrows in's bytes, so in is not released here. The output is allocated
	// by the library and has to go back through gss_release_buffer.
	gss_buffer_desc input{in->length, in->data};
	gss_buffer_desc output = GSS_C_EMPTY_BUFFER;
	int conf_state = 0;
	*min = 0;
	*maj = unwrap ? gss_unwrap(min, ctx, &input, &output, &conf_state, nullptr)
	              : gss_wrap(min, ctx, seal ? 1 : 0, GSS_C_QOP_DEFAULT, &input, &conf_state, &output);
	OM_uint32 rel = 0;
	// GSS_ERROR looks only at the error bits, which is enough for wrapping. Comparing with
	// GSS_S_COMPLETE also catches supplementary bits such as GSS_S_DUPLICATE_TOKEN.
	if (unwrap ? *maj != GSS_S_COMPLETE : GSS_ERROR(*maj)) {
		gss_release_buffer(&rel, &output);
		return NT_STATUS_ACCESS_DENIED;
	}
	*maj = 0;
	*out = data_blob_hpool(mem_ctx, output.value, output.length);
	gss_release_buffer(&rel, &output);
	if (out->data == nullptr && output.length != 0) {
		return NT_STATUS_NO_MEMORY;
	}
	// conf_state is the library's report of whether encryption was applied, in either direction.
	// With seal false it is not looked at, so a message with integrity only passes.
	if (seal && conf_state == 0) {
		data_blob_free(out);
		return NT_STATUS_ACCESS_DENIED;
	}
	return NT_STATUS_OK;
}

bool new_spnego_by_session_key(gss_ctx_id_t ctx) noexcept
{
	uint32_t keytype = 0;
	HPOOL_CTX *tmp = hpool_new(nullptr);
	// Passing no blob asks for the key type alone, so no key bytes are copied.
	NTSTATUS st = gssapi_get_session_key(tmp, ctx, nullptr, &keytype);
	hpool_free(tmp);
	if (!NT_STATUS_IS_OK(st)) {
		// An unreadable key selects the new form, and so does keytype 0, which the helper leaves
		// for a type it cannot identify. Type 23 gives false, type 18 gives true.
		return true;
	}
	switch (keytype) {
	case 1:  // DES-CBC-CRC
	case 3:  // DES-CBC-MD5
	case 16: // DES3-CBC-SHA1
	case 23: // RC4-HMAC
		return false;
	default:
		return true;
	}
}

NTSTATUS seal_packet(gss_ctx_id_t ctx, gss_OID mech, bool hdr, size_t sig_size, HPOOL_CTX *mem_ctx, uint8_t *data,
                     size_t length, const uint8_t *whole_pdu, size_t pdu_length, DATA_BLOB *sig) noexcept
{
	NTSTATUS st = gssapi_seal_packet(ctx, mech, hdr, sig_size, data, length, whole_pdu, pdu_length, mem_ctx, sig);
	if (!NT_STATUS_IS_OK(st)) {
		DEBUG(0, ("gssapi_seal_packet(hdr_signing=%u,sig_size=%zu,data=%zu,pdu=%zu) failed: %s\n",
		          (unsigned)hdr, sig_size, length, pdu_length, nt_errstr(st)));
	}
	return st;
}

NTSTATUS unseal_packet(gss_ctx_id_t ctx, gss_OID mech, bool hdr, uint8_t *data, size_t length, const uint8_t *whole_pdu,
                       size_t pdu_length, const DATA_BLOB *sig) noexcept
{
	NTSTATUS st = gssapi_unseal_packet(ctx, mech, hdr, data, length, whole_pdu, pdu_length, sig);
	if (!NT_STATUS_IS_OK(st)) {
		DEBUG(0, ("gssapi_unseal_packet(hdr_signing=%u,sig_size=%zu,data=%zu,pdu=%zu) failed: %s\n",
		          (unsigned)hdr, sig->length, length, pdu_length, nt_errstr(st)));
	}
	return st;
}

NTSTATUS sign_packet(gss_ctx_id_t ctx, gss_OID mech, bool hdr, HPOOL_CTX *mem_ctx, const uint8_t *data, size_t length,
                     const uint8_t *whole_pdu, size_t pdu_length, DATA_BLOB *sig) noexcept
{
	NTSTATUS st = gssapi_sign_packet(ctx, mech, hdr, data, length, whole_pdu, pdu_length, mem_ctx, sig);
	if (!NT_STATUS_IS_OK(st)) {
		DEBUG(0, ("gssapi_sign_packet(hdr_signing=%u,data=%zu,pdu=%zu) failed: %s\n", (unsigned)hdr, length,
		          pdu_length, nt_errstr(st)));
	}
	return st;
}

NTSTATUS check_packet(gss_ctx_id_t ctx, gss_OID mech, bool hdr, const char *check_format, const uint8_t *data,
                      size_t length, const uint8_t *whole_pdu, size_t pdu_length, const DATA_BLOB *sig) noexcept
{
	NTSTATUS st = gssapi_check_packet(ctx, mech, hdr, data, length, whole_pdu, pdu_length, sig);
	if (!NT_STATUS_IS_OK(st)) {
		// check_format has to consume %u, three %zu and %s in this order, because the argument
		// list is fixed here.
		DEBUG(0, (check_format, (unsigned)hdr, sig->length, length, pdu_length, nt_errstr(st)));
	}
	return st;
}

NTSTATUS session_info(struct gensec_security *g, HPOOL_CTX *tmp, gss_ctx_id_t ctx, gss_name_t peer, void *krb5_ctx,
                      error_text_fn err, const void *self, struct auth_session_info **info) noexcept
{
	OM_uint32 min = 0;
	gss_buffer_desc shown = GSS_C_EMPTY_BUFFER;
	OM_uint32 maj = gss_display_name(&min, peer, &shown, nullptr);
	if (GSS_ERROR(maj)) {
		DEBUG(1, ("GSS display_name failed: %s\n", err(tmp, self, maj, min)));
		return NT_STATUS_UNSUCCESSFUL;
	}
	// A GSS buffer is counted and need not be terminated, so the name is copied by length before
	// the buffer is released.
	char *principal = hpool_strndup(tmp, static_cast<const char *>(shown.value), shown.length);
	gss_release_buffer(&min, &shown);
	if (principal == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	DATA_BLOB pac = data_blob_null;
	// A PAC that cannot be obtained does not end the call: the generator gets a null pointer and
	// the principal name instead.
	bool have_pac = NT_STATUS_IS_OK(gssapi_obtain_pac_blob(tmp, ctx, peer, &pac));
	NTSTATUS st = gensec_generate_session_info_pac(tmp, g, krb5_ctx, have_pac ? &pac : nullptr, principal,
	                                               gensec_get_remote_address(g), info);
	if (!NT_STATUS_IS_OK(st)) {
		return st;
	}
	// The key is allocated under *info so that it lives as long as the session information. A
	// failure here is returned with *info already set, so callers must go by the status.
	return gssapi_get_session_key(*info, ctx, &(*info)->session_key, nullptr);
}

} // namespace korvi::auth::gssmech
