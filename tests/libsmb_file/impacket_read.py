"""Reads files from an SMB server with impacket's client at SMB 2.1 and
prints "<name> <sha256>" per file, for the tests that check what korvi wrote.

usage: impacket_read.py PORT SHARE NAME..."""
import hashlib
import io
import sys

from impacket.smb3structs import SMB2_DIALECT_21
from impacket.smbconnection import SMBConnection


def main():
    port, share, names = int(sys.argv[1]), sys.argv[2], sys.argv[3:]
    conn = SMBConnection("127.0.0.1", "127.0.0.1", sess_port=port, preferredDialect=SMB2_DIALECT_21)
    conn.login("tester", "secret123")
    for name in names:
        buf = io.BytesIO()
        conn.getFile(share, name, buf.write)
        print(name, hashlib.sha256(buf.getvalue()).hexdigest(), flush=True)
    conn.logoff()


main()
