// The configuration API's back-ends, installed by the registry and
// configuration area when it is built into the library.
#pragma once

#include <korvi/hpool.h>
#include <korvi/param_smbconf.h>

namespace korvi::param {

// The back-ends behind smbconf_init, and the calls of the configuration
// API through which the loader reads registry shares and notices changes.
struct smbconf_backend_ops {
	sbcErr (*init_reg)(HPOOL_CTX *mem_ctx, struct smbconf_ctx **conf_ctx, const char *path);
	sbcErr (*init_txt)(HPOOL_CTX *mem_ctx, struct smbconf_ctx **conf_ctx, const char *path);
	bool (*share_exists)(struct smbconf_ctx *ctx, const char *servicename);
	sbcErr (*get_share)(struct smbconf_ctx *ctx, HPOOL_CTX *mem_ctx, const char *servicename,
	                    struct smbconf_service **service);
	sbcErr (*get_config)(struct smbconf_ctx *ctx, HPOOL_CTX *mem_ctx, uint32_t *num_shares,
	                     struct smbconf_service ***services);
	bool (*changed)(struct smbconf_ctx *ctx, struct smbconf_csn *csn, const char *service, const char *param);
	const char *(*error_string)(sbcErr error);
};

void set_smbconf_backends(const smbconf_backend_ops *ops);
// What is installed; NULL in a tree built without the configuration API.
const smbconf_backend_ops *smbconf_backends();

} // namespace korvi::param
