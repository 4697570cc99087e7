"""What the flooding LAN hosts of dexa's tests share (dexa/tests/*_peer.py):
the raw packet socket they write their own frames on, the description
document every one of their locations serves, the SSDP searches they hear
and the root-device answer they give."""
import http.server
import socket
import struct
import threading
import time

from fwtest.webpeer import DualStackServer, send_xml

SSDP4 = "239.255.255.250"
SSDP6 = "ff02::c"

FLOOD_XML = (b"<?xml version=\"1.0\"?><root><specVersion><major>1</major>"
             b"<minor>0</minor></specVersion><device><friendlyName>Flood</friendlyName>"
             b"<manufacturer>Evil</manufacturer><modelName>F</modelName>"
             b"<UDN>uuid:flood</UDN></device></root>")


def raw_socket(ifname):
    """A packet socket on ifname that sends whole Ethernet frames."""
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
    s.bind((ifname, 0))
    return s


class _FloodDescription(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        send_xml(self, FLOOD_XML)

    def log_message(self, *a):
        pass


def serve_flood_description(port, dual_stack=False):
    """FLOOD_XML for every request on port of every IPv4 address (and of
    every IPv6 one with dual_stack), served by a thread of its own."""
    if dual_stack:
        httpd = DualStackServer(("::", port), _FloodDescription)
    else:
        httpd = http.server.ThreadingHTTPServer(("0.0.0.0", port), _FloodDescription)
        httpd.daemon_threads = True
    threading.Thread(target=httpd.serve_forever, daemon=True).start()
    return httpd


def search_socket(fam=socket.AF_INET, ifindex=0):
    """A UDP socket on port 1900 in the SSDP group of fam (the IPv6 one on
    the interface ifindex)."""
    s = socket.socket(fam, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    if fam == socket.AF_INET:
        s.bind(("", 1900))
        s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                     socket.inet_aton(SSDP4) + struct.pack("=I", socket.INADDR_ANY))
    else:
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        s.bind(("::", 1900))
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_JOIN_GROUP,
                     socket.inet_pton(socket.AF_INET6, SSDP6) + struct.pack("=I", ifindex))
    return s


def searches(s, once_a_second=True):
    """The source of every M-SEARCH read from s, for ever. once_a_second:
    a searcher heard again within a second is skipped (a control point
    sends each search twice)."""
    last = {}
    while True:
        data, src = s.recvfrom(4096)
        if not data.startswith(b"M-SEARCH"):
            continue
        if once_a_second:
            now = time.monotonic()
            if now - last.get(src[:2], -10) < 1:
                continue
            last[src[:2]] = now
        yield src


def root_answer(location, uuid, max_age=1800):
    """A root device's answer to a search: location, USN uuid:<uuid>."""
    return ("HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=%d\r\nEXT:\r\n"
            "LOCATION: %s\r\nST: upnp:rootdevice\r\n"
            "USN: uuid:%s::upnp:rootdevice\r\n\r\n" % (max_age, location, uuid))
