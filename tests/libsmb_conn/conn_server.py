"""impacket's SimpleSMBServer for the connection-layer tests.

usage: conn_server.py SHARE_DIR [--smb2] [--port N] [--host ADDR]
Prints "PORT=n" once listening (N=0 picks a free port) and serves until
killed. Accounts: tester/secret123, and two with 23 and 24 character
passwords (pw23 and pw24)."""
import argparse
import os
import socket

from impacket import smbserver
from impacket.ntlm import compute_lmhash, compute_nthash

PASSWORDS = {
    "tester": "secret123",
    "pw23": "abcdefghijklmnopqrstuvw",
    "pw24": "abcdefghijklmnopqrstuvwx",
}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("share")
    ap.add_argument("--smb2", action="store_true")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--host", default="127.0.0.1")
    args = ap.parse_args()
    port = args.port
    if port == 0:
        probe = socket.socket()
        probe.bind((args.host, 0))
        port = probe.getsockname()[1]
        probe.close()
    server = smbserver.SimpleSMBServer(listenAddress=args.host, listenPort=port)
    server.addShare("SHARE", args.share, "korvi test share")
    for uid, (user, password) in enumerate(PASSWORDS.items()):
        server.addCredential(user, 1000 + uid, compute_lmhash(password), compute_nthash(password))
    server.setSMB2Support(args.smb2)
    server.setLogFile(os.environ.get("IMPACKET_LOG", "/dev/null"))
    print("PORT=%d" % port, flush=True)
    server.start()


main()
