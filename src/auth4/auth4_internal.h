// Shared inside the server-side password checks: the backends' init
// functions, the state of a check, and the calls into the SAM database
// layer that the context and the session code make.
#pragma once

#include <korvi/auth4.h>
#include <korvi/werror.h>

#include "util/hooks.h"
#include "vrx/msg_lookup.h"

struct security_token;
struct drsuapi_DsNameInfo1;

struct id_map;
struct vrx_result;

namespace korvi::auth4 {

// The "unix" backend's account record: a private copy of the platform's
// entry (the hash wiped when freed).
struct unix_account {
	const char *name;
	const char *hash;
	uint64_t uid, gid;
	const char *gecos, *dir, *shell;
};
// Tests feed the "unix" backend through this instead of the machine's
// user database: 0 with *out under mem_ctx, ENOENT, or another errno.
extern constinit hook<int(HPOOL_CTX *mem_ctx, const char *name, struct unix_account **out)> unix_user_db;

// Tests install a stand-in for the identity-mapping daemon here.
extern constinit hook<NTSTATUS(struct kloop_context *ev, struct id_map *ids, uint32_t count)> sids_to_xids;

// The registry's i-th backend name, or NULL past the end.
const char *backend_name_at(int i) noexcept;

NTSTATUS sam_init() noexcept;
NTSTATUS anonymous_init() noexcept;
NTSTATUS nssgate_init() noexcept;
NTSTATUS developer_init() noexcept;
NTSTATUS unix_init() noexcept;

// The check's state; user_info is the mapped record the methods see.
struct check_password_state {
	struct auth4_context *auth_ctx;
	const struct auth_usersupplied_info *user_info;
	struct auth_user_info_dc *user_info_dc;
	struct auth_method_context *method;
};

// Name cracking of the SAM database (DsCrackNameOneName).
WERROR crack_one_name(struct vrx_context *sam_ctx, HPOOL_CTX *mem_ctx, uint32_t format_flags, uint32_t format_offered,
                      uint32_t format_desired, const char *name, struct drsuapi_DsNameInfo1 *info) noexcept;

// Group expansion and token building of the SAM database layer
// (dsdb_expand_nested_groups, security_token_create).
NTSTATUS expand_nested_groups(struct vrx_context *sam_ctx, const char *dn_text, bool only_children, const char *filter,
                              HPOOL_CTX *res_ctx, struct dom_sid **sids, uint32_t *num_sids) noexcept;
// The same walk from the DN "<SID=sid>".
NTSTATUS expand_nested_groups_of_sid(struct vrx_context *sam_ctx, const struct dom_sid *sid, bool only_children,
                                     const char *filter, HPOOL_CTX *res_ctx, struct dom_sid **sids,
                                     uint32_t *num_sids) noexcept;
NTSTATUS token_create(HPOOL_CTX *mem_ctx, struct loadparm_context *lp_ctx, uint32_t num_sids,
                      const struct dom_sid *sids, uint32_t session_info_flags, struct security_token **token) noexcept;

// crack_user_principal_name: the user's DN and its domain's DN.
NTSTATUS crack_upn(struct vrx_context *sam_ctx, HPOOL_CTX *mem_ctx, const char *upn, struct vrx_dn **user_dn,
                   struct vrx_dn **domain_dn) noexcept;
// dsdb_update_bad_pwd_count: the change recording one more wrong password,
// or *mod NULL when none is due.
NTSTATUS update_bad_pwd_count(HPOOL_CTX *mem_ctx, struct vrx_context *sam_ctx, const struct vrx_message *user_msg,
                              const struct vrx_message *domain_msg, struct vrx_message **mod) noexcept;
// samdb_rodc: whether this server is a read-only domain controller.
int sam_rodc(struct vrx_context *sam_ctx, bool *am_rodc) noexcept;

// The NT4 crack of the wrappers on a given database.
NTSTATUS crack_to_nt4(struct vrx_context *sam_ctx, HPOOL_CTX *mem_ctx, uint32_t format_offered, const char *name,
                      const char **nt4_domain, const char **nt4_account) noexcept;

// The domain object's values one logon reads (the password ages and the
// logon-time sync interval): one base search of the domain at the logon's
// first need, kept for that logon only and never shared between logons, so
// that a changed domain policy is seen by the next logon.
class logon_domain {
public:
	// parent, when given, must outlive this: the read's result is made
	// under it, carved as any small chunk, instead of coming from the
	// system allocator as a chunk without a parent does.
	logon_domain(struct vrx_context *sam_ctx, struct vrx_dn *domain_dn, HPOOL_CTX *parent = nullptr) noexcept
	    : sam(sam_ctx), dn(domain_dn), owner(parent)
	{}
	logon_domain(const logon_domain &) = delete;
	logon_domain &operator=(const logon_domain &) = delete;
	~logon_domain() { hpool_free(read_res); }

