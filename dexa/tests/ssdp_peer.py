"""A small UPnP root-device peer for system tests: answers SSDP searches on
239.255.255.250:1900 for the devices it is given and serves their
description documents over HTTP, with a few hostile documents besides.

    ssdp_peer.py ADDRESS[,ADDRESS...] HTTP_PORT SPEC

SPEC, a JSON text: {"devices": [{"path": "/a.xml", "max_age": 1800, "friendly": ...,
"manufacturer": ..., "model": ..., "udn": ...}], "extra_locations": [url...],
"locations4": [url...], "locations6": [url...], "serve": [device...],
"base": URL, "flood": N, "ifname": NAME, "drip": N, "drip_slow": BOOL,
"answer_delay": SECONDS}
Every device answers each search with its own location; every extra location
is answered as is (to point at other hosts or at the hostile documents
/redirect.xml, /big.xml, /slow.xml, /deep.xml); "locations4" and
"locations6" are answered as they are too, but only to searches over IPv4 or
IPv6. The devices of "serve" are served at their paths and never announced. With "flood", N more devices
/f0.xml ... answer every search, a flood from one host. Several addresses
(IPv4, or IPv6 on the interface "ifname", default br0) make a device that
listens on each and serves HTTP on all; "base" replaces the
"http://ADDRESS:PORT" of its locations (a host name, say). Commands on
standard input, one per line: "mute PATH" (stop answering for that device),
"byebye PATH" (send its byebye notification), "alive PATH" (send an alive
notification), "refuse N" (the next N description requests are read and
the connection closed without an answer, as a device whose web server is
not up yet), "count" (answers "ok N", the descriptions served so far),
"rounds" (answers "ok N", the rounds of searches heard so far: searches
that come after a second without any, as each pass of a control point's
begins),
"requests" (answers "ok" and a JSON object: "connections", every TCP
connection the HTTP server took, and "paths", the path of every request
line it read, in order), "quit". Prints "ready" when the sockets are up.
"""
import http.server
import json
import socket
import struct
import sys
import threading
import time
from xml.sax.saxutils import escape

GROUP = "239.255.255.250"


def description(d):
    return ("""<?xml version="1.0"?>
<root xmlns="urn:schemas-upnp-org:device-1-0">
<specVersion><major>1</major><minor>0</minor></specVersion>
<device>
<deviceType>urn:schemas-upnp-org:device:MediaRenderer:1</deviceType>
<friendlyName>%s</friendlyName>
<manufacturer>%s</manufacturer>
<modelName>%s</modelName>
<UDN>%s</UDN>
<deviceList><device><friendlyName>Embedded</friendlyName></device></deviceList>
</device>
</root>
""" % (escape(d["friendly"]), escape(d["manufacturer"]), escape(d["model"]),
       escape(d["udn"]))).encode()


class DualStackServer(http.server.ThreadingHTTPServer):
    address_family = socket.AF_INET6

    def server_bind(self):
        self.socket.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        super().server_bind()


