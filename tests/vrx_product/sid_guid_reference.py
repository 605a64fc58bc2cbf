#!/usr/bin/python3
# Reference forms of SIDs and GUIDs. Reads lines "sid TEXT", "sidbin HEX",
# "guid TEXT" and "guidbin HEX" from the input file and writes one line per
# input: the binary form (hex) of a text made by impacket's
# ldaptypes.LDAP_SID or Python's uuid.UUID.bytes_le, or the text of a
# binary form; "ERR" when the reference refuses it.
import sys
import uuid

from impacket.ldap import ldaptypes


def one(kind, arg):
    if kind == 'sid':
        s = ldaptypes.LDAP_SID()
        s.fromCanonical(arg)
        return s.getData().hex()
    if kind == 'sidbin':
        return ldaptypes.LDAP_SID(data=bytes.fromhex(arg)).formatCanonical()
    if kind == 'guid':
        return uuid.UUID(arg).bytes_le.hex()
    if kind == 'guidbin':
        return str(uuid.UUID(bytes_le=bytes.fromhex(arg)))
    raise ValueError(kind)


with open(sys.argv[1]) as inp, open(sys.argv[2], 'w') as out:
    for line in inp:
        kind, arg = line.rstrip('\n').split(' ', 1)
        try:
            out.write(one(kind, arg) + '\n')
        except Exception:
            out.write('ERR\n')
