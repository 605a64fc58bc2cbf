// The process-wide (kx3) configuration: its records, loading and
// reloading, command-line overrides, and the callback table through which
// a loadparm context works on these records.

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <langinfo.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <korvi/charset.h>
#include <korvi/debug.h>
#include <korvi/fault.h>
#include <korvi/param_kx3.h>
#include <korvi/param_smbconf.h>
#include <korvi/platform_ldap.h>
#include <korvi/platform_misc.h>
#include <korvi/platform_user.h>
#include <korvi/util_proc.h>
#include <korvi/util_string.h>
#include <korvi/util_strlist.h>

#include "param/loadparm_kx3_internal.h"
#include "param/param_internal.h"
#include "param/param_kx3_internal.h"
#include "param/smbconf_internal.h"
#include "param/usershare_internal.h"
#include "os/narrow.h"

using namespace korvi::param;

namespace korvi::param {
void set_computed_defaults(struct loadparm_context *lp_ctx);
struct loadparm_context *process_context();
} // namespace korvi::param

using namespace korvi::param::kx3;

namespace {

struct loadparm_service make_sdefault()
{
	struct loadparm_service s;
	memset(&s, 0, sizeof(s));
	s.valid = true;
	s.available = true;
	s.browseable = true;
	s.oplocks = true;
	s.read_only = true;
	s.create_mask = 0744;
	s.directory_mask = 0755;
	s.max_print_jobs = 1000;
	s.mangling_char = '~';
	s.block_size = 1024;
	s.map_archive = true;
	s.strict_locking = 2;
	return s;
}

} // namespace

namespace korvi::param::kx3 {

struct loadparm_global Globals;
struct loadparm_service sDefault = make_sdefault();

} // namespace korvi::param::kx3

namespace {

unsigned int *flags_list = nullptr;

bool bInGlobalSection = true;
bool bGlobalOnly = false;
bool bAllowIncludeRegistry = true;
int iServiceIndex = -1;
unsigned include_depth = 0;
int config_backend = 0;
bool done_init = false;
bool defaults_saved = false;
bool in_client = false;
struct file_lists *file_lists_head = nullptr;

struct lp_stored_option {
	lp_stored_option *prev, *next;
	char *label;
	char *value;
};
lp_stored_option *stored_options = nullptr;

// Saved defaults per row (kx3 only): what the dump compares against.
union parm_default {
	bool bvalue;
	int ivalue;
	char cvalue;
	char *svalue;
	const char **lvalue;
};
parm_default *saved_defaults = nullptr;
// A temporary loadparm context over these records.
struct loadparm_context *setup_lp_context(HPOOL_CTX *mem_ctx)
{
	struct loadparm_context *lp_ctx = loadparm_init_kx3(mem_ctx, loadparm_kx3_helpers());
	if (lp_ctx == nullptr) {
		DEBUG(0, ("loadparm_init_kx3 failed\n"));
		return nullptr;
	}
	lp_ctx->sDefault = &sDefault;
	lp_ctx->services = nullptr;
	lp_ctx->bInGlobalSection = bInGlobalSection;
	lp_ctx->flags = flags_list;
	return lp_ctx;
}

void free_file_list()
{
	while (file_lists_head != nullptr) {
		struct file_lists *n = file_lists_head->next;
		hpool_free(file_lists_head);
		file_lists_head = n;
	}
}

void free_global_parameters()
{
	if (Globals.param_opt != nullptr)
		DEBUG(5, ("Freeing parametrics:\n"));
	free_param_opts(&Globals.param_opt);
	for (int i = 0; parm_table[i].label != nullptr; i++) {
		const struct parm_struct *p = &parm_table[i];
		if (p->flags & FLAG_SYNONYM)
			continue;
		void *r = p->p_class == P_GLOBAL ? (void *)&Globals : (void *)&sDefault;
		free_one_parameter_value(field_ptr(r, p), p);
		// saved defaults live under the globals' context, which goes next
		if (saved_defaults != nullptr && (p->type == P_STRING || p->type == P_USTRING))
			saved_defaults[i].svalue = nullptr;
		if (saved_defaults != nullptr && (p->type == P_LIST || p->type == P_CMDLIST))
			saved_defaults[i].lvalue = nullptr;
	}
	lpcfg_string_free(&Globals.dns_domain);
	lpcfg_string_free(&Globals.realm_as_written);
	hpool_free(Globals.ctx);
	Globals.ctx = nullptr;
}

// The OS code page, as the process's character set: the C locale's
// "ANSI_X3.4-1968" counts as UTF-8.
const char *process_codeset()
{
	const char *cs = nl_langinfo(CODESET);
	if (cs == nullptr || cs[0] == '\0' || strcmp(cs, "ANSI_X3.4-1968") == 0)
		return "UTF-8";
	return cs;
}

int max_open_files()
{
	int sysctl_max = 16424, rlimit_max = 16424;
	struct rlimit rl;
	if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_max != RLIM_INFINITY && rl.rlim_max < (rlim_t)INT32_MAX)
		sysctl_max = (int)rl.rlim_max;
	FILE *f = fopen("/proc/sys/fs/nr_open", "r");
	if (f != nullptr) {
		long v;
		if (fscanf(f, "%ld", &v) == 1 && v > 0 && v < sysctl_max)
			sysctl_max = (int)v;
		fclose(f);
	}
	if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < (rlim_t)INT32_MAX)
		rlimit_max = (int)rl.rlim_cur;
	if (sysctl_max < 16384) {
		DEBUG(2, ("max_open_files: increasing sysctl_max (%d) to minimum Windows limit (%d)\n", sysctl_max,
		          16384));
		sysctl_max = 16384;
	}
	if (rlimit_max < 16384) {
		DEBUG(2, ("rlimit_max: increasing rlimit_max (%d) to minimum Windows limit (%d)\n", rlimit_max, 16384));
		rlimit_max = 16384;
	}
	return sysctl_max < rlimit_max ? sysctl_max : rlimit_max;
}

