"""Test peers for the origin tests: a host of one MAC sending from many
addresses, and a printer announcing its services.

    flood_peer.py flood IFNAME ADDRESS_FILE HTTP_PORT
        From every address of the file (one a line, IPv4 or IPv6, all on
        IFNAME): an mDNS announcement of a service of its own (TTL 4500)
        round after round, and an answer to every SSDP search with a
        LOCATION of its own; the descriptions are served on HTTP_PORT.
        Prints "ready"; after each round of announcements, the round's
        number.
    flood_peer.py printer ADDRESS PERIOD [SIZE]
        Announces two services (nine records) from ADDRESS every PERIOD
        seconds, in a message of SIZE bytes when given (padded with a record
        of a type no store keeps; past the link's MTU it goes in fragments).
        Prints "ready".
    flood_peer.py services ADDRESS PERIOD COUNT
        Announces COUNT services of its own (four records each), ten a
        message of some 1,900 bytes (so in fragments), from ADDRESS every
        PERIOD seconds. Prints "ready".
    flood_peer.py squatter ADDRESS PERIOD
        Announces the printer's names as its own from ADDRESS every PERIOD
        seconds: the host printer.local at ADDRESS and both service
        instances with the TXT "ty=Thief", every record with TTL 4500.
        Prints "ready", then the number of each announcement.
"""
import socket
import sys
import threading
import time

from fwtest.dnswire import name, packet, rr, srv
from fwtest.lanpeer import root_answer, search_socket, searches, serve_flood_description

MDNS4 = ("224.0.0.251", 5353)
MDNS6 = "ff02::fb"


def family_of(addr):
    return socket.AF_INET6 if ":" in addr else socket.AF_INET


def bound_socket(addr, port, ifindex):
    fam = family_of(addr)
    s = socket.socket(fam, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    if fam == socket.AF_INET:
        s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(addr))
    else:
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_MULTICAST_IF, ifindex)
    s.bind((addr, port))
    return s


def send_from(addr, port, ifindex, data, to):
    s = bound_socket(addr, port, ifindex)
    try:
        s.sendto(data, to)
    except OSError:
        pass
    finally:
        s.close()


def flood(ifname, addr_file, http_port):
    addrs = [a.strip() for a in open(addr_file) if a.strip()]
    ifindex = socket.if_nametoindex(ifname)

    serve_flood_description(http_port, dual_stack=True)

    def answer(fam, searcher):
        host = lambda a: "[%s]" % a if ":" in a else a
        for a in addrs:
            if family_of(a) != fam:
                continue
            msg = root_answer("http://%s:%d/f.xml" % (host(a), http_port), "flood-" + a, 4500)
            send_from(a, 1900, ifindex, msg.encode(), searcher)

    def listen(fam):
        for src in searches(search_socket(fam, ifindex)):
            # After the honest devices have answered.
            time.sleep(0.2)
            answer(fam, src)

    for fam in (socket.AF_INET, socket.AF_INET6):
        threading.Thread(target=listen, args=(fam,), daemon=True).start()
    print("ready", flush=True)
    rnd = 0
    while True:
        for i, a in enumerate(addrs):
            inst = "flood %d._http._tcp.local" % i
            msg = packet([rr("_http._tcp.local", 12, 4500, name(inst)),
                          rr(inst, 33, 4500, srv(80, "flood.local"))])
            to = MDNS4 if family_of(a) == socket.AF_INET else (MDNS6, 5353, 0, ifindex)
            send_from(a, 5353, ifindex, msg, to)
            if i % 64 == 63:
                time.sleep(0.005)
        rnd += 1
        print(rnd, flush=True)
        time.sleep(0.5)


