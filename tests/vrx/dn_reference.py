#!/usr/bin/python3
# Parses each DN of the input file (one hex-encoded DN per line) with
# python3-ldap's str2dn and python3-ldap3's parse_dn and prints, per DN and
# parser, "ERR" or the components as name=hexvalue joined by ";". Only
# single-valued components are printed; a multi-valued one prints "MULTI".
import re
import sys

import ldap.dn
from ldap3.utils.dn import parse_dn


def unescape(v):
    # ldap3 leaves the RFC 4514 escapes in the value.
    out = bytearray()
    b = v.encode('utf-8')
    i = 0
    while i < len(b):
        if b[i:i+1] == b'\\':
            if re.fullmatch(rb'[0-9a-fA-F]{2}', b[i+1:i+3]):
                out.append(int(b[i+1:i+3], 16))
                i += 3
                continue
            out += b[i+1:i+2]
            i += 2
            continue
        out += b[i:i+1]
        i += 1
    return bytes(out)


def with_ldap(s):
    try:
        rdns = ldap.dn.str2dn(s)
    except Exception:
        return 'ERR'
    parts = []
    for rdn in rdns:
        if len(rdn) != 1:
            return 'MULTI'
        name, value, _ = rdn[0]
        raw = value.encode('utf-8', 'surrogateescape') if isinstance(value, str) else value
        parts.append(name + '=' + raw.hex())
    return ';'.join(parts)


def with_ldap3(s):
    try:
        comps = parse_dn(s)
    except Exception:
        return 'ERR'
    if any(sep == '+' for _, _, sep in comps):
        return 'MULTI'
    return ';'.join(name + '=' + unescape(value).hex() for name, value, _ in comps)


with open(sys.argv[1]) as f, open(sys.argv[2], 'w') as out:
    for line in f:
        s = bytes.fromhex(line.strip()).decode('utf-8')
        out.write(with_ldap(s) + '\t' + with_ldap3(s) + '\n')
