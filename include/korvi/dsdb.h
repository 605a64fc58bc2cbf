/* Directory schema and SAM helpers: the values that carry a DN with a binary
 * or string payload, and the OID prefix map that turns schema OIDs into the
 * 32-bit ATTIDs of the replication wire and back.
 *
 * Threads: an object and everything made under it belong to one thread at a
 * time (README.md, "Threads"). */
#ifndef KORVI_DSDB_H
#define KORVI_DSDB_H

#include <stdbool.h>
#include <stdint.h>
#include <time.h>
#include <korvi/data_blob.h>
#include <korvi/export.h>
#include <korvi/ndr.h>
#include <korvi/ntstatus.h>
#include <korvi/gen/ndr_lsa.h>
#include <korvi/gen/ndr_samr.h>
#include <korvi/vrx_module.h>
#include <stdarg.h>
#include <korvi/vrx.h>
#include <korvi/werror.h>

KORVI_BEGIN_DECLS

#define DSDB_SYNTAX_BINARY_DN "1.2.840.113556.1.4.903"
#define DSDB_SYNTAX_STRING_DN "1.2.840.113556.1.4.904"
#define DSDB_SYNTAX_OR_NAME   "1.2.840.113556.1.4.1221"
#define DSDB_SYNTAX_LDAP_DN   "1.3.6.1.4.1.1466.115.121.1.12"

enum dsdb_dn_format {
	DSDB_DN_FORMAT_PLAIN = 0,
	DSDB_DN_FORMAT_BINARY = 1,
	DSDB_DN_FORMAT_STRING = 2,
	DSDB_DN_FORMAT_INVALID = 3
};

/* One value of a DN-valued syntax. The record owns dn and payload's buffer;
 * syntax_oid is borrowed and must outlive the record. A DN+Binary payload has
 * one zero byte behind its length; an empty payload is the null blob. */
struct dsdb_dn {
	struct vrx_dn *dn;
	DATA_BLOB payload;
	enum dsdb_dn_format format;
	const char *syntax_oid;
};

struct drsuapi_DsReplicaObjectIdentifier;
struct dom_sid;
struct loadparm_context;
struct security_descriptor;
struct security_token;

/* Never fails: an OID of no DN syntax gives DSDB_DN_FORMAT_INVALID. */
KORVI_EXPORT enum dsdb_dn_format dsdb_dn_oid_to_format(const char *oid) KORVI_NOEXCEPT;
/* A new record under mem_ctx that takes over dn and payload's buffer; NULL
 * when memory runs out (dn and payload stay with their owners) or the OID
 * names no DN syntax (dn is freed, payload stays with its owner). */
KORVI_EXPORT struct dsdb_dn *dsdb_dn_construct(void *mem_ctx, struct vrx_dn *dn, DATA_BLOB payload,
                                               const char *syntax_oid) KORVI_NOEXCEPT;
/* A new record under mem_ctx parsed from a stored value; NULL for a value
 * that does not fit the syntax or exhausted memory, with nothing left behind. */
KORVI_EXPORT struct dsdb_dn *dsdb_dn_parse(void *mem_ctx, struct vrx_context *vrx, const struct vrx_val *value,
                                           const char *syntax_oid) KORVI_NOEXCEPT;
/* New text under mem_ctx ("B:count:hex:DN", "S:count:text:DN" or the DN);
 * NULL when the DN has no text or memory runs out. */
KORVI_EXPORT char *dsdb_dn_get_linearized(void *mem_ctx, struct dsdb_dn *dsdb_dn) KORVI_NOEXCEPT;
KORVI_EXPORT char *dsdb_dn_get_casefold(void *mem_ctx, struct dsdb_dn *dsdb_dn) KORVI_NOEXCEPT;
/* mode 1: extended components as strings, 0: as hex. */
KORVI_EXPORT char *dsdb_dn_get_extended_linearized(void *mem_ctx, struct dsdb_dn *dsdb_dn, int mode) KORVI_NOEXCEPT;
/* Attribute handlers of the DN+Binary and DN+String syntaxes: the canonical
 * form is upper-case hex (or the string as it is) and the case-folded DN,
 * written under mem_ctx; -1 for a value that does not parse. The comparisons
 * order canonical forms, or the raw values when either does not parse. */
KORVI_EXPORT int dsdb_dn_binary_canonicalise(struct vrx_context *vrx, void *mem_ctx, const struct vrx_val *in,
                                             struct vrx_val *out) KORVI_NOEXCEPT;
KORVI_EXPORT int dsdb_dn_binary_comparison(struct vrx_context *vrx, void *mem_ctx, const struct vrx_val *v1,
                                           const struct vrx_val *v2) KORVI_NOEXCEPT;
KORVI_EXPORT int dsdb_dn_string_canonicalise(struct vrx_context *vrx, void *mem_ctx, const struct vrx_val *in,
                                             struct vrx_val *out) KORVI_NOEXCEPT;
KORVI_EXPORT int dsdb_dn_string_comparison(struct vrx_context *vrx, void *mem_ctx, const struct vrx_val *v1,
                                           const struct vrx_val *v2) KORVI_NOEXCEPT;
/* The extended DN text of a replication object identifier ("<GUID=..>;"
 * "<SID=..>;" DN) under mem_ctx; NULL when it names nothing. */
KORVI_EXPORT char *drs_ObjectIdentifier_to_string(void *mem_ctx,
                                                  const struct drsuapi_DsReplicaObjectIdentifier *nc) KORVI_NOEXCEPT;
/* A new DN from that text; the empty DN for an identifier naming nothing. */
KORVI_EXPORT struct vrx_dn *
drs_ObjectIdentifier_to_dn(void *mem_ctx, struct vrx_context *vrx,
                           const struct drsuapi_DsReplicaObjectIdentifier *nc) KORVI_NOEXCEPT;

