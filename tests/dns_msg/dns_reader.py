"""An independent reader and writer of DNS messages for the client's tests.

  parse HEX        the message as text: a header line, then one line per
                   record set: section, name, class, type, ttl, rdata
  rdata TYPE HEX   one record's data as text (class ANY)
  build NAME       hex of a message built here: "answer" (a compressed SRV
                   answer with addresses), "update" (a dynamic update) or
                   "tkey" (a TKEY answer) or "signed" (an
                   update with a TSIG)
"""
import sys

import dns.message
import dns.name
import dns.opcode
import dns.rdata
import dns.rdataclass
import dns.rdatatype
import dns.rrset
import dns.tsigkeyring
import dns.update


def describe(m):
    out = ["id %d flags %04x opcode %s" % (m.id, m.flags, dns.opcode.to_text(m.opcode()))]
    for i, section in enumerate(m.sections):
        for rrset in section:
            cls = rrset.deleting if rrset.deleting is not None else rrset.rdclass
            head = "%d %s %s %s" % (i, rrset.name, dns.rdataclass.to_text(cls), dns.rdatatype.to_text(rrset.rdtype))
            if i == 0:
                out.append(head)
                continue
            if len(rrset) == 0:
                out.append("%s %d -" % (head, rrset.ttl))
            for rd in rrset:
                out.append("%s %d %s" % (head, rrset.ttl, rd.to_text()))
    return "\n".join(out)


def build(kind):
    if kind == "answer":
        q = dns.message.make_query("_ldap._tcp.dc._msdcs.korvi.test", "SRV")
        r = dns.message.make_response(q)
        r.id = 0x1234
        name = dns.name.from_text("_ldap._tcp.dc._msdcs.korvi.test")
        r.answer.append(dns.rrset.from_text(name, 600, "IN", "SRV", "0 100 389 dc1.korvi.test.",
                                            "10 5 389 dc2.korvi.test."))
        r.additional.append(dns.rrset.from_text("dc1.korvi.test.", 600, "IN", "A", "10.0.0.1", "10.0.0.2"))
        return r.to_wire()
    if kind == "update":
        u = dns.update.UpdateMessage("korvi.test", id=0x4321)
        u.present("h1", "A", "10.1.1.1")
        u.absent("h1", "CNAME")
        u.delete("h1", "A")
        u.add("h1", 3600, "A", "10.1.1.2")
        return u.to_wire()
    if kind == "tkey":
        q = dns.message.make_query("key1.korvi.test", "TKEY")
        r = dns.message.make_response(q)
        r.id = 0x0777
        r.answer.append(dns.rrset.from_text("key1.korvi.test.", 0, "ANY", "TKEY",
                                            "gss.microsoft.com. 1000 87400 3 0 AQIDBA== AA=="))
        return r.to_wire()
    if kind == "signed":
        u = dns.update.UpdateMessage("korvi.test", id=0x5151)
        u.add("h5", 300, "A", "10.1.1.5")
        keyring = dns.tsigkeyring.from_text({"key1.korvi.test.": "MDEyMzQ1Njc4OWFiY2RlZg=="})
        u.use_tsig(keyring, keyname="key1.korvi.test.", fudge=300)
        return u.to_wire()
    raise SystemExit("unknown message " + kind)


def main():
    cmd = sys.argv[1]
    if cmd == "parse":
        print(describe(dns.message.from_wire(bytes.fromhex(sys.argv[2]))))
    elif cmd == "rdata":
        wire = bytes.fromhex(sys.argv[3])
        rd = dns.rdata.from_wire(dns.rdataclass.ANY, dns.rdatatype.from_text(sys.argv[2]), wire, 0, len(wire))
        print(rd.to_text())
    elif cmd == "build":
        print(build(sys.argv[2]).hex())
    else:
        raise SystemExit("unknown command " + cmd)


if __name__ == "__main__":
    main()
