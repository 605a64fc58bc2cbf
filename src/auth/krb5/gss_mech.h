// What the two Kerberos mechanisms of the generic security layer share: the
// protection of messages and packets over an established GSS context, the
// session-key test for the new SPNEGO form and the acceptor's session
// information. Each mechanism keeps its own messages and state.
#pragma once

#include <korvi/data_blob.h>
#include <korvi/gensec.h>
#include <korvi/hpool.h>
#include <korvi/ntstatus.h>

#include <gssapi/gssapi.h>

namespace korvi::auth::gssmech {

// The error text of a failed GSS call, under mem_ctx.
using error_text_fn = const char *(*)(HPOOL_CTX *mem_ctx, const void *self, OM_uint32 maj, OM_uint32 min);

// gss_wrap (unwrap false) or gss_unwrap of in under mem_ctx. A GSS failure,
// and for unwrap any status but complete (a replayed or out-of-order token
// carries only a supplementary bit and unchecked data), is
// NT_STATUS_ACCESS_DENIED with *maj/*min set; so is a message that was
// not encrypted while seal is asked for (*maj 0).
NTSTATUS protect(gss_ctx_id_t ctx, bool unwrap, bool seal, HPOOL_CTX *mem_ctx, const DATA_BLOB *in, DATA_BLOB *out,
                 OM_uint32 *maj, OM_uint32 *min) noexcept;

// The new SPNEGO form for a context with integrity: not for the DES, 3DES
// and RC4 session-key types.
bool new_spnego_by_session_key(gss_ctx_id_t ctx) noexcept;

// The packet slots over the shared helpers, each logging its failure at
// level 0; check_format is the check slot's message.
NTSTATUS seal_packet(gss_ctx_id_t ctx, gss_OID mech, bool hdr, size_t sig_size, HPOOL_CTX *mem_ctx, uint8_t *data,
                     size_t length, const uint8_t *whole_pdu, size_t pdu_length, DATA_BLOB *sig) noexcept;
NTSTATUS unseal_packet(gss_ctx_id_t ctx, gss_OID mech, bool hdr, uint8_t *data, size_t length, const uint8_t *whole_pdu,
                       size_t pdu_length, const DATA_BLOB *sig) noexcept;
NTSTATUS sign_packet(gss_ctx_id_t ctx, gss_OID mech, bool hdr, HPOOL_CTX *mem_ctx, const uint8_t *data, size_t length,
                     const uint8_t *whole_pdu, size_t pdu_length, DATA_BLOB *sig) noexcept;
NTSTATUS check_packet(gss_ctx_id_t ctx, gss_OID mech, bool hdr, const char *check_format, const uint8_t *data,
                      size_t length, const uint8_t *whole_pdu, size_t pdu_length, const DATA_BLOB *sig) noexcept;

// The acceptor's session information under tmp: the peer's displayed name,
// the PAC when the library hands one over, the session key.
NTSTATUS session_info(struct gensec_security *g, HPOOL_CTX *tmp, gss_ctx_id_t ctx, gss_name_t peer, void *krb5_ctx,
                      error_text_fn err, const void *self, struct auth_session_info **info) noexcept;

} // namespace korvi::auth::gssmech