bool apply_lp_set_cmdline();

void init_globals(struct loadparm_context *lp_ctx, bool reinit_globals)
{
	if (!reinit_globals && done_init)
		return;
	// Values set before the first load (command-line overrides, the log
	// file) are dropped too: the overrides are applied again below.
	done_init = true;
	free_global_parameters();
	memset(&Globals, 0, sizeof(Globals));
	Globals.ctx = hpool_pooled_object(nullptr, char, 272, 2048);
	if (flags_list == nullptr)
		flags_list = get_flags();
	lp_ctx->flags = flags_list;

	for (int i = 0; parm_table[i].label != nullptr; i++) {
		const struct parm_struct *p = &parm_table[i];
		if ((p->type == P_STRING || p->type == P_USTRING) && !(p->flags & FLAG_SYNONYM)) {
			void *r = p->p_class == P_GLOBAL ? (void *)&Globals : (void *)&sDefault;
			lpcfg_string_free((char **)field_ptr(r, p));
			*(char **)field_ptr(r, p) = empty_string; // what setting "" stores, and it cannot fail
		}
	}
	// Nothing here can report a failure: a default that cannot be copied
	// leaves the field as it was (see settle_default).
	settle_default(lpcfg_string_set(Globals.ctx, &sDefault.fstype, "NTFS"), &sDefault.fstype);
	settle_default(lpcfg_string_set(Globals.ctx, &sDefault.printjob_username, "%U"), &sDefault.printjob_username);
	init_printer_values(lp_ctx, Globals.ctx, &sDefault);
	hpool_free(sDefault.ntvfs_handler);
	sDefault.ntvfs_handler = str_list_make_v3_const(nullptr, "unixuid default", nullptr);

	DEBUG(3, ("Initialising global parameters\n"));
	// The shared defaults, set through the setter but without the handlers'
	// side effects on the process (log file, levels, conversion handle).
	static const struct {
		const char *name;
		const char *value;
	} defaults[] = {
#include "param/loadparm_defaults.inc"
	};
	korvi::param::defaults_scope defaults_only;
	for (const auto &d : defaults) {
		int parmnum = lpcfg_map_parameter(d.name);
		if (parmnum < 0 || (flags_list[parmnum] & FLAG_FROM_CMDLINE))
			continue;
		const struct parm_struct *p = &parm_table[parmnum];
		void *ptr = lp_parm_ptr(nullptr, p);
		if (p->special == handle_printing || p->special == handle_smb_ports ||
		    p->special == handle_smb2_max_credits)
			default_not_reported(p->special(lp_ctx, nullptr, d.value, (char **)ptr));
		else if (p->special != nullptr)
			settle_default(lpcfg_string_set(Globals.ctx, (char **)ptr, d.value), (char **)ptr);
		else
			default_not_reported(lpcfg_do_global_parameter(lp_ctx, d.name, d.value));
	}
	set_computed_defaults(lp_ctx);
	settle_default(lpcfg_string_set(Globals.ctx, &Globals.log_level, "0"), &Globals.log_level);
	settle_default(lpcfg_string_set(Globals.ctx, &Globals.unix_charset, process_codeset()), &Globals.unix_charset);
	// A DOS code page cannot be UTF-8; CP850 is what both loaders use.
	settle_default(lpcfg_string_set(Globals.ctx, &Globals.dos_charset, "CP850"), &Globals.dos_charset);
	Globals.max_open_files = max_open_files();
	Globals.include_system_krb5_conf = true;
	settle_default(lpcfg_string_set(Globals.ctx, &Globals.log_file, ""), &Globals.log_file);
	Globals.config_backend = config_backend;
	apply_lp_set_cmdline();
}

