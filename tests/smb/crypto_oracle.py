"""Independent answers for the SMB crypto tests: python3-cryptography for
the MACs and AEADs, impacket for the key derivation, hashlib for the SMB1
MAC and the pre-authentication hash. Arguments and answers are hex."""
import hashlib
import hmac
import sys

from cryptography.hazmat.primitives import cmac
from cryptography.hazmat.primitives.ciphers import algorithms
from cryptography.hazmat.primitives.ciphers.aead import AESCCM, AESGCM
from impacket import crypto as icrypto


def main():
    op = sys.argv[1]
    a = [bytes.fromhex(x) for x in sys.argv[2:]]
    if op == "hmac-sign":  # key, pdu with zeroed signature and the signed flag
        print(hmac.new(a[0][:16], a[1], hashlib.sha256).digest()[:16].hex())
    elif op == "cmac-sign":
        k = (a[0][:16] + bytes(16))[:16]
        c = cmac.CMAC(algorithms.AES(k))
        c.update(a[1])
        print(c.finalize().hex())
    elif op == "kdf":  # key, label, context
        print(icrypto.KDF_CounterMode(a[0], a[1], a[2], 128).hex())
    elif op == "ccm" or op == "gcm":  # key, transform header, plaintext
        tf, plain = a[1], a[2]
        aad = tf[20:52]
        if op == "ccm":
            out = AESCCM(a[0], tag_length=16).encrypt(tf[20:31], plain, aad)
        else:
            out = AESGCM(a[0]).encrypt(tf[20:32], plain, aad)
        print(out[:-16].hex(), out[-16:].hex())
    elif op == "sha512-chain":  # start hash, then messages
        h = a[0]
        for m in a[1:]:
            h = hashlib.sha512(h + m).digest()
        print(h.hex())
    elif op == "smb1-mac":  # key, packet, seqnum
        key, pkt, seq = a[0], a[1], int.from_bytes(a[2], "little")
        m = hashlib.md5(key + pkt[:14] + seq.to_bytes(4, "little") + bytes(4) + pkt[22:])
        print(m.digest()[:8].hex())
    else:
        sys.exit("unknown operation " + op)


main()
