#!/usr/bin/python3
"""DCE/RPC servers for the pipe's peer tests, on 127.0.0.1 with ports
chosen by the system: impacket's WKSTServer and SRVSServer, an echo
responder and an endpoint-mapper responder built on impacket's
DCERPCServer and NDR. Prints "WKST=.. SRVS=.. ECHO=.. EPM=.." and serves
until stdin closes.

impacket's server keeps only the last fragment of a request and writes
one frag_length for every fragment of an answer; the mixin below joins
request fragments and frames every answer fragment itself."""
import os
import socket
import struct
import sys
import tempfile
import threading

from impacket.dcerpc.v5 import epm
from impacket.dcerpc.v5.ndr import NDRCALL, NDRULONG
from impacket.dcerpc.v5.rpcrt import DCERPCServer
from impacket.smbserver import SRVSServer, WKSTServer
from impacket.uuid import uuidtup_to_bin, bin_to_uuidtup

ECHO_UUID = ('60a15ec5-4de8-11d7-a637-005056a20182', '1.0')
EPM_UUID = ('e1af8308-5d1f-11c9-91a4-08002b14a0fa', '3.0')
NDR_UUID = ('8a885d04-1ceb-11c9-9fe8-08002b104860', '2.0')
WKST_UUID = ('6bffd098-a112-3610-9833-46c3f87e345a', '1.0')
SRVS_UUID = ('4b324fc8-1670-01d3-1278-5a47bf6ee188', '3.0')
DBGIDL_UUID = ('1d55b526-c137-46c5-ab79-638f2a68e869', '1.0')

MAX_FRAG = 4280


class Framed:
    """Joins request fragments; frames answers in MAX_FRAG fragments."""

    def recv_exact(self, n):
        data = b''
        while len(data) < n:
            chunk = self._clientSock.recv(n - len(data))
            if not chunk:
                return None
            data += chunk
        return data

    def recv(self):
        first = None
        stub = []
        while True:
            hdr = self.recv_exact(16)
            if hdr is None:
                return None
            frag_len = struct.unpack('<H', hdr[8:10])[0]
            rest = self.recv_exact(frag_len - 16)
            if rest is None:
                return None
            pkt = hdr + rest
            if pkt[2] != 0:  # not a request: as it came
                return pkt
            if first is None:
                first = pkt
            stub.append(pkt[24:])
            if pkt[3] & 0x02:
                break
        body = b''.join(stub)
        if len(body) + 24 <= 0xFFFF and self.impacket_requests:
            head = bytearray(first[:24])
            head[3] = 0x03
            head[8:10] = struct.pack('<H', 24 + len(body))
            return bytes(head) + body
        return ('request', first, body)

    def send(self, data):
        if isinstance(data, tuple):
            ptype, call_id, pdu = data
        else:
            ptype, call_id, pdu = data['type'], data['call_id'], data['pduData']
            if not isinstance(pdu, bytes):
                pdu = pdu.getData()
        room = MAX_FRAG - 24
        offset = 0
        while True:
            chunk = pdu[offset:offset + room]
            flags = 0x01 if offset == 0 else 0
            left = len(pdu) - offset
            offset += len(chunk)
            if offset >= len(pdu):
                flags |= 0x02
            frag = struct.pack('<BBBBLHHL', 5, 0, ptype, flags, 0x10, 24 + len(chunk), 0, call_id)
            frag += struct.pack('<LHBB', left, 0, 0, 0) + chunk
            self._clientSock.sendall(frag)
            if flags & 0x02:
                break

    def processRequest(self, data):
        if isinstance(data, tuple):
            return self.handle(data[1], data[2])
        return DCERPCServer.processRequest(self, data)


class Wkst(Framed, WKSTServer):
    impacket_requests = True


class Srvs(Framed, SRVSServer):
    impacket_requests = True


class EchoData(NDRCALL):
    opnum = 0
    structure = (('in_data', NDRULONG),)


