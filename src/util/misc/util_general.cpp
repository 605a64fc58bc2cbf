// Small stateless routines shared by the whole library.
#include <korvi/util_general.h>

#include <korvi/charset.h>
#include <korvi/debug.h>
#include <korvi/fault.h>
#include <korvi/hpool.h>

#include <cerrno>
#include <cctype>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <strings.h>
#include <sys/mman.h>
#include <unistd.h>
#include "hpool/sys_alloc.h"
#include "os/narrow.h"

namespace {

constexpr size_t kSharedHeader = 16;

bool level_enabled(int cls, int level)
{
	return level <= 1000 && CHECK_DEBUGLVLC(cls, level);
}

struct DebugSink {
	int cls;
	int level;
};

void debug_cb(const char *buf, void *private_data)
{
	auto *sink = static_cast<DebugSink *>(private_data);
	if (level_enabled(sink->cls, sink->level))
		dbgtext("%s", buf);
}

void file_cb(const char *buf, void *private_data)
{
	fprintf(static_cast<FILE *>(private_data), "%s", buf);
}

void dump_to_log(int cls, int level, const uint8_t *buf, int len, bool omit_zero_bytes, const char *location,
                 const char *func)
{
	if (!level_enabled(cls, level))
		return;
	dbghdrclass(level, cls, location, func);
	DebugSink sink{cls, level};
	dump_data_cb(buf, len, omit_zero_bytes, debug_cb, &sink);
}

} // namespace

extern "C" {

const char *tmpdir(void) noexcept
{
	const char *p = getenv("TMPDIR");
	return p != nullptr ? p : "/tmp";
}

int create_unlink_tmp(const char *dir) noexcept
{
	if (dir == nullptr)
		dir = tmpdir();
	size_t len = strlen(dir) + 25;
	char *fname = static_cast<char *>(korvi::sys_malloc(len));
	if (fname == nullptr) {
		errno = ENOMEM;
		return -1;
	}
	int n = snprintf(fname, len, "%s/listenerlock_XXXXXX", dir);
	if (n < 0 || static_cast<size_t>(n) >= len) {
		free(fname);
		errno = ENOMEM;
		return -1;
	}
	mode_t mask = umask(S_IRWXG | S_IRWXO);
	int fd = mkstemp(fname);
	umask(mask);
	if (fd == -1) {
		int err = errno;
		free(fname);
		errno = err;
		return -1;
	}
	if (unlink(fname) == -1) {
		int err = errno;
		close(fd);
		free(fname);
		errno = err;
		return -1;
	}
	free(fname);
	return fd;
}

bool file_exist(const char *fname) noexcept
{
	struct stat st;
	if (stat(fname, &st) != 0)
		return false;
	return S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode);
}

time_t file_modtime(const char *fname) noexcept
{
	struct stat st;
	if (stat(fname, &st) != 0)
		return 0;
	return st.st_mtime;
}

bool file_check_permissions(const char *fname, uid_t uid, mode_t file_perms, struct stat *pst) noexcept
{
	struct stat st;
	if (pst == nullptr)
		pst = &st;
	memset(pst, 0, sizeof(*pst));
	if (stat(fname, pst) != 0) {
		DEBUG(0, ("stat failed on file '%s': %s\n", fname, strerror(errno)));
		return false;
	}
	if (pst->st_uid != uid) {
		DEBUG(0, ("invalid ownership of file '%s': owned by uid %u, should be %u\n", fname,
		          static_cast<unsigned>(pst->st_uid), static_cast<unsigned>(uid)));
		return false;
	}
	if ((pst->st_mode & 0777) != file_perms) {
		DEBUG(0, ("invalid permissions on file '%s': has 0%o should be 0%o\n", fname,
		          static_cast<unsigned>(pst->st_mode & 0777), static_cast<unsigned>(file_perms)));
		return false;
	}
	return true;
}

