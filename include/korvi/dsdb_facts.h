/* Facts a SAM database keeps about its own server and domain: the domain
 * SID, the NTDS Settings object, roles and fixed containers. The facts read
 * most often are cached on the database context and never expire. */
#ifndef KORVI_DSDB_FACTS_H
#define KORVI_DSDB_FACTS_H

#include <korvi/dsdb.h>
#include <korvi/gen/ndr_irpc.h>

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


/* A copy of dn (owned by the context) replaces the directory lookup of
 * samdb_ntds_settings_dn from now on; false (nothing changed) on failure. */
KORVI_EXPORT bool samdb_set_ntds_settings_dn(struct vrx_context *vrx,
                                             struct vrx_dn *ntds_settings_dn_in) KORVI_NOEXCEPT;
/* A new DN under mem_ctx: a copy of the forced DN, else the root entry's
 * dsServiceName; NULL when neither is there or memory runs out. */
KORVI_EXPORT struct vrx_dn *samdb_ntds_settings_dn(struct vrx_context *vrx, void *mem_ctx) KORVI_NOEXCEPT;
/* The cached invocation id (owned by the context), else read and cached;
 * NULL when it cannot be read. A cached all-zero id is a caller error that
 * ends the process. */
KORVI_EXPORT const struct GUID *samdb_ntds_invocation_id(struct vrx_context *vrx) KORVI_NOEXCEPT;
/* Caches a copy; false (old value kept) on failure. The all-zero GUID is a
 * caller error that ends the process. */
KORVI_EXPORT bool samdb_set_ntds_invocation_id(struct vrx_context *vrx,
                                               const struct GUID *invocation_id_in) KORVI_NOEXCEPT;
/* As the invocation id, for the NTDS Settings objectGUID, without the
 * zero checks. */
KORVI_EXPORT const struct GUID *samdb_ntds_objectGUID(struct vrx_context *vrx) KORVI_NOEXCEPT;
KORVI_EXPORT bool samdb_set_ntds_objectGUID(struct vrx_context *vrx, const struct GUID *ntds_guid_in) KORVI_NOEXCEPT;
/* Result codes are the directory's: 0, 32 when the object is missing, 1 for
 * local failures. *options is written only on success (absent reads 0). */
KORVI_EXPORT int samdb_ntds_options(struct vrx_context *vrx, uint32_t *options) KORVI_NOEXCEPT;
KORVI_EXPORT int samdb_ntds_site_settings_options(struct vrx_context *vrx, uint32_t *options) KORVI_NOEXCEPT;
/* New text under mem_ctx (note the argument order); NULL when missing. */
KORVI_EXPORT const char *samdb_ntds_object_category(void *mem_ctx, struct vrx_context *vrx) KORVI_NOEXCEPT;
/* New DNs under mem_ctx: the server object above the NTDS Settings object,
 * and the site above its servers container; NULL on failure. */
KORVI_EXPORT struct vrx_dn *samdb_server_dn(struct vrx_context *vrx, void *mem_ctx) KORVI_NOEXCEPT;
KORVI_EXPORT struct vrx_dn *samdb_server_site_dn(struct vrx_context *vrx, void *mem_ctx) KORVI_NOEXCEPT;

/* The DN held in attribute of base (with its GUID and SID components) as a
 * new DN under mem_ctx, written only on success; the search's code with the
 * error text on vrx, or 16 when the attribute is missing or not a DN. */
KORVI_EXPORT int samdb_reference_dn(struct vrx_context *vrx, void *mem_ctx, struct vrx_dn *base, const char *attribute,
                                    struct vrx_dn **dn) KORVI_NOEXCEPT;
/* serverReference of the server object; 32 when there is no server DN. */
KORVI_EXPORT int samdb_server_reference_dn(struct vrx_context *vrx, void *mem_ctx, struct vrx_dn **dn) KORVI_NOEXCEPT;
KORVI_EXPORT int samdb_rid_manager_dn(struct vrx_context *vrx, void *mem_ctx, struct vrx_dn **dn) KORVI_NOEXCEPT;
KORVI_EXPORT int samdb_rid_set_dn(struct vrx_context *vrx, void *mem_ctx, struct vrx_dn **dn) KORVI_NOEXCEPT;
/* Whether the DN's GUID component is this server's NTDS Settings objectGUID;
 * 1 when the DN has no GUID component or ours cannot be read. */
KORVI_EXPORT int samdb_dn_is_our_ntdsa(struct vrx_context *vrx, struct vrx_dn *dn, bool *is_ntdsa) KORVI_NOEXCEPT;
KORVI_EXPORT int samdb_reference_dn_is_our_ntdsa(struct vrx_context *vrx, struct vrx_dn *base, const char *attribute,
                                                 bool *is_ntdsa) KORVI_NOEXCEPT;

/* False when the answer cannot be read. */
KORVI_EXPORT bool samdb_is_pdc(struct vrx_context *vrx) KORVI_NOEXCEPT;
KORVI_EXPORT bool samdb_is_gc(struct vrx_context *vrx) KORVI_NOEXCEPT;
/* Whether the server with that NTDS Settings objectGUID is read-only: false
 * with 0 when no object has the GUID. */
KORVI_EXPORT int samdb_is_rodc(struct vrx_context *vrx, const struct GUID *objectGUID, bool *is_rodc) KORVI_NOEXCEPT;
/* This server's answer, cached on the context after the first read. */
KORVI_EXPORT int samdb_rodc(struct vrx_context *vrx, bool *am_rodc) KORVI_NOEXCEPT;
/* The replaced answer stays allocated on the context; false on failure. */
KORVI_EXPORT bool samdb_set_am_rodc(struct vrx_context *vrx, bool am_rodc) KORVI_NOEXCEPT;
/* The role object and its fSMORoleOwner; what it allocates goes under
 * tmp_ctx, which the caller frees. WERR_DS_DRA_INTERNAL_ERROR when either
 * cannot be read or the role is unknown (then nothing is written). */
KORVI_EXPORT WERROR dsdb_get_fsmo_role_info(void *tmp_ctx, struct vrx_context *vrx, enum drepl_role_master role,
                                            struct vrx_dn **fsmo_role_dn, struct vrx_dn **role_owner_dn) KORVI_NOEXCEPT;
/* 0 when the database's setup did not store the level. */
KORVI_EXPORT int dsdb_functional_level(struct vrx_context *vrx) KORVI_NOEXCEPT;
KORVI_EXPORT int dsdb_forest_functional_level(struct vrx_context *vrx) KORVI_NOEXCEPT;

/* New DNs under mem_ctx; NULL when the base DN is not set or memory runs
 * out. */
KORVI_EXPORT struct vrx_dn *samdb_aggregate_schema_dn(struct vrx_context *vrx, void *mem_ctx) KORVI_NOEXCEPT;
KORVI_EXPORT struct vrx_dn *samdb_partitions_dn(struct vrx_context *vrx, void *mem_ctx) KORVI_NOEXCEPT;
KORVI_EXPORT struct vrx_dn *samdb_infrastructure_dn(struct vrx_context *vrx, void *mem_ctx) KORVI_NOEXCEPT;
KORVI_EXPORT struct vrx_dn *samdb_sites_dn(struct vrx_context *vrx, void *mem_ctx) KORVI_NOEXCEPT;
/* An empty descriptor under mem_ctx; NULL when memory runs out. */
KORVI_EXPORT struct security_descriptor *samdb_default_security_descriptor(void *mem_ctx) KORVI_NOEXCEPT;

KORVI_END_DECLS

#endif
