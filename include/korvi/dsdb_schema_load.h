/* Loading the directory schema from its records: attributeSchema and
 * classSchema messages into schema records, the stored OID prefix map of the
 * schema head and the schemaInfo value.
 *
 * Threads: an object and everything made under it belong to one thread at a
 * time (README.md, "Threads"). */
#ifndef KORVI_DSDB_SCHEMA_LOAD_H
#define KORVI_DSDB_SCHEMA_LOAD_H

#include <korvi/dsdb.h>

KORVI_BEGIN_DECLS

struct drsuapi_DsReplicaOIDMapping_Ctr;

/* The decoded schemaInfo value. */
struct dsdb_schema_info {
	uint32_t revision;
	struct GUID invocation_id;
};

/* ---- definitions ---- */

/* Fills attr (allocations under it) from an attributeSchema message;
 * WERR_INVALID_PARAMETER for a missing required value or a bad boolean or
 * range, WERR_NOT_ENOUGH_MEMORY; may add the attributeID's prefix to the
 * schema's in-memory map, and never touches the stored one. */
KORVI_EXPORT WERROR dsdb_attribute_from_vrx(const struct dsdb_schema *schema, const struct vrx_message *msg,
                                            struct dsdb_attribute *attr) KORVI_NOEXCEPT;
/* A new attribute record owned by the schema, inserted at the head of its
 * list; WERR_DS_ATT_SCHEMA_REQ_SYNTAX when no syntax fits. A record that
 * fails is never inserted. With allow_dups an older record of the same ATTID
 * goes to replaced_attributes. */
KORVI_EXPORT WERROR dsdb_set_attribute_from_vrx_dups(struct vrx_context *vrx, struct dsdb_schema *schema,
                                                     struct vrx_message *msg, bool allow_dups) KORVI_NOEXCEPT;
KORVI_EXPORT WERROR dsdb_set_attribute_from_vrx(struct vrx_context *vrx, struct dsdb_schema *schema,
                                                struct vrx_message *msg) KORVI_NOEXCEPT;
/* As the attribute loaders, for a classSchema message. */
KORVI_EXPORT WERROR dsdb_set_class_from_vrx_dups(struct dsdb_schema *schema, struct vrx_message *msg,
                                                 bool allow_dups) KORVI_NOEXCEPT;
KORVI_EXPORT WERROR dsdb_set_class_from_vrx(struct dsdb_schema *schema, struct vrx_message *msg) KORVI_NOEXCEPT;
/* Loads msg by its objectClass; WERR_OK without a change for a message that
 * is neither an attribute nor a class definition. */
KORVI_EXPORT WERROR dsdb_schema_set_el_from_vrx_msg_dups(struct vrx_context *vrx, struct dsdb_schema *schema,
                                                         struct vrx_message *msg, bool allow_dups) KORVI_NOEXCEPT;
KORVI_EXPORT WERROR dsdb_schema_set_el_from_vrx_msg(struct vrx_context *vrx, struct dsdb_schema *schema,
                                                    struct vrx_message *msg) KORVI_NOEXCEPT;
/* 0, or 19 with *error_string under mem_ctx at the first definition that
 * fails (those before it stay loaded). */
KORVI_EXPORT int dsdb_load_vrx_results_into_schema(void *mem_ctx, struct vrx_context *vrx, struct dsdb_schema *schema,
                                                   struct vrx_result *attrs_class_res,
                                                   char **error_string) KORVI_NOEXCEPT;
/* A new schema under mem_ctx without sorted arrays; 0, else 1 or 19 with
 * *error_string under mem_ctx and nothing else left behind. */
KORVI_EXPORT int dsdb_schema_from_vrx_results(void *mem_ctx, struct vrx_context *vrx, struct vrx_result *schema_res,
                                              struct vrx_result *attrs_class_res, struct dsdb_schema **schema,
                                              char **error_string) KORVI_NOEXCEPT;

/* ---- the prefix map in the directory ---- */

/* Replace the schema's map and schemaInfo text; nothing changes on failure. */
KORVI_EXPORT WERROR dsdb_load_prefixmap_from_drsuapi(struct dsdb_schema *schema,
                                                     const struct drsuapi_DsReplicaOIDMapping_Ctr *ctr) KORVI_NOEXCEPT;
KORVI_EXPORT WERROR dsdb_load_oid_mappings_vrx(struct dsdb_schema *schema, const struct vrx_val *prefixMap,
                                               const struct vrx_val *schemaInfo) KORVI_NOEXCEPT;
/* New values under mem_ctx; out parameters are left unset on failure. */
KORVI_EXPORT WERROR dsdb_get_oid_mappings_drsuapi(const struct dsdb_schema *schema, bool include_schema_info,
                                                  void *mem_ctx,
                                                  struct drsuapi_DsReplicaOIDMapping_Ctr **_ctr) KORVI_NOEXCEPT;
KORVI_EXPORT WERROR dsdb_get_drsuapi_prefixmap_as_blob(const struct drsuapi_DsReplicaOIDMapping_Ctr *ctr, void *mem_ctx,
                                                       struct vrx_val *prefixMap) KORVI_NOEXCEPT;
KORVI_EXPORT WERROR dsdb_get_oid_mappings_vrx(const struct dsdb_schema *schema, void *mem_ctx,
                                              struct vrx_val *prefixMap, struct vrx_val *schemaInfo) KORVI_NOEXCEPT;
/* The stored map of the database's schema head, under mem_ctx;
 * WERR_GEN_FAILURE when there is none. */
KORVI_EXPORT WERROR dsdb_read_prefixes_from_vrx(struct vrx_context *vrx, void *mem_ctx,
                                                struct dsdb_schema_prefixmap **_pfm) KORVI_NOEXCEPT;
