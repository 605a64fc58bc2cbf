#!/usr/bin/python3
"""Independent NDR decoder and encoder for the generated-marshalling tests.

    impacket_check.py unpack <kind> <hex>   checks the values (exit 0 = match)
    impacket_check.py pack <kind>           prints the hex of impacket's packing
"""
import sys
import uuid

from impacket.dcerpc.v5.ndr import (NDRSTRUCT, NDRPOINTER, NDRULONG, NDRUniConformantArray,
                                    NDRUSHORT, NDRCALL)
from impacket.dcerpc.v5.dtypes import LPWSTR, GUID, NULL

EXAMPLE = uuid.UUID("8a885d04-1ceb-11c9-9fe8-08002b104860").bytes_le


class Scalars(NDRSTRUCT):
    structure = (("a", NDRULONG), ("e", NDRUSHORT))


class PScalars(NDRPOINTER):
    referent = (("Data", Scalars),)


class ULongArray(NDRUniConformantArray):
    item = NDRULONG


class PULongArray(NDRPOINTER):
    referent = (("Data", ULongArray),)


class Pointers(NDRSTRUCT):
    structure = (("count", NDRULONG), ("name", LPWSTR), ("inner", PScalars), ("values", PULongArray),
                 ("full1", PScalars), ("full2", PScalars), ("guid", GUID))


class PolicyHandle(NDRSTRUCT):
    structure = (("handle_type", NDRULONG), ("uuid", GUID))


class Entry(NDRSTRUCT):
    structure = (("id", NDRULONG), ("name", LPWSTR), ("guid", GUID))


class EntryArray(NDRUniConformantArray):
    item = Entry


class PEntryArray(NDRPOINTER):
    referent = (("Data", EntryArray),)


class EntryList(NDRSTRUCT):
    structure = (("count", NDRULONG), ("entries", PEntryArray))


def wrapped(cls):
    """A record with its deferred pointees, as a call body carries it."""
    class Body(NDRCALL):
        opnum = 0
        structure = (("r", cls),)
    return Body


def decode(cls, data):
    return wrapped(cls)(data)["r"]


def encode(cls, rec):
    body = wrapped(cls)()
    body["r"] = rec
    return body.getData()


def fail(msg):
    sys.stderr.write("mismatch: %s\n" % msg)
    sys.exit(1)


def expect(what, got, want):
    if got != want:
        fail("%s: %r != %r" % (what, got, want))


def unpack(kind, data):
    if kind == "policy_handle":
        h = decode(PolicyHandle, data)
        expect("handle_type", h["handle_type"], 0x11223344)
        expect("uuid", bytes(h["uuid"]), EXAMPLE)
    elif kind == "pointers":
        p = decode(Pointers, data)
        expect("count", p["count"], 2)
        expect("name", p["name"], "ab\x00")
        expect("inner.a", p["inner"]["a"], 1)
        expect("inner.e", p["inner"]["e"], 1)
        expect("values", [v["Data"] for v in p["values"]], [7, 8])
        expect("guid", bytes(p["guid"]), EXAMPLE)
        expect("length", len(encode(Pointers, p)), len(data))
    elif kind == "entries":
        lst = decode(EntryList, data)
        expect("count", lst["count"], 3)
        ents = lst["entries"]
        expect("n", len(ents), 3)
        for i, e in enumerate(ents):
            expect("id", e["id"], 100 + i)
            expect("name", e["name"] if e["name"] != b"" else None, None if i == 1 else "entry%d\x00" % i)
            expect("guid", bytes(e["guid"]), EXAMPLE)
    else:
        fail("unknown kind " + kind)


def pack(kind):
    if kind == "pointers":
        p = Pointers()
        p["count"] = 3
        p["name"] = "impacket\x00"
        p["inner"]["a"] = 0x55
        p["inner"]["e"] = 0x1234
        for v in (10, 20, 30):
            u = NDRULONG()
            u["Data"] = v
            p["values"].append(u)
        p["full1"] = NULL
        p["full2"] = NULL
        p["guid"] = EXAMPLE
        return encode(Pointers, p)
    if kind == "entries":
        lst = EntryList()
        lst["count"] = 2
        for i in range(2):
            e = Entry()
            e["id"] = 7 + i
            e["name"] = ("n%d\x00" % i) if i == 0 else NULL
            e["guid"] = EXAMPLE
            lst["entries"].append(e)
        return encode(EntryList, lst)
    fail("unknown kind " + kind)


def main():
    if sys.argv[1] == "unpack":
        unpack(sys.argv[2], bytes.fromhex(sys.argv[3]))
    else:
        sys.stdout.write(pack(sys.argv[2]).hex() + "\n")


if __name__ == "__main__":
    main()
