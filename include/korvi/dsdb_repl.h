/* Replicated objects: the protection of secret attribute values, the working
 * schema built from replicated schema objects, turning a replicated batch
 * into directory messages with their meta data, and applying it to the
 * directory database.
 *
 * Threads: an object and everything made under it belong to one thread at a
 * time (README.md, "Threads"). */
#ifndef KORVI_DSDB_REPL_H
#define KORVI_DSDB_REPL_H

#include <stdbool.h>
#include <stdint.h>
#include <korvi/data_blob.h>
#include <korvi/dsdb.h>
#include <korvi/export.h>
#include <korvi/gen/ndr_drsblobs.h>
#include <korvi/gen/ndr_drsuapi.h>
#include <korvi/vrx.h>
#include <korvi/werror.h>

KORVI_BEGIN_DECLS

/* Replication flags. */
#define DSDB_REPL_PARTIAL_REPLICA    0x2
#define DSDB_REPL_CREATE_CROSSREF_NC 0x4
#define DSDB_REPL_REFUSE_SECRETS     0x8

/* The directory database's private extended operation that applies a
 * converted batch (its data is a struct dsdb_extended_replicated_objects). */
#define DSDB_EXTENDED_REPLICATED_OBJECTS_OID VRX_PRIVATE_OID_ARC ".4.7"

/* ---- secret attribute values ---- */

/* Every buffer these functions make that holds a decrypted secret is wiped
 * when it is freed. */

/* Decrypts the single value of a secret attribute in place; the new value
 * lives under mem_ctx and the encrypted bytes are wiped and freed. Other
 * attributes are left untouched (WERR_OK). WERR_TOO_MANY_SECRETS with
 * DSDB_REPL_REFUSE_SECRETS; WERR_DS_DRA_INVALID_PARAMETER for more than one
 * value or a missing blob; otherwise the value's error, the attribute
 * unchanged. Never logs. */
KORVI_EXPORT WERROR drsuapi_decrypt_attribute(void *mem_ctx, const DATA_BLOB *gensec_skey, uint32_t rid,
                                              uint32_t dsdb_repl_flags,
                                              struct drsuapi_DsReplicaAttribute *attr) KORVI_NOEXCEPT;
/* The plaintext goes to *out under mem_ctx (caller owns it; it is wiped when
 * freed). The input's bytes from offset 16 on are decrypted in place; on a
 * CRC mismatch (WERR_SEC_E_DECRYPT_FAILURE) they are wiped and nothing is
 * allocated. WERR_DS_DRA_INVALID_PARAMETER for input under 20 bytes, RID 0
 * with the RID layer or RID-layer data that is not whole 16-byte blocks;
 * WERR_NOT_ENOUGH_MEMORY. */
KORVI_EXPORT WERROR drsuapi_decrypt_attribute_value(void *mem_ctx, const DATA_BLOB *gensec_skey, bool rid_crypt,
                                                    uint32_t rid, DATA_BLOB *in, DATA_BLOB *out) KORVI_NOEXCEPT;
/* Encrypts the single value of a secret attribute in place (new value under
 * mem_ctx; the plaintext bytes are wiped and freed); other attributes are
 * left untouched. Errors as for decryption, never WERR_TOO_MANY_SECRETS. */
KORVI_EXPORT WERROR drsuapi_encrypt_attribute(void *mem_ctx, const DATA_BLOB *gensec_skey, uint32_t rid,
                                              struct drsuapi_DsReplicaAttribute *attr) KORVI_NOEXCEPT;
/* A fresh salt each call; *out under mem_ctx (caller owns). Never changes
 * the input. WERR_DS_DRA_INVALID_PARAMETER or WERR_NOT_ENOUGH_MEMORY. */
KORVI_EXPORT WERROR drsuapi_encrypt_attribute_value(void *mem_ctx, const DATA_BLOB *gensec_skey, bool rid_crypt,
                                                    uint32_t rid, const DATA_BLOB *in, DATA_BLOB *out) KORVI_NOEXCEPT;

/* ---- converted replicated objects ---- */

struct dsdb_extended_replicated_object {
	struct vrx_message *msg;
	DATA_BLOB guid_value;
	DATA_BLOB parent_guid_value;
	const char *when_changed;
	struct replPropertyMetaDataBlob *meta_data;
	/* For the module that applies the objects; never set here. */
	void *consumer_private;
};

struct dsdb_extended_replicated_objects {
	uint32_t version;
	uint32_t repl_flags;
	struct vrx_dn *partition_dn;
	const struct repsFromTo1 *source_dsa;
	const struct drsuapi_DsReplicaCursor2CtrEx *uptodateness_vector;
	uint32_t num_objects;
	struct dsdb_extended_replicated_object *objects;
	uint32_t linked_attributes_count;
	const struct drsuapi_DsReplicaLinkedAttribute *linked_attributes;
};

/* True when the list (ending at DRSUAPI_ATTID_INVALID) holds attid; false
 * for no list. Never allocates. */
KORVI_EXPORT bool dsdb_attid_list_contains(const uint32_t *attid_list, uint32_t attid) KORVI_NOEXCEPT;
/* Converts one replicated object into *out: the message and meta data under
 * mem_ctx (caller owns). Secret values are decrypted in the object itself.
 * On failure *out is unset and partial results stay on mem_ctx; a secret
 * that arrives despite DSDB_REPL_REFUSE_SECRETS fails the object with
 * WERR_TOO_MANY_SECRETS and is never stored. */
