"""impacket's SimpleSMBServer on 127.0.0.1 for the transport tests.

usage: impacket_server.py SHARE_DIR [smb2]
Prints "PORT=n" once listening; serves until killed. User tester/secret123,
or IMPACKET_USER and IMPACKET_PASSWORD from the environment (scripts/demo
gives its own there: the command line is readable by every local user)."""
import os
import socket
import sys

from impacket import smbserver
from impacket.ntlm import compute_lmhash, compute_nthash


def main():
    share = sys.argv[1]
    smb2 = len(sys.argv) > 2 and sys.argv[2] == "smb2"
    probe = socket.socket()
    probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1]
    probe.close()
    server = smbserver.SimpleSMBServer(listenAddress="127.0.0.1", listenPort=port)
    server.addShare("SHARE", share, "korvi test share")
    user = os.environ.get("IMPACKET_USER", "tester")
    password = os.environ.get("IMPACKET_PASSWORD", "secret123")
    server.addCredential(user, 1000, compute_lmhash(password), compute_nthash(password))
    server.setSMB2Support(smb2)
    server.setLogFile(os.environ.get("IMPACKET_LOG", "/dev/null"))
    print("PORT=%d" % port, flush=True)
    server.start()


main()
