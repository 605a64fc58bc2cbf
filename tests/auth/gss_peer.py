#!/usr/bin/python3
"""A gss-ntlmssp peer (python3-gssapi) on a socket: tokens and protected
messages travel as 4-byte big-endian length + bytes.

  gss_peer.py ROLE FD USERFILE [SEAL]
    ROLE     accept | initiate
    FD       the inherited socket
    USERFILE "DOMAIN:user:password" lines (NTLM_USER_FILE)
    SEAL     1: ask for confidentiality (initiator)
    COMPAT   the peer's LM compatibility level
    MECH     ntlm (default) | spnego (the GSS library's SPNEGO around NTLM)

After the exchange the peer sends b"DONE", then serves protected messages:
  b"W" + token   unwrap it, answer with wrap(plain + b"!")
  b"M" + m + mic verify mic over m (4-byte length of m first), answer b"OK"
                 or b"BAD", then its own get_mic over m
  b"Q"           end
"""
import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
import framing  # noqa: E402

os.environ["NTLM_USER_FILE"] = sys.argv[3]
if len(sys.argv) > 5:
    # 0 lets the acceptor take NTLMv1 and LM responses.
    os.environ["LM_COMPAT_LEVEL"] = sys.argv[5]

import gssapi  # noqa: E402

role, fd = sys.argv[1], int(sys.argv[2])
seal = len(sys.argv) > 4 and sys.argv[4] == "1"


peer = framing.Framed(fd)
send, recv = peer.send, peer.recv


ntlm = gssapi.OID.from_int_seq("1.3.6.1.4.1.311.2.2.10")
spnego = gssapi.OID.from_int_seq("1.3.6.1.5.5.2")
mech = spnego if len(sys.argv) > 6 and sys.argv[6] == "spnego" else ntlm
try:
    if role == "accept":
        ctx = gssapi.SecurityContext(creds=gssapi.Credentials(usage="accept", mechs=[mech]), usage="accept")
        while not ctx.complete:
            out = ctx.step(recv())
            send(out or b"")
    else:
        flags = gssapi.RequirementFlag.integrity | gssapi.RequirementFlag.replay_detection
        if seal:
            flags |= gssapi.RequirementFlag.confidentiality
        cred = gssapi.Credentials(name=gssapi.Name("KORVI\\alice", gssapi.NameType.user), mechs=[mech],
                                  usage="initiate")
        target = gssapi.Name("host@server", gssapi.NameType.hostbased_service)
        ctx = gssapi.SecurityContext(name=target, creds=cred, mech=mech, usage="initiate", flags=flags)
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
    elif m[:1] == b"M":
        (n,) = struct.unpack(">I", m[1:5])
        msg, mic = m[5:5 + n], m[5 + n:]
        try:
            ctx.verify_signature(msg, mic)
            send(b"OK")
        except gssapi.exceptions.GSSError:
            send(b"BAD")
        send(ctx.get_signature(msg))
    else:
        break
