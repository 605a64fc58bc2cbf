/* DATA_BLOB: the counted byte buffer passed around by value everywhere in
 * the library, plus the base64 coder that turns blobs into text and back.
 *
 * A blob either owns its bytes (an hpool chunk under some memory context,
 * named "DATA_BLOB: <file:line>" by the convenience macros) or borrows them
 * (the *_const constructors); borrowed blobs must never be freed through
 * data_blob_free.
 *
 * Threads: an object and everything made under it belong to one thread at a
 * time (README.md, "Threads"). */
#ifndef KORVI_DATA_BLOB_H
#define KORVI_DATA_BLOB_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <korvi/data_blob_type.h>
#include <korvi/export.h>

KORVI_BEGIN_DECLS

/* The empty blob: data NULL, length 0. */
KORVI_EXPORT extern const DATA_BLOB data_blob_null;

/* An owned copy of length bytes of p under mem_ctx (the NULL context for data_blob_named), named name; for a NULL p
 * the length bytes are allocated but left unset (data_blob_hpool_zero zeroes them). data_blob_null when out of
 * memory, and for NULL p with length 0. */
KORVI_EXPORT DATA_BLOB data_blob_named(const void *p, size_t length, const char *name) KORVI_NOEXCEPT;
KORVI_EXPORT DATA_BLOB data_blob_hpool_named(void *mem_ctx, const void *p, size_t length,
                                             const char *name) KORVI_NOEXCEPT;
KORVI_EXPORT DATA_BLOB data_blob_hpool_zero(void *mem_ctx, size_t length) KORVI_NOEXCEPT;
/* free releases the bytes of an owned blob and leaves the empty blob (NULL does nothing); clear zeroes the bytes in
 * place; clear_free does both (for secrets). */
KORVI_EXPORT void data_blob_free(DATA_BLOB *d) KORVI_NOEXCEPT;
KORVI_EXPORT void data_blob_clear(DATA_BLOB *d) KORVI_NOEXCEPT;
KORVI_EXPORT void data_blob_clear_free(DATA_BLOB *d) KORVI_NOEXCEPT;
/* Orders by bytes, then by length; a blob without data sorts first. */
KORVI_EXPORT int data_blob_cmp(const DATA_BLOB *d1, const DATA_BLOB *d2) KORVI_NOEXCEPT;
/* The bytes as hex digits, a new string under mem_ctx (a blob without data gives "", whatever its length); NULL when
 * out of memory. */
KORVI_EXPORT char *data_blob_hex_string_lower(void *mem_ctx, const DATA_BLOB *blob) KORVI_NOEXCEPT;
KORVI_EXPORT char *data_blob_hex_string_upper(void *mem_ctx, const DATA_BLOB *blob) KORVI_NOEXCEPT;
/* Borrowing blobs over str (without its NUL; _null: with it) or over p; data_blob_null for a NULL string. */
KORVI_EXPORT DATA_BLOB data_blob_string_const(const char *str) KORVI_NOEXCEPT;
KORVI_EXPORT DATA_BLOB data_blob_string_const_null(const char *str) KORVI_NOEXCEPT;
KORVI_EXPORT DATA_BLOB data_blob_const(const void *p, size_t length) KORVI_NOEXCEPT;
/* Resizes an owned blob. On failure the blob is left as it was. A new
 * length of 0 releases the bytes and leaves the empty blob. append adds
 * length bytes of p, which may lie in the blob itself (to a blob without
 * data, whatever its length, as to the empty one). */
KORVI_EXPORT bool data_blob_realloc(void *mem_ctx, DATA_BLOB *blob, size_t length) KORVI_NOEXCEPT;
KORVI_EXPORT bool data_blob_append(void *mem_ctx, DATA_BLOB *blob, const void *p, size_t length) KORVI_NOEXCEPT;

/* The base64 text of data, a new string under mem_ctx; NULL for an empty blob or when out of memory. */
KORVI_EXPORT char *base64_encode_data_blob(void *mem_ctx, DATA_BLOB data) KORVI_NOEXCEPT;
/* The bytes of s decoded up to its first character outside the alphabet (no padding needed), owned by mem_ctx (the
 * NULL context without _hpool); data_blob_null when nothing decodes or out of memory. inplace writes the bytes over
 * s and ends them with a NUL (s becomes empty when nothing decodes or memory is short). */
KORVI_EXPORT DATA_BLOB base64_decode_data_blob_hpool(void *mem_ctx, const char *s) KORVI_NOEXCEPT;
KORVI_EXPORT DATA_BLOB base64_decode_data_blob(const char *s) KORVI_NOEXCEPT;
KORVI_EXPORT void base64_decode_inplace(char *s) KORVI_NOEXCEPT;

KORVI_END_DECLS

#define data_blob(ptr, size)            data_blob_named((ptr), (size), "DATA_BLOB: " __location__)
#define data_blob_hpool(ctx, ptr, size) data_blob_hpool_named((ctx), (ptr), (size), "DATA_BLOB: " __location__)

#endif
