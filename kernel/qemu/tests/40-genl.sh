# Generic netlink through the static client genlc, against the sample
# family (the compat forms of kcompat.h at run time).
. $TESTLIB

load vtools && load keel && check "sample client loads" load sampleplug
expect_eq "a request is acknowledged" "$(genlc send fwsample 1 1=s:fromnl)" "ack 0"
expect_has "and reached the module" "$(cat /proc/vtx/sample)" "note=fromnl "
expect_eq "a missing attribute is refused" "$(genlc send fwsample 1)" "ack -22"
long=$(head -c 100 /dev/zero | tr '\0' l)
expect_eq "an over-long string fails the policy" "$(genlc send fwsample 1 1=s:$long)" "ack -22"
expect_eq "unknown family" "$(genlc send nosuchfamily 1)" "no family nosuchfamily"

genlc listen fwsample fwsample_grp 1 > /tmp/listen.out &
listener=$!
i=0
while ! grep -q listening /tmp/listen.out && [ $i -lt 200 ]; do i=$((i + 1)); sleep 0.01; done
out=$(genlc send fwsample 2 1=s:ping -r 1)
expect_has "echo acknowledged" "$out" "ack 0"
expect_has "reply to the sender" "$out" "msg cmd=2 seq=1
attr 1 len=5 hex=70696e6700 text=ping"
wait $listener
expect_has "multicast to the group" "$(cat /tmp/listen.out)" "msg cmd=3 seq=0
attr 1 len=5 hex=70696e6700 text=ping"

expect_has "unicast to the port a reader wrote" "$(genlc recv /proc/sample_port 1)" \
  "attr 1 len=6 hex=68656c6c6f00 text=hello"
expect_eq "a short port write is refused" "$(procwrite /proc/sample_port 'abc')" "error EINVAL"

check "sample unloads" rmmod sampleplug
expect_eq "family gone with it" "$(genlc send fwsample 1 1=s:x)" "no family fwsample"
rmmod keel; rmmod vtools
