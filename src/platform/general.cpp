// General utilities of the kx3 layer: plain process-wide state (protocol
// level, client architecture, host-name caches) and small queries.
#include <climits>
#include <algorithm>
#include <korvi/platform_general.h>

#include <korvi/charset.h>
#include <korvi/debug.h>
#include <korvi/fault.h>
#include <korvi/platform_errno.h>
#include <korvi/platform_string.h>
#include <korvi/platform_user.h>
#include <korvi/util_general.h>
#include <korvi/util_identity.h>
#include <korvi/util_sys.h>

#include "platform/hooks.h"
#include "util/hash.h"
#include "os/enum_range.h"
#include "os/alias.h"
#include "os/narrow.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <netdb.h>
#include <pwd.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef KORVI_VERSION_TEXT
#define KORVI_VERSION_TEXT "0.0.0"
#endif

namespace {

enum protocol_types protocol_level = PROTOCOL_COREPLUS;
enum remote_arch_types remote_arch = RA_UNKNOWN;
const char *remote_arch_name;
char *cached_hostname;
char *cached_hostname_upper;

const struct {
	enum remote_arch_types type;
	const char *name;
} remote_arch_table[] = {
        {RA_WFWG, "WfWg"},   {RA_OS2, "OS2"},       {RA_WIN95, "Win95"},     {RA_WINNT, "WinNT"},
        {RA_WIN2K, "Win2K"}, {RA_WINXP, "WinXP"},   {RA_WIN2K3, "Win2K3"},   {RA_VISTA, "Vista"},
        {RA_KORVI, "Korvi"}, {RA_CIFSFS, "CIFSFS"}, {RA_WINXP64, "WinXP64"}, {RA_OSX, "OSX"},
};

} // namespace

KORVI_EXPORT enum protocol_types get_Protocol(void) noexcept
{
	return protocol_level;
}

KORVI_EXPORT void set_Protocol(enum protocol_types p) noexcept
{
	if (!korvi::enum_in(p, PROTOCOL_NONE, PROTOCOL_SMB3_11)) {
		return;
	}
	protocol_level = p;
}

KORVI_EXPORT void set_remote_arch(enum remote_arch_types type) noexcept
{
	remote_arch = RA_UNKNOWN;
	remote_arch_name = "UNKNOWN";
	if (!korvi::enum_in(type, RA_UNKNOWN, RA_OSX)) {
		return; // unknown, as a type the table does not name
	}
	for (const auto &row : remote_arch_table) {
		if (row.type == type) {
			remote_arch = type;
			remote_arch_name = row.name;
		}
	}
	DEBUG(10, ("set_remote_arch: Client arch is '%s'\n", remote_arch_name));
}

KORVI_EXPORT enum remote_arch_types get_remote_arch(void) noexcept
{
	return remote_arch;
}

KORVI_EXPORT const char *get_remote_arch_str(void) noexcept
{
	return remote_arch_name != nullptr ? remote_arch_name : "UNKNOWN";
}

KORVI_EXPORT void ra_lanman_string(const char *native_lanman) noexcept
{
	if (native_lanman == nullptr) {
		return;
	}
	if (strcmp(native_lanman, "Windows 2002 5.1") == 0) {
		set_remote_arch(RA_WINXP);
	} else if (strcmp(native_lanman, "Windows XP 5.2") == 0) {
		set_remote_arch(RA_WINXP64);
	} else if (strcmp(native_lanman, "Windows Server 2003 5.2") == 0) {
		set_remote_arch(RA_WIN2K3);
	}
}

KORVI_EXPORT void log_stack_trace(void) noexcept
{
	DEBUG(0, ("unable to produce a stack trace on this platform\n"));
}

KORVI_EXPORT void smb_panic_kx3(const char *why) noexcept
{
	DEBUG(0, ("PANIC (pid %llu): %s\n", (unsigned long long)getpid(), why ? why : ""));
	log_stack_trace();
	const char *cmd = korvi::platform::panic_action();
	if (cmd != nullptr && *cmd != '\0') {
		DEBUG(0, ("smb_panic(): calling panic action [%s]\n", cmd));
		int result = system(cmd);
		if (result == -1) {
			DEBUG(0, ("smb_panic(): fork failed in panic action: %s\n", strerror(errno)));
		} else {
			DEBUG(0, ("smb_panic(): action returned status %d\n", WEXITSTATUS(result)));
		}
	}
	dump_core();
}

