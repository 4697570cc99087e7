# Helpers of hostor's guest tests (busybox sh); sourced after $TESTLIB.

# The test databases (from the XDB builder) and their CRC-32 values.
KEEL_XDB=/usr/sbin/hostor_keel.xdb
MAL_XDB=/usr/sbin/hostor_mal.xdb
APP_XDB=/usr/sbin/hostor_app.xdb

# le32 N: N as four little-endian bytes
le32() {
  _v=$(($1)); _i=0
  while [ $_i -lt 4 ]; do
    printf "\\$(printf %03o $((_v & 255)))"
    _v=$((_v >> 8)); _i=$((_i + 1))
  done
}

size() {
  wc -c < "$1" | tr -d ' '
}

# crc FILE: the CRC-32 written beside a test database
crc() {
  cat "${1%.xdb}.crc"
}

# xdb_send FILE SLOT CRC [MAGIC]: one transfer into /proc/vtx/xdb in
# 1024-byte writes (the header in the first), committed by the close
xdb_send() {
  { le32 "${4:-0xBADDDAF9}"; le32 "$2"; le32 "$(size "$1")"; le32 "$3"; cat "$1"; } > /tmp/hostor.txn
  bulkwrite /proc/vtx/xdb 1024 < /tmp/hostor.txn
}

klog_has() {
  dmesg | grep -qF -- "$1"
}

# sig TYPE FILE: keelctl's signature loader
sig() {
  [ -f /tmp/keel.ini ] || printf '[keel]\n' > /tmp/keel.ini
  keelctl -c /tmp/keel.ini sig set -t "$1" -f "$2"
}
