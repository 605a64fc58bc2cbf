# usage: forge_ticket.py KEYTAB SERVICE REALM CLIENT CCACHE VARIANT
# Makes a service ticket for CLIENT@REALM to SERVICE without the KDC: the
# ticket is sealed with SERVICE's AES-256 key from KEYTAB and carries a PAC
# (logon information, logon name, server and KDC checksums), and is written
# with its session key into the new credential cache CCACHE.
# VARIANT: good | bad_checksum (server checksum changed after signing) |
# wrong_name (logon name of another user) | wrong_time (logon name's time an
# hour before the ticket's authtime) | wrong_key (ticket and PAC sealed with a
# key the service does not have).
import datetime
import os
import struct
import sys

from pyasn1.codec.der import encoder
from pyasn1.type.univ import noValue

from impacket.dcerpc.v5.dtypes import NULL, RPC_SID
from impacket.dcerpc.v5.nrpc import USER_SESSION_KEY
from impacket.dcerpc.v5.samr import GROUP_MEMBERSHIP
from impacket.krb5 import constants, crypto
from impacket.krb5.asn1 import (AD_IF_RELEVANT, EncTGSRepPart, EncTicketPart, TGS_REP, seq_set)
from impacket.krb5.ccache import CCache
from impacket.krb5.keytab import Keytab
from impacket.krb5.pac import (KERB_VALIDATION_INFO, PAC_CLIENT_INFO, PAC_CLIENT_INFO_TYPE, PAC_INFO_BUFFER,
                               PAC_LOGON_INFO, PAC_PRIVSVR_CHECKSUM, PAC_SERVER_CHECKSUM, PAC_SIGNATURE_DATA,
                               PACTYPE, VALIDATION_INFO)
from impacket.krb5.types import KerberosTime, Principal

keytab, service, realm, client, ccache_path, variant = sys.argv[1:7]
AES256 = constants.EncryptionTypes.aes256_cts_hmac_sha1_96.value
CKSUM_AES256 = constants.ChecksumTypes.hmac_sha1_96_aes256.value

service_key = None
for e in Keytab.loadFile(keytab).entries:
    m = e.main_part
    if m['principal'].prettyPrint().decode().split('@')[0] == service and m['keyblock']['keytype'] == AES256:
        service_key = crypto.Key(AES256, m['keyblock']['keyvalue']['data'])
if service_key is None:
    sys.exit('no AES-256 key for ' + service)
if variant == 'wrong_key':
    service_key = crypto.Key(AES256, os.urandom(32))


def filetime(dt):
    t = int((dt - datetime.datetime(1601, 1, 1)).total_seconds()) * 10000000
    return t & 0xffffffff, t >> 32


def set_filetime(field, dt):
    field['dwLowDateTime'], field['dwHighDateTime'] = filetime(dt)


def never(field):
    field['dwLowDateTime'] = 0xffffffff
    field['dwHighDateTime'] = 0x7fffffff


now = datetime.datetime.utcnow().replace(microsecond=0)
domain_sid = 'S-1-5-21-1-2-3'

info = KERB_VALIDATION_INFO()
set_filetime(info['LogonTime'], now)
for name in ('LogoffTime', 'KickOffTime', 'PasswordMustChange'):
    never(info[name])
set_filetime(info['PasswordLastSet'], now)
set_filetime(info['PasswordCanChange'], now)
info['EffectiveName'] = client
for name in ('FullName', 'LogonScript', 'ProfilePath', 'HomeDirectory', 'HomeDirectoryDrive', 'LogonServer'):
    info[name] = ''
info['LogonCount'] = 1
info['BadPasswordCount'] = 0
info['UserId'] = 1104
info['PrimaryGroupId'] = 513
groups = []
for rid in (513, 1200):
    g = GROUP_MEMBERSHIP()
    g['RelativeId'] = rid
    g['Attributes'] = 7
    groups.append(g)
info['GroupCount'] = len(groups)
info['GroupIds'] = groups
info['UserFlags'] = 0
info['UserSessionKey'] = b'\x00' * 16
info['LogonDomainName'] = 'KORVI'
info['LogonDomainId'].fromCanonical(domain_sid)
info['LMKey'] = b'\x00' * 8
info['UserAccountControl'] = 0x10
info['SubAuthStatus'] = 0
info['Reserved3'] = 0
info['SidCount'] = 0
info['ExtraSids'] = NULL
info['ResourceGroupDomainSid'] = NULL
info['ResourceGroupCount'] = 0
info['ResourceGroupIds'] = NULL
validation = VALIDATION_INFO()
validation['Data'] = info
logon_info = validation.getData() + validation.getDataReferents()
# A type-serialization body is padded to 8 bytes and its header says so
# (impacket states the unpadded length).
body_len = len(logon_info) - 16
body_len += (8 - body_len % 8) % 8
logon_info = (logon_info[:8] + struct.pack('<L', body_len) + logon_info[12:]).ljust(16 + body_len, b'\x00')

logon_time = now - datetime.timedelta(hours=1) if variant == 'wrong_time' else now
name = ('mallory' if variant == 'wrong_name' else client).encode('utf-16le')
logon_name = PAC_CLIENT_INFO()
logon_name['ClientId'] = struct.unpack('<Q', struct.pack('<LL', *filetime(logon_time)))[0]
logon_name['NameLength'] = len(name)
logon_name['Name'] = name


