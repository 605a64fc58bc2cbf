/* The SAM database: nested group expansion, account, group and alias
 * creation, group members and RID lookups; opening the SAM and privilege
 * databases and building security tokens; name cracking for the directory
 * replication interface and for authentication.
 *
 * Threads: an object and everything made under it belong to one thread at a
 * time (README.md, "Threads"). */
#ifndef KORVI_DSDB_SAM_H
#define KORVI_DSDB_SAM_H

#include <stdbool.h>
#include <stdint.h>
#include <korvi/dsdb.h>
#include <korvi/export.h>
#include <korvi/gen/ndr_drsuapi.h>
#include <korvi/ntstatus.h>
#include <korvi/werror.h>

KORVI_BEGIN_DECLS

struct auth_session_info;
struct drsuapi_DsNameCtr1;
struct drsuapi_DsNameInfo1;
struct drsuapi_DsNameRequest1;
struct kloop_context;
struct loadparm_context;
struct security_token;

/* ---- nested groups and account creation ---- */

/* Appends to *res_sids (grown under res_sids_ctx) the SIDs of the groups the
 * object named by dn_val (a DN text with a "SID" component) belongs to,
 * depth first, each once; with only_childs the object's own SID is not
 * added. Groups not matching filter (NULL: all) are skipped with the groups
 * reached only through them. On failure the array keeps what was appended;
 * it never follows a SID twice. */
KORVI_EXPORT NTSTATUS dsdb_expand_nested_groups(struct vrx_context *sam_ctx, struct vrx_val *dn_val, bool only_childs,
                                                const char *filter, void *res_sids_ctx, struct dom_sid **res_sids,
                                                unsigned int *num_res_sids) KORVI_NOEXCEPT;
/* Creates a user (ACB_NORMAL) or computer (ACB_WSTRUST,
 * ACB_SVRTRUST, name ending in "$") account in its own transaction;
 * *dn (and *sid when sid is not NULL) become new records under mem_ctx.
 * On failure nothing is written and the out parameters are untouched. The
 * name is one RDN value, never parsed as DN text. */
KORVI_EXPORT NTSTATUS dsdb_add_user(struct vrx_context *vrx, void *mem_ctx, const char *account_name,
                                    uint32_t acct_flags, const struct dom_sid *forced_sid, struct dom_sid **sid,
                                    struct vrx_dn **dn) KORVI_NOEXCEPT;
/* Creates a domain group under CN=Users; out records under mem_ctx, left
 * untouched on failure. The name is one RDN value. */
KORVI_EXPORT NTSTATUS dsdb_add_domain_group(struct vrx_context *vrx, void *mem_ctx, const char *groupname,
                                            struct dom_sid **sid, struct vrx_dn **dn) KORVI_NOEXCEPT;
/* Creates a security-enabled domain-local group under CN=Users in its own
 * transaction; out records under mem_ctx, left untouched on failure. */
KORVI_EXPORT NTSTATUS dsdb_add_domain_alias(struct vrx_context *vrx, void *mem_ctx, const char *alias_name,
                                            struct dom_sid **sid, struct vrx_dn **dn) KORVI_NOEXCEPT;
/* The member SIDs of a group as a new array under mem_ctx (NULL and 0 when
 * it has none); members without a SID are skipped. Out parameters are
 * untouched on failure. */
KORVI_EXPORT NTSTATUS dsdb_enum_group_mem(struct vrx_context *vrx, void *mem_ctx, struct vrx_dn *dn,
                                          struct dom_sid **members, unsigned int *num_members) KORVI_NOEXCEPT;
/* Fills names[i] (moved under names, which must be an allocator chunk) and
 * lsa_attrs[i] for each RID of the domain; an unknown RID keeps its name
 * element and gets SID_NAME_UNKNOWN. NT_STATUS_NONE_MAPPED or
 * STATUS_SOME_UNMAPPED when RIDs stay unknown. */
KORVI_EXPORT NTSTATUS dsdb_lookup_rids(struct vrx_context *vrx, void *mem_ctx, const struct dom_sid *domain_sid,
                                       unsigned int num_rids, const uint32_t *rids, const char **names,
                                       enum lsa_SidType *lsa_attrs) KORVI_NOEXCEPT;

/* ---- the SAM and privilege databases, security tokens ---- */

/* Session-information flag: privileges by the simple rule, without the
 * privilege database. */
#define SESSION_INFO_SIMPLE_PRIVILEGES 0x04

