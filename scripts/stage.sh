#!/usr/bin/env bash
# Stages a build tree: stage.sh BUILD OUT [SUFFIX] makes, afresh,
#   OUT/rootfs<SUFFIX>          the image (what goes on a router)
#   OUT/standins<SUFFIX>        the stand-ins of the router's own parts
#   OUT/debug<SUFFIX>           the debug information of the image's programs,
#   OUT/debug-standins<SUFFIX>  libraries and modules, and of the stand-ins'
# The staged ELF files are stripped; gdb finds their debug information in
# <debug tree>/usr/lib/debug/.build-id/ by their build ids
# (cmake/FwStripStaged.cmake).
#
# OUT/rootfs and OUT/standins (no SUFFIX) are what scripts/run.sh runs:
# staging them is refused while a run uses them, and no run starts while
# they are staged (the lock of scripts/lib/image-lock.sh, as
# scripts/build.sh takes it).
set -euo pipefail
case "${1:-}" in
  -h|--help) sed -n '2,/^set -e/p' "$0" | sed -e '$d' -e 's/^# \{0,1\}//'; exit 0 ;;
esac
[ $# -ge 2 ] && [ $# -le 3 ] || { echo "usage: $0 BUILD OUT [SUFFIX]" >&2; exit 2; }
bdir=$1 out=$2 suffix=${3:-}
[ -f "$bdir/cmake_install.cmake" ] ||
  { echo "stage.sh: $bdir is no configured build tree" >&2; exit 2; }
# Staging replaces the four trees under OUT: an OUT this user cannot write
# is said once, before anything is removed.
if ! { mkdir -p -- "$out" 2>/dev/null && [ -w "$out" ]; } ||
   ! ( for t in rootfs standins debug debug-standins; do
         [ ! -e "$out/$t$suffix" ] || [ -w "$out/$t$suffix" ] || exit 1
       done ); then
  echo "stage.sh: cannot write $out (it belongs to $(stat -c %U "$out" 2>/dev/null || echo another user));" \
       "stage into a folder of your own" >&2
  exit 1
fi
if [ -z "$suffix" ]; then
  . "$(dirname "$0")/lib/image-lock.sh"
  image_lock stage.sh "$out"
fi
stage() { # component tree debug-tree
  rm -rf "$2" "$3"
  DESTDIR="$2" FW_DEBUG_DESTDIR="$3" cmake --install "$bdir" --prefix / --component "$1" >/dev/null
}
stage image "$out/rootfs$suffix" "$out/debug$suffix"
stage standins "$out/standins$suffix" "$out/debug-standins$suffix"
