#!/usr/bin/python3
"""Independent computations for the security-primitive peer tests.

  nrpc KIND PW CC SC N    KIND des|strong|aes; PW the NT hash, CC/SC the
                          challenges (hex). Prints the session key, the
                          first client and server credentials, then N lines
                          "timestamp client server" of the chain
                          (impacket.dcerpc.v5.nrpc, pycryptodome for DES).
  responses CHALLENGE     one line per case: name user domain nt lm (hex,
                          "-" for empty) made with impacket.ntlm
  pwbuf KEY PW            a 532-byte salted buffer and a 524-byte join
                          password for our decoders (python3-cryptography)
  unpwbuf KEY HEX         our join password decoded: the password
  lenbuf KEY LEN          a salted buffer whose length field is LEN
  nlauth                  an NL_AUTH_MESSAGE and the two signature trailers
                          as impacket.dcerpc.v5.nrpc builds them (hex)
  nlsig HEX               the fields of a signature trailer nrpc reads
"""
import hashlib
import os
import struct
import sys
import warnings

warnings.filterwarnings("ignore")

from Cryptodome.Cipher import DES  # noqa: E402
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms  # noqa: E402
from impacket import crypto, ntlm  # noqa: E402
from impacket.dcerpc.v5 import nrpc  # noqa: E402


def rc4(key, data):
    c = Cipher(algorithms.ARC4(key), mode=None).encryptor()
    return c.update(data) + c.finalize()


def des_session_key(pw, cc, sc):
    s0 = (struct.unpack("<I", cc[:4])[0] + struct.unpack("<I", sc[:4])[0]) & 0xFFFFFFFF
    s1 = (struct.unpack("<I", cc[4:])[0] + struct.unpack("<I", sc[4:])[0]) & 0xFFFFFFFF
    block = struct.pack("<II", s0, s1)
    k1 = DES.new(crypto.transformKey(pw[:7]), DES.MODE_ECB)
    k2 = DES.new(crypto.transformKey(pw[9:16]), DES.MODE_ECB)
    return k2.encrypt(k1.encrypt(block)) + b"\0" * 8


def nrpc_chain(kind, pw, cc, sc, n):
    if kind == "aes":
        sk = nrpc.ComputeSessionKeyAES(None, cc, sc, pw)
        enc = lambda d: nrpc.ComputeNetlogonCredentialAES(d, sk)  # noqa: E731
    elif kind == "strong":
        sk = nrpc.ComputeSessionKeyStrongKey(None, cc, sc, pw)
        enc = lambda d: nrpc.ComputeNetlogonCredential(d, sk)  # noqa: E731
    else:
        sk = des_session_key(pw, cc, sc)
        enc = lambda d: nrpc.ComputeNetlogonCredential(d, sk)  # noqa: E731
    client, server = enc(cc), enc(sc)
    print(sk.hex(), client.hex(), server.hex())
    seed = client
    for i in range(n):
        if kind == "aes":
            ts = 1700000000 + 3 * i
            cred = enc(struct.pack("<I", (struct.unpack("<I", seed[:4])[0] + ts) & 0xFFFFFFFF) + seed[4:])
        else:
            a = nrpc.ComputeNetlogonAuthenticator(seed, sk)
            ts, cred = a["Timestamp"], a["Credential"]
        nxt = struct.pack("<I", (struct.unpack("<I", seed[:4])[0] + ts + 1) & 0xFFFFFFFF) + seed[4:]
        print(ts, cred.hex(), enc(nxt).hex())
        seed = nxt


