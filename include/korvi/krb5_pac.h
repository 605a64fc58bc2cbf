/* Decoding, verification and signing of Kerberos PACs.
 *
 * Threads: an object and everything made under it belong to one thread at a
 * time (README.md, "Threads"). */
#ifndef KORVI_KRB5_PAC_H
#define KORVI_KRB5_PAC_H

#include <korvi/export.h>
#include <korvi/gen/ndr_krb5pac.h>
#include <korvi/krb5_wrap.h>

KORVI_BEGIN_DECLS

/* 0 when the signature over pac_data verifies with keyblock; EINVAL for an
 * unsupported checksum type or one that does not fit the key. */
KORVI_EXPORT krb5_error_code check_pac_checksum(DATA_BLOB pac_data, struct PAC_SIGNATURE_DATA *sig,
                                                krb5_context context, const krb5_keyblock *keyblock) KORVI_NOEXCEPT;
/* Fails closed: a missing buffer, a mismatch of the raw and decoded views,
 * a bad signature (NT_STATUS_ACCESS_DENIED), another logon time or name.
 * Without a service key no signature is checked. *pac_data_out (when
 * given) is the caller's under mem_ctx. */
KORVI_EXPORT NTSTATUS kerberos_decode_pac(HPOOL_CTX *mem_ctx, DATA_BLOB pac_data_blob, krb5_context context,
                                          const krb5_keyblock *krbtgt_keyblock, const krb5_keyblock *service_keyblock,
                                          krb5_const_principal client_principal, time_t tgs_authtime,
                                          struct PAC_DATA **pac_data_out) KORVI_NOEXCEPT;
/* As kerberos_decode_pac; the logon information of the last type-1 buffer. */
KORVI_EXPORT NTSTATUS kerberos_pac_logon_info(HPOOL_CTX *mem_ctx, DATA_BLOB blob, krb5_context context,
                                              const krb5_keyblock *krbtgt_keyblock,
                                              const krb5_keyblock *service_keyblock,
                                              krb5_const_principal client_principal, time_t tgs_authtime,
                                              struct PAC_LOGON_INFO **logon_info) KORVI_NOEXCEPT;
/* Signs (server, then KDC over the server signature) and pushes; the blob
 * and the new signature bytes go under mem_ctx, the record stays its
 * owner's. EINVAL without both checksum buffers. */
KORVI_EXPORT krb5_error_code kerberos_encode_pac(HPOOL_CTX *mem_ctx, struct PAC_DATA *pac_data, krb5_context context,
                                                 const krb5_keyblock *krbtgt_keyblock,
                                                 const krb5_keyblock *service_keyblock, DATA_BLOB *pac) KORVI_NOEXCEPT;

struct auth_user_info_dc;

/* A new PAC (logon information, logon name, server and KDC checksums)
 * for the user, signed; the blob under mem_ctx. */
KORVI_EXPORT krb5_error_code kerberos_create_pac(HPOOL_CTX *mem_ctx, struct auth_user_info_dc *user_info_dc,
                                                 krb5_context context, const krb5_keyblock *krbtgt_keyblock,
                                                 const krb5_keyblock *service_keyblock, krb5_principal client_principal,
                                                 time_t tgs_authtime, DATA_BLOB *pac) KORVI_NOEXCEPT;
/* The user information of a PAC the library parsed; signatures (when
 * asked) are copied out, never verified here. */
KORVI_EXPORT krb5_error_code kerberos_pac_to_user_info_dc(HPOOL_CTX *mem_ctx, krb5_pac pac, krb5_context context,
                                                          struct auth_user_info_dc **user_info_dc,
                                                          struct PAC_SIGNATURE_DATA *pac_srv_sig,
                                                          struct PAC_SIGNATURE_DATA *pac_kdc_sig) KORVI_NOEXCEPT;
/* Only for PACs whose signatures were already checked (by the acceptor
 * that decrypted the ticket, or by kerberos_decode_pac): nothing is
 * verified here. */
KORVI_EXPORT NTSTATUS kerberos_pac_blob_to_user_info_dc(HPOOL_CTX *mem_ctx, DATA_BLOB pac_blob, krb5_context context,
                                                        struct auth_user_info_dc **user_info_dc,
                                                        struct PAC_SIGNATURE_DATA *pac_srv_sig,
                                                        struct PAC_SIGNATURE_DATA *pac_kdc_sig) KORVI_NOEXCEPT;

KORVI_END_DECLS

#endif
