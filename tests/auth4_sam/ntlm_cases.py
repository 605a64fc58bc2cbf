#!/usr/bin/python3
# Random NTLMv2 logons made with impacket's ntlm module, one per line:
# user domain password server_challenge nt_response lm_response (hex).
import os
import random
import string
import sys

from impacket import ntlm

rng = random.Random(int(sys.argv[2]) if len(sys.argv) > 2 else 1)
for _ in range(int(sys.argv[1]) if len(sys.argv) > 1 else 8):
    user = "u" + "".join(rng.choice(string.ascii_letters) for _ in range(rng.randint(1, 12)))
    domain = "".join(rng.choice(string.ascii_uppercase) for _ in range(rng.randint(1, 10)))
    password = "".join(rng.choice(string.ascii_letters + string.digits + "!-_") for _ in range(rng.randint(1, 20)))
    chal = bytes(rng.getrandbits(8) for _ in range(8))
    cli = bytes(rng.getrandbits(8) for _ in range(8))
    def av(t, v):
        v = v.encode("utf-16le")
        return t.to_bytes(2, "little") + len(v).to_bytes(2, "little") + v
    names = av(2, domain) + av(1, "SERVER") + b"\x00\x00\x00\x00"
    nt, lm, _ = ntlm.computeResponseNTLMv2(0, chal, cli, names, domain, user, password)
    print(user, domain, password, chal.hex(), nt.hex(), lm.hex())
