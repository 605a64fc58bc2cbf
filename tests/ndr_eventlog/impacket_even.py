#!/usr/bin/python3
"""impacket's even module as the independent packer and unpacker of event
log requests.

  impacket_even.py encode             one line per case: "opnum HEX"
  impacket_even.py decode OPNUM HEX   the fields impacket reads, one line
"""
import sys

from impacket.dcerpc.v5 import even as e
from impacket.dcerpc.v5.dtypes import NULL


def s(v):
    if v in (None, NULL, b"", ""):
        return "-"
    return str(v).rstrip("\x00")


def cases():
    r = e.ElfrReportEventW()
    r["LogHandle"] = bytes(range(20))
    r["Time"] = 1700000000
    r["EventType"] = 4
    r["EventCategory"] = 2
    r["EventID"] = 1000
    r["NumStrings"] = 2
    r["DataSize"] = 2
    r["ComputerName"] = "HOST"
    r["UserSID"] = NULL
    strings = []
    for text in ("ab", "c"):
        p = e.PRPC_UNICODE_STRING()
        p["Data"] = text
        strings.append(p)
    r["Strings"] = strings
    r["Data"] = b"\x01\x02"
    r["Flags"] = 0
    r["RecordNumber"] = NULL
    r["TimeWritten"] = NULL
    yield 11, r
    r = e.ElfrOpenELW()
    r["UNCServerName"] = NULL
    r["ModuleName"] = "Application"
    r["RegModuleName"] = ""
    r["MajorVersion"] = 1
    r["MinorVersion"] = 1
    yield 7, r


def decode(opnum, data):
    if opnum == 11:
        r = e.ElfrReportEventW(data)
        strings = [s(p["Data"]) for p in r["Strings"]]
        return "%d %d %d %d %d %s %s %s" % (r["Time"], r["EventType"], r["EventCategory"], r["EventID"],
                                           r["NumStrings"], s(r["ComputerName"]), "|".join(strings),
                                           bytes(r["Data"]).hex())
    r = e.ElfrOpenELW(data)
    return "%s %s %d %d" % (s(r["ModuleName"]), s(r["RegModuleName"]), r["MajorVersion"], r["MinorVersion"])


def main():
    if sys.argv[1] == "encode":
        for opnum, r in cases():
            print(opnum, r.getData().hex())
    else:
        print(decode(int(sys.argv[2]), bytes.fromhex(sys.argv[3])))


if __name__ == "__main__":
    main()
