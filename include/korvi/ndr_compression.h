/* Compressed NDR sub-contexts: the chunk streams of MSZIP (2) and XPRESS
 * (3) inside a sub-context with a 4-byte length. Pull: start decompresses
 * every chunk into a fresh pull context over the plain bytes; push: the
 * record goes into the plain push context that start makes, and end
 * compresses it into the sub-context.
 *
 * Threads: an object and everything made under it belong to one thread at a
 * time (README.md, "Threads"). */
#ifndef KORVI_NDR_COMPRESSION_H
#define KORVI_NDR_COMPRESSION_H

#include <sys/types.h>

#include <korvi/export.h>
#include <korvi/ndr.h>

KORVI_BEGIN_DECLS

/* *comndr (under subndr) reads the decompressed bytes, which it holds with its budget: stolen elsewhere, it reads on
 * after subndr is freed. NDR_ERR_COMPRESSION for a bad chunk, an unknown algorithm or
 * a total other than decompressed_len; NDR_ERR_ALLOC; never reads past the sub-context. */
KORVI_EXPORT enum ndr_err_code ndr_pull_compression_start(struct ndr_pull *subndr, struct ndr_pull **comndr,
                                                          int compression_alg, ssize_t decompressed_len) KORVI_NOEXCEPT;
/* Always NDR_ERR_SUCCESS; frees nothing. */
KORVI_EXPORT enum ndr_err_code ndr_pull_compression_end(struct ndr_pull *subndr, struct ndr_pull *comndr,
                                                        int compression_alg, ssize_t decompressed_len) KORVI_NOEXCEPT;
/* *uncomndr (under subndr) collects the plain record. NDR_ERR_COMPRESSION for an unknown algorithm, NDR_ERR_ALLOC. */
KORVI_EXPORT enum ndr_err_code ndr_push_compression_start(struct ndr_push *subndr, struct ndr_push **uncomndr,
                                                          int compression_alg, ssize_t decompressed_len) KORVI_NOEXCEPT;
/* Compresses the plain record into subndr and frees uncomndr. NDR_ERR_COMPRESSION, NDR_ERR_ALLOC. */
KORVI_EXPORT enum ndr_err_code ndr_push_compression_end(struct ndr_push *subndr, struct ndr_push *uncomndr,
                                                        int compression_alg, ssize_t decompressed_len) KORVI_NOEXCEPT;

KORVI_END_DECLS

#endif
