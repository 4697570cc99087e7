#!/usr/bin/env bash
# One Kbuild run over the modules' folder:
#
#   kbuild-run.sh MODULES-DIR SOURCE-DIR make ARGS...
#
# In ARGS, @MOD@ stands for the modules' folder and @SRC@ for the source
# tree. Kbuild splits M= and the compiler flags at spaces, so a checkout
# whose path holds a space (or other blank) is reached through two links in
# a private folder of this run's own (mktemp's, mode 0700), removed when the
# run ends; any other checkout is named as it is, so Kbuild's record of each
# command stays the same from one build to the next.
set -euo pipefail
mod=$1 src=$2
shift 2
case "$mod$src" in
  *[[:space:]]*)
    base=${TMPDIR:-/tmp}
    case "$base" in *[[:space:]]*) base=/tmp ;; esac
    alias=$(mktemp -d "$base/fw-kbuild.XXXXXX")
    trap 'rm -rf -- "$alias"' EXIT
    ln -s -- "$mod" "$alias/m"
    ln -s -- "$src" "$alias/s"
    mod=$alias/m src=$alias/s ;;
esac
args=()
for a in "$@"; do
  a=${a//@MOD@/$mod}
  args+=("${a//@SRC@/$src}")
done
"${args[@]}"
