# vbus.ko in the guest: publishing to kernel subscribers, answers to the
# sender's port, broadcasts to the group, the checks of every attribute,
# /proc/vtx/vbus, and loading and unloading while messages flow.
. $TESTLIB

send() { genlc send vbus 1 "$@"; }
plug() { procwrite /proc/vtx/vbusplug "$1"; }
# listen N OUTFILE: a group listener for N messages in the background;
# returns once it has joined
listen() {
  rm -f "$2"
  genlc listen vbus vbus_group "$1" -t 5000 > "$2" &
  i=0
  while ! grep -q listening "$2" 2>/dev/null && [ $i -lt 300 ]; do i=$((i + 1)); sleep 0.01; done
}
# a run of N copies of a character
run() { head -c "$1" /dev/zero | tr '\0' "$2"; }

load vtools && check "vbus loads" load vbus
expect_eq "the test topic is subscribed at load" "$(cat /proc/vtx/vbus)" "Module Subscribe Topics:
    test/topic"
expect_eq "a test message is answered to the sender" "$(send 1=s:test/topic 3=s:ping)" "msg cmd=2 seq=1
attr 1 len=11 hex=746573742f7265706c7900 text=test/reply
attr 2 len=4 hex=00000000 text=-
attr 3 len=10 hex=7265706c795f64617461 text=reply_data
ack 0"
check "and logged" klog_has "Received test message on topic: test/topic, data_len: 5"

check "a test subscriber loads" load vbusplug
expect_eq "topics listed in the order of subscription" "$(cat /proc/vtx/vbus)" "Module Subscribe Topics:
    test/topic
    bus/echo
    bus/fanout"
expect_fail "vbus stays while a subscriber is loaded" rmmod vbus
expect_eq "the subscriber answers with the request's sequence, type and data" \
  "$(send 1=s:bus/echo 2=u32:5 3=s:hello)" "msg cmd=2 seq=1
attr 1 len=15 hex=6275732f6563686f2f7265706c7900 text=bus/echo/reply
attr 2 len=4 hex=06000000 text=-
attr 3 len=6 hex=68656c6c6f00 text=hello
ack 0"
expect_has "it saw the sender's port" "$(cat /proc/vtx/vbusplug)" "calls=1 type=5 len=6 port="
expect_eq "without type and data" "$(send 1=s:bus/echo)" "msg cmd=2 seq=1
attr 1 len=15 hex=6275732f6563686f2f7265706c7900 text=bus/echo/reply
attr 2 len=4 hex=01000000 text=-
ack 0"
expect_eq "a topic without subscriber is taken and answered by nobody" \
  "$(send 1=s:no/one -r 1 -t 300)" "ack 0
timeout"

# ---- every attribute checked, the log says why
dmesg -c > /dev/null
calls() { sed -n 's/^calls=\([0-9]*\) .*/\1/p' /proc/vtx/vbusplug; }
before=$(calls)
refused() {  # what, log text, genlc arguments...
  what=$1; why=$2; shift 2
  expect_eq "$what is refused" "$(send "$@")" "ack -22"
  check "$what: the log says why" klog_has "$why"
}
refused "no topic" "No topic specified in the message" 2=u32:1 3=s:data
refused "an empty topic" "No topic specified in the message" 1=s:
refused "a topic without its zero" "Topic is not terminated: 8 bytes without a zero" 1=b:bus/echo
refused "a type of 2 bytes" "Type is too short: 2 < 4" 1=s:bus/echo 2=x:0102
refused "4096 bytes of data" "Data length exceeds maximum: 4096 > 2048" 1=s:bus/echo 3=x:$(run 8192 a)
refused "a topic of 256 bytes" "Topic length exceeds maximum: 256 > 255" 1=s:$(run 255 t)
refused "generic version 2" "Version mismatch: expected 1, got 2" 1=s:bus/echo -V 2
expect_eq "none of them reached the subscriber" "$(calls)" "$before"
expect_eq "a topic of 255 bytes is taken" "$(send 1=s:$(run 254 t))" "ack 0"
expect_eq "2048 bytes of data are taken" "$(send 1=s:bus/echo 3=x:$(run 4096 b) -r 1 -t 300)" "ack 0
timeout"
check "but the answer cannot be built" klog_has "Message size exceeds maximum allowed size: 2100 > 2048"
expect_has "and the subscriber was told" "$(cat /proc/vtx/vbusplug)" "len=2048 port="
expect_has "as -ENOMEM" "$(cat /proc/vtx/vbusplug)" "last=-12"

