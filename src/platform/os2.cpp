// OS/2 stand-ins on Linux. Extended attributes live in the "user."
// namespace; OS/2 attribute names ignore letter case, so a get or remove
// whose exact name is missing falls back to a case-blind scan of the list.
#include <korvi/platform_os2.h>

#include <korvi/debug.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <glob.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

constexpr size_t kMaxNameLen = 255;
constexpr size_t kMaxValueLen = 65535;
constexpr size_t kTransferChunk = 131072;
constexpr char kPrefix[] = "user.";
constexpr size_t kPrefixLen = sizeof(kPrefix) - 1;

/* The copy buffer of sys_recvfile and drain_socket: one per thread, taken
 * from the heap on first use and given back at thread exit. As a
 * thread-local array it would sit in the library's static TLS block, which
 * must stay small for the library to load with dlopen. NULL when there is no
 * memory. */
char *transfer_buffer() noexcept
{
	struct holder {
		char *data = nullptr;
		~holder() { free(data); }
	};
	static thread_local holder buf;
	if (buf.data == nullptr) {
		buf.data = static_cast<char *>(malloc(kTransferChunk));
	}
	return buf.data;
}

const char *bare_name(const char *name)
{
	return strncmp(name, kPrefix, kPrefixLen) == 0 ? name + kPrefixLen : name;
}

// The platform name of an attribute: "user." and the bare name. A bare
// name too long for the platform's limit with the prefix fails there.
void platform_name(const char *name, char (&out)[kPrefixLen + kMaxNameLen + 1])
{
	snprintf(out, sizeof(out), "%s%s", kPrefix, bare_name(name));
}

bool bad_target(const char *path, int fd)
{
	return path == nullptr && fd == 0;
}

bool check_name(const char *path, int fd, const char *name)
{
	if (bad_target(path, fd) || name == nullptr || strlen(name) > kMaxNameLen) {
		errno = EINVAL;
		return false;
	}
	return true;
}

ssize_t raw_get(const char *path, int fd, const char *pname, void *value, size_t size)
{
	return path != nullptr ? getxattr(path, pname, value, size) : fgetxattr(fd, pname, value, size);
}

ssize_t raw_list(const char *path, int fd, char *list, size_t size)
{
	return path != nullptr ? listxattr(path, list, size) : flistxattr(fd, list, size);
}

int raw_remove(const char *path, int fd, const char *pname)
{
	return path != nullptr ? removexattr(path, pname) : fremovexattr(fd, pname);
}

// Looks for a stored "user." name equal to name apart from letter case and
// writes it to found. Keeps errno ENOATTR when there is none.
bool find_case_blind(const char *path, int fd, const char *name, char (&found)[kPrefixLen + kMaxNameLen + 1])
{
	char list[65536];
	ssize_t len = raw_list(path, fd, list, sizeof(list));
	if (len <= 0) {
		errno = ENOATTR;
		return false;
	}
	const char *want = bare_name(name);
	for (const char *p = list; p < list + len; p += strlen(p) + 1) {
		size_t n = strlen(p);
		if (n < sizeof(found) && strncmp(p, kPrefix, kPrefixLen) == 0 &&
		    strcasecmp(p + kPrefixLen, want) == 0) {
			memcpy(found, p, n + 1);
			return true;
		}
	}
	errno = ENOATTR;
	return false;
}

} // namespace

KORVI_EXPORT void maperrno(int rc) noexcept
{
	switch (rc) {
	case 2: // file not found
	case 3: // path not found
		errno = ENOENT;
		break;
	case 5:  // access denied
	case 32: // sharing violation
		errno = EACCES;
		break;
	case 6: // invalid handle
		errno = EBADF;
		break;
	case 8:   // not enough memory
	case 111: // buffer overflow
		errno = ERANGE;
		break;
	case 254: // invalid EA name
		errno = ENOATTR;
		break;
	default: // 87 invalid parameter, 124 invalid level, and the rest
		errno = EINVAL;
		break;
	}
}

KORVI_EXPORT ssize_t unigetxattr(const char *path, int fd, const char *name, void *value, size_t size) noexcept
{
	if (!check_name(path, fd, name)) {
		return -1;
	}
	char pname[kPrefixLen + kMaxNameLen + 1];
	platform_name(name, pname);
	ssize_t ret = raw_get(path, fd, pname, value, size);
	if (ret < 0 && errno == ENOATTR && find_case_blind(path, fd, name, pname)) {
		ret = raw_get(path, fd, pname, value, size);
	}
	// An empty value is how OS/2 spells a missing attribute.
	if (ret == 0) {
		errno = ENOATTR;
		ret = -1;
	}
	int saved = errno;
	DEBUG(5, ("unigetxattr : (%s:%d) %s %zd\n", path ? path : "null", fd, name, ret));
	errno = saved;
	return ret;
}

