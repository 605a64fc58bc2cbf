#!/usr/bin/python3
"""impacket's samr module as the independent reader and writer of the
account-manager calls.

  impacket_samr.py check OPNUM in|out ndr|ndr64 HEX [FIELD ...]
      unpacks HEX as the call's request or reply, prints "packed <hex>" with
      what packing it again gives (its padding bytes are not zero), then
      FIELD=value for each dotted FIELD path (list indices are numbers)
  impacket_samr.py pack NAME ndr|ndr64
      prints the hex of one request or reply that impacket packs
"""
import sys

from impacket.dcerpc.v5 import samr
from impacket.dcerpc.v5.dtypes import NULL

HANDLE = b"\x01\x00\x00\x00" + b"\x33" * 16


def get(r, path):
    for part in path.split("."):
        r = r[int(part)] if part.isdigit() else r[part]
    if isinstance(r, bytes):
        return r.hex()
    if isinstance(r, str):
        return r.rstrip("\x00")
    if hasattr(r, "getData") and not isinstance(r, (int, str)):
        try:
            return str(r["Data"]).rstrip("\x00")
        except Exception:
            return r.getData().hex()
    return r


def pack(name, ndr64):
    if name == "connect5":
        r = samr.SamrConnect5(isNDR64=ndr64)
        r["ServerName"] = "srv\x00"
        r["DesiredAccess"] = 0x31
        r["InVersion"] = 1
        r["InRevisionInfo"]["tag"] = 1
        r["InRevisionInfo"]["V1"]["Revision"] = 3
        r["InRevisionInfo"]["V1"]["SupportedFeatures"] = 0
        return r
    if name == "lookupnames":
        r = samr.SamrLookupNamesInDomain(isNDR64=ndr64)
        r["DomainHandle"] = HANDLE
        r["Count"] = 2
        for n in ("alice", "bob"):
            e = samr.RPC_UNICODE_STRING(isNDR64=ndr64)
            e["Data"] = n
            r["Names"].append(e)
        # the lookup array's size is always 1000, whatever the count
        r.fields["Names"].fields["MaximumCount"] = 1000
        return r
    if name == "groups":
        r = samr.SamrGetGroupsForUserResponse(isNDR64=ndr64)
        r["Groups"]["MembershipCount"] = 2
        for rid, attrs in ((513, 7), (1105, 0x20000007)):
            g = samr.GROUP_MEMBERSHIP(isNDR64=ndr64)
            g["RelativeId"] = rid
            g["Attributes"] = attrs
            r["Groups"]["Groups"].append(g)
        r["ErrorCode"] = 0
        return r
    if name == "enumusers":
        r = samr.SamrEnumerateUsersInDomainResponse(isNDR64=ndr64)
        r["EnumerationContext"] = 9
        r["Buffer"]["EntriesRead"] = 2
        for rid, n in ((500, "Administrator"), (1105, "alice")):
            e = samr.SAMPR_RID_ENUMERATION(isNDR64=ndr64)
            e["RelativeId"] = rid
            e["Name"] = n
            r["Buffer"]["Buffer"].append(e)
        r["CountReturned"] = 2
        r["ErrorCode"] = 0x105
        return r
    if name == "user21":
        r = samr.SamrQueryInformationUser2Response(isNDR64=ndr64)
        r["Buffer"]["tag"] = 21
        a = r["Buffer"]["All"]
        a["UserName"] = "alice"
        a["FullName"] = "Alice A"
        a["AdminComment"] = NULL
        a["UserId"] = 1105
        a["PrimaryGroupId"] = 513
        a["UserAccountControl"] = 0x10
        a["WhichFields"] = 0x00100001
        a["LogonHours"]["UnitsPerWeek"] = 168
        a["LogonHours"]["LogonHours"] = bytes(range(21))
        # the logon-hour array's size is always 1260, whatever the length
        a["LogonHours"].fields["LogonHours"].fields["Data"].fields["MaximumCount"] = 1260
        a["BadPasswordCount"] = 3
        a["CountryCode"] = 49
        r["ErrorCode"] = 0
        return r
    if name == "changepw":
        r = samr.SamrChangePasswordUser(isNDR64=ndr64)
        r["UserHandle"] = HANDLE
        r["LmPresent"] = 0
        r["OldLmEncryptedWithNewLm"] = NULL
        r["NewLmEncryptedWithOldLm"] = NULL
        r["NtPresent"] = 1
        r["OldNtEncryptedWithNewNt"] = b"\x41" * 16
        r["NewNtEncryptedWithOldNt"] = b"\x42" * 16
        r["NtCrossEncryptionPresent"] = 0
        r["NewNtEncryptedWithNewLm"] = NULL
        r["LmCrossEncryptionPresent"] = 1
        r["NewLmEncryptedWithNewNt"] = b"\x43" * 16
        return r
    raise SystemExit("unknown name " + name)


def main():
    if sys.argv[1] == "check":
        op, half, ndr64, data = int(sys.argv[2]), sys.argv[3], sys.argv[4] == "ndr64", bytes.fromhex(sys.argv[5])
        cls = samr.OPNUMS[op][0 if half == "in" else 1]
        r = cls(data, isNDR64=ndr64)
        print("packed " + r.getData().hex())
        for path in sys.argv[6:]:
            print("%s=%s" % (path, get(r, path)))
    elif sys.argv[1] == "pack":
        print(pack(sys.argv[2], sys.argv[3] == "ndr64").getData().hex())
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main()
