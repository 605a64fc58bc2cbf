/* The machine secrets store "secrets.kvf" in the private directory: the
 * machine account password and its previous value, the domain SID and
 * GUID, the LDAP bind password, AFS keys, IPC credentials and generic
 * named secrets; and the global SAM SID derived from them.
 *
 * The file is created 0600 in a 0700 directory. No value read from or
 * written to the store is ever logged. Failures return false, NULL or a
 * status; nothing here ends the process.
 *
 * Threads: an object and everything made under it belong to one thread at a
 * time (README.md, "Threads"). */
#ifndef KORVI_SECRETS_H
#define KORVI_SECRETS_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include <korvi/data_blob.h>
#include <korvi/export.h>
#include <korvi/hpool.h>
#include <korvi/ndr_sid.h>
#include <korvi/ntstatus.h>
#include <korvi/util_time.h>

KORVI_BEGIN_DECLS

struct db_context;
struct GUID;
struct security_descriptor;

/* ---- the store ---- */

/* Opens <dir>/secrets.kvf once per process (true when already open); false without a directory or on failure. */
KORVI_EXPORT bool secrets_init_path(const char *private_dir) KORVI_NOEXCEPT;
/* secrets_init_path of the configured private directory. */
KORVI_EXPORT bool secrets_init(void) KORVI_NOEXCEPT;
/* The open handle (owned by the library) or NULL. */
KORVI_EXPORT struct db_context *secrets_db_ctx(void) KORVI_NOEXCEPT;
/* Closes the handle; the next operation opens it again. */
KORVI_EXPORT void secrets_shutdown(void) KORVI_NOEXCEPT;
/* A malloc'ed copy of the value (caller frees with free) and its size; NULL when missing or on failure. */
KORVI_EXPORT void *secrets_fetch(const char *key, size_t *size) KORVI_NOEXCEPT;
/* One transaction per call; false on failure (the old value stays). */
KORVI_EXPORT bool secrets_store(const char *key, const void *data, size_t size) KORVI_NOEXCEPT;
/* False when the key does not exist or the delete fails. */
KORVI_EXPORT bool secrets_delete(const char *key) KORVI_NOEXCEPT;

/* ---- machine account ---- */

/* SEC_CHAN_BDC (6) on a domain controller, else SEC_CHAN_WKSTA (2). */
KORVI_EXPORT uint32_t get_default_sec_channel(void) KORVI_NOEXCEPT;
KORVI_EXPORT bool secrets_store_machine_password(const char *pass, const char *domain,
                                                 uint32_t sec_channel) KORVI_NOEXCEPT;
/* The whole set in one transaction: on any failure none of it is written. */
KORVI_EXPORT bool secrets_store_machine_pw_sync(const char *pass, const char *oldpass, const char *domain,
                                                const char *realm, const char *salting_principal,
                                                uint32_t supported_enc_types, const struct dom_sid *domain_sid,
                                                uint32_t last_change_time, uint32_t secure_channel_type,
                                                bool delete_join) KORVI_NOEXCEPT;
/* Malloc'ed strings (caller frees) or NULL; the optional outputs are filled in every case. */
KORVI_EXPORT char *secrets_fetch_machine_password(const char *domain, time_t *pass_last_set_time,
                                                  uint32_t *channel) KORVI_NOEXCEPT;
KORVI_EXPORT char *secrets_fetch_prev_machine_password(const char *domain) KORVI_NOEXCEPT;
/* The stored time, 0 when missing. */
KORVI_EXPORT time_t secrets_fetch_pass_last_set_time(const char *domain) KORVI_NOEXCEPT;
KORVI_EXPORT bool secrets_delete_machine_password_ex(const char *domain) KORVI_NOEXCEPT;
/* ret_pwd: the 16-byte NT hash; false when nothing usable is stored. */
KORVI_EXPORT bool secrets_fetch_trust_account_password(const char *domain, uint8_t ret_pwd[16],
                                                       time_t *pass_last_set_time, uint32_t *channel) KORVI_NOEXCEPT;
KORVI_EXPORT bool secrets_fetch_trust_account_password_legacy(const char *domain, uint8_t ret_pwd[16],
                                                              time_t *pass_last_set_time,
                                                              uint32_t *channel) KORVI_NOEXCEPT;

/* ---- domain identity ---- */

