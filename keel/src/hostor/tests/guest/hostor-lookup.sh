# hostor: lookups by hand through /proc/vtx/hostor and by the keel core.
. $TESTLIB
. /usr/sbin/hostor-lib.sh

load vtools && load keel && check "hostor loads" load hostor
sig 1 $KEEL_XDB > /dev/null; sig 4 $MAL_XDB > /dev/null; sig 3 $APP_XDB > /dev/null
expect_eq "three databases loaded" "$(grep -c ',1,0,' /proc/vtx/xdb)" "3"

expect_eq "nothing prepared at first" "$(cat /proc/vtx/hostor)" "hostor: data not prepared yet, state: 0"
check "scan an IPv4 address" procwrite /proc/vtx/hostor "scan 1 10.0.5.7"
expect_fail "a second scan while the result waits is refused" procwrite /proc/vtx/hostor "scan 0 tie.com"
expect_eq "the result" "$(cat /proc/vtx/hostor)" "action: 2, qos: 1, content: 23, sid: 1911"
expect_eq "read once" "$(cat /proc/vtx/hostor)" "hostor: data not prepared yet, state: 0"
check "scan a name" procwrite /proc/vtx/hostor "scan 0 video.example.com"
expect_eq "vote of slot 0, id of slot 2" "$(cat /proc/vtx/hostor)" "action: 1, qos: 3, content: 14, sid: 4660"
check "scan an IPv6 address" procwrite /proc/vtx/hostor "scan 2 2001:db8:bad::5"
expect_eq "slot 1 decides alone" "$(cat /proc/vtx/hostor)" "action: 5, qos: 1, content: 41, sid: -1"
expect_fail "unsupported type refused" procwrite /proc/vtx/hostor "scan 7 x"
expect_fail "missing name refused" procwrite /proc/vtx/hostor "scan 1"
expect_eq "state idle after refusals" "$(cat /proc/vtx/hostor)" "hostor: data not prepared yet, state: 0"

# the keel core's calls
lookup() {
  wr /proc/keel_test/name "$1"
  cat /proc/keel_test/name
}
expect_eq "name through the keel core" "$(lookup 'dn video.example.com')" "ret=1 action=1 qos=3 content=14 sid=4660"
expect_eq "content 111 forces QoS 1" "$(lookup 'dn live.stream.net')" "ret=1 action=1 qos=1 content=111 sid=-1"
expect_eq "malicious name" "$(lookup 'dn login.evilcorp.net')" "ret=1 action=5 qos=8 content=41 sid=-1"
expect_eq "unknown name" "$(lookup 'dn nothing.org')" "ret=0 action=-1 qos=-1 content=-1 sid=-1"
expect_eq "IPv4 through the keel core" "$(lookup 'ip4 203.0.113.9')" "ret=1 action=4 qos=2 content=40 sid=-1"
expect_eq "IPv4 longest prefix" "$(lookup 'ip4 10.0.9.9')" "ret=1 action=3 qos=4 content=22 sid=1911"
expect_eq "IPv6 through the keel core" "$(lookup 'ip6 2001:db8::1')" "ret=1 action=1 qos=2 content=5 sid=1638"
expect_eq "unparsable address" "$(lookup 'ip4 10.0.0')" "ret=0 action=-1 qos=-1 content=-1 sid=-1"

# a slot emptied between lookups is skipped
wr /proc/vtx/hostor "clean 2"
expect_eq "without app.xdb no id" "$(lookup 'dn video.example.com')" "ret=1 action=1 qos=3 content=14 sid=-1"
# many lookups while a database is replaced
i=0
while [ $i -lt 200 ]; do wr /proc/keel_test/name "dn video.example.com"; i=$((i + 1)); done &
looper=$!
j=0
while [ $j -lt 5 ]; do sig 1 $KEEL_XDB > /dev/null; j=$((j + 1)); done
wait $looper
expect_eq "keel.xdb loaded after the replacements" "$(head -1 /proc/vtx/xdb)" "0,1,0,$(size $KEEL_XDB),8194"
check "hostor unloads" rmmod hostor
rmmod keel; rmmod vtools
