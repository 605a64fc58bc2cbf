#!/usr/bin/python3
"""A netlogon server for the secure-channel client tests, built on impacket's
nrpc and lsad records, over DCE/RPC on loopback TCP and behind impacket's
SimpleSMBServer as the named pipes \\PIPE\\netlogon and \\PIPE\\lsarpc.

usage: nrpc_server.py SHARE_DIR
Prints "TCP=n SMB=n" once listening; serves until stdin closes. SMB user
tester/secret123; every machine account's password is "machine-pw".

Per client computer (the name sent with the challenge):
  STRONG*   the server lacks AES: strong-key (MD5) session keys and RC4
  BADCRED*  the server answers a wrong server credential
  OLD*      the server knows ServerAuthenticate2 but not the third one
  DES*      the server knows only ServerAuthenticate (DES session key)
  anything else: AES
Calls: ServerReqChallenge, the three ServerAuthenticate calls, and on the
chain (only under schannel at privacy) LogonGetCapabilities,
ServerPasswordSet2 and ServerPasswordSet (which accept only the password
"new-machine-pw"); on lsarpc OpenPolicy2 and Close (only under schannel). The schannel binds, seals and checks are
written here from the published algorithms over pycryptodome; every
authenticator of the chain is checked, so a client whose chain differs is
refused."""
import hashlib
import hmac
import os
import socket
import struct
import sys
import threading

from Cryptodome.Cipher import AES, ARC4, DES
from impacket import crypto, smbserver
from impacket.dcerpc.v5 import lsad, nrpc
from impacket.dcerpc.v5.dtypes import NTSTATUS, WSTR
from impacket.dcerpc.v5.ndr import NDRCALL
from impacket.ntlm import compute_lmhash, compute_nthash
from impacket.uuid import uuidtup_to_bin

NETLOGON = uuidtup_to_bin(("12345678-1234-ABCD-EF00-01234567CFFB", "1.0"))
LSARPC = uuidtup_to_bin(("12345778-1234-ABCD-EF00-0123456789AB", "0.0"))
NDR = uuidtup_to_bin(("8a885d04-1ceb-11c9-9fe8-08002b104860", "2.0"))
MACHINE_HASH = compute_nthash("machine-pw")
NEW_PASSWORD = "new-machine-pw"
NEG_AES = 0x01000000
AES_FLAGS = 0x613FFFFF
STRONG_FLAGS = AES_FLAGS & ~NEG_AES
ACCESS_DENIED = 0xC0000022
WRONG_PASSWORD = 0xC000006A
OP_RNG_ERROR = 0x1C010002
SCHANNEL = 68
PRIVACY = 6

lock = threading.Lock()
challenges = {}
sessions = {}


def le32(b):
    return struct.unpack("<I", b[:4])[0]


NEG_STRONG_KEYS = 0x00004000


def des_session_key(cc, sc):
    s0 = (le32(cc) + le32(sc)) & 0xFFFFFFFF
    s1 = (le32(cc[4:]) + le32(sc[4:])) & 0xFFFFFFFF
    block = struct.pack("<II", s0, s1)
    k1 = DES.new(crypto.transformKey(MACHINE_HASH[:7]), DES.MODE_ECB)
    k2 = DES.new(crypto.transformKey(MACHINE_HASH[9:16]), DES.MODE_ECB)
    return k2.encrypt(k1.encrypt(block)) + b"\0" * 8


class Session:
    def __init__(self, flags, cc, sc):
        self.flags = flags
        self.aes = bool(flags & NEG_AES)
        if self.aes:
            self.key = nrpc.ComputeSessionKeyAES(None, cc, sc, MACHINE_HASH)
        elif flags & NEG_STRONG_KEYS:
            self.key = nrpc.ComputeSessionKeyStrongKey(None, cc, sc, MACHINE_HASH)
        else:
            self.key = des_session_key(cc, sc)
        self.seed = self.cred(cc)

    def cred(self, data):
        if self.aes:
            return nrpc.ComputeNetlogonCredentialAES(data, self.key)
        return nrpc.ComputeNetlogonCredential(data, self.key)

    def step(self, authenticator):
        """The return credential for a correct authenticator, else None."""
        ts = authenticator["Timestamp"]
        base = le32(self.seed)
        t1 = struct.pack("<I", (base + ts) & 0xFFFFFFFF) + self.seed[4:]
        if self.cred(t1) != bytes(authenticator["Credential"]):
            return None
        t2 = struct.pack("<I", (base + ts + 1) & 0xFFFFFFFF) + self.seed[4:]
        self.seed = t2
        return self.cred(t2)


