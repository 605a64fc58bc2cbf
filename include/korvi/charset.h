/* Character sets: conversion handles and converters, code points, case
 * mapping, multibyte string functions, UTF-16 string functions, string
 * conversion calls and UTF-16 lengths.
 *
 * Threads: an object and everything made under it belong to one thread at a
 * time (README.md, "Threads"). */
#ifndef KORVI_CHARSET_H
#define KORVI_CHARSET_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <korvi/export.h>
#include <korvi/hpool.h>

KORVI_BEGIN_DECLS

/* A Unicode code point; all bits set is the invalid code point that the
 * decoder returns for a sequence it cannot read. */
typedef uint32_t codepoint_t;
#define INVALID_CODEPOINT ((codepoint_t)0xFFFFFFFFu)

/* One 16-bit unit of UTF-16 text as it lies in memory (little-endian on
 * the wire and on this platform). */
typedef uint16_t smb_ucs2_t;

/* Charset kinds. 0 and 4 are the 16-bit kinds; the others end their
 * strings with a single NUL byte. */
typedef enum {
	CHARSET_UTF16LE = 0,
	CHARSET_UNIX = 1,
	CHARSET_DOS = 2,
	CHARSET_UTF8 = 3,
	CHARSET_UTF16BE = 4,
	CHARSET_UTF16_MUNGED = 5
} charset_t;

#define NUM_CHARSETS 6

/* Conversion handle: the configured unix and DOS charsets and one cached
 * converter per pair of kinds. Opaque; an allocator chunk. */
struct smb_iconv_handle;

/* A converter between two named charsets (an allocator chunk), or the
 * failure value (smb_iconv_t)-1. */
typedef struct smb_iconv_s *smb_iconv_t;

/* The process-wide handle, NULL until first use of get_iconv_handle. */
KORVI_EXPORT extern struct smb_iconv_handle *global_iconv_handle;

/* ---- handles and converters ---- */

KORVI_EXPORT struct smb_iconv_handle *get_iconv_handle(void) KORVI_NOEXCEPT;
KORVI_EXPORT struct smb_iconv_handle *smb_iconv_handle_reinit(HPOOL_CTX *mem_ctx, const char *dos_charset,
                                                              const char *unix_charset, bool use_builtin_handlers,
                                                              struct smb_iconv_handle *old_ic) KORVI_NOEXCEPT;
KORVI_EXPORT struct smb_iconv_handle *get_iconv_testing_handle(HPOOL_CTX *mem_ctx, const char *dos_charset,
                                                               const char *unix_charset,
                                                               bool use_builtin_handlers) KORVI_NOEXCEPT;
KORVI_EXPORT const char *charset_name(struct smb_iconv_handle *ic, charset_t ch) KORVI_NOEXCEPT;
KORVI_EXPORT smb_iconv_t get_conv_handle(struct smb_iconv_handle *ic, charset_t from, charset_t to) KORVI_NOEXCEPT;

KORVI_EXPORT smb_iconv_t smb_iconv_open_ex(HPOOL_CTX *mem_ctx, const char *tocode, const char *fromcode,
                                           bool use_builtin_handlers) KORVI_NOEXCEPT;
KORVI_EXPORT smb_iconv_t smb_iconv_open(const char *tocode, const char *fromcode) KORVI_NOEXCEPT;
KORVI_EXPORT int smb_iconv_close(smb_iconv_t cd) KORVI_NOEXCEPT;
/* The iconv step: 0 when the input is exhausted, (size_t)-1 with errno
 * E2BIG, EILSEQ or EINVAL; positions stop before the offending character. */
KORVI_EXPORT size_t smb_iconv(smb_iconv_t cd, const char **inbuf, size_t *inbytesleft, char **outbuf,
                              size_t *outbytesleft) KORVI_NOEXCEPT;
/* A platform conversion descriptor (an iconv_t) or (void *)-1. */
KORVI_EXPORT void *os2_iconv_open(const char *tocode, const char *fromcode) KORVI_NOEXCEPT;

