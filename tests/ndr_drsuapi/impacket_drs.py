#!/usr/bin/python3
"""impacket's drsuapi module as the independent packer and unpacker of
directory replication records and calls.

  impacket_drs.py encode CASE          the case packed by impacket, in hex
  impacket_drs.py check CASE HEX [N]   unpacks HEX with the case's class and
                                       prints "ok" when every field equals
                                       the case's own values (N: a size the
                                       case carries, computed by the caller)
  impacket_drs.py raw CASE             the case's plain bytes (no NDR)

Records travel inside a one-member call so that impacket writes and reads
their deferred parts. impacket picks random referent ids, so NDR bytes are
compared through the unpacked fields, never byte for byte.
"""
import contextlib
import io
import sys

from impacket.dcerpc.v5 import drsuapi
from impacket.dcerpc.v5.dtypes import LPWSTR, NULL
from impacket.dcerpc.v5.ndr import NDRCALL

GUID_A = bytes(range(16))
GUID_B = bytes(range(16, 32))
HANDLE = b"\x01\x00\x00\x00" + b"\x11" * 16


def one(cls):
    class Holder(NDRCALL):
        structure = (("r", cls),)
    return Holder()


def dsname(d, name):
    d["structLen"] = 58 + 2 * len(name)
    d["SidLen"] = 0
    d["Guid"] = GUID_A
    d["Sid"] = b"\x00" * 28
    d["NameLen"] = len(name)
    d["StringName"] = name + "\x00"


def prefix_table(t, entries):
    t["PrefixCount"] = len(entries)
    if not entries:
        t["pPrefixEntry"] = NULL
    for ndx, oid in entries:
        e = drsuapi.PrefixTableEntry()
        e["ndx"] = ndx
        e["prefix"]["length"] = len(oid)
        e["prefix"]["elements"] = oid
        t["pPrefixEntry"].append(e)


def case_dsname(_):
    h = one(drsuapi.DSNAME)
    dsname(h["r"], "CN=abc,DC=x")
    return h


def case_prefix_table(_):
    h = one(drsuapi.SCHEMA_PREFIX_TABLE)
    prefix_table(h["r"], [(0, b"\x55\x04"), (0x1a, b"\x2a\x86\x48\x86\xf7\x14\x01\x04")])
    return h


def getchgreq(cls, more):
    h = one(cls)
    r = h["r"]
    r["uuidDsaObjDest"] = GUID_A
    r["uuidInvocIdSrc"] = GUID_B
    dsname(r["pNC"], "DC=x")
    r["usnvecFrom"]["usnHighObjUpdate"] = 7
    r["usnvecFrom"]["usnReserved"] = 0
    r["usnvecFrom"]["usnHighPropUpdate"] = 9
    r["pUpToDateVecDest"] = NULL
    r["ulFlags"] = drsuapi.DRS_INIT_SYNC | drsuapi.DRS_WRIT_REP
    r["cMaxObjects"] = 402
    r["cMaxBytes"] = 402116
    r["ulExtendedOp"] = 6
    r["pPartialAttrSet"] = NULL
    r["pPartialAttrSetEx1"] = NULL
    prefix_table(r["PrefixTableDest"], [])
    if more:
        r["ulMoreFlags"] = 5
    return h


def case_getchgreply_v6(size):
    h = one(drsuapi.DRS_MSG_GETCHGREPLY_V6)
    r = h["r"]
    r["uuidDsaObjSrc"] = GUID_A
    r["uuidInvocIdSrc"] = GUID_B
    dsname(r["pNC"], "DC=x")
    for k in ("usnvecFrom", "usnvecTo"):
        r[k]["usnHighObjUpdate"] = 1
        r[k]["usnReserved"] = 2
        r[k]["usnHighPropUpdate"] = 3
    r["pUpToDateVecSrc"] = NULL
    prefix_table(r["PrefixTableSrc"], [(0, b"\x55\x04")])
    r["ulExtendedRet"] = 1
    r["cNumObjects"] = 0
    r["cNumBytes"] = size
    r["pObjects"] = NULL
    r["fMoreData"] = 0
    r["cNumNcSizeObjectsc"] = 0
    r["cNumNcSizeValues"] = 0
    r["cNumValues"] = 0
    r["rgValues"] = 0
    r["dwDRSError"] = 0
    return h


