// What the configuration API gives the configuration loader below it: the
// back-ends behind smbconf_init, and the calls the loader reads registry
// shares with.

#include "param/smbconf_internal.h"
#include "registry/smbconf_backends.h"

namespace {

const korvi::param::smbconf_backend_ops kBackends = {
        smbconf_init_reg,   smbconf_init_txt, smbconf_share_exists, smbconf_get_share,
        smbconf_get_config, smbconf_changed,  sbcErrorString,
};

[[maybe_unused]] const bool backends_installed = (korvi::param::set_smbconf_backends(&kBackends), true);

} // namespace

// Programs that link the static archive pull this file in through this
// symbol (area.cmake), so the back-ends are installed there too.
extern "C" {
int korvi_smbconf_install_anchor = 1;
}
