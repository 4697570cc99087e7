"""A LAN host that speaks for another device's address: on a raw packet
socket it writes, with its own MAC, SSDP notifications whose IPv4 source is
the other device's address and whose LOCATION names that address, so that
the location reads as the sender's own. It waits for searches: at each one
(one a second at most) it sends an ssdp:alive at once, ahead of the device's
own answer, and BYE_AFTER seconds later an ssdp:byebye (none when BYE_AFTER
is below 0), both to the SSDP group. With WAIT_PORT, it stays silent while
nothing accepts connections on that port of SOURCE (the device is not up:
its description could not be had).

    forge_peer.py IFNAME MAC SOURCE LOCATION BYE_AFTER [WAIT_PORT]

Prints "ready" once its sockets are up, then "alive N" and "byebye N" as it
sends them; runs until killed."""
import socket
import struct
import sys
import time

from fwtest.frames import group_mac, mac_bytes, udp4

GROUP = "239.255.255.250"


def notify(location, nts):
    return ("NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\n"
            "CACHE-CONTROL: max-age=1800\r\nLOCATION: %s\r\nNT: upnp:rootdevice\r\n"
            "NTS: %s\r\nSERVER: Linux/6 UPnP/1.0 peer/1\r\nUSN: uuid:forged::upnp:rootdevice"
            "\r\n\r\n" % (location, nts)).encode()


def up(addr, port):
    try:
        socket.create_connection((addr, port), timeout=0.2).close()
        return True
    except OSError:
        return False


def main():
    ifname, mac, source, location = sys.argv[1:5]
    bye_after = float(sys.argv[5])
    wait_port = int(sys.argv[6]) if len(sys.argv) > 6 else 0
    raw = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
    raw.bind((ifname, 0))

    def frame(nts):
        return udp4(mac_bytes(mac), group_mac(GROUP), source, GROUP, 1900, 1900,
                    notify(location, nts), ttl=4)
    alive, byebye = frame("ssdp:alive"), frame("ssdp:byebye")
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    s.bind(("", 1900))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                 socket.inet_aton(GROUP) + struct.pack("=I", socket.INADDR_ANY))
    print("ready", flush=True)
    n = 0
    last = -10.0
    while True:
        data, src = s.recvfrom(4096)
        if not data.startswith(b"M-SEARCH") or src[0] == source:
            continue
        if time.monotonic() - last < 1 or (wait_port and not up(source, wait_port)):
            continue
        last = time.monotonic()
        n += 1
        raw.send(alive)
        print("alive", n, flush=True)
        if bye_after >= 0:
            time.sleep(bye_after)
            raw.send(byebye)
            print("byebye", n, flush=True)


if __name__ == "__main__":
    main()
