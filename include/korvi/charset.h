/* Character sets: conversion handles and converters, code points, case
 * mapping, multibyte string functions, UTF-16 string functions, string
 * conversion calls and UTF-16 lengths.
 *
 * Threads: a conversion handle and its cache of converters belong to one
 * thread at a time. The process-wide handle (get_iconv_handle) serves every
 * call without a handle argument and every conversion the rest of the
 * library makes (each name in a request, each login), so it is process-wide
 * state: calls that may touch it must not run at the same time in two
 * threads, and in a threaded host that means one lock of the host's own
 * around every call into the library, or one thread doing all library work
 * (README.md, "Threads"). Two threads converting through one handle at once
 * corrupt its cache; the trees that check their invariants stop with the
 * rule named instead, and the release library does not check. */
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

/* The process-wide handle (ASCII DOS charset, UTF-8 unix charset), made on first use under the autofree context;
 * NULL when there was no memory (conversions then fail with ENOMEM and the next call tries again). */
KORVI_EXPORT struct smb_iconv_handle *get_iconv_handle(void) KORVI_NOEXCEPT;
/* A handle for the named charsets under mem_ctx, or old_ic re-initialised in place (its converters closed; an
 * unknown charset falls back to ASCII and UTF-8). NULL when out of memory. */
KORVI_EXPORT struct smb_iconv_handle *smb_iconv_handle_reinit(HPOOL_CTX *mem_ctx, const char *dos_charset,
                                                              const char *unix_charset, bool use_builtin_handlers,
                                                              struct smb_iconv_handle *old_ic) KORVI_NOEXCEPT;
/* A new handle for tests with the named charsets under mem_ctx; NULL when out of memory. */
KORVI_EXPORT struct smb_iconv_handle *get_iconv_testing_handle(HPOOL_CTX *mem_ctx, const char *dos_charset,
                                                               const char *unix_charset,
                                                               bool use_builtin_handlers) KORVI_NOEXCEPT;
/* The name the handle uses for the kind (static or the handle's own; never NULL). */
KORVI_EXPORT const char *charset_name(struct smb_iconv_handle *ic, charset_t ch) KORVI_NOEXCEPT;
/* The handle's cached converter between two kinds, opened on first use (a DOS charset that cannot be opened falls
 * back to ASCII). (smb_iconv_t)-1 with errno ENOMEM or EINVAL (no converter). */
KORVI_EXPORT smb_iconv_t get_conv_handle(struct smb_iconv_handle *ic, charset_t from, charset_t to) KORVI_NOEXCEPT;

/* A converter under mem_ctx (NULL context for open) from fromcode to tocode, built-in when one exists and
 * use_builtin_handlers (always for open), else through the platform; (smb_iconv_t)-1 with errno ENOMEM or EINVAL.
 * close frees it (ignores NULL and the failure value) and returns 0. */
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

/* The code point at str in src_charset (the unix charset without _ext), reading at most len bytes (5 without a
 * length); *size gets the bytes it took. INVALID_CODEPOINT with *size 1 for bytes that do not decode. */
KORVI_EXPORT codepoint_t next_codepoint_handle_ext(struct smb_iconv_handle *ic, const char *str, size_t len,
                                                   charset_t src_charset, size_t *size) KORVI_NOEXCEPT;
KORVI_EXPORT codepoint_t next_codepoint_handle(struct smb_iconv_handle *ic, const char *str,
                                               size_t *size) KORVI_NOEXCEPT;
KORVI_EXPORT codepoint_t next_codepoint_ext(const char *str, size_t len, charset_t src_charset,
                                            size_t *size) KORVI_NOEXCEPT;
KORVI_EXPORT codepoint_t next_codepoint(const char *str, size_t *size) KORVI_NOEXCEPT;
/* dest needs room for 5 bytes; returns the bytes written or -1. */
KORVI_EXPORT ssize_t push_codepoint_handle(struct smb_iconv_handle *ic, char *str, codepoint_t c) KORVI_NOEXCEPT;
/* As push_codepoint_handle with the process-wide handle. */
KORVI_EXPORT ssize_t push_codepoint(char *str, codepoint_t c) KORVI_NOEXCEPT;

