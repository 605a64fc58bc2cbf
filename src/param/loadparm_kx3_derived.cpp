// kx3 accessors that derive a value from several parameters, the service
// names, parametric options and parameter-name queries.

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex.h>

#include <korvi/charset.h>
#include <korvi/debug.h>
#include <korvi/fault.h>
#include <korvi/util_string.h>
#include <korvi/util_strlist.h>

#include "param/param_internal.h"
#include "hpool/sys_alloc.h"

using namespace korvi::param;

namespace {

// Looks up one parametric option. A negative snum asks for the global list alone, a number at or
// past lp_numservices() finds nothing, and a number in range passes that service's record together
// with the global list. For an empty or invalid slot lp_servicebynum() gives null, so the call is
// then the same as for a negative number.
struct parmlist_entry *find_opt(int snum, const char *type, const char *option)
{
	if (snum >= lp_numservices())
		return nullptr;
	if (snum < 0)
		return get_parametric_helper(nullptr, type, option, kx3_globals()->param_opt);
	return get_parametric_helper(lp_servicebynum(snum), type, option, kx3_globals()->param_opt);
}

} // namespace

extern "C" {

// Gives the caller a string made by lp_string() on ctx, or null when the slot is invalid or the
// service has no name. Callers have to handle null; there is no fallback to the default service.
KORVI_EXPORT char *lp_servicename(HPOOL_CTX *ctx, int snum) noexcept
{
	struct loadparm_service *s = lp_servicebynum(snum);
	return s != nullptr && s->szService != nullptr ? lp_string(ctx, s->szService) : nullptr;
}

// The pointer belongs to the service record, so it must not be freed or changed, and it dies when
// free_service_byindex() drops the service. Use lp_servicename() when the name has to outlive
// that.
KORVI_EXPORT const char *lp_const_servicename(int snum) noexcept
{
	struct loadparm_service *s = lp_servicebynum(snum);
	return s != nullptr ? s->szService : nullptr;
}

KORVI_EXPORT bool lp_autoloaded(int snum) noexcept
{
	// An invalid snum reads the flag of the default service, so the lookup does not need a check
	// of its own.
	return kx3_service_or_default(snum)->autoloaded;
}

KORVI_EXPORT int lp_server_role(void) noexcept
{
	// The raw lp__domain_master() has to be used here: lp_domain_master() calls lp_server_role()
	// for the value 2, so calling it from here would recurse without end. With != 0 the undecided
	// value 2 counts as true.
	return lp_find_server_role(lp__server_role(), lp__security(), lp__domain_logons(), lp__domain_master() != 0);
}

KORVI_EXPORT int lp_security(void) noexcept
{
	return lp_find_security(lp__server_role(), lp__security());
}

KORVI_EXPORT bool lp_domain_master(void) noexcept
{
	// The value 2 leaves the choice to the server role, and then only role 3 gives true. Other
	// values are read as a plain boolean: 0 is false, 1 is true.
	if (lp__domain_master() == 2)
		return lp_server_role() == 3;
	return lp__domain_master() != 0;
}

KORVI_EXPORT bool lp_preferred_master(void) noexcept
{
	// As with the domain master, 2 means derived: both the local master setting and the already
	// derived lp_domain_master() have to hold. A stored 0 or 1 decides alone.
	if (lp__preferred_master() == 2)
		return lp_local_master() && lp_domain_master();
	return lp__preferred_master() != 0;
}

KORVI_EXPORT int lp_client_max_protocol(void) noexcept
{
	int v = lp__client_max_protocol();
	// Only -1 is replaced, by 5; other values pass through unchecked, unlike in the ipc accessors
	// below.
	return v == -1 ? 5 : v;
}

KORVI_EXPORT int lp_client_ipc_min_protocol(void) noexcept
{
	int v = lp__client_ipc_min_protocol();
	// The fallback is taken before the lower limit is applied, so a low lp_client_min_protocol()
	// is raised as well. With -1 stored and a client minimum of 2 the result is 5; with a client
	// minimum of 7 it is 7.
	if (v == -1)
		v = lp_client_min_protocol();
	return v < 5 ? 5 : v;
}

KORVI_EXPORT int lp_client_ipc_max_protocol(void) noexcept
{
	int v = lp__client_ipc_max_protocol();
	// -1 has to be tested before the limit, or it would be raised to 5 instead of giving 13. A
	// stored 3 gives 5, a stored 8 stays 8.
	if (v == -1)
		return 13;
	return v < 5 ? 5 : v;
}

KORVI_EXPORT int lp_client_ipc_signing(void) noexcept
{
	int v = lp__client_ipc_signing();
	return v == -1 ? 3 : v;
}

KORVI_EXPORT int lp_maxprintjobs(int snum) noexcept
{
	int v = lp_max_print_jobs(snum);
	// Values outside 1 to 9999 mean the ceiling, not the nearest limit: 0 and -5 both give 9999,
	// 50 stays 50, and 10000 gives 9999.
	return (v < 1 || v > 9999) ? 9999 : v;
}

KORVI_EXPORT const char *lp_dnsdomain(void) noexcept
{
	const char *d = kx3_globals()->dns_domain;
	// Null never reaches the caller, who may use the result as a string at once. The pointer is
	// the global record's own and must not be freed.
	return d != nullptr ? d : "";
}

KORVI_EXPORT int lp_min_receive_file_size(void) noexcept
{
	int v = lp_min_receivefile_size();
	return v < 0 ? 0 : v;
}

// An option that is present but empty returns its empty string, not def; the numeric and boolean
// variants below fall back to def in that case. The result points into the option entry or is def
// itself, so the caller does not own it.
KORVI_EXPORT const char *lp_parm_const_string(int snum, const char *type, const char *option, const char *def) noexcept
{
	struct parmlist_entry *d = find_opt(snum, type, option);
	return d != nullptr && d->value != nullptr ? d->value : def;
}

KORVI_EXPORT char *lp_parm_hpool_string(HPOOL_CTX *ctx, int snum, const char *type, const char *option,
                                        const char *def) noexcept
{
	struct parmlist_entry *d = find_opt(snum, type, option);
	if (d != nullptr && d->value != nullptr)
		return lp_string(ctx, d->value);
	// The default is copied as well, so a result that is not null comes from lp_string() on ctx
	// whichever way it was found. A null def stays null.
	return def != nullptr ? lp_string(ctx, def) : nullptr;
}

KORVI_EXPORT int lp_parm_int(int snum, const char *type, const char *option, int def) noexcept
{
	struct parmlist_entry *d = find_opt(snum, type, option);
	// An empty value counts as missing, so "type:option =" gives def and is not handed to lp_int()
	// for conversion.
	return d != nullptr && d->value != nullptr && d->value[0] != '\0' ? lp_int(d->value) : def;
}

KORVI_EXPORT unsigned long lp_parm_ulong(int snum, const char *type, const char *option, unsigned long def) noexcept
{
	struct parmlist_entry *d = find_opt(snum, type, option);
	return d != nullptr && d->value != nullptr && d->value[0] != '\0' ? lp_ulong(d->value) : def;
}

KORVI_EXPORT bool lp_parm_bool(int snum, const char *type, const char *option, bool def) noexcept
{
	struct parmlist_entry *d = find_opt(snum, type, option);
	return d != nullptr && d->value != nullptr && d->value[0] != '\0' ? lp_bool(d->value) : def;
}

KORVI_EXPORT bool lp_parameter_is_valid(const char *pszParmName) noexcept
{
	if (pszParmName == nullptr)
		return false;
	// A name with a colon is accepted as parametric without looking whether such an option is set.
	// Other names have to be in the parameter table.
	return lpcfg_map_parameter(pszParmName) != -1 || strchr(pszParmName, ':') != nullptr;
}

KORVI_EXPORT bool lp_parameter_is_global(const char *pszParmName) noexcept
{
	int num = lpcfg_map_parameter(pszParmName);
	// The sign test comes first because num indexes the table. Parametric names have no row and so
	// are not reported as global here.
	return num >= 0 && parm_table[num].p_class == P_GLOBAL;
}

} // extern "C"

