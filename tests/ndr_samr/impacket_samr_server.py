#!/usr/bin/python3
"""impacket's SimpleSMBServer on 127.0.0.1 with a small account-manager
service on \\PIPE\\samr, built from impacket's own samr records: connect
(Connect5), domain listing and lookup, opening a domain and a user, the
user's groups and information, and Close.

usage: impacket_samr_server.py SHARE_DIR [smb2]
Prints "PORT=n" once listening; serves until killed. User tester/secret123."""
import os
import socket
import sys

from impacket import smbserver
from impacket.dcerpc.v5 import samr
from impacket.dcerpc.v5.dtypes import NULL, RPC_SID
from impacket.dcerpc.v5.rpcrt import DCERPCServer
from impacket.ntlm import compute_lmhash, compute_nthash

DOMAIN_SID = "S-1-5-21-1-2-3"


def handle(b):
    return b"\x01\x00\x00\x00" + bytes([b]) * 16


class SamrServer(DCERPCServer):
    def __init__(self):
        DCERPCServer.__init__(self)
        self.addCallbacks(("12345778-1234-ABCD-EF00-0123456789AC", "1.0"), "\\PIPE\\samr", {
            1: self.close,
            5: self.lookup_domain,
            6: self.enum_domains,
            7: self.open_domain,
            34: self.open_user,
            36: self.query_user,
            39: self.groups,
            64: self.connect5,
        })

    def connect5(self, data):
        req = samr.SamrConnect5(data)
        r = samr.SamrConnect5Response()
        r["OutVersion"] = 1
        r["OutRevisionInfo"]["tag"] = 1
        r["OutRevisionInfo"]["V1"]["Revision"] = 3
        r["OutRevisionInfo"]["V1"]["SupportedFeatures"] = req["DesiredAccess"]
        r["ServerHandle"] = handle(0x51)
        r["ErrorCode"] = 0
        return r

    def close(self, data):
        # impacket's request record carries a field the call does not have,
        # so the handle is not unpacked
        r = samr.SamrCloseHandleResponse()
        r["SamHandle"] = b"\x00" * 20
        r["ErrorCode"] = 0
        return r

    def enum_domains(self, data):
        samr.SamrEnumerateDomainsInSamServer(data)
        r = samr.SamrEnumerateDomainsInSamServerResponse()
        r["EnumerationContext"] = 0
        for i, n in enumerate(("KORVI", "Builtin")):
            e = samr.SAMPR_RID_ENUMERATION()
            e["RelativeId"] = i
            e["Name"] = n
            r["Buffer"]["Buffer"].append(e)
        r["Buffer"]["EntriesRead"] = 2
        r["CountReturned"] = 2
        r["ErrorCode"] = 0
        return r

    def lookup_domain(self, data):
        req = samr.SamrLookupDomainInSamServer(data)
        r = samr.SamrLookupDomainInSamServerResponse()
        if req["Name"] == "KORVI":
            r["DomainId"].fromCanonical(DOMAIN_SID)
            r["ErrorCode"] = 0
        else:
            r["DomainId"] = NULL
            r["ErrorCode"] = 0xC00000DF  # no such domain
        return r

    def open_domain(self, data):
        req = samr.SamrOpenDomain(data)
        r = samr.SamrOpenDomainResponse()
        r["DomainHandle"] = handle(0x52 if req["DomainId"].formatCanonical() == DOMAIN_SID else 0)
        r["ErrorCode"] = 0
        return r

    def open_user(self, data):
        req = samr.SamrOpenUser(data)
        r = samr.SamrOpenUserResponse()
        r["UserHandle"] = handle(0x53) if req["UserId"] == 1105 else b"\x00" * 20
        r["ErrorCode"] = 0 if req["UserId"] == 1105 else 0xC0000064  # no such user
        return r

    def query_user(self, data):
        req = samr.SamrQueryInformationUser(data)
        r = samr.SamrQueryInformationUserResponse()
        r["Buffer"]["tag"] = req["UserInformationClass"]
        if req["UserInformationClass"] == 21:
            a = r["Buffer"]["All"]
            a["UserName"] = "alice"
            a["FullName"] = "Alice Example"
            a["UserId"] = 1105
            a["PrimaryGroupId"] = 513
            a["UserAccountControl"] = 0x10
            a["WhichFields"] = 0x00100003
            a["LogonHours"]["UnitsPerWeek"] = 168
            a["LogonHours"]["LogonHours"] = b"\xff" * 21
            a["LogonHours"].fields["LogonHours"].fields["Data"].fields["MaximumCount"] = 1260
        else:
            r["Buffer"]["General"]["UserName"] = "alice"
        r["ErrorCode"] = 0
        return r

    def groups(self, data):
        samr.SamrGetGroupsForUser(data)
        r = samr.SamrGetGroupsForUserResponse()
        for rid in (513, 1200):
            g = samr.GROUP_MEMBERSHIP()
            g["RelativeId"] = rid
            g["Attributes"] = 7
            r["Groups"]["Groups"].append(g)
        r["Groups"]["MembershipCount"] = 2
        r["ErrorCode"] = 0
        return r


def main():
    share = sys.argv[1]
    smb2 = len(sys.argv) > 2 and sys.argv[2] == "smb2"
    probe = socket.socket()
    probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1]
    probe.close()
    server = smbserver.SimpleSMBServer(listenAddress="127.0.0.1", listenPort=port)
    server.addShare("SHARE", share, "korvi test share")
    server.addCredential("tester", 1000, compute_lmhash("secret123"), compute_nthash("secret123"))
    server.setSMB2Support(smb2)
    server.setLogFile(os.environ.get("IMPACKET_LOG", "/dev/null"))
    sam = SamrServer()
    sam.daemon = True
    server.registerNamedPipe("samr", ("127.0.0.1", sam.getListenPort()))
    # listening before the thread runs: the SMB server's pipe may connect
    # to it at once (rpc_peer.serve says why)
    sam._sock.listen(10)
    sam.start()
    print("PORT=%d" % port, flush=True)
    server.start()


main()
