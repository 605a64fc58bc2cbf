/* Facts a SAM database keeps about its own server and domain: the domain
 * SID, the NTDS Settings object, roles and fixed containers. The facts read
 * most often are cached on the database context and never expire.
 *
 * Threads: an object and everything made under it belong to one thread at a
 * time (README.md, "Threads"). */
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
 * NULL when it cannot be read or the cached one is all zero. */
KORVI_EXPORT const struct GUID *samdb_ntds_invocation_id(struct vrx_context *vrx) KORVI_NOEXCEPT;
/* Caches a copy; false (old value kept) on failure and for the all-zero
 * GUID. */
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

/* ---- replication metadata ---- */

struct repsFromToBlob;
struct drsuapi_DsReplicaCursor;
struct drsuapi_DsReplicaCursor2;

/* The data of the current-partition control: searches and changes that
 * carry it act on that partition's own records. Not critical. */
#define DSDB_CONTROL_CURRENT_PARTITION_OID     VRX_PRIVATE_OID_ARC ".3.20"
#define DSDB_CONTROL_CURRENT_PARTITION_VERSION 1
struct dsdb_control_current_partition {
	uint32_t version;
	struct vrx_dn *dn;
};

/* The partner records of attr ("repsFrom" or "repsTo") of a naming context
 * head, new under mem_ctx; none (NULL, 0) for a missing head or attribute.
 * WERR_DS_DRA_INTERNAL_ERROR on failure, when *r and *count must not be
 * used. */
KORVI_EXPORT WERROR dsdb_loadreps(struct vrx_context *vrx, void *mem_ctx, struct vrx_dn *dn, const char *attr,
                                  struct repsFromToBlob **r, uint32_t *count) KORVI_NOEXCEPT;
/* Replaces attr by the marshalled records (count 0 deletes it); the records
 * stay the caller's. WERR_DS_DRA_INTERNAL_ERROR on failure. */
KORVI_EXPORT WERROR dsdb_savereps(struct vrx_context *vrx, void *mem_ctx, struct vrx_dn *dn, const char *attr,
                                  const struct repsFromToBlob *r, uint32_t count) KORVI_NOEXCEPT;
/* The partition's highest and (when asked) urgent USN; 0 and result 0
 * before any change was recorded, when *urgent_uSN is not written. */
KORVI_EXPORT int dsdb_load_partition_usn(struct vrx_context *vrx, struct vrx_dn *dn, uint64_t *uSN,
                                         uint64_t *urgent_uSN) KORVI_NOEXCEPT;
/* The order of invocation ids; never fails. */
KORVI_EXPORT int drsuapi_DsReplicaCursor2_compare(const struct drsuapi_DsReplicaCursor2 *c1,
                                                  const struct drsuapi_DsReplicaCursor2 *c2) KORVI_NOEXCEPT;
KORVI_EXPORT int drsuapi_DsReplicaCursor_compare(const struct drsuapi_DsReplicaCursor *c1,
                                                 const struct drsuapi_DsReplicaCursor *c2) KORVI_NOEXCEPT;
/* The stored up-to-dateness vector with this server's own cursor brought up
 * to date, sorted by invocation id, as a new array under mem_ctx (NULL for
 * none); 21 for a stored vector that is not version 2, 1 without our
 * invocation id. The out parameters are written only on success. */
KORVI_EXPORT int dsdb_load_udv_v2(struct vrx_context *vrx, struct vrx_dn *dn, void *mem_ctx,
                                  struct drsuapi_DsReplicaCursor2 **cursors, uint32_t *count) KORVI_NOEXCEPT;
KORVI_EXPORT int dsdb_load_udv_v1(struct vrx_context *vrx, struct vrx_dn *dn, void *mem_ctx,
                                  struct drsuapi_DsReplicaCursor **cursors, uint32_t *count) KORVI_NOEXCEPT;
/* Adds the head of a partial replica naming context; 0 also when it
 * exists already. dn stays the caller's. */
KORVI_EXPORT int dsdb_create_partial_replica_NC(struct vrx_context *vrx, struct vrx_dn *dn) KORVI_NOEXCEPT;
/* 0 when the directory server with that objectGUID is the one whose
 * computer account has that SID; 1 with "operations error" otherwise. */
KORVI_EXPORT int dsdb_validate_dsa_guid(struct vrx_context *vrx, const struct GUID *dsa_guid,
                                        const struct dom_sid *sid) KORVI_NOEXCEPT;
/* Whether a read-only server receives the attribute; never for secrets. */
KORVI_EXPORT bool dsdb_attr_in_rodc_fas(const struct dsdb_attribute *sa) KORVI_NOEXCEPT;

/* ---- naming contexts, sites and name conversions ---- */

/* The well-known container of the naming context by its GUID text (32 hex
 * digits), as a new DN under mem_ctx written only on success; the search's
 * code, or 1 for missing arguments. */
