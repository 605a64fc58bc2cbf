"""A scripted SMB server on loopback for the transport tests. Replies are
built with impacket's SMB2 and SMB1 structures; signing, encryption and key
derivation use python3-cryptography and impacket's KDF, independently of the
library under test.

usage: scripted_peer.py SCENARIO [VARIANT ...]
Prints "PORT=n", then serves one connection per variant (one if none) and
prints one line per received request: "REQ cmd=.. mid=.. charge=..
credits=.. flags=.. next=.. len=.. sealed=.." and "END" at the end."""
import hashlib
import hmac
import os
import socket
import struct
import sys

from cryptography.hazmat.primitives import cmac
from cryptography.hazmat.primitives.ciphers import algorithms
from cryptography.hazmat.primitives.ciphers.aead import AESCCM, AESGCM
from impacket import crypto as icrypto
from impacket import smb
from impacket import smb3structs as s3

SESSION_KEY = bytes(range(1, 17))
SESSION_ID = 0x0000100000000041
TREE_ID = 7


def log(*a):
    print(*a, flush=True)


class Conn:
    def __init__(self, sock):
        self.sock = sock
        self.dialect = 0x0210
        self.preauth = bytes(64)
        self.sign_key = None
        self.c2s = None
        self.s2c = None
        self.cipher = 0
        self.nonce = 1

    def recv_exact(self, n):
        buf = b""
        while len(buf) < n:
            chunk = self.sock.recv(n - len(buf))
            if not chunk:
                raise EOFError
            buf += chunk
        return buf

    def read_pdu(self):
        hdr = self.recv_exact(4)
        n = int.from_bytes(hdr[1:4], "big")
        pdu = self.recv_exact(n)
        sealed = pdu[:4] == b"\xfdSMB"
        if sealed:
            pdu = self.decrypt(pdu)
        return pdu, sealed

    def send_raw(self, data):
        self.sock.sendall(data)

    def send_pdu(self, pdu):
        self.sock.sendall(len(pdu).to_bytes(4, "big") + pdu)

    # ---- crypto ----
    def derive(self, label, context):
        if self.dialect >= 0x0310:
            context = self.preauth
        return icrypto.KDF_CounterMode(SESSION_KEY, label, context, 128)

    def key_up(self):
        if self.dialect < 0x0224:
            self.sign_key = SESSION_KEY
            return
        self.sign_key = self.derive(b"SMB2AESCMAC\0" if self.dialect < 0x0310 else b"SMBSigningKey\0", b"SmbSign\0")
        if self.dialect < 0x0310:
            self.c2s = self.derive(b"SMB2AESCCM\0", b"ServerIn \0")
            self.s2c = self.derive(b"SMB2AESCCM\0", b"ServerOut\0")
        else:
            self.c2s = self.derive(b"SMBC2SCipherKey\0", b"")
            self.s2c = self.derive(b"SMBS2CCipherKey\0", b"")

    def mac(self, data):
        if self.dialect < 0x0224:
            return hmac.new(self.sign_key, data, hashlib.sha256).digest()[:16]
        c = cmac.CMAC(algorithms.AES(self.sign_key))
        c.update(data)
        return c.finalize()

    def sign(self, pdu):
        if struct.unpack_from("<Q", pdu, 40)[0] == 0:
            return pdu  # no session, nothing to sign with
        pdu = bytearray(pdu)
        flags = struct.unpack_from("<L", pdu, 16)[0] | s3.SMB2_FLAGS_SIGNED
        struct.pack_into("<L", pdu, 16, flags)
        pdu[48:64] = bytes(16)
        pdu[48:64] = self.mac(bytes(pdu))
        return bytes(pdu)

    def decrypt(self, pdu):
        tf = pdu[:52]
        aad = tf[20:52]
        ct = pdu[52:] + tf[4:20]
        if self.cipher == 1:
            return AESCCM(self.c2s, tag_length=16).decrypt(tf[20:31], ct, aad)
        return AESGCM(self.c2s).decrypt(tf[20:32], ct, aad)

    def encrypt(self, pdu, sid=SESSION_ID):
        th = s3.SMB2_TRANSFORM_HEADER()
        nonce = self.nonce.to_bytes(8, "little") + bytes(8)
        self.nonce += 1
        nlen = 11 if self.cipher == 1 else 12
        th["Nonce"] = nonce[:nlen] + bytes(16 - nlen)
        th["OriginalMessageSize"] = len(pdu)
        th["EncryptionAlgorithm"] = 1
        th["SessionID"] = sid
        raw = th.getData()
        aad = raw[20:52]
        if self.cipher == 1:
            out = AESCCM(self.s2c, tag_length=16).encrypt(raw[20:31], pdu, aad)
        else:
            out = AESGCM(self.s2c).encrypt(raw[20:32], pdu, aad)
        th["Signature"] = out[-16:]
        return th.getData() + out[:-16]