def printer_records(addr, ttl=None, txt=b"\x09ty=Office"):
    """The printer's nine records, its host printer.local at addr: the
    SRV and address records with TTL 120 and the rest with TTL 4500, or
    every one with ttl when given; txt: the TXT data."""
    recs = []
    long_ttl, short_ttl = (4500, 120) if ttl is None else (ttl, ttl)
    for svc in ("_ipp._tcp", "_http._tcp"):
        inst = "Office Printer.%s.local" % svc
        recs += [rr("_services._dns-sd._udp.local", 12, long_ttl, name(svc + ".local")),
                 rr(svc + ".local", 12, long_ttl, name(inst)),
                 rr(inst, 33, short_ttl, srv(631, "printer.local")),
                 rr(inst, 16, long_ttl, txt)]
    recs.append(rr("printer.local", 1, short_ttl, socket.inet_aton(addr)))
    return recs


def printer_message(addr, size=0):
    """The printer's announcement: the same bytes every time; size: padded
    to that many bytes with a NULL record (a type no store keeps)."""
    recs = printer_records(addr)
    msg = packet(recs)
    if size > len(msg):
        pad_owner = name("printer.local")
        extra = size - len(msg) - len(pad_owner) - 10
        recs.append(rr("printer.local", 10, 120, b"p" * max(extra, 0)))
        msg = packet(recs)
    return msg


def services_messages(addr, count):
    """Announcements of count services of the sender's own, four records
    each (the enumeration, its PTR, SRV and TXT), ten services a message:
    each some 1,900 bytes, past an Ethernet MTU and within what a reader of
    mDNS takes."""
    msgs = []
    for first in range(0, count, 10):
        recs = []
        for i in range(first, min(first + 10, count)):
            svc = "_s%d._tcp" % i
            inst = "%d.%s.local" % (i, svc)
            recs += [rr("_services._dns-sd._udp.local", 12, 4500, name(svc + ".local")),
                     rr(svc + ".local", 12, 4500, name(inst)),
                     rr(inst, 33, 4500, srv(80, "filler.local")),
                     rr(inst, 16, 4500, b"\x05n=%03d" % (i % 1000))]
        msgs.append(packet(recs))
    return msgs


def printer_rows(m, addr):
    """The rows of a dumpmdns m that hold the announcement of a printer at
    addr: nine when all are kept. Each sender keeps its own copy of an
    instance: the printer's is the copy with its TXT."""
    n = 0
    for svc in ("_ipp._tcp", "_http._tcp"):
        best = 0
        for d in m.get("DNs", []):
            if d["domain"] != "Office Printer.%s.local" % svc:
                continue
            k = len([s for s in d.get("srv_records", []) if s["target"] == "printer.local"])
            k += 1 if d.get("txt_record") == {"ty": "Office"} else 0
            best = max(best, k)
        n += best
    ptrs = {p["name"]: [i["name"] for i in p.get("instances", [])] for p in m.get("PTRs", [])}
    for svc in ("_ipp._tcp", "_http._tcp"):
        n += 1 if "Office Printer.%s.local" % svc in ptrs.get(svc + ".local", []) else 0
        n += 1 if svc + ".local" in ptrs.get("_services._dns-sd._udp.local", []) else 0
    n += len([t for t in m.get("Targets", []) if t["name"] == "printer.local"
              and t.get("ip") == addr])
    return n


def announce(addr, period, msgs, rounds=False):
    print("ready", flush=True)
    n = 0
    while True:
        for msg in msgs:
            send_from(addr, 5353, 0, msg, MDNS4)
        if rounds:
            n += 1
            print(n, flush=True)
        time.sleep(period)


if __name__ == "__main__":
    if sys.argv[1] == "flood":
        flood(sys.argv[2], sys.argv[3], int(sys.argv[4]))
    elif sys.argv[1] == "squatter":
        announce(sys.argv[2], float(sys.argv[3]),
                 [packet(printer_records(sys.argv[2], 4500, b"\x08ty=Thief"))], rounds=True)
    elif sys.argv[1] == "services":
        announce(sys.argv[2], float(sys.argv[3]), services_messages(sys.argv[2], int(sys.argv[4])))
    else:
        size = int(sys.argv[4]) if len(sys.argv) > 4 else 0
        announce(sys.argv[2], float(sys.argv[3]), [printer_message(sys.argv[2], size)])
