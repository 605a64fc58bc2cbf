// Password writes and bad-password accounting. The directory's password
// module applies the domain's policy to a write; this code sends it the
// request with the controls it reads and turns its answer into an NTSTATUS,
// a reject reason and the domain's password information. Inter-domain
// trust accounts also roll the incoming password kept on their trusted
// domain object. Passwords and hashes are never logged, and every buffer
// this code fills with one is wiped before it is freed.
#include <climits>
#include <algorithm>
#include <cstring>
#include <strings.h>

#include <korvi/charset.h>
#include <korvi/debug.h>
#include <korvi/ds_flags.h>
#include <korvi/dsdb_password.h>
#include <korvi/dsdb_facts.h>
#include <korvi/dsdb_trust.h>
#include <korvi/gen/ndr_drsblobs.h>
#include <korvi/hpool.h>
#include <korvi/ldap_ndr.h>
#include <korvi/security.h>
#include <korvi/status.h>
#include <korvi/util_genrand.h>
#include <korvi/util_time.h>
#include <korvi/vrx_module.h>

#include "os/narrow.h"

#include "dsdb/dsdb_trust_internal.h"
#include "hpool/hpool_internal.h"
#include "ndr/typed_fn.h"
#include "os/wrap.h"

namespace {

constexpr uint32_t rid_administrator = 500;

constexpr uint32_t account_types = UF_TEMP_DUPLICATE_ACCOUNT | UF_NORMAL_ACCOUNT | UF_INTERDOMAIN_TRUST_ACCOUNT |
                                   UF_WORKSTATION_TRUST_ACCOUNT | UF_SERVER_TRUST_ACCOUNT;

NTTIME nttime_now()
{
	struct timeval tv = timeval_current();
	return timeval_to_nttime(&tv);
}

void wipe_blob(DATA_BLOB *b)
{
	if (b->data != nullptr)
		explicit_bzero(b->data, b->length);
}

// The WERROR a constraint violation of the password module starts its
// error string with, in hexadecimal.
NTSTATUS constraint_status(const char *errstring)
{
	if (errstring == nullptr)
		return NT_STATUS_UNSUCCESSFUL;
	uint64_t v = 0;
	size_t n = 0;
	for (; n < 16; n++) {
		char c = errstring[n];
		int d = (c >= '0' && c <= '9')   ? c - '0'
		        : (c >= 'a' && c <= 'f') ? c - 'a' + 10
		        : (c >= 'A' && c <= 'F') ? c - 'A' + 10
		                                 : -1;
		if (d < 0)
			break;
		v = v * 16 + (uint64_t)d;
	}
	if (n == 0)
		return NT_STATUS_UNSUCCESSFUL;
	if (v == W_ERROR_V(WERR_INVALID_PASSWORD))
		return NT_STATUS_WRONG_PASSWORD;
	if (v == W_ERROR_V(WERR_PASSWORD_RESTRICTION))
		return NT_STATUS_PASSWORD_RESTRICTION;
	return NT_STATUS_UNSUCCESSFUL;
}

NTSTATUS map_write_result(struct vrx_context *vrx, int ret, struct vrx_dn *user_dn)
{
	switch (ret) {
	case VRX_SUCCESS:
		return NT_STATUS_OK;
	case VRX_ERR_CONSTRAINT_VIOLATION:
		return constraint_status(vrx_errstring(vrx));
	case VRX_ERR_NO_SUCH_OBJECT:
		return NT_STATUS_WRONG_PASSWORD;
	case VRX_ERR_INSUFFICIENT_ACCESS_RIGHTS:
		return NT_STATUS_ACCESS_DENIED;
	default:
		DEBUG(1, ("Failed to set password on %s: %s\n", vrx_dn_get_linearized(user_dn), vrx_errstring(vrx)));
		return NT_STATUS_UNSUCCESSFUL;
	}
}

// The worker of both set functions; permit_trust adds the trust-password
// control. The message refers to the caller's password and hash bytes, so
// no copy of them is made here.
NTSTATUS set_password_internal(struct vrx_context *vrx, void *mem_ctx, struct vrx_dn *user_dn,
                               const DATA_BLOB *new_password, const struct samr_Password *lmNewHash,
                               const struct samr_Password *ntNewHash, const struct samr_Password *lmOldHash,
                               const struct samr_Password *ntOldHash, enum samPwdChangeReason *reject_reason,
                               struct samr_DomInfo1 **_dominfo, bool permit_trust)
{
	if (_dominfo != nullptr)
		*_dominfo = nullptr;
	bool hashes = lmNewHash != nullptr || ntNewHash != nullptr;
	if ((new_password != nullptr) == hashes)
		return NT_STATUS_INVALID_PARAMETER;
	// A value's length is 32 bits: a longer password is refused, never cut.
	if (new_password != nullptr && !korvi::fits<uint32_t>(new_password->length))
		return NT_STATUS_INVALID_PARAMETER;
	HPOOL_CTX *frame = korvi::hpool::try_stackframe(__location__);
	if (frame == nullptr)
		return NT_STATUS_NO_MEMORY;
	struct vrx_message *msg = vrx_msg_new(frame);
	bool ok = msg != nullptr;
	if (ok)
		msg->dn = user_dn;
	auto add = [&](const char *name, const uint8_t *data, size_t len) {
		struct vrx_message_element *el = nullptr;
		struct vrx_val v = {const_cast<uint8_t *>(data), 0};
		ok = ok && korvi::narrow_to(len, &v.length) && vrx_msg_add_empty(msg, name, VRX_FLAG_MOD_REPLACE, &el) == VRX_SUCCESS &&
		     vrx_msg_add_value(msg, name, &v, nullptr) == VRX_SUCCESS;
	};
	if (new_password != nullptr) {
		add("clearTextPassword", new_password->data, new_password->length);
	} else {
		if (lmNewHash != nullptr)
			add("dBCSPwd", lmNewHash->hash, sizeof(lmNewHash->hash));
		if (ntNewHash != nullptr)
			add("unicodePwd", ntNewHash->hash, sizeof(ntNewHash->hash));
	}
	struct vrx_request *req = nullptr;
	ok = ok && vrx_build_mod_req(&req, vrx, frame, msg, nullptr, nullptr, samdb_set_password_callback, nullptr) ==
	                   VRX_SUCCESS;
	if (ok && (lmOldHash != nullptr || ntOldHash != nullptr)) {
		auto *change = hpool_zero(req, struct dsdb_control_password_change);
		ok = change != nullptr;
		if (ok) {
			change->old_nt_pwd_hash = ntOldHash;
			change->old_lm_pwd_hash = lmOldHash;
			ok = vrx_request_add_control(req, DSDB_CONTROL_PASSWORD_CHANGE_OID, true, change) ==
			     VRX_SUCCESS;
		}
	}
	if (ok && hashes)
		ok = vrx_request_add_control(req, DSDB_CONTROL_PASSWORD_HASH_VALUES_OID, true, nullptr) == VRX_SUCCESS;
	if (ok && permit_trust)
		ok = vrx_request_add_control(req, DSDB_CONTROL_PASSWORD_TRUST_OID, false, nullptr) == VRX_SUCCESS;
	if (ok)
		ok = vrx_request_add_control(req, DSDB_CONTROL_PASSWORD_CHANGE_STATUS_OID, true, nullptr) ==
		     VRX_SUCCESS;
	// Made before the write, so a write that succeeded is never reported
	// as a lack of memory.
	struct samr_DomInfo1 *dominfo = nullptr;
	if (ok && _dominfo != nullptr)
		ok = (dominfo = hpool_zero(mem_ctx, struct samr_DomInfo1)) != nullptr;
	if (!ok) {
		hpool_free(frame);
		return NT_STATUS_NO_MEMORY;
	}

