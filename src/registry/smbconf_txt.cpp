// The text configuration back-end: a configuration file in smb.conf syntax,
// parsed with the configuration's ini parser and kept in memory until the
// file changes. It never writes: every change answers SBC_ERR_NOT_SUPPORTED.
// Included files are not followed; an "include" line is an ordinary
// parameter of its section.

#include <sys/stat.h>

#include <korvi/param.h>
#include <korvi/smbconf.h>
#include <korvi/util_general.h>
#include <korvi/util_string.h>

#include "hpool/hpool_internal.h"
#include "registry/smbconf_backends.h"

namespace {

// One parse of the file. Sections appear in order of first appearance; an
// absent section name is the unnamed share (lines before any header).
struct txt_cache {
	uint32_t current_index;
	uint32_t share_count;
	char **section_names;
	uint32_t *param_counts;
	char ***param_name_lists;
	char ***param_value_lists;
};

// What the file looked like at the last good parse. A rewrite within the
// same second as the parse still changes the nanoseconds, the size or the
// inode (a rename over the file), so it is noticed.
struct file_identity {
	int64_t mtime_sec;
	long mtime_nsec;
	off_t size;
	ino_t inode;
};

struct txt_private_data {
	struct txt_cache *parsed;
	int64_t file_csn;
	struct file_identity seen;
};

txt_private_data *pd(struct smbconf_ctx *ctx)
{
	return static_cast<txt_private_data *>(ctx->backend_data);
}

bool txt_section_callback(const char *section, void *private_data)
{
	auto *cache = static_cast<txt_private_data *>(private_data)->parsed;
	uint32_t idx;
	if (smbconf_find_in_array(section, cache->section_names, cache->share_count, &idx)) {
		cache->current_index = idx;
		return true;
	}
	idx = cache->share_count;
	if (!SBC_ERROR_IS_OK(smbconf_add_string_to_array(cache, &cache->section_names, idx, section)))
		return false;
	auto *counts = hpool_realloc(cache, cache->param_counts, uint32_t, size_t(idx) + 1);
	if (counts == nullptr)
		return false;
	cache->param_counts = counts;
	auto *names = hpool_realloc(cache, cache->param_name_lists, char **, size_t(idx) + 1);
	if (names == nullptr)
		return false;
	cache->param_name_lists = names;
	auto *values = hpool_realloc(cache, cache->param_value_lists, char **, size_t(idx) + 1);
	if (values == nullptr)
		return false;
	cache->param_value_lists = values;
	counts[idx] = 0;
	names[idx] = nullptr;
	values[idx] = nullptr;
	cache->current_index = idx;
	cache->share_count = idx + 1;
	return true;
}

bool txt_parameter_callback(const char *name, const char *value, void *private_data)
{
	auto *cache = static_cast<txt_private_data *>(private_data)->parsed;
	if (cache->share_count == 0 && !txt_section_callback(nullptr, private_data))
		return false;
	uint32_t s = cache->current_index;
	uint32_t n = cache->param_counts[s];
	if (!SBC_ERROR_IS_OK(smbconf_add_string_to_array(cache, &cache->param_name_lists[s], n, name)) ||
	    !SBC_ERROR_IS_OK(smbconf_add_string_to_array(cache, &cache->param_value_lists[s], n, value)))
		return false;
	cache->param_counts[s] = n + 1;
	return true;
}

sbcErr txt_reload_if_changed(struct smbconf_ctx *ctx)
{
	txt_private_data *p = pd(ctx);
	struct stat st;
	if (!file_exist(ctx->path) || stat(ctx->path, &st) != 0)
		return SBC_ERR_BADFILE;
	file_identity now = {(int64_t)st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_size, st.st_ino};
	if (p->parsed != nullptr && now.mtime_sec == p->seen.mtime_sec && now.mtime_nsec == p->seen.mtime_nsec &&
	    now.size == p->seen.size && now.inode == p->seen.inode)
		return SBC_ERR_OK;
	hpool_free(p->parsed);
	p->parsed = hpool_zero(p, struct txt_cache);
	if (p->parsed == nullptr)
		return SBC_ERR_NOMEM;
	if (!pm_process(ctx->path, txt_section_callback, txt_parameter_callback, p)) {
		// A partial parse is never served: the next reader parses again.
		hpool_free(p->parsed);
		p->parsed = nullptr;
		return SBC_ERR_CAN_NOT_COMPLETE;
	}
	p->seen = now;
	p->file_csn = now.mtime_sec;
	return SBC_ERR_OK;
}

// The section's index in the parse, after a refresh.
sbcErr find_section(struct smbconf_ctx *ctx, const char *name, uint32_t *idx)
{
	sbcErr err = txt_reload_if_changed(ctx);
	if (!SBC_ERROR_IS_OK(err))
		return err;
	txt_cache *c = pd(ctx)->parsed;
	if (!smbconf_find_in_array(name, c->section_names, c->share_count, idx))
		return SBC_ERR_NO_SUCH_SERVICE;
	return SBC_ERR_OK;
}

sbcErr smbconf_txt_init(struct smbconf_ctx *ctx, const char *path)
{
	if (path == nullptr)
		return SBC_ERR_BADFILE;
	ctx->path = hpool_strdup(ctx, path);
	if (ctx->path == nullptr)
		return SBC_ERR_NOMEM;
	ctx->backend_data = hpool_zero(ctx, struct txt_private_data);
	if (ctx->backend_data == nullptr)
		return SBC_ERR_NOMEM;
	hpool_set_name_const(ctx->backend_data, "struct txt_private_data");
	return SBC_ERR_OK;
}

int smbconf_txt_close(struct smbconf_ctx *ctx)
{
	hpool_free(pd(ctx)->parsed);
	pd(ctx)->parsed = nullptr;
	return 0;
}

int smbconf_txt_shutdown(struct smbconf_ctx *ctx)
{
	return ctx->ops->close_conf(ctx);
}

bool smbconf_txt_requires_messaging(struct smbconf_ctx *)
{
	return false;
}

bool smbconf_txt_is_writeable(struct smbconf_ctx *)
{
	return false;
}

sbcErr smbconf_txt_open(struct smbconf_ctx *ctx)
{
	return txt_reload_if_changed(ctx);
}

void smbconf_txt_get_csn(struct smbconf_ctx *ctx, struct smbconf_csn *csn, const char *, const char *)
{
	if (csn == nullptr)
		return;
	csn->value = (uint64_t)(int64_t)file_modtime(ctx->path);
}

// A string list that fill appends to through add(s), built in a frame and
// handed over under mem_ctx only when all of it was built.
template <typename F>
sbcErr collect_strings(HPOOL_CTX *mem_ctx, uint32_t *num, char ***out, F fill)
{
	HPOOL_CTX *frame = korvi::hpool::try_stackframe(__location__);
	if (frame == nullptr)
		return SBC_ERR_NOMEM;
	char **list = nullptr;
	uint32_t n = 0;
	sbcErr err = fill([&](const char *s) { return smbconf_add_string_to_array(frame, &list, n++, s); });
	if (SBC_ERROR_IS_OK(err)) {
		*num = n;
		*out = n > 0 ? hpool_move(mem_ctx, &list) : nullptr;
	}
	hpool_free(frame);
	return err;
}

sbcErr smbconf_txt_get_share_names(struct smbconf_ctx *ctx, HPOOL_CTX *mem_ctx, uint32_t *num_shares,
                                   char ***share_names)
{
	if (num_shares == nullptr || share_names == nullptr)
		return SBC_ERR_INVALID_PARAM;
	sbcErr err = txt_reload_if_changed(ctx);
	if (!SBC_ERROR_IS_OK(err))
		return err;
	txt_cache *c = pd(ctx)->parsed;
	return collect_strings(mem_ctx, num_shares, share_names, [&](auto add) {
		sbcErr e = SBC_ERR_OK;
		if (smbconf_find_in_array(nullptr, c->section_names, c->share_count, nullptr))
			e = add(nullptr);
		if (SBC_ERROR_IS_OK(e) && smbconf_find_in_array("global", c->section_names, c->share_count, nullptr))
			e = add("global");
		for (uint32_t i = 0; SBC_ERROR_IS_OK(e) && i < c->share_count; i++) {
			const char *name = c->section_names[i];
			if (name == nullptr || strequal(name, "global"))
				continue;
			e = add(name);
		}
		return e;
	});
}

bool smbconf_txt_share_exists(struct smbconf_ctx *ctx, const char *name)
{
	uint32_t idx;
	return SBC_ERROR_IS_OK(find_section(ctx, name, &idx));
}

sbcErr smbconf_txt_get_share(struct smbconf_ctx *ctx, HPOOL_CTX *mem_ctx, const char *servicename,
                             struct smbconf_service **service)
{
	if (service == nullptr)
		return SBC_ERR_INVALID_PARAM;
	uint32_t s;
	sbcErr err = find_section(ctx, servicename, &s);
	if (!SBC_ERROR_IS_OK(err))
		return err;
	txt_cache *c = pd(ctx)->parsed;
	HPOOL_CTX *frame = korvi::hpool::try_stackframe(__location__);
	auto *svc = frame != nullptr ? hpool_zero(frame, struct smbconf_service) : nullptr;
	if (svc == nullptr) {
		hpool_free(frame);
		return SBC_ERR_NOMEM;
	}
	if (servicename != nullptr && (svc->name = hpool_strdup(svc, servicename)) == nullptr)
		err = SBC_ERR_NOMEM;
	for (uint32_t i = 0; SBC_ERROR_IS_OK(err) && i < c->param_counts[s]; i++) {
		err = smbconf_add_string_to_array(svc, &svc->names, i, c->param_name_lists[s][i]);
		if (SBC_ERROR_IS_OK(err))
			err = smbconf_add_string_to_array(svc, &svc->values, i, c->param_value_lists[s][i]);
	}
	if (SBC_ERROR_IS_OK(err)) {
		svc->param_count = c->param_counts[s];
		*service = hpool_move(mem_ctx, &svc);
	}
	hpool_free(frame);
	return err;
}

sbcErr smbconf_txt_get_parameter(struct smbconf_ctx *ctx, HPOOL_CTX *mem_ctx, const char *service, const char *param,
                                 char **valstr)
{
	uint32_t s;
	sbcErr err = find_section(ctx, service, &s);
	if (!SBC_ERROR_IS_OK(err))
		return err;
	txt_cache *c = pd(ctx)->parsed;
	uint32_t i;
	// Of several lines with this name the last one wins, as in the loader.
	if (!smbconf_reverse_find_in_array(param, c->param_name_lists[s], c->param_counts[s], &i))
		return SBC_ERR_INVALID_PARAM;
	char *v = hpool_strdup(mem_ctx, c->param_value_lists[s][i]);
	if (v == nullptr)
		return SBC_ERR_NOMEM;
	*valstr = v;
	return SBC_ERR_OK;
}

sbcErr smbconf_txt_get_includes(struct smbconf_ctx *ctx, HPOOL_CTX *mem_ctx, const char *service,
                                uint32_t *num_includes, char ***includes)
{
	if (num_includes == nullptr || includes == nullptr)
		return SBC_ERR_INVALID_PARAM;
	uint32_t s;
	sbcErr err = find_section(ctx, service, &s);
	if (!SBC_ERROR_IS_OK(err))
		return err;
	txt_cache *c = pd(ctx)->parsed;
	return collect_strings(mem_ctx, num_includes, includes, [&](auto add) {
		sbcErr e = SBC_ERR_OK;
		for (uint32_t i = 0; SBC_ERROR_IS_OK(e) && i < c->param_counts[s]; i++) {
			if (strequal(c->param_name_lists[s][i], "include"))
				e = add(c->param_value_lists[s][i]);
		}
		return e;
	});
}

sbcErr not_supported_ctx(struct smbconf_ctx *)
{
	return SBC_ERR_NOT_SUPPORTED;
}

sbcErr not_supported_share(struct smbconf_ctx *, const char *)
{
	return SBC_ERR_NOT_SUPPORTED;
}

sbcErr not_supported_param(struct smbconf_ctx *, const char *, const char *, const char *)
{
	return SBC_ERR_NOT_SUPPORTED;
}

sbcErr not_supported_delete_param(struct smbconf_ctx *, const char *, const char *)
{
	return SBC_ERR_NOT_SUPPORTED;
}

sbcErr not_supported_set_includes(struct smbconf_ctx *, const char *, uint32_t, const char **)
{
	return SBC_ERR_NOT_SUPPORTED;
}

sbcErr transaction_accepted(struct smbconf_ctx *)
{
	return SBC_ERR_OK;
}

} // namespace

