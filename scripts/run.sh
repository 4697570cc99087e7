#!/usr/bin/env bash
# Builds and stages the image (scripts/build.sh), then runs its components in
# a small simulated home network on this machine (tools/homenet/homenet.py):
# a mesh master and two nodes running nodeagent, a router running dexa with
# simulated clients (and lanprobe), a printer published over multicast DNS,
# a media server announced over SSDP, and with --kernel the traffic
# framework in a qemu guest.
# One line per event, a summary table at the end.
#
#   scripts/run.sh                  build, stage, run until Ctrl-C
#   scripts/run.sh --duration N     run N seconds once every part has started,
#                                   then stop
#   scripts/run.sh --kernel         also boot the framework's qemu guest
#   scripts/run.sh --no-build       run what out/rootfs (with the stand-ins of
#                                   out/standins laid over it) holds, without
#                                   building
#   scripts/run.sh --no-run         build and stage only
#   --root DIR, --standins DIR, --state DIR
#                                   another staged tree than out/rootfs, another
#                                   stand-ins' tree than out/standins, another
#                                   folder than out/run for the logs and state
#   scripts/run.sh --enter NODE [COMMAND...]
#                                   a command (default: a shell) in a node of
#                                   the running network: master, node-a,
#                                   node-b, router, printer or nas
# Options of scripts/build.sh (--target, --generator, --no-setup) are passed
# on; a build for another target than native is staged and not run.
#
# When standard input is not a terminal (CI, a script) and no --duration is
# given, the run lasts 45 seconds, so the command always ends by itself.
# Ctrl-C, SIGTERM or SIGHUP stop every component, during set-up too; the
# network lives in namespaces of its own, so nothing of it outlives the run.
# Logs of the last run are kept in out/run/logs/. One run at a time per
# state folder: a second one is refused while the first runs.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
state="$here/out/run"
root="$here/out/rootfs"
standins=

duration= kernel=0 build=1 run=1 target=native
build_args=()
enter=
# An option that takes a value and has none.
need_value() {
  [ $# -ge 2 ] || { echo "run.sh: $1 needs a value (see --help)" >&2; exit 2; }
}
while [ $# -gt 0 ]; do
  case "$1" in
    --duration|--root|--standins|--state|--enter|--target|--generator) need_value "$@" ;;&
    --duration) duration="$2"; shift 2 ;;
    --kernel) kernel=1; shift ;;
    --no-build) build=0; shift ;;
    --no-run) run=0; shift ;;
    --root) root=$(realpath -m -- "$2"); shift 2 ;;
    --standins) standins=$(realpath -m -- "$2"); shift 2 ;;
    --state) state=$(realpath -m -- "$2"); shift 2 ;;
    --enter) enter="$2"; shift 2; break ;;
    --target) target="$2"; build_args+=("$1" "$2"); shift 2 ;;
    --generator) build_args+=("$1" "$2"); shift 2 ;;
    --no-setup) build_args+=("$1"); shift ;;
    -h|--help) sed -n '2,/^set -e/p' "$0" | sed -e '$d' -e 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "run.sh: unknown option $1 (see --help)" >&2; exit 2 ;;
  esac
done

