"""A hostile sender of SSDP datagrams and a listener that counts what it is
asked, for the intake tests.

    hostile_peer.py HTTP_PORT SPEC

With HTTP_PORT (not 0): an HTTP server on every address (IPv4 and IPv6) of
that port that answers 404 and prints "GET <path>" for every request it
reads. SPEC, a JSON list of datagrams {"src": address, "dst": address,
"dport": N, "payload": text, "ifname": name (IPv6 link-local and multicast
destinations)}: each is sent from src (an unbound source when src is
empty), all of them every 0.2 s, until the peer's standard input ends;
a datagram that cannot be sent is skipped. Prints "ready" once serving.
"""
import http.server
import json
import os
import socket
import sys
import threading
import time

from fwtest.webpeer import DualStackServer


def serve(port):
    class Count(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            print("GET " + self.path, flush=True)
            self.send_error(404)

        def log_message(self, *a):
            pass

    httpd = DualStackServer(("::", port), Count)
    threading.Thread(target=httpd.serve_forever, daemon=True).start()


def send(d):
    fam = socket.AF_INET6 if ":" in d["dst"] else socket.AF_INET
    s = socket.socket(fam, socket.SOCK_DGRAM)
    try:
        scope = socket.if_nametoindex(d["ifname"]) if d.get("ifname") else 0
        if fam == socket.AF_INET6 and scope:
            s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_MULTICAST_IF, scope)
        if d.get("src"):
            s.bind((d["src"], 0, 0, scope) if fam == socket.AF_INET6 else (d["src"], 0))
        if fam == socket.AF_INET and d.get("src") and not d["src"].startswith("127."):
            s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(d["src"]))
        to = (d["dst"], d["dport"], 0, scope) if fam == socket.AF_INET6 else (d["dst"], d["dport"])
        s.sendto(d["payload"].encode(), to)
    except OSError:
        pass
    finally:
        s.close()


def main():
    port, spec = int(sys.argv[1]), json.loads(sys.argv[2])
    threading.Thread(target=lambda: (sys.stdin.read(), os._exit(0)), daemon=True).start()
    if port:
        serve(port)
    print("ready", flush=True)
    while True:
        for d in spec:
            send(d)
        time.sleep(0.2)


if __name__ == "__main__":
    main()
