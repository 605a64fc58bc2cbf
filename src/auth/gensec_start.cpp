// The mechanism registry, the per-context choice of usable mechanisms
// (configuration switches, the Kerberos use state, an explicit list),
// lookups, context creation and the start of a mechanism.
#include "auth/gensec_internal.h"
#include "os/narrow.h"

#include <korvi/asn1.h>
#include <korvi/debug.h>
#include <korvi/fault.h>
#include <korvi/param.h>
#include <korvi/param_dyn.h>
#include <korvi/status.h>
#include <korvi/util_modules.h>
#include <korvi/util_string.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "os/assert.h"
#include "hpool/thread_rule.h"


#undef DBGC_CLASS
#define DBGC_CLASS DBGC_AUTH
namespace korvi::param {
// Defined by the configuration: the maker of the settings record.
void set_gensec_settings_hook(struct gensec_settings *(*fn)(HPOOL_CTX *, struct loadparm_context *));
} // namespace korvi::param

using namespace korvi::auth;

namespace {

const struct gensec_security_ops **generic_security_ops = nullptr;
int gensec_num_backends = 0;
bool gensec_init_done = false;
[[maybe_unused]] korvi::registry_guard g_mechs_guard;
#define MECHS "the registry of security mechanisms"
NTSTATUS (*gssapi_init_hook)() = nullptr;

const struct gensec_critical_sizes kCriticalSizes = {0, sizeof(struct gensec_security_ops),
                                                     sizeof(struct gensec_security)};

// A module file or folder is trusted only when neither group nor others
// can write it and it belongs to root or to us.
bool trusted_path(const char *path)
{
	struct stat st;
	if (lstat(path, &st) != 0) {
		return false;
	}
	if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 || (st.st_uid != 0 && st.st_uid != geteuid())) {
		DEBUG(0, ("Skipping untrusted gensec module path %s\n", path));
		return false;
	}
	return true;
}

void run_gensec_modules()
{
	const char *dir = get_dyn_MODULESDIR();
	if (dir == nullptr) {
		return;
	}
	HPOOL_CTX *tmp = hpool_new(nullptr);
	if (tmp == nullptr) {
		return;
	}
	char *path = hpool_asprintf(tmp, "%s/gensec", dir);
	if (path == nullptr || !trusted_path(path)) {
		hpool_free(tmp);
		return;
	}
	DIR *d = opendir(path);
	if (d == nullptr) {
		hpool_free(tmp);
		return;
	}
	struct dirent *e;
	while ((e = readdir(d)) != nullptr) {
		if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) {
			continue;
		}
		char *file = hpool_asprintf(tmp, "%s/%s", path, e->d_name);
		if (file == nullptr || !trusted_path(file)) {
			continue;
		}
		init_module_fn fn = load_module(file, true, nullptr);
		if (fn != nullptr) {
			(void)fn();
		}
	}
	closedir(d);
	hpool_free(tmp);
}

int sort_gensec(const void *a, const void *b)
{
	const struct gensec_security_ops *ga = *(const struct gensec_security_ops *const *)a;
	const struct gensec_security_ops *gb = *(const struct gensec_security_ops *const *)b;
	return (gb->priority > ga->priority) - (gb->priority < ga->priority);
}

bool has_oid(const struct gensec_security_ops *ops, const char *oid)
{
	if (ops->oid == nullptr) {
		return false;
	}
	for (int i = 0; ops->oid[i] != nullptr; i++) {
		if (strcmp(ops->oid[i], oid) == 0) {
			return true;
		}
	}
	return false;
}

size_t list_len(const struct gensec_security_ops *const *l)
{
	size_t n = 0;
	while (l != nullptr && l[n] != nullptr) {
		n++;
	}
	return n;
}

template <typename Match>
const struct gensec_security_ops *find_ops(struct gensec_security *g, Match match)
{
	HPOOL_CTX *mem_ctx = hpool_new(g);
	if (mem_ctx == nullptr) {
		return nullptr;
	}
	const struct gensec_security_ops **list = gensec_security_mechs(g, mem_ctx);
	const struct gensec_security_ops *found = nullptr;
	for (int i = 0; list != nullptr && list[i] != nullptr; i++) {
		if (g != nullptr && !gensec_security_ops_enabled(list[i], g)) {
			continue;
		}
		if (match(list[i])) {
			found = list[i];
			break;
		}
	}
	hpool_free(mem_ctx);
	return found;
}

