/* The netlogon credential chain of a secure channel: session keys,
 * credentials, authenticators, and the data ciphers over the session key.
 *
 * A credential state belongs to one caller at a time; nothing here locks or
 * keeps state between calls. Session keys and seeds are never logged.
 *
 * Threads: an object and everything made under it belong to one thread at a
 * time (README.md, "Threads"). */
#ifndef KORVI_NETLOGON_CREDS_H
#define KORVI_NETLOGON_CREDS_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <korvi/export.h>
#include <korvi/hpool.h>
#include <korvi/ntstatus.h>
#include <korvi/gen/ndr_netlogon.h>
#include <korvi/gen/ndr_samr.h>
#include <korvi/gen/ndr_schannel.h>

KORVI_BEGIN_DECLS

/* In place, keyed by the session key; never fail. */
KORVI_EXPORT void netlogon_creds_des_encrypt_LMKey(struct netlogon_creds_CredentialState *creds,
                                                   struct netr_LMSessionKey *key) KORVI_NOEXCEPT;
KORVI_EXPORT void netlogon_creds_des_decrypt_LMKey(struct netlogon_creds_CredentialState *creds,
                                                   struct netr_LMSessionKey *key) KORVI_NOEXCEPT;
KORVI_EXPORT void netlogon_creds_des_encrypt(struct netlogon_creds_CredentialState *creds,
                                             struct samr_Password *pass) KORVI_NOEXCEPT;
KORVI_EXPORT void netlogon_creds_des_decrypt(struct netlogon_creds_CredentialState *creds,
                                             struct samr_Password *pass) KORVI_NOEXCEPT;
KORVI_EXPORT void netlogon_creds_arcfour_crypt(struct netlogon_creds_CredentialState *creds, uint8_t *data,
                                               size_t len) KORVI_NOEXCEPT;
/* AES-128-CFB8 with a zero IV for every call. */
KORVI_EXPORT void netlogon_creds_aes_encrypt(struct netlogon_creds_CredentialState *creds, uint8_t *data,
                                             size_t len) KORVI_NOEXCEPT;
KORVI_EXPORT void netlogon_creds_aes_decrypt(struct netlogon_creds_CredentialState *creds, uint8_t *data,
                                             size_t len) KORVI_NOEXCEPT;

/* A new state under mem_ctx (caller owns; its names hang on it); NULL on
 * no memory or a missing argument. */
KORVI_EXPORT struct netlogon_creds_CredentialState *
netlogon_creds_client_init(HPOOL_CTX *mem_ctx, const char *client_account, const char *client_computer_name,
                           enum netr_SchannelType secure_channel_type, const struct netr_Credential *client_challenge,
                           const struct netr_Credential *server_challenge, const struct samr_Password *machine_password,
                           struct netr_Credential *initial_credential, uint32_t negotiate_flags) KORVI_NOEXCEPT;
KORVI_EXPORT struct netlogon_creds_CredentialState *
netlogon_creds_client_init_session_key(HPOOL_CTX *mem_ctx, const uint8_t session_key[16]) KORVI_NOEXCEPT;
/* Advances the chain; *next gets the client credential and the sequence. */
KORVI_EXPORT void netlogon_creds_client_authenticator(struct netlogon_creds_CredentialState *creds,
                                                      struct netr_Authenticator *next) KORVI_NOEXCEPT;
/* Constant-time comparison with the expected server credential. */
KORVI_EXPORT bool netlogon_creds_client_check(struct netlogon_creds_CredentialState *creds,
                                              const struct netr_Credential *received_credentials) KORVI_NOEXCEPT;
/* A new state under mem_ctx (caller owns); NULL on no memory, a client
 * credential that does not match, or one whose first five bytes are equal. */
KORVI_EXPORT struct netlogon_creds_CredentialState *
netlogon_creds_server_init(HPOOL_CTX *mem_ctx, const char *client_account, const char *client_computer_name,
                           enum netr_SchannelType secure_channel_type, const struct netr_Credential *client_challenge,
                           const struct netr_Credential *server_challenge, const struct samr_Password *machine_password,
                           const struct netr_Credential *credentials_in, struct netr_Credential *credentials_out,
                           uint32_t negotiate_flags) KORVI_NOEXCEPT;
/* NT_STATUS_OK with the return authenticator filled, NT_STATUS_ACCESS_DENIED
 * (return authenticator zeroed) on a mismatch or no state,
 * NT_STATUS_INVALID_PARAMETER on a missing authenticator. */
KORVI_EXPORT NTSTATUS netlogon_creds_server_step_check(struct netlogon_creds_CredentialState *creds,
                                                       const struct netr_Authenticator *received_authenticator,
                                                       struct netr_Authenticator *return_authenticator) KORVI_NOEXCEPT;
/* A deep copy under mem_ctx (caller owns); NULL on no memory. */
KORVI_EXPORT struct netlogon_creds_CredentialState *
netlogon_creds_copy(HPOOL_CTX *mem_ctx, const struct netlogon_creds_CredentialState *creds_in) KORVI_NOEXCEPT;

/* The user session key and LM key of a level 2 or 3 validation, in place
 * (AES, else RC4, else DES for the LM key only); all-zero keys, other
 * levels and missing arms stay as they are. Never fail. */
KORVI_EXPORT void netlogon_creds_encrypt_samlogon_validation(struct netlogon_creds_CredentialState *creds,
                                                             uint16_t level,
                                                             union netr_Validation *validation) KORVI_NOEXCEPT;
KORVI_EXPORT void netlogon_creds_decrypt_samlogon_validation(struct netlogon_creds_CredentialState *creds,
                                                             uint16_t level,
                                                             union netr_Validation *validation) KORVI_NOEXCEPT;
/* The password hashes of an interactive or service logon, or the data of a
 * generic one (only with AES or RC4), in place; network logons stay as
 * they are. Never fail. */
KORVI_EXPORT void netlogon_creds_encrypt_samlogon_logon(struct netlogon_creds_CredentialState *creds,
                                                        enum netr_LogonInfoClass level,
                                                        union netr_LogonLevel *logon) KORVI_NOEXCEPT;
KORVI_EXPORT void netlogon_creds_decrypt_samlogon_logon(struct netlogon_creds_CredentialState *creds,
                                                        enum netr_LogonInfoClass level,
                                                        union netr_LogonLevel *logon) KORVI_NOEXCEPT;
/* A new union under mem_ctx (caller owns) whose password or generic record
 * (and generic data) are copies, so that encrypting it leaves the caller's
 * record alone; strings stay shared with logon. NULL for a NULL logon or
 * when out of memory. */
KORVI_EXPORT union netr_LogonLevel *
netlogon_creds_shallow_copy_logon(HPOOL_CTX *mem_ctx, enum netr_LogonInfoClass level,
                                  const union netr_LogonLevel *logon) KORVI_NOEXCEPT;

KORVI_END_DECLS

#endif