KORVI_EXPORT WERROR dsdb_convert_object_ex(struct vrx_context *vrx, const struct dsdb_schema *schema,
                                           struct vrx_dn *partition_dn, const struct dsdb_schema_prefixmap *pfm_remote,
                                           const struct drsuapi_DsReplicaObjectListItemEx *in,
                                           const DATA_BLOB *gensec_skey, const uint32_t *ignore_attids,
                                           uint32_t dsdb_repl_flags, void *mem_ctx,
                                           struct dsdb_extended_replicated_object *out) KORVI_NOEXCEPT;
/* A new batch under mem_ctx in *objects (caller owns; it holds a reference
 * to schema and borrows source_dsa, uptodateness_vector and
 * linked_attributes). Objects heading another naming context are skipped.
 * On failure nothing is left behind and *objects is unset. */
KORVI_EXPORT WERROR dsdb_replicated_objects_convert(
        struct vrx_context *vrx, const struct dsdb_schema *schema, const char *partition_dn_str,
        const struct drsuapi_DsReplicaOIDMapping_Ctr *mapping_ctr, uint32_t object_count,
        const struct drsuapi_DsReplicaObjectListItemEx *first_object, uint32_t linked_attributes_count,
        const struct drsuapi_DsReplicaLinkedAttribute *linked_attributes, const struct repsFromTo1 *source_dsa,
        const struct drsuapi_DsReplicaCursor2CtrEx *uptodateness_vector, const DATA_BLOB *gensec_skey,
        uint32_t dsdb_repl_flags, void *mem_ctx, struct dsdb_extended_replicated_objects **objects) KORVI_NOEXCEPT;
/* A new message under mem_ctx in *msg (caller owns), decoded with the
 * schema's own prefix map; WERR_GEN_FAILURE for an object without DN,
 * otherwise the first attribute's conversion error, *msg unset. */
KORVI_EXPORT WERROR dsdb_origin_object_to_message(struct vrx_context *vrx, const struct dsdb_schema *schema,
                                                  const struct drsuapi_DsReplicaObjectListItem *in, void *mem_ctx,
                                                  struct vrx_message **msg) KORVI_NOEXCEPT;

/* ---- working schema from replicated schema objects ---- */

/* Adds to dest shallow copies of the records of ref it lacks and rebuilds
 * dest's lookups; WERR_INTERNAL_ERROR when they cannot be rebuilt,
 * WERR_NOT_ENOUGH_MEMORY. ref must outlive dest. */
KORVI_EXPORT WERROR dsdb_repl_merge_working_schema(struct vrx_context *vrx, struct dsdb_schema *dest_schema,
                                                   const struct dsdb_schema *ref_schema) KORVI_NOEXCEPT;
/* Converts the schema objects into resulting_schema in passes; schema
 * objects are left with their values decrypted, the work list goes under
 * mem_ctx and is freed. WERR_INTERNAL_ERROR when a pass converts nothing. */
KORVI_EXPORT WERROR dsdb_repl_resolve_working_schema(
        struct vrx_context *vrx, void *mem_ctx, const struct dsdb_schema_prefixmap *pfm_remote,
        uint32_t cycle_before_switching, struct dsdb_schema *initial_schema, struct dsdb_schema *resulting_schema,
        uint32_t object_count, const struct drsuapi_DsReplicaObjectListItemEx *first_object) KORVI_NOEXCEPT;
/* A new working schema under mem_ctx in *_schema_out (caller owns; it shares
 * strings with initial_schema, which must outlive it); *_schema_out unset
 * on failure. */
KORVI_EXPORT WERROR dsdb_repl_make_working_schema(struct vrx_context *vrx, const struct dsdb_schema *initial_schema,
                                                  const struct drsuapi_DsReplicaOIDMapping_Ctr *mapping_ctr,
                                                  uint32_t object_count,
                                                  const struct drsuapi_DsReplicaObjectListItemEx *first_object,
                                                  const DATA_BLOB *gensec_skey, void *mem_ctx,
                                                  struct dsdb_schema **_schema_out) KORVI_NOEXCEPT;

/* ---- applying replicated objects ---- */

/* Applies the batch in one transaction, with working_schema (or none)
 * installed meanwhile and the previous schema restored on any failure
 * (WERR_GEN_FAILURE, WERR_INTERNAL_ERROR or the prefix map's error). When
 * the commit raised the partition's USN and *notify_uSN was at or past the
 * USN before it, *notify_uSN becomes the new one. After a schema batch is
 * committed, a failed schema update reports WERR_DS_DRA_INTERNAL_ERROR or
 * WERR_DS_INTERNAL_FAILURE with the data kept. Never leaves a transaction
 * open. */
KORVI_EXPORT WERROR dsdb_replicated_objects_commit(struct vrx_context *vrx, struct dsdb_schema *working_schema,
                                                   struct dsdb_extended_replicated_objects *objects,
                                                   uint64_t *notify_uSN) KORVI_NOEXCEPT;
/* Adds the objects with the relax control and no rights check: the caller
 * must have checked the client's right to add them. The identifiers go
 * under mem_ctx (caller owns), written only on success; nothing stays added
 * after a failure. An empty list leaves the outputs untouched. */
KORVI_EXPORT WERROR dsdb_origin_objects_commit(struct vrx_context *vrx, void *mem_ctx,
                                               const struct drsuapi_DsReplicaObjectListItem *first_object,
                                               uint32_t *_num, uint32_t dsdb_repl_flags,
                                               struct drsuapi_DsReplicaObjectIdentifier2 **_ids) KORVI_NOEXCEPT;

KORVI_END_DECLS

#endif
