/* NTLM: LM, NT and NTLMv2 password hashes, challenge responses and session
 * keys; the format-driven builder and parser of NTLMSSP-style messages; the
 * hand-written parts of the NTLMSSP message marshalling.
 *
 * Nothing here keeps state between calls. Secrets (passwords, hashes, keys)
 * are never logged; scratch copies are wiped before they are freed.
 *
 * Threads: an object and everything made under it belong to one thread at a
 * time (README.md, "Threads"). */
#ifndef KORVI_NTLM_H
#define KORVI_NTLM_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <korvi/data_blob.h>
#include <korvi/export.h>
#include <korvi/hpool.h>
#include <korvi/ntstatus.h>
#include <korvi/util_time.h>
#include <korvi/charset.h>
#include <korvi/werror.h>
#include <korvi/gen/ndr_ntlmssp.h>
#include <korvi/ndr_ntlmssp_helpers.h>
#include <korvi/gen/ndr_samr.h>
#include <korvi/gen/ndr_schannel.h>
#include <korvi/gen/ndr_wkssvc.h>

KORVI_BEGIN_DECLS

/* ---- message builder and parser ----
 * Letters: U (UTF-16 string, descriptor), A (DOS string, descriptor),
 * a (int id + string: an AV pair in the payload), B (bytes + int length,
 * descriptor), b (bytes + int length inline), d (uint32), C (constant
 * string with its NUL inline). */

/* *blob: new under mem_ctx (caller owns), written only on success.
 * NT_STATUS_INVALID_PARAMETER for an unknown letter, an empty result or an
 * item longer than 65535 bytes; NT_STATUS_NO_MEMORY. */
KORVI_EXPORT NTSTATUS msrpc_gen(HPOOL_CTX *mem_ctx, DATA_BLOB *blob, const char *format, ...) KORVI_NOEXCEPT;
/* Outputs (strings, blobs) are new under mem_ctx. False on any offset or
 * length outside the message, a mismatching constant or no memory; outputs
 * filled before the failure stay on mem_ctx. Never reads past the blob. */
KORVI_EXPORT bool msrpc_parse(HPOOL_CTX *mem_ctx, const DATA_BLOB *blob, const char *format, ...) KORVI_NOEXCEPT;

/* ---- hashes ---- */

/* p16 = MD4 of the UTF-16LE password. False (with a hash of the raw bytes)
 * when the password cannot be converted. */
KORVI_EXPORT bool E_md4hash(const char *passwd, uint8_t p16[16]) KORVI_NOEXCEPT;
/* p16 = LM hash. False when the password is NULL, does not convert or is
 * longer than 14 OEM bytes; p16 is written in every case. */
KORVI_EXPORT bool E_deshash(const char *passwd, uint8_t p16[16]) KORVI_NOEXCEPT;
KORVI_EXPORT void nt_lm_owf_gen(const char *pwd, uint8_t nt_p16[16], uint8_t p16[16]) KORVI_NOEXCEPT;
KORVI_EXPORT void E_md5hash(const uint8_t salt[16], const uint8_t nthash[16], uint8_t hash_out[16]) KORVI_NOEXCEPT;
/* kr_buf = NTOWFv2(owf, user, domain); the user is upper-cased, the domain
 * used as given. False on no memory or a failed conversion. */
KORVI_EXPORT bool ntv2_owf_gen(const uint8_t owf[16], const char *user_in, const char *domain_in,
                               uint8_t kr_buf[16]) KORVI_NOEXCEPT;

/* ---- version 1 responses and keys ---- */
KORVI_EXPORT void SMBOWFencrypt(const uint8_t passwd[16], const uint8_t c8[8], uint8_t p24[24]) KORVI_NOEXCEPT;
KORVI_EXPORT void SMBencrypt_hash(const uint8_t lm_hash[16], const uint8_t c8[8], uint8_t p24[24]) KORVI_NOEXCEPT;
KORVI_EXPORT void SMBNTencrypt_hash(const uint8_t nt_hash[16], const uint8_t c8[8], uint8_t p24[24]) KORVI_NOEXCEPT;
KORVI_EXPORT bool SMBencrypt(const char *passwd, const uint8_t c8[8], uint8_t p24[24]) KORVI_NOEXCEPT;
KORVI_EXPORT void SMBNTencrypt(const char *passwd, const uint8_t c8[8], uint8_t p24[24]) KORVI_NOEXCEPT;
KORVI_EXPORT void SMBsesskeygen_ntv1(const uint8_t kr[16], uint8_t sess_key[16]) KORVI_NOEXCEPT;
KORVI_EXPORT void SMBsesskeygen_lm_sess_key(const uint8_t lm_hash[16], const uint8_t lm_resp[24],
                                            uint8_t sess_key[16]) KORVI_NOEXCEPT;

