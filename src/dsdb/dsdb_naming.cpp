// Where an object lies and what a domain is called: naming contexts and
// their well-known containers, tombstone lifetime, parent domains, DNS names
// and DNs, sites of servers and clients, and LDAP display names made from
// schema common names.

#include <cctype>
#include <cstring>

#include <korvi/debug.h>
#include <korvi/dsdb_facts.h>
#include <korvi/gen/ndr_misc.h>
#include <korvi/hpool.h>
#include <korvi/socket.h>
#include <korvi/util_strlist.h>
#include <korvi/vrx_module.h>

#include "os/narrow.h"

#include "dsdb/facts_internal.h"

using korvi::dsdb_facts::dn_text;

namespace {

constexpr const char kDeletedObjectsWkguid[] = "18E2EA80684F11D2B9AA00C04F79F805";

// The first component's value of dn as a new string under mem_ctx.
char *rdn_value(void *mem_ctx, struct vrx_dn *dn)
{
	const struct vrx_val *v = dn != nullptr ? vrx_dn_get_rdn_val(dn) : nullptr;
	return v != nullptr ? hpool_strndup(mem_ctx, (const char *)v->data, v->length) : nullptr;
}

// The DNS-style part of a DN's canonical name, before its first "/".
char *canonical_domain(void *mem_ctx, struct vrx_dn *dn)
{
	if (dn == nullptr)
		return nullptr;
	char *s = vrx_dn_canonical_string(mem_ctx, dn);
	if (s == nullptr)
		return nullptr;
	char *slash = strchr(s, '/');
	if (slash != nullptr)
		*slash = '\0';
	return s;
}

} // namespace

