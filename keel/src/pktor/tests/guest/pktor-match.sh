# pktor: packets injected through the keel core stand-in are scanned with
# the loaded rules; matches reach the core's callback with the getters'
# values; payload tests and connection flags.
. $TESTLIB
. /usr/sbin/pktor-lib.sh

load vtools && load keel && check "pktor loads" load pktor
check "rules loaded" xr_send $XR

# pkt CONN DIR KIND PAYLOAD-HEX [more words]: one packet, its outcome
pkt() {
  wr /proc/keel_test/pkt "conn=$1 dir=$2 kind=$3 family=1 src=10.0.0.2:40000 dst=93.184.216.34:80 payload=$4 $5" &&
    cat /proc/keel_test/pkt
}
matches() {
  echo "$1" | grep -c '^match'
}

req=$(hex 'GET /index.html HTTP/1.1\r\nHost: www.example.com\r\nUser-Agent: curl/8.1\r\nAccept: */*\r\n\r\n')
out=$(pkt 1 1 3 "$req")
expect_has "HTTP request scanned" "$out" "scan 1"
expect_has "matches with sid, action, qos, type, host and user agent" "$out" \
  "match sid=1001 action=2 qos=5 type=9 cont=0 user=ok host=www.example.com ua=curl/8.1 sni=-"
expect_eq "the first match ends the scan" "$(matches "$out")" "1"
expect_has "request, Host and User-Agent flags on the connection" "$out" "flags=0081010000000000"
expect_has "a request is application data" "$out" "isAppData=1 isSTUN=0 checkExceptions=0"

req2=$(hex 'POST /api/v1/items HTTP/1.1\r\nHost:  shop.test\r\nUser-Agent: Mozilla/5.0 (X11)\r\n\r\n')
expect_has "another host matches the user-agent rule" "$(pkt 2 1 3 "$req2")" \
  "match sid=1002 action=3 qos=1 type=4 cont=0 user=ok host=shop.test ua=Mozilla/5.0 (X11) sni=-"
req3=$(hex 'GET /index.html HTTP/1.1\r\nHost: shop.test\r\nAccept: */*\r\n\r\n')
expect_eq "a request without user agent to another host matches nothing" \
  "$(matches "$(pkt 3 1 3 "$req3")")" "0"
expect_eq "the same request the other way is no request" \
  "$(matches "$(pkt 4 0 3 "$req")")" "0"

# Host values: 255 characters are returned, 256 are not
h255=$(head -c 243 /dev/zero | tr '\0' a).example.com
h256=$(head -c 244 /dev/zero | tr '\0' a).example.com
out=$(pkt 5 1 3 "$(hex "GET /index.html HTTP/1.1\r\nHost: $h255\r\n\r\n")")
expect_has "a Host value of 255 characters is returned" "$out" "host=$h255 ua=-"
out=$(pkt 6 1 3 "$(hex "GET /index.html HTTP/1.1\r\nHost: $h256\r\n\r\n")")
expect_has "a Host value of 256 characters is not" "$out" "match sid=1001 action=2 qos=5 type=9 cont=0 user=ok host=- ua=-"
out=$(pkt 7 1 3 "$(hex 'GET /index.html HTTP/1.1\r\nHost: www.example.com')")
expect_has "a Host value cut by the payload's end is not returned" "$out" "host=- ua=-"

# TLS ClientHello naming www.example.org
hello=1603010047010000430303111111111111111111111111111111111111111111111111111111111111111100000213010100001800000014001200000f7777772e6578616d706c652e6f7267
out=$(pkt 8 1 3 $hello)
expect_has "a ClientHello matches with its server name" "$out" \
  "match sid=3001 action=6 qos=3 type=2 cont=0 user=ok host=- ua=- sni=www.example.org"
expect_has "a ClientHello is a handshake" "$out" "isAppData=0 isSTUN=0 checkExceptions=1"
expect_has "ClientHello flag on the connection" "$out" "flags=0200000000000000"
out=$(pkt 8 1 3 170303000a0102030405060708090a)
expect_has "TLS application data" "$out" "isAppData=1 isSTUN=0 checkExceptions=0"
expect_has "the connection keeps its ClientHello flag" "$out" "flags=0200000000000000"
expect_eq "a later packet has no server name to match" "$(matches "$out")" "0"
out=$(pkt 9 1 3 15030300020228)
expect_has "a TLS alert is an exception" "$out" "isAppData=0 isSTUN=0 checkExceptions=1"

# UDP: a match with its continue bit lets the next rule match
out=$(pkt 10 0 4 "$(hex PING)")
expect_has "first UDP match goes on" "$out" "match sid=2001 action=4 qos=6 type=7 cont=1 user=ok"
expect_has "second UDP match ends the scan" "$out" "match sid=2002 action=5 qos=7 type=8 cont=0 user=ok"
expect_eq "two matches" "$(matches "$out")" "2"
out=$(pkt 11 1 4 000100002112a442222222222222222222222222)
expect_has "a STUN request marks the connection" "$out" "isAppData=0 isSTUN=1 checkExceptions=1"
out=$(pkt 12 0 4 17fefd000000000000000100050102030405)
expect_has "a DTLS application record is application data" "$out" "isAppData=1 isSTUN=0 checkExceptions=0"
out=$(pkt 12 0 4 16fefd0000000000000000000b0100000000000000000000)
expect_has "a DTLS handshake record shorter than its message is application data" "$out" "isAppData=1 isSTUN=0 checkExceptions=0"
out=$(pkt 12 0 4 16fefd0000000000000000000c010000000000000000000000)
expect_has "a whole DTLS handshake record is a handshake" "$out" "isAppData=0 isSTUN=0 checkExceptions=1"

# no rules, no scan results
check "clean" wr /proc/vtx/pktor clean
out=$(pkt 13 1 3 "$req")
expect_has "the keel core still calls the scan" "$out" "scan 1"
expect_eq "nothing matches without rules" "$(matches "$out")" "0"
check "reloaded" xr_send $XR
expect_eq "and matches again" "$(matches "$(pkt 14 1 3 "$req")")" "1"
rmmod pktor; rmmod keel; rmmod vtools
