#!/usr/bin/python3
"""A NetBIOS name server for the exchange tests, run inside their network
namespace: it listens on UDP 137 (unicast and broadcast) and answers by
the name asked for.

  nbns_responder.py LOG ADDR OTHER

ADDR is the server's own address, OTHER a second address of the same
namespace that answers where a test wants a reply from the wrong host.
Every packet received is appended to LOG as "<seconds> <hex>" lines, so the
test can put them in a pcap for tshark. "ready" on stdout once listening.

Names (the first label, decoded):
  POSITIVE  one address 10.77.0.50          GROUP  a group name, two addresses
  NEGATIVE  result code 3                   MULTI  answers from ADDR and OTHER
  SILENT    never answered                  WRONGADDR  OTHER first, ADDR 0.3 s later
  WRONGPORT ADDR from another port first (10.66.6.7), from 137 0.3 s later
  WACK<n>   a WACK with ttl n, the answer 1.5 s later
  HOSTILE   node status claiming 200 names  STATUS  node status, two names
  OVERCOUNT node status claiming 255 names, carrying two and the statistics
  CONFLICT  registration answered with result code 6
  anything else is registered, refreshed or released with result code 0
"""
import select
import socket
import struct
import sys
import threading
import time

# Linux's SO_TIMESTAMPNS, which the socket module does not name.
SO_TIMESTAMPNS = 35


def decode_name(data, off):
    n = data[off]
    raw = data[off + 1:off + 1 + n]
    name = bytes(((raw[i] - 65) << 4) | (raw[i + 1] - 65) for i in range(0, 32, 2))
    end = off
    while data[end] != 0:
        end += data[end] + 1
    return name[:15].rstrip(b" \0").decode(), name[15], end + 1


def encode_name(name, typ):
    raw = name.encode().ljust(15, b" ") + bytes([typ])
    return b"\x20" + bytes(c for b in raw for c in (65 + (b >> 4), 65 + (b & 15))) + b"\0"


def answer(trn, flags, name, typ, rtype, ttl, rdata):
    head = struct.pack(">HHHHHH", trn, flags, 0, 1, 0, 0)
    return head + encode_name(name, typ) + struct.pack(">HHIH", rtype, 1, ttl, len(rdata)) + rdata


def addr(flags, ip):
    return struct.pack(">H", flags) + socket.inet_aton(ip)


def main():
    log, me, other = sys.argv[1], sys.argv[2], sys.argv[3]
    rx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    rx.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    rx.bind(("0.0.0.0", 137))
    # Answers leave from port 137 of the address that answers, as a name
    # server's do; a query to one of these addresses arrives on its socket
    # (the more specific binding), a broadcast on rx.
    tx = {}
    for a in (me, other):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((a, 137))
        tx[a] = s
    listening = [rx] + list(tx.values())
    # each packet's time is the kernel's arrival time, not when this
    # process got to run
    for s in listening:
        s.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
    stray = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    stray.bind((me, 0))
    start = time.time()
    out = open(log, "a", buffering=1)
    # one write: the test stops reading once it has the word
    try:
        sys.stdout.write("ready\n")
        sys.stdout.flush()
    except BrokenPipeError:
        pass

    def later(delay, src, data, to):
        threading.Timer(delay, lambda: tx[src].sendto(data, to)).start()

    while True:
        ready, _, _ = select.select(listening, [], [])
        data, anc, _, peer = ready[0].recvmsg(2048, socket.CMSG_SPACE(16))
        arrived = time.time()
        for level, kind, value in anc:
            if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS:
                sec, nsec = struct.unpack('qq', value[:16])
                arrived = sec + nsec / 1e9
        out.write("%.3f %s\n" % (arrived - start, data.hex()))
        trn, flags = struct.unpack(">HH", data[:4])
        if flags & 0x8000:
            continue
        name, typ, end = decode_name(data, 12)
        qtype = struct.unpack(">H", data[end:end + 2])[0]
        opcode = (flags >> 11) & 0xF
        ok = 0x8000 | 0x0400 | (flags & 0x7800)
        if opcode in (5, 6, 8, 9, 15):
            rcode = 6 if name == "CONFLICT" else 0
            if name == "SILENT" or (opcode in (5, 15) and name == "QUIET"):
                continue
            rr = data[end + 4:]
            ip = socket.inet_ntoa(rr[-4:])
            tx[me].sendto(answer(trn, ok | rcode, name, typ, 0x20, 300, addr(0, ip)), peer)
            continue
        if qtype == 0x21:
            if name == "SILENT":
                continue
            if name == "HOSTILE":
                rdata = b"\xc8" + b"A" * 30
            else:
                rdata = b"\xff" if name == "OVERCOUNT" else b"\x02"
                for n, t, f in (("FILESRV", 0x20, 0x0400), ("CORP", 0x00, 0x8400)):
                    rdata += n.encode().ljust(15, b" ") + bytes([t]) + struct.pack(">H", f)
                rdata += bytes(46)
            tx[me].sendto(answer(trn, ok, "*", 0, 0x21, 0, rdata), peer)
        elif name == "SILENT":
            pass
        elif name == "NEGATIVE":
            tx[me].sendto(answer(trn, ok | 3, name, typ, 0x20, 0, b""), peer)
        elif name == "GROUP":
            rd = addr(0x8000, "10.77.0.51") + addr(0x8000, "10.77.0.52")
            tx[me].sendto(answer(trn, ok, name, typ, 0x20, 300, rd), peer)
        elif name == "MULTI":
            tx[me].sendto(answer(trn, ok, name, typ, 0x20, 300, addr(0, "10.77.0.61")), peer)
            later(0.1, other, answer(trn, ok, name, typ, 0x20, 300, addr(0, "10.77.0.62")), peer)
        elif name == "WRONGADDR":
            tx[other].sendto(answer(trn, ok, name, typ, 0x20, 300, addr(0, "10.66.6.6")), peer)
            later(0.3, me, answer(trn, ok, name, typ, 0x20, 300, addr(0, "10.77.0.50")), peer)
        elif name == "WRONGPORT":
            stray.sendto(answer(trn, ok, name, typ, 0x20, 300, addr(0, "10.66.6.7")), peer)
            later(0.3, me, answer(trn, ok, name, typ, 0x20, 300, addr(0, "10.77.0.50")), peer)
        elif name.startswith("WACK"):
            ttl = int(name[4:])
            wack = struct.pack(">HHHHHH", trn, 0x8000 | 0x3800 | 0x0400, 0, 1, 0, 0)
            wack += encode_name(name, typ) + struct.pack(">HHIH", 0x20, 1, ttl, 2) + data[2:4]
            tx[me].sendto(wack, peer)
            later(1.5, me, answer(trn, ok, name, typ, 0x20, 300, addr(0, "10.77.0.50")), peer)
        else:
            tx[me].sendto(answer(trn, ok, name, typ, 0x20, 300, addr(0, "10.77.0.50")), peer)


if __name__ == "__main__":
    main()
