# pktor: a rule file of 65,536 4-byte literals chosen so that their windows
# collide in the prefilter's anchor table under a known hash loads in at
# most 10 times what a file of the same shape with random literals takes
# on the same guest just before, plus 0.5 s (a soft lockup of tens of
# seconds while the index's hash was fixed; the console judge fails a run
# that shows one), and the rules of its literals match.  The guest's
# processor time follows the host's load, so the two loads are timed in
# turn and a pair is tried again (3 pairs at most) when the colliding load
# went over: a load whose work grows with the square of its literals goes
# over in every pair.
. $TESTLIB
. /usr/sbin/pktor-lib.sh

COLLIDE=/usr/sbin/pktor_collide.xr
RANDOM_LITS=/usr/sbin/pktor_collide_random.xr

# timed_load FILE: loads FILE into the store; prints the centiseconds the
# transfer and its load took, or "failed"
timed_load() {
  _t0=$(cs)
  if xr_send "$1"; then echo $(($(cs) - _t0)); else echo failed; fi
}

# within: the colliding load took at most 10 times the random one + 0.5 s
within() {
  [ "$base" != failed ] && [ "$lits" != failed ] && [ "$lits" -le $((10 * base + 50)) ]
}

load vtools && load keel && check "pktor loads" load pktor
pair=0
while [ $pair -lt 3 ]; do
  pair=$((pair + 1))
  base=$(timed_load $RANDOM_LITS)
  check "pair $pair: 65536 random literals loaded" [ "$base" != failed ]
  check "pair $pair: clean" wr /proc/vtx/pktor clean
  lits=$(timed_load $COLLIDE)
  check "pair $pair: 65536 colliding literals loaded" [ "$lits" != failed ]
  echo "# pair $pair: 65536 random literals ${base}0 ms, colliding ${lits}0 ms"
  within && break
  [ $pair -lt 3 ] && check "pair $pair: clean" wr /proc/vtx/pktor clean
done
check "the colliding load (${lits}0 ms) within 10 times the random one (${base}0 ms) + 500 ms" \
  within
expect_has "stored" "$(cat /proc/vtx/xr)" "0,1,0,$(size $COLLIDE),0"

# a packet with one literal of every 1024th rule, between bytes without
# bit 5 ("XX": no other literal of the file can stand across them): that
# rule matches
c=0
while read sid lit; do
  c=$((c + 1))
  wr /proc/keel_test/pkt "conn=$c dir=1 kind=3 family=1 src=10.0.0.2:40000 dst=93.184.216.34:80 payload=5858${lit}5858"
  expect_has "the rule of literal $lit matches" "$(cat /proc/keel_test/pkt)" "match sid=$sid action=1 qos=2 type=3"
done < /usr/sbin/pktor_collide.probes
check "clean" wr /proc/vtx/pktor clean
expect_has "store empty" "$(cat /proc/vtx/xr)" "0,0,0,0,0"
rmmod pktor; rmmod keel; rmmod vtools