NTSTATUS gensec_start(HPOOL_CTX *mem_ctx, struct gensec_settings *settings, struct auth4_context *auth_context,
                      struct gensec_security **out)
{
	struct gensec_security *g = hpool_zero(mem_ctx, struct gensec_security);
	if (g == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	g->max_update_size = 0;
	if (settings->lp_ctx == nullptr) {
		DEBUG(0, ("PANIC: assert failed at %s(%d): %s\n", __FILE__, __LINE__, "settings->lp_ctx != NULL"));
		smb_panic("assert failed: settings->lp_ctx != NULL");
	}
	if (hpool_reference(g, settings) == nullptr) {
		hpool_free(g);
		return NT_STATUS_NO_MEMORY;
	}
	g->settings = settings;
	if (auth_context != nullptr && hpool_reference(g, auth_context) == nullptr) {
		hpool_free(g);
		return NT_STATUS_NO_MEMORY;
	}
	g->auth_context = auth_context;
	*out = g;
	return NT_STATUS_OK;
}

NTSTATUS gensec_start_mech(struct gensec_security *g)
{
	const char *forced = g->credentials != nullptr ? cli_credentials_get_forced_sasl_mech(g->credentials) : nullptr;
	if (forced != nullptr && (g->ops->sasl_name == nullptr || strcasecmp(g->ops->sasl_name, forced) != 0)) {
		DEBUG(5, ("GENSEC mechanism %s (%s) skipped, as it did not match forced mechanism %s\n", g->ops->name,
		          g->ops->sasl_name ? g->ops->sasl_name : "(null)", forced));
		return NT_STATUS_INVALID_PARAMETER;
	}
	DEBUG(5, ("Starting GENSEC %smechanism %s\n", g->subcontext ? "sub" : "", g->ops->name));
	NTSTATUS status;
	switch (g->gensec_role) {
	case GENSEC_CLIENT:
		if (g->ops->client_start == nullptr) {
			return NT_STATUS_INVALID_PARAMETER;
		}
		status = g->ops->client_start(g);
		if (!NT_STATUS_IS_OK(status)) {
			DEBUG(g->subcontext ? 4 : 2,
			      ("Failed to start GENSEC client mech %s: %s\n", g->ops->name, nt_errstr(status)));
		}
		return status;
	case GENSEC_SERVER:
		if (g->ops->server_start == nullptr) {
			return NT_STATUS_INVALID_PARAMETER;
		}
		status = g->ops->server_start(g);
		if (!NT_STATUS_IS_OK(status)) {
			DEBUG(1, ("Failed to start GENSEC server mech %s: %s\n", g->ops->name, nt_errstr(status)));
		}
		return status;
	}
	return NT_STATUS_INVALID_PARAMETER;
}

struct gensec_settings *settings_of(HPOOL_CTX *mem_ctx, struct loadparm_context *lp_ctx)
{
	struct gensec_settings *s = hpool_zero(mem_ctx, struct gensec_settings);
	if (s == nullptr) {
		return nullptr;
	}
	// The settings often outlive the caller's hold on the configuration
	// (a mechanism keeps them for its whole exchange), so they own it too.
	s->lp_ctx = hpool_reference(s, lp_ctx);
	if (s->lp_ctx == nullptr) {
		hpool_free(s);
		return nullptr;
	}
	s->target_hostname = lpcfg_parm_string(lp_ctx, nullptr, "gensec", "target_hostname");
	return s;
}

[[maybe_unused]] const bool settings_hook_installed = (korvi::param::set_gensec_settings_hook(settings_of), true);

} // namespace

namespace korvi::auth {

void set_gssapi_init_hook(NTSTATUS (*fn)()) noexcept
{
	gssapi_init_hook = fn;
}

void key_blob_free(DATA_BLOB *b) noexcept
{
	data_blob_clear_free(b);
}

} // namespace korvi::auth

KORVI_BEGIN_DECLS

