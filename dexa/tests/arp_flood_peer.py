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
import json
import os
import socket
import struct
import sys
import threading

from fwtest.frames import mac_bytes, udp4
from fwtest.lanpeer import (raw_socket, root_answer, search_socket, searches,
                            serve_flood_description)


def arp_request(mac, addr, target):
    m = mac_bytes(mac)
    body = struct.pack("!HHBBH6s4s6s4s", 1, 0x0800, 6, 4, 1, m, socket.inet_aton(addr),
                       b"\0" * 6, socket.inet_aton(target))
    return b"\xff" * 6 + m + b"\x08\x06" + body


def main():
    threading.Thread(target=lambda: (sys.stdin.read(), os._exit(0)), daemon=True).start()
    ifname, spec = sys.argv[1], json.loads(sys.argv[2])
    serve_flood_description(spec["http_port"])
    hosts = spec["hosts"]
    routers = spec["routers"]
    router_mac = mac_bytes(spec["router_mac"])
    s = raw_socket(ifname)
    for mac, addr in hosts:
        prefix = addr.rsplit(".", 1)[0]
        s.send(arp_request(mac, addr, routers[prefix]))
    listen = search_socket()
    print("ready", flush=True)
    for src in searches(listen):
        for mac, addr in hosts:
            msg = root_answer("http://%s:%d/f.xml" % (addr, spec["http_port"]), "arp-" + addr)
            s.send(udp4(mac_bytes(mac), router_mac, addr, src[0], 1900, src[1], msg.encode(),
                        ttl=64))


if __name__ == "__main__":
    main()