/* ---- OID prefix map ---- */

enum dsdb_attid_type {
	DSDB_ATTID_KIND_PREFIX_MAPPED = 1,
	DSDB_ATTID_KIND_INTID = 2,
	DSDB_ATTID_KIND_RESERVED = 3,
	DSDB_ATTID_KIND_INTERNAL = 4
};

/* prefix_bytes: the BER encoding of an OID without its last arc. An ATTID
 * carries prefix_id in its bits 16-30, so an id above 0x7FFF makes none. */
struct dsdb_schema_prefixmap_oid {
	uint32_t prefix_id;
	DATA_BLOB prefix_bytes;
};

/* Entries are only ever appended, so an ATTID keeps its meaning for the life
 * of the map. */
struct dsdb_schema_prefixmap {
	uint32_t num_prefixes;
	struct dsdb_schema_prefixmap_oid *prefixes;
};

struct drsuapi_DsReplicaOIDMapping_Ctr;

/* The replication form of a map, and back; with schema_info the last mapping
 * is the schemaInfo value (prefix id 0, 21 bytes from 0xFF), given and
 * returned as upper-case hex. A mapping whose id is above 0x7FFF is
 * refused with WERR_INVALID_PARAMETER. */
KORVI_EXPORT WERROR dsdb_schema_pfm_from_drsuapi_pfm(const struct drsuapi_DsReplicaOIDMapping_Ctr *ctr,
                                                     bool have_schema_info, void *mem_ctx,
                                                     struct dsdb_schema_prefixmap **_pfm,
                                                     const char **_schema_info) KORVI_NOEXCEPT;
KORVI_EXPORT WERROR dsdb_drsuapi_pfm_from_schema_pfm(const struct dsdb_schema_prefixmap *pfm, const char *schema_info,
                                                     void *mem_ctx,
                                                     struct drsuapi_DsReplicaOIDMapping_Ctr **_ctr) KORVI_NOEXCEPT;
/* WERR_DS_DRA_SCHEMA_MISMATCH when a prefix of ctr (which carries the
 * schemaInfo entry) is missing from pfm; prefix ids are not compared. */
KORVI_EXPORT WERROR dsdb_schema_pfm_contains_drsuapi_pfm(
        const struct dsdb_schema_prefixmap *pfm, const struct drsuapi_DsReplicaOIDMapping_Ctr *ctr) KORVI_NOEXCEPT;

/* Every function below leaves its out parameters unset on failure. */
KORVI_EXPORT enum dsdb_attid_type dsdb_pfm_get_attid_type(uint32_t attid) KORVI_NOEXCEPT;
/* True for a 21-byte value that begins with 0xFF; false for NULL. */
KORVI_EXPORT bool dsdb_schema_info_blob_is_valid(const DATA_BLOB *blob) KORVI_NOEXCEPT;
/* The built-in map of 19 prefixes, under mem_ctx. */
KORVI_EXPORT WERROR dsdb_schema_pfm_new(void *mem_ctx, struct dsdb_schema_prefixmap **_pfm) KORVI_NOEXCEPT;
/* A new entry array with the same ids that shares the prefix bytes of pfm;
 * NULL when memory runs out. */
KORVI_EXPORT struct dsdb_schema_prefixmap *
dsdb_schema_pfm_copy_shallow(void *mem_ctx, const struct dsdb_schema_prefixmap *pfm) KORVI_NOEXCEPT;
/* WERR_NOT_FOUND when no entry has these prefix bytes. */
KORVI_EXPORT WERROR dsdb_schema_pfm_find_binary_oid(const struct dsdb_schema_prefixmap *pfm, DATA_BLOB bin_oid,
                                                    uint32_t *_idx) KORVI_NOEXCEPT;
KORVI_EXPORT WERROR dsdb_schema_pfm_find_oid(const struct dsdb_schema_prefixmap *pfm, const char *full_oid,
                                             uint32_t *_idx) KORVI_NOEXCEPT;
/* Adds the OID's prefix to pfm when it is missing, with the id one above the
 * largest: WERR_NO_MORE_ITEMS (pfm unchanged) when that is above 0x7FFF.
 * Both give WERR_INVALID_PARAMETER for an entry whose id is above 0x7FFF. */
KORVI_EXPORT WERROR dsdb_schema_pfm_make_attid(struct dsdb_schema_prefixmap *pfm, const char *oid,
                                               uint32_t *attid) KORVI_NOEXCEPT;
/* Never changes pfm: WERR_NOT_FOUND when the prefix is missing. */
KORVI_EXPORT WERROR dsdb_schema_pfm_attid_from_oid(struct dsdb_schema_prefixmap *pfm, const char *oid,
                                                   uint32_t *attid) KORVI_NOEXCEPT;
/* A new dotted OID under mem_ctx for a prefix-mapped ATTID. */
KORVI_EXPORT WERROR dsdb_schema_pfm_oid_from_attid(const struct dsdb_schema_prefixmap *pfm, uint32_t attid,
                                                   void *mem_ctx, const char **_oid) KORVI_NOEXCEPT;

/* ---- the schema ---- */

struct dsdb_schema;
struct dsdb_attribute;
struct dsdb_syntax_ctx;
struct drsuapi_DsReplicaAttribute;
struct vrx_schema_attribute;

