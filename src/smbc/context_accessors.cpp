// The accessors of the client context, and its named options.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <cstdlib>

#include <korvi/debug.h>
#include <korvi/param.h>

#include "smbc/internal.h"
#include "hpool/sys_alloc.h"
#include "os/narrow.h"

namespace {

// Text fields hold copies made with the platform allocator; a failed copy
// leaves the field unset. The copy comes first: the value may be the
// field's own text.
void set_text(char **field, const char *value) noexcept
{
	char *copy = value != nullptr ? korvi::sys_strdup(value) : nullptr;
	free(*field);
	*field = copy;
}

void set_flag(SMBCCTX *c, uint32_t bit, smbc_bool b) noexcept
{
	if (b)
		c->flags |= bit;
	else
		c->flags &= ~bit;
}

} // namespace


char *smbc_getNetbiosName(SMBCCTX *c) noexcept
{
	return c != nullptr ? c->netbios_name : nullptr;
}

void smbc_setNetbiosName(SMBCCTX *c, const char *v) noexcept
{
	if (c != nullptr)
		set_text(&c->netbios_name, v);
}

char *smbc_getWorkgroup(SMBCCTX *c) noexcept
{
	return c != nullptr ? c->workgroup : nullptr;
}

void smbc_setWorkgroup(SMBCCTX *c, const char *v) noexcept
{
	if (c != nullptr)
		set_text(&c->workgroup, v);
}

char *smbc_getUser(SMBCCTX *c) noexcept
{
	return c != nullptr ? c->user : nullptr;
}

void smbc_setUser(SMBCCTX *c, const char *v) noexcept
{
	if (c != nullptr)
		set_text(&c->user, v);
}

int smbc_getDebug(SMBCCTX *c) noexcept
{
	return c != nullptr ? c->debug : 0;
}

void smbc_setDebug(SMBCCTX *c, int debug) noexcept
{
	if (c == nullptr)
		return;
	char buf[32];
	c->debug = debug;
	snprintf(buf, sizeof(buf), "%d", debug);
	if (!lp_set_cmdline("log level", buf))
		DEBUG(1, ("smbc_setDebug: could not set the debug level %s\n", buf));
}

smbc_bool smbc_getOptionDebugToStderr(SMBCCTX *) noexcept
{
	return debug_get_output_is_stderr();
}

void smbc_setOptionDebugToStderr(SMBCCTX *, smbc_bool b) noexcept
{
	if (b)
		setup_logging("libfsxclient", DEBUG_STDERR);
}

int smbc_getTimeout(SMBCCTX *c) noexcept
{
	if (c == nullptr || c->internal == nullptr)
		return 0;
	return c->timeout;
}

void smbc_setTimeout(SMBCCTX *c, int v) noexcept
{
	if (c == nullptr || c->internal == nullptr)
		return;
	c->timeout = v;
}

uint16_t smbc_getPort(SMBCCTX *c) noexcept
{
	if (c == nullptr || c->internal == nullptr)
		return 0;
	return c->internal->port;
}

void smbc_setPort(SMBCCTX *c, uint16_t v) noexcept
{
	if (c == nullptr || c->internal == nullptr)
		return;
	c->internal->port = v;
}

smbc_bool smbc_getOptionFullTimeNames(SMBCCTX *c) noexcept
{
	if (c == nullptr || c->internal == nullptr)
		return 0;
	return c->internal->full_time_names;
}

void smbc_setOptionFullTimeNames(SMBCCTX *c, smbc_bool v) noexcept
{
	if (c == nullptr || c->internal == nullptr)
		return;
	c->internal->full_time_names = v != 0;
}

smbc_share_mode smbc_getOptionOpenShareMode(SMBCCTX *c) noexcept
{
	if (c == nullptr || c->internal == nullptr)
		return SMBC_SHAREMODE_DENY_NONE;
	// The setter stores known modes only.
	KORVI_BOUND(c->internal->share_mode >= SMBC_SHAREMODE_DENY_DOS &&
	            c->internal->share_mode <= SMBC_SHAREMODE_DENY_FCB);
	return smbc_share_mode(c->internal->share_mode);
}

