#!/usr/bin/python3
"""impacket's wkst module as the independent packer and unpacker of the
workstation service calls.

  impacket_wkst.py encode              one line per case: "opnum half HEX"
  impacket_wkst.py decode OPNUM HALF HEX   the fields impacket reads, one line
"""
import sys

from impacket.dcerpc.v5 import wkst as w
from impacket.dcerpc.v5.dtypes import NULL

CALLS = {op: pair for op, pair in w.OPNUMS.items()}


def s(v):
    """A string field as impacket holds it, without the terminator."""
    if v in (None, NULL, b"", ""):
        return "-"
    if isinstance(v, bytes):
        v = v.decode("utf-16-le")
    return str(v).rstrip("\x00")


def cases():
    out = []

    r = w.NetrWkstaGetInfo()
    r["ServerName"] = "SRV\x00"
    r["Level"] = 100
    out.append((0, "in", r))
    r = w.NetrWkstaGetInfoResponse()
    r["WkstaInfo"]["tag"] = 100
    i = r["WkstaInfo"]["WkstaInfo100"]
    i["wki100_platform_id"] = 500
    i["wki100_computername"] = "HOST\x00"
    i["wki100_langroup"] = "DOMAIN\x00"
    i["wki100_ver_major"] = 10
    i["wki100_ver_minor"] = 1
    r["ErrorCode"] = 0
    out.append((0, "out", r))

    r = w.NetrWkstaGetInfoResponse()
    r["WkstaInfo"]["tag"] = 502
    r["WkstaInfo"]["WkstaInfo502"]["wki502_char_wait"] = 3
    r["WkstaInfo"]["WkstaInfo502"]["wki502_use_512_byte_max_transfer"] = 9
    r["ErrorCode"] = 5
    out.append((0, "out502", r))

    r = w.NetrWkstaUserEnum()
    r["ServerName"] = "SRV\x00"
    r["UserInfo"]["Level"] = 1
    r["UserInfo"]["WkstaUserInfo"]["tag"] = 1
    r["UserInfo"]["WkstaUserInfo"]["Level1"]["Buffer"] = NULL
    r["PreferredMaximumLength"] = 0xFFFFFFFF
    r["ResumeHandle"] = NULL
    out.append((2, "in", r))

    r = w.NetrUseGetInfoResponse()
    r["InfoStruct"]["tag"] = 2
    u = r["InfoStruct"]["UseInfo2"]
    u1 = u["ui2_useinfo"]
    u1["ui1_local"] = "X:\x00"
    u1["ui1_remote"] = "\\\\h\\s\x00"
    u1["ui1_password"] = NULL
    u1["ui1_status"] = 1
    u1["ui1_asg_type"] = 2
    u1["ui1_refcount"] = 3
    u1["ui1_usecount"] = 4
    u["ui2_username"] = "user\x00"
    u["ui2_domainname"] = "dom\x00"
    r["ErrorCode"] = 0
    out.append((9, "out", r))

    r = w.NetrUseDel()
    r["ServerName"] = NULL
    r["UseName"] = "X:\x00"
    r["ForceLevel"] = 2
    out.append((10, "in", r))

    r = w.NetrWorkstationStatisticsGetResponse()
    r["Buffer"]["StatisticsStartTime"] = 0x0102030405060708
    r["Buffer"]["BytesReceived"] = 77
    r["Buffer"]["InitiallyFailedOperations"] = 40
    r["ErrorCode"] = 0
    out.append((13, "out", r))

    r = w.NetrGetJoinInformationResponse()
    r["NameBuffer"] = "WORKGROUP\x00"
    r["BufferType"] = w.NETSETUP_JOIN_STATUS.enumItems.NetSetupWorkgroupName.value
    r["ErrorCode"] = 0
    out.append((20, "out", r))

    r = w.NetrJoinDomain2()
    r["ServerName"] = NULL
    r["DomainNameParam"] = "DOM\x00"
    r["MachineAccountOU"] = NULL
    r["AccountName"] = "admin\x00"
    r["Password"]["Buffer"] = bytes(range(256)) * 2 + bytes(12)
    r["Options"] = 0x23
    out.append((22, "in", r))

    r = w.NetrValidateName2()
    r["ServerName"] = "SRV\x00"
    r["NameToValidate"] = "ab\x00"
    r["AccountName"] = NULL
    r["Password"] = NULL
    r["NameType"] = w.NETSETUP_NAME_TYPE.enumItems.NetSetupMachine.value
    out.append((25, "in", r))

    r = w.NetrWkstaTransportEnumResponse()
    r["TransportInfo"]["Level"] = 0
    r["TransportInfo"]["WkstaTransportInfo"]["tag"] = 0
    t = w.WKSTA_TRANSPORT_INFO_0()
    t["wkti0_quality_of_service"] = 7
    t["wkti0_number_of_vcs"] = 2
    t["wkti0_transport_name"] = "\\Device\\NetBT\x00"
    t["wkti0_transport_address"] = "001122334455\x00"
    t["wkti0_wan_ish"] = 1
    r["TransportInfo"]["WkstaTransportInfo"]["Level0"]["EntriesRead"] = 1
    r["TransportInfo"]["WkstaTransportInfo"]["Level0"]["Buffer"].append(t)
    r["TotalEntries"] = 1
    r["ResumeHandle"] = 0
    r["ErrorCode"] = 0
    out.append((5, "out", r))

    r = w.NetrWkstaTransportAdd()
    r["ServerName"] = NULL
    r["Level"] = 0
    r["TransportInfo"]["wkti0_transport_name"] = "T\x00"
    r["TransportInfo"]["wkti0_transport_address"] = NULL
    r["TransportInfo"]["wkti0_wan_ish"] = 3
    r["ErrorParameter"] = 9
    out.append((6, "in", r))

    r = w.NetrUseAdd()
    r["ServerName"] = NULL
    r["Level"] = 1
    r["InfoStruct"]["tag"] = 1
    u = r["InfoStruct"]["UseInfo1"]
    u["ui1_local"] = "Y:\x00"
    u["ui1_remote"] = "\\\\h\\t\x00"
    u["ui1_password"] = "pw\x00"
    u["ui1_asg_type"] = 0
    r["ErrorParameter"] = NULL
    out.append((8, "in", r))

    # impacket's use-enumeration containers point at one record, not an
    # array of them: only the request is comparable
    r = w.NetrUseEnum()
    r["ServerName"] = NULL
    r["InfoStruct"]["Level"] = 1
    r["InfoStruct"]["UseInfo"]["tag"] = 1
    r["InfoStruct"]["UseInfo"]["Level1"]["Buffer"] = NULL
    r["PreferredMaximumLength"] = 4096
    r["ResumeHandle"] = 5
    out.append((11, "in", r))

    r = w.NetrUnjoinDomain2()
    r["ServerName"] = NULL
    r["AccountName"] = "admin\x00"
    r["Password"] = NULL
    r["Options"] = 4
    out.append((23, "in", r))

    r = w.NetrRenameMachineInDomain2()
    r["ServerName"] = NULL
    r["MachineName"] = "NEWNAME\x00"
    r["AccountName"] = NULL
    r["Password"] = NULL
    r["Options"] = 2
    out.append((24, "in", r))

    for opnum, cls, field in ((27, w.NetrAddAlternateComputerName, "AlternateName"),
                              (28, w.NetrRemoveAlternateComputerName, "AlternateName"),
                              (29, w.NetrSetPrimaryComputerName, "PrimaryName")):
        r = cls()
        r["ServerName"] = NULL
        r[field] = "ALT%d\x00" % opnum
        r["DomainAccount"] = "acct\x00"
        r["EncryptedPassword"]["Buffer"] = bytes([opnum]) * 524
        r["Reserved"] = 0
        out.append((opnum, "in", r))

    r = w.NetrEnumerateComputerNames()
    r["ServerName"] = NULL
    r["NameType"] = w.NET_COMPUTER_NAME_TYPE.enumItems.NetAllComputerNames.value
    r["Reserved"] = 0
    out.append((30, "in", r))
    return out


