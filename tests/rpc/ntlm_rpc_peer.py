#!/usr/bin/python3
"""An rpcecho responder that authenticates with NTLMSSP (auth type 10, or 9
with SPNEGO around it) using impacket's NTLM messages, keys and signing.

Binds end with AUTH3 (NTLMSSP) or an ALTER leg (SPNEGO). Every request
fragment's signature is checked (and its stub unsealed at privacy); a bad
signature or a wrong password is answered with the fault access denied.
Replies are signed or sealed in 4280-byte fragments. The bind_ack sets
header signing when the client offers it.

With --no-ess the challenge leaves out extended session security: the
client answers with an NTLMv1 response and signs in the older form (CRC-32
over the data, one RC4 stream and one sequence for both directions;
integrity only). AddOne of 0xdead is answered with a 4-byte verifier.

Prints "PORT=n" once listening on 127.0.0.1; exits at end of stdin.
"""
import binascii
import hmac
import hashlib
import os
import socket
import struct
import sys
import threading

from Cryptodome.Cipher import ARC4
from Cryptodome.Hash import MD4
from impacket import ntlm
from impacket.spnego import SPNEGO_NegTokenInit, SPNEGO_NegTokenResp, TypesMech

USER, PASSWORD = 'alice', 'Secret-1'
NDR = bytes.fromhex('045d888aeb1cc9119fe808002b104860') + struct.pack('<L', 2)
VT_MAGIC = bytes.fromhex('8a e3 13 71 02 f4 36 71')
MAX_FRAG = 4280
NO_ESS = '--no-ess' in sys.argv[1:]
SHORT_VERIFIER_INPUT = 0xdead


def hmac_md5(key, data):
    return hmac.new(key, data, hashlib.md5).digest()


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


def split_auth(pdu):
    """(body without trailer, trailer fields, auth value)"""
    auth_len = struct.unpack('<H', pdu[10:12])[0]
    t = pdu[len(pdu) - auth_len - 8:len(pdu) - auth_len]
    atype, alevel, pad, _, ctx = struct.unpack('<BBBBL', t)
    return pdu[:len(pdu) - auth_len - 8], (atype, alevel, pad, ctx), pdu[len(pdu) - auth_len:]


def header(ptype, flags, frag_len, auth_len, call_id):
    return struct.pack('<BBBB4sHHL', 5, 0, ptype, flags, b'\x10\0\0\0', frag_len, auth_len, call_id)


