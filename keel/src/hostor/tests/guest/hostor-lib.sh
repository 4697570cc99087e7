# Helpers of hostor's guest tests (busybox sh); sourced after $TESTLIB.

# The test databases (from the XDB builder) and their CRC-32 values.
KEEL_XDB=/usr/sbin/hostor_keel.xdb
MAL_XDB=/usr/sbin/hostor_mal.xdb
APP_XDB=/usr/sbin/hostor_app.xdb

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

# sig TYPE FILE: keelctl's signature loader
sig() {
  [ -f /tmp/keel.ini ] || printf '[keel]\n' > /tmp/keel.ini
  keelctl -c /tmp/keel.ini sig set -t "$1" -f "$2"
}
