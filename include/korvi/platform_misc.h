/* File ids, the credentials record of the command-line programs, the
 * reader of SMB extended-attribute lists, loading a command's output as
 * lines, a reallocation wrapper, the process's NetBIOS names, the paths of
 * files in the lock, state and cache directories, and path
 * canonicalisation.
 *
 * Threads: an object and everything made under it belong to one thread at a
 * time (README.md, "Threads"). */
#ifndef KORVI_PLATFORM_MISC_H
#define KORVI_PLATFORM_MISC_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <korvi/data_blob.h>
#include <korvi/export.h>
#include <korvi/hpool.h>

KORVI_BEGIN_DECLS

struct file_id {
	uint64_t devid;
	uint64_t inode;
	uint64_t extid;
};

/* Field by field; never fails. */
KORVI_EXPORT bool file_id_equal(const struct file_id *id1, const struct file_id *id2) KORVI_NOEXCEPT;
/* "%llx:%llx:%llx" under mem_ctx (or the current stack frame); out of
 * memory ends the process. */
KORVI_EXPORT char *file_id_string(HPOOL_CTX *mem_ctx, const struct file_id *id) KORVI_NOEXCEPT;
KORVI_EXPORT char *file_id_string_tos(const struct file_id *id) KORVI_NOEXCEPT;
KORVI_EXPORT void push_file_id_16(char *buf, const struct file_id *id) KORVI_NOEXCEPT;
KORVI_EXPORT void push_file_id_24(char *buf, const struct file_id *id) KORVI_NOEXCEPT;
KORVI_EXPORT void pull_file_id_24(const char *buf, struct file_id *id) KORVI_NOEXCEPT;

struct user_auth_info {
	char *username;
	char *domain;
	char *password;
	bool got_pass;
	bool use_kerberos;
	int signing_state;
	bool smb_encrypt;
	bool use_machine_account;
	bool fallback_after_kerberos;
	bool use_ccache;
	bool use_pw_nt_hash;
};

/* NULL when out of memory. */
KORVI_EXPORT struct user_auth_info *user_auth_info_init(HPOOL_CTX *mem_ctx) KORVI_NOEXCEPT;
/* The stored text, or "" (owned by the record, never NULL). */
KORVI_EXPORT const char *get_cmdline_auth_info_username(const struct user_auth_info *auth_info) KORVI_NOEXCEPT;
KORVI_EXPORT const char *get_cmdline_auth_info_domain(const struct user_auth_info *auth_info) KORVI_NOEXCEPT;
KORVI_EXPORT const char *get_cmdline_auth_info_password(const struct user_auth_info *auth_info) KORVI_NOEXCEPT;
/* Out of memory ends the process with status 12. */
KORVI_EXPORT void set_cmdline_auth_info_username(struct user_auth_info *auth_info, const char *username) KORVI_NOEXCEPT;
KORVI_EXPORT void set_cmdline_auth_info_domain(struct user_auth_info *auth_info, const char *domain) KORVI_NOEXCEPT;
KORVI_EXPORT void set_cmdline_auth_info_password(struct user_auth_info *auth_info, const char *password) KORVI_NOEXCEPT;
KORVI_EXPORT bool set_cmdline_auth_info_signing_state(struct user_auth_info *auth_info, const char *arg) KORVI_NOEXCEPT;
KORVI_EXPORT int get_cmdline_auth_info_signing_state(const struct user_auth_info *auth_info) KORVI_NOEXCEPT;
KORVI_EXPORT void set_cmdline_auth_info_use_ccache(struct user_auth_info *auth_info, bool b) KORVI_NOEXCEPT;
KORVI_EXPORT bool get_cmdline_auth_info_use_ccache(const struct user_auth_info *auth_info) KORVI_NOEXCEPT;
KORVI_EXPORT void set_cmdline_auth_info_use_pw_nt_hash(struct user_auth_info *auth_info, bool b) KORVI_NOEXCEPT;
KORVI_EXPORT bool get_cmdline_auth_info_use_pw_nt_hash(const struct user_auth_info *auth_info) KORVI_NOEXCEPT;
KORVI_EXPORT void set_cmdline_auth_info_use_kerberos(struct user_auth_info *auth_info, bool b) KORVI_NOEXCEPT;
KORVI_EXPORT bool get_cmdline_auth_info_use_kerberos(const struct user_auth_info *auth_info) KORVI_NOEXCEPT;
KORVI_EXPORT void set_cmdline_auth_info_fallback_after_kerberos(struct user_auth_info *auth_info,
                                                                bool b) KORVI_NOEXCEPT;
