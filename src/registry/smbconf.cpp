// The configuration API over its back-ends: most calls forward to the
// back-end's slot; the existence checks of share creation and deletion, the
// automatic "global" share of the global shortcuts, the whole-configuration
// read, the one-transaction share creation and the change test live here.

#include <cstring>
#include <korvi/smbconf.h>

#include <korvi/debug.h>
#include <korvi/util_string.h>

#include "hpool/hpool_internal.h"
#include "registry/registry_internal.h"
#include "registry/smbconf_backends.h"

namespace korvi::smbconf {

sbcErr read_config_by_shares(struct smbconf_ctx *ctx, HPOOL_CTX *mem_ctx, uint32_t *num_shares,
                             struct smbconf_service ***services) noexcept
{
	HPOOL_CTX *frame = korvi::hpool::try_stackframe(__location__);
	if (frame == nullptr)
		return SBC_ERR_NOMEM;
	uint32_t count = 0;
	char **names = nullptr;
	sbcErr err = ctx->ops->get_share_names(ctx, frame, &count, &names);
	if (!SBC_ERROR_IS_OK(err)) {
		hpool_free(frame);
		return err;
	}
	auto **list = hpool_zero_array(frame, struct smbconf_service *, count);
	if (list == nullptr) {
		hpool_free(frame);
		return SBC_ERR_NOMEM;
	}
	for (uint32_t i = 0; i < count; i++) {
		err = smbconf_get_share(ctx, list, names[i], &list[i]);
		if (!SBC_ERROR_IS_OK(err)) {
			hpool_free(frame);
			return err;
		}
	}
	*num_shares = count;
	*services = count > 0 ? hpool_move(mem_ctx, &list) : nullptr;
	hpool_free(frame);
	return SBC_ERR_OK;
}

} // namespace korvi::smbconf

namespace {

const char *const kErrorNames[] = {
        "SBC_ERR_OK",           "SBC_ERR_NOT_IMPLEMENTED",  "SBC_ERR_NOT_SUPPORTED", "SBC_ERR_UNKNOWN_FAILURE",
        "SBC_ERR_NOMEM",        "SBC_ERR_INVALID_PARAM",    "SBC_ERR_BADFILE",       "SBC_ERR_NO_SUCH_SERVICE",
        "SBC_ERR_IO_FAILURE",   "SBC_ERR_CAN_NOT_COMPLETE", "SBC_ERR_NO_MORE_ITEMS", "SBC_ERR_FILE_EXISTS",
        "SBC_ERR_ACCESS_DENIED"};

int smbconf_destructor(struct smbconf_ctx *ctx)
{
	if (ctx->ops != nullptr && ctx->ops->shutdown != nullptr)
		ctx->ops->shutdown(ctx);
	return 0;
}

// Runs the global shortcut's share form on "global" once that share exists.
template <typename Fn>
sbcErr with_global(struct smbconf_ctx *ctx, Fn fn)
{
	sbcErr err = smbconf_ensure_global(ctx);
	if (!SBC_ERROR_IS_OK(err))
		return err;
	return fn();
}

} // namespace

