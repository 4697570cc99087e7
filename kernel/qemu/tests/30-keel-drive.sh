# The keel stand-in drives registered operations like the core does.
. $TESTLIB

load vtools && load keel && check "sample client loads" load sampleplug
expect_eq "all three tables registered" "$(cat /proc/keel_test/status)" "xapp=1 xdn=1 log=1"
expect_eq "a second payload registration is refused" "$(procwrite /proc/vtx/sample again)" "error EBUSY"
expect_has "refused with EBUSY" "$(cat /proc/vtx_test/journal)" "sample cmd again 0 -16"

req=$(hex 'GET / HTTP/1.1\r\nHost: www.example.com\r\nUser-Agent: t\r\n\r\n')
check "packet injected" wr /proc/keel_test/pkt \
  "conn=3 kind=3 family=1 src=10.0.0.2:40000 dst=93.184.216.34:80 dir=0 payload=$req"
out=$(cat /proc/keel_test/pkt)
expect_has "scan operation called" "$out" "scan 1"
expect_has "match reached the core with its user value" "$out" \
  "match sid=42 action=1 qos=2 type=3 cont=0 user=ok host=www.example.com ua=- sni=-"
expect_has "payload tests read back" "$out" "isAppData=1 isSTUN=0 checkExceptions=0"
expect_has "flag set by the scan kept on the connection" "$out" "flags=0100000000000000"

# a getter may point into the header or the connection's saved data
for region in "HDR hdr" "SAVED saved"; do
  set -- $region
  check "packet with the host in $2 injected" wr /proc/keel_test/pkt \
    "conn=7 payload=$(hex "HOSTIN:$1") $2=$(hex www.$2.example)"
  expect_has "getter into $2 read back" "$(cat /proc/keel_test/pkt)" \
    "match sid=44 action=1 qos=2 type=3 cont=0 user=ok host=www.$2.example"
done

check "non-HTTP packet injected" wr /proc/keel_test/pkt "conn=3 dir=1 payload=$(hex 'HTTP/1.1 200 OK')"
out=$(cat /proc/keel_test/pkt)
expect_eq "no match for a response" "$(echo "$out" | grep -c '^match')" "0"
check "empty packet injected" wr /proc/keel_test/pkt "conn=4 kind=4 family=2 src=[fe80::1]:5 dst=[fe80::2]:6"
expect_has "empty payload is not application data" "$(cat /proc/keel_test/pkt)" "isAppData=0 isSTUN=0 checkExceptions=1"
check "a later packet's endpoints are of the connection's family" \
  wr /proc/keel_test/pkt "conn=4 dir=1 src=[fe80::2]:6 dst=[fe80::1]:5"
expect_fail "bad hex refused" wr /proc/keel_test/pkt "conn=1 payload=abc"
expect_fail "connection id out of range refused" wr /proc/keel_test/pkt "conn=64"
expect_fail "unknown key refused" wr /proc/keel_test/pkt "conn=1 bogus=1"
expect_fail "IPv6 endpoint without brackets refused" wr /proc/keel_test/pkt "conn=5 family=2 src=fe80::1:5"

check "name lookup injected" wr /proc/keel_test/name "dn example.com"
expect_eq "name lookup result" "$(cat /proc/keel_test/name)" "ret=1 action=1 qos=2 content=3 sid=4"
wr /proc/keel_test/name "dn example.org"
expect_eq "unknown name leaves the outputs" "$(cat /proc/keel_test/name)" "ret=0 action=-1 qos=-1 content=-1 sid=-1"
wr /proc/keel_test/name "ip4 10.0.0.1"
expect_eq "no IPv4 operation registered" "$(cat /proc/keel_test/name)" "none"

check "log hook fired" wr /proc/keel_test/log \
  "n=500 level=9 w1=77 family=4 mac=02:00:00:00:00:01 src=10.0.0.2 sport=1 dst=10.0.0.3 dport=2 text1=abcdefghij text2=x"
expect_eq "all calls taken" "$(cat /proc/keel_test/log)" "calls=500 taken=500 last=0"
expect_has "hook saw the fields" "$(cat /proc/vtx/sample)" "log_calls=500 last_level=9 last_w1=77 last_len1=10"
expect_fail "n=0 refused" wr /proc/keel_test/log "n=0"
# addresses follow the family given anywhere in the line
for line in "family=6 src=2001:db8::1 dst=fe80::2" "src=2001:db8::1 dst=fe80::2 family=6"; do
  check "log hook fired with IPv6 addresses ($line)" wr /proc/keel_test/log "n=1 $line"
  expect_has "hook saw the IPv6 addresses ($line)" "$(cat /proc/vtx/sample)" \
    "last_family=6 last_src=20010db8000000000000000000000001 last_dst=fe800000000000000000000000000002"
done
check "log hook fired with IPv4 addresses" wr /proc/keel_test/log "n=1 dst=10.0.0.3 src=10.0.0.2 family=4"
expect_has "hook saw the IPv4 addresses" "$(cat /proc/vtx/sample)" "last_family=4 last_src=0a000002 last_dst=0a000003"
expect_fail "an IPv6 address with family 4 refused" wr /proc/keel_test/log "n=1 src=2001:db8::1"

# unloading waits for a scan in flight: the slow scan still ends in its match
wr /proc/keel_test/pkt "conn=6 payload=$(hex SLOW)" &
writer=$!
i=0
while ! grep -q 'slow=1' /proc/vtx/sample && [ $i -lt 200 ]; do i=$((i + 1)); sleep 0.01; done
expect_has "slow scan entered" "$(cat /proc/vtx/sample)" "slow=1"
check "sample unloads while a scan runs" rmmod sampleplug
wait $writer
expect_has "the scan in flight finished before the unload" "$(cat /proc/keel_test/pkt)" "match sid=43"
expect_eq "unregistered at unload" "$(cat /proc/keel_test/status)" "xapp=0 xdn=0 log=0"
wr /proc/keel_test/pkt "conn=3 payload=$req"
expect_has "no scan after unregister" "$(cat /proc/keel_test/pkt)" "scan 0"
wr /proc/keel_test/fail xdn
expect_fail "a forced registration failure fails the load" load sampleplug
expect_eq "nothing left registered" "$(cat /proc/keel_test/status)" "xapp=0 xdn=0 log=0"
expect_has "refusal journaled" "$(cat /proc/keel_test/journal)" "register xdn -5"
wr /proc/keel_test/fail none
check "loads once the failure is cleared" load sampleplug
check "and unloads" rmmod sampleplug
rmmod keel; rmmod vtools
