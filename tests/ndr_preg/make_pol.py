#!/usr/bin/python3
"""Writes a corpus of registry policy files into the directory given, built
from the file layout alone: "PReg", version 1, then [key;value;type;size;data]
entries in UTF-16LE. Each file's name says what it holds; files whose name
ends in "-tail11" carry 11 stray bytes, "-tail12" 12."""
import os
import struct
import sys


def mark(c):
    return c.encode("utf-16-le")


def entry(key, value, rtype, data):
    return (mark("[") + key.encode("utf-16-le") + b"\0\0" + mark(";") +
            value.encode("utf-16-le") + b"\0\0" + mark(";") +
            struct.pack("<I", rtype) + mark(";") + struct.pack("<I", len(data)) +
            mark(";") + data + mark("]"))


def sz(text):
    return (text + "\0").encode("utf-16-le")


HEADER = b"PReg" + struct.pack("<I", 1)

one = [entry("Software\\Policies\\Korvi", "Enabled", 4, struct.pack("<I", 1))]
many = []
for i in range(300):
    kind = i % 5
    key = "Software\\Policies\\K%d\\Sub" % (i % 17)
    if kind == 0:
        many.append(entry(key, "Name%d" % i, 1, sz("value %d \u00e9\u4e2d" % i)))
    elif kind == 1:
        many.append(entry(key, "**del.V%d" % i, 1, b" \0\0\0"))
    elif kind == 2:
        many.append(entry(key, "Bin%d" % i, 3, bytes(range(i % 64))))
    elif kind == 3:
        many.append(entry(key, "", 11, struct.pack("<Q", i * 0x100000001)))
    else:
        many.append(entry("", "", 0x1234, b""))

files = {
    "empty": HEADER,
    "one": HEADER + b"".join(one),
    "many": HEADER + b"".join(many),
    "one-tail11": HEADER + b"".join(one) + bytes(range(1, 12)),
    "many-tail11": HEADER + b"".join(many) + b"\xff" * 11,
    "empty-tail12": HEADER + bytes(12),
    "one-tail12": HEADER + b"".join(one) + bytes(range(1, 13)),
}
for name, body in files.items():
    with open(os.path.join(sys.argv[1], name + ".pol"), "wb") as f:
        f.write(body)
print(" ".join(sorted(files)))
