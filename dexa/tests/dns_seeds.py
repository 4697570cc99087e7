"""Writes the seeds of the DNS fuzz target into the folder named by the first
argument: mDNS messages of each reading mode (first byte), as responders
send them."""
import os
import struct
import sys


def name(n):
    out = b""
    for label in n.split("."):
        out += bytes([len(label)]) + label.encode()
    return out + b"\0"


def rr(owner, rtype, ttl, data):
    return owner + struct.pack(">HHIH", rtype, 0x8001, ttl, len(data)) + data


def msg(mode, ident, flags, questions, records):
    head = struct.pack(">HHHHHH", ident, flags, len(questions), len(records), 0, 0)
    return bytes([mode]) + head + b"".join(questions) + b"".join(records)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    svc = name("_services._dns-sd._udp.local")
    inst = name("Office._ipp._tcp.local")
    host = name("printer.local")
    txt = b"".join(bytes([len(s)]) + s for s in (b"ty=Brother", b"usb_MDL=HL", b"flag", b"=bad"))
    seeds = {
        "enum": msg(1, 0, 0x8400, [svc + struct.pack(">HH", 12, 0x8001)],
                    [rr(svc, 12, 4500, name("_ipp._tcp.local"))]),
        "service": msg(2, 7, 0x8400, [],
                       [rr(inst, 33, 120, struct.pack(">HHH", 0, 0, 631) + host),
                        rr(inst, 16, 4500, txt),
                        rr(host, 1, 120, bytes([192, 168, 1, 20])),
                        rr(host, 28, 120, bytes(range(16))),
                        rr(name("_ipp._tcp.local"), 12, 4500, inst)]),
        # The same answers with compression: the owner of each record is a
        # pointer to the first instance name (offset 12 of the message).
        "compressed": msg(0, 0, 0x8400, [],
                          [rr(inst, 33, 120, struct.pack(">HHH", 0, 0, 80) + b"\x04host\xc0\x1d"),
                           rr(b"\xc0\x0c", 16, 0, txt)]),
        "goodbye": msg(0, 0, 0x8400, [], [rr(host, 1, 0, bytes([10, 0, 0, 1]))]),
    }
    for key, data in seeds.items():
        with open(os.path.join(out, key), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