void smbc_setOptionOpenShareMode(SMBCCTX *c, smbc_share_mode v) noexcept
{
	if (c == nullptr || c->internal == nullptr)
		return;
	// As the encryption level below: the bytes of what a C caller passed
	// are checked first, and an unknown mode changes nothing.
	int raw = 0;
	static_assert(sizeof raw == sizeof v, "the mode travels as an int");
	memcpy(&raw, &v, sizeof raw);
	if (raw < SMBC_SHAREMODE_DENY_DOS || raw > SMBC_SHAREMODE_DENY_FCB)
		return;
	c->internal->share_mode = raw;
}

void *smbc_getOptionUserData(SMBCCTX *c) noexcept
{
	if (c == nullptr || c->internal == nullptr)
		return nullptr;
	return c->internal->user_data;
}

void smbc_setOptionUserData(SMBCCTX *c, void *v) noexcept
{
	if (c == nullptr || c->internal == nullptr)
		return;
	c->internal->user_data = v;
}

smbc_smb_encrypt_level smbc_getOptionSmbEncryptionLevel(SMBCCTX *c) noexcept
{
	if (c == nullptr || c->internal == nullptr)
		return SMBC_ENCRYPTLEVEL_NONE;
	// The setter stores known levels only.
	KORVI_BOUND(c->internal->smb_encryption_level >= SMBC_ENCRYPTLEVEL_NONE &&
	            c->internal->smb_encryption_level <= SMBC_ENCRYPTLEVEL_REQUIRE);
	return smbc_smb_encrypt_level(c->internal->smb_encryption_level);
}

void smbc_setOptionSmbEncryptionLevel(SMBCCTX *c, smbc_smb_encrypt_level v) noexcept
{
	if (c == nullptr || c->internal == nullptr)
		return;
	// A C caller may pass any int: its bytes are checked before they are
	// taken as a level, and an unknown level changes nothing.
	int raw = 0;
	static_assert(sizeof raw == sizeof v, "the level travels as an int");
	memcpy(&raw, &v, sizeof raw);
	if (raw < SMBC_ENCRYPTLEVEL_NONE || raw > SMBC_ENCRYPTLEVEL_REQUIRE)
		return;
	c->internal->smb_encryption_level = raw;
}

smbc_bool smbc_getOptionCaseSensitive(SMBCCTX *c) noexcept
{
	if (c == nullptr || c->internal == nullptr)
		return 0;
	return c->internal->case_sensitive;
}

void smbc_setOptionCaseSensitive(SMBCCTX *c, smbc_bool v) noexcept
{
	if (c == nullptr || c->internal == nullptr)
		return;
	c->internal->case_sensitive = v != 0;
}

int smbc_getOptionBrowseMaxLmbCount(SMBCCTX *c) noexcept
{
	if (c == nullptr || c->internal == nullptr)
		return 0;
	return c->browse_max_lmb_count;
}

void smbc_setOptionBrowseMaxLmbCount(SMBCCTX *c, int v) noexcept
{
	if (c == nullptr || c->internal == nullptr)
		return;
	c->browse_max_lmb_count = v;
}

smbc_bool smbc_getOptionUrlEncodeReaddirEntries(SMBCCTX *c) noexcept
{
	if (c == nullptr || c->internal == nullptr)
		return 0;
	return c->urlencode_readdir_entries;
}

void smbc_setOptionUrlEncodeReaddirEntries(SMBCCTX *c, smbc_bool v) noexcept
{
	if (c == nullptr || c->internal == nullptr)
		return;
	c->urlencode_readdir_entries = v;
}

smbc_bool smbc_getOptionOneSharePerServer(SMBCCTX *c) noexcept
{
	if (c == nullptr || c->internal == nullptr)
		return 0;
	return c->one_share_per_server;
}

void smbc_setOptionOneSharePerServer(SMBCCTX *c, smbc_bool v) noexcept
{
	if (c == nullptr || c->internal == nullptr)
		return;
	c->one_share_per_server = v;
}

smbc_bool smbc_getOptionUseKerberos(SMBCCTX *c) noexcept
{
	if (c == nullptr || c->internal == nullptr)
		return 0;
	return (c->flags & SMB_CTX_FLAG_USE_KERBEROS) != 0;
}

