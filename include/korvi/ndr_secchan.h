/* Hand-written marshalling of the secure-channel records: the compressed
 * label string, the schannel negotiation name buffers, and the dump of a
 * signature trailer. The records are generated (<korvi/gen/ndr_schannel.h>).
 *
 * Threads: an object and everything made under it belong to one thread at a
 * time (README.md, "Threads"). */
#ifndef KORVI_NDR_SECCHAN_H
#define KORVI_NDR_SECCHAN_H

#include <korvi/data_blob.h>
#include <korvi/export.h>
#include <korvi/hpool.h>
#include <korvi/ndr.h>
#include <korvi/gen/ndr_schannel.h>

KORVI_BEGIN_DECLS

/* Writes the labels, reusing earlier endings of the same context. */
KORVI_EXPORT enum ndr_err_code ndr_push_nbt_string(struct ndr_push *ndr, int ndr_flags, const char *s) KORVI_NOEXCEPT;
/* *s: new under the current memory context. NDR_ERR_STRING for a bad
 * label, a pointer chain longer than four, or more than 128 labels; never
 * reads past the data. */
KORVI_EXPORT enum ndr_err_code ndr_pull_nbt_string(struct ndr_pull *ndr, int ndr_flags, const char **s) KORVI_NOEXCEPT;
KORVI_EXPORT void ndr_print_nbt_string(struct ndr_print *ndr, const char *name, const char *s) KORVI_NOEXCEPT;
/* Logs a decoded HMAC-MD5 or HMAC-SHA256 trailer; nothing for others. */
KORVI_EXPORT void dump_NL_AUTH_SIGNATURE(HPOOL_CTX *mem_ctx, const DATA_BLOB *blob) KORVI_NOEXCEPT;

KORVI_END_DECLS

#endif
