#!/usr/bin/python3
# A stand-in for the identity-mapping daemon: listens on <dir>/pipe and
# <privdir>/pipe, logs every request it reads and answers from a scenario.
# Records are packed with struct from the documented offsets, in host order.
#
# argv: socket dir, privileged dir, scenario (JSON), log file
# Scenario keys: version (27), stall_priv (never read on the privileged
# socket), priv (true: answer the privileged directory,
# false: refuse, or a path text to name), priv_dir_extra (hex bytes to send
# as that answer's extra data), listen_uid, answers {cmd: [answer, ...]}
# (used in order, the last one repeats). An answer: result (2), fields
# [[offset in data, kind, value]] with kind I (u32), i (i32), Q (u64),
# B (u8), s (hex text, a zero byte is added) or x (hex bytes), extra (hex),
# length (overrides the length field), rid_from_sid (answer the last
# sub-authority of the request's SID text as a u32), delay_ms, action
# ("close": no answer, "close_early": hang up before the extra data,
# "silent": no answer and keep the line open,
# "close_after": answer, then hang up), partial (send only that many bytes
# of the answer, then keep the line open without a word), trickle_ms and
# trickle_from (send that many bytes at once, then one byte every
# trickle_ms milliseconds until the answer is out or the client hangs up).
# Extra data above 1 MiB is read and dropped, and logged as "-": a test of
# a request of gigabytes sees it whole only by its answer coming.
import json
import os
import select
import socket
import struct
import sys
import threading
import time

REQ = 2096
RESP = 3496


def discard(c, n):
    """Reads n bytes and keeps none; None when the line ends first."""
    sink = bytearray(1 << 20)
    while n > 0:
        try:
            got = c.recv_into(sink, min(n, len(sink)))
        except OSError:
            return None
        if not got:
            return None
        n -= got
    return b""


def recvall(c, n):
    buf = b""
    while len(buf) < n:
        try:
            part = c.recv(n - len(buf))
        except OSError:
            return None
        if not part:
            return None
        buf += part
    return buf


def main():
    sockdir, privdir, scen_path, log_path = sys.argv[1:5]
    with open(scen_path) as f:
        sc = json.load(f)
    lock = threading.Lock()
    used = {}
    log = open(log_path, "a")

    listeners = []
    for name, d in (("main", sockdir), ("priv", privdir)):
        if not d or not os.path.isdir(d):
            continue
        path = os.path.join(d, "pipe")
        try:
            if os.path.lexists(path):
                os.unlink(path)
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.bind(path)
            os.chmod(path, 0o777)
        except OSError:
            continue
        listeners.append((name, s))
    if sc.get("listen_uid") is not None:
        os.setgid(sc["listen_uid"])
        os.setuid(sc["listen_uid"])
    for _, s in listeners:
        s.listen(64)

    def default_answer(cmd):
        if cmd == 0:
            return {"fields": [[0, "i", sc.get("version", 27)]]}
        if cmd == 47:
            priv = sc.get("priv", True)
            if "priv_dir_extra" in sc:
                return {"extra": sc["priv_dir_extra"]}
            if priv is False:
                return {"result": 1}
            d = priv if isinstance(priv, str) else privdir
            return {"extra": d.encode().hex() + "00"}
        return {}

    def pick(cmd):
        lst = sc.get("answers", {}).get(str(cmd))
        with lock:
            i = used.get(cmd, 0)
            used[cmd] = i + 1
        if not lst:
            return default_answer(cmd)
        return lst[min(i, len(lst) - 1)]

    def build(ans, data):
        buf = bytearray(RESP)
        extra = bytes.fromhex(ans.get("extra", ""))
        for off, kind, val in ans.get("fields", []):
            at = 8 + off
            if kind in ("I", "i", "Q", "B"):
                struct.pack_into("=" + kind, buf, at, val)
            elif kind == "s":
                raw = bytes.fromhex(val) + b"\0"
                buf[at:at + len(raw)] = raw
            elif kind == "x":
                raw = bytes.fromhex(val)
                buf[at:at + len(raw)] = raw
        if ans.get("rid_from_sid"):
            text = data[:256].split(b"\0")[0].decode()
            struct.pack_into("=I", buf, 8, int(text.rsplit("-", 1)[1]))
        length = ans.get("length", RESP + len(extra))
        struct.pack_into("=II", buf, 0, length, ans.get("result", 2))
        return bytes(buf) + extra

    conn_ids = [0]

    def serve(name, c, cid):
        if sc.get("stall_priv") and name == "priv":
            time.sleep(3600)  # a daemon that stops reading
        while True:
            rec = recvall(c, REQ)
            if rec is None:
                break
            length, cmd, _, pid, tflags, flags = struct.unpack_from("=6I", rec, 0)
            extra_len = struct.unpack_from("=I", rec, 0x828)[0]
            ans = pick(cmd)
            if ans.get("action") == "close_early":
                break  # hang up in the middle of the request
            if extra_len > (1 << 20):
                extra = discard(c, extra_len)
            else:
                extra = recvall(c, extra_len) if extra_len else b""
            if extra is None:
                break
            data = rec[0x118:0x820]
            with lock:
                log.write("%s %d %d %d %d %d %d %s %s %s %s\n" % (
                    name, cid, cmd, pid, tflags, flags, length, rec[0x18:0x118].hex(), data.hex(),
                    extra.hex() or "-", rec[0x820:0x828].hex()))
                log.flush()
            act = ans.get("action", "")
            if act == "close":
                break
            if act == "silent":
                while recvall(c, 1) is not None:
                    pass
                break
            if ans.get("delay_ms"):
                time.sleep(ans["delay_ms"] / 1000.0)
            try:
                if ans.get("partial"):
                    c.sendall(build(ans, data)[:ans["partial"]])
                    while recvall(c, 1) is not None:
                        pass
                    break
                if ans.get("trickle_ms"):
                    out = build(ans, data)
                    at = ans.get("trickle_from", 0)
                    c.sendall(out[:at])
                    for i in range(at, len(out)):
                        time.sleep(ans["trickle_ms"] / 1000.0)
                        c.sendall(out[i:i + 1])
                else:
                    c.sendall(build(ans, data))
            except OSError:
                break
            if act == "close_after":
                break
        c.close()

    sys.stdout.write("READY\n")
    sys.stdout.flush()
    socks = [s for _, s in listeners]
    names = {s: n for n, s in listeners}
    while True:
        ready, _, _ = select.select(socks, [], [])
        for s in ready:
            c, _ = s.accept()
            conn_ids[0] += 1
            t = threading.Thread(target=serve, args=(names[s], c, conn_ids[0]), daemon=True)
            t.start()


main()
