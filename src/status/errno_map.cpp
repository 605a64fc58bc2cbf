// The system calls' errno -> NTSTATUS table.
#include <errno.h>
#include <stddef.h>

#include "status/errno_map.h"

// A missing extended attribute: ENODATA on Linux, as the OS/2 stand-ins
// (<korvi/platform_os2.h>) report it.
#ifndef ENOATTR
#define ENOATTR ENODATA
#endif

namespace {

struct errno_row {
	int unix_error;
	NTSTATUS status;
};

// First match wins: keep the order.
const errno_row unix_nt_errmap[] = {
        {EAGAIN, NT_STATUS_NETWORK_BUSY},
        {EINTR, NT_STATUS_RETRY},
        {ENOBUFS, NT_STATUS_INSUFFICIENT_RESOURCES},
        {EPERM, NT_STATUS_ACCESS_DENIED},
        {EACCES, NT_STATUS_ACCESS_DENIED},
        {ENOENT, NT_STATUS_OBJECT_NAME_NOT_FOUND},
        {ENOTDIR, NT_STATUS_NOT_A_DIRECTORY},
        {EIO, NT_STATUS_IO_DEVICE_ERROR},
        {EBADF, NT_STATUS_INVALID_HANDLE},
        {EINVAL, NT_STATUS_INVALID_PARAMETER},
        {EEXIST, NT_STATUS_OBJECT_NAME_COLLISION},
        {ENFILE, NT_STATUS_TOO_MANY_OPENED_FILES},
        {EMFILE, NT_STATUS_TOO_MANY_OPENED_FILES},
        {ENOSPC, NT_STATUS_DISK_FULL},
        {ENOMEM, NT_STATUS_NO_MEMORY},
        {EISDIR, NT_STATUS_FILE_IS_A_DIRECTORY},
        {EMSGSIZE, NT_STATUS_PORT_MESSAGE_TOO_LONG},
        {EPIPE, NT_STATUS_CONNECTION_DISCONNECTED},
        {EMLINK, NT_STATUS_TOO_MANY_LINKS},
        {ENOSYS, NT_STATUS_NOT_SUPPORTED},
        {ELOOP, NT_STATUS_OBJECT_PATH_NOT_FOUND},
#ifdef EFTYPE
        {EFTYPE, NT_STATUS_OBJECT_PATH_NOT_FOUND},
#endif
        {EDQUOT, NT_STATUS_DISK_FULL},
        {ENOTEMPTY, NT_STATUS_DIRECTORY_NOT_EMPTY},
        {EXDEV, NT_STATUS_NOT_SAME_DEVICE},
        {EROFS, NT_STATUS_ACCESS_DENIED},
        {ENAMETOOLONG, NT_STATUS_OBJECT_NAME_INVALID},
        {EFBIG, NT_STATUS_DISK_FULL},
        {EADDRINUSE, NT_STATUS_ADDRESS_ALREADY_ASSOCIATED},
        {ENETUNREACH, NT_STATUS_NETWORK_UNREACHABLE},
        {EHOSTUNREACH, NT_STATUS_HOST_UNREACHABLE},
        {ECONNREFUSED, NT_STATUS_CONNECTION_REFUSED},
        {ETIMEDOUT, NT_STATUS_IO_TIMEOUT},
        {ECONNABORTED, NT_STATUS_CONNECTION_ABORTED},
        {ECONNRESET, NT_STATUS_CONNECTION_RESET},
        {ENODEV, NT_STATUS_DEVICE_DOES_NOT_EXIST},
#ifdef ENOATTR
        {ENOATTR, NT_STATUS_NOT_FOUND},
#endif
        {ECANCELED, NT_STATUS_CANCELLED},
        {EOPNOTSUPP, NT_STATUS_NOT_SUPPORTED},
        {ETXTBSY, NT_STATUS_SHARING_VIOLATION},
        {EOVERFLOW, NT_STATUS_ALLOTTED_SPACE_EXCEEDED},
};

} // namespace

KORVI_BEGIN_DECLS

KORVI_EXPORT NTSTATUS map_nt_error_from_unix(int unix_error) noexcept
{
	if (unix_error == 0) {
		// Called without a failure: there is nothing to name.
		return NT_STATUS_UNSUCCESSFUL;
	}
	for (const errno_row &r : unix_nt_errmap) {
		if (r.unix_error == unix_error) {
			return r.status;
		}
	}
	return NT_STATUS_ACCESS_DENIED;
}

KORVI_END_DECLS
