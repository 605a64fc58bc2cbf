#!/usr/bin/python3
"""NTLM responses from impacket.ntlm for given inputs.

  ntlm_resp_check.py USER DOMAIN PASSWORDHEX SRVCHAL CLICHAL TARGETINFO

(hex arguments; the password as UTF-8 hex). Prints, one per line: the
NTLMv2 response, the NTLMv2 session base key, the NTLMv1 NT response, the
NTLMv1 LM response, the NTLM2-session NT response and LM response.
"""
import sys

from impacket import ntlm

ntlm.TEST_CASE = True  # time 0 and the server's AV pairs unchanged
user, domain = sys.argv[1], sys.argv[2]
password = bytes.fromhex(sys.argv[3]).decode()
srv, cli, ti = (bytes.fromhex(a) for a in sys.argv[4:7])
nt2, lm2, key2 = ntlm.computeResponseNTLMv2(0, srv, cli, ti, domain, user, password)
print(nt2.hex())
print(key2.hex())
nt1, lm1, _ = ntlm.computeResponseNTLMv1(0, srv, cli, ti, domain, user, password)
print(nt1.hex())
print(lm1.hex())
ess = ntlm.NTLMSSP_NEGOTIATE_EXTENDED_SESSIONSECURITY
nte, lme, _ = ntlm.computeResponseNTLMv1(ess, srv, cli, ti, domain, user, password)
print(nte.hex())
print(lme.hex())
