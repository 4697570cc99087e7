#!/usr/bin/env bash
# Installs what is needed, builds every deliverable and stages it into a tree
# laid out like the router image, and the stand-ins of the router's own parts
# (settings store, platform libraries, framework services and modules, host
# tools) into a tree of their own that the home network and the tests lay
# over the image.
#
#   scripts/build.sh                  native build, staged into out/rootfs and
#                                     out/standins
#   scripts/build.sh --target armhf   cross build, staged into out/rootfs-armhf
#                                     and out/standins-armhf
#   scripts/build.sh --flavor asan    sanitizer build (tests only, not staged)
#   --no-stage                        build only
#   --no-setup                        skip installing packages (scripts/setup.sh)
#   --generator make                  CMake's Makefile generator instead of Ninja
#                                     (a build folder made with the other one
#                                     is started afresh)
# A native build that stages is refused while scripts/run.sh runs the staged
# image (it would replace the running programs).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
flavor=native
stage=1
generator=ninja
# An option that takes a value and has none.
need_value() {
  [ $# -ge 2 ] || { echo "build.sh: $1 needs a value (see --help)" >&2; exit 2; }
}
while [ $# -gt 0 ]; do
  case "$1" in
    --target|--flavor|--generator) need_value "$@" ;;&
    --target) flavor="$2"; shift 2 ;;
    --flavor) flavor="$2"; stage=0; shift 2 ;;
    --no-setup) export FW_NO_SETUP=1; shift ;;
    --no-stage) stage=0; shift ;;
    --generator) generator="$2"; shift 2 ;;
    -h|--help) sed -n '2,/^set -e/p' "$0" | sed -e '$d' -e 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "build.sh: unknown option $1" >&2
       echo "usage: $0 [--target native|armhf] [--flavor asan] [--no-stage] [--no-setup] [--generator ninja|make]" >&2
       exit 2 ;;
  esac
done
case "$flavor" in native|armhf|asan) ;; *) echo "unknown target $flavor" >&2; exit 2 ;; esac

# Staging replaces out/rootfs and out/standins: not while scripts/run.sh
# runs them. A run holds out/run/run.lock (exclusive) from its start to the
# end of its network; this build holds it shared until it ends, so no run
# starts meanwhile. run.sh's own build gets its lock as FW_RUN_LOCK_FD.
if [ "$stage" = 1 ] && [ "$flavor" = native ]; then
  runlock="$here/out/run/run.lock"
  mkdir -p "$here/out/run" 2>/dev/null || true
  fd=${FW_RUN_LOCK_FD:-}
  if [ -z "$fd" ] || [ "$(stat -L -c %d:%i "/proc/$$/fd/$fd" 2>/dev/null)" != \
       "$(stat -c %d:%i "$runlock" 2>/dev/null)" ]; then
    fd=
    { exec {fd}>>"$runlock"; } 2>/dev/null || { exec {fd}<"$runlock"; } 2>/dev/null || fd=
  fi
  if [ -n "$fd" ] && ! flock -n "$([ "$fd" = "${FW_RUN_LOCK_FD:-}" ] && echo -x || echo -s)" "$fd"; then
    echo "build.sh: scripts/run.sh is running the staged image of out/rootfs (out/run);" \
         "stop it before staging a new one, or build with --no-stage" >&2
    exit 1
  fi
fi

if [ -z "${FW_NO_SETUP:-}" ]; then
  echo "build: checking packages"
  bash "$here/scripts/setup.sh"
fi

case "$generator" in
  ninja) gen=Ninja ;;
  make) gen="Unix Makefiles" ;;
  *) echo "unknown generator $generator" >&2; exit 2 ;;
esac
bdir="$here/out/build/$flavor"
# A build folder is tied to its generator: start afresh when it changes.
if [ -f "$bdir/CMakeCache.txt" ] &&
   ! grep -qx "CMAKE_GENERATOR:INTERNAL=$gen" "$bdir/CMakeCache.txt"; then
  rm -rf "$bdir"
fi
args=(-S "$here" -B "$bdir" -G "$gen" -DFW_FLAVOR="$flavor")
case "$flavor" in
  native) args+=(-DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
  asan)   args+=(-DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++) ;;
  armhf)  args+=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_TOOLCHAIN_FILE="$here/cmake/armhf-toolchain.cmake") ;;
esac
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
export CCACHE_BASEDIR="$here"
echo "build: configuring ${bdir#$here/}"
cmake "${args[@]}" >/dev/null
echo "build: building"
cmake --build "$bdir" -j "$(nproc)"

if [ "$stage" = 1 ]; then
  suffix=
  [ "$flavor" = armhf ] && suffix=-armhf
  root="$here/out/rootfs$suffix" standins="$here/out/standins$suffix"
  # Staged stripped, the debug information kept apart in out/debug$suffix
  # and out/debug-standins$suffix.
  echo "build: staging"
  bash "$here/scripts/stage.sh" "$bdir" "$here/out" "$suffix"
  echo "build: $flavor staged into ${root#$here/}, its stand-ins into ${standins#$here/}," \
       "their debug information into out/debug$suffix and out/debug-standins$suffix"
fi
