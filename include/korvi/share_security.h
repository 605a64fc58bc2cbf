/* Share security: the security descriptor that decides who may connect to a
 * share, kept in "share_info.kvf" of the state directory under the share's
 * canonical name ("SECDESC/<name>"), and the text form of user-share access
 * lists ("<sid>:R|F|D,..."). A share without a stored descriptor gets the
 * default: Everyone, all file rights.
 *
 * Descriptors are returned under the caller's memory context; nothing here
 * keeps a pointer to what it is given or throws.
 *
 * Threads: an object and everything made under it belong to one thread at a
 * time (README.md, "Threads"). */
#ifndef KORVI_SHARE_SECURITY_H
#define KORVI_SHARE_SECURITY_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <korvi/export.h>
#include <korvi/hpool.h>
#include <korvi/security.h>

KORVI_BEGIN_DECLS

/* Opens the database and brings it to the current layout (once per
 * process); false when it cannot be opened or upgraded. */
KORVI_EXPORT bool share_info_db_init(void) KORVI_NOEXCEPT;
/* A descriptor granting Everyone the access mask (generic bits kept, their
 * file rights added), its marshalled size in *psize; NULL out of memory. */
KORVI_EXPORT struct security_descriptor *get_share_security_default(HPOOL_CTX *ctx, size_t *psize,
                                                                    uint32_t def_access) KORVI_NOEXCEPT;
/* The stored descriptor, or the default (0x001F01FF) when none is stored.
 * NULL when the database cannot be opened, out of memory, or when the stored
 * record is damaged (logged; access is then denied, never granted). */
KORVI_EXPORT struct security_descriptor *get_share_security(HPOOL_CTX *ctx, const char *servicename,
                                                            size_t *psize) KORVI_NOEXCEPT;
/* Store or remove a share's descriptor in a transaction; false on failure
 * (also for removing a share that has none). */
KORVI_EXPORT bool set_share_security(const char *share_name, struct security_descriptor *psd) KORVI_NOEXCEPT;
KORVI_EXPORT bool delete_share_security(const char *servicename) KORVI_NOEXCEPT;
/* Whether token may open the share with desired_access; *pgranted is the
 * granted mask (desired_access when no descriptor could be had, with the
 * result false). */
KORVI_EXPORT bool share_access_check(const struct security_token *token, const char *sharename, uint32_t desired_access,
                                     uint32_t *pgranted) KORVI_NOEXCEPT;
/* The descriptor of a user-share access list under ctx in *ppsd (NULL on
 * failure, logged); an empty text gives Everyone read access. */
KORVI_EXPORT bool parse_usershare_acl(HPOOL_CTX *ctx, const char *acl_str,
                                      struct security_descriptor **ppsd) KORVI_NOEXCEPT;

KORVI_END_DECLS

#endif
