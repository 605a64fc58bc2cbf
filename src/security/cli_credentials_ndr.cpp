// The credentials object never travels inside a session record: its push
// writes a null pointer, its pull reads nothing.
#include <korvi/security.h>

#include "ndr/ndr_gen.h"

enum ndr_err_code ndr_push_cli_credentials(struct ndr_push *ndr, int ndr_flags,
                                           const struct cli_credentials *r) noexcept
{
	(void)r;
	NDR_PUSH_CHECK_FLAGS(ndr, ndr_flags);
	NDR_CHECK(ndr_push_align(ndr, 4));
	return ndr_push_uint32(ndr, NDR_SCALARS, 0);
}

enum ndr_err_code ndr_pull_cli_credentials(struct ndr_pull *ndr, int ndr_flags, struct cli_credentials *r) noexcept
{
	(void)ndr;
	(void)ndr_flags;
	(void)r;
	return NDR_ERR_SUCCESS;
}

void ndr_print_cli_credentials(struct ndr_print *ndr, const char *name, const struct cli_credentials *r) noexcept
{
	(void)r;
	ndr->print(ndr, "%-25s: NULL", name);
}
