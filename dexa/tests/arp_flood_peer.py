"""A LAN host of many MACs that each make the router learn them with one
ARP request and then answer every SSDP search with a location of their own,
all written as raw frames (a packet socket), as fast as Python writes them.

    arp_flood_peer.py IFNAME SPEC

SPEC, a JSON object: {"hosts": [[mac, address], ...], "routers": {the
first three bytes of a host address, "10.77.1": the router's address the
host's ARP request asks for}, "router_mac": the router's MAC,
"http_port": N: the descriptions are served there, on every address of
the host}. Each host asks the router for its address once (an ARP
request, so the router keeps a neighbour entry of the host's MAC and
address), then every search heard on 239.255.255.250:1900 is answered by
every host from its own MAC, address and port 1900 with "LOCATION: http://ADDRESS:HTTP_PORT/f.xml" (once a
second at most: the search goes out twice). Prints "ready" once the ARP
requests are out; ends when its standard input does.
"""
import http.server
import json
import os
import socket
import struct
import sys
import threading
import time

from fwtest.frames import mac_bytes, udp4
from fwtest.webpeer import send_xml


def arp_request(mac, addr, target):
    m = mac_bytes(mac)
    body = struct.pack("!HHBBH6s4s6s4s", 1, 0x0800, 6, 4, 1, m, socket.inet_aton(addr),
                       b"\0" * 6, socket.inet_aton(target))
    return b"\xff" * 6 + m + b"\x08\x06" + body


class Desc(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = (b"<?xml version=\"1.0\"?><root><specVersion><major>1</major>"
                b"<minor>0</minor></specVersion><device><friendlyName>Flood</friendlyName>"
                b"<manufacturer>Evil</manufacturer><modelName>F</modelName>"
                b"<UDN>uuid:flood</UDN></device></root>")
        send_xml(self, body)

    def log_message(self, *a):
        pass


def main():
    threading.Thread(target=lambda: (sys.stdin.read(), os._exit(0)), daemon=True).start()
    ifname, spec = sys.argv[1], json.loads(sys.argv[2])
    httpd = http.server.ThreadingHTTPServer(("0.0.0.0", spec["http_port"]), Desc)
    httpd.daemon_threads = True
    threading.Thread(target=httpd.serve_forever, daemon=True).start()
    hosts = spec["hosts"]
    routers = spec["routers"]
    router_mac = mac_bytes(spec["router_mac"])
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
    s.bind((ifname, 0))
    for mac, addr in hosts:
        prefix = addr.rsplit(".", 1)[0]
        s.send(arp_request(mac, addr, routers[prefix]))
    listen = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    listen.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listen.bind(("", 1900))
    listen.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                      socket.inet_aton("239.255.255.250") + struct.pack("=I", socket.INADDR_ANY))
    print("ready", flush=True)
    answered = {}
    while True:
        data, src = listen.recvfrom(4096)
        if not data.startswith(b"M-SEARCH"):
            continue
        now = time.monotonic()
        if now - answered.get(src, -10) < 1:
            continue
        answered[src] = now
        for mac, addr in hosts:
            msg = ("HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=1800\r\nEXT:\r\n"
                   "LOCATION: http://%s:%d/f.xml\r\nST: upnp:rootdevice\r\n"
                   "USN: uuid:arp-%s::upnp:rootdevice\r\n\r\n" % (addr, spec["http_port"], addr))
            s.send(udp4(mac_bytes(mac), router_mac, addr, src[0], 1900, src[1], msg.encode(),
                        ttl=64))


if __name__ == "__main__":
    main()
