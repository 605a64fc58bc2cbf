// Typed access to a DN's extended components ("<GUID=..>", "<SID=..>",
// "<RMD_FLAGS=..>"), the flags of linked values, and lookups between a DN,
// its objectGUID and its objectSid.

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <korvi/debug.h>
#include <korvi/dsdb.h>
#include <korvi/gen/ndr_misc.h>
#include <korvi/hpool.h>
#include <korvi/ldap_ndr.h>
#include <korvi/ndr_sid.h>
#include <korvi/security.h>

#include "ndr/typed_fn.h"
#include "os/narrow.h"

namespace {

// A numeric component parsed with automatic base (decimal, 0x hex, leading 0
// octal); an unparsable text reads as 0.
template <typename T>
NTSTATUS component_number(struct vrx_dn *dn, const char *name, T *out)
{
	const struct vrx_val *v = vrx_dn_get_extended_component(dn, name);
	if (v == nullptr)
		return NT_STATUS_OBJECT_NAME_NOT_FOUND;
	HPOOL_CTX *tmp = hpool_new(nullptr);
	char *s = tmp != nullptr ? hpool_strndup(tmp, (const char *)v->data, v->length) : nullptr;
	if (s == nullptr) {
		hpool_free(tmp);
		return NT_STATUS_NO_MEMORY;
	}
	// a number the field cannot hold is refused, not cut to its low bits
	// (a component of 4294967297 read as 1)
	unsigned long long n = strtoull(s, nullptr, 0);
	hpool_free(tmp);
	return korvi::narrow_to(n, out) ? NT_STATUS_OK : NT_STATUS_INVALID_PARAMETER;
}

} // namespace

