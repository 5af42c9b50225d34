#!/usr/bin/python3
"""An independent DNS encoder and decoder for the mDNS codec tests.

make  : writes, with dnspython, a fixed set of messages; prints one line per
        message: name, hex of the packet, canonical text of what it holds.
parse : reads hex packets from stdin, one per line; prints the canonical
        text of each as dnspython reads it, or "ERROR <reason>".

The canonical text is the one the C++ side builds from its own values:
parts joined by " ; " -- "H id response truncated", "Q name type unicast",
"R name type flush ttl data".
"""
import ipaddress
import sys

import dns.flags
import dns.message
import dns.name
import dns.rdata
import dns.rdataclass
import dns.rdatatype
import dns.rdtypes.ANY.NSEC
import dns.rdtypes.ANY.PTR
import dns.rdtypes.ANY.TXT
import dns.rdtypes.IN.A
import dns.rdtypes.IN.AAAA
import dns.rdtypes.IN.SRV
import dns.rrset

FLUSH_IN = 0x8001
# mDNS sets the top bit of the class; teach dnspython that IN's address and
# service records look the same with it.
for rdtype, cls in ((dns.rdatatype.A, dns.rdtypes.IN.A.A),
                    (dns.rdatatype.AAAA, dns.rdtypes.IN.AAAA.AAAA),
                    (dns.rdatatype.SRV, dns.rdtypes.IN.SRV.SRV)):
    dns.rdata._rdata_classes[(FLUSH_IN, rdtype)] = cls


def name_text(name):
    # Label bytes as they stand, each followed by a dot; the root is "".
    return "".join(label.decode() + "." for label in name.labels if label)


def txt_text(strings):
    attrs = {}
    for s in strings:
        if len(s) == 0:
            break
        if b"=" in s:
            key, value = s.split(b"=", 1)
            attrs[key] = b"=" + value
        else:
            attrs[s] = b""
    return ",".join((k + attrs[k]).decode() for k in sorted(attrs))


def rdata_text(rdtype, rd):
    if rdtype in (dns.rdatatype.A, dns.rdatatype.AAAA):
        return ipaddress.ip_address(rd.address).compressed
    if rdtype == dns.rdatatype.PTR:
        return name_text(rd.target)
    if rdtype == dns.rdatatype.SRV:
        return "%d %d %d %s" % (rd.priority, rd.weight, rd.port, name_text(rd.target))
    if rdtype == dns.rdatatype.TXT:
        return txt_text(rd.strings)
    if rdtype == dns.rdatatype.NSEC:
        window, bitmap = rd.windows[0]
        assert window == 0
        return "%s %s" % (name_text(rd.next), bitmap.hex())
    return ""


def canonical(msg):
    flags = msg.flags
    parts = ["H %d %d %d" % (msg.id, 1 if flags & 0x8400 else 0, 1 if flags & 0x0200 else 0)]
    for q in msg.question:
        parts.append("Q %s %d %d" % (name_text(q.name), q.rdtype, 1 if q.rdclass & 0x8000 else 0))
    for section in (msg.answer, msg.authority, msg.additional):
        for rrset in section:
            for rd in rrset:
                parts.append("R %s %d %d %d %s" % (name_text(rrset.name), rrset.rdtype,
                                                   1 if rrset.rdclass & 0x8000 else 0, rrset.ttl,
                                                   rdata_text(rrset.rdtype, rd)))
    return " ; ".join(parts)


def rr(name, ttl, rdclass, rdtype, text):
    rdata = dns.rdata.from_text(dns.rdataclass.IN, rdtype, text)
    if rdclass != dns.rdataclass.IN:
        rdata = dns.rdata.from_wire(rdclass, rdtype, rdata.to_digestable(), 0, len(rdata.to_digestable()))
    s = dns.rrset.RRset(dns.name.from_text(name), rdclass, rdtype)
    s.add(rdata, ttl)
    return s


def cases():
    inst = "Gaming-PC._nvstream._tcp.local."
    inst2 = "Office._nvstream._tcp.local."
    host = "gaming-pc.local."

    m = dns.message.Message(id=0)
    m.flags = 0
    m.question.append(dns.rrset.RRset(dns.name.from_text("_nvstream._tcp.local."), dns.rdataclass.IN,
                                      dns.rdatatype.PTR))
    yield "browse_query", m

    m = dns.message.Message(id=0x1234)
    m.flags = dns.flags.QR | dns.flags.AA
    m.answer.append(rr("_nvstream._tcp.local.", 4500, dns.rdataclass.IN, dns.rdatatype.PTR, inst))
    m.answer.append(rr("_nvstream._tcp.local.", 4499, dns.rdataclass.IN, dns.rdatatype.PTR, inst2))
    m.additional.append(rr(inst, 120, FLUSH_IN, dns.rdatatype.SRV, "0 0 47989 " + host))
    m.additional.append(rr(inst, 4500, 0x8001, dns.rdatatype.TXT, '"a=1" "flag" "empty=" "eq=x=y"'))
    m.additional.append(rr(host, 120, FLUSH_IN, dns.rdatatype.A, "192.168.1.10"))
    m.additional.append(rr(host, 121, FLUSH_IN, dns.rdatatype.AAAA, "fe80::1234:5678"))
    m.additional.append(rr(host, 122, FLUSH_IN, dns.rdatatype.NSEC, host + " A AAAA"))
    yield "service_response", m

    m = dns.message.Message(id=7)
    m.flags = dns.flags.AA | dns.flags.TC
    m.question.append(dns.rrset.RRset(dns.name.from_text(host), FLUSH_IN, dns.rdatatype.A))
    m.question.append(dns.rrset.RRset(dns.name.from_text(host), dns.rdataclass.IN, dns.rdatatype.AAAA))
    m.answer.append(rr(host, 0, dns.rdataclass.IN, dns.rdatatype.A, "10.0.0.1"))
    m.answer.append(rr(inst, 1, dns.rdataclass.IN, dns.rdatatype.TXT, '""'))
    m.answer.append(rr("weird.local.", 60, dns.rdataclass.IN, dns.rdatatype.HINFO, '"cpu" "os"'))
    m.answer.append(rr("after.local.", 61, dns.rdataclass.IN, dns.rdatatype.A, "1.2.3.4"))
    yield "aa_truncated_goodbye", m


def main():
    if sys.argv[1] == "make":
        for name, msg in cases():
            wire = msg.to_wire()
            parsed = dns.message.from_wire(wire, one_rr_per_rrset=True)
            print("%s\t%s\t%s" % (name, wire.hex(), canonical(parsed)))
    else:
        for line in sys.stdin:
            line = line.strip()
            if not line:
                continue
            try:
                msg = dns.message.from_wire(bytes.fromhex(line), one_rr_per_rrset=True)
                print(canonical(msg))
            except Exception as e:  # noqa: BLE001 - reported to the test
                print("ERROR %s" % type(e).__name__)
        sys.stdout.flush()


main()