// ---- the rest of the kx3 read side ----

namespace {

// 0 means not decided yet. lp_disable_spoolss() fills it on first use and lp_set_spoolss_state()
// can set it earlier; after that the configured value is no longer consulted.
int spoolss_state = 0;
bool posix_pathnames = false;
int posix_cifsx_locktype = 0;

// The main row of a synonym and whether it has the opposite sense.
int canonical_row(int num, bool *inverse)
{
	*inverse = false;
	const struct parm_struct *p = &parm_table[num];
	if (!(p->flags & FLAG_SYNONYM))
		return num;
	// A synonym and its main row describe the same field, so they share offset and class. Both
	// must be compared, since a global and a per-share field can have equal offsets in their
	// different structures.
	for (int i = 0; parm_table[i].label != nullptr; i++) {
		if (parm_table[i].offset == p->offset && parm_table[i].p_class == p->p_class &&
		    !(parm_table[i].flags & FLAG_SYNONYM)) {
			*inverse = p->type == P_BOOLREV && parm_table[i].type == P_BOOL;
			return i;
		}
	}
	// A synonym without a main row stands for itself, with inverse left false.
	return num;
}

char *ldap_suffix_of(HPOOL_CTX *ctx, const char *raw)
{
	const char *base = kx3_globals()->ldap_suffix != nullptr ? kx3_globals()->ldap_suffix : "";
	// A part of its own is put in front of the base: "ou=People" with the base "dc=example,dc=org"
	// gives "ou=People,dc=example,dc=org". A missing or empty part gives the base alone.
	if (raw != nullptr && raw[0] != '\0') {
		char *s = hpool_asprintf(ctx, "%s,%s", raw, base);
		if (s == nullptr) {
			DEBUG(0, ("append_ldap_suffix: hpool_asprintf() failed!\n"));
			return hpool_strdup(ctx, "");
		}
		return s;
	}
	return lp_string(ctx, base);
}

} // namespace