bool directory_exist(const char *dname) noexcept
{
	struct stat st;
	if (stat(dname, &st) != 0)
		return false;
	if (S_ISDIR(st.st_mode))
		return true;
	errno = ENOTDIR;
	return false;
}

bool directory_create_or_exist(const char *dname, mode_t dir_perms) noexcept
{
	struct stat st;
	if (lstat(dname, &st) == 0)
		return true;
	if (errno != ENOENT) {
		DEBUG(0, ("lstat failed on directory %s: %s\n", dname, strerror(errno)));
		return false;
	}
	mode_t old_umask = umask(0);
	if (mkdir(dname, dir_perms) != 0 && errno != EEXIST) {
		DEBUG(0, ("mkdir failed on directory %s: %s\n", dname, strerror(errno)));
		umask(old_umask);
		return false;
	}
	umask(old_umask);
	if (lstat(dname, &st) != 0) {
		DEBUG(0, ("lstat failed on created directory %s: %s\n", dname, strerror(errno)));
		return false;
	}
	return true;
}

bool directory_create_or_exist_strict(const char *dname, uid_t uid, mode_t dir_perms) noexcept
{
	if (!directory_create_or_exist(dname, dir_perms))
		return false;
	struct stat st;
	if (lstat(dname, &st) != 0) {
		DEBUG(0, ("lstat failed on created directory %s: %s\n", dname, strerror(errno)));
		return false;
	}
	if (!S_ISDIR(st.st_mode)) {
		DEBUG(0, ("directory %s isn't a directory\n", dname));
		return false;
	}
	if (st.st_uid != uid) {
		DEBUG(3, ("%s: ", __func__));
		DEBUGADD(3, ("invalid ownership on directory %s\n", dname));
		return false;
	}
	if ((st.st_mode & 0777) != dir_perms) {
		DEBUG(0, ("invalid permissions on directory '%s': has 0%o should be 0%o\n", dname,
		          static_cast<unsigned>(st.st_mode & 0777), static_cast<unsigned>(dir_perms)));
		return false;
	}
	return true;
}

void smb_msleep(unsigned int t) noexcept
{
	struct timespec ts;
	ts.tv_sec = t / 1000;
	ts.tv_nsec = static_cast<long>(t % 1000) * 1000000L;
	while (true) {
		errno = 0;
		if (nanosleep(&ts, &ts) == 0)
			break;
		if (errno != EINTR)
			break;
		if (ts.tv_sec <= 0 && ts.tv_nsec < 1)
			break;
	}
}

char *get_myname(void *mem_ctx) noexcept
{
	char hostname[255];
	if (gethostname(hostname, sizeof(hostname)) == -1) {
		DEBUG(0, ("gethostname failed\n"));
		return nullptr;
	}
	hostname[sizeof(hostname) - 1] = '\0';
	char *p = strchr_m(hostname, '.');
	if (p != nullptr)
		*p = '\0';
	return hpool_strdup(mem_ctx, hostname);
}

bool process_exists_by_pid(pid_t pid) noexcept
{
	if (pid <= 0)
		return false;
	return kill(pid, 0) == 0 || errno != ESRCH;
}

bool fcntl_lock(int fd, int op, off_t offset, off_t count, int type) noexcept
{
	DEBUG(8, ("fcntl_lock %d %d %.0f %.0f %d\n", fd, op, static_cast<double>(offset), static_cast<double>(count),
	          type));
	struct flock lock;
	memset(&lock, 0, sizeof(lock));
	if (!korvi::narrow_to(type, &lock.l_type)) {
		errno = EINVAL;
		return false;
	}
	lock.l_whence = SEEK_SET;
	lock.l_start = offset;
	lock.l_len = count;
	lock.l_pid = 0;
	int ret = fcntl(fd, op, &lock);
	if (ret == -1 && errno != 0)
		DEBUG(3, ("fcntl_lock: fcntl lock gave errno %d (%s)\n", errno, strerror(errno)));

	if (op == F_GETLK) {
		if (ret == -1 || lock.l_type == F_UNLCK || lock.l_pid == 0 || lock.l_pid == getpid())
			return false;
		DEBUG(3, ("fcntl_lock: fd %d is locked by pid %d\n", fd, static_cast<int>(lock.l_pid)));
		return true;
	}
	if (ret == -1) {
		DEBUG(3, ("fcntl_lock: lock failed at offset %.0f count %.0f op %d type %d (%s)\n",
		          static_cast<double>(offset), static_cast<double>(count), op, type, strerror(errno)));
		return false;
	}
	DEBUG(8, ("fcntl_lock: Lock call successful\n"));
	return true;
}

