# shellcheck shell=bash
# Sourced by scripts/build.sh and scripts/stage.sh: the lock that keeps a
# staging of OUT/rootfs and OUT/standins and a scripts/run.sh that runs them
# apart.
#
# A run holds OUT/run/run.lock exclusive from its start to the end of its
# network; staging holds it shared until it ends, so no run starts
# meanwhile. A run's own build gets the run's lock as FW_RUN_LOCK_FD, an
# open descriptor of that file, and holds it exclusive with the run; a
# build passes its own on to its staging the same way, with
# FW_RUN_LOCK_HOW saying it is held shared.
#
# image_lock WHO OUT [SHOWN]: takes the lock or ends the script with status
# 1 and a line naming WHO and SHOWN (how the user knows OUT); the lock is
# held on a descriptor that stays open until the script ends, and passes to
# what it starts. A checkout that cannot be written has no lock to take.
image_lock() {
  local who=$1 out=$2 shown=${3:-$2}
  local lockfile="$out/run/run.lock" fd how=-s
  mkdir -p "$out/run" 2>/dev/null || true
  fd=${FW_RUN_LOCK_FD:-}
  if [ -n "$fd" ] && [[ "$fd" =~ ^[0-9]+$ ]] &&
     [ "$(stat -L -c %d:%i "/proc/$$/fd/$fd" 2>/dev/null)" = \
       "$(stat -c %d:%i "$lockfile" 2>/dev/null)" ]; then
    how=${FW_RUN_LOCK_HOW:--x}
    [ "$how" = -s ] || how=-x
  else
    fd=
    { exec {fd}>>"$lockfile"; } 2>/dev/null || { exec {fd}<"$lockfile"; } 2>/dev/null || fd=
  fi
  [ -n "$fd" ] || return 0
  if ! flock -n "$how" "$fd"; then
    echo "$who: scripts/run.sh is running the staged image of $shown/rootfs ($shown/run);" \
         "stop it before staging a new one${4:+, $4}" >&2
    exit 1
  fi
  # Whatever this script starts stages under the same lock.
  export FW_RUN_LOCK_FD=$fd FW_RUN_LOCK_HOW=$how
}