	int ret = dsdb_autotransaction_request(vrx, req);

	const struct dsdb_control_password_change_status *pwd_stat = nullptr;
	if (req->context != nullptr) {
		auto *c = static_cast<struct vrx_control *>(req->context);
		pwd_stat = static_cast<const struct dsdb_control_password_change_status *>(c->data);
	}
	if (dominfo != nullptr) {
		if (pwd_stat != nullptr) {
			// the domain's 32-bit values in the reply's 16-bit fields: a
			// larger one is reported as the largest, never as its low bits
			dominfo->min_password_length =
			        (uint16_t)std::min<uint32_t>(pwd_stat->domain_data.minPwdLength, UINT16_MAX);
			dominfo->password_history_length =
			        (uint16_t)std::min<uint32_t>(pwd_stat->domain_data.pwdHistoryLength, UINT16_MAX);
			dominfo->password_properties = pwd_stat->domain_data.pwdProperties;
			dominfo->max_password_age = pwd_stat->domain_data.maxPwdAge;
			dominfo->min_password_age = pwd_stat->domain_data.minPwdAge;
		}
		*_dominfo = dominfo;
	}
	if (reject_reason != nullptr)
		*reject_reason = pwd_stat != nullptr ? pwd_stat->reject_reason : SAM_PWD_CHANGE_NO_ERROR;
	NTSTATUS status = map_write_result(vrx, ret, user_dn);
	hpool_free(frame);
	return status;
}

// Whether two new password forms are a valid pair for a trust account,
// logging why not.
NTSTATUS check_trust_password(const DATA_BLOB *new_password, const struct samr_Password *ntNewHash, const char *sid,
                              const char *dn)
{
	if (new_password == nullptr && ntNewHash == nullptr) {
		DEBUG(1,
		      ("samdb_set_password_sid: no new password provided sAMAccountName for SID[%s] DN[%s], returning "
		       "INVALID_PARAMETER\n",
		       sid, dn));
		return NT_STATUS_INVALID_PARAMETER;
	}
	if (new_password != nullptr && ntNewHash != nullptr) {
		DEBUG(1, ("samdb_set_password_sid: two new passwords provided sAMAccountName for SID[%s] DN[%s], "
		          "returning "
		          "INVALID_PARAMETER\n",
		          sid, dn));
		return NT_STATUS_INVALID_PARAMETER;
	}
	if (new_password != nullptr && (new_password->length % 2) != 0) {
		DEBUG(2, ("samdb_set_password_sid: invalid utf16 length (%zu) sAMAccountName for SID[%s] DN[%s], "
		          "returning WRONG_PASSWORD\n",
		          new_password->length, sid, dn));
		return NT_STATUS_WRONG_PASSWORD;
	}
	if (new_password != nullptr && new_password->length >= 500) {
		DEBUG(2, ("samdb_set_password_sid: utf16 password too long (%zu) sAMAccountName for SID[%s] DN[%s], "
		          "returning WRONG_PASSWORD\n",
		          new_password->length, sid, dn));
		return NT_STATUS_WRONG_PASSWORD;
	}
	return NT_STATUS_OK;
}

// Moves the account's current incoming trust password to the previous
// place and writes the new one, with its version, as current.
NTSTATUS roll_trust_password(struct vrx_context *vrx, void *frame, const struct vrx_message *user_msg, const char *sid,
                             const uint32_t *new_version, const DATA_BLOB *new_password,
                             const struct samr_Password *ntNewHash)
{
	const char *dn = vrx_dn_get_linearized(user_msg->dn);
	NTSTATUS status = check_trust_password(new_password, ntNewHash, sid, dn);
	if (!NT_STATUS_IS_OK(status))
		return status;
	const char *account = vrx_msg_find_attr_as_string(user_msg, "sAMAccountName", nullptr);
	if (account == nullptr) {
		DEBUG(1, ("samdb_set_password_sid: missing sAMAccountName for SID[%s] DN[%s], returning NO_SUCH_USER\n",
		          sid, dn));
		return NT_STATUS_NO_SUCH_USER;
	}
	const char *const tdo_attrs[] = {"trustAuthIncoming", "trustDirection", nullptr};
	struct vrx_message *tdo = nullptr;
	status = dsdb_trust_search_tdo_by_type(vrx, SEC_CHAN_DOMAIN, account, tdo_attrs, frame, &tdo);
	if (!NT_STATUS_IS_OK(status)) {
		DEBUG(1, ("samdb_set_password_sid: dsdb_trust_search_tdo failed(%s) for sAMAccountName[%s] SID[%s] "
		          "DN[%s], "
		          "returning INTERNAL_DB_CORRUPTION\n",
		          nt_errstr(status), account, sid, dn));
		return NT_STATUS_INTERNAL_DB_CORRUPTION;
	}
	uint32_t direction = vrx_msg_find_attr_as_uint(tdo, "trustDirection", 0);
	if ((direction & LSA_TRUST_DIRECTION_INBOUND) == 0) {
		DEBUG(1, ("samdb_set_password_sid: direction[0x%08X] is not inbound for sAMAccountName[%s] DN[%s] "
		          "TDO[%s], "
		          "returning INTERNAL_DB_CORRUPTION\n",
		          direction, account, dn, vrx_dn_get_linearized(tdo->dn)));
		return NT_STATUS_INTERNAL_DB_CORRUPTION;
	}

	auto *old = hpool_zero(frame, struct trustAuthInOutBlob);
	auto *blob = hpool_zero(frame, struct trustAuthInOutBlob);
	if (old == nullptr || blob == nullptr)
		return NT_STATUS_NO_MEMORY;
	const struct vrx_val *old_val = vrx_msg_find_vrx_val(tdo, "trustAuthIncoming");
	// The stored value and what is pulled from it hold the old passwords:
	// wiped on every way out, before the frame goes.
	struct old_secrets {
		const struct vrx_val *val;
		struct trustAuthInOutBlob *pulled = nullptr;
		~old_secrets()
		{
			if (pulled != nullptr) {
				dsdb_trust_wipe_auth_array(&pulled->current);
				dsdb_trust_wipe_auth_array(&pulled->previous);
			}
			if (val != nullptr && val->data != nullptr)
				explicit_bzero(val->data, val->length);
		}
	} guard{old_val};
	if (old_val != nullptr) {
		DATA_BLOB b = data_blob_const(old_val->data, old_val->length);
		if (ndr_pull_struct_blob_all(&b, frame, old, korvi::ndr::pull_fn<ndr_pull_trustAuthInOutBlob>) !=
		    NDR_ERR_SUCCESS) {
			DEBUG(1, ("samdb_set_password_sid: failed(%s) to parse trustAuthIncoming sAMAccountName[%s] "
			          "DN[%s] "
			          "TDO[%s], returning INTERNAL_DB_CORRUPTION\n",
			          "NDR pull", account, dn, vrx_dn_get_linearized(tdo->dn)));
			return NT_STATUS_INTERNAL_DB_CORRUPTION;
		}
		guard.pulled = old;
	}
	NTTIME now = nttime_now();
	uint32_t old_count = old->current.count;
	struct AuthenticationInformation *old_version = nullptr;
	for (uint32_t i = old->current.count; i > 0; i--) {
		struct AuthenticationInformation *e = &old->current.array[i - 1];
		if (e->AuthType == TRUST_AUTH_TYPE_NONE && i == old_count) {
			old_count--;
			continue;
		}
		// the entry nearest the start of the array is the one kept
		if (e->AuthType == TRUST_AUTH_TYPE_VERSION)
			old_version = e;
	}
	uint32_t version = new_version != nullptr ? *new_version : 0;
	if (old_version != nullptr && version != old_version->AuthInfo.version.version + 1) {
		old_version->AuthType = TRUST_AUTH_TYPE_NONE;
		old_version->LastUpdateTime = now;
		memset(&old_version->AuthInfo, 0, sizeof(old_version->AuthInfo));
	}

	uint32_t n = old_count > 2 ? old_count : 2;
	auto *cur = hpool_zero_array(frame, struct AuthenticationInformation, n);
	auto *prev = hpool_zero_array(frame, struct AuthenticationInformation, n);
	if (cur == nullptr || prev == nullptr)
		return NT_STATUS_NO_MEMORY;
	for (uint32_t i = 0; i < n; i++) {
		prev[i] = i < old_count ? old->current.array[i] : AuthenticationInformation{};
		if (i >= old_count) {
			prev[i].AuthType = TRUST_AUTH_TYPE_NONE;
			prev[i].LastUpdateTime = now;
		}
		cur[i].LastUpdateTime = now;
		cur[i].AuthType = TRUST_AUTH_TYPE_NONE;
	}
	if (ntNewHash != nullptr) {
		cur[0].AuthType = TRUST_AUTH_TYPE_NT4OWF;
		cur[0].AuthInfo.nt4owf.password = *ntNewHash;
	} else {
		cur[0].AuthType = TRUST_AUTH_TYPE_CLEAR;
		if (!korvi::narrow_to(new_password->length, &cur[0].AuthInfo.clear.size))
			return NT_STATUS_INVALID_PARAMETER;
		cur[0].AuthInfo.clear.password = new_password->data;
	}
	cur[1].AuthType = TRUST_AUTH_TYPE_VERSION;
	cur[1].AuthInfo.version.version = version;
	blob->count = n;
	blob->current.count = n;
	blob->current.array = cur;
	blob->previous.count = n;
	// Nothing to keep: the previous password is the new one.
	blob->previous.array = old_count != 0 ? prev : cur;

	DATA_BLOB pushed = data_blob_null;
	enum ndr_err_code err =
	        ndr_push_struct_blob(&pushed, frame, blob, korvi::ndr::push_fn<ndr_push_trustAuthInOutBlob>);
	// The current array holds the new hash (the clear text stays the
	// caller's); the old secrets go with the guard.
	explicit_bzero(&cur[0].AuthInfo, sizeof(cur[0].AuthInfo));
	if (err != NDR_ERR_SUCCESS) {
		DEBUG(1, ("samdb_set_password_sid: failed(%s) to generate trustAuthIncoming sAMAccountName[%s] DN[%s] "
		          "TDO[%s], returning UNSUCCESSFUL\n",
		          "NDR push", account, dn, vrx_dn_get_linearized(tdo->dn)));
		return err == NDR_ERR_ALLOC ? NT_STATUS_NO_MEMORY : NT_STATUS_UNSUCCESSFUL;
	}
	struct vrx_message *mod = vrx_msg_new(frame);
	struct vrx_val v = {pushed.data, 0};
	if (!korvi::narrow_to(pushed.length, &v.length)) {
		wipe_blob(&pushed);
		return NT_STATUS_INVALID_PARAMETER;
	}
	if (mod == nullptr ||
	    vrx_msg_add_empty(mod, "trustAuthIncoming", VRX_FLAG_MOD_REPLACE, nullptr) != VRX_SUCCESS ||
	    vrx_msg_add_value(mod, "trustAuthIncoming", &v, nullptr) != VRX_SUCCESS) {
		wipe_blob(&pushed);
		return NT_STATUS_NO_MEMORY;
	}
	mod->dn = tdo->dn;
	int ret = vrx_modify(vrx, mod);
	wipe_blob(&pushed);
	if (ret != VRX_SUCCESS) {
		DEBUG(1,
		      ("samdb_set_password_sid: failed to replace trustAuthIncoming sAMAccountName[%s] DN[%s] TDO[%s], "
		       "%s - %s\n",
		       account, dn, vrx_dn_get_linearized(tdo->dn), vrx_strerror(ret), vrx_errstring(vrx)));
		return dsdb_vrx_err_to_ntstatus(ret);
	}
	return NT_STATUS_OK;
}

int64_t bad_pwd_count_within_window(const struct vrx_message *user_msg, int64_t window, NTTIME now)
{
	int64_t bad_time = vrx_msg_find_attr_as_int64(user_msg, "badPasswordTime", 0);
	// The window is a negative interval: the count holds until
	// badPasswordTime plus its length.
	if (korvi::wrap_sub((uint64_t)bad_time, (uint64_t)window) >= now)
		return vrx_msg_find_attr_as_int(user_msg, "badPwdCount", 0);
	return 0;
}

// Gives the last element of msg the replace flag.
int last_replace(struct vrx_message *msg)
{
	msg->elements[msg->num_elements - 1].flags = VRX_FLAG_MOD_REPLACE;
	return VRX_SUCCESS;
}

struct default_attr {
	const char *name;
	const char *value;
};

const default_attr user_defaults[] = {
        {"accountExpires", "9223372036854775807"},
        {"badPasswordTime", "0"},
        {"badPwdCount", "0"},
        {"codePage", "0"},
        {"countryCode", "0"},
        {"lastLogoff", "0"},
        {"lastLogon", "0"},
        {"logonCount", "0"},
        {"pwdLastSet", "0"},
};

} // namespace

