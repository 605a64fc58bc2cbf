"""impacket's SimpleSMBServer on 127.0.0.1 for the transport tests.

usage: impacket_server.py SHARE_DIR [smb2] [endless | listing=N]
Prints "PORT=n" once listening; serves until killed. User tester/secret123,
or IMPACKET_USER and IMPACKET_PASSWORD from the environment (scripts/demo
gives its own there: the command line is readable by every local user).
IMPACKET_LISTEN names another loopback-range address to listen on (a test's
own network namespace).
With "endless" a directory listing never ends: every SMB2 QUERY_DIRECTORY of
FileIdBothDirectoryInformation, and every SMB1 FIND_FIRST2/FIND_NEXT2 of
SMB_FIND_FILE_BOTH_DIRECTORY_INFO, is answered with a full buffer of new
entries and no end of search, until 128 MiB have gone or 30 seconds have
passed. With "listing=N" such a listing of new entries ends, with no more
files, after N entries (named e00000, e00001, ...): a listing of any size
that costs the server nothing to make."""
import os
import socket
import struct
import sys
import time

from impacket import smb
from impacket import smb3structs as smb2
from impacket import smbserver
from impacket.nt_errors import STATUS_NO_MORE_FILES, STATUS_SUCCESS
from impacket.ntlm import compute_lmhash, compute_nthash

FILEID_BOTH_DIRECTORY_INFORMATION = 0x25


def endless_listing(inner, limit=None, names="endless-%010d.txt"):
    original = inner.hookSmb2Command(smb2.SMB2_QUERY_DIRECTORY, None)
    shared = {"sent": 0, "next": 0, "until": time.monotonic() + 30}
    handles = {}
    state = shared  # the SMB1 searches' state

    def query_directory(connId, smbServer, recvPacket):
        request = smb2.SMB2QueryDirectory(recvPacket["Data"])
        if request["FileInformationClass"] != FILEID_BOTH_DIRECTORY_INFORMATION:
            return original(connId, smbServer, recvPacket)
        if limit is not None:
            # Each open directory lists from the start.
            key = bytes(recvPacket["Data"][8:24])  # the directory's file id
            state = handles.setdefault(key, {"sent": 0, "next": 0})
            if state["next"] >= limit:
                return [smb2.SMB2Error()], None, STATUS_NO_MORE_FILES
        else:
            state = shared
            if state["sent"] >= 128 << 20 or time.monotonic() > state["until"]:
                return [smb2.SMB2Error()], None, STATUS_NO_MORE_FILES
        room = min(request["OutputBufferLength"], 1 << 16)
        t = 133000000000000000
        entries = []
        total = 0
        while limit is None or state["next"] < limit:
            i = state["next"]
            name = (names % i).encode("utf-16le")
            e = struct.pack("<LLQQQQQQLLLBB24sHQ", 0, i, t, t, t, t, 0, 0, 0x20, len(name), 0, 0, 0, b"", 0,
                            i + 1) + name
            e += b"\0" * ((8 - len(e) % 8) % 8)
            if total + len(e) > room:
                break
            entries.append(e)
            total += len(e)
            state["next"] += 1
        data = b""
        for k, e in enumerate(entries):
            if k + 1 < len(entries):
                e = struct.pack("<L", len(e)) + e[4:]
            data += e
        state["sent"] += len(data)
        resp = smb2.SMB2QueryDirectory_Response()
        resp["OutputBufferOffset"] = 0x48
        resp["OutputBufferLength"] = len(data)
        resp["Buffer"] = data
        return [resp], None, STATUS_SUCCESS

    inner.hookSmb2Command(smb2.SMB2_QUERY_DIRECTORY, query_directory)

    # SMB1: the searches of level SMB_FIND_FILE_BOTH_DIRECTORY_INFO.
    originals = {}

    def find(command):
        def handler(connId, smbServer, recvPacket, parameters, data, maxDataCount):
            first = command == smb.SMB.TRANS2_FIND_FIRST2
            level = struct.unpack_from("<H", parameters, 6 if first else 4)[0]
            if level != smb.SMB_FIND_FILE_BOTH_DIRECTORY_INFO:
                return originals[command](connId, smbServer, recvPacket, parameters, data, maxDataCount)
            if state["sent"] >= 128 << 20 or time.monotonic() > state["until"]:
                return b"", b"", b"", STATUS_NO_MORE_FILES
            wanted = struct.unpack_from("<H", parameters, 2)[0]
            room = min(maxDataCount, 1 << 16)
            out = b""
            count = 0
            last = 0
            t = 133000000000000000
            while count < wanted:
                name = ("endless-%010d.txt" % state["next"]).encode("utf-16le")
                entry = struct.pack("<LLQQQQQQLLLBB24s", 0, 0, t, t, t, t, 0, 0, 0x20, len(name), 0, 0, 0, b"")
                entry += name
                entry += b"\0" * ((8 - len(entry) % 8) % 8)
                entry = struct.pack("<L", len(entry)) + entry[4:]
                if len(out) + len(entry) > room:
                    break
                last = len(out)
                out += entry
                count += 1
                state["next"] += 1
            state["sent"] += len(out)
            if first:
                params = smb.SMBFindFirst2Response_Parameters()
                params["SID"] = 1
            else:
                params = smb.SMBFindNext2Response_Parameters()
            params["SearchCount"] = count
            params["EndOfSearch"] = 0
            params["LastNameOffset"] = last
            return b"", params, out, STATUS_SUCCESS

        originals[command] = inner.hookTransaction2(command, handler)

    find(smb.SMB.TRANS2_FIND_FIRST2)
    find(smb.SMB.TRANS2_FIND_NEXT2)


def main():
    share = sys.argv[1]
    smb2_on = "smb2" in sys.argv[2:]
    address = os.environ.get("IMPACKET_LISTEN", "127.0.0.1")
    probe = socket.socket()
    probe.bind((address, 0))
    port = probe.getsockname()[1]
    probe.close()
    server = smbserver.SimpleSMBServer(listenAddress=address, listenPort=port)
    server.addShare("SHARE", share, "korvi test share")
    user = os.environ.get("IMPACKET_USER", "tester")
    password = os.environ.get("IMPACKET_PASSWORD", "secret123")
    server.addCredential(user, 1000, compute_lmhash(password), compute_nthash(password))
    server.setSMB2Support(smb2_on)
    server.setLogFile(os.environ.get("IMPACKET_LOG", "/dev/null"))
    if "endless" in sys.argv[2:]:
        endless_listing(server._SimpleSMBServer__server)
    for arg in sys.argv[2:]:
        if arg.startswith("listing="):
            endless_listing(server._SimpleSMBServer__server, int(arg[8:]), "e%05d")
    print("PORT=%d" % port, flush=True)
    server.start()


main()
