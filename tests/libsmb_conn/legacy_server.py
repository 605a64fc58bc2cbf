"""A scripted SMB1 server for the session setups no server here offers:
LANMAN2 and NT1 without extended security (plaintext, challenge-response,
guest). Requests are decoded with impacket's SMB structures and logged, one
JSON object per line, to LOG; replies are built by hand.

usage: legacy_server.py LOG --dialect LANMAN2|NT1 --secmode N [--dos-errors]
Prints "PORT=n" once listening on 127.0.0.1 and serves connections one
after another until killed. User "baduser" is refused (NT_STATUS_LOGON_FAILURE,
or ERRSRV/ERRbadpw with --dos-errors); every other user, and the empty one,
is accepted."""
import argparse
import hmac
import json
import socket
import struct

from impacket import smb
from impacket.ntlm import compute_lmhash, compute_nthash, ntlmssp_DES_encrypt

PASSWORD = "secret123"

CHALLENGE = b"\x01\x23\x45\x67\x89\xab\xcd\xef"
DIALECT_NAMES = {"LANMAN2": b"LM1.2X002", "NT1": b"NT LM 0.12"}


def recv_exact(conn, n):
    buf = b""
    while len(buf) < n:
        part = conn.recv(n - len(buf))
        if not part:
            raise EOFError
        buf += part
    return buf


def reply(req, cmd, status, words, data, dos_errors, tid=None, uid=None):
    hdr = bytearray(32)
    hdr[0:4] = b"\xffSMB"
    hdr[4] = cmd
    struct.pack_into("<I", hdr, 5, status)
    hdr[9] = 0x88  # reply, case insensitive
    flags2 = 0x0001 if dos_errors else 0x4001  # long names (+ NT status)
    struct.pack_into("<H", hdr, 10, flags2)
    struct.pack_into("<H", hdr, 24, tid if tid is not None else req["Tid"])
    struct.pack_into("<H", hdr, 26, req["Pid"])
    struct.pack_into("<H", hdr, 28, uid if uid is not None else req["Uid"])
    struct.pack_into("<H", hdr, 30, req["Mid"])
    body = bytes([len(words) // 2]) + words + struct.pack("<H", len(data)) + data
    pdu = bytes(hdr) + body
    return struct.pack(">I", len(pdu)) + pdu


def cstr(data, ofs):
    end = data.index(b"\x00", ofs)
    return data[ofs:end].decode("latin-1"), end + 1


def check_responses(entry, password):
    """Marks which known response the password field and NT field carry."""
    entry["lm_ok"] = password == ntlmssp_DES_encrypt(compute_lmhash(PASSWORD), CHALLENGE)
    nt = bytes.fromhex(entry.get("nt_response", ""))
    entry["ntv1_ok"] = nt == ntlmssp_DES_encrypt(compute_nthash(PASSWORD), CHALLENGE)
    entry["ntv2_ok"] = False
    if len(nt) > 24:
        owf = hmac.new(compute_nthash(PASSWORD), (entry["user"].upper() + entry["domain"]).encode("utf-16-le"),
                       "md5").digest()
        proof = hmac.new(owf, CHALLENGE + nt[16:], "md5").digest()
        entry["ntv2_ok"] = proof == nt[:16]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("log")
    ap.add_argument("--dialect", default="NT1")
    ap.add_argument("--secmode", type=int, default=3)
    ap.add_argument("--dos-errors", action="store_true")
    args = ap.parse_args()
    lsock = socket.socket()
    lsock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    lsock.bind(("127.0.0.1", 0))
    lsock.listen(4)
    print("PORT=%d" % lsock.getsockname()[1], flush=True)
    log = open(args.log, "a", buffering=1)
    while True:
        conn, _ = lsock.accept()
        try:
            serve(conn, args, log)
        except (EOFError, ConnectionError):
            pass
        conn.close()


def serve(conn, args, log):
    while True:
        nb = recv_exact(conn, 4)
        length = struct.unpack(">I", nb)[0] & 0x1FFFF
        raw = recv_exact(conn, length)
        pkt = smb.NewSMBPacket(data=raw)
        cmd = pkt["Command"]
        sub = smb.SMBCommand(pkt["Data"][0])
        words = sub["Parameters"]
        data = sub["Data"]
        entry = {"cmd": cmd, "wct": len(words) // 2, "words": list(struct.unpack("<%dH" % (len(words) // 2), words)),
                 "flags2": pkt["Flags2"]}
        if cmd == smb.SMB.SMB_COM_NEGOTIATE:
            dialects = [d for d in data.split(b"\x02") if d]
            names = [d.rstrip(b"\x00") for d in dialects]
            index = names.index(DIALECT_NAMES[args.dialect])
            if args.dialect == "NT1":
                caps = 0x00000010 | 0x00000040 * (not args.dos_errors)
                w = struct.pack("<HBHHIIIIQhB", index, args.secmode, 50, 1, 65536, 65536, 0x11223344, caps, 0, 0,
                                len(CHALLENGE))
                d = CHALLENGE + "WORKGROUP".encode("utf-16-le") + b"\x00\x00"
            else:
                w = struct.pack("<HHHHHHIHHhHH", index, args.secmode, 4356, 50, 1, 0, 0x11223344, 0, 0, 0,
                                len(CHALLENGE), 0)
                d = CHALLENGE + b"WORKGROUP\x00"
            conn.sendall(reply(pkt, cmd, 0, w, d, args.dos_errors))
        elif cmd == smb.SMB.SMB_COM_SESSION_SETUP_ANDX:
            wct = len(words) // 2
            if wct == 10:
                pwlen = entry["words"][7]
                password = data[:pwlen]
                ofs = pwlen
            else:
                lmlen, ntlen = entry["words"][7], entry["words"][8]
                password = data[:lmlen]
                entry["nt_response"] = data[lmlen:lmlen + ntlen].hex()
                ofs = lmlen + ntlen
            entry["password"] = password.hex()
            entry["user"], ofs = cstr(data, ofs)
            entry["domain"], ofs = cstr(data, ofs)
            entry["native_os"], ofs = cstr(data, ofs)
            entry["native_lanman"], ofs = cstr(data, ofs)
            check_responses(entry, password)
            log.write(json.dumps(entry) + "\n")
            if entry["user"].lower() == "baduser":
                status = (0x02 | 2 << 16) if args.dos_errors else 0xC000006D
                conn.sendall(reply(pkt, cmd, status, b"", b"", args.dos_errors))
                continue
            action = 1 if entry["user"] == "" else 0
            w = struct.pack("<BBHH", 0xFF, 0, 0, action)
            d = b"Unix\x00Scripted\x00SCRIPTDOM\x00"
            conn.sendall(reply(pkt, cmd, 0, w, d, args.dos_errors, uid=100))
        elif cmd == smb.SMB.SMB_COM_TREE_CONNECT_ANDX:
            pwlen = entry["words"][3]
            entry["password"] = data[:pwlen].hex()
            log.write(json.dumps(entry) + "\n")
            w = struct.pack("<BBHH", 0xFF, 0, 0, 0x0001)
            conn.sendall(reply(pkt, cmd, 0, w, b"A:\x00NTFS\x00", args.dos_errors, tid=7))
        else:
            log.write(json.dumps(entry) + "\n")
            conn.sendall(reply(pkt, cmd, 0, b"", b"", args.dos_errors))


main()
