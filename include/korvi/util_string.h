/* String utilities: configuration-style comparison and parsing, tokens
 * with double-quote grouping, in-place substitution, safe copies and URL
 * escaping. All work on NUL-terminated strings in the unix charset.
 *
 * Threads: an object and everything made under it belong to one thread at a
 * time (README.md, "Threads"). */
#ifndef KORVI_UTIL_STRING_H
#define KORVI_UTIL_STRING_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <korvi/export.h>

KORVI_BEGIN_DECLS

/* Equal ignoring case and all white space: 0. */
KORVI_EXPORT int strwicmp(const char *psz1, const char *psz2) KORVI_NOEXCEPT;
KORVI_EXPORT bool strequal(const char *s1, const char *s2) KORVI_NOEXCEPT;
KORVI_EXPORT bool set_boolean(const char *boolean_string, bool *boolean) KORVI_NOEXCEPT;
KORVI_EXPORT bool conv_str_bool(const char *str, bool *val) KORVI_NOEXCEPT;
KORVI_EXPORT bool conv_str_size_error(const char *str, uint64_t *val) KORVI_NOEXCEPT;
KORVI_EXPORT bool conv_str_u64(const char *str, uint64_t *val) KORVI_NOEXCEPT;

/* sep NULL means " \t\n\r". */
KORVI_EXPORT bool next_token_hpool(void *ctx, const char **ptr, char **pp_buff, const char *sep) KORVI_NOEXCEPT;
KORVI_EXPORT bool next_token_no_ltrim_hpool(void *ctx, const char **ptr, char **pp_buff,
                                            const char *sep) KORVI_NOEXCEPT;
KORVI_EXPORT bool next_token(const char **ptr, char *buff, const char *sep, size_t bufsize) KORVI_NOEXCEPT;

/* Replaces every single-byte character oldc in place with newc (bytes inside multibyte characters stay). */
KORVI_EXPORT void string_replace(char *s, char oldc, char newc) KORVI_NOEXCEPT;
/* Copies at most maxlength - 1 bytes of src into dest with every byte but letters, digits and other_safe_chars
 * turned into '_', and a NUL; returns dest (empty for NULL src, NULL for a NULL dest). */
KORVI_EXPORT char *alpha_strcpy(char *dest, const char *src, const char *other_safe_chars,
                                size_t maxlength) KORVI_NOEXCEPT;
/* len 0 means strlen(s) + 1. Unsafe characters of insert become '_'. */
KORVI_EXPORT void string_sub(char *s, const char *pattern, const char *insert, size_t len) KORVI_NOEXCEPT;
KORVI_EXPORT void string_sub_once(char *s, const char *pattern, const char *insert, size_t len) KORVI_NOEXCEPT;
KORVI_EXPORT char *string_sub_hpool(void *mem_ctx, const char *s, const char *pattern,
                                    const char *insert) KORVI_NOEXCEPT;
/* As string_sub, inserting the text unchanged. */
KORVI_EXPORT void all_string_sub(char *s, const char *pattern, const char *insert, size_t len) KORVI_NOEXCEPT;

/* A %XX-escaped copy of url under mem_ctx: unsafe and non-ASCII bytes, and '%' (escape), not '%' (_unescaped), also
 * the reserved ";/?:@=&" (_part). NULL when out of memory. unescape decodes in place, leaving "%00" out and "%%" as
 * '%'. */
KORVI_EXPORT char *rfc1738_escape(void *mem_ctx, const char *url) KORVI_NOEXCEPT;
KORVI_EXPORT char *rfc1738_escape_unescaped(void *mem_ctx, const char *url) KORVI_NOEXCEPT;
KORVI_EXPORT char *rfc1738_escape_part(void *mem_ctx, const char *url) KORVI_NOEXCEPT;
KORVI_EXPORT void rfc1738_unescape(char *buf) KORVI_NOEXCEPT;

KORVI_END_DECLS

#endif
