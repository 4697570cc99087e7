#!/usr/bin/env bash
# Runs every libFuzzer target of the asan build for a while, several at a
# time, and reports per target the code coverage reached (libFuzzer's
# "cov:" figure: instrumented edges seen), the features ("ft:"), the corpus
# size, the executions, the inputs a second (over the run, and over its
# last half) and any crash. A target whose last half ran far slower than
# its seeds (without seeds, its first half) has failed: a crawl.
#
#   scripts/fuzz.sh [-m minutes] [-j parallel] [-b build-dir] [-o out-dir] [regex]
#
#   -m  minutes per target (default 10)
#   -j  targets run at the same time (default 2)
#   -b  the asan build tree (default out/build/asan; build it first with
#       scripts/build.sh --flavor asan)
#   -o  where the runs go (default out/fuzz; a folder of your own, never
#       under /tmp, /var/tmp or /dev/shm): <target>/corpus holds what the
#       run found (seeded from the target's own seed folders, which stay
#       untouched), <target>/log the whole libFuzzer output, a crashing
#       input lands as <target>/crash-* (leak-*, timeout-*, oom-*; an input
#       slower than 10 s as slow-unit-*, reported but not failed), and
#       summary.txt holds the table printed at the end
#   regex  only the targets whose name matches
#
# Each target runs exactly as its CTest test does (same environment and
# seed folders) with -max_total_time set to the minutes given. The exit
# status is 1 when a target failed (crashed, leaked, timed out, fell to a
# crawl), 2 for a wrong command line (nothing is made then).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
minutes=10
jobs=2
bdir="$here/out/build/asan"
odir="$here/out/fuzz"
help() { sed -n '2,/^set -e/p' "$0" | sed -e '$d' -e 's/^# \{0,1\}//'; }
# A wrong command line: what is wrong, then the usage, status 2.
bad() { echo "fuzz.sh: $1" >&2; sed -n '7p' "$0" | sed 's/^# *\(.*\)/usage: \1/' >&2; exit 2; }
count() { # option value
  [[ "$2" =~ ^[1-9][0-9]*$ ]] || bad "$1 takes a whole number above 0, not '$2'"
}
# (getopts knows no long options: --help is looked for first)
for a in "$@"; do
  case "$a" in
    --help) help; exit 0 ;;
    --) break ;;
    --*) bad "unknown option $a" ;;
  esac
done
while getopts ":m:j:b:o:h" opt; do
  case "$opt" in
    m) count -m "$OPTARG"; minutes=$OPTARG ;;
    j) count -j "$OPTARG"; jobs=$OPTARG ;;
    b) [ -d "$OPTARG" ] || bad "-b: no build tree at $OPTARG"
       bdir=$(cd "$OPTARG" && pwd) ;;
    o) [ -n "$OPTARG" ] || bad "-o needs a folder"
       odir=$(realpath -m -- "$OPTARG") odir_given=1 ;;
    h) help; exit 0 ;;
    :) bad "-$OPTARG needs a value" ;;
    *) bad "unknown option -$OPTARG" ;;
  esac
