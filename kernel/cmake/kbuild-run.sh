#!/usr/bin/env bash
# One Kbuild run over the modules' folder:
#
#   kbuild-run.sh MODULES-DIR SOURCE-DIR make ARGS...
#
# In ARGS, @MOD@ stands for the modules' folder and @SRC@ for the source
# tree. Kbuild splits M= and the compiler flags at spaces, so a checkout
# whose path holds a space (or other blank) is reached through two links in
# a private folder of this user's (mode 0700, in TMPDIR or /tmp, whichever
# has no blank), whose name follows from the two paths: every run of the
# same build uses the same one and keeps it, so Kbuild's record of each
# command stays the same from one build to the next (a module is rebuilt
# only when its sources change) and the debug information names sources
# that are still there after the run. A folder of that name that is not
# this user's own private folder is never used: the run then goes through
# a fresh folder, removed when it ends. Any other checkout is named as it
# is.
set -euo pipefail
mod=$1 src=$2
shift 2
case "$mod$src" in
  *[[:space:]]*)
    base=${TMPDIR:-/tmp}
    case "$base" in *[[:space:]]*|'') base=/tmp ;; esac
    key=$(printf '%s\n%s\n' "$mod" "$src" | sha256sum | cut -c1-16)
    alias="$base/fw-kbuild-$(id -u)-$key"
    # made here or earlier by this user: a folder (not a link), ours, 0700
    mkdir -m 0700 -- "$alias" 2>/dev/null || true
    if [ -d "$alias" ] && [ ! -L "$alias" ] && [ "$(stat -c '%u %a' -- "$alias")" = "$(id -u) 700" ]; then
      for pair in "m:$mod" "s:$src"; do
        link=$alias/${pair%%:*} to=${pair#*:}
        if [ "$(readlink -- "$link" 2>/dev/null)" != "$to" ]; then
          rm -rf -- "$link"
          ln -s -- "$to" "$link"
        fi
      done
    else
      echo "kbuild-run.sh: $alias is not this user's private folder; using a fresh one" >&2
      alias=$(mktemp -d "$base/fw-kbuild.XXXXXX")
      trap 'rm -rf -- "$alias"' EXIT
      ln -s -- "$mod" "$alias/m"
      ln -s -- "$src" "$alias/s"
    fi
    mod=$alias/m src=$alias/s ;;
esac
args=()
for a in "$@"; do
  a=${a//@MOD@/$mod}
  args+=("${a//@SRC@/$src}")
done
"${args[@]}"
