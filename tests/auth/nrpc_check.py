#!/usr/bin/python3
"""Netlogon secure-channel signatures from impacket.dcerpc.v5.nrpc.

  nrpc_check.py KEYHEX SEQ CONFOUNDERHEX DATAHEX AES(0|1) MODE(sign|seal)

Prints the signature in hex and, for seal, the sealed data on a second
line. Two of impacket's helpers mix str and bytes under Python 3 (the empty
confounder of a signed packet, the AES checksum padding); they are wrapped
so that the same computation runs on bytes.
"""
import sys

from impacket.dcerpc.v5 import nrpc

_md5 = nrpc.ComputeNetlogonSignatureMD5
_aes = nrpc.ComputeNetlogonSignatureAES


def _b(c):
    return c.encode() if isinstance(c, str) else c


def md5_sig(sig, msg, confounder, key):
    return _md5(sig, msg, _b(confounder), key)


def aes_sig(sig, msg, confounder, key):
    import hashlib
    import hmac
    hm = hmac.new(key=key, digestmod=hashlib.sha256)
    hm.update(sig.getData()[:8])
    hm.update(_b(confounder))
    hm.update(bytes(msg))
    return hm.digest()[:8] + b"\x00" * 24


nrpc.ComputeNetlogonSignatureMD5 = md5_sig
nrpc.ComputeNetlogonSignatureAES = aes_sig

key = bytes.fromhex(sys.argv[1])
seq = int(sys.argv[2])
confounder = bytes.fromhex(sys.argv[3])
data = bytes.fromhex(sys.argv[4])
aes = sys.argv[5] == "1"
if sys.argv[6] == "sign":
    print(nrpc.SIGN(data, "", seq, key, aes).getData().hex())
else:
    enc, sig = nrpc.SEAL(data, confounder, seq, key, aes)
    print(sig.getData().hex())
    print(enc.hex())
