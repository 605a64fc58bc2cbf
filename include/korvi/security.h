/* The security model: SIDs (text form, comparison, RIDs, arrays, the
 * well-known SIDs), ACEs, ACLs and security descriptors (construction,
 * copies, comparison, editing, marshalling).
 *
 * Records are allocator (hpool) chunks: a function given a memory context
 * hangs its result there, and freeing a descriptor frees its SIDs and ACLs.
 * No function here keeps state between calls or takes a lock.
 *
 * Threads: an object and everything made under it belong to one thread at a
 * time (README.md, "Threads"). */
#ifndef KORVI_SECURITY_H
#define KORVI_SECURITY_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <korvi/data_blob.h>
#include <korvi/export.h>
#include <korvi/hpool.h>
#include <korvi/ndr_sid.h>
#include <korvi/ntstatus.h>
#include <korvi/gen/ndr_auth.h>
#include <korvi/gen/ndr_lsa.h>
#include <korvi/gen/ndr_security.h>

KORVI_BEGIN_DECLS

/* Access-mask bits. */
#define SEC_MASK_GENERIC         0xF0000000U
#define SEC_MASK_FLAGS           0x0F000000U
#define SEC_MASK_STANDARD        0x00FF0000U
#define SEC_MASK_SPECIFIC        0x0000FFFFU
#define SEC_GENERIC_ALL          0x10000000U
#define SEC_GENERIC_EXECUTE      0x20000000U
#define SEC_GENERIC_WRITE        0x40000000U
#define SEC_GENERIC_READ         0x80000000U
#define SEC_FLAG_SYSTEM_SECURITY 0x01000000U
#define SEC_FLAG_MAXIMUM_ALLOWED 0x02000000U
#define SEC_STD_DELETE           0x00010000U
#define SEC_STD_READ_CONTROL     0x00020000U
#define SEC_STD_WRITE_DAC        0x00040000U
#define SEC_STD_WRITE_OWNER      0x00080000U
#define SEC_STD_SYNCHRONIZE      0x00100000U
#define SEC_STD_REQUIRED         0x000F0000U
#define SEC_STD_ALL              0x001F0000U

/* Room for the longest SID text: "S-255-0xffffffffffff" and 15 sub-authorities. */
#define DOM_SID_STR_BUFLEN 190

/* ---- security identifiers ----
 *
 * The fields of SIDs, ACEs, ACLs, descriptors and tokens are public, and a caller may set them between calls.
 * A SID's num_auths may take any value: 0 to 15 is a SID; outside that range the calls that return a result
 * refuse it (marshalling with NDR_ERR_RANGE, sid_linearize, sid_append_rid and the RID splits and peeks with
 * false or NT_STATUS_INVALID_PARAMETER), and the calls that cannot fail (text forms, comparisons, copies,
 * sizes) read at most 15 sub-authorities and none for a negative count; no call reads past sub_auths. An
 * ACE's type, flags and size, an ACL's revision and size, and a descriptor's revision and type take any value
 * too (what the wire cannot carry is refused when marshalled). An ACL's num_aces and a token's num_sids say
 * how many entries the pointer beside them holds, which the library cannot check: that much is the caller's
 * promise (lowering a count always keeps it), and no call reads past the count; an ACL whose aces is NULL holds
 * no ACEs whatever num_aces says, and an ACE added to it is its first. */

/* The well-known SIDs (constants): the world and local authorities, NT authority and its members, the builtin
 * domain and its groups, and the Unix users, groups and NFS ranges. */
