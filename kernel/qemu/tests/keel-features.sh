# keelctl's feature modules (qoe, qos, iam, ss, gc, lm, nei, cs) in the
# guest against the keel stand-in's /proc/keel files and keel_service: the
# exact control lines (journal), the readings, the running test while the
# framework is stopped or partly up, and the refusals that write nothing.
. $TESTLIB

ini=/tmp/feat.ini
keel_ini $ini /tmp/featvar br0
kc() { keelctl -c $ini "$@"; }
jclear() { wr /proc/keel_test/journal clear; }
# the journal lines of the files named (an ERE), joined by "|"
journal() { grep -E "^($1) " /proc/keel_test/journal | tr '\n' '|'; }
svc_requests() { grep '^request' /tmp/.keel_service/journal 2>/dev/null | tr '\n' '|'; }
gated="qoe iam ss gc lm nei cs"

# ---- stopped: every gated module answers 100, also for reading
for m in $gated; do
  expect_eq "$m get while stopped" "$(kc $m get)" '{"e":{"code":100}}'
done
expect_eq "qos has no action and no running test" "$(kc qos on --mac x)" '{"e":{"code":2}}'

# ---- partly running: the core alone
load vtools && load keel
for m in $gated; do
  expect_eq "$m get with only the core loaded" "$(kc $m get)" '{"e":{"code":101}}'
done
# the stand-in's own refusals
expect_fail "unknown limiter command refused" wr /proc/keel/limiter_ctrl "set 1 10.0.0.1/33 1 1 1"
expect_fail "unknown ss mode refused" wr /proc/keel/ss "set-mode sometimes"
expect_fail "a reading cannot be written" wr /proc/keel/ss2 "clear"
rmmod keel

have_all=1
framework_built || have_all=0
if [ $have_all = 0 ]; then
  echo "# pktor or hostor not built: the modules cannot run"
  rmmod vtools
  exit 0
fi

# keel on --cs goes through the cs module
rm -rf /tmp/.keel_service /tmp/.keellogd
jclear
expect_eq "framework started with --cs" "$(kc keel on --cs)" '{"r":{}}'
expect_eq "keel_service asked to enable cs" "$(svc_requests)" 'request {"v":1,"method":"enable-cs"}|'
expect_eq "and the core" "$(journal fc_ctrl)" "fc_ctrl enable-cloud|"

# ---- qoe
jclear
expect_eq "qoe on" "$(kc qoe on)" '{"r":{}}'
expect_eq "qoe set --profile gaming --fine-tune 3" "$(kc qoe set --profile gaming --fine-tune 3)" '{"r":{}}'
expect_eq "qoe set --bw --up 100 --dw 50 --no-ctrl" "$(kc qoe set --bw --up 100 --dw 50 --no-ctrl)" '{"r":{}}'
expect_eq "qoe set --profile Gaming --fine-tune 3 (not a profile)" "$(kc qoe set --profile Gaming --fine-tune 3)" '{"r":{}}'
expect_eq "qoe set --no-bw --dw 20 --profile gaming" "$(kc qoe set --no-bw --dw 20 --profile gaming)" '{"r":{}}'
expect_eq "qoe control lines" "$(journal 'qos_enabled|qos_mode|qoe_config|qoe_config2')" \
  "qos_enabled 1|qos_mode gaming|qoe_config 60 2 3 3|qoe_config 1 1|qoe_config2 set-bw-mbps 0 100|qoe_config2 set-bw-mbps 1 50|qoe_config2 set-bw-enable 1|qoe_config 1 0|qos_mode Gaming|qoe_config 1 1|qos_mode gaming|qoe_config2 set-bw-mbps 1 20|qoe_config2 set-bw-enable 0|qoe_config 1 1|"
expect_eq "qoe get" "$(kc qoe get)" \
  '{"r":{"ctrl":1,"profile":"gaming","fine_tune":{"a":0,"g":3,"w":0,"s":0,"o":0,"a2":0},"bw":{"s":0,"up_mbps":100,"dw_mbps":20}}}'
jclear
long=$(printf '%0600d' 0)
expect_eq "an over-long profile is refused" "$(kc qoe set --profile $long)" '{"e":{"code":2}}'
expect_eq "a profile with a line break is refused" "$(kc qoe set --profile "$(printf 'ai\ncustom')")" '{"e":{"code":2}}'
expect_eq "a fine tuning that is no number is refused" "$(kc qoe set --profile ai --fine-tune 3x)" '{"e":{"code":2}}'
expect_eq "a negative rate is refused" "$(kc qoe set --bw --up -1)" '{"e":{"code":2}}'
expect_eq "refusals write nothing" "$(cat /proc/keel_test/journal)" ""
expect_eq "qoe off" "$(kc qoe off)" '{"r":{}}'
expect_eq "qos_ctrl shows it" "$(cat /proc/keel/qos_ctrl)" "$(printf 'j:en:0\nj:qoe:[1,0]')"