bool do_parameter(const char *pszParmName, const char *pszParmValue, void *userdata)
{
	if (!bInGlobalSection && bGlobalOnly)
		return true;
	DEBUG(4, ("doing parameter %s = %s\n", pszParmName, pszParmValue));
	auto *lp_ctx = static_cast<struct loadparm_context *>(userdata);
	if (bInGlobalSection)
		return lpcfg_do_global_parameter(lp_ctx, pszParmName, pszParmValue);
	return lpcfg_do_service_parameter(lp_ctx, ServicePtrs[iServiceIndex], pszParmName, pszParmValue);
}

bool apply_one_option(struct loadparm_context *lp_ctx, const char *name, const char *value)
{
	int parmnum = lpcfg_map_parameter(name);
	if (parmnum >= 0) {
		flags_list[parmnum] &= ~uint32_t{FLAG_FROM_CMDLINE};
		if (!lpcfg_do_global_parameter(lp_ctx, name, value))
			return false;
		mark_neighbours(flags_list, parmnum, FLAG_FROM_CMDLINE, true);
		return true;
	}
	if (strchr(name, ':') != nullptr) {
		set_param_opt(nullptr, &Globals.param_opt, name, value, FLAG_FROM_CMDLINE);
		return true;
	}
	DEBUG(0, ("Ignoring unknown parameter \"%s\"\n", name));
	return false;
}

bool apply_lp_set_cmdline()
{
	HPOOL_CTX *frame = hpool_new(nullptr);
	struct loadparm_context *lp_ctx = setup_lp_context(frame);
	if (lp_ctx == nullptr) {
		hpool_free(frame);
		return false;
	}
	bool ok = true;
	for (lp_stored_option *o = stored_options; o != nullptr; o = o->next) {
		if (!apply_one_option(lp_ctx, o->label, o->value)) {
			DEBUG(0, ("Failed to re-apply cmdline parameter %s = %s\n", o->label, o->value));
			ok = false;
			break;
		}
	}
	hpool_free(frame);
	return ok;
}

void lp_save_defaults()
{
	if (saved_defaults == nullptr) {
		const int rows = num_parameters();
		KORVI_BOUND(rows > 0);
		saved_defaults = hpool_zero_array(nullptr, parm_default, rows);
	}
	if (saved_defaults == nullptr)
		return;
	for (int i = 0; parm_table[i].label != nullptr; i++) {
		const struct parm_struct *p = &parm_table[i];
		if (!(flags_list[i] & FLAG_FROM_CMDLINE))
			flags_list[i] |= FLAG_AT_DEFAULT;
		if (i > 0 && p->offset == parm_table[i - 1].offset && p->p_class == parm_table[i - 1].p_class)
			continue;
		void *ptr = lp_parm_ptr(nullptr, p);
		switch (p->type) {
		case P_LIST:
		case P_CMDLIST:
			saved_defaults[i].lvalue = str_list_copy_const(Globals.ctx, *(const char ***)ptr);
			break;
		case P_STRING:
		case P_USTRING:
			saved_defaults[i].svalue = nullptr;
			if (!lpcfg_string_set(Globals.ctx, &saved_defaults[i].svalue, *(char **)ptr))
				smb_panic("lpcfg_string_set() failed");
			break;
		case P_BOOL:
		case P_BOOLREV:
			saved_defaults[i].bvalue = *(bool *)ptr;
			break;
		case P_CHAR:
			saved_defaults[i].cvalue = *(char *)ptr;
			break;
		default:
			saved_defaults[i].ivalue = *(int *)ptr;
			break;
		}
	}
	for (struct parmlist_entry *o = Globals.param_opt; o != nullptr; o = o->next)
		if (!(o->priority & FLAG_FROM_CMDLINE))
			o->priority |= FLAG_AT_DEFAULT;
	for (struct parmlist_entry *o = sDefault.param_opt; o != nullptr; o = o->next)
		if (!(o->priority & FLAG_FROM_CMDLINE))
			o->priority |= FLAG_AT_DEFAULT;
	defaults_saved = true;
}