extern "C" {

KORVI_EXPORT const char **lp_parm_string_list(int snum, const char *type, const char *option, const char **def) noexcept
{
	struct parmlist_entry *d = find_opt(snum, type, option);
	if (d == nullptr || d->value == nullptr)
		return def;
	// The text is split on the first request and the list kept in the entry, with the entry as its
	// context; later calls return the same list. Callers must therefore not free or change it. An
	// empty value is not split, so the result is then the stored list, normally null, and not def.
	if (d->list == nullptr && d->value[0] != '\0')
		d->list = str_list_make_v3(d, d->value, nullptr);
	return (const char **)d->list;
}

KORVI_EXPORT unsigned long long lp_parm_ulonglong(int snum, const char *type, const char *option,
                                                  unsigned long long def) noexcept
{
	struct parmlist_entry *d = find_opt(snum, type, option);
	return d != nullptr && d->value != nullptr && d->value[0] != '\0' ? lp_ulonglong(d->value) : def;
}

KORVI_EXPORT int lp_parm_enum(int snum, const char *type, const char *option, const struct enum_list *e,
                              int def) noexcept
{
	struct parmlist_entry *d = find_opt(snum, type, option);
	if (d == nullptr || d->value == nullptr || d->value[0] == '\0' || e == nullptr)
		return def;
	// Names are compared with strequal(), and the first match wins. A value that matches no name
	// gives -1 rather than def, so callers can tell a bad setting from an absent one.
	for (int i = 0; e[i].name != nullptr; i++)
		if (strequal(e[i].name, d->value))
			return e[i].value;
	DEBUG(0, ("lp_enum(%s,enum): value is not in enum_list!\n", d->value));
	return -1;
}

// Runs cb for the global parametric options whose key matches regex_str; options set on a single
// share are not visited. Returns 0 at the end of the list or when cb stops the scan by returning
// true, and otherwise a regcomp or regexec error code or REG_ESPACE.
KORVI_EXPORT int lp_wi_scan_global_parametrics(const char *regex_str, size_t max_matches,
                                               bool (*cb)(const char *string, regmatch_t matches[], void *private_data),
                                               void *private_data) noexcept
{
	regex_t regex;
	int ret = regcomp(&regex, regex_str, REG_ICASE);
	if (ret != 0)
		return ret;
	// At least one element is requested because calloc may return null for a size of zero, which
	// would be mistaken for a lack of memory.
	regmatch_t *matches = (regmatch_t *)korvi::sys_calloc(max_matches > 0 ? max_matches : 1, sizeof(regmatch_t));
	if (matches == nullptr) {
		regfree(&regex);
		return REG_ESPACE;
	}
	ret = 0;
	for (struct parmlist_entry *o = kx3_globals()->param_opt; o != nullptr; o = o->next) {
		char *name = korvi::sys_strdup(o->key);
		if (name == nullptr) {
			ret = REG_ESPACE;
			break;
		}
		// White space is squeezed out in place; w never gets ahead of r, so no unread character is
		// overwritten. "idmap config * : range" becomes "idmapconfig*:range". The pattern must be
		// written for this form, and the match offsets refer to it.
		char *w = name;
		for (char *r = name; *r != '\0'; r++)
			if (!isspace((unsigned char)*r))
				*w++ = *r;
		*w = '\0';
		int m = regexec(&regex, name, max_matches, matches, 0);
		if (m == REG_NOMATCH) {
			free(name);
			continue;
		}
		if (m != 0) {
			free(name);
			ret = m;
			break;
		}
		// The name is freed right after the call and the matches array is reused for the next key,
		// so cb has to copy what it wants to keep.
		bool stop = cb(name, matches, private_data);
		free(name);
		if (stop)
			break;
	}
	free(matches);
	regfree(&regex);
	return ret;
}

KORVI_EXPORT int lp_nssgate_max_domain_connections(void) noexcept
{
	int v = lp__nssgate_max_domain_connections();
	// Offline logon caps the result at 1: a setting of 5 gives 1 with it and 5 without it. Zero
	// and negative settings give 1 in both cases, without the message.
	if (lp_nssgate_offline_logon() && v > 1) {
		DEBUG(1, ("offline logons active, restricting max domain connections to 1\n"));
		return 1;
	}
	return v > 0 ? v : 1;
}

KORVI_EXPORT char *lp_ldap_machine_suffix(HPOOL_CTX *ctx) noexcept
{
	return ldap_suffix_of(ctx, kx3_globals()->ldap_machine_suffix);
}

KORVI_EXPORT char *lp_ldap_user_suffix(HPOOL_CTX *ctx) noexcept
{
	return ldap_suffix_of(ctx, kx3_globals()->ldap_user_suffix);
}

KORVI_EXPORT char *lp_ldap_group_suffix(HPOOL_CTX *ctx) noexcept
{
	return ldap_suffix_of(ctx, kx3_globals()->ldap_group_suffix);
}

KORVI_EXPORT char *lp_ldap_idmap_suffix(HPOOL_CTX *ctx) noexcept
{
	return ldap_suffix_of(ctx, kx3_globals()->ldap_idmap_suffix);
}

KORVI_EXPORT bool lp_idmap_range(const char *domain_name, uint32_t *low, uint32_t *high) noexcept
{
	if (low == nullptr || high == nullptr)
		return false;
	if (domain_name == nullptr || domain_name[0] == '\0')
		domain_name = "*";
	char type[300];
	// The domain becomes part of the option type: for "*" the type is "idmap config *" and the
	// option is "range". The lookup uses snum -1, so it reads the global options.
	snprintf(type, sizeof(type), "idmap config %s", domain_name);
	const char *range = lp_parm_const_string(-1, type, "range", nullptr);
	if (range == nullptr) {
		DEBUG(1, ("idmap range not specified for domain '%s'\n", domain_name));
		return false;
	}
	unsigned lo, hi;
	// Blanks in the format match any amount of white space, even none, so "10000-20000" and "10000
	// - 20000" both give low 10000 and high 20000. The locals keep the caller's variables
	// untouched until both numbers have been read.
	if (sscanf(range, "%u - %u", &lo, &hi) != 2) {
		DEBUG(1, ("error parsing idmap range '%s' for domain '%s'\n", range, domain_name));
		return false;
	}
	*low = lo;
	*high = hi;
	return true;
}

KORVI_EXPORT bool lp_idmap_default_range(uint32_t *low, uint32_t *high) noexcept
{
	return lp_idmap_range("*", low, high);
}

KORVI_EXPORT const char *lp_idmap_backend(const char *domain_name) noexcept
{
	if (domain_name == nullptr || domain_name[0] == '\0')
		domain_name = "*";
	char type[300];
	snprintf(type, sizeof(type), "idmap config %s", domain_name);
	const char *b = lp_parm_const_string(-1, type, "backend", nullptr);
	if (b == nullptr)
		DEBUG(1, ("idmap backend not specified for domain '%s'\n", domain_name));
	// The pointer belongs to the option entry, and null tells the caller that no backend is set.
	// There is no fallback from a named domain to "*".
	return b;
}

KORVI_EXPORT const char *lp_idmap_default_backend(void) noexcept
{
	return lp_idmap_backend("*");
}

KORVI_EXPORT const char *volume_label(HPOOL_CTX *ctx, int snum) noexcept
{
	char *v = lp_volume(ctx, snum);
	if (v == nullptr || v[0] == '\0') {
		hpool_free(v);
		v = lp_servicename(ctx, snum);
	}
	if (v == nullptr)
		return "";
	// The label is cut to at most 32 bytes: a share name of 40 bytes gives its first 32. The
	// literal "" is returned when there is no text or no memory, so the result must not be freed
	// directly.
	char *cut = hpool_strndup(ctx, v, 32);
	return cut != nullptr ? cut : "";
}

KORVI_EXPORT const char *lp_printername(HPOOL_CTX *ctx, int snum) noexcept
{
	char *v = lp__printername(ctx, snum);
	// The fallback points into the service record while the normal result was made on ctx, so the
	// caller must not free it. For an invalid snum with no printer name set the fallback can be
	// null.
	if (v == nullptr || v[0] == '\0')
		return lp_const_servicename(snum);
	return v;
}

KORVI_EXPORT const char *lp_printcapname(void) noexcept
{
	const char *n = kx3_globals()->printcap_name;
	if (n != nullptr && n[0] != '\0')
		return n;
	// The choice depends on the default service's printing value, not on that of a particular
	// share.
	return kx3_default_service()->printing == 8 ? "cups" : "/etc/printcap";
}

KORVI_EXPORT bool lp_widelinks(int snum) noexcept
{
	// Unix extensions override the share's own setting unless insecure wide links are allowed.
	// widelinks_warning() tests the same combination to report it, so the two have to change
	// together.
	if (lp_unix_extensions() && !lp_allow_insecure_wide_links())
		return false;
	return lp_wide_links(snum);
}

KORVI_EXPORT void widelinks_warning(int snum) noexcept
{
	if (lp_allow_insecure_wide_links())
		return;
	if (lp_unix_extensions() && lp_wide_links(snum)) {
		HPOOL_CTX *ctx = hpool_new(nullptr);
		char *name = lp_servicename(ctx, snum);
		DEBUG(0, ("Share '%s' has wide links and unix extensions enabled. These parameters are incompatible. "
		          "Wide links will be disabled for this share.\n",
		          name != nullptr ? name : ""));
		hpool_free(ctx);
	}
}

KORVI_EXPORT uint32_t lp_default_server_announce(void) noexcept
{
	// The fixed bits add up to 0x9A03. Role 3 makes that 0x9A0B, and a time server then 0x9A2B;
	// other roles than 1, 2 and 3 add nothing.
	uint32_t v = 0x1 | 0x2 | 0x200 | 0x800 | 0x1000 | 0x8000;
	switch (lp_server_role()) {
	case 1:
		v |= 0x100;
		break;
	case 2:
		v |= 0x10;
		break;
	case 3:
		v |= 0x8;
		break;
	default:
		break;
	}
	if (lp_time_server())
		v |= 0x20;
	if (lp_host_msdfs())
		v |= 0x800000;
	return v;
}

KORVI_EXPORT void set_use_sendfile(int snum, bool val) noexcept
{
	// With an invalid snum the default service is changed, which also affects services copied from
	// it later.
	struct loadparm_service *s = lp_servicebynum(snum);
	(s != nullptr ? s : kx3_default_service())->use_sendfile = val;
}

KORVI_EXPORT void lp_set_mangling_method(const char *new_method) noexcept
{
	struct loadparm_global *g = kx3_globals();
	// no way to report: a name that cannot be copied leaves the method as it was
	settle_default(lpcfg_string_set(g->ctx, &g->mangling_method, new_method), &g->mangling_method);
}

KORVI_EXPORT bool lp_disable_spoolss(void) noexcept
{
	// The setting is read once and kept, so the state stays the same for the life of the process
	// unless lp_set_spoolss_state() changes it.
	if (spoolss_state == 0)
		spoolss_state = lp__disable_spoolss() ? 1 : 4;
	return spoolss_state == 1;
}

KORVI_EXPORT uint32_t lp_get_spoolss_state(void) noexcept
{
	return lp_disable_spoolss() ? 1 : 4;
}

KORVI_EXPORT void lp_set_spoolss_state(uint32_t state) noexcept
{
	// Only stopped (1) and running (4) are states; any other is refused and
	// the state kept.
	if (state != 1 && state != 4) {
		DEBUG(1, ("lp_set_spoolss_state: %u is no state\n", (unsigned)state));
		return;
	}
	spoolss_state = (int)state;
}

KORVI_EXPORT bool lp_posix_pathnames(void) noexcept
{
	return posix_pathnames;
}

KORVI_EXPORT bool lp_set_posix_pathnames(bool newval) noexcept
{
	bool old = posix_pathnames;
	posix_pathnames = newval;
	return old;
}

KORVI_EXPORT void lp_set_posix_default_cifsx_readwrite_locktype(int val) noexcept
{
	posix_default_lock_was_set = true;
	posix_cifsx_locktype = val;
}

KORVI_EXPORT int lp_posix_cifsu_locktype(uint32_t posix_open_flags) noexcept
{
	// Once a default was set it wins over the open flags, even if the value set was 0; that is why
	// a separate flag records the setting.
	if (posix_default_lock_was_set)
		return posix_cifsx_locktype;
	return (posix_open_flags & 0x1) ? 1 : 0;
}

KORVI_EXPORT bool lp_invert_boolean(const char *str, const char **inverse_str) noexcept
{
	bool val;
	// On text that is not a boolean the output is left untouched. A valid one yields a string
	// literal, so "yes" gives "no" and nothing has to be freed.
	if (!set_boolean(str, &val))
		return false;
	*inverse_str = val ? "no" : "yes";
	return true;
}

KORVI_EXPORT bool lp_canonicalize_boolean(const char *str, const char **canon_str) noexcept
{
	bool val;
	if (!set_boolean(str, &val))
		return false;
	*canon_str = val ? "yes" : "no";
	return true;
}

KORVI_EXPORT bool lp_canonicalize_parameter(const char *parm_name, const char **canon_parm, bool *inverse) noexcept
{
	*canon_parm = nullptr;
	if (!lp_parameter_is_valid(parm_name))
		return false;
	int num = lpcfg_map_parameter(parm_name);
	// A valid name without a table row is parametric. It is returned as the caller's own pointer
	// and so lives only as long as parm_name, while a table label is permanent.
	if (num < 0) {
		*inverse = false;
		*canon_parm = parm_name;
		return true;
	}
	*canon_parm = parm_table[canonical_row(num, inverse)].label;
	return true;
}

KORVI_EXPORT bool lp_canonicalize_parameter_with_value(const char *parm_name, const char *val, const char **canon_parm,
                                                       const char **canon_val) noexcept
{
	bool inverse;
	*canon_val = nullptr;
	if (!lp_canonicalize_parameter(parm_name, canon_parm, &inverse))
		return false;
	// For a synonym of opposite sense the value has to turn with the name: "yes" becomes "no".
	// Otherwise the value is passed on as given, without checking that it fits the parameter.
	if (inverse) {
		if (!lp_invert_boolean(val, canon_val)) {
			*canon_val = nullptr;
			return false;
		}
	} else {
		*canon_val = val;
	}
	return true;
}

KORVI_EXPORT void show_parameter_list(void) noexcept
{
	// The entries are indexed by the parameter type and, below, by the class, so both arrays must
	// keep the order of the enums they name.
	static const char *const tn[] = {"P_BOOL",   "P_BOOLREV", "P_CHAR", "P_INTEGER", "P_OCTAL",  "P_LIST",
	                                 "P_STRING", "P_USTRING", "P_ENUM", "P_BYTES",   "P_CMDLIST"};
	static const char *const classes[] = {"local", "global"};
	for (int cls = 0; cls < 2; cls++) {
		printf("[%s]\n", classes[cls]);
		for (int i = 0; parm_table[i].label != nullptr; i++) {
			const struct parm_struct *p = &parm_table[i];
			if ((int)p->p_class != cls)
				continue;
			printf("%s=%s", p->label, tn[p->type]);
			if (p->type == P_ENUM) {
				printf(",");
				for (int j = 0; p->enum_list[j].name != nullptr; j++)
					printf("%s%s", j ? "|" : "", p->enum_list[j].name);
			}
			printf(",");
			bool any = false;
			if (p->flags & FLAG_DEPRECATED) {
				printf("FLAG_DEPRECATED");
				any = true;
			}
			if (p->flags & FLAG_SYNONYM)
				printf("%sFLAG_SYNONYM", any ? "|" : "");
			bool inverse;
			int main = canonical_row(i, &inverse);
			if (main != i) {
				printf(" (%ssynonym of %s)", inverse ? "inverse " : "", parm_table[main].label);
			} else {
				bool first = true;
				for (int j = 0; parm_table[j].label != nullptr; j++) {
					if (j == i || parm_table[j].offset != p->offset ||
					    parm_table[j].p_class != p->p_class)
						continue;
					bool inv;
					// Sharing the field is not enough: the other row must also resolve to this
					// one, or it would be listed under a row that is not its main one.
					if (canonical_row(j, &inv) != i)
						continue;
					printf("%s%s%s", first ? " (synonyms: " : ", ", parm_table[j].label,
					       inv ? "[i]" : "");
					first = false;
				}
				if (!first)
					printf(")");
			}
			printf("\n");
		}
	}
}

} // extern "C"

