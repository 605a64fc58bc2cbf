#!/usr/bin/python3
"""An independent peer of the messaging datagram format, written from the
format description alone: 8-byte cookies, fragments with a 20-byte header
(1024-byte datagrams, 1004 payload bytes each), the 52-byte message header
and descriptors as SCM_RIGHTS.

  dgram_peer.py to_us   <socket dir> <pid> <unique>   send crafted datagrams
  dgram_peer.py from_us <socket dir> <pid> <unique>   decode what it sends
"""
import array
import os
import socket
import struct
import sys

FRAG = 1024


def server_id(pid, unique, task=0, vnn=0xFFFFFFFF):
    return struct.pack("<QIIQ", pid, task, vnn, unique)


def header(dst, src, msg_type):
    return dst + src + struct.pack("<I", msg_type)


def pattern(n, seed):
    return bytes((i * 13 + seed) & 0xFF for i in range(n))


class Peer:
    def __init__(self, sock_dir):
        self.sock_dir = sock_dir
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.path = os.path.join(sock_dir, str(os.getpid()))
        self.sock.bind(self.path)
        self.cookie = 1

    def close(self):
        self.sock.close()
        os.unlink(self.path)

    def send(self, dst_pid, data, fds=()):
        addr = os.path.join(self.sock_dir, str(dst_pid))
        if fds:
            rights = array.array("i", fds).tobytes()
            self.sock.sendmsg([data], [(socket.SOL_SOCKET, socket.SCM_RIGHTS, rights)], 0, addr)
        else:
            self.sock.sendto(data, addr)

    def fragments(self, msg, sender_pid=None, total=None):
        hdr = struct.pack("<QIii", self.cookie,
                          len(msg) if total is None else total,
                          os.getpid() if sender_pid is None else sender_pid,
                          self.sock.fileno())
        self.cookie += 1
        room = FRAG - 20
        return [hdr + msg[i:i + room] for i in range(0, len(msg), room)]

    def send_message(self, dst_pid, msg, fds=()):
        if len(msg) <= FRAG - 8:
            self.send(dst_pid, struct.pack("<Q", 0) + msg, fds)
            return
        frags = self.fragments(msg)
        for i, f in enumerate(frags):
            self.send(dst_pid, f, fds if i == len(frags) - 1 else ())


def to_us(sock_dir, pid, unique):
    p = Peer(sock_dir)
    me = server_id(os.getpid(), 0)
    dst = server_id(pid, unique)
    a1, a2 = socket.socketpair()
    b1, b2 = socket.socketpair()
    print("ready", os.getpid(), flush=True)
    # One whole datagram of exactly 1024 bytes, with a descriptor.
    p.send_message(pid, header(dst, me, 0x7100) + pattern(1024 - 8 - 52, 1), [a2.fileno()])
    # 1017 bytes: fragments of 1004 and 13 payload bytes, descriptor last.
    p.send_message(pid, header(dst, me, 0x7101) + pattern(1017 - 52, 2), [b2.fileno()])
    p.send_message(pid, header(dst, me, 0x7102) + pattern(100000, 3))
    # Spoofed source pid in the message header: dropped.
    liar = server_id(os.getpid() + 1, 0)
    p.send_message(pid, header(dst, liar, 0x7103) + b"spoof")
    # Spoofed sender pid in the fragment header: dropped.
    msg = header(dst, me, 0x7104) + pattern(2000, 4)
    for f in p.fragments(msg, sender_pid=os.getpid() + 1):
        p.send(pid, f)
    # A fragment announcing 2 GiB: refused before anything is allocated.
    p.send(pid, p.fragments(b"x" * 10, total=0x80000000)[0])
    # 300 unfinished messages from us, then 16 each from 20 other pids.
    for s in range(300):
        p.send(pid, struct.pack("<QIii", 1, 5000, os.getpid(), 1000 + s) + b"p")
    children = []
    for c in range(20):
        child = os.fork()
        if child == 0:
            q = Peer(sock_dir)
            for s in range(16):
                q.send(pid, struct.pack("<QIii", 1, 5000, os.getpid(), s) + b"c")
            q.close()
            os._exit(0)
        children.append(child)
    for child in children:
        os.waitpid(child, 0)
    print("children", " ".join(str(c) for c in children), flush=True)
    p.send_message(pid, header(dst, me, 0x7105) + b"sentinel")
    # The other side writes into both passed descriptors.
    a1.settimeout(10)
    b1.settimeout(10)
    ok = a1.recv(2) == b"ok" and b1.recv(2) == b"ok"
    p.close()
    print("done", "ok" if ok else "bad", flush=True)


def from_us(sock_dir, pid, unique):
    p = Peer(sock_dir)
    print("ready", os.getpid(), flush=True)
    problems = []
    partial = None
    seen = []
    want = {0x7200: 0, 0x7201: 1016 - 52, 0x7202: 1017 - 52, 0x7203: 100000}
    while len(seen) < len(want):
        data, fds, _, _ = socket.recv_fds(p.sock, 70000, 10)
        cookie = struct.unpack_from("<Q", data)[0]
        if cookie == 0:
            msg, msg_fds = data[8:], fds
            if len(data) > FRAG:
                problems.append("whole datagram of %d bytes" % len(data))
        else:
            total, spid, ssock = struct.unpack_from("<Iii", data, 8)
            if spid != pid:
                problems.append("fragment sender_pid %d" % spid)
            if partial is None:
                partial = [cookie, total, ssock, b""]
            if [cookie, total, ssock] != partial[:3]:
                problems.append("fragment header changed")
            partial[3] += data[20:]
            done = len(partial[3]) >= total
            if not done and len(data) != FRAG:
                problems.append("short inner fragment %d" % len(data))
            if fds and not done:
                problems.append("descriptor on an inner fragment")
            if not done:
                continue
            msg, msg_fds = partial[3], fds
            partial = None
        dpid, = struct.unpack_from("<Q", msg, 0)
        spid, _, _, sunique = struct.unpack_from("<QIIQ", msg, 24)
        mtype, = struct.unpack_from("<I", msg, 48)
        body = msg[52:]
        if dpid != os.getpid() or spid != pid or sunique != unique:
            problems.append("header of 0x%x" % mtype)
        if mtype not in want or len(body) != want[mtype] or body != pattern(len(body), mtype & 0xFF):
            problems.append("body of 0x%x (%d bytes)" % (mtype, len(body)))
        if mtype == 0x7203:
            if len(msg_fds) != 1:
                problems.append("descriptors %r" % msg_fds)
            else:
                os.write(msg_fds[0], b"hi")
        for fd in msg_fds:
            os.close(fd)
        seen.append(mtype)
    p.close()
    print("result", "ok" if not problems else "; ".join(problems), flush=True)


if __name__ == "__main__":
    mode, sock_dir, pid, unique = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    {"to_us": to_us, "from_us": from_us}[mode](sock_dir, pid, unique)