def ext(r):
    x = drsuapi.DRS_EXTENSIONS_INT()
    x["dwFlags"] = drsuapi.DRS_EXT_BASE | drsuapi.DRS_EXT_GETCHGREQ_V8
    x["SiteObjGuid"] = GUID_A
    x["Pid"] = 1234
    x["dwReplEpoch"] = 3
    x["dwFlagsExt"] = drsuapi.DRS_EXT_RECYCLE_BIN
    x["ConfigObjGUID"] = GUID_B
    x["dwExtCaps"] = 0x7FFFFFFF
    return x


def case_extensions(_):
    return ext(None)


def case_bind_request(_):
    r = drsuapi.DRSBind()
    r["puuidClientDsa"] = GUID_A
    data = ext(None).getData()
    r["pextClient"]["cb"] = len(data)
    r["pextClient"]["rgb"] = list(data)
    return r


def case_bind_reply(_):
    r = drsuapi.DRSBindResponse()
    data = ext(None).getData()
    r["ppextServer"]["cb"] = len(data)
    r["ppextServer"]["rgb"] = list(data)
    r["phDrs"] = HANDLE
    r["ErrorCode"] = 0
    return r


def case_crack_request(_):
    r = drsuapi.DRSCrackNames()
    r["hDrs"] = HANDLE
    r["dwInVersion"] = 1
    r["pmsgIn"]["tag"] = 1
    v = r["pmsgIn"]["V1"]
    v["CodePage"] = 0
    v["LocaleId"] = 0
    v["dwFlags"] = 0
    v["formatOffered"] = drsuapi.DS_NAME_FORMAT.DS_NT4_ACCOUNT_NAME
    v["formatDesired"] = drsuapi.DS_NAME_FORMAT.DS_FQDN_1779_NAME
    v["cNames"] = 2
    for n in ("EX\\alice", "EX\\bob"):
        w = LPWSTR()
        w["Data"] = n + "\x00"
        v["rpNames"].append(w)
    return r


def case_crack_reply(_):
    r = drsuapi.DRSCrackNamesResponse()
    r["pdwOutVersion"] = 1
    r["pmsgOut"]["tag"] = 1
    res = r["pmsgOut"]["V1"]["pResult"]
    res["cItems"] = 1
    item = drsuapi.DS_NAME_RESULT_ITEMW()
    item["status"] = 0
    item["pDomain"] = "ex.test\x00"
    item["pName"] = "CN=alice,DC=ex,DC=test\x00"
    res["rItems"].append(item)
    r["ErrorCode"] = 0
    return r


CASES = {
    "dsname": case_dsname,
    "prefix_table": case_prefix_table,
    "getchgreq_v8": lambda _: getchgreq(drsuapi.DRS_MSG_GETCHGREQ_V8, False),
    "getchgreq_v10": lambda _: getchgreq(drsuapi.DRS_MSG_GETCHGREQ_V10, True),
    "getchgreply_v6": case_getchgreply_v6,
    "extensions": case_extensions,
    "bind_request": case_bind_request,
    "bind_reply": case_bind_reply,
    "crack_request": case_crack_request,
    "crack_reply": case_crack_reply,
}


def dump(r):
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        r.dump()
    return out.getvalue()


def main():
    cmd, name = sys.argv[1], sys.argv[2]
    if cmd == "check":
        extra = int(sys.argv[4]) if len(sys.argv) > 4 else 0
    else:
        extra = int(sys.argv[3]) if len(sys.argv) > 3 else 0
    built = CASES[name](extra)
    if cmd in ("encode", "raw"):
        print(built.getData().hex())
        return
    ours = type(built)(built.getData())
    theirs = type(built)(bytes.fromhex(sys.argv[3]))
    a, b = dump(ours), dump(theirs)
    print("ok" if a == b else "expected:\n%s\ngot:\n%s" % (a, b))


if __name__ == "__main__":
    main()