void add_ipc(const char *name, bool guest_ok)
{
	int i = lp_add_service(name, -1);
	if (i < 0)
		return;
	struct loadparm_service *s = ServicePtrs[i];
	char *comment = hpool_asprintf(nullptr, "IPC Service (%s)", Globals.server_string);
	if (comment == nullptr)
		return;
	const char *tmp = getenv("TMPDIR");
	// An IPC share without its own path, comment or file system type would
	// be a copy of the default share under another name: none is added then.
	bool ok = lpcfg_string_set(s, &s->path, tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") &&
	          lpcfg_string_set(s, &s->username, "") && lpcfg_string_set(s, &s->comment, comment) &&
	          lpcfg_string_set(s, &s->fstype, "IPC");
	hpool_free(comment);
	if (!ok) {
		lp_remove_service(i);
		return;
	}
	s->max_connections = 0;
	s->available = true;
	s->read_only = true;
	s->guest_only = false;
	s->administrative_share = true;
	s->guest_ok = guest_ok;
	s->printable = false;
	s->browseable = sDefault.browseable;
	s->autoloaded = true;
	DEBUG(3, ("adding IPC service\n"));
}
// The registry configuration, opened on first use, and its change number
// at the last registry read.
struct smbconf_ctx *conf_ctx = nullptr;
struct smbconf_csn conf_last_csn;

struct smbconf_ctx *registry_conf()
{
	if (conf_ctx != nullptr)
		return conf_ctx;
	const auto *api = korvi::param::smbconf_backends();
	sbcErr err = smbconf_init(nullptr, &conf_ctx, "registry:");
	if (err != SBC_ERR_OK) {
		DEBUG(1, ("error initializing registry configuration: %s\n",
		          api != nullptr ? api->error_string(err) : "SBC_ERR_NOT_IMPLEMENTED"));
		conf_ctx = nullptr;
	}
	return conf_ctx;
}

// One registry section through the same rules as a file's lines.
bool process_smbconf_service(struct smbconf_service *service)
{
	if (!lp_do_section(service->name, nullptr))
		return false;
	for (uint32_t i = 0; i < service->param_count; i++) {
		if (!bInGlobalSection && bGlobalOnly)
			continue;
		const char *name = service->names[i];
		const char *value = service->values[i] != nullptr ? service->values[i] : "";
		DEBUG(4, ("doing parameter %s = %s\n", name, value));
		if (!lp_do_parameter(bInGlobalSection ? -1 : iServiceIndex, name, value))
			return false;
	}
	if (iServiceIndex >= 0)
		return lpcfg_service_ok(ServicePtrs[iServiceIndex]);
	return true;
}

bool process_registry_globals()
{
	add_to_file_list(nullptr, &file_lists_head, "registry", "registry");
	if ((bInGlobalSection || !bGlobalOnly) && !lp_do_parameter(-1, "registry shares", "yes"))
		return false;
	return process_registry_service("global");
}

bool lp_load_ex(const char *pszFname, bool global_only, bool save_defaults, bool add_ipc_share, bool reinit_globals,
                bool allow_include_registry, bool load_all_shares);

// What the shares of an AD domain controller need, applied to the default
// share when the globals are complete.
// The role's defaults: there is no caller to tell of one that fails.
void set_kx3_default(const char *name, const char *value)
{
	default_not_reported(lp_do_parameter(-1, name, value));
}

void init_dc_share_defaults()
{
	if (lp_server_role() != 4)
		return;
	if (sDefault.vfs_objects == nullptr || sDefault.vfs_objects[0] == nullptr) {
		const char *objects = "dfs_korvi4 acl_xattr";
		if (lp_parm_const_string(-1, "xattr_kvf", "file", nullptr) != nullptr)
			objects = "dfs_korvi4 acl_xattr xattr_kvf";
		else if (lp_parm_const_string(-1, "posix", "eadb", nullptr) != nullptr)
			objects = "dfs_korvi4 acl_xattr posix_eadb";
		set_kx3_default("vfs objects", objects);
	}
	set_kx3_default("map hidden", "no");
	set_kx3_default("map system", "no");
	set_kx3_default("map readonly", "no");
	set_kx3_default("map archive", "no");
	set_kx3_default("store dos attributes", "yes");
}

void enforce_ad_dc_settings()
{
	static const char *const settings[][2] = {
	        {"passdb backend", "korvi_dsdb"},   {"nssgated:use external pipes", "true"},
	        {"rpc_server:default", "external"}, {"rpc_server:svcctl", "embedded"},
	        {"rpc_server:srvsvc", "embedded"},  {"rpc_server:eventlog", "embedded"},
	        {"rpc_server:ntsvcs", "embedded"},  {"rpc_server:winreg", "embedded"},
	        {"rpc_server:spoolss", "embedded"}, {"rpc_daemon:spoolssd", "embedded"},
	        {"rpc_server:tcpip", "no"}};
	for (const auto &kv : settings)
		set_kx3_default(kv[0], kv[1]);
}

} // namespace

namespace korvi::param {

struct loadparm_global *kx3_globals()
{
	return &Globals;
}

struct loadparm_service *kx3_default_service()
{
	return &sDefault;
}

} // namespace korvi::param

