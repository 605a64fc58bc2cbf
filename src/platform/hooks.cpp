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

} // namespace korvi::platform