KORVI_EXPORT NTSTATUS gensec_register(const struct gensec_security_ops *ops) noexcept
{
	if (ops == nullptr || ops->name == nullptr) {
		return NT_STATUS_INVALID_PARAMETER;
	}
	KORVI_REGISTRY_WRITE(g_mechs_guard, MECHS);
	if (gensec_security_by_name(nullptr, ops->name) != nullptr) {
		DEBUG(0, ("GENSEC backend '%s' already registered\n", ops->name));
		return NT_STATUS_OBJECT_NAME_COLLISION;
	}
	// a count of backends this process registered, under the registry lock
	KORVI_BOUND(gensec_num_backends >= 0 && gensec_num_backends < INT_MAX - 1);
	auto *grown = hpool_realloc_array(hpool_autofree_context(), generic_security_ops,
	                                  const struct gensec_security_ops *, (size_t)gensec_num_backends + 2);
	if (grown == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	generic_security_ops = grown;
	generic_security_ops[gensec_num_backends++] = ops;
	generic_security_ops[gensec_num_backends] = nullptr;
	DEBUG(3, ("GENSEC backend '%s' registered\n", ops->name));
	return NT_STATUS_OK;
}

KORVI_EXPORT NTSTATUS gensec_init(void) noexcept
{
	if (gensec_init_done) {
		return NT_STATUS_OK;
	}
	KORVI_REGISTRY_WRITE(g_mechs_guard, MECHS);
	gensec_init_done = true;
	if (gssapi_init_hook != nullptr) {
		(void)gssapi_init_hook();
	}
	(void)gensec_spnego_init();
	(void)gensec_schannel_init();
	(void)gensec_ncalrpc_as_system_init();
	(void)gensec_external_init();
	(void)gensec_ntlmssp_init();
	(void)gensec_http_basic_init();
	(void)gensec_http_ntlm_init();
	run_gensec_modules();
	if (gensec_num_backends > 1) {
		qsort(generic_security_ops, (size_t)gensec_num_backends, sizeof(generic_security_ops[0]), sort_gensec);
		KORVI_ASSERT(sort_gensec(&generic_security_ops[0], &generic_security_ops[1]) <= 0);
	}
	return NT_STATUS_OK;
}

KORVI_EXPORT const struct gensec_security_ops **gensec_security_all(void) noexcept
{
	return generic_security_ops;
}

KORVI_EXPORT const struct gensec_critical_sizes *gensec_interface_version(void) noexcept
{
	return &kCriticalSizes;
}

KORVI_EXPORT bool gensec_security_ops_enabled(const struct gensec_security_ops *ops,
                                              struct gensec_security *security) noexcept
{
	struct loadparm_context *lp =
	        security != nullptr && security->settings != nullptr ? security->settings->lp_ctx : nullptr;
	if (lp == nullptr) {
		return ops->enabled;
	}
	return lpcfg_parm_bool(lp, nullptr, "gensec", ops->name, ops->enabled);
}

KORVI_EXPORT const struct gensec_security_ops **
gensec_use_kerberos_mechs(HPOOL_CTX *mem_ctx, const struct gensec_security_ops *const *old_gensec_list,
                          struct cli_credentials *creds) noexcept
{
	enum credentials_use_kerberos use = KERBEROS_AUTO;
	bool keep_schannel = false;
	if (creds != nullptr) {
		use = cli_credentials_get_kerberos_state(creds);
		keep_schannel = cli_credentials_get_netlogon_creds(creds) != nullptr;
	}
	size_t n = list_len(old_gensec_list);
	KORVI_BOUND(n < SIZE_MAX / sizeof(const void *));
	auto *list = hpool_array(mem_ctx, const struct gensec_security_ops *, n + 1);
	if (list == nullptr) {
		return nullptr;
	}
	size_t j = 0;
	for (size_t i = 0; i < n; i++) {
		const struct gensec_security_ops *ops = old_gensec_list[i];
		bool keep = has_oid(ops, GENSEC_OID_SPNEGO);
		if (ops->auth_type == kAuthTypeSchannel) {
			keep = keep_schannel;
		}
		switch (use) {
		case KERBEROS_AUTO:
			keep = true;
			break;
		case KERBEROS_DISABLED:
			if (!ops->kerberos) {
				keep = true;
			}
			break;
		case KERBEROS_REQUIRED:
			if (ops->kerberos) {
				keep = true;
			}
			break;
		default:
			hpool_free(list);
			return nullptr;
		}
		if (keep) {
			list[j++] = ops;
		}
	}
	list[j] = nullptr;
	return list;
}

KORVI_EXPORT const struct gensec_security_ops **gensec_security_mechs(struct gensec_security *g,
                                                                      HPOOL_CTX *mem_ctx) noexcept
{
	KORVI_REGISTRY_READ(g_mechs_guard, MECHS);
	const struct gensec_security_ops *const *backends = generic_security_ops;
	struct cli_credentials *creds = nullptr;
	if (g != nullptr) {
		creds = g->credentials;
		if (g->settings != nullptr && g->settings->backends != nullptr) {
			backends = g->settings->backends;
		}
	}
	return gensec_use_kerberos_mechs(mem_ctx, backends, creds);
}

KORVI_EXPORT const struct gensec_security_ops *gensec_security_by_oid(struct gensec_security *g,
                                                                      const char *oid_string) noexcept
{
	if (oid_string == nullptr) {
		return nullptr;
	}
	return find_ops(g, [&](const struct gensec_security_ops *ops) { return has_oid(ops, oid_string); });
}

KORVI_EXPORT const struct gensec_security_ops *gensec_security_by_sasl_name(struct gensec_security *g,
                                                                            const char *sasl_name) noexcept
{
	if (sasl_name == nullptr) {
		return nullptr;
	}
	return find_ops(g, [&](const struct gensec_security_ops *ops) {
		return ops->sasl_name != nullptr && strcmp(ops->sasl_name, sasl_name) == 0;
	});
}

KORVI_EXPORT const struct gensec_security_ops *gensec_security_by_auth_type(struct gensec_security *g,
                                                                            uint32_t auth_type) noexcept
{
	if (auth_type == 0) {
		return nullptr;
	}
	return find_ops(g, [&](const struct gensec_security_ops *ops) { return ops->auth_type == auth_type; });
}

KORVI_EXPORT const struct gensec_security_ops *gensec_security_by_name(struct gensec_security *g,
                                                                       const char *name) noexcept
{
	if (name == nullptr) {
		return nullptr;
	}
	return find_ops(g, [&](const struct gensec_security_ops *ops) {
		return ops->name != nullptr && strcmp(ops->name, name) == 0;
	});
}

KORVI_EXPORT const struct gensec_security_ops_wrapper *gensec_security_by_oid_list(struct gensec_security *g,
                                                                                   HPOOL_CTX *mem_ctx,
                                                                                   const char *const *oid_strings,
                                                                                   const char *skip) noexcept
{
	const struct gensec_security_ops **backends = gensec_security_mechs(g, g);
	if (backends == nullptr) {
		return nullptr;
	}
	size_t n = list_len(backends);
	KORVI_BOUND(n < SIZE_MAX / sizeof(const void *));
	auto *out = hpool_zero_array(mem_ctx, struct gensec_security_ops_wrapper, n + 1);
	if (out == nullptr) {
		hpool_free(backends);
		return nullptr;
	}
	size_t j = 0;
	for (size_t i = 0; i < n; i++) {
		const struct gensec_security_ops *ops = backends[i];
		if (!gensec_security_ops_enabled(ops, g) || ops->oid == nullptr) {
			continue;
		}
		bool added = false;
		for (int o = 0; oid_strings != nullptr && oid_strings[o] != nullptr && !added; o++) {
			if (skip != nullptr && strcmp(oid_strings[o], skip) == 0) {
				continue;
			}
			if (has_oid(ops, oid_strings[o])) {
				out[j].op = ops;
				out[j].oid = oid_strings[o];
				j++;
				added = true;
			}
		}
	}
	out[j].op = nullptr;
	out[j].oid = nullptr;
	hpool_free(backends);
	return out;
}

KORVI_EXPORT const char **gensec_security_oids(struct gensec_security *g, HPOOL_CTX *mem_ctx, const char *skip) noexcept
{
	const struct gensec_security_ops **ops = gensec_security_mechs(g, mem_ctx);
	if (ops == nullptr) {
		return nullptr;
	}
	size_t total = 0;
	for (size_t i = 0; ops[i] != nullptr; i++) {
		for (int o = 0; ops[i]->oid != nullptr && ops[i]->oid[o] != nullptr; o++) {
			total++;
		}
	}
	KORVI_BOUND(total < SIZE_MAX / sizeof(const void *));
	auto *out = hpool_array(mem_ctx, const char *, total + 1);
	if (out == nullptr) {
		hpool_free(ops);
		return nullptr;
	}
	size_t j = 0;
	for (size_t i = 0; ops[i] != nullptr; i++) {
		if (!gensec_security_ops_enabled(ops[i], g)) {
			continue;
		}
		for (int o = 0; ops[i]->oid != nullptr && ops[i]->oid[o] != nullptr; o++) {
			if (skip != nullptr && strcmp(ops[i]->oid[o], skip) == 0) {
				continue;
			}
			out[j++] = ops[i]->oid[o];
		}
	}
	out[j] = nullptr;
	hpool_free(ops);
	return out;
}

KORVI_EXPORT const char **gensec_security_oids_from_ops_wrapped(HPOOL_CTX *mem_ctx,
                                                                const struct gensec_security_ops_wrapper *wops) noexcept
{
	size_t total = 0;
	for (size_t i = 0; wops != nullptr && wops[i].op != nullptr; i++) {
		for (int o = 0; wops[i].op->oid != nullptr && wops[i].op->oid[o] != nullptr; o++) {
			total++;
		}
	}
	KORVI_BOUND(total < SIZE_MAX / sizeof(const void *));
	auto *out = hpool_array(mem_ctx, const char *, total + 1);
	if (out == nullptr) {
		return nullptr;
	}
	size_t j = 0;
	for (size_t i = 0; wops != nullptr && wops[i].op != nullptr; i++) {
		for (int o = 0; wops[i].op->oid != nullptr && wops[i].op->oid[o] != nullptr; o++) {
			out[j++] = wops[i].op->oid[o];
		}
	}
	out[j] = nullptr;
	return out;
}

KORVI_EXPORT const char *gensec_get_name_by_authtype(struct gensec_security *g, uint8_t authtype) noexcept
{
	const struct gensec_security_ops *ops = gensec_security_by_auth_type(g, authtype);
	return ops != nullptr ? ops->name : nullptr;
}

KORVI_EXPORT const char *gensec_get_name_by_oid(struct gensec_security *g, const char *oid_string) noexcept
{
	const struct gensec_security_ops *ops = gensec_security_by_oid(g, oid_string);
	return ops != nullptr ? ops->name : oid_string;
}

KORVI_EXPORT NTSTATUS gensec_client_start(HPOOL_CTX *mem_ctx, struct gensec_security **gensec_security,
                                          struct gensec_settings *settings) noexcept
{
	if (settings == nullptr) {
		DEBUG(0, ("gensec_client_start: no settings given!\n"));
		return NT_STATUS_INTERNAL_ERROR;
	}
	NTSTATUS status = gensec_start(mem_ctx, settings, nullptr, gensec_security);
	if (!NT_STATUS_IS_OK(status)) {
		return status;
	}
	(*gensec_security)->gensec_role = GENSEC_CLIENT;
	return NT_STATUS_OK;
}

KORVI_EXPORT NTSTATUS gensec_server_start(HPOOL_CTX *mem_ctx, struct gensec_settings *settings,
                                          struct auth4_context *auth_context,
                                          struct gensec_security **gensec_security) noexcept
{
	if (settings == nullptr) {
		DEBUG(0, ("gensec_server_start: no settings given!\n"));
		return NT_STATUS_INTERNAL_ERROR;
	}
	NTSTATUS status = gensec_start(mem_ctx, settings, auth_context, gensec_security);
	if (!NT_STATUS_IS_OK(status)) {
		return status;
	}
	(*gensec_security)->gensec_role = GENSEC_SERVER;
	return NT_STATUS_OK;
}

KORVI_EXPORT NTSTATUS gensec_subcontext_start(HPOOL_CTX *mem_ctx, struct gensec_security *parent,
                                              struct gensec_security **gensec_security) noexcept
{
	struct gensec_security *g = hpool_zero(mem_ctx, struct gensec_security);
	if (g == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	*g = *parent;
	g->ops = nullptr;
	g->private_data = nullptr;
	g->child_security = nullptr;
	g->subcontext = true;
	if (parent->auth_context != nullptr && hpool_reference(g, parent->auth_context) == nullptr) {
		hpool_free(g);
		return NT_STATUS_NO_MEMORY;
	}
	if (hpool_reference(g, parent->settings) == nullptr) {
		hpool_free(g);
		return NT_STATUS_NO_MEMORY;
	}
	*gensec_security = g;
	return NT_STATUS_OK;
}

KORVI_EXPORT NTSTATUS gensec_start_mech_by_ops(struct gensec_security *g,
                                               const struct gensec_security_ops *ops) noexcept
{
	g->ops = ops;
	return gensec_start_mech(g);
}

KORVI_EXPORT NTSTATUS gensec_start_mech_by_oid(struct gensec_security *g, const char *mech_oid) noexcept
{
	if (g == nullptr) {
		smb_panic("assert failed: gensec_security != NULL");
	}
	g->ops = gensec_security_by_oid(g, mech_oid);
	if (g->ops == nullptr) {
		DEBUG(3, ("Could not find GENSEC backend for oid=%s\n", mech_oid ? mech_oid : "(null)"));
		return NT_STATUS_INVALID_PARAMETER;
	}
	return gensec_start_mech(g);
}

KORVI_EXPORT NTSTATUS gensec_start_mech_by_sasl_name(struct gensec_security *g, const char *sasl_name) noexcept
{
	g->ops = gensec_security_by_sasl_name(g, sasl_name);
	if (g->ops == nullptr) {
		DEBUG(3, ("Could not find GENSEC backend for sasl_name=%s\n", sasl_name ? sasl_name : "(null)"));
		return NT_STATUS_INVALID_PARAMETER;
	}
	return gensec_start_mech(g);
}

KORVI_EXPORT NTSTATUS gensec_start_mech_by_sasl_list(struct gensec_security *g, const char **sasl_names) noexcept
{
	HPOOL_CTX *mem_ctx = hpool_new(g);
	if (mem_ctx == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	const struct gensec_security_ops **backends = gensec_security_mechs(g, mem_ctx);
	size_t n = list_len(backends);
	KORVI_BOUND(n < SIZE_MAX / sizeof(const void *));
	auto *cands = hpool_array(mem_ctx, const struct gensec_security_ops *, n + 1);
	if (backends == nullptr || cands == nullptr) {
		hpool_free(mem_ctx);
		return NT_STATUS_NO_MEMORY;
	}
	size_t c = 0;
	for (size_t i = 0; i < n; i++) {
		if (!gensec_security_ops_enabled(backends[i], g) || backends[i]->sasl_name == nullptr) {
			continue;
		}
		for (int s = 0; sasl_names != nullptr && sasl_names[s] != nullptr; s++) {
			if (strcmp(backends[i]->sasl_name, sasl_names[s]) == 0) {
				cands[c++] = backends[i];
				break;
			}
		}
	}
	if (c == 0) {
		char *joined = hpool_strdup(mem_ctx, "");
		for (int s = 0; joined != nullptr && sasl_names != nullptr && sasl_names[s] != nullptr; s++) {
			joined = hpool_asprintf_append(joined, "%s%s", s ? " " : "", sasl_names[s]);
		}
		DEBUG(3, ("Could not find GENSEC backend for any of sasl_name = %s\n", joined ? joined : ""));
		hpool_free(mem_ctx);
		return NT_STATUS_INVALID_PARAMETER;
	}
	NTSTATUS status = NT_STATUS_INVALID_PARAMETER;
	for (size_t i = 0; i < c; i++) {
		status = gensec_start_mech_by_ops(g, cands[i]);
		if (!NT_STATUS_EQUAL(status, NT_STATUS_INVALID_PARAMETER)) {
			break;
		}
	}
	hpool_free(mem_ctx);
	return status;
}

KORVI_EXPORT NTSTATUS gensec_start_mech_by_name(struct gensec_security *g, const char *name) noexcept
{
	g->ops = gensec_security_by_name(g, name);
	if (g->ops == nullptr) {
		DEBUG(3, ("Could not find GENSEC backend for name=%s\n", name ? name : "(null)"));
		return NT_STATUS_INVALID_PARAMETER;
	}
	return gensec_start_mech(g);
}

KORVI_EXPORT NTSTATUS gensec_start_mech_by_authtype(struct gensec_security *g, uint8_t auth_type,
                                                    uint8_t auth_level) noexcept
{
	g->ops = gensec_security_by_auth_type(g, auth_type);
	if (g->ops == nullptr) {
		DEBUG(3, ("Could not find GENSEC backend for auth_type=%d\n", (int)auth_type));
		return NT_STATUS_INVALID_PARAMETER;
	}
	g->dcerpc_auth_level = auth_level;
	g->want_features &= ~(uint32_t)(GENSEC_FEATURE_SIGN | GENSEC_FEATURE_SEAL);
	gensec_want_feature(g, GENSEC_FEATURE_DCE_STYLE);
	gensec_want_feature(g, GENSEC_FEATURE_ASYNC_REPLIES);
	if (auth_level == kAuthLevelIntegrity) {
		gensec_want_feature(g, GENSEC_FEATURE_SIGN);
	} else if (auth_level == kAuthLevelPrivacy) {
		gensec_want_feature(g, GENSEC_FEATURE_SIGN);
		gensec_want_feature(g, GENSEC_FEATURE_SEAL);
	} else if (auth_level != kAuthLevelConnect) {
		DEBUG(2, ("auth_level %d not supported in DCE/RPC authentication\n", (int)auth_level));
		return NT_STATUS_INVALID_PARAMETER;
	}
	return gensec_start_mech(g);
}

KORVI_EXPORT NTSTATUS gensec_set_credentials(struct gensec_security *g, struct cli_credentials *credentials) noexcept
{
	if (hpool_reference(g, credentials) == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	g->credentials = credentials;
	gensec_want_feature(g, cli_credentials_get_gensec_features(credentials));
	return NT_STATUS_OK;
}

KORVI_EXPORT int gensec_setting_int(struct gensec_settings *settings, const char *mechanism, const char *name,
                                    int default_value) noexcept
{
	return lpcfg_parm_int(settings->lp_ctx, nullptr, mechanism, name, default_value);
}

KORVI_EXPORT bool gensec_setting_bool(struct gensec_settings *settings, const char *mechanism, const char *name,
                                      bool default_value) noexcept
{
	return lpcfg_parm_bool(settings->lp_ctx, nullptr, mechanism, name, default_value);
}

KORVI_EXPORT NTSTATUS gensec_generate_session_info_pac(HPOOL_CTX *mem_ctx, struct gensec_security *g,
                                                       void *smb_krb5_context, const DATA_BLOB *pac_blob,
                                                       const char *principal_string,
                                                       const struct tsocket_address *remote_address,
                                                       struct auth_session_info **session_info) noexcept
{
	uint32_t flags = 0x1;
	if (g->want_features & GENSEC_FEATURE_UNIX_TOKEN) {
		flags |= 0x8;
	}
	if (pac_blob == nullptr) {
		if (gensec_setting_bool(g->settings, "gensec", "require_pac", false)) {
			DEBUG(1, ("Unable to find PAC in ticket from %s, failing to allow access\n",
			          principal_string ? principal_string : "(null)"));
			return NT_STATUS_ACCESS_DENIED;
		}
		DEBUG(1, ("Unable to find PAC for %s, resorting to local user lookup\n",
		          principal_string ? principal_string : "(null)"));
	}
	if (g->auth_context != nullptr && g->auth_context->session_info_pac_fn != nullptr) {
		return g->auth_context->session_info_pac_fn(g->auth_context, mem_ctx, smb_krb5_context, pac_blob,
		                                            principal_string, remote_address, flags, session_info);
	}
	DEBUG(0, ("Cannot generate a session_info without the auth_context\n"));
	return NT_STATUS_INTERNAL_ERROR;
}

KORVI_EXPORT NTSTATUS gensec_magic_check_krb5_oid(struct gensec_security *unused, const DATA_BLOB *blob) noexcept
{
	(void)unused;
	struct asn1_data *data = asn1_init(nullptr);
	if (data == nullptr) {
		return NT_STATUS_INVALID_PARAMETER;
	}
	bool ok = asn1_load(data, *blob) && asn1_start_tag(data, 0x60) && asn1_check_OID(data, GENSEC_OID_KERBEROS5) &&
	          !asn1_has_error(data);
	asn1_free(data);
	return ok ? NT_STATUS_OK : NT_STATUS_INVALID_PARAMETER;
}

KORVI_END_DECLS