/* ---- version 2 responses and keys ---- */
KORVI_EXPORT void SMBOWFencrypt_ntv2(const uint8_t kr[16], const DATA_BLOB *srv_chal, const DATA_BLOB *smbcli_chal,
                                     uint8_t resp_buf[16]) KORVI_NOEXCEPT;
/* Reads the first 16 bytes of nt_resp. */
KORVI_EXPORT void SMBsesskeygen_ntv2(const uint8_t kr[16], const uint8_t *nt_resp, uint8_t sess_key[16]) KORVI_NOEXCEPT;
/* The AV pair list (domain, optional host, end) under mem_ctx; the empty
 * blob on failure. */
KORVI_EXPORT DATA_BLOB NTLMv2_generate_names_blob(HPOOL_CTX *mem_ctx, const char *hostname,
                                                  const char *domain) KORVI_NOEXCEPT;
/* Outputs (each optional) are new blobs under mem_ctx (caller owns). False,
 * with no output written when the hash step fails, whenever a response or
 * key cannot be built. */
KORVI_EXPORT bool SMBNTLMv2encrypt_hash(HPOOL_CTX *mem_ctx, const char *user, const char *domain,
                                        const uint8_t nt_hash[16], const DATA_BLOB *server_chal,
                                        const NTTIME *server_timestamp, const DATA_BLOB *names_blob,
                                        DATA_BLOB *lm_response, DATA_BLOB *nt_response, DATA_BLOB *lm_session_key,
                                        DATA_BLOB *user_session_key) KORVI_NOEXCEPT;
/* As SMBNTLMv2encrypt_hash from a password; false when it cannot be hashed. */
KORVI_EXPORT bool SMBNTLMv2encrypt(HPOOL_CTX *mem_ctx, const char *user, const char *domain, const char *password,
                                   const DATA_BLOB *server_chal, const DATA_BLOB *names_blob, DATA_BLOB *lm_response,
                                   DATA_BLOB *nt_response, DATA_BLOB *lm_session_key,
                                   DATA_BLOB *user_session_key) KORVI_NOEXCEPT;

/* ---- secrets under a session key ---- */

/* DES over 8-byte blocks with a sliding 7-byte key window; writes the
 * first in->length bytes of out. Does nothing with a key under 7 bytes. */
KORVI_EXPORT void sess_crypt_blob(DATA_BLOB *out, const DATA_BLOB *in, const DATA_BLOB *session_key,
                                  bool forward) KORVI_NOEXCEPT;
/* A blob with no parent (caller frees); empty on failure. */
KORVI_EXPORT DATA_BLOB sess_encrypt_string(const char *str, const DATA_BLOB *session_key) KORVI_NOEXCEPT;
/* A new string under mem_ctx; NULL on a wrong key, a bad length or no
 * memory. The decrypted record never stays behind. */
KORVI_EXPORT char *sess_decrypt_string(HPOOL_CTX *mem_ctx, const DATA_BLOB *blob,
                                       const DATA_BLOB *session_key) KORVI_NOEXCEPT;
KORVI_EXPORT DATA_BLOB sess_encrypt_blob(HPOOL_CTX *mem_ctx, const DATA_BLOB *blob_in,
                                         const DATA_BLOB *session_key) KORVI_NOEXCEPT;
/* *ret: a copy of the secret under mem_ctx. NT_STATUS_INVALID_PARAMETER,
 * NT_STATUS_UNKNOWN_REVISION (wrong key), NT_STATUS_WRONG_PASSWORD (bad
 * length), NT_STATUS_NO_MEMORY. */
KORVI_EXPORT NTSTATUS sess_decrypt_blob(HPOOL_CTX *mem_ctx, const DATA_BLOB *blob, const DATA_BLOB *session_key,
                                        DATA_BLOB *ret) KORVI_NOEXCEPT;

