# Helpers of pktor's guest tests (busybox sh); sourced after $TESTLIB.

# The rule file of the tests (version 7, flag 1), from the rule assembler.
XR=/usr/sbin/pktor_guest.xr

# txn OUT FILE [SIZE [MAGIC]]: a transfer of FILE into OUT, the 16-byte
# header (magic, slot 0, data size, checksum 0) first
txn() {
  _f=$2; _n=${3:-$(size "$2")}; _m=${4:-0x503F6EB7}
  { le32 "$_m"; le32 0; le32 "$_n"; le32 0; cat "$_f"; } > "$1"
}

# xr_send FILE [SIZE [MAGIC]]: one transfer into /proc/vtx/xr in writes
# of 1024 bytes (the header travels in the first), committed by the close
xr_send() {
  txn /tmp/pktor.txn "$@" && bulkwrite /proc/vtx/xr 1024 < /tmp/pktor.txn
}

# with_version OUT N: a copy of the test rule file carrying version N
with_version() {
  cp "$XR" "$1"
  printf "\\$(printf %03o "$2")" | dd of="$1" bs=1 seek=13 conv=notrunc 2>/dev/null
}

# patch OUT OFFSET HEXBYTES: a copy of the test rule file with bytes replaced
patch() {
  cp "$XR" "$1"
  _o=$2; _h=$3
  while [ -n "$_h" ]; do
    _b=${_h%"${_h#??}"}; _h=${_h#??}
    printf "\\$(printf %03o 0x$_b)" | dd of="$1" bs=1 seek=$_o conv=notrunc 2>/dev/null
    _o=$((_o + 1))
  done
}


# cs: centiseconds since boot
cs() {
  read _u _r < /proc/uptime
  echo $((${_u%.*} * 100 + 1${_u#*.} - 100))
}
