"""impacket's SMB1 server scripted for the directory and print tests.

usage: scripted_peer.py SHARE_DIR PRINT_DIR LOG [nosrvsvc] [notify]
Serves SHARE_DIR as "SHARE" and PRINT_DIR as the print queue "PRINTER"
(user tester/secret123) and prints "PORT=n" once listening. Every write and
every LANMAN print call is appended to LOG as one line:
  WRITE <share> <bytes>
  JOBENUM <share> <level>
  JOBDEL <id> <status>
The print queue holds the jobs of JOBS; deleting one takes it off. With
"nosrvsvc" the server service pipe is gone, so share listings can only use
the LANMAN call. With "notify" the server answers each change-notify
request after NOTIFY_DELAY seconds with one change (added, "new.txt"),
logging "NOTIFY <completion filter>"."""
import os
import socket
import struct
import sys
import time

from impacket import smb, smb3structs, smbserver
from impacket.ntlm import compute_lmhash, compute_nthash

# id -> (priority, user, document, size, submitted)
JOBS = {
    3: (1, "alice", "report.pdf", 1234, 1700000000),
    7: (5, "bob", "letter.doc", 99, 1700000600),
}
NERR_SUCCESS = 0
NERR_JOB_NOT_FOUND = 2151
RAP_SHARE_ENUM = 0
RAP_JOB_ENUM = 76
RAP_JOB_DEL = 81
NOTIFY_DELAY = 4.0
NT_TRANSACT_NOTIFY_CHANGE = 4


class NTTransResponseData(smb.SMBNTTransactionResponse_Data):
    """impacket's NT transaction reply fills fields of other names, and
    counts its offsets from byte 73 where the bytes start at 71; this takes
    the fields under the names the structure packs and pads the parameters
    out to where the offset says they are."""
    NAMES = {"NT_Trans_Parameters": "Trans_Parameters", "NT_Trans_Data": "Trans_Data",
             "NT_Trans_DataLength": "Trans_DataLength"}

    def __setitem__(self, key, value):
        if key == "Pad1" and value:
            value += b"\xff\xff"
        super().__setitem__(self.NAMES.get(key, key), value)


def c_string(data, at):
    end = data.index(b"\0", at)
    return data[at:end].decode("latin-1"), end + 1


def job_enum_reply():
    """Level 2 job records (WWzWWDDzz, 28 bytes) followed by their strings."""
    converter = 0
    records = b""
    strings = b""
    base = 28 * len(JOBS)
    for job_id in sorted(JOBS):
        priority, user, document, size, submitted = JOBS[job_id]
        user_at = base + len(strings)
        strings += user.encode() + b"\0"
        doc_at = base + len(strings)
        strings += document.encode() + b"\0"
        records += struct.pack("<HHLHHLLLL", job_id, priority, user_at + converter, 0, 0, submitted, size, 0,
                               doc_at + converter)
    params = struct.pack("<HHHH", NERR_SUCCESS, converter, len(JOBS), len(JOBS))
    return params, records + strings


def share_enum_reply(shares):
    """Level 1 share records (B13BWz, 20 bytes) followed by the comments.
    impacket's own answer fails under Python 3, so the script gives it."""
    records = b""
    comments = b""
    base = 20 * len(shares)
    for name, (share_type, comment) in shares.items():
        records += struct.pack("<13sxHL", name.encode()[:12], share_type, base + len(comments))
        comments += comment.encode() + b"\0"
    params = struct.pack("<HHHH", NERR_SUCCESS, 0, len(shares), len(shares))
    return params, records + comments