def split(pdu):
    """The members of a compound request."""
    out = []
    while pdu:
        nxt = struct.unpack_from("<L", pdu, 20)[0]
        member = pdu[:nxt] if nxt else pdu
        out.append(member)
        pdu = pdu[nxt:] if nxt else b""
    return out


def describe(member, sealed):
    p = s3.SMB2Packet(member)
    log("REQ cmd=%d mid=%d charge=%d credits=%d flags=%d next=%d len=%d sealed=%d sid=%d async=%d" % (
        p["Command"], p["MessageID"], p["CreditCharge"], p["CreditRequestResponse"], p["Flags"],
        p["NextCommand"], len(member), int(sealed), p["SessionID"], struct.unpack_from("<Q", member, 32)[0]))
    return p


def reply(req, body, status=0, credits=1, flags=s3.SMB2_FLAGS_SERVER_TO_REDIR, sid=None, tid=None):
    p = s3.SMB2Packet()
    p["Command"] = req["Command"]
    p["MessageID"] = req["MessageID"]
    p["Status"] = status
    p["CreditRequestResponse"] = credits
    p["Flags"] = flags
    p["SessionID"] = req["SessionID"] if sid is None else sid
    p["TreeID"] = req["TreeID"] if tid is None else tid
    p["Data"] = body
    return p.getData()


def negotiate_reply(conn, req, dialect, contexts=True, caps=s3.SMB2_GLOBAL_CAP_LARGE_MTU, cipher=2,
                    preauth=True):
    conn.dialect = dialect
    r = s3.SMB2Negotiate_Response()
    r["SecurityMode"] = s3.SMB2_NEGOTIATE_SIGNING_ENABLED
    r["DialectRevision"] = dialect
    r["ServerGuid"] = b"KORVI-SCRIPTED!!"
    r["Capabilities"] = caps
    r["MaxTransactSize"] = r["MaxReadSize"] = r["MaxWriteSize"] = 1 << 20
    r["SecurityBufferOffset"] = 0x80
    r["SecurityBufferLength"] = 0
    r["Buffer"] = b""
    ctx_list = b""
    count = 0
    if dialect >= 0x0310 and contexts:
        items = []
        if preauth:
            pa = s3.SMB2PreAuthIntegrityCapabilities()
            pa["HashAlgorithmCount"] = 1
            pa["SaltLength"] = 32
            pa["HashAlgorithms"] = b"\x01\x00"
            pa["Salt"] = os.urandom(32)
            items.append((1, pa.getData()))
        if cipher:
            ec = s3.SMB2EncryptionCapabilities()
            ec["CipherCount"] = 1
            ec["Ciphers"] = cipher
            items.append((2, ec.getData()))
        for i, (t, d) in enumerate(items):
            c = s3.SMB2NegotiateContext()
            c["ContextType"] = t
            c["DataLength"] = len(d)
            c["Data"] = d
            raw = c.getData()
            if i + 1 < len(items):
                raw += bytes((8 - len(raw) % 8) % 8)
            ctx_list += raw
        count = len(items)
        r["NegotiateContextCount"] = count
        r["NegotiateContextOffset"] = 0x80
        r["NegotiateContextList"] = ctx_list
    out = reply(req, r.getData(), credits=1)
    if dialect >= 0x0310:
        conn.preauth = hashlib.sha512(conn.preauth + req.getData()).digest()
        conn.preauth = hashlib.sha512(conn.preauth + out).digest()
    return out


