/* SMB1 and DOS helpers: debug display and byte-count upkeep of an SMB1
 * packet held with its 4-byte session header, clean-up of DOS and Unix
 * path names, DOS open and deny modes as NT create parameters, the
 * attribute filter of directory searches, and bounds-checked reads out of
 * received buffers.
 *
 * Threads: an object and everything made under it belong to one thread at a
 * time (README.md, "Threads"). */
#ifndef KORVI_PLATFORM_SMB1_H
#define KORVI_PLATFORM_SMB1_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include <korvi/data_blob.h>
#include <korvi/export.h>
#include <korvi/hpool.h>

KORVI_BEGIN_DECLS

#define NTCREATEX_FLAG_DENY_DOS 0x0001
#define NTCREATEX_FLAG_DENY_FCB 0x0002

/* Logs the packet at debug level 5 and above; reads only. */
KORVI_EXPORT void show_msg(const char *buf) KORVI_NOEXCEPT;
/* Writes the byte count and the session header; the whole packet size. */
KORVI_EXPORT size_t set_message_bcc(char *buf, int num_bytes) KORVI_NOEXCEPT;
/* *outbuf is an allocator chunk without parent, grown here; the blob length
 * or -1 (the packet then unchanged). */
KORVI_EXPORT ssize_t message_push_blob(uint8_t **outbuf, DATA_BLOB blob) KORVI_NOEXCEPT;

/* New strings under ctx, or NULL when out of memory. */
KORVI_EXPORT char *dos_clean_name(HPOOL_CTX *ctx, const char *s) KORVI_NOEXCEPT;
KORVI_EXPORT char *unix_clean_name(HPOOL_CTX *ctx, const char *s) KORVI_NOEXCEPT;
KORVI_EXPORT char *clean_name(HPOOL_CTX *ctx, const char *s) KORVI_NOEXCEPT;
/* An absolute Unix path, or NULL. */
KORVI_EXPORT char *valid_share_pathname(HPOOL_CTX *ctx, const char *dos_pathname) KORVI_NOEXCEPT;
KORVI_EXPORT const char *strip_hostname(const char *s) KORVI_NOEXCEPT;
/* Both NULL when out of memory. */
KORVI_EXPORT void split_domain_user(HPOOL_CTX *mem_ctx, const char *full_name, char **domain,
                                    char **user) KORVI_NOEXCEPT;

/* false for an open mode, open function or deny mode it does not know;
 * outputs with a NULL pointer are skipped. */
KORVI_EXPORT bool map_open_params_to_ntcreate(const char *smb_base_fname, int deny_mode, int open_func,
                                              uint32_t *paccess_mask, uint32_t *pshare_mode,
                                              uint32_t *pcreate_disposition, uint32_t *pcreate_options,
                                              uint32_t *pprivate_flags) KORVI_NOEXCEPT;
KORVI_EXPORT int map_share_mode_to_deny_mode(uint32_t share_access, uint32_t private_options) KORVI_NOEXCEPT;
KORVI_EXPORT bool is_executable(const char *fname) KORVI_NOEXCEPT;
KORVI_EXPORT bool dir_check_ftype(uint32_t mode, uint32_t dirtype) KORVI_NOEXCEPT;

/* Reads inside [buf_base, buf_base + buf_len) only; failval / NULL /
 * false otherwise (ptr + off below buf_base too, and an off whose sum
 * wraps). get_safe_SVAL and get_safe_IVAL need all 2 or 4 bytes inside.
 * Never read outside the buffer. */
KORVI_EXPORT bool is_offset_safe(const char *buf_base, size_t buf_len, char *ptr, size_t off) KORVI_NOEXCEPT;
KORVI_EXPORT char *get_safe_ptr(const char *buf_base, size_t buf_len, char *ptr, size_t off) KORVI_NOEXCEPT;
KORVI_EXPORT char *get_safe_str_ptr(const char *buf_base, size_t buf_len, char *ptr, size_t off) KORVI_NOEXCEPT;
KORVI_EXPORT int get_safe_SVAL(const char *buf_base, size_t buf_len, char *ptr, size_t off, int failval) KORVI_NOEXCEPT;
KORVI_EXPORT int get_safe_IVAL(const char *buf_base, size_t buf_len, char *ptr, size_t off, int failval) KORVI_NOEXCEPT;

KORVI_END_DECLS

#endif
