// What the configuration gives the areas below it: the hooks of the socket
// layer and of the installed paths, and the settings reopen_logs reads.

#include <korvi/param.h>

#include "util/hooks.h"
#include "util/log/debug_internal.h"

KORVI_INSTALL_HOOK(lpcfg_interfaces, lpcfg_interfaces)
KORVI_INSTALL_HOOK(lpcfg_parm_bool, lpcfg_parm_bool)
KORVI_INSTALL_HOOK(get_dyn_MODULESDIR, get_dyn_MODULESDIR)
KORVI_INSTALL_HOOK(get_dyn_CODEPAGEDIR, get_dyn_CODEPAGEDIR)
KORVI_INSTALL_HOOK(get_dyn_SHLIBEXT, get_dyn_SHLIBEXT)

namespace {

char *logfile_of(void *mem_ctx)
{
	return lp_logfile(mem_ctx);
}

char *logging_of(void *mem_ctx)
{
	return lp_logging(mem_ctx);
}

const korvi::util::log::config_ops kConfigOps = {
        lp_loaded,
        logfile_of,
        logging_of,
        lp_max_log_size,
        lp_timestamp_logs,
        lp_debug_prefix_timestamp,
        lp_debug_hires_timestamp,
        lp_debug_pid,
        lp_debug_uid,
        lp_debug_class,
        lp_syslog,
        lp_syslog_only,
};

[[maybe_unused]] const bool config_ops_installed = (korvi::util::log::set_config_ops(&kConfigOps), true);

} // namespace

// Programs that link the static archive pull this file in through this
// symbol (area.cmake), so the hooks are installed there too.
extern "C" int korvi_param_install_anchor = 1;
