// What the databases area gives its own engine from the configuration: the
// settings kvf_open_log reads. The engine keeps them behind its hooks
// (kvf/kvf_hooks.h) so that it reads no configuration itself; the
// configuration sits below this area and installs nothing into it.

#include <korvi/param.h>
#include <korvi/param_kx3.h>

#include "db/kvf/kvf_hooks.h"

namespace {

// Section -1 is the global one.
int kvf_hashsize_of(const char *base_name)
{
	return lp_parm_int(-1, "kvf_hashsize", base_name, 0);
}

const korvi::kvf::config_hooks kKvfHooks = {lp_use_mmap, kvf_hashsize_of};
[[maybe_unused]] const bool kvf_hooks_installed = (korvi::kvf::set_config_hooks(&kKvfHooks), true);

} // namespace

// Programs that link the static archive pull this file in through this
// symbol (area.cmake), so the hooks are installed there too.
extern "C" {
int korvi_db_install_anchor = 1;
}