/* One row of the fixed attribute-syntax table. */
struct dsdb_syntax {
	const char *name;
	const char *ldap_oid;
	uint32_t oMSyntax;
	struct vrx_val oMObjectClass;
	const char *attributeSyntax;
	const char *equality;
	const char *substring;
	const char *comment;
	const char *vrx_syntax;
	WERROR(*drsuapi_to_vrx)
	(const struct dsdb_syntax_ctx *ctx, const struct dsdb_attribute *attr,
	 const struct drsuapi_DsReplicaAttribute *in, void *mem_ctx, struct vrx_message_element *out);
	WERROR(*vrx_to_drsuapi)
	(const struct dsdb_syntax_ctx *ctx, const struct dsdb_attribute *attr, const struct vrx_message_element *in,
	 void *mem_ctx, struct drsuapi_DsReplicaAttribute *out);
	WERROR(*validate_vrx)
	(const struct dsdb_syntax_ctx *ctx, const struct dsdb_attribute *attr, const struct vrx_message_element *in);
	bool normalises_values;
	bool takes_userParameters;
};

struct dsdb_attribute {
	struct dsdb_attribute *prev, *next;
	const char *cn;
	const char *lDAPDisplayName;
	const char *attributeID_oid;
	uint32_t attributeID_id;
	struct GUID schemaIDGUID;
	uint32_t mAPIID;
	uint32_t msDS_IntId;
	struct GUID attributeSecurityGUID;
	struct GUID objectGUID;
	uint32_t searchFlags;
	uint32_t systemFlags;
	bool isMemberOfPartialAttributeSet;
	uint32_t linkID;
	const char *attributeSyntax_oid;
	uint32_t attributeSyntax_id;
	uint32_t oMSyntax;
	DATA_BLOB oMObjectClass;
	bool isSingleValued;
	uint32_t *rangeLower;
	uint32_t *rangeUpper;
	bool extendedCharsAllowed;
	uint32_t schemaFlagsEx;
	DATA_BLOB msDs_Schema_Extensions;
	bool showInAdvancedViewOnly;
	const char *adminDisplayName;
	const char *adminDescription;
	const char *classDisplayName;
	bool isEphemeral;
	bool isDefunct;
	bool systemOnly;
	bool one_way_link;
	enum dsdb_dn_format dn_format;
	const struct dsdb_syntax *syntax;
	const struct vrx_schema_attribute *vrx_schema_attribute;
};

struct dsdb_class {
	struct dsdb_class *prev, *next;
	const char *cn;
	const char *lDAPDisplayName;
	const char *governsID_oid;
	uint32_t governsID_id;
	struct GUID schemaIDGUID;
	struct GUID objectGUID;
	uint32_t objectClassCategory;
	const char *rDNAttID;
	const char *defaultObjectCategory;
	const char *subClassOf;
	const char **systemAuxiliaryClass;
	const char **systemPossSuperiors;
	const char **systemMustContain;
	const char **systemMayContain;
	const char **auxiliaryClass;
	const char **possSuperiors;
	const char **mustContain;
	const char **mayContain;
	const char **possibleInferiors;
	const char **systemPossibleInferiors;
	const char *defaultSecurityDescriptor;
	uint32_t schemaFlagsEx;
	uint32_t systemFlags;
	DATA_BLOB msDs_Schema_Extensions;
	bool showInAdvancedViewOnly;
	const char *adminDisplayName;
	const char *adminDescription;
	const char *classDisplayName;
	bool defaultHidingValue;
	bool isDefunct;
	bool systemOnly;
	uint32_t subClassOf_id;
	uint32_t *systemAuxiliaryClass_ids;
	uint32_t *auxiliaryClass_ids;
	uint32_t *systemMayContain_ids;
	uint32_t *systemMustContain_ids;
	uint32_t *possSuperiors_ids;
	uint32_t *mustContain_ids;
	uint32_t *mayContain_ids;
	uint32_t *systemPossSuperiors_ids;
	uint32_t subClass_order;
	const char **supclasses;
	const char **subclasses;
	const char **subclasses_direct;
	const char **posssuperiors;
};

/* Lookups search sorted arrays that describe the schema as it was at its
 * last accessor set-up. */
struct dsdb_schema {
	struct dsdb_schema_prefixmap *prefixmap;
	const char *schema_info;
	struct dsdb_attribute *attributes;
	struct dsdb_class *classes;
	struct dsdb_attribute **replaced_attributes;
	uint32_t num_replaced_attributes;
	struct dsdb_class **replaced_classes;
	uint32_t num_replaced_classes;
	uint32_t num_classes;
	struct dsdb_class **classes_by_lDAPDisplayName;
	struct dsdb_class **classes_by_governsID_id;
	struct dsdb_class **classes_by_governsID_oid;
	struct dsdb_class **classes_by_cn;
	uint32_t num_attributes;
	struct dsdb_attribute **attributes_by_lDAPDisplayName;
	struct dsdb_attribute **attributes_by_attributeID_id;
	struct dsdb_attribute **attributes_by_attributeID_oid;
	struct dsdb_attribute **attributes_by_linkID;
	uint32_t num_int_id_attributes;
	struct dsdb_attribute **attributes_by_msDS_IntId;
	bool we_are_master;
	bool update_allowed;
	struct vrx_dn *master_dn;
	time_t last_change_time;
	time_t last_refresh_time;
	uint32_t refresh_interval;
	bool lenient_oid_conversion;
	/* An open-addressing table over attributes_by_attributeID_id, built
	 * with the sorted arrays: element 0 holds the table's bit count k,
	 * then 2^k slots of two words (ATTID, index + 1; 0 when empty). */
	uint32_t *attributeID_id_slots;
};

enum dsdb_attr_list_query {
	ATTR_LIST_ALL_MAY = 0,
	ATTR_LIST_ALL_MUST = 1,
	ATTR_LIST_SYSTEM_MAY = 2,
	ATTR_LIST_SYSTEM_MUST = 3,
	ATTR_LIST_MAY = 4,
	ATTR_LIST_MUST = 5,
	ATTR_LIST_ALL = 6
};

