"""Reads llvm-cov's JSON export on standard input and prints, for every
function whose name matches the regular expression (the demangled name
without arguments and namespaces), how often it ran and how many of its
code regions and branch sides were reached. Used by fuzz_coverage.sh.
"""
import json
import re
import subprocess
import sys

if len(sys.argv) != 2 or sys.argv[1] in ("-h", "--help"):
    print("usage: llvm-cov export ... | fuzz_coverage_functions.py FUNCTION-REGEX\n\n" + __doc__,
          file=sys.stdout if len(sys.argv) == 2 else sys.stderr, end="")
    sys.exit(0 if len(sys.argv) == 2 else 2)
pattern = re.compile(sys.argv[1])
functions = json.load(sys.stdin)["data"][0]["functions"]
demangled = subprocess.run(["c++filt"], input="\n".join(f["name"] for f in functions),
                           capture_output=True, text=True, check=True).stdout.split("\n")
best = {}
for f, name in zip(functions, demangled):
    # Functions of one source file only are named "<file>:<name>".
    bare = re.sub(r"^[^:(]*:(?!:)", "", name)
    bare = re.sub(r"\(anonymous namespace\)::", "", bare).split("(")[0].split("::")[-1]
    if not pattern.fullmatch(bare):
        continue
    code = [r for r in f["regions"] if r[7] == 0]  # code regions, not expansions or skipped
    sides = [c for b in f.get("branches", []) for c in (b[4], b[5])]
    row = (f["count"], sum(r[4] > 0 for r in code), len(code), sum(c > 0 for c in sides), len(sides))
    key = (f["filenames"][0].rsplit("/", 1)[-1], bare)
    if key not in best or row > best[key]:
        best[key] = row
for (source, name), (count, rh, rt, bh, bt) in sorted(best.items()):
    print("  %-24s %-34s %s  ran %-7d regions %3d/%-3d  branch sides %3d/%-3d" %
          (source, name, "reached" if count else "NOT REACHED", count, rh, rt, bh, bt))
