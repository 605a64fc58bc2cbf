/* The Kerberos material of a credentials object: its Kerberos context, a
 * credential cache with the user's tickets, GSS-API initiator credentials
 * made from it, a keytab and GSS-API acceptor credentials made from that,
 * each created on demand, kept with its own level, reused while it has at
 * least five minutes of life and replaced when expired or invalidated.
 *
 * Results are 0 or a Kerberos/errno code; error texts (where asked for) are
 * constant or allocated under the credentials. Nothing here sets KRB5CCNAME
 * and none of these throws.
 *
 * Threads: an object and everything made under it belong to one thread at a
 * time (README.md, "Threads"). */
#ifndef KORVI_CREDENTIALS_KRB5_H
#define KORVI_CREDENTIALS_KRB5_H

#include <stdbool.h>

#include <gssapi/gssapi.h>

#include <korvi/credentials.h>
#include <korvi/export.h>
#include <korvi/krb5_context.h>
#include <korvi/krb5_util.h>
#include <korvi/ntstatus.h>

KORVI_BEGIN_DECLS

struct kloop_context;

/* Closes its cache when freed; a cache made here (memory or private file)
 * is destroyed instead. */
struct ccache_container {
	struct smb_krb5_context *smb_krb5_context;
	krb5_ccache ccache;
	bool made_here;
};

/* Releases its credential handle when freed. */
struct gssapi_creds_container {
	gss_cred_id_t creds;
};

/* The credentials' own context (made once, under cred); on failure *ctx is
 * untouched and the code returned. */
KORVI_EXPORT int cli_credentials_get_krb5_context(struct cli_credentials *cred, struct loadparm_context *lp_ctx,
                                                  struct smb_krb5_context **smb_krb5_context) KORVI_NOEXCEPT;
/* Keeps a reference to the context (NULL drops the current one);
 * NT_STATUS_NO_MEMORY when the reference cannot be taken. */
KORVI_EXPORT NTSTATUS cli_credentials_set_krb5_context(struct cli_credentials *cred,
                                                       struct smb_krb5_context *smb_krb5_context) KORVI_NOEXCEPT;
/* Adopts the named (or default) cache and its principal at the level; an
 * empty or missing cache returns 0 and changes nothing. The cache is only
 * closed, never destroyed, when dropped. */
KORVI_EXPORT int cli_credentials_set_ccache(struct cli_credentials *cred, struct loadparm_context *lp_ctx,
                                            const char *name, enum credentials_obtained obtained,
                                            const char **error_string) KORVI_NOEXCEPT;
/* A cache with a fresh initial ticket (the stored one while it lives); the
 * container belongs to cred. Anonymous credentials give EINVAL. */
KORVI_EXPORT int cli_credentials_get_named_ccache(struct cli_credentials *cred, struct kloop_context *event_ctx,
                                                  struct loadparm_context *lp_ctx, char *ccache_name,
                                                  struct ccache_container **ccc,
                                                  const char **error_string) KORVI_NOEXCEPT;
/* As cli_credentials_get_named_ccache with a generated cache name. */
KORVI_EXPORT int cli_credentials_get_ccache(struct cli_credentials *cred, struct kloop_context *event_ctx,
                                            struct loadparm_context *lp_ctx, struct ccache_container **ccc,
                                            const char **error_string) KORVI_NOEXCEPT;
/* Removes the cached ticket of the service once per *count (the caller's,
 * starting at 0); true when one was removed. */
KORVI_EXPORT bool cli_credentials_failed_kerberos_login(struct cli_credentials *cred, const char *principal,
                                                        unsigned int *count) KORVI_NOEXCEPT;
/* Initiator credentials from the cache, limited to the allowed types; the
 * container belongs to cred. */
KORVI_EXPORT int cli_credentials_get_client_gss_creds(struct cli_credentials *cred, struct kloop_context *event_ctx,
                                                      struct loadparm_context *lp_ctx,
                                                      struct gssapi_creds_container **_gcc,
                                                      const char **error_string) KORVI_NOEXCEPT;
/* Copies the handle's tickets into a new cache; on success cred takes the
 * handle over (released with it), on failure it stays the caller's. */
KORVI_EXPORT int cli_credentials_set_client_gss_creds(struct cli_credentials *cred, struct loadparm_context *lp_ctx,
                                                      gss_cred_id_t gssapi_cred, enum credentials_obtained obtained,
                                                      const char **error_string) KORVI_NOEXCEPT;
/* The stored keytab, or a memory keytab made from the password; the
 * container (possibly NULL) belongs to cred. */
KORVI_EXPORT int cli_credentials_get_keytab(struct cli_credentials *cred, struct loadparm_context *lp_ctx,
                                            struct keytab_container **_ktc) KORVI_NOEXCEPT;
/* Names the keytab at the level; an equal or higher stored level wins. */
KORVI_EXPORT int cli_credentials_set_keytab_name(struct cli_credentials *cred, struct loadparm_context *lp_ctx,
                                                 const char *keytab_name,
                                                 enum credentials_obtained obtained) KORVI_NOEXCEPT;
/* Acceptor credentials from the keytab; the container (possibly NULL)
 * belongs to cred. */
KORVI_EXPORT int cli_credentials_get_server_gss_creds(struct cli_credentials *cred, struct loadparm_context *lp_ctx,
                                                      struct gssapi_creds_container **_gcc) KORVI_NOEXCEPT;

KORVI_END_DECLS

#endif