/* The shared connection for that key, with a new reference from mem_ctx
 * (free mem_ctx or the result to drop it); NULL on any failure. */
KORVI_EXPORT struct vrx_context *samdb_connect_url(void *mem_ctx, struct kloop_context *ev_ctx,
                                                   struct loadparm_context *lp_ctx,
                                                   struct auth_session_info *session_info, unsigned int flags,
                                                   const char *url) KORVI_NOEXCEPT;
/* samdb_connect_url of "sam.vrx". */
KORVI_EXPORT struct vrx_context *samdb_connect(void *mem_ctx, struct kloop_context *ev_ctx,
                                               struct loadparm_context *lp_ctx, struct auth_session_info *session_info,
                                               unsigned int flags) KORVI_NOEXCEPT;
/* The shared "privilege.vrx" connection, referenced from mem_ctx; NULL on
 * failure. */
KORVI_EXPORT struct vrx_context *privilege_connect(void *mem_ctx, struct loadparm_context *lp_ctx) KORVI_NOEXCEPT;
/* A new token under mem_ctx holding the SIDs once each in first-seen order
 * and its privileges; *token untouched on failure. */
KORVI_EXPORT NTSTATUS security_token_create(void *mem_ctx, struct loadparm_context *lp_ctx, unsigned int num_sids,
                                            const struct dom_sid *sids, uint32_t session_info_flags,
                                            struct security_token **token) KORVI_NOEXCEPT;
/* Sets the token's privilege mask (and adds logon rights) from the
 * privilege database; NT_STATUS_INTERNAL_DB_CORRUPTION when it cannot be
 * opened. Never opens it for the system or anonymous token. */
KORVI_EXPORT NTSTATUS samdb_privilege_setup(struct loadparm_context *lp_ctx,
                                            struct security_token *token) KORVI_NOEXCEPT;

/* ---- name cracking ---- */

/* Cracks one name from format_offered into format_desired; the outcome is
 * info1->status, with its texts new under mem_ctx (NULL when none). The
 * result is WERR_INVALID_PARAMETER for a NULL name, WERR_NOT_ENOUGH_MEMORY
 * or WERR_GEN_FAILURE when the crack could not be worked; a name that does
 * not crack is never an error. Never writes anything to the database. */
KORVI_EXPORT WERROR DsCrackNameOneName(struct vrx_context *sam_ctx, void *mem_ctx, uint32_t format_flags,
                                       enum drsuapi_DsNameFormat format_offered,
                                       enum drsuapi_DsNameFormat format_desired, const char *name,
                                       struct drsuapi_DsNameInfo1 *info1) KORVI_NOEXCEPT;
/* The account's DN (and its domain's DN when domain_dn is not NULL), new
 * under mem_ctx; NT_STATUS_NO_SUCH_USER when the principal names no single
 * account. Out parameters are untouched on failure. */
KORVI_EXPORT NTSTATUS crack_user_principal_name(struct vrx_context *sam_ctx, void *mem_ctx,
                                                const char *user_principal_name, struct vrx_dn **user_dn,
                                                struct vrx_dn **domain_dn) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS crack_service_principal_name(struct vrx_context *sam_ctx, void *mem_ctx,
                                                   const char *service_principal_name, struct vrx_dn **user_dn,
                                                   struct vrx_dn **domain_dn) KORVI_NOEXCEPT;
/* The CrackNames entries: a new reply container in *ctr1 under mem_ctx.
 * CrackNamesByNameFormat returns the first crack's error (nothing is then
 * returned); ListInfoServer returns its three records even when it ends
 * early. */
KORVI_EXPORT WERROR dcesrv_drsuapi_CrackNamesByNameFormat(struct vrx_context *sam_ctx, void *mem_ctx,
                                                          const struct drsuapi_DsNameRequest1 *req1,
                                                          struct drsuapi_DsNameCtr1 **ctr1) KORVI_NOEXCEPT;
KORVI_EXPORT WERROR dcesrv_drsuapi_ListRoles(struct vrx_context *sam_ctx, void *mem_ctx,
                                             const struct drsuapi_DsNameRequest1 *req1,
                                             struct drsuapi_DsNameCtr1 **ctr1) KORVI_NOEXCEPT;
KORVI_EXPORT WERROR dcesrv_drsuapi_ListInfoServer(struct vrx_context *sam_ctx, void *mem_ctx,
                                                  const struct drsuapi_DsNameRequest1 *req1,
                                                  struct drsuapi_DsNameCtr1 **ctr1) KORVI_NOEXCEPT;

KORVI_END_DECLS

#endif