void print_asc_cb(const uint8_t *buf, int len, dump_data_cb_fn cb, void *private_data) noexcept
{
	char s[2] = {0, 0};
	for (int i = 0; i < len; i++) {
		s[0] = isprint(buf[i]) ? static_cast<char>(buf[i]) : '.';
		cb(s, private_data);
	}
}

void print_asc(int level, const uint8_t *buf, int len) noexcept
{
	DebugSink sink{DBGC_ALL, level};
	print_asc_cb(buf, len, debug_cb, &sink);
}

void dump_data_cb(const uint8_t *buf, int len, bool omit_zero_bytes, dump_data_cb_fn cb, void *private_data) noexcept
{
	if (len <= 0)
		return;
	char tmp[16];
	bool skipped = false;
	int i = 0;
	for (; i < len;) {
		if (i % 16 == 0) {
			if (omit_zero_bytes && i > 0 && i + 16 < len && all_zero(&buf[i], 16)) {
				i += 16;
				continue;
			}
			snprintf(tmp, sizeof(tmp), "[%04X] ", static_cast<unsigned>(i));
			cb(tmp, private_data);
		}
		snprintf(tmp, sizeof(tmp), "%02X ", buf[i]);
		cb(tmp, private_data);
		i++;
		if (i % 8 == 0)
			cb("  ", private_data);
		if (i % 16 == 0) {
			print_asc_cb(&buf[i - 16], 8, cb, private_data);
			cb(" ", private_data);
			print_asc_cb(&buf[i - 8], 8, cb, private_data);
			cb("\n", private_data);
			if (omit_zero_bytes && i + 16 < len && all_zero(&buf[i], 16) && !skipped) {
				cb("skipping zero buffer bytes\n", private_data);
				skipped = true;
			}
		}
	}
	int r = i % 16;
	if (r != 0) {
		int n = 16 - r;
		cb("  ", private_data);
		if (n > 8)
			cb(" ", private_data);
		while (n-- > 0)
			cb("   ", private_data);
		int first = r < 8 ? r : 8;
		print_asc_cb(&buf[i - r], first, cb, private_data);
		cb(" ", private_data);
		if (r > 8)
			print_asc_cb(&buf[i - r + 8], r - 8, cb, private_data);
		cb("\n", private_data);
	}
}

void dump_data(int level, const uint8_t *buf, int len) noexcept
{
	dump_to_log(DBGC_ALL, level, buf, len, false, __location__, __func__);
}

void dump_data_dbgc(int dbgc_class, int level, const uint8_t *buf, int len) noexcept
{
	dump_to_log(dbgc_class, level, buf, len, false, __location__, __func__);
}

void dump_data_skip_zeros(int level, const uint8_t *buf, int len) noexcept
{
	dump_to_log(DBGC_ALL, level, buf, len, true, __location__, __func__);
}

void dump_data_file(const uint8_t *buf, int len, bool omit_zero_bytes, FILE *f) noexcept
{
	dump_data_cb(buf, len, omit_zero_bytes, file_cb, f);
}

void dump_data_pw(const char *, const uint8_t *, size_t) noexcept
{
	// Secrets are never dumped.
}

void *smb_xmalloc(size_t size) noexcept
{
	if (size == 0)
		smb_panic("smb_xmalloc: called with zero size.\n");
	// The x-forms panic instead of failing, so they stay off the test
	// failure switch: failing them would only test the panic.
	void *p = malloc(size);
	if (p == nullptr)
		smb_panic("smb_xmalloc: malloc fail.\n");
	return p;
}

