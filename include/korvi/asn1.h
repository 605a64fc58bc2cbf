/* ASN.1 BER coder for the subset the protocols need: one-byte tags,
 * definite lengths, INTEGER, ENUMERATED, BOOLEAN, BIT STRING, OCTET STRING,
 * OBJECT IDENTIFIER, GeneralString and context-specific primitives.
 *
 * Every call reports success as a bool and shares a sticky error flag: once
 * set, every later write, peek and read fails, so a caller may chain calls
 * and test asn1_has_error() once at the end.
 *
 * Threads: an object and everything made under it belong to one thread at a
 * time (README.md, "Threads"). */
#ifndef KORVI_ASN1_H
#define KORVI_ASN1_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <korvi/export.h>
#include <korvi/data_blob.h>

KORVI_BEGIN_DECLS

struct nesting;

/* Made by asn1_init only. The fields are public. A caller may set ofs to any value and has_error either way
 * between calls, and may lower length (never raise it): every call checks the position against the buffer
 * and the open tag and refuses one outside them (false, and the error flag for a read or write, nothing read
 * or written there); a write at a position past the end grows the buffer to it, the skipped bytes zero, and a
 * tag popped or ended past the length, or before its own content, fails. data and nesting are the object's. */
struct asn1_data {
	uint8_t *data;           /* owned (child of this object) or borrowed (asn1_load_nocopy) */
	size_t length;           /* bytes in data */
	int64_t ofs;             /* current read or write position */
	struct nesting *nesting; /* innermost open tag, NULL at top level */
	bool has_error;          /* sticky */
};

#define KORVI_ASN1_APPLICATION(x)        ((x) + 0x60)
#define KORVI_ASN1_APPLICATION_SIMPLE(x) ((x) + 0x40)
#define KORVI_ASN1_SEQUENCE(x)           ((x) + 0x30)
#define KORVI_ASN1_CONTEXT(x)            ((x) + 0xa0)
#define KORVI_ASN1_CONTEXT_SIMPLE(x)     ((x) + 0x80)
#define KORVI_ASN1_BOOLEAN               0x01
#define KORVI_ASN1_INTEGER               0x02
#define KORVI_ASN1_BIT_STRING            0x03
#define KORVI_ASN1_OCTET_STRING          0x04
#define KORVI_ASN1_NULL                  0x05
#define KORVI_ASN1_OID                   0x06
#define KORVI_ASN1_ENUMERATED            0x0a
#define KORVI_ASN1_SET                   0x31
#define KORVI_ASN1_GENERAL_STRING        0x1b
#define KORVI_ASN1_GENERALIZED_TIME      0x18

/* Object and state. */
KORVI_EXPORT struct asn1_data *asn1_init(void *mem_ctx) KORVI_NOEXCEPT;
KORVI_EXPORT void asn1_free(struct asn1_data *data) KORVI_NOEXCEPT;
KORVI_EXPORT bool asn1_has_error(const struct asn1_data *data) KORVI_NOEXCEPT;
KORVI_EXPORT void asn1_set_error(struct asn1_data *data) KORVI_NOEXCEPT;
KORVI_EXPORT bool asn1_has_nesting(const struct asn1_data *data) KORVI_NOEXCEPT;
KORVI_EXPORT int64_t asn1_current_ofs(const struct asn1_data *data) KORVI_NOEXCEPT;
KORVI_EXPORT bool asn1_load(struct asn1_data *data, DATA_BLOB blob) KORVI_NOEXCEPT;
/* Reads buf in place: the caller keeps it alive and unchanged while data reads it. A write within its len bytes
 * writes there; one past them first copies the bytes into a buffer of the object's, which asn1_extract_blob
 * then hands on (from a borrowed buffer it hands on a copy). */
KORVI_EXPORT void asn1_load_nocopy(struct asn1_data *data, uint8_t *buf, size_t len) KORVI_NOEXCEPT;
KORVI_EXPORT bool asn1_blob(const struct asn1_data *asn1, DATA_BLOB *blob) KORVI_NOEXCEPT;
KORVI_EXPORT bool asn1_extract_blob(struct asn1_data *asn1, void *mem_ctx, DATA_BLOB *pblob) KORVI_NOEXCEPT;

/* Writing. */
KORVI_EXPORT bool asn1_write(struct asn1_data *data, const void *p, int len) KORVI_NOEXCEPT;
KORVI_EXPORT bool asn1_write_uint8(struct asn1_data *data, uint8_t v) KORVI_NOEXCEPT;
KORVI_EXPORT bool asn1_push_tag(struct asn1_data *data, uint8_t tag) KORVI_NOEXCEPT;
KORVI_EXPORT bool asn1_pop_tag(struct asn1_data *data) KORVI_NOEXCEPT;
KORVI_EXPORT bool asn1_write_implicit_Integer(struct asn1_data *data, int i) KORVI_NOEXCEPT;
KORVI_EXPORT bool asn1_write_Integer(struct asn1_data *data, int i) KORVI_NOEXCEPT;
KORVI_EXPORT bool asn1_write_enumerated(struct asn1_data *data, uint8_t v) KORVI_NOEXCEPT;
KORVI_EXPORT bool asn1_write_BOOLEAN(struct asn1_data *data, bool v) KORVI_NOEXCEPT;
KORVI_EXPORT bool asn1_write_BOOLEAN_context(struct asn1_data *data, bool v, int context) KORVI_NOEXCEPT;
KORVI_EXPORT bool asn1_write_BitString(struct asn1_data *data, const void *p, size_t length,
                                       uint8_t padding) KORVI_NOEXCEPT;
