// NTSTATUS -> errno for the POSIX-style client calls, and core dumps into a
// private per-program directory.
#include <korvi/platform_errno.h>

#include <korvi/debug.h>
#include <korvi/fault.h>
#include <korvi/hpool.h>
#include <korvi/ntstatus.h>
#include <korvi/platform_uid.h>
#include <korvi/platform_user.h>
#include <korvi/util_general.h>
#include <korvi/util_sys.h>

#include "os/narrow.h"
#include "platform/hooks.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct status_errno_row {
	NTSTATUS status;
	int error;
};

// First match wins: keep the order.
const status_errno_row nt_errno_map[] = {
        {NT_STATUS_ACCESS_VIOLATION, EACCES},
        {NT_STATUS_INVALID_HANDLE, EBADF},
        {NT_STATUS_ACCESS_DENIED, EACCES},
        {NT_STATUS_OBJECT_NAME_NOT_FOUND, ENOENT},
        {NT_STATUS_OBJECT_PATH_NOT_FOUND, ENOENT},
        {NT_STATUS_SHARING_VIOLATION, EBUSY},
        {NT_STATUS_OBJECT_PATH_INVALID, ENOTDIR},
        {NT_STATUS_OBJECT_NAME_COLLISION, EEXIST},
        {NT_STATUS_PATH_NOT_COVERED, ENOENT},
        {NT_STATUS_UNSUCCESSFUL, EINVAL},
        {NT_STATUS_NOT_IMPLEMENTED, ENOSYS},
        {NT_STATUS_IN_PAGE_ERROR, EFAULT},
        {NT_STATUS_BAD_NETWORK_NAME, ENOENT},
        {NT_STATUS_PAGEFILE_QUOTA, EDQUOT},
        {NT_STATUS_QUOTA_EXCEEDED, EDQUOT},
        {NT_STATUS_REGISTRY_QUOTA_LIMIT, EDQUOT},
        {NT_STATUS_LICENSE_QUOTA_EXCEEDED, EDQUOT},
        {NT_STATUS_INVALID_PARAMETER, EINVAL},
        {NT_STATUS_NO_SUCH_DEVICE, ENODEV},
        {NT_STATUS_NO_SUCH_FILE, ENOENT},
        {NT_STATUS_NONEXISTENT_SECTOR, ESPIPE},
        {NT_STATUS_NO_MEMORY, ENOMEM},
        {NT_STATUS_CONFLICTING_ADDRESSES, EADDRINUSE},
        {NT_STATUS_NOT_MAPPED_VIEW, EINVAL},
        {NT_STATUS_UNABLE_TO_FREE_VM, EADDRINUSE},
        {NT_STATUS_ACCESS_DENIED, EACCES},
        {NT_STATUS_BUFFER_TOO_SMALL, ENOBUFS},
        {NT_STATUS_WRONG_PASSWORD, EACCES},
        {NT_STATUS_LOGON_FAILURE, EACCES},
        {NT_STATUS_INVALID_WORKSTATION, EACCES},
        {NT_STATUS_INVALID_LOGON_HOURS, EACCES},
        {NT_STATUS_PASSWORD_EXPIRED, EACCES},
        {NT_STATUS_ACCOUNT_DISABLED, EACCES},
        {NT_STATUS_DISK_FULL, ENOSPC},
        {NT_STATUS_INVALID_PIPE_STATE, EPIPE},
        {NT_STATUS_PIPE_BUSY, EPIPE},
        {NT_STATUS_PIPE_DISCONNECTED, EPIPE},
        {NT_STATUS_PIPE_NOT_AVAILABLE, ENOSYS},
        {NT_STATUS_FILE_IS_A_DIRECTORY, EISDIR},
        {NT_STATUS_NOT_SUPPORTED, ENOSYS},
        {NT_STATUS_NOT_A_DIRECTORY, ENOTDIR},
        {NT_STATUS_DIRECTORY_NOT_EMPTY, ENOTEMPTY},
        {NT_STATUS_NETWORK_UNREACHABLE, ENETUNREACH},
        {NT_STATUS_HOST_UNREACHABLE, EHOSTUNREACH},
        {NT_STATUS_CONNECTION_ABORTED, ECONNABORTED},
        {NT_STATUS_CONNECTION_REFUSED, ECONNREFUSED},
        {NT_STATUS_TOO_MANY_LINKS, EMLINK},
        {NT_STATUS_NETWORK_BUSY, EBUSY},
        {NT_STATUS_DEVICE_DOES_NOT_EXIST, ENODEV},
        {NT_STATUS_PIPE_BROKEN, EPIPE},
        {NT_STATUS_REMOTE_NOT_LISTENING, ECONNREFUSED},
        {NT_STATUS_NETWORK_ACCESS_DENIED, EACCES},
        {NT_STATUS_TOO_MANY_OPENED_FILES, EMFILE},
        {NT_STATUS_FLOAT_OVERFLOW, ERANGE},
        {NT_STATUS_FLOAT_UNDERFLOW, ERANGE},
        {NT_STATUS_INTEGER_OVERFLOW, ERANGE},
        {NT_STATUS_MEDIA_WRITE_PROTECTED, EROFS},
        {NT_STATUS_PIPE_CONNECTED, EISCONN},
        {NT_STATUS_MEMORY_NOT_ALLOCATED, EFAULT},
        {NT_STATUS_FLOAT_INEXACT_RESULT, ERANGE},
        {NT_STATUS_ILL_FORMED_PASSWORD, EACCES},
        {NT_STATUS_PASSWORD_RESTRICTION, EACCES},
        {NT_STATUS_ACCOUNT_RESTRICTION, EACCES},
        {NT_STATUS_PORT_CONNECTION_REFUSED, ECONNREFUSED},
        {NT_STATUS_NAME_TOO_LONG, ENAMETOOLONG},
        {NT_STATUS_REMOTE_DISCONNECT, ESHUTDOWN},
        {NT_STATUS_CONNECTION_DISCONNECTED, ECONNABORTED},
        {NT_STATUS_CONNECTION_RESET, ENETRESET},
        {NT_STATUS_PORT_MESSAGE_TOO_LONG, EMSGSIZE},
        {NT_STATUS_PROTOCOL_UNREACHABLE, ENOPROTOOPT},
        {NT_STATUS_ADDRESS_ALREADY_EXISTS, EADDRINUSE},
        {NT_STATUS_PORT_UNREACHABLE, EHOSTUNREACH},
        {NT_STATUS_IO_TIMEOUT, ETIMEDOUT},
        {NT_STATUS_RETRY, EAGAIN},
        {NT_STATUS_NOT_SAME_DEVICE, EXDEV},
};

