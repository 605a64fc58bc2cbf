#!/usr/bin/python3
"""Decodes an irpc_header (hex on the command line) with impacket's NDR
types and prints its fields: uuid if_version callnum callid flags status
creds_length token_referent pad_length."""
import sys

from impacket.dcerpc.v5 import dtypes, ndr
from impacket.uuid import bin_to_string


class IrpcHeader(ndr.NDRSTRUCT):
    structure = (
        ("uuid", dtypes.GUID),
        ("if_version", ndr.NDRULONG),
        ("callnum", ndr.NDRULONG),
        ("callid", ndr.NDRULONG),
        ("flags", ndr.NDRULONG),
        ("status", dtypes.NTSTATUS),
        ("creds_length", ndr.NDRULONG),
    )


data = bytes.fromhex(sys.argv[1])
h = IrpcHeader(data)
n = len(h.getData())
creds = data[n:n + h["creds_length"]]
referent = ndr.NDRULONG(creds[:4])["Data"] if len(creds) >= 4 else -1
pad = len(data) - n - h["creds_length"]
print(bin_to_string(h["uuid"]).lower(), h["if_version"], h["callnum"], h["callid"], h["flags"],
      h["status"], h["creds_length"], referent, pad)
