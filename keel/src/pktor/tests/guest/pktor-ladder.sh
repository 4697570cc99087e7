# pktor: a rule file whose program for direction-1 TCP packets has 65,000
# cheap rules (every rule's end lets the prefilter try again with twice
# the budget) and whose other program holds 130,880 literals, each the
# packet's bytes at its own offset but the last, behind 127 literals the
# packet holds: 20 packets of 2,048 bytes cost at most 10 times what they
# cost against the program alone on the same guest just before, plus 1 ms
# each.
. $TESTLIB
. /usr/sbin/pktor-lib.sh

# burst CONN0: 20 packets (direction 1, TCP) of the ladder's payload, one
# write each, the first of connections CONN0 to CONN0 + 19 (the test drive
# has connections 0 to 63); prints the centiseconds they took together and
# the number of writes refused
burst() {
  _i=0
  _bad=0
  _t0=$(cs)
  while [ $_i -lt 20 ]; do
    printf 'conn=%s dir=1 kind=3 family=1 src=10.0.0.2:40000 dst=93.184.216.34:80 payload=%s' \
      $(($1 + _i)) "$pay" > /tmp/ladder.pkt
    dd if=/tmp/ladder.pkt of=/proc/keel_test/pkt bs=8192 count=1 2>/dev/null ||
      _bad=$((_bad + 1))
    _i=$((_i + 1))
  done
  echo $(($(cs) - _t0)) $_bad
}

load vtools && load keel && check "pktor loads" load pktor
pay=$(cat /usr/sbin/pktor_ladder_payload.hex)

# the two bursts are timed in turn; the guest's processor time follows the
# host's load, so a pair is tried again (3 pairs at most) when the ladder
# went over: work that grows with the literals goes over in every pair
pair=0
while [ $pair -lt 3 ]; do
  pair=$((pair + 1))
  check "pair $pair: the rules the packet runs loaded" xr_send /usr/sbin/pktor_flood_ladder-base.xr
  wr /proc/keel_test/pkt reset
  r=$(burst 0); base=${r% *}
  expect_eq "pair $pair: the program alone: every packet taken" "${r#* }" 0
  check "pair $pair: clean" wr /proc/vtx/pktor clean
  check "pair $pair: the ladder with its literals loaded" xr_send /usr/sbin/pktor_flood_ladder.xr
  wr /proc/keel_test/pkt reset
  r=$(burst 0); lad=${r% *}
  expect_eq "pair $pair: with the literals: every packet taken" "${r#* }" 0
  _m=$(cat /proc/keel_test/pkt | sed -n 's/^match sid=\([0-9]*\) .*/\1/p' | tr '\n' ' ')
  expect_eq "pair $pair: no rule matches" "$_m" ""
  echo "# pair $pair, 20 packets: the program alone ${base}0 ms, with the literals ${lad}0 ms"
  [ "$lad" -le $((10 * base + 2)) ] && break
  [ $pair -lt 3 ] && check "pair $pair: clean" wr /proc/vtx/pktor clean
done
check "20 packets with the literals (${lad}0 ms) within 10 times the program alone (${base}0 ms) + 20 ms" \
  [ "$lad" -le $((10 * base + 2)) ]
check "clean" wr /proc/vtx/pktor clean
expect_has "store empty" "$(cat /proc/vtx/xr)" "0,0,0,0,0"
rmmod pktor; rmmod keel; rmmod vtools