/* A new empty schema under mem_ctx; NULL when memory runs out. */
KORVI_EXPORT struct dsdb_schema *dsdb_new_schema(void *mem_ctx) KORVI_NOEXCEPT;
/* The lookups return a record the schema owns, or NULL; they never fail
 * otherwise and never allocate. */
KORVI_EXPORT const struct dsdb_attribute *dsdb_attribute_by_attributeID_id(const struct dsdb_schema *schema,
                                                                           uint32_t id) KORVI_NOEXCEPT;
KORVI_EXPORT const struct dsdb_attribute *dsdb_attribute_by_attributeID_oid(const struct dsdb_schema *schema,
                                                                            const char *oid) KORVI_NOEXCEPT;
KORVI_EXPORT const struct dsdb_attribute *dsdb_attribute_by_lDAPDisplayName(const struct dsdb_schema *schema,
                                                                            const char *name) KORVI_NOEXCEPT;
KORVI_EXPORT const struct dsdb_attribute *
dsdb_attribute_by_lDAPDisplayName_vrx_val(const struct dsdb_schema *schema, const struct vrx_val *name) KORVI_NOEXCEPT;
KORVI_EXPORT const struct dsdb_attribute *dsdb_attribute_by_linkID(const struct dsdb_schema *schema,
                                                                   int linkID) KORVI_NOEXCEPT;
KORVI_EXPORT const struct dsdb_class *dsdb_class_by_governsID_id(const struct dsdb_schema *schema,
                                                                 uint32_t id) KORVI_NOEXCEPT;
KORVI_EXPORT const struct dsdb_class *dsdb_class_by_governsID_oid(const struct dsdb_schema *schema,
                                                                  const char *oid) KORVI_NOEXCEPT;
KORVI_EXPORT const struct dsdb_class *dsdb_class_by_lDAPDisplayName(const struct dsdb_schema *schema,
                                                                    const char *name) KORVI_NOEXCEPT;
KORVI_EXPORT const struct dsdb_class *dsdb_class_by_lDAPDisplayName_vrx_val(const struct dsdb_schema *schema,
                                                                            const struct vrx_val *name) KORVI_NOEXCEPT;
KORVI_EXPORT const struct dsdb_class *dsdb_class_by_cn(const struct dsdb_schema *schema, const char *cn) KORVI_NOEXCEPT;
KORVI_EXPORT const struct dsdb_class *dsdb_class_by_cn_vrx_val(const struct dsdb_schema *schema,
                                                               const struct vrx_val *cn) KORVI_NOEXCEPT;
/* The name of the attribute, else of the class, with that ATTID; NULL. */
KORVI_EXPORT const char *dsdb_lDAPDisplayName_by_id(const struct dsdb_schema *schema, uint32_t id) KORVI_NOEXCEPT;
KORVI_EXPORT const struct GUID *class_schemaid_guid_by_lDAPDisplayName(const struct dsdb_schema *schema,
                                                                       const char *name) KORVI_NOEXCEPT;
KORVI_EXPORT const struct GUID *attribute_schemaid_guid_by_lDAPDisplayName(const struct dsdb_schema *schema,
                                                                           const char *name) KORVI_NOEXCEPT;
/* A new list under mem_ctx of the names of linked attributes (the strings
 * are the schema's); an empty list when there is none. */
KORVI_EXPORT WERROR dsdb_linked_attribute_lDAPDisplayName_list(const struct dsdb_schema *schema, void *mem_ctx,
                                                               const char ***attr_list) KORVI_NOEXCEPT;
/* attrs grown by the pointers of new_attrs under mem_ctx; attrs itself when
 * new_attrs is NULL; NULL when memory runs out (attrs is then freed). */
KORVI_EXPORT const char **merge_attr_list(void *mem_ctx, const char **attrs,
                                          const char *const *new_attrs) KORVI_NOEXCEPT;
/* A new list under mem_ctx of the class's attribute names (borrowed). */
KORVI_EXPORT const char **dsdb_attribute_list(void *mem_ctx, const struct dsdb_class *sclass,
                                              enum dsdb_attr_list_query query) KORVI_NOEXCEPT;
/* Sorted without case and without repeats, auxiliary classes included. */
KORVI_EXPORT const char **dsdb_full_attribute_list(void *mem_ctx, const struct dsdb_schema *schema,
                                                   const struct vrx_message_element *el,
                                                   enum dsdb_attr_list_query query) KORVI_NOEXCEPT;
/* The objectClass values completed with their superclasses in canonical
 * order, values borrowed from the schema; 16 with the error text on vrx for
 * an unknown or defunct class, 1 when memory runs out. */
KORVI_EXPORT int dsdb_sort_objectClass_attr(struct vrx_context *vrx, const struct dsdb_schema *schema,
                                            const struct vrx_message_element *objectclass_element, void *mem_ctx,
                                            struct vrx_message_element *out) KORVI_NOEXCEPT;

/* Drops replaced records, rebuilds the sorted arrays and the derived fields
 * and the constructed class lists; 0, or 1 with the error text on vrx. On
 * failure no lookup finds anything until the next successful set-up. */
KORVI_EXPORT int dsdb_setup_sorted_accessors(struct vrx_context *vrx, struct dsdb_schema *schema) KORVI_NOEXCEPT;
/* A working copy under mem_ctx sharing every string, list and syntax with
 * schema, which must outlive it; NULL on failure. */
KORVI_EXPORT struct dsdb_schema *dsdb_schema_copy_shallow(void *mem_ctx, struct vrx_context *vrx,
                                                          const struct dsdb_schema *schema) KORVI_NOEXCEPT;
