/* Packet protection, session keys and PAC extraction over an established
 * GSS-API context of the Kerberos GSS library, shared by both Kerberos
 * mechanisms. Every failure of the library is NT_STATUS_ACCESS_DENIED for
 * the packet functions; none leaves a signature behind on failure.
 *
 * Threads: an object and everything made under it belong to one thread at a
 * time (README.md, "Threads"). */
#ifndef KORVI_GSSAPI_HELPERS_H
#define KORVI_GSSAPI_HELPERS_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <gssapi/gssapi.h>

#include <korvi/data_blob.h>
#include <korvi/export.h>
#include <korvi/hpool.h>
#include <korvi/ntstatus.h>

KORVI_BEGIN_DECLS

/* 0 when no signature can be made. */
KORVI_EXPORT size_t gssapi_get_sig_size(gss_ctx_id_t gssapi_context, const gss_OID mech, uint32_t gss_want_flags,
                                        size_t data_size) KORVI_NOEXCEPT;
/* Seals data in place; *sig (under mem_ctx) is the detached signature. */
KORVI_EXPORT NTSTATUS gssapi_seal_packet(gss_ctx_id_t gssapi_context, const gss_OID mech, bool hdr_signing,
                                         size_t sig_size, uint8_t *data, size_t length, const uint8_t *whole_pdu,
                                         size_t pdu_length, HPOOL_CTX *mem_ctx, DATA_BLOB *sig) KORVI_NOEXCEPT;
/* Unseals data in place (which may be changed even on failure). */
KORVI_EXPORT NTSTATUS gssapi_unseal_packet(gss_ctx_id_t gssapi_context, const gss_OID mech, bool hdr_signing,
                                           uint8_t *data, size_t length, const uint8_t *whole_pdu, size_t pdu_length,
                                           const DATA_BLOB *sig) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS gssapi_sign_packet(gss_ctx_id_t gssapi_context, const gss_OID mech, bool hdr_signing,
                                         const uint8_t *data, size_t length, const uint8_t *whole_pdu,
                                         size_t pdu_length, HPOOL_CTX *mem_ctx, DATA_BLOB *sig) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS gssapi_check_packet(gss_ctx_id_t gssapi_context, const gss_OID mech, bool hdr_signing,
                                          const uint8_t *data, size_t length, const uint8_t *whole_pdu,
                                          size_t pdu_length, const DATA_BLOB *sig) KORVI_NOEXCEPT;
/* The key (under mem_ctx) and its encryption type, each when asked;
 * NT_STATUS_NO_USER_SESSION_KEY when the context has none. */
KORVI_EXPORT NTSTATUS gssapi_get_session_key(HPOOL_CTX *mem_ctx, gss_ctx_id_t gssapi_context, DATA_BLOB *session_key,
                                             uint32_t *keytype) KORVI_NOEXCEPT;
/* The PAC the acceptor verified, copied under mem_ctx; client_name is unused. */
KORVI_EXPORT NTSTATUS gssapi_obtain_pac_blob(HPOOL_CTX *mem_ctx, gss_ctx_id_t gssapi_context, gss_name_t client_name,
                                             DATA_BLOB *pac_blob) KORVI_NOEXCEPT;
/* "major: minor" under mem_ctx (the caller frees); NULL without memory. */
KORVI_EXPORT char *gssapi_error_string(HPOOL_CTX *mem_ctx, OM_uint32 maj_stat, OM_uint32 min_stat,
                                       const gss_OID mech) KORVI_NOEXCEPT;

KORVI_END_DECLS

#endif
