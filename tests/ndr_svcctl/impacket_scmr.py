#!/usr/bin/python3
"""impacket's scmr module as the independent packer and unpacker of
service control requests and replies.

  impacket_scmr.py encode CASE       the case packed by impacket, in hex
  impacket_scmr.py check CASE HEX    unpacks HEX with the case's class and
                                     prints "ok" when every field equals the
                                     case's own values, else both dumps

impacket picks random referent ids, so bytes are compared through the
unpacked fields, never byte for byte.
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "ndr_rpc"))

from impacket.dcerpc.v5 import scmr
from impacket.dcerpc.v5.dtypes import NULL
from impacket_cases import W, main  # noqa: E402


HANDLE = bytes([0x11] * 20)
HANDLE2 = bytes([0x22] * 20)


def status(r):
    r["dwServiceType"] = 0x10
    r["dwCurrentState"] = 4
    r["dwControlsAccepted"] = 1
    r["dwWin32ExitCode"] = 0
    r["dwServiceSpecificExitCode"] = 0
    r["dwCheckPoint"] = 1
    r["dwWaitHint"] = 2


def req(cls, **kw):
    r = cls()
    for k, v in kw.items():
        r[k] = v
    return r


def c_close_req():
    return req(scmr.RCloseServiceHandle, hSCObject=HANDLE)


def c_close_rep():
    return req(scmr.RCloseServiceHandleResponse, hSCObject=HANDLE, ErrorCode=0)


def c_control_req():
    return req(scmr.RControlService, hService=HANDLE, dwControl=1)


def c_control_rep():
    r = req(scmr.RControlServiceResponse, ErrorCode=0)
    status(r["lpServiceStatus"])
    return r


def c_delete_req():
    return req(scmr.RDeleteService, hService=HANDLE)


def c_lock_rep():
    return req(scmr.RLockServiceDatabaseResponse, lpLock=HANDLE2, ErrorCode=0)


def c_qos_req():
    return req(scmr.RQueryServiceObjectSecurity, hService=HANDLE, dwSecurityInformation=4, cbBufSize=5)


def c_qos_rep():
    return req(scmr.RQueryServiceObjectSecurityResponse, lpSecurityDescriptor=list(b"\x01\x02\x03\x04\x05"),
               pcbBytesNeeded=5, ErrorCode=0)


def c_status_rep():
    r = req(scmr.RQueryServiceStatusResponse, ErrorCode=0)
    status(r["lpServiceStatus"])
    return r


def c_unlock_req():
    return req(scmr.RUnlockServiceDatabase, Lock=HANDLE2)


def c_create_req():
    return req(scmr.RCreateServiceW, hSCManager=HANDLE, lpServiceName=W("svc"), lpDisplayName=W("Svc"),
               dwDesiredAccess=0xF01FF, dwServiceType=0x10, dwStartType=3, dwErrorControl=1,
               lpBinaryPathName=W("C:\\svc.exe"), lpLoadOrderGroup=NULL, lpdwTagId=NULL,
               lpDependencies=NULL, dwDependSize=0, lpServiceStartName=NULL, lpPassword=NULL, dwPwSize=0)


def c_create_rep():
    return req(scmr.RCreateServiceWResponse, lpdwTagId=NULL, lpServiceHandle=HANDLE2, ErrorCode=0)


def c_deps_req():
    return req(scmr.REnumDependentServicesW, hService=HANDLE, dwServiceState=3, cbBufSize=4)


def c_deps_rep():
    return req(scmr.REnumDependentServicesWResponse, lpServices=list(b"\x09\x08\x07\x06"), pcbBytesNeeded=4,
               lpServicesReturned=0, ErrorCode=0)


def c_enum_req():
    return req(scmr.REnumServicesStatusW, hSCManager=HANDLE, dwServiceType=0x30, dwServiceState=3, cbBufSize=8,
               lpResumeIndex=7)


def c_enum_rep():
    return req(scmr.REnumServicesStatusWResponse, lpBuffer=list(b"\x01\x02\x03\x04\x05\x06\x07\x08"),
               pcbBytesNeeded=100, lpServicesReturned=2, lpResumeIndex=9, ErrorCode=0xEA)


def c_open_scm_req():
    return req(scmr.ROpenSCManagerW, lpMachineName=W("HOST"), lpDatabaseName=W("ServicesActive"),
               dwDesiredAccess=0x5)


def c_open_scm_rep():
    return req(scmr.ROpenSCManagerWResponse, lpScHandle=HANDLE, ErrorCode=0)


def c_open_svc_req():
    return req(scmr.ROpenServiceW, hSCManager=HANDLE, lpServiceName=W("Spooler"), dwDesiredAccess=0x14)


def c_open_svc_rep():
    return req(scmr.ROpenServiceWResponse, lpServiceHandle=HANDLE2, ErrorCode=5)


def c_config_req():
    return req(scmr.RQueryServiceConfigW, hService=HANDLE, cbBufSize=8192)


def c_config_rep():
    r = req(scmr.RQueryServiceConfigWResponse, pcbBytesNeeded=300, ErrorCode=0)
    c = r["lpServiceConfig"]
    c["dwServiceType"] = 0x20
    c["dwStartType"] = 2
    c["dwErrorControl"] = 1
    c["lpBinaryPathName"] = W("C:\\Windows\\svchost.exe -k x")
    c["lpLoadOrderGroup"] = NULL
    c["dwTagId"] = 0
    c["lpDependencies"] = W("RPCSS")
    c["lpServiceStartName"] = W("LocalSystem")
    c["lpDisplayName"] = W("Print Spooler")
    return r


def c_lock_status_rep():
    r = req(scmr.RQueryServiceLockStatusWResponse, pcbBytesNeeded=40, ErrorCode=0)
    r["lpLockStatus"]["fIsLocked"] = 1
    r["lpLockStatus"]["lpLockOwner"] = W("admin")
    r["lpLockStatus"]["dwLockDuration"] = 30
    return r


def c_start_req():
    r = req(scmr.RStartServiceW, hService=HANDLE, argc=2)
    for a in ("-v", "x y"):
        e = scmr.LPWSTR()
        e["Data"] = W(a)
        r["argv"].append(e)
    return r


def c_config2_req():
    return req(scmr.RQueryServiceConfig2W, hService=HANDLE, dwInfoLevel=1, cbBufSize=6)


def c_config2_rep():
    return req(scmr.RQueryServiceConfig2WResponse, lpBuffer=list(b"abcdef"), pcbBytesNeeded=6, ErrorCode=0)


def c_statusex_req():
    return req(scmr.RQueryServiceStatusEx, hService=HANDLE, InfoLevel=0, cbBufSize=36)


def c_enumex_req():
    return req(scmr.REnumServicesStatusExW, hSCManager=HANDLE, InfoLevel=0, dwServiceType=0x30,
               dwServiceState=1, cbBufSize=0x40000, lpResumeIndex=NULL, pszGroupName=W("grp"))


CASES = {n[2:]: f for n, f in globals().items() if n.startswith("c_")}


if __name__ == "__main__":
    main(CASES)
