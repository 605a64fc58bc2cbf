// The WINS replication name form for records that hold the name by value.
#include "ndr/gen_support/gen_support.h"

#include <korvi/nbt.h>

enum ndr_err_code ndr_push_wrepl_name_inline(struct ndr_push *ndr, int ndr_flags, const struct nbt_name *r) noexcept
{
	return ndr_push_wrepl_nbt_name(ndr, ndr_flags, r);
}

enum ndr_err_code ndr_pull_wrepl_name_inline(struct ndr_pull *ndr, int ndr_flags, struct nbt_name *r) noexcept
{
	if (!(ndr_flags & NDR_SCALARS)) {
		NDR_PULL_CHECK_FLAGS(ndr, ndr_flags);
		return NDR_ERR_SUCCESS;
	}
	struct nbt_name *pulled = nullptr;
	NDR_CHECK(ndr_pull_wrepl_nbt_name(ndr, ndr_flags, &pulled));
	// The texts move to the record's owner; the shell goes.
	HPOOL_CTX *owner = ndr->current_mem_ctx;
	*r = *pulled;
	(void)hpool_steal(owner, const_cast<char *>(pulled->name));
	if (pulled->scope != nullptr) {
		(void)hpool_steal(owner, const_cast<char *>(pulled->scope));
	}
	hpool_free(pulled);
	return NDR_ERR_SUCCESS;
}

void ndr_print_wrepl_name_inline(struct ndr_print *ndr, const char *name, const struct nbt_name *r) noexcept
{
	ndr_print_wrepl_nbt_name(ndr, name, r);
}