/* False (nothing stored) while the domain's IDs are marked protected. */
KORVI_EXPORT bool secrets_store_domain_sid(const char *domain, const struct dom_sid *sid) KORVI_NOEXCEPT;
KORVI_EXPORT bool secrets_fetch_domain_sid(const char *domain, struct dom_sid *sid) KORVI_NOEXCEPT;
KORVI_EXPORT bool secrets_delete_domain_sid(const char *domain) KORVI_NOEXCEPT;
KORVI_EXPORT bool secrets_mark_domain_protected(const char *domain) KORVI_NOEXCEPT;
KORVI_EXPORT bool secrets_clear_domain_protection(const char *domain) KORVI_NOEXCEPT;
KORVI_EXPORT bool secrets_store_domain_guid(const char *domain, const struct GUID *guid) KORVI_NOEXCEPT;
KORVI_EXPORT bool secrets_fetch_domain_guid(const char *domain, struct GUID *guid) KORVI_NOEXCEPT;

/* ---- other secrets ---- */

/* Stores the bind password of dn; false for NULL arguments, no memory or a failed store. */
KORVI_EXPORT bool secrets_store_ldap_pw(const char *dn, const char *pw) KORVI_NOEXCEPT;
/* *dn, *pw: malloc'ed (caller frees), NULL on false. */
KORVI_EXPORT bool fetch_ldap_pw(char **dn, char **pw) KORVI_NOEXCEPT;
/* keyfile: the 100-byte record (count big-endian, 8 entries of kvno + 8-byte key). */
KORVI_EXPORT bool secrets_store_afs_keyfile(const char *cell, const uint8_t keyfile[100]) KORVI_NOEXCEPT;
/* The last entry: kvno in host order and its key. */
KORVI_EXPORT bool secrets_fetch_afs_key(const char *cell, uint32_t *kvno, uint8_t key[8]) KORVI_NOEXCEPT;
/* Malloc'ed strings (caller frees); empty strings for anonymous; false on no memory. */
KORVI_EXPORT bool secrets_fetch_ipc_userpass(char **username, char **domain, char **password) KORVI_NOEXCEPT;
KORVI_EXPORT bool secrets_store_generic(const char *owner, const char *key, const char *secret) KORVI_NOEXCEPT;
/* Malloc'ed (caller frees) or NULL. */
KORVI_EXPORT char *secrets_fetch_generic(const char *owner, const char *key) KORVI_NOEXCEPT;

/* The password of a trust with the domain and its SID; false when the name
 * does not fit the record or the store fails. */
KORVI_EXPORT bool secrets_store_trusted_domain_password(const char *domain, const char *pwd,
                                                        const struct dom_sid *sid) KORVI_NOEXCEPT;
/* *pwd: malloc'ed (caller frees), NULL on false; each out may be NULL. */
KORVI_EXPORT bool secrets_fetch_trusted_domain_password(const char *domain, char **pwd, struct dom_sid *sid,
                                                        time_t *pass_last_set_time) KORVI_NOEXCEPT;
KORVI_EXPORT bool trusted_domain_password_delete(const char *domain) KORVI_NOEXCEPT;
/* A named LSA secret. Outs (each may be NULL) point into memory under
 * mem_ctx; a missing secret is NT_STATUS_OBJECT_NAME_NOT_FOUND. */
KORVI_EXPORT NTSTATUS lsa_secret_get(HPOOL_CTX *mem_ctx, const char *secret_name, DATA_BLOB *secret_current,
                                     NTTIME *secret_current_lastchange, DATA_BLOB *secret_old,
                                     NTTIME *secret_old_lastchange, struct security_descriptor **sd) KORVI_NOEXCEPT;
/* Sets the current value (the previous one becomes the old value unless
 * one is given); a NULL sd keeps the stored descriptor. A failed store is
 * NT_STATUS_ACCESS_DENIED. */
KORVI_EXPORT NTSTATUS lsa_secret_set(const char *secret_name, DATA_BLOB *secret_current, DATA_BLOB *secret_old,
                                     struct security_descriptor *sd) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS lsa_secret_delete(const char *secret_name) KORVI_NOEXCEPT;

/* ---- the global SAM SID ---- */

/* The cached SID (owned by the library), derived and recorded on first use; NULL when the store cannot. */
KORVI_EXPORT const struct dom_sid *get_global_sam_sid(void) KORVI_NOEXCEPT;
KORVI_EXPORT void reset_global_sam_sid(void) KORVI_NOEXCEPT;
KORVI_EXPORT bool sid_check_is_our_sam(const struct dom_sid *sid) KORVI_NOEXCEPT;
KORVI_EXPORT bool sid_check_is_in_our_sam(const struct dom_sid *sid) KORVI_NOEXCEPT;

KORVI_END_DECLS

#endif
