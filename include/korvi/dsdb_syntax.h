/* Attribute syntaxes of the directory schema: the fixed syntax table, the
 * ATTIDs under which attributes travel in replication, and the converters
 * that turn one attribute's values between the replication form (byte blobs
 * of a drsuapi_DsReplicaAttribute) and the stored form (a vrx element).
 *
 * Every converter hangs what it makes on the caller's mem_ctx; a failed
 * conversion frees what it made and leaves its output empty. None of them
 * keeps a pointer to its input. Validators allocate only scratch
 * memory, which they free.
 *
 * Threads: an object and everything made under it belong to one thread at a
 * time (README.md, "Threads"). */
#ifndef KORVI_DSDB_SYNTAX_H
#define KORVI_DSDB_SYNTAX_H

#include <stdbool.h>
#include <stdint.h>
#include <korvi/dsdb.h>
#include <korvi/export.h>
#include <korvi/gen/ndr_drsuapi.h>
#include <korvi/vrx.h>
#include <korvi/werror.h>

KORVI_BEGIN_DECLS

/* The conversion context: a plain record the caller fills (usually on the
 * stack); it owns nothing. With pfm_remote set, incoming ATTIDs are the
 * replication partner's. With for_schema_nc false, outgoing ATTIDs are an
 * attribute's msDS-IntId where it has one. */
struct dsdb_syntax_ctx {
	struct vrx_context *vrx;
	const struct dsdb_schema *schema;
	bool for_schema_nc;
	const struct dsdb_schema_prefixmap *pfm_remote;
};

/* ---- the syntax table ---- */

/* The lookups return a static row (never to be freed) or NULL; they never
 * allocate. The first matching row wins. */
KORVI_EXPORT const struct dsdb_syntax *find_syntax_map_by_ad_oid(const char *ad_oid) KORVI_NOEXCEPT;
KORVI_EXPORT const struct dsdb_syntax *find_syntax_map_by_ad_syntax(int oMSyntax) KORVI_NOEXCEPT;
KORVI_EXPORT const struct dsdb_syntax *find_syntax_map_by_standard_oid(const char *standard_oid) KORVI_NOEXCEPT;
/* The static row of a schema attribute ("userParameters" always gets
 * String(Octet)); NULL when no row fits. Never allocates. */
KORVI_EXPORT const struct dsdb_syntax *dsdb_syntax_for_attribute(const struct dsdb_attribute *attr) KORVI_NOEXCEPT;

/* ---- conversion context and ATTIDs ---- */

/* Sets vrx and schema, for_schema_nc true and pfm_remote NULL. Never fails. */
KORVI_EXPORT void dsdb_syntax_ctx_init(struct dsdb_syntax_ctx *ctx, struct vrx_context *vrx,
                                       const struct dsdb_schema *schema) KORVI_NOEXCEPT;
/* The msDS-IntId when for_schema_nc is false and it is set, else the
 * attributeID ATTID. Never fails. */
KORVI_EXPORT uint32_t dsdb_attribute_get_attid(const struct dsdb_attribute *attr, bool for_schema_nc) KORVI_NOEXCEPT;
/* The local ATTID of a partner's one; may add a prefix to the local schema's
 * map. False (logged, *local_attid unset) when either map cannot convert
 * it; scratch memory goes under mem_ctx. */
KORVI_EXPORT bool dsdb_syntax_attid_from_remote_attid(const struct dsdb_syntax_ctx *ctx, void *mem_ctx,
                                                      uint32_t remote_attid, uint32_t *local_attid) KORVI_NOEXCEPT;
/* One replicated attribute into a stored element under mem_ctx, through its
 * attribute's syntax. WERR_DS_ATT_NOT_DEF_IN_SCHEMA for an ATTID that maps
 * to no local attribute, WERR_INVALID_PARAMETER for a reserved or internal
 * ATTID; local_attid (may be NULL) is written only once the attribute is
 * found. */
