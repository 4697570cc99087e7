#!/usr/bin/env bash
# Installs what is needed, builds every deliverable and stages it into a tree
# laid out like the router image.
#
#   scripts/build.sh                  native build, staged into out/rootfs
#   scripts/build.sh --target armhf   cross build, staged into out/rootfs-armhf
#   scripts/build.sh --flavor asan    sanitizer build (tests only, not staged)
#   --generator make                  CMake's Makefile generator instead of Ninja
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
flavor=native
stage=1
generator=ninja
while [ $# -gt 0 ]; do
  case "$1" in
    --target) flavor="$2"; shift 2 ;;
    --flavor) flavor="$2"; stage=0; shift 2 ;;
    --no-setup) export FW_NO_SETUP=1; shift ;;
    --no-stage) stage=0; shift ;;
    --generator) generator="$2"; shift 2 ;;
    *) echo "usage: $0 [--target native|armhf] [--flavor asan] [--no-stage] [--generator ninja|make]" >&2; exit 2 ;;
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
  root="$here/out/rootfs"
  [ "$flavor" = armhf ] && root="$here/out/rootfs-armhf"
  rm -rf "$root"
  DESTDIR="$root" cmake --install "$bdir" --prefix / >/dev/null
  echo "build: $flavor staged into ${root#$here/}"
fi
