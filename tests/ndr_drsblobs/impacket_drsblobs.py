"""impacket's samr structures as the independent writer and reader of the
supplemental credentials blob and its Kerberos and digest packages.

  impacket_drsblobs.py encode CASE       the case built by impacket, in hex
  impacket_drsblobs.py check CASE HEX    unpacks HEX with impacket and prints
                                         "ok" when every field equals the
                                         case's, else what differs

impacket's KERB_KEY_DATA (the revision-3 key) has a 2-byte Reserved3 where
the format has 4, so revision-3 keys are packed and read with struct here;
its revision-4 key KERB_KEY_DATA_NEW is right and is used as it is.
"""
import hashlib
import struct
import sys

from impacket.dcerpc.v5 import samr


def key_bytes(k, n):
    return bytes((k * 16 + j) & 0xFF for j in range(n))


PROPS = [("Packages", "4b00650072006200650072006f007300"),
         ("Primary:CLEARTEXT", "700061007300730077006f0072006400")]


def user_properties():
    props = b""
    for name, value in PROPS:
        p = samr.USER_PROPERTY()
        n = name.encode("utf-16-le")
        v = value.encode("ascii")
        p["NameLength"] = len(n)
        p["ValueLength"] = len(v)
        p["Reserved"] = 0
        p["PropertyName"] = n
        p["PropertyValue"] = v
        props += p.getData()
    u = samr.USER_PROPERTIES()
    u["Length"] = 96 + 4 + len(props)
    u["Reserved4"] = (" " * 48).encode("utf-16-le")
    u["PropertySignature"] = 0x50
    u["PropertyCount"] = len(PROPS)
    u["UserProperties"] = props
    # impacket ends the structure at the properties: the format's trailing
    # reserved byte follows
    return u.getData() + b"\x00"


SALT = "EXAMPLE.COMuser"
V3_KEYS = [(3, 8), (1, 8)]
V3_OLD = [(3, 8)]


def kerb_v3():
    salt = SALT.encode("utf-16-le")
    nkeys = len(V3_KEYS) + len(V3_OLD)
    data_at = 16 + 20 * nkeys + 20
    data = salt
    keys = b""
    for i, (t, n) in enumerate(V3_KEYS + V3_OLD):
        keys += struct.pack("<HHLLLL", 0, 0, 0, t, n, data_at + len(data))
        data += key_bytes(i, n)
    c = samr.KERB_STORED_CREDENTIAL()
    c["Revision"] = 3
    c["CredentialCount"] = len(V3_KEYS)
    c["OldCredentialCount"] = len(V3_OLD)
    c["DefaultSaltLength"] = len(salt)
    c["DefaultSaltMaximumLength"] = len(salt)
    c["DefaultSaltOffset"] = data_at
    c["Buffer"] = keys + b"\x00" * 20 + data
    return c.getData()


V4_KEYS = [(18, 32), (17, 16)]
V4_OLD = [(18, 32)]
V4_OLDER = [(23, 16)]


def kerb_v4():
    salt = SALT.encode("utf-16-le")
    allkeys = V4_KEYS + V4_OLD + V4_OLDER
    data_at = 24 + 24 * len(allkeys)
    data = salt
    keys = b""
    for i, (t, n) in enumerate(allkeys):
        k = samr.KERB_KEY_DATA_NEW()
        k["IterationCount"] = 4096
        k["KeyType"] = t
        k["KeyLength"] = n
        k["KeyOffset"] = data_at + len(data)
        keys += k.getData()
        data += key_bytes(i, n)
    c = samr.KERB_STORED_CREDENTIAL_NEW()
    c["Revision"] = 4
    c["CredentialCount"] = len(V4_KEYS)
    c["ServiceCredentialCount"] = 0
    c["OldCredentialCount"] = len(V4_OLD)
    c["OlderCredentialCount"] = len(V4_OLDER)
    c["DefaultSaltLength"] = len(salt)
    c["DefaultSaltMaximumLength"] = len(salt)
    c["DefaultSaltOffset"] = data_at
    c["DefaultIterationCount"] = 4096
    c["Buffer"] = keys + data
    return c.getData()


