/* Replicated objects: the protection of secret attribute values, the working
 * schema built from replicated schema objects, turning a replicated batch
 * into directory messages with their meta data, and applying it to the
 * directory database. */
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

KORVI_END_DECLS

#endif
