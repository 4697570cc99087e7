#!/usr/bin/python3
"""Seeds of the netlink fuzz targets: datagrams as the kernel sends them.

    gen_netlink_seeds.py netlink OUTDIR   generic netlink messages for
                                          vtools_netlink_fuzz
    gen_netlink_seeds.py bus OUTDIR       the bus family's (0x20) answers to
                                          requests 1 to 3 and group messages
                                          for vbus_reply_fuzz
"""
import os
import struct
import sys

NLMSG_ERROR, NLMSG_DONE = 2, 3
BUS_FAMILY, PUBLISH, DELIVER = 0x20, 1, 2
TOPIC, TYPE, DATA = 1, 2, 3
NESTED = 0x8000


def nla(atype, value):
    n = 4 + len(value)
    return struct.pack("=HH", n, atype) + value + b"\0" * ((4 - n % 4) % 4)


def nlmsg(mtype, seq, payload, pid=0, flags=0):
    n = 16 + len(payload)
    return struct.pack("=IHHII", n, mtype, flags, seq, pid) + payload + b"\0" * ((4 - n % 4) % 4)


def genl(mtype, seq, cmd, attrs, pid=0):
    return nlmsg(mtype, seq, struct.pack("=BBH", cmd, 1, 0) + attrs, pid)


def ack(seq, err=0):
    return nlmsg(NLMSG_ERROR, seq, struct.pack("=i", err) + struct.pack("=IHHII", 16, BUS_FAMILY, 0, seq, 0))


def bus(seq, topic, mtype, data=None, cmd=DELIVER, pid=0):
    attrs = nla(TOPIC, topic + b"\0") + nla(TYPE, struct.pack("=I", mtype))
    if data is not None:
        attrs += nla(DATA, data)
    return genl(BUS_FAMILY, seq, cmd, attrs, pid)


def netlink_seeds():
    # the controller's answer about a family: name, id, groups nested twice
    group = nla(1, nla(2, struct.pack("=I", 7)) + nla(1, b"vbus_group\0"))
    family = (nla(2, b"vbus\0") + nla(1, struct.pack("=H", 0x20)) + nla(3, struct.pack("=I", 1)) +
              nla(NESTED | 7, group))
    return {
        "family": genl(0x10, 1, 1, family),
        "ack-and-done": ack(2) + nlmsg(NLMSG_DONE, 2, struct.pack("=i", 0)),
        "refused": ack(3, -2),
        "many-attrs": genl(0x20, 4, 2, b"".join(nla(t, bytes([t]) * t) for t in range(0, 64, 5))),
        "trailing": genl(0x20, 5, 2, nla(1, b"x\0")) + b"\x01\x02\x03",
    }


def bus_seeds():
    return {
        "answer": ack(1) + bus(1, b"keel/ctrl", 0, b"\x00\x00\x04\x00\x00\x00abcd"),
        "answers": bus(1, b"a", 1, b"x") + bus(2, b"b", 2) + bus(3, b"c", 3, b"\xff" * 40),
        "refused": ack(2, -1) + bus(2, b"late", 0, b"y"),
        "group": bus(9, b"station/joined", 5, b'{"mac":"02:00:00:00:00:01"}'),
        "others": (bus(1, b"from-a-process", 0, b"z", pid=4242) + bus(1, b"publish", 0, cmd=PUBLISH) +
                   genl(0x21, 1, DELIVER, nla(TOPIC, b"t\0")) + bus(1, b"", 0) +
                   genl(BUS_FAMILY, 1, DELIVER, nla(TOPIC, b"no-type\0"))),
    }


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in ("netlink", "bus"):
        print(__doc__, file=sys.stderr)
        return 2
    out = sys.argv[2]
    os.makedirs(out, exist_ok=True)
    seeds = netlink_seeds() if sys.argv[1] == "netlink" else bus_seeds()
    for name, data in seeds.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main())