KORVI_EXPORT bool asn1_write_OctetString(struct asn1_data *data, const void *p, size_t length) KORVI_NOEXCEPT;
KORVI_EXPORT bool asn1_write_OID(struct asn1_data *data, const char *OID) KORVI_NOEXCEPT;
KORVI_EXPORT bool asn1_write_GeneralString(struct asn1_data *data, const char *s) KORVI_NOEXCEPT;
KORVI_EXPORT bool asn1_write_LDAPString(struct asn1_data *data, const char *s) KORVI_NOEXCEPT;
KORVI_EXPORT bool asn1_write_DATA_BLOB_LDAPString(struct asn1_data *data, const DATA_BLOB *s) KORVI_NOEXCEPT;
KORVI_EXPORT bool asn1_write_ContextSimple(struct asn1_data *data, uint8_t num, DATA_BLOB *blob) KORVI_NOEXCEPT;
KORVI_EXPORT bool ber_write_OID_String(void *mem_ctx, DATA_BLOB *blob, const char *OID) KORVI_NOEXCEPT;
KORVI_EXPORT bool ber_write_partial_OID_String(void *mem_ctx, DATA_BLOB *blob, const char *partial_oid) KORVI_NOEXCEPT;

/* Reading. */
KORVI_EXPORT bool asn1_peek(struct asn1_data *data, void *p, int len) KORVI_NOEXCEPT;
KORVI_EXPORT bool asn1_read(struct asn1_data *data, void *p, int len) KORVI_NOEXCEPT;
KORVI_EXPORT bool asn1_read_uint8(struct asn1_data *data, uint8_t *v) KORVI_NOEXCEPT;
KORVI_EXPORT bool asn1_peek_uint8(struct asn1_data *data, uint8_t *v) KORVI_NOEXCEPT;
KORVI_EXPORT bool asn1_peek_tag(struct asn1_data *data, uint8_t tag) KORVI_NOEXCEPT;
KORVI_EXPORT bool asn1_start_tag(struct asn1_data *data, uint8_t tag) KORVI_NOEXCEPT;
KORVI_EXPORT bool asn1_end_tag(struct asn1_data *data) KORVI_NOEXCEPT;
KORVI_EXPORT int asn1_tag_remaining(struct asn1_data *data) KORVI_NOEXCEPT;
KORVI_EXPORT bool asn1_read_implicit_Integer(struct asn1_data *data, int *i) KORVI_NOEXCEPT;
KORVI_EXPORT bool asn1_read_Integer(struct asn1_data *data, int *i) KORVI_NOEXCEPT;
KORVI_EXPORT bool asn1_read_enumerated(struct asn1_data *data, int *v) KORVI_NOEXCEPT;
KORVI_EXPORT bool asn1_check_enumerated(struct asn1_data *data, int v) KORVI_NOEXCEPT;
KORVI_EXPORT bool asn1_read_BOOLEAN(struct asn1_data *data, bool *v) KORVI_NOEXCEPT;
KORVI_EXPORT bool asn1_read_BOOLEAN_context(struct asn1_data *data, bool *v, int context) KORVI_NOEXCEPT;
KORVI_EXPORT bool asn1_check_BOOLEAN(struct asn1_data *data, bool v) KORVI_NOEXCEPT;
KORVI_EXPORT bool asn1_read_BitString(struct asn1_data *data, void *mem_ctx, DATA_BLOB *blob,
                                      uint8_t *padding) KORVI_NOEXCEPT;
KORVI_EXPORT bool asn1_read_OctetString(struct asn1_data *data, void *mem_ctx, DATA_BLOB *blob) KORVI_NOEXCEPT;
KORVI_EXPORT bool asn1_read_ContextSimple(struct asn1_data *data, uint8_t num, DATA_BLOB *blob) KORVI_NOEXCEPT;
KORVI_EXPORT bool asn1_read_LDAPString(struct asn1_data *data, void *mem_ctx, char **s) KORVI_NOEXCEPT;
KORVI_EXPORT bool asn1_read_GeneralString(struct asn1_data *data, void *mem_ctx, char **s) KORVI_NOEXCEPT;
KORVI_EXPORT bool asn1_read_OID(struct asn1_data *data, void *mem_ctx, char **OID) KORVI_NOEXCEPT;
KORVI_EXPORT bool asn1_check_OID(struct asn1_data *data, const char *OID) KORVI_NOEXCEPT;
KORVI_EXPORT bool ber_read_OID_String(void *mem_ctx, DATA_BLOB blob, char **OID) KORVI_NOEXCEPT;
KORVI_EXPORT bool ber_read_partial_OID_String(void *mem_ctx, DATA_BLOB blob, char **partial_oid) KORVI_NOEXCEPT;

/* Whether blob holds a complete element with the given tag: 0 and its size,
 * EAGAIN and its size when more bytes are needed, EMSGSIZE when the header
 * is not a valid one for that tag. */
KORVI_EXPORT int asn1_peek_full_tag(DATA_BLOB blob, uint8_t tag, size_t *packet_size) KORVI_NOEXCEPT;

KORVI_END_DECLS

#endif
