// What the syntax table and its converter families share: the table itself
// and the two frames that every converter of a family puts around its values.
#pragma once

#include <span>

#include <korvi/dsdb_syntax.h>

namespace korvi::dsdb::syntax {

// The 23 static rows, in table order.
std::span<const struct dsdb_syntax> table() noexcept;

// To the stored form: flags 0, a copy of the attribute's name and one
// (zeroed) value per replicated value, all under mem_ctx.
WERROR stored_frame(const struct dsdb_attribute *attr, const struct drsuapi_DsReplicaAttribute *in, void *mem_ctx,
                    struct vrx_message_element *out) noexcept;

// What a failed conversion made goes again, so a failure leaves nothing
// behind on the caller's context; the outputs are then empty.
void discard(struct vrx_message_element *out) noexcept;
void discard(struct drsuapi_DsReplicaAttribute *out, DATA_BLOB *records) noexcept;

// To the replication form: refuses an attribute without a valid ATTID, sets
// the outgoing ATTID and allocates the value array and one DATA_BLOB record
// per value (each value's blob points at its record) under mem_ctx; *records
// is the record array, the memory context of the records' bytes.
WERROR drs_frame(const struct dsdb_syntax_ctx *ctx, const struct dsdb_attribute *attr,
                 const struct vrx_message_element *in, void *mem_ctx, struct drsuapi_DsReplicaAttribute *out,
                 DATA_BLOB **records) noexcept;

// As drs_frame without the ATTID check, for callers that made it already.
WERROR drs_frame_unchecked(const struct dsdb_syntax_ctx *ctx, const struct dsdb_attribute *attr,
                           const struct vrx_message_element *in, void *mem_ctx, struct drsuapi_DsReplicaAttribute *out,
                           DATA_BLOB **records) noexcept;

} // namespace korvi::dsdb::syntax
