/* Platform helpers standing in for services the rest of the library takes
 * from the operating system: extended attributes in the "user." namespace,
 * a pollable pipe, secure random bytes, the running program's location, the
 * system clock, file truncation, a file-attribute test, and the receive,
 * drain and send helpers of the file-transfer code.
 *
 * Attribute names are given without a namespace ("DOSATTRIB") or with the
 * "user." one; both name the same attribute, and listings return names
 * without the namespace. Names are at most 255 characters and values at
 * most 65535 bytes. A missing attribute is ENOATTR, which is ENODATA here.
 *
 * Threads: an object and everything made under it belong to one thread at a
 * time (README.md, "Threads"). */
#ifndef KORVI_PLATFORM_OS2_H
#define KORVI_PLATFORM_OS2_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include <errno.h>
#include <time.h>
#include <korvi/data_blob.h>
#include <korvi/export.h>
#include <korvi/os.h>

#ifndef ENOATTR
#define ENOATTR ENODATA
#endif

KORVI_BEGIN_DECLS

/* Each attribute routine works on path, or on descriptor fd when path is
 * NULL (a NULL path with fd 0 is EINVAL). They return -1 with errno set on
 * failure, allocate nothing the caller owns and never follow a name that
 * differs from the given one except by letter case. */

/* Value length (value NULL: length only), or -1 (ENOATTR missing, ERANGE
 * buffer too small, EINVAL bad argument or name over 255). */
KORVI_EXPORT ssize_t unigetxattr(const char *path, int fd, const char *name, void *value, size_t size) KORVI_NOEXCEPT;
/* Total length of the NUL-separated name list; list NULL or too small:
 * ERANGE, with the total for a NULL list and -1 otherwise. */
KORVI_EXPORT ssize_t unilistxattr(const char *path, int fd, char *list, size_t size) KORVI_NOEXCEPT;
/* 0, or -1 (ENOATTR when the attribute is missing). */
KORVI_EXPORT int uniremovexattr(const char *path, int fd, const char *name) KORVI_NOEXCEPT;
/* flags: 0, XATTR_CREATE (EEXIST when present) or XATTR_REPLACE (ENOATTR
 * when missing). A zero-length value removes the attribute; values over
 * 65535 bytes fail with E2BIG. 0 or -1. */
KORVI_EXPORT int unisetxattr(const char *path, int fd, const char *name, const void *value, size_t size,
                             int flags) KORVI_NOEXCEPT;
/* Sets errno from an OS/2 return code. */
KORVI_EXPORT void maperrno(int rc) KORVI_NOEXCEPT;

/* One secure random byte (as os2_randget, <korvi/os.h>). */
KORVI_EXPORT unsigned char randbyte(void) KORVI_NOEXCEPT;

/* Full path of the running executable into buf (size bytes with the NUL);
 * false when it cannot be read or does not fit. */
KORVI_EXPORT bool os2_GetExeName(char *buf, size_t size) KORVI_NOEXCEPT;
/* Directory of the running executable without the trailing "/", into a
 * caller buffer of 1024 bytes; false when it cannot be had or does not fit. */
KORVI_EXPORT bool os2_GetExePath(char *buff) KORVI_NOEXCEPT;
/* Sets the system clock to t; 0, or -1 with errno (EPERM without the right). */
KORVI_EXPORT int os2_setdatetime(time_t t) KORVI_NOEXCEPT;
/* attribute 0x01 read-only, 0x02 hidden, 0x04 system, 0x20 archive: 0 when a
 * file matching the glob pattern path has it, else 1 (system and archive
 * never match here). */
KORVI_EXPORT int os2_isattribute(const char *path, unsigned short attr) KORVI_NOEXCEPT;
/* 0, or -1 with errno. */
KORVI_EXPORT int os2_ftruncate(int fd, int64_t length) KORVI_NOEXCEPT;

/* Reads count bytes from fromfd and writes them to tofd (at offset unless
 * it is -1; tofd -1 discards). Bytes written, or -1 when nothing was
 * written; after a write failure the rest is still read and discarded and
 * the write's errno is kept. */
KORVI_EXPORT ssize_t sys_recvfile(int fromfd, int tofd, off_t offset, size_t count) KORVI_NOEXCEPT;
/* Reads and discards count bytes (blocking while it does); count or -1. */
KORVI_EXPORT ssize_t drain_socket(int sockfd, size_t count) KORVI_NOEXCEPT;
/* Always -1 with ENOSYS: callers fall back to reading and writing. */
KORVI_EXPORT ssize_t sys_sendfile(int tofd, int fromfd, const DATA_BLOB *header, off_t offset,
                                  size_t count) KORVI_NOEXCEPT;

KORVI_END_DECLS

#endif
