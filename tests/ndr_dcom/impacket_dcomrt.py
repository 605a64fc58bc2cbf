#!/usr/bin/python3
"""impacket's dcomrt module as the independent packer and unpacker of the
object RPC types and of the resolver, activation and remote unknown calls.

  impacket_dcomrt.py encode CASE       the case packed by impacket, in hex
  impacket_dcomrt.py check CASE HEX    unpacks HEX with the case's class and
                                       prints "ok" when every field equals
                                       the case's own values, else both dumps
"""
import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "ndr_rpc"))

from impacket.dcerpc.v5 import dcomrt as d
from impacket.dcerpc.v5.dtypes import GUID as NDRGUID, NDRLONG, NULL
from impacket_cases import W, main  # noqa: E402

GUID = bytes.fromhex("045d888aeb1cc9119fe808002b104860")
IID = bytes.fromhex("00000000000000000000000000000046")


def guid(b):
    g = NDRGUID()
    g["Data"] = b
    return g


def units(s):
    return list(struct.unpack("<%dH" % len(s), s.encode("utf-16-le")))


# tower 7 "ab", then the security binding 10/0xffff with an empty name
ARRAY = [7] + units("ab") + [0, 0] + [10, 0xFFFF, 0, 0]
SEC_OFFSET = 5


def orpcthis():
    r = d.ORPCTHIS()
    r["version"]["MajorVersion"] = 5
    r["version"]["MinorVersion"] = 7
    r["flags"] = 1
    r["reserved1"] = 0
    r["cid"] = GUID
    r["extensions"] = NULL
    return r


def orpcthat():
    r = d.ORPCTHAT()
    r["flags"] = 3
    r["extensions"] = NULL
    return r


def stdobjref():
    r = d.STDOBJREF()
    r["flags"] = 0x1000
    r["cPublicRefs"] = 5
    r["oxid"] = 0x1122334455667788
    r["oid"] = 2
    r["ipid"] = GUID
    return r


def objref_custom():
    r = d.OBJREF_CUSTOM()
    r["flags"] = d.FLAGS_OBJREF_CUSTOM
    r["iid"] = IID
    r["clsid"] = GUID
    r["cbExtension"] = 0
    r["ObjectReferenceSize"] = 4
    r["pObjectData"] = b"\x01\x02\x03\x04"
    return r


def objref_standard():
    r = d.OBJREF_STANDARD()
    r["flags"] = d.FLAGS_OBJREF_STANDARD
    r["iid"] = IID
    r["std"] = stdobjref()
    packed = d.DUALSTRINGARRAYPACKED()
    packed["wNumEntries"] = len(ARRAY)
    packed["wSecurityOffset"] = SEC_OFFSET
    packed["aStringArray"] = struct.pack("<%dH" % len(ARRAY), *ARRAY)
    r["saResAddr"] = packed.getData()
    return r


def mip():
    r = d.MInterfacePointer()
    data = objref_custom().getData()
    r["ulCntData"] = len(data)
    r["abData"] = list(data)
    return r


def pmip():
    p = d.PMInterfacePointer()
    p["Data"] = mip()
    return p


def dual():
    r = d.DUALSTRINGARRAY()
    r["wNumEntries"] = len(ARRAY)
    r["wSecurityOffset"] = SEC_OFFSET
    r["aStringArray"] = ARRAY
    return r


def resolveoxid_req():
    r = d.ResolveOxid()
    r["pOxid"] = 0x0102030405060708
    r["cRequestedProtseqs"] = 2
    r["arRequestedProtseqs"] = [7, 15]
    return r


def resolveoxid_rep():
    r = d.ResolveOxidResponse()
    r["ppdsaOxidBindings"] = dual()
    r["pipidRemUnknown"] = GUID
    r["pAuthnHint"] = 10
    r["ErrorCode"] = 0
    return r


def resolveoxid2_rep():
    r = d.ResolveOxid2Response()
    r["ppdsaOxidBindings"] = dual()
    r["pipidRemUnknown"] = GUID
    r["pAuthnHint"] = 10
    r["pComVersion"]["MajorVersion"] = 5
    r["pComVersion"]["MinorVersion"] = 7
    r["ErrorCode"] = 0
    return r


def simpleping_req():
    r = d.SimplePing()
    r["pSetId"] = 0x0102030405060708
    return r


def remoteactivation_req():
    r = d.RemoteActivation()
    r["ORPCthis"] = orpcthis()
    r["Clsid"] = GUID
    r["pwszObjectName"] = W("obj")
    r["pObjectStorage"] = NULL
    r["ClientImpLevel"] = 2
    r["Mode"] = 0
    r["Interfaces"] = 1
    r["pIIDs"] = [guid(IID)]
    r["cRequestedProtseqs"] = 1
    r["aRequestedProtseqs"] = [7]
    return r


def remoteactivation_rep():
    r = d.RemoteActivationResponse()
    r["ORPCthat"] = orpcthat()
    r["pOxid"] = 0x1122334455667788
    r["ppdsaOxidBindings"] = dual()
    r["pipidRemUnknown"] = GUID
    r["pAuthnHint"] = 10
    r["pServerVersion"]["MajorVersion"] = 5
    r["pServerVersion"]["MinorVersion"] = 7
    r["phr"] = 0
    r["ppInterfaceData"] = [pmip()]
    h = NDRLONG()
    h["Data"] = 0
    r["pResults"] = [h]
    r["ErrorCode"] = 0
    return r


def interface_ref():
    e = d.REMINTERFACEREF()
    e["ipid"] = GUID
    e["cPublicRefs"] = 1
    e["cPrivateRefs"] = 0
    return e


def remaddref_req():
    r = d.RemAddRef()
    r["ORPCthis"] = orpcthis()
    r["cInterfaceRefs"] = 1
    r["InterfaceRefs"] = [interface_ref()]
    return r


def remrelease_req():
    r = d.RemRelease()
    r["ORPCthis"] = orpcthis()
    r["cInterfaceRefs"] = 1
    r["InterfaceRefs"] = [interface_ref()]
    return r


def remrelease_rep():
    r = d.RemReleaseResponse()
    r["ORPCthat"] = orpcthat()
    r["ErrorCode"] = 0
    return r


CASES = {f.__name__: f for f in (
    orpcthis, orpcthat, stdobjref, objref_custom, objref_standard, mip, resolveoxid_req,
    resolveoxid_rep, resolveoxid2_rep, simpleping_req, remoteactivation_req, remoteactivation_rep, remaddref_req,
    remrelease_req, remrelease_rep)}

if __name__ == "__main__":
    main(CASES)
