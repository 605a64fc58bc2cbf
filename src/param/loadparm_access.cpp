// Computed accessors, parametric options, text-to-number conversions, the
// role and security derivations and the paths built from the directories.

#include <climits>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <korvi/charset.h>
#include <korvi/debug.h>
#include <korvi/fault.h>
#include <korvi/util_general.h>
#include <korvi/util_string.h>
#include <korvi/util_strlist.h>

#include "param/param_internal.h"

using namespace korvi::param;

namespace {

// Decides whether a name is to be used as it stands instead of being joined to a directory. An
// empty name counts as such, so the path builders give back an empty string for it, not the bare
// directory.
bool is_absolute_or_url(const char *name)
{
	return name[0] == '\0' || name[0] == '/' || strstr(name, ":/") != nullptr;
}

// Builds a string on mem_ctx and, for a relative name, creates the directory on the way, so asking
// for a path has a side effect on disk. A null name, a failed allocation or a directory that can't
// be made all give null.
char *common_path(HPOOL_CTX *mem_ctx, const char *dir, const char *name)
{
	if (name == nullptr)
		return nullptr;
	if (is_absolute_or_url(name))
		return hpool_strdup(mem_ctx, name);
	// The trimming below writes into the string, so it has to work on a copy and not on the
	// configured value.
	char *d = hpool_strdup(mem_ctx, dir != nullptr ? dir : "");
	if (d == nullptr)
		return nullptr;
	size_t n = strlen(d);
	// Trailing slashes go so that the join adds exactly one: "/var/lock//" with "a.kvf" becomes
	// "/var/lock/a.kvf".
	while (n > 0 && d[n - 1] == '/')
		d[--n] = '\0';
	if (!directory_create_or_exist(d, 0755)) {
		DEBUG(1, ("Unable to create directory %s for file %s. Error was %s\n", d, name, strerror(errno)));
		hpool_free(d);
		return nullptr;
	}
	char *ret = hpool_asprintf(mem_ctx, "%s/%s", d, name);
	hpool_free(d);
	return ret;
}

// The share's string field (or the default share's), or the share's name
// when that is empty.
const char *string_or_name(struct loadparm_service *service, struct loadparm_service *sDefault, size_t offset)
{
	// The default share is consulted only when the share's own pointer is null. An empty string in
	// the share hides the default's value and leads straight to the share's name. With no service
	// at all and nothing in the default, the result is null.
	const char *ret = nullptr;
	// The offset must come from offsetof on a char * member, because the bytes found there are
	// read as a string pointer.
	if (service != nullptr && *(char **)((char *)service + offset) != nullptr)
		ret = *(char **)((char *)service + offset);
	else if (sDefault != nullptr)
		ret = *(char **)((char *)sDefault + offset);
	if (ret == nullptr || ret[0] == '\0')
		return lpcfg_servicename(service);
	return ret;
}

// A parametric option read through one of the lp_ converters, or the
// caller's default when it is not set.
template <typename T, typename Convert>
T parm_or_default(struct loadparm_context *lp_ctx, struct loadparm_service *service, const char *type,
                  const char *option, T default_v, Convert convert)
{
	// Only a missing option yields default_v. An option that is set but empty still goes through
	// the converter, so lpcfg_parm_int returns -1 for it whatever default the caller passed.
	const char *v = lpcfg_get_parametric(lp_ctx, service, type, option);
	return v != nullptr ? convert(v) : default_v;
}

} // namespace

