# pktor: a rule file large enough for the prefilter (300 rules searching
# their host names): the rule of the packet's host matches, a rule that
# writes a flag before its search still runs, bytes at the start still
# match, and the file unloads.
. $TESTLIB
. /usr/sbin/pktor-lib.sh

MANY=/usr/sbin/pktor_many.xr
load vtools && load keel && check "pktor loads" load pktor
check "300 rules loaded" xr_send $MANY

pkt() {
  wr /proc/keel_test/pkt "conn=$1 dir=1 kind=3 family=1 src=10.0.0.2:40000 dst=93.184.216.34:80 payload=$2" &&
    cat /proc/keel_test/pkt
}

out=$(pkt 1 "$(hex 'GET /index.html HTTP/1.1\r\nHost: Site217.Example\r\n\r\n')")
expect_has "the host's rule matches" "$out" "match sid=217 action=1 qos=2 type=3 cont=0"
expect_eq "only it" "$(echo "$out" | grep -c '^match')" "1"
expect_has "the rule before it set its flag" "$out" "flags=0081000000010000"
out=$(pkt 2 "$(hex 'POST /x HTTP/1.1\r\nHost: none.example\r\n\r\n')")
expect_has "bytes at the start match" "$out" "match sid=9001 action=4 qos=5 type=6 cont=0"
check "clean" wr /proc/vtx/pktor clean
expect_has "store empty" "$(cat /proc/vtx/xr)" "0,0,0,0,0"