/* Empty: present for programs that link against these names. */
KORVI_EXPORT void charset_macosfs_dummy(void) KORVI_NOEXCEPT;
KORVI_EXPORT void charset_weird_dummy(void) KORVI_NOEXCEPT;

/* ---- case mapping ---- */

/* setlocale(LC_ALL, "") for the platform's conversions; case mapping uses the library's own tables, without a
 * locale. */
KORVI_EXPORT void smb_init_locale(void) KORVI_NOEXCEPT;
/* Case mapping of one code point by the library's Unicode tables; codepoint_cmpi is 0 for equal code points or equal
 * upper cases, else the difference. */
KORVI_EXPORT codepoint_t toupper_m(codepoint_t val) KORVI_NOEXCEPT;
KORVI_EXPORT codepoint_t tolower_m(codepoint_t val) KORVI_NOEXCEPT;
KORVI_EXPORT bool islower_m(codepoint_t val) KORVI_NOEXCEPT;
KORVI_EXPORT bool isupper_m(codepoint_t val) KORVI_NOEXCEPT;
KORVI_EXPORT int codepoint_cmpi(codepoint_t c1, codepoint_t c2) KORVI_NOEXCEPT;

/* ---- multibyte strings (unix charset) ---- */

/* Case-insensitive comparisons of unix-charset strings code point by code point (negative, 0, positive; NULL sorts
 * first); strequal_m is the comparison's equality, strcsequal exact equality (both NULL are equal). */
KORVI_EXPORT int strcasecmp_m_handle(struct smb_iconv_handle *ic, const char *s1, const char *s2) KORVI_NOEXCEPT;
KORVI_EXPORT int strcasecmp_m(const char *s1, const char *s2) KORVI_NOEXCEPT;
KORVI_EXPORT int strncasecmp_m_handle(struct smb_iconv_handle *ic, const char *s1, const char *s2,
                                      size_t n) KORVI_NOEXCEPT;
KORVI_EXPORT int strncasecmp_m(const char *s1, const char *s2, size_t n) KORVI_NOEXCEPT;
KORVI_EXPORT bool strequal_m(const char *s1, const char *s2) KORVI_NOEXCEPT;
KORVI_EXPORT bool strcsequal(const char *s1, const char *s2) KORVI_NOEXCEPT;

/* The length s takes in dst_charset units (bytes, or 16-bit units for the UTF-16 kinds) when converted from
 * src_charset (unix without _ext); _term adds the terminator, _term_null adds it only for a non-empty string. 0 for
 * NULL. */
KORVI_EXPORT size_t strlen_m_ext_handle(struct smb_iconv_handle *ic, const char *s, charset_t src_charset,
                                        charset_t dst_charset) KORVI_NOEXCEPT;
KORVI_EXPORT size_t strlen_m_ext(const char *s, charset_t src_charset, charset_t dst_charset) KORVI_NOEXCEPT;
KORVI_EXPORT size_t strlen_m_ext_term(const char *s, charset_t src_charset, charset_t dst_charset) KORVI_NOEXCEPT;
KORVI_EXPORT size_t strlen_m_ext_term_null(const char *s, charset_t src_charset, charset_t dst_charset) KORVI_NOEXCEPT;
KORVI_EXPORT size_t strlen_m(const char *s) KORVI_NOEXCEPT;
KORVI_EXPORT size_t strlen_m_term(const char *s) KORVI_NOEXCEPT;
KORVI_EXPORT size_t strlen_m_term_null(const char *s) KORVI_NOEXCEPT;

/* Searches by code point, not byte, so a byte inside a multibyte character never matches: the first and last c, the
 * first findstr; NULL when absent. strhaslower and strhasupper: whether a character changes when upper- or
 * lower-cased; count_chars_m counts c. */
