/*
 * Account control flags: conversions between the SAM account control bits
 * (ACB_*) and the directory's userAccountControl bits (UF_*), and the
 * account type, SID name use and primary group derived from them. Pure
 * functions: no state, no failure.
 *
 * Threads: an object and everything made under it belong to one thread at a
 * time (README.md, "Threads").
 */
#ifndef KORVI_DS_FLAGS_H
#define KORVI_DS_FLAGS_H

#include <stdint.h>

#include <korvi/export.h>
#include <korvi/gen/ndr_lsa.h>

KORVI_BEGIN_DECLS

/* userAccountControl bits */
#define UF_SCRIPT                                 0x00000001
#define UF_ACCOUNTDISABLE                         0x00000002
#define UF_HOMEDIR_REQUIRED                       0x00000008
#define UF_LOCKOUT                                0x00000010
#define UF_PASSWD_NOTREQD                         0x00000020
#define UF_PASSWD_CANT_CHANGE                     0x00000040
#define UF_ENCRYPTED_TEXT_PASSWORD_ALLOWED        0x00000080
#define UF_TEMP_DUPLICATE_ACCOUNT                 0x00000100
#define UF_NORMAL_ACCOUNT                         0x00000200
#define UF_INTERDOMAIN_TRUST_ACCOUNT              0x00000800
#define UF_WORKSTATION_TRUST_ACCOUNT              0x00001000
#define UF_SERVER_TRUST_ACCOUNT                   0x00002000
#define UF_DONT_EXPIRE_PASSWD                     0x00010000
#define UF_MNS_LOGON_ACCOUNT                      0x00020000
#define UF_SMARTCARD_REQUIRED                     0x00040000
#define UF_TRUSTED_FOR_DELEGATION                 0x00080000
#define UF_NOT_DELEGATED                          0x00100000
#define UF_USE_DES_KEY_ONLY                       0x00200000
#define UF_DONT_REQUIRE_PREAUTH                   0x00400000
#define UF_PASSWORD_EXPIRED                       0x00800000
#define UF_TRUSTED_TO_AUTHENTICATE_FOR_DELEGATION 0x01000000
#define UF_NO_AUTH_DATA_REQUIRED                  0x02000000
#define UF_PARTIAL_SECRETS_ACCOUNT                0x04000000
#define UF_USE_AES_KEYS                           0x08000000

/* The userAccountControl bits of the account control bits set in acb; bits
 * without a counterpart are dropped. Owns nothing, never fails. */
KORVI_EXPORT uint32_t ds_acb2uf(uint32_t acb) KORVI_NOEXCEPT;
/* The reverse: the account control bits of the userAccountControl bits set
 * in uf; bits without a counterpart are dropped. Owns nothing, never fails. */
KORVI_EXPORT uint32_t ds_uf2acb(uint32_t uf) KORVI_NOEXCEPT;
/* The sAMAccountType of an account's userAccountControl bits, 0 for none.
 * Owns nothing, never fails. */
KORVI_EXPORT uint32_t ds_uf2atype(uint32_t uf) KORVI_NOEXCEPT;
/* The sAMAccountType of a group's groupType value, 0 for a value that names
 * no group type. Owns nothing, never fails. */
KORVI_EXPORT uint32_t ds_gtype2atype(uint32_t group_type) KORVI_NOEXCEPT;
/* The SID name use of a sAMAccountType; SID_NAME_UNKNOWN (logged at level 1)
 * for a type it does not know. Owns nothing, never fails. */
KORVI_EXPORT enum lsa_SidType ds_atype_map(uint32_t atype) KORVI_NOEXCEPT;
/* The RID of the default primary group of an account with these
 * userAccountControl bits: 521, 516, 515 or 513. Owns nothing, never fails. */
KORVI_EXPORT uint32_t ds_uf2prim_group_rid(uint32_t uf) KORVI_NOEXCEPT;

KORVI_END_DECLS

#endif
