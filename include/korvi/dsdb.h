/* Directory schema and SAM helpers: the values that carry a DN with a binary
 * or string payload, and the OID prefix map that turns schema OIDs into the
 * 32-bit ATTIDs of the replication wire and back. */
#ifndef KORVI_DSDB_H
#define KORVI_DSDB_H

#include <stdbool.h>
#include <stdint.h>
#include <time.h>
#include <korvi/data_blob.h>
#include <korvi/export.h>
#include <korvi/ndr.h>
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

/* ---- OID prefix map ---- */

enum dsdb_attid_type {
	DSDB_ATTID_KIND_PREFIX_MAPPED = 1,
	DSDB_ATTID_KIND_INTID = 2,
	DSDB_ATTID_KIND_RESERVED = 3,
	DSDB_ATTID_KIND_INTERNAL = 4
};

/* prefix_bytes: the BER encoding of an OID without its last arc. */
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
/* Adds the OID's prefix to pfm when it is missing. */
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
	WERROR (*drsuapi_to_vrx)
	(const struct dsdb_syntax_ctx *ctx, const struct dsdb_attribute *attr,
	 const struct drsuapi_DsReplicaAttribute *in, void *mem_ctx, struct vrx_message_element *out);
	WERROR (*vrx_to_drsuapi)
	(const struct dsdb_syntax_ctx *ctx, const struct dsdb_attribute *attr, const struct vrx_message_element *in,
	 void *mem_ctx, struct drsuapi_DsReplicaAttribute *out);
	WERROR (*validate_vrx)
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

KORVI_END_DECLS

#endif