KORVI_EXPORT char *strchr_m(const char *s, char c) KORVI_NOEXCEPT;
KORVI_EXPORT char *strrchr_m(const char *s, char c) KORVI_NOEXCEPT;
KORVI_EXPORT char *strstr_m(const char *src, const char *findstr) KORVI_NOEXCEPT;
KORVI_EXPORT bool strhaslower_handle(struct smb_iconv_handle *ic, const char *s) KORVI_NOEXCEPT;
KORVI_EXPORT bool strhaslower(const char *s) KORVI_NOEXCEPT;
KORVI_EXPORT bool strhasupper_handle(struct smb_iconv_handle *ic, const char *s) KORVI_NOEXCEPT;
KORVI_EXPORT bool strhasupper(const char *s) KORVI_NOEXCEPT;
KORVI_EXPORT size_t count_chars_m(const char *s, char c) KORVI_NOEXCEPT;

/* Replaces every character c (by code point) in place with newc; NULL does nothing. */
KORVI_EXPORT void string_replace_m(char *s, char oldc, char newc) KORVI_NOEXCEPT;
/* A lower- or upper-cased copy under mem_ctx (the _n forms of at most n bytes); NULL for NULL or when out of memory.
 * hpool_strdup_upper is strupper_hpool. */
KORVI_EXPORT char *strlower_hpool_handle(struct smb_iconv_handle *ic, HPOOL_CTX *mem_ctx,
                                         const char *src) KORVI_NOEXCEPT;
KORVI_EXPORT char *strlower_hpool(HPOOL_CTX *mem_ctx, const char *src) KORVI_NOEXCEPT;
KORVI_EXPORT char *strupper_hpool_n_handle(struct smb_iconv_handle *ic, HPOOL_CTX *mem_ctx, const char *src,
                                           size_t n) KORVI_NOEXCEPT;
KORVI_EXPORT char *strupper_hpool_n(HPOOL_CTX *mem_ctx, const char *src, size_t n) KORVI_NOEXCEPT;
KORVI_EXPORT char *strupper_hpool(HPOOL_CTX *mem_ctx, const char *src) KORVI_NOEXCEPT;
KORVI_EXPORT char *hpool_strdup_upper(HPOOL_CTX *mem_ctx, const char *src) KORVI_NOEXCEPT;

/* ---- UTF-16 strings (units in memory order, ended by a zero unit) ---- */

/* UTF-16 helpers on units in memory order: lengths in units (at most max), searches returning a pointer into s or
 * NULL (strchr_wa with an ASCII character, strnrchr_w the nth from the end), strcmp_wa comparing with an ASCII
 * string; strlower_w and strupper_w change s in place and return whether anything changed; toupper_w maps one unit. */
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
 * terminator. Sizes are in bytes. Converts srclen bytes of src into at most
 * destlen bytes of dest; *converted_size gets the bytes written. False with
 * errno E2BIG (dest too small), EILSEQ or EINVAL (an incomplete sequence at
 * the end); the _error forms log nothing, the others log the failure. The
 * forms without a handle use the process-wide one. */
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

/* C-string conversions into a new chunk under mem_ctx (*dest, NULL first): push from the unix charset to UTF-16LE,
 * UTF-8 or ASCII, pull back to it; *converted_size the bytes with the terminator. False on a conversion failure or
 * no memory. */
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

/* Bytes written, or -1 when the DOS-charset form fails or flags name
 * neither STR_ASCII nor STR_UNICODE (0 when the UTF-16 form fails). */
KORVI_EXPORT ssize_t push_string(void *dest, const char *src, size_t dest_len, int flags) KORVI_NOEXCEPT;
/* Source bytes used; 0, nothing written, when flags name neither STR_ASCII
 * nor STR_UNICODE. */
KORVI_EXPORT size_t pull_string(char *dest, const void *src, size_t dest_len, size_t src_len, int flags) KORVI_NOEXCEPT;

/* ---- UTF-16 lengths and alignment ---- */

/* Bytes including the 2-byte zero terminator. */
KORVI_EXPORT size_t utf16_len(const void *buf) KORVI_NOEXCEPT;
KORVI_EXPORT size_t utf16_len_n(const void *src, size_t n) KORVI_NOEXCEPT;
/* 1 when a UTF-16 string at p needs a pad byte after base_ptr. */
KORVI_EXPORT int ucs2_align(const void *base_ptr, const void *p, int flags) KORVI_NOEXCEPT;

KORVI_END_DECLS

#endif
