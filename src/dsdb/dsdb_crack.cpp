// Name cracking: translating a directory object's name from one format of
// the replication interface into another against the local SAM database,
// the CrackNames server entries, and the principal-name lookups of
// authentication.
//
// Names arrive from the network: every value that goes into a filter is
// escaped, and the service-alias fallback, which cracks again under another
// name, is bounded.

#include <cstring>
#include <strings.h>

#include <korvi/charset.h>
#include <korvi/debug.h>
#include <korvi/dsdb.h>
#include <korvi/dsdb_facts.h>
#include <korvi/dsdb_sam.h>
#include <korvi/gen/ndr_drsuapi.h>
#include <korvi/gen/ndr_irpc.h>
#include <korvi/gen/ndr_misc.h>
#include <korvi/gendb.h>
#include <korvi/hpool.h>
#include <korvi/krb5_context.h>
#include <korvi/ldap_ndr.h>
#include <korvi/security.h>
#include <korvi/status.h>
#include <korvi/vrx_module.h>

#include "dsdb/sam_hooks.h"
#include "os/narrow.h"

namespace korvi::dsdb {
// Empty until other code installs a function. dcesrv_drsuapi_ListRoles reads it on each call and
// answers WERR_DS_DRA_INTERNAL_ERROR while nothing is installed. Being constinit, it can be read
// before any dynamic initialisation has run.
constinit hook<WERROR(void *tmp_ctx, struct vrx_context *vrx, enum drepl_role_master role, struct vrx_dn **fsmo_role_dn,
                      struct vrx_dn **role_owner_dn)>
        get_fsmo_role_info;
}

