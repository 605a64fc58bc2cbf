/* Hand-written marshalling of DNS names and strings: the compressed message
 * name, the counted names and strings of stored records, and the string
 * list that runs to the end of its data. The records using them are
 * generated (<korvi/gen/ndr_dns.h>, <korvi/gen/ndr_dnsp.h>).
 *
 * Threads: an object and everything made under it belong to one thread at a
 * time (README.md, "Threads"). */
#ifndef KORVI_NDR_DNS_H
#define KORVI_NDR_DNS_H

#include <korvi/export.h>
#include <korvi/hpool.h>
#include <korvi/ndr.h>

#include <stdint.h>

KORVI_BEGIN_DECLS

struct dnsp_string_list;

/* Writes the labels, pointing back at endings written earlier by the same
 * context unless NDR_FLAG_NO_COMPRESSION is set. NDR_ERR_STRING for an
 * empty label, a label above 63 bytes, a name above 255 bytes or an ending
 * first written beyond offset 0x3FFF; leaves what it wrote on failure. */
KORVI_EXPORT enum ndr_err_code ndr_push_dns_string(struct ndr_push *ndr, int ndr_flags, const char *s) KORVI_NOEXCEPT;
/* *s: new under the current memory context, dotted, no final dot.
 * NDR_ERR_STRING for a reserved length byte, a pointer that does not point
 * before the run it ends, more than 127 labels or a name above 255 bytes;
 * never reads past the data and leaves the offset unchanged on failure. */
KORVI_EXPORT enum ndr_err_code ndr_pull_dns_string(struct ndr_pull *ndr, int ndr_flags, const char **s) KORVI_NOEXCEPT;
KORVI_EXPORT void ndr_print_dns_string(struct ndr_print *ndr, const char *name, const char *s) KORVI_NOEXCEPT;

/* Counted dotted name: total length, label count, labels, zero byte.
 * NDR_ERR_BUFSIZE when it would need more than 255 bytes or labels; never
 * writes a partial count. */
KORVI_EXPORT enum ndr_err_code ndr_push_dnsp_name(struct ndr_push *ndr, int ndr_flags, const char *name) KORVI_NOEXCEPT;
/* *name: new under the current memory context, no final dot. NDR_ERR_RANGE
 * for a text of 255 bytes or more, NDR_ERR_ALLOC for a missing terminator or
 * labels past the total length; never reads past the data. */
KORVI_EXPORT enum ndr_err_code ndr_pull_dnsp_name(struct ndr_pull *ndr, int ndr_flags,
                                                  const char **name) KORVI_NOEXCEPT;
KORVI_EXPORT void ndr_print_dnsp_name(struct ndr_print *ndr, const char *name, const char *dns_name) KORVI_NOEXCEPT;

/* A length byte and the bytes. NDR_ERR_BUFSIZE above 255 bytes; never
 * converts the characters. */
KORVI_EXPORT enum ndr_err_code ndr_push_dnsp_string(struct ndr_push *ndr, int ndr_flags,
                                                    const char *string) KORVI_NOEXCEPT;
/* *string: new under the current memory context, terminated. NDR_ERR_BUFSIZE
 * on short data; never converts the characters. */
KORVI_EXPORT enum ndr_err_code ndr_pull_dnsp_string(struct ndr_pull *ndr, int ndr_flags,
                                                    const char **string) KORVI_NOEXCEPT;
KORVI_EXPORT void ndr_print_dnsp_string(struct ndr_print *ndr, const char *name, const char *string) KORVI_NOEXCEPT;

/* Each string as a dnsp_string. Fails as ndr_push_dnsp_string. */
KORVI_EXPORT enum ndr_err_code ndr_push_dnsp_string_list(struct ndr_push *ndr, int ndr_flags,
                                                         const struct dnsp_string_list *list) KORVI_NOEXCEPT;
/* Strings up to the end of the data; list->str new under the current memory
 * context. NDR_ERR_RANGE for a 256th string, NDR_ERR_ALLOC when out of
 * memory; never reads past the data. */
KORVI_EXPORT enum ndr_err_code ndr_pull_dnsp_string_list(struct ndr_pull *ndr, int ndr_flags,
                                                         struct dnsp_string_list *list) KORVI_NOEXCEPT;
/* One line: the name, then each string in double quotes. */
KORVI_EXPORT void ndr_print_dnsp_string_list(struct ndr_print *ndr, const char *name,
                                             const struct dnsp_string_list *list) KORVI_NOEXCEPT;
/* Deep copy of src into *dst, strings and array under mem_ctx. NDR_ERR_ALLOC
 * when out of memory, dst->str then NULL and nothing left under mem_ctx. */
KORVI_EXPORT enum ndr_err_code ndr_dnsp_string_list_copy(HPOOL_CTX *mem_ctx, const struct dnsp_string_list *src,
                                                         struct dnsp_string_list *dst) KORVI_NOEXCEPT;

/* An IPv6 address of a DNS record: 16 bytes in network order. NDR_ERR_IPV6ADDRESS for text that is not an IPv6
 * address; never writes a partial address. */
KORVI_EXPORT enum ndr_err_code ndr_push_dns_ipv6address(struct ndr_push *ndr, int ndr_flags,
                                                        const char *address) KORVI_NOEXCEPT;
/* *address: new under the current memory context, eight groups of four hex digits. NDR_ERR_BUFSIZE on short
 * data. */
KORVI_EXPORT enum ndr_err_code ndr_pull_dns_ipv6address(struct ndr_pull *ndr, int ndr_flags,
                                                        const char **address) KORVI_NOEXCEPT;
KORVI_EXPORT void ndr_print_dns_ipv6address(struct ndr_print *ndr, const char *name,
                                            const char *address) KORVI_NOEXCEPT;

KORVI_END_DECLS

#endif
