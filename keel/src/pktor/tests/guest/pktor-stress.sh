# pktor: clean and reload while packets are scanned on the other CPUs, and
# unload and load in a loop while packets keep coming.
. $TESTLIB
. /usr/sbin/pktor-lib.sh

load vtools && load keel && check "pktor loads" load pktor
check "rules loaded" xr_send $XR
n=$(size $XR)
req=$(hex 'GET /index.html HTTP/1.1\r\nHost: www.example.com\r\nUser-Agent: curl/8.1\r\n\r\n')
[ "$(grep -c ^processor /proc/cpuinfo)" -ge 2 ] && echo "ok - more than one CPU" || echo "not ok - more than one CPU"

# inject ID: packets until /tmp/stop appears; counts them into /tmp/inj.ID
inject() {
  _c=0
  while [ ! -e /tmp/stop ]; do
    wr /proc/keel_test/pkt "conn=$1 kind=3 family=1 dir=1 payload=$req" 2>/dev/null && _c=$((_c + 1))
  done
  echo $_c > /tmp/inj.$1
}
start_injectors() {
  rm -f /tmp/stop /tmp/inj.*
  inject 1 & inject 2 & inject 3 &
}
stop_injectors() {
  touch /tmp/stop
  wait
}

dmesg -c > /dev/null
start_injectors
good=0
i=0
while [ $i -lt 40 ]; do
  wr /proc/vtx/pktor "clean 0" &&
    [ "$(cat /proc/vtx/xr)" = "0,0,0,0,0" ] &&
    xr_send $XR &&
    [ "$(cat /proc/vtx/xr)" = "0,1,1,$n,7" ] && good=$((good + 1))
  i=$((i + 1))
done
printf '[keel]\n' > /tmp/keel.ini
i=0
while [ $i -lt 10 ]; do
  [ "$(keelctl -c /tmp/keel.ini sig set -t 2 -f $XR)" = '{"r":{}}' ] && good=$((good + 1))
  i=$((i + 1))
done
stop_injectors
expect_eq "every clean and reload while scanning succeeded" "$good" "50"
scans=$(($(cat /tmp/inj.1) + $(cat /tmp/inj.2) + $(cat /tmp/inj.3)))
check "packets were scanned meanwhile ($scans)" [ "$scans" -gt 50 ]
expect_eq "no unload had to give up" "$(dmesg | grep -c 'Failed to unload')" "0"
expect_eq "no load found the store taken" "$(dmesg | grep -c 'Data exists')" "0"
wr /proc/keel_test/pkt "conn=9 kind=3 family=1 dir=1 payload=$req"
expect_has "the reloaded rules match" "$(cat /proc/keel_test/pkt)" "match sid=1001 action=2 qos=5 type=9"

# rmmod and insmod in a loop while packets keep coming
start_injectors
good=0
i=0
while [ $i -lt 15 ]; do
  rmmod pktor && ! loaded pktor && load pktor && xr_send $XR &&
    [ "$(cat /proc/vtx/xr)" = "0,1,1,$n,7" ] && good=$((good + 1))
  i=$((i + 1))
done
stop_injectors
expect_eq "every unload and load while scanning succeeded" "$good" "15"
expect_eq "registered after the loop" "$(cat /proc/keel_test/status)" "xapp=1 xdn=0 log=0"
wr /proc/keel_test/pkt "conn=10 kind=3 family=1 dir=1 payload=$req"
expect_has "the last load matches" "$(cat /proc/keel_test/pkt)" "match sid=1001 action=2 qos=5 type=9"
check "unloads at the end" rmmod pktor
expect_eq "nothing left registered" "$(cat /proc/keel_test/status)" "xapp=0 xdn=0 log=0"
rmmod keel; rmmod vtools
