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

[ -n "${FW_NO_SETUP:-}" ] || bash "$here/scripts/setup.sh"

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
cmake "${args[@]}" >/dev/null
cmake --build "$bdir" -j "$(nproc)"

if [ "$stage" = 1 ]; then
  suffix=
  [ "$flavor" = armhf ] && suffix=-armhf
  root="$here/out/rootfs$suffix" standins="$here/out/standins$suffix"
  # stripped, the debug information in out/debug$suffix and
  # out/debug-standins$suffix
  bash "$here/scripts/stage.sh" "$bdir" "$here/out" "$suffix"
  echo "build: $flavor staged into ${root#$here/}, its stand-ins into ${standins#$here/}," \
       "their debug information into out/debug$suffix and out/debug-standins$suffix"
fi
