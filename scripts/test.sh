#!/usr/bin/env bash
# Installs what is needed, builds every configuration once and runs every
# test tier: unit (native, ASan+UBSan, armhf under qemu-user), system,
# kernel (x86-64 guest), kernel-arm64 (the router's arm64 kernel with the
# armhf programs) and fuzz. Tiers run side by side; each writes its own log under
# out/test-logs/, and the run ends with one summary over all of them.
# The system tests, which mostly wait on peers and the programs' timers, run
# with more at once than the machine has cores (FW_SYSTEM_JOBS, at least 8),
# beside the native unit and kernel tests.
#
# The tests run with a /tmp of their own (out/test-tmp, bound over /tmp in a
# mount namespace of the run's own): every test keeps its files in its own
# scratch folder or node, and the run fails when anything is left in that
# /tmp at its end. The machine's /tmp is never touched, and nothing another
# process writes there can fail the check. Without root (no mount
# namespace) or with the checkout itself under /tmp the tests use the
# machine's /tmp and the check is skipped, as the summary says.
#
#   scripts/test.sh          the whole run (about 30 minutes on two idle cores with an empty ccache)
#   scripts/test.sh --help   this text
set -uo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
for a in "$@"; do
  case "$a" in
    -h|--help) sed -n '2,/^set -u/p' "$0" | sed -e '$d' -e 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "test.sh: unknown argument $a (it takes none; see --help)" >&2; exit 2 ;;
  esac
done
cd "$here" || exit 1
# Every tier writes its build tree, logs and scratch folders under out/:
# a checkout this user cannot write fails here, at once, and nothing starts.
if ! { mkdir -p "$here/out" 2>/dev/null && [ -w "$here/out" ] && [ -x "$here/out" ]; }; then
  echo "test.sh: cannot write $here/out (the checkout belongs to" \
       "$(stat -c %U "$here" 2>/dev/null || echo another user)); run the tests in a clone of your own" >&2
  exit 1
fi
# One run per checkout at a time: a second run would remove the first's
# out/test-tmp and out/test-logs under it. The lock is taken once, before
# anything is set up or removed, and held (inherited) by the run in its
# mount namespace below until the run ends; a second run waits for it.
if [ "${FW_TEST_LOCK:-}" != "$here" ]; then
  exec 9>>"$here/out/.test.lock"
  if ! flock -n 9; then
    echo "test.sh: another run of the tests is using this checkout ($here/out); waiting for it to end" >&2
    flock 9
    echo "test.sh: the other run ended; starting" >&2
  fi
  export FW_TEST_LOCK="$here"
