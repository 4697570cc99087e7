#!/usr/bin/python3
"""Writes the benchmark's rule files (10, 100 and 1000 rules) as C arrays.

Each rule is one of three shapes, as a real rule file mixes them: a byte
test at the payload start, a port test followed by a search over the whole
payload, and a case-insensitive search within the first 64 bytes. None of
them matches the benchmark payloads, so every rule runs to its failure.
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools", "xrasm"))
import xrasm  # noqa: E402


def rules(n):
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
    return "".join(out)


def main(path):
    text = ""
    for n in (0, 10, 100, 1000):
        text += f"file r{n} {{\n program general dir=1 kind=3 {{\n{rules(n)} }}\n}}\n"
    files = xrasm.assemble(text)
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        f.write(xrasm.c_header(files))
    os.replace(tmp, path)


if __name__ == "__main__":
    main(sys.argv[1])
