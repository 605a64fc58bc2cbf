/* Default paths: 26 variables with compiled defaults, their setters and default tests, and getters that
 * compute the installed paths. Variables and getter results are owned by the library; callers never free them.
 * A setter returns the current value, or NULL (nothing changed) for a NULL argument or when out of memory.
 *
 * Threads: an object and everything made under it belong to one thread at a
 * time (README.md, "Threads"). */
#ifndef KORVI_PARAM_DYN_H
#define KORVI_PARAM_DYN_H

#include <stdbool.h>

#include <korvi/export.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Per path NAME: the variable dyn_NAME (read it, set it only through the setter), set_dyn_NAME (keeps a copy of
 * newpath, see above), is_default_dyn_NAME (still the compiled value) and get_dyn_NAME (the path in use, owned by
 * the library). */
KORVI_EXPORT extern const char *dyn_SBINDIR;
KORVI_EXPORT const char *set_dyn_SBINDIR(const char *newpath) KORVI_NOEXCEPT;
KORVI_EXPORT bool is_default_dyn_SBINDIR(void) KORVI_NOEXCEPT;
KORVI_EXPORT const char *get_dyn_SBINDIR(void) KORVI_NOEXCEPT;
KORVI_EXPORT extern const char *dyn_BINDIR;
KORVI_EXPORT const char *set_dyn_BINDIR(const char *newpath) KORVI_NOEXCEPT;
KORVI_EXPORT bool is_default_dyn_BINDIR(void) KORVI_NOEXCEPT;
KORVI_EXPORT const char *get_dyn_BINDIR(void) KORVI_NOEXCEPT;
KORVI_EXPORT extern const char *dyn_CONFIGFILE;
KORVI_EXPORT const char *set_dyn_CONFIGFILE(const char *newpath) KORVI_NOEXCEPT;
KORVI_EXPORT bool is_default_dyn_CONFIGFILE(void) KORVI_NOEXCEPT;
KORVI_EXPORT const char *get_dyn_CONFIGFILE(void) KORVI_NOEXCEPT;
KORVI_EXPORT extern const char *dyn_LOGFILEBASE;
KORVI_EXPORT const char *set_dyn_LOGFILEBASE(const char *newpath) KORVI_NOEXCEPT;
KORVI_EXPORT bool is_default_dyn_LOGFILEBASE(void) KORVI_NOEXCEPT;
KORVI_EXPORT const char *get_dyn_LOGFILEBASE(void) KORVI_NOEXCEPT;
KORVI_EXPORT extern const char *dyn_LMHOSTSFILE;
KORVI_EXPORT const char *set_dyn_LMHOSTSFILE(const char *newpath) KORVI_NOEXCEPT;
KORVI_EXPORT bool is_default_dyn_LMHOSTSFILE(void) KORVI_NOEXCEPT;
KORVI_EXPORT const char *get_dyn_LMHOSTSFILE(void) KORVI_NOEXCEPT;
KORVI_EXPORT extern const char *dyn_CODEPAGEDIR;
KORVI_EXPORT const char *set_dyn_CODEPAGEDIR(const char *newpath) KORVI_NOEXCEPT;
KORVI_EXPORT bool is_default_dyn_CODEPAGEDIR(void) KORVI_NOEXCEPT;
KORVI_EXPORT const char *get_dyn_CODEPAGEDIR(void) KORVI_NOEXCEPT;
KORVI_EXPORT extern const char *dyn_LIBDIR;
KORVI_EXPORT const char *set_dyn_LIBDIR(const char *newpath) KORVI_NOEXCEPT;
KORVI_EXPORT bool is_default_dyn_LIBDIR(void) KORVI_NOEXCEPT;
KORVI_EXPORT const char *get_dyn_LIBDIR(void) KORVI_NOEXCEPT;
KORVI_EXPORT extern const char *dyn_MODULESDIR;
KORVI_EXPORT const char *set_dyn_MODULESDIR(const char *newpath) KORVI_NOEXCEPT;
KORVI_EXPORT bool is_default_dyn_MODULESDIR(void) KORVI_NOEXCEPT;
KORVI_EXPORT const char *get_dyn_MODULESDIR(void) KORVI_NOEXCEPT;
KORVI_EXPORT extern const char *dyn_SHLIBEXT;
KORVI_EXPORT const char *set_dyn_SHLIBEXT(const char *newpath) KORVI_NOEXCEPT;
KORVI_EXPORT bool is_default_dyn_SHLIBEXT(void) KORVI_NOEXCEPT;
KORVI_EXPORT const char *get_dyn_SHLIBEXT(void) KORVI_NOEXCEPT;
KORVI_EXPORT extern const char *dyn_LOCKDIR;
KORVI_EXPORT const char *set_dyn_LOCKDIR(const char *newpath) KORVI_NOEXCEPT;
KORVI_EXPORT bool is_default_dyn_LOCKDIR(void) KORVI_NOEXCEPT;
KORVI_EXPORT const char *get_dyn_LOCKDIR(void) KORVI_NOEXCEPT;
KORVI_EXPORT extern const char *dyn_STATEDIR;
KORVI_EXPORT const char *set_dyn_STATEDIR(const char *newpath) KORVI_NOEXCEPT;
KORVI_EXPORT bool is_default_dyn_STATEDIR(void) KORVI_NOEXCEPT;
KORVI_EXPORT const char *get_dyn_STATEDIR(void) KORVI_NOEXCEPT;
KORVI_EXPORT extern const char *dyn_CACHEDIR;
KORVI_EXPORT const char *set_dyn_CACHEDIR(const char *newpath) KORVI_NOEXCEPT;
KORVI_EXPORT bool is_default_dyn_CACHEDIR(void) KORVI_NOEXCEPT;
KORVI_EXPORT const char *get_dyn_CACHEDIR(void) KORVI_NOEXCEPT;
KORVI_EXPORT extern const char *dyn_PIDDIR;
KORVI_EXPORT const char *set_dyn_PIDDIR(const char *newpath) KORVI_NOEXCEPT;
KORVI_EXPORT bool is_default_dyn_PIDDIR(void) KORVI_NOEXCEPT;
KORVI_EXPORT const char *get_dyn_PIDDIR(void) KORVI_NOEXCEPT;
KORVI_EXPORT extern const char *dyn_NCALRPCDIR;
KORVI_EXPORT const char *set_dyn_NCALRPCDIR(const char *newpath) KORVI_NOEXCEPT;
KORVI_EXPORT bool is_default_dyn_NCALRPCDIR(void) KORVI_NOEXCEPT;
KORVI_EXPORT const char *get_dyn_NCALRPCDIR(void) KORVI_NOEXCEPT;
KORVI_EXPORT extern const char *dyn_SMB_PASSWD_FILE;
KORVI_EXPORT const char *set_dyn_SMB_PASSWD_FILE(const char *newpath) KORVI_NOEXCEPT;
KORVI_EXPORT bool is_default_dyn_SMB_PASSWD_FILE(void) KORVI_NOEXCEPT;
KORVI_EXPORT const char *get_dyn_SMB_PASSWD_FILE(void) KORVI_NOEXCEPT;
KORVI_EXPORT extern const char *dyn_PRIVATE_DIR;
KORVI_EXPORT const char *set_dyn_PRIVATE_DIR(const char *newpath) KORVI_NOEXCEPT;
KORVI_EXPORT bool is_default_dyn_PRIVATE_DIR(void) KORVI_NOEXCEPT;
KORVI_EXPORT const char *get_dyn_PRIVATE_DIR(void) KORVI_NOEXCEPT;
KORVI_EXPORT extern const char *dyn_LOCALEDIR;
KORVI_EXPORT const char *set_dyn_LOCALEDIR(const char *newpath) KORVI_NOEXCEPT;
KORVI_EXPORT bool is_default_dyn_LOCALEDIR(void) KORVI_NOEXCEPT;
KORVI_EXPORT const char *get_dyn_LOCALEDIR(void) KORVI_NOEXCEPT;
KORVI_EXPORT extern const char *dyn_NSVDSOCKETDIR;
KORVI_EXPORT const char *set_dyn_NSVDSOCKETDIR(const char *newpath) KORVI_NOEXCEPT;
KORVI_EXPORT bool is_default_dyn_NSVDSOCKETDIR(void) KORVI_NOEXCEPT;
KORVI_EXPORT const char *get_dyn_NSVDSOCKETDIR(void) KORVI_NOEXCEPT;
KORVI_EXPORT extern const char *dyn_DATADIR;
KORVI_EXPORT const char *set_dyn_DATADIR(const char *newpath) KORVI_NOEXCEPT;
KORVI_EXPORT bool is_default_dyn_DATADIR(void) KORVI_NOEXCEPT;
KORVI_EXPORT extern const char *dyn_SETUPDIR;
KORVI_EXPORT const char *set_dyn_SETUPDIR(const char *newpath) KORVI_NOEXCEPT;
KORVI_EXPORT bool is_default_dyn_SETUPDIR(void) KORVI_NOEXCEPT;
KORVI_EXPORT extern const char *dyn_NSSGATED_SOCKET_DIR;
KORVI_EXPORT const char *set_dyn_NSSGATED_SOCKET_DIR(const char *newpath) KORVI_NOEXCEPT;
KORVI_EXPORT bool is_default_dyn_NSSGATED_SOCKET_DIR(void) KORVI_NOEXCEPT;
KORVI_EXPORT extern const char *dyn_NSSGATED_PRIVILEGED_SOCKET_DIR;
KORVI_EXPORT const char *set_dyn_NSSGATED_PRIVILEGED_SOCKET_DIR(const char *newpath) KORVI_NOEXCEPT;
KORVI_EXPORT bool is_default_dyn_NSSGATED_PRIVILEGED_SOCKET_DIR(void) KORVI_NOEXCEPT;
KORVI_EXPORT const char *get_dyn_NSSGATED_PRIVILEGED_SOCKET_DIR(void) KORVI_NOEXCEPT;
KORVI_EXPORT extern const char *dyn_NTP_SIGND_SOCKET_DIR;
KORVI_EXPORT const char *set_dyn_NTP_SIGND_SOCKET_DIR(const char *newpath) KORVI_NOEXCEPT;
KORVI_EXPORT bool is_default_dyn_NTP_SIGND_SOCKET_DIR(void) KORVI_NOEXCEPT;
KORVI_EXPORT const char *get_dyn_NTP_SIGND_SOCKET_DIR(void) KORVI_NOEXCEPT;
KORVI_EXPORT extern const char *dyn_PYTHONDIR;
KORVI_EXPORT const char *set_dyn_PYTHONDIR(const char *newpath) KORVI_NOEXCEPT;
KORVI_EXPORT bool is_default_dyn_PYTHONDIR(void) KORVI_NOEXCEPT;
KORVI_EXPORT extern const char *dyn_PYTHONARCHDIR;
KORVI_EXPORT const char *set_dyn_PYTHONARCHDIR(const char *newpath) KORVI_NOEXCEPT;
KORVI_EXPORT bool is_default_dyn_PYTHONARCHDIR(void) KORVI_NOEXCEPT;
KORVI_EXPORT extern const char *dyn_SCRIPTSBINDIR;
KORVI_EXPORT const char *set_dyn_SCRIPTSBINDIR(const char *newpath) KORVI_NOEXCEPT;
KORVI_EXPORT bool is_default_dyn_SCRIPTSBINDIR(void) KORVI_NOEXCEPT;
KORVI_EXPORT const char *get_dyn_SCRIPTSBINDIR(void) KORVI_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif
