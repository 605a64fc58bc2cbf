// The registry configuration back-end: the configuration under a registry
// key, one subkey per share, one REG_SZ value per parameter and the include
// list as the REG_MULTI_SZ value "includes". Every value written is checked
// against the parameter table first and stored under its canonical name. The
// back-end works through the registry API with an administrator token; the
// registry database gives the change number and the transactions.

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <korvi/charset.h>
#include <korvi/param_accessors.h>
#include <korvi/param_kx3.h>
#include <korvi/platform_string.h>
#include <korvi/registry.h>
#include <korvi/smbconf.h>
#include <korvi/status.h>
#include <korvi/util_string.h>

#include <korvi/debug.h>

#include "hpool/hpool_internal.h"
#include "os/assert.h"
#include "os/narrow.h"
#include "registry/registry_internal.h"
#include "registry/smbconf_backends.h"

namespace {

// Masks of the keys this back-end opens: the configuration key; a share key
// to create or to set a parameter, and the parent when rebuilding; a share
// key to read; a share key to delete a parameter or change the includes.
constexpr uint32_t kRootAccess = 0xD000E;
constexpr uint32_t kWriteAccess = 0xD0006;
constexpr uint32_t kReadAccess = 0x20019;
constexpr uint32_t kAllAccess = 0xF003F;

const char kIncludesValue[] = "includes";

struct reg_private_data {
	struct registry_key *root_key;
	bool is_open;
	struct security_token *token;
};

reg_private_data *rpd(struct smbconf_ctx *ctx)
{
	return static_cast<reg_private_data *>(ctx->backend_data);
}

// A share's key: the configuration key itself for the unnamed share.
// A failed store of a value as the configuration's own code: what happened,
// not "out of memory" for every failure. A key that is gone is a share that
// is gone (another process deleted it while this one waited for the store).
sbcErr sbc_from_werr(WERROR werr)
{
	if (W_ERROR_IS_OK(werr))
		return SBC_ERR_OK;
	if (W_ERROR_EQUAL(werr, WERR_NOMEM))
		return SBC_ERR_NOMEM;
	if (W_ERROR_EQUAL(werr, WERR_BADFILE))
		return SBC_ERR_NO_SUCH_SERVICE;
	if (W_ERROR_EQUAL(werr, WERR_ACCESS_DENIED))
		return SBC_ERR_ACCESS_DENIED;
	if (W_ERROR_EQUAL(werr, WERR_REG_IO_FAILURE))
		return SBC_ERR_IO_FAILURE;
	return SBC_ERR_UNKNOWN_FAILURE;
}

sbcErr reg_open_share_key(HPOOL_CTX *mem_ctx, struct smbconf_ctx *ctx, const char *name, uint32_t access,
                          struct registry_key **key)
{
	if (name == nullptr) {
		*key = rpd(ctx)->root_key;
		return SBC_ERR_OK;
	}
	WERROR werr = reg_openkey(mem_ctx, rpd(ctx)->root_key, name, access, key);
	if (W_ERROR_EQUAL(werr, WERR_BADFILE))
		return SBC_ERR_NO_SUCH_SERVICE;
	return W_ERROR_IS_OK(werr) ? SBC_ERR_OK : SBC_ERR_NOMEM;
}

// Runs fn(frame, key) on the share's key opened with access, under a frame
// that takes the key and every temporary of fn with it.
template <typename Fn>
sbcErr with_share_key(struct smbconf_ctx *ctx, const char *service, uint32_t access, Fn fn)
{
	HPOOL_CTX *frame = korvi::hpool::try_stackframe(__location__);
	if (frame == nullptr)
		return SBC_ERR_NOMEM;
	struct registry_key *key = nullptr;
	sbcErr err = reg_open_share_key(frame, ctx, service, access, &key);
	if (SBC_ERROR_IS_OK(err))
		err = fn(frame, key);
	hpool_free(frame);
	return err;
}

// The text of a value as the share listing shows it. *text stays NULL when
// the value has no text form; SBC_ERR_NOMEM only when memory ran out.
sbcErr reg_value_to_text(HPOOL_CTX *mem_ctx, const struct registry_value *value, char **text)
{
	*text = nullptr;
	switch (value->type) {
	case REG_SZ:
	case REG_EXPAND_SZ:
		// Data that does not convert has no text; memory running out is
		// an error, not such a value.
		return korvi::registry::reg_sz_text(mem_ctx, value->data.data, value->data.length, text) ? SBC_ERR_OK
		                                                                                          : SBC_ERR_NOMEM;
	case REG_BINARY:
		*text = hpool_asprintf(mem_ctx, "binary (%zu bytes)", (size_t)value->data.length);
		break;
	case REG_DWORD: {
		if (value->data.length < 4)
			return SBC_ERR_OK;
		const uint8_t *d = value->data.data;
		auto v = (int32_t)((uint32_t)d[0] | (uint32_t)d[1] << 8 | (uint32_t)d[2] << 16 | (uint32_t)d[3] << 24);
		*text = hpool_asprintf(mem_ctx, "%d", v);
		break;
	}
	case REG_MULTI_SZ: {
		HPOOL_CTX *frame = korvi::hpool::try_stackframe(__location__);
		if (frame == nullptr)
			return SBC_ERR_NOMEM;
		const char **list = nullptr;
		if (!korvi::registry::reg_multi_sz_list(frame, &value->data, &list)) {
			hpool_free(frame);
			return SBC_ERR_NOMEM;
		}
		if (list == nullptr || list[0] == nullptr) {
			hpool_free(frame);
			return SBC_ERR_OK;
		}
		char *out = hpool_strdup(frame, "");
		for (size_t i = 0; out != nullptr && list[i] != nullptr; i++)
			out = hpool_asprintf_append(out, "\"%s\" ", list[i]);
		*text = out != nullptr ? hpool_steal(mem_ctx, out) : nullptr;
		hpool_free(frame);
		break;
	}
	default:
		*text = hpool_strdup(mem_ctx, "<unprintable>");
		break;
	}
	return *text != nullptr ? SBC_ERR_OK : SBC_ERR_NOMEM;
}

// The includes of a key from the look-up of its "includes" value (werr and
// value as reg_queryvalue() gives them): none when there is no such value
// or when it is no REG_MULTI_SZ.
sbcErr includes_of(HPOOL_CTX *mem_ctx, WERROR werr, struct registry_value *value, uint32_t *num_includes,
                   char ***includes)
{
	HPOOL_CTX *frame = korvi::hpool::try_stackframe(__location__);
	if (frame == nullptr)
		return SBC_ERR_NOMEM;
	sbcErr err = SBC_ERR_OK;
	char **list = nullptr;
	uint32_t n = 0;
	if (W_ERROR_EQUAL(werr, WERR_BADFILE) || (W_ERROR_IS_OK(werr) && value->type != REG_MULTI_SZ)) {
		// no includes
	} else if (W_ERROR_EQUAL(werr, WERR_NOMEM)) {
		err = SBC_ERR_NOMEM;
	} else if (!W_ERROR_IS_OK(werr)) {
		err = SBC_ERR_ACCESS_DENIED;
	} else {
		const char **strings = nullptr;
		if (!pull_reg_multi_sz(frame, &value->data, &strings))
			err = SBC_ERR_NOMEM;
		for (size_t i = 0; SBC_ERROR_IS_OK(err) && strings[i] != nullptr; i++) {
			err = smbconf_add_string_to_array(frame, &list, n, strings[i]);
			if (SBC_ERROR_IS_OK(err))
				n++;
		}
	}
	if (SBC_ERROR_IS_OK(err)) {
		*num_includes = n;
		*includes = n > 0 ? hpool_move(mem_ctx, &list) : nullptr;
	}
	hpool_free(frame);
	return err;
}

// The includes of key, as the store has them.
sbcErr reg_read_includes(HPOOL_CTX *mem_ctx, struct registry_key *key, uint32_t *num_includes, char ***includes)
{
	HPOOL_CTX *frame = korvi::hpool::try_stackframe(__location__);
	if (frame == nullptr)
		return SBC_ERR_NOMEM;
	struct registry_value *value = nullptr;
	WERROR werr = reg_queryvalue(frame, key, kIncludesValue, &value);
	sbcErr err = includes_of(mem_ctx, werr, value, num_includes, includes);
	hpool_free(frame);
	return err;
}

// WERR_BADFILE from reg_queryvalue means the value is not there.
bool reg_value_present(struct registry_key *key, const char *name, sbcErr *err)
{
	HPOOL_CTX *frame = korvi::hpool::try_stackframe(__location__);
	if (frame == nullptr) {
		*err = SBC_ERR_NOMEM;
		return false;
	}
	struct registry_value *value = nullptr;
	WERROR werr = reg_queryvalue(frame, key, name, &value);
	hpool_free(frame);
	*err = W_ERROR_IS_OK(werr) || W_ERROR_EQUAL(werr, WERR_BADFILE) ? SBC_ERR_OK
	       : W_ERROR_EQUAL(werr, WERR_NOMEM)                        ? SBC_ERR_NOMEM
	                                                                : SBC_ERR_ACCESS_DENIED;
	return W_ERROR_IS_OK(werr);
}

sbcErr smbconf_reg_set_value(struct registry_key *key, const char *valname, const char *valstr)
{
	if (!lp_parameter_is_valid(valname)) {
		DEBUG(5, ("Invalid parameter '%s' given.\n", valname));
		return SBC_ERR_INVALID_PARAM;
	}
	if (!smbconf_reg_parameter_is_valid(valname)) {
		DEBUG(5, ("Parameter '%s' not allowed in registry.\n", valname));
		return SBC_ERR_INVALID_PARAM;
	}
	const char *slash = strrchr(key->key->name, '\\');
	if (slash == nullptr || slash[1] == '\0') {
		DEBUG(5, ("Invalid registry key '%s' given as smbconf section.\n", key->key->name));
		return SBC_ERR_INVALID_PARAM;
	}
	const char *subkeyname = slash + 1;
	if (!strequal(subkeyname, "global") && lp_parameter_is_global(valname)) {
		DEBUG(5, ("Global parameter '%s' not allowed in service definition ('%s').\n", valname, subkeyname));
		return SBC_ERR_INVALID_PARAM;
	}
	const char *canon_name = nullptr;
	const char *canon_value = nullptr;
	if (valstr == nullptr || !lp_canonicalize_parameter_with_value(valname, valstr, &canon_name, &canon_value)) {
		DEBUG(5, ("invalid value '%s' given for parameter '%s'\n", valstr != nullptr ? valstr : "", valname));
		return SBC_ERR_INVALID_PARAM;
	}
	HPOOL_CTX *frame = korvi::hpool::try_stackframe(__location__);
	struct registry_value val = {REG_SZ, {nullptr, 0}};
	if (frame == nullptr || !push_reg_sz(frame, &val.data, canon_value)) {
		hpool_free(frame);
		return SBC_ERR_NOMEM;
	}
	WERROR werr = reg_setvalue(key, canon_name, &val);
	hpool_free(frame);
	if (!W_ERROR_IS_OK(werr)) {
		DEBUG(5, ("Error adding value '%s' to key '%s': %s\n", canon_name, key->key->name, win_errstr(werr)));
		return sbc_from_werr(werr);
	}
	return SBC_ERR_OK;
}

sbcErr smbconf_reg_init(struct smbconf_ctx *ctx, const char *path)
{
	if (path == nullptr)
		path = KEY_SMBCONF;
	ctx->path = hpool_strdup(ctx, path);
	if (ctx->path == nullptr)
		return SBC_ERR_NOMEM;
	auto *p = hpool_zero(ctx, struct reg_private_data);
	if (p == nullptr)
		return SBC_ERR_NOMEM;
	hpool_set_name_const(p, "struct reg_private_data");
	ctx->backend_data = p;
	NTSTATUS status = registry_create_admin_token(ctx, &p->token);
	if (!NT_STATUS_IS_OK(status)) {
		DEBUG(1, ("Error creating admin token\n"));
		return SBC_ERR_UNKNOWN_FAILURE;
	}
	p->is_open = false;
	if (!W_ERROR_IS_OK(registry_init_smbconf(path)))
		return SBC_ERR_BADFILE;
	sbcErr err = ctx->ops->open_conf(ctx);
	if (!SBC_ERROR_IS_OK(err)) {
		DEBUG(1, ("Error opening the registry.\n"));
		return err;
	}
	if (!W_ERROR_IS_OK(reg_open_path(ctx, ctx->path, kRootAccess, p->token, &p->root_key))) {
		// The context is freed without its destructor: give the database
		// reference back here, or it would stay taken for the process.
		ctx->ops->close_conf(ctx);
		return SBC_ERR_UNKNOWN_FAILURE;
	}
	return SBC_ERR_OK;
}

int smbconf_reg_shutdown(struct smbconf_ctx *ctx)
{
	return ctx->ops->close_conf(ctx);
}

bool smbconf_reg_requires_messaging(struct smbconf_ctx *)
{
	return lp_clustering() && lp_parm_bool(-1, "gkvf", "registry.kvf", true);
}

bool smbconf_reg_is_writeable(struct smbconf_ctx *)
{
	return true;
}

sbcErr smbconf_reg_open(struct smbconf_ctx *ctx)
{
	if (rpd(ctx)->is_open)
		return SBC_ERR_OK;
	if (!W_ERROR_IS_OK(regdb_open()))
		return SBC_ERR_BADFILE;
	rpd(ctx)->is_open = true;
	return SBC_ERR_OK;
}

int smbconf_reg_close(struct smbconf_ctx *ctx)
{
	if (!rpd(ctx)->is_open)
		return 0;
	WERROR werr = regdb_close();
	if (W_ERROR_IS_OK(werr))
		rpd(ctx)->is_open = false;
	return (int)W_ERROR_V(werr);
}

void smbconf_reg_get_csn(struct smbconf_ctx *ctx, struct smbconf_csn *csn, const char *, const char *)
{
	if (csn == nullptr || !SBC_ERROR_IS_OK(ctx->ops->open_conf(ctx)))
		return;
	csn->value = (uint64_t)(int64_t)(int32_t)regdb_get_seqnum();
}

sbcErr smbconf_reg_drop(struct smbconf_ctx *ctx)
{
	HPOOL_CTX *frame = korvi::hpool::try_stackframe(__location__);
	if (frame == nullptr)
		return SBC_ERR_NOMEM;
	sbcErr err = SBC_ERR_OK;
	struct security_token *token = nullptr;
	struct registry_key *parent = nullptr;
	struct registry_key *key = nullptr;
	uint32_t action = 0;
	char *path = nullptr;
	char *last = nullptr;
	if (!NT_STATUS_IS_OK(registry_create_admin_token(frame, &token))) {
		DEBUG(1, ("Error creating admin token\n"));
		err = SBC_ERR_UNKNOWN_FAILURE;
	} else if ((path = hpool_strdup(frame, ctx->path)) == nullptr) {
		err = SBC_ERR_NOMEM;
	} else if ((last = strrchr(path, '\\')) == nullptr) {
		err = SBC_ERR_INVALID_PARAM;
	} else {
		*last++ = '\0';
		if (!W_ERROR_IS_OK(reg_open_path(frame, path, kWriteAccess, token, &parent)) ||
		    !W_ERROR_IS_OK(reg_deletesubkeys_recursive(parent, last)) ||
		    !W_ERROR_IS_OK(reg_createkey(frame, parent, last, kWriteAccess, &key, &action)))
			err = SBC_ERR_IO_FAILURE;
	}
	hpool_free(frame);
	return err;
}

// The configuration key's subkeys; a list that cannot be read is
// SBC_ERR_NO_MORE_ITEMS, one that memory did not suffice to copy
// SBC_ERR_NOMEM.
sbcErr list_subkeys(HPOOL_CTX *mem_ctx, struct smbconf_ctx *ctx, uint32_t *count, char ***keys)
{
	WERROR werr = korvi::registry::enum_keys(mem_ctx, rpd(ctx)->root_key, count, keys);
	if (W_ERROR_EQUAL(werr, WERR_NOMEM))
		return SBC_ERR_NOMEM;
	return W_ERROR_IS_OK(werr) ? SBC_ERR_OK : SBC_ERR_NO_MORE_ITEMS;
}

// Its twin for the whole read is the listing in reg_read_config; the test
// SmbconfWholeRead.AgreesWithTheGenericReadOnEveryStore holds them equal.
sbcErr smbconf_reg_get_share_names(struct smbconf_ctx *ctx, HPOOL_CTX *mem_ctx, uint32_t *num_shares,
                                   char ***share_names)
{
	if (num_shares == nullptr || share_names == nullptr)
		return SBC_ERR_INVALID_PARAM;
	HPOOL_CTX *frame = korvi::hpool::try_stackframe(__location__);
	if (frame == nullptr)
		return SBC_ERR_NOMEM;
	char **list = nullptr;
	uint32_t n = 0;
	sbcErr err = SBC_ERR_OK;
	// "global" leads the list whatever order the keys were created in. Only
	// a missing key leaves it out: running out of memory while looking is
	// an error, not a configuration without "global".
	struct registry_key *global = nullptr;
	err = reg_open_share_key(frame, ctx, "global", kReadAccess, &global);
	if (SBC_ERROR_IS_OK(err))
		err = smbconf_add_string_to_array(frame, &list, n++, "global");
	else if (err == SBC_ERR_NO_SUCH_SERVICE)
		err = SBC_ERR_OK;
	uint32_t count = 0;
	char **keys = nullptr;
	if (SBC_ERROR_IS_OK(err))
		err = list_subkeys(frame, ctx, &count, &keys);
	for (uint32_t idx = 0; SBC_ERROR_IS_OK(err) && idx < count; idx++) {
		if (!strequal(keys[idx], "global"))
			err = smbconf_add_string_to_array(frame, &list, n++, keys[idx]);
	}
	if (SBC_ERROR_IS_OK(err)) {
		*num_shares = n;
		*share_names = n > 0 ? hpool_move(mem_ctx, &list) : nullptr;
	}
	hpool_free(frame);
	return err;
}

bool smbconf_reg_share_exists(struct smbconf_ctx *ctx, const char *servicename)
{
	if (servicename == nullptr)
		return true;
	return SBC_ERROR_IS_OK(with_share_key(ctx, servicename, kReadAccess,
	                                      [](HPOOL_CTX *, struct registry_key *) { return SBC_ERR_OK; }));
}

sbcErr smbconf_reg_create_share(struct smbconf_ctx *ctx, const char *servicename)
{
	if (servicename == nullptr)
		return SBC_ERR_OK;
	HPOOL_CTX *frame = korvi::hpool::try_stackframe(__location__);
	if (frame == nullptr)
		return SBC_ERR_NOMEM;
	struct registry_key *key = nullptr;
	uint32_t action = 0;
	sbcErr err = SBC_ERR_OK;
	WERROR werr = reg_createkey(frame, rpd(ctx)->root_key, servicename, kWriteAccess, &key, &action);
	if (!W_ERROR_IS_OK(werr)) {
		DEBUG(5, ("Error creating key %s: %s\n", servicename, win_errstr(werr)));
		err = SBC_ERR_UNKNOWN_FAILURE;
	} else if (action != REG_CREATED_NEW_KEY) {
		DEBUG(10, ("Key '%s' already exists.\n", servicename));
		err = SBC_ERR_FILE_EXISTS;
	}
	hpool_free(frame);
	return err;
}

// The parameters in value order, then one "include" per include, all from
// one reading of the key's values. Its twin for the whole read is
// fill_share; SmbconfWholeRead.AgreesWithTheGenericReadOnEveryStore holds
// them equal.
sbcErr reg_read_share_values(HPOOL_CTX *frame, struct registry_key *key, struct smbconf_service *svc)
{
	uint32_t n = 0, count = 0;
	char **names = nullptr;
	struct registry_value **values = nullptr;
	if (!W_ERROR_IS_OK(korvi::registry::enum_values(frame, key, &count, &names, &values)))
		return SBC_ERR_NOMEM;
	sbcErr err = SBC_ERR_OK;
	WERROR include_werr = WERR_BADFILE;
	struct registry_value *include_value = nullptr;
	for (uint32_t idx = 0; SBC_ERROR_IS_OK(err) && idx < count; idx++) {
		char *name = names[idx];
		struct registry_value *value = values[idx];
		if (include_value == nullptr && strequal(name, kIncludesValue)) {
			include_werr = WERR_OK;
			include_value = value;
		}
		if (!smbconf_reg_parameter_is_valid(name))
			continue;
		char *text = nullptr;
		err = reg_value_to_text(frame, value, &text);
		if (SBC_ERROR_IS_OK(err))
			err = smbconf_add_string_to_array(svc, &svc->names, n, name);
		if (SBC_ERROR_IS_OK(err))
			err = smbconf_add_string_to_array(svc, &svc->values, n, text);
		if (SBC_ERROR_IS_OK(err))
			n++;
	}
	uint32_t ni = 0;
	char **includes = nullptr;
	if (SBC_ERROR_IS_OK(err))
		err = includes_of(frame, include_werr, include_value, &ni, &includes);
	for (uint32_t i = 0; SBC_ERROR_IS_OK(err) && i < ni; i++) {
		err = smbconf_add_string_to_array(svc, &svc->names, n, "include");
		if (SBC_ERROR_IS_OK(err))
			err = smbconf_add_string_to_array(svc, &svc->values, n, includes[i]);
		if (SBC_ERROR_IS_OK(err))
			n++;
	}
	svc->param_count = n;
	return err;
}

sbcErr smbconf_reg_get_share(struct smbconf_ctx *ctx, HPOOL_CTX *mem_ctx, const char *servicename,
                             struct smbconf_service **service)
{
	if (service == nullptr)
		return SBC_ERR_INVALID_PARAM;
	return with_share_key(ctx, servicename, kReadAccess, [&](HPOOL_CTX *frame, struct registry_key *key) {
		auto *svc = hpool_zero(frame, struct smbconf_service);
		if (svc == nullptr ||
		    (servicename != nullptr && (svc->name = hpool_strdup(svc, servicename)) == nullptr))
			return SBC_ERR_NOMEM;
		sbcErr err = reg_read_share_values(frame, key, svc);
		if (SBC_ERROR_IS_OK(err))
			*service = hpool_move(mem_ctx, &svc);
		return err;
	});
}

sbcErr smbconf_reg_delete_values(struct registry_key *key)
{
	HPOOL_CTX *frame = korvi::hpool::try_stackframe(__location__);
	if (frame == nullptr)
		return SBC_ERR_NOMEM;
	sbcErr err = SBC_ERR_OK;
	for (;;) {
		char *name = nullptr;
		struct registry_value *value = nullptr;
		WERROR werr = reg_enumvalue(frame, key, 0, &name, &value);
		if (W_ERROR_EQUAL(werr, WERR_NO_MORE_ITEMS))
			break;
		if (!W_ERROR_IS_OK(werr)) {
			DEBUG(1, ("smbconf_reg_delete_values: Error enumerating values of %s: %s\n", key->key->name,
			          win_errstr(werr)));
			err = SBC_ERR_ACCESS_DENIED;
			break;
		}
		if (!W_ERROR_IS_OK(reg_deletevalue(key, name))) {
			err = SBC_ERR_ACCESS_DENIED;
			break;
		}
		hpool_free_children(frame);
	}
	hpool_free(frame);
	return err;
}

sbcErr smbconf_reg_delete_share(struct smbconf_ctx *ctx, const char *servicename)
{
	if (servicename == nullptr)
		return smbconf_reg_delete_values(rpd(ctx)->root_key);
	if (!W_ERROR_IS_OK(reg_deletekey_recursive(rpd(ctx)->root_key, servicename)))
		return SBC_ERR_ACCESS_DENIED;
	return SBC_ERR_OK;
}

sbcErr smbconf_reg_set_parameter(struct smbconf_ctx *ctx, const char *service, const char *param, const char *valstr)
{
	return with_share_key(ctx, service, kWriteAccess, [&](HPOOL_CTX *, struct registry_key *key) {
		return smbconf_reg_set_value(key, param, valstr);
	});
}

sbcErr smbconf_reg_get_parameter(struct smbconf_ctx *ctx, HPOOL_CTX *mem_ctx, const char *service, const char *param,
                                 char **valstr)
{
	return with_share_key(ctx, service, kReadAccess, [&](HPOOL_CTX *frame, struct registry_key *key) {
		if (!smbconf_reg_parameter_is_valid(param))
			return SBC_ERR_INVALID_PARAM;
		// Looked up as given: a synonym is not mapped to its stored name.
		struct registry_value *value = nullptr;
		WERROR werr = reg_queryvalue(frame, key, param, &value);
		if (W_ERROR_EQUAL(werr, WERR_BADFILE))
			return SBC_ERR_INVALID_PARAM;
		if (!W_ERROR_IS_OK(werr))
			return SBC_ERR_NOMEM;
		char *text = nullptr;
		sbcErr err = reg_value_to_text(mem_ctx, value, &text);
		if (SBC_ERROR_IS_OK(err) && text == nullptr)
			err = SBC_ERR_NOMEM;
		if (SBC_ERROR_IS_OK(err))
			*valstr = text;
		return err;
	});
}

sbcErr smbconf_reg_delete_parameter(struct smbconf_ctx *ctx, const char *service, const char *param)
{
	return with_share_key(ctx, service, kAllAccess, [&](HPOOL_CTX *, struct registry_key *key) {
		if (!smbconf_reg_parameter_is_valid(param))
			return SBC_ERR_INVALID_PARAM;
		sbcErr err = SBC_ERR_OK;
		if (reg_value_present(key, param, &err) && !W_ERROR_IS_OK(reg_deletevalue(key, param)))
			err = SBC_ERR_ACCESS_DENIED;
		return err;
	});
}

sbcErr smbconf_reg_get_includes(struct smbconf_ctx *ctx, HPOOL_CTX *mem_ctx, const char *service,
                                uint32_t *num_includes, char ***includes)
{
	if (num_includes == nullptr || includes == nullptr)
		return SBC_ERR_INVALID_PARAM;
	return with_share_key(ctx, service, kReadAccess, [&](HPOOL_CTX *, struct registry_key *key) {
		return reg_read_includes(mem_ctx, key, num_includes, includes);
	});
}

sbcErr delete_includes_value(struct registry_key *key)
{
	sbcErr err = SBC_ERR_OK;
	if (reg_value_present(key, kIncludesValue, &err) && !W_ERROR_IS_OK(reg_deletevalue(key, kIncludesValue)))
		err = SBC_ERR_ACCESS_DENIED;
	return err;
}

sbcErr smbconf_reg_set_includes(struct smbconf_ctx *ctx, const char *service, uint32_t num_includes,
                                const char **includes)
{
	return with_share_key(ctx, service, kAllAccess, [&](HPOOL_CTX *frame, struct registry_key *key) {
		// An empty list removes the stored one.
		if (num_includes == 0)
			return delete_includes_value(key);
		if (includes == nullptr)
			return SBC_ERR_INVALID_PARAM;
		auto **list = hpool_zero_array(frame, const char *, size_t(num_includes) + 1);
		if (list == nullptr)
			return SBC_ERR_NOMEM;
		for (uint32_t i = 0; i < num_includes; i++) {
			if (includes[i] == nullptr)
				return SBC_ERR_INVALID_PARAM;
			if ((list[i] = hpool_strdup(list, includes[i])) == nullptr)
				return SBC_ERR_NOMEM;
		}
		struct registry_value val = {REG_MULTI_SZ, {nullptr, 0}};
		if (!push_reg_multi_sz(frame, &val.data, list))
			return SBC_ERR_NOMEM;
		WERROR werr = reg_setvalue(key, kIncludesValue, &val);
		if (!W_ERROR_IS_OK(werr)) {
			DEBUG(5, ("Error adding value '%s' to key '%s': %s\n", kIncludesValue, key->key->name,
			          win_errstr(werr)));
			return SBC_ERR_ACCESS_DENIED;
		}
		return SBC_ERR_OK;
	});
}

sbcErr smbconf_reg_delete_includes(struct smbconf_ctx *ctx, const char *service)
{
	return with_share_key(ctx, service, kAllAccess,
	                      [](HPOOL_CTX *, struct registry_key *key) { return delete_includes_value(key); });
}

sbcErr smbconf_reg_transaction_start(struct smbconf_ctx *)
{
	return W_ERROR_IS_OK(regdb_transaction_start()) ? SBC_ERR_OK : SBC_ERR_IO_FAILURE;
}

sbcErr smbconf_reg_transaction_commit(struct smbconf_ctx *)
{
	return W_ERROR_IS_OK(regdb_transaction_commit()) ? SBC_ERR_OK : SBC_ERR_IO_FAILURE;
}

sbcErr smbconf_reg_transaction_cancel(struct smbconf_ctx *)
{
	return W_ERROR_IS_OK(regdb_transaction_cancel()) ? SBC_ERR_OK : SBC_ERR_IO_FAILURE;
}

// ---- the whole configuration from the store's records in place ----
//
// What reading every share through the generic slots gives (a key opened per
// share, its value container filled, each value copied and pulled), read
// under the store's all-record lock from the records themselves: the same
// key paths, back-end look-up, existence test and access check as
// reg_openkey, the values record walked as the value container takes it
// (a later value of a name replaces the earlier one, at the end), the same
// statuses. Anything the records alone cannot answer the same way goes to
// the generic path.

// ASCII on both sides compares as strequal does (its code points are the
// bytes); other text may fold across (a dotless i, a Kelvin sign), so there
// strequal itself decides.
bool same_name(const char *a, const char *b)
{
	for (size_t i = 0;; i++) {
		auto c = (unsigned char)a[i], d = (unsigned char)b[i];
		if ((c | d) & 0x80)
			return strequal(a, b);
		if (c != d && ((c | 0x20) != (d | 0x20) || (unsigned)((c | 0x20) - 'a') > 25))
			return false;
		if (c == 0)
			return true;
	}
}

// What every share of one whole read shares: the configuration key's name
// and normalised path, and its keys' back-end when no hook lies below it
// (NULL: looked up per key).
struct whole_read {
	struct smbconf_ctx *ctx;
	const char *root;
	const char *norm_root;
	size_t root_len, norm_root_len;
	const struct registry_ops *ops;
	bool unix_utf8;
};

// A share's key as opening it finds it: its name as reg_openkey builds it
// (full), its record's path (normalised, as normalize_reg_path makes it of
// full), its back-end, and whether its subkey list makes it exist.
struct share_key {
	const char *name;
	char *full;
	char *path;
	const struct registry_ops *ops;
	bool exists;
};

// normalize_reg_path(path) (outer backslashes off, upper case), telling
// text that does not upper-case (*bad_text) from memory running out (NULL
// alone).
char *normalized(HPOOL_CTX *mem_ctx, const char *path, bool *bad_text)
{
	while (*path == '\\')
		path++;
	char *copy = hpool_strdup(mem_ctx, path);
	if (copy == nullptr)
		return nullptr;
	size_t len = strlen(copy);
	while (len > 0 && copy[len - 1] == '\\')
		copy[--len] = '\0';
	errno = 0;
	if (!strupper_m(copy)) {
		*bad_text = errno != ENOMEM;
		return nullptr;
	}
	return copy;
}

// The key of share name, up to its existence (one record read). *generic
// set when only the generic path can tell: a back-end of the key's own, a
// name that does not upper-case on its own. The path is the normalised root,
// a backslash and the name upper-cased, which is what normalize_reg_path
// makes of the whole: a name holds no backslash, text upper-cases code point
// by code point, and a name whose upper case needs the room the root's gave
// up fails here and goes the generic way.
sbcErr find_share_key(HPOOL_CTX *mem_ctx, const whole_read &rd, const char *name, share_key *key, bool *generic)
{
	*key = share_key{name, nullptr, nullptr, nullptr, false};
	if (*name == '\0' || strchr(name, '\\') != nullptr) {
		*generic = true;
		return SBC_ERR_OK;
	}
	size_t n = strlen(name);
	// Four lengths of text in memory and four terminators: no sum of them
	// wraps while each stays under an eighth of the range.
	if (n > SIZE_MAX / 8 || rd.root_len > SIZE_MAX / 8 || rd.norm_root_len > SIZE_MAX / 8)
		return SBC_ERR_NOMEM;
	auto *buf = (char *)hpool_size(mem_ctx, rd.root_len + 1 + n + 1 + rd.norm_root_len + 1 + n + 1);
	if (buf == nullptr)
		return SBC_ERR_NOMEM;
	key->full = buf;
	memcpy(buf, rd.root, rd.root_len);
	buf[rd.root_len] = '\\';
	memcpy(buf + rd.root_len + 1, name, n + 1);
	key->path = buf + rd.root_len + 1 + n + 1;
	memcpy(key->path, rd.norm_root, rd.norm_root_len);
	key->path[rd.norm_root_len] = '\\';
	char *tail = key->path + rd.norm_root_len + 1;
	memcpy(tail, name, n + 1);
	key->ops = rd.ops != nullptr ? rd.ops : reghook_cache_find(key->full);
	// Opening the key fails its look-up as a key that is not there
	// (reg_open_onelevel's WERR_BADFILE): the same answer here.
	if (key->ops == nullptr)
		return SBC_ERR_NO_SUCH_SERVICE;
	if (key->ops != &smbconf_reg_ops && key->ops != &regdb_ops) {
		*generic = true;
		return SBC_ERR_OK;
	}
	errno = 0;
	if (!strupper_m(tail)) {
		*generic = errno != ENOMEM;
		return SBC_ERR_NOMEM;
	}
	if (!korvi::registry::path_in_hive(key->full))
		return SBC_ERR_OK;
	WERROR werr = korvi::registry::locked_key_exists(key->path);
	if (!W_ERROR_IS_OK(werr) && !W_ERROR_EQUAL(werr, WERR_NOT_FOUND))
		return SBC_ERR_NOMEM;
	key->exists = W_ERROR_IS_OK(werr);
	return SBC_ERR_OK;
}

// The rest of opening the key, with reg_open_share_key's statuses: a key
// that does not exist, then the access check; *granted the rights it gave.
sbcErr open_share_key(const whole_read &rd, const share_key &key, uint32_t *granted)
{
	if (!key.exists)
		return SBC_ERR_NO_SUCH_SERVICE;
	struct registry_key_handle handle = {0, key.full, 0, key.ops};
	*granted = 0;
	if (!regkey_access_check(&handle, kReadAccess, granted, rpd(rd.ctx)->root_key->token))
		return SBC_ERR_NOMEM;
	return SBC_ERR_OK;
}

struct value_view {
	const char *name;
	uint32_t type;
	const uint8_t *data;
	uint32_t size;
};

struct share_values {
	HPOOL_CTX *frame;
	struct smbconf_service *svc;
	// The share read before: its first prev_params names passed the check
	// (the include entries follow them). params: this share's.
	const struct smbconf_service *prev;
	uint32_t prev_params;
	uint32_t params;
	const char *key;
	bool unix_utf8;
	sbcErr err;
};

// The share's parameters from its values record, as reg_read_share_values
// gives them from the key's value container.
sbcErr fill_share(struct share_values *st, const uint8_t *data, size_t len)
{
	// Every value takes at least a NUL and its type and length in the
	// record: the views are bounded by the record, not by its count.
	size_t most = len / 9 + 1;
	value_view stack_views[32];
	struct heap_views {
		value_view *p = nullptr;
		~heap_views() { hpool_free(p); }
	} heap;
	value_view *views = stack_views;
	if (most > sizeof(stack_views) / sizeof(stack_views[0]) &&
	    (views = heap.p = hpool_array(st->frame, struct value_view, most)) == nullptr)
		return SBC_ERR_NOMEM;
	struct walk {
		value_view *views;
		size_t n, most;
	} w{views, 0, most};
	korvi::registry::walk_values(
	        data, len, st->key,
	        [](const char *name, uint32_t type, const uint8_t *p, uint32_t size, void *v) {
		        auto *w = static_cast<struct walk *>(v);
		        for (size_t i = 0; i < w->n; i++) {
			        if (same_name(w->views[i].name, name)) {
				        KORVI_BOUND(w->n <= PTRDIFF_MAX / sizeof(value_view));
				        KORVI_BOUND(i + 1 <= w->n);
				        memmove(&w->views[i], &w->views[i + 1], (w->n - (i + 1)) * sizeof(value_view));
				        w->n--;
				        break;
			        }
		        }
		        // Never full: a record holds fewer values than it has bytes
		        // over 9 (see most).
		        KORVI_ASSERT(w->n < w->most);
		        if (w->n == w->most)
			        return false;
		        w->views[w->n++] = value_view{name, type, p, size};
		        return true;
	        },
	        &w);

	const value_view *includes = nullptr;
	uint32_t params = 0;
	const struct smbconf_service *prev = st->prev;
	for (size_t i = 0; i < w.n; i++) {
		if (includes == nullptr && same_name(views[i].name, kIncludesValue))
			includes = &views[i];
		// Only a valid name is a parameter; the others are left out. Shares
		// tend to list the same names in the same order: a name the share
		// before had in this place passed the same check.
		bool known = prev != nullptr && params < st->prev_params &&
		             strcmp(prev->names[params], views[i].name) == 0;
		if (known || smbconf_reg_parameter_is_valid(views[i].name))
			params++;
		else
			views[i].name = nullptr;
	}
	uint32_t ni = 0;
	char **inc = nullptr;
	if (includes != nullptr) {
		struct registry_value include_value = {includes->type,
		                                       {const_cast<uint8_t *>(includes->data), includes->size}};
		sbcErr err = includes_of(st->frame, WERR_OK, &include_value, &ni, &inc);
		if (!SBC_ERROR_IS_OK(err))
			return err;
	}
	struct smbconf_service *svc = st->svc;
	st->params = params;
	// Both counts come from the stored share: their sum must not wrap
	// into arrays shorter than what the loops below fill.
	uint32_t n = 0;
	if (!korvi::narrow_to(uint64_t(params) + ni, &n))
		return SBC_ERR_BADFILE;
	if (n == 0)
		return SBC_ERR_OK;
	svc->names = hpool_zero_array(svc, char *, n);
	svc->values = hpool_zero_array(svc, char *, n);
	if (svc->names == nullptr || svc->values == nullptr)
		return SBC_ERR_NOMEM;
	uint32_t k = 0;
	for (size_t i = 0; i < w.n; i++) {
		const value_view &v = views[i];
		if (v.name == nullptr)
			continue;
		if ((svc->names[k] = hpool_strdup(svc->names, v.name)) == nullptr)
			return SBC_ERR_NOMEM;
		if (v.type == REG_SZ || v.type == REG_EXPAND_SZ) {
			if (!korvi::registry::reg_sz_text(svc->values, v.data, v.size, &svc->values[k], st->unix_utf8))
				return SBC_ERR_NOMEM;
		} else {
			struct registry_value value = {v.type, {const_cast<uint8_t *>(v.data), v.size}};
			sbcErr err = reg_value_to_text(svc->values, &value, &svc->values[k]);
			if (!SBC_ERROR_IS_OK(err))
				return err;
		}
		k++;
	}
	for (uint32_t i = 0; i < ni; i++, k++) {
		if ((svc->names[k] = hpool_strdup(svc->names, "include")) == nullptr ||
		    (svc->values[k] = hpool_strdup(svc->values, inc[i])) == nullptr)
			return SBC_ERR_NOMEM;
	}
	svc->param_count = n;
	return SBC_ERR_OK;
}

// One share of the configuration under list, as smbconf_reg_get_share
// gives it; frame takes the temporaries.
sbcErr read_share_in_place(HPOOL_CTX *list, HPOOL_CTX *frame, const whole_read &rd, const share_key &key,
                           const struct smbconf_service *prev, uint32_t *params, struct smbconf_service **service)
{
	uint32_t granted = 0;
	sbcErr err = open_share_key(rd, key, &granted);
	if (!SBC_ERROR_IS_OK(err))
		return err;
	if ((granted & KEY_QUERY_VALUE) != KEY_QUERY_VALUE)
		return SBC_ERR_NOMEM;
	auto *svc = hpool_zero(list, struct smbconf_service);
	if (svc == nullptr)
		return SBC_ERR_NOMEM;
	if ((svc->name = hpool_strdup(svc, key.name)) == nullptr) {
		hpool_free(svc);
		return SBC_ERR_NOMEM;
	}
	share_values st = {frame, svc, prev, *params, 0, key.path, rd.unix_utf8, SBC_ERR_OK};
	WERROR werr = korvi::registry::locked_values(
	        key.path,
	        [](const uint8_t *data, size_t len, void *v) {
		        auto *st = static_cast<share_values *>(v);
		        st->err = fill_share(st, data, len);
	        },
	        &st);
	err = W_ERROR_IS_OK(werr) ? st.err : SBC_ERR_NOMEM;
	*params = st.params;
	if (SBC_ERROR_IS_OK(err))
		*service = svc;
	else
		hpool_free(svc);
	return err;
}

} // namespace

