/* NetBIOS names and the hand-written NetBIOS marshalling: the name record
 * helpers, the WINS replication name, the flag-controlled extended logon
 * response and the whole logon response with its form chosen by version.
 * The records themselves are generated (<korvi/gen/ndr_nbt.h>).
 *
 * Threads: an object and everything made under it belong to one thread at a
 * time (README.md, "Threads"). */
#ifndef KORVI_NBT_H
#define KORVI_NBT_H

#include <korvi/data_blob.h>
#include <korvi/export.h>
#include <korvi/hpool.h>
#include <korvi/ndr.h>
#include <korvi/ntstatus.h>
#include <korvi/gen/ndr_nbt.h>

KORVI_BEGIN_DECLS

/* newname gets copies of name and scope under mem_ctx (an absent scope stays
 * absent). NT_STATUS_NO_MEMORY leaves newname untouched; never shares strings. */
KORVI_EXPORT NTSTATUS nbt_name_dup(HPOOL_CTX *mem_ctx, const struct nbt_name *name,
                                   struct nbt_name *newname) KORVI_NOEXCEPT;
/* blob->data: new under mem_ctx, the name's wire form. The NTSTATUS of the
 * NDR error on failure; never writes a partial blob. */
KORVI_EXPORT NTSTATUS nbt_name_to_blob(HPOOL_CTX *mem_ctx, DATA_BLOB *blob, const struct nbt_name *name) KORVI_NOEXCEPT;
/* name's strings: new under mem_ctx. The NTSTATUS of the NDR error on
 * failure; never reads past the blob. */
KORVI_EXPORT NTSTATUS nbt_name_from_blob(HPOOL_CTX *mem_ctx, const DATA_BLOB *blob,
                                         struct nbt_name *name) KORVI_NOEXCEPT;
/* n->name: new under mem_ctx, or the constant "*SMBSERVER" for an address,
 * a missing name or an over-long first label. NT_STATUS_INVALID_PARAMETER for
 * a type outside 0..255 (n untouched), NT_STATUS_NO_MEMORY when the copy
 * fails; never keeps name. */
KORVI_EXPORT NTSTATUS nbt_choose_called_name(HPOOL_CTX *mem_ctx, struct nbt_name *n, const char *name,
                                             int type) KORVI_NOEXCEPT;
/* "NAME<xx>" or "NAME<xx>-scope", escaped; new under mem_ctx. NULL without
 * memory; never changes name. */
KORVI_EXPORT char *nbt_name_string(HPOOL_CTX *mem_ctx, const struct nbt_name *name) KORVI_NOEXCEPT;

/* The WINS replication name record. Push fails with NDR_ERR_INVALID_POINTER
 * for a NULL record and NDR_ERR_STRING for an over-long name or scope; the
 * pull's *r is new under the current memory context, NDR_ERR_ALLOC for a
 * length of 0 or above 255; neither reads or writes past the buffer. */
KORVI_EXPORT enum ndr_err_code ndr_push_wrepl_nbt_name(struct ndr_push *ndr, int ndr_flags,
                                                       const struct nbt_name *r) KORVI_NOEXCEPT;
KORVI_EXPORT enum ndr_err_code ndr_pull_wrepl_nbt_name(struct ndr_pull *ndr, int ndr_flags,
                                                       struct nbt_name **r) KORVI_NOEXCEPT;
/* One string line; never fails visibly. */
KORVI_EXPORT void ndr_print_wrepl_nbt_name(struct ndr_print *ndr, const char *name,
                                           const struct nbt_name *r) KORVI_NOEXCEPT;

/* The extended response with the optional address and closest site as
 * r->nt_version says. Fails with the NDR error of the field; never checks
 * the element flags. */
KORVI_EXPORT enum ndr_err_code
ndr_push_NETLOGON_SAM_LOGON_RESPONSE_EX_with_flags(struct ndr_push *ndr, int ndr_flags,
                                                   const struct NETLOGON_SAM_LOGON_RESPONSE_EX *r) KORVI_NOEXCEPT;
/* Clears r, then reads the fields nt_version_flags selects (strings under
 * the current memory context). NDR_ERR_VALIDATE when the response's own
 * version differs; never reads past the buffer. */
KORVI_EXPORT enum ndr_err_code
ndr_pull_NETLOGON_SAM_LOGON_RESPONSE_EX_with_flags(struct ndr_pull *ndr, int ndr_flags,
                                                   struct NETLOGON_SAM_LOGON_RESPONSE_EX *r,
                                                   uint32_t nt_version_flags) KORVI_NOEXCEPT;
KORVI_END_DECLS

#endif