namespace korvi::param {

namespace {
int (*negotiated_protocol)() = nullptr;
int (*remote_arch)() = nullptr;
bool (*signing_active)(const void *signing_state) = nullptr;
} // namespace

// The SMB server side reports the negotiated protocol, the client's
// architecture and whether signing is active; until it does, sendfile is
// never used.
void set_sendfile_hooks(int (*protocol)(), int (*arch)(), bool (*signing)(const void *))
{
	// The pointers are process-wide and replaced together; a null one is allowed, and
	// lp_use_sendfile() tests each before calling it.
	negotiated_protocol = protocol;
	remote_arch = arch;
	signing_active = signing;
}

} // namespace korvi::param

extern "C" KORVI_EXPORT bool lp_use_sendfile(int snum, const void *signing_state) noexcept
{
	using namespace korvi::param;
	// The tests run in order and the first refusal ends them. A missing protocol hook refuses,
	// whereas missing architecture or signing hooks only skip their own test.
	if (negotiated_protocol == nullptr || negotiated_protocol() < 5)
		return false;
	if (!lp__use_sendfile(snum))
		return false;
	if (remote_arch != nullptr && remote_arch() == 3)
		return false;
	// Active signing rules sendfile out. A null signing_state means there is nothing to ask about,
	// so the hook is not called.
	return signing_state == nullptr || signing_active == nullptr || !signing_active(signing_state);
}
