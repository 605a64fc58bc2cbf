// The configuration API's back-ends, installed by that area.
#pragma once

#include <korvi/hpool.h>

struct smbconf_ctx;

namespace korvi::param {

enum {
	SBC_ERR_OK = 0,
	SBC_ERR_NOT_IMPLEMENTED = 1,
	SBC_ERR_NOMEM = 4,
	SBC_ERR_INVALID_PARAM = 5
};

struct smbconf_backend_ops {
	int (*init_reg)(HPOOL_CTX *mem_ctx, struct smbconf_ctx **conf_ctx, const char *path);
	int (*init_txt)(HPOOL_CTX *mem_ctx, struct smbconf_ctx **conf_ctx, const char *path);
};

void set_smbconf_backends(const smbconf_backend_ops *ops);

} // namespace korvi::param