KORVI_EXPORT WERROR dsdb_attribute_drsuapi_to_vrx(struct vrx_context *vrx, const struct dsdb_schema *schema,
                                                  const struct dsdb_schema_prefixmap *pfm_remote,
                                                  const struct drsuapi_DsReplicaAttribute *in, void *mem_ctx,
                                                  struct vrx_message_element *out,
                                                  uint32_t *local_attid) KORVI_NOEXCEPT;
/* One stored element into a replicated attribute under mem_ctx, with the
 * attributeID ATTIDs; WERR_DS_ATT_NOT_DEF_IN_SCHEMA for an element named
 * after no schema attribute. */
KORVI_EXPORT WERROR dsdb_attribute_vrx_to_drsuapi(struct vrx_context *vrx, const struct dsdb_schema *schema,
                                                  const struct vrx_message_element *in, void *mem_ctx,
                                                  struct drsuapi_DsReplicaAttribute *out) KORVI_NOEXCEPT;

/* ---- converter families ----
 * Each family has the three table functions. To the stored form: element
 * name, values array and value bytes under mem_ctx; WERR_GEN_FAILURE for a
 * missing or malformed blob, WERR_NOT_ENOUGH_MEMORY when memory runs out.
 * To the replication form: value and DATA_BLOB arrays under mem_ctx, bytes
 * under the DATA_BLOB array; WERR_DS_ATT_NOT_DEF_IN_SCHEMA for an attribute
 * without a valid ATTID. Validators: WERR_OK or the first value's failure,
 * as a rule WERR_DS_INVALID_ATTRIBUTE_SYNTAX; they never change the element. */
/* "TRUE"/"FALSE" against a 4-byte number. */
KORVI_EXPORT WERROR dsdb_syntax_bool_drsuapi_to_vrx(const struct dsdb_syntax_ctx *ctx,
                                                    const struct dsdb_attribute *attr,
                                                    const struct drsuapi_DsReplicaAttribute *in, void *mem_ctx,
                                                    struct vrx_message_element *out) KORVI_NOEXCEPT;
KORVI_EXPORT WERROR dsdb_syntax_bool_vrx_to_drsuapi(const struct dsdb_syntax_ctx *ctx,
                                                    const struct dsdb_attribute *attr,
                                                    const struct vrx_message_element *in, void *mem_ctx,
                                                    struct drsuapi_DsReplicaAttribute *out) KORVI_NOEXCEPT;
KORVI_EXPORT WERROR dsdb_syntax_bool_validate_vrx(const struct dsdb_syntax_ctx *ctx, const struct dsdb_attribute *attr,
                                                  const struct vrx_message_element *in) KORVI_NOEXCEPT;
/* Decimal text against 4 (int32) or 8 (int64) little-endian bytes. */
KORVI_EXPORT WERROR dsdb_syntax_int32_drsuapi_to_vrx(const struct dsdb_syntax_ctx *ctx,
                                                     const struct dsdb_attribute *attr,
                                                     const struct drsuapi_DsReplicaAttribute *in, void *mem_ctx,
                                                     struct vrx_message_element *out) KORVI_NOEXCEPT;
KORVI_EXPORT WERROR dsdb_syntax_int32_vrx_to_drsuapi(const struct dsdb_syntax_ctx *ctx,
                                                     const struct dsdb_attribute *attr,
                                                     const struct vrx_message_element *in, void *mem_ctx,
                                                     struct drsuapi_DsReplicaAttribute *out) KORVI_NOEXCEPT;
KORVI_EXPORT WERROR dsdb_syntax_int32_validate_vrx(const struct dsdb_syntax_ctx *ctx, const struct dsdb_attribute *attr,
                                                   const struct vrx_message_element *in) KORVI_NOEXCEPT;
