#!/usr/bin/python3
"""Level-3 logon validations through impacket.dcerpc.v5.nrpc
(NETLOGON_VALIDATION_SAM_INFO2: the same record with the tail after the
domain SID as 40 bytes of expansion room).

  read HEX    parse our record; print one field per line, then the record
              impacket writes back (hex)
  make        print a record impacket builds (hex)
"""
import sys

from impacket.dcerpc.v5 import dtypes, nrpc
from impacket.dcerpc.v5.ndr import NDRCALL


class Top(NDRCALL):
    structure = (("v", nrpc.NETLOGON_VALIDATION_SAM_INFO2),)


def read(h):
    top = Top(data=bytes.fromhex(h))
    v = top["v"]
    for name in ("EffectiveName", "FullName", "LogonScript", "HomeDirectoryDrive", "LogonServer",
                 "LogonDomainName"):
        s = v[name]
        print(name, "NULL" if s == b"" or s is None else "[%s]" % s)
    print("rids", v["UserId"], v["PrimaryGroupId"], v["LogonCount"])
    print("groups", " ".join("%d/%d" % (g["RelativeId"], g["Attributes"]) for g in v["GroupIds"]))
    print("domain", v["LogonDomainId"].formatCanonical())
    print("sids", v["SidCount"], " ".join(e["Sid"].formatCanonical() for e in v["ExtraSids"]))
    print("flags 0x%x key %s" % (v["UserFlags"], bytes(v["UserSessionKey"]).hex()))
    print("tail", bytes(v["ExpansionRoom"]).hex())
    print(top.getData().hex())


def make():
    top = Top()
    v = top["v"]
    v["LogonTime"]["LowPart"] = 0x11223344
    v["LogonTime"]["HighPart"] = 0x01D00000
    v["EffectiveName"] = "bob"
    v["FullName"] = "B\u00f8b \u00dcnicode \u20ac"
    v["LogonScript"] = "logon.cmd"
    v["ProfilePath"] = "\\\\srv\\p"
    v["HomeDirectory"] = "\\\\srv\\h"
    v["HomeDirectoryDrive"] = "H:"
    v["LogonCount"] = 9
    v["UserId"] = 1105
    v["PrimaryGroupId"] = 513
    for rid in (512, 1200):
        g = nrpc.GROUP_MEMBERSHIP()
        g["RelativeId"] = rid
        g["Attributes"] = 7
        v["GroupIds"].append(g)
    v["GroupCount"] = 2
    v["UserFlags"] = 0x20
    v["UserSessionKey"] = b"\x11" * 16
    v["LogonServer"] = "DC2"
    v["LogonDomainName"] = "DOM2"
    v["LogonDomainId"].fromCanonical("S-1-5-21-7-8-9")
    v["ExpansionRoom"] = bytes(8) + bytes([0x10, 0, 0, 0]) + bytes(24) + bytes([0xEF, 0xBE, 0xAD, 0xDE])
    for text in ("S-1-5-32-545", "S-1-18-2"):
        e = nrpc.NETLOGON_SID_AND_ATTRIBUTES()
        e["Sid"].fromCanonical(text)
        e["Attributes"] = 7
        v["ExtraSids"].append(e)
    v["SidCount"] = 2
    print(top.getData().hex())


if __name__ == "__main__":
    if sys.argv[1] == "read":
        read(sys.argv[2])
    else:
        make()
