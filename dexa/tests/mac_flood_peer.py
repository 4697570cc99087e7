"""Test peers for the many-MAC tests: a host writing its own Ethernet frames
from many source MACs, and an honest device of many services.

    mac_flood_peer.py flood IFNAME COUNT ROUTER_MAC HTTP_PORT PERIOD TTL
        COUNT senders, sender i with the MAC 02:66:00:00:HH:LL and the
        address 10.77.(1 + i / 250).(1 + i % 250) (the host holds these
        addresses, so that TCP to them reaches it): every PERIOD seconds
        each announces one service and its host over mDNS (five records,
        TTL TTL) in a frame of its own, and each answers every SSDP search
        (heard on UDP 1900) with one LOCATION of its own, in a frame of its
        own to ROUTER_MAC; the descriptions are served on HTTP_PORT. Prints
        "ready", then the number of each round of announcements.
    mac_flood_peer.py drip IFNAME COUNT ROUTER_MAC HTTP_PORT
        COUNT senders as above answer every SSDP search, each with a
        location it never named before, in a frame of its own to
        ROUTER_MAC; the descriptions, served on HTTP_PORT, come a byte a
        second. Prints "ready".
    mac_flood_peer.py device NAME ADDRESS SERVICES PERIOD
        Announces SERVICES services of its own (per service the enumeration
        entry, the PTR target, SRV and TXT, and the host's address: 4 x
        SERVICES + 1 records) from ADDRESS every PERIOD seconds, the way a
        printer or a phone does. Prints "ready".
"""
import http.server
import socket
import sys
import threading
import time

from fwtest.dnswire import name, packet, rr, srv
from fwtest.frames import mac_bytes, udp4
from fwtest.lanpeer import (raw_socket, root_answer, search_socket, searches,
                            serve_flood_description)
from fwtest.webpeer import drip_xml

MDNS4 = ("224.0.0.251", 5353)


def device_records(who, addr, services, ttl=4500):
    recs = []
    host = who + ".local"
    for i in range(services):
        typ = "_%s%d._tcp.local" % (who, i)
        inst = "%s.%s" % (who, typ)
        recs += [rr("_services._dns-sd._udp.local", 12, ttl, name(typ)),
                 rr(typ, 12, ttl, name(inst)),
                 rr(inst, 33, min(ttl, 120), srv(80, host)),
                 rr(inst, 16, ttl, b"\x07ty=" + who[:3].encode())]
    recs.append(rr(host, 1, min(ttl, 120), socket.inet_aton(addr)))
    return packet(recs)


def senders_of(count):
    """(MAC, address) of each of count senders."""
    return [(bytes([0x02, 0x66, 0, 0, i >> 8, i & 0xFF]),
             "10.77.%d.%d" % (1 + i // 250, 1 + i % 250)) for i in range(count)]


def flood(ifname, count, router_mac, http_port, period, ttl):
    senders = senders_of(count)
    raw = raw_socket(ifname)
    router = mac_bytes(router_mac)
    group_mac = bytes([0x01, 0x00, 0x5e, 0x00, 0x00, 0xfb])
    serve_flood_description(http_port)

    def listen():
        for src in searches(search_socket()):
            for mac, ip in senders:
                msg = root_answer("http://%s:%d/f.xml" % (ip, http_port), "flood-" + ip, ttl)
                raw.send(udp4(mac, router, ip, src[0], 1900, src[1], msg.encode()))

    threading.Thread(target=listen, daemon=True).start()
    print("ready", flush=True)
    rnd = 0
    while True:
        for i, (mac, ip) in enumerate(senders):
            inst = "m%d._http._tcp.local" % i
            host = "m%d.local" % i
            msg = packet([rr("_services._dns-sd._udp.local", 12, ttl, name("_http._tcp.local")),
                          rr("_http._tcp.local", 12, ttl, name(inst)),
                          rr(inst, 33, ttl, srv(80, host)),
                          rr(inst, 16, ttl, b"\x03x=y"),
                          rr(host, 1, ttl, socket.inet_aton(ip))])
            raw.send(udp4(mac, group_mac, ip, MDNS4[0], 5353, 5353, msg))
            if i % 50 == 49:
                time.sleep(0.01)
        rnd += 1
        print(rnd, flush=True)
        time.sleep(period)


def drip(ifname, count, router_mac, http_port):
    senders = senders_of(count)
    raw = raw_socket(ifname)
    router = mac_bytes(router_mac)

    class Slow(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            body = (b"<?xml version=\"1.0\"?><root><device><friendlyName>Drip</friendlyName>"
                    b"</device></root>")
            drip_xml(self, body, 30)

        def log_message(self, *a):
            pass

    httpd = http.server.ThreadingHTTPServer(("0.0.0.0", http_port), Slow)
    httpd.daemon_threads = True
    threading.Thread(target=httpd.serve_forever, daemon=True).start()
    s = search_socket()
    print("ready", flush=True)
    for n, src in enumerate(searches(s, once_a_second=False), 1):
        for mac, ip in senders:
            msg = root_answer("http://%s:%d/d%d.xml" % (ip, http_port, n), "drip-%s-%d" % (ip, n))
            raw.send(udp4(mac, router, ip, src[0], 1900, src[1], msg.encode()))


def device(who, addr, services, period):
    msg = device_records(who, addr, services)
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(addr))
    s.bind((addr, 5353))
    print("ready", flush=True)
    while True:
        s.sendto(msg, MDNS4)
        time.sleep(period)


if __name__ == "__main__":
    if sys.argv[1] == "flood":
        flood(sys.argv[2], int(sys.argv[3]), sys.argv[4], int(sys.argv[5]), float(sys.argv[6]),
              int(sys.argv[7]))
    elif sys.argv[1] == "drip":
        drip(sys.argv[2], int(sys.argv[3]), sys.argv[4], int(sys.argv[5]))
    else:
        device(sys.argv[2], sys.argv[3], int(sys.argv[4]), float(sys.argv[5]))