void smbc_setOptionUseKerberos(SMBCCTX *c, smbc_bool v) noexcept
{
	if (c == nullptr || c->internal == nullptr)
		return;
	set_flag(c, SMB_CTX_FLAG_USE_KERBEROS, v);
}

smbc_bool smbc_getOptionFallbackAfterKerberos(SMBCCTX *c) noexcept
{
	if (c == nullptr || c->internal == nullptr)
		return 0;
	return (c->flags & SMB_CTX_FLAG_FALLBACK_AFTER_KERBEROS) != 0;
}

void smbc_setOptionFallbackAfterKerberos(SMBCCTX *c, smbc_bool v) noexcept
{
	if (c == nullptr || c->internal == nullptr)
		return;
	set_flag(c, SMB_CTX_FLAG_FALLBACK_AFTER_KERBEROS, v);
}

smbc_bool smbc_getOptionNoAutoAnonymousLogin(SMBCCTX *c) noexcept
{
	if (c == nullptr || c->internal == nullptr)
		return 0;
	return (c->flags & SMBCCTX_FLAG_NO_AUTO_ANONYMOUS_LOGIN) != 0;
}

void smbc_setOptionNoAutoAnonymousLogin(SMBCCTX *c, smbc_bool v) noexcept
{
	if (c == nullptr || c->internal == nullptr)
		return;
	set_flag(c, SMBCCTX_FLAG_NO_AUTO_ANONYMOUS_LOGIN, v);
}

smbc_bool smbc_getOptionUseCCache(SMBCCTX *c) noexcept
{
	if (c == nullptr || c->internal == nullptr)
		return 0;
	return (c->flags & SMB_CTX_FLAG_USE_CCACHE) != 0;
}

void smbc_setOptionUseCCache(SMBCCTX *c, smbc_bool v) noexcept
{
	if (c == nullptr || c->internal == nullptr)
		return;
	set_flag(c, SMB_CTX_FLAG_USE_CCACHE, v);
}

smbc_bool smbc_getOptionUseNTHash(SMBCCTX *c) noexcept
{
	if (c == nullptr || c->internal == nullptr)
		return 0;
	return (c->flags & SMB_CTX_FLAG_USE_NT_HASH) != 0;
}

void smbc_setOptionUseNTHash(SMBCCTX *c, smbc_bool v) noexcept
{
	if (c == nullptr || c->internal == nullptr)
		return;
	set_flag(c, SMB_CTX_FLAG_USE_NT_HASH, v);
}

smbc_get_auth_data_fn smbc_getFunctionAuthData(SMBCCTX *c) noexcept
{
	if (c == nullptr || c->internal == nullptr)
		return nullptr;
	return c->auth_fn;
}

void smbc_setFunctionAuthData(SMBCCTX *c, smbc_get_auth_data_fn v) noexcept
{
	if (c == nullptr || c->internal == nullptr)
		return;
	c->auth_fn = v;
	c->internal->auth_fn_with_context = nullptr;
}

smbc_get_auth_data_with_context_fn smbc_getFunctionAuthDataWithContext(SMBCCTX *c) noexcept
{
	if (c == nullptr || c->internal == nullptr)
		return nullptr;
	return c->internal->auth_fn_with_context;
}

void smbc_setFunctionAuthDataWithContext(SMBCCTX *c, smbc_get_auth_data_with_context_fn v) noexcept
{
	if (c == nullptr || c->internal == nullptr)
		return;
	c->internal->auth_fn_with_context = v;
	c->auth_fn = nullptr;
}

smbc_check_server_fn smbc_getFunctionCheckServer(SMBCCTX *c) noexcept
{
	if (c == nullptr || c->internal == nullptr)
		return nullptr;
	return c->callbacks.check_server;
}

void smbc_setFunctionCheckServer(SMBCCTX *c, smbc_check_server_fn v) noexcept
{
	if (c == nullptr || c->internal == nullptr)
		return;
	c->callbacks.check_server = v;
}

smbc_remove_unused_server_fn smbc_getFunctionRemoveUnusedServer(SMBCCTX *c) noexcept
{
	if (c == nullptr || c->internal == nullptr)
		return nullptr;
	return c->callbacks.remove_unused_server;
}

