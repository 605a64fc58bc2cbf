// What the engine asks of the configuration, installed at library start-up
// by src/db/install.cpp, the part of this area that reads the configuration. With nothing installed, kvf_open_log uses the
// defaults: mapping allowed (files are never mapped anyway) and no
// per-file hash size, so the engine's default of 131 chains applies.
#pragma once

namespace korvi::kvf {

struct config_hooks {
	// The "use mmap" setting.
	bool (*use_mmap)(void);
	// The global parametric option kvf_hashsize:<base name>, 0 when unset.
	int (*hashsize_option)(const char *base_name);
};

// Copies the table; null uninstalls.
void set_config_hooks(const config_hooks *hooks) noexcept;

} // namespace korvi::kvf
