#!/usr/bin/env python3
"""Reference reader and writer of the print database's stored printer
record, written from its layout alone: no alignment, little-endian
integers, strings ended by one zero byte, a device mode behind a non-zero
marker, named values each starting with a non-zero word, a zero word at
the end.

  ntprinting_ref.py decode FILE   prints the record's fields, one a line
  ntprinting_ref.py encode FILE   writes the sample record to FILE
"""
import struct
import sys

INFO_INTS = ["attributes", "priority", "default_priority", "starttime", "untiltime", "status", "cjobs",
             "averageppm", "changeid", "c_setprinter", "setuptime"]
INFO_STRS = ["servername", "printername", "sharename", "portname", "drivername", "comment", "location",
             "sepfile", "printprocessor", "datatype", "parameters"]
DM_U16 = ["specversion", "driverversion", "size", "driverextra", "orientation", "papersize", "paperlength",
          "paperwidth", "scale", "copies", "defaultsource", "printquality", "color", "duplex", "yresolution",
          "ttoption", "collate", "logpixels"]
DM_U32 = ["fields", "bitsperpel", "pelswidth", "pelsheight", "displayflags", "displayfrequency", "icmmethod",
          "icmintent", "mediatype", "dithertype", "reserved1", "reserved2", "panningwidth", "panningheight"]


class Reader:
    def __init__(self, data):
        self.d, self.o = data, 0

    def u16(self):
        v, = struct.unpack_from("<H", self.d, self.o)
        self.o += 2
        return v

    def u32(self):
        v, = struct.unpack_from("<I", self.d, self.o)
        self.o += 4
        return v

    def string(self):
        end = self.d.find(b"\0", self.o)
        if end < 0:
            end = len(self.d)
        s = self.d[self.o:end]
        self.o = min(end + 1, len(self.d))
        return s.decode("utf-8")

    def blob(self):
        n = self.u32()
        b = self.d[self.o:self.o + n]
        if len(b) != n:
            raise ValueError("short blob")
        self.o += n
        return b


def decode(data):
    r = Reader(data)
    out = []
    for n in INFO_INTS:
        out.append("%s=%u" % (n, r.u32()))
    for n in INFO_STRS:
        out.append("%s=%s" % (n, r.string()))
    if r.u32():
        out.append("devicename=%s" % r.string())
        out.append("formname=%s" % r.string())
        for n in DM_U16:
            out.append("%s=%u" % (n, r.u16()))
        for n in DM_U32:
            out.append("%s=%u" % (n, r.u32()))
        if r.u32():
            out.append("nt_dev_private=%s" % r.blob().hex())
    count = 0
    while len(data) - r.o >= 4:
        if struct.unpack_from("<I", data, r.o)[0] == 0:
            r.o += 4
            break
        r.u32()
        name = r.string()
        typ = r.u32()
        out.append("value=%s,%u,%s" % (name, typ, r.blob().hex()))
        count += 1
    out.append("count=%u" % count)
    out.append("left=%u" % (len(data) - r.o))
    return out


def z(s):
    return s.encode("utf-8") + b"\0"


def sample():
    b = b"".join(struct.pack("<I", 100 + i) for i in range(len(INFO_INTS)))
    b += b"".join(z("%s-é" % n) for n in INFO_STRS)
    b += struct.pack("<I", 0x20000)
    b += z("dev") + z("A4")
    b += b"".join(struct.pack("<H", 10 + i) for i in range(len(DM_U16)))
    b += b"".join(struct.pack("<I", 1000 + i) for i in range(len(DM_U32)))
    b += struct.pack("<I", 0x20004) + struct.pack("<I", 2) + b"\x01\x02"
    for name, typ, data in (("ChangeID", 4, b"\x07\x00\x00\x00"), ("Ké", 1, b"x\0")):
        b += struct.pack("<I", 0x20008) + z(name) + struct.pack("<I", typ) + struct.pack("<I", len(data)) + data
    return b + struct.pack("<I", 0)


if __name__ == "__main__":
    if sys.argv[1] == "decode":
        with open(sys.argv[2], "rb") as f:
            print("\n".join(decode(f.read())))
    else:
        with open(sys.argv[2], "wb") as f:
            f.write(sample())
