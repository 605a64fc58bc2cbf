#!/usr/bin/python3
"""impacket's even6 module as the independent packer and unpacker of the
event log 6 requests whose layout it shares with ours (opnums 5, 11, 17).

  impacket_even6.py encode             one line per case: "opnum HEX"
  impacket_even6.py decode OPNUM HEX   the fields impacket reads, one line
"""
import sys

from impacket.dcerpc.v5 import even6 as e
from impacket.dcerpc.v5.dtypes import NULL


def s(v):
    if v in (None, NULL, b"", ""):
        return "-"
    return str(v).rstrip("\x00")


def cases():
    r = e.EvtRpcRegisterLogQuery()
    r["Path"] = "Application\x00"
    r["Query"] = "*\x00"
    r["Flags"] = 0x101
    yield 5, r
    r = e.EvtRpcQueryNext()
    h = e.CONTEXT_HANDLE_LOG_QUERY()
    h["Data"] = bytes(range(20))
    r["LogQuery"] = h
    r["NumRequestedRecords"] = 10
    r["TimeOutEnd"] = 1000
    r["Flags"] = 0
    yield 11, r
    r = e.EvtRpcOpenLogHandle()
    r["Channel"] = "System\x00"
    r["Flags"] = 1
    yield 17, r


def decode(opnum, data):
    if opnum == 5:
        r = e.EvtRpcRegisterLogQuery(data)
        return "%s %s %x" % (s(r["Path"]), s(r["Query"]), r["Flags"])
    if opnum == 11:
        r = e.EvtRpcQueryNext(data)
        h = r["LogQuery"]
        h = h if isinstance(h, bytes) else h["Data"]
        return "%s %d %d %x" % (h.hex(), r["NumRequestedRecords"], r["TimeOutEnd"], r["Flags"])
    r = e.EvtRpcOpenLogHandle(data)
    return "%s %x" % (s(r["Channel"]), r["Flags"])


def main():
    if sys.argv[1] == "encode":
        for opnum, r in cases():
            print(opnum, r.getData().hex())
    else:
        print(decode(int(sys.argv[2]), bytes.fromhex(sys.argv[3])))


if __name__ == "__main__":
    main()
