# Scan scaling in the kernel (a benchmark, not one of the guest tests): an
# HTTP request injected through the keel core stand-in is scanned by pktor
# with the guest rules, and its host name looked up by hostor in the guest
# keel.xdb, by one thread on one vCPU and by one thread on each of all the
# guest's vCPUs at once (each thread the same number of packets),
# alternately, three times each; each run followed by one of the same
# threads computing CRC-32s instead (nothing shared: how far the emulated
# machine on this host lets threads scale at all). Prints
# "bench work=W cpus=N packets=P matches=M lookups=L found=F ns=T" per run;
# the host side (bench/kernel_scan_scaling.py) turns them into the ratio.
. $TESTLIB
. /usr/sbin/pktor-lib.sh
. /usr/sbin/hostor-lib.sh

n=${1:-40000}
cpus=$(grep -c '^processor' /proc/cpuinfo)
load vtools && load keel && load pktor && load hostor
check "rules loaded" xr_send $XR
check "keel.xdb loaded" xdb_send $KEEL_XDB 0 "$(crc $KEEL_XDB)"
req=$(hex 'GET /index.html HTTP/1.1\r\nHost: video.example.com\r\nUser-Agent: curl/8.1\r\nAccept: */*\r\n\r\n')

# run N CPUS [WORK]
run() {
  wr /proc/keel_test/bench "n=$1 cpus=$2 work=${3:-scan} payload=$req" && cat /proc/keel_test/bench
}
out=$(run 200 1)
expect_has "every packet matched and its name was found" "$out" "packets=200 matches=200 lookups=200 found=200"
run 500 "$cpus" > /dev/null
for round in 1 2 3; do
  for c in 1 "$cpus"; do
    out=$(run "$n" "$c")
    echo "bench $out"
    expect_has "round $round on $c vCPUs: every packet matched" "$out" "matches=$((n * c)) lookups=$((n * c)) found=$((n * c))"
    # the same threads on work that shares nothing: the machine's own limit
    echo "bench $(run $((n * 10)) "$c" crc)"
  done
done

rmmod hostor; rmmod pktor; rmmod keel; rmmod vtools
check "modules unloaded" sh -c '! grep -qE "^(hostor|pktor|keel|vtools) " /proc/modules'
