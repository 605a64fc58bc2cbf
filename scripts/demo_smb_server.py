"""The SMB server of scripts/demo: impacket's SimpleSMBServer on 127.0.0.1.

usage: demo_smb_server.py SHARE_DIR
The user name and password come from the environment (DEMO_USER,
DEMO_PASSWORD), never from the command line, which other local users can
read. Serves SHARE_DIR as the share DEMO, SMB 2.0.2 and SMB1, on a free port;
prints "PORT=n" once it listens and serves until it is stopped."""
import os
import socket
import sys

from impacket import smbserver
from impacket.ntlm import compute_lmhash, compute_nthash


def main():
    share = sys.argv[1]
    user = os.environ["DEMO_USER"]
    password = os.environ["DEMO_PASSWORD"]
    probe = socket.socket()
    probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1]
    probe.close()
    server = smbserver.SimpleSMBServer(listenAddress="127.0.0.1", listenPort=port)
    server.addShare("DEMO", share, "korvi demo share")
    server.addCredential(user, 1000, compute_lmhash(password), compute_nthash(password))
    server.setSMB2Support(True)
    server.setLogFile(os.environ.get("DEMO_SERVER_LOG", "/dev/null"))
    print("PORT=%d" % port, flush=True)
    server.start()


main()
