#!/usr/bin/python3
"""A Kerberos GSS-API peer (python3-gssapi over the system's other Kerberos
library) on a socket, framed as tests/auth/gss_peer.py frames: 4-byte
big-endian length + bytes.

  krb5_gss_peer.py ROLE FD TARGET [DCE]
    ROLE    accept (credentials from KRB5_KTNAME) | initiate (tickets from
            KRB5CCNAME)
    TARGET  initiator: the service as "service@host"
    DCE     1: ask for the DCE-style exchange (initiator)

After the exchange the peer sends b"DONE" and then serves b"W" + token:
unwrap it and answer with wrap(plain + b"!"); b"Q" ends.
"""
import os.path
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
import framing  # noqa: E402

import gssapi  # noqa: E402

role, fd = sys.argv[1], int(sys.argv[2])
target = sys.argv[3] if len(sys.argv) > 3 else ""
dce = len(sys.argv) > 4 and sys.argv[4] == "1"


peer = framing.Framed(fd)
send, recv = peer.send, peer.recv


krb5 = gssapi.OID.from_int_seq("1.2.840.113554.1.2.2")
try:
    if role == "accept":
        ctx = gssapi.SecurityContext(creds=gssapi.Credentials(usage="accept"), usage="accept")
        while not ctx.complete:
            out = ctx.step(recv())
            send(out or b"")
    else:
        flags = (gssapi.RequirementFlag.integrity | gssapi.RequirementFlag.confidentiality
                 | gssapi.RequirementFlag.mutual_authentication | gssapi.RequirementFlag.replay_detection)
        if dce:
            flags |= gssapi.RequirementFlag.dce_style
        name = gssapi.Name(target, gssapi.NameType.hostbased_service)
        ctx = gssapi.SecurityContext(name=name, mech=krb5, usage="initiate", flags=flags)
        tok = ctx.step()
        while True:
            send(tok or b"")
            if ctx.complete:
                break
            tok = ctx.step(recv())
            if ctx.complete:
                send(tok or b"")
                break
except gssapi.exceptions.GSSError as e:
    send(b"FAIL " + str(e).encode())
    sys.exit(0)

send(b"DONE")
while True:
    m = recv()
    if m[:1] == b"W":
        plain = ctx.unwrap(m[1:]).message
        send(ctx.wrap(plain + b"!", True).message)
    else:
        break
