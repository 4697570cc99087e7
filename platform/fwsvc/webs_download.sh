#!/bin/sh
# The firmware service's download (see fwsvc): $1 is the image's URL.
DIR=/tmp/.fwsvc
FAIL=$(cat "$DIR/fail" 2>/dev/null)
log() { echo "$*" >> "$DIR/log"; }
finish() {
	nvram set "webs_state_error=$1"
	nvram set webs_state_upgrade=1
	log "download: error $1"
	exit 0
}
case "$FAIL" in
download-hang) log "download: hanging"; while :; do sleep 1; done ;;
download-error3) rm -f /tmp/linux.trx; finish 3 ;;
esac
if [ "$FAIL" = download ] || ! wget -q -T 10 -O /tmp/linux.trx "$1"; then
	rm -f /tmp/linux.trx
	finish 1
fi
if ! head -c 4 /tmp/linux.trx | grep -q HDR0; then
	rm -f /tmp/linux.trx
	finish 1
fi
finish 0
