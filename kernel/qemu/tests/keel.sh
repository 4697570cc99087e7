# keelctl keel and log in the guest: the framework's start in order, its
# status, the log daemon's requests, the stop, and the starts that fail.
. $TESTLIB

ini=/tmp/keel.ini
keel_ini $ini /tmp/keelvar "br0 br1" "max_conn_count = 3000" "max_cache_size = 2" "log_level = 4"
# ids: 3 before any heading, 5 and 7 in category 1 (a heading above 127 in
# between changes nothing), 70000 out of range, 9 in category 2
printf '3:\n#1,0,video\n5:\n70000:\n#200,0,big\n7:\n#2,0,games\n9: anything\n' > /tmp/keelvar/app.id

kc() { keelctl -c $ini "$@"; }
modules() { cut -d' ' -f1 /proc/modules | sort | tr '\n' ' '; }
running() { [ -n "$(pidof "$1")" ]; }
gone() { [ -z "$(pidof "$1")" ]; }
svc_journal() { cat /tmp/.keel_service/journal 2>/dev/null; }
logd_journal() { cat /tmp/.keellogd/journal 2>/dev/null; }
fresh() { rm -rf /tmp/.keel_service /tmp/.keellogd /tmp/.keel_service.fail /tmp/.keellogd.fail; }

have_all=1
framework_built || have_all=0

# ---- stopped
expect_eq "keel get when nothing runs" "$(kc keel get)" \
  '{"r":{"s":0,"spid":0,"wan":"","lan":"","settings":{"max_conn_count":0,"max_cache_size":0},"v":"0.2.7.40-18f9d3bc"}}'
expect_eq "keel set when stopped" "$(kc keel set)" '{"e":{"code":100}}'
expect_eq "log get when stopped" "$(kc log get)" '{"e":{"code":100}}'
expect_eq "keel without an action" "$(kc keel --qoe)" '{"e":{"code":2}}'

# ---- only interface-name lists reach the module parameters
fresh
expect_eq "a WAN list with a blank is refused" "$(kc keel on --wan 'eth0 flows=1')" '{"e":{"code":2}}'
expect_eq "a LAN list with a quote is refused" "$(kc keel on --lan 'br0"')" '{"e":{"code":2}}'
expect_eq "a list with two blanks in a row is refused" "$(kc keel on --lan 'br0  x=1')" '{"e":{"code":2}}'
nothing_started() { ! loaded keel && gone keel_service && [ ! -e /tmp/.keel_service/journal ]; }
check "nothing started for them" nothing_started

