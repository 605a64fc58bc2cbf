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

const char *netbios_name(int i) noexcept
{
	return installed.netbios_name != nullptr ? installed.netbios_name(i) : nullptr;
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

} // namespace korvi::platform