def name_of(field):
    return str(field).rstrip("\x00").upper()


# ---- netlogon and lsarpc calls ----

def req_challenge(stub, sealed):
    r = nrpc.NetrServerReqChallenge(stub)
    sc = os.urandom(8)
    with lock:
        challenges[name_of(r["ComputerName"])] = (bytes(r["ClientChallenge"]), sc)
    a = nrpc.NetrServerReqChallengeResponse()
    a["ServerChallenge"] = sc
    a["ErrorCode"] = 0
    return a


def authenticate(r, answer, offered):
    """The common part of the three authenticate calls; the negotiated
    flags, or None when the server does not know the call."""
    computer = name_of(r["ComputerName"])
    with lock:
        cc, sc = challenges.pop(computer, (None, None))
    flags = offered & (STRONG_FLAGS if computer.startswith("STRONG") else AES_FLAGS)
    answer["ServerCredential"] = b"\0" * 8
    answer["ErrorCode"] = ACCESS_DENIED
    if cc is None:
        return flags
    s = Session(flags, cc, sc)
    if s.cred(cc) != bytes(r["ClientCredential"]):
        return flags
    server_cred = s.cred(sc)
    if computer.startswith("BADCRED"):
        server_cred = bytes([server_cred[0] ^ 0xFF]) + server_cred[1:]
    with lock:
        sessions[computer] = s
    answer["ServerCredential"] = server_cred
    answer["ErrorCode"] = 0
    return flags


def authenticate3(stub, sealed):
    r = nrpc.NetrServerAuthenticate3(stub)
    if name_of(r["ComputerName"]).startswith(("OLD", "DES")):
        return None
    a = nrpc.NetrServerAuthenticate3Response()
    a["AccountRid"] = 1105
    a["NegotiateFlags"] = authenticate(r, a, r["NegotiateFlags"])
    return a


def authenticate2(stub, sealed):
    r = nrpc.NetrServerAuthenticate2(stub)
    if name_of(r["ComputerName"]).startswith("DES"):
        return None
    a = nrpc.NetrServerAuthenticate2Response()
    a["NegotiateFlags"] = authenticate(r, a, r["NegotiateFlags"])
    return a


def authenticate1(stub, sealed):
    r = nrpc.NetrServerAuthenticate(stub)
    a = nrpc.NetrServerAuthenticateResponse()
    authenticate(r, a, 0)
    return a


def chained(r, sealed):
    """The session and the return credential, or None when refused."""
    if not sealed:
        return None, None
    with lock:
        s = sessions.get(name_of(r["ComputerName"]))
        ret = s.step(r["Authenticator"]) if s is not None else None
    return s, ret


def capabilities(stub, sealed):
    r = nrpc.NetrLogonGetCapabilities(stub)
    s, ret = chained(r, sealed)
    a = nrpc.NetrLogonGetCapabilitiesResponse()
    a["ReturnAuthenticator"]["Credential"] = ret or b"\0" * 8
    a["ReturnAuthenticator"]["Timestamp"] = 0
    a["ServerCapabilities"]["tag"] = 1
    a["ServerCapabilities"]["ServerCapabilities"] = s.flags if ret else 0
    a["ErrorCode"] = 0 if ret else ACCESS_DENIED
    return a


def password_set2(stub, sealed):
    r = nrpc.NetrServerPasswordSet2(stub)
    s, ret = chained(r, sealed)
    a = nrpc.NetrServerPasswordSet2Response()
    a["ReturnAuthenticator"]["Credential"] = ret or b"\0" * 8
    a["ReturnAuthenticator"]["Timestamp"] = 0
    if not ret:
        a["ErrorCode"] = ACCESS_DENIED
        return a
    blob = r["ClearNewPassword"]
    blob = (blob if isinstance(blob, bytes) else blob.getData())[:516]
    if s.aes:
        plain = AES.new(s.key, AES.MODE_CFB, b"\0" * 16, segment_size=8).decrypt(blob)
    else:
        plain = ARC4.new(s.key).encrypt(blob)
    n = le32(plain[512:])
    ok = n <= 512 and plain[512 - n:512].decode("utf-16le", "replace") == NEW_PASSWORD
    a["ErrorCode"] = 0 if ok else WRONG_PASSWORD
    return a


