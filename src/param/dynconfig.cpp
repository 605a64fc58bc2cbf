// Default paths: the compiled-in defaults, their run-time replacements and
// the getters that compute installed locations.
//
// Variables and getters are independent layers: a setter changes what code
// reading the variable sees, never what a getter returns.

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include <korvi/debug.h>
#include <korvi/param.h>
#include <korvi/platform_os2.h>
#include "hpool/sys_alloc.h"

#ifndef KORVI_PATH_PREFIX
#define KORVI_PATH_PREFIX ""
#endif
#ifndef KORVI_INSTALL_PREFIX
#define KORVI_INSTALL_PREFIX "/usr"
#endif

#define P KORVI_PATH_PREFIX

namespace {

// Longest path a getter hands out; a longer result is refused whole rather
// than cut, since a cut path names some other file.
constexpr size_t kMaxGetterPath = 259;

struct getter_buffer {
	char path[1024];
};

// Exe-relative getters: the directory of the running program.
bool exe_dir(char *buf, size_t len)
{
	char tmp[1024];
	if (!os2_GetExePath(tmp) || strlen(tmp) + 1 > len)
		return false;
	strcpy(buf, tmp);
	return true;
}

void fill(getter_buffer &b, const char *name, const char *fallback, const char *fmt, const char *arg1, const char *arg2)
{
	char tmp[1024];
	int n = snprintf(tmp, sizeof(tmp), fmt, arg1, arg2);
	if (n < 0 || (size_t)n > kMaxGetterPath) {
		DEBUG(0, ("get_dyn_%s: path longer than %zu characters, using %s\n", name, kMaxGetterPath, fallback));
		snprintf(b.path, sizeof(b.path), "%s", fallback);
		return;
	}
	memcpy(b.path, tmp, (size_t)n + 1);
}

getter_buffer etc_based(const char *name, const char *fallback, const char *suffix)
{
	getter_buffer b{};
	const char *etc = getenv("ETC");
	if (etc == nullptr)
		snprintf(b.path, sizeof(b.path), "%s", fallback);
	else
		fill(b, name, fallback, "%s%s", etc, suffix);
	return b;
}

getter_buffer exe_based(const char *name, const char *fallback, const char *sub)
{
	getter_buffer b{};
	char dir[PATH_MAX];
	if (!exe_dir(dir, sizeof(dir)))
		snprintf(b.path, sizeof(b.path), "%s", fallback);
	else
		fill(b, name, fallback, "%s/%s", dir, sub);
	return b;
}

getter_buffer fixed(const char *value)
{
	getter_buffer b{};
	snprintf(b.path, sizeof(b.path), "%s", value);
	return b;
}

const char *set_path(const char **var, const char *compiled, const char *newpath)
{
	if (newpath == nullptr)
		return nullptr;
	if (strcmp(newpath, compiled) == 0)
		return *var;
	char *copy = korvi::sys_strdup(newpath);
	if (copy == nullptr)
		return nullptr;
	if (*var != compiled)
		free(const_cast<char *>(*var));
	*var = copy;
	return copy;
}

} // namespace

