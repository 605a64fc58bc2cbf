#!/usr/bin/python3
"""impacket.nmb on the other side of the NetBIOS name-service records.

  decode query|registration|positive|status HEX   print what impacket reads
  build query|registration|status                 print impacket's packet as hex
"""
import socket
import struct
import sys

from impacket import nmb


def name_of(raw):
    _, name, scope = nmb.decode_name(raw)
    return "%s<%02x>%s" % (name[:15].rstrip(), ord(name[15]), scope)


def raw_name(field):
    """A zero-ended field as impacket hands it out, back to its bytes."""
    if isinstance(field, str):
        field = field.encode("latin-1")
    return field + b"\0"


def decode(kind, data):
    if kind == "query":
        p = nmb.NAME_SERVICE_PACKET(data)
        q = nmb.QUESTION_ENTRY(p["ANSWERS"])
        print(p["NAME_TRN_ID"], p["FLAGS"], p["QDCOUNT"], name_of(raw_name(q["QUESTION_NAME"])),
              q["QUESTION_TYPE"], q["QUESTION_CLASS"])
    elif kind == "registration":
        p = nmb.NAME_REGISTRATION_REQUEST(data)
        print(p["NAME_TRN_ID"], p["FLAGS"], name_of(p["QUESTION_NAME"]), p["TTL"], p["NB_FLAGS"],
              socket.inet_ntoa(p["NB_ADDRESS"]))
    elif kind == "positive":
        p = nmb.NAME_SERVICE_PACKET(data)
        rr = nmb.NBPositiveNameQueryResponse(p["ANSWERS"])
        print(p["NAME_TRN_ID"], p["FLAGS"], p["ANCOUNT"], name_of(raw_name(rr["RR_NAME"])), rr["TTL"],
              ",".join(rr.entries))
    elif kind == "status":
        p = nmb.NAME_SERVICE_PACKET(data)
        rr = nmb.NBNodeStatusResponse(p["ANSWERS"])
        names = ",".join("%s<%02x>" % (e["NAME"].decode().rstrip(" \0"), e["TYPE"]) for e in rr.entries)
        print(p["ANCOUNT"], rr["RDLENGTH"], rr.num_names, names, rr.get_mac())


def build(kind):
    if kind == "query":
        p = nmb.NAME_QUERY_REQUEST()
        p["NAME_TRN_ID"] = 0x4321
        p["FLAGS"] = nmb.NM_FLAGS_BROADCAST | nmb.NM_FLAGS_RD
        p["QUESTION_NAME"] = nmb.encode_name("SERVER", nmb.TYPE_SERVER, None)
        out = p.getData()
    elif kind == "registration":
        p = nmb.NAME_REGISTRATION_REQUEST()
        p["NAME_TRN_ID"] = 0x0102
        name = nmb.encode_name("HOST", nmb.TYPE_WORKSTATION, "corp.example")
        p["QUESTION_NAME"] = name
        p["RR_NAME"] = name
        p["TTL"] = 3600
        p["NB_FLAGS"] = nmb.NB_FLAGS_ONT_M
        p["NB_ADDRESS"] = socket.inet_aton("192.168.7.9")
        out = p.getData()
    elif kind == "status":
        entries = b""
        for name, typ, flags in (("HOST", 0x00, 0x0400), ("HOST", 0x20, 0x0400), ("CORP", 0x00, 0x8400)):
            e = nmb.NODE_NAME_ENTRY()
            e["NAME"] = name.ljust(15).encode()
            e["TYPE"] = typ
            e["NAME_FLAGS"] = flags
            entries += e.getData()
        stats = nmb.STATISTICS()
        stats["UNIT_ID"] = b"\x00\x11\x22\x33\x44\x55"
        for k, _ in stats.structure[1:]:
            stats[k] = 0
        rdata = struct.pack("B", 3) + entries + stats.getData()
        rr = nmb.NBNSResourceRecord()
        rr["RR_NAME"] = nmb.encode_name("*", nmb.TYPE_WORKSTATION, None)[:-1]
        rr["RR_TYPE"] = nmb.RR_TYPE_NBSTAT
        rr["RR_CLASS"] = nmb.RR_CLASS_IN
        rr["TTL"] = 0
        rr["RDATA"] = rdata
        p = nmb.NAME_SERVICE_PACKET()
        p["NAME_TRN_ID"] = 7
        p["FLAGS"] = nmb.OPCODE_RESPONSE | nmb.NM_FLAGS_AA
        p["ANCOUNT"] = 1
        p["ANSWERS"] = rr.getData()
        out = p.getData()
    print(out.hex())


def main():
    if sys.argv[1] == "decode":
        decode(sys.argv[2], bytes.fromhex(sys.argv[3]))
    else:
        build(sys.argv[2])


if __name__ == "__main__":
    main()