KORVI_EXPORT WERROR dsdb_syntax_int64_drsuapi_to_vrx(const struct dsdb_syntax_ctx *ctx,
                                                     const struct dsdb_attribute *attr,
                                                     const struct drsuapi_DsReplicaAttribute *in, void *mem_ctx,
                                                     struct vrx_message_element *out) KORVI_NOEXCEPT;
KORVI_EXPORT WERROR dsdb_syntax_int64_vrx_to_drsuapi(const struct dsdb_syntax_ctx *ctx,
                                                     const struct dsdb_attribute *attr,
                                                     const struct vrx_message_element *in, void *mem_ctx,
                                                     struct drsuapi_DsReplicaAttribute *out) KORVI_NOEXCEPT;
KORVI_EXPORT WERROR dsdb_syntax_int64_validate_vrx(const struct dsdb_syntax_ctx *ctx, const struct dsdb_attribute *attr,
                                                   const struct vrx_message_element *in) KORVI_NOEXCEPT;
/* Time text against 8 bytes of whole seconds since 1601 (0: no time). */
KORVI_EXPORT WERROR dsdb_syntax_utc_time_drsuapi_to_vrx(const struct dsdb_syntax_ctx *ctx,
                                                        const struct dsdb_attribute *attr,
                                                        const struct drsuapi_DsReplicaAttribute *in, void *mem_ctx,
                                                        struct vrx_message_element *out) KORVI_NOEXCEPT;
KORVI_EXPORT WERROR dsdb_syntax_utc_time_vrx_to_drsuapi(const struct dsdb_syntax_ctx *ctx,
                                                        const struct dsdb_attribute *attr,
                                                        const struct vrx_message_element *in, void *mem_ctx,
                                                        struct drsuapi_DsReplicaAttribute *out) KORVI_NOEXCEPT;
KORVI_EXPORT WERROR dsdb_syntax_utc_time_validate_vrx(const struct dsdb_syntax_ctx *ctx,
                                                      const struct dsdb_attribute *attr,
                                                      const struct vrx_message_element *in) KORVI_NOEXCEPT;
KORVI_EXPORT WERROR dsdb_syntax_gentime_drsuapi_to_vrx(const struct dsdb_syntax_ctx *ctx,
                                                       const struct dsdb_attribute *attr,
                                                       const struct drsuapi_DsReplicaAttribute *in, void *mem_ctx,
                                                       struct vrx_message_element *out) KORVI_NOEXCEPT;
KORVI_EXPORT WERROR dsdb_syntax_gentime_vrx_to_drsuapi(const struct dsdb_syntax_ctx *ctx,
                                                       const struct dsdb_attribute *attr,
                                                       const struct vrx_message_element *in, void *mem_ctx,
                                                       struct drsuapi_DsReplicaAttribute *out) KORVI_NOEXCEPT;
KORVI_EXPORT WERROR dsdb_syntax_gentime_validate_vrx(const struct dsdb_syntax_ctx *ctx,
                                                     const struct dsdb_attribute *attr,
                                                     const struct vrx_message_element *in) KORVI_NOEXCEPT;
/* The bytes themselves. */
KORVI_EXPORT WERROR dsdb_syntax_blob_drsuapi_to_vrx(const struct dsdb_syntax_ctx *ctx,
                                                    const struct dsdb_attribute *attr,
                                                    const struct drsuapi_DsReplicaAttribute *in, void *mem_ctx,
                                                    struct vrx_message_element *out) KORVI_NOEXCEPT;
KORVI_EXPORT WERROR dsdb_syntax_blob_vrx_to_drsuapi(const struct dsdb_syntax_ctx *ctx,
                                                    const struct dsdb_attribute *attr,
                                                    const struct vrx_message_element *in, void *mem_ctx,
                                                    struct drsuapi_DsReplicaAttribute *out) KORVI_NOEXCEPT;
KORVI_EXPORT WERROR dsdb_syntax_blob_validate_vrx(const struct dsdb_syntax_ctx *ctx, const struct dsdb_attribute *attr,
                                                  const struct vrx_message_element *in) KORVI_NOEXCEPT;
