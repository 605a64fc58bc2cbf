// The change-log entry keeps the database id and the delta kind in one byte
// each, while both enumerations are 32-bit in memory: a value that does not
// fit a byte is refused rather than cut down to its low bits.
#include <korvi/ndr_netlogon_8bit.h>

namespace {

template <typename E>
enum ndr_err_code push_8bit(struct ndr_push *ndr, E v)
{
	if ((uint32_t)v > 0xFF)
		return NDR_ERR_BUFSIZE;
	return ndr_push_uint8(ndr, NDR_SCALARS, (uint8_t)v);
}

template <typename E>
enum ndr_err_code pull_8bit(struct ndr_pull *ndr, E *v)
{
	uint8_t b = 0;
	enum ndr_err_code err = ndr_pull_uint8(ndr, NDR_SCALARS, &b);
	if (err != NDR_ERR_SUCCESS)
		return err;
	*v = (E)b;
	return NDR_ERR_SUCCESS;
}

} // namespace

enum ndr_err_code ndr_push_netr_SamDatabaseID8Bit(struct ndr_push *ndr, int, enum netr_SamDatabaseID v) noexcept
{
	return push_8bit(ndr, v);
}

enum ndr_err_code ndr_pull_netr_SamDatabaseID8Bit(struct ndr_pull *ndr, int, enum netr_SamDatabaseID *v) noexcept
{
	return pull_8bit(ndr, v);
}

void ndr_print_netr_SamDatabaseID8Bit(struct ndr_print *ndr, const char *name, enum netr_SamDatabaseID v) noexcept
{
	ndr_print_netr_SamDatabaseID(ndr, name, v);
}

enum ndr_err_code ndr_push_netr_DeltaEnum8Bit(struct ndr_push *ndr, int, enum netr_DeltaEnum v) noexcept
{
	return push_8bit(ndr, v);
}

enum ndr_err_code ndr_pull_netr_DeltaEnum8Bit(struct ndr_pull *ndr, int, enum netr_DeltaEnum *v) noexcept
{
	return pull_8bit(ndr, v);
}

void ndr_print_netr_DeltaEnum8Bit(struct ndr_print *ndr, const char *name, enum netr_DeltaEnum v) noexcept
{
	ndr_print_netr_DeltaEnum(ndr, name, v);
}