class NetrServerPasswordSet(NDRCALL):
    """Opnum 6, which impacket's nrpc leaves out: the NT hash DES-encrypted
    under the session key."""
    opnum = 6
    structure = (
        ("PrimaryName", nrpc.PLOGONSRV_HANDLE),
        ("AccountName", WSTR),
        ("SecureChannelType", nrpc.NETLOGON_SECURE_CHANNEL_TYPE),
        ("ComputerName", WSTR),
        ("Authenticator", nrpc.NETLOGON_AUTHENTICATOR),
        ("UasNewPassword", nrpc.ENCRYPTED_NT_OWF_PASSWORD),
    )


class NetrServerPasswordSetResponse(NDRCALL):
    structure = (
        ("ReturnAuthenticator", nrpc.NETLOGON_AUTHENTICATOR),
        ("ErrorCode", NTSTATUS),
    )


def password_set(stub, sealed):
    r = NetrServerPasswordSet(stub)
    s, ret = chained(r, sealed)
    a = NetrServerPasswordSetResponse()
    a["ReturnAuthenticator"]["Credential"] = ret or b"\0" * 8
    a["ReturnAuthenticator"]["Timestamp"] = 0
    if not ret:
        a["ErrorCode"] = ACCESS_DENIED
        return a
    enc = r["UasNewPassword"]
    enc = enc if isinstance(enc, bytes) else enc.getData()
    ok = crypto.SamDecryptNTLMHash(enc[:16], s.key) == compute_nthash(NEW_PASSWORD)
    a["ErrorCode"] = 0 if ok else WRONG_PASSWORD
    return a


HANDLE = b"\0" * 4 + b"\x4e" * 16


def lsa_open_policy2(stub, sealed):
    lsad.LsarOpenPolicy2(stub)
    a = lsad.LsarOpenPolicy2Response()
    a["PolicyHandle"] = HANDLE
    a["ErrorCode"] = 0 if sealed else ACCESS_DENIED
    return a


def lsa_close(stub, sealed):
    a = lsad.LsarCloseResponse()
    a["ObjectHandle"] = b"\0" * 20
    a["ErrorCode"] = 0 if sealed else ACCESS_DENIED
    return a


CALLS = {
    NETLOGON: {4: req_challenge, 5: authenticate1, 15: authenticate2, 26: authenticate3, 21: capabilities,
               30: password_set2, 6: password_set},
    LSARPC: {44: lsa_open_policy2, 0: lsa_close},
}


# ---- schannel ----

def seq_block(n, from_client):
    hi = (n >> 32) & 0xFFFFFFFF
    if from_client:
        hi |= 0x80000000
    return struct.pack(">II", n & 0xFFFFFFFF, hi)


def sig_header(aes):
    return struct.pack("<HHHH", 0x13 if aes else 0x77, 0x1A if aes else 0x7A, 0xFFFF, 0)


def checksum(s, hdr, confounder, data):
    if s.aes:
        return hmac.new(s.key, hdr + confounder + data, hashlib.sha256).digest()[:8]
    digest = hashlib.md5(b"\0" * 4 + hdr + confounder + data).digest()
    return hmac.new(s.key, digest, hashlib.md5).digest()[:8]


def crypt_stream(s, seq, confounder, data, encrypt):
    xkey = bytes(b ^ 0xF0 for b in s.key)
    if s.aes:
        c = AES.new(xkey, AES.MODE_CFB, seq + seq, segment_size=8)
        f = c.encrypt if encrypt else c.decrypt
        return f(confounder), f(data)
    k1 = hmac.new(xkey, b"\0" * 4, hashlib.md5).digest()
    k = hmac.new(k1, seq, hashlib.md5).digest()
    return ARC4.new(k).encrypt(confounder), ARC4.new(k).encrypt(data)


