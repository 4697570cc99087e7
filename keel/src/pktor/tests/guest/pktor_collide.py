#!/usr/bin/python3
"""Writes the description of a rule file built to make the prefilter's load
slow when its hash is known: COUNT 4-byte literals (16 to a search, one rule
per search, sids from 1) whose two 3-byte windows all hash into the first
slots of the anchor table as the loader sized it for COUNT literals, with
the fixed multiplicative hash the index once used.  Linear probing then
walks one run that grows with every literal.

    pktor_collide.py [--random] COUNT OUT.xrs [PROBES]

PROBES gets one line per rule "SID HEX" with the first literal of every
1024th rule, for a test to send a packet holding it.  --random writes the
same shape with distinct random literals instead (a fixed seed), the
baseline of a benchmark.
"""
import os
import random
import sys

MUL = 0x9E3779B1
PER_RULE = 16
# bytes with bit 5 set: the window as the pass folds it is the byte itself
ALPHABET = [b for b in range(256) if b & 0x20]


def log2_ceil(n):
    k = 0
    while (1 << k) < n:
        k += 1
    return k


def literals(count):
    log = log2_ceil(2 * count) + 1      # the anchor table of 2 * count entries
    shift = 32 - log
    # windows whose slot lies in [0, span): about 8 per slot of 2^21
    # windows; span chosen so that enough 4-byte literals have both windows
    # there (about windows^2 / 2^14 of them)
    near = []
    limit = (1 << log) // 16
    for a in ALPHABET:
        for b in ALPHABET:
            ab = a | (b << 8)
            for c in ALPHABET:
                slot = (((ab | (c << 16)) * MUL) & 0xFFFFFFFF) >> shift
                if slot < limit:
                    near.append((slot, a, b, c))
    span = 1
    while True:
        good = {}
        n = 0
        for slot, a, b, c in near:
            if slot < span:
                good.setdefault((a, b), []).append(c)
                n += 1
        if n * n // 16384 >= 2 * count or span >= limit:
            break
        span *= 2
    out = []
    for (a, b), cs in sorted(good.items()):
        for c in cs:
            for d in good.get((b, c), []):
                out.append(bytes([a, b, c, d]))
                if len(out) == count:
                    return out
    raise SystemExit(f"only {len(out)} colliding literals, {count} wanted")


def random_literals(count):
    rng = random.Random(7)
    seen = set()
    while len(seen) < count:
        seen.add(bytes(rng.choice(ALPHABET) for _ in range(4)))
    return sorted(seen)


def main(count, path, probes=None, rand=False):
    lits = random_literals(count) if rand else literals(count)
    rules = []
    for i in range(0, count, PER_RULE):
        pats = " ".join("hex:" + l.hex() for l in lits[i:i + PER_RULE])
        rules.append(f"    rule {i // PER_RULE + 1} {{\n      search {pats}\n"
                     f"      match action=1 qos=2 type=3\n    }}\n")
    text = "program general dir=1 kind=3 {\n" + "".join(rules) + "}\n"
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        f.write(text)
    os.replace(tmp, path)
    if probes:
        with open(probes + ".tmp", "w") as f:
            for i in range(0, count, 1024 * PER_RULE):
                f.write(f"{i // PER_RULE + 1} {lits[i].hex()}\n")
        os.replace(probes + ".tmp", probes)


if __name__ == "__main__":
    args = sys.argv[1:]
    rand = args[:1] == ["--random"]
    if rand:
        args = args[1:]
    if len(args) not in (2, 3):
        raise SystemExit(__doc__)
    main(int(args[0]), args[1], args[2] if len(args) == 3 else None, rand)