KORVI_EXPORT extern const struct dom_sid global_sid_World_Domain;
KORVI_EXPORT extern const struct dom_sid global_sid_World;
KORVI_EXPORT extern const struct dom_sid global_sid_Local_Authority;
KORVI_EXPORT extern const struct dom_sid global_sid_Creator_Owner_Domain;
KORVI_EXPORT extern const struct dom_sid global_sid_NT_Authority;
KORVI_EXPORT extern const struct dom_sid global_sid_System;
KORVI_EXPORT extern const struct dom_sid global_sid_NULL;
KORVI_EXPORT extern const struct dom_sid global_sid_Authenticated_Users;
KORVI_EXPORT extern const struct dom_sid global_sid_Asserted_Identity;
KORVI_EXPORT extern const struct dom_sid global_sid_Asserted_Identity_Service;
KORVI_EXPORT extern const struct dom_sid global_sid_Asserted_Identity_Authentication_Authority;
KORVI_EXPORT extern const struct dom_sid global_sid_Network;
KORVI_EXPORT extern const struct dom_sid global_sid_Creator_Owner;
KORVI_EXPORT extern const struct dom_sid global_sid_Creator_Group;
KORVI_EXPORT extern const struct dom_sid global_sid_Owner_Rights;
KORVI_EXPORT extern const struct dom_sid global_sid_Anonymous;
KORVI_EXPORT extern const struct dom_sid global_sid_Enterprise_DCs;
KORVI_EXPORT extern const struct dom_sid global_sid_Builtin;
KORVI_EXPORT extern const struct dom_sid global_sid_Builtin_Administrators;
KORVI_EXPORT extern const struct dom_sid global_sid_Builtin_Users;
KORVI_EXPORT extern const struct dom_sid global_sid_Builtin_Guests;
KORVI_EXPORT extern const struct dom_sid global_sid_Builtin_Power_Users;
KORVI_EXPORT extern const struct dom_sid global_sid_Builtin_Account_Operators;
KORVI_EXPORT extern const struct dom_sid global_sid_Builtin_Server_Operators;
KORVI_EXPORT extern const struct dom_sid global_sid_Builtin_Print_Operators;
KORVI_EXPORT extern const struct dom_sid global_sid_Builtin_Backup_Operators;
KORVI_EXPORT extern const struct dom_sid global_sid_Builtin_Replicator;
KORVI_EXPORT extern const struct dom_sid global_sid_Builtin_PreWin2kAccess;
KORVI_EXPORT extern const struct dom_sid global_sid_Unix_Users;
KORVI_EXPORT extern const struct dom_sid global_sid_Unix_Groups;
KORVI_EXPORT extern const struct dom_sid global_sid_Unix_NFS;
KORVI_EXPORT extern const struct dom_sid global_sid_Unix_NFS_Users;
KORVI_EXPORT extern const struct dom_sid global_sid_Unix_NFS_Groups;
KORVI_EXPORT extern const struct dom_sid global_sid_Unix_NFS_Mode;

/* Parse "S-1-5-21-..." into the caller's record (zero-filled first); *endp,
 * when given, gets the position after the last sub-authority. False on bad
 * text; never allocates. */
KORVI_EXPORT bool dom_sid_parse_endp(const char *sidstr, struct dom_sid *sidout, const char **endp) KORVI_NOEXCEPT;
/* As dom_sid_parse_endp without an end position. */
KORVI_EXPORT bool dom_sid_parse(const char *sidstr, struct dom_sid *ret) KORVI_NOEXCEPT;
/* As dom_sid_parse, arguments swapped. */
KORVI_EXPORT bool string_to_sid(struct dom_sid *sidout, const char *sidstr) KORVI_NOEXCEPT;
/* A new SID under mem_ctx (caller owns); NULL on bad text or no memory,
 * nothing left allocated. */
KORVI_EXPORT struct dom_sid *dom_sid_parse_hpool(HPOOL_CTX *mem_ctx, const char *sidstr) KORVI_NOEXCEPT;
/* As dom_sid_parse_hpool for text in a byte buffer (need not be terminated). */
KORVI_EXPORT struct dom_sid *dom_sid_parse_length(HPOOL_CTX *mem_ctx, const DATA_BLOB *sid) KORVI_NOEXCEPT;
/* Writes the text form into buf, truncated like snprintf; returns the length
 * the whole text needs. Never allocates. */
KORVI_EXPORT int dom_sid_string_buf(const struct dom_sid *sid, char *buf, int buflen) KORVI_NOEXCEPT;
/* The text form as a new string under mem_ctx (caller owns); NULL on no
 * memory; "(NULL SID)" for NULL. */
KORVI_EXPORT char *dom_sid_string(HPOOL_CTX *mem_ctx, const struct dom_sid *sid) KORVI_NOEXCEPT;
/* Reads exactly one marshalled SID from the buffer; false otherwise. */
KORVI_EXPORT bool sid_parse(const uint8_t *inbuf, size_t len, struct dom_sid *sid) KORVI_NOEXCEPT;

/* Orderings: negative, zero or positive; NULL sorts first. */
KORVI_EXPORT int dom_sid_compare_auth(const struct dom_sid *sid1, const struct dom_sid *sid2) KORVI_NOEXCEPT;
KORVI_EXPORT int dom_sid_compare(const struct dom_sid *sid1, const struct dom_sid *sid2) KORVI_NOEXCEPT;
KORVI_EXPORT int dom_sid_compare_domain(const struct dom_sid *sid1, const struct dom_sid *sid2) KORVI_NOEXCEPT;
KORVI_EXPORT int sid_compare_domain(const struct dom_sid *sid1, const struct dom_sid *sid2) KORVI_NOEXCEPT;
KORVI_EXPORT bool dom_sid_equal(const struct dom_sid *sid1, const struct dom_sid *sid2) KORVI_NOEXCEPT;
/* True when sid starts with the domain's sub-authorities and authority. */
KORVI_EXPORT bool dom_sid_in_domain(const struct dom_sid *domain_sid, const struct dom_sid *sid) KORVI_NOEXCEPT;
/* True for the all-zero record (not S-1-0-0). */
KORVI_EXPORT bool is_null_sid(const struct dom_sid *sid) KORVI_NOEXCEPT;

