#!/usr/bin/python3
"""impacket's rrp module as the independent packer and unpacker of remote
registry requests and replies.

  impacket_rrp.py encode CASE       the case packed by impacket, in hex
  impacket_rrp.py check CASE HEX    unpacks HEX with the case's class and
                                    prints "ok" when every field equals the
                                    case's own values, else both dumps

impacket's server names are strings where ours are one 16-bit value, so
the cases send none; its byte arrays carry as many bytes as they hold, so
the cases' buffers are full.
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "ndr_rpc"))

from impacket.dcerpc.v5 import rrp
from impacket.dcerpc.v5.dtypes import NULL
from impacket_cases import W, main  # noqa: E402


HANDLE = bytes([0x11] * 20)
HANDLE2 = bytes([0x22] * 20)


def req(cls, **kw):
    r = cls()
    for k, v in kw.items():
        if isinstance(v, bytes) and len(v) == 20:
            # a key handle: its attributes word and its UUID
            r[k]["context_handle_attributes"] = int.from_bytes(v[:4], "little")
            r[k]["context_handle_uuid"] = v[4:]
        else:
            r[k] = v
    return r


def c_openhklm_req():
    return req(rrp.OpenLocalMachine, ServerName=NULL, samDesired=0x02000000)


def c_openhku_rep():
    return req(rrp.OpenUsersResponse, phKey=HANDLE, ErrorCode=0)


def c_openhkpn_req():
    return req(rrp.OpenPerformanceNlsText, ServerName=NULL, samDesired=0x20019)


def c_close_req():
    return req(rrp.BaseRegCloseKey, hKey=HANDLE)


def c_close_rep():
    return req(rrp.BaseRegCloseKeyResponse, hKey=HANDLE, ErrorCode=0)


def c_create_req():
    return req(rrp.BaseRegCreateKey, hKey=HANDLE, lpSubKey=W("Software\\Test"), lpClass=W("cls"), dwOptions=1,
               samDesired=0x2001F, lpSecurityAttributes=NULL, lpdwDisposition=2)


def c_create_rep():
    return req(rrp.BaseRegCreateKeyResponse, phkResult=HANDLE2, lpdwDisposition=1, ErrorCode=0)


def c_deletekey_req():
    return req(rrp.BaseRegDeleteKey, hKey=HANDLE, lpSubKey=W("old"))


def c_enumkey_req():
    r = req(rrp.BaseRegEnumKey, hKey=HANDLE, dwIndex=3, lpClassIn=NULL, lpftLastWriteTime=NULL)
    r["lpNameIn"] = W("key1")
    return r


def c_enumkey_rep():
    r = req(rrp.BaseRegEnumKeyResponse, lplpClassOut=NULL, ErrorCode=0)
    r["lpNameOut"] = W("Sub")
    t = rrp.FILETIME()
    t["dwLowDateTime"] = 0x01020304
    t["dwHighDateTime"] = 0x05060708
    r["lpftLastWriteTime"] = t
    return r


def c_enumvalue_req():
    return req(rrp.BaseRegEnumValue, hKey=HANDLE, dwIndex=1, lpValueNameIn=W("name"), lpType=0,
               lpData=list(b"\x00\x00\x00\x00"), lpcbData=4, lpcbLen=4)


def c_enumvalue_rep():
    return req(rrp.BaseRegEnumValueResponse, lpValueNameOut=W("val"), lpType=4, lpData=list(b"\x2a\x00\x00\x00"),
               lpcbData=4, lpcbLen=4, ErrorCode=0)


def c_getsec_req():
    r = req(rrp.BaseRegGetKeySecurity, hKey=HANDLE, SecurityInformation=4)
    r["pRpcSecurityDescriptorIn"]["lpSecurityDescriptor"] = list(b"\x00" * 8)
    r["pRpcSecurityDescriptorIn"]["cbInSecurityDescriptor"] = 8
    r["pRpcSecurityDescriptorIn"]["cbOutSecurityDescriptor"] = 8
    return r


def c_getsec_rep():
    r = req(rrp.BaseRegGetKeySecurityResponse, ErrorCode=0)
    sd = r["pRpcSecurityDescriptorOut"]
    sd["lpSecurityDescriptor"] = list(b"\x01\x00\x04\x80\x14\x00\x00\x00")
    sd["cbInSecurityDescriptor"] = 8
    sd["cbOutSecurityDescriptor"] = 8
    return r


def c_openkey_req():
    return req(rrp.BaseRegOpenKey, hKey=HANDLE, lpSubKey=W("SYSTEM\\CurrentControlSet"), dwOptions=0,
               samDesired=0x20019)


def c_openkey_rep():
    return req(rrp.BaseRegOpenKeyResponse, phkResult=HANDLE2, ErrorCode=2)


def c_infokey_req():
    return req(rrp.BaseRegQueryInfoKey, hKey=HANDLE, lpClassIn=W("c"))


def c_infokey_rep():
    r = req(rrp.BaseRegQueryInfoKeyResponse, lpcSubKeys=3, lpcbMaxSubKeyLen=20, lpcbMaxClassLen=0, lpcValues=5,
            lpcbMaxValueNameLen=12, lpcbMaxValueLen=256, lpcbSecurityDescriptor=120, ErrorCode=0)
    r["lpClassOut"] = W("cl")
    r["lpftLastWriteTime"]["dwLowDateTime"] = 7
    r["lpftLastWriteTime"]["dwHighDateTime"] = 8
    return r


def c_queryvalue_req():
    return req(rrp.BaseRegQueryValue, hKey=HANDLE, lpValueName=W("ProductName"), lpType=0,
               lpData=list(b"\x00" * 6), lpcbData=6, lpcbLen=6)


def c_queryvalue_rep():
    return req(rrp.BaseRegQueryValueResponse, lpType=1, lpData=list(W("ab").encode("utf-16le")), lpcbData=6,
               lpcbLen=6, ErrorCode=0)


def c_setvalue_req():
    return req(rrp.BaseRegSetValue, hKey=HANDLE, lpValueName=W("v"), dwType=3, lpData=list(b"\x01\x02\x03"),
               cbData=3)


def c_savekey_req():
    return req(rrp.BaseRegSaveKey, hKey=HANDLE, lpFile=W("C:\\hive.dat"), pSecurityAttributes=NULL)


def c_version_rep():
    return req(rrp.BaseRegGetVersionResponse, lpdwVersion=5, ErrorCode=0)


def c_deletekeyex_req():
    return req(rrp.BaseRegDeleteKeyEx, hKey=HANDLE, lpSubKey=W("k"), AccessMask=0x100, Reserved=0)


def c_qmv_req():
    r = req(rrp.BaseRegQueryMultipleValues, hKey=HANDLE, num_vals=1, lpvalueBuf=list(b"\x00" * 4), ldwTotsize=4)
    e = rrp.RVALENT()
    e["ve_valuename"] = W("v")
    e["ve_valuelen"] = 4
    e["ve_valueptr"] = 0
    e["ve_type"] = 4
    r["val_listIn"].append(e)
    return r


CASES = {n[2:]: f for n, f in globals().items() if n.startswith("c_")}


if __name__ == "__main__":
    main(CASES)
