/* The client side of a netlogon secure channel: one credential state per
 * (client machine account, server), kept as a record of
 * "netlogon_creds_cli.kvf" in the private directory and shared by every
 * process that uses the same pair. Each read-modify-write holds the
 * cross-process lock named by the record's key; the lock lives exactly as
 * long as the state the lock call returns.
 *
 * Record: key "CLI[computer/account]/SRV[server/domain]" upper-cased with
 * its terminating NUL; value the NDR form of netlogon_creds_CredentialState.
 *
 * A context belongs to one thread; the process-wide database handle is not
 * guarded. Nothing here logs a session key or a credential.
 *
 * Threads: an object and everything made under it belong to one thread at a
 * time (README.md, "Threads"). */
#ifndef KORVI_NETLOGON_CREDS_CLI_H
#define KORVI_NETLOGON_CREDS_CLI_H

#include <stdbool.h>
#include <stdint.h>

#include <korvi/export.h>
#include <korvi/hpool.h>
#include <korvi/ntstatus.h>
#include <korvi/gen/ndr_misc.h>
#include <korvi/gen/ndr_netlogon.h>
#include <korvi/gen/ndr_schannel.h>

KORVI_BEGIN_DECLS

struct db_context;
struct dcerpc_binding_handle;
struct kloop_context;
struct kloop_req;
struct loadparm_context;
struct messaging_context;
struct netlogon_creds_cli_context;

/* Installs db as the process-wide database; it passes to the process's
 * autofree context on success. NT_STATUS_INVALID_PARAMETER_MIX (db stays the
 * caller's) when one is installed already. */
KORVI_EXPORT NTSTATUS netlogon_creds_cli_set_global_db(struct db_context **db) KORVI_NOEXCEPT;
/* Opens "netlogon_creds_cli.kvf" unless a database is installed.
 * NT_STATUS_NO_MEMORY (logged) when it cannot be opened. Never closes it. */
KORVI_EXPORT NTSTATUS netlogon_creds_cli_open_global_db(struct loadparm_context *lp_ctx) KORVI_NOEXCEPT;
/* A context from the configuration on the process-wide database, *_context
 * under mem_ctx (caller owns). With msg_ctx (which stays the caller's and
 * must outlive the context) the record is guarded by a cross-process lock.
 * NT_STATUS_INVALID_PARAMETER_MIX for a NetBIOS name longer than 15,
 * NT_STATUS_INVALID_PARAMETER for an unknown channel type,
 * NT_STATUS_NO_MEMORY; *_context is then untouched. */
KORVI_EXPORT NTSTATUS netlogon_creds_cli_context_global(struct loadparm_context *lp_ctx,
                                                        struct messaging_context *msg_ctx, const char *client_account,
                                                        enum netr_SchannelType type, const char *server_computer,
                                                        const char *server_netbios_domain, HPOOL_CTX *mem_ctx,
                                                        struct netlogon_creds_cli_context **_context) KORVI_NOEXCEPT;
/* A context with the given flags on a private in-memory database and no
 * cross-process lock, *_context under mem_ctx (caller owns).
 * NT_STATUS_NO_MEMORY or NT_STATUS_INVALID_PARAMETER (a missing name). */
KORVI_EXPORT NTSTATUS netlogon_creds_cli_context_tmp(const char *client_computer, const char *client_account,
                                                     enum netr_SchannelType type, uint32_t proposed_flags,
                                                     uint32_t required_flags, uint8_t auth_level,
                                                     const char *server_computer, const char *server_netbios_domain,
                                                     HPOOL_CTX *mem_ctx,
                                                     struct netlogon_creds_cli_context **_context) KORVI_NOEXCEPT;
/* "netlogon_creds_cli:" and the key name, a new string under mem_ctx; NULL
 * when out of memory. */
KORVI_EXPORT char *netlogon_creds_cli_debug_string(const struct netlogon_creds_cli_context *context,
                                                   HPOOL_CTX *mem_ctx) KORVI_NOEXCEPT;
/* 5 (integrity) or 6 (privacy) for contexts from the configuration; 0 for
 * no context. */
