// Facts a SAM database knows about its own server and domain. The facts read
// most often live on the database context as named opaque values, filled on
// the first successful read or by the caller, and never expire.

#include <cstring>

#include <korvi/debug.h>
#include <korvi/dsdb_facts.h>
#include <korvi/hpool.h>
#include <korvi/security.h>
#include <korvi/vrx_module.h>

namespace {

constexpr const char kDomainSid[] = "cache.domain_sid";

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

} // extern "C"