extern "C" {

KORVI_EXPORT enum samr_ValidationStatus samdb_check_password(const DATA_BLOB *utf8_blob, uint32_t pwdProperties,
                                                             uint32_t minPwdLength) noexcept
{
	// The blob is counted: a password is its bytes up to the first NUL.
	size_t len = utf8_blob->data != nullptr ? strnlen((const char *)utf8_blob->data, utf8_blob->length) : 0;
	char buf[1025];
	const char *text = "";
	HPOOL_CTX *heap = nullptr;
	if (len < sizeof(buf)) {
		memcpy(buf, utf8_blob->data != nullptr ? (const char *)utf8_blob->data : "", len);
		buf[len] = '\0';
		text = buf;
	} else {
		heap = hpool_new(nullptr);
		char *copy = heap != nullptr ? hpool_strndup(heap, (const char *)utf8_blob->data, len) : nullptr;
		if (copy == nullptr) {
			hpool_free(heap);
			// too long to copy, so long that it is never too short
			return (pwdProperties & DOMAIN_PASSWORD_COMPLEX) ? SAMR_VALIDATION_STATUS_NOT_COMPLEX_ENOUGH
			                                                 : SAMR_VALIDATION_STATUS_SUCCESS;
		}
		text = copy;
	}
	enum samr_ValidationStatus result = SAMR_VALIDATION_STATUS_SUCCESS;
	if (minPwdLength > strlen_m(text))
		result = SAMR_VALIDATION_STATUS_PWD_TOO_SHORT;
	else if ((pwdProperties & DOMAIN_PASSWORD_COMPLEX) != 0 && (text[0] == '\0' || !check_password_quality(text)))
		result = SAMR_VALIDATION_STATUS_NOT_COMPLEX_ENOUGH;
	explicit_bzero(const_cast<char *>(text), len);
	hpool_free(heap);
	return result;
}

KORVI_EXPORT int samdb_set_password_callback(struct vrx_request *req, struct vrx_reply *ares) noexcept
{
	if (ares == nullptr)
		return vrx_request_done(req, VRX_ERR_OPERATIONS_ERROR);
	int ret = VRX_ERR_OPERATIONS_ERROR;
	if (ares->error != VRX_SUCCESS || ares->type == VRX_REPLY_DONE) {
		struct vrx_control *c = vrx_reply_get_control(ares, DSDB_CONTROL_PASSWORD_CHANGE_STATUS_OID);
		if (c != nullptr)
			req->context = hpool_steal(req, c);
		ret = ares->error;
	}
	hpool_free(ares);
	return vrx_request_done(req, ret);
}

KORVI_EXPORT NTSTATUS samdb_set_password(struct vrx_context *vrx, void *mem_ctx, struct vrx_dn *user_dn,
                                         struct vrx_dn *domain_dn, const DATA_BLOB *new_password,
                                         const struct samr_Password *lmNewHash, const struct samr_Password *ntNewHash,
                                         const struct samr_Password *lmOldHash, const struct samr_Password *ntOldHash,
                                         enum samPwdChangeReason *reject_reason,
                                         struct samr_DomInfo1 **_dominfo) noexcept
{
	(void)domain_dn;
	return set_password_internal(vrx, mem_ctx, user_dn, new_password, lmNewHash, ntNewHash, lmOldHash, ntOldHash,
	                             reject_reason, _dominfo, false);
}

KORVI_EXPORT NTSTATUS samdb_set_password_sid(
        struct vrx_context *vrx, void *mem_ctx, const struct dom_sid *user_sid, const uint32_t *new_version,
        const DATA_BLOB *new_password, const struct samr_Password *lmNewHash, const struct samr_Password *ntNewHash,
        const struct samr_Password *lmOldHash, const struct samr_Password *ntOldHash,
        enum samPwdChangeReason *reject_reason, struct samr_DomInfo1 **_dominfo) noexcept
{
	if (_dominfo != nullptr)
		*_dominfo = nullptr;
	HPOOL_CTX *frame = korvi::hpool::try_stackframe(__location__);
	if (frame == nullptr)
		return NT_STATUS_NO_MEMORY;
	int ret = vrx_transaction_start(vrx);
	if (ret != VRX_SUCCESS) {
		DEBUG(1, ("Failed to start transaction: %s\n", vrx_errstring(vrx)));
		hpool_free(frame);
		return NT_STATUS_TRANSACTION_ABORTED;
	}
	NTSTATUS status = NT_STATUS_OK;
	char sid_text[DOM_SID_STR_BUFLEN];
	dom_sid_string_buf(user_sid, sid_text, sizeof(sid_text));
	const char *const attrs[] = {"userAccountControl", "sAMAccountName", nullptr};
	struct vrx_message *msg = nullptr;
	char *enc = ldap_encode_ndr_dom_sid(frame, user_sid);
	if (enc == nullptr) {
		status = NT_STATUS_NO_MEMORY;
	} else {
		ret = dsdb_search_one(vrx, frame, &msg, vrx_get_default_basedn(vrx), VRX_SCOPE_SUBTREE, attrs, 0,
		                      "(&(objectSid=%s)(objectClass=user))", enc);
		if (ret != VRX_SUCCESS) {
			DEBUG(3,
			      ("samdb_set_password_sid: SID[%s] not found in samdb %s - %s, returning NO_SUCH_USER\n",
			       sid_text, vrx_strerror(ret), vrx_errstring(vrx)));
			status = NT_STATUS_NO_SUCH_USER;
		}
	}
	if (NT_STATUS_IS_OK(status)) {
		uint32_t uac = vrx_msg_find_attr_as_uint(msg, "userAccountControl", 0);
		if ((uac & account_types) == 0) {
			DEBUG(1, ("samdb_set_password_sid: invalid userAccountControl[0x%08X] for SID[%s] DN[%s], "
			          "returning "
			          "NO_SUCH_USER\n",
			          uac, sid_text, vrx_dn_get_linearized(msg->dn)));
			status = NT_STATUS_NO_SUCH_USER;
		} else if (uac & UF_INTERDOMAIN_TRUST_ACCOUNT) {
			status = roll_trust_password(vrx, frame, msg, sid_text, new_version, new_password, ntNewHash);
		}
	}
	if (NT_STATUS_IS_OK(status))
		status = set_password_internal(vrx, mem_ctx, msg->dn, new_password, lmNewHash, ntNewHash, lmOldHash,
		                               ntOldHash, reject_reason, _dominfo, true);
	if (!NT_STATUS_IS_OK(status)) {
		vrx_transaction_cancel(vrx);
		hpool_free(frame);
		return status;
	}
	ret = vrx_transaction_commit(vrx);
	if (ret != VRX_SUCCESS) {
		DEBUG(0, ("Failed to commit transaction to change password on %s: %s\n", vrx_dn_get_linearized(msg->dn),
		          vrx_errstring(vrx)));
		status = NT_STATUS_TRANSACTION_ABORTED;
	}
	hpool_free(frame);
	return status;
}

KORVI_EXPORT NTSTATUS dsdb_update_bad_pwd_count(void *mem_ctx, struct vrx_context *vrx,
                                                const struct vrx_message *user_msg,
                                                const struct vrx_message *domain_msg,
                                                struct vrx_message **_mod_msg) noexcept
{
	*_mod_msg = nullptr;
	NTTIME now = nttime_now();
	uint32_t rid = 0;
	uint32_t pwd_props = vrx_msg_find_attr_as_uint(domain_msg, "pwdProperties", UINT32_MAX);
	if (vrx_msg_find_vrx_val(user_msg, "objectSid") != nullptr && (pwd_props & DOMAIN_PASSWORD_LOCKOUT_ADMINS) == 0)
		rid = samdb_result_rid_from_sid(nullptr, user_msg, "objectSid", 0);
	int threshold = vrx_msg_find_attr_as_int(domain_msg, "lockoutThreshold", 0);
	const char *dn_text = vrx_dn_get_linearized(user_msg->dn);
	if (threshold == 0 || rid == rid_administrator) {
		DEBUG(5, ("Not updating badPwdCount on %s after wrong password\n", dn_text));
		return NT_STATUS_OK;
	}
	struct vrx_message *mod = vrx_msg_new(mem_ctx);
	if (mod == nullptr || (mod->dn = vrx_dn_copy(mod, user_msg->dn)) == nullptr) {
		hpool_free(mod);
		return NT_STATUS_NO_MEMORY;
	}
	int64_t window = vrx_msg_find_attr_as_int64(domain_msg, "lockOutObservationWindow", 0);
	// Saturated: a stored count past int must not wrap to a small one.
	const int count = (int)std::clamp<int64_t>(bad_pwd_count_within_window(user_msg, window, now) + 1, INT_MIN,
	                                           INT_MAX);
	int ret = samdb_msg_add_int(vrx, mod, mod, "badPwdCount", count);
	if (ret == VRX_SUCCESS)
		ret = samdb_msg_add_int64(vrx, mod, mod, "badPasswordTime", (int64_t)now);
	bool lock = count >= threshold;
	if (ret == VRX_SUCCESS && lock)
		ret = samdb_msg_add_int64(vrx, mod, mod, "lockoutTime", (int64_t)now);
	if (ret != VRX_SUCCESS) {
		hpool_free(mod);
		return NT_STATUS_NO_MEMORY;
	}
	if (lock)
		DEBUG(5, ("Locked out user %s after %d wrong passwords\n", dn_text, count));
	else
		DEBUG(5, ("Updated badPwdCount on %s after %d wrong passwords\n", dn_text, count));
	for (uint32_t i = 0; i < mod->num_elements; i++)
		mod->elements[i].flags = VRX_FLAG_MOD_REPLACE;
	*_mod_msg = mod;
	return NT_STATUS_OK;
}

KORVI_EXPORT int samdb_result_effective_badPwdCount(struct vrx_context *vrx, void *mem_ctx, struct vrx_dn *domain_dn,
                                                    const struct vrx_message *user_msg) noexcept
{
	int64_t window = samdb_search_int64(vrx, mem_ctx, 0, domain_dn, "lockOutObservationWindow", nullptr);
	return (int)std::clamp<int64_t>(bad_pwd_count_within_window(user_msg, window, nttime_now()), INT_MIN, INT_MAX);
}

KORVI_EXPORT int dsdb_user_obj_set_defaults(struct vrx_context *vrx, struct vrx_message *usr_obj) noexcept
{
	for (const auto &d : user_defaults) {
		int ret = samdb_find_or_add_attribute(vrx, usr_obj, d.name, d.value);
		if (ret != VRX_SUCCESS)
			return ret;
	}
	return VRX_SUCCESS;
}

KORVI_EXPORT int dsdb_user_obj_set_account_type(struct vrx_context *vrx, struct vrx_message *usr_obj,
                                                uint32_t user_account_control, uint32_t *account_type_p) noexcept
{
	uint32_t account_type = ds_uf2atype(user_account_control);
	if (account_type == 0) {
		vrx_set_errstring(vrx, "dsdb: Unrecognized account type!");
		return VRX_ERR_UNWILLING_TO_PERFORM;
	}
	int ret = samdb_msg_add_uint(vrx, usr_obj, usr_obj, "sAMAccountType", account_type);
	if (ret != VRX_SUCCESS)
		return ret;
	if (account_type_p != nullptr)
		*account_type_p = account_type;
	return last_replace(usr_obj);
}

KORVI_EXPORT int dsdb_user_obj_set_primary_group_id(struct vrx_context *vrx, struct vrx_message *usr_obj,
                                                    uint32_t user_account_control, uint32_t *group_rid_p) noexcept
{
	uint32_t rid = ds_uf2prim_group_rid(user_account_control);
	int ret = samdb_msg_add_uint(vrx, usr_obj, usr_obj, "primaryGroupID", rid);
	if (ret != VRX_SUCCESS)
		return ret;
	if (group_rid_p != nullptr)
		*group_rid_p = rid;
	return last_replace(usr_obj);
}

KORVI_EXPORT NTSTATUS samdb_create_foreign_security_principal(struct vrx_context *vrx, void *mem_ctx,
                                                              const struct dom_sid *sid,
                                                              struct vrx_dn **ret_dn) noexcept
{
	*ret_dn = nullptr;
	char *sidstr = dom_sid_string(mem_ctx, sid);
	if (sidstr == nullptr)
		return NT_STATUS_NO_MEMORY;
	struct vrx_dn *basedn = vrx_get_default_basedn(vrx);
	struct vrx_dn *container = nullptr;
	int ret = basedn != nullptr ? dsdb_wellknown_dn(vrx, sidstr, basedn, "22B70C67D56E4EFB91E9300FCA3DC1AA", &container)
	                            : VRX_ERR_NO_SUCH_OBJECT;
	if (ret != VRX_SUCCESS) {
		DEBUG(0, ("Failed to find DN for ForeignSecurityPrincipal container - %s\n", vrx_errstring(vrx)));
		hpool_free(sidstr);
		return NT_STATUS_INTERNAL_DB_CORRUPTION;
	}
	struct vrx_message *msg = vrx_msg_new(sidstr);
	if (msg == nullptr || (msg->dn = vrx_dn_copy(msg, container)) == nullptr ||
	    !vrx_dn_add_child_fmt(msg->dn, "CN=%s", sidstr) ||
	    vrx_msg_add_string(msg, "objectClass", "foreignSecurityPrincipal") != VRX_SUCCESS) {
		hpool_free(sidstr);
		return NT_STATUS_NO_MEMORY;
	}
	ret = vrx_add(vrx, msg);
	if (ret != VRX_SUCCESS) {
		DEBUG(0, ("Failed to create foreignSecurityPrincipal record %s: %s\n", vrx_dn_get_linearized(msg->dn),
		          vrx_errstring(vrx)));
		hpool_free(sidstr);
		return NT_STATUS_INTERNAL_DB_CORRUPTION;
	}
	*ret_dn = hpool_steal(mem_ctx, msg->dn);
	hpool_free(sidstr);
	return NT_STATUS_OK;
}

} // extern "C"