/* A copy under mem_ctx (caller owns); NULL for NULL or no memory. */
KORVI_EXPORT struct dom_sid *dom_sid_dup(HPOOL_CTX *mem_ctx, const struct dom_sid *dom_sid) KORVI_NOEXCEPT;
/* Zero-fills dst and copies the used part of src. */
KORVI_EXPORT void sid_copy(struct dom_sid *dst, const struct dom_sid *src) KORVI_NOEXCEPT;
/* In place; false when the SID already has 15 sub-authorities. */
KORVI_EXPORT bool sid_append_rid(struct dom_sid *sid, uint32_t rid) KORVI_NOEXCEPT;
KORVI_EXPORT bool sid_compose(struct dom_sid *dst, const struct dom_sid *domain_sid, uint32_t rid) KORVI_NOEXCEPT;
/* A new SID under mem_ctx (caller owns); NULL when full or no memory. */
KORVI_EXPORT struct dom_sid *dom_sid_add_rid(HPOOL_CTX *mem_ctx, const struct dom_sid *domain_sid,
                                             uint32_t rid) KORVI_NOEXCEPT;
/* *domain (optional) becomes a new SID under mem_ctx (caller owns).
 * NT_STATUS_INVALID_PARAMETER without sub-authorities, NT_STATUS_NO_MEMORY. */
KORVI_EXPORT NTSTATUS dom_sid_split_rid(HPOOL_CTX *mem_ctx, const struct dom_sid *sid, struct dom_sid **domain,
                                        uint32_t *rid) KORVI_NOEXCEPT;
KORVI_EXPORT bool sid_split_rid(struct dom_sid *sid, uint32_t *rid) KORVI_NOEXCEPT;
KORVI_EXPORT bool sid_peek_rid(const struct dom_sid *sid, uint32_t *rid) KORVI_NOEXCEPT;
KORVI_EXPORT bool sid_peek_check_rid(const struct dom_sid *exp_dom_sid, const struct dom_sid *sid,
                                     uint32_t *rid) KORVI_NOEXCEPT;

/* Growable arrays under mem_ctx (caller owns). On no memory the array
 * pointer becomes NULL and the count 0 (the old array stays under mem_ctx). */
KORVI_EXPORT NTSTATUS add_sid_to_array(HPOOL_CTX *mem_ctx, const struct dom_sid *sid, struct dom_sid **sids,
                                       uint32_t *num) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS add_sid_to_array_unique(HPOOL_CTX *mem_ctx, const struct dom_sid *sid, struct dom_sid **sids,
                                              uint32_t *num_sids) KORVI_NOEXCEPT;
/* Removes the first equal SID; never frees. */
KORVI_EXPORT void del_sid_from_array(const struct dom_sid *sid, struct dom_sid **sids, uint32_t *num) KORVI_NOEXCEPT;
KORVI_EXPORT bool add_rid_to_array_unique(HPOOL_CTX *mem_ctx, uint32_t rid, uint32_t **pp_rids,
                                          size_t *p_num) KORVI_NOEXCEPT;
/* A static display word; never NULL. */
KORVI_EXPORT const char *sid_type_lookup(uint32_t sid_type) KORVI_NOEXCEPT;

/* ---- ACEs, ACLs, descriptors ---- */

/* Fills type, flags, mask, trustee and size; leaves the object part. */
KORVI_EXPORT void init_sec_ace(struct security_ace *t, const struct dom_sid *sid, enum security_ace_type type,
                               uint32_t mask, uint8_t flag) KORVI_NOEXCEPT;
KORVI_EXPORT void sec_ace_copy(struct security_ace *ace_dest, const struct security_ace *ace_src) KORVI_NOEXCEPT;
KORVI_EXPORT bool sec_ace_object(uint8_t type) KORVI_NOEXCEPT;
/* A new ACE under mem_ctx (caller owns); NULL on bad SID text or no memory. */
KORVI_EXPORT struct security_ace *security_ace_create(HPOOL_CTX *mem_ctx, const char *sid_str,
                                                      enum security_ace_type type, uint32_t access_mask,
                                                      uint8_t flags) KORVI_NOEXCEPT;
KORVI_EXPORT bool security_ace_equal(const struct security_ace *ace1, const struct security_ace *ace2) KORVI_NOEXCEPT;

