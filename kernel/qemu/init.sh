#!/bin/sh
# The kernel test guest's init: mounts the usual file systems, runs every
# /tests/*.sh (each prints "ok ..." and "not ok ..." lines; a script that
# fails or prints neither counts as one failure), prints one summary line
# and ends the guest.
/bin/busybox --install -s /bin
export PATH=/usr/sbin:/usr/bin:/sbin:/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mount -t tmpfs tmpfs /tmp
mount -t tmpfs tmpfs /run
export KMOD=/lib/modules/$(uname -r)/extra
export TESTLIB=/tests/lib.sh
set -o pipefail

# fwtests=a,b on the kernel command line runs only those scripts
only=$(sed -n 's/.*fwtests=\([^ ]*\).*/\1/p' /proc/cmdline)

# fwbench=NAME runs the benchmark script /usr/sbin/NAME.sh instead of the
# tests (it reports like a test script; scripts/bench.sh reads its lines)
bench=$(sed -n 's/.*fwbench=\([^ ]*\).*/\1/p' /proc/cmdline)
scripts=/tests/*.sh
# Seconds a script may run; a stress script has taken over 120 s on a busy
# machine.
limit=300
if [ -n "$bench" ]; then
  scripts=/usr/sbin/$bench.sh
  limit=1800
fi

# run_one SCRIPT: runs the script in a session of its own, its output on
# the console and in /tmp/test.out, and kills its whole process group once
# it has run $limit s: the background jobs of a script killed alone would
# keep the output pipe open and the guest would never end. Jobs a script
# leaves behind when it ends are killed too. Sets rc, and timed_out to 1
# when the limit was hit.
run_one() {
  rm -f /tmp/test.fifo /tmp/test.timedout
  mkfifo /tmp/test.fifo
  tee /tmp/test.out </tmp/test.fifo &
  _tee=$!
  # A background job here is not a process group leader, so setsid makes
  # the script's own process the leader of a new session and group.
  setsid sh "$1" >/tmp/test.fifo 2>&1 </dev/null &
  _pid=$!
  (
    sleep "$limit" &
    _sl=$!
    trap 'kill $_sl 2>/dev/null; exit 0' TERM
    wait $_sl
    touch /tmp/test.timedout
    echo "# $1: still running after $limit s; its processes:"
    for _s in /proc/[0-9]*/stat; do
      read -r _p _c _st _pp _g _rest 2>/dev/null <"$_s" || continue
      [ "$_g" = "$_pid" ] || continue
      echo "#   $_p $_st $(tr '\0' ' ' </proc/$_p/cmdline 2>/dev/null) wchan=$(cat /proc/$_p/wchan 2>/dev/null)"
    done
    kill -KILL -"$_pid" 2>/dev/null
  ) &
  _wd=$!
  wait $_pid
  rc=$?
  kill -KILL -"$_pid" 2>/dev/null
  kill $_wd 2>/dev/null
  wait $_wd 2>/dev/null
  wait $_tee
  # Killed by the watchdog, not merely ending as it woke.
  timed_out=0
  [ -e /tmp/test.timedout ] && [ "$rc" -eq 137 ] && timed_out=1
}

passed=0
failed=0
for t in $scripts; do
  [ "$t" = /tests/lib.sh ] && continue
  if [ -n "$only" ]; then
    name=$(basename "$t" .sh)
    case ",$only," in *",$name,"*) ;; *) continue ;; esac
  fi
  echo "### $t"
  run_one "$t"
  p=$(grep -c '^ok ' /tmp/test.out)
  f=$(grep -c '^not ok ' /tmp/test.out)
  if [ "$timed_out" = 1 ]; then
    echo "not ok - $t killed after $limit s"
    f=$((f + 1))
  fi
  if [ "$rc" -ne 0 ] && [ "$f" -eq 0 ]; then
    echo "not ok - $t exited with $rc"
    f=1
  fi
  if [ "$p" -eq 0 ] && [ "$f" -eq 0 ]; then
    echo "not ok - $t reported nothing"
    f=1
  fi
  passed=$((passed + p))
  failed=$((failed + f))
done
echo "$passed passed, $failed failed"
sync
reboot -f
