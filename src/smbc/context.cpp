// The client context: creation with its defaults, initialisation, freeing,
// the process-wide module set-up it needs, and the DFS credentials record.
#include <pthread.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <korvi/debug.h>
#include <korvi/fault.h>
#include <korvi/msg_maintenance.h>
#include <korvi/param.h>
#include <korvi/param_dyn.h>
#include <korvi/param_kx3.h>
#include <korvi/platform_general.h>
#include <korvi/platform_interfaces.h>
#include <korvi/secrets.h>
#include <korvi/util_sys.h>

#include "hpool/hpool_internal.h"
#include "smbc/internal.h"
#include "hpool/sys_alloc.h"

namespace korvi::smbc {
namespace {

// Process-wide module state; locked only through an installed thread table.
bool module_initialized = false;
int initialized_ctx_count = 0;
void *initialized_ctx_count_mutex = nullptr;

// Without an application thread table the module state is guarded by a
// plain process mutex, so that contexts may be made and freed from several
// threads whatever the application installed.
pthread_mutex_t module_mutex = PTHREAD_MUTEX_INITIALIZER;

bool table_mutex() noexcept
{
	return global_tfp != nullptr && initialized_ctx_count_mutex != nullptr;
}

void count_lock() noexcept
{
	if (table_mutex()) {
		if (global_tfp->lock_mutex(initialized_ctx_count_mutex, 1, __location__) != 0)
			smb_panic("error locking 'initialized_ctx_count'");
	} else if (pthread_mutex_lock(&module_mutex) != 0) {
		smb_panic("error locking 'initialized_ctx_count'");
	}
}

void count_unlock() noexcept
{
	if (table_mutex()) {
		if (global_tfp->lock_mutex(initialized_ctx_count_mutex, 2, __location__) != 0)
			smb_panic("error unlocking 'initialized_ctx_count'");
	} else if (pthread_mutex_unlock(&module_mutex) != 0) {
		smb_panic("error unlocking 'initialized_ctx_count'");
	}
}

// Loads one configuration file; the name is built on frame.
bool load_home_file(HPOOL_CTX *frame, const char *home, const char *suffix, bool reinit) noexcept
{
	char *path = hpool_asprintf(frame, "%s/.smb/%s", home, suffix);
	if (path == nullptr)
		return false;
	bool ok = reinit ? lp_load_client(path) : lp_load_client_no_reinit(path);
	if (!ok) {
		if (reinit)
			DEBUG(5, ("Could not load config file: %s\n", path));
		else
			DEBUG(10, ("Could not append config file: %s\n", path));
	}
	return ok;
}

void free_auth_info(struct user_auth_info *info) noexcept
{
	if (info == nullptr)
		return;
	if (info->password != nullptr)
		explicit_bzero(info->password, strlen(info->password));
	hpool_free(info);
}

} // namespace

void SMBC_module_init(void *) noexcept
{
	HPOOL_CTX *frame = korvi::hpool::try_stackframe(__location__);
	setup_logging("libfsxclient", DEBUG_STDOUT);

	const char *home = getenv("HOME");
	bool loaded = home != nullptr && load_home_file(frame, home, "smb.conf", true);
	if (!loaded) {
		const char *standard = get_dyn_CONFIGFILE();
		if (!lp_load_client(standard))
			DEBUG(5, ("Could not load config file: %s\n", standard));
		else if (home != nullptr)
			load_home_file(frame, home, "smb.conf.append", false);
	}
	load_interfaces();
	reopen_logs();
	// A write to a connection the server closed must fail, not end the
	// application.
	BlockSignals(true, SIGPIPE);

	// The module starts again after its last context went; its count's
	// mutex is made once, as a second one would leave a thread still
	// holding the first beside one that takes the second (and the first
	// lost).
	if (global_tfp != nullptr && initialized_ctx_count_mutex == nullptr &&
	    global_tfp->create_mutex("initialized_ctx_count_mutex", &initialized_ctx_count_mutex, __location__) != 0)
		smb_panic("SMBC_module_init: failed to create 'initialized_ctx_count' mutex");
	hpool_free(frame);
}

int initialized_context_count() noexcept
{
	return initialized_ctx_count;
}

bool module_is_initialized() noexcept
{
	return module_initialized;
}

void SMBC_module_shutdown() noexcept
{
	secrets_shutdown();
	gfree_all();
	module_initialized = false;
}

} // namespace korvi::smbc

