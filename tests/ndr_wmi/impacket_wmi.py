#!/usr/bin/python3
"""impacket's WMI module as the independent packer and unpacker of the WMI
calls whose layout it shares with ours (login, enumerator, call result,
object sink and smart enumerator fetch).

  impacket_wmi.py encode CASE       the case packed by impacket, in hex
  impacket_wmi.py check CASE HEX    unpacks HEX with the case's class and
                                    prints "ok" when every field equals the
                                    case's own values, else both dumps
"""
import os
import sys

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "ndr_rpc"))
sys.path.insert(0, os.path.join(here, "..", "ndr_dcom"))

from impacket.dcerpc.v5.dcom import wmi
from impacket.dcerpc.v5.dtypes import NULL
from impacket_cases import W, main  # noqa: E402
from impacket_dcomrt import orpcthat, orpcthis, pmip as mip  # noqa: E402


def call(cls, this=True, **kw):
    r = cls()
    if this:
        r["ORPCthis"] = orpcthis()
    else:
        r["ORPCthat"] = orpcthat()
    for k, v in kw.items():
        r[k] = v
    return r


def ntlmlogin_req():
    return call(wmi.IWbemLevel1Login_NTLMLogin, wszNetworkResource=W("//./root/cimv2"), wszPreferredLocale=NULL,
                lFlags=0, pCtx=NULL)


def ntlmlogin_rep():
    return call(wmi.IWbemLevel1Login_NTLMLoginResponse, False, ppNamespace=mip(), ErrorCode=0)


def establishposition_req():
    return call(wmi.IWbemLevel1Login_EstablishPosition, reserved1=NULL, reserved2=0)


def establishposition_rep():
    return call(wmi.IWbemLevel1Login_EstablishPositionResponse, False, LocaleVersion=1, ErrorCode=0)


def next_req():
    return call(wmi.IEnumWbemClassObject_Next, lTimeout=0xFFFFFFFF, uCount=1)


def next_rep():
    return call(wmi.IEnumWbemClassObject_NextResponse, False, apObjects=[mip()], puReturned=1, ErrorCode=0)


def skip_req():
    return call(wmi.IEnumWbemClassObject_Skip, lTimeout=-1, uCount=3)


def getcallstatus_rep():
    return call(wmi.IWbemCallResult_GetCallStatusResponse, False, plStatus=-2, ErrorCode=0)


def indicate_req():
    return call(wmi.IWbemObjectSink_Indicate, lObjectCount=2, apObjArray=[mip(), mip()])


def fetch_rep():
    return call(wmi.IWbemFetchSmartEnum_GetSmartEnumResponse, False, ppSmartEnum=mip(), ErrorCode=0)


CASES = {f.__name__: f for f in (
    ntlmlogin_req, ntlmlogin_rep, establishposition_req, establishposition_rep, next_req, next_rep, skip_req,
    getcallstatus_rep, indicate_req, fetch_rep)}

if __name__ == "__main__":
    main(CASES)