def responses(chal_hex):
    chal = bytes.fromhex(chal_hex)
    cchal = bytes(range(8))
    info = ntlm.AV_PAIRS()
    info[ntlm.NTLMSSP_AV_HOSTNAME] = "SRV".encode("utf-16le")
    info[ntlm.NTLMSSP_AV_DOMAINNAME] = "DOM".encode("utf-16le")
    info[ntlm.NTLMSSP_AV_TIME] = b"\0" * 8
    cases = [
        ("v1", "bob", "dom", "Secret", "v1"),
        ("v1-wrong", "bob", "dom", "secret", "v1"),
        ("v2", "bob", "dom", "Secret", "v2"),
        ("v2-user-case", "BoB", "dom", "Secret", "v2"),
        ("v2-upper-domain", "bob", "DOM", "Secret", "v2"),
        ("v2-empty-domain", "bob", "", "Secret", "v2"),
        ("v2-wrong", "bob", "dom", "Secret2", "v2"),
        ("lmv2", "bob", "dom", "Secret", "lmv2"),
        ("lmv2-wrong", "bob", "dom", "Nope", "lmv2"),
    ]
    for name, user, dom, pw, kind in cases:
        if kind == "v1":
            nt, lm, _ = ntlm.computeResponseNTLMv1(0, chal, cchal, b"", dom, user, pw, use_ntlmv2=False)
        else:
            nt, lm, _ = ntlm.computeResponseNTLMv2(0, chal, cchal, info.getData(), dom, user, pw)
            if kind == "lmv2":
                nt = b""
        print(name, user, dom or "-", nt.hex() or "-", lm.hex() or "-")


def pwbuf(key, pw):
    enc = pw.encode("utf-16le")
    buf = os.urandom(512 - len(enc)) + enc + struct.pack("<I", len(enc))
    salt = os.urandom(16)
    salted = rc4(hashlib.md5(salt + key).digest(), buf) + salt
    conf = os.urandom(8)
    join = conf + rc4(hashlib.md5(key + conf).digest(), buf)
    print(salted.hex(), join.hex())


def unpwbuf(key, data):
    buf = rc4(hashlib.md5(key + data[:8]).digest(), data[8:])
    n = struct.unpack("<I", buf[512:516])[0]
    print(buf[512 - n:512].decode("utf-16le"))


def lenbuf(key, n):
    buf = os.urandom(512) + struct.pack("<I", n)
    salt = os.urandom(16)
    print((rc4(hashlib.md5(salt + key).digest(), buf) + salt).hex())


def nlauth():
    m = nrpc.NL_AUTH_MESSAGE()
    m["MessageType"] = 0
    m["Flags"] = 3  # OEM NetBIOS domain and computer names
    m["Buffer"] = b"KORVI\0PC1\0"
    print(m.getData().hex())
    for cls, alg, n in ((nrpc.NL_AUTH_SIGNATURE, 0x77, 8), (nrpc.NL_AUTH_SHA2_SIGNATURE, 0x13, 32)):
        s = cls()
        s["SignatureAlgorithm"] = alg
        s["SealAlgorithm"] = 0x7A
        s["Pad"] = 0xFFFF
        s["Flags"] = 0
        s["SequenceNumber"] = bytes(range(8))
        s["Checksum"] = bytes(range(16, 16 + n))
        s["Confounder"] = bytes(range(100, 108))
        print(s.getData().hex())


def nlsig(h):
    d = bytes.fromhex(h)
    s = nrpc.NL_AUTH_SIGNATURE(d) if d[0] == 0x77 else nrpc.NL_AUTH_SHA2_SIGNATURE(d)
    print("%04x %04x %04x %s %s %s" % (s["SignatureAlgorithm"], s["SealAlgorithm"], s["Pad"], s["SequenceNumber"].hex(),
                                      s["Checksum"].hex(), s["Confounder"].hex()))


if __name__ == "__main__":
    a = sys.argv
    if a[1] == "nrpc":
        nrpc_chain(a[2], bytes.fromhex(a[3]), bytes.fromhex(a[4]), bytes.fromhex(a[5]), int(a[6]))
    elif a[1] == "responses":
        responses(a[2])
    elif a[1] == "pwbuf":
        pwbuf(bytes.fromhex(a[2]), a[3])
    elif a[1] == "unpwbuf":
        unpwbuf(bytes.fromhex(a[2]), bytes.fromhex(a[3]))
    elif a[1] == "nlauth":
        nlauth()
    elif a[1] == "nlsig":
        nlsig(a[2])
    else:
        lenbuf(bytes.fromhex(a[2]), int(a[3]))