extern "C" {

KORVI_EXPORT int dsdb_set_extended_dn_guid(struct vrx_dn *dn, const struct GUID *guid,
                                           const char *component_name) noexcept
{
	HPOOL_CTX *tmp = hpool_new(nullptr);
	if (tmp == nullptr)
		return VRX_ERR_OPERATIONS_ERROR;
	DATA_BLOB b = data_blob_null;
	if (!NT_STATUS_IS_OK(GUID_to_ndr_blob(guid, tmp, &b))) {
		hpool_free(tmp);
		return VRX_ERR_INVALID_ATTRIBUTE_SYNTAX;
	}
	KORVI_BOUND(b.length == 16); // a GUID's NDR form
	struct vrx_val v = {b.data, (uint32_t)b.length};
	int ret = vrx_dn_set_extended_component(dn, component_name, &v);
	hpool_free(tmp);
	return ret;
}

KORVI_EXPORT NTSTATUS dsdb_get_extended_dn_guid(struct vrx_dn *dn, struct GUID *guid,
                                                const char *component_name) noexcept
{
	const struct vrx_val *v = vrx_dn_get_extended_component(dn, component_name);
	if (v == nullptr)
		return NT_STATUS_OBJECT_NAME_NOT_FOUND;
	DATA_BLOB b = data_blob_const(v->data, v->length);
	return GUID_from_ndr_blob(&b, guid);
}

KORVI_EXPORT NTSTATUS dsdb_get_extended_dn_uint64(struct vrx_dn *dn, uint64_t *val, const char *component_name) noexcept
{
	return component_number(dn, component_name, val);
}

KORVI_EXPORT NTSTATUS dsdb_get_extended_dn_nttime(struct vrx_dn *dn, NTTIME *nttime,
                                                  const char *component_name) noexcept
{
	uint64_t v = 0;
	NTSTATUS st = dsdb_get_extended_dn_uint64(dn, &v, component_name);
	if (NT_STATUS_IS_OK(st))
		*nttime = v;
	return st;
}

KORVI_EXPORT NTSTATUS dsdb_get_extended_dn_uint32(struct vrx_dn *dn, uint32_t *val, const char *component_name) noexcept
{
	return component_number(dn, component_name, val);
}

KORVI_EXPORT NTSTATUS dsdb_get_extended_dn_sid(struct vrx_dn *dn, struct dom_sid *sid,
                                               const char *component_name) noexcept
{
	const struct vrx_val *v = vrx_dn_get_extended_component(dn, component_name);
	if (v == nullptr)
		return NT_STATUS_OBJECT_NAME_NOT_FOUND;
	// The common case, a SID that reads, without a marshalling context; the
	// status of one that does not is the marshalling's.
	struct dom_sid parsed = {};
	if (sid_parse(v->data, v->length, &parsed)) {
		*sid = parsed;
		return NT_STATUS_OK;
	}
	parsed = {};
	HPOOL_CTX *tmp = hpool_new(nullptr);
	if (tmp == nullptr)
		return NT_STATUS_NO_MEMORY;
	DATA_BLOB b = data_blob_const(v->data, v->length);
	enum ndr_err_code err = ndr_pull_struct_blob_all(&b, tmp, &parsed, korvi::ndr::pull_fn<ndr_pull_dom_sid>);
	hpool_free(tmp);
	if (err != NDR_ERR_SUCCESS)
		return ndr_map_error2ntstatus(err);
	*sid = parsed;
	return NT_STATUS_OK;
}

KORVI_EXPORT uint32_t dsdb_dn_rmd_flags(struct vrx_dn *dn) noexcept
{
	const struct vrx_val *v = vrx_dn_get_extended_component(dn, "RMD_FLAGS");
	if (v == nullptr || v->length >= 32)
		return 0;
	char buf[32];
	memcpy(buf, v->data, v->length);
	buf[v->length] = '\0';
	// Flags past 32 bits are none: cut, they could read as "deleted".
	unsigned long flags = strtoul(buf, nullptr, 10);
	return korvi::fits<uint32_t>(flags) ? (uint32_t)flags : 0;
}

KORVI_EXPORT uint32_t dsdb_dn_val_rmd_flags(const struct vrx_val *val) noexcept
{
	static const char marker[] = "<RMD_FLAGS=";
	const size_t mlen = sizeof(marker) - 1;
	if (val == nullptr || val->length <= 12)
		return 0;
	const auto *p = (const uint8_t *)memmem(val->data, val->length, marker, mlen);
	if (p == nullptr)
		return 0;
	size_t pos = (size_t)(p - val->data) + mlen;
	uint64_t flags = 0;
	size_t digits = 0;
	// The value need not be terminated: the number is read within its bytes.
	while (pos < val->length && val->data[pos] >= '0' && val->data[pos] <= '9' && digits < 11) {
		flags = flags * 10 + (uint64_t)(val->data[pos] - '0');
		pos++;
		digits++;
	}
	if (pos >= val->length || val->data[pos] != '>')
		return 0;
	return korvi::fits<uint32_t>(flags) ? (uint32_t)flags : 0; // as dsdb_dn_rmd_flags
}

KORVI_EXPORT bool dsdb_dn_is_deleted_val(const struct vrx_val *val) noexcept
{
	return (dsdb_dn_val_rmd_flags(val) & 0x1) != 0;
}

KORVI_EXPORT bool dsdb_dn_is_upgraded_link_val(const struct vrx_val *val) noexcept
{
	static const char marker[] = "<RMD_VERSION=";
	return val != nullptr && val->data != nullptr &&
	       memmem(val->data, val->length, marker, sizeof(marker) - 1) != nullptr;
}

KORVI_EXPORT int dsdb_find_dn_by_guid(struct vrx_context *vrx, void *mem_ctx, const struct GUID *guid,
                                      uint32_t dsdb_flags, struct vrx_dn **dn) noexcept
{
	HPOOL_CTX *tmp = hpool_new(mem_ctx);
	char *gs = tmp != nullptr ? GUID_string(tmp, guid) : nullptr;
	if (gs == nullptr) {
		hpool_free(tmp);
		return vrx_error_at(vrx, VRX_ERR_OPERATIONS_ERROR, "operations error", __FILE__, __LINE__);
	}
	const char *attrs[] = {nullptr};
	struct vrx_result *res = nullptr;
	int ret = dsdb_search(vrx, tmp, &res, nullptr, VRX_SCOPE_SUBTREE, attrs,
	                      DSDB_SEARCH_SEARCH_ALL_PARTITIONS | DSDB_SEARCH_EXTENDED_DN | DSDB_SEARCH_EXACTLY_ONE |
	                              dsdb_flags,
	                      "objectGUID=%s", gs);
	if (ret == VRX_SUCCESS)
		*dn = hpool_steal(mem_ctx, res->msgs[0]->dn);
	hpool_free(tmp);
	return ret;
}

KORVI_EXPORT int dsdb_find_dn_by_sid(struct vrx_context *vrx, void *mem_ctx, const struct dom_sid *sid,
                                     struct vrx_dn **dn) noexcept
{
	HPOOL_CTX *tmp = hpool_new(mem_ctx);
	// The SID goes into the filter as escaped bytes, never as text.
	char *encoded = tmp != nullptr && sid != nullptr ? ldap_encode_ndr_dom_sid(tmp, sid) : nullptr;
	if (encoded == nullptr) {
		hpool_free(tmp);
		return vrx_error_at(vrx, VRX_ERR_OPERATIONS_ERROR, "operations error", __FILE__, __LINE__);
	}
	const char *attrs[] = {nullptr};
	struct vrx_result *res = nullptr;
	int ret = dsdb_search(vrx, tmp, &res, nullptr, VRX_SCOPE_SUBTREE, attrs,
	                      DSDB_SEARCH_SEARCH_ALL_PARTITIONS | DSDB_SEARCH_EXTENDED_DN | DSDB_SEARCH_EXACTLY_ONE,
	                      "objectSid=%s", encoded);
	if (ret == VRX_SUCCESS)
		*dn = hpool_steal(mem_ctx, res->msgs[0]->dn);
	hpool_free(tmp);
	return ret;
}

KORVI_EXPORT int dsdb_find_guid_attr_by_dn(struct vrx_context *vrx, struct vrx_dn *dn, const char *attribute,
                                           struct GUID *guid) noexcept
{
	const char *attrs[] = {attribute, nullptr};
	HPOOL_CTX *tmp = hpool_new(nullptr);
	if (tmp == nullptr)
		return vrx_error_at(vrx, VRX_ERR_OPERATIONS_ERROR, "vrx out of memory", __FILE__, __LINE__);
	struct vrx_result *res = nullptr;
	int ret = dsdb_search_dn(vrx, tmp, &res, dn, attrs,
	                         DSDB_SEARCH_SHOW_DELETED_OBJECTS | DSDB_SEARCH_SHOW_RECYCLED_OBJECTS);
	if (ret == VRX_SUCCESS) {
		if (res->count < 1)
			ret = VRX_ERR_NO_SUCH_OBJECT;
		else
			*guid = samdb_result_guid(res->msgs[0], attribute);
	}
	hpool_free(tmp);
	return ret;
}

KORVI_EXPORT int dsdb_find_guid_by_dn(struct vrx_context *vrx, struct vrx_dn *dn, struct GUID *guid) noexcept
{
	return dsdb_find_guid_attr_by_dn(vrx, dn, "objectGUID", guid);
}

KORVI_EXPORT int dsdb_find_sid_by_dn(struct vrx_context *vrx, struct vrx_dn *dn, struct dom_sid *sid) noexcept
{
	*sid = dom_sid{};
	const char *attrs[] = {"objectSid", nullptr};
	HPOOL_CTX *tmp = hpool_new(nullptr);
	if (tmp == nullptr)
		return vrx_error_at(vrx, VRX_ERR_OPERATIONS_ERROR, "vrx out of memory", __FILE__, __LINE__);
	struct vrx_result *res = nullptr;
	int ret = dsdb_search_dn(vrx, tmp, &res, dn, attrs,
	                         DSDB_SEARCH_SHOW_DELETED_OBJECTS | DSDB_SEARCH_SHOW_RECYCLED_OBJECTS);
	if (ret == VRX_SUCCESS) {
		struct dom_sid *found =
		        res->count >= 1 ? samdb_result_dom_sid(tmp, res->msgs[0], "objectSid") : nullptr;
		if (found == nullptr)
			ret = VRX_ERR_NO_SUCH_OBJECT;
		else
			*sid = *found;
	}
	hpool_free(tmp);
	return ret;
}

KORVI_EXPORT int dsdb_msg_add_guid(struct vrx_message *msg, struct GUID *guid, const char *attr_name) noexcept
{
	HPOOL_CTX *tmp = hpool_init("dsdb_msg_add_guid");
	if (tmp == nullptr)
		return VRX_ERR_OPERATIONS_ERROR;
	DATA_BLOB b = data_blob_null;
	if (!NT_STATUS_IS_OK(GUID_to_ndr_blob(guid, tmp, &b))) {
		hpool_free(tmp);
		return VRX_ERR_OPERATIONS_ERROR;
	}
	KORVI_BOUND(b.length == 16); // a GUID's NDR form
	struct vrx_val v = {b.data, (uint32_t)b.length};
	int ret = vrx_msg_add_steal_value(msg, attr_name, &v);
	if (ret != VRX_SUCCESS)
		DEBUG(4, ("%s: Failed to add %s to the message\n", __location__, attr_name));
	hpool_free(tmp);
	return ret;
}

KORVI_EXPORT char *NS_GUID_string(void *mem_ctx, const struct GUID *guid) noexcept
{
	return hpool_asprintf(mem_ctx, "%08x-%04x%04x-%02x%02x%02x%02x-%02x%02x%02x%02x", guid->time_low,
	                      guid->time_mid, guid->time_hi_and_version, guid->clock_seq[0], guid->clock_seq[1],
	                      guid->node[0], guid->node[1], guid->node[2], guid->node[3], guid->node[4], guid->node[5]);
}

KORVI_EXPORT NTSTATUS NS_GUID_from_string(const char *s, struct GUID *guid) noexcept
{
	if (s == nullptr)
		return NT_STATUS_INVALID_PARAMETER;
	unsigned f[11];
	if (sscanf(s, "%08x-%04x%04x-%02x%02x%02x%02x-%02x%02x%02x%02x", &f[0], &f[1], &f[2], &f[3], &f[4], &f[5],
	           &f[6], &f[7], &f[8], &f[9], &f[10]) != 11)
		return NT_STATUS_INVALID_PARAMETER;
	// a field's width does not bound its value: "%04x" takes "-001" too
	uint16_t mid, hi;
	uint8_t b[8];
	if (!korvi::narrow_to(f[1], &mid) || !korvi::narrow_to(f[2], &hi))
		return NT_STATUS_INVALID_PARAMETER;
	for (int i = 0; i < 8; i++) {
		if (!korvi::narrow_to(f[3 + i], &b[i]))
			return NT_STATUS_INVALID_PARAMETER;
	}
	guid->time_low = f[0];
	guid->time_mid = mid;
	guid->time_hi_and_version = hi;
	memcpy(guid->clock_seq, b, 2);
	memcpy(guid->node, b + 2, 6);
	return NT_STATUS_OK;
}

} // extern "C"
