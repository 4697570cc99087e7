#!/usr/bin/env bash
# Replays fuzz targets' corpora in a build with clang's source coverage and
# tells, per function, whether the corpora reach it and how much of it.
#
#   scripts/fuzz_coverage.sh [-j n] [-c corpus-root] <target> <function-regex> [<target> ...]
#
#   -j  build jobs (default 4)
#   -b  the coverage tree (default out/build/coverage)
#   -c  where the corpora are: <corpus-root>/<target>/corpus, as
#       scripts/fuzz.sh leaves them (default out/fuzz); the target's own
#       seed folders (as its CTest test names them) are replayed too
#   <target> <function-regex>  a fuzz target and the functions to report
#       (a regular expression matched against the whole demangled name
#       without its arguments and namespaces, e.g. 'cm_readIpcMessage|take_run')
#
# The coverage tree is the asan configuration with
# -fprofile-instr-generate -fcoverage-mapping. Each line printed gives the
# source file, the function, how often it ran, and the code regions and
# branch sides (the edges) covered of all there are. Only the targets named
# are built. Targets that need root (private namespaces) need it here too.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
jobs=4
croot="$here/out/fuzz"
bdir="$here/out/build/coverage"
help() { sed -n '2,/^set -e/p' "$0" | sed -e '$d' -e 's/^# \{0,1\}//'; }
# A wrong command line: what is wrong and how it goes, status 2.
bad() { echo "fuzz_coverage.sh: $1" >&2; sed -n '5p' "$0" | sed 's/^# *\(.*\)/usage: \1/' >&2; exit 2; }
case "${1:-}" in
  -h|--help) help; exit 0 ;;
  --*) bad "unknown option $1" ;;
esac
while getopts ":j:c:b:h" opt; do
  case "$opt" in
    j) [[ "$OPTARG" =~ ^[1-9][0-9]*$ ]] || bad "-j takes a whole number above 0, not '$OPTARG'"
       jobs=$OPTARG ;;
    b) [ -n "$OPTARG" ] || bad "-b needs a folder"
       bdir=$(realpath -m -- "$OPTARG") ;;
    c) [ -d "$OPTARG" ] || bad "-c: no folder $OPTARG"
       croot=$(cd "$OPTARG" && pwd) ;;
    h) help; exit 0 ;;
    :) bad "-$OPTARG needs a value" ;;
    *) bad "unknown option -$OPTARG" ;;
  esac
done
shift $((OPTIND - 1))
[ $# -ge 2 ] && [ $(($# % 2)) = 0 ] || bad "give pairs of a target and a function regex"
for a in "$@"; do
  case "$a" in -*) bad "options go before the targets, not: $a" ;; esac
done
mkdir -p "$bdir" 2>/dev/null && [ -w "$bdir" ] || bad "-b: $bdir cannot be made a folder this user writes"
ver=$(clang --version | sed -n 's/.*clang version \([0-9]*\).*/\1/p' | head -n 1)
profdata=$(command -v "llvm-profdata-$ver" || command -v llvm-profdata)
cov=$(command -v "llvm-cov-$ver" || command -v llvm-cov)
flags="-fprofile-instr-generate -fcoverage-mapping"
cmake -S "$here" -B "$bdir" -G Ninja -DFW_FLAVOR=asan -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  "-DCMAKE_C_FLAGS=$flags" "-DCMAKE_CXX_FLAGS=$flags" \
  -DCMAKE_EXE_LINKER_FLAGS=-fprofile-instr-generate -DCMAKE_SHARED_LINKER_FLAGS=-fprofile-instr-generate >/dev/null
targets=()
for ((i = 1; i <= $#; i += 2)); do targets+=("${!i}"); done
cmake --build "$bdir" -j "$jobs" --target "${targets[@]}" >/dev/null

work="$bdir/fuzz-coverage"
mkdir -p "$work"
while [ $# -gt 0 ]; do
  target=$1 regex=$2
  shift 2
  # The target's binary and seed folders as its CTest test names them.
  mapfile -t cmd < <(ctest --test-dir "$bdir" -R "^$target\$" --show-only=json-v1 |
    /usr/bin/python3 -c 'import json,sys; [print(a) for a in json.load(sys.stdin)["tests"][0]["command"]]')
  bin= dirs=()
  for a in "${cmd[@]}"; do
    case "$a" in
      */"$target") bin=$a ;;
      -*|*=*) ;;
      *) [ -d "$a" ] && [ "$a" != "$bdir"/*"/$target.corpus" ] && dirs+=("$a") ;;
    esac
  done
  [ -d "$croot/$target/corpus" ] && dirs+=("$croot/$target/corpus")
  files=()
  for d in "${dirs[@]}"; do for f in "$d"/*; do [ -f "$f" ] && files+=("$f"); done; done
  rm -rf "$work/$target"
  mkdir -p "$work/$target"
  ( cd "$work/$target" &&
    LLVM_PROFILE_FILE="$work/$target/%p-%m.profraw" ASAN_OPTIONS=detect_leaks=0 \
      "$bin" -runs=1 "${files[@]}" > replay.log 2>&1 ) ||
    { echo "fuzz_coverage: $target failed on an input (see $work/$target/replay.log)" >&2; continue; }
  "$profdata" merge -sparse "$work/$target"/*.profraw -o "$work/$target.profdata"
  echo "$target (${#files[@]} inputs)"
  "$cov" export -instr-profile="$work/$target.profdata" "$bin" |
    /usr/bin/python3 "$here/scripts/fuzz_coverage_functions.py" "$regex"
done
