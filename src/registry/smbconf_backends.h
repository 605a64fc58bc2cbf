// The configuration back-ends' tables, shared inside the area.
#pragma once

#include <korvi/smbconf.h>

namespace korvi::smbconf {

extern const struct smbconf_ops txt_backend_ops;

} // namespace korvi::smbconf