namespace korvi::smbconf {

const struct smbconf_ops txt_backend_ops = {
        smbconf_txt_init,
        smbconf_txt_shutdown,
        smbconf_txt_requires_messaging,
        smbconf_txt_is_writeable,
        smbconf_txt_open,
        smbconf_txt_close,
        smbconf_txt_get_csn,
        not_supported_ctx, // drop
        smbconf_txt_get_share_names,
        smbconf_txt_share_exists,
        not_supported_share, // create_share
        smbconf_txt_get_share,
        not_supported_share, // delete_share
        not_supported_param, // set_parameter
        smbconf_txt_get_parameter,
        not_supported_delete_param,
        smbconf_txt_get_includes,
        not_supported_set_includes,
        not_supported_share, // delete_includes
        transaction_accepted,
        transaction_accepted,
        transaction_accepted,
};

} // namespace korvi::smbconf

extern "C" KORVI_EXPORT sbcErr smbconf_init_txt(HPOOL_CTX *mem_ctx, struct smbconf_ctx **conf_ctx,
                                                const char *path) noexcept
{
	sbcErr err = smbconf_init_internal(mem_ctx, conf_ctx, path, &korvi::smbconf::txt_backend_ops);
	if (!SBC_ERROR_IS_OK(err))
		return err;
	return txt_reload_if_changed(*conf_ctx);
}
