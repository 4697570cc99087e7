# keelctl st and conn in the guest: the requests on the bus topic keel/ctrl
# (checked byte for byte in the keel stand-in's journal), the answers the
# stand-in gives from its test-drive data, and what keelctl prints of them.
. $TESTLIB

have_all=1
framework_built || have_all=0
if [ $have_all = 0 ]; then
  echo "# pktor or hostor not built: the framework cannot run"
  echo "ok - nothing to try"
  exit 0
fi

ini=/tmp/bus.ini
keel_ini $ini /tmp/busvar br0
kc() { keelctl -c $ini "$@"; }
drive() { procwrite /proc/keel_test/bus "$1" > /dev/null; }
requests() { grep '^bus keel/ctrl' /proc/keel_test/journal; }
nreq() { requests | wc -l | tr -d ' '; }
fresh() { wr /proc/keel_test/journal clear; drive clear; }

expect_eq "st get when stopped" "$(kc st get)" '{"e":{"code":100}}'
expect_eq "conn list when stopped" "$(kc conn list)" '{"e":{"code":100}}'

rm -rf /tmp/.keel_service /tmp/.keellogd
expect_eq "keel on" "$(kc keel on)" '{"r":{}}'
check "vbus loaded by it" loaded vbus
expect_has "the core subscribed to keel/ctrl" "$(cat /proc/keel_test/journal)" "bus subscribe keel/ctrl 0"
expect_has "and the bus lists it" "$(cat /proc/vtx/vbus)" "    keel/ctrl"

# ---- st get
wr /proc/keel/qos_traffic '{"counter":5,"total_traffic":[1000,2000],"pass_traffic":[1,2],"highest_traffic":[3,4],"high_traffic":[5,6],"medium_traffic":[7,8],"low_traffic":[9,10],"local_traffic":[77,77],"game":[11,12],"live":[13,14],"stream":[15,16]}'
wr /proc/keel/monitor 'u:block_conns:9
j:prio_conns:[21,22,23,24,25,26]
'
wr /proc/keel/monitor2 '{"cat":[1,2,3]}'
cats="1,2,3"; i=3; while [ $i -lt 128 ]; do cats="$cats,0"; i=$((i + 1)); done
figures="{\"sn\":5,\"bytes\":{\"tot\":[1000,2000],\"pa\":[1,2],\"ex\":[3,4],\"hi\":[5,6],\"me\":[7,8],\"lo\":[9,10],\"ga\":[11,12],\"li\":[13,14],\"st\":[15,16]},\"count\":{\"bl\":9,\"pa\":21,\"ex\":22,\"hi\":23,\"me\":24,\"lo\":25,\"cat\":[$cats]}"

fresh
expect_eq "st get without hosts" "$(kc st get)" "{\"r\":$figures,\"hosts\":[]}}"
expect_eq "one host-list request" "$(requests)" "bus keel/ctrl type=0 len=10 00000000000000000000"

fresh
drive "host 02:00:00:00:00:0a 192.168.1.10 :: 100 200 30 40"
drive "host 02:00:00:00:00:0b 0.0.0.0 2001:db8::b 18446744073709551615 6 7 8"
h1='{"m":"02:00:00:00:00:0A","ip":"192.168.1.10","bytes":{"tot":[100,200],"ga":[30,40]}}'
h2='{"m":"02:00:00:00:00:0B","ip6":"2001:db8::b","bytes":{"tot":[18446744073709551615,6],"ga":[7,8]}}'
expect_eq "st get with two hosts and their counters" "$(kc st get)" "{\"r\":$figures,\"hosts\":[$h1,$h2]}}"
expect_eq "the host list, then each host's counters by its MAC" "$(requests | tr '\n' '|')" \
  "bus keel/ctrl type=0 len=10 00000000000000000000|bus keel/ctrl type=0 len=16 0100000000000600000002000000000a|bus keel/ctrl type=0 len=16 0100000000000600000002000000000b|"

drive "reply stray"
expect_eq "an answer under another sequence number is not taken" "$(kc st get)" \
  "{\"r\":$figures,\"hosts\":[$h1,$h2]}}"
