/* Small independent routines: temporary files, file and directory checks,
 * sleeping, host name, process and lock tests, hex dumps, system-allocator
 * wrappers, string trimming, hex coding and anonymous shared memory.
 *
 * Threads: an object and everything made under it belong to one thread at a
 * time (README.md, "Threads"). */
#ifndef KORVI_UTIL_GENERAL_H
#define KORVI_UTIL_GENERAL_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <korvi/export.h>
#include <korvi/data_blob.h>

KORVI_BEGIN_DECLS

/* Files, directories and processes. */
KORVI_EXPORT const char *tmpdir(void) KORVI_NOEXCEPT;
KORVI_EXPORT int create_unlink_tmp(const char *dir) KORVI_NOEXCEPT;
KORVI_EXPORT bool file_exist(const char *fname) KORVI_NOEXCEPT;
KORVI_EXPORT time_t file_modtime(const char *fname) KORVI_NOEXCEPT;
KORVI_EXPORT bool file_check_permissions(const char *fname, uid_t uid, mode_t file_perms,
                                         struct stat *pst) KORVI_NOEXCEPT;
KORVI_EXPORT bool directory_exist(const char *dname) KORVI_NOEXCEPT;
KORVI_EXPORT bool directory_create_or_exist(const char *dname, mode_t dir_perms) KORVI_NOEXCEPT;
KORVI_EXPORT bool directory_create_or_exist_strict(const char *dname, uid_t uid, mode_t dir_perms) KORVI_NOEXCEPT;
KORVI_EXPORT void smb_msleep(unsigned int t) KORVI_NOEXCEPT;
KORVI_EXPORT char *get_myname(void *mem_ctx) KORVI_NOEXCEPT;
KORVI_EXPORT bool process_exists_by_pid(pid_t pid) KORVI_NOEXCEPT;
KORVI_EXPORT bool fcntl_lock(int fd, int op, off_t offset, off_t count, int type) KORVI_NOEXCEPT;

/* Dumps. */
typedef void (*dump_data_cb_fn)(const char *buf, void *private_data);
/* Hex and text dumps of len bytes (nothing for len <= 0), 16 to a line: to cb, to the log at level (of the class,
 * for _dbgc), to f; omit_zero_bytes and _skip_zeros fold runs of all-zero lines. print_asc gives the bytes as
 * text, non-printing ones as dots. dump_data_pw prints nothing: secrets are never dumped. */
KORVI_EXPORT void dump_data_cb(const uint8_t *buf, int len, bool omit_zero_bytes, dump_data_cb_fn cb,
                               void *private_data) KORVI_NOEXCEPT;
KORVI_EXPORT void dump_data(int level, const uint8_t *buf, int len) KORVI_NOEXCEPT;
KORVI_EXPORT void dump_data_dbgc(int dbgc_class, int level, const uint8_t *buf, int len) KORVI_NOEXCEPT;
KORVI_EXPORT void dump_data_skip_zeros(int level, const uint8_t *buf, int len) KORVI_NOEXCEPT;
KORVI_EXPORT void dump_data_file(const uint8_t *buf, int len, bool omit_zero_bytes, FILE *f) KORVI_NOEXCEPT;
KORVI_EXPORT void print_asc_cb(const uint8_t *buf, int len, dump_data_cb_fn cb, void *private_data) KORVI_NOEXCEPT;
KORVI_EXPORT void print_asc(int level, const uint8_t *buf, int len) KORVI_NOEXCEPT;
KORVI_EXPORT void dump_data_pw(const char *msg, const uint8_t *data, size_t len) KORVI_NOEXCEPT;

/* System-allocator wrappers: results are released with free(). */
KORVI_EXPORT void *smb_xmalloc(size_t size) KORVI_NOEXCEPT;
KORVI_EXPORT void *smb_xmemdup(const void *p, size_t size) KORVI_NOEXCEPT;
KORVI_EXPORT char *smb_xstrdup(const char *s) KORVI_NOEXCEPT;
KORVI_EXPORT char *smb_xstrndup(const char *s, size_t n) KORVI_NOEXCEPT;
KORVI_EXPORT void *smb_memdup(const void *p, size_t size) KORVI_NOEXCEPT;
KORVI_EXPORT void *realloc_array(void *ptr, size_t el_size, unsigned count, bool free_on_fail) KORVI_NOEXCEPT;
KORVI_EXPORT void *malloc_array(size_t el_size, unsigned int count) KORVI_NOEXCEPT;
KORVI_EXPORT void *memalign_array(size_t el_size, size_t align, unsigned int count) KORVI_NOEXCEPT;
KORVI_EXPORT void *calloc_array(size_t size, size_t nmemb) KORVI_NOEXCEPT;

/* Strings and bytes. */
KORVI_EXPORT bool all_zero(const uint8_t *ptr, size_t size) KORVI_NOEXCEPT;
KORVI_EXPORT bool trim_string(char *s, const char *front, const char *back) KORVI_NOEXCEPT;
KORVI_EXPORT size_t count_chars(const char *s, char c) KORVI_NOEXCEPT;
KORVI_EXPORT size_t strhex_to_str(char *p, size_t p_len, const char *strhex, size_t strhex_len) KORVI_NOEXCEPT;
KORVI_EXPORT DATA_BLOB strhex_to_data_blob(void *mem_ctx, const char *strhex) KORVI_NOEXCEPT;
KORVI_EXPORT void hex_encode_buf(char *dst, const uint8_t *src, size_t srclen) KORVI_NOEXCEPT;
KORVI_EXPORT char *hex_encode_hpool(void *mem_ctx, const unsigned char *buff_in, size_t len) KORVI_NOEXCEPT;
KORVI_EXPORT int strcmp_safe(const char *s1, const char *s2) KORVI_NOEXCEPT;
KORVI_EXPORT size_t ascii_len_n(const char *src, size_t n) KORVI_NOEXCEPT;

/* Anonymous shared memory. */
KORVI_EXPORT void *anonymous_shared_allocate(size_t bufsz) KORVI_NOEXCEPT;
KORVI_EXPORT void *anonymous_shared_resize(void *ptr, size_t new_size, bool maymove) KORVI_NOEXCEPT;
KORVI_EXPORT void anonymous_shared_free(void *ptr) KORVI_NOEXCEPT;

KORVI_END_DECLS

#endif
