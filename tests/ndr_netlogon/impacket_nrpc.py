#!/usr/bin/python3
"""impacket's nrpc module as the independent reader and writer of the
netlogon calls.

  impacket_nrpc.py check OPNUM in|out HEX [FIELD ...]
      unpacks HEX as the call's request or reply and prints FIELD=value for
      each dotted FIELD path (list indices are numbers)
  impacket_nrpc.py pack NAME
      prints the hex of one request or reply that impacket packs
"""
import sys

from impacket.dcerpc.v5 import nrpc
from impacket.dcerpc.v5.dtypes import NULL


def get(r, path):
    for part in path.split("."):
        r = r[int(part)] if part.isdigit() else r[part]
    if isinstance(r, bytes):
        return r.hex()
    if isinstance(r, str):
        return r.rstrip("\x00")
    if hasattr(r, "getData") and not isinstance(r, (int, str)):
        try:
            return str(r["Data"]).rstrip("\x00")
        except Exception:
            return r.getData().hex()
    return r


def pack(name):
    if name == "reqchallenge":
        r = nrpc.NetrServerReqChallenge()
        r["PrimaryName"] = NULL
        r["ComputerName"] = "PC\x00"
        r["ClientChallenge"] = b"\x01\x02\x03\x04\x05\x06\x07\x08"
        return r
    if name == "auth3":
        r = nrpc.NetrServerAuthenticate3Response()
        r["ServerCredential"] = b"\x11" * 8
        r["NegotiateFlags"] = 0x612FFFFF
        r["AccountRid"] = 1105
        r["ErrorCode"] = 0
        return r
    if name == "logonex":
        r = nrpc.NetrLogonSamLogonEx()
        r["LogonServer"] = "\\\\DC\x00"
        r["ComputerName"] = "PC\x00"
        r["LogonLevel"] = nrpc.NETLOGON_LOGON_INFO_CLASS.NetlogonNetworkTransitiveInformation
        r["LogonInformation"]["tag"] = nrpc.NETLOGON_LOGON_INFO_CLASS.NetlogonNetworkTransitiveInformation
        n = r["LogonInformation"]["LogonNetworkTransitive"]
        n["Identity"]["LogonDomainName"] = "DOM"
        n["Identity"]["ParameterControl"] = 0x2AE0
        n["Identity"]["UserName"] = "alice"
        n["Identity"]["Workstation"] = "PC"
        n["LmChallenge"] = b"\x0a" * 8
        n["NtChallengeResponse"] = b"\x0b" * 24
        n["LmChallengeResponse"] = b""
        r["ValidationLevel"] = nrpc.NETLOGON_VALIDATION_INFO_CLASS.NetlogonValidationSamInfo4
        r["ExtraFlags"] = 0
        return r
    if name == "capabilities":
        r = nrpc.NetrLogonGetCapabilitiesResponse()
        r["ReturnAuthenticator"]["Credential"] = b"\x22" * 8
        r["ReturnAuthenticator"]["Timestamp"] = 7
        r["ServerCapabilities"]["tag"] = 1
        r["ServerCapabilities"]["ServerCapabilities"] = 0x612FFFFF
        r["ErrorCode"] = 0
        return r
    raise SystemExit("unknown name " + name)


def main():
    if sys.argv[1] == "check":
        op, half, data = int(sys.argv[2]), sys.argv[3], bytes.fromhex(sys.argv[4])
        cls = nrpc.OPNUMS[op][0 if half == "in" else 1]
        r = cls(data)
        for path in sys.argv[5:]:
            print("%s=%s" % (path, get(r, path)))
    elif sys.argv[1] == "pack":
        print(pack(sys.argv[2]).getData().hex())
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main()