# ---- a full start, status, the log, and the stop
if [ $have_all = 1 ]; then
  fresh
  [ -f /usr/sbin/hostor_keel.xdb ] && cp /usr/sbin/hostor_keel.xdb /tmp/keelvar/keel.xdb
  [ -f /usr/sbin/hostor_mal.xdb ] && cp /usr/sbin/hostor_mal.xdb /tmp/keelvar/mal.xdb
  [ -f /usr/sbin/hostor_app.xdb ] && cp /usr/sbin/hostor_app.xdb /tmp/keelvar/app.xdb
  # files that do not verify where no test database was built: their
  # lengths tell the transfers apart
  [ -f /tmp/keelvar/app.xdb ] || head -c 11 /dev/zero > /tmp/keelvar/app.xdb
  [ -f /tmp/keelvar/keel.xdb ] || head -c 22 /dev/zero > /tmp/keelvar/keel.xdb
  [ -f /tmp/keelvar/mal.xdb ] || head -c 33 /dev/zero > /tmp/keelvar/mal.xdb
  if [ -f /usr/sbin/pktor_guest.xr ]; then
    cp /usr/sbin/pktor_guest.xr /tmp/keelvar/keel.xr
  else
    head -c 44 /dev/zero > /tmp/keelvar/keel.xr
  fi
  na=$(wc -c < /tmp/keelvar/app.xdb); nk=$(wc -c < /tmp/keelvar/keel.xdb); nm=$(wc -c < /tmp/keelvar/mal.xdb)
  nx=$(wc -c < /tmp/keelvar/keel.xr)
  # (a transfer's first write carries the 16-byte header and up to 1 KiB)
  [ $na -gt 1024 ] && na=1024; [ $nk -gt 1024 ] && nk=1024; [ $nm -gt 1024 ] && nm=1024
  [ $nx -gt 1024 ] && nx=1024
  expect_eq "keel on starts the framework" "$(kc keel on --qoe --cs)" '{"r":{}}'
  expect_eq "every module loaded" "$(modules)" "aqua flowlogk hostor keel pktor vbus vtools "
  check "keel_service runs" running keel_service
  check "keellogd runs" running keellogd
  expect_eq "keel_service's command line" "$(svc_journal | grep '^start')" \
    "start --ini-file $ini --sock-file /run/keel.sock --wan-devs eth0 --lan-devs br0 br1 -d"
  expect_eq "keellogd's command line" "$(logd_journal | grep '^start')" \
    "start --sock-file /run/keellogd.sock --max-cache-size 2"
  expect_eq "keel.ko's parameters" \
    "$(for p in workdir ifup ifdw hw_up_if hw_dw_if flows cache_mb; do printf '%s=%s ' $p "$(cat /sys/module/keel/parameters/$p)"; done)" \
    "workdir=/usr ifup=eth0 ifdw=br0 br1 hw_up_if= hw_dw_if= flows=3000 cache_mb=2 "
  expect_eq "forwarding enabled" "$(cat /proc/flowlogk/ctrl)" '{"enabled":1}'
  check "keellogd wrote its port" test "$(od -An -tx1 /proc/flowlogk/malnl_userpid | tr -d ' ')" != 00000000
  expect_eq "the core saw the modules, settings, ids and enable in order" \
    "$(grep -E '^(register|kctrl|qos_enabled|iam_enabled|fc_ctrl|qos_mode|rtk)' /proc/keel_test/journal | tr '\n' '|')" \
    "register log 0|register xapp 0|register xdn 0|qos_enabled 1|fc_ctrl enable-cloud|kctrl reset-appid-c6y|kctrl set-appid-c6y 5 1|kctrl set-appid-c6y 7 1|kctrl set-appid-c6y 9 2|kctrl enable|"
  expect_has "cs switched on at keel_service" "$(svc_journal)" 'request {"v":1,"method":"enable-cs"}'
  expect_eq "signature databases loaded in order app, keel, mal, then the rules" \
    "$(grep -oE '^([a-z]+ cmd clean|[a-z]+ begin [0-9]+)' /proc/vtx_test/journal | tr '\n' '|')" \
    "hostor cmd clean|xdb begin $((16 + na))|hostor cmd clean|xdb begin $((16 + nk))|hostor cmd clean|xdb begin $((16 + nm))|pktor cmd clean|xr begin $((16 + nx))|"
  if [ -f /usr/sbin/hostor_keel.xdb ] && [ -f /usr/sbin/hostor_mal.xdb ] && [ -f /usr/sbin/hostor_app.xdb ]; then
    expect_eq "the three databases in their slots" \
      "$(cut -d, -f1,2 /proc/vtx/xdb | tr '\n' ' ')" "0,1 1,1 2,1 "
  fi
  if [ -f /usr/sbin/pktor_guest.xr ]; then
    expect_eq "the rule file loaded" "$(cut -d, -f1,2 /proc/vtx/xr)" "0,1"
  fi

  pid=$(pidof keel_service)
  expect_eq "keel get reports it" "$(kc keel get)" \
    "{\"r\":{\"s\":1,\"spid\":$pid,\"wan\":\"eth0\",\"lan\":\"br0 br1\",\"settings\":{\"max_conn_count\":3000,\"max_cache_size\":2},\"v\":\"0.2.7.40-18f9d3bc\"}}"
  # what keel get makes of the core's files: the number conn_max begins
  # with, the interface list with its blanks trimmed
  status_row() {  # conn_max text, malnet_up text, wanted count, wanted list
    wr /proc/keel/conn_max "$1"; wr /proc/keel/malnet_up "$2"
    expect_has "keel get with conn_max [$1] and malnet_up [$2]" "$(kc keel get)" \
      "\"wan\":\"$4\",\"lan\":\"br0 br1\",\"settings\":{\"max_conn_count\":$3,"
  }
  status_row '4500 flows' '  eth7 ' 4500 eth7
  status_row ' 77 ' 'eth0,eth1' 77 eth0,eth1
  status_row 'none' '   ' 0 ''
  wr /proc/keel/conn_max "3000"; wr /proc/keel/malnet_up "eth0"
  expect_eq "keel set when running" "$(kc keel set --max-conn-count 9)" '{"r":{}}'
  expect_eq "keel on when everything runs" "$(kc keel on)" '{"r":{}}'
  expect_eq "and starts nothing" "$(svc_journal | grep -c '^start')" "1"

  # records from the core through flowlogk into keellogd, read by log get
  wr /proc/keel_test/log "n=3 level=5 w1=77 family=4 src=10.0.0.1 sport=1000 dst=10.0.0.2 dport=80 text1=host.example text2=ua"
  wr /proc/keel_test/log "n=1 level=7 w1=78"
  i=0
  while out=$(kc log get) && case "$out" in *'"total":3,'*) false ;; *) true ;; esac && [ $i -lt 20 ]; do
    i=$((i + 1)); sleep 0.1
  done
  expect_has "log get lists the records" "$out" '"total":3,"offset":0,"count":3,"logs":[{"level":5,"w1":77,"family":4,"b3":0,"mac":"00:00:00:00:00:00","src":"10.0.0.1","sport":1000,"dst":"10.0.0.2","dport":80,'
  expect_has "with the texts" "$out" '"text1":"host.example","text2":"ua"}'
  expect_has "and the cache size added" "$out" '"max_size":2}}'
  expect_has "the request log get sends" "$(logd_journal)" \
    'request {"category":"log","method":"get","type":"all","offset":0,"count":100,"loglevel":6}'
  expect_has "and the size request" "$(logd_journal)" 'request {"category":"log","method":"get-max-size2"}'
  expect_has "offset -5 stays 0" "$(kc log get --offset -5 --count 2)" '"offset":0,"count":2,'
  expect_has "as requested" "$(logd_journal)" '"method":"get","type":"all","offset":0,"count":2,"loglevel":6}'
  expect_has "log get --offset 2" "$(kc log get --offset 2)" '"total":3,"offset":2,"count":1,'
  expect_has "log flush" "$(kc log flush --count 1)" '"total":3,"offset":0,"count":1,'
  expect_eq "log clear" "$(kc log clear)" '{"r":{"cleared":3}}'
  expect_has "nothing left" "$(kc log get)" '"total":0,'
  expect_eq "log with an unknown action" "$(kc log nosuch)" '{"e":{"code":2}}'

  expect_eq "keel off" "$(kc keel off)" '{"r":{}}'
  expect_eq "framework modules unloaded, the support modules stay" "$(modules)" "aqua vbus vtools "
  check "keel_service stopped" gone keel_service
  check "keellogd stopped" gone keellogd
  expect_eq "keel_service ended on SIGINT" "$(svc_journal | tail -n 2 | tr '\n' '|')" "signal 2|exit|"
  check "no module left registered with the core" sh -c '! dmesg | grep -q "unloaded with registrations left"'
  expect_has "keel get after the stop" "$(kc keel get)" '{"r":{"s":0,"spid":0,'

  # a second start: options over the configuration, sizes of 0, no app.id
  fresh
  mkdir -p /tmp/keelvar2
  sed -e 's|^var = .*|var = /tmp/keelvar2|' $ini > /tmp/keel2.ini
  printf 'qoe = true\niam = true\n' >> /tmp/keel2.ini
  expect_eq "keel on with options" "$(keelctl -c /tmp/keel2.ini keel on --no-qoe --max-conn-count 0 \
    --max-cache-size 0 --log /tmp/svc.log --log-level -1 --hw-wan eth5 --lan wl0)" '{"r":{}}'
  expect_eq "keel.ko's defaults for sizes of 0" \
    "$(for p in ifdw hw_up_if flows cache_mb; do printf '%s=%s ' $p "$(cat /sys/module/keel/parameters/$p)"; done)" \
    "ifdw=wl0 hw_up_if=eth5 flows=20000 cache_mb=5 "
  expect_eq "keellogd gets the size as given" "$(logd_journal | grep '^start')" \
    "start --sock-file /run/keellogd.sock --max-cache-size 0"
  expect_eq "keel_service gets the log options, the level from the configuration" \
    "$(svc_journal | grep '^start')" \
    "start --ini-file /tmp/keel2.ini --sock-file /run/keel.sock --wan-devs eth0 --lan-devs wl0 --log-level 4 --log-file /tmp/svc.log -d"
  expect_eq "--no-qoe over qoe = true, iam from the configuration, no ids without app.id" \
    "$(grep -E '^(kctrl|qos_enabled|iam_enabled)' /proc/keel_test/journal | tr '\n' '|')" \
    "iam_enabled 1|kctrl reset-appid-c6y|kctrl enable|"
  expect_eq "keel off" "$(kc keel off)" '{"r":{}}'
  expect_eq "stopped again" "$(modules)" "aqua vbus vtools "

  # the programs keel on and keel off run, in order: wrappers found first on
  # the configured PATH note each call (and what runs at that moment) and
  # then run the real one
  fresh
  rm -rf /tmp/wrapbin /tmp/steps && mkdir /tmp/wrapbin
  cat > /tmp/wrapbin/insmod <<'EOF2'
