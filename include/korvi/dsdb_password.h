/* Password writes and bad-password accounting: the domain's length and
 * complexity rules, setting a password (clear text or hashes) through the
 * directory's password module, rolling an inter-domain trust's password,
 * counting wrong passwords towards lockout, the defaults of a new user
 * object and foreign security principals.
 *
 * No function here logs a password or hash; every buffer of this code that
 * held one is wiped before it is freed.
 *
 * Threads: an object and everything made under it belong to one thread at a
 * time (README.md, "Threads"). */
#ifndef KORVI_DSDB_PASSWORD_H
#define KORVI_DSDB_PASSWORD_H

#include <korvi/dsdb.h>

KORVI_BEGIN_DECLS

struct dom_sid;

/* Controls the password module reads (request) and answers with (reply). */
#define DSDB_CONTROL_PASSWORD_CHANGE_OID        VRX_PRIVATE_OID_ARC ".3.21"
#define DSDB_CONTROL_PASSWORD_HASH_VALUES_OID   VRX_PRIVATE_OID_ARC ".3.22"
#define DSDB_CONTROL_PASSWORD_TRUST_OID         VRX_PRIVATE_OID_ARC ".3.23"
#define DSDB_CONTROL_PASSWORD_CHANGE_STATUS_OID VRX_PRIVATE_OID_ARC ".3.24"

/* Data of the password-change control: the old hashes the caller proved
 * (either may be NULL). */
struct dsdb_control_password_change {
	const struct samr_Password *old_nt_pwd_hash;
	const struct samr_Password *old_lm_pwd_hash;
};

/* Data of the module's password-change-status reply control. */
struct dsdb_control_password_change_status {
	struct {
		uint32_t pwdProperties;
		uint32_t pwdHistoryLength;
		int64_t maxPwdAge;
		int64_t minPwdAge;
		uint32_t minPwdLength;
	} domain_data;
	enum samPwdChangeReason reject_reason;
};

/* SAMR_VALIDATION_STATUS_SUCCESS, _PWD_TOO_SHORT or _NOT_COMPLEX_ENOUGH for
 * the UTF-8 password; never allocates or logs. */
KORVI_EXPORT enum samr_ValidationStatus samdb_check_password(const DATA_BLOB *utf8_blob, uint32_t pwdProperties,
                                                             uint32_t minPwdLength) KORVI_NOEXCEPT;

/* Sets the password of user_dn: new_password (UTF-16 clear text) or new
 * hashes, not both (NT_STATUS_INVALID_PARAMETER, nothing sent). The old
 * hashes, when given, make it a change the module checks. *reject_reason
 * and *_dominfo (new under mem_ctx) are written after the request ran,
 * whatever its result; a write that succeeded is never reported as a
 * failure. NT_STATUS_WRONG_PASSWORD, NT_STATUS_PASSWORD_RESTRICTION,
 * NT_STATUS_ACCESS_DENIED or NT_STATUS_UNSUCCESSFUL from the module's
 * answer. domain_dn is not used. */
KORVI_EXPORT NTSTATUS samdb_set_password(struct vrx_context *vrx, void *mem_ctx, struct vrx_dn *user_dn,
                                         struct vrx_dn *domain_dn, const DATA_BLOB *new_password,
                                         const struct samr_Password *lmNewHash, const struct samr_Password *ntNewHash,
                                         const struct samr_Password *lmOldHash, const struct samr_Password *ntOldHash,
                                         enum samPwdChangeReason *reject_reason,
                                         struct samr_DomInfo1 **_dominfo) KORVI_NOEXCEPT;

/* As samdb_set_password for the account of user_sid, in one transaction;
 * an inter-domain trust account also rolls the incoming password of its
 * trusted domain object (new_version may be NULL). NT_STATUS_NO_SUCH_USER
 * for no such account, NT_STATUS_TRANSACTION_ABORTED when the transaction
 * cannot start or commit. */
KORVI_EXPORT NTSTATUS samdb_set_password_sid(
        struct vrx_context *vrx, void *mem_ctx, const struct dom_sid *user_sid, const uint32_t *new_version,
        const DATA_BLOB *new_password, const struct samr_Password *lmNewHash, const struct samr_Password *ntNewHash,
        const struct samr_Password *lmOldHash, const struct samr_Password *ntOldHash,
        enum samPwdChangeReason *reject_reason, struct samr_DomInfo1 **_dominfo) KORVI_NOEXCEPT;

/* The callback of the password write: keeps the module's status control as
 * the request's context and finishes the request with the reply's result;
 * frees the reply. */
KORVI_EXPORT int samdb_set_password_callback(struct vrx_request *req, struct vrx_reply *ares) KORVI_NOEXCEPT;

/* A change message (new under mem_ctx, not applied) recording one more
 * wrong password and, at the domain's threshold, the lockout; *_mod_msg
 * stays NULL when the domain never locks out or the account is the
 * administrator's. NT_STATUS_NO_MEMORY. */
KORVI_EXPORT NTSTATUS dsdb_update_bad_pwd_count(void *mem_ctx, struct vrx_context *vrx,
                                                const struct vrx_message *user_msg,
                                                const struct vrx_message *domain_msg,
                                                struct vrx_message **_mod_msg) KORVI_NOEXCEPT;

/* The user's bad-password count as it counts now (0 once the domain's
 * observation window has passed since the last wrong password); never
 * fails: a domain that cannot be read has no window. */
KORVI_EXPORT int samdb_result_effective_badPwdCount(struct vrx_context *vrx, void *mem_ctx, struct vrx_dn *domain_dn,
                                                    const struct vrx_message *user_msg) KORVI_NOEXCEPT;

/* Adds the missing defaults of a new user object; the first failing result
 * code. */
KORVI_EXPORT int dsdb_user_obj_set_defaults(struct vrx_context *vrx, struct vrx_message *usr_obj) KORVI_NOEXCEPT;
/* Sets "sAMAccountType" from the userAccountControl; 53 with an error
 * string for one that names no account type. */
KORVI_EXPORT int dsdb_user_obj_set_account_type(struct vrx_context *vrx, struct vrx_message *usr_obj,
                                                uint32_t user_account_control, uint32_t *account_type_p) KORVI_NOEXCEPT;
/* Sets "primaryGroupID" from the userAccountControl. */
KORVI_EXPORT int dsdb_user_obj_set_primary_group_id(struct vrx_context *vrx, struct vrx_message *usr_obj,
                                                    uint32_t user_account_control,
                                                    uint32_t *group_rid_p) KORVI_NOEXCEPT;

/* Adds the foreign security principal of sid; *ret_dn new under mem_ctx.
 * NT_STATUS_INTERNAL_DB_CORRUPTION when the container is missing or the add
 * fails, NT_STATUS_NO_MEMORY. */
KORVI_EXPORT NTSTATUS samdb_create_foreign_security_principal(struct vrx_context *vrx, void *mem_ctx,
                                                              const struct dom_sid *sid,
                                                              struct vrx_dn **ret_dn) KORVI_NOEXCEPT;

KORVI_END_DECLS

#endif