def crypt_seq(s, cksum, seq):
    if s.aes:
        return AES.new(s.key, AES.MODE_CFB, cksum + cksum, segment_size=8).encrypt(seq)
    k1 = hmac.new(s.key, b"\0" * 4, hashlib.md5).digest()
    return ARC4.new(hmac.new(k1, cksum, hashlib.md5).digest()).encrypt(seq)


def unseal(s, n, data, sig):
    hdr, eseq, cksum, confounder = sig[:8], sig[8:16], sig[16:24], sig[24:32]
    if hdr != sig_header(s.aes):
        return None
    seq = seq_block(n, True)
    confounder, plain = crypt_stream(s, seq, confounder, data, False)
    if checksum(s, hdr, confounder, plain) != cksum or crypt_seq(s, cksum, seq) != eseq:
        return None
    return plain


def seal(s, n, data):
    hdr = sig_header(s.aes)
    seq = seq_block(n, False)
    confounder = os.urandom(8)
    cksum = checksum(s, hdr, confounder, data)
    enc_confounder, enc = crypt_stream(s, seq, confounder, data, True)
    sig = hdr + crypt_seq(s, cksum, seq) + cksum + enc_confounder
    if s.aes:
        sig += b"\0" * 24
    return enc, sig


# ---- connection-oriented DCE/RPC ----

def recv_exact(sock, n):
    buf = b""
    while len(buf) < n:
        c = sock.recv(n - len(buf))
        if not c:
            return None
        buf += c
    return buf


def header(ptype, flags, frag_len, auth_len, call_id):
    return struct.pack("<BBBBIHHI", 5, 0, ptype, flags, 0x10, frag_len, auth_len, call_id)


def nl_auth_names(token):
    """The OEM domain and computer names of a schannel negotiate message."""
    mtype, flags = struct.unpack("<II", token[:8])
    rest = token[8:].split(b"\0")
    if mtype != 0 or (flags & 3) != 3 or len(rest) < 2:
        return None, None
    return rest[0].decode(), rest[1].decode()


