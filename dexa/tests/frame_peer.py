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
packet says more fragments follow, which never come), "vlan": N (an
802.1Q tag of VLAN N), "options": hex (IPv4 header options, a multiple of
4 bytes), "fragment": N (the datagram in fragments of N bytes of IP
payload each, a multiple of 8, written one after the other; over IPv6
with a fragment header), "hop_by_hop": true (over IPv6, a hop-by-hop
options header before each fragment header), "hops": N (the IPv4 TTL or
IPv6 hop limit)}.
The frames are sent round after round, RATE frames a second in all, until
the peer is killed (RATE 0: one round, then exit). Prints "ready" after
the first round.
"""
import json
import os
import socket
import sys
import threading
import time

from fwtest.frames import group_mac, udp4, udp4_fragments, udp6, udp6_fragments


def frames_of(own_mac, f, ident):
    """The frames of one entry of SPEC (ident: of its fragments)."""
    payload = bytes.fromhex(f["hex"]) if "hex" in f else f["payload"].encode()
    src, dst = f["src"], f["dst"]
    dmac = bytes.fromhex(f["dst_mac"].replace(":", "")) if "dst_mac" in f else group_mac(dst)
    if "fragment" in f:
        if ":" in dst:
            return udp6_fragments(own_mac, dmac, src, dst, f["sport"], f["dport"], payload,
                                  f["fragment"], ident, f.get("hops", 255),
                                  f.get("hop_by_hop", False))
        return udp4_fragments(own_mac, dmac, src, dst, f["sport"], f["dport"], payload,
                              f["fragment"], ident, f.get("hops", 255))
    return [frame(own_mac, f)]


def frame(own_mac, f):
    payload = bytes.fromhex(f["hex"]) if "hex" in f else f["payload"].encode()
    src, dst = f["src"], f["dst"]
    dmac = bytes.fromhex(f["dst_mac"].replace(":", "")) if "dst_mac" in f else group_mac(dst)
    if ":" in dst:
        return udp6(own_mac, dmac, src, dst, f["sport"], f["dport"], payload,
                    bad_sum=f.get("bad_sum", False))
    return udp4(own_mac, dmac, src, dst, f["sport"], f["dport"], payload, ttl=1, ident=0x77,
                more_fragments=f.get("more_fragments", False), bad_sum=f.get("bad_sum", False),
                bad_ip=f.get("bad_ip", False), options=bytes.fromhex(f.get("options", "")),
                vlan=f.get("vlan"))


def main():
    # Ends when its standard input does (the test closes it).
    threading.Thread(target=lambda: (sys.stdin.read(), os._exit(0)), daemon=True).start()
    ifname, rate, spec = sys.argv[1], float(sys.argv[2]), json.loads(sys.argv[3])
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
    s.bind((ifname, 0))
    own = s.getsockname()[4][:6]
    frames = [fr for i, f in enumerate(spec) for fr in frames_of(own, f, 0x100 + i)]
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
