/* The cache of SID <-> Unix id mappings that all processes share through the
 * timed cache: "IDMAP/SID2XID/<sid>" holds "<id>:<U|G|B|N>", and
 * "IDMAP/UID2SID/<uid>" and "IDMAP/GID2SID/<gid>" hold the SID text or "-".
 * Answers that map to nothing live for "idmap negative cache time" seconds,
 * the others for "idmap cache time". An id of -1 (all ones) is "no id".
 *
 * Lookups fill only the caller's outputs; none keeps a pointer, allocates
 * for the caller or throws.
 *
 * Threads: an object and everything made under it belong to one thread at a
 * time (README.md, "Threads"). */
#ifndef KORVI_IDMAP_CACHE_H
#define KORVI_IDMAP_CACHE_H

#include <stdbool.h>
#include <sys/types.h>

#include <korvi/export.h>
#include <korvi/security.h>
#include <korvi/gen/ndr_idmap.h>

KORVI_BEGIN_DECLS

/* Stores both directions of the mapping (the null SID and id -1 stand for
 * "no mapping"); a type outside the four kinds stores nothing. */
KORVI_EXPORT void idmap_cache_set_sid2unixid(const struct dom_sid *sid, struct unixid *unix_id) KORVI_NOEXCEPT;
/* A live entry: true with the id and type (and *expired false). False for a
 * missing, expired or malformed entry (malformed ones are logged). */
KORVI_EXPORT bool idmap_cache_find_sid2unixid(const struct dom_sid *sid, struct unixid *id,
                                              bool *expired) KORVI_NOEXCEPT;
/* As above; the id when the entry's kind fits (user, group, or both), else
 * -1. */
KORVI_EXPORT bool idmap_cache_find_sid2uid(const struct dom_sid *sid, uid_t *puid, bool *expired) KORVI_NOEXCEPT;
KORVI_EXPORT bool idmap_cache_find_sid2gid(const struct dom_sid *sid, gid_t *pgid, bool *expired) KORVI_NOEXCEPT;
/* Also expired entries (then *expired is true). *sid is zeroed first; false
 * for no entry, a negative one ("-") or a value that is not a SID. */
KORVI_EXPORT bool idmap_cache_find_uid2sid(uid_t uid, struct dom_sid *sid, bool *expired) KORVI_NOEXCEPT;
KORVI_EXPORT bool idmap_cache_find_gid2sid(gid_t gid, struct dom_sid *sid, bool *expired) KORVI_NOEXCEPT;
/* Remove both directions; false when there was no entry or a delete
 * failed. */
KORVI_EXPORT bool idmap_cache_del_uid(uid_t uid) KORVI_NOEXCEPT;
KORVI_EXPORT bool idmap_cache_del_gid(gid_t gid) KORVI_NOEXCEPT;
KORVI_EXPORT bool idmap_cache_del_sid(const struct dom_sid *sid) KORVI_NOEXCEPT;

KORVI_END_DECLS

#endif
