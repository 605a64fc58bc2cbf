/* Thin layer over the Kerberos 5 library: the suite's encryption-type
 * choices, keys from passwords, principal names in the "unix" character
 * set, keytab names and copies, Kerberos addresses, KRB-ERROR unwrapping,
 * service tickets and initial credentials, and the mapping between Kerberos
 * codes and NTSTATUS.
 *
 * Every function returning krb5_error_code gives 0 on success, a library
 * code or an errno value (ENOMEM, EINVAL, ENOENT) on failure; none throws,
 * and none keeps a pointer to what it is given unless it says so.
 *
 * Threads: an object and everything made under it belong to one thread at a
 * time (README.md, "Threads"). */
#ifndef KORVI_KRB5_WRAP_H
#define KORVI_KRB5_WRAP_H

#include <stdbool.h>
#include <stdint.h>
#include <time.h>

/* Heimdal's error-table headers carry no C++ linkage of their own. */
#ifdef __cplusplus
extern "C" {
#endif
#include <krb5.h>
#ifdef __cplusplus
}
#endif

#include <korvi/data_blob.h>
#include <korvi/export.h>
#include <korvi/hpool.h>
#include <korvi/ntstatus.h>

KORVI_BEGIN_DECLS

struct sockaddr_storage;

/* Owns one heap-allocated Kerberos address list. */
struct smb_krb5_address_list {
	krb5_addresses *addrs;
};

/* The constant list 1, 3, 17, 18, 23, 0; shared, never to be freed. */
KORVI_EXPORT const krb5_enctype *korvi_all_enctypes(void) KORVI_NOEXCEPT;
/* The msDS-SupportedEncryptionTypes bit of an encryption type, 0 when unknown. */
KORVI_EXPORT uint32_t kerberos_enctype_to_bitmap(krb5_enctype enc_type_enum) KORVI_NOEXCEPT;
/* The encryption type of one bit, 0 when unknown. */
KORVI_EXPORT krb5_enctype ms_suptype_to_ietf_enctype(uint32_t enctype_bitmap) KORVI_NOEXCEPT;
/* A new zero-terminated list under mem_ctx (caller frees); ENOMEM leaves
 * *enctypes untouched. */
KORVI_EXPORT krb5_error_code ms_suptypes_to_ietf_enctypes(HPOOL_CTX *mem_ctx, uint32_t enctype_bitmap,
                                                          krb5_enctype **enctypes) KORVI_NOEXCEPT;

/* Forwarders; results and ownership are the library's. */
KORVI_EXPORT krb5_error_code krb5_set_default_tgs_ktypes(krb5_context ctx, const krb5_enctype *enc) KORVI_NOEXCEPT;
/* *enctypes belongs to the caller (free with free()). */
KORVI_EXPORT krb5_error_code get_kerberos_allowed_etypes(krb5_context context, krb5_enctype **enctypes) KORVI_NOEXCEPT;
KORVI_EXPORT bool smb_krb5_get_allowed_weak_crypto(krb5_context context) KORVI_NOEXCEPT;
/* *etype_s belongs to the caller (free with free()). */
KORVI_EXPORT krb5_error_code smb_krb5_enctype_to_string(krb5_context context, krb5_enctype enctype,
                                                        char **etype_s) KORVI_NOEXCEPT;
/* A key type outside every known encryption type reads as ENCTYPE_NULL. */
KORVI_EXPORT krb5_enctype smb_get_enctype_from_kt_entry(krb5_keytab_entry *kt_entry) KORVI_NOEXCEPT;
KORVI_EXPORT krb5_error_code smb_krb5_kt_free_entry(krb5_context context, krb5_keytab_entry *kt_entry) KORVI_NOEXCEPT;
KORVI_EXPORT krb5_error_code smb_krb5_keyblock_init_contents(krb5_context context, krb5_enctype enctype,
                                                             const void *data, size_t length,
                                                             krb5_keyblock *key) KORVI_NOEXCEPT;
KORVI_EXPORT krb5_error_code krb5_auth_con_setuseruserkey(krb5_context context, krb5_auth_context auth_context,
                                                          krb5_keyblock *keyblock) KORVI_NOEXCEPT;
/* On success *psalt holds the salt bytes (release with
 * smb_krb5_free_data_contents / krb5_data_free). */
KORVI_EXPORT krb5_error_code smb_krb5_get_pw_salt(krb5_context context, krb5_const_principal host_princ,
                                                  krb5_data *psalt) KORVI_NOEXCEPT;
KORVI_EXPORT krb5_error_code smb_krb5_parse_name_norealm(krb5_context context, const char *name,
                                                         krb5_principal *principal) KORVI_NOEXCEPT;
KORVI_EXPORT bool smb_krb5_principal_compare_any_realm(krb5_context context, krb5_const_principal princ1,
                                                       krb5_const_principal princ2) KORVI_NOEXCEPT;
