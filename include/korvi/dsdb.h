/* Directory schema and SAM helpers: the values that carry a DN with a binary
 * or string payload, and the OID prefix map that turns schema OIDs into the
 * 32-bit ATTIDs of the replication wire and back. */
#ifndef KORVI_DSDB_H
#define KORVI_DSDB_H

#include <stdbool.h>
#include <stdint.h>
#include <korvi/data_blob.h>
#include <korvi/export.h>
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

KORVI_END_DECLS

#endif
