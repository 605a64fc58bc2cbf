// What the configuration gives the areas below it: the hooks of the socket
// layer and of the installed paths, the settings reopen_logs reads, and the
// settings table of the platform layer. (The kvf engine's settings are
// installed by the databases area, which sits above: src/db/install.cpp.)

#include <korvi/param.h>

#include <korvi/param_dyn.h>
#include <korvi/param_kx3.h>

#include <korvi/platform_misc.h>

#include "param/popt_internal.h"
#include "platform/hooks.h"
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

// The expanded panic action lives until the next call: the platform layer
// reads it once, on its way to running it.
const char *panic_action_of()
{
	static char *last;
	char *now = lp_panic_action(nullptr);
	hpool_free(last);
	last = now;
	return now != nullptr ? now : "";
}

void set_local_machine_name_of(const char *name, bool perm)
{
	if (!set_local_machine_name(name, perm))
		DEBUG(1, ("could not store the local machine name %s\n", name));
}

korvi::platform::config_hooks platform_hooks()
{
	korvi::platform::config_hooks h = {};
	h.username_level = lp_username_level;
	h.panic_action = panic_action_of;
	h.enable_core_files = lp_enable_core_files;
	h.log_file_base = get_dyn_LOGFILEBASE;
	h.netbios_name = lp_netbios_name;
	h.netbios_aliases = lp_netbios_aliases;
	h.workgroup = lp_workgroup;
	h.server_role = lp_server_role;
	h.lock_directory = lp_lock_directory;
	h.state_directory = lp_state_directory;
	h.cache_directory = lp_cache_directory;
	h.set_local_machine_name = set_local_machine_name_of;
	h.socket_options = lp_socket_options;
	h.ldap_debug_level = lp_ldap_debug_level;
	h.ldap_debug_threshold = lp_ldap_debug_threshold;
	h.interfaces = lp_interfaces;
	h.hostname_lookups = lp_hostname_lookups;
	h.realm = lp_realm;
	return h;
}

[[maybe_unused]] const bool platform_hooks_installed = (korvi::platform::set_config_hooks(platform_hooks()), true);

// The credential options of the common command line fill the platform
// layer's record; without this table they were read and dropped.
const korvi::param::cmdline_auth_ops kCmdlineAuthOps = {
        set_cmdline_auth_info_username,       set_cmdline_auth_info_domain,
        set_cmdline_auth_info_password,       set_cmdline_auth_info_signing_state,
        set_cmdline_auth_info_use_kerberos,   set_cmdline_auth_info_use_machine_account,
        set_cmdline_auth_info_smb_encrypt,    set_cmdline_auth_info_use_ccache,
        set_cmdline_auth_info_use_pw_nt_hash,
};
[[maybe_unused]] const bool cmdline_auth_ops_installed = (korvi::param::set_cmdline_auth_ops(&kCmdlineAuthOps), true);

} // namespace

// Programs that link the static archive pull this file in through this
// symbol (area.cmake), so the hooks are installed there too.
extern "C" {
int korvi_param_install_anchor = 1;
}
