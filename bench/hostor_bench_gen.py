#!/usr/bin/python3
"""Writes the inputs of the automaton benchmark: for N patterns, an XDB
(from the XDB builder), the patterns one per line for Hyperscan, and a list
of domain names to scan (about a third of them carry a pattern)."""
import os
import random
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "tools", "xdbgen"))
import xdbgen  # noqa: E402

LETTERS = "etaoinsrhldcumfpgwybvkxjqz"
WEIGHTS = [12, 9, 8, 8, 7, 7, 6, 6, 5, 4, 4, 3, 3, 3, 2, 2, 2, 2, 2, 1, 1, 1, 1, 1, 1, 1]
TLDS = [".com", ".net", ".org", ".io", ".de", ".co.uk", ".tv", ".cn"]


def label(rnd, lo, hi):
    return "".join(rnd.choices(LETTERS, WEIGHTS, k=rnd.randint(lo, hi)))


def main():
    n, outdir = int(sys.argv[1]), sys.argv[2]
    rnd = random.Random(n)
    pats = {}
    while len(pats) < n:
        p = label(rnd, 4, 10) + (rnd.choice(TLDS) if rnd.random() < 0.5 else "")
        pats.setdefault(p.encode(), len(pats) + 1)
    plist = list(pats.items())
    db = xdbgen.build(plist, prefix=4, suffix_width=4)
    with open(os.path.join(outdir, "hostor_bench_%d.xdb" % n), "wb") as f:
        f.write(db)
    with open(os.path.join(outdir, "hostor_bench_%d.pat" % n), "w") as f:
        for p, i in plist:
            f.write("%d %s\n" % (i, p.decode()))
    names = []
    for k in range(4096):
        parts = [label(rnd, 2, 8) for _ in range(rnd.randint(1, 3))]
        if k % 3 == 0:
            parts.insert(rnd.randrange(len(parts) + 1), rnd.choice(plist)[0].decode())
        names.append(".".join(parts) + rnd.choice(TLDS))
    with open(os.path.join(outdir, "hostor_bench_%d.names" % n), "w") as f:
        f.write("\n".join(names) + "\n")


if __name__ == "__main__":
    main()
