# pktor: rule files through /proc/vtx/xr, the status line, the command
# file, and a load that fails and unwinds.
. $TESTLIB
. /usr/sbin/pktor-lib.sh

load vtools && load keel && check "pktor loads" load pktor
check "transfer file made" test -f /proc/vtx/xr
check "command file made" test -f /proc/vtx/pktor
expect_eq "payload operations registered with the keel core" \
  "$(cat /proc/keel_test/status)" "xapp=1 xdn=0 log=0"
expect_has "start logged" "$(dmesg | tail -3)" "[PKTOR] mod_xapp_init"
expect_eq "status line of the empty store" "$(cat /proc/vtx/xr)" "0,0,0,0,0"
expect_eq "the command file reads empty" "$(cat /proc/vtx/pktor)" ""
n=$(size $XR)
with_version /tmp/v8.xr 8

# plain writes
wr /proc/vtx_test/journal clear
check "plain writes: transfer taken" xr_send $XR
expect_eq "status line after the load" "$(cat /proc/vtx/xr)" "0,1,1,$n,7"
expect_has "commit accepted" "$(cat /proc/vtx_test/journal)" "xr commit 0"
dmesg -c > /dev/null
xr_send /tmp/v8.xr
expect_eq "a load into a full store is refused" "$(cat /proc/vtx/xr)" "0,1,1,$n,7"
check "and says why" klog_has "! Data exists, ref=0."
check "clean as keelctl writes it" sh -c 'echo "clean 0" > /proc/vtx/pktor'
expect_eq "status line after clean" "$(cat /proc/vtx/xr)" "0,0,0,0,0"
expect_eq "clean of an empty store" "$(procwrite /proc/vtx/pktor clean)" "ok 5"
# the header alone in the first write, data in single bytes
txn /tmp/t.txn $XR
head -c 16 /tmp/t.txn > /tmp/h.bin
tail -c +17 /tmp/t.txn > /tmp/d.bin
check "header-only first write, one byte per later write" sh -c \
  'exec 3> /proc/vtx/xr; cat /tmp/h.bin >&3; i=0; while [ $i -lt '"$n"' ]; do dd if=/tmp/d.bin bs=1 skip=$i count=1 2>/dev/null >&3 || exit 1; i=$((i + 1)); done'
expect_eq "loaded from byte-sized writes" "$(cat /proc/vtx/xr)" "0,1,1,$n,7"
wr /proc/vtx/pktor clean
check "magic with its bytes swapped accepted" xr_send $XR "" 0xB76E3F50
expect_eq "loaded under the swapped magic" "$(cat /proc/vtx/xr)" "0,1,1,$n,7"
wr /proc/vtx/pktor clean

# keelctl sig: clean, transfer, verify
printf '[keel]\n' > /tmp/keel.ini
expect_eq "keelctl sig set loads the rule file" \
  "$(keelctl -c /tmp/keel.ini sig set -t 2 -f $XR)" '{"r":{}}'
expect_eq "status line after keelctl's load" "$(cat /proc/vtx/xr)" "0,1,1,$n,7"
expect_has "keelctl sig get reads the version back" \
  "$(keelctl -c /tmp/keel.ini sig get -v)" '"xr":7'
expect_eq "keelctl replaces a loaded rule file" \
  "$(keelctl -c /tmp/keel.ini sig set -t 2 -f /tmp/v8.xr)" '{"r":{}}'
expect_eq "status line shows the new version" "$(cat /proc/vtx/xr)" "0,1,1,$n,8"

# broken transfers leave the loaded rules and say why
dmesg -c > /dev/null
xr_send /tmp/v8.xr $((n + 1))
expect_eq "a transfer one byte short keeps the old rules" "$(cat /proc/vtx/xr)" "0,1,1,$n,8"
check "and says why" klog_has "data_len not matches data_size"
patch /tmp/magic.xr 0 5b
xr_send /tmp/magic.xr
expect_eq "a file with a wrong magic keeps the old rules" "$(cat /proc/vtx/xr)" "0,1,1,$n,8"
check "wrong magic logged" klog_has "wrong magic, 45B"
check "failed load logged" klog_has "failed to load db"
dmesg -c > /dev/null
expect_fail "more data than announced fails the write" xr_send /tmp/v8.xr $((n - 1))
expect_eq "and keeps the old rules" "$(cat /proc/vtx/xr)" "0,1,1,$n,8"
check "overflow logged" klog_has "no enough memories, remain=$((n - 1)), data_len=$n"
expect_fail "data size 0 refused" xr_send /tmp/v8.xr 0
check "invalid header logged" klog_has "invalid header format"
expect_fail "a wrong transfer magic refused" xr_send /tmp/v8.xr "" 0x503F6EB8
printf 'short' > /tmp/short.bin
expect_fail "a first write shorter than the header refused" \
  bulkwrite /proc/vtx/xr 1024 < /tmp/short.bin
dmesg -c > /dev/null
expect_fail "a huge data size refused before any allocation" xr_send /tmp/v8.xr 0x7fffffff
check "size limit logged" klog_has "exceeds the limit"
expect_eq "the old rules still serve" "$(cat /proc/vtx/xr)" "0,1,1,$n,8"
wr /proc/vtx/pktor clean
patch /tmp/table.xr 23 ffffff7f
dmesg -c > /dev/null
xr_send /tmp/table.xr
expect_eq "a program table pointing outside the file is refused" "$(cat /proc/vtx/xr)" "0,0,0,0,0"
check "malformed file logged" klog_has "malformed rule file of $n bytes"
head -c 60 $XR > /tmp/cut.xr
xr_send /tmp/cut.xr
expect_eq "a file shorter than its tables is refused" "$(cat /proc/vtx/xr)" "0,0,0,0,0"

# commands
check "log 7 taken" wr /proc/vtx/pktor "log 7"
check "log level answered" klog_has "Log level set to 7"
expect_eq "log 8 refused" "$(procwrite /proc/vtx/pktor 'log 8')" "error EINVAL"
expect_eq "log without a level refused" "$(procwrite /proc/vtx/pktor 'log')" "error EINVAL"
wr /proc/vtx/pktor "log 6"
check "off taken" wr /proc/vtx/pktor off
check "on taken" wr /proc/vtx/pktor on
expect_eq "unknown command refused" "$(procwrite /proc/vtx/pktor 'bogus')" "error EINVAL"

# unload with rules loaded, then loads that fail part way
xr_send $XR
check "unloads with rules loaded" rmmod pktor
check "transfer file removed" test ! -e /proc/vtx/xr
expect_eq "unregistered from the keel core" "$(cat /proc/keel_test/status)" "xapp=0 xdn=0 log=0"
check "stop logged" klog_has "[PKTOR] mod_xapp_exit"
wr /proc/keel_test/fail xapp
expect_fail "a refused keel registration fails the load" load pktor
check "refusal logged" klog_has "cannot register with the keel core (-5)"
check "its /proc files are gone again" test ! -e /proc/vtx/xr -a ! -e /proc/vtx/pktor
wr /proc/keel_test/fail none
wr /proc/vtx_test/fail "register 1"
expect_fail "a refused /proc registration fails the load" load pktor
expect_eq "nothing registered with the keel core" "$(cat /proc/keel_test/status)" "xapp=0 xdn=0 log=0"
wr /proc/vtx_test/fail "register 0"
check "loads again once nothing fails" load pktor
expect_eq "and starts empty" "$(cat /proc/vtx/xr)" "0,0,0,0,0"
rmmod pktor; rmmod keel; rmmod vtools