KORVI_EXPORT uint8_t netlogon_creds_cli_auth_level(const struct netlogon_creds_cli_context *context) KORVI_NOEXCEPT;
/* A copy of the stored state under mem_ctx (caller owns), read without the
 * lock, its chain fields (sequence, seed, client, server) zeroed so that it
 * can never be stepped. NT_STATUS_NOT_FOUND without a record,
 * NT_STATUS_DOWNGRADE_DETECTED when it lacks a required flag, the NDR
 * status of an unreadable one, NT_STATUS_NO_MEMORY. */
KORVI_EXPORT NTSTATUS netlogon_creds_cli_get(struct netlogon_creds_cli_context *context, HPOOL_CTX *mem_ctx,
                                             struct netlogon_creds_CredentialState **_creds) KORVI_NOEXCEPT;
/* Whether the stored state marshals to the same bytes as creds; false on
 * any failure. Never changes either. */
KORVI_EXPORT bool netlogon_creds_cli_validate(struct netlogon_creds_cli_context *context,
                                              const struct netlogon_creds_CredentialState *creds) KORVI_NOEXCEPT;
/* Stores the locked state and frees it (which releases the lock); *_creds
 * is cleared and always consumed. NT_STATUS_INVALID_PAGE_PROTECTION for a
 * state that is not the one the context's lock guards. */
KORVI_EXPORT NTSTATUS netlogon_creds_cli_store(struct netlogon_creds_cli_context *context,
                                               struct netlogon_creds_CredentialState **_creds) KORVI_NOEXCEPT;
/* As netlogon_creds_cli_store, deleting the record instead. */
KORVI_EXPORT NTSTATUS netlogon_creds_cli_delete(struct netlogon_creds_cli_context *context,
                                                struct netlogon_creds_CredentialState **_creds) KORVI_NOEXCEPT;
/* Takes the record's lock (waiting, without a time limit of its own, while
 * another process holds it) and reads the record. NULL when out of memory. */
KORVI_EXPORT struct kloop_req *netlogon_creds_cli_lock_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev,
                                                            struct netlogon_creds_cli_context *context) KORVI_NOEXCEPT;
/* The locked state under mem_ctx (caller owns; the lock lives as long as
 * it). NT_STATUS_LOCK_NOT_GRANTED when the context holds a lock already,
 * the lock's error, or the errors of netlogon_creds_cli_get; a failed
 * request keeps no lock. */
KORVI_EXPORT NTSTATUS netlogon_creds_cli_lock_recv(struct kloop_req *req, HPOOL_CTX *mem_ctx,
                                                   struct netlogon_creds_CredentialState **creds) KORVI_NOEXCEPT;
/* The blocking form on a private event context; fails as the two halves,
 * and NT_STATUS_NO_MEMORY. */
KORVI_EXPORT NTSTATUS netlogon_creds_cli_lock(struct netlogon_creds_cli_context *context, HPOOL_CTX *mem_ctx,
                                              struct netlogon_creds_CredentialState **creds) KORVI_NOEXCEPT;

/* ---- establishing the secure channel ---- */

/* The binding handle b of a chain (this one and the calls below) may be
 * freed, with the pipe under it, while the chain waits for its lock or a
 * call: the chain then ends with NT_STATUS_CONNECTION_DISCONNECTED and asks
 * nothing more over b, its lock released as after any other failure. The
 * context freed meanwhile ends it with NT_STATUS_INVALID_HANDLE, as it ends
 * a lock that waits. */

/* Authenticates the machine account to the server over b (challenge, then
 * the newest authenticate call the server knows, retrying once with the
 * server's counter-proposal of flags and once with previous_nt_hash when
 * given) and stores the agreed state as the context's record, holding the
 * context's lock throughout. The request is owned by mem_ctx; NULL when out
 * of memory. The hashes are copied and wiped when the request ends. */
KORVI_EXPORT struct kloop_req *
netlogon_creds_cli_auth_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct netlogon_creds_cli_context *context,
                             struct dcerpc_binding_handle *b, struct samr_Password current_nt_hash,
                             const struct samr_Password *previous_nt_hash) KORVI_NOEXCEPT;
/* NT_STATUS_LOCK_NOT_GRANTED when the context holds a lock already,
 * NT_STATUS_DOWNGRADE_DETECTED when the server cannot give the required
 * flags, NT_STATUS_ACCESS_DENIED for a wrong password or server credential,
 * the calls' transport errors and results. After a failure the context has
 * no record and no lock. */
