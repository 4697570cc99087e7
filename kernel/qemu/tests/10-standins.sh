# The stand-in modules load and unload; their /proc files appear and go.
. $TESTLIB

check "vtools loads" load vtools
check "/proc/vtx made at load" test -d /proc/vtx
check "aqua loads" load aqua
check "keel loads with parameters" load keel ifup=eth0 ifdw=br0 flows=123 cache_mb=7
expect_eq "conn_max from flows" "$(cat /proc/keel/conn_max)" "123"
expect_eq "malnet_up from ifup" "$(cat /proc/keel/malnet_up)" "eth0"
expect_eq "malnet_dw from ifdw" "$(cat /proc/keel/malnet_dw)" "br0"
expect_eq "fc_ctrl reports the cache in bytes" "$(cat /proc/keel/fc_ctrl)" '{"maxb":7340032}'

echo 1 > /proc/keel/qos_enabled
expect_eq "a value file reads back its last write" "$(cat /proc/keel/qos_enabled)" "1"
wr /proc/keel/kctrl "enable"
expect_has "control writes are journaled" "$(cat /proc/keel_test/journal)" "kctrl enable"
expect_eq "a control file keeps its own text" "$(cat /proc/keel/kctrl)" ""
expect_eq "nothing registered yet" "$(cat /proc/keel_test/status)" "xapp=0 xdn=0 log=0"
wr /proc/keel_test/pkt "conn=1 payload=474554"
expect_has "a packet with nothing registered is not scanned" "$(cat /proc/keel_test/pkt)" "scan 0"
big=$(head -c 4096 /dev/zero | tr '\0' b)
expect_eq "a 4 KiB value is taken" "$(procwrite /proc/keel/mac_info "$big")" "ok 4096"
expect_eq "and read back whole" "$(cat /proc/keel/mac_info)" "$big"
expect_eq "an oversized keel write is refused" \
  "$(procwrite /proc/keel/qos_mode "$(head -c 5000 /dev/zero | tr '\0' a)")" "error EINVAL"

check "keel unloads" rmmod keel
check "/proc/keel removed" test ! -e /proc/keel
check "aqua unloads" rmmod aqua
check "vtools unloads" rmmod vtools
check "/proc/vtx removed" test ! -e /proc/vtx
check "keel loads again with defaults" load keel
expect_eq "default conn_max" "$(cat /proc/keel/conn_max)" "20000"
check "keel unloads again" rmmod keel
