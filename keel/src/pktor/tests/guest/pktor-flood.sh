# pktor: rule files that file 130,880 literals under one 3-byte window of
# the prefilter's index (in a program the packet never runs, or behind a
# first rule that ends the scan) next to 64 ordinary rules: packets made of
# that window ("abab...", zero bytes, blanks) are each scanned well within
# a second, and the matches are those of the rules.
. $TESTLIB
. /usr/sbin/pktor-lib.sh

# rep UNIT N: UNIT written N times
rep() {
  _s=$1; _n=$2; _o=
  while [ $_n -gt 0 ]; do
    [ $((_n & 1)) = 1 ] && _o=$_o$_s
    _s=$_s$_s; _n=$((_n >> 1))
  done
  printf '%s' "$_o"
}

# centiseconds since boot
cs() {
  read _u _r < /proc/uptime
  echo $((${_u%.*} * 100 + 1${_u#*.} - 100))
}

# scan WHAT CONN HEX WANT: one packet (direction 1, TCP) in one write,
# within a second, its matches (the "match sid=" words, blank-separated)
# being WANT
scan() {
  printf 'conn=%s dir=1 kind=3 family=1 src=10.0.0.2:40000 dst=93.184.216.34:80 payload=%s' \
    "$2" "$3" > /tmp/flood.pkt
  _t0=$(cs)
  dd if=/tmp/flood.pkt of=/proc/keel_test/pkt bs=8192 count=1 2>/dev/null
  _t=$(($(cs) - _t0))
  check "$1: the packet took ${_t}0 ms, under 1 s" [ "$_t" -lt 100 ]
  _m=$(cat /proc/keel_test/pkt | sed -n 's/^match sid=\([0-9]*\) .*/\1/p' | tr '\n' ' ')
  expect_eq "$1: its matches" "${_m% }" "$4"
}

load vtools && load keel && check "pktor loads" load pktor
# 42 bytes: the runs behind it meet the flooded window at even offsets
host=$(hex 'GET / HTTP/1.1\r\nHost: site007.example\r\n\r\n.')
abab=$(rep 6162 730)

check "a program of the flood that the packets never run loaded" xr_send /usr/sbin/pktor_flood_other.xr
scan "1,460 bytes of abab" 1 "$abab" ""
scan "2,048 bytes of abab" 2 "$(rep 6162 1024)" ""
scan "a host, then abab" 3 "$host$(rep 6162 700)" "7"
check "clean" wr /proc/vtx/pktor clean

check "the flood of zero-byte windows loaded" xr_send /usr/sbin/pktor_flood_zeros.xr
scan "1,460 zero bytes" 4 "$(rep 00 1460)" ""
scan "1,460 blanks" 5 "$(rep 20 1460)" ""
scan "a host, then zero bytes" 6 "$host$(rep 00 1400)" "7"
check "clean" wr /proc/vtx/pktor clean

check "the flood behind a first rule that matches loaded" xr_send /usr/sbin/pktor_flood_first.xr
scan "abab behind a first match" 7 "$abab" "1"
check "clean" wr /proc/vtx/pktor clean
expect_has "store empty" "$(cat /proc/vtx/xr)" "0,0,0,0,0"
rmmod pktor; rmmod keel; rmmod vtools