def main():
    share_dir, print_dir, log_path = sys.argv[1:4]
    nosrvsvc = "nosrvsvc" in sys.argv[4:]
    notify = "notify" in sys.argv[4:]
    logf = open(log_path, "a", buffering=1)

    probe = socket.socket()
    probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1]
    probe.close()
    server = smbserver.SimpleSMBServer(listenAddress="127.0.0.1", listenPort=port)
    server.addShare("SHARE", share_dir, "korvi test share")
    server.addShare("PRINTER", print_dir, "korvi test printer", shareType="1")
    server.addCredential("tester", 1000, compute_lmhash("secret123"), compute_nthash("secret123"))
    server.setSMB2Support(False)
    server.setLogFile(os.environ.get("IMPACKET_LOG", "/dev/null"))
    inner = server._SimpleSMBServer__server
    # impacket's server service sends the configured share type text as it
    # is; the wire wants the number.
    srvs = server._SimpleSMBServer__srvsServer
    for share in srvs._shares.values():
        share["share type"] = int(share["share type"])
    if nosrvsvc:
        inner.unregisterNamedPipe("srvsvc")

    original_write = inner.hookSmbCommand(smb.SMB.SMB_COM_WRITE_ANDX, None)

    def write(connId, smbServer, SMBCommand, recvPacket):
        if SMBCommand["WordCount"] == 0x0C:
            params = smb.SMBWriteAndX_Parameters_Short(SMBCommand["Parameters"])
        else:
            params = smb.SMBWriteAndX_Parameters(SMBCommand["Parameters"])
        shares = smbServer.getConnectionData(connId)["ConnectedShares"]
        share = shares.get(recvPacket["Tid"], {}).get("shareName", "?")
        logf.write("WRITE %s %d\n" % (share.upper(), params["DataLength"]))
        return original_write(connId, smbServer, SMBCommand, recvPacket)

    inner.hookSmbCommand(smb.SMB.SMB_COM_WRITE_ANDX, write)

    original_lanman = inner.hookTransaction("\\PIPE\\LANMAN", None)

    def lanman(connId, smbServer, recvPacket, parameters, data, maxDataCount=0):
        opcode = struct.unpack("<H", parameters[:2])[0]
        if opcode == RAP_SHARE_ENUM:
            shares = {name.upper(): (int(cfg["share type"]), cfg.get("comment", ""))
                      for name, cfg in srvs._shares.items()}
            logf.write("SHAREENUM\n")
            params, out = share_enum_reply(shares)
            return b"", params, out, 0
        if opcode == RAP_JOB_ENUM:
            _, at = c_string(parameters, 2)  # parameter descriptor
            _, at = c_string(parameters, at)  # data descriptor
            share, at = c_string(parameters, at)
            level = struct.unpack("<H", parameters[at:at + 2])[0]
            logf.write("JOBENUM %s %d\n" % (share.upper(), level))
            params, out = job_enum_reply()
            return b"", params, out, 0
        if opcode == RAP_JOB_DEL:
            _, at = c_string(parameters, 2)
            _, at = c_string(parameters, at)
            job_id = struct.unpack("<H", parameters[at:at + 2])[0]
            status = NERR_SUCCESS if JOBS.pop(job_id, None) is not None else NERR_JOB_NOT_FOUND
            logf.write("JOBDEL %d %d\n" % (job_id, status))
            return b"", struct.pack("<HH", status, 0), b"", 0
        return original_lanman(connId, smbServer, recvPacket, parameters, data, maxDataCount)

    inner.hookTransaction("\\PIPE\\LANMAN", lanman)

    def change_notify(connId, smbServer, recvPacket, parameters, data, maxDataCount=0):
        command = smb.SMBCommand(recvPacket["Data"][0])
        setup = smb.SMBNTTransaction_Parameters(command["Parameters"])["Setup"]
        logf.write("NOTIFY %d\n" % struct.unpack("<L", setup[:4])[0])
        time.sleep(NOTIFY_DELAY)
        name = "new.txt".encode("utf-16le")
        info = smb3structs.FILE_NOTIFY_INFORMATION()
        info["NextEntryOffset"] = 0
        info["Action"] = 1
        info["FileNameLength"] = len(name)
        info["FileName"] = name
        return b"", info.getData(), b"", 0

    if notify:
        smb.SMBNTTransactionResponse_Data = NTTransResponseData
        inner.hookNTTransaction(NT_TRANSACT_NOTIFY_CHANGE, change_notify)

    print("PORT=%d" % port, flush=True)
    server.start()


main()
