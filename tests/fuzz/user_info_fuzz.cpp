// Random bytes pulled as a domain controller's level-3 logon validation or a
// PAC's logon information, turned into user information and back. The first
// byte picks the record and, for a validation, the level it is read as.
// Whatever converts must have the user and the primary group first, in the
// validation's domain, and must convert back to the same RIDs.
#include <korvi/auth_sam_reply.h>
#include <korvi/gen/ndr_krb5pac.h>
#include <korvi/gen/ndr_netlogon.h>
#include <korvi/hpool.h>
#include <korvi/ndr.h>
#include <korvi/security.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "ndr/ndr_krb5pac_int.h"
#include "ndr/typed_fn.h"

namespace {

void check_round_trip(HPOOL_CTX *mem, const struct netr_SamBaseInfo *base, const struct auth_user_info_dc *dc)
{
	if (dc->num_sids < 2 || !dom_sid_in_domain(base->domain_sid, &dc->sids[0])) {
		__builtin_trap();
	}
	struct netr_SamInfo3 *back = nullptr;
	if (!NT_STATUS_IS_OK(auth_convert_user_info_dc_saminfo3(mem, dc, &back))) {
		__builtin_trap();
	}
	if (back->base.rid != base->rid || back->base.primary_gid != base->primary_gid ||
	    !dom_sid_equal(back->base.domain_sid, base->domain_sid)) {
		__builtin_trap();
	}
}

void validation(HPOOL_CTX *mem, const DATA_BLOB *in, uint16_t level)
{
	struct netr_SamInfo3 info3;
	memset(&info3, 0, sizeof(info3));
	if (ndr_pull_struct_blob(in, mem, &info3, korvi::ndr::pull_fn<ndr_pull_netr_SamInfo3>) != NDR_ERR_SUCCESS) {
		return;
	}
	// The same base serves every level: levels 2 and 6 start with it too.
	struct netr_SamInfo2 info2 {};
	info2.base = info3.base;
	struct netr_SamInfo6 info6 {};
	info6.base = info3.base;
	union netr_Validation v {};
	v.sam2 = &info2;
	if (level == 3) {
		v.sam3 = &info3;
	} else if (level == 6) {
		v.sam6 = &info6;
	}
	struct auth_user_info_dc *dc = nullptr;
	if (NT_STATUS_IS_OK(make_user_info_dc_netlogon_validation(mem, "fuzz", level, &v, true, &dc))) {
		check_round_trip(mem, &info3.base, dc);
	}
}

void pac_logon_info(HPOOL_CTX *mem, const DATA_BLOB *in)
{
	struct PAC_LOGON_INFO info;
	memset(&info, 0, sizeof(info));
	if (ndr_pull_struct_blob(in, mem, &info, korvi::ndr::pull_fn<ndr_pull_PAC_LOGON_INFO>) != NDR_ERR_SUCCESS) {
		return;
	}
	struct auth_user_info_dc *dc = nullptr;
	if (NT_STATUS_IS_OK(make_user_info_dc_pac(mem, &info, &dc))) {
		check_round_trip(mem, &info.info3.base, dc);
	}
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1) {
		return 0;
	}
	HPOOL_CTX *mem = hpool_new(nullptr);
	if (mem == nullptr)
		return 0;
	DATA_BLOB in = data_blob_const(data + 1, size - 1);
	static const uint16_t levels[] = {2, 3, 4, 6};
	if (data[0] & 0x80) {
		pac_logon_info(mem, &in);
	} else {
		validation(mem, &in, levels[data[0] & 3]);
	}
	hpool_free(mem);
	return 0;
}
