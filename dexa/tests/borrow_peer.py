"""A LAN host that borrows another device's UPnP location, with nothing but a
plain UDP socket on its own address: it answers every M-SEARCH at once
naming LOCATION, and sends an ssdp:alive NOTIFY naming it every second
(with BYEBYE set, an ssdp:byebye after each alive; with MAX_AGE, that
max-age in both).

    borrow_peer.py ADDRESS LOCATION [MAX_AGE] [BYEBYE]

Prints "ready" when its socket is up; runs until killed."""
import socket
import struct
import sys
import threading
import time

GROUP = "239.255.255.250"


def main():
    addr, location = sys.argv[1], sys.argv[2]
    max_age = int(sys.argv[3]) if len(sys.argv) > 3 else 1800
    byebye = len(sys.argv) > 4 and sys.argv[4] == "1"
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("", 1900))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                 struct.pack("4s4s", socket.inet_aton(GROUP), socket.inet_aton(addr)))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(addr))
    usn = "uuid:borrowed::upnp:rootdevice"

    def notify(nts):
        msg = ("NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\n"
               "CACHE-CONTROL: max-age=%d\r\nLOCATION: %s\r\nNT: upnp:rootdevice\r\n"
               "NTS: %s\r\nSERVER: Linux/6 UPnP/1.0 peer/1\r\nUSN: %s\r\n\r\n"
               % (max_age, location, nts, usn))
        s.sendto(msg.encode(), (GROUP, 1900))

    def announce():
        while True:
            notify("ssdp:alive")
            if byebye:
                notify("ssdp:byebye")
            time.sleep(1)
    threading.Thread(target=announce, daemon=True).start()
    print("ready", flush=True)
    while True:
        data, src = s.recvfrom(4096)
        if not data.startswith(b"M-SEARCH"):
            continue
        msg = ("HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=%d\r\nEXT:\r\nLOCATION: %s\r\n"
               "SERVER: Linux/6 UPnP/1.0 peer/1\r\nST: upnp:rootdevice\r\nUSN: %s\r\n\r\n"
               % (max_age, location, usn))
        try:
            s.sendto(msg.encode(), src)
        except OSError:
            pass


if __name__ == "__main__":
    main()
