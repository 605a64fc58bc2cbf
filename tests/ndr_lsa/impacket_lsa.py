#!/usr/bin/python3
"""Packs and unpacks LSA, DS-setup and key-backup call halves with
impacket's lsad, lsat, dssp and bkrp modules, the independent check of our
marshalling.

  impacket_lsa.py decode KIND HEX [ndr64]   prints the fields impacket reads
  impacket_lsa.py encode KIND [ndr64]       prints the hex impacket packs
"""
import sys

from impacket.dcerpc.v5 import bkrp, dssp, lsad, lsat
from impacket.dcerpc.v5.dtypes import NULL
from impacket.uuid import string_to_bin


def sids_of(entries):
    return ",".join(e["Sid"].formatCanonical() for e in entries)


def domains_of(ref):
    return ",".join("%s=%s" % (d["Name"], d["Sid"].formatCanonical()) for d in ref["Domains"])


def decode(kind, data, ndr64):
    if kind == "lookupsids_req":
        r = lsat.LsarLookupSids(data, isNDR64=ndr64)
        return "sids=%s level=%d count=%d" % (sids_of(r["SidEnumBuffer"]["SidInfo"]), r["LookupLevel"],
                                              r["MappedCount"])
    if kind == "lookupsids_rep":
        r = lsat.LsarLookupSidsResponse(data, isNDR64=ndr64)
        names = ",".join("%s:%d:%d" % (n["Name"], n["Use"], n["DomainIndex"])
                         for n in r["TranslatedNames"]["Names"])
        return "domains=%s names=%s mapped=%d status=0x%08x" % (domains_of(r["ReferencedDomains"]), names,
                                                                 r["MappedCount"], r["ErrorCode"])
    if kind == "lookupnames4_req":
        r = lsat.LsarLookupNames4(data, isNDR64=ndr64)
        names = ",".join(str(n["Data"]) for n in r["Names"])
        return "count=%d names=%s level=%d options=0x%x revision=%d" % (
            r["Count"], names, r["LookupLevel"], r["LookupOptions"], r["ClientRevision"])
    if kind == "lookupnames4_rep":
        r = lsat.LsarLookupNames4Response(data, isNDR64=ndr64)
        sids = ",".join("%s:%d" % (s["Sid"].formatCanonical(), s["DomainIndex"])
                        for s in r["TranslatedSids"]["Sids"])
        return "domains=%s sids=%s mapped=%d" % (domains_of(r["ReferencedDomains"]), sids, r["MappedCount"])
    if kind == "openpolicy2_req":
        r = lsad.LsarOpenPolicy2(data, isNDR64=ndr64)
        qos = r["ObjectAttributes"]["SecurityQualityOfService"]
        return "server=%s len=%d qos=%d:%d access=0x%x" % (
            r["SystemName"].rstrip("\x00"), r["ObjectAttributes"]["Length"], qos["Length"],
            qos["ImpersonationLevel"], r["DesiredAccess"])
    if kind == "queryinfo2_rep":
        r = lsad.LsarQueryInformationPolicy2Response(data, isNDR64=ndr64)
        dns = r["PolicyInformation"]["PolicyDnsDomainInfo"]
        return "name=%s dns=%s forest=%s sid=%s" % (dns["Name"], dns["DnsDomainName"], dns["DnsForestName"],
                                                     dns["Sid"].formatCanonical())
    if kind == "dssp_rep":
        r = dssp.DsRolerGetPrimaryDomainInformationResponse(data, isNDR64=ndr64)
        b = r["DomainInfo"]["DomainInfoBasic"]
        return "role=%d flags=0x%x flat=%s dns=%s forest=%s" % (b["MachineRole"], b["Flags"],
                                                                 b["DomainNameFlat"].rstrip("\x00"),
                                                                 b["DomainNameDns"].rstrip("\x00"),
                                                                 b["DomainForestName"].rstrip("\x00"))
    if kind == "bkrp_req":
        r = bkrp.BackuprKey(data, isNDR64=ndr64)
        return "data=%s len=%d param=%d" % (b"".join(r["pDataIn"]).hex() if isinstance(r["pDataIn"][0], bytes)
                                            else bytes(r["pDataIn"]).hex(), r["cbDataIn"], r["dwParam"])
    raise SystemExit("unknown kind " + kind)


def ref_domains(ref):
    d = lsad.LSAPR_TRUST_INFORMATION()
    d["Name"] = "DOM"
    d["Sid"].fromCanonical("S-1-5-21-1-2-3")
    ref["Entries"] = 1
    ref["Domains"].append(d)
    ref["MaxEntries"] = 32


def encode(kind, ndr64):
    if kind == "lookupsids_rep":
        r = lsat.LsarLookupSidsResponse(isNDR64=ndr64)
        ref_domains(r["ReferencedDomains"])
        for name, index in (("alice", 0), ("", -1)):
            n = lsat.LSAPR_TRANSLATED_NAME()
            n["Use"] = 1
            n["Name"] = name
            n["DomainIndex"] = index
            r["TranslatedNames"]["Names"].append(n)
        r["TranslatedNames"]["Entries"] = 2
        r["MappedCount"] = 1
        r["ErrorCode"] = 0x107
        return r.getData()
    if kind == "lookupnames4_rep":
        r = lsat.LsarLookupNames4Response(isNDR64=ndr64)
        ref_domains(r["ReferencedDomains"])
        s = lsat.LSAPR_TRANSLATED_SID_EX2()
        s["Use"] = 1
        s["Sid"].fromCanonical("S-1-5-21-1-2-3-1104")
        s["DomainIndex"] = 0
        r["TranslatedSids"]["Sids"].append(s)
        r["TranslatedSids"]["Entries"] = 1
        r["MappedCount"] = 1
        r["ErrorCode"] = 0
        return r.getData()
    if kind == "openpolicy2_req":
        r = lsad.LsarOpenPolicy2(isNDR64=ndr64)
        r["SystemName"] = "\\\\srv\x00"
        r["ObjectAttributes"]["RootDirectory"] = NULL
        r["ObjectAttributes"]["ObjectName"] = NULL
        r["ObjectAttributes"]["SecurityDescriptor"] = NULL
        r["ObjectAttributes"]["SecurityQualityOfService"] = NULL
        r["DesiredAccess"] = 0x800
        return r.getData()
    if kind == "dssp_rep":
        r = dssp.DsRolerGetPrimaryDomainInformationResponse(isNDR64=ndr64)
        r["DomainInfo"]["tag"] = 1
        b = r["DomainInfo"]["DomainInfoBasic"]
        b["MachineRole"] = 3
        b["Flags"] = 0x01000001
        b["DomainNameFlat"] = "DOM\x00"
        b["DomainNameDns"] = "dom.example\x00"
        b["DomainForestName"] = "example\x00"
        b["DomainGuid"] = string_to_bin("8a885d04-1ceb-11c9-9fe8-08002b104860")
        return r.getData() + b"\x00\x00\x00\x00"
    if kind == "bkrp_rep":
        r = bkrp.BackuprKeyResponse(isNDR64=ndr64)
        r["ppDataOut"] = b"\x01\x02\x03"
        r["pcbDataOut"] = 3
        r["ErrorCode"] = 0
        return r.getData()
    raise SystemExit("unknown kind " + kind)


def main():
    ndr64 = sys.argv[-1] == "ndr64"
    if sys.argv[1] == "decode":
        print(decode(sys.argv[2], bytes.fromhex(sys.argv[3]), ndr64))
    else:
        print(encode(sys.argv[2], ndr64).hex())


main()
