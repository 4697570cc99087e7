"""A LAN host that writes its own Ethernet frames (a raw packet socket): UDP
datagrams with any source address it likes, sent with its own MAC.

    frame_peer.py IFNAME RATE SPEC

SPEC, a JSON list of frames: {"src": address, "dst": address, "sport": N,
"dport": N, "payload": text, "dst_mac": "aa:bb:.." (optional: the group
MAC of a multicast destination, ff:ff:ff:ff:ff:ff for 255.255.255.255),
"hex": payload bytes in hex (instead of "payload"), "bad_sum": true (the
UDP checksum is wrong, so that the receiver's UDP layer drops the datagram
while its packet sockets still see the frame), "bad_ip": true (the same
with a wrong IPv4 header checksum), "more_fragments": true (the IPv4
packet says more fragments follow, which never come)}.
The frames are sent round after round, RATE frames a second in all, until
the peer is killed (RATE 0: one round, then exit). Prints "ready" after
the first round.
"""
import json
import os
import socket
import struct
import sys
import threading
import time


def csum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while s >> 16:
        s = (s & 0xffff) + (s >> 16)
    return ~s & 0xffff


def group_mac(dst):
    if ":" in dst:
        b = socket.inet_pton(socket.AF_INET6, dst)
        return b"\x33\x33" + b[12:]
    b = socket.inet_aton(dst)
    if b == b"\xff\xff\xff\xff":
        return b"\xff" * 6
    return bytes([0x01, 0x00, 0x5e, b[1] & 0x7f, b[2], b[3]])


def frame(own_mac, f):
    payload = bytes.fromhex(f["hex"]) if "hex" in f else f["payload"].encode()
    src, dst = f["src"], f["dst"]
    dmac = bytes.fromhex(f["dst_mac"].replace(":", "")) if "dst_mac" in f else group_mac(dst)
    ulen = 8 + len(payload)
    if ":" in dst:
        s6 = socket.inet_pton(socket.AF_INET6, src)
        d6 = socket.inet_pton(socket.AF_INET6, dst)
        udp = struct.pack("!HHHH", f["sport"], f["dport"], ulen, 0) + payload
        pseudo = s6 + d6 + struct.pack("!I3xB", ulen, 17)
        c = csum(pseudo + udp) or 0xffff
        if f.get("bad_sum"):
            c = c ^ 0x5a5a
        udp = udp[:6] + struct.pack("!H", c) + udp[8:]
        ip = struct.pack("!IHBB", 6 << 28, ulen, 17, 1) + s6 + d6
        return dmac + own_mac + b"\x86\xdd" + ip + udp
    s4 = socket.inet_aton(src)
    d4 = socket.inet_aton(dst)
    udp = struct.pack("!HHHH", f["sport"], f["dport"], ulen, 0) + payload
    pseudo = s4 + d4 + struct.pack("!xBH", 17, ulen)
    c = csum(pseudo + udp) or 0xffff
    if f.get("bad_sum"):
        c = c ^ 0x5a5a
    udp = udp[:6] + struct.pack("!H", c) + udp[8:]
    flags = 0x2000 if f.get("more_fragments") else 0
    hdr = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + ulen, 0x77, flags, 1, 17, 0, s4, d4)
    hdr = hdr[:10] + struct.pack("!H", csum(hdr) ^ (0x5a5a if f.get("bad_ip") else 0)) + hdr[12:]
    return dmac + own_mac + b"\x08\x00" + hdr + udp


def main():
    # Ends when its standard input does (the test closes it).
    threading.Thread(target=lambda: (sys.stdin.read(), os._exit(0)), daemon=True).start()
    ifname, rate, spec = sys.argv[1], float(sys.argv[2]), json.loads(sys.argv[3])
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
    s.bind((ifname, 0))
    own = s.getsockname()[4][:6]
    frames = [frame(own, f) for f in spec]
    for fr in frames:
        s.send(fr)
    print("ready", flush=True)
    if rate <= 0:
        return
    gap = 1.0 / rate
    nxt = time.monotonic()
    i = 0
    while True:
        s.send(frames[i % len(frames)])
        i += 1
        nxt += gap
        d = nxt - time.monotonic()
        if d > 0:
            time.sleep(d)
        elif d < -1:
            nxt = time.monotonic()  # fell behind: no burst to catch up


if __name__ == "__main__":
    main()
