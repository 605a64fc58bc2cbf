#!/usr/bin/python3
"""An rpcecho responder on a unix stream socket for binds as the local
system account (auth type 200 at level connect).

Usage: ncalrpc_peer.py PATH accept|refuse

The bind must carry auth type 200, level 2 (connect), context id 1 and the
token "NCALRPC_AUTH_TOKEN", and the connecting process must run as our own
uid (SO_PEERCRED); then the bind_ack carries "NCALRPC_AUTH_OK" ("refuse"
answers "NCALRPC_AUTH_FAIL" instead). A bind that breaks a rule is answered
with a bind_nak. Requests carry no auth trailer at this level: echo_AddOne
(opnum 0) and echo_EchoData (opnum 1) are answered.

Prints "READY" once listening; exits at end of stdin.
"""
import os
import socket
import struct
import sys
import threading

NDR = bytes.fromhex('045d888aeb1cc9119fe808002b104860') + struct.pack('<L', 2)


def read_exact(conn, n):
    b = b''
    while len(b) < n:
        c = conn.recv(n - len(b))
        if not c:
            raise EOFError
        b += c
    return b


def read_pdu(conn):
    head = read_exact(conn, 16)
    frag_len = struct.unpack('<H', head[8:10])[0]
    return head + read_exact(conn, frag_len - 16)


def header(ptype, flags, frag_len, auth_len, call_id):
    return struct.pack('<BBBB4sHHL', 5, 0, ptype, flags, b'\x10\0\0\0', frag_len, auth_len, call_id)


def bind_ack(call_id, ctx, token):
    body = struct.pack('<HHL', 4280, 4280, 0x4321) + struct.pack('<H', 0)
    body += b'\0' * ((-(16 + len(body))) % 4)
    body += struct.pack('<B3sHH', 1, b'\0\0\0', 0, 0) + NDR
    trailer = struct.pack('<BBBBL', 200, 2, 0, 0, ctx)
    frag_len = 16 + len(body) + len(trailer) + len(token)
    return header(12, 0x03, frag_len, len(token), call_id) + body + trailer + token


def bind_nak(call_id):
    body = struct.pack('<HB', 0, 0)
    return header(13, 0x03, 16 + len(body), 0, call_id) + body


def serve(conn, mode):
    try:
        bind = read_pdu(conn)
        call_id = struct.unpack('<L', bind[12:16])[0]
        auth_len = struct.unpack('<H', bind[10:12])[0]
        atype, alevel, _, _, ctx = struct.unpack('<BBBBL', bind[len(bind) - auth_len - 8:len(bind) - auth_len])
        token = bind[len(bind) - auth_len:]
        _, uid, _ = struct.unpack('3i', conn.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, 12))
        if (atype, alevel, ctx) != (200, 2, 1) or token != b'NCALRPC_AUTH_TOKEN' or uid != os.geteuid():
            sys.stderr.write('bind refused: %r\n' % ((atype, alevel, ctx, token, uid),))
            conn.sendall(bind_nak(call_id))
            return
        answer = b'NCALRPC_AUTH_OK' if mode == 'accept' else b'NCALRPC_AUTH_FAIL'
        conn.sendall(bind_ack(call_id, ctx, answer))
        while True:
            req = read_pdu(conn)
            call_id = struct.unpack('<L', req[12:16])[0]
            opnum = struct.unpack('<H', req[22:24])[0]
            if struct.unpack('<H', req[10:12])[0] != 0:
                sys.stderr.write('auth trailer at level connect\n')
                return
            stub = req[24:]
            if opnum == 0:
                out = struct.pack('<L', (struct.unpack('<L', stub[:4])[0] + 1) & 0xffffffff)
            else:
                n = struct.unpack('<L', stub[:4])[0]
                out = struct.pack('<L', n) + stub[8:8 + n]
            conn.sendall(header(2, 0x03, 24 + len(out), 0, call_id) + struct.pack('<LHBB', len(out), 0, 0, 0) + out)
    except EOFError:
        pass
    finally:
        conn.close()


def main():
    path, mode = sys.argv[1], sys.argv[2]
    lsock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    lsock.bind(path)
    lsock.listen(8)

    def accept():
        while True:
            conn, _ = lsock.accept()
            threading.Thread(target=serve, args=(conn, mode), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()
    sys.stdout.write('READY\n')
    sys.stdout.flush()
    sys.stdin.read()


if __name__ == '__main__':
    main()