drive "reply cut"
expect_eq "records cut short are left out" "$(kc st get)" "{\"r\":$figures,\"hosts\":[]}}"
drive "reply normal"; drive "status 3"
expect_eq "an answer with a non-zero status gives no hosts" "$(kc st get)" "{\"r\":$figures,\"hosts\":[]}}"
drive "status 0"; drive "reply none"
expect_eq "no answer: no hosts, after the wait" "$(kc st get)" "{\"r\":$figures,\"hosts\":[]}}"
drive "reply normal"

# ---- st set
game() { sed -n 's/.* game=\([01]\) .*/\1/p' /proc/keel_test/bus; }
cat_req="bus keel/ctrl type=0 len=31 02000100000015000000$(head -c 38 /dev/zero | tr '\0' 0)00"
fresh
expect_eq "st set --cat Game" "$(kc st set --cat Game)" '{"r":{}}'
expect_eq "switches the game category on" "$(game)" 1
expect_eq "request" "$(requests)" "${cat_req}01"
fresh
drive "reply normal"
wr /proc/keel_test/bus "status 0"
expect_eq "st set --cat game --no-en" "$(kc st set --cat game --no-en)" '{"r":{}}'
expect_eq "switches it off" "$(game)" 0
expect_eq "request" "$(requests)" "${cat_req}00"
expect_eq "st set --en --cat game" "$(kc st set --en --cat game)" '{"r":{}}'
expect_eq "switches it on" "$(game)" 1
fresh
expect_eq "another category is refused" "$(kc st set --cat live)" '{"e":{"code":2}}'
expect_eq "no category is refused" "$(kc st set)" '{"e":{"code":2}}'
expect_eq "without sending anything" "$(nreq)" 0
drive "status 1"
expect_eq "a refused switch" "$(kc st set --cat game)" '{"e":{"code":2}}'
drive "status 0"; drive "reply none"
expect_eq "an unanswered switch" "$(kc st set --cat game)" '{"e":{"code":2}}'
drive "reply normal"
expect_eq "st echo" "$(kc st echo)" '{"r":{}}'
expect_eq "st with an unknown action" "$(kc st nosuch)" '{"e":{"code":2}}'

# ---- conn list
fresh
drive "conn 4 192.168.1.20 50000 8.8.4.4 53 9 02:ab:00:00:00:01 45 44 65535 18446744073709551615 54"
drive "conn 0 1.2.3.4 1 5.6.7.8 2 3 02:00:00:00:00:09 1 1 1 1 1"
drive "conn 6 2001:db8::1 443 fe80::2 8443 1 02:ab:00:00:00:02 7 8 9 10 11"
lines="4,192.168.1.20,50000,8.8.4.4,53,9,02:AB:00:00:00:01,45,44,65535,18446744073709551615,54
6,2001:db8::1,443,fe80::2,8443,1,02:AB:00:00:00:02,7,8,9,10,11"
expect_eq "conn list prints one line per connection, family 0 skipped" "$(kc conn list)" "$lines"
expect_eq "its request" "$(requests)" "bus keel/ctrl type=1 len=10 03000000000000000000"
kc conn list > /dev/null
expect_eq "exit status 0" "$?" 0
drive "reply stray"
expect_eq "an answer under another sequence number is not taken" "$(kc conn list)" "$lines"
drive "reply cut"
expect_eq "a record cut short is left out" "$(kc conn list)" \
  "4,192.168.1.20,50000,8.8.4.4,53,9,02:AB:00:00:00:01,45,44,65535,18446744073709551615,54"
drive "reply normal"; drive "status 2"
expect_eq "a non-zero status prints nothing" "$(kc conn list)" ""
drive "status 0"; drive "reply none"
expect_eq "no answer prints nothing" "$(kc conn list)" ""
kc conn list > /dev/null
expect_eq "and exits with 0" "$?" 0
drive clear
expect_eq "no connections print nothing" "$(kc conn list)" ""

expect_eq "keel off" "$(kc keel off)" '{"r":{}}'
expect_eq "the core's subscription went with it" "$(cat /proc/vtx/vbus)" "Module Subscribe Topics:
    test/topic"
rmmod aqua 2>/dev/null; rmmod vbus 2>/dev/null; rmmod vtools 2>/dev/null
rm -rf $ini /tmp/busvar /tmp/.keel_service /tmp/.keellogd
true