# ---- iam
rules=/tmp/rules.json
{
  printf '{"rules":['
  i=1
  while [ $i -le 40 ]; do
    [ $i -gt 1 ] && printf ','
    printf '{"id":%d,"mac":"02:00:00:00:00:%02x","block":[1,2,3]}' $i $i
    i=$((i + 1))
  done
  printf ']}'
} > $rules
jclear
expect_eq "iam on" "$(kc iam on)" '{"r":{}}'
expect_eq "iam set --input-json --redirect-ip" "$(kc iam set --input-json $rules --redirect-ip 192.168.50.1)" '{"r":{}}'
expect_eq "rules reset first, the offset as date gives it" \
  "$(journal 'iam_enabled|pc_rule_import|pc_tzoffset|iam_ctrl' | cut -d'|' -f1-3)" \
  "iam_enabled 1|pc_rule_import 0|pc_tzoffset $(date +%z) "
expect_eq "the rules in 512-byte writes" "$(journal pc_rule_import | tr '|' '\n' | grep -c '^pc_rule_import')" \
  "$((1 + ($(size $rules) + 511) / 512))"
expect_eq "then the redirect" "$(journal iam_ctrl)" "iam_ctrl enable-redirect|iam_ctrl set-redirect 192.168.50.1|"
check "the export is the rules file" cmp -s $rules /proc/keel/pc_rule_export
expect_eq "iam get" "$(kc iam get)" "{\"r\":{\"s\":1,\"table\":$(cat $rules),\"redirect\":{\"s\":1,\"ipv4\":\"192.168.50.1\"}}}"
jclear
expect_eq "iam set --redirect-ip ''" "$(kc iam set --redirect-ip '')" '{"r":{}}'
expect_eq "disables the redirect" "$(journal 'iam_ctrl|pc_rule_import')" "iam_ctrl disable-redirect|"
# a failed import is a failure, also with a redirect after it
head -c 20000 /dev/zero | tr '\0' ' ' > /tmp/big.json
jclear
expect_eq "an import the core does not take gives 1" "$(kc iam set --input-json /tmp/big.json --redirect-ip '')" '{"e":{"code":1}}'
expect_eq "the redirect was still applied" "$(journal iam_ctrl)" "iam_ctrl disable-redirect|"
jclear
expect_eq "a missing rules file gives 1" "$(kc iam set --input-json /nonexistent.json)" '{"e":{"code":1}}'
expect_eq "after the rules were reset" "$(journal 'pc_rule_import|pc_tzoffset')" "pc_rule_import 0|"
expect_eq "iam clear" "$(kc iam clear)" '{"r":{}}'
expect_eq "nothing imported" "$(cat /proc/keel/pc_rule_export)" "{}"
expect_eq "iam get after clear" "$(kc iam get)" '{"r":{"s":1,"table":{},"redirect":{"s":0,"ipv4":"192.168.50.1"}}}'
expect_eq "iam off" "$(kc iam off)" '{"r":{}}'
rm -f $rules /tmp/big.json

# ---- ss
jclear
expect_eq "ss on" "$(kc ss on)" '{"r":{}}'
expect_eq "ss set --mode by_device" "$(kc ss set --mode by_device)" '{"r":{}}'
expect_eq "ss set --mac --name" "$(kc ss set --mac 00:11:22:33:44:55 --name tv)" '{"r":{}}'
expect_eq "ss set --mac --no-en" "$(kc ss set --no-en --mac 00-11-22-33-44-66)" '{"r":{}}'
expect_eq "ss control lines" "$(journal ss)" \
  "ss enable|ss set-mode by_device|ss add-device 00:11:22:33:44:55 tv|ss enable-device 00:11:22:33:44:55|ss add-device 00-11-22-33-44-66 |ss disable-device 00-11-22-33-44-66|"
expect_eq "ss get" "$(kc ss get)" \
  '{"r":{"s":1,"mode":"by_device","devices":[{"mac":"00:11:22:33:44:55","name":"tv","s":1},{"mac":"00-11-22-33-44-66","name":"","s":0}]}}'
