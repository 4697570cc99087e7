"""A host of several UPnP root devices whose stack answers each search from
a fresh socket: every answer leaves from ANSWER_PORT, not from 1900.

    port_peer.py ADDRESS COUNT HTTP_PORT ANSWER_PORT [DELAY]

Answers every M-SEARCH heard on 239.255.255.250:1900 with one answer per
device (LOCATION http://ADDRESS:HTTP_PORT/dN.xml) sent from
ADDRESS:ANSWER_PORT, and serves the descriptions (friendly name
"ADDRESS dN"), DELAY seconds (default 0) after the search. Prints "ready"
when its sockets are up, then "search" for each M-SEARCH it hears.
"""
import http.server
import os
import socket
import struct
import sys
import threading
import time

from fwtest.webpeer import send_xml


def main():
    # Ends when its standard input does (the test closes it).
    threading.Thread(target=lambda: (sys.stdin.read(), os._exit(0)), daemon=True).start()
    addr, count, http_port, answer_port = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), \
        int(sys.argv[4])
    delay = float(sys.argv[5]) if len(sys.argv) > 5 else 0.0

    class Desc(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            n = self.path.strip("/").split(".")[0]
            body = ("<?xml version=\"1.0\"?><root><specVersion><major>1</major>"
                    "<minor>0</minor></specVersion><device><friendlyName>%s %s</friendlyName>"
                    "<manufacturer>Acme</manufacturer><modelName>R</modelName>"
                    "<UDN>uuid:%s-%s</UDN></device></root>" % (addr, n, addr, n)).encode()
            send_xml(self, body)

        def log_message(self, *a):
            pass

    httpd = http.server.ThreadingHTTPServer((addr, http_port), Desc)
    httpd.daemon_threads = True
    threading.Thread(target=httpd.serve_forever, daemon=True).start()
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("", 1900))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                 socket.inet_aton("239.255.255.250") + socket.inet_aton(addr))
    out = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    out.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    out.bind((addr, answer_port))
    print("ready", flush=True)
    while True:
        data, src = s.recvfrom(4096)
        if not data.startswith(b"M-SEARCH"):
            continue
        print("search", flush=True)
        if delay:
            time.sleep(delay)
        for i in range(count):
            msg = ("HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=1800\r\nEXT:\r\n"
                   "LOCATION: http://%s:%d/d%d.xml\r\nST: upnp:rootdevice\r\n"
                   "USN: uuid:%s-d%d::upnp:rootdevice\r\n\r\n" % (addr, http_port, i, addr, i))
            out.sendto(msg.encode(), src)


if __name__ == "__main__":
    main()