namespace {

using info_t = struct drsuapi_DsNameInfo1;

// The LDAP bitwise-AND matching rule: a clause (systemFlags:rule:=2) holds when every bit of the
// given value is set in the attribute. With the value 2, systemFlags 3 matches and systemFlags 1
// does not.
constexpr const char *BITAND = "1.2.840.113556.1.4.803";
// Cracks through the service alias step at most this many times in a row.
constexpr unsigned MAX_ALIAS_STEPS = 8;

// What one top-level crack carries through its recursive steps.
struct crack_state {
	// Raised by crack_spn_alias before each recursive crack and never lowered, so it counts over
	// the whole top-level crack, including the formats an unknown offered format tries in turn.
	unsigned alias_steps = 0;
	// Set once a step has been refused. The outer crack_spn_alias calls look at it on the way
	// back, so that they return the inner NOT_FOUND unchanged instead of turning it into a
	// domain-only answer.
	bool alias_limit = false;
};

// Declared ahead because the calls form a ring: crack_one calls crack_one_filter, which can call
// crack_spn_alias, which calls crack_one again under the alias name.
WERROR crack_one(struct vrx_context *vrx, HPOOL_CTX *mem, uint32_t flags, int32_t offered, int32_t desired,
                 const char *name, info_t *info, crack_state *st);

// The result goes straight into %s of the debug messages, so a null error string is replaced by an
// empty one.
const char *errstring(struct vrx_context *vrx)
{
	const char *e = vrx_errstring(vrx);
	return e != nullptr ? e : "";
}

void set_status(info_t *info, enum drsuapi_DsNameStatus s)
{
	info->status = s;
}

// Whether a search that must find one object did: otherwise the status
// says why (a failed search logs what it was, a resolve error).
bool exactly_one(struct vrx_context *vrx, int ret, const struct vrx_result *res, info_t *info, const char *what)
{
	// The return code is tested before res is touched, so the result of a failed search is never
	// read.
	if (ret != VRX_SUCCESS) {
		DEBUG(2, ("%s: %s\n", what, errstring(vrx)));
		set_status(info, DRSUAPI_DS_NAME_STATUS_RESOLVE_ERROR);
		return false;
	}
	// No object gives NOT_FOUND and two or more give NOT_UNIQUE. Callers return WERR_OK after a
	// false, because the status already carries the answer.
	if (res->count != 1) {
		set_status(info,
		           res->count == 0 ? DRSUAPI_DS_NAME_STATUS_NOT_FOUND : DRSUAPI_DS_NAME_STATUS_NOT_UNIQUE);
		return false;
	}
	return true;
}

// A search one level below the partitions container; the result code.
int search_partitions(struct vrx_context *vrx, HPOOL_CTX *mem, struct vrx_result **res, const char *const *attrs,
                      const char *filter)
{
	struct vrx_dn *parts = samdb_partitions_dn(vrx, mem);
	if (parts == nullptr)
		return VRX_ERR_OPERATIONS_ERROR;
	// The finished filter is passed as an argument of "%s" and not as the format itself. A percent
	// sign that came in with a name would otherwise be read as a conversion.
	return dsdb_search(vrx, mem, res, parts, VRX_SCOPE_ONELEVEL, attrs, 0, "%s", filter);
}

// A Kerberos context from the configuration the database carries.
struct smb_krb5_context *krb5_ctx(struct vrx_context *vrx, HPOOL_CTX *mem)
{
	auto *lp = static_cast<struct loadparm_context *>(vrx_get_opaque(vrx, "loadparm"));
	struct smb_krb5_context *ctx = nullptr;
	// The context is allocated under mem and is released with it. The callers answer a null return
	// with WERR_NOT_ENOUGH_MEMORY, whatever kept the context from being built.
	if (smb_krb5_init_context(mem, lp, &ctx) != 0)
		return nullptr;
	return ctx;
}

// A parsed principal freed with its owner context.
struct principal {
	// Borrowed, not owned. The context must outlive this object, since the destructor frees the
	// principal through it; the users here keep the context on a pool that is freed after they
	// return.
	krb5_context ctx;
	// Null when the name did not parse. Users test this before anything else, and unparse must not
	// be called while it is null.
	krb5_principal p = nullptr;
	// The parse result is kept so that crack_spn_alias can ask the library for the matching error
	// text.
	krb5_error_code ret = 0;
	principal(krb5_context c, const char *name, int flags) : ctx(c)
	{
		// The flags decide what happens to a realm. With 0 the realm is optional and a missing one
		// is filled in with the default realm, with PARSE_NO_REALM a name that has a realm is
		// refused, and with PARSE_REQUIRE_REALM a name without one is refused.
		ret = krb5_parse_name_flags(ctx, name, flags, &p);
		if (ret != 0)
			p = nullptr;
	}
	~principal()
	{
		if (p != nullptr)
			krb5_free_principal(ctx, p);
	}
	// A copy would hold the same principal and both destructors would free it.
	principal(const principal &) = delete;
	principal &operator=(const principal &) = delete;
	// The principal printed with the unparse flags, copied under mem.
	char *unparse(HPOOL_CTX *mem, int flags) const
	{
		char *s = nullptr;
		// A null return covers both a principal that could not be printed and a copy that could
		// not be made; callers treat the two alike as lack of memory.
		if (krb5_unparse_name_flags(ctx, p, flags, &s) != 0)
			return nullptr;
		char *copy = hpool_strdup(mem, s);
		// The library's string has its own allocator, so it is given back here whether or not the
		// pool copy succeeded.
		krb5_xfree(s);
		return copy;
	}
};

// Answers from the DN alone, without a search. The one mapping it knows is from a 1779 DN to a
// canonical form, for example CN=bob,CN=Users,DC=corp,DC=test to corp.test/Users/bob. It serves
// the syntactical-only flag and also, with the DN of an object already found, the extended
// canonical output of crack_one_filter.
WERROR crack_by_syntax(HPOOL_CTX *mem, int32_t offered, int32_t desired, struct vrx_dn *dn, info_t *info)
{
	if (offered != DRSUAPI_DS_NAME_FORMAT_FQDN_1779 || dn == nullptr ||
	    (desired != DRSUAPI_DS_NAME_FORMAT_CANONICAL && desired != DRSUAPI_DS_NAME_FORMAT_CANONICAL_EX)) {
		set_status(info, DRSUAPI_DS_NAME_STATUS_NO_SYNTACTICAL_MAPPING);
		return WERR_OK;
	}
	// The status is set before the text exists. If the text cannot be made, the WERROR reports it
	// and the status no longer counts.
	set_status(info, DRSUAPI_DS_NAME_STATUS_OK);
	info->result_name = desired == DRSUAPI_DS_NAME_FORMAT_CANONICAL ? vrx_dn_canonical_string(mem, dn)
	                                                                : vrx_dn_canonical_ex_string(mem, dn);
	return info->result_name != nullptr ? WERR_OK : WERR_NOT_ENOUGH_MEMORY;
}

// Gives the realm of the name as its DNS domain without asking the database whether such a domain
// exists. A name in realm CORP.TEST yields DOMAIN_ONLY with CORP.TEST; a name without a realm, or
// one that does not parse, yields NOT_FOUND.
WERROR crack_from_realm(HPOOL_CTX *mem, krb5_context kctx, const char *name, info_t *info)
{
	principal pr(kctx, name, KRB5_PRINCIPAL_PARSE_REQUIRE_REALM);
	if (pr.p == nullptr) {
		set_status(info, DRSUAPI_DS_NAME_STATUS_NOT_FOUND);
		return WERR_OK;
	}
	// The realm text belongs to pr, which is freed on return, so the answer needs its own copy.
	info->dns_domain_name = hpool_strdup(mem, krb5_principal_get_realm(kctx, pr.p));
	if (info->dns_domain_name == nullptr)
		return WERR_NOT_ENOUGH_MEMORY;
	set_status(info, DRSUAPI_DS_NAME_STATUS_DOMAIN_ONLY);
	return WERR_OK;
}

// The alias key whose list names the service (sPNMappings of the directory
// service object); a name status.
enum drsuapi_DsNameStatus lookup_spn_alias(struct vrx_context *vrx, HPOOL_CTX *mem, const char *service, char **alias)
{
	// Each value of the attribute has the form key=service,service. With the value
	// host=alerter,cifs a lookup of cifs gives host. The key is copied to mem for the caller,
	// while everything else stays on tmp and goes before the return. alias is written only when an
	// entry matches.
	static const char *const attrs[] = {"sPNMappings", nullptr};
	HPOOL_CTX *tmp = hpool_new(mem);
	struct vrx_dn *config = vrx_get_config_basedn(vrx);
	struct vrx_dn *dn =
	        tmp != nullptr ? vrx_dn_new(tmp, vrx, "CN=Directory Service,CN=Windows NT,CN=Services") : nullptr;
	// The DN was built relative and becomes complete only once the configuration base is appended,
	// so the search must not start before this has succeeded.
	if (dn == nullptr || config == nullptr || !vrx_dn_add_base(dn, config)) {
		hpool_free(tmp);
		return DRSUAPI_DS_NAME_STATUS_RESOLVE_ERROR;
	}
	const char *dn_str = vrx_dn_get_linearized(dn);
	struct vrx_result *res = nullptr;
	int ret = vrx_search(vrx, tmp, &res, dn, VRX_SCOPE_BASE, attrs, "(objectClass=nTDSService)");
	// A missing object is kept apart from other failures. NOT_FOUND lets crack_spn_alias carry on
	// with a domain-only answer, while RESOLVE_ERROR ends the crack with that status.
	if (ret != VRX_SUCCESS && ret != VRX_ERR_NO_SUCH_OBJECT) {
		DEBUG(1, ("vrx_search: dn: %s not found: %s\n", dn_str, errstring(vrx)));
		hpool_free(tmp);
		return DRSUAPI_DS_NAME_STATUS_RESOLVE_ERROR;
	}
	// The order of the two tests matters: res is read only when the search itself succeeded.
	if (ret == VRX_ERR_NO_SUCH_OBJECT || res->count != 1) {
		DEBUG(1, ("vrx_search: dn: %s not found\n", dn_str));
		hpool_free(tmp);
		return DRSUAPI_DS_NAME_STATUS_NOT_FOUND;
	}
	struct vrx_message_element *el = vrx_msg_find_element(res->msgs[0], "sPNMappings");
	if (el == nullptr || el->num_values == 0) {
		DEBUG(1, ("vrx_search: dn: %s no sPNMappings attribute\n", dn_str));
		hpool_free(tmp);
		return DRSUAPI_DS_NAME_STATUS_NOT_FOUND;
	}
	for (unsigned int i = 0; i < el->num_values; i++) {
		// Attribute values are counted bytes. The copy adds a terminator and may be written to,
		// which the cut at the equals sign and strtok_r both need.
		char *mapping = hpool_strndup(tmp, (const char *)el->values[i].data, el->values[i].length);
		if (mapping == nullptr) {
			DEBUG(1, ("VRX_lookup_spn_alias: vrx_search: dn: %s did not have an sPNMapping\n", dn_str));
			hpool_free(tmp);
			return DRSUAPI_DS_NAME_STATUS_NOT_FOUND;
		}
		char *eq = strchr(mapping, '=');
		// A value without an equals sign ends the whole lookup, so values after it are not tried.
		if (eq == nullptr) {
			DEBUG(1, ("vrx_search: dn: %s sPNMapping malformed: %s\n", dn_str, mapping));
			hpool_free(tmp);
			return DRSUAPI_DS_NAME_STATUS_NOT_FOUND;
		}
		*eq = '\0';
		char *save = nullptr;
		// The equals sign has just been overwritten, so mapping now reads as the key alone and the
		// service list starts one past it. strtok_r skips empty entries, so a,,b gives a and b.
		for (char *entry = strtok_r(eq + 1, ",", &save); entry != nullptr;
		     entry = strtok_r(nullptr, ",", &save)) {
			// The whole entry must equal the service, with case ignored and blanks kept: in the
			// list "a, b" the second entry starts with a blank and does not match b. The first
			// match over all values wins.
			if (strcasecmp(entry, service) == 0) {
				*alias = hpool_strdup(mem, mapping);
				hpool_free(tmp);
				// A copy that cannot be made is a lookup that did not work.
				return *alias != nullptr ? DRSUAPI_DS_NAME_STATUS_OK
				                         : DRSUAPI_DS_NAME_STATUS_RESOLVE_ERROR;
			}
		}
	}
	DEBUG(4, ("VRX_lookup_spn_alias: no alias for service %s applicable\n", service));
	hpool_free(tmp);
	return DRSUAPI_DS_NAME_STATUS_NOT_FOUND;
}

// Retries a service principal that no object carries under the alias of its service. With the
// mapping host=cifs, cifs/srv1 is cracked again as host/srv1. If that finds no object either and
// host has no alias of its own, the inner call already answers DOMAIN_ONLY with srv1. Components
// after the second are dropped in the retry.
WERROR crack_spn_alias(struct vrx_context *vrx, HPOOL_CTX *mem, krb5_context kctx, uint32_t flags, int32_t offered,
                       int32_t desired, const char *name, info_t *info, crack_state *st)
{
	principal pr(kctx, name, KRB5_PRINCIPAL_PARSE_NO_REALM);
	// crack_one has parsed the same text with the same flag before control gets here, so a failure
	// now is reported as lack of memory and not as a bad name.
	if (pr.p == nullptr) {
		const char *why = krb5_get_error_message(kctx, pr.ret);
		DEBUG(2, ("Could not parse principal: %s: %s\n", name, why != nullptr ? why : ""));
		krb5_free_error_message(kctx, why);
		return WERR_NOT_ENOUGH_MEMORY;
	}
	// A single component leaves no host, and both the retry and the domain-only answer need one.
	if (krb5_principal_get_num_comp(kctx, pr.p) < 2) {
		set_status(info, DRSUAPI_DS_NAME_STATUS_NOT_FOUND);
		return WERR_OK;
	}
	// service and host point into pr and are valid only until it is destroyed. Whatever outlives
	// this call is built from copies of them.
	const char *service = krb5_principal_get_comp_string(kctx, pr.p, 0);
	const char *host = krb5_principal_get_comp_string(kctx, pr.p, 1);
	char *alias = nullptr;
	enum drsuapi_DsNameStatus found = lookup_spn_alias(vrx, mem, service, &alias);
	if (found == DRSUAPI_DS_NAME_STATUS_OK) {
		// An alias list naming its own key, or a ring of them, would crack
		// the same names again for ever.
		if (st->alias_steps >= MAX_ALIAS_STEPS || st->alias_limit) {
			// The count is compared before it is raised, so steps run with counts 0 to 7 and the
			// ninth request is refused. Setting the flag makes each enclosing call return this
			// NOT_FOUND as it is.
			st->alias_limit = true;
			set_status(info, DRSUAPI_DS_NAME_STATUS_NOT_FOUND);
			return WERR_OK;
		}
		char *again = hpool_asprintf(mem, "%s/%s", alias, host);
		hpool_free(alias);
		if (again == nullptr)
			return WERR_NOT_ENOUGH_MEMORY;
		// Raised before the call and not after it, since the nested crack has to see the new count
		// for the limit to work.
		st->alias_steps++;
		WERROR werr = crack_one(vrx, mem, flags, offered, desired, again, info, st);
		hpool_free(again);
		// Any answer other than NOT_FOUND is final, including DOMAIN_ONLY and NOT_UNIQUE. A plain
		// NOT_FOUND falls through to the domain-only answer below, unless it came from the step
		// limit.
		if (!W_ERROR_IS_OK(werr) || info->status != DRSUAPI_DS_NAME_STATUS_NOT_FOUND || st->alias_limit)
			return werr;
	} else if (found != DRSUAPI_DS_NAME_STATUS_NOT_FOUND) {
		// The mapping could not be read. That is passed on as a status with WERR_OK, so it
		// concerns this name and not the whole request.
		set_status(info, found);
		return WERR_OK;
	}
	// Without a usable alias the host part is given as the domain name, so the caller at least
	// learns where to ask next.
	info->dns_domain_name = hpool_strdup(mem, host);
	if (info->dns_domain_name == nullptr)
		return WERR_NOT_ENOUGH_MEMORY;
	set_status(info, DRSUAPI_DS_NAME_STATUS_DOMAIN_ONLY);
	return WERR_OK;
}

// Declared ahead because crack_upn and crack_one_filter call each other.
WERROR crack_one_filter(struct vrx_context *vrx, HPOOL_CTX *mem, uint32_t flags, int32_t offered, int32_t desired,
                        struct vrx_dn *name_dn, const char *name, const char *domain_filter, const char *result_filter,
                        info_t *info, enum vrx_scope scope, struct vrx_dn *search_dn, crack_state *st);

// After no object carries a user principal name: the principal's short name
// as an account of the domain its realm names.
WERROR crack_upn(struct vrx_context *vrx, HPOOL_CTX *mem, uint32_t flags, int32_t offered, int32_t desired,
                 const char *name, info_t *info, crack_state *st)
{
	// Works in two stages. The realm picks one cross-reference in the partitions container; then
	// crack_one_filter runs again with a filter for that record and one for the account. For bob
	// in realm CORP.TEST it looks for samAccountName bob inside the domain whose dnsRoot or
	// NetBIOS name is CORP.TEST.
	struct smb_krb5_context *k = krb5_ctx(vrx, mem);
	if (k == nullptr)
		return WERR_NOT_ENOUGH_MEMORY;
	krb5_context kctx = k->krb5_context;
	principal pr(kctx, name, KRB5_PRINCIPAL_PARSE_REQUIRE_REALM);
	if (pr.p == nullptr) {
		set_status(info, DRSUAPI_DS_NAME_STATUS_NOT_FOUND);
		return WERR_OK;
	}
	// The one escaped realm is compared with both dnsRoot and netbiosName, so a short realm such
	// as CORP finds the domain as well as the full DNS name does.
	char *realm = vrx_binary_encode_string(mem, krb5_principal_get_realm(kctx, pr.p));
	char *filter = realm != nullptr ? hpool_asprintf(mem,
	                                                 "(&(objectClass=crossRef)(|(dnsRoot=%s)(netbiosName=%s))"
	                                                 "(systemFlags:%s:=%u))",
	                                                 realm, realm, BITAND, 2u)
	                                : nullptr;
	if (filter == nullptr)
		return WERR_NOT_ENOUGH_MEMORY;
	static const char *const attrs[] = {"ncName", nullptr};
	struct vrx_result *res = nullptr;
	int ret = search_partitions(vrx, mem, &res, attrs, filter);
	// exactly_one is not used here, because no match is not an error at this point: a realm this
	// database does not know still gives a domain-only answer.
	if (ret != VRX_SUCCESS) {
		DEBUG(2, ("DsCrackNameUPN domain ref search failed: %s\n", errstring(vrx)));
		set_status(info, DRSUAPI_DS_NAME_STATUS_RESOLVE_ERROR);
		return WERR_OK;
	}
	if (res->count == 0)
		return crack_from_realm(mem, kctx, name, info);
	if (res->count > 1) {
		set_status(info, DRSUAPI_DS_NAME_STATUS_NOT_UNIQUE);
		return WERR_OK;
	}
	// The display flag prints the name without the library's quoting, which is how account names
	// are stored. Escaping for the filter is a separate step after it.
	char *short_name = pr.unparse(mem, KRB5_PRINCIPAL_UNPARSE_NO_REALM | KRB5_PRINCIPAL_UNPARSE_DISPLAY);
	char *esc_short = short_name != nullptr ? vrx_binary_encode_string(mem, short_name) : nullptr;
	// The DN of the cross-reference itself, not of the domain. The filter built from it makes
	// crack_one_filter find this same record again and take ncName and dnsRoot from it.
	const char *ref_dn = vrx_dn_get_linearized(res->msgs[0]->dn);
	char *esc_ref = ref_dn != nullptr ? vrx_binary_encode_string(mem, ref_dn) : nullptr;
	char *domain_filter = esc_ref != nullptr ? hpool_asprintf(mem, "(distinguishedName=%s)", esc_ref) : nullptr;
	char *result_filter = esc_short != nullptr
	                              ? hpool_asprintf(mem, "(&(objectClass=user)(samAccountName=%s))", esc_short)
	                              : nullptr;
	// Failures of all the steps above are caught here. The check must stay ahead of the call: to
	// crack_one_filter a null result filter means the domain head itself is wanted, so a failed
	// allocation would otherwise crack to the domain in place of the user.
	if (domain_filter == nullptr || result_filter == nullptr)
		return WERR_NOT_ENOUGH_MEMORY;
	// The short name is passed on in place of the full one, and this ends the recursion. If no
	// account matches, crack_one_filter comes back to crack_upn, where bob has no realm, fails the
	// parse that requires one and gives NOT_FOUND. With the full name the two functions would call
	// each other without end.
	return crack_one_filter(vrx, mem, flags, offered, desired, nullptr, short_name, domain_filter, result_filter,
	                        info, VRX_SCOPE_SUBTREE, nullptr, st);
}

// Name, status and netbios name of the cross-reference whose ncName is dn.
WERROR netbios_of_nc(struct vrx_context *vrx, HPOOL_CTX *mem, struct vrx_dn *dn, info_t *info, const char **netbios)
{
	// There are three outcomes for the caller to tell apart: an error code, WERR_OK with netbios
	// set, and WERR_OK with netbios null, where the status in info says why. Testing the WERROR
	// alone is not enough. The text belongs to the search result on mem.
	static const char *const attrs[] = {"nETBIOSName", nullptr};
	const char *text = vrx_dn_get_linearized(dn);
	char *esc = text != nullptr ? vrx_binary_encode_string(mem, text) : nullptr;
	char *filter = esc != nullptr ? hpool_asprintf(mem, "(ncName=%s)", esc) : nullptr;
	if (filter == nullptr)
		return WERR_NOT_ENOUGH_MEMORY;
	struct vrx_result *res = nullptr;
	int ret = search_partitions(vrx, mem, &res, attrs, filter);
	*netbios = nullptr;
	if (!exactly_one(vrx, ret, res, info, "DsCrackNameOneFilter domain ref search failed"))
		return WERR_OK;
	*netbios = vrx_msg_find_attr_as_string(res->msgs[0], "nETBIOSName", nullptr);
	return *netbios != nullptr ? WERR_OK : WERR_NOT_ENOUGH_MEMORY;
}

// The NetBIOS domain, a backslash and the account of the found object.
WERROR nt4_name_of(struct vrx_context *vrx, HPOOL_CTX *mem, struct vrx_message *result, info_t *info)
{
	// Relies on crack_one_filter having asked for attrs_nt4: the SID, the account name and the
	// object class are read from the message and not fetched again.
	struct dom_sid *sid = samdb_result_dom_sid(mem, result, "objectSid");
	if (sid == nullptr) {
		set_status(info, DRSUAPI_DS_NAME_STATUS_NO_MAPPING);
		return WERR_OK;
	}
	const char *netbios = nullptr;
	// A domain head is written as its NetBIOS name and a backslash with nothing after it, such as
	// CORP\. It is handled before the account name is looked at, so a domain needs none.
	if (samdb_find_attribute(vrx, result, "objectClass", "domain") != nullptr) {
		WERROR werr = netbios_of_nc(vrx, mem, result->dn, info, &netbios);
		// A null netbios together with WERR_OK means the status is already set, so it is returned
		// without being overwritten.
		if (!W_ERROR_IS_OK(werr) || netbios == nullptr)
			return werr;
		info->result_name = hpool_asprintf(mem, "%s\\", netbios);
		if (info->result_name == nullptr)
			return WERR_NOT_ENOUGH_MEMORY;
		set_status(info, DRSUAPI_DS_NAME_STATUS_OK);
		return WERR_OK;
	}
	const char *account = vrx_msg_find_attr_as_string(result, "sAMAccountName", nullptr);
	if (account == nullptr) {
		set_status(info, DRSUAPI_DS_NAME_STATUS_NO_MAPPING);
		return WERR_OK;
	}
	struct dom_sid builtin;
	dom_sid_parse("S-1-5-32", &builtin);
	// Accounts of the builtin domain, such as S-1-5-32-544, take the fixed name BUILTIN. The
	// searches below are for SIDs of other domains.
	if (dom_sid_in_domain(&builtin, sid)) {
		netbios = "BUILTIN";
	} else {
		struct dom_sid *domain_sid = nullptr;
		// Takes the last sub-authority off: S-1-5-21-1-2-3-500 gives the domain SID
		// S-1-5-21-1-2-3. The relative id is not needed, hence the null.
		if (!NT_STATUS_IS_OK(dom_sid_split_rid(mem, sid, &domain_sid, nullptr)))
			return WERR_NOT_ENOUGH_MEMORY;
		// The SID has to be in its encoded form to be compared with objectSid in a filter.
		char *enc = ldap_encode_ndr_dom_sid(mem, domain_sid);
		if (enc == nullptr)
			return WERR_NOT_ENOUGH_MEMORY;
		static const char *const no_attrs[] = {"objectSid", nullptr};
		struct vrx_result *res = nullptr;
		int ret = vrx_search(vrx, mem, &res, nullptr, VRX_SCOPE_BASE, no_attrs,
		                     "(&(objectSid=%s)(objectClass=domain))", enc);
		if (!exactly_one(vrx, ret, res, info, "DsCrackNameOneFilter domain search failed"))
			return WERR_OK;
		// Goes from the domain object to the cross-reference whose ncName is its DN, since that is
		// where the NetBIOS name is read.
		WERROR werr = netbios_of_nc(vrx, mem, res->msgs[0]->dn, info, &netbios);
		if (!W_ERROR_IS_OK(werr) || netbios == nullptr)
			return werr;
	}
	info->result_name = hpool_asprintf(mem, "%s\\%s", netbios, account);
	if (info->result_name == nullptr)
		return WERR_NOT_ENOUGH_MEMORY;
	// Set only after the text exists, since the helper above uses the same status for its own
	// failures.
	set_status(info, DRSUAPI_DS_NAME_STATUS_OK);
	return WERR_OK;
}

WERROR crack_one_filter(struct vrx_context *vrx, HPOOL_CTX *mem, uint32_t flags, int32_t offered, int32_t desired,
                        struct vrx_dn *name_dn, const char *name, const char *domain_filter, const char *result_filter,
                        info_t *info, enum vrx_scope scope, struct vrx_dn *search_dn, crack_state *st)
{
	static const char *const domain_attrs[] = {"ncName", "dnsRoot", nullptr};
	static const char *const domain_attrs_nt4[] = {"ncName", "dnsRoot", "nETBIOSName", nullptr};
	static const char *const attrs_nt4[] = {"sAMAccountName", "objectSid", "objectClass", nullptr};
	static const char *const attrs_display[] = {"displayName", "samAccountName", nullptr};
	static const char *const attrs_guid[] = {"objectGUID", nullptr};
	static const char *const attrs_canonical[] = {"canonicalName", nullptr};
	static const char *const attrs_none[] = {nullptr};
	// Asks just for the attributes the desired format is printed from. The empty list is for
	// formats that are made from the DN or that end in a status without a text.
	const char *const *result_attrs = desired == DRSUAPI_DS_NAME_FORMAT_NT4_ACCOUNT ? attrs_nt4
	                                  : desired == DRSUAPI_DS_NAME_FORMAT_DISPLAY   ? attrs_display
	                                  : desired == DRSUAPI_DS_NAME_FORMAT_GUID      ? attrs_guid
	                                  : desired == DRSUAPI_DS_NAME_FORMAT_CANONICAL ? attrs_canonical
	                                                                                : attrs_none;

	// Stays null when no domain filter was given; the base of the object search below is chosen by
	// that.
	struct vrx_message *domain = nullptr;
	if (domain_filter != nullptr) {
		struct vrx_result *res = nullptr;
		int ret = search_partitions(
		        vrx, mem, &res, desired == DRSUAPI_DS_NAME_FORMAT_NT4_ACCOUNT ? domain_attrs_nt4 : domain_attrs,
		        domain_filter);
		// The domain must be known exactly before its naming context can serve as a search base,
		// so none or several ends the crack here with the status set.
		if (!exactly_one(vrx, ret, res, info, "DsCrackNameOneFilter domain ref search failed"))
			return WERR_OK;
		domain = res->msgs[0];
		const char *dns_root = vrx_msg_find_attr_as_string(domain, "dnsRoot", nullptr);
		info->dns_domain_name = dns_root != nullptr ? hpool_strdup(mem, dns_root) : nullptr;
		if (info->dns_domain_name == nullptr)
			return WERR_NOT_ENOUGH_MEMORY;
		set_status(info, DRSUAPI_DS_NAME_STATUS_DOMAIN_ONLY);
	} else {
		info->dns_domain_name = nullptr;
		set_status(info, DRSUAPI_DS_NAME_STATUS_RESOLVE_ERROR);
	}

	struct vrx_message **msgs = nullptr;
	unsigned int count = 0;
	if (result_filter != nullptr) {
		set_status(info, DRSUAPI_DS_NAME_STATUS_NOT_FOUND);
		uint32_t dsdb_flags = 0;
		struct vrx_dn *base = nullptr;
		// Neither case is tied to one domain: the flag asks for a search over all partitions and a
		// GUID does not say where its object lives. The base stays null on purpose and the log
		// message below allows for that.
		if ((flags & DRSUAPI_DS_NAME_FLAG_GCVERIFY) != 0 || offered == DRSUAPI_DS_NAME_FORMAT_GUID) {
			dsdb_flags = DSDB_SEARCH_SEARCH_ALL_PARTITIONS;
		} else if (domain != nullptr) {
			// For a canonical name functional_filtering has already found the last container,
			// which is narrower than the whole naming context. Other formats start at the ncName
			// of the domain.
			base = search_dn != nullptr ? search_dn : samdb_result_dn(vrx, mem, domain, "ncName", nullptr);
			if (base == nullptr) {
				set_status(info, DRSUAPI_DS_NAME_STATUS_RESOLVE_ERROR);
				return WERR_OK;
			}
		} else {
			// Formats that name no domain, such as a display name, search below the default base.
			base = vrx_get_default_basedn(vrx);
		}
		// Added with |= so that the all-partitions flag chosen above is kept when a GUID is both
		// offered and desired.
		if (desired == DRSUAPI_DS_NAME_FORMAT_GUID)
			dsdb_flags |= DSDB_SEARCH_SHOW_RECYCLED_OBJECTS;
		struct vrx_result *res = nullptr;
		int ret = dsdb_search(vrx, mem, &res, base, scope, result_attrs, dsdb_flags, "%s", result_filter);
		if (ret != VRX_SUCCESS) {
			const char *b = base != nullptr ? vrx_dn_get_linearized(base) : nullptr;
			DEBUG(2, ("DsCrackNameOneFilter search from '%s' with flags 0x%08x failed: %s\n",
			          b != nullptr ? b : "NULL", dsdb_flags, errstring(vrx)));
			set_status(info, DRSUAPI_DS_NAME_STATUS_RESOLVE_ERROR);
			return WERR_OK;
		}
		msgs = res->msgs;
		count = res->count;
	} else {
		// Without a result filter the object is known by its DN: the one the caller offered, or
		// the head of the domain just found. The scope argument plays no part on this path.
		struct vrx_dn *read_dn = nullptr;
		if (offered == DRSUAPI_DS_NAME_FORMAT_FQDN_1779) {
			read_dn = name_dn;
		} else if (domain != nullptr) {
			read_dn = samdb_result_dn(vrx, mem, domain, "ncName", nullptr);
		} else {
			// crack_one leaves out the result filter for a 1779 DN, for an account name that ends
			// in its backslash and for a canonical name without a usable path. The last two bring
			// a domain filter, so one of the branches above takes them.
			DEBUG(0, ("LOGIC ERROR: DsCrackNameOneFilter domain ref search not available: This can't "
			          "happen...\n"));
			set_status(info, DRSUAPI_DS_NAME_STATUS_RESOLVE_ERROR);
			return WERR_OK;
		}
		// The search returns a count, or a negative number on failure. Using -1 for a missing DN
		// sends that case down the same error path.
		int ret = read_dn != nullptr ? gendb_search_dn(vrx, mem, read_dn, &msgs, result_attrs) : -1;
		if (ret < 0) {
			DEBUG(2, ("DsCrackNameOneFilter result search failed: %s\n", errstring(vrx)));
			set_status(info, DRSUAPI_DS_NAME_STATUS_RESOLVE_ERROR);
			return WERR_OK;
		}
		count = (unsigned int)ret;
	}

	struct vrx_message *result = nullptr;
	if (count == 0) {
		// For the two principal formats an empty search is not the end: a user principal is tried
		// as an account name in its realm, a service principal under its alias. Either call
		// replaces the status and gives the final answer.
		if (offered == DRSUAPI_DS_NAME_FORMAT_USER_PRINCIPAL)
			return crack_upn(vrx, mem, flags, offered, desired, name, info, st);
		if (offered == DRSUAPI_DS_NAME_FORMAT_SERVICE_PRINCIPAL) {
			struct smb_krb5_context *k = krb5_ctx(vrx, mem);
			if (k == nullptr)
				return WERR_NOT_ENOUGH_MEMORY;
			return crack_spn_alias(vrx, mem, k->krb5_context, flags, offered, desired, name, info, st);
		}
		set_status(info, DRSUAPI_DS_NAME_STATUS_NOT_FOUND);
		return WERR_OK;
	}
	if (count > 1) {
		if (offered != DRSUAPI_DS_NAME_FORMAT_CANONICAL && offered != DRSUAPI_DS_NAME_FORMAT_CANONICAL_EX) {
			set_status(info, DRSUAPI_DS_NAME_STATUS_NOT_UNIQUE);
			return WERR_OK;
		}
		// Several objects share the last name: the one whose whole
		// canonical name is the one asked for.
		for (unsigned int i = 0; i < count && result == nullptr; i++) {
			// The text must be built in the form that was offered, because the extended form has a
			// newline where the plain one has its last slash and the whole strings are compared.
			char *canon = offered == DRSUAPI_DS_NAME_FORMAT_CANONICAL
			                      ? vrx_dn_canonical_string(mem, msgs[i]->dn)
			                      : vrx_dn_canonical_ex_string(mem, msgs[i]->dn);
			if (canon == nullptr)
				return WERR_NOT_ENOUGH_MEMORY;
			if (strcasecmp_m(canon, name) == 0)
				result = msgs[i];
		}
		// Matches on the last component alone are not enough, so if no candidate has the full name
		// the answer is NOT_FOUND and not NOT_UNIQUE.
		if (result == nullptr) {
			set_status(info, DRSUAPI_DS_NAME_STATUS_NOT_FOUND);
			return WERR_OK;
		}
	} else {
		result = msgs[0];
	}

	char *canonical = vrx_dn_canonical_string(mem, result->dn);
	if (canonical == nullptr)
		return WERR_NOT_ENOUGH_MEMORY;
	// The domain is what stands before the first slash: in corp.test/Users/bob the length is 9 and
	// the name is corp.test. It replaces the dnsRoot stored earlier, since a search over all
	// partitions may find the object in another domain.
	const size_t domain_len = strcspn(canonical, "/");
	info->dns_domain_name = canonical[domain_len] == '/' ? hpool_strndup(mem, canonical, domain_len)
	                                                     : hpool_strdup(mem, canonical);
	if (info->dns_domain_name == nullptr)
		return WERR_NOT_ENOUGH_MEMORY;

	switch (desired) {
	case DRSUAPI_DS_NAME_FORMAT_FQDN_1779:
		info->result_name = vrx_dn_alloc_linearized(mem, result->dn);
		if (info->result_name == nullptr)
			return WERR_NOT_ENOUGH_MEMORY;
		set_status(info, DRSUAPI_DS_NAME_STATUS_OK);
		return WERR_OK;
	case DRSUAPI_DS_NAME_FORMAT_CANONICAL: {
		const char *c = vrx_msg_find_attr_as_string(result, "canonicalName", nullptr);
		info->result_name = c != nullptr ? hpool_strdup(mem, c) : nullptr;
		if (c != nullptr && info->result_name == nullptr)
			return WERR_NOT_ENOUGH_MEMORY;
		set_status(info, DRSUAPI_DS_NAME_STATUS_OK);
		return WERR_OK;
	}
	case DRSUAPI_DS_NAME_FORMAT_CANONICAL_EX:
		// The DN of the found object is a 1779 name whatever format the caller offered. Passing
		// the original format would make crack_by_syntax answer that no mapping exists.
		return crack_by_syntax(mem, DRSUAPI_DS_NAME_FORMAT_FQDN_1779, desired, result->dn, info);
	case DRSUAPI_DS_NAME_FORMAT_NT4_ACCOUNT:
		return nt4_name_of(vrx, mem, result, info);
	// An object without a display name is shown by its account name; NOT_FOUND is left for objects
	// that have neither.
	case DRSUAPI_DS_NAME_FORMAT_DISPLAY: {
		const char *d = vrx_msg_find_attr_as_string(result, "displayName", nullptr);
		if (d == nullptr)
			d = vrx_msg_find_attr_as_string(result, "sAMAccountName", nullptr);
		if (d == nullptr) {
			set_status(info, DRSUAPI_DS_NAME_STATUS_NOT_FOUND);
			return WERR_OK;
		}
		info->result_name = hpool_strdup(mem, d);
		if (info->result_name == nullptr)
			return WERR_NOT_ENOUGH_MEMORY;
		set_status(info, DRSUAPI_DS_NAME_STATUS_OK);
		return WERR_OK;
	}
	case DRSUAPI_DS_NAME_FORMAT_GUID: {
		struct GUID guid = samdb_result_guid(result, "objectGUID");
		info->result_name = GUID_string2(mem, &guid);
		if (info->result_name == nullptr)
			return WERR_NOT_ENOUGH_MEMORY;
		set_status(info, DRSUAPI_DS_NAME_STATUS_OK);
		return WERR_OK;
	}
	// servicePrincipalName can hold many values on one object, so no single name stands for it and
	// the object is reported as not unique even though it was found.
	case DRSUAPI_DS_NAME_FORMAT_SERVICE_PRINCIPAL:
		set_status(info, DRSUAPI_DS_NAME_STATUS_NOT_UNIQUE);
		return WERR_OK;
	case DRSUAPI_DS_NAME_FORMAT_SID_OR_SID_HISTORY:
	case DRSUAPI_DS_NAME_FORMAT_DNS_DOMAIN:
		// The domain name was filled in above for all formats. It is taken back here so that the
		// error is not returned with half an answer.
		info->dns_domain_name = nullptr;
		set_status(info, DRSUAPI_DS_NAME_STATUS_RESOLVE_ERROR);
		return WERR_OK;
	default:
		// The object exists but cannot be written in this format. The domain name set above stays
		// in the answer.
		set_status(info, DRSUAPI_DS_NAME_STATUS_NO_MAPPING);
		return WERR_OK;
	}
}

// The walk of a canonical name's containers below the domain's naming
// context: the search DN of the last container and the filter of the
// object's own name.
WERROR functional_filtering(struct vrx_context *vrx, HPOOL_CTX *mem, const char *rest, const char *domain_filter,
                            info_t *info, struct vrx_dn **search_dn, char **result_filter)
{
	// For corp.test/Users/Staff/bob, rest is Users/Staff/bob. Users is looked up below the naming
	// context and Staff below Users; search_dn becomes the DN of Staff and result_filter becomes
	// (name=bob). The last part is not searched here, that is left to crack_one_filter.
	static const char *const nc_attrs[] = {"ncName", nullptr};
	static const char *const name_attrs[] = {"name", nullptr};
	*search_dn = nullptr;
	*result_filter = nullptr;
	struct vrx_result *res = nullptr;
	int ret = search_partitions(vrx, mem, &res, nc_attrs, domain_filter);
	if (ret != VRX_SUCCESS) {
		DEBUG(2, ("DsCrackNameOne domain ref search failed: %s\n", errstring(vrx)));
		set_status(info, DRSUAPI_DS_NAME_STATUS_RESOLVE_ERROR);
		return WERR_GEN_FAILURE;
	}
	// Returns with both outputs null and the status still RESOLVE_ERROR. crack_one then goes on to
	// crack_one_filter, which repeats the search with the same domain filter and sets NOT_FOUND or
	// NOT_UNIQUE.
	if (res->count != 1)
		return WERR_OK;
	struct vrx_dn *cur = samdb_result_dn(vrx, mem, res->msgs[0], "ncName", nullptr);
	if (cur == nullptr)
		return WERR_NOT_ENOUGH_MEMORY;
	// The walk cuts the path at its slashes, so it works on a copy and leaves the caller's text
	// whole.
	char *copy = hpool_strdup(mem, rest);
	if (copy == nullptr)
		return WERR_NOT_ENOUGH_MEMORY;
	char *part = copy;
	for (char *slash = strchr(part, '/'); slash != nullptr; slash = strchr(part, '/')) {
		*slash = '\0';
		char *esc = vrx_binary_encode_string(mem, part);
		if (esc == nullptr)
			return WERR_NOT_ENOUGH_MEMORY;
		struct vrx_result *level = nullptr;
		// One level at a time, so each container must sit directly below the one before it. The
		// same name deeper in the tree does not count.
		ret = dsdb_search(vrx, mem, &level, cur, VRX_SCOPE_ONELEVEL, name_attrs, 0, "name=%s", esc);
		if (ret != VRX_SUCCESS) {
			// A failed walk must not leave the domain head to be taken
			// for the object.
			DEBUG(2, ("DsCrackNameOne domain ref search failed: %s\n", errstring(vrx)));
			set_status(info, DRSUAPI_DS_NAME_STATUS_RESOLVE_ERROR);
			return WERR_GEN_FAILURE;
		}
		// Changing the status away from RESOLVE_ERROR is the signal to crack_one that the walk has
		// ended, as WERR_OK alone also stands for success.
		if (level->count != 1) {
			set_status(info, level->count == 0 ? DRSUAPI_DS_NAME_STATUS_NOT_FOUND
			                                   : DRSUAPI_DS_NAME_STATUS_NOT_UNIQUE);
			return WERR_OK;
		}
		// The DN stays valid for the next round because each level's result lives on mem and is
		// not freed inside the loop.
		cur = level->msgs[0]->dn;
		*search_dn = cur;
		part = slash + 1;
	}
	char *esc = vrx_binary_encode_string(mem, part);
	*result_filter = esc != nullptr ? hpool_asprintf(mem, "(name=%s)", esc) : nullptr;
	// Both outputs are null after a failure, so no caller can pick up a base without its filter.
	if (*result_filter == nullptr) {
		*search_dn = nullptr;
		return WERR_NOT_ENOUGH_MEMORY;
	}
	// With no container in between, as in corp.test/bob, the object is searched directly below the
	// naming context.
	if (*search_dn == nullptr)
		*search_dn = cur;
	return WERR_OK;
}

// Cracks name from format offered into desired. The answer is in info:
// its status says whether and why a name did not crack, so that WERR_OK
// also covers a name that is not found; a WERROR other than OK is a
// failure of the crack itself (memory, a bad parameter). An unknown
// offered format tries the formats one after another until one finds
// something. Each value from name reaches a filter only escaped. Results
// and scratch are all on mem, which the caller frees (crack_top keeps
// just the two result texts); st bounds the service-alias steps across
// the recursion.
WERROR crack_one(struct vrx_context *vrx, HPOOL_CTX *mem, uint32_t flags, int32_t offered, int32_t desired,
                 const char *name, info_t *info, crack_state *st)
{
	// Not just a default: while a name is being taken apart this value means nothing has been
	// decided yet. The canonical branch tests for it after the walk, and the unknown-format loop
	// reads it as not being a canonical name.
	info->status = DRSUAPI_DS_NAME_STATUS_RESOLVE_ERROR;
	info->dns_domain_name = nullptr;
	info->result_name = nullptr;
	if (name == nullptr)
		return WERR_INVALID_PARAMETER;
	// There is no format to print in, so the status stays RESOLVE_ERROR and no search is made.
	if (desired == DRSUAPI_DS_NAME_FORMAT_UNKNOWN)
		return WERR_OK;
	if (offered == DRSUAPI_DS_NAME_FORMAT_UNKNOWN) {
		// The order counts, because the first format that gives anything but NOT_FOUND normally
		// decides. For CORP\bob the 1779 and user principal attempts find nothing and the account
		// format then matches.
		static const int32_t order[] = {
		        DRSUAPI_DS_NAME_FORMAT_FQDN_1779,
		        DRSUAPI_DS_NAME_FORMAT_USER_PRINCIPAL,
		        DRSUAPI_DS_NAME_FORMAT_NT4_ACCOUNT,
		        DRSUAPI_DS_NAME_FORMAT_CANONICAL,
		        DRSUAPI_DS_NAME_FORMAT_GUID,
		        DRSUAPI_DS_NAME_FORMAT_DISPLAY,
		        DRSUAPI_DS_NAME_FORMAT_SERVICE_PRINCIPAL,
		        DRSUAPI_DS_NAME_FORMAT_SID_OR_SID_HISTORY,
		        DRSUAPI_DS_NAME_FORMAT_CANONICAL_EX,
		};
		for (int32_t fmt : order) {
			// This goes one level deep, since no entry of the list is the unknown format. Each
			// call resets info, so nothing of an earlier attempt is left in the answer.
			WERROR werr = crack_one(vrx, mem, flags, fmt, desired, name, info, st);
			if (!W_ERROR_IS_OK(werr))
				return werr;
			// Only NOT_FOUND moves on to the next format. NOT_UNIQUE and DOMAIN_ONLY count as
			// answers and end the loop.
			if (info->status == DRSUAPI_DS_NAME_STATUS_NOT_FOUND)
				continue;
			// A name without a slash, such as bob, leaves the canonical attempt at RESOLVE_ERROR.
			// Here that says the name has another format, so the loop must not stop on it.
			if (fmt == DRSUAPI_DS_NAME_FORMAT_CANONICAL &&
			    info->status == DRSUAPI_DS_NAME_STATUS_RESOLVE_ERROR)
				continue;
			return WERR_OK;
		}
		return WERR_OK;
	}

	// The canonical formats narrow this to one level, because their walk has already found the
	// container that holds the object.
	enum vrx_scope scope = VRX_SCOPE_SUBTREE;
	struct vrx_dn *name_dn = nullptr;
	struct vrx_dn *search_dn = nullptr;
	char *domain_filter = nullptr;
	char *result_filter = nullptr;
	switch (offered) {
	case DRSUAPI_DS_NAME_FORMAT_FQDN_1779:
		// Only the DN is prepared, with no filters, which makes crack_one_filter read it directly.
		// It has to pass the validation as well: text that is not a DN counts as a name not found,
		// so the unknown-format loop can go on.
		name_dn = vrx_dn_new(mem, vrx, name);
		if (name_dn == nullptr || !vrx_dn_validate(name_dn)) {
			set_status(info, DRSUAPI_DS_NAME_STATUS_NOT_FOUND);
			return WERR_OK;
		}
		break;
	case DRSUAPI_DS_NAME_FORMAT_NT4_ACCOUNT: {
		// The first backslash divides the name. For CORP\bob it is at offset 4, which gives the
		// domain CORP and the account bob.
		const char *bs = strchr(name, '\\');
		if (bs == nullptr) {
			set_status(info, DRSUAPI_DS_NAME_STATUS_NOT_FOUND);
			return WERR_OK;
		}
		char *domain = hpool_strndup(mem, name, (size_t)(bs - name));
		char *esc = domain != nullptr ? vrx_binary_encode_string(mem, domain) : nullptr;
		domain_filter = esc != nullptr ? hpool_asprintf(mem,
		                                                "(&(objectClass=crossRef)(netbiosName=%s)"
		                                                "(systemFlags:%s:=%u))",
		                                                esc, BITAND, 2u)
		                               : nullptr;
		if (domain_filter == nullptr)
			return WERR_NOT_ENOUGH_MEMORY;
		if (bs[1] != '\0') {
			char *account = vrx_binary_encode_string(mem, bs + 1);
			result_filter =
			        account != nullptr ? hpool_asprintf(mem, "(sAMAccountName=%s)", account) : nullptr;
			if (result_filter == nullptr)
				return WERR_NOT_ENOUGH_MEMORY;
		}
		break;
	}
	case DRSUAPI_DS_NAME_FORMAT_DISPLAY: {
		// The one escaped text is compared with both the display name and the account name. If it
		// fits different objects, the count check in crack_one_filter answers NOT_UNIQUE.
		char *esc = vrx_binary_encode_string(mem, name);
		result_filter = esc != nullptr ? hpool_asprintf(mem, "(|(displayName=%s)(samAccountName=%s))", esc, esc)
		                               : nullptr;
		if (result_filter == nullptr)
			return WERR_NOT_ENOUGH_MEMORY;
		break;
	}
	case DRSUAPI_DS_NAME_FORMAT_GUID: {
		struct GUID guid;
		if (!NT_STATUS_IS_OK(GUID_from_string(name, &guid))) {
			set_status(info, DRSUAPI_DS_NAME_STATUS_NOT_FOUND);
			return WERR_OK;
		}
		// objectGUID is compared by its encoded bytes, so the text form is parsed first and then
		// encoded for the filter.
		char *enc = ldap_encode_ndr_GUID(mem, &guid);
		result_filter = enc != nullptr ? hpool_asprintf(mem, "(objectGUID=%s)", enc) : nullptr;
		if (result_filter == nullptr)
			return WERR_NOT_ENOUGH_MEMORY;
		break;
	}
	case DRSUAPI_DS_NAME_FORMAT_CANONICAL:
	case DRSUAPI_DS_NAME_FORMAT_CANONICAL_EX: {
		// The filter built for the object holds just its last component, so a deeper search would
		// also accept objects of that name in other containers.
		scope = VRX_SCOPE_ONELEVEL;
		if (name[0] == '\0')
			return WERR_OK;
		char *copy = hpool_strdup(mem, name);
		if (copy == nullptr)
			return WERR_NOT_ENOUGH_MEMORY;
		// The extended form differs by a newline before the last component. Once the last newline
		// has become a slash both formats take the same path: corp.test/Users, a newline and bob
		// turns into corp.test/Users/bob.
		if (offered == DRSUAPI_DS_NAME_FORMAT_CANONICAL_EX) {
			char *nl = strrchr(copy, '\n');
			if (nl == nullptr)
				return WERR_OK;
			*nl = '/';
		}
		// The first slash ends the DNS domain. A text without one is not a canonical name and
		// keeps the initial RESOLVE_ERROR, which the unknown-format loop steps over.
		char *slash = strchr(copy, '/');
		if (slash == nullptr)
			return WERR_OK;
		*slash = '\0';
		char *esc = vrx_binary_encode_string(mem, copy);
		domain_filter = esc != nullptr ? hpool_asprintf(mem,
		                                                "(&(objectClass=crossRef)(dnsRoot=%s)"
		                                                "(systemFlags:%s:=%u))",
		                                                esc, BITAND, 2u)
		                               : nullptr;
		if (domain_filter == nullptr)
			return WERR_NOT_ENOUGH_MEMORY;
		// Only the slash was overwritten, so the path still follows it in copy. corp.test/ has no
		// path: the walk is skipped and the domain head becomes the object.
		if (slash[1] != '\0') {
			WERROR werr = functional_filtering(vrx, mem, slash + 1, domain_filter, info, &search_dn,
			                                   &result_filter);
			if (!W_ERROR_IS_OK(werr))
				return werr;
			// The walk reports a missing or ambiguous container by changing the status. If it were
			// ignored, the null result filter would make crack_one_filter return the domain head
			// instead.
			if (info->status != DRSUAPI_DS_NAME_STATUS_RESOLVE_ERROR)
				return WERR_OK;
		}
		break;
	}
	case DRSUAPI_DS_NAME_FORMAT_USER_PRINCIPAL: {
		struct smb_krb5_context *k = krb5_ctx(vrx, mem);
		if (k == nullptr)
			return WERR_NOT_ENOUGH_MEMORY;
		// With flag 0 a name without a realm is accepted and gets the default realm, so a bare bob
		// is searched with that realm attached.
		principal pr(k->krb5_context, name, 0);
		if (pr.p == nullptr) {
			set_status(info, DRSUAPI_DS_NAME_STATUS_NOT_FOUND);
			return WERR_OK;
		}
		// Printed for display, without quoting, because the text is compared with the
		// userPrincipalName stored in the directory.
		char *text = pr.unparse(mem, KRB5_PRINCIPAL_UNPARSE_DISPLAY);
		char *esc = text != nullptr ? vrx_binary_encode_string(mem, text) : nullptr;
		result_filter = esc != nullptr ? hpool_asprintf(mem, "(&(objectClass=user)(userPrincipalName=%s))", esc)
		                               : nullptr;
		if (result_filter == nullptr)
			return WERR_NOT_ENOUGH_MEMORY;
		break;
	}
	case DRSUAPI_DS_NAME_FORMAT_SERVICE_PRINCIPAL: {
		struct smb_krb5_context *k = krb5_ctx(vrx, mem);
		if (k == nullptr)
			return WERR_NOT_ENOUGH_MEMORY;
		krb5_context kctx = k->krb5_context;
		{
			// A first, loose parse that accepts a realm, used just to refuse names with a single
			// component. Without it bob in some realm would fail the strict parse below and come
			// out as DOMAIN_ONLY. The block frees this principal before the real parse.
			principal any(kctx, name, 0);
			if (any.p != nullptr && krb5_principal_get_num_comp(kctx, any.p) < 2) {
				set_status(info, DRSUAPI_DS_NAME_STATUS_NOT_FOUND);
				return WERR_OK;
			}
		}
		principal pr(kctx, name, KRB5_PRINCIPAL_PARSE_NO_REALM);
		// The strict parse refuses a name that carries a realm. cifs/srv1 in realm CORP.TEST is
		// therefore not searched but answered as DOMAIN_ONLY with that realm; text that does not
		// parse at all ends as NOT_FOUND in the same function.
		if (pr.p == nullptr)
			return crack_from_realm(mem, kctx, name, info);
		char *printed = pr.unparse(mem, KRB5_PRINCIPAL_UNPARSE_NO_REALM);
		char *esc = printed != nullptr ? vrx_binary_encode_string(mem, printed) : nullptr;
		if (esc == nullptr)
			return WERR_NOT_ENOUGH_MEMORY;
		// A host principal also matches the computer account of that name, since the account need
		// not list the principal. This holds for exactly two components, with the case of the
		// service ignored.
		if (krb5_principal_get_num_comp(kctx, pr.p) == 2 &&
		    strcasecmp(krb5_principal_get_comp_string(kctx, pr.p, 0), "host") == 0) {
			const char *host = krb5_principal_get_comp_string(kctx, pr.p, 1);
			// Computers are matched by the first label of the host: srv1.corp.test has its first
			// dot at offset 4, which gives cn=srv1. A host without a dot is used whole.
			const size_t name_len = strcspn(host, ".");
			char *computer = host[name_len] == '.' ? hpool_strndup(mem, host, name_len)
			                                       : hpool_strdup(mem, host);
			char *esc_computer = computer != nullptr ? vrx_binary_encode_string(mem, computer) : nullptr;
			result_filter = esc_computer != nullptr
			                        ? hpool_asprintf(mem,
			                                         "(|(&(servicePrincipalName=%s)(objectClass=user))"
			                                         "(&(cn=%s)(objectClass=computer)))",
			                                         esc, esc_computer)
			                        : nullptr;
		} else {
			result_filter = hpool_asprintf(mem, "(&(servicePrincipalName=%s)(objectClass=user))", esc);
		}
		if (result_filter == nullptr)
			return WERR_NOT_ENOUGH_MEMORY;
		break;
	}
	case DRSUAPI_DS_NAME_FORMAT_SID_OR_SID_HISTORY: {
		struct dom_sid *sid = dom_sid_parse_hpool(mem, name);
		if (sid == nullptr) {
			set_status(info, DRSUAPI_DS_NAME_STATUS_NOT_FOUND);
			return WERR_OK;
		}
		// As with a GUID, the text form is parsed and encoded, because the filter compares the
		// binary value.
		char *enc = ldap_encode_ndr_dom_sid(mem, sid);
		result_filter = enc != nullptr ? hpool_asprintf(mem, "(objectSid=%s)", enc) : nullptr;
		if (result_filter == nullptr)
			return WERR_NOT_ENOUGH_MEMORY;
		break;
	}
	default:
		// Formats that can only be asked for, or that are not known here, count as a name not
		// found.
		set_status(info, DRSUAPI_DS_NAME_STATUS_NOT_FOUND);
		return WERR_OK;
	}

	// Tested after the name has been taken apart because the mapping needs name_dn. That is null
	// for every format but the 1779 DN, and crack_by_syntax answers null with
	// NO_SYNTACTICAL_MAPPING.
	if ((flags & DRSUAPI_DS_NAME_FLAG_SYNTACTICAL_ONLY) != 0)
		return crack_by_syntax(mem, offered, desired, name_dn, info);
	return crack_one_filter(vrx, mem, flags, offered, desired, name_dn, name, domain_filter, result_filter, info,
	                        scope, search_dn, st);
}

// Cracks name on a scratch context and moves the two result texts under
// mem_ctx, so that nothing else of the crack stays behind.
WERROR crack_top(struct vrx_context *vrx, void *mem_ctx, uint32_t flags, int32_t offered, int32_t desired,
                 const char *name, info_t *info)
{
	// Filled in ahead of the argument checks, so the caller finds defined values in info even when
	// the call is refused.
	info->status = DRSUAPI_DS_NAME_STATUS_RESOLVE_ERROR;
	info->dns_domain_name = nullptr;
	info->result_name = nullptr;
	if (vrx == nullptr || name == nullptr)
		return WERR_INVALID_PARAMETER;
	HPOOL_CTX *tmp = hpool_new(mem_ctx);
	if (tmp == nullptr)
		return WERR_NOT_ENOUGH_MEMORY;
	// One state for each top-level crack: a name that used up its alias steps takes none from the
	// next name of the same request.
	crack_state st;
	WERROR werr = crack_one(vrx, tmp, flags, offered, desired, name, info, &st);
	if (W_ERROR_IS_OK(werr)) {
		// Both texts must move to mem_ctx before the scratch context is freed, or they would go
		// with it.
		info->dns_domain_name = hpool_steal(mem_ctx, info->dns_domain_name);
		info->result_name = hpool_steal(mem_ctx, info->result_name);
	} else {
		// On failure the texts may point into the scratch context that is freed next, so the
		// pointers are cleared.
		info->dns_domain_name = nullptr;
		info->result_name = nullptr;
	}
	hpool_free(tmp);
	return werr;
}

// The principal cracked to a DN, and its domain's DN when asked for.
NTSTATUS crack_principal(struct vrx_context *vrx, void *mem_ctx, const char *name, int32_t offered,
                         struct vrx_dn **user_dn, struct vrx_dn **domain_dn)
{
	// domain_dn may be null, which skips the second crack; user_dn is required. Both are written
	// only when everything has succeeded.
	if (vrx == nullptr || name == nullptr || user_dn == nullptr)
		return NT_STATUS_INVALID_PARAMETER;
	HPOOL_CTX *tmp = hpool_new(mem_ctx);
	if (tmp == nullptr)
		return NT_STATUS_NO_MEMORY;
	// Turns a name status into the code authentication expects. DOMAIN_ONLY means no account was
	// found, so it counts as an unknown user just as NOT_FOUND and NOT_UNIQUE do.
	auto map = [](const info_t &info) {
		switch (info.status) {
		case DRSUAPI_DS_NAME_STATUS_OK:
			return NT_STATUS_OK;
		case DRSUAPI_DS_NAME_STATUS_NOT_FOUND:
		case DRSUAPI_DS_NAME_STATUS_DOMAIN_ONLY:
		case DRSUAPI_DS_NAME_STATUS_NOT_UNIQUE:
			return NT_STATUS_NO_SUCH_USER;
		default:
			return NT_STATUS_UNSUCCESSFUL;
		}
	};
	info_t info = {};
	WERROR werr = crack_top(vrx, tmp, 0, offered, DRSUAPI_DS_NAME_FORMAT_FQDN_1779, name, &info);
	// Two layers of failure meet here: a WERROR says the crack itself failed, and only when it is
	// OK does the status in info mean anything.
	NTSTATUS status = W_ERROR_IS_OK(werr) ? map(info) : werror_to_ntstatus(werr);
	struct vrx_dn *udn = nullptr, *ddn = nullptr;
	if (NT_STATUS_IS_OK(status)) {
		// Made on mem_ctx and not on tmp, since it is handed to the caller after tmp is gone.
		udn = vrx_dn_new(mem_ctx, vrx, info.result_name);
		if (udn == nullptr)
			status = NT_STATUS_NO_MEMORY;
	}
	if (NT_STATUS_IS_OK(status) && domain_dn != nullptr) {
		// The trailing slash turns the DNS name into the canonical name of the domain itself:
		// corp.test/ has no path, so it cracks to the DN of the domain head.
		char *domain_name = hpool_asprintf(tmp, "%s/", info.dns_domain_name);
		info_t dom = {};
		werr = domain_name != nullptr ? crack_top(vrx, tmp, 0, DRSUAPI_DS_NAME_FORMAT_CANONICAL,
		                                          DRSUAPI_DS_NAME_FORMAT_FQDN_1779, domain_name, &dom)
		                              : WERR_NOT_ENOUGH_MEMORY;
		status = W_ERROR_IS_OK(werr) ? map(dom) : werror_to_ntstatus(werr);
		if (NT_STATUS_IS_OK(status)) {
			ddn = vrx_dn_new(mem_ctx, vrx, dom.result_name);
			if (ddn == nullptr)
				status = NT_STATUS_NO_MEMORY;
		}
	}
	hpool_free(tmp);
	if (!NT_STATUS_IS_OK(status)) {
		// Needed when the user was found but the domain step failed: udn sits on the caller's
		// context and would stay there unused.
		hpool_free(udn);
		return status;
	}
	*user_dn = udn;
	if (domain_dn != nullptr)
		*domain_dn = ddn;
	return NT_STATUS_OK;
}

// A reply container of count records, each not found until filled.
struct drsuapi_DsNameCtr1 *new_ctr(void *mem_ctx, uint32_t count, enum drsuapi_DsNameStatus initial)
{
	auto *ctr = hpool_zero(mem_ctx, struct drsuapi_DsNameCtr1);
	if (ctr == nullptr)
		return nullptr;
	if (count > 0) {
		// The array hangs off ctr, and the handlers put the texts there too, so one free of ctr
		// releases a whole reply.
		ctr->array = hpool_zero_array(ctr, struct drsuapi_DsNameInfo1, count);
		if (ctr->array == nullptr) {
			hpool_free(ctr);
			return nullptr;
		}
	}
	for (uint32_t i = 0; i < count; i++)
		ctr->array[i].status = initial;
	// With a count of 0 the array stays null and the container is still a valid, empty reply.
	ctr->count = count;
	return ctr;
}

} // namespace