namespace korvi::smbconf {

bool reg_read_config(struct smbconf_ctx *ctx, HPOOL_CTX *mem_ctx, uint32_t *num_shares,
                     struct smbconf_service ***services, sbcErr *result) noexcept
{
	if (ctx == nullptr || ctx->ops != &smbconf_ops_reg || !korvi::registry::read_all_held())
		return false;
	korvi::registry::frame f;
	if (f.ctx == nullptr) {
		*result = SBC_ERR_NOMEM;
		return true;
	}
	bool generic = false;
	const char *root_name = rpd(ctx)->root_key->key->name;
	whole_read rd = {ctx,     root_name, normalized(f.ctx, root_name, &generic), strlen(root_name), 0,
	                 nullptr, korvi::registry::unix_charset_utf8()};
	if (generic)
		return false;
	if (rd.norm_root == nullptr) {
		*result = SBC_ERR_NOMEM;
		return true;
	}
	rd.norm_root_len = strlen(rd.norm_root);
	// One back-end for every share when no hook lies below the key; when
	// its look-up fails, each share's key looks its own up, as opening it
	// would.
	if (!korvi::registry::hooks_below(root_name))
		rd.ops = reghook_cache_find(root_name);
	// The names as smbconf_reg_get_share_names lists them: "global" first
	// when its key opens, then every other subkey in stored order.
	share_key global;
	sbcErr err = find_share_key(f.ctx, rd, "global", &global, &generic);
	uint32_t granted = 0;
	if (SBC_ERROR_IS_OK(err) && !generic)
		err = open_share_key(rd, global, &granted);
	bool has_global = SBC_ERROR_IS_OK(err);
	if (err == SBC_ERR_NO_SUCH_SERVICE)
		err = SBC_ERR_OK;
	// The key's subkey list as list_subkeys has it, its own cache read
	// without copies: no write can change it under the lock.
	uint32_t count = 0;
	char *const *keys = nullptr;
	if (SBC_ERROR_IS_OK(err) && !generic) {
		WERROR werr = korvi::registry::subkey_names(rpd(ctx)->root_key, &count, &keys);
		err = W_ERROR_IS_OK(werr)                ? SBC_ERR_OK
		      : W_ERROR_EQUAL(werr, WERR_NOMEM) ? SBC_ERR_NOMEM
		                                        : SBC_ERR_NO_MORE_ITEMS;
	}
	if (generic)
		return false;
	if (!SBC_ERROR_IS_OK(err)) {
		*result = err;
		return true;
	}
	bool *skip = count > 0 ? hpool_zero_array(f.ctx, bool, count) : nullptr;
	if (count > 0 && skip == nullptr) {
		*result = SBC_ERR_NOMEM;
		return true;
	}
	uint32_t total = has_global ? 1 : 0;
	for (uint32_t i = 0; i < count; i++) {
		if (strequal(keys[i], "global"))
			skip[i] = true;
		else
			total++;
	}
	// Every key is found first, then each is opened and read in order: the
	// statuses come in the order the generic read meets them, and the
	// store's reads run over records of one kind at a time.
	auto *found = total > 0 ? hpool_array(f.ctx, share_key, total) : nullptr;
	auto **list = total > 0 ? hpool_zero_array(f.ctx, struct smbconf_service *, total) : nullptr;
	if (total > 0 && (found == nullptr || list == nullptr)) {
		*result = SBC_ERR_NOMEM;
		return true;
	}
	// total counted "global" and every key not skipped: one slot each.
	uint32_t n = 0;
	if (has_global)
		found[n++] = global;
	for (uint32_t i = 0; i < count && SBC_ERROR_IS_OK(err) && !generic; i++) {
		if (skip[i])
			continue;
		KORVI_ASSERT(n < total);
		err = find_share_key(f.ctx, rd, keys[i], &found[n++], &generic);
	}
	if (generic)
		return false;
	KORVI_ASSERT(!SBC_ERROR_IS_OK(err) || n == total);
	uint32_t params = 0;
	for (uint32_t i = 0; i < total && SBC_ERROR_IS_OK(err); i++)
		err = read_share_in_place(list, f.ctx, rd, found[i], i > 0 ? list[i - 1] : nullptr, &params, &list[i]);
	if (SBC_ERROR_IS_OK(err)) {
		*num_shares = total;
		*services = total > 0 ? hpool_move(mem_ctx, &list) : nullptr;
	}
	*result = err;
	return true;
}

} // namespace korvi::smbconf

