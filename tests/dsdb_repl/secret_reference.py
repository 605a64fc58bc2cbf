#!/usr/bin/python3
# Independent secret-attribute protection for replicated values.
#   decrypt FILE: each line "session-key-hex rid value-hex"; prints the
#     plaintext hex that impacket's drsuapi helpers recover (the RID layer
#     removed with removeDESLayer when rid is not 0), or "-" for an empty one.
#   make SEED N: prints N lines "session-key-hex rid plaintext-hex value-hex"
#     of values made with pycryptodome's RC4 and DES and hashlib's MD5.
import hashlib
import random
import struct
import sys
import zlib

from Cryptodome.Cipher import ARC4, DES
from impacket.dcerpc.v5 import drsuapi


class SessionStub:
    """Stands in for an RPC connection: only its session key is read."""

    def __init__(self, key):
        self.key = key

    def get_session_key(self):
        return self.key


def decrypt(path):
    for line in open(path):
        skey, rid, value = line.split()
        plain = drsuapi.DecryptAttributeValue(SessionStub(bytes.fromhex(skey)), bytes.fromhex(value))
        rid = int(rid)
        if rid:
            plain = b"".join(drsuapi.removeDESLayer(plain[i:i + 16], rid) for i in range(0, len(plain), 16))
        print(plain.hex() or "-")


def make(seed, n):
    rng = random.Random(seed)
    for i in range(n):
        skey = rng.randbytes(16)
        salt = rng.randbytes(16)
        rid = rng.choice([0, 500, 1104, 0x12345678]) if i % 2 else 0
        plain = rng.randbytes(16 * rng.randint(1, 4) if rid else rng.randint(0, 60))
        inner = plain
        if rid:
            k1, k2 = drsuapi.deriveKey(rid)
            inner = b"".join(DES.new(k1, DES.MODE_ECB).encrypt(plain[j:j + 8]) +
                             DES.new(k2, DES.MODE_ECB).encrypt(plain[j + 8:j + 16])
                             for j in range(0, len(plain), 16))
        key = hashlib.md5(skey + salt).digest()
        body = ARC4.new(key).encrypt(struct.pack("<I", zlib.crc32(inner) & 0xFFFFFFFF) + inner)
        print(skey.hex(), rid, plain.hex() or "-", (salt + body).hex())


if __name__ == "__main__":
    if sys.argv[1] == "decrypt":
        decrypt(sys.argv[2])
    else:
        make(int(sys.argv[2]), int(sys.argv[3]))
