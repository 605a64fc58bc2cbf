#include "ndr/gen_support/gen_support.h"

namespace korvi::ndr::gen {

void drop_array_tokens(struct ndr_pull *ndr, const void *key)
{
	uint32_t v;
	// Absent tokens are fine: a fixed or inline count stores none.
	(void)ndr_token_retrieve(&ndr->array_size_list, key, &v);
	(void)ndr_token_retrieve(&ndr->array_length_list, key, &v);
}

} // namespace korvi::ndr::gen

namespace korvi::ndr::gen {

enum ndr_err_code pull_string_counts(struct ndr_pull *ndr, uint32_t *size, uint32_t *length)
{
	uint32_t offset = 0;
	NDR_CHECK(pull_uint3264(ndr, NDR_SCALARS, size));
	NDR_CHECK(pull_uint3264(ndr, NDR_SCALARS, &offset));
	if (offset != 0) {
		return ndr_pull_error(ndr, NDR_ERR_ARRAY_SIZE, "non-zero array offset %u\n", offset);
	}
	return pull_uint3264(ndr, NDR_SCALARS, length);
}

} // namespace korvi::ndr::gen

namespace korvi::ndr::gen {

const char pending_string[1] = {0};

} // namespace korvi::ndr::gen