/* ---- code points ---- */

KORVI_EXPORT codepoint_t next_codepoint_handle_ext(struct smb_iconv_handle *ic, const char *str, size_t len,
                                                   charset_t src_charset, size_t *size) KORVI_NOEXCEPT;
KORVI_EXPORT codepoint_t next_codepoint_handle(struct smb_iconv_handle *ic, const char *str,
                                               size_t *size) KORVI_NOEXCEPT;
KORVI_EXPORT codepoint_t next_codepoint_ext(const char *str, size_t len, charset_t src_charset,
                                            size_t *size) KORVI_NOEXCEPT;
KORVI_EXPORT codepoint_t next_codepoint(const char *str, size_t *size) KORVI_NOEXCEPT;
/* dest needs room for 5 bytes; returns the bytes written or -1. */
KORVI_EXPORT ssize_t push_codepoint_handle(struct smb_iconv_handle *ic, char *str, codepoint_t c) KORVI_NOEXCEPT;
KORVI_EXPORT ssize_t push_codepoint(char *str, codepoint_t c) KORVI_NOEXCEPT;

KORVI_EXPORT void charset_macosfs_dummy(void) KORVI_NOEXCEPT;
KORVI_EXPORT void charset_weird_dummy(void) KORVI_NOEXCEPT;

/* ---- case mapping ---- */

KORVI_EXPORT void smb_init_locale(void) KORVI_NOEXCEPT;
KORVI_EXPORT codepoint_t toupper_m(codepoint_t val) KORVI_NOEXCEPT;
KORVI_EXPORT codepoint_t tolower_m(codepoint_t val) KORVI_NOEXCEPT;
KORVI_EXPORT bool islower_m(codepoint_t val) KORVI_NOEXCEPT;
KORVI_EXPORT bool isupper_m(codepoint_t val) KORVI_NOEXCEPT;
KORVI_EXPORT int codepoint_cmpi(codepoint_t c1, codepoint_t c2) KORVI_NOEXCEPT;

/* ---- multibyte strings (unix charset) ---- */

KORVI_EXPORT int strcasecmp_m_handle(struct smb_iconv_handle *ic, const char *s1, const char *s2) KORVI_NOEXCEPT;
KORVI_EXPORT int strcasecmp_m(const char *s1, const char *s2) KORVI_NOEXCEPT;
KORVI_EXPORT int strncasecmp_m_handle(struct smb_iconv_handle *ic, const char *s1, const char *s2,
                                      size_t n) KORVI_NOEXCEPT;
KORVI_EXPORT int strncasecmp_m(const char *s1, const char *s2, size_t n) KORVI_NOEXCEPT;
KORVI_EXPORT bool strequal_m(const char *s1, const char *s2) KORVI_NOEXCEPT;
KORVI_EXPORT bool strcsequal(const char *s1, const char *s2) KORVI_NOEXCEPT;

KORVI_EXPORT size_t strlen_m_ext_handle(struct smb_iconv_handle *ic, const char *s, charset_t src_charset,
                                        charset_t dst_charset) KORVI_NOEXCEPT;
KORVI_EXPORT size_t strlen_m_ext(const char *s, charset_t src_charset, charset_t dst_charset) KORVI_NOEXCEPT;
KORVI_EXPORT size_t strlen_m_ext_term(const char *s, charset_t src_charset, charset_t dst_charset) KORVI_NOEXCEPT;
KORVI_EXPORT size_t strlen_m_ext_term_null(const char *s, charset_t src_charset, charset_t dst_charset) KORVI_NOEXCEPT;
KORVI_EXPORT size_t strlen_m(const char *s) KORVI_NOEXCEPT;
KORVI_EXPORT size_t strlen_m_term(const char *s) KORVI_NOEXCEPT;
KORVI_EXPORT size_t strlen_m_term_null(const char *s) KORVI_NOEXCEPT;