/* "unix" charset text against UTF-16LE. */
KORVI_EXPORT WERROR dsdb_syntax_unicode_drsuapi_to_vrx(const struct dsdb_syntax_ctx *ctx,
                                                       const struct dsdb_attribute *attr,
                                                       const struct drsuapi_DsReplicaAttribute *in, void *mem_ctx,
                                                       struct vrx_message_element *out) KORVI_NOEXCEPT;
KORVI_EXPORT WERROR dsdb_syntax_unicode_vrx_to_drsuapi(const struct dsdb_syntax_ctx *ctx,
                                                       const struct dsdb_attribute *attr,
                                                       const struct vrx_message_element *in, void *mem_ctx,
                                                       struct drsuapi_DsReplicaAttribute *out) KORVI_NOEXCEPT;
KORVI_EXPORT WERROR dsdb_syntax_unicode_validate_vrx(const struct dsdb_syntax_ctx *ctx,
                                                     const struct dsdb_attribute *attr,
                                                     const struct vrx_message_element *in) KORVI_NOEXCEPT;
/* As unicode behind a 4-byte total length. */
KORVI_EXPORT WERROR dsdb_syntax_presentation_address_drsuapi_to_vrx(const struct dsdb_syntax_ctx *ctx,
                                                                    const struct dsdb_attribute *attr,
                                                                    const struct drsuapi_DsReplicaAttribute *in,
                                                                    void *mem_ctx,
                                                                    struct vrx_message_element *out) KORVI_NOEXCEPT;
KORVI_EXPORT WERROR dsdb_syntax_presentation_address_vrx_to_drsuapi(
        const struct dsdb_syntax_ctx *ctx, const struct dsdb_attribute *attr, const struct vrx_message_element *in,
        void *mem_ctx, struct drsuapi_DsReplicaAttribute *out) KORVI_NOEXCEPT;
KORVI_EXPORT WERROR dsdb_syntax_presentation_address_validate_vrx(const struct dsdb_syntax_ctx *ctx,
                                                                  const struct dsdb_attribute *attr,
                                                                  const struct vrx_message_element *in) KORVI_NOEXCEPT;
/* Stores "<row name>: not implemented"; the other two always fail with
 * WERR_GEN_FAILURE. */
KORVI_EXPORT WERROR dsdb_syntax_not_implemented_drsuapi_to_vrx(const struct dsdb_syntax_ctx *ctx,
                                                               const struct dsdb_attribute *attr,
                                                               const struct drsuapi_DsReplicaAttribute *in,
                                                               void *mem_ctx,
                                                               struct vrx_message_element *out) KORVI_NOEXCEPT;
KORVI_EXPORT WERROR dsdb_syntax_not_implemented_vrx_to_drsuapi(const struct dsdb_syntax_ctx *ctx,
                                                               const struct dsdb_attribute *attr,
                                                               const struct vrx_message_element *in, void *mem_ctx,
                                                               struct drsuapi_DsReplicaAttribute *out) KORVI_NOEXCEPT;
KORVI_EXPORT WERROR dsdb_syntax_not_implemented_validate_vrx(const struct dsdb_syntax_ctx *ctx,
                                                             const struct dsdb_attribute *attr,
                                                             const struct vrx_message_element *in) KORVI_NOEXCEPT;

/* Object identifiers: ATTIDs in replication; in the database the
 * lDAPDisplayNames of classes (objectClass, subClassOf, ...) or attributes
 * (mayContain, ...), dotted OIDs (governsID, attributeID, attributeSyntax),
 * or either for other attributes. Class lists travel in reverse order. With
 * the schema's lenient_oid_conversion, a name that cannot be resolved is
 * stored as its dotted OID. Incoming ATTIDs are read with ctx->pfm_remote,
 * or the schema's map without one; an ATTID neither the schema nor that map
 * knows fails with the prefix map's code. The dotted-OID attributes end the
 * process when there is no map at all (a caller's error). Validation: WERR_INVALID_PARAMETER for a dotted OID
 * that is not canonical, the conversion's code for an unknown name. */