jclear
expect_eq "ss set with two keys" "$(kc ss set --mode all_device --mac 00:11:22:33:44:55)" '{"e":{"code":2}}'
expect_eq "ss set --mode any" "$(kc ss set --mode any)" '{"e":{"code":2}}'
expect_eq "ss set with a bad MAC" "$(kc ss set --mac 00:11:22:33:44:5g)" '{"e":{"code":2}}'
expect_eq "ss set with a line break in the name" "$(kc ss set --mac 00:11:22:33:44:55 --name "$(printf 'tv\nclear')")" '{"e":{"code":2}}'
expect_eq "ss del without a MAC" "$(kc ss del)" '{"e":{"code":2}}'
expect_eq "refusals write nothing" "$(cat /proc/keel_test/journal)" ""
expect_eq "ss del" "$(kc ss del --mac 00:11:22:33:44:55)" '{"r":{}}'
expect_eq "ss clear" "$(kc ss clear)" '{"r":{}}'
expect_eq "ss off" "$(kc ss off)" '{"r":{}}'
expect_eq "ss lines" "$(journal ss)" "ss del-device 00:11:22:33:44:55|ss clear|ss disable|"
expect_eq "ss get after them" "$(kc ss get)" '{"r":{"s":0,"mode":"by_device","devices":[]}}'

# ---- gc
jclear
expect_eq "gc on" "$(kc gc on)" '{"r":{}}'
expect_eq "gc set --absolute HIGH" "$(kc gc set --mac 00:11:22:33:44:55 --absolute HIGH --name x)" '{"r":{}}'
expect_eq "gc set --relative 4 --no-en" "$(kc gc set --mac 00:11:22:33:44:66 --relative 4 --no-en)" '{"r":{}}'
expect_eq "gc control lines" "$(journal gc)" \
  "gc enable|gc set-absolute 00:11:22:33:44:55 2|gc set-enable 00:11:22:33:44:55 1|gc set-relative 00:11:22:33:44:66 4|gc set-enable 00:11:22:33:44:66 0|"
expect_eq "gc get" "$(kc gc get)" \
  '{"r":{"s":1,"devices":[{"mac":"00:11:22:33:44:55","mode":"absolute","value":2,"s":1},{"mac":"00:11:22:33:44:66","mode":"relative","value":4,"s":0}]}}'
jclear
expect_eq "gc set with both levels" "$(kc gc set --mac 00:11:22:33:44:55 --absolute low --relative 1)" '{"e":{"code":2}}'
expect_eq "gc set with an unknown level" "$(kc gc set --mac 00:11:22:33:44:55 --absolute fastest)" '{"e":{"code":2}}'
expect_eq "gc set without a MAC" "$(kc gc set --relative 1)" '{"e":{"code":2}}'
expect_eq "gc set --relative that is no number ends the run" "$(kc gc set --mac 00:11:22:33:44:55 --relative 1x 2>/dev/null; echo status $?)" "status 1"
expect_eq "refusals write nothing" "$(cat /proc/keel_test/journal)" ""
expect_eq "gc del" "$(kc gc del --mac 00:11:22:33:44:55)" '{"r":{}}'
expect_eq "gc clear" "$(kc gc clear)" '{"r":{}}'
expect_eq "gc off" "$(kc gc off)" '{"r":{}}'
expect_eq "gc lines" "$(journal gc)" "gc delete 00:11:22:33:44:55|gc clear|gc disable|"

# ---- lm
jclear
expect_eq "lm on" "$(kc lm on)" '{"r":{}}'
expect_eq "lm set --ip" "$(kc lm set --ip 10.0.0.0/8)" '{"r":{}}'
expect_eq "lm set --mac --up --dw --no-en" "$(kc lm set --mac 00:11:22:33:44:55 --up 5 --dw 6 --no-en)" '{"r":{}}'
expect_eq "lm control lines" "$(journal limiter_ctrl)" \
  "limiter_ctrl enable|limiter_ctrl set 1 10.0.0.0/8 1 1024 1024|limiter_ctrl set 0 00:11:22:33:44:55 0 5 6|"
expect_eq "lm get" "$(kc lm get)" \
  '{"r":{"s":1,"mr":[{"s":0,"m":"00:11:22:33:44:55","r":[5,6]}],"ir":[{"s":1,"a":"10.0.0.0/8","r":[1024,1024]}],"vr":[]}}'
