#!/usr/bin/python3
"""What a staged image needs from the router at run time, read from its ELF
files: for each program and library, the shared libraries it loads
(DT_NEEDED) and, for each versioned library, the highest symbol version it
references (GLIBC_2.x, GLIBCXX_3.4.x, CXXABI_1.3.x, ...): the router's
library must have at least that version. A last row sums up the image:
the libraries the router must provide (those the image does not hold) and
the highest versions over all files.

  image-needs.py ROOT                      print the table (Markdown)
  image-needs.py ROOT --check FILE NAME    compare it with the table between
                                           <!-- image-needs NAME --> and
                                           <!-- end image-needs NAME --> in FILE
  image-needs.py ROOT --update FILE NAME   write it there

Reads the files with readelf (any machine). Kernel modules and other files
without dynamic section are left out."""
import argparse
import os
import re
import subprocess
import sys

# The versioned libraries with a column of their own; others go under "other".
COLUMNS = ["GLIBC", "GLIBCXX", "CXXABI"]


def is_elf(path):
    with open(path, "rb") as f:
        return f.read(4) == b"\x7fELF"


def readelf(*args):
    r = subprocess.run(["readelf", "-W", *args], capture_output=True, text=True, check=True)
    return r.stdout


def version_key(v):
    return tuple(int(p) for p in v.split("."))


def split_version(name):
    """("GLIBCXX", "3.4.30") of GLIBCXX_3.4.30, None for GLIBC_PRIVATE."""
    m = re.match(r"^(.+?)_(\d+(?:\.\d+)*)$", name)
    return (m.group(1), m.group(2)) if m else None


def needs_of(path):
    """(loaded libraries in order, {version family: highest version})."""
    dyn = readelf("-d", path)
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", dyn)
    highest = {}
    for name in re.findall(r"Name: (\S+)\s+Flags:", readelf("-V", path)):
        fv = split_version(name)
        if not fv:
            continue
        family, v = fv
        if family not in highest or version_key(v) > version_key(highest[family]):
            highest[family] = v
    return needed, highest


def elf_files(root):
    out = []
    for d, dirs, files in os.walk(root):
        dirs.sort()
        for f in sorted(files):
            p = os.path.join(d, f)
            if os.path.isfile(p) and not os.path.islink(p) and is_elf(p) \
                    and "Dynamic section" in readelf("-d", p):
                out.append(p)
    return out


def row(cells):
    return "| " + " | ".join(cells) + " |"


def table(root):
    files = elf_files(root)
    own = {os.path.basename(p) for p in files}
    lines = [row(["file", "loads (DT_NEEDED)"] + COLUMNS + ["other"]),
             row(["---"] * (len(COLUMNS) + 3))]
    from_router, overall = [], {}
    for p in files:
        needed, highest = needs_of(p)
        for lib in needed:
            if lib not in own and lib not in from_router:
                from_router.append(lib)
        for family, v in highest.items():
            if family not in overall or version_key(v) > version_key(overall[family]):
                overall[family] = v
        lines.append(row([os.path.relpath(p, root), " ".join(needed) or "-"]
                         + cells_of(highest)))
    lines.append(row(["**from the router**", " ".join(sorted(from_router)) or "-"]
                     + cells_of(overall)))
    return "\n".join(lines) + "\n"


def cells_of(highest):
    cols = [highest.get(c, "-") for c in COLUMNS]
    other = " ".join(f"{f}_{v}" for f, v in sorted(highest.items()) if f not in COLUMNS)
    return cols + [other or "-"]


def markers(name):
    return f"<!-- image-needs {name} -->\n", f"<!-- end image-needs {name} -->\n"


def section(text, name):
    """(start, end) offsets of the table between the markers of NAME."""
    begin, end = markers(name)
    i = text.find(begin)
    j = text.find(end, i + len(begin)) if i >= 0 else -1
    if i < 0 or j < 0:
        return None
    return i + len(begin), j


def main():
    ap = argparse.ArgumentParser(description="What a staged image needs from the router.")
    ap.add_argument("root")
    g = ap.add_mutually_exclusive_group()
    g.add_argument("--check", nargs=2, metavar=("FILE", "NAME"))
    g.add_argument("--update", nargs=2, metavar=("FILE", "NAME"))
    a = ap.parse_args()
    if not os.path.isdir(a.root):
        ap.error(f"no staged tree at {a.root}")
    text = None
    if a.check or a.update:
        path, name = a.check or a.update
        try:
            with open(path) as f:
                text = f.read()
        except (OSError, UnicodeDecodeError) as e:
            ap.error(f"{'--check' if a.check else '--update'}: cannot read {path}: "
                     f"{getattr(e, 'strerror', None) or e}")
        where = section(text, name)
        if where is None:
            # a name the file has no table for is a wrong command line
            names = sorted(set(re.findall(r"<!-- image-needs (\S+) -->", text)))
            ap.error(f"{'--check' if a.check else '--update'}: no section {name} in {path}"
                     f" ({'its sections: ' + ', '.join(names) if names else 'it has none'})")
        i, j = where
    t = table(a.root)
    if text is None:
        sys.stdout.write(t)
        return 0
    if a.check:
        if text[i:j] == t:
            print(f"image-needs: {a.root} needs what {path} ({name}) says")
            return 0
        print(f"image-needs: {a.root} needs other than {path} ({name}) says.\n"
              f"It says:\n{text[i:j]}\nThe image needs:\n{t}"
              f"(after a deliberate change: image-needs.py ROOT --update {path} {name})")
        return 1
    tmp = f"{path}.tmp.{os.getpid()}"
    with open(tmp, "w") as f:
        f.write(text[:i] + t + text[j:])
    os.replace(tmp, path)
    return 0


if __name__ == "__main__":
    sys.exit(main())