KORVI_EXPORT WERROR dsdb_syntax_OID_drsuapi_to_vrx(const struct dsdb_syntax_ctx *ctx, const struct dsdb_attribute *attr,
                                                   const struct drsuapi_DsReplicaAttribute *in, void *mem_ctx,
                                                   struct vrx_message_element *out) KORVI_NOEXCEPT;
KORVI_EXPORT WERROR dsdb_syntax_OID_vrx_to_drsuapi(const struct dsdb_syntax_ctx *ctx, const struct dsdb_attribute *attr,
                                                   const struct vrx_message_element *in, void *mem_ctx,
                                                   struct drsuapi_DsReplicaAttribute *out) KORVI_NOEXCEPT;
KORVI_EXPORT WERROR dsdb_syntax_OID_validate_vrx(const struct dsdb_syntax_ctx *ctx, const struct dsdb_attribute *attr,
                                                 const struct vrx_message_element *in) KORVI_NOEXCEPT;

/* DN values: a drsuapi_DsReplicaObjectIdentifier3 in replication (the
 * ...3Binary record for DN+Binary, DN+String and OR-Name), the extended DN
 * text in the database ("<GUID=...>;<SID=...>;DN", inside the "B:"/"S:"
 * forms where there is a payload; OR-Name values are plain DNs). Marshalling
 * failures are NDR codes mapped through ntstatus_to_werror; a stored
 * DN+Binary or DN+String value that does not parse gives
 * WERR_INVALID_PARAMETER. The validators refuse values of another form,
 * extended components other than GUID and SID, and payloads outside the
 * attribute's range (bytes for DN+Binary, UTF-16 code units for DN+String). */
KORVI_EXPORT WERROR dsdb_syntax_dn_drsuapi_to_vrx(const struct dsdb_syntax_ctx *ctx, const struct dsdb_attribute *attr,
                                                  const struct drsuapi_DsReplicaAttribute *in, void *mem_ctx,
                                                  struct vrx_message_element *out) KORVI_NOEXCEPT;
KORVI_EXPORT WERROR dsdb_syntax_dn_vrx_to_drsuapi(const struct dsdb_syntax_ctx *ctx, const struct dsdb_attribute *attr,
                                                  const struct vrx_message_element *in, void *mem_ctx,
                                                  struct drsuapi_DsReplicaAttribute *out) KORVI_NOEXCEPT;
KORVI_EXPORT WERROR dsdb_syntax_dn_validate_vrx(const struct dsdb_syntax_ctx *ctx, const struct dsdb_attribute *attr,
                                                const struct vrx_message_element *in) KORVI_NOEXCEPT;
KORVI_EXPORT WERROR dsdb_syntax_dn_binary_drsuapi_to_vrx(const struct dsdb_syntax_ctx *ctx,
                                                         const struct dsdb_attribute *attr,
                                                         const struct drsuapi_DsReplicaAttribute *in, void *mem_ctx,
                                                         struct vrx_message_element *out) KORVI_NOEXCEPT;
KORVI_EXPORT WERROR dsdb_syntax_dn_binary_vrx_to_drsuapi(const struct dsdb_syntax_ctx *ctx,
                                                         const struct dsdb_attribute *attr,
                                                         const struct vrx_message_element *in, void *mem_ctx,
                                                         struct drsuapi_DsReplicaAttribute *out) KORVI_NOEXCEPT;
KORVI_EXPORT WERROR dsdb_syntax_dn_binary_validate_vrx(const struct dsdb_syntax_ctx *ctx,
                                                       const struct dsdb_attribute *attr,
                                                       const struct vrx_message_element *in) KORVI_NOEXCEPT;
