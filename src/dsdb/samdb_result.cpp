// Readers that turn one attribute of a SAM entry into the value the SAM and
// authentication code works with, and builders that put such values into a
// change message.

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <strings.h>

#include <korvi/debug.h>
#include <korvi/ds_flags.h>
#include <korvi/dsdb.h>
#include <korvi/gen/ndr_lsa.h>
#include <korvi/gen/ndr_samr.h>
#include <korvi/hpool.h>
#include <korvi/ndr_sid.h>
#include <korvi/param_accessors.h>
#include <korvi/security.h>

#include "dsdb/password_age.h"
#include "ndr/typed_fn.h"
#include "os/narrow.h"

namespace {

int oom(struct vrx_context *vrx)
{
	return vrx_error_at(vrx, VRX_ERR_OPERATIONS_ERROR, "vrx out of memory", __FILE__, __LINE__);
}

// Exactly one hash of the attribute, NULL for none, or corruption for more.
NTSTATUS one_hash(void *mem_ctx, const struct vrx_message *msg, const char *attr, struct samr_Password **out)
{
	struct samr_Password *hashes = nullptr;
	unsigned n = samdb_result_hashes(mem_ctx, msg, attr, &hashes);
	if (n > 1) {
		hpool_free(hashes);
		return NT_STATUS_INTERNAL_DB_CORRUPTION;
	}
	*out = n == 1 ? hashes : nullptr;
	return NT_STATUS_OK;
}

int add_addval_delval(struct vrx_context *vrx, void *mem_ctx, struct vrx_message *msg, const char *attr_name,
                      const char *value, int op)
{
	char *v = hpool_strdup(mem_ctx, value);
	if (v == nullptr)
		return oom(vrx);
	if (v[0] == '\0')
		return VRX_SUCCESS;
	uint32_t v_len;
	if (!korvi::narrow_to(strlen(v), &v_len))
		return vrx_error_at(vrx, VRX_ERR_OPERATIONS_ERROR, "value too long", __FILE__, __LINE__);
	struct vrx_message_element *el = nullptr;
	for (uint32_t i = 0; i < msg->num_elements; i++) {
		if ((msg->elements[i].flags & VRX_FLAG_MOD_MASK) == (unsigned)op &&
		    strcasecmp(msg->elements[i].name, attr_name) == 0) {
			el = &msg->elements[i];
			break;
		}
	}
	if (el == nullptr) {
		int ret = vrx_msg_add_empty(msg, attr_name, op, &el);
		if (ret != VRX_SUCCESS)
			return ret;
	}
	KORVI_BOUND(el->num_values < UINT32_MAX); // each value is held in memory
	auto *vals = hpool_realloc_array(msg->elements, el->values, struct vrx_val, el->num_values + 1);
	if (vals == nullptr)
		return oom(vrx);
	el->values = vals;
	el->values[el->num_values].data = (uint8_t *)v;
	el->values[el->num_values].length = v_len;
	el->num_values++;
	return VRX_SUCCESS;
}

} // namespace

