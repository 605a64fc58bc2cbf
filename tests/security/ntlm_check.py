#!/usr/bin/python3
"""Independent NTLM computations (python3-impacket) for the NTLM peer tests.

  hashes SEED N      one line per random case: user domain password (UTF-8
                     hex) lmhash ntowfv2 server_chal nt_response lm_response
                     session_base_key (hex); LM hashes only for ASCII passwords
  tokens CHALLENGE   type1 and type3 (hex, one per line) for our challenge
"""
import random
import sys

from impacket import ntlm

ntlm.TEST_CASE = False
LETTERS = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789äöüéèñçøåæжлдЖЛΩλπ€漢字"


def rnd(r, n, alphabet):
    return "".join(r.choice(alphabet) for _ in range(n))


def hashes(seed, count):
    r = random.Random(seed)
    for i in range(count):
        user = rnd(r, r.randint(1, 12), LETTERS)
        domain = rnd(r, r.randint(0, 10), LETTERS)
        ascii_only = i % 2 == 0
        pw = rnd(r, r.randint(0, 14 if ascii_only else 20),
                 LETTERS[:62] if ascii_only else LETTERS)
        lm = ntlm.compute_lmhash(pw).hex() if ascii_only else "-"
        kr = ntlm.NTOWFv2(user, pw, domain)
        chal = bytes(r.getrandbits(8) for _ in range(8))
        cchal = bytes(r.getrandbits(8) for _ in range(8))
        info = ntlm.AV_PAIRS()
        info[ntlm.NTLMSSP_AV_HOSTNAME] = "SRV".encode("utf-16le")
        info[ntlm.NTLMSSP_AV_DOMAINNAME] = "DOM".encode("utf-16le")
        info[ntlm.NTLMSSP_AV_TIME] = b"\x00\x01\x02\x03\x04\x05\x06\x07"
        nt, lmr, key = ntlm.computeResponseNTLMv2(0, chal, cchal, info.getData(), domain, user, pw)
        print(user.encode().hex(), domain.encode().hex() or "-", pw.encode().hex() or "-", lm,
              kr.hex(), chal.hex(), nt.hex(), lmr.hex(), key.hex())


def tokens(challenge_hex):
    t1 = ntlm.getNTLMSSPType1("WS", "DOM", signingRequired=True, use_ntlmv2=True)
    print(t1.getData().hex())
    t3, _ = ntlm.getNTLMSSPType3(t1, bytes.fromhex(challenge_hex), "user", "Pass\u00e9", "DOM")
    print(t3.getData().hex())


if __name__ == "__main__":
    if sys.argv[1] == "hashes":
        hashes(int(sys.argv[2]), int(sys.argv[3]))
    else:
        tokens(sys.argv[2])
