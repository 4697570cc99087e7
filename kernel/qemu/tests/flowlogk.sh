# flowlogk: the control file, the reader's port, the record bytes the log
# reader receives, the queue and the start that fails.
. $TESTLIB

z12=000000000000000000000000
z16=${z12}00000000

# waits up to 4 s for a line that begins with "port " in the file
wait_port() {
  i=0
  while ! grep -q '^port ' "$1" 2>/dev/null && [ $i -lt 400 ]; do i=$((i + 1)); sleep 0.01; done
}

# stat <name>: one counter of /proc/flowlogk/stats
stat() {
  sed -n "s/.*\"$1\":\([0-9]*\).*/\1/p" /proc/flowlogk/stats
}

load vtools && load keel && check "flowlogk loads" load flowlogk
check "its folder" test -d /proc/flowlogk
check "control file" test -f /proc/flowlogk/ctrl
check "port file" test -f /proc/flowlogk/malnl_userpid
expect_eq "forwarding is off after loading" "$(cat /proc/flowlogk/ctrl)" '{"enabled":0}'
expect_eq "hook registered with the core" "$(cat /proc/keel_test/status)" "xapp=0 xdn=0 log=1"

# the control word
wr /proc/flowlogk/ctrl "enabled"
expect_eq "'enabled' does nothing" "$(cat /proc/flowlogk/ctrl)" '{"enabled":0}'
wr /proc/flowlogk/ctrl "Enable"
expect_eq "'Enable' does nothing" "$(cat /proc/flowlogk/ctrl)" '{"enabled":0}'
expect_eq "a write reports all bytes taken" "$(procwrite /proc/flowlogk/ctrl 'nonsense words')" "ok 14"
wr /proc/flowlogk/ctrl "  enable and more"
expect_eq "'enable' and more text enables" "$(cat /proc/flowlogk/ctrl)" '{"enabled":1}'
wr /proc/flowlogk/ctrl "disable"
expect_eq "'disable' disables" "$(cat /proc/flowlogk/ctrl)" '{"enabled":0}'
expect_eq "read gives a newline after the object" "$(hex "$(cat /proc/flowlogk/ctrl; echo x)")" \
  "$(hex '{"enabled":0}\nx')"

# the hook while disabled
expect_eq "disabled: the hook takes nothing" "$(wr /proc/keel_test/log 'n=3'; cat /proc/keel_test/log)" \
  "calls=3 taken=0 last=-11"

# the port file
expect_eq "no port at start" "$(od -An -tx1 /proc/flowlogk/malnl_userpid | tr -d ' ')" "00000000"
expect_eq "a short port write is refused" "$(procwrite /proc/flowlogk/malnl_userpid 'abc')" "error EINVAL"
expect_eq "and changes nothing" "$(od -An -tx1 /proc/flowlogk/malnl_userpid | tr -d ' ')" "00000000"
expect_eq "a port write of 4 bytes" "$(procwrite /proc/flowlogk/malnl_userpid '\x01\x02\x03\x04')" "ok 4"
expect_eq "reads back" "$(od -An -tx1 /proc/flowlogk/malnl_userpid | tr -d ' ')" "01020304"
procwrite /proc/flowlogk/malnl_userpid '\x00\x00\x00\x00' > /dev/null

# no reader: records are queued and dropped by the worker
wr /proc/flowlogk/ctrl enable
before=$(stat no_port)
expect_eq "no port: records are taken" "$(wr /proc/keel_test/log 'n=5'; cat /proc/keel_test/log)" "calls=5 taken=5 last=0"
i=0; while [ "$(stat queued)" != 0 ] && [ $i -lt 200 ]; do i=$((i + 1)); sleep 0.01; done
expect_eq "no port: the queue is empty after the worker ran" "$(stat queued)" "0"
expect_eq "no port: all five dropped, none sent" "$(($(stat no_port) - before)) $(stat sent)" "5 0"

# a reader receives each record with its exact bytes
genlc recv /proc/flowlogk/malnl_userpid 3 -t 5000 > /tmp/flow.out &
reader=$!
wait_port /tmp/flow.out
wr /proc/keel_test/log "n=1 level=9 w1=0x11223344 family=4 b3=5 mac=02:4e:00:00:00:01 src=10.77.0.1 sport=1234 dst=192.168.1.2 dport=443 b9=9 b10=10 b11=11 w12=0x1234 text1=abcdefghij text2=klmnopqrstuvwxyz0123"
wr /proc/keel_test/log "n=1 level=-3 w1=7 family=6 b3=1 src=2001:db8::1 sport=53 dst=fe80::2 dport=5353 b9=1 b10=2 b11=3 w12=4"
wr /proc/keel_test/log "n=1 level=6 w1=1 family=4 text2=x"
wait $reader
expect_eq "reader got three messages" "$(grep -c '^msg cmd=1 ' /tmp/flow.out)" "3"
rec1="4433221154000000070405024e000000010a4d0001${z12}d204c0a80102${z12}bb01090a0b34120a00$(hex abcdefghij)1400$(hex klmnopqrstuvwxyz0123)"
expect_has "family 4, level 9 as 7, texts of 10 and 20: 92 bytes, second word 84" \
  "$(cat /tmp/flow.out)" "attr 1 len=92 hex=$rec1 text=-"