def main():
    addrs, http_port = sys.argv[1].split(","), int(sys.argv[2])
    spec = json.loads(sys.argv[3])
    addr = addrs[0]
    v6 = [a for a in addrs if ":" in a]
    v4 = [a for a in addrs if ":" not in a]
    devices = {d["path"]: d for d in spec["devices"]}
    # "drip": N more devices /d0.xml ... whose descriptions, with
    # "drip_slow", come a byte a second (for a minute at most).
    for i in range(spec.get("drip", 0)):
        devices["/d%d.xml" % i] = {"path": "/d%d.xml" % i, "max_age": 1800,
                                   "friendly": "Drip %d" % i, "manufacturer": "D",
                                   "model": "D", "udn": "uuid:drip-%d" % i}
    drip_slow = spec.get("drip_slow", False)
    for i in range(spec.get("flood", 0)):
        devices["/f%d.xml" % i] = {"path": "/f%d.xml" % i, "max_age": 1800,
                                   "friendly": "Flood %d" % i, "manufacturer": "F",
                                   "model": "F", "udn": "uuid:flood-%d" % i}
    served_only = {d["path"]: d for d in spec.get("serve", [])}
    muted = set()
    refuse = [0]
    served = [0]
    connections = [0]
    paths = []
    rounds = [0, 0.0]  # rounds heard, when the last search was heard
    host = "[%s]" % addr if ":" in addr else addr
    base = spec.get("base", "http://%s:%d" % (host, http_port))

    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *a):
            pass

        def do_GET(self):
            with lock:
                paths.append(self.path)
                refused = refuse[0] > 0
                if refused:
                    refuse[0] -= 1
            if refused:
                self.close_connection = True
                return
            path = self.path.split("?")[0]
            if drip_slow and path.startswith("/d") and path in devices:
                body = description(devices[path])
                try:
                    self.send_response(200)
                    self.send_header("Content-Type", "text/xml")
                    self.send_header("Content-Length", str(len(body)))
                    self.end_headers()
                    self.wfile.flush()
                    for b in body[:60]:
                        self.wfile.write(bytes([b]))
                        self.wfile.flush()
                        time.sleep(1)
                except OSError:
                    pass
                return
            if path in devices or path in served_only:
                body = description(devices.get(path) or served_only[path])
            elif path == "/redirect.xml":
                self.send_response(302)
                self.send_header("Location", spec.get("redirect_to", "http://127.0.0.1/"))
                self.end_headers()
                return
            elif path == "/big.xml":
                body = b"<root><friendlyName>big</friendlyName>" + b"<a/>" * 60000 + b"</root>"
            elif path == "/slow.xml":
                time.sleep(20)
                body = description({"friendly": "slow", "manufacturer": "s", "model": "s",
                                    "udn": "uuid:slow"})
            elif path == "/deep.xml":
                body = b"<root>" + b"<a>" * 100000 + b"</a>" * 100000 + b"</root>"
            else:
                self.send_response(404)
                self.end_headers()
                return
            with lock:
                served[0] += 1
            try:
                self.send_response(200)
                self.send_header("Content-Type", "text/xml")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)
            except OSError:
                pass

    lock = threading.Lock()
    if len(addrs) == 1 and not v6:
        httpd = http.server.ThreadingHTTPServer((addr, http_port), Handler)
    else:
        httpd = DualStackServer(("::", http_port), Handler)
    httpd.daemon_threads = True
    take = httpd.verify_request

    def counted(request, client):
        with lock:
            connections[0] += 1
        return take(request, client)
    httpd.verify_request = counted
    threading.Thread(target=httpd.serve_forever, daemon=True).start()

    socks = []
    if v4:
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind(("", 1900))
        for a in v4:
            mreq = struct.pack("4s4s", socket.inet_aton(GROUP), socket.inet_aton(a))
            sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, mreq)
        sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(v4[0]))
        socks.append(sock)
    if v6:
        s6 = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
        s6.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s6.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        s6.bind(("::", 1900))
        index = socket.if_nametoindex(spec.get("ifname", "br0"))
        mreq = socket.inet_pton(socket.AF_INET6, "ff02::c") + struct.pack("@I", index)
        s6.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_JOIN_GROUP, mreq)
        socks.append(s6)
    sock = socks[0]

    def answers(family):
        with lock:
            out = [(base + p, d["max_age"], d["udn"]) for p, d in devices.items()
                   if p not in muted]
        out += [(u, 1800, "uuid:extra-%d" % i) for i, u in
                enumerate(spec.get("extra_locations", []))]
        own = spec.get("locations6" if family == socket.AF_INET6 else "locations4", [])
        out += [(u, 1800, "uuid:own-%d" % i) for i, u in enumerate(own)]
        return out

    def serve(sock):
        while True:
            data, src = sock.recvfrom(4096)
            if not data.startswith(b"M-SEARCH"):
                continue
            with lock:
                now = time.monotonic()
                if rounds[0] == 0 or now - rounds[1] > 1.0:
                    rounds[0] += 1
                rounds[1] = now
            # A device slower to answer than the others on the LAN.
            time.sleep(spec.get("answer_delay", 0))
            for loc, age, udn in answers(sock.family):
                msg = ("HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=%d\r\nEXT:\r\n"
                       "LOCATION: %s\r\nSERVER: Linux/6 UPnP/1.0 peer/1\r\n"
                       "ST: upnp:rootdevice\r\nUSN: %s::upnp:rootdevice\r\n\r\n"
                       % (age, loc, udn))
                try:
                    sock.sendto(msg.encode(), src)
                except OSError:
                    pass

    for s in socks:
        threading.Thread(target=serve, args=(s,), daemon=True).start()

    def notify(path, nts):
        d = devices[path]
        msg = ("NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\n"
               "CACHE-CONTROL: max-age=%d\r\nLOCATION: %s\r\nNT: upnp:rootdevice\r\n"
               "NTS: %s\r\nSERVER: Linux/6 UPnP/1.0 peer/1\r\nUSN: %s::upnp:rootdevice\r\n\r\n"
               % (d["max_age"], base + path, nts, d["udn"]))
        sock.sendto(msg.encode(), (GROUP, 1900))

    print("ready", flush=True)
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        if words[0] == "quit":
            break
        if words[0] == "mute":
            with lock:
                muted.add(words[1])
        elif words[0] == "refuse":
            with lock:
                refuse[0] = int(words[1])
        elif words[0] == "byebye":
            notify(words[1], "ssdp:byebye")
        elif words[0] == "alive":
            notify(words[1], "ssdp:alive")
        elif words[0] == "count":
            with lock:
                print("ok %d" % served[0], flush=True)
            continue
        elif words[0] == "rounds":
            with lock:
                print("ok %d" % rounds[0], flush=True)
            continue
        elif words[0] == "requests":
            with lock:
                print("ok " + json.dumps({"connections": connections[0], "paths": paths}),
                      flush=True)
            continue
        print("ok", flush=True)


if __name__ == "__main__":
    main()