def session_setup(conn, flags=0, final="signed"):
    """Two rounds; any token is accepted. Returns after the final reply,
    which is "signed", "unsigned" or signed with a "badsig"."""
    for rnd in range(2):
        pdu, _ = conn.read_pdu()
        req = describe(pdu, False)
        if conn.dialect >= 0x0310:
            conn.preauth = hashlib.sha512(conn.preauth + pdu).digest()
        r = s3.SMB2SessionSetup_Response()
        r["SecurityBufferOffset"] = 0x48
        r["SecurityBufferLength"] = 4
        r["Buffer"] = b"TOKN"
        if rnd == 0:
            out = reply(req, r.getData(), status=0xC0000016, credits=8, sid=SESSION_ID)
            if conn.dialect >= 0x0310:
                conn.preauth = hashlib.sha512(conn.preauth + out).digest()
            conn.send_pdu(out)
        else:
            r["SessionFlags"] = flags
            out = reply(req, r.getData(), credits=8, sid=SESSION_ID)
            conn.key_up()
            if final != "unsigned":
                out = bytearray(conn.sign(out))
                if final == "badsig":
                    out[48] ^= 1
            conn.send_pdu(bytes(out))


def serve(conn, scenario, variant):
    if scenario == "negotiate":
        pdu, _ = conn.read_pdu()
        if pdu[:4] == b"\xffSMB":
            log("REQ smb1 dialects=%s" % pdu[32 + 3:].split(b"\x00\x02"))
            if variant == "smb1-nt1":
                # Index 1 of the offered list (NT LM 0.12 when NT1 is the lowest).
                words = struct.pack("<HBHHLLLLQhB", 1, 0x03, 50, 1, 65536, 65536, 0, 0x8000E3FD, 0, 0, 0)
                p = smb.NewSMBPacket()
                p["Command"] = smb.SMB.SMB_COM_NEGOTIATE
                p["Flags1"] = smb.SMB.FLAGS1_REPLY
                p["Flags2"] = smb.SMB.FLAGS2_NT_STATUS | smb.SMB.FLAGS2_EXTENDED_SECURITY
                cmd = smb.SMBCommand(smb.SMB.SMB_COM_NEGOTIATE)
                cmd["Parameters"] = words
                cmd["Data"] = b"KORVI-SCRIPTED!!"
                p.addCommand(cmd)
                conn.send_pdu(p.getData())
                return
            # The answer to "SMB 2.???" (0x02FF) or to "SMB 2.002" (0x0202).
            dialect = 0x02FF if variant == "wildcard" else 0x0202
            fake = s3.SMB2Packet()
            fake["Command"] = 0
            fake["MessageID"] = 0
            fake["SessionID"] = 0
            conn.send_pdu(negotiate_reply(conn, fake, dialect))
            if variant != "wildcard":
                return
            pdu, _ = conn.read_pdu()
        req = describe(pdu, False)
        n = struct.unpack_from("<H", pdu, 64 + 2)[0]
        log("REQ dialects=%s" % ",".join("%x" % d for d in struct.unpack_from("<%dH" % n, pdu, 64 + 36)))
        if variant == "no-preauth":
            conn.send_pdu(negotiate_reply(conn, req, 0x0311, preauth=False))
        elif variant == "encryption-cap":
            conn.send_pdu(negotiate_reply(conn, req, 0x0311, caps=s3.SMB2_GLOBAL_CAP_ENCRYPTION))
        elif variant == "no-cipher":
            conn.send_pdu(negotiate_reply(conn, req, 0x0311, cipher=0))
        elif variant == "smb300-encryption":
            conn.send_pdu(negotiate_reply(conn, req, 0x0300, caps=s3.SMB2_GLOBAL_CAP_ENCRYPTION))
        else:
            conn.send_pdu(negotiate_reply(conn, req, 0x0311))
        conn.read_pdu()  # an echo proves the connection lives on
        return

    if scenario == "final":
        # VARIANT is DIALECT-FINAL, e.g. 0210-unsigned; every later request
        # gets an unsigned reply.
        dialect, final = variant.split("-")
        pdu, _ = conn.read_pdu()
        conn.send_pdu(negotiate_reply(conn, describe(pdu, False), int(dialect, 16)))
        session_setup(conn, final=final)
        while True:
            req = describe(conn.read_pdu()[0], False)
            conn.send_pdu(reply(req, b"\x04\x00\x00\x00"))

    # Every other scenario: 3.1.1 (GCM) or 3.0 (CCM), a signed session.
    dialect = 0x0300 if variant == "smb300" else 0x0311
    pdu, _ = conn.read_pdu()
    req = describe(pdu, False)
    conn.cipher = 1 if dialect == 0x0300 else 2
    caps = s3.SMB2_GLOBAL_CAP_LARGE_MTU | (s3.SMB2_GLOBAL_CAP_ENCRYPTION if dialect == 0x0300 else 0)
    conn.send_pdu(negotiate_reply(conn, req, dialect, caps=caps))
    session_setup(conn, flags=(s3.SMB2_SESSION_FLAG_ENCRYPT_DATA if scenario == "sealed" else 0),
                  final=("unsigned" if scenario == "unsigned-final" else "signed"))
    if scenario == "unsigned-final":
        return
    late = None

    while True:
        try:
            pdu, sealed = conn.read_pdu()
        except EOFError:
            return
        members = [describe(m, sealed) for m in split(pdu)]
        req = members[0]
        if req["Command"] == s3.SMB2_CANCEL:
            # The interim request now ends as cancelled.
            out = reply(pending, s3.SMB2Error().getData(), status=0xC0000120,
                        flags=s3.SMB2_FLAGS_SERVER_TO_REDIR | s3.SMB2_FLAGS_ASYNC_COMMAND)
            out = out[:32] + struct.pack("<Q", 0xABCD) + out[40:]
            conn.send_pdu(conn.sign(out))
            continue
        if req["Command"] == s3.SMB2_CHANGE_NOTIFY:
            pending = req
            out = reply(req, s3.SMB2Error().getData(), status=0x103, credits=3,
                        flags=s3.SMB2_FLAGS_SERVER_TO_REDIR | s3.SMB2_FLAGS_ASYNC_COMMAND)
            out = out[:32] + struct.pack("<Q", 0xABCD) + out[40:]
            conn.send_pdu(out)
            continue
        if req["Command"] == s3.SMB2_READ and scenario == "breaks":
            late = req  # answered after the breaks, when nobody waits for it
            continue
        outs = []
        for m in members:
            if m["Command"] == s3.SMB2_READ:
                r = s3.SMB2Read_Response()
                r["DataOffset"] = 0x50
                r["Buffer"] = b"scripted data"
                r["DataLength"] = len(r["Buffer"])
                body = r.getData()
            elif m["Command"] == s3.SMB2_ECHO:
                body = s3.SMB2Echo().getData() if hasattr(s3, "SMB2Echo") else b"\x04\x00\x00\x00"
            else:
                body = b"\x04\x00\x00\x00"
            outs.append(reply(m, body, credits=2))
        if req["Command"] == s3.SMB2_ECHO and scenario == "breaks" and late is not None:
            conn.send_raw(b"\x85\x00\x00\x00")
            lb = s3.SMB2Packet()
            lb["Command"] = s3.SMB2_OPLOCK_BREAK
            lb["MessageID"] = 0xFFFFFFFFFFFFFFFF
            lb["Flags"] = s3.SMB2_FLAGS_SERVER_TO_REDIR
            lb["Data"] = b"\x2c\x00" + bytes(42)
            conn.send_pdu(lb.getData())
            ob = s3.SMB2OplockBreakNotification()
            ob["FileID"] = s3.SMB2_FILEID()
            lb["Data"] = ob.getData()
            conn.send_pdu(lb.getData())
            r = s3.SMB2Read_Response()
            r["DataOffset"] = 0x50
            r["Buffer"] = b"late"
            r["DataLength"] = 4
            conn.send_pdu(conn.sign(reply(late, r.getData())))
            conn.send_raw(b"\x85\x00\x00\x00")
            late = None
        # A compound answer: padded members, signed one by one.
        signed = []
        for i, o in enumerate(outs):
            if i + 1 < len(outs):
                o += bytes((8 - len(o) % 8) % 8)
                o = o[:20] + struct.pack("<L", len(o)) + o[24:]
            signed.append(o if sealed else conn.sign(o))
        out = b"".join(signed)
        conn.send_pdu(conn.encrypt(out) if sealed else out)


def main():
    scenario = sys.argv[1]
    variants = sys.argv[2:] or [""]
    srv = socket.socket()
    srv.bind(("127.0.0.1", 0))
    srv.listen(1)
    srv.settimeout(60)
    log("PORT=%d" % srv.getsockname()[1])
    for v in variants:
        s, _ = srv.accept()
        s.settimeout(30)
        log("CONN %s" % v)
        try:
            serve(Conn(s), scenario, v)
        except (EOFError, ConnectionError, socket.timeout):
            pass
        s.close()
    log("END")


main()
