# pktor: rule files that file 130,880 literals under one 3-byte window of
# the prefilter's index (in a program the packet never runs, or behind a
# first rule that ends the scan) next to 64 ordinary rules: packets made of
# that window ("abab...", zero bytes, blanks) each cost at most 10 times
# what a plain packet of the same size ("xxx...") costs under the same
# rules on the same guest just before, plus 2 ms, and the matches are those
# of the rules.  Ten packets of each are timed in turn; the guest's
# processor time follows the host's load, so a pair is tried again (3 pairs
# at most) when the flood's packets went over: a scan whose work grows
# with the literals under the window goes over in every pair.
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

# burst CONN0 HEX: 10 packets (direction 1, TCP) of payload HEX, one write
# each, the first of connections CONN0 to CONN0 + 9; prints the
# centiseconds they took together and the number of writes refused
burst() {
  printf 'conn=%s dir=1 kind=3 family=1 src=10.0.0.2:40000 dst=93.184.216.34:80 payload=%s' \
    X "$2" > /tmp/flood.pkt.in
  _i=0
  while [ $_i -lt 10 ]; do
    sed "s/^conn=X /conn=$(($1 + _i)) /" /tmp/flood.pkt.in > /tmp/flood.pkt.$_i
    _i=$((_i + 1))
  done
  _i=0
  _bad=0
  _t0=$(cs)
  while [ $_i -lt 10 ]; do
    dd if=/tmp/flood.pkt.$_i of=/proc/keel_test/pkt bs=8192 count=1 2>/dev/null ||
      _bad=$((_bad + 1))
    _i=$((_i + 1))
  done
  echo $(($(cs) - _t0)) $_bad
}

# scan WHAT HEX WANT: 10 packets of payload HEX within 10 times 10 plain
# packets of its size + 2 ms each; the matches of the last (the "match
# sid=" words, blank-separated) being WANT
scan() {
  _plain=$(rep 78 $((${#2} / 2)))
  _p=0
  while [ $_p -lt 3 ]; do
    _p=$((_p + 1))
    wr /proc/keel_test/pkt reset
    _r=$(burst 0 "$_plain"); _base=${_r% *}; _bad=${_r#* }
    _r=$(burst 10 "$2"); _t=${_r% *}; _bad=$((_bad + ${_r#* }))
    echo "# $1, pair $_p: 10 plain packets ${_base}0 ms, 10 of the flood's ${_t}0 ms"
    [ "$_t" -le $((10 * _base + 2)) ] && break
  done
  expect_eq "$1: every packet taken" "$_bad" 0
  check "$1: 10 packets (${_t}0 ms) within 10 times 10 plain ones (${_base}0 ms) + 20 ms" \
    [ "$_t" -le $((10 * _base + 2)) ]
  _m=$(cat /proc/keel_test/pkt | sed -n 's/^match sid=\([0-9]*\) .*/\1/p' | tr '\n' ' ')
  expect_eq "$1: its matches" "${_m% }" "$3"
}

load vtools && load keel && check "pktor loads" load pktor
# 42 bytes: the runs behind it meet the flooded window at even offsets
host=$(hex 'GET / HTTP/1.1\r\nHost: site007.example\r\n\r\n.')
abab=$(rep 6162 730)

check "a program of the flood that the packets never run loaded" xr_send /usr/sbin/pktor_flood_other.xr
scan "1,460 bytes of abab" "$abab" ""
scan "2,048 bytes of abab" "$(rep 6162 1024)" ""
scan "a host, then abab" "$host$(rep 6162 700)" "7"
check "clean" wr /proc/vtx/pktor clean

check "the flood of zero-byte windows loaded" xr_send /usr/sbin/pktor_flood_zeros.xr
scan "1,460 zero bytes" "$(rep 00 1460)" ""
scan "1,460 blanks" "$(rep 20 1460)" ""
scan "a host, then zero bytes" "$host$(rep 00 1400)" "7"
check "clean" wr /proc/vtx/pktor clean

check "the flood behind a first rule that matches loaded" xr_send /usr/sbin/pktor_flood_first.xr
scan "abab behind a first match" "$abab" "1"
check "clean" wr /proc/vtx/pktor clean
expect_has "store empty" "$(cat /proc/vtx/xr)" "0,0,0,0,0"
rmmod pktor; rmmod keel; rmmod vtools
