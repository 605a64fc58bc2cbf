"""Two impacket SMB1 servers in one process for the DFS tests, on port 445
of 127.0.0.1 (server A) and 127.0.0.2 (server B), inside the test's private
network namespace. Referrals are version-3 entries built with impacket's
structure packing; a path behind a link answers STATUS_PATH_NOT_COVERED.

usage: dfs_server.py DIR_A DIR_B
Prints "PORT=445" once both listen."""
import os
import struct
import sys
import threading
import time

from impacket import smb, smbserver
from impacket.ntlm import compute_lmhash, compute_nthash
from impacket.structure import Structure

STATUS_PATH_NOT_COVERED = 0xC0000257
STATUS_NOT_FOUND = 0xC0000225
CAP_DFS = 0x1000
TRANS2_QUERY_PATH_INFORMATION = 0x0005
TRANS2_GET_DFS_REFERRAL = 0x0010

# share -> links (first component -> targets), or a proxy target for the
# share itself. Names compare without regard to case.
SERVERS = {
    "127.0.0.1": {
        "DFSROOT": {"links": {
            "link": ["\\127.0.0.2\\SHARE2\\target"],
            "loop": ["\\127.0.0.1\\DFSROOT\\loop"],
            "two": ["\\127.0.0.9\\NOPE", "\\127.0.0.2\\OTHER\\second"],
            "known": ["\\127.0.0.9\\NOPE", "\\127.0.0.2\\SHARE2\\k"],
        }},
        "PROXY": {"proxy": "\\127.0.0.2\\PROXY2"},
    },
    "127.0.0.2": {
        "SHARE2": {},
        "OTHER": {},
        "PROXY2": {"proxy": "\\127.0.0.1\\PROXY"},
    },
}


class ReferralV3(Structure):
    structure = (
        ("VersionNumber", "<H=3"),
        ("Size", "<H=34"),
        ("ServerType", "<H=1"),
        ("ReferralEntryFlags", "<H=0"),
        ("TimeToLive", "<L=300"),
        ("DFSPathOffset", "<H=0"),
        ("DFSAlternatePathOffset", "<H=0"),
        ("NetworkAddressOffset", "<H=0"),
        ("ServiceSiteGuid", "16s=b''"),
    )


def utf16z(s):
    return s.encode("utf-16le") + b"\0\0"


def parse_path(data):
    end = 0
    while end + 1 < len(data) and data[end:end + 2] != b"\0\0":
        end += 2
    return data[:end].decode("utf-16le")


def referral_blob(consumed, targets):
    header = struct.pack("<HHL", len(consumed.encode("utf-16le")), len(targets), 3)
    entries = b""
    strings = b""
    base = len(header) + 34 * len(targets)
    for i, target in enumerate(targets):
        e = ReferralV3()
        here = len(header) + 34 * i
        e["DFSPathOffset"] = base + len(strings) - here
        strings += utf16z(consumed)
        e["DFSAlternatePathOffset"] = base + len(strings) - here
        strings += utf16z(consumed)
        e["NetworkAddressOffset"] = base + len(strings) - here
        strings += utf16z(target)
        e["ServiceSiteGuid"] = b"\0" * 16
        entries += e.getData()
    return header + entries + strings


def lookup(host, path):
    """(consumed, targets) for a DFS path, or None."""
    parts = [p for p in path.split("\\") if p]
    if len(parts) < 2:
        return None
    shares = {k.lower(): v for k, v in SERVERS[host].items()}
    share = shares.get(parts[1].lower())
    if share is None:
        return None
    if "proxy" in share and len(parts) == 2:
        return "\\" + "\\".join(parts[:2]), [share["proxy"]]
    links = share.get("links", {})
    if len(parts) >= 3 and parts[2].lower() in links:
        return "\\" + "\\".join(parts[:3]), links[parts[2].lower()]
    return None


def serve(host, directory):
    server = smbserver.SimpleSMBServer(listenAddress=host, listenPort=445)
    for share in SERVERS[host]:
        server.addShare(share, directory, "dfs test share")
    server.addCredential("tester", 1000, compute_lmhash("secret123"), compute_nthash("secret123"))
    server.setSMB2Support(False)
    server.setLogFile(os.environ.get("IMPACKET_LOG", "/dev/null"))
    inner = server._SimpleSMBServer__server

    def get_referral(connId, smbServer, recvPacket, parameters, data, maxDataCount):
        found = lookup(host, parse_path(parameters[2:]))
        if found is None:
            return b"", b"", b"", STATUS_NOT_FOUND
        return b"", b"", referral_blob(*found), 0

    original_qpi = inner.hookTransaction2(TRANS2_QUERY_PATH_INFORMATION, None)

    def query_path(connId, smbServer, recvPacket, parameters, data, maxDataCount):
        name = parse_path(parameters[6:])
        parts = [p for p in name.split("\\") if p]
        if len(parts) >= 2 and parts[0] == host:
            if lookup(host, name) is not None:
                return b"", b"", b"", STATUS_PATH_NOT_COVERED
            parameters = parameters[:6] + utf16z("\\".join(parts[2:]))
        return original_qpi(connId, smbServer, recvPacket, parameters, data, maxDataCount)

    inner.hookTransaction2(TRANS2_QUERY_PATH_INFORMATION, query_path)
    inner.hookTransaction2(TRANS2_GET_DFS_REFERRAL, get_referral)

    original_negotiate = inner.hookSmbCommand(smb.SMB.SMB_COM_NEGOTIATE, None)

    def negotiate(connId, smbServer, SMBCommand, recvPacket):
        cmds, packets, status = original_negotiate(connId, smbServer, SMBCommand, recvPacket)
        for packet in packets or []:
            for c in packet["Data"]:
                c["Parameters"]["Capabilities"] |= CAP_DFS
        return cmds, packets, status

    inner.hookSmbCommand(smb.SMB.SMB_COM_NEGOTIATE, negotiate)

    original_tcon = inner.hookSmbCommand(smb.SMB.SMB_COM_TREE_CONNECT_ANDX, None)

    def tree_connect(connId, smbServer, SMBCommand, recvPacket):
        cmds, packets, status = original_tcon(connId, smbServer, SMBCommand, recvPacket)
        # Server A's trees are in DFS, server B's are plain shares.
        if host == "127.0.0.1":
            for packet in packets or []:
                for c in packet["Data"]:
                    c["Parameters"]["OptionalSupport"] |= 0x0002
        return cmds, packets, status

    inner.hookSmbCommand(smb.SMB.SMB_COM_TREE_CONNECT_ANDX, tree_connect)
    server.start()


def main():
    threads = []
    for host, directory in (("127.0.0.1", sys.argv[1]), ("127.0.0.2", sys.argv[2])):
        t = threading.Thread(target=serve, args=(host, directory), daemon=True)
        t.start()
        threads.append(t)
    time.sleep(1.0)
    print("PORT=445", flush=True)
    for t in threads:
        t.join()


main()