def signature():
    s = PAC_SIGNATURE_DATA()
    s['SignatureType'] = CKSUM_AES256
    s['Signature'] = b'\x00' * 12
    return s.getData()


buffers = [(PAC_LOGON_INFO, logon_info), (PAC_CLIENT_INFO_TYPE, logon_name.getData()),
           (PAC_SERVER_CHECKSUM, signature()), (PAC_PRIVSVR_CHECKSUM, signature())]


def pad8(b):
    return b + b'\x00' * ((8 - len(b) % 8) % 8)


offset = 8 + 16 * len(buffers)
head = b''
body = b''
offsets = {}
for kind, data in buffers:
    entry = PAC_INFO_BUFFER()
    entry['ulType'] = kind
    entry['cbBufferSize'] = len(data)
    entry['Offset'] = offset + len(body)
    offsets[kind] = entry['Offset']
    head += entry.getData()
    body += pad8(data)
pac_type = PACTYPE()
pac_type['cBuffers'] = len(buffers)
pac_type['Version'] = 0
pac_type['Buffers'] = head
pac = bytearray(pac_type.getData() + body)

# The server checksum covers the PAC with both signatures zeroed; the KDC
# checksum (not checked by the service) covers the server checksum.
srv_at = offsets[PAC_SERVER_CHECKSUM] + 4
kdc_at = offsets[PAC_PRIVSVR_CHECKSUM] + 4
srv_sig = crypto._checksum_table[CKSUM_AES256].checksum(service_key, 17, bytes(pac))
pac[srv_at:srv_at + 12] = srv_sig
pac[kdc_at:kdc_at + 12] = crypto._checksum_table[CKSUM_AES256].checksum(service_key, 17, srv_sig)
if variant == 'bad_checksum':
    pac[srv_at + 5] ^= 0x01

session_key = crypto.Key(AES256, os.urandom(32))
flags = [constants.TicketFlags.forwardable.value, constants.TicketFlags.pre_authent.value]

etp = EncTicketPart()
etp['flags'] = constants.encodeFlags(flags)
etp['key'] = noValue
etp['key']['keytype'] = AES256
etp['key']['keyvalue'] = session_key.contents
etp['crealm'] = realm
seq_set(etp, 'cname', Principal(client, type=constants.PrincipalNameType.NT_PRINCIPAL.value).components_to_asn1)
etp['transited'] = noValue
etp['transited']['tr-type'] = 0
etp['transited']['contents'] = b''
etp['authtime'] = KerberosTime.to_asn1(now)
etp['starttime'] = KerberosTime.to_asn1(now)
etp['endtime'] = KerberosTime.to_asn1(now + datetime.timedelta(hours=10))
relevant = AD_IF_RELEVANT()
relevant[0] = noValue
relevant[0]['ad-type'] = constants.AuthorizationDataType.AD_WIN2K_PAC.value
relevant[0]['ad-data'] = bytes(pac)
etp['authorization-data'] = noValue
etp['authorization-data'][0] = noValue
etp['authorization-data'][0]['ad-type'] = constants.AuthorizationDataType.AD_IF_RELEVANT.value
etp['authorization-data'][0]['ad-data'] = encoder.encode(relevant)

sname = Principal(service, type=constants.PrincipalNameType.NT_SRV_INST.value)
rep = TGS_REP()
rep['pvno'] = 5
rep['msg-type'] = constants.ApplicationTagNumbers.TGS_REP.value
rep['crealm'] = realm
seq_set(rep, 'cname', Principal(client, type=constants.PrincipalNameType.NT_PRINCIPAL.value).components_to_asn1)
rep['ticket'] = noValue
rep['ticket']['tkt-vno'] = 5
rep['ticket']['realm'] = realm
seq_set(rep['ticket'], 'sname', sname.components_to_asn1)
rep['ticket']['enc-part'] = noValue
rep['ticket']['enc-part']['etype'] = AES256
rep['ticket']['enc-part']['kvno'] = 1
rep['ticket']['enc-part']['cipher'] = crypto.encrypt(service_key, 2, encoder.encode(etp), os.urandom(16))

# The reply's own part, sealed with a throw-away key that the cache writer
# opens again.
reply_key = crypto.Key(AES256, os.urandom(32))
part = EncTGSRepPart()
part['key'] = noValue
part['key']['keytype'] = AES256
part['key']['keyvalue'] = session_key.contents
part['last-req'] = noValue
part['last-req'][0] = noValue
part['last-req'][0]['lr-type'] = 0
part['last-req'][0]['lr-value'] = KerberosTime.to_asn1(now)
part['nonce'] = 1
part['flags'] = constants.encodeFlags(flags)
part['authtime'] = KerberosTime.to_asn1(now)
part['starttime'] = KerberosTime.to_asn1(now)
part['endtime'] = KerberosTime.to_asn1(now + datetime.timedelta(hours=10))
part['renew-till'] = KerberosTime.to_asn1(now + datetime.timedelta(hours=10))
part['srealm'] = realm
seq_set(part, 'sname', sname.components_to_asn1)
rep['enc-part'] = noValue
rep['enc-part']['etype'] = AES256
rep['enc-part']['cipher'] = crypto.encrypt(reply_key, 8, encoder.encode(part), os.urandom(16))

cc = CCache()
cc.fromTGS(encoder.encode(rep), reply_key, session_key)
os.umask(0o077)
cc.saveFile(ccache_path)