void *smb_xmemdup(const void *p, size_t size) noexcept
{
	void *p2 = smb_xmalloc(size);
	memcpy(p2, p, size);
	return p2;
}

char *smb_xstrdup(const char *s) noexcept
{
	char *s1 = strdup(s);
	if (s1 == nullptr)
		smb_panic("smb_xstrdup: malloc failed");
	return s1;
}

char *smb_xstrndup(const char *s, size_t n) noexcept
{
	char *s1 = strndup(s, n);
	if (s1 == nullptr)
		smb_panic("smb_xstrndup: malloc failed");
	return s1;
}

void *smb_memdup(const void *p, size_t size) noexcept
{
	if (size == 0)
		return nullptr;
	void *p2 = korvi::sys_malloc(size);
	if (p2 == nullptr)
		return nullptr;
	memcpy(p2, p, size);
	return p2;
}

void *realloc_array(void *ptr, size_t el_size, unsigned count, bool free_on_fail) noexcept
{
	// An element size of 0 is refused like an overflowing count: there is
	// nothing sensible to allocate.
	size_t bytes = 0;
	if (count == 0 || el_size == 0 || count >= 0x7FFFFFFFU / el_size ||
	    __builtin_mul_overflow(el_size, count, &bytes)) {
		if (free_on_fail && ptr != nullptr)
			free(ptr);
		return nullptr;
	}
	if (ptr == nullptr)
		return korvi::sys_malloc(bytes);
	return korvi::sys_realloc(ptr, bytes);
}

void *malloc_array(size_t el_size, unsigned int count) noexcept
{
	return realloc_array(nullptr, el_size, count, false);
}

void *memalign_array(size_t el_size, size_t align, unsigned int count) noexcept
{
	if (el_size == 0 || count >= 0x7FFFFFFFU / el_size)
		return nullptr;
	return memalign(align, el_size * count);
}

void *calloc_array(size_t size, size_t nmemb) noexcept
{
	if (nmemb == 0 || size == 0)
		return nullptr;
	if (nmemb >= 0x7FFFFFFFU / size)
		return nullptr;
	return korvi::sys_calloc(nmemb, size);
}

bool all_zero(const uint8_t *ptr, size_t size) noexcept
{
	if (ptr == nullptr)
		return true;
	for (size_t i = 0; i < size; i++)
		if (ptr[i] != 0)
			return false;
	return true;
}

bool trim_string(char *s, const char *front, const char *back) noexcept
{
	if (s == nullptr || *s == '\0')
		return false;
	bool ret = false;
	size_t len = strlen(s);
	size_t front_len = front != nullptr ? strlen(front) : 0;
	size_t back_len = back != nullptr ? strlen(back) : 0;
	if (front_len > 0) {
		size_t skip = 0;
		while (len - skip >= front_len && len - skip > 0 && strncmp(s + skip, front, front_len) == 0)
			skip += front_len;
		if (skip > 0) {
			KORVI_BOUND(skip <= len);
			KORVI_BOUND(len <= PTRDIFF_MAX);
			memmove(s, s + skip, len - skip + 1);
			len -= skip;
			ret = true;
		}
	}
	if (back_len > 0) {
		while (len >= back_len && strncmp(s + len - back_len, back, back_len) == 0) {
			s[len - back_len] = '\0';
			len -= back_len;
			ret = true;
		}
	}
	return ret;
}

size_t count_chars(const char *s, char c) noexcept
{
	size_t n = 0;
	for (; *s; s++)
		if (*s == c)
			n++;
	return n;
}

