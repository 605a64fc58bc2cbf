#!/usr/bin/python3
"""A remote management server for the mgmt peer test, on 127.0.0.1 with a
port chosen by the system, built on impacket's DCERPCServer with the
request and reply records of impacket's mgmt module. Every answer echoes
what the server decoded from the request, so the client sees that both
sides read the same bytes. Prints "MGMT=<port>" and serves until stdin
closes.

impacket's inq_stats request holds only the first of our two words, and
its is_server_listening reply only the status (ours adds the result), so
those two are packed here; the princ_name array keeps the size that the
request asked for, which impacket would write as the string's length."""
import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'rpc'))

from impacket.dcerpc.v5 import mgmt  # noqa: E402
from impacket.dcerpc.v5.epm import PRPC_IF_ID  # noqa: E402
from impacket.dcerpc.v5.rpcrt import DCERPCServer  # noqa: E402
from impacket.uuid import uuidtup_to_bin  # noqa: E402

from rpc_peer import Framed, serve  # noqa: E402

MGMT_UUID = ('afa8bd80-7d8a-11c9-bef4-08002b102989', '1.0')
OTHER_UUID = ('12345778-1234-abcd-ef00-0123456789ab', '0.0')
# an authn_proto that makes the server answer another array size
PROTO_WRONG_SIZE = 98


class Mgmt(Framed, DCERPCServer):
    impacket_requests = False

    def __init__(self):
        DCERPCServer.__init__(self)
        self.addCallbacks(MGMT_UUID, '\\PIPE\\mgmt', {})

    def if_id(self, uuid):
        p = PRPC_IF_ID()
        p['Uuid'] = uuidtup_to_bin(uuid)[:16]
        p['VersMajor'] = int(uuid[1].split('.')[0])
        p['VersMinor'] = int(uuid[1].split('.')[1])
        return p

    def handle(self, head, stub):
        call_id = struct.unpack('<L', head[12:16])[0]
        opnum = struct.unpack('<H', head[22:24])[0]
        if opnum == 0:
            assert stub == b''
            resp = mgmt.inq_if_idsResponse()
            vec = mgmt.rpc_if_id_vector_t()
            vec['count'] = 2
            vec['if_id'] = [self.if_id(MGMT_UUID), self.if_id(OTHER_UUID)]
            resp['if_id_vector'] = vec
            resp['status'] = 0
            return (2, call_id, resp.getData())
        if opnum == 1:
            req = mgmt.inq_stats(stub)
            max_count = req['count']
            unknown = struct.unpack('<L', stub[4:8])[0]
            resp = mgmt.inq_statsResponse()
            values = [max_count, unknown] + [100 + i for i in range(max_count)]
            resp['count'] = len(values)
            resp['statistics'] = values
            resp['status'] = 0
            return (2, call_id, resp.getData())
        if opnum == 2:
            assert stub == b''
            return (2, call_id, struct.pack('<LL', 1, 7))
        if opnum == 3:
            assert stub == b''
            resp = mgmt.stop_server_listeningResponse()
            resp['status'] = 0x5
            return (2, call_id, resp.getData())
        if opnum == 4:
            req = mgmt.inq_princ_name(stub)
            name = ('proto%d-size%d' % (req['authn_proto'], req['princ_name_size'])).encode() + b'\0'
            resp = mgmt.inq_princ_nameResponse()
            resp['princ_name'] = list(name)
            size = req['princ_name_size'] if req['authn_proto'] != PROTO_WRONG_SIZE else len(name) + 1
            data = resp.getData()
            return (2, call_id, struct.pack('<L', size) + data[4:])
        return (3, call_id, struct.pack('<LL', 0x1c010002, 0))


def main():
    server = Mgmt()
    serve(server)
    print('MGMT=%d' % server.getListenPort(), flush=True)
    sys.stdin.read()


if __name__ == '__main__':
    main()