/* A copy under mem_ctx; NULL when there is no such component or no memory. */
KORVI_EXPORT char *smb_krb5_principal_get_comp_string(HPOOL_CTX *mem_ctx, krb5_context context,
                                                      krb5_const_principal principal,
                                                      unsigned int component) KORVI_NOEXCEPT;
/* One process-wide record, overwritten by the next call from any thread. */
KORVI_EXPORT const krb5_data *krb5_princ_component(krb5_context context, krb5_principal principal,
                                                   int i) KORVI_NOEXCEPT;
/* A heap copy (release with free()); NULL on failure. */
KORVI_EXPORT char *smb_krb5_principal_get_realm(krb5_context context, krb5_const_principal principal) KORVI_NOEXCEPT;
KORVI_EXPORT krb5_error_code smb_krb5_principal_set_realm(krb5_context context, krb5_principal principal,
                                                          const char *realm) KORVI_NOEXCEPT;
KORVI_EXPORT int smb_krb5_principal_get_type(krb5_context context, krb5_const_principal principal) KORVI_NOEXCEPT;
KORVI_EXPORT void smb_krb5_principal_set_type(krb5_context context, krb5_principal principal, int type) KORVI_NOEXCEPT;
/* Frees the bytes with free() and clears the pointer; an empty record is a no-op. */
KORVI_EXPORT void kerberos_free_data_contents(krb5_context context, krb5_data *pdata) KORVI_NOEXCEPT;
KORVI_EXPORT krb5_error_code krb5_copy_data_contents(krb5_context context, krb5_data *p, const void *data,
                                                     size_t length) KORVI_NOEXCEPT;
KORVI_EXPORT void smb_krb5_free_checksum_contents(krb5_context context, krb5_checksum *cksum) KORVI_NOEXCEPT;
KORVI_EXPORT void smb_krb5_free_error(krb5_context context, krb5_error *krberror) KORVI_NOEXCEPT;
KORVI_EXPORT krb5_error_code smb_krb5_get_init_creds_opt_alloc(krb5_context context,
                                                               krb5_get_init_creds_opt **opt) KORVI_NOEXCEPT;
KORVI_EXPORT void smb_krb5_get_init_creds_opt_free(krb5_context context, krb5_get_init_creds_opt *opt) KORVI_NOEXCEPT;
/* The library's text for code, copied under mem_ctx; NULL without memory. */
KORVI_EXPORT char *smb_get_krb5_error_message(krb5_context context, krb5_error_code code,
                                              HPOOL_CTX *mem_ctx) KORVI_NOEXCEPT;

/* A key from a password blob; RC4 (23) is the NT hash and takes no salt.
 * -1 when neither principal nor salt is given. *key belongs to the caller. */
KORVI_EXPORT int smb_krb5_create_key_from_string(krb5_context context, krb5_const_principal host_princ,
                                                 const krb5_data *salt, const krb5_data *password, krb5_enctype enctype,
                                                 krb5_keyblock *key) KORVI_NOEXCEPT;
/* Names in the "unix" character set; ENOMEM when they do not convert.
 * *principal / *unix_name belong to the caller (the latter under mem_ctx). */
KORVI_EXPORT krb5_error_code smb_krb5_parse_name(krb5_context context, const char *name,
                                                 krb5_principal *principal) KORVI_NOEXCEPT;
KORVI_EXPORT krb5_error_code smb_krb5_unparse_name(HPOOL_CTX *mem_ctx, krb5_context context,
                                                   krb5_const_principal principal, char **unix_name) KORVI_NOEXCEPT;

/* Accepts "FILE:/...", "WRFILE:/..." or an absolute path (at most 1100
 * characters); without a name and for writing, the first file keytab of
 * the default list. KRB5_KT_BADNAME / KRB5_CONFIG_NOTENUFSPACE /
 * KRB5_KT_UNKNOWN_TYPE for names it refuses. *keytab belongs to the caller. */
KORVI_EXPORT krb5_error_code smb_krb5_open_keytab(krb5_context context, const char *keytab_name_req, bool write_access,
                                                  krb5_keytab *keytab) KORVI_NOEXCEPT;
/* The keytab's name, copied under mem_ctx. */
KORVI_EXPORT krb5_error_code smb_krb5_keytab_name(HPOOL_CTX *mem_ctx, krb5_context context, krb5_keytab keytab,
                                                  const char **keytab_name) KORVI_NOEXCEPT;
/* Copies every entry; entries already present keep their key. */
KORVI_EXPORT krb5_error_code kt_copy(krb5_context context, const char *from, const char *to) KORVI_NOEXCEPT;
/* Copies principal/kvno for each listed type; KRB5_KT_NOTFOUND when none exists. */
KORVI_EXPORT krb5_error_code kt_copy_one_principal(krb5_context context, const char *from, const char *to,
                                                   const char *principal, krb5_kvno kvno,
                                                   const krb5_enctype *enctypes) KORVI_NOEXCEPT;