/* Class depths and possible inferiors; 1 when a superclass or "top" is
 * missing. */
KORVI_EXPORT int schema_fill_constructed(const struct dsdb_schema *schema) KORVI_NOEXCEPT;
KORVI_EXPORT bool dsdb_attribute_is_attr_in_filtered_replica(const struct dsdb_attribute *attribute) KORVI_NOEXCEPT;

/* ---- search and change helpers ---- */

/* Directory-helper flags: each adds one request control, except
 * DSDB_SEARCH_EXACTLY_ONE, which makes a search fail unless exactly one entry
 * matches. */
#define DSDB_SEARCH_SEARCH_ALL_PARTITIONS 0x0001
#define DSDB_SEARCH_SHOW_DELETED_OBJECTS  0x0002
#define DSDB_FLAG_PRIVATE_CONTROL_A       0x0004
#define DSDB_SEARCH_REVEAL_INTERNAL       0x0008
#define DSDB_SEARCH_EXTENDED_DN           0x0010
#define DSDB_MODIFY_WITH_RELAX            0x0020
#define DSDB_MODIFY_PERMISSIVE_MODIFY     0x0040
#define DSDB_FLAG_SYSTEM_OPERATION        0x0080
#define DSDB_DELETE_WHOLE_TREE            0x0100
#define DSDB_SEARCH_EXACTLY_ONE           0x0200
#define DSDB_SEARCH_SHOW_RECYCLED_OBJECTS 0x0400
#define DSDB_FLAG_PROVISION_CONTROL       0x0800
#define DSDB_FLAG_PRIVATE_CONTROL_B       0x1000
#define DSDB_FLAG_PRIVATE_CONTROL_C       0x2000
#define DSDB_ADD_PARTIAL_REPLICA          0x4000
#define DSDB_FLAG_PRIVATE_CONTROL_D       0x8000

/* The product's private controls: one OID each, the same wherever the system
 * names them (they are among the private rows of the LDAP control table). */
#define DSDB_CONTROL_PRIVATE_A_OID        VRX_PRIVATE_OID_ARC ".3.7"
#define DSDB_CONTROL_PRIVATE_B_OID        VRX_PRIVATE_OID_ARC ".3.8"
#define DSDB_CONTROL_PRIVATE_C_OID        VRX_PRIVATE_OID_ARC ".3.9"
#define DSDB_CONTROL_PRIVATE_D_OID        VRX_PRIVATE_OID_ARC ".3.10"
#define DSDB_CONTROL_SYSTEM_OPERATION_OID VRX_PRIVATE_OID_ARC ".3.11"
#define DSDB_CONTROL_PARTIAL_REPLICA_OID  VRX_PRIVATE_OID_ARC ".3.12"

/* Result codes are the directory database's (0 success). */
/* The first control that cannot be added ends the call with its code; 1
 * without an error string when memory runs out. */
KORVI_EXPORT int dsdb_request_add_controls(struct vrx_request *req, uint32_t dsdb_flags) KORVI_NOEXCEPT;
/* Sends the request inside a transaction (nested in the caller's) that is
 * committed on success and cancelled on failure. */
KORVI_EXPORT int dsdb_autotransaction_request(struct vrx_context *vrx, struct vrx_request *req) KORVI_NOEXCEPT;
KORVI_EXPORT int dsdb_add(struct vrx_context *vrx, const struct vrx_message *message,
                          uint32_t dsdb_flags) KORVI_NOEXCEPT;
KORVI_EXPORT int dsdb_modify(struct vrx_context *vrx, const struct vrx_message *message,
                             uint32_t dsdb_flags) KORVI_NOEXCEPT;
KORVI_EXPORT int dsdb_delete(struct vrx_context *vrx, struct vrx_dn *dn, uint32_t dsdb_flags) KORVI_NOEXCEPT;
/* Turns every element of msg into a replace element first. */
KORVI_EXPORT int dsdb_replace(struct vrx_context *vrx, struct vrx_message *msg, uint32_t dsdb_flags) KORVI_NOEXCEPT;
/* The searches leave *_result (or *msg) unset on failure; on success it is
 * a new record under mem_ctx. */
KORVI_EXPORT int dsdb_search_dn(struct vrx_context *vrx, void *mem_ctx, struct vrx_result **_result,
                                struct vrx_dn *basedn, const char *const *attrs, uint32_t dsdb_flags) KORVI_NOEXCEPT;
KORVI_EXPORT int dsdb_search_by_dn_guid(struct vrx_context *vrx, void *mem_ctx, struct vrx_result **_result,
                                        const struct GUID *guid, const char *const *attrs,
                                        uint32_t dsdb_flags) KORVI_NOEXCEPT;
/* A base DN together with DSDB_SEARCH_SEARCH_ALL_PARTITIONS is refused:
 * VRX_ERR_OPERATIONS_ERROR, *_result untouched. */
KORVI_EXPORT int dsdb_search(struct vrx_context *vrx, void *mem_ctx, struct vrx_result **_result, struct vrx_dn *basedn,
                             enum vrx_scope scope, const char *const *attrs, uint32_t dsdb_flags, const char *exp_fmt,
                             ...) KORVI_NOEXCEPT KORVI_PRINTF(8, 9);
/* 32 when nothing matches, 19 when more than one entry does. */
KORVI_EXPORT int dsdb_search_one(struct vrx_context *vrx, void *mem_ctx, struct vrx_message **msg,
                                 struct vrx_dn *basedn, enum vrx_scope scope, const char *const *attrs,
                                 uint32_t dsdb_flags, const char *exp_fmt, ...) KORVI_NOEXCEPT KORVI_PRINTF(8, 9);