namespace {

bool lp_load_ex(const char *pszFname, bool global_only, bool save_defaults, bool add_ipc_share, bool reinit_globals,
                bool allow_include_registry, bool load_all_shares)
{
	DEBUG(3, ("lp_load_ex: refreshing parameters\n"));
	bInGlobalSection = true;
	bGlobalOnly = global_only;
	bAllowIncludeRegistry = allow_include_registry;

	HPOOL_CTX *frame = hpool_new(nullptr);
	struct loadparm_context *lp_ctx = setup_lp_context(frame);
	if (lp_ctx == nullptr) {
		hpool_free(frame);
		return false;
	}
	init_globals(lp_ctx, reinit_globals);
	free_file_list();
	if (save_defaults) {
		init_dc_share_defaults();
		lp_save_defaults();
	}
	if (!reinit_globals) {
		free_param_opts(&Globals.param_opt);
		apply_lp_set_cmdline();
	}
	if (!lp_do_parameter(-1, "idmap config * : backend", Globals.idmap_backend)) {
		hpool_free(frame);
		return false;
	}
	iServiceIndex = -1;

	bool bRetval = false;
	if (lp_config_backend_is_file()) {
		char *n2 = hpool_sub_basic(frame, get_current_username(), current_user_info.domain, pszFname);
		if (n2 == nullptr)
			smb_panic("lp_load_ex: out of memory");
		add_to_file_list(nullptr, &file_lists_head, pszFname, n2);
		bRetval = pm_process(n2, lp_do_section, do_parameter, lp_ctx);
		DEBUG(4, ("pm_process() returned %s\n", bRetval ? "Yes" : "No"));
		if (bRetval && iServiceIndex >= 0)
			bRetval = lpcfg_service_ok(ServicePtrs[iServiceIndex]);
		if (lp_config_backend_is_registry()) {
			config_backend = 1;
			DEBUG(1, ("lp_load_ex: changing to config backend registry\n"));
			init_globals(lp_ctx, true);
			hpool_free(frame);
			lp_kill_all_services();
			return lp_load_ex(pszFname, global_only, save_defaults, add_ipc_share, reinit_globals,
			                  allow_include_registry, load_all_shares);
		}
	} else if (lp_config_backend_is_registry()) {
		bRetval = process_registry_globals();
	} else {
		DEBUG(0, ("Illegal config  backend given: %d\n", lp_config_backend()));
		bRetval = false;
	}

	if (bRetval && lp_registry_shares()) {
		if (load_all_shares) {
			bRetval = process_registry_shares();
		} else {
			for (int i = 0; bRetval && i < iNumServices; i++) {
				if (valid_snum(i) && ServicePtrs[i]->usershare != 1)
					bRetval = process_registry_service(ServicePtrs[i]->szService);
			}
		}
	}

	char *auto_svc = lp_auto_services(frame);
	load_auto_services(auto_svc);

	if (add_ipc_share) {
		add_ipc("IPC$", lp_restrict_anonymous() < 2);
		if (lp_enable_asu_support())
			add_ipc("ADMIN$", false);
	}
	if (Globals.client_ntlmv2_auth)
		Globals.client_lanman_auth = false;
	if (!Globals.client_lanman_auth)
		Globals.client_plaintext_auth = false;
	if (lp_security() == 5 && Globals.password_server != nullptr && strchr(Globals.password_server, ':') != nullptr)
		DEBUG(1, ("WARNING: The optional ':port' in password server = %s is deprecated\n",
		          Globals.password_server));
	bLoaded = true;
	if (in_client && Globals.wins_support && !lpcfg_do_global_parameter(lp_ctx, "wins server", "127.0.0.1"))
		bRetval = false;
	global_iconv_handle =
	        smb_iconv_handle_reinit(nullptr, Globals.dos_charset, Globals.unix_charset, true, global_iconv_handle);
	if (lp_server_role() == 4)
		enforce_ad_dc_settings();
	bAllowIncludeRegistry = true;
	hpool_free(frame);
	return bRetval;
}

} // namespace

