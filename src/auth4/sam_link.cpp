// The calls into the SAM database layer: opening the default database,
// name cracking, group expansion, building a token, the password
// accounting and the read-only state.

#include "auth4/auth4_internal.h"
#include "os/narrow.h"
#include "dsdb/groups.h"

#include <korvi/dsdb_facts.h>
#include <korvi/dsdb_password.h>
#include <korvi/dsdb_sam.h>
#include <korvi/gen/ndr_drsuapi.h>
#include <korvi/vrx.h>

#include <cstring>

namespace korvi::auth4 {

struct vrx_context *open_default_sam(HPOOL_CTX *mem_ctx, struct kloop_context *ev,
                                     struct loadparm_context *lp_ctx) noexcept
{
	struct auth_session_info *system = system_session(lp_ctx);
	if (system == nullptr) {
		return nullptr;
	}
	return samdb_connect(mem_ctx, ev, lp_ctx, system, 0);
}

WERROR crack_one_name(struct vrx_context *sam_ctx, HPOOL_CTX *mem_ctx, uint32_t format_flags, uint32_t format_offered,
                      uint32_t format_desired, const char *name, struct drsuapi_DsNameInfo1 *info) noexcept
{
	// The formats are a 32-bit word whose top values are the negative ones.
	return DsCrackNameOneName(sam_ctx, mem_ctx, format_flags,
	                          (enum drsuapi_DsNameFormat)korvi::low_bits<int32_t>(format_offered),
	                          (enum drsuapi_DsNameFormat)korvi::low_bits<int32_t>(format_desired), name, info);
}

NTSTATUS expand_nested_groups(struct vrx_context *sam_ctx, const char *dn_text, bool only_children, const char *filter,
                              HPOOL_CTX *res_ctx, struct dom_sid **sids, uint32_t *num_sids) noexcept
{
	struct vrx_val val;
	size_t dn_len = strlen(dn_text);
	if (dn_len > UINT32_MAX) {
		return NT_STATUS_INVALID_PARAMETER;
	}
	val.data = reinterpret_cast<uint8_t *>(const_cast<char *>(dn_text));
	val.length = (uint32_t)dn_len;
	unsigned int n = *num_sids;
	NTSTATUS status = dsdb_expand_nested_groups(sam_ctx, &val, only_children, filter, res_ctx, sids, &n);
	*num_sids = n;
	return status;
}

NTSTATUS expand_nested_groups_of_sid(struct vrx_context *sam_ctx, const struct dom_sid *sid, bool only_children,
                                     const char *filter, HPOOL_CTX *res_ctx, struct dom_sid **sids,
                                     uint32_t *num_sids) noexcept
{
	unsigned int n = *num_sids;
	NTSTATUS status = korvi::dsdb::expand_groups_of_sid(sam_ctx, sid, only_children, filter, res_ctx, sids, &n);
	*num_sids = n;
	return status;
}

NTSTATUS token_create(HPOOL_CTX *mem_ctx, struct loadparm_context *lp_ctx, uint32_t num_sids,
                      const struct dom_sid *sids, uint32_t session_info_flags, struct security_token **token) noexcept
{
	return security_token_create(mem_ctx, lp_ctx, num_sids, sids, session_info_flags, token);
}

NTSTATUS crack_upn(struct vrx_context *sam_ctx, HPOOL_CTX *mem_ctx, const char *upn, struct vrx_dn **user_dn,
                   struct vrx_dn **domain_dn) noexcept
{
	return crack_user_principal_name(sam_ctx, mem_ctx, upn, user_dn, domain_dn);
}

NTSTATUS update_bad_pwd_count(HPOOL_CTX *mem_ctx, struct vrx_context *sam_ctx, const struct vrx_message *user_msg,
                              const struct vrx_message *domain_msg, struct vrx_message **mod) noexcept
{
	*mod = nullptr;
	return dsdb_update_bad_pwd_count(mem_ctx, sam_ctx, user_msg, domain_msg, mod);
}

int sam_rodc(struct vrx_context *sam_ctx, bool *am_rodc) noexcept
{
	return samdb_rodc(sam_ctx, am_rodc);
}

} // namespace korvi::auth4
