#!/usr/bin/env bash
# Which functions a fuzz target's corpus reaches: builds the target with
# clang's source-based coverage (a tree of its own, out/build/cov: the asan
# configuration plus -fprofile-instr-generate -fcoverage-mapping), replays
# the target's seed folders and the corpus a longer run left in
# out/fuzz/<target>/corpus once each (-runs=0), and prints per function of
# the tree's sources: the times it ran, its code regions reached of all, its
# name and file.
#
#   scripts/fuzz_cov.sh [-j jobs] <target> [function regex]
#
# The regex (Python syntax) picks functions by their demangled name; without
# it every function of the tree that the target links is listed. The
# replay's profile stays in out/fuzz-cov/<target>.profdata for llvm-cov.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
jobs=4
while getopts "j:h" opt; do
  case "$opt" in
    j) jobs=$OPTARG ;;
    *) sed -n '2,16p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
[ $# -ge 1 ] || { sed -n '2,16p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }
target=$1
regex=${2:-.}
bdir="$here/out/build/cov"
odir="$here/out/fuzz-cov"
flags="-fprofile-instr-generate -fcoverage-mapping"
if [ ! -f "$bdir/CMakeCache.txt" ]; then
  cmake -S "$here" -B "$bdir" -G Ninja -DFW_FLAVOR=asan -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    "-DCMAKE_C_FLAGS=$flags" "-DCMAKE_CXX_FLAGS=$flags" >/dev/null
fi
cmake --build "$bdir" -j "$jobs" --target "$target" >/dev/null
# The target's own seed folders, as its CTest test names them.
mapfile -t seeds < <(ctest --test-dir "$bdir" -R "^$target\$" --show-only=json-v1 |
  /usr/bin/python3 -c '
import json, os, sys
for t in json.load(sys.stdin)["tests"]:
    for a in t["command"]:
        if os.path.isdir(a) and not a.endswith(".corpus"):
            print(a)')
bin=$(find "$bdir" -type f -name "$target" -perm -u+x | head -n 1)
[ -n "$bin" ] || { echo "fuzz_cov: no binary for $target" >&2; exit 2; }
mkdir -p "$odir"
rm -f "$odir/$target".*.profraw
dirs=("${seeds[@]}")
[ -d "$here/out/fuzz/$target/corpus" ] && dirs+=("$here/out/fuzz/$target/corpus")
[ ${#dirs[@]} -gt 0 ] || { echo "fuzz_cov: no seeds or corpus for $target" >&2; exit 2; }
LLVM_PROFILE_FILE="$odir/$target.%p.profraw" ASAN_OPTIONS=detect_leaks=0 \
  "$bin" -runs=0 "${dirs[@]}" >"$odir/$target.log" 2>&1 || true
llvm-profdata merge -o "$odir/$target.profdata" "$odir/$target".*.profraw
rm -f "$odir/$target".*.profraw
llvm-cov export -instr-profile="$odir/$target.profdata" "$bin" |
  /usr/bin/python3 -c '
import json, os, re, subprocess, sys
rx = re.compile(sys.argv[1])
rows = []
for f in json.load(sys.stdin)["data"][0]["functions"]:
    path = os.path.normpath(f["filenames"][0])
    if "/out/" in path or "/tests/" in path or "/fuzz/" in path:
        continue
    name = f["name"]
    local = name.split(":", 1)[1] if ":" in name and not name.startswith("_Z") else name
    rows.append((f["count"], sum(1 for r in f["regions"] if r[4] > 0), len(f["regions"]), local, path))
names = subprocess.run(["c++filt"], input="\n".join(r[3] for r in rows), capture_output=True,
                       text=True).stdout.split("\n")
for r, n in zip(rows, names):
    if rx.search(n):
        print("%8d  %4d/%-4d  %s  (%s)" % (r[0], r[1], r[2], n, os.path.basename(r[4])))
' "$regex"
