#!/usr/bin/python3
"""Security descriptors through impacket.ldap.ldaptypes.SR_SECURITY_DESCRIPTOR.

  read HEX    parse our descriptor; print owner, group, then per DACL ACE:
              type mask flags object-type inherited-type trustee; then
              the descriptor impacket writes back (hex)
  make        print a descriptor impacket builds with object ACEs (hex)
"""
import sys

from impacket.ldap import ldaptypes as lt
from impacket.uuid import bin_to_string, string_to_bin


def read(h):
    sd = lt.SR_SECURITY_DESCRIPTOR(data=bytes.fromhex(h))
    print(sd["OwnerSid"].formatCanonical(), sd["GroupSid"].formatCanonical())
    for ace in sd["Dacl"].aces:
        d = ace["Ace"]
        ot = it = "-"
        if ace["AceType"] in (5, 6, 7, 8):
            if d["Flags"] & 1:
                ot = bin_to_string(d["ObjectType"]).lower()
            if d["Flags"] & 2:
                it = bin_to_string(d["InheritedObjectType"]).lower()
        print(ace["AceType"], "0x%08x" % d["Mask"]["Mask"], ace["AceFlags"], ot, it, d["Sid"].formatCanonical())
    print(sd.getData().hex())


def make():
    sd = lt.SR_SECURITY_DESCRIPTOR()
    sd["Revision"] = b"\x01"
    sd["Sbz1"] = b"\x00"
    sd["Control"] = 0x8004
    sd["OwnerSid"] = lt.LDAP_SID()
    sd["OwnerSid"].fromCanonical("S-1-5-32-544")
    sd["GroupSid"] = lt.LDAP_SID()
    sd["GroupSid"].fromCanonical("S-1-5-18")
    sd["Sacl"] = b""
    acl = lt.ACL()
    acl["AclRevision"] = 4
    acl["Sbz1"] = 0
    acl["Sbz2"] = 0
    acl.aces = []
    for ace_type, cls, flags in ((5, lt.ACCESS_ALLOWED_OBJECT_ACE, 3), (6, lt.ACCESS_DENIED_OBJECT_ACE, 1)):
        ace = lt.ACE()
        ace["AceType"] = ace_type
        ace["AceFlags"] = 2
        body = cls()
        body["Mask"] = lt.ACCESS_MASK()
        body["Mask"]["Mask"] = 0x100
        body["Flags"] = flags
        body["ObjectType"] = string_to_bin("1131f6aa-9c07-11d1-f79f-00c04fc2dcd2")
        body["InheritedObjectType"] = string_to_bin("bf967aba-0de6-11d0-a285-00aa003049e2") if flags & 2 else b""
        body["Sid"] = lt.LDAP_SID()
        body["Sid"].fromCanonical("S-1-5-11")
        ace["Ace"] = body
        acl.aces.append(ace)
    sd["Dacl"] = acl
    print(sd.getData().hex())


if __name__ == "__main__":
    if sys.argv[1] == "read":
        read(sys.argv[2])
    else:
        make()
