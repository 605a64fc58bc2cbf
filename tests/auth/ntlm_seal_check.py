#!/usr/bin/python3
"""NTLMSSP client seals from impacket.ntlm: two packets in a row.

  ntlm_seal_check.py FLAGS EXPORTEDKEYHEX DATAHEX

Prints for each packet the sealed data and the signature, one per line.
"""
import sys

from Cryptodome.Cipher import ARC4
from impacket import ntlm

flags = int(sys.argv[1], 0)
key = bytes.fromhex(sys.argv[2])
data = bytes.fromhex(sys.argv[3])
sign_key = ntlm.SIGNKEY(flags, key, "Client")
seal_key = ntlm.SEALKEY(flags, key, "Client")
handle = ARC4.new(seal_key).encrypt
for seq in (0, 1):
    sealed, sig = ntlm.SEAL(flags, sign_key, seal_key, data, data, seq, handle)
    print(sealed.hex())
    print(sig.getData().hex())
