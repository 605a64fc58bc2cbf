/* Decoding, verification and signing of Kerberos PACs. */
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

KORVI_END_DECLS

#endif
