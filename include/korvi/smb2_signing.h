/* SMB2/SMB3 packet protection: signing and checking a PDU given as byte
 * ranges (HMAC-SHA256 below dialect 0x0224, AES-128-CMAC from it), the SMB3
 * transform (AES-128-CCM or AES-128-GCM behind a 52-byte transform header)
 * and the SP 800-108 key derivation. Stateless; everything works in place.
 *
 * Threads: an object and everything made under it belong to one thread at a
 * time (README.md, "Threads"). */
#ifndef KORVI_SMB2_SIGNING_H
#define KORVI_SMB2_SIGNING_H

#include <stdint.h>
#include <stddef.h>
#include <sys/uio.h>

#include <korvi/export.h>
#include <korvi/data_blob.h>
#include <korvi/ntstatus.h>
#include <korvi/platform_general.h>

KORVI_BEGIN_DECLS

#define SMB2_ENCRYPTION_AES128_CCM 0x0001
#define SMB2_ENCRYPTION_AES128_GCM 0x0002

#define SMB2_TF_HDR_SIZE           52

/* Signs vector[0] (the 64-byte header) and the rest in place; a PDU with
 * session id 0 stays unsigned. Returns NT_STATUS_INVALID_PARAMETER for a bad
 * vector list, NT_STATUS_ACCESS_DENIED for an empty key; allocates nothing. */
KORVI_EXPORT NTSTATUS smb2_signing_sign_pdu(DATA_BLOB signing_key, enum protocol_types protocol, struct iovec *vector,
                                            int count) KORVI_NOEXCEPT;
/* Verifies the signature without changing the PDU; an empty key or session id
 * 0 passes unchecked. A mismatch is NT_STATUS_ACCESS_DENIED. */
KORVI_EXPORT NTSTATUS smb2_signing_check_pdu(DATA_BLOB signing_key, enum protocol_types protocol,
                                             const struct iovec *vector, int count) KORVI_NOEXCEPT;
/* Writes 16 bytes to key; the label and context are fed exactly as given. */
KORVI_EXPORT void smb2_key_derivation(const uint8_t *KI, size_t KI_len, const uint8_t *Label, size_t Label_len,
                                      const uint8_t *Context, size_t Context_len, uint8_t KO[16]) KORVI_NOEXCEPT;
/* Encrypts vector[1..] in place and completes the transform header in
 * vector[0]. NT_STATUS_INVALID_PARAMETER for bad vectors or an unknown
 * cipher, NT_STATUS_ACCESS_DENIED for an empty key; allocates nothing. */
KORVI_EXPORT NTSTATUS smb2_signing_encrypt_pdu(DATA_BLOB encryption_key, uint16_t cipher_id, struct iovec *vector,
                                               int count) KORVI_NOEXCEPT;
/* Decrypts vector[1..] in place and verifies the tag (NT_STATUS_ACCESS_DENIED
 * on a mismatch; the vectors then hold garbage and must be discarded). */
KORVI_EXPORT NTSTATUS smb2_signing_decrypt_pdu(DATA_BLOB decryption_key, uint16_t cipher_id, struct iovec *vector,
                                               int count) KORVI_NOEXCEPT;

KORVI_END_DECLS

#endif
