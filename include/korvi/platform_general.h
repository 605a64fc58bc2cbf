/* General utilities of the kx3 layer: the process-wide protocol level and
 * client architecture, the kx3 panic function, small file, lock, user and
 * group queries, host names, large-array growth, allocators that end the
 * process instead of failing, and the version text. Plain process-wide
 * state without locking.
 *
 * Threads: an object and everything made under it belong to one thread at a
 * time (README.md, "Threads"). */
#ifndef KORVI_PLATFORM_GENERAL_H
#define KORVI_PLATFORM_GENERAL_H

#include <dirent.h>
#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/time.h>
#include <sys/types.h>
#include <korvi/export.h>
#include <korvi/hpool.h>
#include <korvi/ntstatus.h>
#include <korvi/platform_sys.h>

KORVI_BEGIN_DECLS

enum protocol_types {
	PROTOCOL_NONE = 0,
	PROTOCOL_CORE = 1,
	PROTOCOL_COREPLUS = 2,
	PROTOCOL_LANMAN1 = 3,
	PROTOCOL_LANMAN2 = 4,
	PROTOCOL_NT1 = 5,
	PROTOCOL_SMB2_02 = 6,
	PROTOCOL_SMB2_10 = 7,
	PROTOCOL_SMB2_22 = 8,
	PROTOCOL_SMB2_24 = 9,
	PROTOCOL_SMB3_00 = 10,
	PROTOCOL_SMB3_02 = 11,
	PROTOCOL_SMB3_10 = 12,
	PROTOCOL_SMB3_11 = 13
};

enum remote_arch_types {
	RA_UNKNOWN = 0,
	RA_WFWG = 1,
	RA_OS2 = 2,
	RA_WIN95 = 3,
	RA_WINNT = 4,
	RA_WIN2K = 5,
	RA_WINXP = 6,
	RA_WIN2K3 = 7,
	RA_VISTA = 8,
	RA_KORVI = 9,
	RA_CIFSFS = 10,
	RA_WINXP64 = 11,
	RA_OSX = 12
};

/* copy_unix_token is declared with the token helpers in <korvi/platform_sid.h>. */

/* Process-wide values; they never fail and allocate nothing. */
KORVI_EXPORT enum protocol_types get_Protocol(void) KORVI_NOEXCEPT;
KORVI_EXPORT void set_Protocol(enum protocol_types p) KORVI_NOEXCEPT;
KORVI_EXPORT void set_remote_arch(enum remote_arch_types type) KORVI_NOEXCEPT;
KORVI_EXPORT enum remote_arch_types get_remote_arch(void) KORVI_NOEXCEPT;
/* A constant text; "UNKNOWN" before any set_remote_arch. */
KORVI_EXPORT const char *get_remote_arch_str(void) KORVI_NOEXCEPT;
KORVI_EXPORT void ra_lanman_string(const char *native_lanman) KORVI_NOEXCEPT;

/* Logs, runs the configured panic action and dumps core; never returns. */
KORVI_EXPORT KORVI_NORETURN void smb_panic_kx3(const char *why) KORVI_NOEXCEPT;
KORVI_EXPORT void log_stack_trace(void) KORVI_NOEXCEPT;
/* The constant empty string. */
KORVI_EXPORT const char *tab_depth(int level, int depth) KORVI_NOEXCEPT;

/* Queries of files and locks: false / -1 on failure with errno kept;
 * nothing allocated the caller owns unless said. */
KORVI_EXPORT bool file_exist_stat(const char *fname, struct stat_ex *sbuf, bool fake_dir_create_times) KORVI_NOEXCEPT;
KORVI_EXPORT bool socket_exist(const char *fname) KORVI_NOEXCEPT;
KORVI_EXPORT uint64_t get_file_size_stat(const struct stat_ex *sbuf) KORVI_NOEXCEPT;
KORVI_EXPORT bool check_same_dev_ino(const struct stat_ex *sbuf1, const struct stat_ex *sbuf2) KORVI_NOEXCEPT;
KORVI_EXPORT bool check_same_stat(const struct stat_ex *sbuf1, const struct stat_ex *sbuf2) KORVI_NOEXCEPT;
/* The next entry's name on the current stack frame, or NULL at the end. */
KORVI_EXPORT const char *readdirname(DIR *p) KORVI_NOEXCEPT;
/* offset -1: the current position. Bytes written, or -1. */
KORVI_EXPORT ssize_t write_data_at_offset(int fd, const char *buffer, size_t N, off_t pos) KORVI_NOEXCEPT;
KORVI_EXPORT bool fcntl_getlock(int fd, off_t *poffset, off_t *pcount, int *ptype, pid_t *ppid) KORVI_NOEXCEPT;
/* Returns requested: the limit is not changed here. */
KORVI_EXPORT int set_maxfiles(int requested_max) KORVI_NOEXCEPT;

/* Names on the current stack frame (NULL only when out of memory). */
KORVI_EXPORT char *uidtoname(uid_t uid) KORVI_NOEXCEPT;
KORVI_EXPORT char *gidtoname(gid_t gid) KORVI_NOEXCEPT;
/* (uid_t)-1 / (gid_t)-1 when unknown. */
KORVI_EXPORT uid_t nametouid(const char *name) KORVI_NOEXCEPT;
KORVI_EXPORT gid_t nametogid(const char *name) KORVI_NOEXCEPT;

/* Cached for the process; never to be freed. NULL when unknown. */
KORVI_EXPORT const char *myhostname(void) KORVI_NOEXCEPT;
KORVI_EXPORT const char *myhostname_upper(void) KORVI_NOEXCEPT;
/* fqdn is an fstring (256 bytes); false (fqdn = name) when the lookup fails. */
KORVI_EXPORT bool name_to_fqdn(char *fqdn, const char *name) KORVI_NOEXCEPT;

/* A failure sets *num_elements 0 and *array_size -1; later calls do nothing. */
KORVI_EXPORT void add_to_large_array(HPOOL_CTX *mem_ctx, size_t element_size, void *element, void *_array,
                                     uint32_t *num_elements, ssize_t *array_size) KORVI_NOEXCEPT;
/* Never NULL: failure ends the process. */
KORVI_EXPORT void *smb_xmalloc_array(size_t size, unsigned int count) KORVI_NOEXCEPT;
KORVI_EXPORT int smb_xvasprintf(char **ptr, const char *format, va_list ap) KORVI_NOEXCEPT KORVI_PRINTF(2, 0);
KORVI_EXPORT void zero_free(void *p, size_t size) KORVI_NOEXCEPT;

/* Small helpers without failure results. */
KORVI_EXPORT bool any_nt_status_not_ok(NTSTATUS err1, NTSTATUS err2, NTSTATUS *result) KORVI_NOEXCEPT;
/* The key-value engine's Jenkins hash of the text without its NUL; 0 for NULL. Never fails. */
KORVI_EXPORT uint32_t str_checksum(const char *s) KORVI_NOEXCEPT;
KORVI_EXPORT int timeval_to_msec(struct timeval t) KORVI_NOEXCEPT;
/* *parent under mem_ctx; *name points into dir. false when out of memory. */
KORVI_EXPORT bool parent_dirname(HPOOL_CTX *mem_ctx, const char *dir, char **parent, const char **name) KORVI_NOEXCEPT;
KORVI_EXPORT const char *korvi_version_string(void) KORVI_NOEXCEPT;

KORVI_END_DECLS

#endif