extern "C" {

KORVI_EXPORT int dsdb_wellknown_dn(struct vrx_context *vrx, void *mem_ctx, struct vrx_dn *nc_root, const char *wk_guid,
                                   struct vrx_dn **wkguid_dn) noexcept
{
	if (wkguid_dn == nullptr || nc_root == nullptr || wk_guid == nullptr)
		return FACTS_OPERR(vrx);
	HPOOL_CTX *tmp = hpool_new(mem_ctx);
	const char *nc_text = vrx_dn_get_linearized(nc_root);
	struct vrx_dn *dn = tmp != nullptr && nc_text != nullptr
	                            ? vrx_dn_new_fmt(tmp, vrx, "<WKGUID=%s,%s>", wk_guid, nc_text)
	                            : nullptr;
	if (dn == nullptr) {
		hpool_free(tmp);
		return FACTS_OPERR(vrx);
	}
	const char *attrs[] = {nullptr};
	struct vrx_result *res = nullptr;
	int ret = dsdb_search_dn(vrx, tmp, &res, dn, attrs,
	                         DSDB_SEARCH_SHOW_DELETED_OBJECTS | DSDB_SEARCH_SHOW_RECYCLED_OBJECTS);
	if (ret == VRX_SUCCESS && res->count == 0)
		ret = VRX_ERR_NO_SUCH_OBJECT;
	if (ret == VRX_SUCCESS)
		*wkguid_dn = hpool_steal(mem_ctx, res->msgs[0]->dn);
	hpool_free(tmp);
	return ret;
}

KORVI_EXPORT int dsdb_find_nc_root(struct vrx_context *vrx, void *mem_ctx, struct vrx_dn *dn,
                                   struct vrx_dn **nc_root) noexcept
{
	if (dn == nullptr || nc_root == nullptr)
		return FACTS_OPERR(vrx);
	HPOOL_CTX *tmp = hpool_new(nullptr);
	struct vrx_dn *root = tmp != nullptr ? vrx_dn_new(tmp, vrx, nullptr) : nullptr;
	if (root == nullptr) {
		hpool_free(tmp);
		return FACTS_OOM(vrx);
	}
	const char *attrs[] = {"namingContexts", nullptr};
	struct vrx_result *res = nullptr;
	int ret = vrx_search(vrx, tmp, &res, root, VRX_SCOPE_BASE, attrs, nullptr);
	if (ret != VRX_SUCCESS || res->count == 0) {
		DEBUG(1, ("Searching for namingContexts in rootDSE failed: %s\n", vrx_errstring(vrx)));
		hpool_free(tmp);
		return ret != VRX_SUCCESS ? ret : VRX_ERR_NO_SUCH_OBJECT;
	}
	struct vrx_message_element *el = vrx_msg_find_element(res->msgs[0], "namingContexts");
	struct vrx_dn **ncs = nullptr;
	unsigned int n = 0;
	if (el == nullptr || el->num_values < 3) {
		DEBUG(5, ("dsdb_find_nc_root: Finding a valid 'namingContexts' element in the RootDSE failed. Using a "
		          "temporary list."));
		struct vrx_dn *fallback[] = {vrx_get_schema_basedn(vrx), vrx_get_config_basedn(vrx),
		                             vrx_get_default_basedn(vrx)};
		ncs = hpool_array(tmp, struct vrx_dn *, 3);
		for (unsigned int i = 0; ncs != nullptr && i < 3; i++) {
			if (fallback[i] == nullptr) {
				hpool_free(tmp);
				return FACTS_OPERR(vrx);
			}
			ncs[n++] = fallback[i];
		}
	} else {
		ncs = hpool_array(tmp, struct vrx_dn *, el->num_values);
		for (unsigned int i = 0; ncs != nullptr && i < el->num_values; i++) {
			ncs[n] = vrx_dn_from_vrx_val(tmp, vrx, &el->values[i]);
			if (ncs[n] == nullptr || !vrx_dn_validate(ncs[n])) {
				hpool_free(tmp);
				return FACTS_OPERR(vrx);
			}
			n++;
		}
	}
	if (ncs == nullptr) {
		hpool_free(tmp);
		return FACTS_OOM(vrx);
	}
	// Insertion sort: stable, and a DN with more components sorts first,
	// so a nested naming context is tried before the one that holds it.
	for (unsigned int i = 1; i < n; i++) {
		struct vrx_dn *cur = ncs[i];
		unsigned int j = i;
		while (j > 0 && vrx_dn_compare(cur, ncs[j - 1]) < 0) {
			ncs[j] = ncs[j - 1];
			j--;
		}
		ncs[j] = cur;
	}
	ret = VRX_ERR_NO_SUCH_OBJECT;
	for (unsigned int i = 0; i < n; i++) {
		if (vrx_dn_compare_base(ncs[i], dn) == 0) {
			struct vrx_dn *found = vrx_dn_copy(mem_ctx, ncs[i]);
			if (found == nullptr) {
				ret = FACTS_OOM(vrx);
				break;
			}
			*nc_root = found;
			ret = VRX_SUCCESS;
			break;
		}
	}
	hpool_free(tmp);
	return ret;
}

KORVI_EXPORT int dsdb_get_deleted_objects_dn(struct vrx_context *vrx, void *mem_ctx, struct vrx_dn *obj_dn,
                                             struct vrx_dn **do_dn) noexcept
{
	HPOOL_CTX *tmp = hpool_new(nullptr);
	if (tmp == nullptr)
		return FACTS_OOM(vrx);
	struct vrx_dn *nc = nullptr;
	int ret = dsdb_find_nc_root(vrx, tmp, obj_dn, &nc);
	if (ret == VRX_SUCCESS)
		ret = dsdb_wellknown_dn(vrx, mem_ctx, nc, kDeletedObjectsWkguid, do_dn);
	hpool_free(tmp);
	return ret;
}

KORVI_EXPORT int dsdb_tombstone_lifetime(struct vrx_context *vrx, uint32_t *lifetime) noexcept
{
	struct vrx_dn *config = vrx_get_config_basedn(vrx);
	if (config == nullptr)
		return VRX_ERR_NO_SUCH_OBJECT;
	struct vrx_dn *dn = vrx_dn_copy(vrx, config);
	if (dn == nullptr || !vrx_dn_add_child_fmt(dn, "CN=Directory Service,CN=Windows NT,CN=Services")) {
		hpool_free(dn);
		return FACTS_OPERR(vrx);
	}
	*lifetime = samdb_search_uint(vrx, dn, 180, dn, "tombstoneLifetime", "objectClass=nTDSService");
	hpool_free(dn);
	return VRX_SUCCESS;
}

KORVI_EXPORT int samdb_search_for_parent_domain(struct vrx_context *vrx, void *mem_ctx, struct vrx_dn *dn,
                                                struct vrx_dn **parent_dn, const char **errstring) noexcept
{
	if (dn == nullptr || parent_dn == nullptr || errstring == nullptr)
		return FACTS_OPERR(vrx);
	HPOOL_CTX *tmp = hpool_new(nullptr);
	if (tmp == nullptr)
		return FACTS_OOM(vrx);
	const char *attrs[] = {nullptr};
	struct vrx_dn *cur = dn;
	struct vrx_result *res = nullptr;
	while ((cur = vrx_dn_get_parent(tmp, cur)) != nullptr) {
		int ret = vrx_search(vrx, tmp, &res, cur, VRX_SCOPE_BASE, attrs,
		                     "(|(objectClass=domain)(objectClass=builtinDomain))");
		if (ret != VRX_SUCCESS) {
			*errstring = hpool_asprintf(
			        mem_ctx, "Error searching for parent domain of %s, failed searching for %s: %s",
			        dn_text(dn), dn_text(cur), vrx_errstring(vrx));
			hpool_free(tmp);
			return ret;
		}
		if (res->count == 1)
			break;
	}
	if (cur == nullptr) {
		*errstring = hpool_asprintf(mem_ctx, "Invalid dn (%s), not child of a domain object", dn_text(dn));
		DEBUG(0, ("Invalid dn (%s), not child of a domain object\n", dn_text(dn)));
		hpool_free(tmp);
		return VRX_ERR_CONSTRAINT_VIOLATION;
	}
	*parent_dn = hpool_steal(mem_ctx, res->msgs[0]->dn);
	hpool_free(tmp);
	return VRX_SUCCESS;
}

KORVI_EXPORT struct vrx_dn *samdb_dns_domain_to_dn(struct vrx_context *vrx, void *mem_ctx,
                                                   const char *dns_domain) noexcept
{
	HPOOL_CTX *tmp = hpool_new(nullptr);
	char **labels = tmp != nullptr && dns_domain != nullptr ? str_list_make(tmp, dns_domain, ".") : nullptr;
	struct vrx_dn *dn = labels != nullptr ? vrx_dn_new(mem_ctx, vrx, nullptr) : nullptr;
	if (dn == nullptr) {
		hpool_free(tmp);
		return nullptr;
	}
	for (size_t i = 0; labels[i] != nullptr; i++) {
		// Each label becomes one component value whatever it holds: a label
		// with "," or "=" must not add components of its own.
		struct vrx_dn *comp = vrx_dn_new(tmp, vrx, "dc=x");
		struct vrx_val val = {(uint8_t *)labels[i], 0};
		if (comp == nullptr || !korvi::narrow_to(strlen(labels[i]), &val.length) ||
		    vrx_dn_set_component(comp, 0, "dc", val) != VRX_SUCCESS ||
		    !vrx_dn_add_base(dn, comp)) {
			DEBUG(2, ("Failed to add dc=%s element to DN %s\n", labels[i], dn_text(dn)));
			hpool_free(dn);
			hpool_free(tmp);
			return nullptr;
		}
	}
	hpool_free(tmp);
	if (!vrx_dn_validate(dn)) {
		DEBUG(2, ("Failed to validated DN %s\n", dn_text(dn)));
		hpool_free(dn);
		return nullptr;
	}
	return dn;
}

KORVI_EXPORT char *samdb_dn_to_dns_domain(void *mem_ctx, struct vrx_dn *dn) noexcept
{
	int n = vrx_dn_get_comp_num(dn);
	if (n < 0)
		return nullptr;
	char *out = hpool_strdup(mem_ctx, "");
	for (int i = 0; out != nullptr && i < n; i++) {
		const struct vrx_val *v = vrx_dn_get_component_val(dn, (unsigned int)i);
		if (v == nullptr) {
			hpool_free(out);
			return nullptr;
		}
		char *next = hpool_asprintf_append_buffer(out, "%*.*s.", (int)v->length, (int)v->length,
		                                          (const char *)v->data);
		if (next == nullptr) {
			hpool_free(out);
			return nullptr;
		}
		out = next;
	}
	if (out != nullptr && n > 0)
		out[strlen(out) - 1] = '\0';
	return out;
}

KORVI_EXPORT char *samdb_ntds_msdcs_dns_name(struct vrx_context *vrx, void *mem_ctx,
                                             const struct GUID *ntds_guid) noexcept
{
	HPOOL_CTX *tmp = hpool_new(nullptr);
	char *gs = tmp != nullptr && ntds_guid != nullptr ? GUID_string(tmp, ntds_guid) : nullptr;
	struct vrx_dn *root = vrx_get_root_basedn(vrx);
	char *forest = gs != nullptr && root != nullptr ? samdb_dn_to_dns_domain(tmp, root) : nullptr;
	char *out = forest != nullptr ? hpool_asprintf(mem_ctx, "%s._msdcs.%s", gs, forest) : nullptr;
	hpool_free(tmp);
	return out;
}

KORVI_EXPORT struct vrx_dn *samdb_domain_to_dn(struct vrx_context *vrx, void *mem_ctx, const char *domain_name) noexcept
{
	HPOOL_CTX *tmp = hpool_new(nullptr);
	struct vrx_dn *partitions = tmp != nullptr ? samdb_partitions_dn(vrx, tmp) : nullptr;
	char *escaped =
	        partitions != nullptr && domain_name != nullptr ? vrx_binary_encode_string(tmp, domain_name) : nullptr;
	if (escaped == nullptr) {
		hpool_free(tmp);
		return nullptr;
	}
	const char *attrs[] = {"ncName", nullptr};
	struct vrx_result *res = nullptr;
	int ret = vrx_search(vrx, tmp, &res, partitions, VRX_SCOPE_ONELEVEL, attrs,
	                     "(&(nETBIOSName=%s)(objectclass=crossRef))", escaped);
	struct vrx_dn *out = nullptr;
	if (ret != VRX_SUCCESS) {
		hpool_free(tmp);
		return nullptr;
	}
	if (res->count == 1) {
		out = samdb_result_dn(vrx, mem_ctx, res->msgs[0], "nCName", nullptr);
	} else if (res->count > 1) {
		DEBUG(0, ("Found %d records matching domain [%s]\n", (int)res->count, domain_name));
	} else {
		struct vrx_dn *dns_dn = samdb_dns_domain_to_dn(vrx, tmp, domain_name);
		const char *no_attrs[] = {nullptr};
		struct vrx_result *dres = nullptr;
		if (dns_dn != nullptr &&
		    vrx_search(vrx, tmp, &dres, dns_dn, VRX_SCOPE_BASE, no_attrs, "(objectclass=domain)") ==
		            VRX_SUCCESS &&
		    dres->count == 1)
			out = hpool_steal(mem_ctx, dres->msgs[0]->dn);
	}
	hpool_free(tmp);
	return out;
}

KORVI_EXPORT const char *samdb_forest_name(struct vrx_context *vrx, void *mem_ctx) noexcept
{
	return canonical_domain(mem_ctx, vrx_get_root_basedn(vrx));
}

KORVI_EXPORT const char *samdb_default_domain_name(struct vrx_context *vrx, void *mem_ctx) noexcept
{
	return canonical_domain(mem_ctx, vrx_get_default_basedn(vrx));
}

KORVI_EXPORT const char *samdb_cn_to_lDAPDisplayName(void *mem_ctx, const char *cn) noexcept
{
	HPOOL_CTX *tmp = hpool_new(nullptr);
	char **tokens = tmp != nullptr && cn != nullptr ? str_list_make(tmp, cn, " -_") : nullptr;
	if (tokens == nullptr || tokens[0] == nullptr) {
		hpool_free(tmp);
		return nullptr;
	}
	char *out = hpool_strdup(mem_ctx, "");
	for (size_t i = 0; out != nullptr && tokens[i] != nullptr; i++) {
		char *t = tokens[i];
		// the case of an ASCII letter, as the C locale changes it
		const char c = t[0];
		if (i == 0 && c >= 'A' && c <= 'Z')
			t[0] = c - 'A' + 'a';
		else if (i != 0 && c >= 'a' && c <= 'z')
			t[0] = c - 'a' + 'A';
		char *next = hpool_strdup_append_buffer(out, t);
		if (next == nullptr) {
			hpool_free(out);
			out = nullptr;
			break;
		}
		out = next;
	}
	hpool_free(tmp);
	return out;
}

KORVI_EXPORT const char *samdb_server_site_name(struct vrx_context *vrx, void *mem_ctx) noexcept
{
	struct vrx_dn *site = samdb_server_site_dn(vrx, mem_ctx);
	if (site == nullptr)
		return nullptr;
	// The name lives with the site DN, which the caller frees with mem_ctx.
	char *name = rdn_value(site, site);
	if (name == nullptr)
		hpool_free(site);
	return name;
}

KORVI_EXPORT const char *samdb_client_site_name(struct vrx_context *vrx, void *mem_ctx, const char *ip_address,
                                                char **subnet_name) noexcept
{
	if (subnet_name != nullptr)
		*subnet_name = nullptr;
	if (ip_address == nullptr)
		return samdb_server_site_name(vrx, mem_ctx);
	HPOOL_CTX *tmp = hpool_new(nullptr);
	struct vrx_dn *sites = tmp != nullptr ? samdb_sites_dn(vrx, tmp) : nullptr;
	struct vrx_dn *subnets = sites != nullptr ? vrx_dn_copy(tmp, sites) : nullptr;
	if (subnets == nullptr || !vrx_dn_add_child_fmt(subnets, "CN=Subnets")) {
		hpool_free(tmp);
		return nullptr;
	}
	const char *attrs[] = {"cn", "siteObject", nullptr};
	struct vrx_result *res = nullptr;
	int ret = vrx_search(vrx, tmp, &res, subnets, VRX_SCOPE_ONELEVEL, attrs, nullptr);
	if (ret != VRX_SUCCESS && ret != VRX_ERR_NO_SUCH_OBJECT) {
		hpool_free(tmp);
		return nullptr;
	}
	const char *site_name = nullptr;
	const char *matched = nullptr;
	for (unsigned int i = 0; ret == VRX_SUCCESS && i < res->count; i++) {
		const char *cn = vrx_msg_find_attr_as_string(res->msgs[i], "cn", nullptr);
		if (cn == nullptr)
			continue;
		const char *allow[] = {cn, nullptr};
		if (!socket_allow_access(tmp, nullptr, allow, "", ip_address))
			continue;
		struct vrx_dn *site_dn = vrx_msg_find_attr_as_dn(vrx, tmp, res->msgs[i], "siteObject");
		if (site_dn == nullptr)
			continue;
		site_name = rdn_value(mem_ctx, site_dn);
		if (site_name == nullptr) {
			hpool_free(tmp);
			return nullptr;
		}
		matched = cn;
		break;
	}
	if (site_name == nullptr) {
		if (samdb_search_count(vrx, tmp, sites, "(objectClass=site)") == 1)
			site_name = samdb_server_site_name(vrx, mem_ctx);
		else
			site_name = hpool_strdup(mem_ctx, "");
	} else if (subnet_name != nullptr) {
		*subnet_name = hpool_strdup(mem_ctx, matched);
	}
	hpool_free(tmp);
	return site_name;
}

KORVI_EXPORT int samdb_find_site_for_computer(struct vrx_context *vrx, void *mem_ctx, struct vrx_dn *computer_dn,
                                              const char **site_name) noexcept
{
	HPOOL_CTX *tmp = hpool_new(nullptr);
	if (tmp == nullptr)
		return FACTS_OOM(vrx);
	struct vrx_dn *server = nullptr;
	int ret = samdb_reference_dn(vrx, tmp, computer_dn, "serverReferenceBL", &server);
	if (ret != VRX_SUCCESS) {
		hpool_free(tmp);
		return ret;
	}
	if (!vrx_dn_remove_child_components(server, 2)) {
		hpool_free(tmp);
		return VRX_ERR_INVALID_DN_SYNTAX;
	}
	char *name = rdn_value(mem_ctx, server);
	hpool_free(tmp);
	if (name == nullptr)
		return VRX_ERR_OPERATIONS_ERROR;
	*site_name = name;
	return VRX_SUCCESS;
}

KORVI_EXPORT int samdb_find_ntdsguid_for_computer(struct vrx_context *vrx, struct vrx_dn *computer_dn,
                                                  struct GUID *ntds_guid) noexcept
{
	*ntds_guid = GUID{};
	struct vrx_dn *server = nullptr;
	int ret = samdb_reference_dn(vrx, vrx, computer_dn, "serverReferenceBL", &server);
	if (ret != VRX_SUCCESS)
		return ret;
	if (!vrx_dn_add_child_fmt(server, "CN=NTDS Settings")) {
		hpool_free(server);
		return VRX_ERR_OPERATIONS_ERROR;
	}
	ret = dsdb_find_guid_by_dn(vrx, server, ntds_guid);
	hpool_free(server);
	return ret;
}

KORVI_EXPORT const char *samdb_dn_to_dnshostname(struct vrx_context *vrx, void *mem_ctx,
                                                 struct vrx_dn *server_dn) noexcept
{
	HPOOL_CTX *tmp = hpool_new(nullptr);
	if (tmp == nullptr)
		return nullptr;
	const char *attrs[] = {"dNSHostName", nullptr};
	struct vrx_result *res = nullptr;
	int ret = vrx_search(vrx, tmp, &res, server_dn, VRX_SCOPE_BASE, attrs, nullptr);
	if (ret != VRX_SUCCESS) {
		DEBUG(4,
		      ("Failed to find dNSHostName for dn %s, vrx error: %s", dn_text(server_dn), vrx_errstring(vrx)));
		hpool_free(tmp);
		return nullptr;
	}
	const char *v = res->count == 1 ? vrx_msg_find_attr_as_string(res->msgs[0], "dNSHostName", nullptr) : nullptr;
	char *out = v != nullptr ? hpool_strdup(mem_ctx, v) : nullptr;
	hpool_free(tmp);
	return out;
}

} // extern "C"
