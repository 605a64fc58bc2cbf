// Small helpers that generated marshalling code calls besides the engine.
#pragma once

#include "ndr/ndr_gen.h"

namespace korvi::ndr::gen {

// Forgets the conformant size and varying length pulled for one array once
// the array is complete, so that a long array of records does not leave
// two tokens per element behind (each later lookup would walk past them).
void drop_array_tokens(struct ndr_pull *ndr, const void *key);

} // namespace korvi::ndr::gen

namespace korvi::ndr::gen {

// The conformant size, offset and varying length of a string that is the
// target of a pointer, read straight into the caller's variables: nothing
// else needs them, so they skip the token lists (a long array of records
// would otherwise store and drop two tokens per element). A non-zero
// offset fails as ndr_pull_array_length fails.
enum ndr_err_code pull_string_counts(struct ndr_pull *ndr, uint32_t *size, uint32_t *length);

} // namespace korvi::ndr::gen

namespace korvi::ndr::gen {

// Marks a string pointer whose referent id was read but whose characters
// come in the buffers pass: the string needs no placeholder chunk of its
// own, since the pull replaces the pointer with the converted text. It is
// a valid empty string should a failed pull leave it behind.
extern const char pending_string[1];

} // namespace korvi::ndr::gen

namespace korvi::ndr::gen {

// Inline pulls of the integers that dominate records. The common case (a
// little-endian stream, alignment on, no padding check, the bytes present)
// is read in place; every other case, errors included, goes to the engine
// routine, so the result is always the engine's.
template <typename T, unsigned W>
inline bool pull_fast(struct ndr_pull *ndr, T *v)
{
	uint32_t f = ndr->flags;
	if ((f & (NDR_FLAG_NOALIGN | NDR_FLAG_PAD_CHECK)) || is_bigendian(f)) [[unlikely]] {
		return false;
	}
	uint64_t ofs = ((uint64_t)ndr->offset + (W - 1)) & ~(uint64_t)(W - 1);
	if (ofs + W > ndr->data_size) [[unlikely]] {
		return false;
	}
	memcpy(v, ndr->data + ofs, W);
	ndr->offset = (uint32_t)(ofs + W);
	return true;
}

inline enum ndr_err_code pull_uint32(struct ndr_pull *ndr, int ndr_flags, uint32_t *v)
{
	if (ndr_flags == NDR_SCALARS && pull_fast<uint32_t, 4>(ndr, v)) [[likely]] {
		return NDR_ERR_SUCCESS;
	}
	return ndr_pull_uint32(ndr, ndr_flags, v);
}

inline enum ndr_err_code pull_uint16(struct ndr_pull *ndr, int ndr_flags, uint16_t *v)
{
	if (ndr_flags == NDR_SCALARS && pull_fast<uint16_t, 2>(ndr, v)) [[likely]] {
		return NDR_ERR_SUCCESS;
	}
	return ndr_pull_uint16(ndr, ndr_flags, v);
}

inline enum ndr_err_code pull_uint3264(struct ndr_pull *ndr, int ndr_flags, uint32_t *v)
{
	if (ndr_flags == NDR_SCALARS && !(ndr->flags & NDR_FLAG_NDR64) && pull_fast<uint32_t, 4>(ndr, v)) [[likely]] {
		return NDR_ERR_SUCCESS;
	}
	return ndr_pull_uint3264(ndr, ndr_flags, v);
}

inline enum ndr_err_code pull_generic_ptr(struct ndr_pull *ndr, uint32_t *v)
{
	if (!(ndr->flags & NDR_FLAG_NDR64) && pull_fast<uint32_t, 4>(ndr, v)) [[likely]] {
		if (*v != 0) {
			ndr->ptr_count++;
		}
		return NDR_ERR_SUCCESS;
	}
	return ndr_pull_generic_ptr(ndr, v);
}

} // namespace korvi::ndr::gen
