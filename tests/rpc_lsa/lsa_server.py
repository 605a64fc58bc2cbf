#!/usr/bin/python3
"""impacket's SimpleSMBServer on 127.0.0.1 with an LSA pipe: \\PIPE\\lsarpc
answers the policy opens, the name and SID lookups and the close, built
from impacket's own lsad and lsat records.

usage: lsa_server.py SHARE_DIR [smb2]
Prints "PORT=n" once listening; serves until killed. User tester/secret123.

Accounts: DOM (S-1-5-21-1-2-3) holds alice (1104) and bob (1105); BUILTIN
(S-1-5-32) holds Administrators (544). Anything else is unmapped."""
import os
import socket
import sys

from impacket import smbserver
from impacket.dcerpc.v5 import lsad, lsat
from impacket.dcerpc.v5.rpcrt import DCERPCServer
from impacket.ntlm import compute_lmhash, compute_nthash

DOMAINS = [("DOM", "S-1-5-21-1-2-3"), ("BUILTIN", "S-1-5-32")]
ACCOUNTS = {("S-1-5-21-1-2-3", 1104): ("alice", 1), ("S-1-5-21-1-2-3", 1105): ("bob", 1),
            ("S-1-5-32", 544): ("Administrators", 4)}
HANDLE = b"\x00\x00\x00\x00" + b"\x4c" * 16


def split_sid(text):
    dom, _, rid = text.rpartition("-")
    return dom, int(rid)


def add_domain(ref, index):
    d = lsad.LSAPR_TRUST_INFORMATION()
    d["Name"] = DOMAINS[index][0]
    d["Sid"].fromCanonical(DOMAINS[index][1])
    ref["Domains"].append(d)
    ref["Entries"] = len(ref["Domains"])
    ref["MaxEntries"] = 32


class LSAServer(DCERPCServer):
    def __init__(self):
        DCERPCServer.__init__(self)
        callbacks = {0: self.close, 6: self.open_policy, 14: self.lookup_names, 15: self.lookup_sids,
                     44: self.open_policy2}
        self.addCallbacks(("12345778-1234-ABCD-EF00-0123456789AB", "0.0"), "\\PIPE\\lsarpc", callbacks)

    def close(self, data):
        answer = lsad.LsarCloseResponse()
        answer["ObjectHandle"] = b"\x00" * 20
        answer["ErrorCode"] = 0
        return answer

    def open_policy(self, data):
        # impacket's LsarOpenPolicy reads the system name as a string where
        # the call sends one UTF-16 unit: the request is not unpacked
        answer = lsad.LsarOpenPolicyResponse()
        answer["PolicyHandle"] = HANDLE
        answer["ErrorCode"] = 0
        return answer

    def open_policy2(self, data):
        request = lsad.LsarOpenPolicy2(data)
        answer = lsad.LsarOpenPolicy2Response()
        answer["PolicyHandle"] = HANDLE
        # a server name other than the pipe's own host is refused
        name = request["SystemName"]
        answer["ErrorCode"] = 0 if name in (None, "", "\\\\127.0.0.1\x00") else 0xC0000022
        return answer

    def lookup_sids(self, data):
        request = lsat.LsarLookupSids(data)
        answer = lsat.LsarLookupSidsResponse()
        used = {}
        mapped = 0
        for info in request["SidEnumBuffer"]["SidInfo"]:
            dom, rid = split_sid(info["Sid"].formatCanonical())
            n = lsat.LSAPR_TRANSLATED_NAME()
            hit = ACCOUNTS.get((dom, rid))
            if hit is None:
                n["Use"] = 8
                n["Name"] = ""
                n["DomainIndex"] = -1
            else:
                index = [d[1] for d in DOMAINS].index(dom)
                if index not in used:
                    used[index] = len(used)
                    add_domain(answer["ReferencedDomains"], index)
                n["Use"] = hit[1]
                n["Name"] = hit[0]
                n["DomainIndex"] = used[index]
                mapped += 1
            answer["TranslatedNames"]["Names"].append(n)
        answer["TranslatedNames"]["Entries"] = len(answer["TranslatedNames"]["Names"])
        answer["MappedCount"] = mapped
        total = len(answer["TranslatedNames"]["Names"])
        answer["ErrorCode"] = 0 if mapped == total else (0x107 if mapped else 0xC0000073)
        return answer

    def lookup_names(self, data):
        request = lsat.LsarLookupNames(data)
        answer = lsat.LsarLookupNamesResponse()
        used = {}
        mapped = 0
        for name in request["Names"]:
            text = str(name["Data"]).split("\\")[-1]
            s = lsat.LSA_TRANSLATED_SID()
            hit = [k for k, v in ACCOUNTS.items() if v[0] == text]
            if not hit:
                s["Use"] = 8
                s["RelativeId"] = 0
                s["DomainIndex"] = -1
            else:
                dom, rid = hit[0]
                index = [d[1] for d in DOMAINS].index(dom)
                if index not in used:
                    used[index] = len(used)
                    add_domain(answer["ReferencedDomains"], index)
                s["Use"] = ACCOUNTS[hit[0]][1]
                s["RelativeId"] = rid
                s["DomainIndex"] = used[index]
                mapped += 1
            answer["TranslatedSids"]["Sids"].append(s)
        answer["TranslatedSids"]["Entries"] = len(answer["TranslatedSids"]["Sids"])
        answer["MappedCount"] = mapped
        total = len(answer["TranslatedSids"]["Sids"])
        answer["ErrorCode"] = 0 if mapped == total else (0x107 if mapped else 0xC0000073)
        return answer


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
    lsa = LSAServer()
    lsa.daemon = True
    # listening before the thread runs: the SMB server's pipe may connect
    # to it at once (rpc_peer.serve says why)
    lsa._sock.listen(10)
    lsa.start()
    server.registerNamedPipe("lsarpc", ("127.0.0.1", lsa.getListenPort()))
    print("PORT=%d" % port, flush=True)
    server.start()


main()