/* An IPv4 address pointing into *paddr (which must outlive it); false for other families. */
KORVI_EXPORT bool setup_kaddr(krb5_address *pkaddr, struct sockaddr_storage *paddr) KORVI_NOEXCEPT;
/* A NetBIOS address (type 20, 16 bytes, space padded); release with
 * smb_krb5_free_addresses. ENOMEM leaves *kerb_addr NULL. */
KORVI_EXPORT krb5_error_code smb_krb5_gen_netbios_krb5_address(struct smb_krb5_address_list **kerb_addr,
                                                               const char *netbios_name) KORVI_NOEXCEPT;
KORVI_EXPORT krb5_error_code smb_krb5_free_addresses(krb5_context context,
                                                     struct smb_krb5_address_list *addr) KORVI_NOEXCEPT;

/* The error code of a KRB-ERROR without e-data, 0 with e-data. */
KORVI_EXPORT krb5_error_code handle_krberror_packet(krb5_context context, krb5_data *packet) KORVI_NOEXCEPT;
/* The data-value of a type-3 e-data wrapper, copied under mem_ctx. */
KORVI_EXPORT bool unwrap_edata_ntstatus(HPOOL_CTX *mem_ctx, DATA_BLOB *edata, DATA_BLOB *edata_out) KORVI_NOEXCEPT;

/* Status mapping; codes not in the tables give NT_STATUS_UNSUCCESSFUL and
 * KRB5KRB_ERR_GENERIC. */
KORVI_EXPORT NTSTATUS krb5_to_nt_status(krb5_error_code kerberos_error) KORVI_NOEXCEPT;
KORVI_EXPORT krb5_error_code nt_status_to_krb5(NTSTATUS nt_error) KORVI_NOEXCEPT;

/* Tickets. The AP-REQ and session key go under mem_ctx. */
KORVI_EXPORT int cli_krb5_get_ticket(HPOOL_CTX *mem_ctx, const char *principal, time_t time_offset, DATA_BLOB *ticket,
                                     DATA_BLOB *session_key_krb5, uint32_t extra_ap_opts, const char *ccname,
                                     time_t *tgs_expire, const char *impersonate_princ_s) KORVI_NOEXCEPT;
/* *out_creds belongs to the caller (krb5_free_creds). */
KORVI_EXPORT krb5_error_code smb_krb5_get_credentials(krb5_context context, krb5_ccache ccache, krb5_principal me,
                                                      krb5_principal server, krb5_principal impersonate_princ,
                                                      krb5_creds **out_creds) KORVI_NOEXCEPT;
/* The subkey bytes under mem_ctx; false when there is none. */
KORVI_EXPORT bool get_krb5_smb_session_key(HPOOL_CTX *mem_ctx, krb5_context context, krb5_auth_context auth_context,
                                           DATA_BLOB *session_key, bool remote) KORVI_NOEXCEPT;
/* EINVAL when no cache name is known. */
KORVI_EXPORT krb5_error_code smb_krb5_renew_ticket(const char *ccache_string, const char *client_string,
                                                   const char *service_string, time_t *expire_time) KORVI_NOEXCEPT;
KORVI_EXPORT krb5_error_code kerberos_kinit_keyblock_cc(krb5_context ctx, krb5_ccache cc, krb5_principal principal,
                                                        krb5_keyblock *keyblock, const char *target_service,
                                                        krb5_get_init_creds_opt *krb_options, time_t *expire_time,
                                                        time_t *kdc_time) KORVI_NOEXCEPT;
KORVI_EXPORT krb5_error_code kerberos_kinit_password_cc(krb5_context ctx, krb5_ccache cc, krb5_principal principal,
                                                        const char *password, const char *target_service,
                                                        krb5_get_init_creds_opt *krb_options, time_t *expire_time,
                                                        time_t *kdc_time) KORVI_NOEXCEPT;
/* KRB5_FWD_BAD_PRINCIPAL when the KDC answers with the wrong principal;
 * the store cache never receives the own ticket-granting ticket. */
KORVI_EXPORT krb5_error_code kerberos_kinit_s4u2_cc(krb5_context ctx, krb5_ccache store_cc,
                                                    krb5_principal init_principal, const char *init_password,
                                                    krb5_principal impersonate_principal, const char *self_service,
                                                    const char *target_service, krb5_get_init_creds_opt *krb_options,
                                                    time_t *expire_time, time_t *kdc_time) KORVI_NOEXCEPT;
/* The checksum bytes under mem_ctx. */
KORVI_EXPORT krb5_error_code smb_krb5_make_pac_checksum(HPOOL_CTX *mem_ctx, DATA_BLOB *pac_data, krb5_context context,
                                                        const krb5_keyblock *keyblock, uint32_t *sig_type,
                                                        DATA_BLOB *sig_blob) KORVI_NOEXCEPT;
/* "service/host@REALM" under mem_ctx; NULL only without memory. */
KORVI_EXPORT char *kerberos_get_principal_from_service_hostname(HPOOL_CTX *mem_ctx, const char *service,
                                                                const char *remote_name,
                                                                const char *default_realm) KORVI_NOEXCEPT;

KORVI_END_DECLS

#endif