rec2="07000000""36000000""00""06""01""000000000000""20010db8000000000000000000000001""3500""fe800000000000000000000000000002""e914""010203""0400""0000""0000"
expect_has "family 6 with 16 address bytes, negative level as 0, no MAC" \
  "$(cat /tmp/flow.out)" "attr 1 len=62 hex=$rec2 text=-"
rec3="01000000""37000000""06""04""00""000000000000""${z16}""0000""${z16}""0000""000000""0000""0000""0100""$(hex x)"
expect_has "nothing given: zero fields, an empty first text" \
  "$(cat /tmp/flow.out)" "attr 1 len=63 hex=$rec3 text=-"
expect_eq "sequence numbers count the attempts" "$(grep '^msg' /tmp/flow.out | tr '\n' ' ')" \
  "msg cmd=1 seq=0 msg cmd=1 seq=1 msg cmd=1 seq=2 "

# the reader is gone: the first failed send forgets the port
check "port still set after the reader left" test "$(od -An -tx1 /proc/flowlogk/malnl_userpid | tr -d ' ')" != 00000000
wr /proc/keel_test/log "n=1"
i=0; while [ "$(od -An -tx1 /proc/flowlogk/malnl_userpid | tr -d ' ')" != 00000000 ] && [ $i -lt 200 ]; do
  i=$((i + 1)); sleep 0.01
done
expect_eq "a refused send clears the port" "$(od -An -tx1 /proc/flowlogk/malnl_userpid | tr -d ' ')" "00000000"

# events one at a time, each while the worker may be finishing the one
# before: none is left behind
genlc recv /proc/flowlogk/malnl_userpid 300 -t 5000 > /tmp/flow2.out &
reader=$!
wait_port /tmp/flow2.out
i=0; while [ $i -lt 300 ]; do wr /proc/keel_test/log "n=1 w1=$i"; i=$((i + 1)); done
wait $reader
expect_eq "every single event reached the reader" "$(grep -c '^msg cmd=1 ' /tmp/flow2.out)" "300"
expect_eq "and the queue is empty" "$(stat queued)" "0"
procwrite /proc/flowlogk/malnl_userpid '\x00\x00\x00\x00' > /dev/null

# the queue is bounded: a burst larger than the bound is refused in part,
# every refusal counted
d0=$(stat dropped)
wr /proc/keel_test/log "n=10000"
taken=$(sed -n 's/.*taken=\([0-9]*\).*/\1/p' /proc/keel_test/log)
i=0; while [ "$(stat queued)" != 0 ] && [ $i -lt 500 ]; do i=$((i + 1)); sleep 0.01; done
d1=$(stat dropped)
expect_eq "every event is taken or counted as dropped" "$((taken + d1 - d0))" "10000"
check "the queue never held more than its bound" test "$(stat peak)" -le "$(stat max)"
echo "# burst: taken=$taken dropped=$((d1 - d0)) peak=$(stat peak)"

# unloading with forwarding on and jobs in flight
wr /proc/keel_test/log "n=2000"
check "flowlogk unloads" rmmod flowlogk
check "folder gone" test ! -e /proc/flowlogk
expect_eq "hook unregistered" "$(cat /proc/keel_test/status)" "xapp=0 xdn=0 log=0"
expect_eq "family gone" "$(genlc send vtxlog_notify 1)" "no family vtxlog_notify"

# a start whose hook registration fails leaves nothing behind
wr /proc/keel_test/fail log
expect_fail "load fails when the core refuses the hook" load flowlogk
check "not loaded" sh -c '! grep -q "^flowlogk " /proc/modules'
check "no folder left" test ! -e /proc/flowlogk
wr /proc/keel_test/fail none
check "loads again afterwards" load flowlogk
check "and unloads" rmmod flowlogk

# a full queue refuses the job and counts it
check "loads with a queue of no room" load flowlogk queue_max=0
wr /proc/flowlogk/ctrl enable
expect_eq "every event refused (-ENOBUFS)" "$(wr /proc/keel_test/log 'n=7'; cat /proc/keel_test/log)" \
  "calls=7 taken=0 last=-105"
expect_eq "and counted as dropped" "$(stat dropped) $(stat taken) $(stat queued)" "7 0 0"
rmmod flowlogk
check "loads with too large a bound" load flowlogk queue_max=100000
expect_eq "which is cut to 65536" "$(stat max)" "65536"
rmmod flowlogk

rmmod keel; rmmod vtools