def decode(opnum, half, data):
    req, rep = CALLS[opnum]
    r = (req if half == "in" else rep)(data)
    if opnum == 0 and half == "out":
        tag = r["WkstaInfo"]["tag"]
        i = r["WkstaInfo"]["WkstaInfo%d" % tag]
        return "tag=%d platform=%d name=%s domain=%s ver=%d.%d err=%d" % (
            tag, i["wki100_platform_id"], s(i["wki100_computername"]), s(i["wki100_langroup"]),
            i["wki100_ver_major"], i["wki100_ver_minor"], r["ErrorCode"])
    if opnum == 2 and half == "out":
        b = r["UserInfo"]["WkstaUserInfo"]["Level1"]["Buffer"]
        users = ",".join("%s@%s" % (s(e["wkui1_username"]), s(e["wkui1_logon_domain"])) for e in b)
        return "level=%d read=%d users=%s total=%d err=%d" % (
            r["UserInfo"]["Level"], r["UserInfo"]["WkstaUserInfo"]["Level1"]["EntriesRead"], users,
            r["TotalEntries"], r["ErrorCode"])
    if opnum == 22 and half == "in":
        return "domain=%s account=%s pw=%s flags=0x%x" % (
            s(r["DomainNameParam"]), s(r["AccountName"]), bytes(r["Password"]["Buffer"][:4]).hex(), r["Options"])
    if opnum == 30 and half == "out":
        names = ",".join(s(n["Data"]) for n in r["ComputerNames"]["ComputerNames"])
        return "count=%d names=%s err=%d" % (r["ComputerNames"]["EntriesRead"], names, r["ErrorCode"])
    if opnum == 13 and half == "out":
        b = r["Buffer"]
        return "start=%d received=%d denied=%d" % (b["StatisticsStartTime"], b["BytesReceived"], b["InitiallyFailedOperations"])
    if opnum == 5 and half == "out":
        b = r["TransportInfo"]["WkstaTransportInfo"]["Level0"]["Buffer"]
        return " ".join("%d:%d:%s:%s:%d" % (t["wkti0_quality_of_service"], t["wkti0_number_of_vcs"],
                                            s(t["wkti0_transport_name"]), s(t["wkti0_transport_address"]),
                                            t["wkti0_wan_ish"]) for t in b)
    if opnum in (27, 29) and half == "in":
        name = r["AlternateName"] if opnum == 27 else r["PrimaryName"]
        try:
            pw = bytes(r["EncryptedPassword"]["Buffer"][:2]).hex()
        except (KeyError, TypeError, AttributeError):
            pw = "-"  # a NULL pointer
        return "name=%s account=%s pw=%s reserved=%d" % (s(name), s(r["DomainAccount"]), pw, r["Reserved"])
    raise SystemExit("no decoder for %d %s" % (opnum, half))


def main(argv):
    if argv[1] == "encode":
        for opnum, half, r in cases():
            print(opnum, half, r.getData().hex())
    elif argv[1] == "decode":
        print(decode(int(argv[2]), argv[3], bytes.fromhex(argv[4])))


if __name__ == "__main__":
    main(sys.argv)