fi
private_tmp="$here/out/test-tmp"
# Already in the run's own namespace: /tmp is out/test-tmp.
if [ "${FW_TEST_TMP:-}" != "$private_tmp" ] ||
   [ "$(stat -c %d:%i /tmp)" != "$(stat -c %d:%i "$private_tmp" 2>/dev/null)" ]; then
  bash scripts/setup.sh || { echo "setup failed"; exit 1; }
  if [ "$(id -u)" = 0 ] && [[ "$here/" != /tmp/* ]]; then
    rm -rf "$private_tmp" && mkdir -p "$private_tmp" && chmod 1777 "$private_tmp" &&
      exec env FW_TEST_TMP="$private_tmp" unshare -m --propagation private -- \
        bash -c 'mount --bind "$FW_TEST_TMP" /tmp && exec bash "$0"' "$here/scripts/test.sh"
    echo "test.sh: no private /tmp could be made" >&2; exit 1
  fi
  FW_TEST_TMP=none
fi
export FW_NO_SETUP=1
logs="$here/out/test-logs"
rm -rf "$logs"; mkdir -p "$logs"
jobs=$(nproc)
start=$(date +%s)
# When each tier's tree was built and when its tests ended, in minutes and
# seconds from the end of setup: printed with the summary, so a slow run
# shows where its time went.
# With each mark, the processor time the tier's builds and tests have used
# so far (user and system, of everything it started and waited for): the
# figure a slower runner's time follows.
mark() { # tier what
  local t=$(( $(date +%s) - start )) cpu
  # (the builtin in this shell itself: in a pipe it would time a subshell)
  times >"$logs/.cpu-$1"
  cpu=$(awk 'END { for (i = 1; i <= 2; i++) { split($i, a, /[ms]/); s += a[1] * 60 + a[2] }
                   printf "%d", s }' "$logs/.cpu-$1")
  printf '%s %d:%02d %s CPU-s\n' "$2" $((t / 60)) $((t % 60)) "$cpu" >>"$logs/.times-$1"
}

# ctest over one build tree and a label expression, quiet unless a test fails;
# as many tests at once as there are cores, or the number given.
run_ctest() { # flavor label-regex logname [tests at once]
  ctest --test-dir "out/build/$1" -L "$2" --no-tests=ignore --output-on-failure \
        -j "${4:-$jobs}" --timeout 900 >"$logs/$3.log" 2>&1
}
# The system tests spend nearly all their time waiting: on peers, on the
# programs' own timers, on answers within a time limit. They run many at
# once whatever the number of cores: on a small machine a slot per core
# would leave the processors idle through those waits. (Eight at once is
# also what an eight-core machine always ran them with.) A system test's
# time limits are therefore bounds on a wait, never a measure of speed.
system_jobs=${FW_SYSTEM_JOBS:-$(( jobs > 8 ? jobs : 8 ))}
case "$system_jobs" in
  ''|*[!0-9]*|0) echo "test.sh: FW_SYSTEM_JOBS must be a number above 0, not $system_jobs" >&2
                 exit 2 ;;
esac

# A tier that needs another's tree waits until that tree is built; it ends
# (failed) when the other tier failed or ended without building it.
wait_built() { # tier
  while [ ! -e "$logs/.$1-built" ]; do
    [ -e "$logs/.$1-failed" ] && return 1
    if ! kill -0 "${pid[$1]}" 2>/dev/null; then
      [ -e "$logs/.$1-built" ] && break
      return 1
    fi
    sleep 2
  done
}

tier_native() {
  # The same generator as scripts/build.sh and run.sh use, so the tree is
  # not rebuilt whole when they alternate.
  if ! bash scripts/build.sh >"$logs/build-native.log" 2>&1; then
    touch "$logs/.native-failed"; return 1
  fi
  touch "$logs/.native-built"
  mark native built
  run_ctest native '^(unit|kernel)$' native
}
# The native tree's system tests, beside its unit and kernel tests (a second
# ctest over the same tree; the two share no test).
tier_system() {
  wait_built native || return 1
  run_ctest native '^system$' system "$system_jobs"
}
# The native tests are the longest: its system and kernel tests spend most of
# their time waiting on peers, timers and guests. The other two trees are
# built at a lower priority, so on a small machine the native tree is built
# first and those waits are filled with the other builds, instead of the
# native tests running alone at the end. The armhf tree comes last of all:
# its tests and the arm64 guest are shorter than the ASan tier (unit tests
# under the sanitizers, then every fuzz target), which so starts sooner.
# Tests themselves run at the normal priority (the emulated guests' qemu
# a little above it, see kernel/qemu/run-guest.py): many of them wait for
# answers within a time limit.
tier_asan() {
  nice -n 10 bash scripts/build.sh --flavor asan >"$logs/build-asan.log" 2>&1 || return 1
  mark asan built
  run_ctest asan '^(unit|fuzz)$' asan
}
tier_armhf() {
  if ! nice -n 15 bash scripts/build.sh --target armhf >"$logs/build-armhf.log" 2>&1; then
    touch "$logs/.armhf-failed"; return 1
  fi
  touch "$logs/.armhf-built"
  mark armhf built
  run_ctest armhf '^armhf$' armhf
}
# The arm64 guest boots from the armhf tree (its modules and programs): it
# starts as soon as that tree is built and runs beside the armhf tests.
# (It waits only while the armhf tier runs: a tier that ended or was
# stopped without its marker ends this one too.)
tier_arm64() {
  wait_built armhf || return 1
  run_ctest armhf '^kernel-arm64$' arm64
}

# Each tier runs in a process group of its own (job control), so that a
# stop reaches the whole tier: its builds, ctest and the tests.
set -m
declare -A pid
tiers="native system asan armhf arm64"
# Every process under the given ones, from one look at the process table
# (one ps per process would take seconds on a loaded runner).
descendants() { # pid...
  ps -e -o pid=,ppid= 2>/dev/null | awk -v roots="$*" '
    BEGIN { n = split(roots, r, " "); for (i = 1; i <= n; i++) under[r[i]] = 1 }
    { parent[NR] = $2; proc[NR] = $1 }
    END {
      for (more = 1; more; ) {
        more = 0
        for (i = 1; i <= NR; i++)
          if (!(proc[i] in under) && (parent[i] in under)) { under[proc[i]] = 1; more = 1 }
      }
      for (i = 1; i <= NR; i++) if (proc[i] in under) print proc[i]
    }'
}
# Whether any of the given processes still runs (a zombie does not).
any_alive() { # pid...
  [ $# -gt 0 ] || return 1
  ps -o stat= -p "$(IFS=,; echo "$*")" 2>/dev/null | grep -qv '^Z'
}
# SIGTERM (a CI timeout or cancel), SIGINT or SIGHUP: every tier and what it
# started is stopped before this script ends with 128 + the signal.
stop_tiers() { # signal status
  trap '' TERM INT HUP
  echo "test.sh: stopped by SIG$1; stopping the tiers" >&2
  local t p roots=() all=()
  for t in $tiers; do [ -z "${pid[$t]:-}" ] || roots+=("${pid[$t]}"); done
  if [ ${#roots[@]} -gt 0 ]; then
    all=($(descendants "${roots[@]}"))
    for t in "${roots[@]}"; do kill -TERM -- "-$t" 2>/dev/null; done
    [ ${#all[@]} -eq 0 ] || kill -TERM "${all[@]}" 2>/dev/null
    # Up to five seconds to end on their own, then they are killed: the
    # whole stop stays well within ten seconds on a loaded runner.
    for p in 1 2 3 4 5 6 7 8 9 10; do
      any_alive "${all[@]}" || break
      sleep 0.5
    done
    # (and what they started meanwhile)
    all+=($(descendants "${roots[@]}"))
    kill -KILL "${all[@]}" 2>/dev/null
    for t in "${roots[@]}"; do kill -KILL -- "-$t" 2>/dev/null; done
  fi
  wait 2>/dev/null
  exit "$2"
}
trap 'stop_tiers TERM 143' TERM
trap 'stop_tiers INT 130' INT
trap 'stop_tiers HUP 129' HUP
for t in $tiers; do
  # (the lock's descriptor stays with this script: nothing a test leaves
  # running can hold the checkout's lock after the run)
  { trap - TERM INT HUP; "tier_$t"; r=$?; mark "$t" ended; exit $r; } </dev/null 9>&- & pid[$t]=$!
done
# (the groups are made; the shell's own notes on its jobs are not wanted)
set +m

status=0; passed=0; failed=0
for t in $tiers; do
  if wait "${pid[$t]}"; then r=ok; else r=FAILED; status=1; fi
  echo "=== tier $t: $r ($(paste -sd' ' "$logs/.times-$t" 2>/dev/null | sed 's/ \([a-z]\)/, \1/g'))"
  if [ -f "$logs/$t.log" ]; then
    # The failing tests' output and ctest's summary.
    sed -n '/The following tests FAILED/,$p;/tests passed/p' "$logs/$t.log"
    grep -B2 -A40 -E '\*\*\*(Failed|Timeout|Exception)' "$logs/$t.log" | head -200
    p=$(sed -n 's/.*tests passed, \([0-9]*\) tests\? failed out of \([0-9]*\).*/\2 \1/p' "$logs/$t.log" | tail -1)
    if [ -n "$p" ]; then
      set -- $p; passed=$((passed + $1 - $2)); failed=$((failed + $2))
    fi
  elif [ "$t" = arm64 ]; then
    echo "no run: the armhf build failed"; failed=$((failed + 1))
  elif [ "$t" = system ]; then
    echo "no run: the native build failed"; failed=$((failed + 1))
  else
    echo "build failed; last lines of its log:"; failed=$((failed + 1))
    tail -60 "$logs/build-$t.log"
  fi
done
t=$(( $(date +%s) - start ))
# (each tier's last mark holds all its processor time)
cpu=$(for x in $tiers; do tail -1 "$logs/.times-$x" 2>/dev/null; done |
      awk '{ s += $3 } END { printf "%d", s / 60 + 0.5 }')
echo "tests: $passed passed, $failed failed (the run took $((t / 60)) min $((t % 60)) s after setup," \
     "on $jobs cores, using $cpu CPU-minutes)"
# What the tests left in /tmp (the run's own, bound over it above).
if [ "$FW_TEST_TMP" = none ]; then
  echo "/tmp: not checked (needs root, and a checkout outside /tmp)"
else
  left=$(find /tmp -mindepth 1 -maxdepth 1 -printf '%f\n' | sort)
  if [ -n "$left" ]; then
    echo "/tmp: the tests left $(wc -l <<<"$left") entries there (kept in ${FW_TEST_TMP#$here/}):"
    find /tmp -mindepth 1 -maxdepth 1 -exec du -sh {} + 2>/dev/null | head -40
    status=1
  else
    echo "/tmp: unchanged (the tests left nothing there)"
  fi
fi
[ "$failed" -eq 0 ] || status=1
exit $status
