#!/usr/bin/python3
# Reference ATTIDs from impacket's drsuapi helpers for random OIDs under the
# prefixes of the initial map: prints "oid attid-hex" per line.
import random
import sys

from impacket.dcerpc.v5 import drsuapi
from pyasn1.codec.ber import encoder
from pyasn1.type import univ

INITIAL = [(0, "2.5.4"), (1, "2.5.6"), (2, "1.2.840.113556.1.2"), (3, "1.2.840.113556.1.3"),
           (4, "2.16.840.1.101.2.2.1"), (5, "2.16.840.1.101.2.2.3"), (6, "2.16.840.1.101.2.1.5"),
           (7, "2.16.840.1.101.2.1.4"), (8, "2.5.5"), (9, "1.2.840.113556.1.4"), (10, "1.2.840.113556.1.5"),
           (19, "0.9.2342.19200300.100"), (20, "2.16.840.1.113730.3"), (21, "0.9.2342.19200300.100.1"),
           (22, "2.16.840.1.113730.3.1"), (23, "1.2.840.113556.1.5.7000"), (24, "2.5.21"), (25, "2.5.18"),
           (26, "2.5.20")]


def table(as_bytes):
    t = []
    for ndx, prefix in INITIAL:
        # The BER of prefix + ".1" without its last byte is the prefix's own.
        elements = list(encoder.encode(univ.ObjectIdentifier(prefix + ".1"))[2:-1])
        e = drsuapi.PrefixTableEntry()
        e['ndx'] = ndx
        e['prefix']['length'] = len(elements)
        # MakeAttid compares integer lists, OidFromAttid joins byte strings.
        e['prefix']['elements'] = [bytes([b]) for b in elements] if as_bytes else elements
        t.append(e)
    return t


def main():
    rng = random.Random(int(sys.argv[1]) if len(sys.argv) > 1 else 1)
    t = table(False)
    tb = table(True)
    for _ in range(int(sys.argv[2]) if len(sys.argv) > 2 else 200):
        # MakeAttid takes the entry's position for the upper word, not its
        # id, so only the entries whose id is their position are comparable.
        _, prefix = rng.choice(INITIAL[:11])
        arc = rng.choice([rng.randrange(0, 128), rng.randrange(128, 16384)])
        oid = "%s.%d" % (prefix, arc)
        attid = drsuapi.MakeAttid(t, oid)['Data']
        assert len(t) == len(INITIAL), oid
        back = drsuapi.OidFromAttid(tb, attid)
        assert back == oid, (oid, back)
        print("%s %08x" % (oid, attid))


main()
