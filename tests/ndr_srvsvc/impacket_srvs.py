#!/usr/bin/python3
"""impacket's srvs module as the independent packer and unpacker of
server service requests and replies.

  impacket_srvs.py encode CASE       the case packed by impacket, in hex
  impacket_srvs.py check CASE HEX    unpacks HEX with the case's class and
                                     prints "ok" when every field equals the
                                     case's own values, else both dumps

impacket picks random referent ids, so bytes are compared through the
unpacked fields, never byte for byte.
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "ndr_rpc"))

from impacket.dcerpc.v5 import srvs
from impacket.dcerpc.v5.dtypes import NULL
from impacket_cases import W, main  # noqa: E402


def share_enum(cls, level, shares):
    r = cls()
    if cls in (srvs.NetrShareEnum, srvs.NetrShareEnumSticky):
        r["ServerName"] = W("\\\\S")
        r["PreferedMaximumLength"] = 0xFFFFFFFF
        r["ResumeHandle"] = 0
    r["InfoStruct"]["Level"] = level
    r["InfoStruct"]["ShareInfo"]["tag"] = level
    key = "Level%d" % level
    if shares is None:
        r["InfoStruct"]["ShareInfo"][key]["Buffer"] = NULL
        return r
    r["InfoStruct"]["ShareInfo"][key]["EntriesRead"] = len(shares)
    for s in shares:
        e = srvs.SHARE_INFO_1() if level == 1 else srvs.SHARE_INFO_2()
        for k, v in s.items():
            e[k] = v
        r["InfoStruct"]["ShareInfo"][key]["Buffer"].append(e)
    return r


def enum_reply(r, total, resume):
    r["TotalEntries"] = total
    r["ResumeHandle"] = resume
    r["ErrorCode"] = 0
    return r


def c_share_enum_req():
    return share_enum(srvs.NetrShareEnum, 1, None)


def c_share_enum_rep1():
    r = share_enum(srvs.NetrShareEnumResponse, 1,
                   [{"shi1_netname": W("IPC$"), "shi1_type": 0x80000003, "shi1_remark": W("IPC")},
                    {"shi1_netname": W("data"), "shi1_type": 0, "shi1_remark": W("")}])
    return enum_reply(r, 2, 7)


def c_share_enum_rep2():
    r = share_enum(srvs.NetrShareEnumResponse, 2,
                   [{"shi2_netname": W("data"), "shi2_type": 0, "shi2_remark": W("c"), "shi2_permissions": 1,
                     "shi2_max_uses": 0xFFFFFFFF, "shi2_current_uses": 3, "shi2_path": W("C:\\data"),
                     "shi2_passwd": NULL}])
    return enum_reply(r, 1, NULL)


def c_share_sticky_req():
    return share_enum(srvs.NetrShareEnumSticky, 1, None)


def c_share_add_req():
    r = srvs.NetrShareAdd()
    r["ServerName"] = NULL
    r["Level"] = 2
    r["InfoStruct"]["tag"] = 2
    i = r["InfoStruct"]["ShareInfo2"]
    i["shi2_netname"] = W("new")
    i["shi2_type"] = 0
    i["shi2_remark"] = NULL
    i["shi2_permissions"] = 0
    i["shi2_max_uses"] = 10
    i["shi2_current_uses"] = 0
    i["shi2_path"] = W("/srv/new")
    i["shi2_passwd"] = W("pw")
    r["ParmErr"] = 0
    return r


def c_share_add_rep():
    r = srvs.NetrShareAddResponse()
    r["ParmErr"] = 4
    r["ErrorCode"] = 0x57
    return r


def c_share_getinfo_req():
    r = srvs.NetrShareGetInfo()
    r["ServerName"] = W("\\\\S")
    r["NetName"] = W("data")
    r["Level"] = 1
    return r


def c_share_getinfo_rep():
    r = srvs.NetrShareGetInfoResponse()
    r["InfoStruct"]["tag"] = 1
    r["InfoStruct"]["ShareInfo1"]["shi1_netname"] = W("data")
    r["InfoStruct"]["ShareInfo1"]["shi1_type"] = 0
    r["InfoStruct"]["ShareInfo1"]["shi1_remark"] = W("r")
    r["ErrorCode"] = 0
    return r


def c_share_setinfo_req():
    r = srvs.NetrShareSetInfo()
    r["ServerName"] = NULL
    r["NetName"] = W("data")
    r["Level"] = 1004
    r["ShareInfo"]["tag"] = 1004
    r["ShareInfo"]["ShareInfo1004"]["shi1004_remark"] = W("new comment")
    r["ParmErr"] = NULL
    return r


def c_share_del_req(cls=srvs.NetrShareDel):
    r = cls()
    r["ServerName"] = NULL
    r["NetName"] = W("old")
    r["Reserved"] = 0
    return r


def c_share_check_req():
    r = srvs.NetrShareCheck()
    r["ServerName"] = NULL
    r["Device"] = W("LPT1:")
    return r


def c_share_check_rep():
    r = srvs.NetrShareCheckResponse()
    r["Type"] = 1
    r["ErrorCode"] = 0
    return r


def c_server_getinfo_req():
    r = srvs.NetrServerGetInfo()
    r["ServerName"] = W("\\\\S")
    r["Level"] = 101
    return r


def c_server_getinfo_rep():
    r = srvs.NetrServerGetInfoResponse()
    r["InfoStruct"]["tag"] = 101
    i = r["InfoStruct"]["ServerInfo101"]
    i["sv101_platform_id"] = 500
    i["sv101_name"] = W("SRV1")
    i["sv101_version_major"] = 10
    i["sv101_version_minor"] = 0
    i["sv101_type"] = 0x9003
    i["sv101_comment"] = W("box")
    r["ErrorCode"] = 0
    return r


def c_server_setinfo_rep():
    r = srvs.NetrServerSetInfoResponse()
    r["ParmErr"] = NULL
    r["ErrorCode"] = 0x7C
    return r


def c_conn_enum_req():
    r = srvs.NetrConnectionEnum()
    r["ServerName"] = NULL
    r["Qualifier"] = W("data")
    r["InfoStruct"]["Level"] = 1
    r["InfoStruct"]["ConnectInfo"]["tag"] = 1
    r["InfoStruct"]["ConnectInfo"]["Level1"]["Buffer"] = NULL
    r["PreferedMaximumLength"] = 0x1000
    r["ResumeHandle"] = NULL
    return r


def c_conn_enum_rep():
    r = srvs.NetrConnectionEnumResponse()
    r["InfoStruct"]["Level"] = 1
    r["InfoStruct"]["ConnectInfo"]["tag"] = 1
    c = r["InfoStruct"]["ConnectInfo"]["Level1"]
    c["EntriesRead"] = 1
    e = srvs.CONNECTION_INFO_1()
    e["coni1_id"] = 7
    e["coni1_type"] = 0
    e["coni1_num_opens"] = 2
    e["coni1_num_users"] = 1
    e["coni1_time"] = 60
    e["coni1_username"] = W("alice")
    e["coni1_netname"] = W("data")
    c["Buffer"].append(e)
    return enum_reply(r, 1, 0)


def c_file_enum_rep():
    r = srvs.NetrFileEnumResponse()
    r["InfoStruct"]["Level"] = 3
    r["InfoStruct"]["FileInfo"]["tag"] = 3
    c = r["InfoStruct"]["FileInfo"]["Level3"]
    c["EntriesRead"] = 1
    e = srvs.FILE_INFO_3()
    e["fi3_id"] = 5
    e["fi3_permissions"] = 1
    e["fi3_num_locks"] = 0
    e["fi3_path_name"] = W("C:\\f")
    e["fi3_username"] = NULL
    c["Buffer"].append(e)
    return enum_reply(r, 1, NULL)


def c_file_getinfo_req():
    r = srvs.NetrFileGetInfo()
    r["ServerName"] = NULL
    r["FileId"] = 5
    r["Level"] = 3
    return r


def c_sess_enum_req():
    r = srvs.NetrSessionEnum()
    r["ServerName"] = NULL
    r["ClientName"] = NULL
    r["UserName"] = W("bob")
    r["InfoStruct"]["Level"] = 10
    r["InfoStruct"]["SessionInfo"]["tag"] = 10
    r["InfoStruct"]["SessionInfo"]["Level10"]["Buffer"] = NULL
    r["PreferedMaximumLength"] = 0xFFFFFFFF
    r["ResumeHandle"] = 0
    return r


def c_sess_enum_rep():
    r = srvs.NetrSessionEnumResponse()
    r["InfoStruct"]["Level"] = 10
    r["InfoStruct"]["SessionInfo"]["tag"] = 10
    c = r["InfoStruct"]["SessionInfo"]["Level10"]
    c["EntriesRead"] = 1
    e = srvs.SESSION_INFO_10()
    e["sesi10_cname"] = W("\\\\10.0.0.2")
    e["sesi10_username"] = W("bob")
    e["sesi10_time"] = 5
    e["sesi10_idle_time"] = 2
    c["Buffer"].append(e)
    return enum_reply(r, 1, 0)


def c_sess_del_req():
    r = srvs.NetrSessionDel()
    r["ServerName"] = NULL
    r["ClientName"] = W("\\\\10.0.0.2")
    r["UserName"] = NULL
    return r


def c_disk_enum_rep():
    r = srvs.NetrServerDiskEnumResponse()
    r["DiskInfoStruct"]["EntriesRead"] = 2
    for d in ("C:", "D:"):
        e = srvs.DISK_INFO()
        e["Disk"] = d + "\x00"
        r["DiskInfoStruct"]["Buffer"].append(e)
    return enum_reply(r, 2, NULL)


def c_stats_req():
    r = srvs.NetrServerStatisticsGet()
    r["ServerName"] = NULL
    r["Service"] = W("LanmanServer")
    r["Level"] = 0
    r["Options"] = 0
    return r


def c_stats_rep():
    r = srvs.NetrServerStatisticsGetResponse()
    for i, f in enumerate(("sts0_start", "sts0_fopens", "sts0_devopens", "sts0_jobsqueued", "sts0_sopens",
                           "sts0_stimedout", "sts0_serrorout", "sts0_pwerrors", "sts0_permerrors", "sts0_syserrors",
                           "sts0_bytessent_low", "sts0_bytessent_high", "sts0_bytesrcvd_low", "sts0_bytesrcvd_high",
                           "sts0_avresponse", "sts0_reqbufneed", "sts0_bigbufneed")):
        r["InfoStruct"][f] = i + 1
    r["ErrorCode"] = 0
    return r


def c_tod_rep():
    r = srvs.NetrRemoteTODResponse()
    vals = (1000, 250, 13, 14, 15, 16, 0xFFFFFFC4, 310, 27, 12, 2026, 0)
    for f, v in zip(("tod_elapsedt", "tod_msecs", "tod_hours", "tod_mins", "tod_secs", "tod_hunds", "tod_timezone",
                     "tod_tinterval", "tod_day", "tod_month", "tod_year", "tod_weekday"), vals):
        r["BufferPtr"][f] = v
    r["ErrorCode"] = 0
    return r


def c_xport_enum_rep():
    r = srvs.NetrServerTransportEnumResponse()
    r["InfoStruct"]["Level"] = 1
    r["InfoStruct"]["XportInfo"]["tag"] = 1
    c = r["InfoStruct"]["XportInfo"]["Level1"]
    c["EntriesRead"] = 1
    e = srvs.SERVER_TRANSPORT_INFO_1()
    e["svti1_numberofvcs"] = 3
    e["svti1_transportname"] = W("\\Device\\NetbiosSmb")
    e["svti1_transportaddress"] = b"SRV1    "
    e["svti1_transportaddresslength"] = 8
    e["svti1_networkaddress"] = W("000000000000")
    e["svti1_domain"] = W("WG")
    c["Buffer"].append(e)
    return enum_reply(r, 1, NULL)


def c_path_type_req():
    r = srvs.NetprPathType()
    r["ServerName"] = NULL
    r["PathName"] = W("C:\\x")
    r["Flags"] = 0
    return r


def c_path_canon_req():
    r = srvs.NetprPathCanonicalize()
    r["ServerName"] = NULL
    r["PathName"] = W("a\\..\\b")
    r["OutbufLen"] = 8
    r["Prefix"] = W("")
    r["PathType"] = 0
    r["Flags"] = 0
    return r


def c_path_canon_rep():
    r = srvs.NetprPathCanonicalizeResponse()
    r["Outbuf"] = b"b\x00\x00\x00\xaa\xbb\xcc\xdd"
    r["PathType"] = 0x1002
    r["ErrorCode"] = 0
    return r


def c_path_compare_req():
    r = srvs.NetprPathCompare()
    r["ServerName"] = NULL
    r["PathName1"] = W("a")
    r["PathName2"] = W("b")
    r["PathType"] = 1
    r["Flags"] = 2
    return r


def c_name_validate_req():
    r = srvs.NetprNameValidate()
    r["ServerName"] = NULL
    r["Name"] = W("share")
    r["NameType"] = 9
    r["Flags"] = 0
    return r


def c_name_compare_req():
    r = srvs.NetprNameCompare()
    r["ServerName"] = W("\\\\S")
    r["Name1"] = W("x")
    r["Name2"] = W("y")
    r["NameType"] = 9
    r["Flags"] = 0
    return r


def c_get_sec_req():
    r = srvs.NetrpGetFileSecurity()
    r["ServerName"] = NULL
    r["ShareName"] = W("data")
    r["lpFileName"] = W("f.txt")
    r["RequestedInformation"] = 4
    return r


def c_set_sec_req():
    r = srvs.NetrpSetFileSecurity()
    r["ServerName"] = NULL
    r["ShareName"] = NULL
    r["lpFileName"] = W("f")
    r["SecurityInformation"] = 1
    r["SecurityDescriptor"]["Length"] = 20
    r["SecurityDescriptor"]["Buffer"] = b"\x01\x00\x04\x80" + b"\x00" * 16
    return r


def c_get_sec_rep():
    r = srvs.NetrpGetFileSecurityResponse()
    r["SecurityDescriptor"]["Length"] = 20
    r["SecurityDescriptor"]["Buffer"] = b"\x01\x00\x04\x80" + b"\x00" * 16
    r["ErrorCode"] = 0
    return r


def c_xport_add_ex_req():
    r = srvs.NetrServerTransportAddEx()
    r["ServerName"] = NULL
    r["Level"] = 0
    r["Buffer"]["tag"] = 0
    i = r["Buffer"]["Transport0"]
    i["svti0_numberofvcs"] = 0
    i["svti0_transportname"] = W("\\Device\\T")
    i["svti0_transportaddress"] = b"AB"
    i["svti0_transportaddresslength"] = 2
    i["svti0_networkaddress"] = NULL
    return r


def c_error_only(code):
    def build():
        r = srvs.NetrShareDelResponse()
        r["ErrorCode"] = code
        return r
    return build


CASES = {
    "share_enum_req": c_share_enum_req,
    "share_enum_rep1": c_share_enum_rep1,
    "share_enum_rep2": c_share_enum_rep2,
    "share_sticky_req": c_share_sticky_req,
    "share_add_req": c_share_add_req,
    "share_add_rep": c_share_add_rep,
    "share_getinfo_req": c_share_getinfo_req,
    "share_getinfo_rep": c_share_getinfo_rep,
    "share_setinfo_req": c_share_setinfo_req,
    "share_del_req": c_share_del_req,
    "share_delsticky_req": lambda: c_share_del_req(srvs.NetrShareDelSticky),
    "share_check_req": c_share_check_req,
    "share_check_rep": c_share_check_rep,
    "server_getinfo_req": c_server_getinfo_req,
    "server_getinfo_rep": c_server_getinfo_rep,
    "server_setinfo_rep": c_server_setinfo_rep,
    "conn_enum_req": c_conn_enum_req,
    "conn_enum_rep": c_conn_enum_rep,
    "file_enum_rep": c_file_enum_rep,
    "file_getinfo_req": c_file_getinfo_req,
    "sess_enum_req": c_sess_enum_req,
    "sess_enum_rep": c_sess_enum_rep,
    "sess_del_req": c_sess_del_req,
    "disk_enum_rep": c_disk_enum_rep,
    "stats_req": c_stats_req,
    "stats_rep": c_stats_rep,
    "tod_rep": c_tod_rep,
    "xport_enum_rep": c_xport_enum_rep,
    "xport_add_ex_req": c_xport_add_ex_req,
    "path_type_req": c_path_type_req,
    "path_canon_req": c_path_canon_req,
    "path_canon_rep": c_path_canon_rep,
    "path_compare_req": c_path_compare_req,
    "name_validate_req": c_name_validate_req,
    "name_compare_req": c_name_compare_req,
    "get_sec_req": c_get_sec_req,
    "get_sec_rep": c_get_sec_rep,
    "set_sec_req": c_set_sec_req,
    "werror5_rep": c_error_only(5),
}


if __name__ == "__main__":
    main(CASES)