KORVI_EXPORT NTSTATUS netlogon_creds_cli_auth_recv(struct kloop_req *req) KORVI_NOEXCEPT;
/* The blocking form on a private event context; fails as the two halves,
 * and NT_STATUS_NO_MEMORY. */
KORVI_EXPORT NTSTATUS netlogon_creds_cli_auth(struct netlogon_creds_cli_context *context,
                                              struct dcerpc_binding_handle *b, struct samr_Password current_nt_hash,
                                              const struct samr_Password *previous_nt_hash) KORVI_NOEXCEPT;
/* Over a binding b sealed or signed with schannel, asks the server for its
 * capabilities on the chain and compares them with the negotiated flags;
 * stores the advanced chain. The request is owned by mem_ctx; NULL when out
 * of memory. */
KORVI_EXPORT struct kloop_req *netlogon_creds_cli_check_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev,
                                                             struct netlogon_creds_cli_context *context,
                                                             struct dcerpc_binding_handle *b) KORVI_NOEXCEPT;
/* NT_STATUS_INVALID_PARAMETER_MIX for a binding that is not schannel at
 * integrity or privacy (nothing sent), NT_STATUS_DOWNGRADE_DETECTED for
 * capabilities that differ from the flags or lack AES, NT_STATUS_ACCESS_DENIED
 * for a wrong reply credential (both delete the record), the lock's, the
 * call's and the store's errors. */
KORVI_EXPORT NTSTATUS netlogon_creds_cli_check_recv(struct kloop_req *req) KORVI_NOEXCEPT;
/* The blocking form; fails as the two halves, and NT_STATUS_NO_MEMORY. */
KORVI_EXPORT NTSTATUS netlogon_creds_cli_check(struct netlogon_creds_cli_context *context,
                                               struct dcerpc_binding_handle *b) KORVI_NOEXCEPT;

/* ---- calls on the credential chain ----
 * Each locks the record, steps a copy of the chain, makes the call, checks
 * the server's reply credential and stores the advanced chain (also when
 * the call itself failed after a reply credential that checks out, since
 * the server stepped its chain then). A wrong reply credential gives
 * NT_STATUS_ACCESS_DENIED and deletes the record, as do
 * NETWORK_ACCESS_DENIED, IO_TIMEOUT, DOWNGRADE_DETECTED and
 * RPC_SEC_PKG_ERROR; other errors keep it. A binding that is schannel below
 * integrity, or not schannel while the chain negotiated authenticated RPC,
 * gives NT_STATUS_INVALID_PARAMETER_MIX. Requests are owned by mem_ctx;
 * a _send gives NULL when out of memory; each blocking form fails as its
 * two halves, and NT_STATUS_NO_MEMORY. */

/* Sets the machine account's password (with new_version, when given, in
 * front of it). NT_STATUS_INVALID_PARAMETER_MIX for a password that cannot
 * be encoded or is too long for a version (before any traffic). The
 * password is never logged; its buffers are wiped. */
KORVI_EXPORT struct kloop_req *netlogon_creds_cli_ServerPasswordSet_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev,
                                                                         struct netlogon_creds_cli_context *context,
                                                                         struct dcerpc_binding_handle *b,
                                                                         const char *new_password,
                                                                         const uint32_t *new_version) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS netlogon_creds_cli_ServerPasswordSet_recv(struct kloop_req *req) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS netlogon_creds_cli_ServerPasswordSet(struct netlogon_creds_cli_context *context,
                                                           struct dcerpc_binding_handle *b, const char *new_password,
                                                           const uint32_t *new_version) KORVI_NOEXCEPT;

/* A logon on behalf of a user: without a lock over an schannel binding
 * (validation level 6 at privacy), else on the chain; falls back to the
 * older calls the server lacks. logon stays the caller's and unchanged. */
KORVI_EXPORT struct kloop_req *netlogon_creds_cli_LogonSamLogon_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev,
                                                                     struct netlogon_creds_cli_context *context,
                                                                     struct dcerpc_binding_handle *b,
                                                                     enum netr_LogonInfoClass logon_level,
                                                                     const union netr_LogonLevel *logon,
                                                                     uint32_t flags) KORVI_NOEXCEPT;
