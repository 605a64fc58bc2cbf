/* Kerberos utilities of domain membership: password kinit with the domain
 * controller's NTSTATUS, cache destruction, DES salting principals in the
 * secrets store, salted keys, and the private krb5.conf of a domain.
 * Nothing here sets KRB5CCNAME: callers name their cache explicitly.
 *
 * Threads: an object and everything made under it belong to one thread at a
 * time (README.md, "Threads"). */
#ifndef KORVI_KERBEROS_KX3_H
#define KORVI_KERBEROS_KX3_H

#include <korvi/export.h>
#include <korvi/krb5_wrap.h>

KORVI_BEGIN_DECLS

struct sockaddr_storage;

/* *ntstatus (when given) is the NTSTATUS the KDC sent, else the mapping. */
KORVI_EXPORT int kerberos_kinit_password_ext(const char *given_principal, const char *password, int time_offset,
                                             time_t *expire_time, time_t *renew_till_time,
                                             const char *cache_name, bool request_pac, bool add_netbios_addr,
                                             time_t renewable_time, NTSTATUS *ntstatus) KORVI_NOEXCEPT;
KORVI_EXPORT int kerberos_kinit_password(const char *principal, const char *password, int time_offset,
                                         const char *cache_name) KORVI_NOEXCEPT;
KORVI_CHECK_TEARDOWN KORVI_EXPORT int ads_kdestroy(const char *cc_name) KORVI_NOEXCEPT;
/* A heap string (free()); NULL without memory. */
KORVI_EXPORT char *kerberos_standard_des_salt(void) KORVI_NOEXCEPT;
KORVI_EXPORT bool kerberos_secrets_store_des_salt(const char *salt) KORVI_NOEXCEPT;
/* A heap string (free()) or NULL. */
KORVI_EXPORT char *kerberos_secrets_fetch_des_salt(void) KORVI_NOEXCEPT;
KORVI_EXPORT bool kerberos_secrets_store_salting_principal(const char *service, int enctype,
                                                           const char *principal) KORVI_NOEXCEPT;
/* *key belongs to the caller. */
KORVI_EXPORT krb5_error_code create_kerberos_key_from_string(krb5_context context, krb5_principal host_princ,
                                                             krb5_data *password, krb5_keyblock *key,
                                                             krb5_enctype enctype, bool no_salt) KORVI_NOEXCEPT;
/* Writes "<lock dir>/smb_krb5/krb5.conf.<domain>" atomically and points
 * KRB5_CONFIG at it. False (nothing written, KRB5_CONFIG unchanged) when
 * the switch is off, or the realm or domain is not a DNS name, or the KDC
 * is not a numeric IPv4 address. */
KORVI_EXPORT bool create_local_private_krb5_conf_for_domain(const char *realm, const char *domain,
                                                            const char *sitename,
                                                            const struct sockaddr_storage *pss) KORVI_NOEXCEPT;

KORVI_END_DECLS

#endif
