// The identity-mapping daemon's authentication answer as a netlogon
// level-3 validation: the record the server-side password checks hand on.
// Group attributes written here are always mandatory, enabled by default and
// enabled; those of the answer are never used.
#include <korvi/xgclient.h>

#include <korvi/debug.h>
#include <korvi/security.h>
#include <korvi/util_time.h>
#include <korvi/gen/ndr_netlogon.h>

#include <cstring>

namespace {

constexpr uint32_t group_attrs = 7;

// A member of the domain below it; the SID of the domain itself has no RID.
bool rid_in_domain(const struct dom_sid *domain_sid, const struct dom_sid *sid, uint32_t *rid)
{
	if (sid->num_auths <= domain_sid->num_auths || !dom_sid_in_domain(domain_sid, sid)) {
		return false;
	}
	*rid = sid->sub_auths[sid->num_auths - 1];
	return true;
}

// The identity-mapping daemon's SID record; false for one that cannot be a SID.
bool sid_from_xgc(const xgcDomainSid *in, struct dom_sid *out)
{
	if (in->num_auths > XGC_MAXSUBAUTHS) {
		return false;
	}
	*out = {};
	out->sid_rev_num = in->sid_rev_num;
	out->num_auths = (int8_t)in->num_auths;
	memcpy(out->id_auth, in->id_auth, sizeof(out->id_auth));
	memcpy(out->sub_auths, in->sub_auths, sizeof(uint32_t) * in->num_auths);
	return true;
}

template <typename S>
bool copy_lsa_string(HPOOL_CTX *mem_ctx, const char *in, S *out)
{
	if (in == nullptr) {
		out->string = nullptr;
		return true;
	}
	out->string = hpool_strdup(mem_ctx, in);
	return out->string != nullptr;
}

} // namespace

struct netr_SamInfo3 *xgcAuthUserInfo_to_netr_SamInfo3(HPOOL_CTX *mem_ctx, const xgcAuthUserInfo *info) noexcept
{
	// The user and the primary group come first; without both there is no
	// record to make.
	if (info == nullptr || info->num_sids < 2 || info->sids == nullptr) {
		return nullptr;
	}
	struct dom_sid user_sid {};
	struct dom_sid group_sid {};
	if (!sid_from_xgc(&info->sids[0].sid, &user_sid) || user_sid.num_auths == 0 ||
	    !sid_from_xgc(&info->sids[1].sid, &group_sid)) {
		return nullptr;
	}
	auto *sam3 = hpool_zero(mem_ctx, struct netr_SamInfo3);
	if (sam3 == nullptr) {
		return nullptr;
	}
	struct netr_SamBaseInfo *base = &sam3->base;
	unix_to_nt_time(&base->logon_time, (time_t)info->logon_time);
	unix_to_nt_time(&base->logoff_time, (time_t)info->logoff_time);
	unix_to_nt_time(&base->kickoff_time, (time_t)info->kickoff_time);
	unix_to_nt_time(&base->last_password_change, (time_t)info->pass_last_set_time);
	unix_to_nt_time(&base->allow_password_change, (time_t)info->pass_can_change_time);
	unix_to_nt_time(&base->force_password_change, (time_t)info->pass_must_change_time);
	bool ok = copy_lsa_string(sam3, info->account_name, &base->account_name) &&
	          copy_lsa_string(sam3, info->full_name, &base->full_name) &&
	          copy_lsa_string(sam3, info->logon_script, &base->logon_script) &&
	          copy_lsa_string(sam3, info->profile_path, &base->profile_path) &&
	          copy_lsa_string(sam3, info->home_directory, &base->home_directory) &&
	          copy_lsa_string(sam3, info->home_drive, &base->home_drive) &&
	          copy_lsa_string(sam3, info->logon_server, &base->logon_server) &&
	          copy_lsa_string(sam3, info->domain_name, &base->logon_domain);
	if (!ok) {
		hpool_free(sam3);
		return nullptr;
	}
	base->logon_count = info->logon_count;
	base->bad_password_count = info->bad_password_count;

	struct dom_sid domain_sid = user_sid;
	domain_sid.num_auths--;
	base->rid = user_sid.sub_auths[user_sid.num_auths - 1];
	if (!rid_in_domain(&domain_sid, &group_sid, &base->primary_gid)) {
		DEBUGC(DBGC_AUTH, 1,
		       ("The primary group sid domain does notmatch user sid domain for user: %s\n",
		        info->account_name != nullptr ? info->account_name : ""));
		hpool_free(sam3);
		return nullptr;
	}

	uint32_t rest = info->num_sids - 1;
	base->groups.rids = hpool_zero_array(sam3, struct samr_RidWithAttribute, rest);
	sam3->sids = hpool_zero_array(sam3, struct netr_SidAttr, rest);
	if (base->groups.rids == nullptr || sam3->sids == nullptr) {
		hpool_free(sam3);
		return nullptr;
	}
	for (uint32_t i = 1; i < info->num_sids; i++) {
		struct dom_sid s {};
		if (!sid_from_xgc(&info->sids[i].sid, &s)) {
			hpool_free(sam3);
			return nullptr;
		}
		uint32_t rid = 0;
		if (rid_in_domain(&domain_sid, &s, &rid)) {
			base->groups.rids[base->groups.count].rid = rid;
			base->groups.rids[base->groups.count].attributes = group_attrs;
			base->groups.count++;
			continue;
		}
		struct dom_sid *copy = dom_sid_dup(sam3->sids, &s);
		if (copy == nullptr) {
			hpool_free(sam3);
			return nullptr;
		}
		sam3->sids[sam3->sidcount].sid = copy;
		sam3->sids[sam3->sidcount].attributes = group_attrs;
		sam3->sidcount++;
	}
	if (sam3->sidcount == 0) {
		hpool_free(sam3->sids);
		sam3->sids = nullptr;
	}

	base->user_flags = info->user_flags;
	static_assert(sizeof(base->key.key) == sizeof(info->user_session_key));
	static_assert(sizeof(base->LMSessKey.key) == sizeof(info->lm_session_key));
	memcpy(base->key.key, info->user_session_key, sizeof(base->key.key));
	memcpy(base->LMSessKey.key, info->lm_session_key, sizeof(base->LMSessKey.key));
	base->domain_sid = dom_sid_dup(sam3, &domain_sid);
	if (base->domain_sid == nullptr) {
		hpool_free(sam3);
		return nullptr;
	}
	base->acct_flags = info->acct_flags;
	return sam3;
}
