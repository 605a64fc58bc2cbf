#!/usr/bin/python3
# The independent side of the codec tests: python3-ldap3's RFC 4511 schema
# with pyasn1's BER coder.
#   decode FILE: each line is the hex of one of our PDUs; prints, per line,
#     the operation name and "same" when pyasn1 decodes it completely and
#     encodes it again to the very same bytes, else "diff" and its bytes.
#   encode: prints the hex of PDUs that ldap3 builds, one per line
#     (BOOLEAN true as 0xFF, which is all our decoder reads as true).
import sys

from pyasn1.codec.ber import decoder, encoder
from pyasn1.codec.cer import encoder as cer_encoder
from pyasn1.type import univ
from ldap3.protocol.rfc4511 import LDAPMessage, MessageID, ProtocolOp, AbandonRequest, DelRequest, UnbindRequest
from ldap3.operation.bind import bind_operation
from ldap3.operation.search import search_operation
from ldap3.operation.add import add_operation
from ldap3.operation.modify import modify_operation
from ldap3.operation.compare import compare_operation
from ldap3.operation.modifyDn import modify_dn_operation
from ldap3.operation.extended import extended_operation
from ldap3.protocol.controls import build_control
from ldap3 import SUBTREE, MODIFY_REPLACE, MODIFY_ADD


# BER as pyasn1 writes it, but with BOOLEAN true as 0xFF (the CER and DER
# form), the only byte our decoder reads as true; DER itself would sort the
# SET OF filters of and and or.
def ff_boolean_encoder():
    tag_map = dict(encoder.tagMap)
    type_map = dict(encoder.typeMap)
    tag_map[univ.Boolean.tagSet] = cer_encoder.BooleanEncoder()
    type_map[univ.Boolean.typeId] = cer_encoder.BooleanEncoder()
    return encoder.Encoder(tag_map, type_map)


def decode(path):
    for line in open(path):
        data = bytes.fromhex(line.strip())
        try:
            msg, rest = decoder.decode(data, asn1Spec=LDAPMessage())
        except Exception as e:  # noqa: BLE001 - reported to the test
            print("error", type(e).__name__)
            continue
        op = msg['protocolOp'].getName()
        again = ff_boolean_encoder()(msg)
        if rest or again != data:
            print(op, "diff", again.hex())
        else:
            print(op, "same")


def message(mid, op_name, op, controls=None):
    msg = LDAPMessage()
    msg['messageID'] = MessageID(mid)
    po = ProtocolOp()
    po.setComponentByName(op_name, op)
    msg['protocolOp'] = po
    if controls:
        ctrls = msg.getComponentByName('controls')
        for i, ctl in enumerate(controls):
            ctrls.setComponentByPosition(i, ctl)
    return msg


def encode():
    paged = build_control('1.2.840.113556.1.4.319', True, b'\x30\x05\x02\x01\x64\x04\x00', encode_control_value=False)
    sort = build_control('1.2.840.113556.1.4.473', False, b'\x30\x07\x30\x05\x04\x03uid', encode_control_value=False)
    msgs = [
        message(1, 'bindRequest', bind_operation(3, 'SIMPLE', 'cn=admin,dc=korvi,dc=test', 'secret')),
        message(2, 'bindRequest', bind_operation(3, 'SASL', '', None, 'GSSAPI', b'\x60\x01\x00')),
        message(3, 'searchRequest',
                search_operation('dc=korvi,dc=test',
                                 '(&(objectClass=person)(|(cn=a*b*c)(!(uid=x)))(uidNumber>=10)(sn<=z)(sn~=q)(mail=*))',
                                 SUBTREE, 0, ['cn', 'uid'], 10, 20, False, True, True, None, None, False),
                [paged, sort]),
        message(4, 'addRequest', add_operation('cn=b,dc=x', {'objectClass': ['top', 'person'], 'sn': 'b'},
                                               None, None, False)),
        message(5, 'modifyRequest', modify_operation('cn=b,dc=x', {'sn': [(MODIFY_REPLACE, ['c'])],
                                                                    'cn': [(MODIFY_ADD, ['d', 'e'])]},
                                                     True, None, None, False)),
        message(6, 'compareRequest', compare_operation('cn=b,dc=x', 'sn', 'c', True, None, None, False)),
        message(7, 'modDNRequest', modify_dn_operation('cn=b,dc=x', 'cn=c', True, 'dc=y')),
        message(8, 'extendedReq', extended_operation('1.3.6.1.4.1.4203.1.11.3', None)),
        message(9, 'abandonRequest', AbandonRequest(7)),
        message(10, 'delRequest', DelRequest('cn=c,dc=y')),
        message(11, 'unbindRequest', UnbindRequest()),
    ]
    enc = ff_boolean_encoder()
    for m in msgs:
        print(enc(m).hex())


if __name__ == '__main__':
    if sys.argv[1] == 'decode':
        decode(sys.argv[2])
    else:
        encode()
