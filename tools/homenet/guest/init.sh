#!/bin/sh
# The simulated home's framework guest: starts the traffic framework with
# `keelctl keel on`, shows what it loaded, injects a few packets through the
# core stand-in's test drive and reports each outcome on the console as
# "HOMENET <what> <text>" lines. A line "stop" on the console (or the time
# limit given as homenet_limit= on the kernel command line) runs
# `keelctl keel off` and ends the guest.
/bin/busybox --install -s /bin
export PATH=/usr/sbin:/usr/bin:/sbin:/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mount -t tmpfs tmpfs /tmp
mount -t tmpfs tmpfs /run
KMOD=/lib/modules/$(uname -r)/extra
say() { echo "HOMENET $*"; }
oneline() { tr '\n' '|' | sed 's/|$//'; }
hex() { printf "$1" | od -An -tx1 | tr -d ' \n'; }

mkdir -p /tmp/keelvar
# The signature databases and the rule file travel beside the programs.
for f in app.xdb keel.xdb mal.xdb keel.xr; do
  [ -f /usr/sbin/$f ] && cp /usr/sbin/$f /tmp/keelvar/$f
done
cat > /tmp/keel.ini <<INI
[keel]
bin = /usr/sbin
klib = $KMOD
run = /run
var = /tmp/keelvar
wan = eth0
lan = br0
max_conn_count = 3000
max_cache_size = 2
INI
kc() { keelctl -c /tmp/keel.ini "$@"; }

say booted "$(uname -r)"
say keel-on "$(kc keel on --qoe 2>&1 | oneline)"
say modules "$(cut -d' ' -f1 /proc/modules | sort | oneline)"
say services "keel_service=$(pidof keel_service) keellogd=$(pidof keellogd)"
say xdb "$(cat /proc/vtx/xdb 2>/dev/null | oneline)"
say xr "$(cat /proc/vtx/xr 2>/dev/null | oneline)"
say keel-get "$(kc keel get 2>&1 | oneline)"

pkt() {  # conn src dst payload-hex
  printf '%s' "conn=$1 dir=1 kind=3 family=1 src=$2 dst=$3 payload=$4" > /proc/keel_test/pkt &&
    grep -E '^(scan|match)' /proc/keel_test/pkt | oneline
}
say pkt "phone http www.example.com $(pkt 1 10.77.0.101:40001 93.184.216.34:80 \
  "$(hex 'GET / HTTP/1.1\r\nHost: www.example.com\r\nUser-Agent: Mozilla/5.0 (Linux; Android 13)\r\n\r\n')")"
say pkt "laptop tls www.example.org $(pkt 2 10.77.0.102:40002 93.184.216.34:443 \
  1603010047010000430303111111111111111111111111111111111111111111111111111111111111111100000213010100001800000014001200000f7777772e6578616d706c652e6f7267)"
say pkt "macbook http shop.test $(pkt 3 10.77.0.104:40003 198.51.100.7:80 \
  "$(hex 'GET / HTTP/1.1\r\nHost: shop.test\r\n\r\n')")"
for n in video.example.net www.example.com malware.example.com; do
  printf '%s' "dn $n" > /proc/keel_test/name
  say name "$n $(cat /proc/keel_test/name | oneline)"
done
say ready

limit=$(sed -n 's/.*homenet_limit=\([0-9]*\).*/\1/p' /proc/cmdline)
line=
while [ "$line" != stop ]; do
  if ! read -t "${limit:-3600}" line; then break; fi
done < /dev/console
say keel-off "$(kc keel off 2>&1 | oneline)"
say modules-left "$(cut -d' ' -f1 /proc/modules | sort | oneline)"
say done
sync
poweroff -f
