/* The server side's store of netlogon credential states, one per client
 * computer, in "schannel_store.kvf" of the private directory (wiped when
 * the first process opens it). Key "SECRETS/SCHANNEL/<COMPUTER>" with the
 * name upper-cased and its terminating NUL; value the NDR form of
 * netlogon_creds_CredentialState. Only the check of one authenticated call
 * locks the record; a save replaces it whole.
 *
 * Threads: an object and everything made under it belong to one thread at a
 * time (README.md, "Threads"). */
#ifndef KORVI_SCHANNEL_STATE_H
#define KORVI_SCHANNEL_STATE_H

#include <korvi/export.h>
#include <korvi/hpool.h>
#include <korvi/ntstatus.h>
#include <korvi/gen/ndr_netlogon.h>
#include <korvi/gen/ndr_schannel.h>

KORVI_BEGIN_DECLS

struct db_context;
struct loadparm_context;

/* The store, opened under mem_ctx (caller owns; freeing closes it); NULL
 * (logged) when it cannot be opened. */
KORVI_EXPORT struct db_context *open_schannel_session_store(HPOOL_CTX *mem_ctx,
                                                            struct loadparm_context *lp_ctx) KORVI_NOEXCEPT;
/* The state of computer_name (any case) under mem_ctx (caller owns).
 * NT_STATUS_NOT_FOUND without one, NT_STATUS_ACCESS_DENIED when the store
 * cannot be opened, the NDR status of an unreadable record,
 * NT_STATUS_NO_MEMORY. */
KORVI_EXPORT NTSTATUS schannel_get_creds_state(HPOOL_CTX *mem_ctx, struct loadparm_context *lp_ctx,
                                               const char *computer_name,
                                               struct netlogon_creds_CredentialState **creds) KORVI_NOEXCEPT;
/* Saves creds under its computer name, replacing an older state.
 * STATUS_BUFFER_OVERFLOW (nothing written) for a name longer than 15 bytes,
 * NT_STATUS_ACCESS_DENIED when the store cannot be opened, the database's
 * error. Never keeps creds. */
KORVI_EXPORT NTSTATUS schannel_save_creds_state(HPOOL_CTX *mem_ctx, struct loadparm_context *lp_ctx,
                                                const struct netlogon_creds_CredentialState *creds) KORVI_NOEXCEPT;
/* Under the record's lock: steps the stored chain with received_authenticator,
 * fills return_authenticator and stores the stepped state; with creds_out
 * the stepped state under mem_ctx (caller owns). NT_STATUS_ACCESS_DENIED
 * (return authenticator zeroed, nothing stored) when the authenticator does
 * not match or the store cannot be opened, NT_STATUS_INTERNAL_DB_ERROR when
 * the record cannot be locked, NT_STATUS_NOT_FOUND without a state. */
KORVI_EXPORT NTSTATUS schannel_check_creds_state(HPOOL_CTX *mem_ctx, struct loadparm_context *lp_ctx,
                                                 const char *computer_name,
                                                 const struct netr_Authenticator *received_authenticator,
                                                 struct netr_Authenticator *return_authenticator,
                                                 struct netlogon_creds_CredentialState **creds_out) KORVI_NOEXCEPT;

KORVI_END_DECLS

#endif
