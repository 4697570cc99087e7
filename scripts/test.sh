#!/usr/bin/env bash
# Installs what is needed, builds every configuration once and runs every
# test tier: unit (native, ASan+UBSan, armhf under qemu-user), system,
# kernel (x86-64 guest), kernel-arm64 (the router's arm64 kernel with the
# armhf programs) and fuzz. Tiers run side by side; each writes its own log under
# out/test-logs/, and the run ends with one summary over all of them.
set -uo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
bash scripts/setup.sh || { echo "setup failed"; exit 1; }
export FW_NO_SETUP=1
logs="$here/out/test-logs"
rm -rf "$logs"; mkdir -p "$logs"
jobs=$(nproc)
start=$(date +%s)
# When each tier's tree was built and when its tests ended, in minutes and
# seconds from the end of setup: printed with the summary, so a slow run
# shows where its time went.
mark() { # tier what
  local t=$(( $(date +%s) - start ))
  printf '%s %d:%02d\n' "$2" $((t / 60)) $((t % 60)) >>"$logs/.times-$1"
}

# ctest over one build tree and a label expression, quiet unless a test fails.
run_ctest() { # flavor label-regex logname
  ctest --test-dir "out/build/$1" -L "$2" --no-tests=ignore --output-on-failure \
        -j "$jobs" --timeout 900 >"$logs/$3.log" 2>&1
}

tier_native() {
  # The same generator as scripts/build.sh and run.sh use, so the tree is
  # not rebuilt whole when they alternate.
  bash scripts/build.sh >"$logs/build-native.log" 2>&1 || return 1
  mark native built
  run_ctest native '^(unit|system|kernel)$' native
}
# The native tier is the longest: its system and kernel tests spend most of
# their time waiting on peers, timers and guests. The other two trees are
# built at a lower priority, so on a small machine the native tree is built
# first and those waits are filled with the other builds, instead of the
# native tests running alone at the end. The armhf tree comes last of all:
# its tests and the arm64 guest are shorter than the ASan tier (unit tests
# under the sanitizers, then every fuzz target), which so starts sooner.
# Tests themselves run at the normal priority: many of them wait for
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
tier_arm64() {
  while [ ! -e "$logs/.armhf-built" ]; do
    [ -e "$logs/.armhf-failed" ] && return 1
    sleep 2
  done
  run_ctest armhf '^kernel-arm64$' arm64
}

declare -A pid
tiers="native asan armhf arm64"
for t in $tiers; do
  { "tier_$t"; r=$?; mark "$t" ended; exit $r; } & pid[$t]=$!
done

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
  else
    echo "build failed; last lines of its log:"; failed=$((failed + 1))
    tail -60 "$logs/build-$t.log"
  fi
done
t=$(( $(date +%s) - start ))
echo "tests: $passed passed, $failed failed (the run took $((t / 60)) min $((t % 60)) s after setup, on $jobs cores)"
[ "$failed" -eq 0 ] || status=1
exit $status