done
shift $((OPTIND - 1))
[ $# -le 1 ] || bad "one regex at most, not: $*"
filter="${1:-}"
# Everything is checked before anything is made. The runs keep crashing
# inputs and whole logs: a folder given is never in the machine's shared
# /tmp, where others could read or place them (the default lies in the
# checkout).
[ -z "${odir_given:-}" ] || case "$odir/" in
  /tmp/*|/var/tmp/*|/dev/shm/*) bad "-o: $odir is in a folder every user shares; give one of your own" ;;
esac
[ ! -e "$odir" ] || [ -d "$odir" ] || bad "-o: $odir is not a folder"
[ -f "$bdir/CTestTestfile.cmake" ] || { echo "fuzz: no build in $bdir (scripts/build.sh --flavor asan)" >&2; exit 2; }
mkdir -p "$odir" 2>/dev/null && [ -w "$odir" ] ||
  { echo "fuzz.sh: -o: $odir cannot be made a folder this user writes" >&2; exit 2; }

# One line per target: name, then the command (NUL-free, tab-separated).
plan="$odir/plan.tsv"
ctest --test-dir "$bdir" -L fuzz --show-only=json-v1 | /usr/bin/python3 -c '
import json, sys
filt = sys.argv[1]
for t in json.load(sys.stdin)["tests"]:
    # only the fuzz runs (through fuzzrate.py): the checks that a target
    # reaches its parser, and the checks of those checks, run no fuzzing
    if not any(a.endswith("/fuzzrate.py") for a in t["command"]):
        continue
    if filt and not __import__("re").search(filt, t["name"]):
        continue
    print("\t".join([t["name"]] + t["command"]))
' "$filter" > "$plan"
[ -s "$plan" ] || { echo "fuzz: no fuzz target matches" >&2; exit 2; }

run_one() {
  local line=$1 name args a tdir seconds=$((minutes * 60)) first_dir=1
  IFS=$'\t' read -r -a args <<< "$line"
  name=${args[0]}
  tdir="$odir/$name"
  rm -rf "$tdir"
  mkdir -p "$tdir/corpus"
  local cmd=()
  for a in "${args[@]:1}"; do
    case "$a" in
      -max_total_time=*) cmd+=("-max_total_time=$seconds") ;;
      -print_final_stats=*) cmd+=("-print_final_stats=1") ;;
      -*|*=*) cmd+=("$a") ;;
      *)
        if [ -d "$a" ]; then
          # the test's own scratch folder is replaced by this run's
          if [ $first_dir = 1 ]; then cmd+=("$tdir/corpus"); first_dir=0; else cmd+=("$a"); fi
        else
          cmd+=("$a")
        fi ;;
    esac
  done
  cmd+=("-artifact_prefix=$tdir/")
  printf '%s\n' "${cmd[*]}" > "$tdir/command"
  set +e
  ( cd "$tdir" && "${cmd[@]}" ) > "$tdir/log" 2>&1
  echo $? > "$tdir/status"
  set -e
  echo "fuzz: $name done ($(cat "$tdir/status"))" >&2
}

echo "fuzz: $(wc -l < "$plan") targets, $minutes min each, $jobs at a time, into ${odir#$here/}" >&2
running=0
while IFS= read -r line; do
  run_one "$line" &
  running=$((running + 1))
  if [ $running -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
done < "$plan"
wait || true

# The report: the last coverage line of each run and its outcome, written
# in this shell (not on the left of a pipe) so that a failed target sets
# the exit status.
failed=0
summary="$odir/summary.txt"
{
  printf '%-28s %7s %7s %9s %12s %8s %8s  %s\n' target cov ft corpus execs exec/s last/s result
  while IFS=$'\t' read -r name _; do
    tdir="$odir/$name"
    last=$(grep -a -E '^#[0-9]+[[:space:]].* cov: ' "$tdir/log" | tail -n 1 || true)
    cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<< "$last")
    ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<< "$last")
    corp=$(sed -n 's/.* corp: \([0-9]*\/[0-9]*[a-zA-Z]*\).*/\1/p' <<< "$last")
    execs=$(sed -n 's/^stat::number_of_executed_units: *\([0-9]*\)/\1/p' "$tdir/log" | tail -n 1)
    # inputs a second while it tried new ones, and in the last half of
    # that time (tools/fuzzreach/fuzzrate.py: a target that fell to a
    # crawl there failed)
    rate=$(sed -n 's/^fuzzrate: .*; new inputs [0-9]* in [0-9.]* s (\([0-9.inf]*\)\/s).*/\1/p' "$tdir/log" | tail -n 1)
    last=$(sed -n 's/^fuzzrate: .*, last half \([0-9.inf]*\)\/s$/\1/p' "$tdir/log" | tail -n 1)
    status=$(cat "$tdir/status" 2>/dev/null || echo "?")
    artifact=$(ls "$tdir" | grep -E '^(crash|leak|timeout|oom)-' | head -n 1 || true)
    # an input slower than 10 s is kept, but on a busy machine it is
    # rarely the code's fault: reported, not failed
    slow=$(ls "$tdir" | grep -E '^slow-unit-' | head -n 1 || true)
    if [ "$status" = 0 ] && [ -z "$artifact" ]; then
      result=ok${slow:+ (slow input kept: ${name}/$slow)}
    else
      failed=1
      reason=$(grep -a -m1 -E 'ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer|UndefinedBehaviorSanitizer)|runtime error:|deadly signal|fell to a crawl' "$tdir/log" | sed 's/^==[0-9]*==//' || true)
      result="FAILED (exit $status) ${artifact:+${name}/$artifact }${reason}"
    fi
    printf '%-28s %7s %7s %9s %12s %8s %8s  %s\n' "$name" "${cov:--}" "${ft:--}" "${corp:--}" "${execs:--}" \
      "${rate:--}" "${last:--}" "$result"
  done < "$plan"
} > "$summary"
cat "$summary"
exit $failed