/* New ACLs under the context (caller owns; the ACE array of a concatenated
 * ACL hangs on mem_ctx beside it); NULL on no memory, nothing left. */
KORVI_EXPORT struct security_acl *make_sec_acl(HPOOL_CTX *ctx, enum security_acl_revision revision, int num_aces,
                                               const struct security_ace *ace_list) KORVI_NOEXCEPT;
KORVI_EXPORT struct security_acl *security_acl_dup(HPOOL_CTX *mem_ctx, const struct security_acl *oacl) KORVI_NOEXCEPT;
KORVI_EXPORT struct security_acl *security_acl_concatenate(HPOOL_CTX *mem_ctx, const struct security_acl *acl1,
                                                           const struct security_acl *acl2) KORVI_NOEXCEPT;
KORVI_EXPORT bool security_acl_equal(const struct security_acl *acl1, const struct security_acl *acl2) KORVI_NOEXCEPT;
/* In place: explicit before inherited; denies, then effective, then
 * propagating ACEs within each part. Never allocates. */
KORVI_EXPORT void dacl_sort_into_canonical_order(struct security_ace *srclist, unsigned int num_aces) KORVI_NOEXCEPT;

/* New descriptors under the context (caller owns); NULL on no memory. */
KORVI_EXPORT struct security_descriptor *security_descriptor_initialise(HPOOL_CTX *mem_ctx) KORVI_NOEXCEPT;
KORVI_EXPORT struct security_descriptor *security_descriptor_copy(HPOOL_CTX *mem_ctx,
                                                                  const struct security_descriptor *osd) KORVI_NOEXCEPT;
KORVI_EXPORT struct security_descriptor *make_sec_desc(HPOOL_CTX *ctx, enum security_descriptor_revision revision,
                                                       uint16_t type, const struct dom_sid *owner_sid,
                                                       const struct dom_sid *grp_sid, struct security_acl *sacl,
                                                       struct security_acl *dacl, size_t *sd_size) KORVI_NOEXCEPT;
KORVI_EXPORT struct security_descriptor *make_standard_sec_desc(HPOOL_CTX *ctx, const struct dom_sid *owner_sid,
                                                                const struct dom_sid *grp_sid,
                                                                struct security_acl *dacl,
                                                                size_t *sd_size) KORVI_NOEXCEPT;
/* The buffer and the copied descriptor both hang on ctx. */
KORVI_EXPORT struct sec_desc_buf *make_sec_desc_buf(HPOOL_CTX *ctx, size_t len,
                                                    const struct security_descriptor *sec_desc) KORVI_NOEXCEPT;
KORVI_EXPORT struct sec_desc_buf *dup_sec_desc_buf(HPOOL_CTX *ctx, const struct sec_desc_buf *src) KORVI_NOEXCEPT;
/* Owner/group/DACL from new where present, else from old; never a SACL. */
KORVI_EXPORT struct security_descriptor *sec_desc_merge(HPOOL_CTX *ctx, const struct security_descriptor *new_sdb,
                                                        const struct security_descriptor *old_sdb) KORVI_NOEXCEPT;
KORVI_EXPORT struct sec_desc_buf *sec_desc_merge_buf(HPOOL_CTX *ctx, const struct sec_desc_buf *new_sdb,
                                                     const struct sec_desc_buf *old_sdb) KORVI_NOEXCEPT;
/* The SECINFO_* bits that describe sd; 0 for a NULL sd. */
KORVI_EXPORT uint32_t get_sec_info(const struct security_descriptor *sd) KORVI_NOEXCEPT;
/* *_csd: a copy under mem_ctx (caller owns) holding only the parts asked
 * for; NT_STATUS_ACCESS_DENIED when the rights to see them are missing. */
KORVI_EXPORT NTSTATUS security_descriptor_for_client(HPOOL_CTX *mem_ctx, const struct security_descriptor *ss,
                                                     uint32_t sec_info, uint32_t access_granted,
                                                     struct security_descriptor **_csd) KORVI_NOEXCEPT;
/* Append a copy of ace (the ACL is made under sd when missing). */
KORVI_EXPORT NTSTATUS security_descriptor_dacl_add(struct security_descriptor *sd,
                                                   const struct security_ace *ace) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS security_descriptor_sacl_add(struct security_descriptor *sd,
                                                   const struct security_ace *ace) KORVI_NOEXCEPT;
/* Remove every ACE of trustee; NT_STATUS_OBJECT_NAME_NOT_FOUND when none. */
KORVI_EXPORT NTSTATUS security_descriptor_dacl_del(struct security_descriptor *sd,
                                                   const struct dom_sid *trustee) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS security_descriptor_sacl_del(struct security_descriptor *sd,
                                                   const struct dom_sid *trustee) KORVI_NOEXCEPT;