KORVI_EXPORT bool get_cmdline_auth_info_fallback_after_kerberos(const struct user_auth_info *auth_info) KORVI_NOEXCEPT;
KORVI_EXPORT void set_cmdline_auth_info_use_krb5_ticket(struct user_auth_info *auth_info) KORVI_NOEXCEPT;
KORVI_EXPORT void set_cmdline_auth_info_smb_encrypt(struct user_auth_info *auth_info) KORVI_NOEXCEPT;
KORVI_EXPORT void set_cmdline_auth_info_use_machine_account(struct user_auth_info *auth_info) KORVI_NOEXCEPT;
KORVI_EXPORT bool get_cmdline_auth_info_got_pass(const struct user_auth_info *auth_info) KORVI_NOEXCEPT;
KORVI_EXPORT bool get_cmdline_auth_info_smb_encrypt(const struct user_auth_info *auth_info) KORVI_NOEXCEPT;
KORVI_EXPORT bool get_cmdline_auth_info_use_machine_account(const struct user_auth_info *auth_info) KORVI_NOEXCEPT;
/* false (with a message) while there is no secrets store to read. */
KORVI_EXPORT bool set_cmdline_auth_info_machine_account_creds(struct user_auth_info *auth_info) KORVI_NOEXCEPT;
KORVI_EXPORT void set_cmdline_auth_info_getpass(struct user_auth_info *auth_info) KORVI_NOEXCEPT;

struct ea_struct {
	uint8_t flags;
	char *name;
	DATA_BLOB value;
};
struct ea_list {
	struct ea_list *next, *prev;
	struct ea_struct ea;
};

/* An element under ctx, or NULL for a bad entry. */
KORVI_EXPORT struct ea_list *read_ea_list_entry(HPOOL_CTX *ctx, const char *pdata, size_t data_size,
                                                size_t *pbytes_used) KORVI_NOEXCEPT;
/* NULL when any entry is bad. */
KORVI_EXPORT struct ea_list *read_nttrans_ea_list(HPOOL_CTX *ctx, const char *pdata, size_t data_size) KORVI_NOEXCEPT;
/* Lines of the command's output (run without a shell), an allocator array
 * without parent; NULL when there is no output or on failure. */
KORVI_EXPORT char **file_lines_pload(const char *syscmd, int *numlines) KORVI_NOEXCEPT;
KORVI_EXPORT void *Realloc(void *p, size_t size, bool free_old_on_error) KORVI_NOEXCEPT;

/* The process-wide name table: false (table empty) when out of memory. */
KORVI_EXPORT bool set_netbios_aliases(const char **str_array) KORVI_NOEXCEPT;
KORVI_EXPORT bool init_names(void) KORVI_NOEXCEPT;
/* The n-th name (primary first), owned by the table, or NULL. */
KORVI_EXPORT const char *my_netbios_names(int i) KORVI_NOEXCEPT;
KORVI_EXPORT void gfree_names(void) KORVI_NOEXCEPT;
KORVI_EXPORT const char *get_global_sam_name(void) KORVI_NOEXCEPT;
KORVI_EXPORT const char *my_sam_name(void) KORVI_NOEXCEPT;

/* dir "/" name on the current stack frame, the directory made (0755) if
 * missing; NULL on failure. */
KORVI_EXPORT char *lock_path(const char *name) KORVI_NOEXCEPT;
KORVI_EXPORT char *state_path(const char *name) KORVI_NOEXCEPT;
KORVI_EXPORT char *cache_path(const char *name) KORVI_NOEXCEPT;
/* A new string under ctx starting with "/", or NULL. */
KORVI_EXPORT char *canonicalize_absolute_path(HPOOL_CTX *ctx, const char *abs_path) KORVI_NOEXCEPT;

KORVI_END_DECLS

#endif
