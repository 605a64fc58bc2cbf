#!/ usr / bin / python3
"""Packs and unpacks SMB2 ioctl payloads with impacket's smb3structs, the
independent check of the copy-chunk, resume-key and interface records.

  impacket_fs.py decode copychunk|resume|iface HEX   prints the fields
  impacket_fs.py encode copychunk|resume|iface       prints a packed example
"""
import socket
import struct
import sys

from impacket import smb3structs as s


class CopyChunkHeader(s.Structure):
    """SRV_COPYCHUNK_COPY's own fields; its chunk-size expression names a
    class that its unpacking cannot see, so the chunks come one by one."""
    structure = s.SRV_COPYCHUNK_COPY.structure[:3] + (("Chunks", ":"),)


def decode(kind, data):
    if kind == "copychunk":
        r = CopyChunkHeader(data)
        chunks = []
        raw = r["Chunks"]
        for i in range(r["ChunkCount"]):
            c = s.SRV_COPYCHUNK(raw[i * 24:(i + 1) * 24])
            chunks.append("%d:%d:%d" % (c["SourceOffset"], c["TargetOffset"], c["Length"]))
        return "key=%s count=%d chunks=%s" % (r["SourceKey"].hex(), r["ChunkCount"], ",".join(chunks))
    if kind == "resume":
        r = s.SRV_REQUEST_RESUME_KEY(data)
        return "key=%s ctxlen=%d" % (r["ResumeKey"].hex(), r["ContextLength"])
    if kind == "iface":
        out = []
        at = 0
        while True:
            r = s.NETWORK_INTERFACE_INFO(data[at:at + 152])
            sa = r["SockAddr_Storage"]
            family = struct.unpack("<H", sa[:2])[0]
            addr = socket.inet_ntoa(sa[4:8]) if family == 2 else sa[8:24].hex()
            out.append("%d:%d:%d:%d:%s" % (r["IfIndex"], r["Capability"], r["LinkSpeed"], family, addr))
            if r["Next"] == 0:
                break
            at += r["Next"]
        return " ".join(out)
    raise SystemExit("unknown kind")


def encode(kind):
    if kind == "copychunk":
        r = s.SRV_COPYCHUNK_COPY()
        r["SourceKey"] = bytes(range(24))
        chunks = b""
        for so, to, ln in ((100, 200, 300), (400, 500, 600)):
            c = s.SRV_COPYCHUNK()
            c["SourceOffset"], c["TargetOffset"], c["Length"] = so, to, ln
            chunks += c.getData()
        r["ChunkCount"] = 2
        r["Chunks"] = chunks
        return r.getData()
    if kind == "resume":
        r = s.SRV_REQUEST_RESUME_KEY()
        r["ResumeKey"] = bytes(range(100, 124))
        r["ContextLength"] = 4
        r["Context"] = b"\x01\x02\x03\x04"
        return r.getData()
    if kind == "iface":
        out = b""
        for i, (ip, nxt) in enumerate((("10.0.0.5", 152), ("172.16.0.9", 0))):
            r = s.NETWORK_INTERFACE_INFO()
            r["Next"] = nxt
            r["IfIndex"] = 11 + i
            r["Capability"] = 1 + i
            r["LinkSpeed"] = 25000000000 * (i + 1)
            r["SockAddr_Storage"] = struct.pack("<HH", 2, 0) + socket.inet_aton(ip) + b"\0" * 120
            out += r.getData()
        return out
    raise SystemExit("unknown kind")


if __name__ == "__main__":
    if sys.argv[1] == "decode":
        print(decode(sys.argv[2], bytes.fromhex(sys.argv[3])))
    else:
        print(encode(sys.argv[2]).hex())
