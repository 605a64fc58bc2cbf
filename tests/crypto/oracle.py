#!/usr/bin/python3
"""Independent reference results for the crypto differential test.

Reads one case per line ("alg field field ..." with hex fields, "-" for an
empty one) and writes one result line per case in hex. Uses pycryptodome,
python3-cryptography (CCM, GCM) and the standard library only.
"""
import hashlib
import hmac
import sys
import zlib

from Cryptodome.Cipher import AES, ARC4, DES
from Cryptodome.Hash import CMAC, MD4
from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives.ciphers.aead import AESCCM, AESGCM


def h(s):
    return b"" if s == "-" else bytes.fromhex(s)


def des_key8(k7):
    bits = int.from_bytes(k7, "big")
    return bytes(((bits >> (49 - 7 * i)) & 0x7F) << 1 for i in range(8))


def aead_check(cls, key, nonce, aad, ct_tag):
    """'ok' if the AEAD accepts ct||tag, and 'bad' for a flipped last bit."""
    a = cls(key) if cls is AESGCM else cls(key, tag_length=16)
    try:
        a.decrypt(nonce, ct_tag, aad)
        good = "ok"
    except InvalidTag:
        good = "rejected"
    tampered = ct_tag[:-1] + bytes([ct_tag[-1] ^ 1])
    try:
        a.decrypt(nonce, tampered, aad)
        bad = "accepted"
    except InvalidTag:
        bad = "bad"
    return good + bad


def run(alg, f):
    if alg == "md4":
        return MD4.new(f[0]).hexdigest()
    if alg in ("md5", "sha256", "sha512"):
        return hashlib.new(alg, f[0]).hexdigest()
    if alg == "hmac_md5":
        return hmac.new(f[0], f[1], "md5").hexdigest()
    if alg == "hmac_md5_lim":
        return hmac.new(f[0][:64], f[1], "md5").hexdigest()
    if alg == "hmac_sha256":
        return hmac.new(f[0], f[1], "sha256").hexdigest()
    if alg == "crc32":
        return "%08x" % zlib.crc32(f[0])
    if alg == "cmac":
        return CMAC.new(f[0], f[1], ciphermod=AES).hexdigest()
    if alg == "gcm":
        key, iv, aad, msg = f
        c = AES.new(key, AES.MODE_GCM, nonce=iv)
        c.update(aad)
        ct, tag = c.encrypt_and_digest(msg)
        other = AESGCM(key).encrypt(iv, msg, aad)
        assert other == ct + tag, "the two references disagree on GCM"
        return (ct + tag).hex()
    if alg == "ccm":
        key, nonce, aad, msg = f
        ct = AESCCM(key, tag_length=16).encrypt(nonce, msg, aad)
        c = AES.new(key, AES.MODE_CCM, nonce=nonce, mac_len=16)
        c.update(aad)
        assert b"".join(c.encrypt_and_digest(msg)) == ct, "the two references disagree on CCM"
        return ct.hex()
    if alg == "gcm_verify":
        return aead_check(AESGCM, *f)
    if alg == "ccm_verify":
        return aead_check(AESCCM, *f)
    if alg == "cbc":
        key, iv, msg = f
        pad = msg + bytes(-len(msg) % 16)
        return AES.new(key, AES.MODE_CBC, iv=iv).encrypt(pad).hex()
    if alg == "cfb8":
        key, iv, msg = f
        return AES.new(key, AES.MODE_CFB, iv=iv, segment_size=8).encrypt(msg).hex()
    if alg == "rc4":
        return ARC4.new(f[0]).encrypt(f[1]).hex()
    if alg == "des":
        return DES.new(des_key8(f[0]), DES.MODE_ECB).encrypt(f[1]).hex()
    if alg == "des_dec":
        return DES.new(des_key8(f[0]), DES.MODE_ECB).decrypt(f[1]).hex()
    raise ValueError("unknown algorithm " + alg)


def main():
    with open(sys.argv[1]) as src, open(sys.argv[2], "w") as dst:
        for line in src:
            parts = line.split()
            dst.write(run(parts[0], [h(x) for x in parts[1:]]) + "\n")


if __name__ == "__main__":
    main()
