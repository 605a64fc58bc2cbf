// SID text and binary forms, unmappable and Asserted Identity SIDs, a
// user's SIDs from a logon validation, and token copies and merges.
#include <korvi/platform_sid.h>

#include <korvi/debug.h>
#include <korvi/fault.h>
#include <korvi/ndr_sid.h>
#include <korvi/util_general.h>

#include "os/assert.h"
#include "util/blob/byteorder.h"

#include <cstring>

namespace {

constexpr int max_sub_auths = 15;

bool parent_is(const struct dom_sid *sid, const struct dom_sid *domain)
{
	if (sid == nullptr) {
		return false;
	}
	struct dom_sid parent;
	sid_copy(&parent, sid);
	uint32_t rid = 0;
	if (!sid_split_rid(&parent, &rid)) {
		return false;
	}
	return dom_sid_equal(&parent, domain);
}

char *sid_string_or_panic(HPOOL_CTX *mem_ctx, const struct dom_sid *sid)
{
	char *result = dom_sid_string(mem_ctx, sid);
	if (result == nullptr) {
		DEBUG(0, ("PANIC: assert failed at %s(%d): %s\n", __FILE__, __LINE__, "result != NULL"));
		smb_panic("assert failed: result != NULL");
	}
	return result;
}

// Appends domain + rid; "what" names, for the log, which of the user's SIDs
// failed.
NTSTATUS append_rid(HPOOL_CTX *ctx, const struct dom_sid *domain, uint32_t rid, const char *what, struct dom_sid **sids,
                    uint32_t *num)
{
	struct dom_sid sid;
	if (!sid_compose(&sid, domain, rid)) {
		DEBUG(3, ("could not compose %s rid 0x%x\n", what, rid));
		return NT_STATUS_INVALID_PARAMETER;
	}
	NTSTATUS status = add_sid_to_array(ctx, &sid, sids, num);
	if (!NT_STATUS_IS_OK(status)) {
		DEBUG(3, ("could not append %s rid 0x%x\n", what, rid));
	}
	return status;
}

NTSTATUS collect_info3_sids(HPOOL_CTX *ctx, const struct netr_SamInfo3 *info3, bool include_user_group_rid,
                            struct dom_sid **sids, uint32_t *num)
{
	const struct netr_SamBaseInfo *base = &info3->base;
	const struct dom_sid *domain = base->domain_sid;
	if (domain == nullptr || (base->groups.count > 0 && base->groups.rids == nullptr) ||
	    (info3->sidcount > 0 && info3->sids == nullptr)) {
		// A validation without the pieces it counts cannot name the user.
		return NT_STATUS_INVALID_PARAMETER;
	}
	NTSTATUS status;
	if (include_user_group_rid) {
		status = append_rid(ctx, domain, base->rid, "user SID from", sids, num);
		if (!NT_STATUS_IS_OK(status)) {
			return status;
		}
	}
	status = append_rid(ctx, domain, base->primary_gid, "group SID from", sids, num);
	if (!NT_STATUS_IS_OK(status)) {
		return status;
	}
	for (uint32_t i = 0; i < base->groups.count; i++) {
		uint32_t rid = base->groups.rids[i].rid;
		if (rid == base->primary_gid) {
			continue;
		}
		status = append_rid(ctx, domain, rid, "SID from additional group", sids, num);
		if (!NT_STATUS_IS_OK(status)) {
			return status;
		}
	}
	for (uint32_t i = 0; i < info3->sidcount; i++) {
		const struct dom_sid *extra = info3->sids[i].sid;
		if (extra == nullptr) {
			return NT_STATUS_INVALID_PARAMETER;
		}
		// Asserted Identity SIDs describe how the logon was made, not who
		// the user is.
		if (sid_check_is_in_asserted_identity(extra)) {
			continue;
		}
		status = add_sid_to_array(ctx, extra, sids, num);
		if (!NT_STATUS_IS_OK(status)) {
			char text[DOM_SID_STR_BUFLEN];
			dom_sid_string_buf(extra, text, sizeof(text));
			DEBUG(3, ("could not add SID to array: %s\n", text));
			return status;
		}
	}
	return NT_STATUS_OK;
}

} // namespace

KORVI_EXPORT char *sid_to_fstring(fstring sid_str, const struct dom_sid *sid) noexcept
{
	dom_sid_string_buf(sid, sid_str, FSTRING_LEN);
	return sid_str;
}

KORVI_EXPORT char *sid_string_hpool(HPOOL_CTX *mem_ctx, const struct dom_sid *sid) noexcept
{
	return sid_string_or_panic(mem_ctx, sid);
}

KORVI_EXPORT char *sid_string_dbg(const struct dom_sid *sid) noexcept
{
	return sid_string_or_panic(hpool_tos(), sid);
}

KORVI_EXPORT char *sid_string_tos(const struct dom_sid *sid) noexcept
{
	return sid_string_or_panic(hpool_tos(), sid);
}

KORVI_EXPORT bool sid_linearize(uint8_t *outbuf, size_t len, const struct dom_sid *sid) noexcept
{
	if (outbuf == nullptr || sid == nullptr || sid->num_auths < 0 || sid->num_auths > max_sub_auths) {
		return false;
	}
	size_t needed = ndr_size_dom_sid(sid, 0);
	KORVI_ASSERT(needed == 8 + 4 * (size_t)sid->num_auths);
	if (len < needed) {
		return false;
	}
	outbuf[0] = sid->sid_rev_num;
	outbuf[1] = (uint8_t)sid->num_auths;
	memcpy(outbuf + 2, sid->id_auth, 6);
	for (int i = 0; i < sid->num_auths; i++) {
		korvi::store_le32(outbuf + 8 + 4 * i, sid->sub_auths[i]);
	}
	return true;
}

