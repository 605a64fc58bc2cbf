// Opening the SAM and privilege databases through the shared connection
// cache, and building a security token with its privileges.

#include <korvi/debug.h>
#include <korvi/dsdb_sam.h>
#include <korvi/dsdb_schema_load.h>
#include <korvi/gendb.h>
#include <korvi/hpool.h>
#include <korvi/ldap_ndr.h>
#include <korvi/security.h>
#include <korvi/vrx_wrap.h>

#include "os/narrow.h"


namespace {

// The privileges and logon rights one SID holds in the privilege database.
NTSTATUS samdb_privilege_setup_sid(struct vrx_context *pdb, HPOOL_CTX *mem_ctx, struct security_token *token,
                                   const struct dom_sid *sid)
{
	static const char *const attrs[] = {"privilege", nullptr};
	// The SID goes into the filter as escaped bytes.
	char *encoded = ldap_encode_ndr_dom_sid(mem_ctx, sid);
	if (encoded == nullptr)
		return NT_STATUS_NO_MEMORY;
	struct vrx_message **res = nullptr;
	int ret = gendb_search(pdb, mem_ctx, nullptr, &res, attrs, "objectSid=%s", encoded);
	hpool_free(encoded);
	if (ret != 1) {
		hpool_free(res);
		return NT_STATUS_OK;
	}
	struct vrx_message_element *el = vrx_msg_find_element(res[0], "privilege");
	for (unsigned int i = 0; el != nullptr && i < el->num_values; i++) {
		char *name = hpool_strndup(res, (const char *)el->values[i].data, el->values[i].length);
		if (name == nullptr) {
			hpool_free(res);
			return NT_STATUS_NO_MEMORY;
		}
		enum sec_privilege privilege = sec_privilege_id(name);
		if (privilege != SEC_PRIV_INVALID) {
			security_token_set_privilege(token, privilege);
			continue;
		}
		uint32_t right = sec_right_bit(name);
		if (right != 0)
			security_token_set_right_bit(token, right);
		else
			DEBUG(1, ("Unknown privilege '%s' in samdb\n", name));
	}
	hpool_free(res);
	return NT_STATUS_OK;
}

} // namespace

extern "C" {

KORVI_EXPORT struct vrx_context *samdb_connect_url(void *mem_ctx, struct kloop_context *ev_ctx,
                                                   struct loadparm_context *lp_ctx,
                                                   struct auth_session_info *session_info, unsigned int flags,
                                                   const char *url) noexcept
{
	if (url == nullptr)
		return nullptr;
	struct vrx_context *vrx = vrx_wrap_find(url, ev_ctx, lp_ctx, session_info, nullptr, flags);
	if (vrx != nullptr)
		return hpool_reference(mem_ctx, vrx) != nullptr ? vrx : nullptr;
	vrx = korvi_vrx_init(mem_ctx, ev_ctx, lp_ctx, session_info, nullptr);
	if (vrx == nullptr)
		return nullptr;
	if (dsdb_set_global_schema(vrx) != VRX_SUCCESS) {
		hpool_free(vrx);
		return nullptr;
	}
	if (korvi_vrx_connect(vrx, lp_ctx, url, flags) != VRX_SUCCESS ||
	    !vrx_wrap_add(url, ev_ctx, lp_ctx, session_info, nullptr, flags, vrx)) {
		hpool_free(vrx);
		return nullptr;
	}
	return vrx;
}

KORVI_EXPORT struct vrx_context *samdb_connect(void *mem_ctx, struct kloop_context *ev_ctx,
                                               struct loadparm_context *lp_ctx, struct auth_session_info *session_info,
                                               unsigned int flags) noexcept
{
	return samdb_connect_url(mem_ctx, ev_ctx, lp_ctx, session_info, flags, "sam.vrx");
}

KORVI_EXPORT struct vrx_context *privilege_connect(void *mem_ctx, struct loadparm_context *lp_ctx) noexcept
{
	return vrx_wrap_connect(mem_ctx, nullptr, lp_ctx, "privilege.vrx", nullptr, nullptr, 0);
}

KORVI_EXPORT NTSTATUS samdb_privilege_setup(struct loadparm_context *lp_ctx, struct security_token *token) noexcept
{
	if (token == nullptr)
		return NT_STATUS_INVALID_PARAMETER;
	if (token->sids == nullptr) {
		token->privilege_mask = 0;
		return NT_STATUS_OK;
	}
	if (security_token_is_system(token)) {
		token->privilege_mask = ~(uint64_t)0;
		return NT_STATUS_OK;
	}
	if (security_token_is_anonymous(token)) {
		token->privilege_mask = 0;
		return NT_STATUS_OK;
	}
	HPOOL_CTX *tmp = hpool_new(nullptr);
	if (tmp == nullptr)
		return NT_STATUS_NO_MEMORY;
	struct vrx_context *pdb = privilege_connect(tmp, lp_ctx);
	if (pdb == nullptr) {
		hpool_free(tmp);
		return NT_STATUS_INTERNAL_DB_CORRUPTION;
	}
	// The rights mask keeps the bits it came with.
	token->privilege_mask = 0;
	NTSTATUS status = NT_STATUS_OK;
	for (uint32_t i = 0; i < token->num_sids && NT_STATUS_IS_OK(status); i++)
		status = samdb_privilege_setup_sid(pdb, tmp, token, &token->sids[i]);
	hpool_free(tmp);
	return status;
}

KORVI_EXPORT NTSTATUS security_token_create(void *mem_ctx, struct loadparm_context *lp_ctx, unsigned int num_sids,
                                            const struct dom_sid *sids, uint32_t session_info_flags,
                                            struct security_token **token) noexcept
{
	if (token == nullptr || (num_sids > 0 && sids == nullptr))
		return NT_STATUS_INVALID_PARAMETER;
	struct security_token *ptoken = security_token_initialise((HPOOL_CTX *)mem_ctx);
	if (ptoken == nullptr)
		return NT_STATUS_NO_MEMORY;
	for (unsigned int i = 0; i < num_sids; i++) {
		bool seen = false;
		for (uint32_t j = 0; j < ptoken->num_sids && !seen; j++)
			seen = dom_sid_equal(&ptoken->sids[j], &sids[i]);
		if (seen)
			continue;
		KORVI_BOUND(ptoken->num_sids < UINT32_MAX); // at most one for each given before
		auto *grown = hpool_realloc_array(ptoken, ptoken->sids, struct dom_sid, ptoken->num_sids + 1);
		if (grown == nullptr) {
			hpool_free(ptoken);
			return NT_STATUS_NO_MEMORY;
		}
		ptoken->sids = grown;
		ptoken->sids[ptoken->num_sids++] = sids[i];
	}
	if (session_info_flags & SESSION_INFO_SIMPLE_PRIVILEGES) {
		if (security_token_is_system(ptoken))
			ptoken->privilege_mask = ~(uint64_t)0;
		else if (security_token_is_anonymous(ptoken))
			ptoken->privilege_mask = 0;
		else if (security_token_has_builtin_administrators(ptoken))
			ptoken->privilege_mask = ~(uint64_t)0;
		else
			ptoken->privilege_mask = 0;
	} else {
		NTSTATUS status = samdb_privilege_setup(lp_ctx, ptoken);
		if (!NT_STATUS_IS_OK(status)) {
			hpool_free(ptoken);
			DEBUG(1, ("Unable to access privileges database\n"));
			return status;
		}
	}
	security_token_debug(DBGC_ALL, 10, ptoken);
	*token = ptoken;
	return NT_STATUS_OK;
}

} // extern "C"
