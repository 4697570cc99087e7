#!/usr/bin/python3
"""Writes the benchmark's rule files as C arrays: two sets, each with 10,
100, 1,000 and 10,000 rules (and an empty one).

The simple set (xr_rN) has three shapes: a byte test at the payload start,
a port test followed by a search over the whole payload, and a
case-insensitive search within the first 64 bytes.

The mix set (xr_mixN) mixes the shapes of an application rule file, drawn
one rule at a time with these weights, so that every file, the smallest
too, holds the mix:
  24  the TLS server name (flag 1, source sni, case-insensitive search)
  18  the HTTP Host value (flag 15, source host, search from the cursor)
   5  the User-Agent value
  14  bytes at a fixed offset of the payload (one value, or a list, maybe
      after a port test)
  10  a case-insensitive search within the first bytes
  10  a search over the whole payload
   5  a condition block of byte tests, then a search
   4  ports and lengths only (no literal: runs on every packet)
   4  a parent testing for a Host header, with two children searching the
      Host value (the parent runs on every packet)
   2  a flag set before a byte test (runs on every packet)
   2  a two-byte string searched near the start (runs on every packet)
   2  a detection rule of the UDP program (not run for TCP packets)
None of them matches the benchmark payloads (HTTP requests without a Host
header), so every rule that runs runs to its failure.
"""
import os
import random
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools", "xrasm"))
import xrasm  # noqa: E402

SIZES = (0, 10, 100, 1000, 10000)


def simple(n):
    out = []
    for i in range(n):
        shape = i % 3
        if shape == 0:
            body = [f"bytes n=4 at=0 0x{0x51000000 + i:08x}"]
        elif shape == 1:
            body = ["port2 range 1 65535", f'search "sig{i:05d}"']
        else:
            body = [f'search "Tok{i:05d}" nocase depth=64']
        out.append(f"  rule {i + 1} {{\n" + "".join(f"    {b}\n" for b in body) +
                   "    match\n  }\n")
    return {"general dir=1 kind=3": "".join(out)}


SHAPES = [("sni", 24), ("host", 18), ("ua", 5), ("bytes", 14), ("depth", 10), ("search", 10),
          ("cond", 5), ("plain", 4), ("parent", 4), ("effect", 2), ("short", 2), ("udp", 2)]


def mix_rule(rng, i, sid, room):
    """(program, rule text, rules used) of rule i, with room rules left."""
    while True:
        shape = rng.choices([s for s, _ in SHAPES], [w for _, w in SHAPES])[0]
        if shape != "parent" or room >= 3:
            break
    name = f"app{i:05d}"
    prog = "general dir=1 kind=3"
    kids = ""
    if shape == "sni":
        body = ["flag isset 1", "source sni", f'search "{name}.cdn{i % 13}.net" cursor nocase']
    elif shape == "host":
        body = ["flag isset 15", "source host", f'search "{name}.example.com" cursor nocase depth=64']
    elif shape == "ua":
        body = ["flag isset 16", "source ua", f'search "{name}Agent/" cursor depth=40']
    elif shape == "bytes":
        at = rng.choice([0, 0, 0, 2, 4, 8])
        if rng.random() < 0.3:
            body = [f"port2 eq {1024 + i % 5000}"]
        else:
            body = []
        if rng.random() < 0.3:
            vals = " ".join(f"0x{0x5100 + (i * 3 + k) % 0x1000:04x}" for k in range(3))
            body.append(f"bytes n=2 at={at} {vals}")
        else:
            body.append(f"bytes n=4 at={at} 0x{0x52000000 + i:08x}")
    elif shape == "depth":
        body = [f'search "{name} protocol" nocase depth=64']
    elif shape == "search":
        body = [f'search "X-{name}:"']
    elif shape == "cond":
        body = ["cond any {", "bytes n=1 at=0 0x16", "bytes n=1 at=0 0x17", "}",
                f'search "{name}-hello"']
    elif shape == "plain":
        body = [f"port2 eq {2000 + i % 3000}", "len ge 100"]
    elif shape == "parent":
        body = ["flag isset 15"]
        kids = "".join(f'    rule {sid + 1 + k} {{\n      source host\n'
                       f'      search "{name}-srv{k}.example.net" cursor nocase\n'
                       f'      match\n    }}\n' for k in range(2))
    elif shape == "effect":
        body = ["flag set 40", f"bytes n=4 at=0 0x{0x54000000 + i:08x}"]
    elif shape == "short":
        body = [f'search "\\x{0x80 + i % 64:02x}\\x{0x90 + i % 16:02x}" depth=16']
    else:
        prog = "detect kind=4"
        body = [f"bytes n=4 at=0 0x{0x53000000 + i:08x}"]
    if shape != "parent":
        body.append(f"match action={i % 8} qos={i % 16} type={i % 256}")
    text = f"  rule {sid} {{\n" + "".join(f"    {b}\n" for b in body) + kids + "  }\n"
    return prog, text, 3 if kids else 1


def mix(n):
    """n rules in all, children counted."""
    rng = random.Random(48)
    progs = {}
    sid, i = 1, 0
    while sid <= n:
        prog, text, used = mix_rule(rng, i, sid, n - sid + 1)
        sid += used
        i += 1
        progs[prog] = progs.get(prog, "") + text
    return progs


def main(path):
    text = ""
    for name, build in (("r", simple), ("mix", mix)):
        for n in SIZES:
            progs = build(n)
            if not progs:
                progs = {"general dir=1 kind=3": ""}
            text += f"file {name}{n} {{\n" + "".join(
                f" program {p} {{\n{body} }}\n" for p, body in progs.items()) + "}\n"
    files = xrasm.assemble(text)
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        f.write(xrasm.c_header(files))
    os.replace(tmp, path)


if __name__ == "__main__":
    main(sys.argv[1])
