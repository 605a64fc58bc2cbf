#include "platform/hooks.h"

namespace korvi::platform {

namespace {
config_hooks installed{};
} // namespace

void set_config_hooks(const config_hooks &hooks) noexcept
{
	installed = hooks;
}

int username_level() noexcept
{
	return installed.username_level != nullptr ? installed.username_level() : 0;
}

const char *panic_action() noexcept
{
	const char *v = installed.panic_action != nullptr ? installed.panic_action() : nullptr;
	return v != nullptr ? v : "";
}

bool enable_core_files() noexcept
{
	return installed.enable_core_files != nullptr ? installed.enable_core_files() : true;
}

const char *log_file_base() noexcept
{
	const char *v = installed.log_file_base != nullptr ? installed.log_file_base() : nullptr;
	return v != nullptr ? v : "/var/log/korvi";
}

namespace {
const char *text_or(const char *(*fn)(void), const char *fallback)
{
	const char *v = fn != nullptr ? fn() : nullptr;
	return v != nullptr ? v : fallback;
}
} // namespace

const char *netbios_name() noexcept
{
	return text_or(installed.netbios_name, "");
}

const char **netbios_aliases() noexcept
{
	return installed.netbios_aliases != nullptr ? installed.netbios_aliases() : nullptr;
}

const char *workgroup() noexcept
{
	return text_or(installed.workgroup, "WORKGROUP");
}

int server_role() noexcept
{
	return installed.server_role != nullptr ? installed.server_role() : 0;
}

const char *lock_directory() noexcept
{
	return text_or(installed.lock_directory, "/var/lock/korvi");
}

const char *state_directory() noexcept
{
	return text_or(installed.state_directory, "/var/lib/korvi");
}

const char *cache_directory() noexcept
{
	return text_or(installed.cache_directory, "/var/cache/korvi");
}

void set_local_machine_name(const char *name, bool perm) noexcept
{
	if (installed.set_local_machine_name != nullptr) {
		installed.set_local_machine_name(name, perm);
	}
}

const char *socket_options() noexcept
{
	const char *v = installed.socket_options != nullptr ? installed.socket_options() : nullptr;
	return v != nullptr ? v : "TCP_NODELAY";
}

int ldap_debug_level() noexcept
{
	return installed.ldap_debug_level != nullptr ? installed.ldap_debug_level() : 0;
}

int ldap_debug_threshold() noexcept
{
	return installed.ldap_debug_threshold != nullptr ? installed.ldap_debug_threshold() : 10;
}

const char **interfaces() noexcept
{
	return installed.interfaces != nullptr ? installed.interfaces() : nullptr;
}

bool hostname_lookups() noexcept
{
	return installed.hostname_lookups != nullptr ? installed.hostname_lookups() : false;
}

const char *realm() noexcept
{
	const char *r = installed.realm != nullptr ? installed.realm() : nullptr;
	return r != nullptr ? r : "";
}

} // namespace korvi::platform