KORVI_EXPORT int dsdb_wellknown_dn(struct vrx_context *vrx, void *mem_ctx, struct vrx_dn *nc_root, const char *wk_guid,
                                   struct vrx_dn **wkguid_dn) KORVI_NOEXCEPT;
/* The innermost naming context holding dn, new under mem_ctx; 32 when
 * none does. */
KORVI_EXPORT int dsdb_find_nc_root(struct vrx_context *vrx, void *mem_ctx, struct vrx_dn *dn,
                                   struct vrx_dn **nc_root) KORVI_NOEXCEPT;
KORVI_EXPORT int dsdb_get_deleted_objects_dn(struct vrx_context *vrx, void *mem_ctx, struct vrx_dn *obj_dn,
                                             struct vrx_dn **do_dn) KORVI_NOEXCEPT;
/* Days; 180 without a directory service object, 32 without a
 * configuration base DN. */
KORVI_EXPORT int dsdb_tombstone_lifetime(struct vrx_context *vrx, uint32_t *lifetime) KORVI_NOEXCEPT;
/* The nearest domain or builtin domain above dn, new under mem_ctx; 19 with
 * *errstring (under mem_ctx) when there is none, the search's code with it
 * when a search fails. */
KORVI_EXPORT int samdb_search_for_parent_domain(struct vrx_context *vrx, void *mem_ctx, struct vrx_dn *dn,
                                                struct vrx_dn **parent_dn, const char **errstring) KORVI_NOEXCEPT;
/* "a.b.c" as DC=a,DC=b,DC=c under mem_ctx, each label one escaped value;
 * NULL on failure. */
KORVI_EXPORT struct vrx_dn *samdb_dns_domain_to_dn(struct vrx_context *vrx, void *mem_ctx,
                                                   const char *dns_domain) KORVI_NOEXCEPT;
/* Every component value joined with "." under mem_ctx ("" for the empty
 * DN); NULL on failure. */
KORVI_EXPORT char *samdb_dn_to_dns_domain(void *mem_ctx, struct vrx_dn *dn) KORVI_NOEXCEPT;
/* "<GUID>._msdcs.<forest DNS name>" under mem_ctx; NULL on failure. */
KORVI_EXPORT char *samdb_ntds_msdcs_dns_name(struct vrx_context *vrx, void *mem_ctx,
                                             const struct GUID *ntds_guid) KORVI_NOEXCEPT;
/* The domain DN of a NetBIOS or DNS name under mem_ctx; NULL when none or
 * more than one matches. The name is escaped before it reaches a filter. */
KORVI_EXPORT struct vrx_dn *samdb_domain_to_dn(struct vrx_context *vrx, void *mem_ctx,
                                               const char *domain_name) KORVI_NOEXCEPT;
/* DNS-style names under mem_ctx; NULL on failure. */
KORVI_EXPORT const char *samdb_forest_name(struct vrx_context *vrx, void *mem_ctx) KORVI_NOEXCEPT;
KORVI_EXPORT const char *samdb_default_domain_name(struct vrx_context *vrx, void *mem_ctx) KORVI_NOEXCEPT;
/* Is-Member-Of-DL gives isMemberOfDL, under mem_ctx; NULL for a name of
 * separators only. */
KORVI_EXPORT const char *samdb_cn_to_lDAPDisplayName(void *mem_ctx, const char *cn) KORVI_NOEXCEPT;
/* This server's site name under mem_ctx; NULL on failure. */
KORVI_EXPORT const char *samdb_server_site_name(struct vrx_context *vrx, void *mem_ctx) KORVI_NOEXCEPT;
/* The site of the first subnet holding the address (this server's for a
 * NULL address), under mem_ctx: this server's site when the forest has one
 * site, else "" when no subnet matches. *subnet_name, when given, always
 * receives the matching subnet's name or NULL. NULL on failure. */
KORVI_EXPORT const char *samdb_client_site_name(struct vrx_context *vrx, void *mem_ctx, const char *ip_address,
                                                char **subnet_name) KORVI_NOEXCEPT;
/* The site of a domain controller's computer account, under mem_ctx;
 * written only on success. */
KORVI_EXPORT int samdb_find_site_for_computer(struct vrx_context *vrx, void *mem_ctx, struct vrx_dn *computer_dn,
                                              const char **site_name) KORVI_NOEXCEPT;
/* Clears *ntds_guid first. */
KORVI_EXPORT int samdb_find_ntdsguid_for_computer(struct vrx_context *vrx, struct vrx_dn *computer_dn,
                                                  struct GUID *ntds_guid) KORVI_NOEXCEPT;
/* The object's dNSHostName under mem_ctx; NULL when missing. */
KORVI_EXPORT const char *samdb_dn_to_dnshostname(struct vrx_context *vrx, void *mem_ctx,
                                                 struct vrx_dn *server_dn) KORVI_NOEXCEPT;

KORVI_END_DECLS

#endif
