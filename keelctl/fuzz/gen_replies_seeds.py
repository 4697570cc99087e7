"""Seeds of keelctl's replies fuzz target (see fuzz_replies.cpp): the
road's digit, then keellogd's replies, st's statistics files, the bus
reply's netlink messages, keel get's files and the configuration file.

    gen_replies_seeds.py <out-dir>
"""
import json
import os
import struct
import sys


def nla(atype, value):
    n = 4 + len(value)
    return struct.pack("=HH", n, atype) + value + b"\0" * ((4 - n % 4) % 4)


def nlmsg(mtype, seq, payload, pid=0):
    n = 16 + len(payload)
    return struct.pack("=IHHII", n, mtype, 0, seq, pid) + payload + b"\0" * ((4 - n % 4) % 4)


def deliver(family, seq, data, cmd=2):
    attrs = nla(1, b"keel/ctrl\0") + nla(2, struct.pack("=I", 0)) + nla(3, data)
    return nlmsg(family, seq, struct.pack("=BBH", cmd, 1, 0) + attrs)


def nlerror(seq, err):
    return nlmsg(2, seq, struct.pack("=i", err) + struct.pack("=IHHII", 16, 30, 0, seq, 0))


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    hosts = struct.pack("=HI", 0, 52) + bytes(range(26)) + bytes(26)
    seeds = {
        "log-get": b"0" + json.dumps({"return": 0, "r": {"size": 100, "logs": [{"t": 1, "m": "x\u00e9"}]}}).encode(),
        "log-refused": b"0" + b'{"return":3}',
        "log-raw-bytes": b"0" + b'{"r":{"size":"7","logs":["\xff\xfe"]}}',
        "log-not-json": b"0" + b"busy",
        "st-files": b"1" + json.dumps({"counter": 7, "total_traffic": [1, 2], "game": [5, 6]}).encode() + b"\0" +
                    b"u:block_conns:12\nj:prio_conns:[1,2,3,4,5,6]\n" + b"\0" + json.dumps({"cat": list(range(130))}).encode(),
        "st-empty": b"1" + b"\0\0",
        "bus-reply": b"2" + struct.pack("=HI", 30, 9) + nlerror(9, 0) + deliver(30, 9, hosts),
        "bus-refused": b"2" + struct.pack("=HI", 30, 9) + nlerror(9, -1),
        "bus-others": b"2" + struct.pack("=HI", 30, 9) + deliver(31, 9, b"x") + deliver(30, 8, b"y") +
                      deliver(30, 9, b"", cmd=1) + deliver(30, 9, struct.pack("=HI", 0, 112) + bytes(112)),
        "keel-get": b"3" + b"5000 conns\n\0" + b'{"maxb":1073741824}' + b"\0eth0\0br0\0" +
                    b"pktor 20480 0 - Live 0x0\nhostor 16384 0 - Live 0x0\nkeel 90112 2 pktor,hostor, Live 0x0\n",
        "keel-get-odd": b"3" + b"-99999999999\0" + b'{"maxb":1e300}' + b"\0" + b" " * 200 + b"\0\0pktor",
        "ini": b"4" + b"[keel]\nrun = /var/run/keel\nvar = /jffs/keel\nwan = eth0\nlan = br0\nqoe = y\n"
                      b"max_conn_count = 0x100\nmax_cache_size = 99999999999\n",
        "ini-broken": b"4" + b"[keel\nrun=\n=x\n[keel]\nbin\n",
    }
    for name, data in seeds.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
