#!/usr/bin/python3
"""Packs and reads forest trust information with impacket's lsad, the
independent check of the LSA form.

  impacket_fti.py encode RECORDS    prints the hex impacket packs
  impacket_fti.py decode HEX     prints the records impacket reads

RECORDS is records joined by ";", each "type,flags,time,name" for a name
record or "2,flags,time,dns,netbios,sid" for a domain record.
"""
import importlib.util
import re
import sys

# impacket fills alignment gaps with marker bytes where NDR writes zeros;
# its marshalling module is loaded with zero padding before lsad imports it.
_spec = importlib.util.find_spec("impacket.dcerpc.v5.ndr")
_source = open(_spec.origin).read()
_source = re.sub(r"b'\\x[0-9a-fA-F]{2}'\*(pad0?)", r"b'\\x00'*\1", _source)
_module = importlib.util.module_from_spec(_spec)
sys.modules["impacket.dcerpc.v5.ndr"] = _module
exec(compile(_source, _spec.origin, "exec"), _module.__dict__)

from impacket.dcerpc.v5 import lsad, ndr  # noqa: E402
from impacket.dcerpc.v5.dtypes import RPC_SID  # noqa: E402

# impacket picks random referent ids; numbering them in the order their
# pointers are written gives the ids of the library's marshalling, so the
# bytes compare whole.
_next_referent = [0]
_pointer_get_data = ndr.NDRPOINTER.getData


def _numbered_get_data(self, soFar=0):
    if self.fields["ReferentID"] != 0:
        self.fields["ReferentID"] = 0x20000 + 4 * _next_referent[0]
        _next_referent[0] += 1
    return _pointer_get_data(self, soFar)


ndr.NDRPOINTER.getData = _numbered_get_data


class Holder(ndr.NDRCALL):
    structure = (("info", lsad.LSA_FOREST_TRUST_INFORMATION),)


def large_string(u, text):
    """An lsa_StringLarge: the size and the array's maximum count hold the
    terminating NUL that the length leaves out, as the library writes them."""
    u["Data"] = text
    u.fields["MaximumLength"] = 2 * len(text) + 2
    u.fields["Data"].fields["Data"].fields["MaximumCount"] = len(text) + 1


def encode(records):
    holder = Holder()
    info = holder["info"]
    recs = [r.split(",") for r in records.split(";") if r]
    info["RecordCount"] = len(recs)
    for f in recs:
        rec = lsad.LSA_FOREST_TRUST_RECORD()
        kind = int(f[0])
        rec["Flags"] = int(f[1], 0)
        rec["ForestTrustType"] = kind
        rec["Time"] = int(f[2], 0)
        rec["ForestTrustData"]["tag"] = kind
        if kind == 2:
            d = rec["ForestTrustData"]["DomainInfo"]
            sid = RPC_SID()
            sid.fromCanonical(f[5])
            d["Sid"] = sid
            large_string(d.fields["DnsName"], f[3])
            large_string(d.fields["NetbiosName"], f[4])
        else:
            large_string(rec["ForestTrustData"].fields["TopLevelName"], f[3])
        ptr = lsad.PLSA_FOREST_TRUST_RECORD()
        ptr.fields["Data"] = rec
        info["Entries"].append(ptr)
    return holder.getData().hex()


def decode(data):
    info = Holder(data)["info"]
    out = []
    for rec in info["Entries"]:
        kind = rec["ForestTrustType"]
        head = "%d,0x%x,%d" % (kind, rec["Flags"], rec["Time"])
        if kind == 2:
            d = rec["ForestTrustData"]["DomainInfo"]
            out.append("%s,%s,%s,%s" % (head, d["DnsName"], d["NetbiosName"], d["Sid"].formatCanonical()))
        else:
            out.append("%s,%s" % (head, rec["ForestTrustData"]["TopLevelName"]))
    return ";".join(out)


if __name__ == "__main__":
    if sys.argv[1] == "encode":
        print(encode(sys.argv[2]))
    else:
        print(decode(bytes.fromhex(sys.argv[2])))
