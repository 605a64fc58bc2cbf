// kx3 accessors that derive a value from several parameters, the service
// names, parametric options and parameter-name queries.

#include <cstring>

#include <korvi/debug.h>

#include "param/param_internal.h"

using namespace korvi::param;

namespace {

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

KORVI_EXPORT char *lp_servicename(HPOOL_CTX *ctx, int snum) noexcept
{
	struct loadparm_service *s = lp_servicebynum(snum);
	return s != nullptr && s->szService != nullptr ? lp_string(ctx, s->szService) : nullptr;
}

KORVI_EXPORT const char *lp_const_servicename(int snum) noexcept
{
	struct loadparm_service *s = lp_servicebynum(snum);
	return s != nullptr ? s->szService : nullptr;
}

KORVI_EXPORT bool lp_autoloaded(int snum) noexcept
{
	return kx3_service_or_default(snum)->autoloaded;
}

KORVI_EXPORT int lp_server_role(void) noexcept
{
	return lp_find_server_role(lp__server_role(), lp__security(), lp__domain_logons(), lp__domain_master() != 0);
}

KORVI_EXPORT int lp_security(void) noexcept
{
	return lp_find_security(lp__server_role(), lp__security());
}

KORVI_EXPORT bool lp_domain_master(void) noexcept
{
	if (lp__domain_master() == 2)
		return lp_server_role() == 3;
	return lp__domain_master() != 0;
}

KORVI_EXPORT bool lp_preferred_master(void) noexcept
{
	if (lp__preferred_master() == 2)
		return lp_local_master() && lp_domain_master();
	return lp__preferred_master() != 0;
}

KORVI_EXPORT int lp_client_max_protocol(void) noexcept
{
	int v = lp__client_max_protocol();
	return v == -1 ? 5 : v;
}

KORVI_EXPORT int lp_client_ipc_min_protocol(void) noexcept
{
	int v = lp__client_ipc_min_protocol();
	if (v == -1)
		v = lp_client_min_protocol();
	return v < 5 ? 5 : v;
}

KORVI_EXPORT int lp_client_ipc_max_protocol(void) noexcept
{
	int v = lp__client_ipc_max_protocol();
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
	return (v < 1 || v > 9999) ? 9999 : v;
}

KORVI_EXPORT const char *lp_dnsdomain(void) noexcept
{
	const char *d = kx3_globals()->dns_domain;
	return d != nullptr ? d : "";
}

KORVI_EXPORT int lp_min_receive_file_size(void) noexcept
{
	int v = lp_min_receivefile_size();
	return v < 0 ? 0 : v;
}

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
	return def != nullptr ? lp_string(ctx, def) : nullptr;
}

KORVI_EXPORT int lp_parm_int(int snum, const char *type, const char *option, int def) noexcept
{
	struct parmlist_entry *d = find_opt(snum, type, option);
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
	return lpcfg_map_parameter(pszParmName) != -1 || strchr(pszParmName, ':') != nullptr;
}

KORVI_EXPORT bool lp_parameter_is_global(const char *pszParmName) noexcept
{
	int num = lpcfg_map_parameter(pszParmName);
	return num >= 0 && parm_table[num].p_class == P_GLOBAL;
}

} // extern "C"
