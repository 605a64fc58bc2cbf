// Facts a SAM database knows about its own server and domain. The facts read
// most often live on the database context as named opaque values, filled on
// the first successful read or by the caller, and never expire.

#include <cstring>

#include <korvi/debug.h>
#include <korvi/fault.h>
#include <korvi/gen/ndr_misc.h>
#include <korvi/dsdb_facts.h>
#include <korvi/hpool.h>
#include <korvi/security.h>
#include <korvi/vrx_module.h>

#include "dsdb/facts_internal.h"
#include "dsdb/sam_hooks.h"

using korvi::dsdb_facts::dn_text;

namespace {

constexpr const char kDomainSid[] = "cache.domain_sid";
constexpr const char kNtdsDn[] = "forced.ntds_settings_dn";
constexpr const char kInvocationId[] = "cache.invocation_id";
constexpr const char kNtdsGuid[] = "cache.ntds_guid";
constexpr const char kAmRodc[] = "cache.am_rodc";

struct GUID *copy_guid(HPOOL_CTX *tmp, const struct GUID *in)
{
	auto *g = hpool_new(tmp, struct GUID);
	if (g != nullptr)
		*g = *in;
	return g;
}

// The one entry of a base search of the NTDS Settings object for attr, on
// tmp; NULL when there is no such single entry.
struct vrx_message *ntds_settings_entry(struct vrx_context *vrx, HPOOL_CTX *tmp, const char *attr, int *ret)
{
	struct vrx_dn *ntds = samdb_ntds_settings_dn(vrx, tmp);
	if (ntds == nullptr) {
		*ret = VRX_ERR_NO_SUCH_OBJECT;
		return nullptr;
	}
	const char *attrs[] = {attr, nullptr};
	struct vrx_result *res = nullptr;
	*ret = dsdb_search_dn(vrx, tmp, &res, ntds, attrs, 0);
	if (*ret != VRX_SUCCESS)
		return nullptr;
	if (res->count != 1) {
		*ret = VRX_ERR_NO_SUCH_OBJECT;
		return nullptr;
	}
	return res->msgs[0];
}

// A base DN of the context with one child added, under mem_ctx.
struct vrx_dn *child_of(void *mem_ctx, struct vrx_dn *base, const char *child)
{
	if (base == nullptr)
		return nullptr;
	struct vrx_dn *dn = vrx_dn_copy(mem_ctx, base);
	if (dn != nullptr && !vrx_dn_add_child_fmt(dn, "%s", child)) {
		hpool_free(dn);
		return nullptr;
	}
	return dn;
}

int functional_level(struct vrx_context *vrx, const char *name, int level, const char *location)
{
	void *v = vrx_get_opaque(vrx, name);
	int *stored = v != nullptr ? (int *)hpool_check_name(v, "int") : nullptr;
	if (stored != nullptr)
		return *stored;
	DEBUG(level, ("%s: WARNING: %s not setup\n", location, name));
	return 0;
}

// The opaque under name when it is an allocation of the expected type; a
// value someone stored under another type is neither used nor freed.
template <typename T>
T *cached(struct vrx_context *vrx, const char *name, const char *type_name)
{
	void *v = vrx_get_opaque(vrx, name);
	return v != nullptr ? (T *)hpool_check_name(v, type_name) : nullptr;
}

// Stores a copy made by copy_fn (on a temporary context) under name, moves it
// onto the database context and frees the value it replaces. On failure the
// previous value stays in place.
template <typename T, typename Copy>
bool set_cached(struct vrx_context *vrx, const char *name, const char *type_name, Copy copy_fn, bool free_old)
{
	T *old = cached<T>(vrx, name, type_name);
	HPOOL_CTX *tmp = hpool_new(nullptr);
	T *copy = tmp != nullptr ? copy_fn(tmp) : nullptr;
	if (copy == nullptr || vrx_set_opaque(vrx, name, copy) != VRX_SUCCESS) {
		hpool_free(tmp);
		return false;
	}
	hpool_steal(vrx, copy);
	hpool_free(tmp);
	if (free_old && old != nullptr && old != copy)
		hpool_free(old);
	return true;
}

// Caches a copy of g under name: the cached value, or NULL on failure.
const struct GUID *store_guid(struct vrx_context *vrx, const char *name, const struct GUID *g)
{
	if (!set_cached<struct GUID>(
	            vrx, name, "struct GUID", [&](HPOOL_CTX *tmp) { return copy_guid(tmp, g); }, true))
		return nullptr;
	return cached<struct GUID>(vrx, name, "struct GUID");
}

// attr of the one NTDS Settings entry as a GUID (zero when absent or
// unreadable, *present telling which); false without that entry.
bool read_ntds_guid(struct vrx_context *vrx, const char *attr, struct GUID *g, bool *present)
{
	HPOOL_CTX *tmp = hpool_new(nullptr);
	if (tmp == nullptr)
		return false;
	int ret = VRX_SUCCESS;
	struct vrx_message *m = ntds_settings_entry(vrx, tmp, attr, &ret);
	if (m != nullptr) {
		*g = samdb_result_guid(m, attr);
		*present = vrx_msg_find_element(m, attr) != nullptr;
	}
	hpool_free(tmp);
	return m != nullptr;
}

} // namespace

