// Settings the platform layer reads from the configuration, which is built
// above it. The configuration area installs its accessors here when the
// library starts; until then each reads as its built-in default.
#ifndef KORVI_PLATFORM_HOOKS_H
#define KORVI_PLATFORM_HOOKS_H

namespace korvi::platform {

struct config_hooks {
	int (*username_level)(void); // "username level", default 0
};

// The table is copied; entries left null keep their defaults.
void set_config_hooks(const config_hooks &hooks) noexcept;
int username_level() noexcept;

} // namespace korvi::platform

#endif