KORVI_EXPORT WERROR dsdb_syntax_dn_string_drsuapi_to_vrx(const struct dsdb_syntax_ctx *ctx,
                                                         const struct dsdb_attribute *attr,
                                                         const struct drsuapi_DsReplicaAttribute *in, void *mem_ctx,
                                                         struct vrx_message_element *out) KORVI_NOEXCEPT;
KORVI_EXPORT WERROR dsdb_syntax_dn_string_vrx_to_drsuapi(const struct dsdb_syntax_ctx *ctx,
                                                         const struct dsdb_attribute *attr,
                                                         const struct vrx_message_element *in, void *mem_ctx,
                                                         struct drsuapi_DsReplicaAttribute *out) KORVI_NOEXCEPT;
KORVI_EXPORT WERROR dsdb_syntax_dn_string_validate_vrx(const struct dsdb_syntax_ctx *ctx,
                                                       const struct dsdb_attribute *attr,
                                                       const struct vrx_message_element *in) KORVI_NOEXCEPT;
/* One replicated DN value into its extended text under mem_ctx (syntax is
 * not used); WERR_GEN_FAILURE for a missing or empty blob. */
KORVI_EXPORT WERROR dsdb_syntax_dn_value_drsuapi_to_vrx(void *mem_ctx, struct vrx_context *vrx,
                                                        const struct dsdb_syntax *syntax, const DATA_BLOB *in,
                                                        DATA_BLOB *out) KORVI_NOEXCEPT;
/* Parses and checks one stored value of the attribute's DN syntax; on
 * success *out is a new record under mem_ctx. Scratch memory goes under
 * mem_ctx and is freed; *out is unset on failure. */
KORVI_EXPORT WERROR dsdb_syntax_dn_validate_one_val(const struct dsdb_syntax_ctx *ctx,
                                                    const struct dsdb_attribute *attr, const struct vrx_val *val,
                                                    void *mem_ctx, struct dsdb_dn **out) KORVI_NOEXCEPT;

/* One value of a byte-string or Unicode attribute against its range (bytes,
 * or UTF-16 code units); WERR_DS_ATT_NOT_DEF_IN_SCHEMA for an attribute
 * without a valid ATTID. Scratch memory only, freed before returning. */
KORVI_EXPORT WERROR dsdb_syntax_blob_validate_one_val(const struct dsdb_syntax_ctx *ctx,
                                                      const struct dsdb_attribute *attr,
                                                      const struct vrx_val *val) KORVI_NOEXCEPT;
KORVI_EXPORT WERROR dsdb_syntax_unicode_validate_one_val(const struct dsdb_syntax_ctx *ctx,
                                                         const struct dsdb_attribute *attr,
                                                         const struct vrx_val *val) KORVI_NOEXCEPT;

/* ---- linked-attribute values ---- */

/* The replication blob of one linked value, through the attribute's
 * syntax; *blob is under mem_ctx. WERR_DS_DRA_INTERNAL_ERROR when the
 * converter does not make exactly one value, else the converter's code. */
KORVI_EXPORT WERROR dsdb_dn_la_to_blob(struct vrx_context *vrx, const struct dsdb_attribute *attr,
                                       const struct dsdb_schema *schema, void *mem_ctx, struct dsdb_dn *value,
                                       DATA_BLOB **blob) KORVI_NOEXCEPT;
/* The stored form of one replicated linked value as a new record under
 * mem_ctx; WERR_INTERNAL_ERROR when the converted value is not one DN of
 * the attribute's syntax, else the converter's code. *out is unset on
 * failure. */
KORVI_EXPORT WERROR dsdb_dn_la_from_blob(struct vrx_context *vrx, const struct dsdb_attribute *attr,
                                         const struct dsdb_schema *schema, void *mem_ctx, DATA_BLOB *blob,
                                         struct dsdb_dn **out) KORVI_NOEXCEPT;

KORVI_END_DECLS

#endif
