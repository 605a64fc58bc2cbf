/* SMB1 packet signing (the MD5 MAC with sequence numbers) and the framing of
 * SMB1 transport encryption (0xFF 'E' packets wrapped by a security
 * context). Packets given to the signing calls start at the SMB header.
 *
 * Threads: an object and everything made under it belong to one thread at a
 * time (README.md, "Threads"). */
#ifndef KORVI_SMB_SIGNING_H
#define KORVI_SMB_SIGNING_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <korvi/export.h>
#include <korvi/data_blob.h>
#include <korvi/hpool.h>
#include <korvi/ntstatus.h>

KORVI_BEGIN_DECLS

struct smb_signing_state;
struct gensec_security;

struct smb_trans_enc_state {
	uint16_t enc_ctx_num;
	bool enc_on;
	struct gensec_security *gensec_security;
};

/* The state is owned by mem_ctx; none on allocation failure. */
KORVI_EXPORT struct smb_signing_state *smb_signing_init(HPOOL_CTX *mem_ctx, bool allowed, bool desired,
                                                        bool mandatory) KORVI_NOEXCEPT;
KORVI_EXPORT struct smb_signing_state *smb_signing_init_ex(HPOOL_CTX *mem_ctx, bool allowed, bool desired,
                                                           bool mandatory, void *(*alloc_fn)(HPOOL_CTX *, size_t),
                                                           void (*free_fn)(HPOOL_CTX *, void *)) KORVI_NOEXCEPT;
KORVI_EXPORT bool smb_signing_set_negotiated(struct smb_signing_state *si, bool allowed, bool mandatory) KORVI_NOEXCEPT;
KORVI_EXPORT bool smb_signing_is_allowed(struct smb_signing_state *si) KORVI_NOEXCEPT;
KORVI_EXPORT bool smb_signing_is_desired(struct smb_signing_state *si) KORVI_NOEXCEPT;
KORVI_EXPORT bool smb_signing_is_mandatory(struct smb_signing_state *si) KORVI_NOEXCEPT;
KORVI_EXPORT bool smb_signing_is_negotiated(struct smb_signing_state *si) KORVI_NOEXCEPT;
KORVI_EXPORT bool smb_signing_is_active(struct smb_signing_state *si) KORVI_NOEXCEPT;
KORVI_EXPORT uint32_t smb_signing_next_seqnum(struct smb_signing_state *si, bool oneway) KORVI_NOEXCEPT;
KORVI_EXPORT void smb_signing_cancel_reply(struct smb_signing_state *si, bool oneway) KORVI_NOEXCEPT;
/* Writes the signature (and a request's Flags2 bits) in place; a len too
 * short to hold the signature field writes nothing. */
KORVI_EXPORT void smb_signing_sign_pdu(struct smb_signing_state *si, uint8_t *outhdr, size_t len,
                                       uint32_t seqnum) KORVI_NOEXCEPT;
/* True when the packet may be accepted; once signing has started a bad
 * signature is always refused. */
KORVI_EXPORT bool smb_signing_check_pdu(struct smb_signing_state *si, const uint8_t *inhdr, size_t len,
                                        uint32_t seqnum) KORVI_NOEXCEPT;
/* True when signing has just started with this key; the key is copied. */
KORVI_EXPORT bool smb_signing_activate(struct smb_signing_state *si, const DATA_BLOB user_session_key,
                                       const DATA_BLOB response) KORVI_NOEXCEPT;
KORVI_EXPORT void smb_key_derivation(const uint8_t *KI, size_t KI_len, uint8_t KO[16]) KORVI_NOEXCEPT;

/* The encryption context number of an SMB1 transport-encrypted packet: NT_STATUS_NOT_FOUND for a plain SMB1 packet,
 * NT_STATUS_INVALID_BUFFER_SIZE when too short, NT_STATUS_INVALID_NETWORK_RESPONSE for anything else.
 * common_encryption_on: whether es is on (false for NULL). */
KORVI_EXPORT NTSTATUS get_enc_ctx_num(const uint8_t *buf, uint16_t *p_enc_ctx_num) KORVI_NOEXCEPT;
KORVI_EXPORT bool common_encryption_on(struct smb_trans_enc_state *es) KORVI_NOEXCEPT;
/* *buf_out is the input itself with encryption off, else a plain-heap packet
 * released only by common_free_enc_buffer. */
KORVI_EXPORT NTSTATUS common_encrypt_buffer(struct smb_trans_enc_state *es, char *buffer,
                                            char **buf_out) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS common_decrypt_buffer(struct smb_trans_enc_state *es, char *buf) KORVI_NOEXCEPT;
KORVI_EXPORT void common_free_enc_buffer(struct smb_trans_enc_state *es, char *buf) KORVI_NOEXCEPT;

KORVI_END_DECLS

#endif
