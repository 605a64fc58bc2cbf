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
 * guarded. Nothing here logs a session key or a credential. */
#ifndef KORVI_NETLOGON_CREDS_CLI_H
#define KORVI_NETLOGON_CREDS_CLI_H

#include <stdbool.h>
#include <stdint.h>

#include <korvi/export.h>
#include <korvi/hpool.h>
#include <korvi/ntstatus.h>
#include <korvi/gen/ndr_misc.h>
#include <korvi/gen/ndr_schannel.h>

KORVI_BEGIN_DECLS

struct db_context;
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

KORVI_END_DECLS

#endif
