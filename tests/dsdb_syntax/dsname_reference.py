#!/usr/bin/env python3
"""DN values of replication (object identifiers) made and read by impacket's
drsuapi.DSNAME. impacket writes the record as a conformant structure, with
the character count in front; the attribute value carries the record alone,
so that count is dropped from what we print and put back on what we read.

Usage:
  dsname_reference.py make GUID|- SID|- DN   prints the record's hex
  dsname_reference.py read HEX               prints "GUID SIDLEN SID|- DN"
"""
import struct
import sys

from impacket.dcerpc.v5 import drsuapi
from impacket.uuid import bin_to_string, string_to_bin


def sid_bytes(text):
    parts = text.split('-')
    auth = int(parts[2])
    subs = [int(p) for p in parts[3:]]
    return struct.pack('<BB', 1, len(subs)) + auth.to_bytes(6, 'big') + b''.join(struct.pack('<I', s) for s in subs)


def sid_text(raw):
    count = raw[1]
    auth = int.from_bytes(raw[2:8], 'big')
    subs = struct.unpack('<%dI' % count, raw[8:8 + 4 * count])
    return 'S-%d-%d' % (raw[0], auth) + ''.join('-%d' % s for s in subs)


def make(guid, sid, dn):
    d = drsuapi.DSNAME()
    d['Guid'] = string_to_bin(guid) if guid != '-' else b'\0' * 16
    raw = sid_bytes(sid) if sid != '-' else b''
    d['SidLen'] = len(raw)
    d['Sid'] = raw + b'\0' * (28 - len(raw))
    d['NameLen'] = len(dn)
    d['StringName'] = dn + '\0'
    d['structLen'] = 0
    d['structLen'] = len(d.getData()) - 4
    print(d.getData()[4:].hex())


def read(hexdata):
    raw = bytes.fromhex(hexdata)
    name_len = struct.unpack('<I', raw[52:56])[0]
    d = drsuapi.DSNAME(struct.pack('<I', name_len + 1) + raw)
    guid = bin_to_string(d['Guid']).lower()
    sid = sid_text(bytes(d['Sid'])) if d['SidLen'] else '-'
    name = d['StringName'][:-1] if d['StringName'].endswith('\0') else d['StringName']
    assert d['structLen'] == len(raw), (d['structLen'], len(raw))
    print(guid, d['SidLen'], sid, name)


if sys.argv[1] == 'make':
    make(sys.argv[2], sys.argv[3], sys.argv[4])
else:
    read(sys.argv[2])