KORVI_EXPORT const char *tab_depth(int level, int depth) noexcept
{
	if (level <= 1000 && CHECK_DEBUGLVL(level)) {
		dbgtext("%*s", depth * 4, "");
	}
	return "";
}

KORVI_EXPORT bool file_exist_stat(const char *fname, struct stat_ex *sbuf, bool fake_dir_create_times) noexcept
{
	struct stat_ex st;
	if (sbuf == nullptr) {
		sbuf = &st;
	}
	if (sys_stat(fname, sbuf, fake_dir_create_times) != 0) {
		return false;
	}
	return S_ISREG(sbuf->st_ex_mode) || S_ISFIFO(sbuf->st_ex_mode);
}

KORVI_EXPORT bool socket_exist(const char *fname) noexcept
{
	struct stat_ex st;
	if (sys_stat(fname, &st, false) != 0) {
		return false;
	}
	return S_ISSOCK(st.st_ex_mode);
}

KORVI_EXPORT uint64_t get_file_size_stat(const struct stat_ex *sbuf) noexcept
{
	return (uint64_t)sbuf->st_ex_size;
}

KORVI_EXPORT bool check_same_dev_ino(const struct stat_ex *sbuf1, const struct stat_ex *sbuf2) noexcept
{
	return sbuf1->st_ex_dev == sbuf2->st_ex_dev && sbuf1->st_ex_ino == sbuf2->st_ex_ino;
}

KORVI_EXPORT bool check_same_stat(const struct stat_ex *sbuf1, const struct stat_ex *sbuf2) noexcept
{
	return sbuf1->st_ex_uid == sbuf2->st_ex_uid && sbuf1->st_ex_gid == sbuf2->st_ex_gid &&
	       check_same_dev_ino(sbuf1, sbuf2);
}

KORVI_EXPORT const char *readdirname(DIR *p) noexcept
{
	if (p == nullptr) {
		return nullptr;
	}
	struct dirent *ptr = readdir(p);
	if (ptr == nullptr) {
		return nullptr;
	}
	return hpool_strdup(hpool_tos(), ptr->d_name);
}

KORVI_EXPORT ssize_t write_data_at_offset(int fd, const char *buffer, size_t N, off_t pos) noexcept
{
	if (pos == (off_t)-1) {
		return write_data(fd, buffer, N);
	}
	size_t total = 0;
	while (total < N) {
		ssize_t ret = sys_pwrite(fd, buffer + total, N - total, pos);
		if (ret == -1 && errno == ESPIPE) {
			ssize_t rest = write_data(fd, buffer + total, N - total);
			return rest < 0 ? -1 : (ssize_t)total + rest;
		}
		if (ret == -1) {
			DEBUG(0, ("write_data_at_offset: write failure. Error = %s\n", strerror(errno)));
			return -1;
		}
		if (ret == 0) {
			return (ssize_t)total;
		}
		total += (size_t)ret;
		pos += ret;
	}
	return (ssize_t)total;
}

KORVI_EXPORT bool fcntl_getlock(int fd, off_t *poffset, off_t *pcount, int *ptype, pid_t *ppid) noexcept
{
	DEBUG(8,
	      ("fcntl_getlock fd=%d offset=%.0f count=%.0f type=%d\n", fd, (double)*poffset, (double)*pcount, *ptype));
	struct flock lock;
	memset(&lock, 0, sizeof(lock));
	if (!korvi::narrow_to(*ptype, &lock.l_type)) {
		errno = EINVAL;
		return false;
	}
	lock.l_whence = SEEK_SET;
	lock.l_start = *poffset;
	lock.l_len = *pcount;
	lock.l_pid = 0;
	if (fcntl(fd, F_GETLK, &lock) == -1) {
		int saved = errno;
		DEBUG(3, ("fcntl_getlock: lock request failed at offset %.0f count %.0f type %d (%s)\n",
		          (double)*poffset, (double)*pcount, *ptype, strerror(errno)));
		errno = saved;
		return false;
	}
	*ptype = lock.l_type;
	*poffset = lock.l_start;
	*pcount = lock.l_len;
	*ppid = lock.l_pid;
	DEBUG(3, ("fcntl_getlock: fd %d is returned info %d pid %u\n", fd, (int)lock.l_type, (unsigned)lock.l_pid));
	return true;
}

KORVI_EXPORT int set_maxfiles(int requested_max) noexcept
{
	return requested_max;
}

