/* cbuf: a growable character buffer that keeps its text NUL-terminated and
 * writes quoted and escaped strings; and the srprs_ steps, small parsing
 * primitives that move the caller's text position only when they succeed
 * and append what they recognise to a cbuf (which may be NULL).
 *
 * Threads: an object and everything made under it belong to one thread at a
 * time (README.md, "Threads"). */
#ifndef KORVI_CBUF_H
#define KORVI_CBUF_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <korvi/export.h>
#include <korvi/hpool.h>

KORVI_BEGIN_DECLS

typedef struct cbuf cbuf;

/* A new buffer under ctx (32 bytes, empty text), or NULL. */
KORVI_EXPORT cbuf *cbuf_new(const void *ctx) KORVI_NOEXCEPT;
/* A copy under b's parent, or NULL. */
KORVI_EXPORT cbuf *cbuf_copy(const cbuf *b) KORVI_NOEXCEPT;
KORVI_EXPORT void cbuf_delete(cbuf *b) KORVI_NOEXCEPT;
KORVI_EXPORT cbuf *cbuf_swap(cbuf *b1, cbuf *b2) KORVI_NOEXCEPT;
/* b1 takes b2's text; b2 is deleted. */
KORVI_EXPORT cbuf *cbuf_takeover(cbuf *b1, cbuf *b2) KORVI_NOEXCEPT;
/* Exchanges b's storage with the allocator string *ptr; len (size_t)-1
 * means strlen of the new storage. NULL, nothing exchanged, when len is past
 * the new storage's size. */
KORVI_EXPORT cbuf *cbuf_swapptr(cbuf *b, char **ptr, size_t len) KORVI_NOEXCEPT;
/* Storage of exactly size bytes; NULL when out of memory (storage gone). */
KORVI_EXPORT cbuf *cbuf_resize(cbuf *b, size_t size) KORVI_NOEXCEPT;
/* Room for len more bytes at the write position, or NULL. */
KORVI_EXPORT char *cbuf_reserve(cbuf *b, size_t len) KORVI_NOEXCEPT;
KORVI_EXPORT cbuf *cbuf_clear(cbuf *b) KORVI_NOEXCEPT;
/* A pos past the storage is taken as its end. */
KORVI_EXPORT void cbuf_setpos(cbuf *b, size_t pos) KORVI_NOEXCEPT;
KORVI_EXPORT size_t cbuf_getpos(const cbuf *b) KORVI_NOEXCEPT;
/* The text from idx (owned by b), or NULL when idx is past the write
 * position or out of memory. */
KORVI_EXPORT char *cbuf_gets(cbuf *b, size_t idx) KORVI_NOEXCEPT;
/* len (size_t)-1: all of str. Bytes appended, -1 out of memory, 0 for a
 * NULL b. */
KORVI_EXPORT int cbuf_puts(cbuf *b, const char *str, size_t len) KORVI_NOEXCEPT;
KORVI_EXPORT int cbuf_putc(cbuf *b, char c) KORVI_NOEXCEPT;
/* 4 bytes little-endian, no NUL after them. */
KORVI_EXPORT int cbuf_putdw(cbuf *b, uint32_t u) KORVI_NOEXCEPT;
KORVI_EXPORT int cbuf_printf(cbuf *b, const char *fmt, ...) KORVI_NOEXCEPT KORVI_PRINTF(2, 3);
KORVI_EXPORT int cbuf_print_quoted_string(cbuf *ost, const char *s) KORVI_NOEXCEPT;
/* Bytes outside printable ASCII (and white space other than blanks) as
 * "\\%02x"; characters written or -1. */
KORVI_EXPORT int cbuf_print_quoted(cbuf *ost, const char *s, size_t len) KORVI_NOEXCEPT;

/* Each step moves *ptr only on success, appends only on success, and
 * allocates nothing but cbuf growth. */
KORVI_EXPORT bool srprs_skipws(const char **ptr) KORVI_NOEXCEPT;
KORVI_EXPORT bool srprs_char(const char **ptr, char c) KORVI_NOEXCEPT;
KORVI_EXPORT bool srprs_str(const char **ptr, const char *str, size_t len) KORVI_NOEXCEPT;
KORVI_EXPORT bool srprs_charset(const char **ptr, const char *set, cbuf *oss) KORVI_NOEXCEPT;
KORVI_EXPORT bool srprs_charsetinv(const char **ptr, const char *set, cbuf *oss) KORVI_NOEXCEPT;
/* cont: NULL, or in/out "continues a string begun on an earlier line". */
KORVI_EXPORT bool srprs_quoted_string(const char **ptr, cbuf *str, bool *cont) KORVI_NOEXCEPT;
KORVI_EXPORT bool srprs_quoted(const char **ptr, cbuf *str) KORVI_NOEXCEPT;
/* len 1 to 8 hex digits, at least one. */
KORVI_EXPORT bool srprs_hex(const char **ptr, size_t len, unsigned *u) KORVI_NOEXCEPT;
KORVI_EXPORT bool srprs_eos(const char **ptr) KORVI_NOEXCEPT;
KORVI_EXPORT bool srprs_nl(const char **ptr, cbuf *nl) KORVI_NOEXCEPT;
KORVI_EXPORT bool srprs_eol(const char **ptr, cbuf *nl) KORVI_NOEXCEPT;
KORVI_EXPORT bool srprs_line(const char **ptr, cbuf *str) KORVI_NOEXCEPT;

KORVI_END_DECLS

#endif