/* ---- password buffers ---- */

/* False (buffer untouched) when the password does not convert or fit. */
KORVI_EXPORT bool encode_pw_buffer(uint8_t buffer[516], const char *password, int string_flags) KORVI_NOEXCEPT;
/* *pp_new_pwrd: new under ctx (caller owns); false on a bad length or a
 * failed conversion. */
KORVI_EXPORT bool decode_pw_buffer(HPOOL_CTX *ctx, const uint8_t in_buffer[516], char **pp_new_pwrd, size_t *new_pw_len,
                                   charset_t string_charset) KORVI_NOEXCEPT;
KORVI_EXPORT bool set_pw_in_buffer(uint8_t buffer[516], const DATA_BLOB *password) KORVI_NOEXCEPT;
KORVI_EXPORT bool extract_pw_from_buffer(HPOOL_CTX *mem_ctx, const uint8_t in_buffer[516],
                                         DATA_BLOB *new_pass) KORVI_NOEXCEPT;
/* RC4 over the first 516 bytes, keyed by MD5(salt at 516..531, session key). */
KORVI_EXPORT void encode_or_decode_arc4_passwd_buffer(uint8_t pw_buf[532],
                                                      const DATA_BLOB *psession_key) KORVI_NOEXCEPT;
/* *out_pwd_buf: new under mem_ctx (caller owns), set only on WERR_OK;
 * WERR_INVALID_PARAMETER when the password cannot be encoded. */
KORVI_EXPORT WERROR encode_wkssvc_join_password_buffer(HPOOL_CTX *mem_ctx, const char *pwd,
                                                       const DATA_BLOB *session_key,
                                                       struct wkssvc_PasswordBuffer **out_pwd_buf) KORVI_NOEXCEPT;
/* *pwd: new under mem_ctx; WERR_INVALID_PASSWORD for every failure. */
KORVI_EXPORT WERROR decode_wkssvc_join_password_buffer(HPOOL_CTX *mem_ctx, const struct wkssvc_PasswordBuffer *pwd_buf,
                                                       const DATA_BLOB *session_key, char **pwd) KORVI_NOEXCEPT;

/* ---- server-side checks ---- */

#ifndef MSV1_0_CLEARTEXT_PASSWORD_ALLOWED
#define MSV1_0_CLEARTEXT_PASSWORD_ALLOWED 0x00000002
#endif

/* Session keys: new under mem_ctx, set only on NT_STATUS_OK (else empty).
 * NT_STATUS_WRONG_PASSWORD, NT_STATUS_NOT_FOUND (user@realm),
 * NT_STATUS_NO_MEMORY. Responses are compared in constant time. */
KORVI_EXPORT NTSTATUS ntlm_password_check(HPOOL_CTX *mem_ctx, bool lanman_auth, bool ntlm_auth,
                                          uint32_t logon_parameters, const DATA_BLOB *challenge,
                                          const DATA_BLOB *lm_response, const DATA_BLOB *nt_response,
                                          const char *username, const char *client_username, const char *client_domain,
                                          const struct samr_Password *stored_lanman,
                                          const struct samr_Password *stored_nt, DATA_BLOB *user_sess_key,
                                          DATA_BLOB *lm_sess_key) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS hash_password_check(HPOOL_CTX *mem_ctx, bool lanman_auth,
                                          const struct samr_Password *client_lanman,
                                          const struct samr_Password *client_nt, const char *username,
                                          const struct samr_Password *stored_lanman,
                                          const struct samr_Password *stored_nt) KORVI_NOEXCEPT;
/* NT_STATUS_LOGON_FAILURE when a workstation's NTLMv2 response names
 * another computer or domain; never logs the response bytes. */
KORVI_EXPORT NTSTATUS NTLMv2_RESPONSE_verify_netlogon_creds(const char *account_name, const char *account_domain,
                                                            const DATA_BLOB response,
                                                            const struct netlogon_creds_CredentialState *creds,
                                                            const char *workgroup) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS pam_to_nt_status(int pam_error) KORVI_NOEXCEPT;
KORVI_EXPORT int nt_status_to_pam(NTSTATUS nt_status) KORVI_NOEXCEPT;

/* ---- NTLMSSP marshalling helpers: <korvi/ndr_ntlmssp_helpers.h> ---- */

KORVI_END_DECLS

#endif
