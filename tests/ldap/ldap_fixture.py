#!/usr/bin/python3
# A scripted LDAP server for the client's edge cases. Requests are read with
# python3-ldap3's RFC 4511 schema (pyasn1 BER); answers are written as BER by
# hand, so that the script can send what no well-behaved server would.
#
#   ldap_fixture.py MODE UNIX_PATH
# listens on 127.0.0.1 (a free port) and on UNIX_PATH, prints "PORT=n" and
# then one line per event: "conn", "<operation> <id>" for each request and,
# for an abandon, "abandon <id> of <abandoned id>"; for a SASL bind the
# NTLMSSP negotiate flags as "flags <hex>". Modes:
#   plain       binds succeed, searches get one entry and done
#   silent      searches are never answered
#   id0         the second of two searches is answered with message id 0
#   strong      a SASL bind first gets result 8, then 49
#   critical    a search's done carries a critical control of unknown OID
#   drop        binds succeed, a search closes the connection
import os
import socket
import struct
import sys
import threading

from pyasn1.codec.ber import decoder
from ldap3.protocol.rfc4511 import LDAPMessage

MODE = sys.argv[1]
lock = threading.Lock()


def event(text):
    with lock:
        print(text, flush=True)


def tlv(tag, content):
    n = len(content)
    if n < 128:
        return bytes([tag, n]) + content
    length = n.to_bytes((n.bit_length() + 7) // 8, 'big')
    return bytes([tag, 0x80 | len(length)]) + length + content


def integer(v):
    return tlv(0x02, v.to_bytes(max(1, (v.bit_length() + 8) // 8), 'big', signed=True))


def octets(s):
    return tlv(0x04, s if isinstance(s, bytes) else s.encode())


def result(tag, mid, code, extra=b''):
    return tlv(0x30, integer(mid) + tlv(tag, tlv(0x0a, bytes([code])) + octets('') + octets('')) + extra)


def entry(mid, dn, name, values):
    attrs = tlv(0x30, tlv(0x30, octets(name) + tlv(0x31, b''.join(octets(v) for v in values))))
    return tlv(0x30, integer(mid) + tlv(0x64, octets(dn) + attrs))


def read_pdu(conn):
    def exact(n):
        data = b''
        while len(data) < n:
            chunk = conn.recv(n - len(data))
            if not chunk:
                return None
            data += chunk
        return data
    head = exact(2)
    if head is None:
        return None
    length, extra = head[1], b''
    if length & 0x80:
        extra = exact(length & 0x7f)
        if extra is None:
            return None
        length = int.from_bytes(extra, 'big')
    body = exact(length)
    return None if body is None else head + extra + body


OPS = {0x60: 'bindRequest', 0x42: 'unbindRequest', 0x63: 'searchRequest', 0x50: 'abandonRequest'}


def element(data, pos):
    """The tag, content start and content end of the element at pos."""
    tag, length, pos = data[pos], data[pos + 1], pos + 2
    if length & 0x80:
        n = length & 0x7f
        length, pos = int.from_bytes(data[pos:pos + n], 'big'), pos + n
    return tag, pos, pos + length


# The schema's Filter reads the children of and, or and not with a
# stand-in type that fails on them, so searches (ours carry such filters)
# are only read as far as the message id, the operation and the base.
def header(pdu):
    _, start, _ = element(pdu, 0)
    _, s, e = element(pdu, start)
    mid = int.from_bytes(pdu[s:e], 'big', signed=True)
    tag, s, e = element(pdu, e)
    return mid, tag, pdu[s:e]


def first_octets(body):
    _, s, e = element(body, 0)
    return body[s:e].decode()


def serve(conn):
    event("conn")
    searches = []
    binds = 0
    while True:
        pdu = read_pdu(conn)
        if pdu is None:
            break
        mid, tag, body = header(pdu)
        op = OPS.get(tag, 'op%02x' % tag)
        if op == 'abandonRequest':
            msg, _ = decoder.decode(pdu, asn1Spec=LDAPMessage())
            event("abandon %d of %d" % (mid, int(msg['protocolOp']['abandonRequest'])))
            continue
        event("%s %d" % (op, mid))
        if op == 'bindRequest':
            msg, _ = decoder.decode(pdu, asn1Spec=LDAPMessage())
            binds += 1
            auth = msg['protocolOp']['bindRequest']['authentication']
            if auth.getName() == 'sasl':
                token = bytes(auth['sasl']['credentials'])
                if token.startswith(b'NTLMSSP\0'):
                    event("flags %08x" % struct.unpack('<I', token[12:16])[0])
                code = 8 if MODE == 'strong' and binds == 1 else 49 if MODE == 'strong' else 0
            else:
                code = 0
            conn.sendall(result(0x61, mid, code))
        elif op == 'searchRequest':
            base = first_octets(body)
            if base == '':
                conn.sendall(entry(mid, '', 'supportedSASLMechanisms', ['NTLM']) + result(0x65, mid, 0))
            elif MODE == 'silent':
                pass
            elif MODE == 'drop':
                break
            elif MODE == 'id0':
                searches.append(mid)
                if len(searches) == 2:
                    conn.sendall(result(0x65, 0, 32))
                    conn.sendall(result(0x65, searches[0], 0))
            elif MODE == 'critical':
                control = tlv(0xa0, tlv(0x30, octets('1.2.3.4.5') + tlv(0x01, b'\xff')))
                conn.sendall(result(0x65, mid, 0, control))
            else:
                conn.sendall(entry(mid, 'cn=x', 'cn', ['x']) + result(0x65, mid, 0))
    conn.close()


def listen(sock):
    while True:
        conn, _ = sock.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


def main():
    tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    tcp.bind(('127.0.0.1', 0))
    tcp.listen(8)
    path = sys.argv[2]
    if os.path.exists(path):
        os.unlink(path)
    local = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    local.bind(path)
    local.listen(8)
    threading.Thread(target=listen, args=(local,), daemon=True).start()
    print("PORT=%d" % tcp.getsockname()[1], flush=True)
    # Ends when the test closes our standard input.
    threading.Thread(target=listen, args=(tcp,), daemon=True).start()
    sys.stdin.read()


if __name__ == '__main__':
    main()