KORVI_EXPORT bool security_descriptor_equal(const struct security_descriptor *sd1,
                                            const struct security_descriptor *sd2) KORVI_NOEXCEPT;
KORVI_EXPORT bool security_descriptor_mask_equal(const struct security_descriptor *sd1,
                                                 const struct security_descriptor *sd2, uint32_t mask) KORVI_NOEXCEPT;
/* Argument lists: (const char *sid, type, mask, flags)... then NULL. On any
 * failure the descriptor is freed and NULL returned. */
KORVI_EXPORT struct security_descriptor *security_descriptor_append(struct security_descriptor *sd, ...) KORVI_NOEXCEPT;
KORVI_EXPORT struct security_descriptor *security_descriptor_dacl_create(HPOOL_CTX *mem_ctx, uint16_t sd_type,
                                                                         const char *owner_sid, const char *group_sid,
                                                                         ...) KORVI_NOEXCEPT;
KORVI_EXPORT struct security_descriptor *security_descriptor_sacl_create(HPOOL_CTX *mem_ctx, uint16_t sd_type,
                                                                         const char *owner_sid, const char *group_sid,
                                                                         ...) KORVI_NOEXCEPT;
KORVI_EXPORT bool security_descriptor_with_ms_nfs(const struct security_descriptor *psd) KORVI_NOEXCEPT;

/* *data: a new buffer under mem_ctx (caller owns); the NDR error mapped to
 * NTSTATUS on failure, nothing returned. */
KORVI_EXPORT NTSTATUS marshall_sec_desc(HPOOL_CTX *mem_ctx, const struct security_descriptor *secdesc, uint8_t **data,
                                        size_t *len) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS marshall_sec_desc_buf(HPOOL_CTX *mem_ctx, const struct sec_desc_buf *secdesc_buf, uint8_t **data,
                                            size_t *len) KORVI_NOEXCEPT;
/* *psecdesc: a new descriptor under mem_ctx (caller owns); trailing bytes are
 * allowed; NT_STATUS_INVALID_PARAMETER for no data, else the mapped error. */
KORVI_EXPORT NTSTATUS unmarshall_sec_desc(HPOOL_CTX *mem_ctx, const uint8_t *data, size_t len,
                                          struct security_descriptor **psecdesc) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS unmarshall_sec_desc_buf(HPOOL_CTX *mem_ctx, const uint8_t *data, size_t len,
                                              struct sec_desc_buf **psecdesc_buf) KORVI_NOEXCEPT;

/* ---- the credentials object inside session records ----
 * It never travels: push writes a null pointer, pull reads nothing, print
 * writes one NULL line. */
KORVI_EXPORT enum ndr_err_code ndr_push_cli_credentials(struct ndr_push *ndr, int ndr_flags,
                                                        const struct cli_credentials *r) KORVI_NOEXCEPT;
KORVI_EXPORT enum ndr_err_code ndr_pull_cli_credentials(struct ndr_pull *ndr, int ndr_flags,
                                                        struct cli_credentials *r) KORVI_NOEXCEPT;
KORVI_EXPORT void ndr_print_cli_credentials(struct ndr_print *ndr, const char *name,
                                            const struct cli_credentials *r) KORVI_NOEXCEPT;

/* ---- privileges and logon rights ---- */

enum sec_privilege {
	SEC_PRIV_INVALID = 0,
	SEC_PRIV_INCREASE_QUOTA = 5,
	SEC_PRIV_MACHINE_ACCOUNT = 6,
	SEC_PRIV_SECURITY = 8,
	SEC_PRIV_TAKE_OWNERSHIP = 9,
	SEC_PRIV_LOAD_DRIVER = 10,
	SEC_PRIV_SYSTEM_PROFILE = 11,
	SEC_PRIV_SYSTEMTIME = 12,
	SEC_PRIV_PROFILE_SINGLE_PROCESS = 13,
	SEC_PRIV_INCREASE_BASE_PRIORITY = 14,
	SEC_PRIV_CREATE_PAGEFILE = 15,
	SEC_PRIV_BACKUP = 17,
	SEC_PRIV_RESTORE = 18,
	SEC_PRIV_SHUTDOWN = 19,
	SEC_PRIV_DEBUG = 20,
	SEC_PRIV_SYSTEM_ENVIRONMENT = 22,
	SEC_PRIV_CHANGE_NOTIFY = 23,
	SEC_PRIV_REMOTE_SHUTDOWN = 24,
	SEC_PRIV_UNDOCK = 25,
	SEC_PRIV_ENABLE_DELEGATION = 27,
	SEC_PRIV_MANAGE_VOLUME = 28,
	SEC_PRIV_IMPERSONATE = 29,
	SEC_PRIV_CREATE_GLOBAL = 30,
	SEC_PRIV_PRINT_OPERATOR = 0x1001,
	SEC_PRIV_ADD_USERS = 0x1002,
	SEC_PRIV_DISK_OPERATOR = 0x1003
};

