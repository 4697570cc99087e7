#!/usr/bin/python3
"""Seeds of keelctl's bus fuzz target (see fuzz_bus.cpp): the keel core's
answers on keel/ctrl, a head (u16 status, u32 data length) and records.

    gen_bus_seeds.py <out-dir>
"""
import os
import struct
import sys

CONN = 64  # one connection record


def reply(data, status=0, declared=None):
    return struct.pack("=HI", status, len(data) if declared is None else declared) + data


def conn(family, src, dst, sport, dport, mac, proto=6):
    rec = bytearray(CONN)
    rec[0:len(src)] = src
    rec[16:16 + len(dst)] = dst
    rec[32:38] = mac
    struct.pack_into("=HHH", rec, 38, sport, dport, 3)
    rec[44], rec[45] = 1, 2
    struct.pack_into("=QQ", rec, 46, 1500, 42)
    rec[62], rec[63] = family, proto
    return bytes(rec)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    v4 = conn(4, bytes([192, 168, 1, 20]), bytes([8, 8, 8, 8]), 40000, 53, bytes([2, 0, 0, 0, 0, 1]), 17)
    v6 = conn(6, bytes([0xfe, 0x80]) + bytes(13) + b"\x01", bytes([0x20, 0x01, 0x0d, 0xb8]) + bytes(11) + b"\x02",
              50000, 443, bytes([2, 0, 0, 0, 0, 2]))
    seeds = {
        "conns": reply(v4 + v6),
        "conn-odd-family": reply(conn(9, b"", b"", 1, 2, bytes(6)) + v4),
        "hosts": reply(bytes(range(26)) * 2),
        "counters": reply(bytes(112)),
        "short": reply(v4, declared=2 * CONN),
        "refused": reply(b"", status=3),
    }
    for name, data in seeds.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
