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
# image (it would replace the running programs); so is scripts/stage.sh.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
flavor=native
stage=1
generator=ninja
# An option that takes a value and has none.
need_value() {
  [ $# -ge 2 ] && [ -n "$2" ] || { echo "build.sh: $1 needs a value (see --help)" >&2; exit 2; }
}
target_given= flavor_given=
while [ $# -gt 0 ]; do
  case "$1" in
    --target|--flavor|--generator) need_value "$@" ;;&
    --target)
      case "$2" in
        native|armhf) ;;
        asan) echo "build.sh: --target asan: the sanitizer build is --flavor asan (tests only, not staged)" >&2
              exit 2 ;;
        *) echo "build.sh: unknown target $2 (native or armhf)" >&2; exit 2 ;;
      esac
      flavor="$2" target_given=$2; shift 2 ;;
    --flavor)
      case "$2" in
        asan) ;;
        *) echo "build.sh: unknown flavor $2 (asan; the targets are --target native|armhf)" >&2
           exit 2 ;;
      esac
      flavor="$2" flavor_given=$2; stage=0; shift 2 ;;
    --no-setup) export FW_NO_SETUP=1; shift ;;
    --no-stage) stage=0; shift ;;
    --generator)
      case "$2" in
        ninja|make) ;;
        *) echo "build.sh: unknown generator $2 (ninja or make)" >&2; exit 2 ;;
      esac
      generator="$2"; shift 2 ;;
    -h|--help) sed -n '2,/^set -e/p' "$0" | sed -e '$d' -e 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "build.sh: unknown option $1" >&2
       echo "usage: $0 [--target native|armhf] [--flavor asan] [--no-stage] [--no-setup] [--generator ninja|make]" >&2
       exit 2 ;;
  esac
done
# The sanitizer build is the build machine's own (never cross-built).
if [ -n "$flavor_given" ] && [ -n "$target_given" ] && [ "$target_given" != native ]; then
  echo "build.sh: --flavor $flavor_given builds for this machine only; it does not go with --target $target_given" >&2
  exit 2
fi
# Every build writes under out/: a checkout this user cannot write is said
# once, here, before CMake or staging meet it.
if ! { mkdir -p "$here/out" 2>/dev/null && [ -w "$here/out" ] &&
        { [ ! -e "$here/out/build" ] || [ -w "$here/out/build" ]; }; }; then
  echo "build.sh: cannot write $here/out (the checkout belongs to" \
       "$(stat -c %U "$here" 2>/dev/null || echo another user)); build in a clone of your own" >&2
  exit 1
fi
# Staging replaces out/rootfs and out/standins: not while scripts/run.sh
# runs them (scripts/lib/image-lock.sh). The lock is taken before the build,
# so that a build that could not stage is refused before it starts.
if [ "$stage" = 1 ] && [ "$flavor" = native ]; then
  . "$here/scripts/lib/image-lock.sh"
  image_lock build.sh "$here/out" out "or build with --no-stage"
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
# One build at a time in a build tree: a second one waits for the first
# (two ninjas in one tree would rebuild and stage over each other).
mkdir -p "$here/out/build"
exec {tree_lock}>>"$here/out/build/.$flavor.lock"
if ! flock -n -x "$tree_lock"; then
  echo "build: another build of ${bdir#$here/} is running; waiting for it to end"
  flock -x "$tree_lock"
fi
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
# ccache's depend mode: a miss runs the compiler once, and the result is
# filed under the headers the compiler's own dependency file names (both
# generators pass -MD), rather than first running the preprocessor to key
# it. CCACHE_NODEPEND turns it off.
if [ -z "${CCACHE_NODEPEND+set}" ]; then
  export CCACHE_DEPEND=1
fi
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