/* A growable privilege list; entries hang on mem_ctx. A caller may set the
 * fields: count says how many entries set holds (the caller's promise), a
 * NULL set holds none whatever count says, and an add grows set in place,
 * so it must be NULL or an hpool allocation then. */
struct privilege_set {
	HPOOL_CTX *mem_ctx;
	uint32_t ext_ctx;
	uint32_t count;
	uint32_t control;
	struct lsa_LUIDAttribute *set;
};

/* The privilege's bit in a privilege mask (0 for one without a bit); every bit into *privilege_mask (NULL: nothing);
 * the bit of a privilege name (case-insensitive), false for an unknown name or NULL arguments. */
KORVI_EXPORT uint64_t sec_privilege_mask(enum sec_privilege privilege) KORVI_NOEXCEPT;
KORVI_EXPORT void se_priv_put_all_privileges(uint64_t *privilege_mask) KORVI_NOEXCEPT;
KORVI_EXPORT bool se_priv_from_name(const char *name, uint64_t *privilege_mask) KORVI_NOEXCEPT;
/* Static text; NULL when unknown. */
KORVI_EXPORT const char *get_privilege_dispname(const char *name) KORVI_NOEXCEPT;
KORVI_EXPORT int num_privileges_in_short_list(void) KORVI_NOEXCEPT;
/* Appends under set->mem_ctx; false on no memory. */
KORVI_EXPORT bool se_priv_to_privilege_set(struct privilege_set *set, uint64_t privilege_mask) KORVI_NOEXCEPT;
KORVI_EXPORT bool privilege_set_to_se_priv(uint64_t *privilege_mask,
                                           const struct lsa_PrivilegeSet *privset) KORVI_NOEXCEPT;
KORVI_EXPORT const char *sec_privilege_name(enum sec_privilege privilege) KORVI_NOEXCEPT;
KORVI_EXPORT const char *sec_privilege_display_name(enum sec_privilege privilege, uint16_t *language) KORVI_NOEXCEPT;
KORVI_EXPORT enum sec_privilege sec_privilege_id(const char *name) KORVI_NOEXCEPT;
KORVI_EXPORT uint32_t sec_right_bit(const char *name) KORVI_NOEXCEPT;
KORVI_EXPORT enum sec_privilege sec_privilege_from_index(int idx) KORVI_NOEXCEPT;
KORVI_EXPORT const char *sec_privilege_name_from_index(int idx) KORVI_NOEXCEPT;
KORVI_EXPORT bool security_token_has_privilege(const struct security_token *token,
                                               enum sec_privilege privilege) KORVI_NOEXCEPT;
KORVI_EXPORT bool security_token_system_privilege(const struct security_token *token) KORVI_NOEXCEPT;
KORVI_EXPORT void security_token_set_privilege(struct security_token *token,
                                               enum sec_privilege privilege) KORVI_NOEXCEPT;
KORVI_EXPORT void security_token_set_right_bit(struct security_token *token, uint32_t right_bit) KORVI_NOEXCEPT;
KORVI_EXPORT void security_token_debug_privileges(int dbg_class, int dbg_lev,
                                                  const struct security_token *token) KORVI_NOEXCEPT;

/* ---- tokens ---- */

enum security_user_level {
	SECURITY_ANONYMOUS = 0,
	SECURITY_GUEST = 1,
	SECURITY_USER = 10,
	SECURITY_RO_DOMAIN_CONTROLLER = 20,
	SECURITY_DOMAIN_CONTROLLER = 30,
	SECURITY_ADMINISTRATOR = 40,
	SECURITY_SYSTEM = 50
};

/* A new empty token under mem_ctx (caller owns); NULL on no memory. */
KORVI_EXPORT struct security_token *security_token_initialise(HPOOL_CTX *mem_ctx) KORVI_NOEXCEPT;
/* The shared read-only system token; never NULL, never to be changed. */
KORVI_EXPORT const struct security_token *get_system_token(void) KORVI_NOEXCEPT;
KORVI_EXPORT bool security_token_is_sid(const struct security_token *token, const struct dom_sid *sid) KORVI_NOEXCEPT;
KORVI_EXPORT bool security_token_is_sid_string(const struct security_token *token,
                                               const char *sid_string) KORVI_NOEXCEPT;