class Echo(Framed, DCERPCServer):
    """rpcecho: AddOne, EchoData, SinkData, SourceData; other opnums fault.
    Bulk byte arrays are cut by slicing (an NDR object per byte would take
    seconds for a MiB)."""
    impacket_requests = False

    def __init__(self):
        DCERPCServer.__init__(self)
        self.addCallbacks(ECHO_UUID, '\\PIPE\\rpcecho', {})

    def handle(self, head, stub):
        call_id = struct.unpack('<L', head[12:16])[0]
        opnum = struct.unpack('<H', head[22:24])[0]
        if opnum == 0:
            req = EchoData(stub)
            return (2, call_id, struct.pack('<L', (req['in_data'] + 1) & 0xffffffff))
        if opnum == 1:
            n = struct.unpack('<L', stub[:4])[0]
            return (2, call_id, struct.pack('<L', n) + stub[8:8 + n])
        if opnum == 2:
            return (2, call_id, b'')
        if opnum == 3:
            n = struct.unpack('<L', stub[:4])[0]
            pattern = bytes(range(256)) * (n // 256 + 1)
            return (2, call_id, struct.pack('<L', n) + pattern[:n])
        # DCERPC_NCA_S_OP_RNG_ERROR, then the reserved word
        return (3, call_id, struct.pack('<LL', 0x1c010002, 0))


def tower(uuid, floors):
    t = epm.EPMTower()
    iface = epm.EPMRPCInterface()
    iface['InterfaceUUID'] = uuidtup_to_bin(uuid)[:16]
    iface['MajorVersion'] = int(uuid[1].split('.')[0])
    iface['MinorVersion'] = 0
    drep = epm.EPMRPCDataRepresentation()
    drep['DataRepUuid'] = uuidtup_to_bin(NDR_UUID)[:16]
    drep['MajorVersion'] = 2
    t['NumberOfFloors'] = 2 + len(floors)
    t['Floors'] = iface.getData() + drep.getData() + b''.join(f.getData() for f in floors)
    data = t.getData()
    ptr = epm.twr_p_t()
    ptr['tower_length'] = len(data)
    ptr['tower_octet_string'] = data
    return ptr


def tcp_floors(port):
    p = epm.EPMProtocolIdentifier()
    p['ProtIdentifier'] = 0x0b
    tcp = epm.EPMPortAddr()
    tcp['IpPort'] = port
    host = epm.EPMHostAddr()
    host['Ip4addr'] = socket.inet_aton('127.0.0.1')
    return [p, tcp, host]


def ncalrpc_floors():
    p = epm.EPMProtocolIdentifier()
    p['ProtIdentifier'] = 0x0c
    name = epm.EPMFloor()
    name['ProtocolData'] = b'\x10'
    name['LHSByteCount'] = 1
    name['RelatedData'] = b'ECHO\x00'
    name['RHSByteCount'] = 5
    return [p, name]


class Epm(Framed, DCERPCServer):
    """epm_Map by the interface asked for: rpcecho gets one TCP tower for
    the echo port; wkssvc two towers; srvsvc a result of 1; dbgidl one
    ncalrpc tower."""
    impacket_requests = False

    def __init__(self, echo_port):
        DCERPCServer.__init__(self)
        self.echo_port = echo_port
        self.addCallbacks(EPM_UUID, '\\PIPE\\epmapper', {})

    def handle(self, head, stub):
        call_id = struct.unpack('<L', head[12:16])[0]
        opnum = struct.unpack('<H', head[22:24])[0]
        if opnum != 3:
            return (3, call_id, struct.pack('<LL', 0x1c010002, 0))
        req = epm.ept_map(stub)
        asked = bin_to_uuidtup(req['obj'] + b'\x00\x00\x00\x00')[0].lower() if req['obj'] else ''
        resp = epm.ept_mapResponse()
        if asked == WKST_UUID[0]:
            towers = [tower(WKST_UUID, tcp_floors(1)), tower(WKST_UUID, tcp_floors(2))]
        elif asked == SRVS_UUID[0]:
            # no tower and result 1; the array keeps the asked size, which
            # impacket's array would write as its element count, 0
            body = b'\0' * 20 + struct.pack('<LLLLL', 0, req['max_towers'], 0, 0, 1)
            return (2, call_id, body)
        elif asked == DBGIDL_UUID[0]:
            towers = [tower(DBGIDL_UUID, ncalrpc_floors())]
        else:
            towers = [tower(ECHO_UUID, tcp_floors(self.echo_port))]
        resp['num_towers'] = len(towers)
        resp['ITowers'] = towers
        resp['status'] = 0
        return (2, call_id, resp.getData())


def serve(server):
    # impacket's server binds its socket when made but listens only once
    # its thread runs; the port is printed before that, so a client could
    # connect first and be refused. Listening here makes the port live
    # before anyone learns it (run's own listen then changes nothing).
    server._sock.listen(10)
    t = threading.Thread(target=server.run, daemon=True)
    t.start()


def main():
    conf = tempfile.NamedTemporaryFile('w', suffix='.conf', delete=False)
    conf.write('[global]\nserver_name = KORVIPEER\nserver_os = Unix\nserver_domain = WORKGROUP\n'
               'log_file = /dev/null\ncredentials_file =\n')
    # enough shares that the enumeration needs several fragments
    for i in range(120):
        conf.write('[share%03d]\ncomment = a share with a comment long enough to fill fragments %d\n'
                   'read only = no\nshare type = 0\npath = /tmp\n' % (i, i))
    conf.close()
    wkst = Wkst()
    srvs = Srvs()
    srvs.processConfigFile(conf.name)
    echo = Echo()
    epm_server = Epm(echo.getListenPort())
    if os.environ.get('RPC_PEER_EPM_PORT'):
        epm_server.setListenPort(int(os.environ['RPC_PEER_EPM_PORT']))
    servers = [wkst, srvs, echo, epm_server]
    if os.environ.get('RPC_PEER_UNIX'):
        local = Echo()
        local._sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        local._sock.bind(os.environ['RPC_PEER_UNIX'])
        servers.append(local)
    for s in servers:
        serve(s)
    print('WKST=%d SRVS=%d ECHO=%d EPM=%d' % (wkst.getListenPort(), srvs.getListenPort(), echo.getListenPort(),
                                             epm_server.getListenPort()), flush=True)
    sys.stdin.read()
    os.unlink(conf.name)


if __name__ == '__main__':
    main()