class Connection:
    def __init__(self, sock, port):
        self.sock = sock
        self.port = port
        self.ifaces = {}
        self.session = None
        self.level = 0
        self.auth_ctx = 0
        self.seq = 0

    def bind(self, pdu, ptype, call_id, auth_len):
        frag_len = len(pdu)
        n_ctx = pdu[24]
        off = 28
        results = b""
        for _ in range(n_ctx):
            ctx_id, n_ts = struct.unpack("<HB", pdu[off:off + 3])
            abstract = pdu[off + 4:off + 24]
            ts = [pdu[off + 24 + 20 * j:off + 44 + 20 * j] for j in range(n_ts)]
            off += 24 + 20 * n_ts
            if abstract in CALLS and NDR in ts:
                self.ifaces[ctx_id] = abstract
                results += struct.pack("<HH", 0, 0) + NDR
            else:
                results += struct.pack("<HH", 2, 2) + b"\0" * 20
        trailer = b""
        if auth_len:
            tr = pdu[frag_len - auth_len - 8:]
            atype, alevel, _, _, actx = struct.unpack("<BBBBI", tr[:8])
            _, computer = nl_auth_names(tr[8:]) if atype == SCHANNEL else (None, None)
            with lock:
                s = sessions.get(computer.upper()) if computer else None
            if s is None or alevel != PRIVACY:
                # bind_nak: the server does not know this secure channel
                nak = header(13, 3, 18, 0, call_id) + struct.pack("<H", 0)
                self.sock.sendall(nak)
                return
            self.session, self.level, self.auth_ctx, self.seq = s, alevel, actx, 0
            trailer = struct.pack("<BBBBI", SCHANNEL, alevel, 0, 0, actx) + struct.pack("<III", 1, 0, 0x006C0000)
        addr = b"%d\0" % self.port if ptype == 11 else b""
        body = struct.pack("<HHI", 4280, 4280, 0x1234) + struct.pack("<H", len(addr)) + addr
        body += b"\0" * ((4 - (16 + len(body)) % 4) % 4)
        body += struct.pack("<BBH", n_ctx, 0, 0) + results
        pad = (4 - (16 + len(body)) % 4) % 4 if trailer else 0
        if trailer:
            body += b"\0" * pad
            trailer = trailer[:2] + bytes([pad]) + trailer[3:]
        auth = len(trailer) - 8 if trailer else 0
        total = 16 + len(body) + len(trailer)
        self.sock.sendall(header(12 if ptype == 11 else 15, 3, total, auth, call_id) + body + trailer)

    def fault(self, call_id, status):
        self.sock.sendall(header(3, 3, 32, 0, call_id) + struct.pack("<IHBBII", 0, 0, 0, 0, status, 0))

    def request(self, pdu, call_id, auth_len):
        ctx_id, opnum = struct.unpack("<HH", pdu[20:24])
        sealed = False
        if auth_len:
            tr = pdu[len(pdu) - auth_len - 8:]
            atype, alevel, pad, _, actx = struct.unpack("<BBBBI", tr[:8])
            if self.session is None or atype != SCHANNEL or alevel != self.level or actx != self.auth_ctx:
                return False
            plain = unseal(self.session, self.seq, pdu[24:len(pdu) - auth_len - 8], tr[8:])
            if plain is None:
                return False
            self.seq += 1
            stub = plain[:len(plain) - pad]
            sealed = True
        else:
            stub = pdu[24:]
        handler = CALLS.get(self.ifaces.get(ctx_id), {}).get(opnum)
        if handler is None:
            self.fault(call_id, OP_RNG_ERROR)
            return True
        answer = handler(stub, sealed)
        if answer is None:
            self.fault(call_id, OP_RNG_ERROR)
            return True
        out = answer.getData()
        if not sealed:
            frag = 24 + len(out)
            self.sock.sendall(header(2, 3, frag, 0, call_id) + struct.pack("<IHBB", len(out), ctx_id, 0, 0) + out)
            return True
        pad = (16 - len(out) % 16) % 16
        data, sig = seal(self.session, self.seq, out + b"\0" * pad)
        self.seq += 1
        frag = 24 + len(data) + 8 + len(sig)
        trailer = struct.pack("<BBBBI", SCHANNEL, self.level, pad, 0, self.auth_ctx) + sig
        self.sock.sendall(header(2, 3, frag, len(sig), call_id) + struct.pack("<IHBB", len(data), ctx_id, 0, 0) +
                          data + trailer)
        return True

    def serve(self):
        while True:
            hdr = recv_exact(self.sock, 16)
            if hdr is None:
                return
            ptype = hdr[2]
            frag_len, auth_len, call_id = struct.unpack("<HHI", hdr[8:16])
            rest = recv_exact(self.sock, frag_len - 16)
            if rest is None:
                return
            pdu = hdr + rest
            if ptype in (11, 14):
                self.bind(pdu, ptype, call_id, auth_len)
            elif ptype == 0:
                if not self.request(pdu, call_id, auth_len):
                    return
            else:
                return


def serve_tcp(listener):
    port = listener.getsockname()[1]
    while True:
        sock, _ = listener.accept()

        def run(c=sock):
            try:
                Connection(c, port).serve()
            except Exception as e:  # a broken exchange ends the connection
                print("nrpc_server: %r" % e, file=sys.stderr)
            finally:
                c.close()
        threading.Thread(target=run, daemon=True).start()


def main():
    share = sys.argv[1]
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    threading.Thread(target=serve_tcp, args=(listener,), daemon=True).start()

    probe = socket.socket()
    probe.bind(("127.0.0.1", 0))
    smb_port = probe.getsockname()[1]
    probe.close()
    server = smbserver.SimpleSMBServer(listenAddress="127.0.0.1", listenPort=smb_port)
    server.addShare("SHARE", share, "korvi test share")
    server.addCredential("tester", 1000, compute_lmhash("secret123"), compute_nthash("secret123"))
    server.setSMB2Support(True)
    server.setLogFile(os.environ.get("IMPACKET_LOG", "/dev/null"))
    addr = ("127.0.0.1", listener.getsockname()[1])
    server.registerNamedPipe("netlogon", addr)
    server.registerNamedPipe("lsarpc", addr)
    threading.Thread(target=server.start, daemon=True).start()
    print("TCP=%d SMB=%d" % (addr[1], smb_port), flush=True)
    sys.stdin.read()


main()