/* Counted searches: subtree under basedn with the formatted filter, or the
 * base DN itself without a format. Results live under mem_ctx; NULL, -1 or
 * the default when the search fails or does not match exactly once. */
KORVI_EXPORT const char *samdb_search_string_v(struct vrx_context *vrx, void *mem_ctx, struct vrx_dn *basedn,
                                               const char *attr_name, const char *format, va_list ap) KORVI_NOEXCEPT
        KORVI_PRINTF(5, 0);
KORVI_EXPORT const char *samdb_search_string(struct vrx_context *vrx, void *mem_ctx, struct vrx_dn *basedn,
                                             const char *attr_name, const char *format, ...) KORVI_NOEXCEPT
        KORVI_PRINTF(5, 6);
KORVI_EXPORT struct vrx_dn *samdb_search_dn(struct vrx_context *vrx, void *mem_ctx, struct vrx_dn *basedn,
                                            const char *format, ...) KORVI_NOEXCEPT KORVI_PRINTF(4, 5);
KORVI_EXPORT struct dom_sid *samdb_search_dom_sid(struct vrx_context *vrx, void *mem_ctx, struct vrx_dn *basedn,
                                                  const char *attr_name, const char *format, ...) KORVI_NOEXCEPT
        KORVI_PRINTF(5, 6);
KORVI_EXPORT int samdb_search_count(struct vrx_context *vrx, void *mem_ctx, struct vrx_dn *basedn, const char *format,
                                    ...) KORVI_NOEXCEPT KORVI_PRINTF(4, 5);
KORVI_EXPORT unsigned int samdb_search_uint(struct vrx_context *vrx, void *mem_ctx, unsigned int default_value,
                                            struct vrx_dn *basedn, const char *attr_name, const char *format,
                                            ...) KORVI_NOEXCEPT KORVI_PRINTF(6, 7);
KORVI_EXPORT int64_t samdb_search_int64(struct vrx_context *vrx, void *mem_ctx, int64_t default_value,
                                        struct vrx_dn *basedn, const char *attr_name, const char *format,
                                        ...) KORVI_NOEXCEPT KORVI_PRINTF(6, 7);
/* -1 when an entry does not hold exactly the one attribute. */
KORVI_EXPORT int samdb_search_string_multiple(struct vrx_context *vrx, void *mem_ctx, struct vrx_dn *basedn,
                                              const char ***strs, const char *attr_name, const char *format,
                                              ...) KORVI_NOEXCEPT KORVI_PRINTF(6, 7);
/* Only entries whose objectSid lies in domain_sid stay, not in search order. */
KORVI_EXPORT int samdb_search_domain(struct vrx_context *vrx, void *mem_ctx, struct vrx_dn *basedn,
                                     struct vrx_message ***res, const char *const *attrs,
                                     const struct dom_sid *domain_sid, const char *format, ...) KORVI_NOEXCEPT
        KORVI_PRINTF(7, 8);
KORVI_EXPORT NTSTATUS dsdb_vrx_err_to_ntstatus(int err) KORVI_NOEXCEPT;
KORVI_EXPORT bool dsdb_attr_in_parse_tree(const struct vrx_parse_tree *tree, const char *attr) KORVI_NOEXCEPT;
KORVI_EXPORT bool is_attr_in_list(const char *const *attrs, const char *attr) KORVI_NOEXCEPT;
KORVI_EXPORT int samdb_vrx_val_case_cmp(const char *s, struct vrx_val *v) KORVI_NOEXCEPT;

/* ---- SAM attribute readers and message builders ---- */

/* Readers never set the database's error string: absence gives the
 * default, NULL or zero. Allocating readers put results under mem_ctx. */
KORVI_EXPORT struct vrx_dn *samdb_result_dn(struct vrx_context *vrx, void *mem_ctx, const struct vrx_message *msg,
                                            const char *attr, struct vrx_dn *default_value) KORVI_NOEXCEPT;
KORVI_EXPORT struct dom_sid *samdb_result_dom_sid(void *mem_ctx, const struct vrx_message *msg,
                                                  const char *attr) KORVI_NOEXCEPT;
KORVI_EXPORT uint32_t samdb_result_rid_from_sid(void *mem_ctx, const struct vrx_message *msg, const char *attr,
                                                uint32_t default_value) KORVI_NOEXCEPT;
KORVI_EXPORT struct dom_sid *samdb_result_sid_prefix(void *mem_ctx, const struct vrx_message *msg,
                                                     const char *attr) KORVI_NOEXCEPT;
/* The all-zero GUID when absent or unreadable. */
KORVI_EXPORT struct GUID samdb_result_guid(const struct vrx_message *msg, const char *attr) KORVI_NOEXCEPT;
KORVI_EXPORT NTTIME samdb_result_nttime(const struct vrx_message *msg, const char *attr,
                                        NTTIME default_value) KORVI_NOEXCEPT;
/* Absent or 0 gives 0x7FFFFFFFFFFFFFFF (never). */
KORVI_EXPORT NTTIME samdb_result_last_logoff(const struct vrx_message *msg) KORVI_NOEXCEPT;
KORVI_EXPORT NTTIME samdb_result_account_expires(const struct vrx_message *msg) KORVI_NOEXCEPT;
/* The earliest time the password may be changed: the attribute less the
 * domain's minPwdAge (a failed search counts as 0). */
KORVI_EXPORT NTTIME samdb_result_allow_password_change(struct vrx_context *vrx, void *mem_ctx, struct vrx_dn *domain_dn,
                                                       const struct vrx_message *msg, const char *attr) KORVI_NOEXCEPT;
/* The time from which the password must be changed (never for accounts
 * that are not normal or whose password never expires). */