jclear
expect_eq "lm del with two keys" "$(kc lm del --mac 00:11:22:33:44:55 --ip 10.0.0.0/8)" '{"e":{"code":2}}'
expect_eq "lm set with a prefix of 33" "$(kc lm set --ip 10.0.0.1/33)" '{"e":{"code":2}}'
expect_eq "lm set with an address only" "$(kc lm set --ip 10.0.0.1)" '{"e":{"code":2}}'
expect_eq "lm set with a negative rate" "$(kc lm set --ip 10.0.0.0/8 --up -1)" '{"e":{"code":2}}'
expect_eq "lm set with a rate beyond int" "$(kc lm set --ip 10.0.0.0/8 --up 4294967296 2>/dev/null; echo status $?)" "status 1"
expect_eq "refusals write nothing" "$(cat /proc/keel_test/journal)" ""
expect_eq "lm del --ip" "$(kc lm del --ip 10.0.0.0/8)" '{"r":{}}'
expect_eq "lm clear" "$(kc lm clear)" '{"r":{}}'
expect_eq "lm off" "$(kc lm off)" '{"r":{}}'
expect_eq "lm lines" "$(journal limiter_ctrl)" "limiter_ctrl del 1 10.0.0.0/8|limiter_ctrl clear|limiter_ctrl disable|"
expect_eq "lm get after them" "$(kc lm get)" '{"r":{"s":0,"mr":[],"ir":[],"vr":[]}}'

# ---- nei
zeros='{"mos":{"tot":[0,0],"pa":[0,0],"ex":[0,0],"hi":[0,0],"me":[0,0],"lo":[0,0]},"ping":{"sn":0,"avg":0,"sd":0,"la":0,"ji":0,"pl":0,"mos":0},"pl":{"pa":[0,0],"ex":[0,0],"hi":[0,0],"me":[0,0],"lo":[0,0]}}'
expect_eq "nei get with no figures" "$(kc nei get)" "{\"r\":$zeros}"
wr /proc/keel/qoe_optimization '{"nei":{"0":{"1":1,"2":2,"3":3,"4":4,"5":5,"6":6},"1":{"1":11,"2":12,"3":13,"4":14,"5":15,"6":16}},"slp":{"0":{"0":20,"1":21,"2":22,"3":23,"4":24},"1":{"0":30,"1":31,"2":32,"3":33,"4":34}},"ping":{"1":41,"2":42,"3":43,"4":44,"6":46,"7":47,"8":48}}
'
expect_eq "nei get" "$(kc nei get)" \
  '{"r":{"mos":{"tot":[1,11],"pa":[2,12],"ex":[3,13],"hi":[4,14],"me":[5,15],"lo":[6,16]},"ping":{"sn":41,"avg":43,"sd":44,"la":47,"ji":48,"pl":46,"mos":42},"pl":{"pa":[20,30],"ex":[21,31],"hi":[22,32],"me":[23,33],"lo":[24,34]}}}'
wr /proc/keel/qoe_optimization '{"nei":'
expect_eq "nei get with figures that are not JSON" "$(kc nei get)" "{\"r\":$zeros}"

# ---- cs against keel_service
: > /tmp/.keel_service/journal
jclear
expect_eq "cs get" "$(kc cs get)" '{"r":{"s":1}}'
expect_eq "cs off" "$(kc cs off)" '{"r":{}}'
expect_eq "cs get after off" "$(kc cs get)" '{"r":{"s":0}}'
expect_eq "cs on" "$(kc cs on)" '{"r":{}}'
expect_eq "cs get after on" "$(kc cs get)" '{"r":{"s":1}}'
expect_eq "the core's lines" "$(journal fc_ctrl)" "fc_ctrl disable-cloud|fc_ctrl enable-cloud|"
expect_eq "keel_service's requests" "$(svc_requests)" \
  'request {"v":1,"method":"get-cs"}|request {"v":1,"method":"disable-cs"}|request {"v":1,"method":"get-cs"}|request {"v":1,"method":"enable-cs"}|request {"v":1,"method":"get-cs"}|'
svc=$(pidof keel_service)
kill -STOP $svc
t0=$(date +%s)
expect_eq "cs get with keel_service not answering" "$(kc cs get)" '{"r":{"s":0}}'
t1=$(date +%s)
kill -CONT $svc
check "it waited about 3 s" test $((t1 - t0)) -ge 2

# ---- partly running again: keellogd gone
killall keellogd
i=0
while pidof keellogd > /dev/null && [ $i -lt 100 ]; do i=$((i + 1)); sleep 0.05; done
expect_eq "lm get with keellogd gone" "$(kc lm get)" '{"e":{"code":101}}'
expect_eq "keel off" "$(kc keel off)" '{"r":{}}'

rm -rf $ini /tmp/featvar /tmp/.keel_service /tmp/.keellogd
for m in vbus aqua vtools; do rmmod $m 2>/dev/null; done
true
