// The configuration API's back-ends, installed by the registry and
// configuration area when it is built into the library.
#pragma once

#include <korvi/hpool.h>
#include <korvi/smbconf.h>

namespace korvi::param {

struct smbconf_backend_ops {
	sbcErr (*init_reg)(HPOOL_CTX *mem_ctx, struct smbconf_ctx **conf_ctx, const char *path);
	sbcErr (*init_txt)(HPOOL_CTX *mem_ctx, struct smbconf_ctx **conf_ctx, const char *path);
};

void set_smbconf_backends(const smbconf_backend_ops *ops);

} // namespace korvi::param