extern "C" {

KORVI_EXPORT const char *sbcErrorString(sbcErr error) noexcept
{
	// A C caller may pass any number: read it as the integer it is, not as
	// the enumeration, whose out-of-range values C++ leaves undefined.
	unsigned i;
	static_assert(sizeof(i) == sizeof(error), "sbcErr is an int-sized enumeration");
	memcpy(&i, &error, sizeof(i));
	if (i < sizeof(kErrorNames) / sizeof(kErrorNames[0]))
		return kErrorNames[i];
	return "unknown sbcErr value";
}

KORVI_EXPORT sbcErr smbconf_init_internal(HPOOL_CTX *mem_ctx, struct smbconf_ctx **conf_ctx, const char *path,
                                          const struct smbconf_ops *ops) noexcept
{
	if (conf_ctx == nullptr || ops == nullptr)
		return SBC_ERR_INVALID_PARAM;
	auto *ctx = hpool_zero(mem_ctx, struct smbconf_ctx);
	if (ctx == nullptr)
		return SBC_ERR_NOMEM;
	ctx->ops = ops;
	sbcErr err = ops->init(ctx, path);
	if (!SBC_ERROR_IS_OK(err)) {
		hpool_free(ctx);
		return err;
	}
	hpool_set_destructor(ctx, smbconf_destructor);
	*conf_ctx = ctx;
	return SBC_ERR_OK;
}

KORVI_EXPORT sbcErr smbconf_add_string_to_array(HPOOL_CTX *mem_ctx, char ***array, uint32_t idx,
                                                const char *string) noexcept
{
	if (array == nullptr)
		return SBC_ERR_INVALID_PARAM;
	if (idx == UINT32_MAX)
		return SBC_ERR_NOMEM;
	char **grown = hpool_realloc(mem_ctx, *array, char *, size_t(idx) + 1);
	if (grown == nullptr)
		return SBC_ERR_NOMEM;
	*array = grown;
	grown[idx] = nullptr;
	if (string != nullptr) {
		grown[idx] = hpool_strdup(grown, string);
		if (grown[idx] == nullptr)
			return SBC_ERR_NOMEM;
	}
	return SBC_ERR_OK;
}

KORVI_EXPORT bool smbconf_find_in_array(const char *string, char **list, uint32_t num_entries, uint32_t *entry) noexcept
{
	if (list == nullptr)
		return false;
	for (uint32_t i = 0; i < num_entries; i++) {
		bool match = string == nullptr ? list[i] == nullptr : list[i] != nullptr && strequal(string, list[i]);
		if (match) {
			if (entry != nullptr)
				*entry = i;
			return true;
		}
	}
	return false;
}

KORVI_EXPORT bool smbconf_reverse_find_in_array(const char *string, char **list, uint32_t num_entries,
                                                uint32_t *entry) noexcept
{
	if (string == nullptr || list == nullptr || num_entries == 0)
		return false;
	for (uint32_t i = num_entries; i > 0;) {
		i--;
		if (list[i] != nullptr && strequal(string, list[i])) {
			if (entry != nullptr)
				*entry = i;
			return true;
		}
	}
	return false;
}

KORVI_EXPORT void smbconf_shutdown(struct smbconf_ctx *ctx) noexcept
{
	hpool_free(ctx);
}

KORVI_EXPORT bool smbconf_changed(struct smbconf_ctx *ctx, struct smbconf_csn *csn, const char *service,
                                  const char *param) noexcept
{
	if (csn == nullptr)
		return false;
	uint64_t before = csn->value;
	ctx->ops->get_csn(ctx, csn, service, param);
	return csn->value != before;
}

KORVI_EXPORT bool smbconf_backend_requires_messaging(struct smbconf_ctx *ctx) noexcept
{
	return ctx->ops->requires_messaging(ctx);
}

KORVI_EXPORT bool smbconf_is_writeable(struct smbconf_ctx *ctx) noexcept
{
	return ctx->ops->is_writeable(ctx);
}

KORVI_EXPORT sbcErr smbconf_drop(struct smbconf_ctx *ctx) noexcept
{
	return ctx->ops->drop(ctx);
}

KORVI_EXPORT sbcErr smbconf_get_config(struct smbconf_ctx *ctx, HPOOL_CTX *mem_ctx, uint32_t *num_shares,
                                       struct smbconf_service ***services) noexcept
{
	if (num_shares == nullptr || services == nullptr)
		return SBC_ERR_INVALID_PARAM;
	// The registry's shares are read under one lock of its store: one state
	// of the configuration, no lock and recovery check per record, and the
	// records read in place rather than through a key handle per share.
	// Only the registry back-end's own table qualifies: a table that copies
	// or wraps it gets its slots called.
	const bool locked = ctx->ops == &smbconf_ops_reg && korvi::registry::read_all_begin();
	sbcErr err = SBC_ERR_OK;
	if (!locked || !korvi::smbconf::reg_read_config(ctx, mem_ctx, num_shares, services, &err))
		err = korvi::smbconf::read_config_by_shares(ctx, mem_ctx, num_shares, services);
	if (locked)
		korvi::registry::read_all_end();
	return err;
}

KORVI_EXPORT sbcErr smbconf_get_share_names(struct smbconf_ctx *ctx, HPOOL_CTX *mem_ctx, uint32_t *num_shares,
                                            char ***share_names) noexcept
{
	return ctx->ops->get_share_names(ctx, mem_ctx, num_shares, share_names);
}

KORVI_EXPORT bool smbconf_share_exists(struct smbconf_ctx *ctx, const char *servicename) noexcept
{
	return ctx->ops->share_exists(ctx, servicename);
}

KORVI_EXPORT sbcErr smbconf_create_share(struct smbconf_ctx *ctx, const char *servicename) noexcept
{
	if (servicename != nullptr && smbconf_share_exists(ctx, servicename))
		return SBC_ERR_FILE_EXISTS;
	return ctx->ops->create_share(ctx, servicename);
}

KORVI_EXPORT sbcErr smbconf_create_set_share(struct smbconf_ctx *ctx, struct smbconf_service *service) noexcept
{
	if (service == nullptr)
		return SBC_ERR_INVALID_PARAM;
	if (service->name != nullptr && smbconf_share_exists(ctx, service->name))
		return SBC_ERR_FILE_EXISTS;
	sbcErr err = smbconf_transaction_start(ctx);
	if (!SBC_ERROR_IS_OK(err))
		return err;

	HPOOL_CTX *frame = korvi::hpool::try_stackframe(__location__);
	char **includes = nullptr;
	uint32_t num_includes = 0;
	err = frame != nullptr ? smbconf_create_share(ctx, service->name) : SBC_ERR_NOMEM;
	for (uint32_t i = 0; SBC_ERROR_IS_OK(err) && i < service->param_count; i++) {
		if (strequal(service->names[i], "include")) {
			err = smbconf_add_string_to_array(frame, &includes, num_includes, service->values[i]);
			if (SBC_ERROR_IS_OK(err))
				num_includes++;
		} else {
			err = smbconf_set_parameter(ctx, service->name, service->names[i], service->values[i]);
		}
	}
	if (SBC_ERROR_IS_OK(err))
		err = smbconf_set_includes(ctx, service->name, num_includes, (const char **)includes);
	if (SBC_ERROR_IS_OK(err)) {
		err = smbconf_transaction_commit(ctx);
	} else {
		sbcErr err2 = smbconf_transaction_cancel(ctx);
		if (!SBC_ERROR_IS_OK(err2))
			DEBUG(5, ("%s: Error cancelling transaction: %s\n", __location__, sbcErrorString(err2)));
	}
	hpool_free(frame);
	return err;
}

KORVI_EXPORT sbcErr smbconf_get_share(struct smbconf_ctx *ctx, HPOOL_CTX *mem_ctx, const char *servicename,
                                      struct smbconf_service **service) noexcept
{
	return ctx->ops->get_share(ctx, mem_ctx, servicename, service);
}

KORVI_EXPORT sbcErr smbconf_delete_share(struct smbconf_ctx *ctx, const char *servicename) noexcept
{
	if (!smbconf_share_exists(ctx, servicename))
		return SBC_ERR_NO_SUCH_SERVICE;
	return ctx->ops->delete_share(ctx, servicename);
}

KORVI_EXPORT sbcErr smbconf_set_parameter(struct smbconf_ctx *ctx, const char *service, const char *param,
                                          const char *valstr) noexcept
{
	return ctx->ops->set_parameter(ctx, service, param, valstr);
}

KORVI_EXPORT sbcErr smbconf_set_global_parameter(struct smbconf_ctx *ctx, const char *param, const char *val) noexcept
{
	return with_global(ctx, [&] { return smbconf_set_parameter(ctx, "global", param, val); });
}

KORVI_EXPORT sbcErr smbconf_get_parameter(struct smbconf_ctx *ctx, HPOOL_CTX *mem_ctx, const char *service,
                                          const char *param, char **valstr) noexcept
{
	if (valstr == nullptr)
		return SBC_ERR_INVALID_PARAM;
	return ctx->ops->get_parameter(ctx, mem_ctx, service, param, valstr);
}

KORVI_EXPORT sbcErr smbconf_get_global_parameter(struct smbconf_ctx *ctx, HPOOL_CTX *mem_ctx, const char *param,
                                                 char **valstr) noexcept
{
	return with_global(ctx, [&] { return smbconf_get_parameter(ctx, mem_ctx, "global", param, valstr); });
}

KORVI_EXPORT sbcErr smbconf_delete_parameter(struct smbconf_ctx *ctx, const char *service, const char *param) noexcept
{
	return ctx->ops->delete_parameter(ctx, service, param);
}

KORVI_EXPORT sbcErr smbconf_delete_global_parameter(struct smbconf_ctx *ctx, const char *param) noexcept
{
	return with_global(ctx, [&] { return smbconf_delete_parameter(ctx, "global", param); });
}

KORVI_EXPORT sbcErr smbconf_get_includes(struct smbconf_ctx *ctx, HPOOL_CTX *mem_ctx, const char *service,
                                         uint32_t *num_includes, char ***includes) noexcept
{
	return ctx->ops->get_includes(ctx, mem_ctx, service, num_includes, includes);
}

KORVI_EXPORT sbcErr smbconf_get_global_includes(struct smbconf_ctx *ctx, HPOOL_CTX *mem_ctx, uint32_t *num_includes,
                                                char ***includes) noexcept
{
	return with_global(ctx, [&] { return smbconf_get_includes(ctx, mem_ctx, "global", num_includes, includes); });
}

KORVI_EXPORT sbcErr smbconf_set_includes(struct smbconf_ctx *ctx, const char *service, uint32_t num_includes,
                                         const char **includes) noexcept
{
	return ctx->ops->set_includes(ctx, service, num_includes, includes);
}

KORVI_EXPORT sbcErr smbconf_set_global_includes(struct smbconf_ctx *ctx, uint32_t num_includes,
                                                const char **includes) noexcept
{
	return with_global(ctx, [&] { return smbconf_set_includes(ctx, "global", num_includes, includes); });
}

KORVI_EXPORT sbcErr smbconf_delete_includes(struct smbconf_ctx *ctx, const char *service) noexcept
{
	return ctx->ops->delete_includes(ctx, service);
}

KORVI_EXPORT sbcErr smbconf_delete_global_includes(struct smbconf_ctx *ctx) noexcept
{
	return with_global(ctx, [&] { return smbconf_delete_includes(ctx, "global"); });
}

KORVI_EXPORT sbcErr smbconf_ensure_global(struct smbconf_ctx *ctx) noexcept
{
	if (smbconf_share_exists(ctx, "global"))
		return SBC_ERR_OK;
	return smbconf_create_share(ctx, "global");
}

KORVI_EXPORT sbcErr smbconf_transaction_start(struct smbconf_ctx *ctx) noexcept
{
	return ctx->ops->transaction_start(ctx);
}

KORVI_EXPORT sbcErr smbconf_transaction_commit(struct smbconf_ctx *ctx) noexcept
{
	return ctx->ops->transaction_commit(ctx);
}

KORVI_EXPORT sbcErr smbconf_transaction_cancel(struct smbconf_ctx *ctx) noexcept
{
	return ctx->ops->transaction_cancel(ctx);
}

} // extern "C"