using namespace korvi::smbc;

SMBCCTX *smbc_new_context(void) noexcept
{
	HPOOL_CTX *frame = korvi::hpool::try_stackframe(__location__);
	if (frame == nullptr) {
		errno = ENOMEM;
		return nullptr;
	}
	if (global_tfp != nullptr) {
		smb_thread_once(&module_initialized, SMBC_module_init, nullptr);
	} else {
		pthread_mutex_lock(&module_mutex);
		if (!module_initialized) {
			SMBC_module_init(nullptr);
			module_initialized = true;
		}
		pthread_mutex_unlock(&module_mutex);
	}

	auto *c = static_cast<SMBCCTX *>(korvi::sys_calloc(1, sizeof(SMBCCTX)));
	auto *in =
	        static_cast<struct smbc_context_internal *>(korvi::sys_calloc(1, sizeof(struct smbc_context_internal)));
	if (c == nullptr || in == nullptr) {
		free(c);
		free(in);
		hpool_free(frame);
		errno = ENOMEM;
		return nullptr;
	}
	c->internal = in;

	smbc_setDebug(c, 0);
	smbc_setTimeout(c, 20000);
	smbc_setPort(c, 0);
	smbc_setOptionFullTimeNames(c, false);
	smbc_setOptionOpenShareMode(c, SMBC_SHAREMODE_DENY_NONE);
	smbc_setOptionSmbEncryptionLevel(c, SMBC_ENCRYPTLEVEL_NONE);
	smbc_setOptionUseCCache(c, true);
	smbc_setOptionCaseSensitive(c, false);
	smbc_setOptionBrowseMaxLmbCount(c, 3);
	smbc_setOptionUrlEncodeReaddirEntries(c, false);
	smbc_setOptionOneSharePerServer(c, false);
	if (getenv("LIBFSXCLIENT_NO_CCACHE") != nullptr)
		smbc_setOptionUseCCache(c, false);

	smbc_setFunctionAuthData(c, SMBC_get_auth_data);
	smbc_setFunctionCheckServer(c, SMBC_check_server);
	smbc_setFunctionRemoveUnusedServer(c, SMBC_remove_unused_server);
	smbc_setOptionUserData(c, nullptr);
	smbc_setFunctionAddCachedServer(c, SMBC_add_cached_server);
	smbc_setFunctionGetCachedServer(c, SMBC_get_cached_server);
	smbc_setFunctionRemoveCachedServer(c, SMBC_remove_cached_server);
	smbc_setFunctionPurgeCachedServers(c, SMBC_purge_cached_servers);

	smbc_setFunctionOpen(c, SMBC_open_ctx);
	smbc_setFunctionCreat(c, SMBC_creat_ctx);
	smbc_setFunctionRead(c, SMBC_read_ctx);
	smbc_setFunctionWrite(c, SMBC_write_ctx);
	smbc_setFunctionUnlink(c, SMBC_unlink_ctx);
	smbc_setFunctionRename(c, SMBC_rename_ctx);
	smbc_setFunctionLseek(c, SMBC_lseek_ctx);
	smbc_setFunctionStat(c, SMBC_stat_ctx);
	smbc_setFunctionFstat(c, SMBC_fstat_ctx);
	smbc_setFunctionClose(c, SMBC_close_ctx);
	smbc_setFunctionOpendir(c, SMBC_opendir_ctx);
	smbc_setFunctionClosedir(c, SMBC_closedir_ctx);
	smbc_setFunctionReaddir(c, SMBC_readdir_ctx);
	smbc_setFunctionGetdents(c, SMBC_getdents_ctx);
	smbc_setFunctionMkdir(c, SMBC_mkdir_ctx);
	smbc_setFunctionRmdir(c, SMBC_rmdir_ctx);
	smbc_setFunctionTelldir(c, SMBC_telldir_ctx);
	smbc_setFunctionLseekdir(c, SMBC_lseekdir_ctx);
	smbc_setFunctionFstatdir(c, SMBC_fstatdir_ctx);
	smbc_setFunctionChmod(c, SMBC_chmod_ctx);
	smbc_setFunctionUtimes(c, SMBC_utimes_ctx);
	smbc_setFunctionSetxattr(c, SMBC_setxattr_ctx);
	smbc_setFunctionGetxattr(c, SMBC_getxattr_ctx);
	smbc_setFunctionRemovexattr(c, SMBC_removexattr_ctx);
	smbc_setFunctionListxattr(c, SMBC_listxattr_ctx);
	smbc_setFunctionPrintFile(c, SMBC_print_file_ctx);
	smbc_setFunctionOpenPrintJob(c, SMBC_open_print_job_ctx);
	smbc_setFunctionListPrintJobs(c, SMBC_list_print_jobs_ctx);
	smbc_setFunctionUnlinkPrintJob(c, SMBC_unlink_print_job_ctx);
	smbc_setFunctionStatVFS(c, SMBC_statvfs_ctx);
	smbc_setFunctionFstatVFS(c, SMBC_fstatvfs_ctx);
	smbc_setFunctionFtruncate(c, SMBC_ftruncate_ctx);
	smbc_setFunctionSplice(c, SMBC_splice_ctx);
	smbc_setFunctionNotify(c, SMBC_notify_ctx);

	hpool_free(frame);
	return c;
}