extern "C" {

KORVI_EXPORT struct vrx_dn *samdb_result_dn(struct vrx_context *vrx, void *mem_ctx, const struct vrx_message *msg,
                                            const char *attr, struct vrx_dn *default_value) noexcept
{
	struct vrx_dn *dn = vrx_msg_find_attr_as_dn(vrx, mem_ctx, msg, attr);
	return dn != nullptr ? dn : default_value;
}

KORVI_EXPORT struct dom_sid *samdb_result_dom_sid(void *mem_ctx, const struct vrx_message *msg,
                                                  const char *attr) noexcept
{
	const struct vrx_val *v = vrx_msg_find_vrx_val(msg, attr);
	if (v == nullptr)
		return nullptr;
	auto *sid = hpool_zero(mem_ctx, struct dom_sid);
	if (sid == nullptr)
		return nullptr;
	if (!sid_parse(v->data, v->length, sid)) {
		hpool_free(sid);
		return nullptr;
	}
	return sid;
}

KORVI_EXPORT uint32_t samdb_result_rid_from_sid(void *mem_ctx, const struct vrx_message *msg, const char *attr,
                                                uint32_t default_value) noexcept
{
	struct dom_sid *sid = samdb_result_dom_sid(mem_ctx, msg, attr);
	if (sid == nullptr)
		return default_value;
	uint32_t rid = sid->num_auths > 0 ? sid->sub_auths[sid->num_auths - 1] : default_value;
	hpool_free(sid);
	return rid;
}

KORVI_EXPORT struct dom_sid *samdb_result_sid_prefix(void *mem_ctx, const struct vrx_message *msg,
                                                     const char *attr) noexcept
{
	struct dom_sid *sid = samdb_result_dom_sid(mem_ctx, msg, attr);
	if (sid == nullptr)
		return nullptr;
	if (sid->num_auths < 1) {
		hpool_free(sid);
		return nullptr;
	}
	sid->num_auths--;
	return sid;
}

KORVI_EXPORT struct GUID samdb_result_guid(const struct vrx_message *msg, const char *attr) noexcept
{
	struct GUID guid = {};
	const struct vrx_val *v = vrx_msg_find_vrx_val(msg, attr);
	if (v == nullptr)
		return guid;
	DATA_BLOB b = data_blob_const(v->data, v->length);
	if (!NT_STATUS_IS_OK(GUID_from_ndr_blob(&b, &guid)))
		return GUID{};
	return guid;
}

KORVI_EXPORT NTTIME samdb_result_nttime(const struct vrx_message *msg, const char *attr, NTTIME default_value) noexcept
{
	return vrx_msg_find_attr_as_uint64(msg, attr, default_value);
}

KORVI_EXPORT NTTIME samdb_result_last_logoff(const struct vrx_message *msg) noexcept
{
	return korvi::dsdb::time_or_never(msg, "lastLogoff");
}

KORVI_EXPORT NTTIME samdb_result_account_expires(const struct vrx_message *msg) noexcept
{
	return korvi::dsdb::time_or_never(msg, "accountExpires");
}

KORVI_EXPORT NTTIME samdb_result_allow_password_change(struct vrx_context *vrx, void *mem_ctx, struct vrx_dn *domain_dn,
                                                       const struct vrx_message *msg, const char *attr) noexcept
{
	return korvi::dsdb::allow_password_change(
	        msg, attr, [&] { return samdb_search_int64(vrx, mem_ctx, 0, domain_dn, "minPwdAge", nullptr); });
}

KORVI_EXPORT NTTIME samdb_result_force_password_change(struct vrx_context *vrx, void *mem_ctx, struct vrx_dn *domain_dn,
                                                       const struct vrx_message *msg) noexcept
{
	return korvi::dsdb::force_password_change(
	        msg, [&] { return samdb_search_int64(vrx, mem_ctx, 0, domain_dn, "maxPwdAge", nullptr); });
}

KORVI_EXPORT struct samr_Password *samdb_result_hash(void *mem_ctx, const struct vrx_message *msg,
                                                     const char *attr) noexcept
{
	const struct vrx_val *v = vrx_msg_find_vrx_val(msg, attr);
	if (v == nullptr || v->length < 16)
		return nullptr;
	auto *h = hpool_zero(mem_ctx, struct samr_Password);
	if (h == nullptr)
		return nullptr;
	memcpy(h->hash, v->data, 16);
	return h;
}

KORVI_EXPORT unsigned int samdb_result_hashes(void *mem_ctx, const struct vrx_message *msg, const char *attr,
                                              struct samr_Password **hashes) noexcept
{
	*hashes = nullptr;
	const struct vrx_val *v = vrx_msg_find_vrx_val(msg, attr);
	if (v == nullptr || v->length < 16)
		return 0;
	unsigned n = v->length / 16;
	auto *h = hpool_array(mem_ctx, struct samr_Password, n);
	if (h == nullptr)
		return 0;
	for (unsigned i = 0; i < n; i++)
		memcpy(h[i].hash, v->data + i * 16, 16);
	*hashes = h;
	return n;
}

KORVI_EXPORT NTSTATUS samdb_result_passwords_from_history(void *mem_ctx, struct loadparm_context *lp_ctx,
                                                          const struct vrx_message *msg, unsigned int idx,
                                                          const struct samr_Password **lm_pwd,
                                                          const struct samr_Password **nt_pwd) noexcept
{
	if (nt_pwd != nullptr) {
		struct samr_Password *h = nullptr;
		unsigned n = samdb_result_hashes(mem_ctx, msg, "ntPwdHistory", &h);
		*nt_pwd = idx < n ? &h[idx] : nullptr;
	}
	if (lm_pwd != nullptr) {
		*lm_pwd = nullptr;
		if (lpcfg_lanman_auth(lp_ctx)) {
			struct samr_Password *h = nullptr;
			unsigned n = samdb_result_hashes(mem_ctx, msg, "lmPwdHistory", &h);
			*lm_pwd = idx < n ? &h[idx] : nullptr;
		}
	}
	return NT_STATUS_OK;
}

KORVI_EXPORT NTSTATUS samdb_result_passwords_no_lockout(void *mem_ctx, struct loadparm_context *lp_ctx,
                                                        const struct vrx_message *msg, struct samr_Password **lm_pwd,
                                                        struct samr_Password **nt_pwd) noexcept
{
	if (nt_pwd != nullptr) {
		NTSTATUS st = one_hash(mem_ctx, msg, "unicodePwd", nt_pwd);
		if (!NT_STATUS_IS_OK(st))
			return st;
	}
	if (lm_pwd != nullptr) {
		*lm_pwd = nullptr;
		if (lpcfg_lanman_auth(lp_ctx)) {
			NTSTATUS st = one_hash(mem_ctx, msg, "dBCSPwd", lm_pwd);
			if (!NT_STATUS_IS_OK(st))
				return st;
		}
	}
	return NT_STATUS_OK;
}

KORVI_EXPORT NTSTATUS samdb_result_passwords(void *mem_ctx, struct loadparm_context *lp_ctx,
                                             const struct vrx_message *msg, struct samr_Password **lm_pwd,
                                             struct samr_Password **nt_pwd) noexcept
{
	uint32_t acb = samdb_result_acct_flags(msg, "msDS-User-Account-Control-Computed");
	if (acb & 0x400) {
		DEBUG(3, ("samdb_result_passwords: Account for user %s was locked out.\n",
		          msg->dn != nullptr ? vrx_dn_get_linearized(msg->dn) : ""));
		return NT_STATUS_ACCOUNT_LOCKED_OUT;
	}
	return samdb_result_passwords_no_lockout(mem_ctx, lp_ctx, msg, lm_pwd, nt_pwd);
}

KORVI_EXPORT struct samr_LogonHours samdb_result_logon_hours(void *mem_ctx, const struct vrx_message *msg,
                                                             const char *attr) noexcept
{
	struct samr_LogonHours hours = {};
	const struct vrx_val *v = vrx_msg_find_vrx_val(msg, attr);
	// the units are a 16-bit count: a longer (damaged) value keeps the most
	// whole bytes that count can hold
	uint32_t units = v != nullptr ? (uint32_t)std::min<uint64_t>((uint64_t)v->length * 8, 0xFFF8) : 168;
	size_t bytes = units / 8;
	auto *bits = (uint8_t *)hpool_size(mem_ctx, bytes != 0 ? bytes : 1);
	if (bits == nullptr)
		return hours;
	memset(bits, 0xFF, bytes);
	if (v != nullptr)
		memcpy(bits, v->data, v->length < bytes ? v->length : bytes);
	hours.units_per_week = (uint16_t)units;
	hours.bits = bits;
	return hours;
}

KORVI_EXPORT uint32_t samdb_result_acct_flags(const struct vrx_message *msg, const char *attr) noexcept
{
	return korvi::dsdb::acct_flags(msg, attr);
}

KORVI_EXPORT NTSTATUS samdb_result_parameters(void *mem_ctx, const struct vrx_message *msg, const char *attr,
                                              struct lsa_BinaryString *s) noexcept
{
	if (s == nullptr)
		return NT_STATUS_INVALID_PARAMETER;
	*s = lsa_BinaryString{};
	const struct vrx_val *v = vrx_msg_find_vrx_val(msg, attr);
	if (v == nullptr)
		return NT_STATUS_OK;
	if (v->length % 2 != 0)
		return NT_STATUS_INTERNAL_DB_CORRUPTION;
	// The counts are 16-bit: a longer value cannot be represented.
	if (v->length > 0xFFFF)
		return NT_STATUS_INTERNAL_DB_CORRUPTION;
	auto *units = hpool_array(mem_ctx, uint16_t, v->length / 2);
	if (units == nullptr && v->length != 0)
		return NT_STATUS_NO_MEMORY;
	for (uint32_t i = 0; i < v->length / 2; i++)
		units[i] = (uint16_t)(v->data[2 * i] | (v->data[2 * i + 1] << 8));
	s->array = units;
	s->length = s->size = (uint16_t)v->length;
	return NT_STATUS_OK;
}

KORVI_EXPORT struct vrx_message_element *samdb_find_attribute(struct vrx_context *vrx, const struct vrx_message *msg,
                                                              const char *name, const char *value) noexcept
{
	(void)vrx;
	struct vrx_message_element *el = vrx_msg_find_element(msg, name);
	if (el == nullptr || value == nullptr)
		return nullptr;
	for (uint32_t i = 0; i < el->num_values; i++)
		if (strncasecmp(value, (const char *)el->values[i].data, el->values[i].length) == 0 &&
		    strlen(value) == el->values[i].length)
			return el;
	return nullptr;
}

KORVI_EXPORT int samdb_find_or_add_attribute(struct vrx_context *vrx, struct vrx_message *msg, const char *name,
                                             const char *set_value) noexcept
{
	(void)vrx;
	if (vrx_msg_find_element(msg, name) != nullptr)
		return VRX_SUCCESS;
	unsigned before = msg->num_elements;
	int ret = vrx_msg_add_string(msg, name, set_value);
	if (ret != VRX_SUCCESS)
		return ret;
	if (msg->num_elements > before)
		msg->elements[msg->num_elements - 1].flags = VRX_FLAG_MOD_ADD;
	return VRX_SUCCESS;
}

KORVI_EXPORT int samdb_msg_add_dom_sid(struct vrx_context *vrx, void *mem_ctx, struct vrx_message *msg,
                                       const char *attr_name, const struct dom_sid *sid) noexcept
{
	DATA_BLOB b = data_blob_null;
	enum ndr_err_code err =
	        ndr_push_struct_blob(&b, (HPOOL_CTX *)mem_ctx, sid, korvi::ndr::push_fn<ndr_push_dom_sid>);
	if (err != NDR_ERR_SUCCESS)
		return vrx_error_at(vrx, VRX_ERR_OPERATIONS_ERROR, "operations error", __FILE__, __LINE__);
	KORVI_BOUND(b.length <= UINT32_MAX); // an NDR push keeps its offset in 32 bits
	struct vrx_val v = {b.data, (uint32_t)b.length};
	return vrx_msg_add_value(msg, attr_name, &v, nullptr);
}

KORVI_EXPORT int samdb_msg_add_delete(struct vrx_context *vrx, void *mem_ctx, struct vrx_message *msg,
                                      const char *attr_name) noexcept
{
	(void)vrx;
	(void)mem_ctx;
	return vrx_msg_add_empty(msg, attr_name, VRX_FLAG_MOD_REPLACE, nullptr);
}

KORVI_EXPORT int samdb_msg_add_addval(struct vrx_context *vrx, void *mem_ctx, struct vrx_message *msg,
                                      const char *attr_name, const char *value) noexcept
{
	return add_addval_delval(vrx, mem_ctx, msg, attr_name, value, VRX_FLAG_MOD_ADD);
}

KORVI_EXPORT int samdb_msg_add_delval(struct vrx_context *vrx, void *mem_ctx, struct vrx_message *msg,
                                      const char *attr_name, const char *value) noexcept
{
	return add_addval_delval(vrx, mem_ctx, msg, attr_name, value, VRX_FLAG_MOD_DELETE);
}

KORVI_EXPORT int samdb_msg_add_int(struct vrx_context *vrx, void *mem_ctx, struct vrx_message *msg,
                                   const char *attr_name, int v) noexcept
{
	char *s = hpool_asprintf(mem_ctx, "%d", v);
	if (s == nullptr)
		return oom(vrx);
	return vrx_msg_add_string(msg, attr_name, s);
}

KORVI_EXPORT int samdb_msg_add_uint(struct vrx_context *vrx, void *mem_ctx, struct vrx_message *msg,
                                    const char *attr_name, unsigned int v) noexcept
{
	return samdb_msg_add_int(vrx, mem_ctx, msg, attr_name, (int)v);
}

KORVI_EXPORT int samdb_msg_add_int64(struct vrx_context *vrx, void *mem_ctx, struct vrx_message *msg,
                                     const char *attr_name, int64_t v) noexcept
{
	char *s = hpool_asprintf(mem_ctx, "%lld", (long long)v);
	if (s == nullptr)
		return oom(vrx);
	return vrx_msg_add_string(msg, attr_name, s);
}

KORVI_EXPORT int samdb_msg_add_uint64(struct vrx_context *vrx, void *mem_ctx, struct vrx_message *msg,
                                      const char *attr_name, uint64_t v) noexcept
{
	return samdb_msg_add_int64(vrx, mem_ctx, msg, attr_name, (int64_t)v);
}

KORVI_EXPORT int samdb_msg_add_hash(struct vrx_context *vrx, void *mem_ctx, struct vrx_message *msg,
                                    const char *attr_name, const struct samr_Password *hash) noexcept
{
	if (hash == nullptr)
		return VRX_ERR_OPERATIONS_ERROR;
	auto *copy = (uint8_t *)hpool_memdup(mem_ctx, hash->hash, 16);
	if (copy == nullptr)
		return oom(vrx);
	struct vrx_val v = {copy, 16};
	return vrx_msg_add_value(msg, attr_name, &v, nullptr);
}

KORVI_EXPORT int samdb_msg_add_hashes(struct vrx_context *vrx, void *mem_ctx, struct vrx_message *msg,
                                      const char *attr_name, struct samr_Password *hashes, unsigned int count) noexcept
{
	if ((uint64_t)count * 16 > UINT32_MAX)
		return VRX_ERR_OPERATIONS_ERROR;
	auto *buf = (uint8_t *)hpool_size(mem_ctx, count != 0 ? (size_t)count * 16 : 1);
	if (buf == nullptr)
		return oom(vrx);
	for (unsigned i = 0; i < count; i++)
		memcpy(buf + i * 16, hashes[i].hash, 16);
	struct vrx_val v = {buf, count * 16};
	return vrx_msg_add_value(msg, attr_name, &v, nullptr);
}

KORVI_EXPORT int samdb_msg_add_acct_flags(struct vrx_context *vrx, void *mem_ctx, struct vrx_message *msg,
                                          const char *attr_name, uint32_t v) noexcept
{
	return samdb_msg_add_uint(vrx, mem_ctx, msg, attr_name, ds_acb2uf(v));
}

KORVI_EXPORT int samdb_msg_add_logon_hours(struct vrx_context *vrx, void *mem_ctx, struct vrx_message *msg,
                                           const char *attr_name, struct samr_LogonHours *hours) noexcept
{
	(void)vrx;
	(void)mem_ctx;
	if (hours == nullptr || (hours->bits == nullptr && hours->units_per_week >= 8))
		return VRX_ERR_OPERATIONS_ERROR;
	struct vrx_val v = {hours->bits, (uint32_t)(hours->units_per_week / 8)};
	return vrx_msg_add_value(msg, attr_name, &v, nullptr);
}

KORVI_EXPORT int samdb_msg_add_parameters(struct vrx_context *vrx, void *mem_ctx, struct vrx_message *msg,
                                          const char *attr_name, struct lsa_BinaryString *parameters) noexcept
{
	(void)vrx;
	if (parameters == nullptr || (parameters->array == nullptr && parameters->length >= 2))
		return VRX_ERR_OPERATIONS_ERROR;
	if (parameters->length % 2 != 0)
		return VRX_ERR_INVALID_ATTRIBUTE_SYNTAX;
	auto *buf = (uint8_t *)hpool_size(mem_ctx, parameters->length != 0 ? parameters->length : 1);
	if (buf == nullptr)
		return VRX_ERR_OPERATIONS_ERROR;
	for (unsigned i = 0; i < parameters->length / 2u; i++) {
		buf[2 * i] = (uint8_t)(parameters->array[i] & 0xFF);
		buf[2 * i + 1] = (uint8_t)(parameters->array[i] >> 8);
	}
	struct vrx_val v = {buf, parameters->length};
	return vrx_msg_add_steal_value(msg, attr_name, &v);
}

KORVI_EXPORT int samdb_msg_set_uint(struct vrx_context *vrx, void *mem_ctx, struct vrx_message *msg,
                                    const char *attr_name, unsigned int v) noexcept
{
	struct vrx_message_element *el = vrx_msg_find_element(msg, attr_name);
	if (el != nullptr)
		el->num_values = 0;
	return samdb_msg_add_uint(vrx, mem_ctx, msg, attr_name, v);
}

} // extern "C"
