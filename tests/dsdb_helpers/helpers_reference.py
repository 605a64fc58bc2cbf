#!/usr/bin/env python3
"""Reference values for the SAM readers and the DN access check.

"flags": one line "uf acb" per userAccountControl bit that has a SAM
account-flag counterpart in impacket's samr module.
"sd": the hex of a security descriptor built with impacket's ldaptypes:
owner and group SYSTEM, a DACL with an object ACE allowing Everyone to read
the properties of one property set (first argument, a GUID) and an object
ACE denying Everyone the writing of that set.
"""
import sys
import uuid

from impacket.dcerpc.v5 import samr
from impacket.ldap import ldaptypes
from impacket.uuid import string_to_bin

PAIRS = {
    'UF_ACCOUNTDISABLE': 'USER_ACCOUNT_DISABLED',
    'UF_HOMEDIR_REQUIRED': 'USER_HOME_DIRECTORY_REQUIRED',
    'UF_PASSWD_NOTREQD': 'USER_PASSWORD_NOT_REQUIRED',
    'UF_TEMP_DUPLICATE_ACCOUNT': 'USER_TEMP_DUPLICATE_ACCOUNT',
    'UF_NORMAL_ACCOUNT': 'USER_NORMAL_ACCOUNT',
    'UF_MNS_LOGON_ACCOUNT': 'USER_MNS_LOGON_ACCOUNT',
    'UF_INTERDOMAIN_TRUST_ACCOUNT': 'USER_INTERDOMAIN_TRUST_ACCOUNT',
    'UF_WORKSTATION_TRUST_ACCOUNT': 'USER_WORKSTATION_TRUST_ACCOUNT',
    'UF_SERVER_TRUST_ACCOUNT': 'USER_SERVER_TRUST_ACCOUNT',
    'UF_DONT_EXPIRE_PASSWD': 'USER_DONT_EXPIRE_PASSWORD',
    'UF_LOCKOUT': 'USER_ACCOUNT_AUTO_LOCKED',
    'UF_ENCRYPTED_TEXT_PASSWORD_ALLOWED': 'USER_ENCRYPTED_TEXT_PASSWORD_ALLOWED',
    'UF_SMARTCARD_REQUIRED': 'USER_SMARTCARD_REQUIRED',
    'UF_TRUSTED_FOR_DELEGATION': 'USER_TRUSTED_FOR_DELEGATION',
    'UF_NOT_DELEGATED': 'USER_NOT_DELEGATED',
    'UF_USE_DES_KEY_ONLY': 'USER_USE_DES_KEY_ONLY',
    'UF_DONT_REQUIRE_PREAUTH': 'USER_DONT_REQUIRE_PREAUTH',
    'UF_PASSWORD_EXPIRED': 'USER_PASSWORD_EXPIRED',
    'UF_TRUSTED_TO_AUTHENTICATE_FOR_DELEGATION': 'USER_TRUSTED_TO_AUTHENTICATE_FOR_DELEGATION',
    'UF_NO_AUTH_DATA_REQUIRED': 'USER_NO_AUTH_DATA_REQUIRED',
    'UF_PARTIAL_SECRETS_ACCOUNT': 'USER_PARTIAL_SECRETS_ACCOUNT',
    'UF_USE_AES_KEYS': 'USER_USE_AES_KEYS',
}


def flags():
    for uf, acb in sorted(PAIRS.items()):
        if hasattr(samr, uf) and hasattr(samr, acb):
            print(getattr(samr, uf), getattr(samr, acb))


def object_ace(cls, mask, guid):
    ace = ldaptypes.ACE()
    ace['AceType'] = cls.ACE_TYPE
    ace['AceFlags'] = 0
    body = cls()
    body['Mask'] = ldaptypes.ACCESS_MASK()
    body['Mask']['Mask'] = mask
    body['Flags'] = cls.ACE_OBJECT_TYPE_PRESENT
    body['ObjectType'] = string_to_bin(guid)
    body['InheritedObjectType'] = b''
    body['Sid'] = ldaptypes.LDAP_SID()
    body['Sid'].fromCanonical('S-1-1-0')
    ace['Ace'] = body
    return ace


def sd(guid):
    d = ldaptypes.SR_SECURITY_DESCRIPTOR()
    d['Revision'] = b'\x01'
    d['Sbz1'] = b'\x00'
    d['Control'] = 0x8004  # self-relative, DACL present
    d['OwnerSid'] = ldaptypes.LDAP_SID()
    d['OwnerSid'].fromCanonical('S-1-5-18')
    d['GroupSid'] = ldaptypes.LDAP_SID()
    d['GroupSid'].fromCanonical('S-1-5-18')
    d['Sacl'] = b''
    acl = ldaptypes.ACL()
    acl['AclRevision'] = 4
    acl['Sbz1'] = 0
    acl['Sbz2'] = 0
    acl.aces = [object_ace(ldaptypes.ACCESS_DENIED_OBJECT_ACE, 0x20, guid),
                object_ace(ldaptypes.ACCESS_ALLOWED_OBJECT_ACE, 0x30, guid)]
    d['Dacl'] = acl
    print(d.getData().hex())


if __name__ == '__main__':
    if sys.argv[1] == 'flags':
        flags()
    else:
        sd(sys.argv[2])