// Process-wide: none until dump_core_setup succeeds.
char *corepath;
bool dumping;

char *get_default_corepath(const char *logbase, const char *progname)
{
	uid_t uid = getuid();
	const mode_t mode = 0700;
	char *tmp_corepath = hpool_asprintf(nullptr, "%s/cores", logbase);
	if (tmp_corepath == nullptr) {
		DEBUG(0, ("Out of memory\n"));
		return nullptr;
	}
	if (!directory_create_or_exist_strict(tmp_corepath, uid, mode)) {
		DEBUG(0, ("Failed to create %s for user %d with mode 0%o\n", tmp_corepath, (int)uid, (unsigned)mode));
		hpool_free(tmp_corepath);
		return nullptr;
	}
	char *full = hpool_asprintf_append(tmp_corepath, "/%s", progname);
	if (full == nullptr) {
		DEBUG(0, ("Out of memory\n"));
		hpool_free(tmp_corepath);
		return nullptr;
	}
	if (!directory_create_or_exist(full, mode)) {
		DEBUG(0, ("Failed to create %s for user %d with mode 0%o\n", full, (int)uid, (unsigned)mode));
		hpool_free(full);
		return nullptr;
	}
	return full;
}

} // namespace

KORVI_EXPORT int map_errno_from_nt_status(NTSTATUS status) noexcept
{
	DEBUG(10, ("map_errno_from_nt_status: 32 bit codes: code=%08x\n", (unsigned)NT_STATUS_V(status)));
	if (!(NT_STATUS_V(status) & 0xc0000000)) {
		return 0;
	}
	for (const auto &r : nt_errno_map) {
		if (NT_STATUS_V(r.status) == NT_STATUS_V(status)) {
			return r.error;
		}
	}
	return EINVAL;
}

KORVI_EXPORT void dump_core_setup(const char *progname, const char *logfile) noexcept
{
	char *logbase;
	if (logfile != nullptr && *logfile != '\0') {
		const char *end = strrchr(logfile, '/');
		size_t len = 0;
		logbase = end != nullptr && korvi::narrow_to(end - logfile, &len) ? hpool_strndup(nullptr, logfile, len)
		                                                                 : hpool_strdup(nullptr, logfile);
	} else {
		logbase = hpool_strdup(nullptr, korvi::platform::log_file_base());
	}
	if (logbase == nullptr) {
		return;
	}
	if (progname == nullptr) {
		DEBUG(0, ("PANIC: assert failed at %s(%d): %s\n", __FILE__, __LINE__, "progname != NULL"));
		smb_panic("assert failed: progname != NULL");
	}
	char *path = get_default_corepath(logbase, progname);
	if (path == nullptr) {
		DEBUG(0, ("Unable to setup corepath for %s: %s\n", progname, strerror(errno)));
		// A refused directory leaves no core path, not an older one.
		hpool_free(corepath);
		corepath = nullptr;
	} else {
		hpool_free(corepath);
		corepath = path;
	}
	hpool_free(logbase);
}

KORVI_EXPORT void dump_core(void) noexcept
{
	if (dumping) {
		DEBUG(0, ("dump_core() called recursive\n"));
		exit(1);
	}
	dumping = true;
	if (!korvi::platform::enable_core_files()) {
		DEBUG(0, ("Exiting on internal error (core file administratively disabled)\n"));
		exit(1);
	}
	if (geteuid() != sec_initial_uid()) {
		become_root();
	}
	if (corepath == nullptr) {
		DEBUG(0, ("Can not dump core: corepath not set up\n"));
		exit(1);
	}
	if (*corepath != '\0') {
		if (chdir(corepath) != 0) {
			DEBUG(0, ("unable to change to %s\n", corepath));
			DEBUG(0, ("refusing to dump core\n"));
			exit(1);
		}
		DEBUG(0, ("dumping core in %s\n", corepath));
	}
	umask(~(0700));
	dbgflush();
	CatchSignal(SIGABRT, SIG_DFL);
	abort();
}