# ---- subscriptions
expect_eq "a second subscription of a topic is refused" "$(plug 'sub bus/echo')" "error EEXIST"
expect_has "the first one stays" "$(send 1=s:bus/echo 3=s:x)" "text=bus/echo/reply"
expect_eq "subscribe" "$(plug 'sub bus/new')" "ok 11"
expect_has "listed last" "$(cat /proc/vtx/vbus)" "    bus/fanout
    bus/new"
expect_eq "unsubscribe" "$(plug 'unsub bus/new')" "ok 13"
expect_eq "gone from the list" "$(tail -n 1 /proc/vtx/vbus)" "    bus/fanout"
expect_eq "unsubscribing a topic nobody has is no error" "$(plug 'unsub bus/new')" "ok 13"

# ---- the group
listen 1 /tmp/l1; listen 1 /tmp/l2
send 1=s:bus/fanout 3=s:hi > /dev/null
wait
for l in /tmp/l1 /tmp/l2; do
  expect_has "a broadcast reaches listener ${l#/tmp/}" "$(cat $l)" "attr 1 len=11 hex=6275732f66616e6f757400 text=bus/fanout
attr 2 len=4 hex=07000000 text=-
attr 3 len=3 hex=686900 text=hi"
done
listen 2 /tmp/l1
wr /proc/vtx/vbus test
plug "fmt a%sb" > /dev/null
wait
expect_has "the test command broadcasts the test message" "$(cat /tmp/l1)" "attr 1 len=11 hex=746573742f746f70696300 text=test/topic
attr 2 len=4 hex=00000000 text=-
attr 3 len=10 hex=746573745f6461746100 text=test_data"
check "and logs it" klog_has "Multicast test message on topic: test/topic, data_len: 10"
expect_has "a formatted broadcast carries the text without its zero" "$(cat /tmp/l1)" \
  "attr 3 len=6 hex=3c612573623e text=<a%sb>"

# ---- /proc/vtx/vbus commands
expect_eq "log 8 is refused" "$(procwrite /proc/vtx/vbus 'log 8')" "error EINVAL"
expect_eq "log without a number is refused" "$(procwrite /proc/vtx/vbus 'log')" "error EINVAL"
expect_eq "log 0 is taken" "$(procwrite /proc/vtx/vbus 'log 0')" "ok 5"
procwrite /proc/vtx/vbus 'log 6' > /dev/null
expect_eq "an unknown command is refused" "$(procwrite /proc/vtx/vbus 'nosuch')" "error EINVAL"

# ---- sequence numbers of the bus count from 0 after load
check "the subscriber unloads" rmmod vbusplug
check "vbus unloads" rmmod vbus
expect_eq "the family is gone with it" "$(send 1=s:test/topic)" "no family vbus"
load vbus && load vbusplug
listen 3 /tmp/l1
wr /proc/vtx/vbus test
plug seq0 > /dev/null
wr /proc/vtx/vbus test
wait
expect_eq "messages with sequence 0 are numbered 0, 1, 2" "$(grep '^msg' /tmp/l1 | tr '\n' '|')" \
  "msg cmd=2 seq=0|msg cmd=2 seq=1|msg cmd=2 seq=2|"

# ---- load and unload while messages flow
(
  n=0
  while [ $n -lt 100 ]; do
    genlc send vbus 1 1=s:bus/echo 3=s:flow -t 500 > /dev/null 2>&1
    genlc send vbus 1 1=s:bus/fanout 3=s:flow -t 500 > /dev/null 2>&1
    n=$((n + 1))
  done
) &
flow=$!
genlc listen vbus vbus_group 1000 -t 3000 > /dev/null 2>&1 &
flowl=$!
k=0
ok=1
# reloads for as long as the clients publish (at least eight)
while { kill -0 $flow 2>/dev/null || [ $k -lt 8 ]; } && [ $k -lt 100 ]; do
  rmmod vbusplug && rmmod vbus && load vbus && load vbusplug || ok=0
  k=$((k + 1))
done
wait $flow
kill $flowl 2>/dev/null; wait $flowl 2>/dev/null
expect_eq "reloads while clients publish" "$ok" 1
echo "# $k reloads"
expect_has "the bus works afterwards" "$(send 1=s:bus/echo 3=s:after)" "text=after"

rmmod vbusplug; rmmod vbus; rmmod vtools
rm -f /tmp/l1 /tmp/l2
true