#define DYN_VAR(NAME, DEFAULT)                                                \
	namespace {                                                           \
	const char compiled_##NAME[] = DEFAULT;                               \
	}                                                                     \
	extern "C" {                                                          \
	KORVI_EXPORT const char *dyn_##NAME = compiled_##NAME;                \
	KORVI_EXPORT const char *set_dyn_##NAME(const char *newpath) noexcept \
	{                                                                     \
		return set_path(&dyn_##NAME, compiled_##NAME, newpath);       \
	}                                                                     \
	KORVI_EXPORT bool is_default_dyn_##NAME(void) noexcept                \
	{                                                                     \
		return strcmp(dyn_##NAME, compiled_##NAME) == 0;              \
	}                                                                     \
	}

// Getters: each result is computed once per process into its own buffer.
#define DYN_GET(NAME, INIT)                                               \
	extern "C" KORVI_EXPORT const char *get_dyn_##NAME(void) noexcept \
	{                                                                 \
		static const getter_buffer b = INIT;                      \
		return b.path;                                            \
	}
#define DYN_ETC(NAME, SUFFIX) DYN_GET(NAME, etc_based(#NAME, compiled_##NAME, SUFFIX))

DYN_VAR(SBINDIR, P "/korvi/sbin")
DYN_VAR(BINDIR, P "/korvi/bin")
DYN_VAR(CONFIGFILE, P "/korvi/etc/smb.conf")
DYN_VAR(LOGFILEBASE, P "/korvi/var")
DYN_VAR(LMHOSTSFILE, P "/korvi/etc/lmhosts")
DYN_VAR(CODEPAGEDIR, KORVI_INSTALL_PREFIX "/share/korvi/codepages")
DYN_VAR(LIBDIR, P "/korvi/lib")
DYN_VAR(MODULESDIR, KORVI_INSTALL_PREFIX "/lib/korvi/modules")
DYN_VAR(SHLIBEXT, "so")
DYN_VAR(LOCKDIR, P "/korvi/var/lock")
DYN_VAR(STATEDIR, P "/korvi/var/locks")
DYN_VAR(CACHEDIR, P "/korvi/var/cache")
DYN_VAR(PIDDIR, P "/korvi/var/run")
DYN_VAR(NCALRPCDIR, P "/korvi/var/run/ncalrpc")
DYN_VAR(SMB_PASSWD_FILE, P "/korvi/private/korvipasswd")
DYN_VAR(PRIVATE_DIR, P "/korvi/private")
DYN_VAR(LOCALEDIR, P "/korvi/share/locale")
DYN_VAR(NSVDSOCKETDIR, P "/korvi/var/run/nsvd")
DYN_VAR(DATADIR, P "/korvi/share")
DYN_VAR(SETUPDIR, P "/korvi/share/setup")
DYN_VAR(NSSGATED_SOCKET_DIR, P "/korvi/var/run/nssgated")
DYN_VAR(NSSGATED_PRIVILEGED_SOCKET_DIR, P "/korvi/var/lib/nssgated_privileged")
DYN_VAR(NTP_SIGND_SOCKET_DIR, P "/korvi/var/lib/ntp_signd")
DYN_VAR(PYTHONDIR, P "/korvi/lib/python")
DYN_VAR(PYTHONARCHDIR, P "/korvi/lib/python")
DYN_VAR(SCRIPTSBINDIR, P "/korvi/sbin/scripts")

DYN_GET(SBINDIR, exe_based("SBINDIR", compiled_SBINDIR, "."))
DYN_GET(BINDIR, exe_based("BINDIR", compiled_BINDIR, "."))
DYN_GET(LIBDIR, exe_based("LIBDIR", compiled_LIBDIR, "lib"))
// A shared library's program can live anywhere, so modules and code pages
// are found below the library's own install prefix.
DYN_GET(MODULESDIR, fixed(compiled_MODULESDIR))
DYN_GET(CODEPAGEDIR, fixed(compiled_CODEPAGEDIR))
DYN_ETC(CONFIGFILE, "/korvi/smb.conf")
DYN_ETC(LOGFILEBASE, "/korvi/log")
// The name resolution code reads the lmhosts path through the variable
// and through the getter: once set, both give the set path.
extern "C" KORVI_EXPORT const char *get_dyn_LMHOSTSFILE(void) noexcept
{
	static const getter_buffer b = etc_based("LMHOSTSFILE", compiled_LMHOSTSFILE, "/korvi/lmhosts");
	return is_default_dyn_LMHOSTSFILE() ? b.path : dyn_LMHOSTSFILE;
}
DYN_ETC(LOCKDIR, "/korvi/lock")
DYN_ETC(STATEDIR, "/korvi/lock")
DYN_ETC(CACHEDIR, "/korvi/lock")
DYN_ETC(PIDDIR, "/korvi/pid")
DYN_ETC(NCALRPCDIR, "/korvi/ncalrpc")
DYN_ETC(SMB_PASSWD_FILE, "/korvi/private/korvipasswd")
DYN_ETC(PRIVATE_DIR, "/korvi/private")
DYN_ETC(LOCALEDIR, "/korvi/locale")
DYN_ETC(NSVDSOCKETDIR, "/korvi/nsvd")
DYN_ETC(NSSGATED_PRIVILEGED_SOCKET_DIR, "/korvi/nssgate")
DYN_ETC(NTP_SIGND_SOCKET_DIR, "/korvi/ntp_signd")
DYN_ETC(SCRIPTSBINDIR, "/korvi/scripts")

extern "C" KORVI_EXPORT const char *get_dyn_SHLIBEXT(void) noexcept
{
	return dyn_SHLIBEXT;
}