class Session:
    def __init__(self, conn):
        self.conn = conn
        self.spnego = False
        self.ok = False

    def challenge(self, negotiate_token):
        neg = ntlm.NTLMAuthNegotiate()
        neg.fromString(negotiate_token)
        flags = 0
        for f in (ntlm.NTLMSSP_NEGOTIATE_56, ntlm.NTLMSSP_NEGOTIATE_128, ntlm.NTLMSSP_NEGOTIATE_KEY_EXCH,
                  ntlm.NTLMSSP_NEGOTIATE_EXTENDED_SESSIONSECURITY, ntlm.NTLMSSP_NEGOTIATE_UNICODE,
                  ntlm.NTLMSSP_NEGOTIATE_SIGN, ntlm.NTLMSSP_NEGOTIATE_SEAL, ntlm.NTLMSSP_NEGOTIATE_ALWAYS_SIGN):
            if neg['flags'] & f:
                flags |= f
        if NO_ESS:
            flags &= ~ntlm.NTLMSSP_NEGOTIATE_EXTENDED_SESSIONSECURITY
        flags |= (ntlm.NTLMSSP_NEGOTIATE_VERSION | ntlm.NTLMSSP_NEGOTIATE_TARGET_INFO |
                  ntlm.NTLMSSP_TARGET_TYPE_SERVER | ntlm.NTLMSSP_NEGOTIATE_NTLM | ntlm.NTLMSSP_REQUEST_TARGET)
        av = ntlm.AV_PAIRS()
        av[ntlm.NTLMSSP_AV_HOSTNAME] = av[ntlm.NTLMSSP_AV_DNS_HOSTNAME] = 'PEER'.encode('utf-16le')
        av[ntlm.NTLMSSP_AV_DOMAINNAME] = av[ntlm.NTLMSSP_AV_DNS_DOMAINNAME] = 'KORVI'.encode('utf-16le')
        self.server_challenge = os.urandom(8)
        ch = ntlm.NTLMAuthChallenge()
        ch['flags'] = flags
        ch['domain_len'] = ch['domain_max_len'] = len('KORVI'.encode('utf-16le'))
        ch['domain_offset'] = 40 + 16
        ch['challenge'] = self.server_challenge
        ch['domain_name'] = 'KORVI'.encode('utf-16le')
        ch['TargetInfoFields_len'] = ch['TargetInfoFields_max_len'] = len(av)
        ch['TargetInfoFields'] = av
        ch['TargetInfoFields_offset'] = 40 + 16 + len(ch['domain_name'])
        ch['Version'] = b'\xff' * 8
        ch['VersionLen'] = 8
        return ch.getData()

    def authenticate(self, token):
        auth = ntlm.NTLMAuthChallengeResponse()
        auth.fromString(token)
        flags = auth['flags']
        domain = auth['domain_name'].decode('utf-16le')
        nt = auth['ntlm']
        user_ok = auth['user_name'].decode('utf-16le').lower() == USER
        if flags & ntlm.NTLMSSP_NEGOTIATE_EXTENDED_SESSIONSECURITY:
            key = ntlm.NTOWFv2(USER, PASSWORD, domain)
            proof = hmac_md5(key, self.server_challenge + nt[16:])
            self.ok = user_ok and proof == nt[:16]
            base = hmac_md5(key, proof)
        else:
            nthash = ntlm.compute_nthash(PASSWORD)
            self.ok = user_ok and ntlm.ntlmssp_DES_encrypt(nthash, self.server_challenge) == nt
            base = MD4.new(nthash).digest()
        exported = base
        if flags & ntlm.NTLMSSP_NEGOTIATE_KEY_EXCH:
            exported = ARC4.new(base).decrypt(auth['session_key'])
        self.flags = flags
        self.seq = [0]
        if not flags & ntlm.NTLMSSP_NEGOTIATE_EXTENDED_SESSIONSECURITY:
            # one stream and one sequence both ways, keyed with the whole key
            self.cseal = self.sseal = ARC4.new(exported).encrypt
            self.csign = self.ssign = None
            return
        self.csign = ntlm.SIGNKEY(flags, exported, 'Client')
        self.ssign = ntlm.SIGNKEY(flags, exported, 'Server')
        self.cseal = ARC4.new(ntlm.SEALKEY(flags, exported, 'Client')).encrypt
        self.sseal = ARC4.new(ntlm.SEALKEY(flags, exported, 'Server')).encrypt
        self.cseq = self.sseq = 0

    def bind_ack(self, ptype, call_id, flags, alevel, ctx, token):
        body = struct.pack('<HHL', MAX_FRAG, MAX_FRAG, 0x1234)
        if ptype == 12:
            body += struct.pack('<H', 4) + b'135\0'
        else:
            body += struct.pack('<H', 0)
        body += b'\0' * ((-(16 + len(body))) % 4)
        body += struct.pack('<B3sHH', 1, b'\0\0\0', 0, 0) + NDR
        trailer = struct.pack('<BBBBL', 9 if self.spnego else 10, alevel, 0, 0, ctx) if token else b''
        frag_len = 16 + len(body) + len(trailer) + len(token)
        return header(ptype, flags, frag_len, len(token), call_id) + body + trailer + token

    def run(self):
        bind = read_pdu(self.conn)
        call_id = struct.unpack('<L', bind[12:16])[0]
        _, (atype, alevel, _, ctx), token = split_auth(bind)
        self.level, self.ctx = alevel, ctx
        self.spnego = atype == 9
        if self.spnego:
            init = SPNEGO_NegTokenInit(token)
            resp = SPNEGO_NegTokenResp()
            resp['NegState'] = b'\x01'
            resp['SupportedMech'] = TypesMech['NTLMSSP - Microsoft NTLM Security Support Provider']
            resp['ResponseToken'] = self.challenge(init['MechToken'])
            answer = resp.getData()
        else:
            answer = self.challenge(token)
        # header signing when offered
        flags = 0x03 | (bind[3] & 0x04)
        self.conn.sendall(self.bind_ack(12, call_id, flags, alevel, ctx, answer))
        leg = read_pdu(self.conn)
        _, _, token = split_auth(leg)
        if self.spnego:
            self.authenticate(SPNEGO_NegTokenResp(token)['ResponseToken'])
            done = SPNEGO_NegTokenResp()
            done['NegState'] = b'\x00' if self.ok else b'\x02'
            self.conn.sendall(self.bind_ack(15, call_id, 0x03, alevel, ctx, done.getData()))
        else:
            self.authenticate(token)
        while True:
            self.request()

    def request(self):
        stub = b''
        ok = self.ok
        while True:
            pdu = read_pdu(self.conn)
            call_id = struct.unpack('<L', pdu[12:16])[0]
            opnum = struct.unpack('<H', pdu[22:24])[0]
            body, fields, sig = split_auth(pdu)
            pad = fields[2]
            trailer = pdu[len(body):len(body) + 8]
            data = body[24:]
            if self.level == 6:
                data = self.cseal(data)
            want = ntlm.SIGN(self.flags, self.csign, self.signed_part(body[:24] + data + trailer, data),
                             self.next_seq('c'), self.cseal)
            # the older form's bytes 4 to 7 are a pad its signer encrypted
            skip = 0 if self.flags & ntlm.NTLMSSP_NEGOTIATE_EXTENDED_SESSIONSECURITY else 8
            if want.getData()[skip:] != sig[skip:]:
                sys.stderr.write('bad signature on call %d\n' % call_id)
                ok = False
            stub += data[:len(data) - pad]
            if pdu[3] & 0x02:
                break
        if not ok:
            body = struct.pack('<LHBBLL', 0, 0, 0, 0, 5, 0)
            self.conn.sendall(header(3, 0x03, 16 + len(body), 0, call_id) + body)
            return
        cut = stub.find(VT_MAGIC)
        if cut >= 0:
            stub = stub[:cut]
        if opnum == 0:
            value = struct.unpack('<L', stub[:4])[0]
            if value == SHORT_VERIFIER_INPUT:
                self.respond(call_id, struct.pack('<L', value), verifier=struct.pack('<L', 1))
                return
            out = struct.pack('<L', (value + 1) & 0xffffffff)
        else:
            n = struct.unpack('<L', stub[:4])[0]
            out = struct.pack('<L', n) + stub[8:8 + n]
        self.respond(call_id, out)

    def signed_part(self, whole, data):
        if self.flags & ntlm.NTLMSSP_NEGOTIATE_EXTENDED_SESSIONSECURITY:
            return whole
        return data

    def next_seq(self, direction):
        if self.flags & ntlm.NTLMSSP_NEGOTIATE_EXTENDED_SESSIONSECURITY:
            attr = direction + 'seq'
            n = getattr(self, attr)
            setattr(self, attr, n + 1)
            return n
        n = self.seq[0]
        self.seq[0] += 1
        return n

    def respond(self, call_id, out, verifier=None):
        room = (MAX_FRAG - 24 - 8 - 16) & ~15
        off = 0
        while True:
            chunk = out[off:off + room]
            flags = (0x01 if off == 0 else 0) | (0x02 if off + room >= len(out) else 0)
            pad = (-len(chunk)) % 16
            data = chunk + b'\0' * pad
            sig_len = 16 if verifier is None else len(verifier)
            frag_len = 24 + len(data) + 8 + sig_len
            head = header(2, flags, frag_len, sig_len, call_id) + struct.pack('<LHBB', len(out) - off, 0, 0, 0)
            trailer = struct.pack('<BBBBL', 9 if self.spnego else 10, self.level, pad, 0, self.ctx)
            if verifier is not None:
                sig = verifier
            elif self.level == 6:
                sealed, sig = ntlm.SEAL(self.flags, self.ssign, None, head + data + trailer, data,
                                        self.next_seq('s'), self.sseal)
                data = sealed
                sig = sig.getData()
            else:
                sig = ntlm.SIGN(self.flags, self.ssign, self.signed_part(head + data + trailer, data),
                                self.next_seq('s'), self.sseal).getData()
            self.conn.sendall(head + data + trailer + sig)
            off += room
            if flags & 0x02:
                return


def serve(conn):
    try:
        Session(conn).run()
    except EOFError:
        pass
    finally:
        conn.close()


def main():
    lsock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    lsock.bind(('127.0.0.1', 0))
    lsock.listen(8)

    def accept():
        while True:
            conn, _ = lsock.accept()
            threading.Thread(target=serve, args=(conn,), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()
    sys.stdout.write('PORT=%d\n' % lsock.getsockname()[1])
    sys.stdout.flush()
    sys.stdin.read()


if __name__ == '__main__':
    main()