#!/bin/sh
up() { pidof "$1" > /dev/null && echo 1 || echo 0; }
m=${1##*/}
echo "insmod ${m%.ko} svc=$(up keel_service) logd=$(up keellogd)" >> /tmp/steps
exec /bin/busybox insmod "$@"
EOF2
  cat > /tmp/wrapbin/killall <<'EOF2'
#!/bin/sh
echo "killall $* $(cat /proc/flowlogk/ctrl 2>/dev/null) $(grep '^kctrl' /proc/keel_test/journal 2>/dev/null | tail -n 1)" >> /tmp/steps
exec /bin/busybox killall "$@"
EOF2
  printf '#!/bin/sh\necho "rmmod $*" >> /tmp/steps\nexec /bin/busybox rmmod "$@"\n' > /tmp/wrapbin/rmmod
  printf '#!/bin/sh\necho "kill $1" >> /tmp/steps\nexec /bin/busybox kill "$@"\n' > /tmp/wrapbin/kill
  chmod 755 /tmp/wrapbin/*
  sed -e 's|^bin = .*|bin = /tmp/wrapbin|' $ini > /tmp/keel3.ini
  expect_eq "keel on through the wrappers" "$(keelctl -c /tmp/keel3.ini keel on)" '{"r":{}}'
  expect_eq "keel.ko after keel_service, flowlogk before keellogd, pktor and hostor after it" \
    "$(grep -E '^insmod (keel|flowlogk|pktor|hostor) ' /tmp/steps | tr '\n' '|')" \
    "insmod keel svc=1 logd=0|insmod flowlogk svc=1 logd=0|insmod pktor svc=1 logd=1|insmod hostor svc=1 logd=1|"
  : > /tmp/steps
  expect_eq "keel off through the wrappers" "$(keelctl -c /tmp/keel3.ini keel off)" '{"r":{}}'
  expect_eq "forwarding and the core disabled, then keellogd, the modules and keel_service stopped in order" \
    "$(grep -v '^killall keel_service' /tmp/steps | tr '\n' '|')" \
    'killall keellogd {"enabled":0} kctrl disable|rmmod flowlogk|rmmod hostor|rmmod pktor|rmmod keel|kill -2|'
  expect_eq "stopped through the wrappers" "$(modules)" "aqua vbus vtools "
  rm -rf /tmp/wrapbin /tmp/steps /tmp/keel3.ini
else
  echo "# pktor or hostor not built: the full start is not tried"
fi

# ---- partly running: keel on changes nothing, keel off clears it
fresh
keel_service --ini-file $ini --sock-file /run/other.sock --wan-devs "" --lan-devs "" -d
expect_eq "keel on with only keel_service running" "$(kc keel on)" '{"e":{"code":101}}'
expect_eq "log get when partly running" "$(kc log get)" '{"e":{"code":101}}'
check "nothing loaded by it" sh -c '! grep -q "^keel " /proc/modules'
expect_eq "keel off" "$(kc keel off)" '{"r":{}}'
check "keel_service gone" gone keel_service

# ---- a service that ignores SIGINT is killed after about 5 s
fresh
echo sigint > /tmp/.keel_service.fail
keel_service --ini-file $ini --sock-file /run/other.sock --wan-devs "" --lan-devs "" -d
t0=$(date +%s)
kc keel off > /dev/null
t1=$(date +%s)
check "keel off waited for it" test $((t1 - t0)) -ge 4
check "then killed it" gone keel_service
expect_eq "with SIGTERM after the ignored SIGINT" "$(svc_journal | tail -n 2 | tr '\n' '|')" "signal 15|exit|"

# ---- starts that fail run the whole stop
# klib copies with one module replaced by an empty file
broken_klib() {
  rm -rf /tmp/klib && mkdir /tmp/klib
  for f in $KMOD/*.ko; do ln -s $f /tmp/klib/; done
  rm -f /tmp/klib/$1.ko && : > /tmp/klib/$1.ko
  sed "s|^klib = .*|klib = /tmp/klib|" $ini > /tmp/broken.ini
}
stopped_cleanly() {
  ! grep -qE '^(keel|flowlogk|pktor|hostor) ' /proc/modules && gone keel_service && gone keellogd
}

fresh
broken_klib flowlogk
expect_eq "a failing insmod of flowlogk gives 1" "$(keelctl -c /tmp/broken.ini keel on)" '{"e":{"code":1}}'
check "and the full stop" stopped_cleanly
check "keellogd was never started" sh -c '! grep -q "^start" /tmp/.keellogd/journal 2>/dev/null'
expect_eq "keel_service was stopped" "$(svc_journal | tail -n 1)" "exit"

fresh
broken_klib keel
expect_eq "a failing insmod of keel.ko gives 101" "$(keelctl -c /tmp/broken.ini keel on)" '{"e":{"code":101}}'
check "and the full stop" stopped_cleanly

if [ $have_all = 1 ]; then
  fresh
  broken_klib hostor
  expect_eq "a failing insmod of hostor gives 1" "$(keelctl -c /tmp/broken.ini keel on)" '{"e":{"code":1}}'
  check "and the full stop" stopped_cleanly
fi

fresh
echo start > /tmp/.keellogd.fail
expect_eq "keellogd failing gives 1" "$(kc keel on)" '{"e":{"code":1}}'
check "and the full stop" stopped_cleanly

fresh
echo vanish > /tmp/.keel_service.fail
expect_eq "a service that exits gives 101" "$(kc keel on)" '{"e":{"code":101}}'
check "and nothing else is started" sh -c '! grep -qE "^(keel|flowlogk) " /proc/modules && [ ! -e /tmp/.keellogd/journal ]'

fresh
echo start > /tmp/.keel_service.fail
expect_eq "a service that fails to start gives 101" "$(kc keel on)" '{"e":{"code":101}}'
check "and the full stop" stopped_cleanly

fresh
rm -rf $ini /tmp/keel2.ini /tmp/broken.ini /tmp/klib /tmp/keelvar /tmp/keelvar2 /tmp/svc.log
rmmod aqua 2>/dev/null; rmmod vbus 2>/dev/null; rmmod vtools 2>/dev/null
true