def wdigest():
    w = samr.WDIGEST_CREDENTIALS()
    w["Reserved1"] = 0x31
    w["Reserved2"] = 0
    w["Version"] = 1
    w["NumberOfHashes"] = 29
    for i in range(29):
        w["Hash%d" % (i + 1)] = hashlib.md5(bytes([i])).digest()
    return w.getData()


def fields_user_properties(b):
    u = samr.USER_PROPERTIES(b)
    out = ["len=%d" % u["Length"], "sig=%x" % u["PropertySignature"], "count=%d" % u["PropertyCount"],
           "prefix=%s" % (u["Reserved4"] == (" " * 48).encode("utf-16-le"))]
    rest = u["UserProperties"]
    for _ in range(u["PropertyCount"]):
        p = samr.USER_PROPERTY(rest)
        out.append("%s=%s" % (p["PropertyName"].decode("utf-16-le"), p["PropertyValue"].decode("ascii")))
        rest = rest[6 + p["NameLength"] + p["ValueLength"]:]
    out.append("tail=%s" % rest.hex())
    return out


def fields_kerb(b, new):
    c = (samr.KERB_STORED_CREDENTIAL_NEW if new else samr.KERB_STORED_CREDENTIAL)(b)
    out = ["rev=%d" % c["Revision"], "count=%d" % c["CredentialCount"], "old=%d" % c["OldCredentialCount"]]
    counts = [c["CredentialCount"], c["OldCredentialCount"]]
    at = 16
    if new:
        out += ["service=%d" % c["ServiceCredentialCount"], "older=%d" % c["OlderCredentialCount"],
                "iter=%d" % c["DefaultIterationCount"]]
        counts = [c["CredentialCount"], c["ServiceCredentialCount"], c["OldCredentialCount"],
                  c["OlderCredentialCount"]]
        at = 24
    o, n = c["DefaultSaltOffset"], c["DefaultSaltLength"]
    out.append("salt=%s" % b[o:o + n].decode("utf-16-le"))
    for _ in range(sum(counts)):
        if new:
            k = samr.KERB_KEY_DATA_NEW(b[at:at + 24])
            t, ln, off = k["KeyType"], k["KeyLength"], k["KeyOffset"]
            out.append("iter=%d" % k["IterationCount"])
            at += 24
        else:
            _, _, _, t, ln, off = struct.unpack("<HHLLLL", b[at:at + 20])
            at += 20
        out.append("key=%d:%s" % (t, b[off:off + ln].hex()))
    return out


def fields_wdigest(b):
    w = samr.WDIGEST_CREDENTIALS(b)
    out = ["r1=%x" % w["Reserved1"], "r2=%x" % w["Reserved2"], "v=%d" % w["Version"],
           "n=%d" % w["NumberOfHashes"], "r3=%s" % w["Reserved3"].hex()]
    out += ["h=%s" % w["Hash%d" % (i + 1)].hex() for i in range(29)]
    return out


CASES = {
    "user_properties": (user_properties, fields_user_properties),
    "kerb_v3": (kerb_v3, lambda b: fields_kerb(b, False)),
    "kerb_v4": (kerb_v4, lambda b: fields_kerb(b, True)),
    "wdigest": (wdigest, fields_wdigest),
}


def main():
    cmd, name = sys.argv[1], sys.argv[2]
    build, fields = CASES[name]
    if cmd == "encode":
        print(build().hex())
        return
    want, got = fields(build()), fields(bytes.fromhex(sys.argv[3]))
    if want == got:
        print("ok")
    else:
        print("expected:\n%s\ngot:\n%s" % ("\n".join(want), "\n".join(got)))


if __name__ == "__main__":
    main()
