# hostor: databases through /proc/vtx/xdb and keelctl, the status lines,
# refused transfers, the clean command, and loading and unloading.
. $TESTLIB
. /usr/sbin/hostor-lib.sh

load vtools && load keel && check "hostor loads" load hostor
check "transfer file made" test -f /proc/vtx/xdb
check "command file made" test -f /proc/vtx/hostor
expect_eq "lookups registered with the keel core" "$(cat /proc/keel_test/status)" "xapp=0 xdn=1 log=0"
check "start logged" klog_has "[HOSTOR] mod_hostor_init"
expect_eq "status lines of the empty store" "$(cat /proc/vtx/xdb | tr '\n' ' ')" "0,0,0,0,0 1,0,0,0,0 2,0,0,0,0 "

nk=$(size $KEEL_XDB); nm=$(size $MAL_XDB); na=$(size $APP_XDB)
expect_eq "keelctl loads keel.xdb (type 1)" "$(sig 1 $KEEL_XDB)" '{"r":{}}'
expect_eq "keelctl loads mal.xdb (type 4)" "$(sig 4 $MAL_XDB)" '{"r":{}}'
expect_eq "keelctl loads app.xdb (type 3)" "$(sig 3 $APP_XDB)" '{"r":{}}'
expect_eq "status lines of the three slots" "$(cat /proc/vtx/xdb | tr '\n' ' ')" \
  "0,1,0,$nk,8194 1,1,0,$nm,4097 2,1,0,$na,12291 "
expect_has "keelctl sig get reads the versions back" \
  "$(keelctl -c /tmp/keel.ini sig get -v)" '"v":{"xdn":8194,"xapp":12291,"xmal":4097'
expect_eq "keelctl replaces a loaded database" "$(sig 1 $KEEL_XDB)" '{"r":{}}'

# only slot 1 filled
check "clean 0" procwrite /proc/vtx/hostor "clean 0"
check "clean 2 as keelctl writes it" sh -c 'echo "clean 2" > /proc/vtx/hostor'
expect_eq "only slot 1 filled" "$(cat /proc/vtx/xdb | tr '\n' ' ')" \
  "0,0,0,0,0 1,1,0,$nm,4097 2,0,0,0,0 "
expect_eq "clean 3 refused" "$(procwrite /proc/vtx/hostor 'clean 3')" "error EINVAL"
expect_eq "clean without a slot refused" "$(procwrite /proc/vtx/hostor 'clean')" "error EINVAL"

# transfers by hand: checksum right, wrong and absent. A transfer is
# judged at its close, whose result the writer does not see: the kernel log
# and the status lines tell.
check "transfer with the right checksum" xdb_send $KEEL_XDB 0 "$(crc $KEEL_XDB)"
expect_eq "loaded into slot 0" "$(head -1 /proc/vtx/xdb)" "0,1,0,$nk,8194"
dmesg -c > /dev/null
xdb_send $APP_XDB 2 "$(($(crc $APP_XDB) ^ 1))"
check "wrong checksum logged" klog_has "checksum invalid"
expect_eq "slot 2 stays empty" "$(tail -1 /proc/vtx/xdb)" "2,0,0,0,0"
dmesg -c > /dev/null
xdb_send $APP_XDB 1 1
check "wrong checksum into a filled slot logged" klog_has "checksum invalid"
expect_eq "slot 1 keeps its database" "$(sed -n 2p /proc/vtx/xdb)" "1,1,0,$nm,4097"
check "transfer with checksum 0 is not summed" xdb_send $APP_XDB 2 0
expect_eq "loaded into slot 2" "$(tail -1 /proc/vtx/xdb)" "2,1,0,$na,12291"
dmesg -c > /dev/null
xdb_send $APP_XDB 2 0
check "a load into a filled slot is refused" klog_has "! Data exists, type=2, ref=0."
expect_fail "a header naming slot 3 is refused" xdb_send $APP_XDB 3 0
check "invalid header logged" klog_has "invalid header format"
expect_fail "a wrong magic is refused" xdb_send $APP_XDB 2 0 0xF9DADDBA
# a broken database: version byte 2
cp $APP_XDB /tmp/bad.xdb
printf '\002' | dd of=/tmp/bad.xdb bs=1 seek=0 conv=notrunc 2>/dev/null
wr /proc/vtx/hostor "clean 2"
dmesg -c > /dev/null
xdb_send /tmp/bad.xdb 2 0
expect_eq "slot 2 empty after a bad database" "$(tail -1 /proc/vtx/xdb)" "2,0,0,0,0"
check "a bad database is refused with its check code" klog_has "! Failed to load XAC memory, type=2, code=-2."
expect_eq "keelctl reports a refused file" "$(sig 3 /tmp/bad.xdb)" '{"e":{"code":1}}'

check "log level command" procwrite /proc/vtx/hostor "log 7"
check "off" procwrite /proc/vtx/hostor off
check "on" procwrite /proc/vtx/hostor on
check "hostor unloads with databases loaded" rmmod hostor
check "its files are gone" test ! -e /proc/vtx/xdb -a ! -e /proc/vtx/hostor
expect_eq "unregistered from the keel core" "$(cat /proc/keel_test/status)" "xapp=0 xdn=0 log=0"
check "stop logged" klog_has "[HOSTOR] mod_xdn_exit"

# registrations that fail do not fail the load; nothing foreign is undone
wr /proc/keel_test/fail xdn
check "loads although the keel core refuses it" load hostor
expect_eq "not registered" "$(cat /proc/keel_test/status)" "xapp=0 xdn=0 log=0"
check "unloads" rmmod hostor
wr /proc/keel_test/fail none
rmmod keel; rmmod vtools
