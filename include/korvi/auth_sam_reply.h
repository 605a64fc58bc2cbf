/* Conversions between the suite's user information (auth_user_info_dc)
 * and the netlogon validation records and PAC logon information.
 *
 * Threads: an object and everything made under it belong to one thread at a
 * time (README.md, "Threads"). */
#ifndef KORVI_AUTH_SAM_REPLY_H
#define KORVI_AUTH_SAM_REPLY_H

#include <stdbool.h>

#include <korvi/export.h>
#include <korvi/gen/ndr_auth.h>
#include <korvi/gen/ndr_krb5pac.h>
#include <korvi/gen/ndr_netlogon.h>
#include <korvi/hpool.h>
#include <korvi/ntstatus.h>

KORVI_BEGIN_DECLS

/* A new record under mem_ctx; its strings are shared with the input. */
KORVI_EXPORT NTSTATUS auth_convert_user_info_dc_sambaseinfo(HPOOL_CTX *mem_ctx,
                                                            const struct auth_user_info_dc *user_info_dc,
                                                            struct netr_SamBaseInfo **_sam) KORVI_NOEXCEPT;
/* As above, with the SIDs of other domains as extra SIDs. */
KORVI_EXPORT NTSTATUS auth_convert_user_info_dc_saminfo3(HPOOL_CTX *mem_ctx,
                                                         const struct auth_user_info_dc *user_info_dc,
                                                         struct netr_SamInfo3 **_sam3) KORVI_NOEXCEPT;
/* Copies under mem_ctx; authenticated is false for a guest logon. */
KORVI_EXPORT NTSTATUS make_user_info_SamBaseInfo(HPOOL_CTX *mem_ctx, const char *account_name,
                                                 const struct netr_SamBaseInfo *base, bool authenticated,
                                                 struct auth_user_info **_user_info) KORVI_NOEXCEPT;
/* The user information of a netlogon validation of level 2, 3 or 6 (the
 * extra SIDs only of level 3); the caller owns the result under mem_ctx.
 * NT_STATUS_INVALID_LEVEL for another level, NT_STATUS_INVALID_PARAMETER for
 * a missing member, domain SID or a count above 65535; *_user_info_dc is
 * left alone on failure. */
KORVI_EXPORT NTSTATUS make_user_info_dc_netlogon_validation(HPOOL_CTX *mem_ctx, const char *account_name,
                                                            uint16_t validation_level,
                                                            const union netr_Validation *validation, bool authenticated,
                                                            struct auth_user_info_dc **_user_info_dc) KORVI_NOEXCEPT;
/* The user information of a PAC (logon information and resource groups);
 * the caller owns the result under mem_ctx. */
KORVI_EXPORT NTSTATUS make_user_info_dc_pac(HPOOL_CTX *mem_ctx, const struct PAC_LOGON_INFO *pac_logon_info,
                                            struct auth_user_info_dc **_user_info_dc) KORVI_NOEXCEPT;

KORVI_END_DECLS

#endif
