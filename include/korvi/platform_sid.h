/* SID helpers of the system utilities: text forms on common contexts, the
 * binary form of the wire, SIDs that never map to Unix ids, the Asserted
 * Identity authority, a user's SIDs from a logon validation, and copying
 * and merging security tokens. None of them keeps state or takes a lock.
 *
 * Threads: an object and everything made under it belong to one thread at a
 * time (README.md, "Threads"). */
#ifndef KORVI_PLATFORM_SID_H
#define KORVI_PLATFORM_SID_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <korvi/export.h>
#include <korvi/hpool.h>
#include <korvi/ntstatus.h>
#include <korvi/platform_string.h>
#include <korvi/security.h>
#include <korvi/gen/ndr_netlogon.h>

KORVI_BEGIN_DECLS

/* The "S-1-..." text written into the caller's fstring; returns sid_str.
 * Never allocates; "(NULL SID)" for NULL. */
KORVI_EXPORT char *sid_to_fstring(fstring sid_str, const struct dom_sid *sid) KORVI_NOEXCEPT;
/* The text as a new string under mem_ctx (caller owns); out of memory ends
 * the process, so never NULL. */
KORVI_EXPORT char *sid_string_hpool(HPOOL_CTX *mem_ctx, const struct dom_sid *sid) KORVI_NOEXCEPT;
/* As sid_string_hpool on the current stack frame (freed with the frame). */
KORVI_EXPORT char *sid_string_dbg(const struct dom_sid *sid) KORVI_NOEXCEPT;
KORVI_EXPORT char *sid_string_tos(const struct dom_sid *sid) KORVI_NOEXCEPT;
/* The binary form (8 + 4 x sub-authorities bytes) into the caller's buffer;
 * false, nothing written, when len is too small or the SID is NULL or has
 * more than 15 sub-authorities. */
KORVI_EXPORT bool sid_linearize(uint8_t *outbuf, size_t len, const struct dom_sid *sid) KORVI_NOEXCEPT;
/* The binary form as upper-case hex text under mem_ctx (caller owns); NULL
 * when out of memory or for a SID sid_linearize refuses. */
KORVI_EXPORT char *sid_binstring_hex_hpool(HPOOL_CTX *mem_ctx, const struct dom_sid *sid) KORVI_NOEXCEPT;
/* True for a SID directly under BUILTIN or NT Authority; never changes sid. */
KORVI_EXPORT bool non_mappable_sid(const struct dom_sid *sid) KORVI_NOEXCEPT;

/* S-1-18 itself / a SID directly under it. */
KORVI_EXPORT bool sid_check_is_asserted_identity(const struct dom_sid *sid) KORVI_NOEXCEPT;
KORVI_EXPORT bool sid_check_is_in_asserted_identity(const struct dom_sid *sid) KORVI_NOEXCEPT;
/* Static text "Asserted Identity"; never NULL. */
KORVI_EXPORT const char *asserted_identity_domain_name(void) KORVI_NOEXCEPT;

/* A new array under mem_ctx (caller owns) of the user's SIDs: user (when
 * include_user_group_rid), primary group, the other groups, the extra SIDs
 * outside Asserted Identity. NT_STATUS_INVALID_PARAMETER for a record
 * without domain SID, a SID that cannot be composed or a missing array;
 * the append status (NT_STATUS_NO_MEMORY) otherwise. On failure nothing is
 * left allocated and the outputs are untouched. */
KORVI_EXPORT NTSTATUS sid_array_from_info3(HPOOL_CTX *mem_ctx, const struct netr_SamInfo3 *info3,
                                           struct dom_sid **user_sids, uint32_t *num_user_sids,
                                           bool include_user_group_rid) KORVI_NOEXCEPT;

/* A copy of the Unix token under ctx (caller owns; the group list hangs on
 * it); NULL when out of memory, nothing left allocated. */
KORVI_EXPORT struct security_unix_token *copy_unix_token(HPOOL_CTX *ctx,
                                                         const struct security_unix_token *tok) KORVI_NOEXCEPT;
/* A copy under mem_ctx (caller owns; its SIDs hang on it); NULL for NULL or
 * out of memory, nothing left allocated. */
KORVI_EXPORT struct security_token *dup_nt_token(HPOOL_CTX *mem_ctx,
                                                 const struct security_token *ptoken) KORVI_NOEXCEPT;
/* *token_out: a new token under mem_ctx (caller owns) with the SIDs of both
 * (each once) and both masks ORed. NT_STATUS_INVALID_PARAMETER for a NULL
 * argument, NT_STATUS_NO_MEMORY; on failure nothing is left allocated. */
KORVI_EXPORT NTSTATUS merge_nt_token(HPOOL_CTX *mem_ctx, const struct security_token *token_1,
                                     const struct security_token *token_2,
                                     struct security_token **token_out) KORVI_NOEXCEPT;
/* True when a SID of the token is the ACE's trustee; false for NULL. */
KORVI_EXPORT bool token_sid_in_ace(const struct security_token *token, const struct security_ace *ace) KORVI_NOEXCEPT;

KORVI_END_DECLS

#endif
