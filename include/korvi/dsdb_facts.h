/* Facts a SAM database keeps about its own server and domain: the domain
 * SID, the NTDS Settings object, roles and fixed containers. The facts read
 * most often are cached on the database context and never expire. */
#ifndef KORVI_DSDB_FACTS_H
#define KORVI_DSDB_FACTS_H

#include <korvi/dsdb.h>

KORVI_BEGIN_DECLS

struct dom_sid;

/* ---- own-server identity and domain facts ---- */

/* The cached domain SID, else the objectSid of the default base DN, which is
 * then cached. The SID belongs to the database context; NULL when there is
 * no single readable objectSid (nothing is cached then). */
KORVI_EXPORT const struct dom_sid *samdb_domain_sid(struct vrx_context *vrx) KORVI_NOEXCEPT;
/* The cached SID only (owned by the context); NULL when none is cached.
 * Never reads the directory. */
KORVI_EXPORT const struct dom_sid *samdb_domain_sid_cache_only(struct vrx_context *vrx) KORVI_NOEXCEPT;
/* Caches a copy owned by the context and frees the one it replaces; false
 * (the old value kept) when memory runs out. Never reads the directory. */
KORVI_EXPORT bool samdb_set_domain_sid(struct vrx_context *vrx, const struct dom_sid *dom_sid_in) KORVI_NOEXCEPT;


KORVI_END_DECLS

#endif
