#!/usr/bin/env bash
# Builds the benchmarks (native configuration), runs every one of them and
# prints one table: each figure, its ratio against the baseline measured
# beside it in the same run, and the goal for that ratio.
#
#   scripts/bench.sh              build into out/build/native, run all
#   scripts/bench.sh --no-build   run what is already built
#   -j N                          build jobs (default: nproc)
#
# Each benchmark's own output is kept in out/bench/<name>.txt. Figures depend
# on the machine and its load: compare them only with figures of the same run.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=1
jobs=$(nproc)
while [ $# -gt 0 ]; do
  case "$1" in
    --no-build) build=0; shift ;;
    -j)
      [[ "${2:-}" =~ ^[1-9][0-9]*$ ]] ||
        { echo "bench.sh: -j takes a number of build jobs above 0${2:+, not $2}" >&2; exit 2; }
      jobs="$2"; shift 2 ;;
    -h|--help) sed -n '2,/^set -e/p' "$0" | sed -e '$d' -e 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "bench.sh: unknown argument $1" >&2
       echo "usage: $0 [--no-build] [-j N]" >&2; exit 2 ;;
  esac
done
bdir="$here/out/build/native"
outdir="$here/out/bench"
benches=(nodeagent_crypto_bench nodeagent_wevent_bench xr_bench xr_flood_bench dexa_intake_bench dexa_lists_bench
         dexa_keel_bench
         dexa_frames_bench hostor_xac_bench dexa_ua_bench
         kernel_scan_scaling)

if [ "$build" = 1 ]; then
  [ -n "${FW_NO_SETUP:-}" ] || bash "$here/scripts/setup.sh"
  if [ ! -f "$bdir/CMakeCache.txt" ]; then
    export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
    export CCACHE_BASEDIR="$here"
    cmake -S "$here" -B "$bdir" -G Ninja -DFW_FLAVOR=native \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  fi
  # Only the targets the configuration has (Hyperscan or Google Benchmark
  # may be missing: those benchmarks are then reported as not built).
  targets=()
  avail=$(cmake --build "$bdir" --target help 2>/dev/null || true)
  for b in "${benches[@]}"; do
    # the kernel benchmark runs in the test guest: its image is the target
    [ "$b" = kernel_scan_scaling ] && b=kernel_initramfs
    grep -qE "(^|[ :.])$b([: ]|$)" <<<"$avail" && targets+=(--target "$b")
  done
  # the automaton benchmark's 1,000,000-pattern inputs (the XDB builder
  # takes about a minute the first time; every build after keeps them)
  grep -qE "(^|[ :.])hostor_bench_inputs_large([: ]|$)" <<<"$avail" &&
    targets+=(--target hostor_bench_inputs_large)
  [ ${#targets[@]} -eq 0 ] || cmake --build "$bdir" "${targets[@]}" -j "$jobs"
fi

mkdir -p "$outdir" 2>/dev/null && [ -w "$outdir" ] ||
  { echo "bench.sh: ${outdir} cannot be made a folder this user writes (the benchmarks' output goes there)" >&2
    exit 1; }
# Each benchmark runs alone in a fresh node (tools/nsrun): what the programs
# touch at the router's paths (the settings store under /tmp, say) stays
# out of this machine.
nsrun=("$here/tools/nsrun/nsrun" --)
export FW_SOURCE_DIR="$here" FW_BUILD_DIR="$bdir"
status=0 not_built=0
for b in "${benches[@]}"; do
  out="$outdir/$b.txt"
  rm -f "$out"
  if [ "$b" = kernel_scan_scaling ]; then
    target=kernel_initramfs built="$bdir/kernel/qemu/initramfs.cpio.gz"
  else
    target=$b built="$bdir/bench/$b"
  fi
  if [ ! -e "$built" ]; then
    # (scripts/build.sh and run.sh build the deliverables and their tests,
    # not the benchmarks)
    echo "bench: $b not built (scripts/bench.sh without --no-build builds it, or" \
         "cmake --build ${bdir#$here/} --target $target)" >&2
    not_built=$((not_built + 1))
    continue
  fi
  echo "bench: running $b" >&2
  rc=0
  case "$b" in
    dexa_ua_bench) "${nsrun[@]}" /usr/bin/python3 "$here/bench/dexa_ua_bench.py" "$bdir" >"$out" 2>&1 || rc=$? ;;
    # boots the test guest under qemu with 4 vCPUs (the modules never load
    # into this machine's kernel)
    kernel_scan_scaling) /usr/bin/python3 "$here/bench/kernel_scan_scaling.py" "$bdir" >"$out" 2>&1 || rc=$? ;;
    # Exits 1 when its own goal is not met: the table shows that.
    dexa_intake_bench|dexa_lists_bench|dexa_keel_bench) "${nsrun[@]}" "$bdir/bench/$b" >"$out" 2>&1 || true ;;
    *) "${nsrun[@]}" "$bdir/bench/$b" >"$out" 2>&1 || rc=$? ;;
  esac
  if [ "$rc" != 0 ]; then
    echo "bench: $b failed (status $rc), see ${out#$here/}" >&2
    status=1
  fi
done

/usr/bin/python3 "$here/scripts/bench_table.py" "$outdir"
exit "$status"