SMBCCTX *smbc_init_context(SMBCCTX *c) noexcept
{
	if (c == nullptr || c->internal == nullptr) {
		errno = EBADF;
		return nullptr;
	}
	if (c->internal->initialized)
		return nullptr;
	if ((smbc_getFunctionAuthData(c) == nullptr && smbc_getFunctionAuthDataWithContext(c) == nullptr) ||
	    smbc_getDebug(c) < 0 || smbc_getDebug(c) > 100) {
		errno = EINVAL;
		return nullptr;
	}

	if (smbc_getUser(c) == nullptr) {
		const char *user = getenv("USER");
		smbc_setUser(c, user != nullptr ? user : "guest");
		if (smbc_getUser(c) == nullptr) {
			errno = ENOMEM;
			return nullptr;
		}
	}
	if (smbc_getNetbiosName(c) == nullptr) {
		smbc_setNetbiosName(c, lp_netbios_name());
		if (smbc_getNetbiosName(c) == nullptr) {
			errno = ENOMEM;
			return nullptr;
		}
		DEBUG(1, ("Using netbios name %s.\n", smbc_getNetbiosName(c)));
	}
	if (smbc_getWorkgroup(c) == nullptr) {
		smbc_setWorkgroup(c, lp_workgroup());
		if (smbc_getWorkgroup(c) == nullptr) {
			errno = ENOMEM;
			return nullptr;
		}
		DEBUG(1, ("Using workgroup %s.\n", smbc_getWorkgroup(c)));
	}
	if (smbc_getTimeout(c) > 0 && smbc_getTimeout(c) < 1000)
		smbc_setTimeout(c, 1000);

	c->internal->initialized = true;
	count_lock();
	initialized_ctx_count++;
	count_unlock();
	return c;
}