	struct vrx_dn *domain_dn() const noexcept { return dn; }
	// The domain entry, or NULL when the base search failed or found
	// nothing (*ret then holds the search's result, NO_SUCH_OBJECT for
	// none). base NULL reads the root entry, as a base search of the null
	// DN does.
	const struct vrx_message *entry(struct vrx_dn *base, int *ret) noexcept;
	// The attribute as samdb_search_int64 reads it from the domain (the
	// database's default base when the domain DN is NULL): default_value
	// when the entry or the value is missing.
	int64_t int64(const char *attr, int64_t default_value) noexcept;

private:
	struct vrx_context *sam;
	struct vrx_dn *dn;
	HPOOL_CTX *owner;
	struct vrx_result *read_res = nullptr;
	struct vrx_dn *read_base = nullptr;
	bool read = false;
	int read_ret = 0;
	const struct vrx_message *read_msg = nullptr;
};

// The account's entry as one logon reads it: its elements chained for
// lookup once, and the readings that more than one step of the logon takes
// (the flags, the expiry, the time the password must change) made at their
// first need. The entry must not change while it is read through this.
class logon_account {
public:
	explicit logon_account(const struct vrx_message *m) noexcept : entry(m) {}
	logon_account(const logon_account &) = delete;
	logon_account &operator=(const logon_account &) = delete;

	const struct vrx_message *message() const noexcept { return entry.message(); }
	// userAccountControl's flags alone, as samdb_result_acct_flags(msg,
	// NULL) reads them.
	uint32_t stored_flags() noexcept;
	// With the computed control, as samdb_result_acct_flags(msg,
	// "msDS-User-Account-Control-Computed") reads them.
	uint32_t flags() noexcept;
	// accountExpires, never for 0.
	NTTIME account_expires() noexcept;
	// When the password must change, with the domain's maximum age.
	NTTIME force_password_change(logon_domain &domain) noexcept;

	// The numbers that the checks read one way and the user information
	// the other: the same as entry.as_uint64(name, 0) and
	// entry.as_int64(name, 0), the value parsed once.
	enum number_attr {
		PWD_LAST_SET,
		LAST_LOGON,
		NUMBER_ATTRS
	};
	uint64_t as_uint64(number_attr a) noexcept;
	int64_t as_int64(number_attr a) noexcept;
	// badPwdCount as entry.as_uint(name, 0) reads it; entry.as_int(name, 0)
	// is the same bits.
	uint32_t bad_pwd_count() noexcept;

	const korvi::vrx::msg_lookup entry;

private:
	// userAccountControl as stored: the flags and the password's rules read it.
	uint32_t account_control() noexcept;

	struct number {
		const struct vrx_val *val = nullptr;
		uint64_t value = 0;
		bool have = false;
	};
	number &read(number_attr a) noexcept;
	number numbers[NUMBER_ATTRS];
	bool have_bad_count = false;
	uint32_t bad_count = 0;

	bool have_control = false, have_stored = false, have_flags = false, have_expires = false, have_force = false;
	uint32_t control = 0, stored = 0, all_flags = 0;
	NTTIME expires = 0, force = 0;
};

// The account checks' internal steps, each reading the domain's values
// through one logon_domain and the account's through one logon_account.
bool sam_logon_hours_ok(const struct vrx_message *msg, const char *name_for_logs) noexcept;
// Whether lastLogonTimestamp is due to be set to now, by the domain's sync
// interval.
NTSTATUS lastlogon_timestamp_due(logon_domain &domain, NTTIME old_timestamp, NTTIME now, bool *due) noexcept;
NTSTATUS account_ok(HPOOL_CTX *mem_ctx, struct vrx_context *sam_ctx, uint32_t logon_parameters, logon_domain &domain,
                    logon_account &account, const char *logon_workstation, const char *name_for_logs,
                    bool allow_domain_trust, bool password_change) noexcept;
NTSTATUS logon_success_accounting(struct vrx_context *sam_ctx, logon_account &account, logon_domain &domain,
                                  bool interactive_or_kerberos) noexcept;
// The keys are copied, or with take_keys moved (their blobs left null): a
// logon's own keys are chunks of their own that it has no further use for.
NTSTATUS make_user_info_dc(HPOOL_CTX *mem_ctx, struct vrx_context *sam_ctx, const char *netbios_name,
                           const char *domain_name, logon_domain &domain, logon_account &account,
                           DATA_BLOB *user_sess_key, DATA_BLOB *lm_sess_key, bool take_keys,
                           struct auth_user_info_dc **user_info_dc) noexcept;

// A copy of a key whose bytes are wiped when it is freed; the null blob
// for an empty key or when out of memory.
DATA_BLOB key_copy(HPOOL_CTX *mem_ctx, const DATA_BLOB *key) noexcept;
// The key's own chunk moved under mem_ctx, as key_copy() would leave a copy
// (its name, the wipe when freed); *key is left null. The key must be a
// whole chunk.
DATA_BLOB key_take(HPOOL_CTX *mem_ctx, DATA_BLOB *key) noexcept;
// An hpool destructor that wipes the chunk's bytes.
int wipe_chunk(void *p) noexcept;

// The default SAM database on the context's loop as the system session;
// NULL when it cannot be opened.
struct vrx_context *open_default_sam(HPOOL_CTX *mem_ctx, struct kloop_context *ev,
                                     struct loadparm_context *lp_ctx) noexcept;

} // namespace korvi::auth4