KORVI_EXPORT char *uidtoname(uid_t uid) noexcept
{
	HPOOL_CTX *ctx = hpool_tos();
	struct passwd *pw = getpwuid_alloc(ctx, uid);
	if (pw != nullptr) {
		char *name = hpool_steal(ctx, pw->pw_name);
		hpool_free(pw);
		return name;
	}
	return hpool_asprintf(ctx, "%ld", (long)uid);
}

KORVI_EXPORT char *gidtoname(gid_t gid) noexcept
{
	struct group *grp = getgrgid(gid);
	if (grp != nullptr) {
		return hpool_strdup(hpool_tos(), grp->gr_name);
	}
	return hpool_asprintf(hpool_tos(), "%d", (int)gid);
}

KORVI_EXPORT uid_t nametouid(const char *name) noexcept
{
	if (name == nullptr) {
		return (uid_t)-1;
	}
	struct passwd *pass = Get_Pwnam_alloc(nullptr, name);
	if (pass != nullptr) {
		uid_t u = pass->pw_uid;
		hpool_free(pass);
		return u;
	}
	char *p = nullptr;
	long u = strtol(name, &p, 0);
	uid_t uid = 0;
	if (p != name && *p == '\0' && korvi::narrow_to(u, &uid)) {
		return uid;
	}
	return (uid_t)-1;
}

KORVI_EXPORT gid_t nametogid(const char *name) noexcept
{
	if (name == nullptr) {
		return (gid_t)-1;
	}
	char *p = nullptr;
	long g = strtol(name, &p, 0);
	gid_t gid = 0;
	if (p != name && *p == '\0' && korvi::narrow_to(g, &gid)) {
		return gid;
	}
	struct group *grp = getgrnam(name);
	if (grp != nullptr) {
		return grp->gr_gid;
	}
	return (gid_t)-1;
}

KORVI_EXPORT const char *myhostname(void) noexcept
{
	if (cached_hostname == nullptr) {
		cached_hostname = get_myname(nullptr);
	}
	return cached_hostname;
}

KORVI_EXPORT const char *myhostname_upper(void) noexcept
{
	if (cached_hostname_upper == nullptr) {
		const char *name = myhostname();
		if (name == nullptr) {
			return nullptr;
		}
		cached_hostname_upper = strupper_hpool(nullptr, name);
	}
	return cached_hostname_upper;
}

KORVI_EXPORT bool name_to_fqdn(char *fqdn, const char *name) noexcept
{
	struct addrinfo hints;
	memset(&hints, 0, sizeof(hints));
	hints.ai_socktype = SOCK_DGRAM;
	hints.ai_flags = AI_CANONNAME;
	struct addrinfo *result = nullptr;
	int ret = getaddrinfo(name, nullptr, &hints, &result);
	if (ret != 0 || result == nullptr || result->ai_canonname == nullptr) {
		DEBUG(1, ("getaddrinfo: %s\n", ret != 0 ? gai_strerror(ret) : "no canonical name"));
		DEBUG(10, ("name_to_fqdn: lookup for %s failed.\n", name));
		snprintf(fqdn, sizeof(fstring), "%s", name);
		if (result != nullptr) {
			freeaddrinfo(result);
		}
		return false;
	}
	const char *full = result->ai_canonname;
	if (strchr(full, '.') == nullptr) {
		DEBUG(1, ("WARNING: your /etc/hosts file may be broken!\n"));
		DEBUGADD(1, ("    Full qualified domain names (FQDNs) should not be specified\n"));
		DEBUGADD(1, ("    as an alias in /etc/hosts. FQDN should be the first name\n"));
		DEBUGADD(1, ("    prior to any aliases.\n"));
	}
	if (strcasecmp(full, "localhost.localdomain") == 0) {
		DEBUG(1, ("WARNING: your /etc/hosts file may be broken!\n"));
		DEBUGADD(1, ("    Specifying the machine hostname for address 127.0.0.1 may lead\n"));
		DEBUGADD(1, ("    to Kerberos authentication problems as localhost.localdomain\n"));
		DEBUGADD(1, ("    may end up being used instead of the real machine FQDN.\n"));
	}
	DEBUG(10, ("name_to_fqdn: lookup for %s -> %s.\n", name, full));
	snprintf(fqdn, sizeof(fstring), "%s", full);
	freeaddrinfo(result);
	return true;
}