KORVI_EXPORT bool security_token_is_system(const struct security_token *token) KORVI_NOEXCEPT;
KORVI_EXPORT bool security_token_is_anonymous(const struct security_token *token) KORVI_NOEXCEPT;
KORVI_EXPORT bool security_token_has_sid(const struct security_token *token, const struct dom_sid *sid) KORVI_NOEXCEPT;
KORVI_EXPORT bool security_token_has_sid_string(const struct security_token *token,
                                                const char *sid_string) KORVI_NOEXCEPT;
KORVI_EXPORT bool security_token_has_builtin_guests(const struct security_token *token) KORVI_NOEXCEPT;
KORVI_EXPORT bool security_token_has_builtin_administrators(const struct security_token *token) KORVI_NOEXCEPT;
KORVI_EXPORT bool security_token_has_nt_authenticated_users(const struct security_token *token) KORVI_NOEXCEPT;
KORVI_EXPORT bool security_token_has_enterprise_dcs(const struct security_token *token) KORVI_NOEXCEPT;
KORVI_EXPORT void security_token_debug(int dbg_class, int dbg_lev, const struct security_token *token) KORVI_NOEXCEPT;
KORVI_EXPORT enum security_user_level security_session_user_level(struct auth_session_info *session_info,
                                                                  const struct dom_sid *domain_sid) KORVI_NOEXCEPT;

/* ---- generic mapping and access checks ---- */

struct generic_mapping {
	uint32_t generic_read;
	uint32_t generic_write;
	uint32_t generic_execute;
	uint32_t generic_all;
};

struct standard_mapping {
	uint32_t std_read;
	uint32_t std_write;
	uint32_t std_execute;
	uint32_t std_all;
};

/* A node of the object-type tree of a directory check. A caller may build
 * one: num_of_children says how many nodes children holds (the caller's
 * promise), a NULL children holds none whatever the count says, an insert
 * grows children in place (NULL or an hpool allocation), and the walks
 * recurse a level at a time, so the tree must hold no cycle. */
struct object_tree {
	uint32_t remaining_access;
	struct GUID guid;
	uint32_t num_of_children;
	struct object_tree *children;
};

/* The generic rights of files mapped to specific ones. */
KORVI_EXPORT extern const struct generic_mapping file_generic_mapping;

/* Replace the generic bits of the mask (of every ACE of sa) by the mapping's specific rights, and (se_map_standard)
 * the standard rights by the mapping's; NULL arguments do nothing. */
KORVI_EXPORT void se_map_generic(uint32_t *access_mask, const struct generic_mapping *mapping) KORVI_NOEXCEPT;
KORVI_EXPORT void security_acl_map_generic(struct security_acl *sa,
                                           const struct generic_mapping *mapping) KORVI_NOEXCEPT;
KORVI_EXPORT void se_map_standard(uint32_t *access_mask, const struct standard_mapping *mapping) KORVI_NOEXCEPT;
/* NT_STATUS_OK (*access_granted: the rights granted), NT_STATUS_ACCESS_DENIED
 * (*access_granted: the rights not granted), NT_STATUS_PRIVILEGE_NOT_HELD
 * (ACCESS_SYSTEM_SECURITY without SeSecurityPrivilege, checked first),
 * NT_STATUS_INVALID_PARAMETER. Never allocates. */
KORVI_EXPORT NTSTATUS se_access_check(const struct security_descriptor *sd, const struct security_token *token,
                                      uint32_t access_desired, uint32_t *access_granted) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS se_file_access_check(const struct security_descriptor *sd, const struct security_token *token,
                                           bool priv_open_requested, uint32_t access_desired,
                                           uint32_t *access_granted) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS sec_access_check_ds(const struct security_descriptor *sd, const struct security_token *token,
                                          uint32_t access_desired, uint32_t *access_granted, struct object_tree *tree,
                                          const struct dom_sid *replace_sid) KORVI_NOEXCEPT;
/* Nodes hang on mem_ctx; a child pointer stays valid only until the next
 * insertion under the same parent. False on no memory. */
KORVI_EXPORT bool insert_in_object_tree(HPOOL_CTX *mem_ctx, const struct GUID *guid, uint32_t init_access,
                                        struct object_tree *root, struct object_tree **new_node_out) KORVI_NOEXCEPT;
KORVI_EXPORT struct object_tree *get_object_tree_by_GUID(struct object_tree *root,
                                                         const struct GUID *guid) KORVI_NOEXCEPT;
KORVI_EXPORT void object_tree_modify_access(struct object_tree *root, uint32_t access) KORVI_NOEXCEPT;

/* ---- inheritance ---- */

