#!/usr/bin/python3
"""Seeds of the hostor control fuzz target: each of the identification
tests' databases sent through the transfer steps (with and without its
CRC-32, in one piece and in several), then scan, read and clean lines.

usage: gen_ctl_seeds.py OUTDIR"""
import os
import struct
import sys
import zlib

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "tests"))
import gen_cases  # noqa: E402

MAGIC = 0xBADDDAF9
BEGIN, DATA, COMMIT, OTHER, SCAN, CLEAN, READ = range(7)
SLOTS = {"keel": 0, "mal": 1, "app": 2}
NAMES = {
    "keel": ["0 video.example.com", "0 www.example.com", "1 198.51.100.7"],
    "mal": ["0 www.evilcorp.net", "1 203.0.113.9", "2 2001:db8:bad::1"],
    "app": ["0 app.example.org", "1 192.0.2.1"],
}


def step(op, payload=b""):
    return struct.pack("<BH", op, len(payload)) + payload


def transfer(slot, db, pieces, crc=True):
    head = struct.pack("<IIII", MAGIC, slot, len(db), zlib.crc32(db) if crc else 0)
    cut = max(1, len(db) // pieces)
    chunks = [db[i:i + cut] for i in range(0, len(db), cut)]
    out = step(BEGIN, head + chunks[0])
    for c in chunks[1:]:
        out += step(DATA, c)
    return out + step(COMMIT)


def main():
    outdir = sys.argv[1]
    os.makedirs(outdir, exist_ok=True)
    dbs = gen_cases.sections(os.path.join(here, "..", "tests", "identify.xdbt"))
    seeds = {}
    for name, db in dbs.items():
        slot = SLOTS.get(name, 0)
        lines = b"".join(step(SCAN, n.encode()) + step(READ) for n in NAMES.get(name, []))
        seeds["%s-whole" % name] = transfer(slot, db, 1) + lines + step(CLEAN, b"%d" % slot)
        seeds["%s-pieces" % name] = transfer(slot, db, 4, crc=False) + lines
    allthree = b"".join(transfer(SLOTS.get(n, 0), db, 2) for n, db in dbs.items())
    seeds["all"] = allthree + b"".join(step(SCAN, n.encode()) + step(READ)
                                       for ns in NAMES.values() for n in ns)
    seeds["clean"] = step(CLEAN, b" 1\n") + step(CLEAN, b"x") + step(READ)
    for name, data in seeds.items():
        with open(os.path.join(outdir, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