KORVI_EXPORT void add_to_large_array(HPOOL_CTX *mem_ctx, size_t element_size, void *element, void *_array,
                                     uint32_t *num_elements, ssize_t *array_size) noexcept
{
	void **array = (void **)_array;
	if (*array_size < 0) {
		return;
	}
	const size_t limit = 0x10000000 / (element_size ? element_size : 1);
	if (*array == nullptr) {
		if (*array_size == 0) {
			*array_size = 128;
		}
		if ((size_t)*array_size >= limit) {
			goto error;
		}
		*array = _hpool_array(mem_ctx, element_size, *array_size, "large array");
		if (*array == nullptr) {
			goto error;
		}
	}
	{
		// The element may be one of the array's own, which growing it can
		// move: take it by its place in the array.
		size_t src_at = 0;
		bool inside = korvi::offset_in(*array, element_size * *num_elements, element, &src_at);
		if (*num_elements == (size_t)*array_size) {
			*array_size *= 2;
			if ((size_t)*array_size >= limit) {
				goto error;
			}
			void *grown =
			        _hpool_realloc_array(mem_ctx, *array, element_size, *array_size, "large array");
			if (grown == nullptr) {
				goto error;
			}
			*array = grown;
		}
		char *from = inside ? (char *)(*array) + src_at : (char *)element;
		memmove((char *)(*array) + element_size * (*num_elements), from, element_size);
		*num_elements += 1;
		return;
	}
error:
	*num_elements = 0;
	*array_size = -1;
}

KORVI_EXPORT void *smb_xmalloc_array(size_t size, unsigned int count) noexcept
{
	if (size == 0) {
		smb_panic("smb_xmalloc_array: called with zero size");
	}
	size_t bytes = 0;
	if (count >= 0x10000000 / size || __builtin_mul_overflow(size, (size_t)count, &bytes)) {
		smb_panic("smb_xmalloc_array: alloc size too large");
	}
	void *p = malloc(bytes);
	if (p == nullptr) {
		DEBUG(0, ("smb_xmalloc_array failed to allocate %lu * %lu bytes\n", (unsigned long)size,
		          (unsigned long)count));
		smb_panic("smb_xmalloc_array: malloc failed");
	}
	return p;
}

KORVI_EXPORT int smb_xvasprintf(char **ptr, const char *format, va_list ap) noexcept
{
	va_list ap2;
	va_copy(ap2, ap);
	int n = vasprintf(ptr, format, ap2);
	va_end(ap2);
	if (n == -1 || *ptr == nullptr) {
		smb_panic("smb_xvasprintf: out of memory");
	}
	return n;
}

KORVI_EXPORT void zero_free(void *p, size_t size) noexcept
{
	if (p == nullptr) {
		return;
	}
	explicit_bzero(p, size);
	free(p);
}

KORVI_EXPORT uint32_t str_checksum(const char *s) noexcept
{
	if (s == nullptr) {
		return 0;
	}
	return korvi::util::jenkins_hash(s, strlen(s), 0);
}

KORVI_EXPORT bool any_nt_status_not_ok(NTSTATUS err1, NTSTATUS err2, NTSTATUS *result) noexcept
{
	if (!NT_STATUS_IS_OK(err1)) {
		*result = err1;
		return true;
	}
	if (!NT_STATUS_IS_OK(err2)) {
		*result = err2;
		return true;
	}
	return false;
}

KORVI_EXPORT int timeval_to_msec(struct timeval t) noexcept
{
	// Saturated: a time past what an int of milliseconds holds is not cut
	// into a short or negative one.
	const int64_t s = std::clamp<int64_t>(t.tv_sec, INT_MIN / 1000 - 1, INT_MAX / 1000 + 1);
	const int64_t us = std::clamp<int64_t>(t.tv_usec, -1000000, 1000000);
	return (int)std::clamp<int64_t>(s * 1000 + (us + 999) / 1000, INT_MIN, INT_MAX);
}

KORVI_EXPORT bool parent_dirname(HPOOL_CTX *mem_ctx, const char *dir, char **parent, const char **name) noexcept
{
	const char *p = strrchr(dir, '/');
	if (p == nullptr) {
		*parent = hpool_strdup(mem_ctx, ".");
		if (*parent == nullptr) {
			return false;
		}
		if (name != nullptr) {
			*name = dir;
		}
		return true;
	}
	size_t len = 0;
	*parent = korvi::narrow_to(p - dir, &len) ? hpool_strndup(mem_ctx, dir, len) : nullptr;
	if (*parent == nullptr) {
		return false;
	}
	if (name != nullptr) {
		*name = p + 1;
	}
	return true;
}

KORVI_EXPORT const char *korvi_version_string(void) noexcept
{
	return KORVI_VERSION_TEXT;
}
