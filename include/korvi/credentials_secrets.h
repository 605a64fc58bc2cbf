/* Machine-account credentials from the local secrets stores: the directory
 * store "secrets.vrx" and the key-value store "secrets.kvf" of the private
 * directory; when both hold the machine password the newer one wins.
 * Loaders leave the credentials filled at OBTAINED_SPECIFIED, or anonymous
 * after a failure; no password is logged or put in an error text.
 *
 * Threads: an object and everything made under it belong to one thread at a
 * time (README.md, "Threads"). */
#ifndef KORVI_CREDENTIALS_SECRETS_H
#define KORVI_CREDENTIALS_SECRETS_H

#include <korvi/credentials.h>
#include <korvi/export.h>
#include <korvi/gen/ndr_misc.h>
#include <korvi/hpool.h>
#include <korvi/ndr_sid.h>
#include <korvi/ntstatus.h>

KORVI_BEGIN_DECLS

struct db_context;
struct loadparm_context;
struct vrx_context;
struct vrx_message;

/* Loads the machine account, opening "secrets.kvf" read-write without
 * creating it (the handle lives with cred). The directory load's status
 * when neither store has the account. */
KORVI_EXPORT NTSTATUS cli_credentials_set_machine_account(struct cli_credentials *cred,
                                                          struct loadparm_context *lp_ctx) KORVI_NOEXCEPT;
/* The same with an open key-value store, or NULL for the directory store alone. */
KORVI_EXPORT NTSTATUS cli_credentials_set_machine_account_db_ctx(struct cli_credentials *cred,
                                                                 struct loadparm_context *lp_ctx,
                                                                 struct db_context *db_ctx) KORVI_NOEXCEPT;
/* One directory record below base matching the caller's filter (vrx may be
 * NULL: "secrets.vrx" is opened). *error_string (under cred) explains a failure. */
KORVI_EXPORT NTSTATUS cli_credentials_set_secrets(struct cli_credentials *cred, struct loadparm_context *lp_ctx,
                                                  struct vrx_context *vrx, const char *base, const char *filter,
                                                  char **error_string) KORVI_NOEXCEPT;
/* The stored principal of a service type ("cn=Principals"); the
 * credentials stay as they were on failure. */
KORVI_EXPORT NTSTATUS cli_credentials_set_stored_principal(struct cli_credentials *cred,
                                                           struct loadparm_context *lp_ctx,
                                                           const char *serviceprincipal) KORVI_NOEXCEPT;
/* "secrets.vrx" of the private directory under mem_ctx; NULL when it cannot be opened. */
KORVI_EXPORT struct vrx_context *secrets_db_connect(HPOOL_CTX *mem_ctx, struct loadparm_context *lp_ctx) KORVI_NOEXCEPT;
/* The domain's SID (under mem_ctx) and, when asked, its secure-channel type; NULL with *errstring set. */
KORVI_EXPORT struct dom_sid *secrets_get_domain_sid(HPOOL_CTX *mem_ctx, struct loadparm_context *lp_ctx,
                                                    const char *domain, enum netr_SchannelType *sec_channel_type,
                                                    char **errstring) KORVI_NOEXCEPT;
/* "krb5Keytab", or "FILE:" and "privateKeytab" beside the store's file; NULL when neither is there. */
KORVI_EXPORT char *keytab_name_from_msg(HPOOL_CTX *mem_ctx, struct vrx_context *vrx,
                                        struct vrx_message *msg) KORVI_NOEXCEPT;

KORVI_END_DECLS

#endif
