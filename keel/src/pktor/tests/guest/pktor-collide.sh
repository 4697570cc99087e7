# pktor: a rule file of 65,536 4-byte literals chosen so that their windows
# collide in the prefilter's anchor table under a known hash loads within
# 20 s (a soft lockup of tens of seconds while the index's hash was fixed;
# the console judge fails a run that shows one), and the rules of its
# literals match.
. $TESTLIB
. /usr/sbin/pktor-lib.sh

COLLIDE=/usr/sbin/pktor_collide.xr
load vtools && load keel && check "pktor loads" load pktor
t0=$(date +%s)
check "65536 colliding literals loaded" xr_send $COLLIDE
t=$(($(date +%s) - t0))
check "the load took $t s, at most 20" [ "$t" -le 20 ]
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
