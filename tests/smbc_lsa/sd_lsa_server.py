#!/usr/bin/python3
"""The LSA pipe server of tests/rpc_lsa (impacket's SimpleSMBServer with
\\PIPE\\lsarpc answering the policy opens and the name and SID look-ups)
at SMB 2.0.2, whose security-descriptor queries and changes, which
impacket refuses, work on one descriptor shared by every file and
directory (a change replaces the parts its security information names).
It starts as:

  owner DOM\\alice (S-1-5-21-1-2-3-1104), group BUILTIN\\Administrators
  (S-1-5-32-544), and a DACL allowing 0x001f01ff to alice, 0x001200a9 to
  DOM\\bob (S-1-5-21-1-2-3-1105) and 0x00120089 to the unmapped
  S-1-5-21-9-9-9-2000.

usage: sd_lsa_server.py SHARE_DIR
Prints "PORT=n" once listening; serves until killed. User tester/secret123."""
import os
import runpy
import struct
import sys

from impacket import smbserver
from impacket import smb3structs as smb2

STATUS_BUFFER_TOO_SMALL = 0xC0000023


def sid(text):
    parts = text.split("-")
    subs = [int(x) for x in parts[3:]]
    return struct.pack("<BB", 1, len(subs)) + int(parts[2]).to_bytes(6, "big") + struct.pack("<%dI" % len(subs), *subs)


def ace(mask, who):
    s = sid(who)
    return struct.pack("<BBHI", 0, 0, 8 + len(s), mask) + s


def descriptor():
    owner = sid("S-1-5-21-1-2-3-1104")
    group = sid("S-1-5-32-544")
    aces = [ace(0x001F01FF, "S-1-5-21-1-2-3-1104"), ace(0x001200A9, "S-1-5-21-1-2-3-1105"),
            ace(0x00120089, "S-1-5-21-9-9-9-2000")]
    body = b"".join(aces)
    dacl = struct.pack("<BBHHH", 2, 0, 8 + len(body), len(aces), 0) + body
    off_owner = 20
    off_group = off_owner + len(owner)
    off_dacl = off_group + len(group)
    # self-relative, DACL present
    head = struct.pack("<BBHIIII", 1, 0, 0x8004, off_owner, off_group, 0, off_dacl)
    return head + owner + group + dacl


def parts(sd):
    """The owner, group, SACL and DACL bytes of a self-relative descriptor."""
    _, _, control, o_owner, o_group, o_sacl, o_dacl = struct.unpack("<BBHIIII", sd[:20])

    def sid_at(off):
        return sd[off:off + 8 + 4 * sd[off + 1]] if off else b""

    def acl_at(off):
        return sd[off:off + struct.unpack("<H", sd[off + 2:off + 4])[0]] if off else b""
    return {1: sid_at(o_owner), 2: sid_at(o_group), 8: acl_at(o_sacl), 4: acl_at(o_dacl)}, control


def build(p, control):
    out = b""
    offs = {}
    for k in (1, 2, 8, 4):
        offs[k] = 20 + len(out) if p[k] else 0
        out += p[k]
    return struct.pack("<BBHIIII", 1, 0, control, offs[1], offs[2], offs[8], offs[4]) + out


SD = descriptor()
plain_query_info = smbserver.SMB2Commands.smb2QueryInfo
plain_set_info = smbserver.SMB2Commands.smb2SetInfo


def query_info(connId, smbServer, recvPacket):
    query = smb2.SMB2QueryInfo(recvPacket["Data"])
    if query["InfoType"] != smb2.SMB2_0_INFO_SECURITY:
        return plain_query_info(connId, smbServer, recvPacket)
    answer = smb2.SMB2QueryInfo_Response()
    answer["OutputBufferOffset"] = 0x48
    if query["OutputBufferLength"] < len(SD):
        answer["OutputBufferLength"] = 4
        answer["Buffer"] = struct.pack("<I", len(SD))
        return [answer], None, STATUS_BUFFER_TOO_SMALL
    answer["OutputBufferLength"] = len(SD)
    answer["Buffer"] = SD
    return [answer], None, 0


def set_info(connId, smbServer, recvPacket):
    global SD
    request = smb2.SMB2SetInfo(recvPacket["Data"])
    if request["InfoType"] != smb2.SMB2_0_INFO_SECURITY:
        return plain_set_info(connId, smbServer, recvPacket)
    old, control = parts(SD)
    new, new_control = parts(request["Buffer"])
    for k in (1, 2, 4, 8):
        if request["AdditionalInformation"] & k:
            old[k] = new[k]
    if request["AdditionalInformation"] & 4:
        control = (control & ~0x0004) | (new_control & 0x0004)
    SD = build(old, control)
    return [smb2.SMB2SetInfo_Response()], None, 0


smbserver.SMB2Commands.smb2QueryInfo = staticmethod(query_info)
smbserver.SMB2Commands.smb2SetInfo = staticmethod(set_info)
script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "rpc_lsa", "lsa_server.py")
sys.argv = [script, sys.argv[1], "smb2"]
runpy.run_path(script, run_name="__main__")