size_t strhex_to_str(char *p, size_t p_len, const char *strhex, size_t strhex_len) noexcept
{
	static const char hexchars[] = "0123456789ABCDEF";
	size_t i = 0;
	size_t num = 0;
	if (strhex_len >= 2 && strncasecmp(strhex, "0x", 2) == 0)
		i += 2;
	for (; i + 1 < strhex_len && strhex[i] != '\0' && strhex[i + 1] != '\0'; i += 2) {
		const char *hi = strchr(hexchars, toupper(static_cast<unsigned char>(strhex[i])));
		if (hi == nullptr || *hi == '\0')
			break;
		const char *lo = strchr(hexchars, toupper(static_cast<unsigned char>(strhex[i + 1])));
		if (lo == nullptr || *lo == '\0')
			break;
		if (num >= p_len)
			break;
		ptrdiff_t h = hi - hexchars, l = lo - hexchars;
		KORVI_BOUND(h >= 0 && h < 16 && l >= 0 && l < 16);
		p[num++] = static_cast<char>(static_cast<unsigned char>((h << 4) | l));
	}
	return num;
}

DATA_BLOB strhex_to_data_blob(void *mem_ctx, const char *strhex) noexcept
{
	size_t len = strlen(strhex);
	DATA_BLOB ret = data_blob_hpool_named(mem_ctx, nullptr, len / 2 + 1, "DATA_BLOB: strhex_to_data_blob");
	if (ret.data == nullptr)
		return ret;
	ret.length = strhex_to_str(reinterpret_cast<char *>(ret.data), ret.length, strhex, len);
	return ret;
}

void hex_encode_buf(char *dst, const uint8_t *src, size_t srclen) noexcept
{
	static const char digits[] = "0123456789ABCDEF";
	for (size_t i = 0; i < srclen; i++) {
		dst[2 * i] = digits[src[i] >> 4];
		dst[2 * i + 1] = digits[src[i] & 0xf];
	}
	dst[2 * srclen] = '\0';
}

char *hex_encode_hpool(void *mem_ctx, const unsigned char *buff_in, size_t len) noexcept
{
	if (len > (SIZE_MAX - 1) / 2) {
		return nullptr;
	}
	auto *hex = static_cast<char *>(_hpool_array(mem_ctx, 1, len * 2 + 1, "char"));
	if (hex == nullptr)
		return nullptr;
	hex_encode_buf(hex, buff_in, len);
	hpool_set_name_const(hex, hex);
	return hex;
}

int strcmp_safe(const char *s1, const char *s2) noexcept
{
	if (s1 == s2)
		return 0;
	if (s1 == nullptr)
		return 1;
	if (s2 == nullptr)
		return -1;
	return strcmp(s1, s2);
}

size_t ascii_len_n(const char *src, size_t n) noexcept
{
	size_t len = strnlen(src, n);
	if (len < n)
		len += 1;
	return len;
}

void *anonymous_shared_allocate(size_t bufsz) noexcept
{
	size_t pagesz = static_cast<size_t>(getpagesize());
	size_t total = 0;
	if (__builtin_add_overflow(bufsz, kSharedHeader, &total)) {
		errno = ENOMEM;
		return nullptr;
	}
	size_t rounded = (total + pagesz - 1) / pagesz * pagesz;
	if (rounded <= bufsz) {
		errno = ENOMEM;
		return nullptr;
	}
	void *buf = mmap(nullptr, rounded, PROT_READ | PROT_WRITE, MAP_ANON | MAP_SHARED, -1, 0);
	if (buf == MAP_FAILED)
		return nullptr;
	// The header's first word holds the mapping length so that free needs
	// only the caller's pointer. A size_t, not 32 bits: mappings may exceed
	// 4 GiB here and must be unmapped whole.
	*static_cast<size_t *>(buf) = rounded;
	return static_cast<char *>(buf) + kSharedHeader;
}

void *anonymous_shared_resize(void *, size_t, bool) noexcept
{
	errno = ENOSPC;
	return nullptr;
}

void anonymous_shared_free(void *ptr) noexcept
{
	if (ptr == nullptr)
		return;
	char *base = static_cast<char *>(ptr) - kSharedHeader;
	munmap(base, *reinterpret_cast<size_t *>(base));
}

} // extern "C"