void smbc_setFunctionRemoveUnusedServer(SMBCCTX *c, smbc_remove_unused_server_fn v) noexcept
{
	if (c == nullptr || c->internal == nullptr)
		return;
	c->callbacks.remove_unused_server = v;
}

smbc_add_cached_srv_fn smbc_getFunctionAddCachedServer(SMBCCTX *c) noexcept
{
	if (c == nullptr || c->internal == nullptr)
		return nullptr;
	return c->callbacks.add_cached_server;
}

void smbc_setFunctionAddCachedServer(SMBCCTX *c, smbc_add_cached_srv_fn v) noexcept
{
	if (c == nullptr || c->internal == nullptr)
		return;
	c->callbacks.add_cached_server = v;
}

smbc_get_cached_srv_fn smbc_getFunctionGetCachedServer(SMBCCTX *c) noexcept
{
	if (c == nullptr || c->internal == nullptr)
		return nullptr;
	return c->callbacks.get_cached_server;
}

void smbc_setFunctionGetCachedServer(SMBCCTX *c, smbc_get_cached_srv_fn v) noexcept
{
	if (c == nullptr || c->internal == nullptr)
		return;
	c->callbacks.get_cached_server = v;
}

smbc_remove_cached_srv_fn smbc_getFunctionRemoveCachedServer(SMBCCTX *c) noexcept
{
	if (c == nullptr || c->internal == nullptr)
		return nullptr;
	return c->callbacks.remove_cached_server;
}

void smbc_setFunctionRemoveCachedServer(SMBCCTX *c, smbc_remove_cached_srv_fn v) noexcept
{
	if (c == nullptr || c->internal == nullptr)
		return;
	c->callbacks.remove_cached_server = v;
}

smbc_purge_cached_fn smbc_getFunctionPurgeCachedServers(SMBCCTX *c) noexcept
{
	if (c == nullptr || c->internal == nullptr)
		return nullptr;
	return c->callbacks.purge_cached_servers;
}

void smbc_setFunctionPurgeCachedServers(SMBCCTX *c, smbc_purge_cached_fn v) noexcept
{
	if (c == nullptr || c->internal == nullptr)
		return;
	c->callbacks.purge_cached_servers = v;
}

struct smbc_cached_server *smbc_getServerCacheData(SMBCCTX *c) noexcept
{
	if (c == nullptr || c->internal == nullptr)
		return nullptr;
	return c->internal->server_cache;
}

void smbc_setServerCacheData(SMBCCTX *c, struct smbc_cached_server *v) noexcept
{
	if (c == nullptr || c->internal == nullptr)
		return;
	c->internal->server_cache = v;
}

smbc_open_fn smbc_getFunctionOpen(SMBCCTX *c) noexcept
{
	if (c == nullptr || c->internal == nullptr)
		return nullptr;
	return c->open;
}

void smbc_setFunctionOpen(SMBCCTX *c, smbc_open_fn v) noexcept
{
	if (c == nullptr || c->internal == nullptr)
		return;
	c->open = v;
}

smbc_creat_fn smbc_getFunctionCreat(SMBCCTX *c) noexcept
{
	if (c == nullptr || c->internal == nullptr)
		return nullptr;
	return c->creat;
}

void smbc_setFunctionCreat(SMBCCTX *c, smbc_creat_fn v) noexcept
{
	if (c == nullptr || c->internal == nullptr)
		return;
	c->creat = v;
}

smbc_read_fn smbc_getFunctionRead(SMBCCTX *c) noexcept
{
	if (c == nullptr || c->internal == nullptr)
		return nullptr;
	return c->read;
}

void smbc_setFunctionRead(SMBCCTX *c, smbc_read_fn v) noexcept
{
	if (c == nullptr || c->internal == nullptr)
		return;
	c->read = v;
}

smbc_write_fn smbc_getFunctionWrite(SMBCCTX *c) noexcept
{
	if (c == nullptr || c->internal == nullptr)
		return nullptr;
	return c->write;
}

void smbc_setFunctionWrite(SMBCCTX *c, smbc_write_fn v) noexcept
{
	if (c == nullptr || c->internal == nullptr)
		return;
	c->write = v;
}