extern "C" {

KORVI_EXPORT WERROR DsCrackNameOneName(struct vrx_context *sam_ctx, void *mem_ctx, uint32_t format_flags,
                                       enum drsuapi_DsNameFormat format_offered,
                                       enum drsuapi_DsNameFormat format_desired, const char *name,
                                       struct drsuapi_DsNameInfo1 *info1) noexcept
{
	if (info1 == nullptr)
		return WERR_INVALID_PARAMETER;
	// The sam_ctx and name checks are in crack_top, which also puts both result texts under
	// mem_ctx. WERR_OK alone does not mean the name was cracked; the status in info1 has to be
	// read too.
	return crack_top(sam_ctx, mem_ctx, format_flags, format_offered, format_desired, name, info1);
}

KORVI_EXPORT NTSTATUS crack_user_principal_name(struct vrx_context *sam_ctx, void *mem_ctx,
                                                const char *user_principal_name, struct vrx_dn **user_dn,
                                                struct vrx_dn **domain_dn) noexcept
{
	// The caller owns the DNs returned on mem_ctx; domain_dn may be null when the domain is not
	// wanted.
	return crack_principal(sam_ctx, mem_ctx, user_principal_name, DRSUAPI_DS_NAME_FORMAT_USER_PRINCIPAL, user_dn,
	                       domain_dn);
}

KORVI_EXPORT NTSTATUS crack_service_principal_name(struct vrx_context *sam_ctx, void *mem_ctx,
                                                   const char *service_principal_name, struct vrx_dn **user_dn,
                                                   struct vrx_dn **domain_dn) noexcept
{
	return crack_principal(sam_ctx, mem_ctx, service_principal_name, DRSUAPI_DS_NAME_FORMAT_SERVICE_PRINCIPAL,
	                       user_dn, domain_dn);
}

// crack_name_to_nt4_name and crack_auto_name_to_nt4_name open the SAM with
// the system session of authentication and live with it (src/auth4/); they
// crack through DsCrackNameOneName to DRSUAPI_DS_NAME_FORMAT_NT4_ACCOUNT and
// map the status as crack_user_principal_name does.

KORVI_EXPORT WERROR dcesrv_drsuapi_CrackNamesByNameFormat(struct vrx_context *sam_ctx, void *mem_ctx,
                                                          const struct drsuapi_DsNameRequest1 *req1,
                                                          struct drsuapi_DsNameCtr1 **ctr1) noexcept
{
	// A null name array is accepted only together with a count of 0.
	if (sam_ctx == nullptr || req1 == nullptr || ctr1 == nullptr || (req1->count > 0 && req1->names == nullptr))
		return WERR_INVALID_PARAMETER;
	struct drsuapi_DsNameCtr1 *ctr = new_ctr(mem_ctx, req1->count, DRSUAPI_DS_NAME_STATUS_RESOLVE_ERROR);
	if (ctr == nullptr)
		return WERR_NOT_ENOUGH_MEMORY;
	for (uint32_t i = 0; i < req1->count; i++) {
		// ctr is the memory context, so the texts of each record belong to the reply and go with
		// it. All names share the flags and formats of the request.
		WERROR werr = crack_top(sam_ctx, ctr, req1->format_flags, req1->format_offered, req1->format_desired,
		                        req1->names[i].str, &ctr->array[i]);
		// A name that does not crack returns WERR_OK with its own status and the loop goes on. An
		// error here, which a null string in the request also causes, drops the entire reply.
		if (!W_ERROR_IS_OK(werr)) {
			hpool_free(ctr);
			return werr;
		}
	}
	*ctr1 = ctr;
	return WERR_OK;
}

KORVI_EXPORT WERROR dcesrv_drsuapi_ListRoles(struct vrx_context *sam_ctx, void *mem_ctx,
                                             const struct drsuapi_DsNameRequest1 *req1,
                                             struct drsuapi_DsNameCtr1 **ctr1) noexcept
{
	(void)req1;
	static const char *const attrs[] = {"dNSHostName", nullptr};
	if (sam_ctx == nullptr || ctr1 == nullptr)
		return WERR_INVALID_PARAMETER;
	// Fetched once, before anything is allocated, so that a missing function needs no cleanup.
	auto *role_info = korvi::dsdb::get_fsmo_role_info.get();
	if (role_info == nullptr)
		return WERR_DS_DRA_INTERNAL_ERROR;
	struct drsuapi_DsNameCtr1 *ctr = new_ctr(mem_ctx, 5, DRSUAPI_DS_NAME_STATUS_OK);
	if (ctr == nullptr)
		return WERR_NOT_ENOUGH_MEMORY;
	// The numeric value of the role is also the index of its record, so the range of roles has to
	// stay within the five records allocated above.
	for (int role = (int)DREPL_SCHEMA_MASTER; role <= (int)DREPL_PDC_MASTER; role++) {
		// A scratch context for each role, made under ctr. The error paths can then free ctr alone
		// and the scratch goes with it.
		HPOOL_CTX *tmp = hpool_new(ctr);
		if (tmp == nullptr) {
			hpool_free(ctr);
			return WERR_NOT_ENOUGH_MEMORY;
		}
		struct vrx_dn *role_dn = nullptr, *owner = nullptr;
		KORVI_BOUND(role >= (int)DREPL_SCHEMA_MASTER);
		WERROR werr = role_info(tmp, sam_ctx, (enum drepl_role_master)role, &role_dn, &owner);
		if (!W_ERROR_IS_OK(werr)) {
			hpool_free(ctr);
			return werr;
		}
		info_t *info = &ctr->array[role];
		info->status = DRSUAPI_DS_NAME_STATUS_OK;
		info->result_name = vrx_dn_alloc_linearized(ctr, owner);
		// The server is the object directly above the role owner, and its dNSHostName is read
		// next.
		struct vrx_dn *server = vrx_dn_get_parent(tmp, owner);
		if (info->result_name == nullptr || server == nullptr) {
			hpool_free(ctr);
			return WERR_NOT_ENOUGH_MEMORY;
		}
		struct vrx_result *res = nullptr;
		int ret = vrx_search(sam_ctx, tmp, &res, server, VRX_SCOPE_BASE, attrs, nullptr);
		const char *host = ret == VRX_SUCCESS && res->count == 1
		                           ? vrx_msg_find_attr_as_string(res->msgs[0], "dNSHostName", nullptr)
		                           : nullptr;
		// A host name that cannot be read is not an error: the record keeps the owner's DN and
		// status OK, and its domain name stays null from the zeroed allocation.
		if (host == nullptr) {
			DEBUG(4, ("list_roles: Failed to find dNSHostName for server %s\n",
			          vrx_dn_get_linearized(server)));
		} else if ((info->dns_domain_name = hpool_strdup(ctr, host)) == nullptr) {
			hpool_free(ctr);
			return WERR_NOT_ENOUGH_MEMORY;
		}
		hpool_free(tmp);
	}
	*ctr1 = ctr;
	return WERR_OK;
}

KORVI_EXPORT WERROR dcesrv_drsuapi_ListInfoServer(struct vrx_context *sam_ctx, void *mem_ctx,
                                                  const struct drsuapi_DsNameRequest1 *req1,
                                                  struct drsuapi_DsNameCtr1 **ctr1) noexcept
{
	static const char *const server_attrs[] = {"dn", "dNSHostName", "serverReference", nullptr};
	if (sam_ctx == nullptr || req1 == nullptr || ctr1 == nullptr)
		return WERR_INVALID_PARAMETER;
	// The slots are fixed: record 0 is the DN of the server's nTDSDSA object, record 1 its DNS
	// host name and record 2 the DN in serverReference. Each stays NOT_FOUND unless its value is
	// found, so a partial answer is still a valid reply.
	struct drsuapi_DsNameCtr1 *ctr = new_ctr(mem_ctx, 3, DRSUAPI_DS_NAME_STATUS_NOT_FOUND);
	if (ctr == nullptr)
		return WERR_NOT_ENOUGH_MEMORY;
	*ctr1 = ctr;
	// The reply has already been handed out by now, so this and the later early returns with
	// WERR_OK give the caller three well-formed records.
	if (req1->count != 1) {
		DEBUG(1, ("Expected a count of 1 for the ListInfoServer crackname \n"));
		return WERR_OK;
	}
	if (req1->names == nullptr || req1->names[0].str == nullptr)
		return WERR_OK;
	const char *name = req1->names[0].str;
	// Scratch memory under ctr. Whatever goes into a record is copied to ctr itself, because tmp
	// is freed before each return.
	HPOOL_CTX *tmp = hpool_new(ctr);
	struct vrx_dn *server = tmp != nullptr ? vrx_dn_new(tmp, sam_ctx, name) : nullptr;
	if (server == nullptr) {
		hpool_free(tmp);
		return WERR_NOT_ENOUGH_MEMORY;
	}
	struct vrx_result *res = nullptr;
	int ret = vrx_search(sam_ctx, tmp, &res, server, VRX_SCOPE_ONELEVEL, nullptr, "(objectClass=nTDSDSA)");
	// The first record needs exactly one such object directly below the server. Without it the
	// function stops and all three records stay NOT_FOUND.
	if (ret != VRX_SUCCESS || res->count != 1) {
		DEBUG(1, ("Search for objectClass=nTDSDSA returned less than 1 objects\n"));
		hpool_free(tmp);
		return WERR_OK;
	}
	ctr->array[0].result_name = vrx_dn_alloc_linearized(ctr, res->msgs[0]->dn);
	if (ctr->array[0].result_name == nullptr) {
		hpool_free(tmp);
		return WERR_NOT_ENOUGH_MEMORY;
	}
	ctr->array[0].status = DRSUAPI_DS_NAME_STATUS_OK;
	// Reads the server object itself for the other two records. Should this fail, record 0 is
	// already complete and is still returned with WERR_OK.
	ret = vrx_search(sam_ctx, tmp, &res, server, VRX_SCOPE_BASE, server_attrs, "(objectClass=*)");
	if (ret != VRX_SUCCESS) {
		DEBUG(1, ("Search for objectClass=* on dn %sreturned %s\n", name, vrx_strerror(ret)));
		hpool_free(tmp);
		return WERR_OK;
	}
	if (res->count != 1) {
		DEBUG(1, ("Search for objectClass=* on dn %sreturned less than 1 objects\n", name));
		hpool_free(tmp);
		return WERR_OK;
	}
	const char *host = vrx_msg_find_attr_as_string(res->msgs[0], "dNSHostName", nullptr);
	// Host name and server reference are independent: if one is missing, its record stays
	// NOT_FOUND and the other is still filled.
	if (host != nullptr) {
		ctr->array[1].result_name = hpool_strdup(ctr, host);
		if (ctr->array[1].result_name == nullptr) {
			hpool_free(tmp);
			return WERR_NOT_ENOUGH_MEMORY;
		}
		ctr->array[1].status = DRSUAPI_DS_NAME_STATUS_OK;
	}
	struct vrx_dn *ref = samdb_result_dn(sam_ctx, tmp, res->msgs[0], "serverReference", nullptr);
	if (ref != nullptr) {
		ctr->array[2].result_name = vrx_dn_alloc_linearized(ctr, ref);
		if (ctr->array[2].result_name == nullptr) {
			hpool_free(tmp);
			return WERR_NOT_ENOUGH_MEMORY;
		}
		ctr->array[2].status = DRSUAPI_DS_NAME_STATUS_OK;
	}
	hpool_free(tmp);
	return WERR_OK;
}

} // extern "C"
