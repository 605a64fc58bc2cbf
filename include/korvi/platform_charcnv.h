/* String transfer between the unix charset and the two forms SMB messages
 * carry (the DOS code page and UTF-16LE): lengths, termination, alignment
 * and the choice of form by one flags word. The converters are the base
 * library's (<korvi/charset.h>).
 *
 * Threads: an object and everything made under it belong to one thread at a
 * time (README.md, "Threads"). */
#ifndef KORVI_PLATFORM_CHARCNV_H
#define KORVI_PLATFORM_CHARCNV_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include <korvi/charset.h>
#include <korvi/export.h>
#include <korvi/hpool.h>

KORVI_BEGIN_DECLS

#define STR_TERMINATE 0x01
#define STR_UPPER     0x02
#ifndef STR_ASCII
#define STR_ASCII 0x04
#endif
#ifndef STR_UNICODE
#define STR_UNICODE 0x08
#endif
#define STR_NOALIGN         0x10
#define STR_TERMINATE_ASCII 0x80
/* flags2 bit of the SMB header: strings are UTF-16LE. */
#define KORVI_FLAGS2_UNICODE_STRINGS 0x8000

/* Bytes written, 0 on failure (dest empty when termination was asked).
 * dest_len (size_t)-1 is refused: 0, nothing written. */
KORVI_EXPORT size_t push_ascii(void *dest, const char *src, size_t dest_len, int flags) KORVI_NOEXCEPT;
/* Bytes of src consumed; dest_len 0 writes nothing, dest_len (size_t)-1 is
 * refused (0, nothing written). */
KORVI_EXPORT size_t pull_ascii(char *dest, const void *src, size_t dest_len, size_t src_len, int flags) KORVI_NOEXCEPT;
/* Bytes of src consumed, with a new string under ctx in *ppdest; 0 and
 * NULL on failure (sources of 1 MiB or more, or src_len (size_t)-1, are
 * refused). */
KORVI_EXPORT size_t pull_ascii_base_hpool(HPOOL_CTX *ctx, char **ppdest, const char *src, size_t src_len,
                                          int flags) KORVI_NOEXCEPT;
/* Bytes written including an alignment byte relative to base; 0, nothing
 * written, for dest_len (size_t)-1. */
KORVI_EXPORT size_t push_ucs2(const void *base_ptr, void *dest, const char *src, size_t dest_len,
                              int flags) KORVI_NOEXCEPT;
KORVI_EXPORT size_t pull_ucs2_base_hpool(HPOOL_CTX *ctx, const void *base_ptr, char **ppdest, const uint8_t *src,
                                         size_t src_len, int flags) KORVI_NOEXCEPT;
KORVI_EXPORT size_t push_string_base(const char *base, uint16_t flags2, void *dest, const char *src, size_t dest_len,
                                     int flags) KORVI_NOEXCEPT;
KORVI_EXPORT size_t push_string_check_fn(void *dest, const char *src, size_t dest_len, int flags) KORVI_NOEXCEPT;
/* With no base, one of STR_ASCII and STR_UNICODE is required (else 0 and
 * NULL). */
KORVI_EXPORT size_t pull_string_hpool(HPOOL_CTX *ctx, const void *base_ptr, uint16_t smb_flags2, char **ppdest,
                                      const void *src, size_t src_len, int flags) KORVI_NOEXCEPT;
KORVI_EXPORT size_t dos_PutUniCode(char *dst, const char *src, size_t len, bool null_terminate) KORVI_NOEXCEPT;
/* Bytes of the new UTF-16LE copy with its terminator, or (size_t)-1. */
KORVI_EXPORT size_t rpcstr_push_hpool(HPOOL_CTX *ctx, smb_ucs2_t **dest, const char *src) KORVI_NOEXCEPT;
KORVI_EXPORT void gfree_charcnv(void) KORVI_NOEXCEPT;

/* Fixed buffers: 256 bytes (fstring) and 16 (NetBIOS names); results as
 * push_ascii and pull_ascii. */
KORVI_EXPORT size_t push_ascii_fstring(void *dest, const char *src) KORVI_NOEXCEPT;
KORVI_EXPORT size_t pull_ascii_fstring(char *dest, const void *src) KORVI_NOEXCEPT;
/* Into 16 bytes, at most 15 characters; (size_t)-1 on failure. */
KORVI_EXPORT size_t push_ascii_nstring(void *dest, const char *src) KORVI_NOEXCEPT;
KORVI_EXPORT size_t pull_ascii_nstring(char *dest, size_t dest_len, const void *src) KORVI_NOEXCEPT;

KORVI_END_DECLS

#endif
