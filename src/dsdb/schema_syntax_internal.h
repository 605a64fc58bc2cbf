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

// The frame to the stored form around a per-value step(blob, value), where
// blob may be NULL; the first failing value ends the conversion and takes
// what was made with it.
template <typename Step>
WERROR each_to_stored(const struct dsdb_attribute *attr, const struct drsuapi_DsReplicaAttribute *in, void *mem_ctx,
                      struct vrx_message_element *out, Step step) noexcept
{
	WERROR werr = stored_frame(attr, in, mem_ctx, out);
	if (!W_ERROR_IS_OK(werr))
		return werr;
	for (uint32_t i = 0; i < out->num_values; i++) {
		werr = step(in->value_ctr.values[i].blob, &out->values[i]);
		if (!W_ERROR_IS_OK(werr)) {
			discard(out);
			return werr;
		}
	}
	return WERR_OK;
}

// The frame to the replication form around a per-value step(records, value,
// record), where records is the memory context of the record's bytes.
template <typename Step>
WERROR each_to_drs(const struct dsdb_syntax_ctx *ctx, const struct dsdb_attribute *attr,
                   const struct vrx_message_element *in, void *mem_ctx, struct drsuapi_DsReplicaAttribute *out,
                   Step step) noexcept
{
	DATA_BLOB *records = nullptr;
	WERROR werr = drs_frame(ctx, attr, in, mem_ctx, out, &records);
	if (!W_ERROR_IS_OK(werr))
		return werr;
	for (uint32_t i = 0; i < in->num_values; i++) {
		werr = step(records, in->values[i], &records[i]);
		if (!W_ERROR_IS_OK(werr)) {
			discard(out, records);
			return werr;
		}
	}
	return WERR_OK;
}

} // namespace korvi::dsdb::syntax