smbc_unlink_fn smbc_getFunctionUnlink(SMBCCTX *c) noexcept
{
	if (c == nullptr || c->internal == nullptr)
		return nullptr;
	return c->unlink;
}

void smbc_setFunctionUnlink(SMBCCTX *c, smbc_unlink_fn v) noexcept
{
	if (c == nullptr || c->internal == nullptr)
		return;
	c->unlink = v;
}

smbc_rename_fn smbc_getFunctionRename(SMBCCTX *c) noexcept
{
	if (c == nullptr || c->internal == nullptr)
		return nullptr;
	return c->rename;
}

void smbc_setFunctionRename(SMBCCTX *c, smbc_rename_fn v) noexcept
{
	if (c == nullptr || c->internal == nullptr)
		return;
	c->rename = v;
}

smbc_lseek_fn smbc_getFunctionLseek(SMBCCTX *c) noexcept
{
	if (c == nullptr || c->internal == nullptr)
		return nullptr;
	return c->lseek;
}

void smbc_setFunctionLseek(SMBCCTX *c, smbc_lseek_fn v) noexcept
{
	if (c == nullptr || c->internal == nullptr)
		return;
	c->lseek = v;
}

smbc_stat_fn smbc_getFunctionStat(SMBCCTX *c) noexcept
{
	if (c == nullptr || c->internal == nullptr)
		return nullptr;
	return c->stat;
}

void smbc_setFunctionStat(SMBCCTX *c, smbc_stat_fn v) noexcept
{
	if (c == nullptr || c->internal == nullptr)
		return;
	c->stat = v;
}

smbc_fstat_fn smbc_getFunctionFstat(SMBCCTX *c) noexcept
{
	if (c == nullptr || c->internal == nullptr)
		return nullptr;
	return c->fstat;
}

void smbc_setFunctionFstat(SMBCCTX *c, smbc_fstat_fn v) noexcept
{
	if (c == nullptr || c->internal == nullptr)
		return;
	c->fstat = v;
}

smbc_close_fn smbc_getFunctionClose(SMBCCTX *c) noexcept
{
	if (c == nullptr || c->internal == nullptr)
		return nullptr;
	return c->close;
}

void smbc_setFunctionClose(SMBCCTX *c, smbc_close_fn v) noexcept
{
	if (c == nullptr || c->internal == nullptr)
		return;
	c->close = v;
}

smbc_opendir_fn smbc_getFunctionOpendir(SMBCCTX *c) noexcept
{
	if (c == nullptr || c->internal == nullptr)
		return nullptr;
	return c->opendir;
}

void smbc_setFunctionOpendir(SMBCCTX *c, smbc_opendir_fn v) noexcept
{
	if (c == nullptr || c->internal == nullptr)
		return;
	c->opendir = v;
}

smbc_closedir_fn smbc_getFunctionClosedir(SMBCCTX *c) noexcept
{
	if (c == nullptr || c->internal == nullptr)
		return nullptr;
	return c->closedir;
}

void smbc_setFunctionClosedir(SMBCCTX *c, smbc_closedir_fn v) noexcept
{
	if (c == nullptr || c->internal == nullptr)
		return;
	c->closedir = v;
}

smbc_readdir_fn smbc_getFunctionReaddir(SMBCCTX *c) noexcept
{
	if (c == nullptr || c->internal == nullptr)
		return nullptr;
	return c->readdir;
}

void smbc_setFunctionReaddir(SMBCCTX *c, smbc_readdir_fn v) noexcept
{
	if (c == nullptr || c->internal == nullptr)
		return;
	c->readdir = v;
}

smbc_getdents_fn smbc_getFunctionGetdents(SMBCCTX *c) noexcept
{
	if (c == nullptr || c->internal == nullptr)
		return nullptr;
	return c->getdents;
}

void smbc_setFunctionGetdents(SMBCCTX *c, smbc_getdents_fn v) noexcept
{
	if (c == nullptr || c->internal == nullptr)
		return;
	c->getdents = v;
}

smbc_mkdir_fn smbc_getFunctionMkdir(SMBCCTX *c) noexcept
{
	if (c == nullptr || c->internal == nullptr)
		return nullptr;
	return c->mkdir;
}

