// kx3 hooks installed by later areas.
#pragma once

namespace korvi::param {

// Reads the registry's [global]; until the registry area installs it the
// registry back-end is unavailable and such loads fail.
using registry_hook_fn = bool (*)();
void set_registry_globals_hook(registry_hook_fn fn);
void set_usershare_delete_hook(bool (*fn)(const char *));

} // namespace korvi::param

// The home directory of user as a new string under mem_ctx, or NULL.
extern "C" char *user_home_dir(void *mem_ctx, const char *user) noexcept;
