/* The hand-written helpers of the NTLMSSP marshalling: string lengths and
 * flags under the negotiated flags, the pair list lookup, and the printers
 * of the version and the responses. <korvi/ntlm.h> includes this header.
 *
 * Threads: an object and everything made under it belong to one thread at a
 * time (README.md, "Threads"). */
#ifndef KORVI_NDR_NTLMSSP_HELPERS_H
#define KORVI_NDR_NTLMSSP_HELPERS_H

#include <stdbool.h>
#include <stdint.h>
#include <korvi/data_blob.h>
#include <korvi/export.h>
#include <korvi/hpool.h>
#include <korvi/gen/ndr_ntlmssp.h>

KORVI_BEGIN_DECLS

/* Payload length of s under the flags: 2 x UTF-16 units with
 * NTLMSSP_NEGOTIATE_UNICODE, else its DOS-charset bytes; 0 for NULL. */
KORVI_EXPORT uint32_t ndr_ntlmssp_string_length(uint32_t negotiate_flags, const char *s) KORVI_NOEXCEPT;
/* NDR string flags for message strings under the negotiate flags. */
KORVI_EXPORT uint32_t ndr_ntlmssp_negotiated_string_flags(uint32_t negotiate_flags) KORVI_NOEXCEPT;
/* The first pair with AvId, inside av_list (not a copy); NULL when none. */
KORVI_EXPORT struct AV_PAIR *ndr_ntlmssp_find_av(const struct AV_PAIR_LIST *av_list,
                                                 enum ntlmssp_AvId AvId) KORVI_NOEXCEPT;
KORVI_EXPORT void ndr_print_ntlmssp_Version(struct ndr_print *ndr, const char *name,
                                            const union ntlmssp_Version *r) KORVI_NOEXCEPT;
/* Log a decoded response at debug level; logs nothing for other lengths or
 * a blob that does not decode. The proofs print as <redacted>. */
KORVI_EXPORT void ndr_print_ntlmssp_nt_response(HPOOL_CTX *mem_ctx, const DATA_BLOB *nt_response,
                                                bool ntlmv2) KORVI_NOEXCEPT;
KORVI_EXPORT void ndr_print_ntlmssp_lm_response(HPOOL_CTX *mem_ctx, const DATA_BLOB *lm_response,
                                                bool ntlmv2) KORVI_NOEXCEPT;

KORVI_END_DECLS

#endif