extern "C" {

// ---- conversions ----

KORVI_EXPORT int lp_int(const char *s) noexcept
{
	// Base 0 lets the prefix choose the radix: "0x10" is 16, "010" is 8 and "10" is 10. Parsing
	// stops at the first character that doesn't fit, so "12k" gives 12 and "abc" gives 0 without a
	// message.
	if (s == nullptr || *s == '\0') {
		DEBUG(0, ("lp_int(%s): is called with NULL!\n", s != nullptr ? s : "(null)"));
		return -1;
	}
	// Out of range saturates, as strtol does at its own limits.
	return (int)std::clamp<long>(strtol(s, nullptr, 0), INT_MIN, INT_MAX);
}

KORVI_EXPORT long lp_long(const char *s) noexcept
{
	// Only null is refused here; an empty string reaches strtol and gives 0, where lp_int gives
	// -1.
	if (s == nullptr) {
		DEBUG(0, ("lp_long(%s): is called with NULL!\n", "(null)"));
		return -1;
	}
	return strtol(s, nullptr, 0);
}

KORVI_EXPORT unsigned long lp_ulong(const char *s) noexcept
{
	// The error value -1 becomes the largest unsigned long, so a caller can't tell it from that
	// number given as text.
	if (s == nullptr || *s == '\0') {
		DEBUG(0, ("lp_ulong(%s): is called with NULL!\n", s != nullptr ? s : "(null)"));
		return (unsigned long)-1;
	}
	return strtoul(s, nullptr, 0);
}

KORVI_EXPORT unsigned long long lp_ulonglong(const char *s) noexcept
{
	if (s == nullptr || *s == '\0') {
		DEBUG(0, ("lp_ulonglong(%s): is called with NULL!\n", s != nullptr ? s : "(null)"));
		return (unsigned long long)-1;
	}
	return strtoull(s, nullptr, 0);
}

KORVI_EXPORT double lp_double(const char *s) noexcept
{
	// As in lp_long, an empty string is not refused and converts to 0. The decimal point that
	// strtod accepts follows the current locale.
	if (s == nullptr) {
		DEBUG(0, ("lp_double(%s): is called with NULL!\n", "(null)"));
		return -1;
	}
	return strtod(s, nullptr);
}

// False covers three cases: a recognised negative word, missing or empty text, and text that is in
// neither list. Only the log message sets the last two apart from the first.
KORVI_EXPORT bool lp_bool(const char *s) noexcept
{
	if (s == nullptr || *s == '\0') {
		DEBUG(0, ("lp_bool(%s): is called with NULL!\n", s != nullptr ? s : "(null)"));
		return false;
	}
	static const char *const yes[] = {"yes", "true", "on", "1"};
	static const char *const no[] = {"no", "false", "off", "0"};
	for (const char *y : yes)
		if (parm_names_equal(s, y))
			return true;
	for (const char *n : no)
		if (parm_names_equal(s, n))
			return false;
	DEBUG(0, ("lp_bool(%s): value is not boolean!\n", s));
	return false;
}

// ---- parametric options ----

KORVI_EXPORT struct parmlist_entry *get_parametric_helper(struct loadparm_service *service, const char *type,
                                                          const char *option,
                                                          struct parmlist_entry *global_opts) noexcept
{
	// The entry returned belongs to the share's list or to global_opts; it is not a copy, so the
	// caller must not free it.
	if (type == nullptr || option == nullptr)
		return nullptr;
	char key[1024];
	int n = snprintf(key, sizeof(key), "%s:%s", type, option);
	// A cut-off key could match some other option, so a key that doesn't fit is treated as not
	// found. The limit is 1023 characters, colon included, plus the terminator.
	if (n < 0 || (size_t)n >= sizeof(key))
		return nullptr;
	// The share's list is searched before the global one, which is how a share overrides a global
	// option. Within a list the first match wins. A null service simply means global options only.
	if (service != nullptr)
		for (struct parmlist_entry *d = service->param_opt; d != nullptr; d = d->next)
			if (parm_names_equal(d->key, key))
				return d;
	for (struct parmlist_entry *d = global_opts; d != nullptr; d = d->next)
		if (parm_names_equal(d->key, key))
			return d;
	return nullptr;
}

// Null means the option is not set, while an empty string means it is set to nothing. The text
// returned is the entry's own value and stays usable only as long as that entry keeps it.
KORVI_EXPORT const char *lpcfg_get_parametric(struct loadparm_context *lp_ctx, struct loadparm_service *service,
                                              const char *type, const char *option) noexcept
{
	if (lp_ctx == nullptr)
		return nullptr;
	// The context must already have its globals, since they are dereferenced without a check.
	struct parmlist_entry *d = get_parametric_helper(service, type, option, lp_ctx->globals->param_opt);
	return d != nullptr ? d->value : nullptr;
}

KORVI_EXPORT const char *lpcfg_parm_string(struct loadparm_context *lp_ctx, struct loadparm_service *service,
                                           const char *type, const char *option) noexcept
{
	return lpcfg_get_parametric(lp_ctx, service, type, option);
}

KORVI_EXPORT const char **lpcfg_parm_string_list(HPOOL_CTX *mem_ctx, struct loadparm_context *lp_ctx,
                                                 struct loadparm_service *service, const char *type, const char *option,
                                                 const char *separator) noexcept
{
	const char *v = lpcfg_get_parametric(lp_ctx, service, type, option);
	if (v == nullptr)
		return nullptr;
	// A null separator splits on blanks, tabs, commas and line ends. An option that is not set has
	// already returned null, so no list is built for it.
	return (const char **)str_list_make(mem_ctx, v, separator != nullptr ? separator : " \t,\n\r");
}

KORVI_EXPORT int lpcfg_parm_int(struct loadparm_context *lp_ctx, struct loadparm_service *service, const char *type,
                                const char *option, int default_v) noexcept
{
	return parm_or_default(lp_ctx, service, type, option, default_v, lp_int);
}

KORVI_EXPORT long lpcfg_parm_long(struct loadparm_context *lp_ctx, struct loadparm_service *service, const char *type,
                                  const char *option, long default_v) noexcept
{
	return parm_or_default(lp_ctx, service, type, option, default_v, lp_long);
}

KORVI_EXPORT unsigned long lpcfg_parm_ulong(struct loadparm_context *lp_ctx, struct loadparm_service *service,
                                            const char *type, const char *option, unsigned long default_v) noexcept
{
	return parm_or_default(lp_ctx, service, type, option, default_v, lp_ulong);
}

KORVI_EXPORT unsigned long long lpcfg_parm_ulonglong(struct loadparm_context *lp_ctx, struct loadparm_service *service,
                                                     const char *type, const char *option,
                                                     unsigned long long default_v) noexcept
{
	return parm_or_default(lp_ctx, service, type, option, default_v, lp_ulonglong);
}

KORVI_EXPORT double lpcfg_parm_double(struct loadparm_context *lp_ctx, struct loadparm_service *service,
                                      const char *type, const char *option, double default_v) noexcept
{
	return parm_or_default(lp_ctx, service, type, option, default_v, lp_double);
}

KORVI_EXPORT bool lpcfg_parm_bool(struct loadparm_context *lp_ctx, struct loadparm_service *service, const char *type,
                                  const char *option, bool default_v) noexcept
{
	return parm_or_default(lp_ctx, service, type, option, default_v, lp_bool);
}

KORVI_EXPORT int lpcfg_parm_bytes(struct loadparm_context *lp_ctx, struct loadparm_service *service, const char *type,
                                  const char *option, int default_v) noexcept
{
	const char *v = lpcfg_get_parametric(lp_ctx, service, type, option);
	uint64_t bval;
	// The order of the tests matters: bval holds a number only once the conversion has succeeded.
	// Unlike the lp_ converters, text that can't be converted gives the caller's default, and so
	// does 2147483648, which is one too many for the int result.
	if (v != nullptr && conv_str_size_error(v, &bval) && bval <= INT32_MAX)
		return (int)bval;
	return default_v;
}

// ---- computed accessors ----

KORVI_EXPORT bool lpcfg_autoloaded(struct loadparm_service *service, struct loadparm_service *sDefault) noexcept
{
	// The share's own flag is final when there is a share; the default is asked only when service
	// is null.
	if (service != nullptr)
		return service->autoloaded;
	return sDefault != nullptr && sDefault->autoloaded;
}

KORVI_EXPORT const char *lpcfg_dnsdomain(struct loadparm_context *lp_ctx) noexcept
{
	if (lp_ctx == nullptr)
		return nullptr;
	// A context without a domain gives an empty string, so null is left to mean that there was no
	// context.
	return lp_ctx->globals->dns_domain != nullptr ? lp_ctx->globals->dns_domain : "";
}

KORVI_EXPORT const char *lpcfg_servicename(const struct loadparm_service *service) noexcept
{
	return service != nullptr ? service->szService : nullptr;
}

KORVI_EXPORT const char *lpcfg_volume_label(struct loadparm_service *service,
                                            struct loadparm_service *sDefault) noexcept
{
	return string_or_name(service, sDefault, offsetof(struct loadparm_service, volume));
}

KORVI_EXPORT const char *lpcfg_printername(struct loadparm_service *service, struct loadparm_service *sDefault) noexcept
{
	return string_or_name(service, sDefault, offsetof(struct loadparm_service, printer_name));
}

KORVI_EXPORT int lpcfg_maxprintjobs(struct loadparm_service *service, struct loadparm_service *sDefault) noexcept
{
	int v = lpcfg_max_print_jobs(service, sDefault);
	// Values outside 1 to 9999 turn into the maximum, not the nearest limit: 0 and -5 both give
	// 9999, as does 20000, while 500 stays 500.
	return (v < 1 || v > 9999) ? 9999 : v;
}

KORVI_EXPORT int lpcfg_client_max_protocol(struct loadparm_context *lp_ctx) noexcept
{
	int v = lpcfg__client_max_protocol(lp_ctx);
	// Only -1 is replaced; other configured values pass through unchanged.
	return v == -1 ? 5 : v;
}

KORVI_EXPORT int lpcfg_client_ipc_min_protocol(struct loadparm_context *lp_ctx) noexcept
{
	int v = lpcfg__client_ipc_min_protocol(lp_ctx);
	// The fallback must come before the floor, so that an inherited value is raised as well: -1
	// with a client minimum of 2 ends as 5, and with a client minimum of 7 as 7.
	if (v == -1)
		v = lpcfg_client_min_protocol(lp_ctx);
	return v < 5 ? 5 : v;
}

KORVI_EXPORT int lpcfg_client_ipc_max_protocol(struct loadparm_context *lp_ctx) noexcept
{
	int v = lpcfg__client_ipc_max_protocol(lp_ctx);
	if (v == -1)
		return 13;
	// The same floor of 5 as for the minimum.
	return v < 5 ? 5 : v;
}

KORVI_EXPORT int lpcfg_client_ipc_signing(struct loadparm_context *lp_ctx) noexcept
{
	int v = lpcfg__client_ipc_signing(lp_ctx);
	return v == -1 ? 3 : v;
}

// Returns whether signing may be used and reports through mandatory whether it must be. Callers
// that don't need the second answer may pass null; the local dummy then takes the writes.
KORVI_EXPORT bool lpcfg_server_signing_allowed(struct loadparm_context *lp_ctx, bool *mandatory) noexcept
{
	bool dummy;
	if (mandatory == nullptr)
		mandatory = &dummy;
	*mandatory = false;
	int s = lpcfg_server_signing(lp_ctx);
	// With -1 the role decides: role 4 gives 3, so signing is both allowed and mandatory, and
	// roles 0 to 3 give 0, so it is off.
	if (s == -1)
		s = lpcfg_server_role(lp_ctx) >= 4 ? 3 : 0;
	switch (s) {
	case 0:
		return false;
	case 3:
		*mandatory = true;
		return true;
	// Other values permit signing and leave mandatory at the false set above.
	default:
		return true;
	}
}

KORVI_EXPORT int lpcfg_kvf_hash_size(struct loadparm_context *lp_ctx, const char *name) noexcept
{
	if (name == nullptr)
		return 0;
	// The option is looked up by file name without its directories, so "/var/lib/a.kvf" reads
	// "kvf_hashsize:a.kvf" from the globals. Without such an option the answer is 0.
	const char *base = strrchr(name, '/');
	base = base != nullptr ? base + 1 : name;
	return lpcfg_parm_int(lp_ctx, nullptr, "kvf_hashsize", base, 0);
}

KORVI_EXPORT int lpcfg_kvf_flags(struct loadparm_context *lp_ctx, int kvf_flags) noexcept
{
	// Adds one bit when mmap is turned off and keeps the caller's other flags.
	if (!lpcfg_use_mmap(lp_ctx))
		kvf_flags |= 8;
	return kvf_flags;
}

// NAME ends up in the exported function's name and FIELD picks the raw getter. A relative file
// name lands in the private directory and an absolute one is copied as it is. The null check is
// needed here because the getter runs, as an argument, before lpcfg_private_path makes its own
// check.
#define TLS_PATH(NAME, FIELD)                                                                             \
	KORVI_EXPORT char *lpcfg_tls_##NAME(HPOOL_CTX *mem_ctx, struct loadparm_context *lp_ctx) noexcept \
	{                                                                                                 \
		if (lp_ctx == nullptr)                                                                    \
			return nullptr;                                                                   \
		return lpcfg_private_path(mem_ctx, lp_ctx, lpcfg__tls_##FIELD(lp_ctx));                   \
	}
TLS_PATH(keyfile, keyfile)
TLS_PATH(certfile, certfile)
TLS_PATH(cafile, cafile)
TLS_PATH(crlfile, crlfile)
TLS_PATH(dhpfile, dhpfile)

// ---- role and security ----

KORVI_EXPORT const char *server_role_str(uint32_t role) noexcept
{
	// The index is the role number used throughout the derivations below, so the order must not
	// change. Role 100 has no entry and gives null, as does a negative role, which turns into a
	// large unsigned number.
	static const char *const names[] = {"ROLE_STANDALONE", "ROLE_DOMAIN_MEMBER", "ROLE_DOMAIN_BDC",
	                                    "ROLE_DOMAIN_PDC", "ROLE_ACTIVE_DIRECTORY_DC"};
	return role < 5 ? names[role] : nullptr;
}

KORVI_EXPORT bool lp_is_security_and_server_role_valid(int server_role, int security) noexcept
{
	// Security 0 fits every role because lp_find_security later replaces it with a value suited to
	// the role.
	if (security == 0)
		return true;
	switch (server_role) {
	// Role 100 means that the role is to be derived, so no security value can contradict it.
	case 100:
		return true;
	case 1:
		return security == 4 || security == 5;
	case 0:
	case 2:
	case 3:
	case 4:
		return security == 2;
	default:
		return false;
	}
}

// Keeps an explicit role if it agrees with the security value and otherwise derives one from the
// remaining settings. Role 0 with security 4 disagrees, for instance, and comes out as 1.
// Derivation yields only 0 to 3, so role 4 has to be set explicitly.
KORVI_EXPORT int lp_find_server_role(int server_role, int security, int domain_logons, int domain_master) noexcept
{
	if (server_role != 100 && lp_is_security_and_server_role_valid(server_role, security))
		return server_role;
	switch (security) {
	case 4:
	case 5:
		return 1;
	case 0:
	case 2:
		// Without domain logons the domain_master argument has no effect and the role is 0.
		if (domain_logons)
			return domain_master ? 3 : 2;
		return 0;
	default:
		DEBUG(0, ("Server's Role undefined due to unknown security mode\n"));
		return 0;
	}
}

KORVI_EXPORT int lp_find_security(int server_role, int security) noexcept
{
	if (security != 0)
		return security;
	// The derived values match the pairs that lp_is_security_and_server_role_valid accepts: 5 for
	// role 1 and 2 for the rest. A change to one function needs the same change in the other.
	return server_role == 1 ? 5 : 2;
}

KORVI_EXPORT int lpcfg_server_role(struct loadparm_context *lp_ctx) noexcept
{
	if (lp_ctx == nullptr)
		return 0;
	// Both 1 and 2 count as being domain master. With role 100, security 0, domain logons on and a
	// value of 2 here, the result is role 3.
	int dm = lpcfg__domain_master(lp_ctx);
	return lp_find_server_role(lpcfg__server_role(lp_ctx), lpcfg__security(lp_ctx), lpcfg__domain_logons(lp_ctx),
	                           dm == 1 || dm == 2);
}

KORVI_EXPORT int lpcfg_security(struct loadparm_context *lp_ctx) noexcept
{
	if (lp_ctx == nullptr)
		return 2;
	// Works from the raw role setting and not from lpcfg_server_role, so the two derivations don't
	// depend on each other.
	return lp_find_security(lpcfg__server_role(lp_ctx), lpcfg__security(lp_ctx));
}

KORVI_EXPORT bool lpcfg_is_mydomain(struct loadparm_context *lp_ctx, const char *domain) noexcept
{
	const char *wg = lpcfg_workgroup(lp_ctx);
	// A missing name on either side is never a match, not even when both are missing.
	return domain != nullptr && wg != nullptr && strequal(wg, domain);
}

KORVI_EXPORT bool lpcfg_is_my_domain_or_realm(struct loadparm_context *lp_ctx, const char *domain) noexcept
{
	if (lpcfg_is_mydomain(lp_ctx, domain))
		return true;
	const char *realm = lpcfg_realm(lp_ctx);
	return domain != nullptr && realm != nullptr && strequal(realm, domain);
}

KORVI_EXPORT bool lpcfg_is_myname(struct loadparm_context *lp_ctx, const char *name) noexcept
{
	if (lp_ctx == nullptr || name == nullptr)
		return false;
	if (strcasecmp_m(name, lpcfg_netbios_name(lp_ctx)) == 0)
		return true;
	const char **aliases = lpcfg_netbios_aliases(lp_ctx);
	// The alias list ends with a null pointer, and the list itself may be null.
	for (size_t i = 0; aliases != nullptr && aliases[i] != nullptr; i++)
		if (strcasecmp_m(name, aliases[i]) == 0)
			return true;
	return false;
}

KORVI_EXPORT const char *lpcfg_sam_name(struct loadparm_context *lp_ctx) noexcept
{
	// Roles 2 to 4 are the domain controller roles and answer with the workgroup; a standalone
	// server or a domain member answers with its own netbios name.
	switch (lpcfg_server_role(lp_ctx)) {
	case 2:
	case 3:
	case 4:
		return lpcfg_workgroup(lp_ctx);
	default:
		return lpcfg_netbios_name(lp_ctx);
	}
}

// ---- paths ----

KORVI_EXPORT char *lpcfg_lock_path(HPOOL_CTX *mem_ctx, struct loadparm_context *lp_ctx, const char *name) noexcept
{
	// The lock, state and cache variants differ only in the directory they pass on; common_path
	// creates it if needed.
	return lp_ctx != nullptr ? common_path(mem_ctx, lpcfg_lock_directory(lp_ctx), name) : nullptr;
}

KORVI_EXPORT char *lpcfg_state_path(HPOOL_CTX *mem_ctx, struct loadparm_context *lp_ctx, const char *name) noexcept
{
	return lp_ctx != nullptr ? common_path(mem_ctx, lpcfg_state_directory(lp_ctx), name) : nullptr;
}

KORVI_EXPORT char *lpcfg_cache_path(HPOOL_CTX *mem_ctx, struct loadparm_context *lp_ctx, const char *name) noexcept
{
	return lp_ctx != nullptr ? common_path(mem_ctx, lpcfg_cache_directory(lp_ctx), name) : nullptr;
}

KORVI_EXPORT char *lpcfg_config_path(HPOOL_CTX *mem_ctx, struct loadparm_context *lp_ctx, const char *name) noexcept
{
	if (name == nullptr)
		return nullptr;
	// The directory is that of the configuration file in use, or of the default path when the
	// context is null or names no file.
	const char *cf =
	        lp_ctx != nullptr && lp_ctx->szConfigFile != nullptr ? lp_ctx->szConfigFile : lp_default_path();
	char *dir = hpool_strdup(mem_ctx, cf);
	if (dir == nullptr)
		return nullptr;
	// Cutting at the last slash leaves the directory: "/etc/korvi/a.conf" with the name "b.conf"
	// gives "/etc/korvi/b.conf". A file without a slash lies in the current directory, hence the
	// "./" form.
	char *slash = strrchr(dir, '/');
	char *ret;
	if (slash == nullptr) {
		ret = hpool_asprintf(mem_ctx, "./%s", name);
	} else {
		*slash = '\0';
		ret = hpool_asprintf(mem_ctx, "%s/%s", dir, name);
	}
	// The formatted result holds its own copy of the text, so the working string can go in both
	// cases.
	hpool_free(dir);
	return ret;
}

KORVI_EXPORT char *lpcfg_private_path(HPOOL_CTX *mem_ctx, struct loadparm_context *lp_ctx, const char *name) noexcept
{
	if (name == nullptr || lp_ctx == nullptr)
		return nullptr;
	if (is_absolute_or_url(name))
		return hpool_strdup(mem_ctx, name);
	// Unlike common_path, this does not create the directory, so the caller must make sure that it
	// exists before writing there.
	return hpool_asprintf(mem_ctx, "%s/%s", lpcfg_private_dir(lp_ctx), name);
}

KORVI_EXPORT char *lpcfg_private_db_path(HPOOL_CTX *mem_ctx, struct loadparm_context *lp_ctx, const char *name) noexcept
{
	if (name == nullptr || lp_ctx == nullptr)
		return nullptr;
	// The name is always joined and given the suffix, with no exception for absolute names:
	// "secrets" becomes "secrets.kvf" in the private directory.
	return hpool_asprintf(mem_ctx, "%s/%s.kvf", lpcfg_private_dir(lp_ctx), name);
}

KORVI_EXPORT char *fsvd_tmp_path(HPOOL_CTX *mem_ctx, struct loadparm_context *lp_ctx, const char *name) noexcept
{
	// The fixed name is relative, so the result always lies under the private directory. A null
	// context comes back as null from this call.
	char *dir = lpcfg_private_path(mem_ctx, lp_ctx, "fsvd.tmp");
	if (dir == nullptr)
		return nullptr;
	if (!directory_create_or_exist(dir, 0755)) {
		hpool_free(dir);
		return nullptr;
	}
	// Without a name the caller gets the directory itself, already created, and owns that string.
	if (name == nullptr)
		return dir;
	char *ret = hpool_asprintf(mem_ctx, "%s/%s", dir, name);
	hpool_free(dir);
	return ret;
}

KORVI_EXPORT char *lpcfg_imessaging_path(HPOOL_CTX *mem_ctx, struct loadparm_context *lp_ctx) noexcept
{
	// Only the parent directory is created on the way; "msg" itself is left to the caller.
	return fsvd_tmp_path(mem_ctx, lp_ctx, "msg");
}

KORVI_EXPORT struct smb_iconv_handle *smb_iconv_handle_reinit_lp(HPOOL_CTX *mem_ctx, struct loadparm_context *lp_ctx,
                                                                 struct smb_iconv_handle *old_ic) noexcept
{
	return smb_iconv_handle_reinit(mem_ctx, lpcfg_dos_charset(lp_ctx), lpcfg_unix_charset(lp_ctx), true, old_ic);
}

KORVI_EXPORT void lpcfg_default_kdc_policy(struct loadparm_context *lp_ctx, time_t *svc_tkt_lifetime,
                                           time_t *usr_tkt_lifetime, time_t *renewal_lifetime) noexcept
{
	// The options are given in hours and converted to seconds below: the defaults of 10 hours
	// become 36000 seconds, and the week of 168 hours becomes 604800. Each output pointer may be
	// null if that value isn't wanted.
	long svc = lpcfg_parm_long(lp_ctx, nullptr, "kdc", "service ticket lifetime", 10);
	long usr = lpcfg_parm_long(lp_ctx, nullptr, "kdc", "user ticket lifetime", 10);
	long ren = lpcfg_parm_long(lp_ctx, nullptr, "kdc", "renewal lifetime", 24 * 7);
	if (svc_tkt_lifetime != nullptr)
		*svc_tkt_lifetime = svc * 60 * 60;
	if (usr_tkt_lifetime != nullptr)
		*usr_tkt_lifetime = usr * 60 * 60;
	if (renewal_lifetime != nullptr)
		*renewal_lifetime = ren * 60 * 60;
}

} // extern "C"

// ---- security-mechanism settings ----

namespace korvi::param {

namespace {
// One pointer for the whole process, null until a maker is installed.
struct gensec_settings *(*gensec_settings_hook)(HPOOL_CTX *mem_ctx, struct loadparm_context *lp_ctx) = nullptr;
} // namespace

// The security mechanisms own the settings record and install its maker.
void set_gensec_settings_hook(struct gensec_settings *(*fn)(HPOOL_CTX *, struct loadparm_context *))
{
	// A later call replaces the earlier maker, and passing null removes it.
	gensec_settings_hook = fn;
}

} // namespace korvi::param

extern "C" KORVI_EXPORT struct gensec_settings *lpcfg_gensec_settings(HPOOL_CTX *mem_ctx,
                                                                      struct loadparm_context *lp_ctx) noexcept
{
	// A null context counts as a programming error here and panics, where most accessors above
	// return a fallback.
	if (lp_ctx == nullptr) {
		DEBUG(0, ("PANIC: assert failed at %s(%d): %s\n", __FILE__, __LINE__, "lp_ctx != NULL"));
		smb_panic("assert failed: lp_ctx != NULL");
	}
	// Null tells the caller that no maker has been installed yet, so set_gensec_settings_hook has
	// to run before settings can be had.
	if (korvi::param::gensec_settings_hook == nullptr)
		return nullptr;
	return korvi::param::gensec_settings_hook(mem_ctx, lp_ctx);
}