KORVI_EXPORT ssize_t unilistxattr(const char *path, int fd, char *list, size_t size) noexcept
{
	if (bad_target(path, fd)) {
		errno = EINVAL;
		return -1;
	}
	char raw[65536];
	ssize_t len = raw_list(path, fd, raw, sizeof(raw));
	if (len < 0) {
		int saved = errno;
		DEBUG(4, ("unilistxattr1 : (%s:%d) %d\n", path ? path : "null", fd, saved));
		errno = saved;
		return -1;
	}
	size_t total = 0;
	for (const char *p = raw; p < raw + len; p += strlen(p) + 1) {
		if (strncmp(p, kPrefix, kPrefixLen) != 0 || p[kPrefixLen] == '\0') {
			continue;
		}
		size_t n = strlen(p + kPrefixLen) + 1;
		if (list != nullptr && total + n <= size) {
			memcpy(list + total, p + kPrefixLen, n);
		}
		total += n;
	}
	DEBUG(5, ("unilistxattr : (%s:%d) %zu\n", path ? path : "null", fd, total));
	if (size < total) {
		errno = ERANGE;
		return list == nullptr ? (ssize_t)total : -1;
	}
	return (ssize_t)total;
}

KORVI_EXPORT int uniremovexattr(const char *path, int fd, const char *name) noexcept
{
	if (!check_name(path, fd, name)) {
		return -1;
	}
	char pname[kPrefixLen + kMaxNameLen + 1];
	platform_name(name, pname);
	int ret = raw_remove(path, fd, pname);
	if (ret < 0 && errno == ENOATTR && find_case_blind(path, fd, name, pname)) {
		ret = raw_remove(path, fd, pname);
	}
	return ret;
}

KORVI_EXPORT int unisetxattr(const char *path, int fd, const char *name, const void *value, size_t size,
                             int flags) noexcept
{
	DEBUG(5, ("unisetxattr : (%s:%d) %s %zu\n", path ? path : "null", fd, name ? name : "null", (size_t)size));
	if (!check_name(path, fd, name) || (value == nullptr && size != 0)) {
		errno = EINVAL;
		return -1;
	}
	if (size > kMaxValueLen) {
		errno = E2BIG;
		return -1;
	}
	if (flags & (XATTR_CREATE | XATTR_REPLACE)) {
		int saved = errno;
		bool exists = unigetxattr(path, fd, name, nullptr, 0) > 0;
		errno = saved;
		if ((flags & XATTR_CREATE) && exists) {
			errno = EEXIST;
			return -1;
		}
		if ((flags & XATTR_REPLACE) && !exists) {
			errno = ENOATTR;
			return -1;
		}
	}
	if (size == 0) {
		// Deleting a missing attribute is no failure, as on OS/2.
		int ret = uniremovexattr(path, fd, name);
		if (ret < 0 && errno == ENOATTR) {
			return 0;
		}
		return ret;
	}
	char pname[kPrefixLen + kMaxNameLen + 1];
	platform_name(name, pname);
	return path != nullptr ? setxattr(path, pname, value, size, 0) : fsetxattr(fd, pname, value, size, 0);
}

KORVI_EXPORT unsigned char randbyte(void) noexcept
{
	unsigned char c;
	os2_randget(&c, 1);
	return c;
}

KORVI_EXPORT bool os2_GetExeName(char *buf, size_t size) noexcept
{
	if (buf == nullptr || size == 0) {
		return false;
	}
	ssize_t n = readlink("/proc/self/exe", buf, size);
	if (n < 0 || (size_t)n >= size) {
		return false;
	}
	buf[n] = '\0';
	return true;
}

KORVI_EXPORT bool os2_GetExePath(char *buff) noexcept
{
	constexpr size_t kCallerBuffer = 1024;
	char name[kCallerBuffer];
	if (buff == nullptr || !os2_GetExeName(name, sizeof(name))) {
		return false;
	}
	char *slash = strrchr(name, '/');
	if (slash == nullptr) {
		return false;
	}
	// The root directory keeps its one separator.
	if (slash == name) {
		slash++;
	}
	*slash = '\0';
	memcpy(buff, name, strlen(name) + 1);
	return true;
}

