"""A LAN host that answers SSDP searches with frames it writes itself (a raw
packet socket on IFNAME), from any of its addresses and with any source
MAC, and serves description documents over HTTP.

    raw_ssdp_peer.py IFNAME SPEC

SPEC, a JSON text: {"router_mac": "aa:bb:..", the MAC the answers go to;
"answers": [{"src": address, "mac": "aa:bb:.." (the frames' source MAC),
"locations": [url...], "unmatched": true (each answer in two IPv4
fragments, the first carrying the UDP header alone: a datagram whose
frame a receiver's packet socket cannot match by its payload)}...], sent in
this order for every search heard, all from one thread on one processor,
so that they arrive in this order; "http": [{"addr": address, "port": N,
"paths": {path: {"friendly", "manufacturer", "model", "udn"}}, "hang": true
(connections are taken and never answered)}...]}.
"max_age": the answers' max-age (default 1800).
Prints "ready" once listening; on standard input "rounds" answers "ok N",
the searches answered so far; "mac SRC MAC" has the answers from SRC borne
by frames of MAC from then on (a device roaming behind an extender that
writes its own MAC into every frame), answered "ok"; "quit" ends it.
"""
import http.server
import json
import os
import socket
import struct
import sys
import threading

from fwtest.frames import checksum, mac_bytes, udp4
from ssdp_peer import description  # the same documents as the plain peer's

GROUP = "239.255.255.250"


def unmatched_frames(src_mac, dst_mac, src_ip, dst_ip, sport, dport, payload, ident):
    """An IPv4 UDP datagram in two fragments: the UDP header alone, then the
    payload."""
    ulen = 8 + len(payload)
    s4, d4 = socket.inet_aton(src_ip), socket.inet_aton(dst_ip)
    udp = struct.pack("!HHHH", sport, dport, ulen, 0) + payload
    c = checksum(s4 + d4 + struct.pack("!BBH", 0, 17, ulen) + udp) or 0xFFFF
    udp = udp[:6] + struct.pack("!H", c) + udp[8:]
    out = []
    for part, flags in ((udp[:8], 0x2000), (udp[8:], 1)):
        hdr = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(part), ident, flags, 64, 17, 0,
                          s4, d4)
        hdr = hdr[:10] + struct.pack("!H", checksum(hdr)) + hdr[12:]
        out.append(dst_mac + src_mac + b"\x08\x00" + hdr + part)
    return out


def serve_http(entry):
    paths = entry.get("paths", {})
    hang = entry.get("hang", False)
    never = threading.Event()

    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *a):
            pass

        def do_GET(self):
            if hang:
                never.wait()
                return
            d = paths.get(self.path.split("?")[0])
            if d is None:
                self.send_response(404)
                self.end_headers()
                return
            body = description(d)
            self.send_response(200)
            self.send_header("Content-Type", "text/xml")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

    httpd = http.server.ThreadingHTTPServer((entry["addr"], entry["port"]), Handler)
    httpd.daemon_threads = True
    threading.Thread(target=httpd.serve_forever, daemon=True).start()


def main():
    ifname = sys.argv[1]
    spec = json.loads(sys.argv[2])
    # One processor: the frames leave in the order they are written.
    os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
    for h in spec.get("http", []):
        serve_http(h)
    raw = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
    raw.bind((ifname, 0))
    router = mac_bytes(spec["router_mac"])
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("", 1900))
    mreq = struct.pack("4s4s", socket.inet_aton(GROUP), socket.inet_aton("0.0.0.0"))
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, mreq)
    lock = threading.Lock()
    answered = [0]

    def answer():
        ident = 1
        while True:
            data, (ip, port) = sock.recvfrom(4096)
            if not data.startswith(b"M-SEARCH"):
                continue
            with lock:
                groups = [dict(g) for g in spec["answers"]]
            for group in groups:
                mac = mac_bytes(group["mac"])
                for i, loc in enumerate(group["locations"]):
                    msg = ("HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=%d\r\nEXT:\r\n"
                           "LOCATION: %s\r\nSERVER: Linux/6 UPnP/1.0 raw/1\r\n"
                           "ST: upnp:rootdevice\r\nUSN: uuid:raw-%d::upnp:rootdevice\r\n\r\n"
                           % (spec.get("max_age", 1800), loc, i)).encode()
                    ident = ident % 65535 + 1
                    if group.get("unmatched"):
                        frames = unmatched_frames(mac, router, group["src"], ip, 1900, port,
                                                  msg, ident)
                    else:
                        frames = [udp4(mac, router, group["src"], ip, 1900, port, msg,
                                       ttl=64, ident=ident)]
                    for f in frames:
                        raw.send(f)
            with lock:
                answered[0] += 1

    threading.Thread(target=answer, daemon=True).start()
    print("ready", flush=True)
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        if words[0] == "quit":
            break
        if words[0] == "mac" and len(words) == 3:
            with lock:
                for group in spec["answers"]:
                    if group["src"] == words[1]:
                        group["mac"] = words[2]
            print("ok", flush=True)
        if words[0] == "rounds":
            with lock:
                print("ok %d" % answered[0], flush=True)


if __name__ == "__main__":
    main()
