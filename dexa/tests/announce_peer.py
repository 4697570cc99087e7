"""An mDNS announcer for dexa's tests over the wire: printers' services
(_ipp._tcp: the type enumeration, the PTR, the SRV, a TXT naming the model
and the host's address record), sent from this host with a plain UDP socket
or written whole on a raw packet socket with any source address and MAC.

    announce_peer.py udp SRC PERIOD TTL SERVICE...
    announce_peer.py raw IFNAME MAC SRC PERIOD TTL SERVICE...

SERVICE is "instance/host/address/model": the instance "instance._ipp._tcp"
on host.local at address, its TXT "usb_MDL=model". The SRV and address
records take TTL, the others 4500. Prints "ready", then the number of each
round, every PERIOD seconds; a line on its input ends the rounds, and
"gone" is printed."""
import socket
import sys
import threading

from fwtest.dnswire import name, packet, rr, srv
from fwtest.frames import group_mac, mac_bytes, udp4

MDNS4 = ("224.0.0.251", 5353)


def message(services, ttl):
    recs = []
    for spec in services:
        inst, host, addr, model = spec.split("/")
        full = inst + "._ipp._tcp.local"
        txt = ("usb_MDL=" + model).encode()
        recs += [rr("_services._dns-sd._udp.local", 12, 4500, name("_ipp._tcp.local")),
                 rr("_ipp._tcp.local", 12, 4500, name(full)),
                 rr(full, 33, ttl, srv(631, host + ".local")),
                 rr(full, 16, 4500, bytes([len(txt)]) + txt),
                 rr(host + ".local", 1, ttl, socket.inet_aton(addr))]
    return packet(recs)


def main():
    if sys.argv[1] == "raw":
        ifname, mac, src, period, ttl = sys.argv[2:7]
        services = sys.argv[7:]
        raw = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
        raw.bind((ifname, 0))
        frame = udp4(mac_bytes(mac), group_mac(MDNS4[0]), src, MDNS4[0], 5353, 5353,
                     message(services, int(ttl)))

        def send():
            raw.send(frame)
    else:
        src, period, ttl = sys.argv[2:5]
        services = sys.argv[5:]
        msg = message(services, int(ttl))
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
        s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(src))
        s.bind((src, 5353))

        def send():
            s.sendto(msg, MDNS4)
    stop = threading.Event()
    threading.Thread(target=lambda: (sys.stdin.readline(), stop.set()), daemon=True).start()
    print("ready", flush=True)
    n = 0
    while not stop.is_set():
        send()
        n += 1
        print(n, flush=True)
        stop.wait(float(period))
    print("gone", flush=True)
    stop.wait()


if __name__ == "__main__":
    main()
