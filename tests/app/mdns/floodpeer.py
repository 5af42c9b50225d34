#!/usr/bin/python3
"""An mDNS responder that announces as many streaming hosts as it is told to,
for the discovery tests: a real user's few hosts, or a network flooding the
client with service names.

floodpeer.py ADDRESS PREFIX COUNT PORT [PREFIX COUNT PORT ...]

Announces, for each triple, COUNT instances PREFIX-<n>._nvstream._tcp.local.,
each on a host name of its own, PREFIX-<n>.local., at PORT. Answers address
queries for those names with ADDRESS, or never when ADDRESS is "-" (names
that never resolve). Announces everything again whenever the service type is
queried. Prints "READY" once the first announcement is out and
"ANSWERED <name>" the first time it answers for a name.

Runs in the test's network namespace, on loopback with multicast on.
"""
import socket
import struct
import sys

import dns.flags
import dns.message
import dns.name
import dns.rdata
import dns.rdataclass
import dns.rdatatype
import dns.rdtypes.ANY.PTR
import dns.rdtypes.IN.A
import dns.rdtypes.IN.SRV
import dns.rrset

GROUP = "224.0.0.251"
PORT = 5353
SERVICE = "_nvstream._tcp.local."
# Instances per announcement: well inside one loopback datagram.
CHUNK = 16
# Known answers in a query carry the cache-flush bit in their class: teach
# dnspython that IN's address and service records look the same with it.
FLUSH_IN = 0x8001
for _rdtype, _cls in ((dns.rdatatype.A, dns.rdtypes.IN.A.A), (dns.rdatatype.SRV, dns.rdtypes.IN.SRV.SRV)):
    dns.rdata._rdata_classes[(FLUSH_IN, _rdtype)] = _cls


def rrset(name, rdtype, rdata, ttl):
    s = dns.rrset.RRset(dns.name.from_text(name), dns.rdataclass.IN, rdtype)
    s.add(rdata, ttl)
    return s


def main():
    address = sys.argv[1]
    instances = []  # (instance name, host name, port)
    args = sys.argv[2:]
    for i in range(0, len(args), 3):
        prefix, count, port = args[i], int(args[i + 1]), int(args[i + 2])
        for n in range(count):
            instances.append(("%s-%d.%s" % (prefix, n, SERVICE), "%s-%d.local." % (prefix, n), port))
    hosts = {host for _, host, _ in instances}

    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    sock.bind(("", PORT))
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                    struct.pack("4s4s", socket.inet_aton(GROUP), socket.inet_aton("127.0.0.1")))
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton("127.0.0.1"))
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP, 1)

    def send(answers):
        m = dns.message.Message(id=0)
        m.flags = dns.flags.QR | dns.flags.AA
        m.answer.extend(answers)
        sock.sendto(m.to_wire(), (GROUP, PORT))

    def announce():
        for start in range(0, len(instances), CHUNK):
            answers = []
            for instance, host, port in instances[start:start + CHUNK]:
                answers.append(rrset(SERVICE, dns.rdatatype.PTR,
                                     dns.rdtypes.ANY.PTR.PTR(dns.rdataclass.IN, dns.rdatatype.PTR,
                                                             dns.name.from_text(instance)), 4500))
                answers.append(rrset(instance, dns.rdatatype.SRV,
                                     dns.rdtypes.IN.SRV.SRV(dns.rdataclass.IN, dns.rdatatype.SRV, 0, 0, port,
                                                            dns.name.from_text(host)), 120))
            send(answers)

    announce()
    print("READY", flush=True)
    answered = set()
    while True:
        data, _ = sock.recvfrom(65536)
        try:
            query = dns.message.from_wire(data)
        except Exception:  # noqa: BLE001 - anything that is not a query of ours
            continue
        if query.flags & dns.flags.QR:
            continue
        for question in query.question:
            name = question.name.to_text()
            if question.rdtype == dns.rdatatype.PTR and name == SERVICE:
                announce()
            elif question.rdtype == dns.rdatatype.A and name in hosts and address != "-":
                send([rrset(name, dns.rdatatype.A,
                            dns.rdtypes.IN.A.A(dns.rdataclass.IN, dns.rdatatype.A, address), 120)])
                if name not in answered:
                    answered.add(name)
                    print("ANSWERED " + name, flush=True)


main()
