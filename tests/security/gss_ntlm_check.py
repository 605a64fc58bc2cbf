#!/usr/bin/python3
"""One NTLM exchange between gss-ntlmssp initiator and acceptor
(python3-gssapi); prints the three tokens in hex, one per line.

  gss_ntlm_check.py USERFILE   USERFILE holds "DOMAIN:user:password"
"""
import os
import sys

os.environ["NTLM_USER_FILE"] = sys.argv[1]

import gssapi  # noqa: E402

ntlm = gssapi.OID.from_int_seq("1.3.6.1.4.1.311.2.2.10")
cred = gssapi.Credentials(name=gssapi.Name("KORVI\\alice", gssapi.NameType.user), mechs=[ntlm], usage="initiate")
target = gssapi.Name("host@server", gssapi.NameType.hostbased_service)
initiator = gssapi.SecurityContext(name=target, creds=cred, mech=ntlm, usage="initiate")
acceptor = gssapi.SecurityContext(creds=gssapi.Credentials(usage="accept", mechs=[ntlm]), usage="accept")
t1 = initiator.step()
t2 = acceptor.step(t1)
t3 = initiator.step(t2)
acceptor.step(t3)
if not (initiator.complete and acceptor.complete):
    sys.exit("exchange did not complete")
for t in (t1, t2, t3):
    print(t.hex())
