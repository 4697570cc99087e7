#!/usr/bin/python3
"""The size of each program, library and kernel module of a staged image,
stripped as staged and as built (with its debug information), in KiB:

  image-sizes.py BUILD ROOT      e.g. out/build/armhf out/rootfs-armhf

A staged file is matched with the file of the same name in the build tree
(a module with its .ko); one that has none there shows "-"."""
import os
import sys


def elf_files(root):
    for d, dirs, files in os.walk(root):
        dirs.sort()
        for f in sorted(files):
            p = os.path.join(d, f)
            if os.path.islink(p) or not os.path.isfile(p):
                continue
            with open(p, "rb") as fh:
                if fh.read(4) == b"\x7fELF":
                    yield p


def built_files(build):
    """name -> path of the ELF files of the build tree, leaving out its own
    staging folders and the CMake scratch."""
    out = {}
    for d, dirs, files in os.walk(build):
        dirs[:] = sorted(x for x in dirs if x not in ("CMakeFiles", "image-check"))
        for f in files:
            p = os.path.join(d, f)
            if f not in out and not os.path.islink(p) and os.path.isfile(p):
                with open(p, "rb") as fh:
                    if fh.read(4) == b"\x7fELF":
                        out[f] = p
    return out


def kib(n):
    return f"{n / 1024:,.0f}"


def main(argv):
    if argv[1:] in (["-h"], ["--help"]):
        print(__doc__)
        return 0
    if len(argv) != 3:
        print("usage: image-sizes.py BUILD ROOT (see --help)", file=sys.stderr)
        return 2
    build, root = argv[1], argv[2]
    for what, path in (("build tree", build), ("staged tree", root)):
        if not os.path.isdir(path):
            print(f"image-sizes: no {what} at {path}", file=sys.stderr)
            return 2
    built = built_files(build)
    rows = []
    for p in elf_files(root):
        name = os.path.basename(p)
        b = built.get(name)
        rows.append((os.path.relpath(p, root), kib(os.path.getsize(p)),
                     kib(os.path.getsize(b)) if b else "-"))
    if not rows:
        print(f"image-sizes: no ELF file in {root}", file=sys.stderr)
        return 1
    w = max(len(r[0]) for r in rows + [("file",)])
    print(f"{'file':<{w}}  {'staged KiB':>10}  {'built KiB':>10}")
    for r in rows:
        print(f"{r[0]:<{w}}  {r[1]:>10}  {r[2]:>10}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
