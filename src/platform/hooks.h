// Settings the platform layer reads from the configuration, which is built
// above it. The configuration area installs its accessors here when the
// library starts (set_config_hooks); until then each reads as the
// parameter's built-in default.
#ifndef KORVI_PLATFORM_HOOKS_H
#define KORVI_PLATFORM_HOOKS_H

#include <stdbool.h>

namespace korvi::platform {

struct config_hooks {
	int (*username_level)(void);           // "username level", default 0
	const char *(*panic_action)(void);     // "panic action", %-expanded; default ""
	bool (*enable_core_files)(void);       // "enable core files", default true
	const char *(*log_file_base)(void);    // log directory, default "/var/log/korvi"
	const char *(*netbios_name)(void);     // "netbios name", default ""
	const char **(*netbios_aliases)(void); // "netbios aliases", NULL-terminated; default none
	const char *(*workgroup)(void);        // "workgroup", default "WORKGROUP"
	int (*server_role)(void);              // 0 stand-alone, 1 member, 2 classic PDC, 3 BDC, 4 AD DC
	const char *(*lock_directory)(void);   // "lock directory", default "/var/lock/korvi"
	const char *(*state_directory)(void);  // "state directory", default "/var/lib/korvi"
	const char *(*cache_directory)(void);  // "cache directory", default "/var/cache/korvi"
	void (*set_local_machine_name)(const char *name, bool perm); // %L of the substitutions
	const char *(*socket_options)(void);                         // "socket options", default "TCP_NODELAY"
	int (*ldap_debug_level)(void);                               // "ldap debug level", default 0
	int (*ldap_debug_threshold)(void);                           // "ldap debug threshold", default 10
	const char **(*interfaces)(void);                            // "interfaces", NULL-terminated; default none
	bool (*hostname_lookups)(void);                              // "hostname lookups", default false
	const char *(*realm)(void);                                  // "realm", default ""
};

// The table is copied; entries left null keep their defaults.
void set_config_hooks(const config_hooks &hooks) noexcept;

int username_level() noexcept;
const char *panic_action() noexcept;
bool enable_core_files() noexcept;
const char *log_file_base() noexcept;
const char *netbios_name() noexcept;
const char **netbios_aliases() noexcept;
const char *workgroup() noexcept;
int server_role() noexcept;
const char *lock_directory() noexcept;
const char *state_directory() noexcept;
const char *cache_directory() noexcept;
void set_local_machine_name(const char *name, bool perm) noexcept;
const char *socket_options() noexcept;
int ldap_debug_level() noexcept;
int ldap_debug_threshold() noexcept;
const char **interfaces() noexcept;
bool hostname_lookups() noexcept;
const char *realm() noexcept;

} // namespace korvi::platform

#endif
