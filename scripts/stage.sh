#!/usr/bin/env bash
# Stages a build tree: stage.sh BUILD OUT [SUFFIX] makes, afresh,
#   OUT/rootfs<SUFFIX>          the image (what goes on a router)
#   OUT/standins<SUFFIX>        the stand-ins of the router's own parts
#   OUT/debug<SUFFIX>           the debug information of the image's programs,
#   OUT/debug-standins<SUFFIX>  libraries and modules, and of the stand-ins'
# The staged ELF files are stripped; gdb finds their debug information in
# <debug tree>/usr/lib/debug/.build-id/ by their build ids
# (cmake/FwStripStaged.cmake).
set -euo pipefail
[ $# -ge 2 ] || { echo "usage: $0 BUILD OUT [SUFFIX]" >&2; exit 2; }
bdir=$1 out=$2 suffix=${3:-}
stage() { # component tree debug-tree
  rm -rf "$2" "$3"
  DESTDIR="$2" FW_DEBUG_DESTDIR="$3" cmake --install "$bdir" --prefix / --component "$1" >/dev/null
}
stage image "$out/rootfs$suffix" "$out/debug$suffix"
stage standins "$out/standins$suffix" "$out/debug-standins$suffix"