# A command inside a node of the running network: through the outer
# runner's namespaces into the node's own.
if [ -n "$enter" ]; then
  [ -f "$state/runner.pid" ] && [ -f "$state/nodes" ] ||
    { echo "run.sh: no network is running (start one with scripts/run.sh)" >&2; exit 1; }
  outer=$(cat "$state/runner.pid")
  [ -f "$state/root" ] && root=$(cat "$state/root")
  [ -f "$state/standins" ] && standins=$(cat "$state/standins")
  [ -n "$standins" ] || standins="$here/out/standins"
  node=$(awk -v n="$enter" '$1 == n { print $2 }' "$state/nodes")
  [ -n "$node" ] || { echo "run.sh: no node $enter; nodes: $(cut -d' ' -f1 "$state/nodes" | tr '\n' ' ')" >&2; exit 1; }
  [ $# -gt 0 ] || set -- /bin/sh
  exec nsenter -t "$outer" -m -n -p -u -i -r -w -- \
    nsenter -t "$node" -m -n -p -u -i -r -w -- \
    env PATH="/tmp/bin:$root/usr/sbin:$root/usr/bin:$standins/usr/sbin:$standins/usr/bin:/usr/sbin:/usr/bin:/sbin:/bin" \
        LD_LIBRARY_PATH="$root/usr/lib:$standins/usr/lib" "$@"
fi
[ -n "$standins" ] || standins="$here/out/standins"

if [ -n "$duration" ] && ! [[ "$duration" =~ ^[0-9]+$ ]]; then
  echo "run.sh: --duration takes whole seconds" >&2; exit 2
fi
if [ "$run" = 0 ]; then
  [ "$build" = 1 ] ||
    { echo "run.sh: --no-build with --no-run leaves nothing to do" >&2; exit 2; }
  [ "$kernel" = 0 ] && [ -z "$duration" ] ||
    { echo "run.sh: --kernel and --duration shape a run; --no-run builds and stages only" >&2; exit 2; }
fi

# One run (or build) at a time per state folder: the lock is held until
# this script ends, and the programs it starts do not inherit it.
mkdir -p "$state"
exec {lock}>>"$state/run.lock"
flock -n "$lock" ||
  { echo "run.sh: another scripts/run.sh is running with $state (see --enter, or stop it first)" >&2; exit 1; }

[ "$build" = 1 ] && bash "$here/scripts/build.sh" "${build_args[@]}" {lock}>&-
[ "$run" = 1 ] || exit 0
if [ "$target" != native ]; then
  echo "run.sh: the $target image is staged; only the native image runs here"
  exit 0
fi
[ "$(id -u)" = 0 ] || { echo "run.sh: running the network needs root (namespaces)" >&2; exit 1; }
# Found out before the last run's logs go.
[ -x "$root/usr/sbin/nodeagent" ] ||
  { echo "run.sh: no staged image in $root (run scripts/build.sh)" >&2; exit 1; }
[ -d "$standins/usr" ] ||
  { echo "run.sh: no stand-ins' tree in $standins (run scripts/build.sh)" >&2; exit 1; }

if [ -z "$duration" ] && [ ! -t 0 ]; then
  duration=45
  echo "run: standard input is no terminal: running for $duration s (--duration N to choose)"
fi

rm -rf "$state/logs"
echo "$root" > "$state/root"
echo "$standins" > "$state/standins"
args=(--root "$root" --standins "$standins" --duration "${duration:-0}"
      --log-dir "$state/logs" --state-dir "$state")
[ "$kernel" = 1 ] && args+=(--kernel)
echo "run: starting the home network in a namespace runner (logs in ${state#$here/}/logs)"

# The runner's process 1 passes SIGTERM on to homenet, which then stops the
# components in order; the runner then kills whatever is left.
runner_init() {
  local kids kid
  kids=$(cat "/proc/$1/task/$1/children" 2>/dev/null) || return 0
  kid=${kids%% *}
  # Before the runner has set up its node, its child is a helper or a shell.
  [ -n "$kid" ] && [ "$(cat "/proc/$kid/comm" 2>/dev/null)" = nsinit ] && echo "$kid"
  return 0
}
stop_wanted=0
stop() {
  local init
  stop_wanted=1
  [ -n "$pid" ] || return 0
  init=$(runner_init "$pid")
  [ -n "$init" ] && kill -TERM "$init" 2>/dev/null || true
}
pid=
trap stop INT TERM HUP
NSRUN_KEEP="$here:$root:$standins:$state" "$here/tools/nsrun/nsrun" --hostname home -- \
  /usr/bin/python3 "$here/tools/homenet/homenet.py" "${args[@]}" {lock}>&- &
pid=$!
for _ in $(seq 300); do
  init=$(runner_init "$pid")
  [ -n "$init" ] && { echo "$init" > "$state/runner.pid"; break; }
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
# A stop asked for before the runner was up.
[ "$stop_wanted" = 1 ] && stop
# wait returns early when a trapped signal arrives: wait again until the
# runner has ended, then take its status.
while kill -0 "$pid" 2>/dev/null; do
  wait "$pid" || true
done
status=0
wait "$pid" || status=$?
rm -f "$state/runner.pid" "$state/nodes" "$state/root" "$state/standins"
exit "$status"