KORVI_EXPORT char *strchr_m(const char *s, char c) KORVI_NOEXCEPT;
KORVI_EXPORT char *strrchr_m(const char *s, char c) KORVI_NOEXCEPT;
KORVI_EXPORT char *strstr_m(const char *src, const char *findstr) KORVI_NOEXCEPT;
KORVI_EXPORT bool strhaslower_handle(struct smb_iconv_handle *ic, const char *s) KORVI_NOEXCEPT;
KORVI_EXPORT bool strhaslower(const char *s) KORVI_NOEXCEPT;
KORVI_EXPORT bool strhasupper_handle(struct smb_iconv_handle *ic, const char *s) KORVI_NOEXCEPT;
KORVI_EXPORT bool strhasupper(const char *s) KORVI_NOEXCEPT;
KORVI_EXPORT size_t count_chars_m(const char *s, char c) KORVI_NOEXCEPT;

KORVI_EXPORT void string_replace_m(char *s, char oldc, char newc) KORVI_NOEXCEPT;
KORVI_EXPORT char *strlower_hpool_handle(struct smb_iconv_handle *ic, HPOOL_CTX *mem_ctx,
                                         const char *src) KORVI_NOEXCEPT;
KORVI_EXPORT char *strlower_hpool(HPOOL_CTX *mem_ctx, const char *src) KORVI_NOEXCEPT;
KORVI_EXPORT char *strupper_hpool_n_handle(struct smb_iconv_handle *ic, HPOOL_CTX *mem_ctx, const char *src,
                                           size_t n) KORVI_NOEXCEPT;
KORVI_EXPORT char *strupper_hpool_n(HPOOL_CTX *mem_ctx, const char *src, size_t n) KORVI_NOEXCEPT;
KORVI_EXPORT char *strupper_hpool(HPOOL_CTX *mem_ctx, const char *src) KORVI_NOEXCEPT;
KORVI_EXPORT char *hpool_strdup_upper(HPOOL_CTX *mem_ctx, const char *src) KORVI_NOEXCEPT;

/* ---- UTF-16 strings (units in memory order, ended by a zero unit) ---- */

KORVI_EXPORT size_t strlen_w(const smb_ucs2_t *src) KORVI_NOEXCEPT;
KORVI_EXPORT size_t strnlen_w(const smb_ucs2_t *src, size_t max) KORVI_NOEXCEPT;
KORVI_EXPORT smb_ucs2_t *strchr_w(const smb_ucs2_t *s, smb_ucs2_t c) KORVI_NOEXCEPT;
KORVI_EXPORT smb_ucs2_t *strchr_wa(const smb_ucs2_t *s, char c) KORVI_NOEXCEPT;
KORVI_EXPORT smb_ucs2_t *strrchr_w(const smb_ucs2_t *s, smb_ucs2_t c) KORVI_NOEXCEPT;
KORVI_EXPORT smb_ucs2_t *strnrchr_w(const smb_ucs2_t *s, smb_ucs2_t c, unsigned int n) KORVI_NOEXCEPT;
KORVI_EXPORT smb_ucs2_t *strstr_w(const smb_ucs2_t *s, const smb_ucs2_t *ins) KORVI_NOEXCEPT;
KORVI_EXPORT int strcmp_wa(const smb_ucs2_t *a, const char *b) KORVI_NOEXCEPT;
KORVI_EXPORT bool strlower_w(smb_ucs2_t *s) KORVI_NOEXCEPT;
KORVI_EXPORT bool strupper_w(smb_ucs2_t *s) KORVI_NOEXCEPT;
KORVI_EXPORT smb_ucs2_t toupper_w(smb_ucs2_t v) KORVI_NOEXCEPT;

/* ---- string conversion calls ---- */

/* String flags of push_string and pull_string. */
#define STR_NULTERM       0x01
#define STR_UPCASE        0x02
#define STR_ASCII         0x04
#define STR_UNICODE       0x08
#define STR_NOPAD         0x10
#define STR_NULTERM_ASCII 0x80