KORVI_EXPORT char *sid_binstring_hex_hpool(HPOOL_CTX *mem_ctx, const struct dom_sid *sid) noexcept
{
	uint8_t buf[8 + 4 * max_sub_auths];
	if (!sid_linearize(buf, sizeof(buf), sid)) {
		return nullptr;
	}
	return hex_encode_hpool(mem_ctx, buf, ndr_size_dom_sid(sid, 0));
}

KORVI_EXPORT bool non_mappable_sid(const struct dom_sid *sid) noexcept
{
	return parent_is(sid, &global_sid_Builtin) || parent_is(sid, &global_sid_NT_Authority);
}

KORVI_EXPORT bool sid_check_is_asserted_identity(const struct dom_sid *sid) noexcept
{
	return sid != nullptr && dom_sid_equal(sid, &global_sid_Asserted_Identity);
}

KORVI_EXPORT bool sid_check_is_in_asserted_identity(const struct dom_sid *sid) noexcept
{
	return parent_is(sid, &global_sid_Asserted_Identity);
}

KORVI_EXPORT const char *asserted_identity_domain_name(void) noexcept
{
	return "Asserted Identity";
}

KORVI_EXPORT NTSTATUS sid_array_from_info3(HPOOL_CTX *mem_ctx, const struct netr_SamInfo3 *info3,
                                           struct dom_sid **user_sids, uint32_t *num_user_sids,
                                           bool include_user_group_rid) noexcept
{
	if (info3 == nullptr || user_sids == nullptr || num_user_sids == nullptr) {
		return NT_STATUS_INVALID_PARAMETER;
	}
	// Built under a scratch context, so a failure halfway leaves nothing
	// behind under the caller's context.
	HPOOL_CTX *scratch = hpool_new(mem_ctx);
	if (scratch == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	struct dom_sid *sids = nullptr;
	uint32_t num = 0;
	NTSTATUS status = collect_info3_sids(scratch, info3, include_user_group_rid, &sids, &num);
	if (NT_STATUS_IS_OK(status)) {
		*user_sids = num > 0 ? hpool_steal(mem_ctx, sids) : nullptr;
		*num_user_sids = num;
	}
	hpool_free(scratch);
	return status;
}

KORVI_EXPORT struct security_unix_token *copy_unix_token(HPOOL_CTX *ctx, const struct security_unix_token *tok) noexcept
{
	struct security_unix_token *cpy = hpool_zero(ctx, struct security_unix_token);
	if (cpy == nullptr) {
		return nullptr;
	}
	cpy->uid = tok->uid;
	cpy->gid = tok->gid;
	cpy->ngroups = tok->ngroups;
	if (tok->ngroups != 0 && tok->groups != nullptr) {
		cpy->groups = (uint64_t *)hpool_memdup(cpy, tok->groups, tok->ngroups * sizeof(*tok->groups));
		if (cpy->groups == nullptr) {
			hpool_free(cpy);
			return nullptr;
		}
	}
	return cpy;
}

KORVI_EXPORT struct security_token *dup_nt_token(HPOOL_CTX *mem_ctx, const struct security_token *ptoken) noexcept
{
	if (ptoken == nullptr) {
		return nullptr;
	}
	auto *token = hpool_zero(mem_ctx, struct security_token);
	if (token == nullptr) {
		DEBUG(0, ("hpool failed\n"));
		return nullptr;
	}
	if (ptoken->sids != nullptr && ptoken->num_sids > 0) {
		token->sids = (struct dom_sid *)_hpool_memdup(
		        token, ptoken->sids, sizeof(struct dom_sid) * (size_t)ptoken->num_sids, "struct dom_sid");
		if (token->sids == nullptr) {
			DEBUG(0, ("hpool_memdup failed\n"));
			hpool_free(token);
			return nullptr;
		}
	}
	token->num_sids = token->sids != nullptr ? ptoken->num_sids : 0;
	token->privilege_mask = ptoken->privilege_mask;
	token->rights_mask = ptoken->rights_mask;
	return token;
}

KORVI_EXPORT NTSTATUS merge_nt_token(HPOOL_CTX *mem_ctx, const struct security_token *token_1,
                                     const struct security_token *token_2, struct security_token **token_out) noexcept
{
	if (token_1 == nullptr || token_2 == nullptr || token_out == nullptr) {
		return NT_STATUS_INVALID_PARAMETER;
	}
	auto *token = hpool_zero(mem_ctx, struct security_token);
	if (token == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	// The SID array hangs on the token, so freeing the token frees it.
	const struct security_token *sources[] = {token_1, token_2};
	for (const struct security_token *src : sources) {
		for (uint32_t i = 0; src->sids != nullptr && i < src->num_sids; i++) {
			NTSTATUS status = add_sid_to_array_unique(token, &src->sids[i], &token->sids, &token->num_sids);
			if (!NT_STATUS_IS_OK(status)) {
				hpool_free(token);
				return status;
			}
		}
	}
	token->privilege_mask = token_1->privilege_mask | token_2->privilege_mask;
	token->rights_mask = token_1->rights_mask | token_2->rights_mask;
	*token_out = token;
	return NT_STATUS_OK;
}

KORVI_EXPORT bool token_sid_in_ace(const struct security_token *token, const struct security_ace *ace) noexcept
{
	if (token == nullptr || ace == nullptr) {
		return false;
	}
	for (uint32_t i = 0; token->sids != nullptr && i < token->num_sids; i++) {
		if (dom_sid_equal(&ace->trustee, &token->sids[i])) {
			return true;
		}
	}
	return false;
}
