"""A scripted SMB1 server with extended security whose SPNEGO acceptor is
python3-gssapi with a keytab: it offers Kerberos and NTLMSSP in its
negotiation and accepts whatever session-setup tokens the GSS-API library
accepts. Requests are decoded with impacket's SMB structures.

usage: krb5_server.py LOG   (KRB5_CONFIG and KRB5_KTNAME from the environment)
Prints "PORT=n" once listening on 127.0.0.1; logs one JSON line per
session-setup step: the status sent and, once established, the initiator."""
import json
import socket
import struct
import sys

import gssapi
from impacket import smb

SPNEGO = bytes.fromhex("2b0601050502")
KRB5 = bytes.fromhex("2a864886f712010202")
NTLMSSP = bytes.fromhex("2b06010401823702020a")


def der(tag, body):
    n = len(body)
    if n < 0x80:
        return bytes([tag, n]) + body
    ln = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([tag, 0x80 | len(ln)]) + ln + body


def neg_token_init():
    mechs = der(0x30, der(0x06, KRB5) + der(0x06, NTLMSSP))
    return der(0x60, der(0x06, SPNEGO) + der(0xA0, der(0x30, der(0xA0, mechs))))


def recv_exact(conn, n):
    buf = b""
    while len(buf) < n:
        part = conn.recv(n - len(buf))
        if not part:
            raise EOFError
        buf += part
    return buf


def reply(req, cmd, status, words, data, uid=0, tid=0):
    hdr = bytearray(32)
    hdr[0:4] = b"\xffSMB"
    hdr[4] = cmd
    struct.pack_into("<I", hdr, 5, status)
    hdr[9] = 0x88
    struct.pack_into("<H", hdr, 10, 0x4801)  # NT status, extended security, long names
    struct.pack_into("<H", hdr, 24, tid or req["Tid"])
    struct.pack_into("<H", hdr, 26, req["Pid"])
    struct.pack_into("<H", hdr, 28, uid or req["Uid"])
    struct.pack_into("<H", hdr, 30, req["Mid"])
    pdu = bytes(hdr) + bytes([len(words) // 2]) + words + struct.pack("<H", len(data)) + data
    return struct.pack(">I", len(pdu)) + pdu


def serve(conn, log):
    ctx = gssapi.SecurityContext(usage="accept")
    while True:
        raw = recv_exact(conn, struct.unpack(">I", recv_exact(conn, 4))[0] & 0x1FFFF)
        pkt = smb.NewSMBPacket(data=raw)
        cmd = pkt["Command"]
        sub = smb.SMBCommand(pkt["Data"][0])
        words, data = sub["Parameters"], sub["Data"]
        if cmd == smb.SMB.SMB_COM_NEGOTIATE:
            names = [d.rstrip(b"\x00") for d in data.split(b"\x02") if d]
            caps = 0x80000000 | 0x40 | 0x10
            w = struct.pack("<HBHHIIIIQhB", names.index(b"NT LM 0.12"), 3, 50, 1, 65536, 65536, 0, caps, 0, 0, 0)
            conn.sendall(reply(pkt, cmd, 0, w, b"\x11" * 16 + neg_token_init()))
        elif cmd == smb.SMB.SMB_COM_SESSION_SETUP_ANDX:
            blob_len = struct.unpack_from("<H", words, 14)[0]
            try:
                out = ctx.step(data[:blob_len]) or b""
            except gssapi.exceptions.GSSError as e:
                log.write(json.dumps({"error": str(e)}) + "\n")
                conn.sendall(reply(pkt, cmd, 0xC000006D, b"", b""))
                continue
            status = 0 if ctx.complete else 0xC0000016
            entry = {"status": status}
            if ctx.complete:
                entry["initiator"] = str(ctx.initiator_name)
                entry["mech"] = ctx.mech.dotted_form
            log.write(json.dumps(entry) + "\n")
            w = struct.pack("<BBHHH", 0xFF, 0, 0, 0, len(out))
            conn.sendall(reply(pkt, cmd, status, w, out + b"Unix\x00Scripted\x00KORVI\x00", uid=100))
        elif cmd == smb.SMB.SMB_COM_TREE_CONNECT_ANDX:
            w = struct.pack("<BBHH", 0xFF, 0, 0, 0x0001)
            conn.sendall(reply(pkt, cmd, 0, w, b"A:\x00NTFS\x00", tid=7))
        else:
            conn.sendall(reply(pkt, cmd, 0, b"", b""))


def main():
    lsock = socket.socket()
    lsock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    lsock.bind(("127.0.0.1", 0))
    lsock.listen(4)
    print("PORT=%d" % lsock.getsockname()[1], flush=True)
    log = open(sys.argv[1], "a", buffering=1)
    while True:
        conn, _ = lsock.accept()
        try:
            serve(conn, log)
        except (EOFError, ConnectionError):
            pass
        conn.close()


main()
