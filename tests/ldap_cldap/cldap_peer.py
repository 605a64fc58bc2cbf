#!/usr/bin/python3
# The far side of the CLDAP tests, with python3-ldap3's RFC 4511 schema and
# pyasn1's BER coder.
#   serve [HOST PORT [MODE]]: a responder on 127.0.0.1 (its port printed
#     first). MODE, or else the filter's (mode=...) or DnsDomain term, picks
#     what it answers; every request is logged to stdout as
#     "request <mode> <id> <filter> <attributes>" and "at <arrival time>",
#     the time the kernel queued the datagram (the clock of every
#     responder alike), so that a responder scheduled late on a loaded
#     machine does not shift it.
#   ask PORT MODE: a client that sends one search to our socket, prints the
#     answer's message ids, operations and netlogon value.
import socket
import struct
import sys
import time

from pyasn1.codec.ber import decoder, encoder
from ldap3.protocol.rfc4511 import LDAPMessage, MessageID, ProtocolOp
from ldap3.operation.search import search_operation
from ldap3 import BASE


def tlv(tag, content):
    n = len(content)
    if n < 128:
        head = bytes([n])
    else:
        b = n.to_bytes((n.bit_length() + 7) // 8, 'big')
        head = bytes([0x80 | len(b)]) + b
    return bytes([tag]) + head + content


def integer(v):
    return tlv(0x02, v.to_bytes(max(1, (v.bit_length() + 8) // 8), 'big', signed=True))


def octets(s):
    return tlv(0x04, s if isinstance(s, bytes) else s.encode())


def done(mid, code=0):
    return tlv(0x30, integer(mid) + tlv(0x65, tlv(0x0A, bytes([code])) + octets('') + octets('')))


def entry(mid, name, values):
    vals = b''.join(octets(v) for v in values)
    attr = tlv(0x30, octets(name) + tlv(0x31, vals))
    return tlv(0x30, integer(mid) + tlv(0x64, octets('') + tlv(0x30, attr)))


def label(name):
    out = b''
    for part in name.split('.'):
        if part:
            out += bytes([len(part)]) + part.encode()
    return out + b'\0'


# A SAM logon extended response laid out as the directory protocol
# documents it (opcode 23, flags, GUID, names as RFC 1035 labels).
def netlogon_ex():
    guid = bytes([4, 3, 2, 1, 6, 5, 8, 7, 9, 10, 11, 12, 13, 14, 15, 16])
    body = struct.pack('<HHI', 23, 0, 0x3FD) + guid
    for n in ['korvi.test', 'korvi.test', 'dc1.korvi.test', 'KORVI', 'DC1', '', 'Default-First-Site-Name',
              'Default-First-Site-Name']:
        body += label(n)
    return body + struct.pack('<IHH', 6, 0xFFFF, 0xFFFF)


def read_tlv(data, pos):
    tag = data[pos]
    n = data[pos + 1]
    pos += 2
    if n & 0x80:
        k = n & 0x7F
        n = int.from_bytes(data[pos:pos + k], 'big')
        pos += k
    return tag, data[pos:pos + n], pos + n


def children(data):
    pos, out = 0, []
    while pos < len(data):
        tag, content, pos = read_tlv(data, pos)
        out.append((tag, content))
    return out


# The filter as RFC 4515 text, bytes outside printable ASCII and the
# filter's own characters escaped as \\xx. A plain BER walk: pyasn1 does not
# read the recursive filter choice of ldap3's schema.
def filter_text(tag, content):
    if tag in (0xA0, 0xA1):
        return '(' + ('&' if tag == 0xA0 else '|') + ''.join(filter_text(t, c) for t, c in children(content)) + ')'
    if tag == 0xA2:
        t, c = children(content)[0]
        return '(!' + filter_text(t, c) + ')'
    if tag == 0x87:
        return '(%s=*)' % content.decode()
    if tag == 0xA3:
        (_, attr), (_, value) = children(content)
        v = ''.join(chr(b) if 0x20 < b < 0x7f and chr(b) not in '*()\\' else '\\%02x' % b for b in value)
        return '(%s=%s)' % (attr.decode(), v)
    return '(?%02x)' % tag


def parse_request(data):
    tag, msg, _ = read_tlv(data, 0)
    (_, mid), (op, body) = children(msg)[:2]
    if tag != 0x30 or op != 0x63:
        raise ValueError('not a search')
    parts = children(body)
    ftag, fcontent = parts[6]
    attrs = [c.decode() for _, c in children(parts[7][1])]
    return int.from_bytes(mid, 'big', signed=True), filter_text(ftag, fcontent), attrs


def mode_of(flt):
    for key in ('(mode=', '(DnsDomain='):
        i = flt.find(key)
        if i >= 0:
            return flt[i + len(key):flt.index(')', i)]
    return 'entry-done'


# Linux's SO_TIMESTAMPNS, which the socket module does not name.
SO_TIMESTAMPNS = 35


def serve(host='127.0.0.1', port=0, forced=None):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
    s.bind((host, port))
    other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    other.bind(('127.0.0.1', 0))
    print(s.getsockname()[1], flush=True)
    seen = {}
    while True:
        data, anc, _, peer = s.recvmsg(65536, socket.CMSG_SPACE(16))
        arrived = time.time()
        for level, kind, value in anc:
            if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS:
                sec, nsec = struct.unpack('qq', value[:16])
                arrived = sec + nsec / 1e9
        try:
            mid, flt, attrs = parse_request(data)
        except Exception as e:  # noqa: BLE001 - logged for the test
            print("undecodable", type(e).__name__, e, data.hex(), flush=True)
            continue
        mode = forced or mode_of(flt)
        print('request', mode, mid, flt, ','.join(str(a) for a in attrs), flush=True)
        print('at %.3f' % arrived, flush=True)
        seen[(mode, mid)] = seen.get((mode, mid), 0) + 1
        good = entry(mid, 'cn', [b'right']) + done(mid)
        if mode == 'quit':
            return
        elif mode == 'entry-done':
            s.sendto(good, peer)
        elif mode == 'done':
            s.sendto(done(mid), peer)
        elif mode == 'entry':
            s.sendto(entry(mid, 'cn', [b'x']), peer)
        elif mode == 'done32':
            s.sendto(entry(mid, 'cn', [b'x']) + done(mid, 32), peer)
        elif mode == 'third':
            if seen[(mode, mid)] == 3:
                s.sendto(good, peer)
        elif mode == 'foreign':
            s.sendto(entry((mid % 60000) + 1, 'cn', [b'wrong']) + done((mid % 60000) + 1), peer)
            time.sleep(0.2)
            s.sendto(good, peer)
        elif mode == 'other-address':
            other.sendto(entry(mid, 'cn', [b'wrong']) + done(mid), peer)
            time.sleep(0.2)
            s.sendto(good, peer)
        elif mode == 'garbage':
            s.sendto(b'\x30\x84\xff\xff\xff\xff\x00', peer)
            time.sleep(0.2)
            s.sendto(good, peer)
        elif mode == 'silent':
            pass
        elif mode == 'nl-good':
            s.sendto(entry(mid, 'netlogon', [netlogon_ex()]) + done(mid), peer)
        elif mode == 'nl-upper':
            s.sendto(entry(mid, 'NETLOGON', [netlogon_ex()]) + done(mid), peer)
        elif mode == 'nl-two':
            s.sendto(entry(mid, 'netlogon', [netlogon_ex(), netlogon_ex()]) + done(mid), peer)
        elif mode == 'nl-short':
            s.sendto(entry(mid, 'netlogon', [b'\x17']) + done(mid), peer)
        elif mode == 'nl-none':
            s.sendto(done(mid), peer)


def ask(port, mode):
    c = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    c.settimeout(5)
    msg = LDAPMessage()
    msg['messageID'] = MessageID(4321)
    op = ProtocolOp()
    op.setComponentByName('searchRequest',
                          search_operation('', '(&(NtVer=\\06\\00\\00\\00)(mode=%s))' % mode, BASE, 0,
                                           ['NetLogon'], 0, 0, False, False, False))
    msg['protocolOp'] = op
    c.sendto(encoder.encode(msg), ('127.0.0.1', port))
    data, _ = c.recvfrom(65536)
    print('datagram', data.hex())
    while data:
        m, data = decoder.decode(data, asn1Spec=LDAPMessage())
        name = m['protocolOp'].getName()
        comp = m['protocolOp'].getComponent()
        line = ['message', str(int(m['messageID'])), name]
        if name == 'searchResEntry':
            for a in comp['attributes']:
                line.append(str(a['type']))
                line.extend(bytes(v).hex() for v in a['vals'])
        else:
            line.append(str(int(comp['resultCode'])))
            line.append(repr(str(comp['diagnosticMessage'])))
        print(' '.join(line))


if __name__ == '__main__':
    if sys.argv[1] == 'serve':
        # serve [HOST PORT [MODE]]: MODE answers every request alike
        if len(sys.argv) > 2:
            serve(sys.argv[2], int(sys.argv[3]), sys.argv[4] if len(sys.argv) > 4 else None)
        else:
            serve()
    else:
        ask(int(sys.argv[2]), sys.argv[3])
