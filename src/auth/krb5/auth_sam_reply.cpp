// The suite's user information and the netlogon / PAC records. Group
// attributes written here are always mandatory, enabled by default and
// enabled; those of the input are never used.
#include <korvi/auth_sam_reply.h>

#include <korvi/debug.h>
#include <korvi/security.h>
#include <korvi/util_time.h>

#include <cstring>

namespace {

constexpr uint32_t group_attrs = 7;
constexpr uint32_t max_count = 65535;

bool all_zero(const uint8_t *p, size_t n)
{
	for (size_t i = 0; i < n; i++) {
		if (p[i] != 0) {
			return false;
		}
	}
	return true;
}

// A member of the domain below it; the SID of the domain itself has no RID.
bool rid_in_domain(const struct dom_sid *domain_sid, const struct dom_sid *sid, uint32_t *rid)
{
	if (sid->num_auths <= domain_sid->num_auths || !dom_sid_in_domain(domain_sid, sid)) {
		return false;
	}
	*rid = sid->sub_auths[sid->num_auths - 1];
	return true;
}

bool copy_string(HPOOL_CTX *mem_ctx, const char *in, char **out)
{
	if (in == nullptr) {
		*out = nullptr;
		return true;
	}
	*out = hpool_strdup(mem_ctx, in);
	return *out != nullptr;
}

// A validation's base info, with the extra SIDs of a level-3 record
// (info3 none for the other levels), as user information.
NTSTATUS user_info_dc_from_base(HPOOL_CTX *mem_ctx, const char *account_name, const struct netr_SamBaseInfo *base,
                                const struct netr_SamInfo3 *info3, bool authenticated,
                                struct auth_user_info_dc **_user_info_dc)
{
	auto *dc = hpool_zero(mem_ctx, struct auth_user_info_dc);
	if (dc == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	if (base->domain_sid == nullptr) {
		DEBUG(0, ("Cannot operate on a Netlogon Validation without a domain SID\n"));
		hpool_free(dc);
		return NT_STATUS_INVALID_PARAMETER;
	}
	if (base->groups.count > max_count || (base->groups.count != 0 && base->groups.rids == nullptr)) {
		hpool_free(dc);
		return NT_STATUS_INVALID_PARAMETER;
	}
	dc->sids = hpool_zero_array(dc, struct dom_sid, 2 + base->groups.count);
	if (dc->sids == nullptr) {
		hpool_free(dc);
		return NT_STATUS_NO_MEMORY;
	}
	auto add_rid = [&](uint32_t rid) {
		dc->sids[dc->num_sids] = *base->domain_sid;
		return sid_append_rid(&dc->sids[dc->num_sids++], rid);
	};
	bool ok = add_rid(base->rid) && add_rid(base->primary_gid);
	for (uint32_t i = 0; ok && i < base->groups.count; i++) {
		ok = add_rid(base->groups.rids[i].rid);
	}
	if (!ok) {
		hpool_free(dc);
		return NT_STATUS_INVALID_PARAMETER;
	}
	if (info3 != nullptr && info3->sidcount != 0) {
		if (info3->sidcount > max_count || info3->sids == nullptr) {
			hpool_free(dc);
			return NT_STATUS_INVALID_PARAMETER;
		}
		struct dom_sid *grown = hpool_realloc(dc, dc->sids, struct dom_sid, (size_t)dc->num_sids + info3->sidcount);
		if (grown == nullptr) {
			hpool_free(dc);
			return NT_STATUS_NO_MEMORY;
		}
		dc->sids = grown;
		for (uint32_t i = 0; i < info3->sidcount; i++) {
			if (info3->sids[i].sid != nullptr) {
				dc->sids[dc->num_sids++] = *info3->sids[i].sid;
			}
		}
	}
	NTSTATUS status = make_user_info_SamBaseInfo(dc, account_name, base, authenticated, &dc->info);
	if (!NT_STATUS_IS_OK(status)) {
		hpool_free(dc);
		return status;
	}
	if (!all_zero(base->key.key, sizeof(base->key.key))) {
		dc->user_session_key =
		        data_blob_hpool_named(dc, base->key.key, sizeof(base->key.key), "user session key");
		if (dc->user_session_key.data == nullptr) {
			hpool_free(dc);
			return NT_STATUS_NO_MEMORY;
		}
	}
	if (!all_zero(base->LMSessKey.key, sizeof(base->LMSessKey.key))) {
		dc->lm_session_key =
		        data_blob_hpool_named(dc, base->LMSessKey.key, sizeof(base->LMSessKey.key), "lm session key");
		if (dc->lm_session_key.data == nullptr) {
			hpool_free(dc);
			return NT_STATUS_NO_MEMORY;
		}
	}
	*_user_info_dc = dc;
	return NT_STATUS_OK;
}

} // namespace

NTSTATUS auth_convert_user_info_dc_sambaseinfo(HPOOL_CTX *mem_ctx, const struct auth_user_info_dc *user_info_dc,
                                               struct netr_SamBaseInfo **_sam) noexcept
{
	auto *sam = hpool_zero(mem_ctx, struct netr_SamBaseInfo);
	if (sam == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	if (user_info_dc->num_sids == 0) {
		hpool_free(sam);
		return NT_STATUS_INVALID_PARAMETER;
	}
	NTSTATUS status = dom_sid_split_rid(sam, &user_info_dc->sids[0], &sam->domain_sid, &sam->rid);
	if (!NT_STATUS_IS_OK(status)) {
		hpool_free(sam);
		return status;
	}
	if (user_info_dc->num_sids > 1) {
		status = dom_sid_split_rid(nullptr, &user_info_dc->sids[1], nullptr, &sam->primary_gid);
		if (!NT_STATUS_IS_OK(status)) {
			hpool_free(sam);
			return status;
		}
	} else {
		sam->primary_gid = sam->rid;
	}
	const struct auth_user_info *info = user_info_dc->info;
	sam->logon_time = info->last_logon;
	sam->logoff_time = info->last_logoff;
	sam->kickoff_time = info->acct_expiry;
	sam->last_password_change = info->last_password_change;
	sam->allow_password_change = info->allow_password_change;
	sam->force_password_change = info->force_password_change;
	sam->account_name.string = (const char *)info->account_name;
	sam->full_name.string = (const char *)info->full_name;
	sam->logon_script.string = (const char *)info->logon_script;
	sam->profile_path.string = (const char *)info->profile_path;
	sam->home_directory.string = (const char *)info->home_directory;
	sam->home_drive.string = (const char *)info->home_drive;
	sam->logon_server.string = (const char *)info->logon_server;
	sam->logon_domain.string = (const char *)info->domain_name;
	sam->logon_count = info->logon_count;
	sam->bad_password_count = info->bad_password_count;
	sam->acct_flags = info->acct_flags;
	if (user_info_dc->num_sids > 2) {
		sam->groups.rids = hpool_array(sam, struct samr_RidWithAttribute, user_info_dc->num_sids);
		if (sam->groups.rids == nullptr) {
			hpool_free(sam);
			return NT_STATUS_NO_MEMORY;
		}
		for (uint32_t i = 2; i < user_info_dc->num_sids; i++) {
			uint32_t rid = 0;
			if (!rid_in_domain(sam->domain_sid, &user_info_dc->sids[i], &rid)) {
				continue;
			}
			sam->groups.rids[sam->groups.count].rid = rid;
			sam->groups.rids[sam->groups.count].attributes = group_attrs;
			sam->groups.count++;
		}
	}
	sam->user_flags = info->authenticated ? 0 : NETLOGON_GUEST;
	if (user_info_dc->user_session_key.length == sizeof(sam->key.key)) {
		memcpy(sam->key.key, user_info_dc->user_session_key.data, sizeof(sam->key.key));
	}
	if (user_info_dc->lm_session_key.length == sizeof(sam->LMSessKey.key)) {
		memcpy(sam->LMSessKey.key, user_info_dc->lm_session_key.data, sizeof(sam->LMSessKey.key));
	}
	*_sam = sam;
	return NT_STATUS_OK;
}

NTSTATUS auth_convert_user_info_dc_saminfo3(HPOOL_CTX *mem_ctx, const struct auth_user_info_dc *user_info_dc,
                                            struct netr_SamInfo3 **_sam3) noexcept
{
	auto *sam3 = hpool_zero(mem_ctx, struct netr_SamInfo3);
	if (sam3 == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	struct netr_SamBaseInfo *sam = nullptr;
	NTSTATUS status = auth_convert_user_info_dc_sambaseinfo(sam3, user_info_dc, &sam);
	if (!NT_STATUS_IS_OK(status)) {
		hpool_free(sam3);
		return status;
	}
	sam3->base = *sam;
	sam3->sids = hpool_zero_array(sam3, struct netr_SidAttr, user_info_dc->num_sids);
	if (sam3->sids == nullptr) {
		hpool_free(sam3);
		return NT_STATUS_NO_MEMORY;
	}
	for (uint32_t i = 2; i < user_info_dc->num_sids; i++) {
		uint32_t rid = 0;
		if (rid_in_domain(sam->domain_sid, &user_info_dc->sids[i], &rid)) {
			continue;
		}
		sam3->sids[sam3->sidcount].sid = dom_sid_dup(sam3->sids, &user_info_dc->sids[i]);
		if (sam3->sids[sam3->sidcount].sid == nullptr) {
			hpool_free(sam3);
			return NT_STATUS_NO_MEMORY;
		}
		sam3->sids[sam3->sidcount].attributes = group_attrs;
		sam3->sidcount++;
	}
	if (sam3->sidcount != 0) {
		sam3->base.user_flags |= NETLOGON_EXTRA_SIDS;
	} else {
		hpool_free(sam3->sids);
		sam3->sids = nullptr;
	}
	*_sam3 = sam3;
	return NT_STATUS_OK;
}

NTSTATUS make_user_info_SamBaseInfo(HPOOL_CTX *mem_ctx, const char *account_name, const struct netr_SamBaseInfo *base,
                                    bool authenticated, struct auth_user_info **_user_info) noexcept
{
	auto *info = hpool_zero(mem_ctx, struct auth_user_info);
	if (info == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	const char *name = base->account_name.string != nullptr ? base->account_name.string : account_name;
	bool ok = copy_string(info, name, (char **)&info->account_name) &&
	          copy_string(info, base->logon_domain.string, (char **)&info->domain_name) &&
	          copy_string(info, base->full_name.string, (char **)&info->full_name) &&
	          copy_string(info, base->logon_script.string, (char **)&info->logon_script) &&
	          copy_string(info, base->profile_path.string, (char **)&info->profile_path) &&
	          copy_string(info, base->home_directory.string, (char **)&info->home_directory) &&
	          copy_string(info, base->home_drive.string, (char **)&info->home_drive) &&
	          copy_string(info, base->logon_server.string, (char **)&info->logon_server);
	if (!ok) {
		hpool_free(info);
		return NT_STATUS_NO_MEMORY;
	}
	info->last_logon = base->logon_time;
	info->last_logoff = base->logoff_time;
	info->acct_expiry = base->kickoff_time;
	info->last_password_change = base->last_password_change;
	info->allow_password_change = base->allow_password_change;
	info->force_password_change = base->force_password_change;
	info->logon_count = base->logon_count;
	info->bad_password_count = base->bad_password_count;
	info->acct_flags = base->acct_flags;
	info->authenticated = (authenticated && (base->user_flags & NETLOGON_GUEST) == 0) ? 1 : 0;
	*_user_info = info;
	return NT_STATUS_OK;
}

NTSTATUS make_user_info_dc_pac(HPOOL_CTX *mem_ctx, const struct PAC_LOGON_INFO *pac_logon_info,
                               struct auth_user_info_dc **_user_info_dc) noexcept
{
	struct auth_user_info_dc *dc = nullptr;
	NTSTATUS status =
	        user_info_dc_from_base(mem_ctx, "", &pac_logon_info->info3.base, &pac_logon_info->info3, true, &dc);
	if (!NT_STATUS_IS_OK(status)) {
		return status;
	}
	const struct samr_RidWithAttributeArray *res = &pac_logon_info->res_groups;
	if (res->count == 0) {
		*_user_info_dc = dc;
		return NT_STATUS_OK;
	}
	if (res->count > max_count || res->rids == nullptr) {
		hpool_free(dc);
		return NT_STATUS_INVALID_PARAMETER;
	}
	if (pac_logon_info->res_group_dom_sid == nullptr) {
		DEBUG(0, ("Cannot operate on a PAC without a resource domain SID\n"));
		hpool_free(dc);
		return NT_STATUS_INVALID_PARAMETER;
	}
	struct dom_sid *grown = hpool_realloc(dc, dc->sids, struct dom_sid, (size_t)dc->num_sids + res->count);
	if (grown == nullptr) {
		hpool_free(dc);
		return NT_STATUS_NO_MEMORY;
	}
	dc->sids = grown;
	for (uint32_t i = 0; i < res->count; i++) {
		dc->sids[dc->num_sids] = *pac_logon_info->res_group_dom_sid;
		if (!sid_append_rid(&dc->sids[dc->num_sids], res->rids[i].rid)) {
			hpool_free(dc);
			return NT_STATUS_INVALID_PARAMETER;
		}
		dc->num_sids++;
	}
	*_user_info_dc = dc;
	return NT_STATUS_OK;
}

NTSTATUS make_user_info_dc_netlogon_validation(HPOOL_CTX *mem_ctx, const char *account_name, uint16_t validation_level,
                                               const union netr_Validation *validation, bool authenticated,
                                               struct auth_user_info_dc **_user_info_dc) noexcept
{
	if (validation == nullptr) {
		return NT_STATUS_INVALID_PARAMETER;
	}
	const struct netr_SamBaseInfo *base = nullptr;
	const struct netr_SamInfo3 *info3 = nullptr;
	switch (validation_level) {
	case 2:
		if (validation->sam2 == nullptr) {
			return NT_STATUS_INVALID_PARAMETER;
		}
		base = &validation->sam2->base;
		break;
	case 3:
		if (validation->sam3 == nullptr) {
			return NT_STATUS_INVALID_PARAMETER;
		}
		base = &validation->sam3->base;
		info3 = validation->sam3;
		break;
	case 6:
		if (validation->sam6 == nullptr) {
			return NT_STATUS_INVALID_PARAMETER;
		}
		base = &validation->sam6->base;
		break;
	default:
		return NT_STATUS_INVALID_LEVEL;
	}
	return user_info_dc_from_base(mem_ctx, account_name, base, info3, authenticated, _user_info_dc);
}