/* The mask with its generic bits replaced by the directory service's specific rights. */
KORVI_EXPORT uint32_t map_generic_rights_ds(uint32_t access_mask) KORVI_NOEXCEPT;
/* A new descriptor under mem_ctx (caller owns); NULL when an owner, group or
 * ACL cannot be made (never a descriptor missing an ACL it should have). */
KORVI_EXPORT struct security_descriptor *
create_security_descriptor(HPOOL_CTX *mem_ctx, struct security_descriptor *parent_sd,
                           struct security_descriptor *creator_sd, bool is_container, const struct GUID *object_list,
                           uint32_t inherit_flags, const struct security_token *token,
                           const struct dom_sid *default_owner, const struct dom_sid *default_group,
                           uint32_t (*generic_map)(uint32_t access_mask)) KORVI_NOEXCEPT;
/* *ppsd: new under ctx (caller owns), with a DACL always (empty when
 * nothing is inherited). NT_STATUS_NO_MEMORY, NT_STATUS_INVALID_PARAMETER. */
KORVI_EXPORT NTSTATUS se_create_child_secdesc(HPOOL_CTX *ctx, struct security_descriptor **ppsd, size_t *psize,
                                              const struct security_descriptor *parent_ctr,
                                              const struct dom_sid *owner_sid, const struct dom_sid *group_sid,
                                              bool container) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS se_create_child_secdesc_buf(HPOOL_CTX *ctx, struct sec_desc_buf **ppsdb,
                                                  const struct security_descriptor *parent_ctr,
                                                  bool container) KORVI_NOEXCEPT;
KORVI_EXPORT bool sd_has_inheritable_components(const struct security_descriptor *parent_ctr,
                                                bool container) KORVI_NOEXCEPT;

/* ---- printing for people (standard output) ---- */

/* Print the descriptor, its type bits, an ACL, an ACE, its flags and an access mask on standard output (a NULL
 * descriptor prints "NULL", other NULLs nothing); for people, not for parsing. */
KORVI_EXPORT void display_sec_desc(struct security_descriptor *sec) KORVI_NOEXCEPT;
KORVI_EXPORT void display_acl_type(uint16_t type) KORVI_NOEXCEPT;
KORVI_EXPORT void display_sec_acl(struct security_acl *sec_acl) KORVI_NOEXCEPT;
KORVI_EXPORT void display_sec_ace(struct security_ace *ace) KORVI_NOEXCEPT;
KORVI_EXPORT void display_sec_ace_flags(uint8_t flags) KORVI_NOEXCEPT;
KORVI_EXPORT void display_sec_access(uint32_t *info) KORVI_NOEXCEPT;
/* The words under ctx (caller owns); NULL on no memory. Also prints the
 * specific-bits line. */
KORVI_EXPORT char *get_sec_mask_str(HPOOL_CTX *ctx, uint32_t type) KORVI_NOEXCEPT;

/* ---- SDDL ---- */

/* A new descriptor under mem_ctx (caller owns); NULL on text that is not
 * strictly well formed (a SID number with a leading zero included), an ACL
 * of more than 2,000 ACEs (the most a marshalled one is read back with), a
 * domain-relative code without domain_sid, or no memory. D:NO_ACCESS_CONTROL
 * is a NULL DACL. Nothing is left allocated on failure. The words taken:
 *   ACL flags: P AR AI.
 *   ACE types: A D AU AL OA OD OU OL.
 *   ACE flags: OI CI NP IO ID SA FA.
 *   Rights (or a mask as 0x and hexadecimal digits): RP WP CR CC DC LC LO
 *   RC WO WD SD DT SW GA GR GW GX, and FA (0x001F01FF), FR (0x00120089),
 *   FW (0x00120116), FX (0x001200A0), which sddl_encode never writes.
 *   Trustees (or S-1-...): WD CO CG NU IU SU AN ED PS AU RC SY LS NS IS BA
 *   BU BG PU AO SO PO BO RE BR RU RD NO IF ER, and with domain_sid LA LG
 *   LK RO DA DU DG DC DD CA SA EA PA RS. */
KORVI_EXPORT struct security_descriptor *sddl_decode(HPOOL_CTX *mem_ctx, const char *sddl,
                                                     const struct dom_sid *domain_sid) KORVI_NOEXCEPT;
/* A new string under mem_ctx (caller owns); NULL on an ACE type or flag the
 * text form cannot express (allowed compound, the callback types), or no
 * memory. Codes of the published SDDL alias table stand for their SIDs; a
 * domain code only for domain_sid plus one RID. */
KORVI_EXPORT char *sddl_encode(HPOOL_CTX *mem_ctx, const struct security_descriptor *sd,
                               const struct dom_sid *domain_sid) KORVI_NOEXCEPT;

KORVI_END_DECLS

#endif
