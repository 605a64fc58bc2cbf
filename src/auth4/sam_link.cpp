// The calls into the SAM database layer: opening the default database,
// name cracking, group expansion and building a token.

#include "auth4/auth4_internal.h"

#include <korvi/gen/ndr_drsuapi.h>
#include <korvi/security.h>

#include <cstring>

namespace korvi::auth4 {

struct vrx_context *open_default_sam(HPOOL_CTX *, struct kloop_context *, struct loadparm_context *) noexcept
{
	return nullptr;
}

WERROR crack_one_name(struct vrx_context *, HPOOL_CTX *, uint32_t, uint32_t, uint32_t, const char *,
                      struct drsuapi_DsNameInfo1 *info) noexcept
{
	info->status = DRSUAPI_DS_NAME_STATUS_RESOLVE_ERROR;
	return WERR_NOT_SUPPORTED;
}

NTSTATUS expand_nested_groups(struct vrx_context *, const char *, bool, const char *, HPOOL_CTX *, struct dom_sid **,
                              uint32_t *) noexcept
{
	return NT_STATUS_OK;
}

NTSTATUS token_create(HPOOL_CTX *mem_ctx, struct loadparm_context *, uint32_t num_sids, const struct dom_sid *sids,
                      uint32_t, struct security_token **token) noexcept
{
	struct security_token *t = security_token_initialise(mem_ctx);
	if (t == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	t->sids = hpool_array(t, struct dom_sid, num_sids);
	if (t->sids == nullptr && num_sids != 0) {
		hpool_free(t);
		return NT_STATUS_NO_MEMORY;
	}
	for (uint32_t i = 0; i < num_sids; i++) {
		bool dup = false;
		for (uint32_t j = 0; j < t->num_sids && !dup; j++) {
			dup = dom_sid_equal(&t->sids[j], &sids[i]);
		}
		if (!dup) {
			t->sids[t->num_sids++] = sids[i];
		}
	}
	*token = t;
	return NT_STATUS_OK;
}

NTSTATUS crack_upn(struct vrx_context *, HPOOL_CTX *, const char *, struct vrx_dn **, struct vrx_dn **) noexcept
{
	return NT_STATUS_NOT_IMPLEMENTED;
}

NTSTATUS update_bad_pwd_count(HPOOL_CTX *, struct vrx_context *, const struct vrx_message *, const struct vrx_message *,
                              struct vrx_message **mod) noexcept
{
	*mod = nullptr;
	return NT_STATUS_OK;
}

int sam_rodc(struct vrx_context *, bool *am_rodc) noexcept
{
	*am_rodc = false;
	return 0;
}

} // namespace korvi::auth4
