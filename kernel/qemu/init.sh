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
limit=120
if [ -n "$bench" ]; then
  scripts=/usr/sbin/$bench.sh
  limit=1800
fi

passed=0
failed=0
for t in $scripts; do
  [ "$t" = /tests/lib.sh ] && continue
  if [ -n "$only" ]; then
    name=$(basename "$t" .sh)
    case ",$only," in *",$name,"*) ;; *) continue ;; esac
  fi
  echo "### $t"
  timeout $limit sh "$t" 2>&1 | tee /tmp/test.out
  rc=$?
  p=$(grep -c '^ok ' /tmp/test.out)
  f=$(grep -c '^not ok ' /tmp/test.out)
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