/* The validation (decrypted, moved under mem_ctx; caller owns), its level
 * and the reply flags; *authoritative is set even on failure. The logon's
 * own result is returned after the chain was stored; NT_STATUS_NOT_FOUND
 * without a record, NT_STATUS_ACCESS_DENIED when a needed key copy is
 * missing. */
KORVI_EXPORT NTSTATUS netlogon_creds_cli_LogonSamLogon_recv(struct kloop_req *req, HPOOL_CTX *mem_ctx,
                                                            uint16_t *validation_level,
                                                            union netr_Validation **validation, uint8_t *authoritative,
                                                            uint32_t *flags) KORVI_NOEXCEPT;
/* *flags is read on entry and written on success. */
KORVI_EXPORT NTSTATUS netlogon_creds_cli_LogonSamLogon(struct netlogon_creds_cli_context *context,
                                                       struct dcerpc_binding_handle *b,
                                                       enum netr_LogonInfoClass logon_level,
                                                       const union netr_LogonLevel *logon, HPOOL_CTX *mem_ctx,
                                                       uint16_t *validation_level, union netr_Validation **validation,
                                                       uint8_t *authoritative, uint32_t *flags) KORVI_NOEXCEPT;

/* A read-only DC's DNS registration; dns_names (the caller's) is updated in
 * place from the reply. */
KORVI_EXPORT struct kloop_req *netlogon_creds_cli_DsrUpdateReadOnlyServerDnsRecords_send(
        HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct netlogon_creds_cli_context *context,
        struct dcerpc_binding_handle *b, const char *site_name, uint32_t dns_ttl,
        struct NL_DNS_NAME_INFO_ARRAY *dns_names) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS netlogon_creds_cli_DsrUpdateReadOnlyServerDnsRecords_recv(struct kloop_req *req) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS netlogon_creds_cli_DsrUpdateReadOnlyServerDnsRecords(
        struct netlogon_creds_cli_context *context, struct dcerpc_binding_handle *b, const char *site_name,
        uint32_t dns_ttl, struct NL_DNS_NAME_INFO_ARRAY *dns_names) KORVI_NOEXCEPT;

/* The trust account's current and previous NT hashes (decrypted; copied
 * only where a place is given) and the trust information (moved under
 * mem_ctx when asked for). Needs schannel at privacy: anything else is
 * NT_STATUS_INVALID_PARAMETER_MIX. */
KORVI_EXPORT struct kloop_req *
netlogon_creds_cli_ServerGetTrustInfo_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev,
                                           struct netlogon_creds_cli_context *context,
                                           struct dcerpc_binding_handle *b) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS netlogon_creds_cli_ServerGetTrustInfo_recv(struct kloop_req *req, HPOOL_CTX *mem_ctx,
                                                                 struct samr_Password *new_owf_password,
                                                                 struct samr_Password *old_owf_password,
                                                                 struct netr_TrustInfo **trust_info) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS netlogon_creds_cli_ServerGetTrustInfo(struct netlogon_creds_cli_context *context,
                                                            struct dcerpc_binding_handle *b, HPOOL_CTX *mem_ctx,
                                                            struct samr_Password *new_owf_password,
                                                            struct samr_Password *old_owf_password,
                                                            struct netr_TrustInfo **trust_info) KORVI_NOEXCEPT;

/* The forest trust information of the server's forest, moved under mem_ctx
 * (caller owns). */
KORVI_EXPORT struct kloop_req *
netlogon_creds_cli_GetForestTrustInformation_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev,
                                                  struct netlogon_creds_cli_context *context,
                                                  struct dcerpc_binding_handle *b) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS
netlogon_creds_cli_GetForestTrustInformation_recv(struct kloop_req *req, HPOOL_CTX *mem_ctx,
                                                  struct lsa_ForestTrustInformation **forest_trust_info) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS netlogon_creds_cli_GetForestTrustInformation(
        struct netlogon_creds_cli_context *context, struct dcerpc_binding_handle *b, HPOOL_CTX *mem_ctx,
        struct lsa_ForestTrustInformation **forest_trust_info) KORVI_NOEXCEPT;

KORVI_END_DECLS

#endif
