#!/usr/bin/python3
"""Carries a test's SASL GSSAPI tokens to an LDAP server and its protected
LDAP messages back and forth: the test keeps the security context, this
relay speaks LDAP.

  sasl_relay.py FD HOST PORT BASE

Messages on the inherited socket FD (4-byte big-endian length + bytes):
  test -> relay  b"B" + token     a SASL bind (mechanism GSSAPI) with token
  relay -> test  code + creds     the bind's result code (one byte) and the
                                  server's SASL credentials
  test -> relay  b"S" + filter    a subtree search under BASE, in the
                                  security layer; filter is "(attr=value)"
                                  or "(attr=*)"
  relay -> test  b"W" + plain     asks the test to wrap an LDAP message; the
                                  answer is the wrapped token
  relay -> test  b"U" + token     asks the test to unwrap a server frame; the
                                  answer is the plain LDAP message(s)
  relay -> test  b"D" + code + b"\\n".join(DNs) + (b"\\nPLAIN" when a DN was
                                  seen in the clear on the wire)
  test -> relay  b"Q"             end
"""
import os
import socket
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
import framing  # noqa: E402


def tlv(tag, body):
    n = len(body)
    if n < 0x80:
        return bytes([tag, n]) + body
    size = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([tag, 0x80 | len(size)]) + size + body


def integer(tag, v):
    return tlv(tag, v.to_bytes(max(1, (v.bit_length() + 8) // 8), "big", signed=True))


def parse(data):
    """One TLV at the start of data: (tag, body, rest), or None if short."""
    if len(data) < 2:
        return None
    tag, n = data[0], data[1]
    at = 2
    if n & 0x80:
        k = n & 0x7F
        if len(data) < 2 + k:
            return None
        n = int.from_bytes(data[2:2 + k], "big")
        at += k
    if len(data) < at + n:
        return None
    return tag, data[at:at + n], data[at + n:]


def elements(body):
    out = []
    while body:
        tag, value, body = parse(body)
        out.append((tag, value))
    return out


def message(msgid, op):
    return tlv(0x30, integer(0x02, msgid) + op)


def bind_request(token):
    creds = tlv(0x04, b"GSSAPI") + (tlv(0x04, token) if token else b"")
    return tlv(0x60, integer(0x02, 3) + tlv(0x04, b"") + tlv(0xA3, creds))


def search_request(base, flt):
    attr, value = flt.strip("()").split("=", 1)
    if value == "*":
        f = tlv(0x87, attr.encode())
    else:
        f = tlv(0xA3, tlv(0x04, attr.encode()) + tlv(0x04, value.encode()))
    body = (tlv(0x04, base.encode()) + integer(0x0A, 2) + integer(0x0A, 0) + integer(0x02, 0) +
            integer(0x02, 0) + tlv(0x01, b"\x00") + f + tlv(0x30, b""))
    return tlv(0x63, body)


link = framing.Framed(int(sys.argv[1]))
server = socket.create_connection((sys.argv[2], int(sys.argv[3])))
base = sys.argv[4]
buffered = b""


def read_exact(n):
    global buffered
    while len(buffered) < n:
        c = server.recv(65536)
        if not c:
            sys.exit("server closed")
        buffered += c
    out, buffered = buffered[:n], buffered[n:]
    return out


def read_ldap_message():
    global buffered
    while True:
        p = parse(buffered)
        if p is not None:
            whole = len(buffered) - len(p[2])
            out, buffered = buffered[:whole], buffered[whole:]
            return out
        c = server.recv(65536)
        if not c:
            sys.exit("server closed")
        buffered += c


msgid = 0
while True:
    req = link.recv()
    if req[:1] == b"Q":
        break
    if req[:1] == b"B":
        msgid += 1
        server.sendall(message(msgid, bind_request(req[1:])))
        _, body, _ = parse(read_ldap_message())
        (_, _), (op_tag, op) = elements(body)[:2]
        parts = elements(op)
        code = int.from_bytes(parts[0][1], "big")
        creds = b"".join(v for t, v in parts if t == 0x87)
        link.send(bytes([code]) + creds)
    elif req[:1] == b"S":
        msgid += 1
        link.send(b"W" + message(msgid, search_request(base, req[1:].decode())))
        wrapped = link.recv()
        server.sendall(struct.pack(">I", len(wrapped)) + wrapped)
        dns, code, plain_seen, pending = [], None, False, b""
        while code is None:
            (n,) = struct.unpack(">I", read_exact(4))
            frame = read_exact(n)
            if base.encode() in frame:
                plain_seen = True
            link.send(b"U" + frame)
            pending += link.recv()
            while True:
                p = parse(pending)
                if p is None:
                    break
                _, body, pending = p
                op_tag, op = elements(body)[1]
                if op_tag == 0x64:
                    dns.append(elements(op)[0][1])
                elif op_tag == 0x65:
                    code = int.from_bytes(elements(op)[0][1], "big")
        link.send(b"D" + bytes([code]) + b"\n".join(dns) + (b"\nPLAIN" if plain_seen else b""))
