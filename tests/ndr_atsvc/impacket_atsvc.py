#!/usr/bin/python3
"""impacket's atsvc module as the independent packer and unpacker of the
AT scheduler calls.

  impacket_atsvc.py encode                  one line per case: "opnum half HEX"
  impacket_atsvc.py decode OPNUM HALF HEX   the fields impacket reads, one line
"""
import sys

from impacket.dcerpc.v5 import atsvc as a
from impacket.dcerpc.v5.dtypes import NULL

CALLS = {
    0: (a.NetrJobAdd, a.NetrJobAddResponse),
    1: (a.NetrJobDel, a.NetrJobDelResponse),
    2: (a.NetrJobEnum, a.NetrJobEnumResponse),
    3: (a.NetrJobGetInfo, a.NetrJobGetInfoResponse),
}


def s(v):
    """A string field as impacket holds it, without the terminator."""
    if v in (None, NULL, b"", ""):
        return "-"
    if isinstance(v, bytes):
        v = v.decode("utf-16-le")
    return str(v).rstrip("\x00")


def job(i):
    return "%d %x %x %x %s" % (i["JobTime"], i["DaysOfMonth"], i["DaysOfWeek"], i["Flags"], s(i["Command"]))


def cases():
    out = []
    r = a.NetrJobAdd()
    r["ServerName"] = "SRV\x00"
    r["pAtInfo"]["JobTime"] = 3600000
    r["pAtInfo"]["DaysOfMonth"] = 0x80000001
    r["pAtInfo"]["DaysOfWeek"] = 0x41
    r["pAtInfo"]["Flags"] = 0x11
    r["pAtInfo"]["Command"] = "cmd /c dir\x00"
    out.append((0, "in", r))
    r = a.NetrJobAddResponse()
    r["pJobId"] = 7
    r["ErrorCode"] = 0
    out.append((0, "out", r))

    r = a.NetrJobDel()
    r["ServerName"] = NULL
    r["MinJobId"] = 1
    r["MaxJobId"] = 9
    out.append((1, "in", r))

    r = a.NetrJobEnum()
    r["ServerName"] = "SRV\x00"
    r["pEnumContainer"]["EntriesRead"] = 0
    r["pEnumContainer"]["Buffer"] = NULL
    r["PreferedMaximumLength"] = 0xFFFFFFFF
    r["pResumeHandle"] = 5
    out.append((2, "in", r))
    r = a.NetrJobEnumResponse()
    entries = []
    for i, cmd in enumerate(["a.exe\x00", "bb.exe\x00"]):
        e = a.AT_ENUM()
        e["JobId"] = i + 1
        e["JobTime"] = 60 * (i + 1)
        e["DaysOfMonth"] = 1 << i
        e["DaysOfWeek"] = 1
        e["Flags"] = 0x01
        e["Command"] = cmd
        entries.append(e)
    r["pEnumContainer"]["EntriesRead"] = 2
    r["pEnumContainer"]["Buffer"] = entries
    r["pTotalEntries"] = 2
    r["pResumeHandle"] = 9
    r["ErrorCode"] = 0
    out.append((2, "out", r))

    r = a.NetrJobGetInfoResponse()
    r["ppAtInfo"]["JobTime"] = 10
    r["ppAtInfo"]["DaysOfMonth"] = 2
    r["ppAtInfo"]["DaysOfWeek"] = 4
    r["ppAtInfo"]["Flags"] = 8
    r["ppAtInfo"]["Command"] = "x\x00"
    r["ErrorCode"] = 0xC0000022
    out.append((3, "out", r))
    return out


def decode(opnum, half, data):
    cls = CALLS[opnum][0 if half == "in" else 1]
    r = cls(data)
    if opnum == 0 and half == "in":
        return "%s %s" % (s(r["ServerName"]), job(r["pAtInfo"]))
    if opnum == 0:
        return "%d %x" % (r["pJobId"], r["ErrorCode"])
    if opnum == 1:
        return "%s %d %d" % (s(r["ServerName"]), r["MinJobId"], r["MaxJobId"])
    if opnum == 2 and half == "in":
        return "%s %d %x %s" % (s(r["ServerName"]), r["pEnumContainer"]["EntriesRead"],
                                r["PreferedMaximumLength"], r["pResumeHandle"])
    if opnum == 2:
        c = r["pEnumContainer"]
        items = ["%d:%s" % (e["JobId"], job(e)) for e in c["Buffer"]]
        return "%d [%s] %d %s %x" % (c["EntriesRead"], ",".join(items), r["pTotalEntries"], r["pResumeHandle"],
                                     r["ErrorCode"])
    if opnum == 3 and half == "in":
        return "%s %d" % (s(r["ServerName"]), r["JobId"])
    return "%s %x" % (job(r["ppAtInfo"]), r["ErrorCode"])


def main():
    if sys.argv[1] == "encode":
        for opnum, half, r in cases():
            print(opnum, half, r.getData().hex())
    else:
        print(decode(int(sys.argv[2]), sys.argv[3], bytes.fromhex(sys.argv[4])))


if __name__ == "__main__":
    main()
