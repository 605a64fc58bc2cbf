#!/usr/bin/python3
"""impacket's view of DCE/RPC records.
  read FILE: FILE holds hex lines "<kind> <hex>" that this system wrote
             (bind, bind_ack, auth, tower); prints impacket's fields
  write:     prints hex lines of the same records as impacket writes them"""
import sys

from impacket.dcerpc.v5 import epm, rpcrt
from impacket.uuid import uuidtup_to_bin, bin_to_uuidtup


def read(path):
    for line in open(path):
        kind, data = line.split()
        data = bytes.fromhex(data)
        if kind == 'bind':
            h = rpcrt.MSRPCHeader(data)
            b = rpcrt.MSRPCBind(h['pduData'])
            item = rpcrt.CtxItem(b['ctx_items'])
            print('bind type=%d call_id=%d frag=%d max_tfrag=%d ctx_num=%d abstract=%s' % (
                h['type'], h['call_id'], h['frag_len'], b['max_tfrag'], b['ctx_num'],
                bin_to_uuidtup(item['AbstractSyntax'])[0].lower()))
        elif kind == 'bind_ack':
            a = rpcrt.MSRPCBindAck(data)
            r = rpcrt.CtxItemResult(a['ctx_items'])
            print('bind_ack max_tfrag=%d assoc=%d secondary=%s result=%d' % (
                a['max_tfrag'], a['assoc_group'], (a['SecondaryAddr'] if isinstance(a['SecondaryAddr'], str) else a['SecondaryAddr'].decode()).rstrip('\0'), r['Result']))
        elif kind == 'auth':
            t = rpcrt.SEC_TRAILER(data)
            print('auth type=%d level=%d pad=%d ctx=%d' % (
                t['auth_type'], t['auth_level'], t['auth_pad_len'], t['auth_ctx_id']))
        elif kind == 'tower':
            t = epm.EPMTower(data)
            floors = t['Floors']
            print('tower floors=%d port=%d ip=%s iface=%s' % (
                t['NumberOfFloors'], int.from_bytes(floors[3]['RelatedData'], 'big'),
                '.'.join(str(c) for c in floors[4]['RelatedData']),
                bin_to_uuidtup(floors[0]['InterfaceUUID'] + b'\0\0\0\0')[0].lower()))


def write():
    b = rpcrt.MSRPCBind()
    b['max_tfrag'] = 5840
    b['max_rfrag'] = 5840
    item = rpcrt.CtxItem()
    item['AbstractSyntax'] = uuidtup_to_bin(('60a15ec5-4de8-11d7-a637-005056a20182', '1.0'))
    item['TransferSyntax'] = uuidtup_to_bin(('8a885d04-1ceb-11c9-9fe8-08002b104860', '2.0'))
    item['ContextID'] = 0
    item['TransItems'] = 1
    b.addCtxItem(item)
    h = rpcrt.MSRPCHeader()
    h['type'] = rpcrt.MSRPC_BIND
    h['call_id'] = 7
    h['pduData'] = b.getData()
    print('bind', h.getData().hex())
    t = rpcrt.SEC_TRAILER()
    t['auth_type'] = 10
    t['auth_level'] = 6
    t['auth_pad_len'] = 4
    t['auth_ctx_id'] = 79231
    print('auth', t.getData().hex())
    tower = epm.EPMTower()
    iface = epm.EPMRPCInterface()
    iface['InterfaceUUID'] = uuidtup_to_bin(('e1af8308-5d1f-11c9-91a4-08002b14a0fa', '3.0'))[:16]
    iface['MajorVersion'] = 3
    drep = epm.EPMRPCDataRepresentation()
    drep['DataRepUuid'] = uuidtup_to_bin(('8a885d04-1ceb-11c9-9fe8-08002b104860', '2.0'))[:16]
    drep['MajorVersion'] = 2
    p = epm.EPMProtocolIdentifier()
    p['ProtIdentifier'] = 0x0b
    port = epm.EPMPortAddr()
    port['IpPort'] = 49666
    host = epm.EPMHostAddr()
    host['Ip4addr'] = bytes([10, 9, 8, 7])
    tower['NumberOfFloors'] = 5
    tower['Floors'] = iface.getData() + drep.getData() + p.getData() + port.getData() + host.getData()
    print('tower', tower.getData().hex())


if sys.argv[1] == 'read':
    read(sys.argv[2])
else:
    write()