int smbc_free_context(SMBCCTX *context, int shutdown_ctx) noexcept
{
	if (context == nullptr || context->internal == nullptr) {
		errno = EBADF;
		return 1;
	}
	struct smbc_context_internal *in = context->internal;

	if (shutdown_ctx) {
		DEBUG(1, ("Performing aggressive shutdown.\n"));
		smbc_close_fn close_fn = smbc_getFunctionClose(context);
		for (SMBCFILE *f = in->files; f != nullptr;) {
			SMBCFILE *next = f->next;
			if (close_fn != nullptr)
				close_fn(context, f);
			f = next;
		}
		// A replaced close slot may refuse and keep its handle: whatever
		// is still listed is released here, so nothing outlives the
		// context.
		while (in->files != nullptr) {
			SMBCFILE *f = in->files;
			in->files = f->next;
			dir_entries_free(f);
			free(f->url);
			free(f);
		}

		smbc_purge_cached_fn purge = smbc_getFunctionPurgeCachedServers(context);
		if (purge != nullptr && purge(context) != 0)
			DEBUG(1, ("Could not purge all servers, Nice way shutdown failed.\n"));
		// Servers the cache no longer knows (dead ones that handles were
		// using) are on the list too.
		smbc_remove_cached_srv_fn remove_cached = smbc_getFunctionRemoveCachedServer(context);
		while (in->servers != nullptr) {
			SMBCSRV *s = in->servers;
			DEBUG(1, ("Forced shutdown: %p (cli=%p)\n", (void *)s, (void *)s->connection));
			cli_shutdown(s->connection);
			s->connection = nullptr;
			if (remove_cached != nullptr)
				remove_cached(context, s);
			in->servers = s->next;
			free(s);
		}
	} else {
		smbc_purge_cached_fn purge = smbc_getFunctionPurgeCachedServers(context);
		if (purge != nullptr && purge(context) != 0) {
			DEBUG(1, ("Could not purge all servers, free_context failed.\n"));
			errno = EBUSY;
			return 1;
		}
		if (in->servers != nullptr) {
			DEBUG(1, ("Active servers in context, free_context failed.\n"));
			errno = EBUSY;
			return 1;
		}
		if (in->files != nullptr) {
			DEBUG(1, ("Active files in context, free_context failed.\n"));
			errno = EBUSY;
			return 1;
		}
	}

	smbc_setWorkgroup(context, nullptr);
	smbc_setNetbiosName(context, nullptr);
	smbc_setUser(context, nullptr);
	DEBUG(3, ("Context %p successfully freed\n", (void *)context));
	free_auth_info(in->auth_info);
	// The default cache is empty by now; entries an application cache
	// keeps are its own.
	bool was_initialized = in->initialized;
	free(in);
	free(context);

	// Only contexts that smbc_init_context counted are taken off the count,
	// so freeing a never-initialised one cannot end the module under a
	// live context.
	count_lock();
	if (was_initialized && initialized_ctx_count > 0)
		initialized_ctx_count--;
	if (initialized_ctx_count == 0 && module_initialized)
		SMBC_module_shutdown();
	count_unlock();
	return 0;
}

void smbc_set_credentials_with_fallback(SMBCCTX *context, const char *workgroup, const char *user,
                                        const char *password) noexcept
{
	if (context == nullptr || context->internal == nullptr)
		return;
	if (workgroup == nullptr || *workgroup == '\0')
		workgroup = smbc_getWorkgroup(context);
	if (user == nullptr)
		user = smbc_getUser(context);
	if (password == nullptr)
		password = "";

	struct user_auth_info *info = user_auth_info_init(nullptr);
	// The record's own setters end the process when out of memory; the
	// copies are made here so that a failure leaves the old record.
	bool ok = info != nullptr;
	if (ok) {
		info->username = hpool_strdup(info, user != nullptr ? user : "");
		info->domain = hpool_strdup(info, workgroup != nullptr ? workgroup : "");
		info->password = hpool_strdup(info, password);
		ok = info->username != nullptr && info->domain != nullptr && info->password != nullptr;
	}
	if (!ok) {
		DEBUG(0, ("smbc_set_credentials_with_fallback: allocation fail\n"));
		free_auth_info(info);
		return;
	}
	info->got_pass = true;
	set_cmdline_auth_info_use_kerberos(info, smbc_getOptionUseKerberos(context));
	int signing = lp_client_signing();
	set_cmdline_auth_info_signing_state(info, signing == 0 ? "off" : signing == 3 ? "required" : "if_required");
	set_cmdline_auth_info_fallback_after_kerberos(info, smbc_getOptionFallbackAfterKerberos(context));
	set_cmdline_auth_info_use_ccache(info, smbc_getOptionUseCCache(context));

	free_auth_info(context->internal->auth_info);
	context->internal->auth_info = info;
}

void smbc_set_credentials(const char *, const char *, const char *, smbc_bool, const char *) noexcept
{
	d_printf("smbc_set_credentials is obsolete. Replace with smbc_set_credentials_with_fallback().\n");
}

const char *smbc_version(void) noexcept
{
	return korvi_version_string();
}