extern "C" {

KORVI_EXPORT bool bLoaded = false;
KORVI_EXPORT bool posix_default_lock_was_set = false;

KORVI_EXPORT char *lp_string(HPOOL_CTX *ctx, const char *s) noexcept
{
	if (s == nullptr)
		return nullptr;
	char *ret = hpool_sub_basic(ctx, get_current_username(), current_user_info.domain, s);
	if (ret == nullptr)
		return nullptr;
	size_t n = strlen(ret);
	size_t a = 0, b = n;
	while (a < b && ret[a] == '"')
		a++;
	while (b > a && ret[b - 1] == '"')
		b--;
	if (a == 0 && b == n)
		return ret;
	KORVI_BOUND(a <= b);
	if (memchr(ret + a, '"', b - a) != nullptr) {
		hpool_free(ret);
		return hpool_sub_basic(ctx, get_current_username(), current_user_info.domain, s);
	}
	memmove(ret, ret + a, b - a);
	ret[b - a] = '\0';
	return ret;
}

KORVI_EXPORT struct loadparm_global *get_globals(void) noexcept
{
	return &Globals;
}

KORVI_EXPORT unsigned int *get_flags(void) noexcept
{
	if (flags_list == nullptr) {
		const int rows = num_parameters();
		KORVI_BOUND(rows > 0);
		flags_list = hpool_zero_array(nullptr, unsigned int, rows);
	}
	return flags_list;
}

KORVI_EXPORT struct loadparm_service *lp_default_loadparm_service(void) noexcept
{
	return &sDefault;
}
KORVI_EXPORT bool lp_loaded(void) noexcept
{
	return bLoaded;
}

KORVI_EXPORT void *lp_parm_ptr(struct loadparm_service *service, const struct parm_struct *parm) noexcept
{
	if (parm == nullptr)
		return nullptr;
	if (service != nullptr)
		return field_ptr(service, parm);
	if (parm->p_class == P_LOCAL)
		return field_ptr(&sDefault, parm);
	if (parm->p_class == P_GLOBAL)
		return field_ptr(&Globals, parm);
	return nullptr;
}
KORVI_EXPORT bool process_registry_service(const char *service_name) noexcept
{
	struct smbconf_ctx *conf = registry_conf();
	if (conf == nullptr)
		return false;
	const auto *api = korvi::param::smbconf_backends();
	DEBUG(5, ("process_registry_service: service name %s\n", service_name != nullptr ? service_name : ""));
	if (!api->share_exists(conf, service_name))
		return true;
	HPOOL_CTX *frame = hpool_new(nullptr);
	struct smbconf_service *service = nullptr;
	bool ok = frame != nullptr && api->get_share(conf, frame, service_name, &service) == SBC_ERR_OK &&
	          process_smbconf_service(service);
	if (ok)
		api->changed(conf, &conf_last_csn, nullptr, nullptr);
	hpool_free(frame);
	return ok;
}

KORVI_EXPORT bool process_registry_shares(void) noexcept
{
	struct smbconf_ctx *conf = registry_conf();
	if (conf == nullptr)
		return false;
	const auto *api = korvi::param::smbconf_backends();
	HPOOL_CTX *frame = hpool_new(nullptr);
	uint32_t count = 0;
	struct smbconf_service **services = nullptr;
	bool ok = frame != nullptr && api->get_config(conf, frame, &count, &services) == SBC_ERR_OK;
	for (uint32_t i = 0; ok && i < count; i++) {
		if (strequal(services[i]->name, "global"))
			continue;
		ok = process_smbconf_service(services[i]);
	}
	if (ok)
		api->changed(conf, &conf_last_csn, nullptr, nullptr);
	hpool_free(frame);
	return ok;
}

KORVI_EXPORT void load_auto_services(const char *str) noexcept
{
	if (str == nullptr)
		return;
	char *s = hpool_strdup(nullptr, str);
	if (s == nullptr)
		smb_panic("hpool_strdup failed");
	int homes = lp_servicenumber("homes");
	char *save = nullptr;
	for (char *p = strtok_r(s, " \t,;\n\r", &save); p != nullptr; p = strtok_r(nullptr, " \t,;\n\r", &save)) {
		if (lp_servicenumber(p) >= 0)
			continue;
		char *home = get_user_home_dir(s, p);
		if (homes >= 0 && home != nullptr && home[0] != '\0')
			lp_add_home(p, homes, p, home);
		hpool_free(home);
	}
	hpool_free(s);
}

KORVI_EXPORT bool lp_do_section(const char *pszSectionName, void *userdata) noexcept
{
	if (pszSectionName == nullptr)
		return false;
	auto *lp_ctx = static_cast<struct loadparm_context *>(userdata);
	bool isglobal = parm_names_equal(pszSectionName, "global") || parm_names_equal(pszSectionName, "globals");
	if (bInGlobalSection && !isglobal)
		init_dc_share_defaults();
	bInGlobalSection = isglobal;
	if (lp_ctx != nullptr)
		lp_ctx->bInGlobalSection = isglobal;
	if (isglobal) {
		DEBUG(3, ("Processing section \"[%s]\"\n", pszSectionName));
		return true;
	}
	if (bGlobalOnly)
		return true;
	if (iServiceIndex >= 0 && !lpcfg_service_ok(ServicePtrs[iServiceIndex]))
		return false;
	DEBUG(2, ("Processing section \"[%s]\"\n", pszSectionName));
	iServiceIndex = lp_add_service(pszSectionName, -1);
	if (iServiceIndex < 0) {
		DEBUG(0, ("Failed to add a new service\n"));
		return false;
	}
	free_param_opts(&ServicePtrs[iServiceIndex]->param_opt);
	return true;
}

KORVI_EXPORT bool lp_do_parameter(int snum, const char *pszParmName, const char *pszParmValue) noexcept
{
	HPOOL_CTX *frame = hpool_new(nullptr);
	struct loadparm_context *lp_ctx = setup_lp_context(frame);
	if (lp_ctx == nullptr) {
		hpool_free(frame);
		return false;
	}
	bool ok;
	if (snum < 0)
		ok = lpcfg_do_global_parameter(lp_ctx, pszParmName, pszParmValue);
	else
		ok = valid_snum(snum) &&
		     lpcfg_do_service_parameter(lp_ctx, ServicePtrs[snum], pszParmName, pszParmValue);
	hpool_free(frame);
	return ok;
}

KORVI_EXPORT bool lp_include(struct loadparm_context *lp_ctx, struct loadparm_service *service,
                             const char *pszParmValue, char **ptr) noexcept
{
	if (pszParmValue == nullptr)
		return false;
	if (include_depth >= kMaxIncludeDepth) {
		DEBUG(0, ("Error: Maximum include depth (%u) exceeded!\n", kMaxIncludeDepth));
		return false;
	}
	if (strequal(pszParmValue, "registry")) {
		if (!bAllowIncludeRegistry)
			return true;
		if (lp_ctx != nullptr && lp_ctx->bInGlobalSection) {
			include_depth++;
			bool ret = process_registry_globals();
			include_depth--;
			return ret;
		}
		DEBUG(1, ("\"include = registry\" only effective in %s section\n", "global"));
		return false;
	}
	HPOOL_CTX *frame = hpool_new(nullptr);
	char *fname = hpool_sub_basic(frame, get_current_username(), current_user_info.domain, pszParmValue);
	if (fname == nullptr) {
		hpool_free(frame);
		return false;
	}
	add_to_file_list(nullptr, &file_lists_head, pszParmValue, fname);
	if (!lpcfg_string_set(service != nullptr ? (HPOOL_CTX *)service : Globals.ctx, ptr, fname)) {
		hpool_free(frame);
		return false;
	}
	struct stat st;
	bool ret = true;
	if (stat(fname, &st) == 0) {
		include_depth++;
		ret = pm_process(fname, lp_do_section, do_parameter, lp_ctx);
		include_depth--;
	} else {
		DEBUG(2, ("Can't find include file %s\n", fname));
	}
	hpool_free(frame);
	return ret;
}

KORVI_EXPORT bool store_lp_set_cmdline(const char *pszParmName, const char *pszParmValue) noexcept
{
	// The new entry is made before the old one goes: the value may be its.
	auto *n = hpool_zero(nullptr, lp_stored_option);
	if (n == nullptr)
		return false;
	n->label = hpool_strdup(n, pszParmName);
	n->value = hpool_strdup(n, pszParmValue);
	if (n->label == nullptr || n->value == nullptr) {
		hpool_free(n);
		return false;
	}
	for (lp_stored_option *o = stored_options; o != nullptr; o = o->next) {
		if (strcmp(o->label, pszParmName) == 0) {
			if (o->prev != nullptr)
				o->prev->next = o->next;
			else
				stored_options = o->next;
			if (o->next != nullptr)
				o->next->prev = o->prev;
			hpool_free(o);
			break;
		}
	}
	lp_stored_option **pp = &stored_options;
	lp_stored_option *last = nullptr;
	while (*pp != nullptr) {
		last = *pp;
		pp = &(*pp)->next;
	}
	n->prev = last;
	*pp = n;
	return true;
}

KORVI_EXPORT bool lp_set_cmdline(const char *pszParmName, const char *pszParmValue) noexcept
{
	HPOOL_CTX *frame = hpool_new(nullptr);
	struct loadparm_context *lp_ctx = setup_lp_context(frame);
	if (lp_ctx == nullptr) {
		hpool_free(frame);
		return false;
	}
	bool ok = lpcfg_set_cmdline(lp_ctx, pszParmName, pszParmValue);
	hpool_free(frame);
	return ok;
}

KORVI_EXPORT bool lp_file_list_changed(void) noexcept
{
	DEBUG(6, ("lp_file_list_changed()\n"));
	for (struct file_lists *f = file_lists_head; f != nullptr; f = f->next) {
		if (strequal(f->name, "registry")) {
			if (conf_ctx == nullptr)
				return false;
			if (korvi::param::smbconf_backends()->changed(conf_ctx, &conf_last_csn, nullptr, nullptr)) {
				DEBUG(6, ("registry config changed\n"));
				return true;
			}
			continue;
		}
		char *n2 = hpool_sub_basic(nullptr, get_current_username(), current_user_info.domain, f->name);
		if (n2 == nullptr)
			return false;
		if (korvi::param::file_entry_changed(f, n2))
			return true;
	}
	return false;
}

KORVI_EXPORT bool lp_config_backend_is_registry(void) noexcept
{
	return Globals.config_backend == 1;
}

KORVI_EXPORT bool lp_config_backend_is_file(void) noexcept
{
	return Globals.config_backend == 0;
}

KORVI_EXPORT void lp_set_logfile(const char *name) noexcept
{
	if (Globals.ctx == nullptr)
		Globals.ctx = hpool_pooled_object(nullptr, char, 272, 2048);
	// the log takes its name before the setting goes: name may be the setting
	debug_set_logfile(name);
	// no way to report: a name that cannot be copied leaves the setting as it was
	settle_default(lpcfg_string_set(Globals.ctx, &Globals.log_file, name), &Globals.log_file);
}

KORVI_EXPORT void lp_dump_one(FILE *f, bool show_defaults, int snum) noexcept
{
	if (valid_snum(snum) && ServicePtrs[snum]->szService != nullptr && ServicePtrs[snum]->szService[0] != '\0')
		lpcfg_dump_a_service(ServicePtrs[snum], &sDefault, f, flags_list, show_defaults);
}

KORVI_EXPORT void lp_dump(FILE *f, bool show_defaults, int maxtoprint) noexcept
{
	if (show_defaults)
		defaults_saved = false;
	HPOOL_CTX *frame = hpool_new(nullptr);
	struct loadparm_context *lp_ctx = setup_lp_context(frame);
	if (lp_ctx != nullptr) {
		lpcfg_dump_globals(lp_ctx, f, !defaults_saved);
		lpcfg_dump_a_service(&sDefault, &sDefault, f, flags_list, show_defaults);
		for (int i = 0; i < maxtoprint && i < iNumServices; i++) {
			fprintf(f, "\n");
			lp_dump_one(f, show_defaults, i);
		}
	}
	hpool_free(frame);
}

KORVI_EXPORT bool dump_a_parameter(int snum, char *parm_name, FILE *f, bool isGlobal) noexcept
{
	HPOOL_CTX *frame = hpool_new(nullptr);
	struct loadparm_context *lp_ctx = setup_lp_context(frame);
	bool ok = false;
	if (lp_ctx != nullptr)
		ok = lpcfg_dump_a_parameter(lp_ctx, isGlobal ? nullptr : lp_servicebynum(snum), parm_name, f);
	hpool_free(frame);
	return ok;
}

KORVI_EXPORT void gfree_loadparm(void) noexcept
{
	free_file_list();
	for (int i = 0; i < iNumServices; i++)
		free_service_byindex(i);
	hpool_free(ServicePtrs);
	ServicePtrs = nullptr;
	iNumServices = 0;
	if (done_init)
		free_global_parameters();
}

#define LOAD_ENTRY(NAME, GO, SD, IPC, RE)                                   \
	KORVI_EXPORT bool NAME(const char *file_name) noexcept              \
	{                                                                   \
		return lp_load_ex(file_name, GO, SD, IPC, RE, true, false); \
	}
LOAD_ENTRY(lp_load_global, true, false, false, true)
LOAD_ENTRY(lp_load_with_shares, false, false, true, true)
LOAD_ENTRY(lp_load_global_no_reinit, true, false, false, false)
LOAD_ENTRY(lp_load_no_reinit, false, false, false, false)

KORVI_EXPORT bool lp_load_initial_only(const char *file_name) noexcept
{
	return lp_load_ex(file_name, true, true, false, true, false, false);
}

KORVI_EXPORT bool lp_load_client(const char *file_name) noexcept
{
	in_client = true;
	return lp_load_global(file_name);
}

KORVI_EXPORT bool lp_load_client_no_reinit(const char *file_name) noexcept
{
	in_client = true;
	return lp_load_global_no_reinit(file_name);
}

KORVI_EXPORT bool lp_load_with_registry_shares(const char *file_name) noexcept
{
	return lp_load_ex(file_name, false, true, false, false, true, true);
}

// ---- the callback table ----

static struct loadparm_service *kx3_lp_service(const char *name)
{
	return lp_service(name);
}

static struct loadparm_kx3_helpers kx3_fns = {
        lp_parm_ptr,         kx3_lp_service,       lp_servicebynum, getservicebyname, lp_numservices,
        lp_load_no_reinit,   store_lp_set_cmdline, lp_dump,         lp_string,        lp_include,
        init_ldap_debugging, set_netbios_aliases,  lp_do_section,   nullptr,          nullptr};

KORVI_EXPORT const struct loadparm_kx3_helpers *loadparm_kx3_helpers(void) noexcept
{
	kx3_fns.globals = &Globals;
	kx3_fns.flags = get_flags();
	return &kx3_fns;
}

KORVI_EXPORT int get_int_param(const char *param) noexcept
{
	const char *p = param != nullptr ? strchr(param, '=') : nullptr;
	return p != nullptr ? atoi(p + 1) : 0;
}

KORVI_EXPORT char *get_string_param(const char *param) noexcept
{
	const char *p = param != nullptr ? strchr(param, '=') : nullptr;
	return p != nullptr ? const_cast<char *>(p + 1) : nullptr;
}

} // extern "C"