KORVI_EXPORT NTTIME samdb_result_force_password_change(struct vrx_context *vrx, void *mem_ctx, struct vrx_dn *domain_dn,
                                                       const struct vrx_message *msg) KORVI_NOEXCEPT;
KORVI_EXPORT struct samr_Password *samdb_result_hash(void *mem_ctx, const struct vrx_message *msg,
                                                     const char *attr) KORVI_NOEXCEPT;
/* The number of whole 16-byte hashes, with a new array in *hashes; 0 and
 * NULL when absent, shorter than one hash, or out of memory. */
KORVI_EXPORT unsigned int samdb_result_hashes(void *mem_ctx, const struct vrx_message *msg, const char *attr,
                                              struct samr_Password **hashes) KORVI_NOEXCEPT;
/* The idx-th stored hash of each history (LM only with LM authentication
 * enabled); NULL past the end. */
KORVI_EXPORT NTSTATUS samdb_result_passwords_from_history(void *mem_ctx, struct loadparm_context *lp_ctx,
                                                          const struct vrx_message *msg, unsigned int idx,
                                                          const struct samr_Password **lm_pwd,
                                                          const struct samr_Password **nt_pwd) KORVI_NOEXCEPT;
/* NT_STATUS_INTERNAL_DB_CORRUPTION when an attribute holds more than one
 * hash. */
KORVI_EXPORT NTSTATUS samdb_result_passwords_no_lockout(void *mem_ctx, struct loadparm_context *lp_ctx,
                                                        const struct vrx_message *msg, struct samr_Password **lm_pwd,
                                                        struct samr_Password **nt_pwd) KORVI_NOEXCEPT;
/* NT_STATUS_ACCOUNT_LOCKED_OUT, out parameters untouched, for a locked
 * account. */
KORVI_EXPORT NTSTATUS samdb_result_passwords(void *mem_ctx, struct loadparm_context *lp_ctx,
                                             const struct vrx_message *msg, struct samr_Password **lm_pwd,
                                             struct samr_Password **nt_pwd) KORVI_NOEXCEPT;
/* Every hour allowed where nothing is stored; {0, NULL} when memory runs
 * out. */
KORVI_EXPORT struct samr_LogonHours samdb_result_logon_hours(void *mem_ctx, const struct vrx_message *msg,
                                                             const char *attr) KORVI_NOEXCEPT;
/* With attr, an absent computed attribute marks the account disabled. */
KORVI_EXPORT uint32_t samdb_result_acct_flags(const struct vrx_message *msg, const char *attr) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS samdb_result_parameters(void *mem_ctx, const struct vrx_message *msg, const char *attr,
                                              struct lsa_BinaryString *s) KORVI_NOEXCEPT;
KORVI_EXPORT struct vrx_message_element *samdb_find_attribute(struct vrx_context *vrx, const struct vrx_message *msg,
                                                              const char *name, const char *value) KORVI_NOEXCEPT;
KORVI_EXPORT int samdb_find_or_add_attribute(struct vrx_context *vrx, struct vrx_message *msg, const char *name,
                                             const char *set_value) KORVI_NOEXCEPT;
/* Builders return a result code; 1 with "vrx out of memory" on the database
 * when memory runs out. The message keeps what was added before. */
KORVI_EXPORT int samdb_msg_add_dom_sid(struct vrx_context *vrx, void *mem_ctx, struct vrx_message *msg,
                                       const char *attr_name, const struct dom_sid *sid) KORVI_NOEXCEPT;
KORVI_EXPORT int samdb_msg_add_delete(struct vrx_context *vrx, void *mem_ctx, struct vrx_message *msg,
                                      const char *attr_name) KORVI_NOEXCEPT;
KORVI_EXPORT int samdb_msg_add_addval(struct vrx_context *vrx, void *mem_ctx, struct vrx_message *msg,
                                      const char *attr_name, const char *value) KORVI_NOEXCEPT;
KORVI_EXPORT int samdb_msg_add_delval(struct vrx_context *vrx, void *mem_ctx, struct vrx_message *msg,
                                      const char *attr_name, const char *value) KORVI_NOEXCEPT;
KORVI_EXPORT int samdb_msg_add_int(struct vrx_context *vrx, void *mem_ctx, struct vrx_message *msg,
                                   const char *attr_name, int v) KORVI_NOEXCEPT;
KORVI_EXPORT int samdb_msg_add_uint(struct vrx_context *vrx, void *mem_ctx, struct vrx_message *msg,
                                    const char *attr_name, unsigned int v) KORVI_NOEXCEPT;
KORVI_EXPORT int samdb_msg_add_int64(struct vrx_context *vrx, void *mem_ctx, struct vrx_message *msg,
                                     const char *attr_name, int64_t v) KORVI_NOEXCEPT;
KORVI_EXPORT int samdb_msg_add_uint64(struct vrx_context *vrx, void *mem_ctx, struct vrx_message *msg,
                                      const char *attr_name, uint64_t v) KORVI_NOEXCEPT;
KORVI_EXPORT int samdb_msg_add_hash(struct vrx_context *vrx, void *mem_ctx, struct vrx_message *msg,
                                    const char *attr_name, const struct samr_Password *hash) KORVI_NOEXCEPT;
KORVI_EXPORT int samdb_msg_add_hashes(struct vrx_context *vrx, void *mem_ctx, struct vrx_message *msg,
                                      const char *attr_name, struct samr_Password *hashes,
                                      unsigned int count) KORVI_NOEXCEPT;
KORVI_EXPORT int samdb_msg_add_acct_flags(struct vrx_context *vrx, void *mem_ctx, struct vrx_message *msg,
                                          const char *attr_name, uint32_t v) KORVI_NOEXCEPT;