void smbc_setFunctionMkdir(SMBCCTX *c, smbc_mkdir_fn v) noexcept
{
	if (c == nullptr || c->internal == nullptr)
		return;
	c->mkdir = v;
}

smbc_rmdir_fn smbc_getFunctionRmdir(SMBCCTX *c) noexcept
{
	if (c == nullptr || c->internal == nullptr)
		return nullptr;
	return c->rmdir;
}

void smbc_setFunctionRmdir(SMBCCTX *c, smbc_rmdir_fn v) noexcept
{
	if (c == nullptr || c->internal == nullptr)
		return;
	c->rmdir = v;
}

smbc_telldir_fn smbc_getFunctionTelldir(SMBCCTX *c) noexcept
{
	if (c == nullptr || c->internal == nullptr)
		return nullptr;
	return c->telldir;
}

void smbc_setFunctionTelldir(SMBCCTX *c, smbc_telldir_fn v) noexcept
{
	if (c == nullptr || c->internal == nullptr)
		return;
	c->telldir = v;
}

smbc_lseekdir_fn smbc_getFunctionLseekdir(SMBCCTX *c) noexcept
{
	if (c == nullptr || c->internal == nullptr)
		return nullptr;
	return c->lseekdir;
}

void smbc_setFunctionLseekdir(SMBCCTX *c, smbc_lseekdir_fn v) noexcept
{
	if (c == nullptr || c->internal == nullptr)
		return;
	c->lseekdir = v;
}

smbc_fstatdir_fn smbc_getFunctionFstatdir(SMBCCTX *c) noexcept
{
	if (c == nullptr || c->internal == nullptr)
		return nullptr;
	return c->fstatdir;
}

void smbc_setFunctionFstatdir(SMBCCTX *c, smbc_fstatdir_fn v) noexcept
{
	if (c == nullptr || c->internal == nullptr)
		return;
	c->fstatdir = v;
}

smbc_chmod_fn smbc_getFunctionChmod(SMBCCTX *c) noexcept
{
	if (c == nullptr || c->internal == nullptr)
		return nullptr;
	return c->chmod;
}

void smbc_setFunctionChmod(SMBCCTX *c, smbc_chmod_fn v) noexcept
{
	if (c == nullptr || c->internal == nullptr)
		return;
	c->chmod = v;
}

smbc_utimes_fn smbc_getFunctionUtimes(SMBCCTX *c) noexcept
{
	if (c == nullptr || c->internal == nullptr)
		return nullptr;
	return c->utimes;
}

void smbc_setFunctionUtimes(SMBCCTX *c, smbc_utimes_fn v) noexcept
{
	if (c == nullptr || c->internal == nullptr)
		return;
	c->utimes = v;
}

smbc_setxattr_fn smbc_getFunctionSetxattr(SMBCCTX *c) noexcept
{
	if (c == nullptr || c->internal == nullptr)
		return nullptr;
	return c->setxattr;
}

void smbc_setFunctionSetxattr(SMBCCTX *c, smbc_setxattr_fn v) noexcept
{
	if (c == nullptr || c->internal == nullptr)
		return;
	c->setxattr = v;
}

smbc_getxattr_fn smbc_getFunctionGetxattr(SMBCCTX *c) noexcept
{
	if (c == nullptr || c->internal == nullptr)
		return nullptr;
	return c->getxattr;
}

void smbc_setFunctionGetxattr(SMBCCTX *c, smbc_getxattr_fn v) noexcept
{
	if (c == nullptr || c->internal == nullptr)
		return;
	c->getxattr = v;
}

smbc_removexattr_fn smbc_getFunctionRemovexattr(SMBCCTX *c) noexcept
{
	if (c == nullptr || c->internal == nullptr)
		return nullptr;
	return c->removexattr;
}

void smbc_setFunctionRemovexattr(SMBCCTX *c, smbc_removexattr_fn v) noexcept
{
	if (c == nullptr || c->internal == nullptr)
		return;
	c->removexattr = v;
}

smbc_listxattr_fn smbc_getFunctionListxattr(SMBCCTX *c) noexcept
{
	if (c == nullptr || c->internal == nullptr)
		return nullptr;
	return c->listxattr;
}

