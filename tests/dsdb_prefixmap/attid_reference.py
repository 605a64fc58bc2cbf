#!/usr/bin/python3
# Reference ATTIDs from impacket's drsuapi helpers for random OIDs under the
# prefixes of the initial map: prints "oid attid-hex" per line. With "table
# HEX SCHEMAINFO" it compares our marshalled replication form of the map
# with impacket's SCHEMA_PREFIX_TABLE.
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


PADS = (0xef, 0xcc, 0xbb, 0xaa)


def prefix_table(schema_info):
    """The initial map (and a schemaInfo entry) as impacket marshals it, with
    the referent ids of the usual NDR order."""
    t = drsuapi.SCHEMA_PREFIX_TABLE()
    entries = [(ndx, list(encoder.encode(univ.ObjectIdentifier(p + ".1"))[2:-1])) for ndx, p in INITIAL]
    if schema_info:
        entries.append((0, list(schema_info)))
    for ndx, elements in entries:
        e = drsuapi.PrefixTableEntry()
        e['ndx'] = ndx
        e['prefix']['length'] = len(elements)
        e['prefix']['elements'] = elements
        t['pPrefixEntry'].append(e)
    t['PrefixCount'] = len(entries)
    t.fields['pPrefixEntry'].fields['ReferentID'] = 0x20000
    for i, e in enumerate(t['pPrefixEntry']):
        e['prefix'].fields['elements'].fields['ReferentID'] = 0x20004 + 4 * i
    data = t.getData()
    return data + t.getDataReferents(len(data))


def compare_table(ours_hex, schema_info_hex):
    """Prints "equal" when our bytes are impacket's, padding aside: impacket
    fills alignment gaps with marker bytes where NDR writes zeros."""
    ours = bytes.fromhex(ours_hex)
    theirs = prefix_table(bytes.fromhex(schema_info_hex) if schema_info_hex != "-" else None)
    if len(ours) != len(theirs):
        print("length %d != %d: %s" % (len(ours), len(theirs), theirs.hex()))
        return
    i = 0
    while i < len(ours):
        if ours[i] == theirs[i]:
            i += 1
            continue
        j = i
        while j < len(ours) and ours[j] == 0 and theirs[j] in PADS:
            j += 1
        if j == i or j % 4 != 0 or j - i > 3:
            print("differ at %d: %s" % (i, theirs.hex()))
            return
        i = j
    print("equal")


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "table":
        compare_table(sys.argv[2], sys.argv[3])
        return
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
