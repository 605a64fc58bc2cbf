#!/usr/bin/python3
"""Independent reader of self-relative security descriptors (python3-impacket)
for the engine's security-record tests.

    security_check.py describe <hex>   prints impacket's reading of a descriptor
    security_check.py build            prints a descriptor laid out the way
                                       Windows peers lay it out (DACL first,
                                       an entry padded past its fields), then
                                       impacket's reading of it
"""
import struct
import sys
import uuid

from impacket.ldap import ldaptypes

ldaptypes.RECALC_ACE_SIZE = False

OBJECT_TYPES = (5, 6, 7, 8)


def sid_text(sid):
    return sid.formatCanonical()


def describe_acl(name, acl):
    out = ["%s rev=%d count=%d" % (name, acl["AclRevision"], acl["AceCount"])]
    for ace in acl.aces:
        body = ace["Ace"]
        line = "ace type=%d flags=0x%02x size=%d mask=0x%08x" % (
            ace["AceType"], ace["AceFlags"], ace["AceSize"], body["Mask"]["Mask"])
        if ace["AceType"] in OBJECT_TYPES:
            line += " oflags=%d" % body["Flags"]
            if body["Flags"] & 1:
                line += " otype=%s" % uuid.UUID(bytes_le=body["ObjectType"])
            if body["Flags"] & 2:
                line += " itype=%s" % uuid.UUID(bytes_le=body["InheritedObjectType"])
        line += " sid=%s" % sid_text(body["Sid"])
        out.append(line)
    return out


def describe(data):
    sd = ldaptypes.SR_SECURITY_DESCRIPTOR(data=data)
    out = ["sd rev=%d control=0x%04x" % (ord(sd["Revision"]), sd["Control"])]
    # read each part straight from its offset: impacket's own fields mix
    # up an absent DACL with the SACL
    if sd["OffsetOwner"]:
        out.append("owner " + sid_text(ldaptypes.LDAP_SID(data=data[sd["OffsetOwner"]:])))
    if sd["OffsetGroup"]:
        out.append("group " + sid_text(ldaptypes.LDAP_SID(data=data[sd["OffsetGroup"]:])))
    if sd["OffsetSacl"]:
        out += describe_acl("sacl", ldaptypes.ACL(data=data[sd["OffsetSacl"]:]))
    if sd["OffsetDacl"]:
        out += describe_acl("dacl", ldaptypes.ACL(data=data[sd["OffsetDacl"]:]))
    return "\n".join(out)


def sid_bytes(text):
    sid = ldaptypes.LDAP_SID()
    sid.fromCanonical(text)
    return sid.getData()


def ace_bytes(ace_type, flags, mask, sid, pad=0, oflags=None, otype=None, itype=None):
    body = struct.pack("<L", mask)
    if oflags is not None:
        body += struct.pack("<L", oflags)
        if otype:
            body += uuid.UUID(otype).bytes_le
        if itype:
            body += uuid.UUID(itype).bytes_le
    body += sid_bytes(sid) + b"\0" * pad
    return struct.pack("<BBH", ace_type, flags, 4 + len(body)) + body


def acl_bytes(rev, aces):
    body = b"".join(aces)
    return struct.pack("<BBHHH", rev, 0, 8 + len(body), len(aces), 0) + body


def build():
    dacl = acl_bytes(4, [
        ace_bytes(0, 0x13, 0x001F01FF, "S-1-1-0", pad=4),
        ace_bytes(5, 0x02, 0x00000130, "S-1-5-21-1-2-3-1104", oflags=3,
                  otype="bf967a9c-0de6-11d0-a285-00aa003049e2",
                  itype="19195a5a-6da0-11d0-afd3-00c04fd930c9"),
        ace_bytes(1, 0x00, 0x00040000, "S-1-5-32-545"),
    ])
    sacl = acl_bytes(2, [ace_bytes(2, 0xC0, 0x00010000, "S-1-1-0")])
    owner = sid_bytes("S-1-5-32-544")
    group = sid_bytes("S-1-5-18")
    ofs_dacl = 20
    ofs_sacl = ofs_dacl + len(dacl)
    ofs_owner = ofs_sacl + len(sacl)
    ofs_group = ofs_owner + len(owner)
    head = struct.pack("<BBHLLLL", 1, 0, 0x8414, ofs_owner, ofs_group, ofs_sacl, ofs_dacl)
    data = head + dacl + sacl + owner + group
    return data.hex() + "\n" + describe(data)


def main():
    if sys.argv[1] == "describe":
        print(describe(bytes.fromhex(sys.argv[2])))
    elif sys.argv[1] == "build":
        print(build())
    else:
        sys.exit("unknown command")


if __name__ == "__main__":
    main()