/* Replaces the stored map with the schema's (a system operation). */
KORVI_EXPORT WERROR dsdb_write_prefixes_from_schema_to_vrx(void *mem_ctx, struct vrx_context *vrx,
                                                           const struct dsdb_schema *schema) KORVI_NOEXCEPT;
/* Makes sure the stored map and the schema's hold the OID's prefix; writes
 * nothing when the stored map has it already. */
KORVI_EXPORT WERROR dsdb_create_prefix_mapping(struct vrx_context *vrx, struct dsdb_schema *schema,
                                               const char *full_oid) KORVI_NOEXCEPT;

/* ---- schemaInfo ---- */

/* New records and values under mem_ctx; out parameters are left unset on
 * failure. */
KORVI_EXPORT WERROR dsdb_schema_info_new(void *mem_ctx, struct dsdb_schema_info **_schema_info) KORVI_NOEXCEPT;
/* 0xFF and 20 zero bytes. */
KORVI_EXPORT WERROR dsdb_schema_info_blob_new(void *mem_ctx, DATA_BLOB *_schema_info_blob) KORVI_NOEXCEPT;
/* WERR_INVALID_PARAMETER for a value that is not 21 bytes from 0xFF. */
KORVI_EXPORT WERROR dsdb_schema_info_from_blob(const DATA_BLOB *blob, void *mem_ctx,
                                               struct dsdb_schema_info **_schema_info) KORVI_NOEXCEPT;
KORVI_EXPORT WERROR dsdb_blob_from_schema_info(const struct dsdb_schema_info *schema_info, void *mem_ctx,
                                               DATA_BLOB *blob) KORVI_NOEXCEPT;
/* WERR_OK when the map's schemaInfo entry equals the schema's (without
 * case), WERR_DS_DRA_SCHEMA_MISMATCH when not, WERR_INVALID_PARAMETER for a
 * map without a valid entry. */
KORVI_EXPORT WERROR dsdb_schema_info_cmp(const struct dsdb_schema *schema,
                                         const struct drsuapi_DsReplicaOIDMapping_Ctr *ctr) KORVI_NOEXCEPT;

/* ---- attaching a schema to a database ---- */

struct vrx_module;
struct kloop_context;

/* The schema to use from now on, or NULL when the refresh failed. */
typedef struct dsdb_schema *(*dsdb_schema_refresh_fn)(struct vrx_module *module, struct kloop_context *ev,
                                                      struct dsdb_schema *schema, bool is_global_schema);

/* The database's handler override: the attribute's handler entry (owned by
 * the schema), or NULL. private_data must be a struct dsdb_schema (anything
 * else ends the process). */
KORVI_EXPORT const struct vrx_schema_attribute *
dsdb_attribute_handler_override(struct vrx_context *vrx, void *private_data, const char *name) KORVI_NOEXCEPT;
/* Installs the override; with write_attributes also stores "@ATTRIBUTES"
 * and "@INDEXLIST" (nothing when they are unchanged). A store that refuses
 * the records (50, 34) still gives 0; 1 (also for exhausted memory) and
 * other codes are returned. */
KORVI_EXPORT int dsdb_schema_write_special_records(struct vrx_context *vrx, struct dsdb_schema *schema,
                                                   bool write_attributes) KORVI_NOEXCEPT;
KORVI_EXPORT int dsdb_set_schema_refresh_function(struct vrx_context *vrx, dsdb_schema_refresh_fn refresh_fn,
                                                  struct vrx_module *module) KORVI_NOEXCEPT;
/* The database takes the schema over (it moves under vrx) after its sorted
 * arrays are built; a previous own schema is released. */
KORVI_EXPORT int dsdb_set_schema(struct vrx_context *vrx, struct dsdb_schema *schema) KORVI_NOEXCEPT;
/* The database holds a reference only; the schema must have its sorted
 * arrays. */
KORVI_EXPORT int dsdb_reference_schema(struct vrx_context *vrx, struct dsdb_schema *schema,
                                       bool write_attributes) KORVI_NOEXCEPT;
KORVI_EXPORT int dsdb_set_global_schema(struct vrx_context *vrx) KORVI_NOEXCEPT;
KORVI_EXPORT bool dsdb_uses_global_schema(struct vrx_context *vrx) KORVI_NOEXCEPT;
/* The schema to use (after the refresh callback, if any), or NULL. With
 * reference_ctx the result carries a reference under it. A refresh callback
 * registered by another database's module ends the process. */
KORVI_EXPORT struct dsdb_schema *dsdb_get_schema(struct vrx_context *vrx, void *reference_ctx) KORVI_NOEXCEPT;
/* Moves the schema from the database to the process-wide context as the
 * global schema (the previous one is released); NULL does nothing. */
KORVI_EXPORT int dsdb_make_schema_global(struct vrx_context *vrx, struct dsdb_schema *schema) KORVI_NOEXCEPT;
/* Every class's defaultObjectCategory as extended DN text with the GUID of
 * the class it names; 34 or 19 at the first class that fails (those before
 * it keep their new text). */
KORVI_EXPORT int dsdb_schema_fill_extended_dn(struct vrx_context *vrx, struct dsdb_schema *schema) KORVI_NOEXCEPT;
/* Loads a schema from LDIF (one record carrying "prefixMap" and optionally
 * "schemaInfo", then the definitions) and attaches it; the database's
 * schema is unchanged on failure before the attach. */
KORVI_EXPORT WERROR dsdb_set_schema_from_ldif(struct vrx_context *vrx, const char *pf, const char *df) KORVI_NOEXCEPT;

KORVI_END_DECLS

#endif
