// The SAM-account rules every logon against the directory shares: may the
// account log on now, its user information, finding it by principal or DN,
// and recording a wrong password or a successful logon.

#include "auth4/auth4_internal.h"
#include "dsdb/password_age.h"
#include "vrx/msg_lookup.h"

#include <korvi/debug.h>
#include <korvi/dsdb.h>
#include <korvi/ldap_ndr.h>
#include <korvi/param.h>
#include <korvi/param_accessors.h>
#include <korvi/security.h>
#include <korvi/status.h>
#include <korvi/util_genrand.h>
#include <korvi/util_string.h>
#include <korvi/util_time.h>
#include <korvi/vrx.h>
#include <korvi/vrx_module.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <strings.h>
#include <sys/time.h>

namespace {

constexpr NTTIME kDay = 864000000000ULL;

const char *nz(const char *s) noexcept
{
	return s != nullptr ? s : "";
}

NTTIME now_nttime() noexcept
{
	struct timeval tv;
	gettimeofday(&tv, nullptr);
	return timeval_to_nttime(&tv);
}

bool logon_hours_ok(const struct vrx_val *hours, const char *name_for_logs) noexcept
{
	if (hours == nullptr) {
		DEBUG(5, ("logon_hours_ok: No hours restrictions for user %s\n", name_for_logs));
		return true;
	}
	if (hours->length != 21) {
		// A value that cannot be read as the week's bitmap restricts
		// nothing we could check: refuse instead of allowing every hour.
		DEBUG(1, ("logon_hours_ok: malformed logon hours restrictions for user %s\n", name_for_logs));
		return false;
	}
	time_t t = time(nullptr);
	struct tm utc;
	if (gmtime_r(&t, &utc) == nullptr) {
		DEBUG(1, ("logon_hours_ok: failed to get gmtime. Failing logon for user %s\n", name_for_logs));
		return false;
	}
	unsigned n = (unsigned)(utc.tm_wday * 24 + utc.tm_hour) % 168;
	char text[64];
	if ((hours->data[n / 8] & (1u << (n % 8))) != 0) {
		const char *s = asctime_r(&utc, text);
		DEBUG(5, ("logon_hours_ok: user %s allowed to logon at this time (%s)\n", name_for_logs,
		          s != nullptr ? s : "UNKNOWN TIME"));
		return true;
	}
	struct tm local;
	const char *s = localtime_r(&t, &local) != nullptr ? asctime_r(&local, text) : nullptr;
	DEBUG(1, ("logon_hours_ok: Account for user %s not allowed to logon at this time (%s).\n", name_for_logs,
	          s != nullptr ? s : "INVALID TIME"));
	return false;
}

bool workstation_listed(HPOOL_CTX *mem_ctx, const char *list, const char *workstation) noexcept
{
	char *copy = hpool_strdup(mem_ctx, list);
	if (copy == nullptr) {
		return false;
	}
	bool found = false;
	char *save = nullptr;
	for (char *item = strtok_r(copy, ",", &save); item != nullptr && !found; item = strtok_r(nullptr, ",", &save)) {
		DEBUG(10, ("sam_account_ok: checking for workstation match '%s' and '%s'\n", item, workstation));
		found = strequal(item, workstation);
	}
	hpool_free(copy);
	return found;
}

NTSTATUS add_sid(HPOOL_CTX *mem_ctx, struct dom_sid **sids, uint32_t *num, const struct dom_sid *sid) noexcept
{
	// the count is a 32-bit word
	if (*num >= UINT32_MAX) {
		return NT_STATUS_INTEGER_OVERFLOW;
	}
	struct dom_sid *grown = hpool_realloc_array(mem_ctx, *sids, struct dom_sid, (size_t)*num + 1);
	if (grown == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	grown[*num] = *sid;
	*sids = grown;
	(*num)++;
	return NT_STATUS_OK;
}

} // namespace

namespace korvi::auth4 {

bool sam_logon_hours_ok(const struct vrx_message *msg, const char *name_for_logs) noexcept
{
	return logon_hours_ok(vrx_msg_find_vrx_val(msg, "logonHours"), name_for_logs);
}

const struct vrx_message *logon_domain::entry(struct vrx_dn *base, int *ret) noexcept
{
	if (!read || base != read_base) {
		static const char *const attrs[] = {"minPwdAge", "maxPwdAge", "msDS-LogonTimeSyncInterval", nullptr};
		hpool_free(read_res);
		read_res = nullptr;
		read = false;
		read_msg = nullptr;
		// The result record holds all that the read made: no context of its
		// own beside it.
		read_ret = dsdb_search_dn(sam, owner, &read_res, base, attrs, 0);
		if (read_ret != VRX_SUCCESS) {
			read_res = nullptr;
		} else if (read_res->count == 1) {
			read_msg = read_res->msgs[0];
		} else {
			read_ret = VRX_ERR_NO_SUCH_OBJECT;
		}
		// An entry, or the certainty that there is none, holds for the
		// rest of the logon; any other failure is tried again at the next
		// need, as a search of its own would be.
		read = read_ret == VRX_SUCCESS || read_ret == VRX_ERR_NO_SUCH_OBJECT;
		read_base = base;
	}
	*ret = read_ret;
	return read_msg;
}

int64_t logon_domain::int64(const char *attr, int64_t default_value) noexcept
{
	int ret = VRX_SUCCESS;
	const struct vrx_message *m = entry(dn != nullptr ? dn : vrx_get_default_basedn(sam), &ret);
	return m != nullptr ? vrx_msg_find_attr_as_int64(m, attr, default_value) : default_value;
}

uint32_t logon_account::account_control() noexcept
{
	if (!have_control) {
		control = entry.as_uint("userAccountControl", 0);
		have_control = true;
	}
	return control;
}

uint32_t logon_account::stored_flags() noexcept
{
	if (!have_stored) {
		stored = ds_uf2acb(account_control());
		have_stored = true;
	}
	return stored;
}

uint32_t logon_account::flags() noexcept
{
	if (!have_flags) {
		all_flags =
		        stored_flags() | korvi::dsdb::computed_acct_flags(entry, "msDS-User-Account-Control-Computed");
		have_flags = true;
	}
	return all_flags;
}

NTTIME logon_account::account_expires() noexcept
{
	if (!have_expires) {
		expires = korvi::dsdb::time_or_never(entry, "accountExpires");
		have_expires = true;
	}
	return expires;
}

logon_account::number &logon_account::read(number_attr a) noexcept
{
	static const char *const names[NUMBER_ATTRS] = {"pwdLastSet", "lastLogon"};
	number &n = numbers[a];
	if (!n.have) {
		n.val = entry.val(names[a]);
		n.value = korvi::vrx::val_as_uint64(n.val, 0);
		n.have = true;
	}
	return n;
}

uint64_t logon_account::as_uint64(number_attr a) noexcept
{
	return read(a).value;
}

int64_t logon_account::as_int64(number_attr a) noexcept
{
	const number &n = read(a);
	// Up to 18 bytes no reading can overflow, so the signed one is the
	// unsigned one's bits; only a longer text may lie past the signed
	// limit, where the signed reading falls back to the default.
	if (n.val != nullptr && n.val->length > 18)
		return korvi::vrx::val_as_int64(n.val, 0);
	return (int64_t)n.value;
}

uint32_t logon_account::bad_pwd_count() noexcept
{
	if (!have_bad_count) {
		bad_count = entry.as_uint("badPwdCount", 0);
		have_bad_count = true;
	}
	return bad_count;
}

NTTIME logon_account::force_password_change(logon_domain &domain) noexcept
{
	if (!have_force) {
		force = korvi::dsdb::force_password_change_of(as_int64(PWD_LAST_SET), account_control(),
		                                              [&] { return domain.int64("maxPwdAge", 0); });
		have_force = true;
	}
	return force;
}

NTSTATUS lastlogon_timestamp_due(logon_domain &domain, NTTIME old_timestamp, NTTIME now, bool *due) noexcept
{
	*due = false;
	int ret = VRX_SUCCESS;
	const struct vrx_message *domain_msg = domain.entry(domain.domain_dn(), &ret);
	if (domain_msg == nullptr) {
		return NT_STATUS_INTERNAL_DB_CORRUPTION;
	}
	int interval = vrx_msg_find_attr_as_int(domain_msg, "msDS-LogonTimeSyncInterval", 14);
	DEBUG(5, ("sync interval is %d\n", interval));
	if (interval == 0) {
		return NT_STATUS_OK;
	}
	// A negative interval from the directory counts as none, not as a
	// threshold in the future.
	auto threshold_of = [&](int days) { return now - (NTTIME)(days > 0 ? days : 0) * kDay; };
	if (interval >= 5) {
		// The draw only moves the threshold by up to five days: when every
		// draw would decide alike and nothing logs it, none is taken.
		bool alike = true;
		for (int r = 1; r <= 5 && alike; r++) {
			alike = (old_timestamp < threshold_of(interval - r)) ==
			        (old_timestamp < threshold_of(interval));
		}
		if (!alike || CHECK_DEBUGLVL(5)) {
			int r = (int)(generate_random() % 6);
			interval -= r;
			DEBUG(5, ("randomised sync interval is %d (-%d)\n", interval, r));
		}
	}
	NTTIME threshold = threshold_of(interval);
	DEBUG(5, ("old timestamp is %lld, threshold %lld, diff %lld\n", (long long)old_timestamp, (long long)threshold,
	          (long long)(old_timestamp - threshold)));
	if (old_timestamp > now) {
		DEBUG(0, ("lastLogonTimestamp is in the future! (%lld > %lld)\n", (long long)old_timestamp,
		          (long long)now));
	} else if (old_timestamp < threshold) {
		DEBUG(5, ("updating lastLogonTimestamp to %lld\n", (long long)now));
		*due = true;
	}
	return NT_STATUS_OK;
}

} // namespace korvi::auth4

KORVI_BEGIN_DECLS

// The account's keys and flags: all that the Kerberos lookups need, and
// the start of what a logon reads.
// The header's declarations export these (gcc ignores a visibility
// attribute repeated on a const definition).
#define KORVI_SAM_KEY_ATTRS                                                                                    \
	"objectClass", "sAMAccountName", "userPrincipalName", "servicePrincipalName", "msDS-KeyVersionNumber", \
	        "msDS-SecondaryKrbTgtNumber", "msDS-SupportedEncryptionTypes", "supplementalCredentials",      \
	        "msDS-AllowedToDelegateTo", "dBCSPwd", "unicodePwd", "userAccountControl",                     \
	        "msDS-User-Account-Control-Computed", "objectSid", "pwdLastSet", "accountExpires"

const char *const user_attrs[] = {
        KORVI_SAM_KEY_ATTRS,  "logonHours",      "lockoutTime",   "userWorkstations", "displayName",
        "scriptPath",         "profilePath",     "homeDirectory", "homeDrive",        "lastLogon",
        "lastLogonTimestamp", "lastLogoff",      "badPwdCount",   "logonCount",       "primaryGroupID",
        "memberOf",           "badPasswordTime", "lmPwdHistory",  "ntPwdHistory",     nullptr};

const char *const krbtgt_attrs[] = {KORVI_SAM_KEY_ATTRS, nullptr};

const char *const server_attrs[] = {KORVI_SAM_KEY_ATTRS, nullptr};

#undef KORVI_SAM_KEY_ATTRS

KORVI_END_DECLS

namespace korvi::auth4 {

NTSTATUS account_ok(HPOOL_CTX *mem_ctx, struct vrx_context *, uint32_t logon_parameters, logon_domain &domain,
                    logon_account &account, const char *logon_workstation, const char *name_for_logs,
                    bool allow_domain_trust, bool password_change) noexcept
{
	name_for_logs = nz(name_for_logs);
	DEBUG(4, ("authsam_account_ok: Checking SMB password for user %s\n", name_for_logs));
	const korvi::vrx::msg_lookup &entry = account.entry;
	uint32_t acct_flags = account.flags();
	NTTIME acct_expiry = account.account_expires();
	NTTIME must_change_time = account.force_password_change(domain);
	const char *workstation_list = entry.as_string("userWorkstations", nullptr);
	NTTIME now = now_nttime();

	if (acct_flags & ACB_DISABLED) {
		DEBUG(2, ("authsam_account_ok: Account for user '%s' was disabled.\n", name_for_logs));
		return NT_STATUS_ACCOUNT_DISABLED;
	}
	if (acct_flags & ACB_AUTOLOCK) {
		DEBUG(2, ("authsam_account_ok: Account for user %s was locked out.\n", name_for_logs));
		return NT_STATUS_ACCOUNT_LOCKED_OUT;
	}
	if (now > acct_expiry) {
		DEBUG(2, ("authsam_account_ok: Account for user '%s' has expired.\n", name_for_logs));
		DEBUG(3, ("authsam_account_ok: Account expired at '%s'.\n", nz(nt_time_string(mem_ctx, acct_expiry))));
		return NT_STATUS_ACCOUNT_EXPIRED;
	}
	if (must_change_time == 0 && !password_change) {
		DEBUG(2, ("sam_account_ok: Account for user '%s' password must change!.\n", name_for_logs));
		return NT_STATUS_PASSWORD_MUST_CHANGE;
	}
	if (must_change_time < now && !password_change) {
		DEBUG(2, ("sam_account_ok: Account for user '%s' password expired!.\n", name_for_logs));
		DEBUG(2, ("sam_account_ok: Password expired at '%s' unix time.\n",
		          nz(nt_time_string(mem_ctx, must_change_time))));
		return NT_STATUS_PASSWORD_EXPIRED;
	}
	if (logon_workstation != nullptr && workstation_list != nullptr && workstation_list[0] != '\0') {
		if (!workstation_listed(mem_ctx, workstation_list, logon_workstation)) {
			return NT_STATUS_INVALID_WORKSTATION;
		}
	}
	if (!logon_hours_ok(entry.val("logonHours"), name_for_logs)) {
		return NT_STATUS_INVALID_LOGON_HOURS;
	}
	if (!allow_domain_trust && (acct_flags & ACB_DOMTRUST)) {
		DEBUG(2, ("sam_account_ok: Domain trust account %s denied by server\n", name_for_logs));
		return NT_STATUS_NOLOGON_INTERDOMAIN_TRUST_ACCOUNT;
	}
	if (!(logon_parameters & MSV1_0_ALLOW_SERVER_TRUST_ACCOUNT) && (acct_flags & ACB_SVRTRUST)) {
		DEBUG(2, ("sam_account_ok: Server trust account %s denied by server\n", name_for_logs));
		return NT_STATUS_NOLOGON_SERVER_TRUST_ACCOUNT;
	}
	if (!(logon_parameters & MSV1_0_ALLOW_WORKSTATION_TRUST_ACCOUNT) && (acct_flags & ACB_WSTRUST)) {
		DEBUG(4, ("sam_account_ok: Wksta trust account %s denied by server\n", name_for_logs));
		return NT_STATUS_NOLOGON_WORKSTATION_TRUST_ACCOUNT;
	}
	return NT_STATUS_OK;
}

NTSTATUS make_user_info_dc(HPOOL_CTX *mem_ctx, struct vrx_context *sam_ctx, const char *netbios_name,
                           const char *domain_name, logon_domain &domain, logon_account &account,
                           DATA_BLOB *user_sess_key, DATA_BLOB *lm_sess_key, bool take_keys,
                           struct auth_user_info_dc **_user_info_dc) noexcept
{
	struct auth_user_info_dc *dc = hpool_zero(mem_ctx, struct auth_user_info_dc);
	if (dc == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	const korvi::vrx::msg_lookup &entry = account.entry;
	const struct vrx_val *sid_val = entry.val("objectSid");
	struct dom_sid account_sid = {};
	if (sid_val == nullptr || !sid_parse(sid_val->data, sid_val->length, &account_sid)) {
		hpool_free(dc);
		return NT_STATUS_NO_MEMORY;
	}
	// The domain's SID, split off in place: both its uses append a RID.
	struct dom_sid domain_sid = account_sid;
	if (!sid_split_rid(&domain_sid, nullptr)) {
		hpool_free(dc);
		return NT_STATUS_INVALID_PARAMETER;
	}
	NTSTATUS status = NT_STATUS_OK;
	dc->sids = hpool_array(dc, struct dom_sid, 2);
	if (dc->sids == nullptr) {
		hpool_free(dc);
		return NT_STATUS_NO_MEMORY;
	}
	dc->sids[0] = account_sid;
	dc->sids[1] = domain_sid;
	if (!sid_append_rid(&dc->sids[1], entry.as_uint("primaryGroupID", ~0u))) {
		hpool_free(dc);
		return NT_STATUS_INVALID_PARAMETER;
	}
	dc->num_sids = 2;

	// Security groups (groupType 0x80000000) that are not the builtin
	// local ones (0x1).
	static const char filter[] = "(&(objectClass=group)(!(groupType:1.2.840.113556.1.4.803:=1))"
	                             "(groupType:1.2.840.113556.1.4.803:=2147483648))";
	// The primary group by the DN "<SID=...>", made from the SID without a
	// trip through its text.
	struct dom_sid primary = dc->sids[1];
	status = korvi::auth4::expand_nested_groups_of_sid(sam_ctx, &primary, true, filter, dc, &dc->sids,
	                                                   &dc->num_sids);
	// The texts of the memberOf values go under a context made only when
	// there are any.
	HPOOL_CTX *tmp = nullptr;
	struct vrx_message_element *member_of = entry.element("memberOf");
	for (unsigned i = 0; NT_STATUS_IS_OK(status) && member_of != nullptr && i < member_of->num_values; i++) {
		if (tmp == nullptr && (tmp = hpool_new(dc)) == nullptr) {
			status = NT_STATUS_NO_MEMORY;
			break;
		}
		char *dn = hpool_strndup(tmp, (const char *)member_of->values[i].data, member_of->values[i].length);
		if (dn == nullptr) {
			status = NT_STATUS_NO_MEMORY;
			break;
		}
		status = korvi::auth4::expand_nested_groups(sam_ctx, dn, false, filter, dc, &dc->sids, &dc->num_sids);
	}
	if (!NT_STATUS_IS_OK(status)) {
		hpool_free(dc);
		return status;
	}

	struct auth_user_info *info = dc->info = hpool_zero(dc, struct auth_user_info);
	if (info == nullptr) {
		hpool_free(dc);
		return NT_STATUS_NO_MEMORY;
	}
	auto str = [&](const char *attr) -> char * {
		return hpool_strdup(info, entry.as_string(attr, ""));
	};
	info->account_name = str("sAMAccountName");
	info->domain_name = hpool_strdup(info, nz(domain_name));
	info->full_name = str("displayName");
	info->logon_script = str("scriptPath");
	info->profile_path = str("profilePath");
	info->home_directory = str("homeDirectory");
	info->home_drive = str("homeDrive");
	info->logon_server = hpool_strdup(info, nz(netbios_name));
	if (info->account_name == nullptr || info->domain_name == nullptr || info->full_name == nullptr ||
	    info->logon_script == nullptr || info->profile_path == nullptr || info->home_directory == nullptr ||
	    info->home_drive == nullptr || info->logon_server == nullptr) {
		hpool_free(dc);
		return NT_STATUS_NO_MEMORY;
	}
	info->last_logon = account.as_uint64(logon_account::LAST_LOGON);
	info->last_logoff = korvi::dsdb::time_or_never(entry, "lastLogoff");
	info->acct_expiry = account.account_expires();
	info->last_password_change = account.as_uint64(logon_account::PWD_LAST_SET);
	info->allow_password_change = korvi::dsdb::allow_password_change_after(
	        info->last_password_change, [&] { return domain.int64("minPwdAge", 0); });
	info->force_password_change = account.force_password_change(domain);
	// The directory counts in 32 bits, the logon record in 16: a count past
	// it shows as the most the record holds, never as its low bits.
	info->logon_count = std::min<uint32_t>(entry.as_uint("logonCount", 0), UINT16_MAX);
	info->bad_password_count = std::min<uint32_t>(account.bad_pwd_count(), UINT16_MAX);
	info->acct_flags = account.flags();

	if (take_keys) {
		dc->user_session_key = korvi::auth4::key_take(dc, user_sess_key);
		dc->lm_session_key = korvi::auth4::key_take(dc, lm_sess_key);
	} else {
		dc->user_session_key = korvi::auth4::key_copy(dc, user_sess_key);
		dc->lm_session_key = korvi::auth4::key_copy(dc, lm_sess_key);
	}
	if ((user_sess_key->length != 0 && dc->user_session_key.data == nullptr) ||
	    (lm_sess_key->length != 0 && dc->lm_session_key.data == nullptr)) {
		hpool_free(dc);
		return NT_STATUS_NO_MEMORY;
	}

	if (info->acct_flags & ACB_SVRTRUST) {
		struct dom_sid edc;
		dom_sid_parse("S-1-5-9", &edc);
		status = add_sid(dc, &dc->sids, &dc->num_sids, &edc);
	}
	if (NT_STATUS_IS_OK(status) && (info->acct_flags & ACB_WSTRUST) &&
	    (info->acct_flags & ACB_PARTIAL_SECRETS_ACCOUNT)) {
		struct dom_sid rodcs = domain_sid;
		sid_append_rid(&rodcs, 498);
		status = add_sid(dc, &dc->sids, &dc->num_sids, &rodcs);
	}
	if (!NT_STATUS_IS_OK(status)) {
		hpool_free(dc);
		return status;
	}
	info->authenticated = true;
	hpool_free(tmp);
	*_user_info_dc = dc;
	return NT_STATUS_OK;
}

} // namespace korvi::auth4

KORVI_BEGIN_DECLS

KORVI_EXPORT NTSTATUS authsam_account_ok(HPOOL_CTX *mem_ctx, struct vrx_context *sam_ctx, uint32_t logon_parameters,
                                         struct vrx_dn *domain_dn, const struct vrx_message *msg,
                                         const char *logon_workstation, const char *name_for_logs,
                                         bool allow_domain_trust, bool password_change) noexcept
{
	if (msg == nullptr)
		return NT_STATUS_INVALID_PARAMETER;
	korvi::auth4::logon_domain domain(sam_ctx, domain_dn);
	korvi::auth4::logon_account account(msg);
	return korvi::auth4::account_ok(mem_ctx, sam_ctx, logon_parameters, domain, account, logon_workstation,
	                                name_for_logs, allow_domain_trust, password_change);
}

KORVI_EXPORT NTSTATUS authsam_make_user_info_dc(HPOOL_CTX *mem_ctx, struct vrx_context *sam_ctx,
                                                const char *netbios_name, const char *domain_name,
                                                struct vrx_dn *domain_dn, const struct vrx_message *msg,
                                                DATA_BLOB user_sess_key, DATA_BLOB lm_sess_key,
                                                struct auth_user_info_dc **_user_info_dc) noexcept
{
	if (msg == nullptr || _user_info_dc == nullptr)
		return NT_STATUS_INVALID_PARAMETER;
	korvi::auth4::logon_domain domain(sam_ctx, domain_dn);
	korvi::auth4::logon_account account(msg);
	return korvi::auth4::make_user_info_dc(mem_ctx, sam_ctx, netbios_name, domain_name, domain, account,
	                                       &user_sess_key, &lm_sess_key, false, _user_info_dc);
}

KORVI_EXPORT NTSTATUS sam_get_results_principal(struct vrx_context *sam_ctx, HPOOL_CTX *mem_ctx, const char *principal,
                                                const char *const *attrs, struct vrx_dn **domain_dn,
                                                struct vrx_message **msg) noexcept
{
	HPOOL_CTX *tmp = hpool_new(mem_ctx);
	if (tmp == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	struct vrx_dn *user_dn = nullptr, *dom_dn = nullptr;
	NTSTATUS status = korvi::auth4::crack_upn(sam_ctx, tmp, principal, &user_dn, &dom_dn);
	if (!NT_STATUS_IS_OK(status)) {
		hpool_free(tmp);
		return status;
	}
	struct vrx_message *m = nullptr;
	int ret = dsdb_search_one(sam_ctx, tmp, &m, user_dn, VRX_SCOPE_BASE, attrs,
	                          DSDB_SEARCH_EXTENDED_DN | DSDB_FLAG_PRIVATE_CONTROL_C, "(objectClass=*)");
	if (ret != VRX_SUCCESS) {
		hpool_free(tmp);
		return NT_STATUS_INTERNAL_DB_CORRUPTION;
	}
	*msg = hpool_steal(mem_ctx, m);
	*domain_dn = hpool_steal(mem_ctx, dom_dn);
	hpool_free(tmp);
	return NT_STATUS_OK;
}

KORVI_EXPORT NTSTATUS authsam_get_user_info_dc_principal(HPOOL_CTX *mem_ctx, struct loadparm_context *lp_ctx,
                                                         struct vrx_context *sam_ctx, const char *principal,
                                                         struct vrx_dn *user_dn,
                                                         struct auth_user_info_dc **user_info_dc) noexcept
{
	HPOOL_CTX *tmp = hpool_new(mem_ctx);
	if (tmp == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	struct vrx_message *msg = nullptr;
	struct vrx_dn *domain_dn = nullptr;
	NTSTATUS status = NT_STATUS_OK;
	if (principal != nullptr) {
		status = sam_get_results_principal(sam_ctx, tmp, principal, user_attrs, &domain_dn, &msg);
	} else if (user_dn != nullptr) {
		int ret = dsdb_search_one(sam_ctx, tmp, &msg, user_dn, VRX_SCOPE_BASE, user_attrs,
		                          DSDB_SEARCH_EXTENDED_DN | DSDB_FLAG_PRIVATE_CONTROL_C, "(objectClass=*)");
		if (ret == VRX_ERR_NO_SUCH_OBJECT) {
			status = NT_STATUS_NO_SUCH_USER;
		} else if (ret != VRX_SUCCESS) {
			status = NT_STATUS_INTERNAL_DB_CORRUPTION;
		} else {
			struct dom_sid *sid = samdb_result_dom_sid(tmp, msg, "objectSid");
			struct dom_sid *domain_sid = nullptr;
			status = sid != nullptr ? dom_sid_split_rid(tmp, sid, &domain_sid, nullptr)
			                        : NT_STATUS_NO_MEMORY;
			if (NT_STATUS_IS_OK(status)) {
				char *enc = ldap_encode_ndr_dom_sid(tmp, domain_sid);
				domain_dn = enc != nullptr
				                    ? samdb_search_dn(sam_ctx, tmp, nullptr,
				                                      "(&(objectSid=%s)(objectClass=domain))", enc)
				                    : nullptr;
				if (domain_dn == nullptr) {
					char buf[192];
					dom_sid_string_buf(domain_sid, buf, sizeof(buf));
					DEBUG(3, ("authsam_get_user_info_dc_principal: Failed to find domain with: SID "
					          "%s\n",
					          buf));
					status = NT_STATUS_NO_SUCH_USER;
				}
			}
		}
	} else {
		status = NT_STATUS_INVALID_PARAMETER;
	}
	if (NT_STATUS_IS_OK(status)) {
		struct auth_user_info_dc *dc = nullptr;
		status = authsam_make_user_info_dc(tmp, sam_ctx, lpcfg_netbios_name(lp_ctx), lpcfg_workgroup(lp_ctx),
		                                   domain_dn, msg, data_blob_null, data_blob_null, &dc);
		if (NT_STATUS_IS_OK(status)) {
			*user_info_dc = hpool_steal(mem_ctx, dc);
		}
	}
	hpool_free(tmp);
	return status;
}

KORVI_EXPORT NTSTATUS authsam_get_session_info_principal(HPOOL_CTX *mem_ctx, struct loadparm_context *lp_ctx,
                                                         struct vrx_context *sam_ctx, const char *principal,
                                                         struct vrx_dn *user_dn, uint32_t session_info_flags,
                                                         struct auth_session_info **session_info) noexcept
{
	HPOOL_CTX *tmp = hpool_new(mem_ctx);
	if (tmp == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	struct auth_user_info_dc *dc = nullptr;
	NTSTATUS status = authsam_get_user_info_dc_principal(tmp, lp_ctx, sam_ctx, principal, user_dn, &dc);
	struct auth_session_info *si = nullptr;
	if (NT_STATUS_IS_OK(status)) {
		status = auth_generate_session_info(tmp, lp_ctx, sam_ctx, dc, session_info_flags, &si);
	}
	if (NT_STATUS_IS_OK(status)) {
		*session_info = hpool_steal(mem_ctx, si);
	}
	hpool_free(tmp);
	return status;
}

KORVI_EXPORT NTSTATUS authsam_update_bad_pwd_count(struct vrx_context *sam_ctx, struct vrx_message *msg,
                                                   struct vrx_dn *domain_dn) noexcept
{
	static const char *const attrs[] = {"lockoutThreshold", "lockOutObservationWindow", "lockoutDuration",
	                                    "pwdProperties", nullptr};
	HPOOL_CTX *tmp = hpool_new(msg);
	if (tmp == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	struct vrx_result *domain_res = nullptr;
	int ret = dsdb_search_dn(sam_ctx, tmp, &domain_res, domain_dn, attrs, 0);
	if (ret != VRX_SUCCESS || domain_res->count != 1) {
		hpool_free(tmp);
		return NT_STATUS_INTERNAL_DB_CORRUPTION;
	}
	struct vrx_message *mod = nullptr;
	NTSTATUS status = korvi::auth4::update_bad_pwd_count(tmp, sam_ctx, msg, domain_res->msgs[0], &mod);
	if (NT_STATUS_IS_OK(status) && mod != nullptr) {
		ret = dsdb_modify(sam_ctx, mod, 0);
		if (ret != VRX_SUCCESS) {
			DEBUG(0, ("Failed to update badPwdCount, badPasswordTime or set lockoutTime on %s: %s\n",
			          vrx_dn_get_linearized(msg->dn), vrx_errstring(sam_ctx)));
			status = NT_STATUS_INTERNAL_ERROR;
		}
	}
	hpool_free(tmp);
	return status;
}

KORVI_END_DECLS

namespace korvi::auth4 {

NTSTATUS logon_success_accounting(struct vrx_context *sam_ctx, logon_account &account, logon_domain &domain,
                                  bool interactive_or_kerberos) noexcept
{
	const korvi::vrx::msg_lookup &entry = account.entry;
	const struct vrx_message *msg = account.message();
	int64_t lockout_time = entry.as_int64("lockoutTime", 0);
	int bad_pwd_count = (int)account.bad_pwd_count();
	int64_t last_logon_ts = entry.as_int64("lastLogonTimestamp", 0);
	int64_t last_logon = account.as_int64(logon_account::LAST_LOGON);
	DEBUG(5, ("lastLogonTimestamp is %lld\n", (long long)last_logon_ts));

	// What is due is decided first: the message to write is made only when
	// something is, which after the first logon of a period is seldom.
	NTTIME now = now_nttime();
	bool stamp_logon = interactive_or_kerberos || last_logon == 0 || (bad_pwd_count != 0 && lockout_time == 0);
	bool stamp_sync = false;
	// The real status: a database that cannot be read is not "no memory".
	NTSTATUS status = lastlogon_timestamp_due(domain, (NTTIME)last_logon_ts, now, &stamp_sync);
	if (!NT_STATUS_IS_OK(status)) {
		return status;
	}
	if (lockout_time == 0 && bad_pwd_count == 0 && !stamp_logon && !stamp_sync) {
		return NT_STATUS_OK;
	}
	struct vrx_message *mod = vrx_msg_new(nullptr);
	if (mod == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	mod->dn = msg->dn;
	if (lockout_time != 0) {
		if (samdb_msg_add_int(sam_ctx, mod, mod, "lockoutTime", 0) != VRX_SUCCESS) {
			status = NT_STATUS_NO_MEMORY;
		}
	} else if (bad_pwd_count != 0) {
		if (samdb_msg_add_int(sam_ctx, mod, mod, "badPwdCount", 0) != VRX_SUCCESS) {
			status = NT_STATUS_NO_MEMORY;
		}
	}
	if (NT_STATUS_IS_OK(status) && stamp_logon) {
		if (samdb_msg_add_int64(sam_ctx, mod, mod, "lastLogon", (int64_t)now) != VRX_SUCCESS) {
			status = NT_STATUS_NO_MEMORY;
		}
	}
	if (NT_STATUS_IS_OK(status) && stamp_sync) {
		if (samdb_msg_add_int64(sam_ctx, mod, mod, "lastLogonTimestamp", (int64_t)now) != VRX_SUCCESS) {
			status = NT_STATUS_NO_MEMORY;
		}
	}
	if (NT_STATUS_IS_OK(status) && mod->num_elements > 0) {
		int ret = dsdb_replace(sam_ctx, mod, 0);
		if (ret != VRX_SUCCESS) {
			DEBUG(0, ("Failed to set badPwdCount and lockoutTime to 0 and/or  lastlogon to now (%lld) %s: "
			          "%s\n",
			          (long long)now, vrx_dn_get_linearized(msg->dn), vrx_errstring(sam_ctx)));
			status = NT_STATUS_INTERNAL_ERROR;
		}
	}
	hpool_free(mod);
	return status;
}

} // namespace korvi::auth4

KORVI_BEGIN_DECLS

KORVI_EXPORT NTSTATUS authsam_logon_success_accounting(struct vrx_context *sam_ctx, const struct vrx_message *msg,
                                                       struct vrx_dn *domain_dn, bool interactive_or_kerberos) noexcept
{
	korvi::auth4::logon_domain domain(sam_ctx, domain_dn);
	korvi::auth4::logon_account account(msg);
	return korvi::auth4::logon_success_accounting(sam_ctx, account, domain, interactive_or_kerberos);
}

KORVI_END_DECLS