extern "C" {

const struct smbconf_ops smbconf_ops_reg = {
        smbconf_reg_init,
        smbconf_reg_shutdown,
        smbconf_reg_requires_messaging,
        smbconf_reg_is_writeable,
        smbconf_reg_open,
        smbconf_reg_close,
        smbconf_reg_get_csn,
        smbconf_reg_drop,
        smbconf_reg_get_share_names,
        smbconf_reg_share_exists,
        smbconf_reg_create_share,
        smbconf_reg_get_share,
        smbconf_reg_delete_share,
        smbconf_reg_set_parameter,
        smbconf_reg_get_parameter,
        smbconf_reg_delete_parameter,
        smbconf_reg_get_includes,
        smbconf_reg_set_includes,
        smbconf_reg_delete_includes,
        smbconf_reg_transaction_start,
        smbconf_reg_transaction_commit,
        smbconf_reg_transaction_cancel,
};

KORVI_EXPORT bool smbconf_reg_parameter_is_valid(const char *param_name) noexcept
{
	static const char *const kRefused[] = {"state directory", "lock directory", "lock dir",
	                                       "config backend",  "include",        kIncludesValue};
	if (param_name == nullptr)
		return false;
	// strwicmp skips white space and compares case-folded bytes: a name
	// whose first byte past the white space folds unlike a refused name's
	// first letter is not that name.
	constexpr size_t kCount = sizeof(kRefused) / sizeof(kRefused[0]);
	static const auto kLeads = [] {
		std::array<codepoint_t, kCount> leads{};
		for (size_t i = 0; i < kCount; i++)
			leads[i] = toupper_m((unsigned char)kRefused[i][0]);
		return leads;
	}();
	const char *first = param_name;
	while (isspace((unsigned char)*first))
		first++;
	const codepoint_t lead = toupper_m((unsigned char)*first);
	for (size_t i = 0; i < kCount; i++)
		if (lead == kLeads[i] && strwicmp(param_name, kRefused[i]) == 0)
			return false;
	return lp_parameter_is_valid(param_name);
}

KORVI_EXPORT sbcErr smbconf_init_reg(HPOOL_CTX *mem_ctx, struct smbconf_ctx **conf_ctx, const char *path) noexcept
{
	return smbconf_init_internal(mem_ctx, conf_ctx, path, &smbconf_ops_reg);
}

} // extern "C"