/* A source length of (size_t)-1 means: up to and including the
 * terminator. Sizes are in bytes. */
KORVI_EXPORT bool convert_string_error_handle(struct smb_iconv_handle *ic, charset_t from, charset_t to,
                                              const void *src, size_t srclen, void *dest, size_t destlen,
                                              size_t *converted_size) KORVI_NOEXCEPT;
KORVI_EXPORT bool convert_string_error(charset_t from, charset_t to, const void *src, size_t srclen, void *dest,
                                       size_t destlen, size_t *converted_size) KORVI_NOEXCEPT;
KORVI_EXPORT bool convert_string_handle(struct smb_iconv_handle *ic, charset_t from, charset_t to, const void *src,
                                        size_t srclen, void *dest, size_t destlen,
                                        size_t *converted_size) KORVI_NOEXCEPT;
KORVI_EXPORT bool convert_string(charset_t from, charset_t to, const void *src, size_t srclen, void *dest,
                                 size_t destlen, size_t *converted_size) KORVI_NOEXCEPT;

/* dest is the address of a pointer variable (char **, smb_ucs2_t **, ...)
 * that receives a new allocator chunk under mem_ctx, or NULL. */
KORVI_EXPORT bool convert_string_hpool_handle(HPOOL_CTX *mem_ctx, struct smb_iconv_handle *ic, charset_t from,
                                              charset_t to, const void *src, size_t srclen, void *dest,
                                              size_t *converted_size) KORVI_NOEXCEPT;
KORVI_EXPORT bool convert_string_hpool(HPOOL_CTX *mem_ctx, charset_t from, charset_t to, const void *src, size_t srclen,
                                       void *dest, size_t *converted_size) KORVI_NOEXCEPT;

KORVI_EXPORT bool push_ucs2_hpool(HPOOL_CTX *mem_ctx, smb_ucs2_t **dest, const char *src,
                                  size_t *converted_size) KORVI_NOEXCEPT;
KORVI_EXPORT bool push_utf8_hpool(HPOOL_CTX *mem_ctx, char **dest, const char *src,
                                  size_t *converted_size) KORVI_NOEXCEPT;
KORVI_EXPORT bool push_ascii_hpool(HPOOL_CTX *mem_ctx, char **dest, const char *src,
                                   size_t *converted_size) KORVI_NOEXCEPT;
KORVI_EXPORT bool pull_ucs2_hpool(HPOOL_CTX *mem_ctx, char **dest, const smb_ucs2_t *src,
                                  size_t *converted_size) KORVI_NOEXCEPT;
KORVI_EXPORT bool pull_utf8_hpool(HPOOL_CTX *mem_ctx, char **dest, const char *src,
                                  size_t *converted_size) KORVI_NOEXCEPT;
KORVI_EXPORT bool pull_ascii_hpool(HPOOL_CTX *mem_ctx, char **dest, const char *src,
                                   size_t *converted_size) KORVI_NOEXCEPT;

/* Bytes written, or -1 when the DOS-charset form fails (0 when the UTF-16
 * form fails). */
KORVI_EXPORT ssize_t push_string(void *dest, const char *src, size_t dest_len, int flags) KORVI_NOEXCEPT;
/* Source bytes used. */
KORVI_EXPORT size_t pull_string(char *dest, const void *src, size_t dest_len, size_t src_len, int flags) KORVI_NOEXCEPT;

/* ---- UTF-16 lengths and alignment ---- */

/* Bytes including the 2-byte zero terminator. */
KORVI_EXPORT size_t utf16_len(const void *buf) KORVI_NOEXCEPT;
KORVI_EXPORT size_t utf16_len_n(const void *src, size_t n) KORVI_NOEXCEPT;
/* 1 when a UTF-16 string at p needs a pad byte after base_ptr. */
KORVI_EXPORT int ucs2_align(const void *base_ptr, const void *p, int flags) KORVI_NOEXCEPT;

KORVI_END_DECLS

#endif