KORVI_EXPORT int os2_setdatetime(time_t t) noexcept
{
	struct timespec ts = {t, 0};
	if (clock_settime(CLOCK_REALTIME, &ts) != 0) {
		int saved = errno;
		printf("DosSetDateTime error : return code = %u\n", (unsigned)saved);
		errno = saved;
		return -1;
	}
	return 0;
}

KORVI_EXPORT int os2_isattribute(const char *path, unsigned short attr) noexcept
{
	if (path == nullptr) {
		return 1;
	}
	glob_t g;
	memset(&g, 0, sizeof(g));
	if (glob(path, GLOB_NOSORT, nullptr, &g) != 0) {
		globfree(&g);
		return 1;
	}
	int result = 1;
	for (size_t i = 0; i < g.gl_pathc && result != 0; i++) {
		const char *match = g.gl_pathv[i];
		const char *base = strrchr(match, '/');
		base = base ? base + 1 : match;
		struct stat st;
		switch (attr) {
		case 0x01:
			if (stat(match, &st) == 0 && (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) {
				result = 0;
			}
			break;
		case 0x02:
			if (base[0] == '.') {
				result = 0;
			}
			break;
		default: // system and archive bits do not exist here
			break;
		}
	}
	globfree(&g);
	return result;
}

KORVI_EXPORT int os2_ftruncate(int fd, int64_t length) noexcept
{
	return ftruncate(fd, (off_t)length);
}

KORVI_EXPORT ssize_t sys_recvfile(int fromfd, int tofd, off_t offset, size_t count) noexcept
{
	DEBUG(10, ("default_sys_recvfile: from = %d, to = %d, offset=%.0f, count = %lu\n", fromfd, tofd, (double)offset,
	           (unsigned long)count));
	if (count == 0) {
		return 0;
	}
	if (tofd != -1 && offset != (off_t)-1) {
		if (lseek(tofd, offset, SEEK_SET) == -1 && errno != ESPIPE) {
			return -1;
		}
	}
	char *buffer = transfer_buffer();
	if (buffer == nullptr) {
		errno = ENOMEM;
		return -1;
	}
	size_t total = 0;
	size_t written = 0;
	int write_errno = 0;
	bool writing = tofd != -1;
	while (total < count) {
		size_t want = count - total < kTransferChunk ? count - total : kTransferChunk;
		ssize_t got;
		do {
			got = read(fromfd, buffer, want);
		} while (got == -1 && errno == EINTR);
		if (got <= 0) {
			// What reached the target stays counted.
			if (got == 0) {
				errno = EPIPE;
			}
			if (written > 0) {
				return (ssize_t)written;
			}
			return -1;
		}
		size_t done = 0;
		while (writing && done < (size_t)got) {
			ssize_t w = write(tofd, buffer + done, (size_t)got - done);
			if (w == -1 && errno == EINTR) {
				continue;
			}
			if (w <= 0) {
				write_errno = w < 0 ? errno : ENOSPC;
				writing = false;
				break;
			}
			done += (size_t)w;
			written += (size_t)w;
		}
		total += (size_t)got;
	}
	if (write_errno != 0) {
		errno = write_errno;
		if (written == 0) {
			return -1;
		}
	}
	return (ssize_t)written;
}

KORVI_EXPORT ssize_t drain_socket(int sockfd, size_t count) noexcept
{
	if (count == 0) {
		return 0;
	}
	char *buffer = transfer_buffer();
	if (buffer == nullptr) {
		errno = ENOMEM;
		return -1;
	}
	int flags = fcntl(sockfd, F_GETFL);
	if (flags == -1 || fcntl(sockfd, F_SETFL, flags & ~O_NONBLOCK) == -1) {
		return -1;
	}
	ssize_t result = (ssize_t)count;
	size_t total = 0;
	while (total < count) {
		size_t want = count - total < kTransferChunk ? count - total : kTransferChunk;
		ssize_t got = read(sockfd, buffer, want);
		if (got == -1 && errno == EINTR) {
			continue;
		}
		if (got <= 0) {
			result = -1;
			break;
		}
		total += (size_t)got;
	}
	int saved = errno;
	if (fcntl(sockfd, F_SETFL, flags) == -1) {
		return -1;
	}
	errno = saved;
	return result;
}

KORVI_EXPORT ssize_t sys_sendfile(int, int, const DATA_BLOB *, off_t, size_t) noexcept
{
	errno = ENOSYS;
	return -1;
}
