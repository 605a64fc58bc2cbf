"""Independent reader and writer of DNS messages for the peer tests.

  parse HEX         the message's records as text, one line each
  rdata TYPE HEX    one record's data (TSIG, TKEY, ...) as text
  build             hex of a compressed answer of many record types
  signed            hex of a TSIG-signed query
  verify HEX        checks the TSIG of a signed query: "ok"
"""
import sys

import dns.message
import dns.name
import dns.rdata
import dns.rdataclass
import dns.rdatatype
import dns.rrset
import dns.tsig
import dns.tsigkeyring

KEYRING = dns.tsigkeyring.from_text({"key.z.": "MDEyMzQ1Njc4OWFiY2RlZg=="})


def lines(m):
    out = ["id %d flags %04x" % (m.id, m.flags)]
    for sec, rrsets in (("q", m.question), ("an", m.answer), ("ns", m.authority), ("ar", m.additional)):
        for rrset in rrsets:
            if sec == "q":
                out.append("q %s %s %s" % (rrset.name, dns.rdataclass.to_text(rrset.rdclass),
                                            dns.rdatatype.to_text(rrset.rdtype)))
                continue
            for rd in rrset:
                out.append("%s %s %d %s %s" % (sec, rrset.name, rrset.ttl, dns.rdatatype.to_text(rrset.rdtype),
                                               rd.to_text()))
    if m.opt is not None:
        out.append("opt payload %d options %d" % (m.payload, len(m.options)))
    return out


def build():
    q = dns.message.make_query("h.korvi.test.", "ANY")
    q.id = 0x4242
    r = dns.message.make_response(q)
    add = lambda name, ttl, typ, *texts: r.answer.append(dns.rrset.from_text(name, ttl, "IN", typ, *texts))
    add("h.korvi.test.", 300, "A", "192.0.2.1")
    add("h.korvi.test.", 300, "AAAA", "2001:db8::1")
    add("www.korvi.test.", 60, "CNAME", "h.korvi.test.")
    add("_ldap._tcp.korvi.test.", 600, "SRV", "0 100 389 h.korvi.test.")
    add("h.korvi.test.", 300, "TXT", '"v=1" "two words" ""')
    add("korvi.test.", 3600, "SOA", "ns.korvi.test. admin.korvi.test. 7 900 600 86400 3600")
    add("korvi.test.", 3600, "NS", "ns.korvi.test.")
    add("1.2.0.192.in-addr.arpa.", 300, "PTR", "h.korvi.test.")
    add("korvi.test.", 300, "MX", "10 mail.korvi.test.")
    r.additional.append(dns.rrset.from_text("gss.korvi.test.", 0, "ANY", "TKEY",
                                            "gss-tsig. 1700000000 1700086400 3 0 AQIDBA== AA=="))
    return r.to_wire()


def main():
    mode = sys.argv[1]
    if mode == "parse":
        m = dns.message.from_wire(bytes.fromhex(sys.argv[2]))
        print("\n".join(lines(m)))
    elif mode == "rdata":
        typ = dns.rdatatype.from_text(sys.argv[2])
        wire = bytes.fromhex(sys.argv[3])
        rd = dns.rdata.from_wire(dns.rdataclass.ANY, typ, wire, 0, len(wire))
        print(rd.to_text())
    elif mode == "build":
        print(build().hex())
    elif mode == "signed":
        q = dns.message.make_query("h.korvi.test.", "A")
        q.id = 0x5151
        q.use_tsig(KEYRING, keyname="key.z.", algorithm=dns.tsig.HMAC_SHA256)
        print(q.to_wire().hex())
    elif mode == "verify":
        m = dns.message.from_wire(bytes.fromhex(sys.argv[2]), keyring=KEYRING)
        print("ok" if m.had_tsig else "unsigned")
    else:
        raise SystemExit("unknown mode " + mode)


if __name__ == "__main__":
    main()