void smbc_setFunctionListxattr(SMBCCTX *c, smbc_listxattr_fn v) noexcept
{
	if (c == nullptr || c->internal == nullptr)
		return;
	c->listxattr = v;
}

smbc_print_file_fn smbc_getFunctionPrintFile(SMBCCTX *c) noexcept
{
	if (c == nullptr || c->internal == nullptr)
		return nullptr;
	return c->print_file;
}

void smbc_setFunctionPrintFile(SMBCCTX *c, smbc_print_file_fn v) noexcept
{
	if (c == nullptr || c->internal == nullptr)
		return;
	c->print_file = v;
}

smbc_open_print_job_fn smbc_getFunctionOpenPrintJob(SMBCCTX *c) noexcept
{
	if (c == nullptr || c->internal == nullptr)
		return nullptr;
	return c->open_print_job;
}

void smbc_setFunctionOpenPrintJob(SMBCCTX *c, smbc_open_print_job_fn v) noexcept
{
	if (c == nullptr || c->internal == nullptr)
		return;
	c->open_print_job = v;
}

smbc_list_print_jobs_fn smbc_getFunctionListPrintJobs(SMBCCTX *c) noexcept
{
	if (c == nullptr || c->internal == nullptr)
		return nullptr;
	return c->list_print_jobs;
}

void smbc_setFunctionListPrintJobs(SMBCCTX *c, smbc_list_print_jobs_fn v) noexcept
{
	if (c == nullptr || c->internal == nullptr)
		return;
	c->list_print_jobs = v;
}

smbc_unlink_print_job_fn smbc_getFunctionUnlinkPrintJob(SMBCCTX *c) noexcept
{
	if (c == nullptr || c->internal == nullptr)
		return nullptr;
	return c->unlink_print_job;
}

void smbc_setFunctionUnlinkPrintJob(SMBCCTX *c, smbc_unlink_print_job_fn v) noexcept
{
	if (c == nullptr || c->internal == nullptr)
		return;
	c->unlink_print_job = v;
}

smbc_statvfs_fn smbc_getFunctionStatVFS(SMBCCTX *c) noexcept
{
	if (c == nullptr || c->internal == nullptr)
		return nullptr;
	return c->internal->statvfs_fn;
}

void smbc_setFunctionStatVFS(SMBCCTX *c, smbc_statvfs_fn v) noexcept
{
	if (c == nullptr || c->internal == nullptr)
		return;
	c->internal->statvfs_fn = v;
}

smbc_fstatvfs_fn smbc_getFunctionFstatVFS(SMBCCTX *c) noexcept
{
	if (c == nullptr || c->internal == nullptr)
		return nullptr;
	return c->internal->fstatvfs_fn;
}

void smbc_setFunctionFstatVFS(SMBCCTX *c, smbc_fstatvfs_fn v) noexcept
{
	if (c == nullptr || c->internal == nullptr)
		return;
	c->internal->fstatvfs_fn = v;
}

smbc_ftruncate_fn smbc_getFunctionFtruncate(SMBCCTX *c) noexcept
{
	if (c == nullptr || c->internal == nullptr)
		return nullptr;
	return c->internal->ftruncate_fn;
}

void smbc_setFunctionFtruncate(SMBCCTX *c, smbc_ftruncate_fn v) noexcept
{
	if (c == nullptr || c->internal == nullptr)
		return;
	c->internal->ftruncate_fn = v;
}

smbc_splice_fn smbc_getFunctionSplice(SMBCCTX *c) noexcept
{
	if (c == nullptr || c->internal == nullptr)
		return nullptr;
	return c->internal->splice_fn;
}

void smbc_setFunctionSplice(SMBCCTX *c, smbc_splice_fn v) noexcept
{
	if (c == nullptr || c->internal == nullptr)
		return;
	c->internal->splice_fn = v;
}

smbc_notify_fn smbc_getFunctionNotify(SMBCCTX *c) noexcept
{
	if (c == nullptr || c->internal == nullptr)
		return nullptr;
	return c->internal->notify_fn;
}

void smbc_setFunctionNotify(SMBCCTX *c, smbc_notify_fn v) noexcept
{
	if (c == nullptr || c->internal == nullptr)
		return;
	c->internal->notify_fn = v;
}