extern "C" {

KORVI_EXPORT const struct dom_sid *samdb_domain_sid_cache_only(struct vrx_context *vrx) noexcept
{
	return cached<struct dom_sid>(vrx, kDomainSid, "struct dom_sid");
}

KORVI_EXPORT const struct dom_sid *samdb_domain_sid(struct vrx_context *vrx) noexcept
{
	const struct dom_sid *sid = samdb_domain_sid_cache_only(vrx);
	if (sid != nullptr)
		return sid;
	struct vrx_dn *base = vrx_get_default_basedn(vrx);
	HPOOL_CTX *tmp = base != nullptr ? hpool_new(nullptr) : nullptr;
	if (tmp == nullptr)
		return nullptr;
	const char *attrs[] = {"objectSid", nullptr};
	struct vrx_result *res = nullptr;
	int ret = vrx_search(vrx, tmp, &res, base, VRX_SCOPE_BASE, attrs, "objectSid=*");
	struct dom_sid *found = nullptr;
	if (ret == VRX_SUCCESS && res->count == 1)
		found = samdb_result_dom_sid(tmp, res->msgs[0], "objectSid");
	if (found != nullptr && samdb_set_domain_sid(vrx, found))
		sid = samdb_domain_sid_cache_only(vrx);
	hpool_free(tmp);
	return sid;
}

KORVI_EXPORT bool samdb_set_domain_sid(struct vrx_context *vrx, const struct dom_sid *dom_sid_in) noexcept
{
	bool ok = dom_sid_in != nullptr && set_cached<struct dom_sid>(
	                                           vrx, kDomainSid, "struct dom_sid",
	                                           [&](HPOOL_CTX *tmp) {
		                                           auto *s = hpool_new(tmp, struct dom_sid);
		                                           if (s != nullptr)
			                                           *s = *dom_sid_in;
		                                           return s;
	                                           },
	                                           true);
	if (!ok)
		DEBUG(1, ("Failed to set our own cached domain SID in the vrx!\n"));
	return ok;
}

KORVI_EXPORT bool samdb_set_ntds_settings_dn(struct vrx_context *vrx, struct vrx_dn *ntds_settings_dn_in) noexcept
{
	bool ok = ntds_settings_dn_in != nullptr &&
	          set_cached<struct vrx_dn>(
	                  vrx, kNtdsDn, "struct vrx_dn",
	                  [&](HPOOL_CTX *tmp) { return vrx_dn_copy(tmp, ntds_settings_dn_in); }, true);
	if (!ok)
		DEBUG(1, ("Failed to set our NTDS Settings DN in the vrx!\n"));
	return ok;
}

KORVI_EXPORT struct vrx_dn *samdb_ntds_settings_dn(struct vrx_context *vrx, void *mem_ctx) noexcept
{
	struct vrx_dn *forced = cached<struct vrx_dn>(vrx, kNtdsDn, "struct vrx_dn");
	if (forced != nullptr)
		return vrx_dn_copy(mem_ctx, forced);
	HPOOL_CTX *tmp = hpool_new(nullptr);
	struct vrx_dn *root = tmp != nullptr ? vrx_dn_new(tmp, vrx, nullptr) : nullptr;
	if (root == nullptr) {
		hpool_free(tmp);
		return nullptr;
	}
	const char *attrs[] = {"dsServiceName", nullptr};
	struct vrx_result *res = nullptr;
	struct vrx_dn *dn = nullptr;
	int ret = vrx_search(vrx, tmp, &res, root, VRX_SCOPE_BASE, attrs, nullptr);
	if (ret != VRX_SUCCESS) {
		DEBUG(1, ("Searching for dsServiceName in rootDSE failed: %s\n", vrx_errstring(vrx)));
		DEBUG(1, ("Failed to find our own NTDS Settings DN in the vrx!\n"));
	} else if (res->count != 1) {
		DEBUG(1, ("Failed to find our own NTDS Settings DN in the vrx!\n"));
	} else {
		dn = vrx_msg_find_attr_as_dn(vrx, mem_ctx, res->msgs[0], "dsServiceName");
	}
	hpool_free(tmp);
	return dn;
}

KORVI_EXPORT bool samdb_set_ntds_invocation_id(struct vrx_context *vrx, const struct GUID *invocation_id_in) noexcept
{
	// The all-zero id is refused: replication metadata stamped with it
	// could never be told apart.
	if (invocation_id_in != nullptr && GUID_all_zero(invocation_id_in)) {
		DEBUG(0, ("samdb_set_ntds_invocation_id: the all-zero invocationId is refused\n"));
		return false;
	}
	bool ok = invocation_id_in != nullptr && store_guid(vrx, kInvocationId, invocation_id_in) != nullptr;
	if (!ok)
		DEBUG(1, ("Failed to set our own cached invocationId in the vrx!\n"));
	return ok;
}

KORVI_EXPORT const struct GUID *samdb_ntds_invocation_id(struct vrx_context *vrx) noexcept
{
	const struct GUID *id = cached<struct GUID>(vrx, kInvocationId, "struct GUID");
	if (id != nullptr) {
		// A zero id that reached the cache some other way is not handed out.
		if (GUID_all_zero(id)) {
			DEBUG(0, ("samdb_ntds_invocation_id: the cached invocationId is all zero\n"));
			return nullptr;
		}
		return id;
	}
	struct GUID g;
	bool present = false;
	if (read_ntds_guid(vrx, "invocationId", &g, &present)) {
		if (!GUID_all_zero(&g))
			id = store_guid(vrx, kInvocationId, &g);
		else if (!present)
			DEBUG(0, ("Failed to find our own NTDS Settings invocationId in the vrx!\n"));
		else
			DEBUG(0, ("Failed to find parse own NTDS Settings invocationId from the vrx!\n"));
	}
	if (id == nullptr)
		DEBUG(1, ("Failed to find our own NTDS Settings invocationId in the vrx!\n"));
	return id;
}

KORVI_EXPORT bool samdb_set_ntds_objectGUID(struct vrx_context *vrx, const struct GUID *ntds_guid_in) noexcept
{
	bool ok = ntds_guid_in != nullptr && store_guid(vrx, kNtdsGuid, ntds_guid_in) != nullptr;
	if (!ok)
		DEBUG(1, ("Failed to set our own cached objectGUID in the vrx!\n"));
	return ok;
}

KORVI_EXPORT const struct GUID *samdb_ntds_objectGUID(struct vrx_context *vrx) noexcept
{
	const struct GUID *id = cached<struct GUID>(vrx, kNtdsGuid, "struct GUID");
	struct GUID g;
	bool present = false;
	if (id == nullptr && read_ntds_guid(vrx, "objectGUID", &g, &present))
		id = store_guid(vrx, kNtdsGuid, &g);
	if (id == nullptr)
		DEBUG(1, ("Failed to find our own NTDS Settings objectGUID in the vrx!\n"));
	return id;
}

KORVI_EXPORT int samdb_ntds_options(struct vrx_context *vrx, uint32_t *options) noexcept
{
	HPOOL_CTX *tmp = hpool_new(nullptr);
	if (tmp == nullptr)
		return FACTS_OOM(vrx);
	int ret = VRX_SUCCESS;
	struct vrx_message *m = ntds_settings_entry(vrx, tmp, "options", &ret);
	if (m == nullptr) {
		DEBUG(1, ("Failed to find our own NTDS Settings options in the vrx!\n"));
		hpool_free(tmp);
		return VRX_ERR_NO_SUCH_OBJECT;
	}
	*options = vrx_msg_find_attr_as_uint(m, "options", 0);
	hpool_free(tmp);
	return VRX_SUCCESS;
}

KORVI_EXPORT int samdb_ntds_site_settings_options(struct vrx_context *vrx, uint32_t *options) noexcept
{
	HPOOL_CTX *tmp = hpool_new(nullptr);
	if (tmp == nullptr)
		return FACTS_OOM(vrx);
	struct vrx_dn *site = samdb_server_site_dn(vrx, tmp);
	const char *attrs[] = {"options", nullptr};
	struct vrx_result *res = nullptr;
	int ret = site != nullptr
	                  ? vrx_search(vrx, tmp, &res, site, VRX_SCOPE_ONELEVEL, attrs, "objectClass=nTDSSiteSettings")
	                  : VRX_ERR_NO_SUCH_OBJECT;
	if (ret != VRX_SUCCESS || res->count != 1) {
		DEBUG(1, ("Failed to find our NTDS Site Settings options in vrx!\n"));
		hpool_free(tmp);
		return VRX_ERR_NO_SUCH_OBJECT;
	}
	*options = vrx_msg_find_attr_as_uint(res->msgs[0], "options", 0);
	hpool_free(tmp);
	return VRX_SUCCESS;
}

KORVI_EXPORT const char *samdb_ntds_object_category(void *mem_ctx, struct vrx_context *vrx) noexcept
{
	HPOOL_CTX *tmp = hpool_new(nullptr);
	if (tmp == nullptr)
		return nullptr;
	int ret = VRX_SUCCESS;
	struct vrx_message *m = ntds_settings_entry(vrx, tmp, "objectCategory", &ret);
	const char *v = m != nullptr ? vrx_msg_find_attr_as_string(m, "objectCategory", nullptr) : nullptr;
	char *out = v != nullptr ? hpool_strdup(mem_ctx, v) : nullptr;
	hpool_free(tmp);
	if (out == nullptr)
		DEBUG(1, ("Failed to find our own NTDS Settings objectCategory in the vrx!\n"));
	return out;
}

KORVI_EXPORT struct vrx_dn *samdb_server_dn(struct vrx_context *vrx, void *mem_ctx) noexcept
{
	HPOOL_CTX *tmp = hpool_new(nullptr);
	struct vrx_dn *ntds = tmp != nullptr ? samdb_ntds_settings_dn(vrx, tmp) : nullptr;
	struct vrx_dn *server = ntds != nullptr ? vrx_dn_get_parent(mem_ctx, ntds) : nullptr;
	hpool_free(tmp);
	return server;
}

KORVI_EXPORT struct vrx_dn *samdb_server_site_dn(struct vrx_context *vrx, void *mem_ctx) noexcept
{
	HPOOL_CTX *tmp = hpool_new(nullptr);
	struct vrx_dn *server = tmp != nullptr ? samdb_server_dn(vrx, tmp) : nullptr;
	struct vrx_dn *servers = server != nullptr ? vrx_dn_get_parent(tmp, server) : nullptr;
	struct vrx_dn *site = servers != nullptr ? vrx_dn_get_parent(mem_ctx, servers) : nullptr;
	hpool_free(tmp);
	return site;
}

KORVI_EXPORT int samdb_reference_dn(struct vrx_context *vrx, void *mem_ctx, struct vrx_dn *base, const char *attribute,
                                    struct vrx_dn **dn) noexcept
{
	if (base == nullptr || attribute == nullptr || dn == nullptr)
		return FACTS_OPERR(vrx);
	HPOOL_CTX *tmp = hpool_new(nullptr);
	if (tmp == nullptr)
		return FACTS_OOM(vrx);
	const char *attrs[] = {attribute, nullptr};
	struct vrx_result *res = nullptr;
	int ret = dsdb_search(vrx, tmp, &res, base, VRX_SCOPE_BASE, attrs,
	                      DSDB_SEARCH_EXTENDED_DN | DSDB_SEARCH_EXACTLY_ONE, nullptr);
	if (ret != VRX_SUCCESS) {
		// The previous text is copied first: setting the new one frees it.
		const char *prev = vrx_errstring(vrx);
		char *prev_copy = hpool_strdup(tmp, prev != nullptr ? prev : "");
		vrx_asprintf_errstring(vrx, "Cannot find DN %s to get attribute %s for reference dn: %s", dn_text(base),
		                       attribute, prev_copy != nullptr ? prev_copy : "");
		hpool_free(tmp);
		return ret;
	}
	struct vrx_dn *found = samdb_result_dn(vrx, mem_ctx, res->msgs[0], attribute, nullptr);
	if (found == nullptr) {
		if (vrx_msg_find_element(res->msgs[0], attribute) != nullptr)
			vrx_asprintf_errstring(vrx, "Cannot interpret attribute %s of %s as a dn", attribute,
			                       dn_text(base));
		else
			vrx_asprintf_errstring(vrx, "Cannot find attribute %s of %s to calculate reference dn",
			                       attribute, dn_text(base));
		hpool_free(tmp);
		return VRX_ERR_NO_SUCH_ATTRIBUTE;
	}
	*dn = found;
	hpool_free(tmp);
	return VRX_SUCCESS;
}

KORVI_EXPORT int samdb_server_reference_dn(struct vrx_context *vrx, void *mem_ctx, struct vrx_dn **dn) noexcept
{
	HPOOL_CTX *tmp = hpool_new(nullptr);
	if (tmp == nullptr)
		return FACTS_OOM(vrx);
	struct vrx_dn *server = samdb_server_dn(vrx, tmp);
	int ret = server != nullptr ? samdb_reference_dn(vrx, mem_ctx, server, "serverReference", dn)
	                            : vrx_error_at(vrx, VRX_ERR_NO_SUCH_OBJECT, "no such object", __FILE__, __LINE__);
	hpool_free(tmp);
	return ret;
}

KORVI_EXPORT int samdb_rid_manager_dn(struct vrx_context *vrx, void *mem_ctx, struct vrx_dn **dn) noexcept
{
	return samdb_reference_dn(vrx, mem_ctx, vrx_get_default_basedn(vrx), "rIDManagerReference", dn);
}

KORVI_EXPORT int samdb_rid_set_dn(struct vrx_context *vrx, void *mem_ctx, struct vrx_dn **dn) noexcept
{
	HPOOL_CTX *tmp = hpool_new(nullptr);
	if (tmp == nullptr)
		return FACTS_OOM(vrx);
	struct vrx_dn *account = nullptr;
	int ret = samdb_server_reference_dn(vrx, tmp, &account);
	if (ret == VRX_SUCCESS)
		ret = samdb_reference_dn(vrx, mem_ctx, account, "rIDSetReferences", dn);
	hpool_free(tmp);
	return ret;
}

KORVI_EXPORT int samdb_dn_is_our_ntdsa(struct vrx_context *vrx, struct vrx_dn *dn, bool *is_ntdsa) noexcept
{
	struct GUID dn_guid;
	if (dn == nullptr || is_ntdsa == nullptr || !NT_STATUS_IS_OK(dsdb_get_extended_dn_guid(dn, &dn_guid, "GUID")))
		return FACTS_OPERR(vrx);
	const struct GUID *ours = samdb_ntds_objectGUID(vrx);
	if (ours == nullptr) {
		DEBUG(0, ("Failed to find our NTDS Settings GUID for comparison with %s - %s\n", dn_text(dn),
		          vrx_errstring(vrx)));
		return FACTS_OPERR(vrx);
	}
	*is_ntdsa = GUID_equal(&dn_guid, ours);
	return VRX_SUCCESS;
}

KORVI_EXPORT int samdb_reference_dn_is_our_ntdsa(struct vrx_context *vrx, struct vrx_dn *base, const char *attribute,
                                                 bool *is_ntdsa) noexcept
{
	HPOOL_CTX *tmp = hpool_new(nullptr);
	if (tmp == nullptr)
		return FACTS_OOM(vrx);
	struct vrx_dn *ref = nullptr;
	int ret = samdb_reference_dn(vrx, tmp, base, attribute, &ref);
	if (ret != VRX_SUCCESS) {
		DEBUG(0, ("Failed to find object %s for attribute %s - %s\n", dn_text(base), attribute,
		          vrx_errstring(vrx)));
		hpool_free(tmp);
		return ret;
	}
	ret = samdb_dn_is_our_ntdsa(vrx, ref, is_ntdsa);
	hpool_free(tmp);
	return ret;
}

KORVI_EXPORT bool samdb_is_pdc(struct vrx_context *vrx) noexcept
{
	bool is_pdc = false;
	struct vrx_dn *base = vrx_get_default_basedn(vrx);
	int ret = samdb_reference_dn_is_our_ntdsa(vrx, base, "fSMORoleOwner", &is_pdc);
	if (ret != VRX_SUCCESS) {
		DEBUG(1, ("Failed to find if we are the PDC for this vrx: Searching for fSMORoleOwner in %s failed: "
		          "%s\n",
		          dn_text(base), vrx_errstring(vrx)));
		return false;
	}
	return is_pdc;
}

KORVI_EXPORT bool samdb_is_gc(struct vrx_context *vrx) noexcept
{
	uint32_t options = 0;
	return samdb_ntds_options(vrx, &options) == VRX_SUCCESS && (options & 0x1) != 0;
}

KORVI_EXPORT int samdb_is_rodc(struct vrx_context *vrx, const struct GUID *objectGUID, bool *is_rodc) noexcept
{
	struct vrx_dn *config = vrx_get_config_basedn(vrx);
	if (config == nullptr || objectGUID == nullptr || is_rodc == nullptr)
		return FACTS_OPERR(vrx);
	HPOOL_CTX *tmp = hpool_new(nullptr);
	char *gs = tmp != nullptr ? GUID_string(tmp, objectGUID) : nullptr;
	if (gs == nullptr) {
		hpool_free(tmp);
		return FACTS_OOM(vrx);
	}
	const char *attrs[] = {"msDS-isRODC", nullptr};
	struct vrx_result *res = nullptr;
	int ret = dsdb_search(vrx, tmp, &res, config, VRX_SCOPE_SUBTREE, attrs, DSDB_SEARCH_EXACTLY_ONE,
	                      "objectGUID=%s", gs);
	if (ret == VRX_ERR_NO_SUCH_OBJECT) {
		*is_rodc = false;
		ret = VRX_SUCCESS;
	} else if (ret != VRX_SUCCESS) {
		DEBUG(1, ("Failed to find our own NTDS Settings object by objectGUID=%s!\n", gs));
		*is_rodc = false;
	} else {
		*is_rodc = vrx_msg_find_attr_as_bool(res->msgs[0], "msDS-isRODC", 0) != 0;
	}
	hpool_free(tmp);
	return ret;
}

KORVI_EXPORT int samdb_rodc(struct vrx_context *vrx, bool *am_rodc) noexcept
{
	if (am_rodc == nullptr)
		return FACTS_OPERR(vrx);
	const bool *cache = cached<bool>(vrx, kAmRodc, "bool");
	if (cache != nullptr) {
		*am_rodc = *cache;
		return VRX_SUCCESS;
	}
	const struct GUID *ours = samdb_ntds_objectGUID(vrx);
	if (ours == nullptr)
		return FACTS_OPERR(vrx);
	bool answer = false;
	int ret = samdb_is_rodc(vrx, ours, &answer);
	if (ret != VRX_SUCCESS)
		return ret;
	auto *stored = hpool_new(vrx, bool);
	if (stored == nullptr)
		return FACTS_OOM(vrx);
	*stored = answer;
	if (vrx_set_opaque(vrx, kAmRodc, stored) != VRX_SUCCESS) {
		hpool_free(stored);
		return FACTS_OPERR(vrx);
	}
	*am_rodc = answer;
	return VRX_SUCCESS;
}

KORVI_EXPORT bool samdb_set_am_rodc(struct vrx_context *vrx, bool am_rodc) noexcept
{
	// The replaced answer stays on the context: a caller may still hold it.
	bool ok = set_cached<bool>(
	        vrx, kAmRodc, "bool",
	        [&](HPOOL_CTX *tmp) {
		        auto *b = hpool_new(tmp, bool);
		        if (b != nullptr)
			        *b = am_rodc;
		        return b;
	        },
	        false);
	if (!ok)
		DEBUG(1, ("Failed to set our own cached am_rodc in the vrx!\n"));
	return ok;
}

KORVI_EXPORT WERROR dsdb_get_fsmo_role_info(void *tmp_ctx, struct vrx_context *vrx, enum drepl_role_master role,
                                            struct vrx_dn **fsmo_role_dn, struct vrx_dn **role_owner_dn) noexcept
{
	const char *what = nullptr;
	switch (role) {
	case DREPL_SCHEMA_MASTER:
		*fsmo_role_dn = vrx_get_schema_basedn(vrx);
		what = "Schema Master";
		break;
	case DREPL_RID_MASTER: {
		int ret = samdb_rid_manager_dn(vrx, tmp_ctx, fsmo_role_dn);
		if (ret != VRX_SUCCESS) {
			DEBUG(0, ("%s: Failed to find RID Manager object - %s", __location__, vrx_errstring(vrx)));
			return WERR_DS_DRA_INTERNAL_ERROR;
		}
		what = "RID Manager";
		break;
	}
	case DREPL_INFRASTRUCTURE_MASTER:
		*fsmo_role_dn = samdb_infrastructure_dn(vrx, tmp_ctx);
		what = "Infrastructure Master";
		break;
	case DREPL_NAMING_MASTER:
		*fsmo_role_dn = samdb_partitions_dn(vrx, tmp_ctx);
		what = "Naming Master";
		break;
	case DREPL_PDC_MASTER:
		*fsmo_role_dn = vrx_get_default_basedn(vrx);
		what = "Pd Master";
		break;
	default:
		return WERR_DS_DRA_INTERNAL_ERROR;
	}
	int ret = samdb_reference_dn(vrx, tmp_ctx, *fsmo_role_dn, "fSMORoleOwner", role_owner_dn);
	if (ret != VRX_SUCCESS) {
		DEBUG(0,
		      ("%s: Failed to find fSMORoleOwner in %s object - %s", __location__, what, vrx_errstring(vrx)));
		return WERR_DS_DRA_INTERNAL_ERROR;
	}
	return WERR_OK;
}

KORVI_EXPORT int dsdb_functional_level(struct vrx_context *vrx) noexcept
{
	return functional_level(vrx, "domainFunctionality", 4, __location__);
}

KORVI_EXPORT int dsdb_forest_functional_level(struct vrx_context *vrx) noexcept
{
	return functional_level(vrx, "forestFunctionality", 0, __location__);
}

KORVI_EXPORT struct vrx_dn *samdb_aggregate_schema_dn(struct vrx_context *vrx, void *mem_ctx) noexcept
{
	return child_of(mem_ctx, vrx_get_schema_basedn(vrx), "CN=Aggregate");
}

KORVI_EXPORT struct vrx_dn *samdb_partitions_dn(struct vrx_context *vrx, void *mem_ctx) noexcept
{
	return child_of(mem_ctx, vrx_get_config_basedn(vrx), "CN=Partitions");
}

KORVI_EXPORT struct vrx_dn *samdb_infrastructure_dn(struct vrx_context *vrx, void *mem_ctx) noexcept
{
	return child_of(mem_ctx, vrx_get_default_basedn(vrx), "CN=Infrastructure");
}

KORVI_EXPORT struct vrx_dn *samdb_sites_dn(struct vrx_context *vrx, void *mem_ctx) noexcept
{
	return child_of(mem_ctx, vrx_get_config_basedn(vrx), "CN=Sites");
}

KORVI_EXPORT struct security_descriptor *samdb_default_security_descriptor(void *mem_ctx) noexcept
{
	return security_descriptor_initialise((HPOOL_CTX *)mem_ctx);
}

} // extern "C"

namespace {

// Listing the roles reaches the owner lookup through a hook, so that its
// tests can answer for a database without role owners.
[[maybe_unused]] const bool role_hook_installed = [] {
	korvi::dsdb::get_fsmo_role_info.install(dsdb_get_fsmo_role_info);
	return true;
}();

} // namespace
