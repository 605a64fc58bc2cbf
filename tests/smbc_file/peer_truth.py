"""What an independent client (impacket at SMB 2.1) sees of files on an SMB
server, for the tests that check what the client library wrote.

usage: peer_truth.py PORT SHARE NAME...
prints per name "<name> <size> <attributes hex> <mtime> <sha256>", or
"<name> MISSING" when the server says there is no such file; any other
failure goes to standard error with a non-zero exit, so that a test never
takes a client that could not look for an absent file."""
import hashlib
import io
import sys

from impacket.smb3structs import SMB2_DIALECT_21
from impacket.nt_errors import STATUS_NO_SUCH_FILE, STATUS_OBJECT_NAME_NOT_FOUND, STATUS_OBJECT_PATH_NOT_FOUND
from impacket.smbconnection import SessionError, SMBConnection

ABSENT = (STATUS_NO_SUCH_FILE, STATUS_OBJECT_NAME_NOT_FOUND, STATUS_OBJECT_PATH_NOT_FOUND)


def main():
    port, share, names = int(sys.argv[1]), sys.argv[2], sys.argv[3:]
    conn = SMBConnection("127.0.0.1", "127.0.0.1", sess_port=port, preferredDialect=SMB2_DIALECT_21)
    conn.login("tester", "secret123")
    # One tree for every look: each listing and read would otherwise connect
    # the share and disconnect it again, and ksmbd at times refuses a tree
    # connect that follows a disconnect at once (STATUS_INVALID_PARAMETER).
    tree = conn.connectTree(share)
    for name in names:
        try:
            entries = conn.listPath(share, name)
            if not entries:
                print(name, "MISSING", flush=True)
                continue
            entry = entries[0]
            buf = io.BytesIO()
            if not entry.is_directory():
                conn.getFile(share, name, buf.write)
            print(name, entry.get_filesize(), "%x" % entry.get_attributes(), int(entry.get_mtime_epoch()),
                  hashlib.sha256(buf.getvalue()).hexdigest(), flush=True)
        except SessionError as e:
            if e.getErrorCode() not in ABSENT:
                raise
            print(name, "MISSING", flush=True)
    conn.disconnectTree(tree)
    conn.logoff()


main()
