/* The server-side password checks' context as the security mechanisms see
 * it: the logon record a mechanism (NTLMSSP, schannel, the Kerberos PAC)
 * fills in, and the table of operations it calls to check the password and
 * make a session. The checks
 * themselves (<korvi/auth4.h>, which includes this header) are built above
 * the mechanisms and fill the table in.
 *
 * Threads: an object and everything made under it belong to one thread at a
 * time (README.md, "Threads"). */
#ifndef KORVI_AUTH_SERVER_CONTEXT_H
#define KORVI_AUTH_SERVER_CONTEXT_H

#include <stdbool.h>
#include <stdint.h>

#include <korvi/data_blob.h>
#include <korvi/export.h>
#include <korvi/hpool.h>
#include <korvi/ntstatus.h>

KORVI_BEGIN_DECLS

struct auth_method_context;
struct auth_session_info;
struct auth_usersupplied_info;
struct imessaging_context;
struct kloop_context;
struct loadparm_context;
struct samr_Password;
struct tsocket_address;
struct vrx_context;

/* Which password fields of a logon record are valid. Under C++ a fixed
 * width, so that a caller's out-of-table value is a defined one that the
 * conversions can refuse. */
enum auth_password_form
#ifdef __cplusplus
        : uint32_t
#endif
{
	PASSWORD_FORM_PLAIN = 1,
	PASSWORD_FORM_HASH = 2,
	PASSWORD_FORM_RESPONSE = 3
};

/* Logon-record flags. */
#define USER_INFO_ANY_CASE_NAME 0x01
#define USER_INFO_NO_UNIX_CHECK 0x04
#define USER_INFO_INTERACTIVE   0x08
#define USER_INFO_SAM_ONLY      0x10

/* Session-information flags. */
#define SESSION_INFO_DEFAULT_GROUPS    0x01
#define SESSION_INFO_AUTHENTICATED     0x02
#define SESSION_INFO_SIMPLE_PRIVILEGES 0x04
#define SESSION_INFO_UNIX_TOKEN        0x08

/* The logon record. The strings and blobs are the caller's; a mapped or
 * converted copy refers to the record it came from. */
struct auth_usersupplied_info {
	const char *workstation_name;
	const struct tsocket_address *remote_address;
	uint32_t logon_parameters;
	bool is_mapped;
	const char *client_account_name;
	const char *client_domain_name;
	const char *mapped_account_name;
	const char *mapped_domain_name;
	enum auth_password_form password_form;
	DATA_BLOB lm_response;
	DATA_BLOB nt_response;
	struct samr_Password *lm_hash;
	struct samr_Password *nt_hash;
	char *plaintext;
	uint32_t flags;
};

/* The order of these fields is an interface: the security mechanisms call
 * the five operations through the context they are given. */
struct auth4_context {
	const char *challenge_set_by;
	DATA_BLOB challenge;
	struct auth_method_context *methods;
	struct kloop_context *event_ctx;
	struct imessaging_context *msg_ctx;
	struct loadparm_context *lp_ctx;
	struct vrx_context *sam_ctx;
	void *private_data;
	NTSTATUS(*check_password_fn)
	(struct auth4_context *auth_ctx, HPOOL_CTX *mem_ctx, const struct auth_usersupplied_info *user_info,
	 void **server_returned_info, DATA_BLOB *user_session_key, DATA_BLOB *lm_session_key);
	NTSTATUS (*get_challenge_fn)(struct auth4_context *auth_ctx, uint8_t chal[8]);
	NTSTATUS (*set_challenge_fn)(struct auth4_context *auth_ctx, const uint8_t chal[8], const char *set_by);
	NTSTATUS(*session_info_fn)
	(struct auth4_context *auth_ctx, HPOOL_CTX *mem_ctx, void *server_returned_info, const char *original_user_name,
	 uint32_t session_info_flags, struct auth_session_info **session_info);
	NTSTATUS(*session_info_pac_fn)
	(struct auth4_context *auth_ctx, HPOOL_CTX *mem_ctx, void *smb_krb5_context, const DATA_BLOB *pac_blob,
	 const char *principal_name, const struct tsocket_address *remote_address, uint32_t session_info_flags,
	 struct auth_session_info **session_info);
};

KORVI_END_DECLS

#endif