/* The message refers to the caller's bytes, which must outlive it. */
KORVI_EXPORT int samdb_msg_add_logon_hours(struct vrx_context *vrx, void *mem_ctx, struct vrx_message *msg,
                                           const char *attr_name, struct samr_LogonHours *hours) KORVI_NOEXCEPT;
/* 21 for an odd length. */
KORVI_EXPORT int samdb_msg_add_parameters(struct vrx_context *vrx, void *mem_ctx, struct vrx_message *msg,
                                          const char *attr_name, struct lsa_BinaryString *parameters) KORVI_NOEXCEPT;
KORVI_EXPORT int samdb_msg_set_uint(struct vrx_context *vrx, void *mem_ctx, struct vrx_message *msg,
                                    const char *attr_name, unsigned int v) KORVI_NOEXCEPT;

/* ---- access checks on a DN ---- */

/* 0 when the token holds access_mask on the object (for the extended right
 * or property set ext_right, a GUID text, when given); 50 with the error
 * text on vrx when denied; 1 for a malformed ext_right or an object without
 * a readable descriptor. */
KORVI_EXPORT int dsdb_check_access_on_dn(struct vrx_context *vrx, void *mem_ctx, struct vrx_dn *dn,
                                         struct security_token *token, uint32_t access_mask,
                                         const char *ext_right) KORVI_NOEXCEPT;
KORVI_EXPORT int dsdb_check_access_on_dn_internal(struct vrx_context *vrx, struct vrx_result *acl_res, void *mem_ctx,
                                                  struct security_token *token, struct vrx_dn *dn, uint32_t access_mask,
                                                  const struct GUID *guid) KORVI_NOEXCEPT;
/* 50 when the message has no descriptor, 1 when it does not unmarshal. */
KORVI_EXPORT int dsdb_get_sd_from_vrx_message(struct vrx_context *vrx, void *mem_ctx, const struct vrx_message *acl_res,
                                              struct security_descriptor **sd) KORVI_NOEXCEPT;
KORVI_EXPORT void dsdb_acl_debug(struct security_descriptor *sd, struct security_token *token, struct vrx_dn *dn,
                                 bool denied, int level) KORVI_NOEXCEPT;

/* ---- extended DN components and GUID/SID finders ---- */

/* The getters return NT_STATUS_OBJECT_NAME_NOT_FOUND for a missing
 * component, NT_STATUS_INVALID_PARAMETER for a number wider than the
 * field asked for, and never change the DN. */
KORVI_EXPORT int dsdb_set_extended_dn_guid(struct vrx_dn *dn, const struct GUID *guid,
                                           const char *component_name) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS dsdb_get_extended_dn_guid(struct vrx_dn *dn, struct GUID *guid,
                                                const char *component_name) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS dsdb_get_extended_dn_uint64(struct vrx_dn *dn, uint64_t *val,
                                                  const char *component_name) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS dsdb_get_extended_dn_nttime(struct vrx_dn *dn, NTTIME *nttime,
                                                  const char *component_name) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS dsdb_get_extended_dn_uint32(struct vrx_dn *dn, uint32_t *val,
                                                  const char *component_name) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS dsdb_get_extended_dn_sid(struct vrx_dn *dn, struct dom_sid *sid,
                                               const char *component_name) KORVI_NOEXCEPT;
/* 0 when absent or unreadable. */
KORVI_EXPORT uint32_t dsdb_dn_rmd_flags(struct vrx_dn *dn) KORVI_NOEXCEPT;
/* Read from the value's text without parsing the DN. */
KORVI_EXPORT uint32_t dsdb_dn_val_rmd_flags(const struct vrx_val *val) KORVI_NOEXCEPT;
KORVI_EXPORT bool dsdb_dn_is_deleted_val(const struct vrx_val *val) KORVI_NOEXCEPT;
KORVI_EXPORT bool dsdb_dn_is_upgraded_link_val(const struct vrx_val *val) KORVI_NOEXCEPT;
/* Out parameters are written only on success; 32 when nothing matches. */
KORVI_EXPORT int dsdb_find_dn_by_guid(struct vrx_context *vrx, void *mem_ctx, const struct GUID *guid,
                                      uint32_t dsdb_flags, struct vrx_dn **dn) KORVI_NOEXCEPT;
KORVI_EXPORT int dsdb_find_dn_by_sid(struct vrx_context *vrx, void *mem_ctx, const struct dom_sid *sid,
                                     struct vrx_dn **dn) KORVI_NOEXCEPT;
KORVI_EXPORT int dsdb_find_guid_attr_by_dn(struct vrx_context *vrx, struct vrx_dn *dn, const char *attribute,
                                           struct GUID *guid) KORVI_NOEXCEPT;
KORVI_EXPORT int dsdb_find_guid_by_dn(struct vrx_context *vrx, struct vrx_dn *dn, struct GUID *guid) KORVI_NOEXCEPT;
/* Clears *sid first. */
KORVI_EXPORT int dsdb_find_sid_by_dn(struct vrx_context *vrx, struct vrx_dn *dn, struct dom_sid *sid) KORVI_NOEXCEPT;
KORVI_EXPORT int dsdb_msg_add_guid(struct vrx_message *msg, struct GUID *guid, const char *attr_name) KORVI_NOEXCEPT;
/* "%08x-%04x%04x-%02x%02x%02x%02x-%02x%02x%02x%02x" under mem_ctx. */
KORVI_EXPORT char *NS_GUID_string(void *mem_ctx, const struct GUID *guid) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS NS_GUID_from_string(const char *s, struct GUID *guid) KORVI_NOEXCEPT;

KORVI_END_DECLS

#endif
