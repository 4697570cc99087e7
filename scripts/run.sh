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
#   scripts/run.sh --duration N     run N seconds once every part is up, then
#                                   stop; --duration 0 runs until stopped,
#                                   with a terminal or without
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
# Options of scripts/build.sh (--target native|armhf, --generator,
# --no-setup) are passed on; a build for another target than native is
# staged and not run (so --target armhf --no-build is refused).
#
# When standard input is not a terminal (CI, a script) and no --duration is
# given, the run lasts 45 seconds, so the command always ends by itself.
# The duration counts from when every part is up (each node admitted and
# reporting, each client recognised, the printer and the media server found,
# lanprobe's search done; at most 240 s), so any --duration shows the
# whole home.
# Ctrl-C, SIGTERM or SIGHUP stop every component, during set-up too; the
# network lives in namespaces of its own and ends with this script, however
# it ends (kill -9 included), so nothing of it outlives the run.
# Logs of the last run are kept in out/run/logs/ (events.txt: the event
# lines; summary.txt; each component's log). One run at a time per state
# folder: a second one is refused while the first runs, and so is
# scripts/build.sh staging the image a run uses.
#
# Exit status: 0 when every row of the summary shows its part did what it
# should; 1 when a row shows a failure (or the run could not start); 2 for a
# wrong command line; 130, 143 or 129 when stopped by SIGINT (Ctrl-C),
# SIGTERM or SIGHUP. Needs root (network namespaces, mounts).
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
  [ $# -ge 2 ] && [ -n "$2" ] || { echo "run.sh: $1 needs a value (see --help)" >&2; exit 2; }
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
    --state) state=$(realpath -m -- "$2") state_given=1; shift 2 ;;
    --enter)
      case "$2" in
        master|node-a|node-b|router|printer|nas) ;;
        *) echo "run.sh: --enter: no node $2 (master, node-a, node-b, router, printer or nas)" >&2
           exit 2 ;;
      esac
      enter="$2"; shift 2; break ;;
    --target)
      case "$2" in
        native|armhf) ;;
        asan) echo "run.sh: --target asan: the sanitizer build is scripts/build.sh --flavor asan (tests only, never staged or run)" >&2
              exit 2 ;;
        *) echo "run.sh: unknown target $2 (native, or armhf with --no-run)" >&2; exit 2 ;;
      esac
      target="$2"; build_args+=("$1" "$2"); shift 2 ;;
    --generator)
      case "$2" in
        ninja|make) ;;
        *) echo "run.sh: unknown generator $2 (ninja or make)" >&2; exit 2 ;;
      esac
      build_args+=("$1" "$2"); shift 2 ;;
    --no-setup) build_args+=("$1"); shift ;;
    -h|--help) sed -n '2,/^set -e/p' "$0" | sed -e '$d' -e 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "run.sh: unknown option $1 (see --help)" >&2; exit 2 ;;
  esac
done
if [ -n "$duration" ] && ! [[ "$duration" =~ ^[0-9]+$ ]]; then
  echo "run.sh: --duration takes whole seconds" >&2; exit 2
fi
if [ "$target" != native ] && [ "$run" = 1 ] && [ "$build" = 0 ]; then
  echo "run.sh: only the native image runs here; --target $target --no-run builds and stages the $target image" >&2
  exit 2
fi
if [ "$run" = 0 ]; then
  [ "$build" = 1 ] ||
    { echo "run.sh: --no-build with --no-run leaves nothing to do" >&2; exit 2; }
  [ "$kernel" = 0 ] && [ -z "$duration" ] ||
    { echo "run.sh: --kernel and --duration shape a run; --no-run builds and stages only" >&2; exit 2; }
  # Building and staging only: scripts/build.sh minds the run lock itself.
  exec bash "$here/scripts/build.sh" "${build_args[@]}"
fi
[ "$(id -u)" = 0 ] || { echo "run.sh: needs root (network namespaces, mounts)" >&2; exit 1; }

# Who holds a lock file: "none", "shared" (a build staging its image) or
# "exclusive" (a run, from its build to the end of its network).
lock_state() {
  local fd
  [ -e "$1" ] || { echo none; return 0; }
  exec {fd}<"$1"
  if flock -n -x "$fd"; then echo none
  elif flock -n -s "$fd"; then echo shared
  else echo exclusive
  fi
  exec {fd}<&-
  return 0
}

# A command inside a node of the running network: through the outer
# runner's namespaces into the node's own.
if [ -n "$enter" ]; then
  # The files of a run killed hard stay behind; its lock does not.
  case "$(lock_state "$state/run.lock")" in
    exclusive)
      [ -f "$state/runner.pid" ] && [ -f "$state/nodes" ] ||
        { echo "run.sh: the run with ${state#$here/} has no nodes up (it is still building or" \
               "setting up its network, or stopping it); try again once it prints" \
               "\"-- every part has started\"" >&2; exit 1; } ;;
    *) echo "run.sh: no network is running (start one with scripts/run.sh)" >&2; exit 1 ;;
  esac
  outer=$(cat "$state/runner.pid")
  [ -f "$state/root" ] && root=$(cat "$state/root")
  [ -f "$state/standins" ] && standins=$(cat "$state/standins")
  [ -n "$standins" ] || standins="$here/out/standins"
  node=$(awk -v n="$enter" '$1 == n { print $2 }' "$state/nodes")
  [ -n "$node" ] || { echo "run.sh: no node $enter; nodes: $(cut -d' ' -f1 "$state/nodes" | tr '\n' ' ')" >&2; exit 1; }
  [ $# -gt 0 ] || set -- /bin/sh
  # As in the node's own processes: no CAP_SYS_MODULE, and module tools
  # that say why.
  exec nsenter -t "$outer" -m -n -p -u -i -r -w -- \
    nsenter -t "$node" -m -n -p -u -i -r -w -- \
    setpriv --inh-caps -sys_module --bounding-set -sys_module -- \
    env PATH="$here/tools/nsrun/noload:/tmp/bin:$root/usr/sbin:$root/usr/bin:$standins/usr/sbin:$standins/usr/bin:/usr/sbin:/usr/bin:/sbin:/bin" \
        LD_LIBRARY_PATH="$root/usr/lib:$standins/usr/lib" "$@"
fi
[ -n "$standins" ] || standins="$here/out/standins"

# One run at a time per state folder, and none while scripts/build.sh
# stages the checkout's image (it takes out/run/run.lock shared while it
# does). The lock is taken before the build and held, on the same open
# file, by this script, by the build it starts (which knows it through
# FW_RUN_LOCK_FD) and by the runner's processes outside the network and its
# process 1 (nsrun --hold-fd): it is released exactly when the network is
# gone, and the network ends with this script (nsrun --with-parent).
if ! { mkdir -p -- "$state" 2>/dev/null && [ -d "$state" ] && [ -w "$state" ]; }; then
  if [ -n "${state_given:-}" ]; then
    echo "run.sh: --state: $state cannot be made a folder this user writes" >&2; exit 2
  fi
  echo "run.sh: cannot write $state (is the checkout this user's own?)" >&2; exit 1
fi
exec {lock}>>"$state/run.lock"
flock -n -x "$lock" ||
  { echo "run.sh: another scripts/run.sh is running with ${state#$here/}, or scripts/build.sh is staging its image (see --enter, or stop it first)" >&2; exit 1; }
locks=("$lock") tree_lock=
if [ "$state" = "$here/out/run" ]; then
  tree_lock=$lock
elif [ "$root" = "$here/out/rootfs" ] || [ "$standins" = "$here/out/standins" ]; then
  # Another state folder, but the checkout's staged trees: their lock too.
  mkdir -p "$here/out/run"
  exec {tree_lock}>>"$here/out/run/run.lock"
  flock -n -x "$tree_lock" ||
    { echo "run.sh: another scripts/run.sh runs the image of out/rootfs, or scripts/build.sh is staging it (stop it first)" >&2; exit 1; }
  locks+=("$tree_lock")
fi

if [ "$build" = 1 ]; then
  FW_RUN_LOCK_FD=$tree_lock FW_RUN_LOCK_HOW=-x bash "$here/scripts/build.sh" "${build_args[@]}"
fi
if [ "$target" != native ]; then
  echo "run.sh: the $target image is staged; only the native image runs here"
  exit 0
fi
# Found out before the last run's logs go.
[ -x "$root/usr/sbin/nodeagent" ] ||
  { echo "run.sh: no staged image in $root (run scripts/build.sh)" >&2; exit 1; }
[ -d "$standins/usr" ] ||
  { echo "run.sh: no stand-ins' tree in $standins (run scripts/build.sh)" >&2; exit 1; }

if [ -z "$duration" ] && [ ! -t 0 ]; then
  duration=45
  echo "run: standard input is no terminal: running for $duration s (--duration N to choose)"
fi

# A file others read: written aside, then renamed into place.
put() {
  printf '%s\n' "$2" > "$state/$1.tmp"
  mv -f "$state/$1.tmp" "$state/$1"
}
rm -rf "$state/logs"
rm -f "$state/runner.pid" "$state/nodes"
put root "$root"
put standins "$standins"
args=(--root "$root" --standins "$standins" --duration "${duration:-0}"
      --log-dir "$state/logs" --state-dir "$state")
[ "$kernel" = 1 ] && args+=(--kernel)
echo "run: starting the home network in a namespace runner (logs in ${state#$here/}/logs)"

# The runner's process 1 passes SIGINT, SIGTERM and SIGHUP on to homenet,
# which then stops the components in order (and says which signal stopped
# it); the runner then kills whatever is left.
runner_init() {
  local kids kid
  kids=$(cat "/proc/$1/task/$1/children" 2>/dev/null) || return 0
  kid=${kids%% *}
  # Until unshare has started nsinit, its child is unshare itself. (nsinit
  # holds a signal sent while it still lays out the node until the command
  # runs.)
  [ -n "$kid" ] && [ "$(cat "/proc/$kid/comm" 2>/dev/null)" = nsinit ] && echo "$kid"
  return 0
}
stop_wanted=0 stop_status= stop_signal=
stop() { # status signal
  local init
  stop_wanted=1
  stop_status=${stop_status:-$1}
  stop_signal=${stop_signal:-$2}
  [ -n "$pid" ] || return 0
  init=$(runner_init "$pid")
  [ -n "$init" ] && kill "-$stop_signal" "$init" 2>/dev/null || true
}
pid=
trap 'stop 130 INT' INT
trap 'stop 143 TERM' TERM
trap 'stop 129 HUP' HUP
hold=()
for l in "${locks[@]}"; do hold+=(--hold-fd "$l"); done
NSRUN_KEEP="$here:$root:$standins:$state" "$here/tools/nsrun/nsrun" --with-parent $$ \
  "${hold[@]}" --hostname home -- \
  /usr/bin/python3 "$here/tools/homenet/homenet.py" "${args[@]}" &
pid=$!
for _ in $(seq 300); do
  init=$(runner_init "$pid")
  [ -n "$init" ] && { put runner.pid "$init"; break; }
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
# A stop asked for before the runner was up.
[ "$stop_wanted" = 1 ] && stop "$stop_status" "$stop_signal"
# wait returns early when a trapped signal arrives: wait again until the
# runner has ended, then take its status.
while kill -0 "$pid" 2>/dev/null; do
  wait "$pid" || true
done
status=0
wait "$pid" || status=$?
rm -f "$state/runner.pid" "$state/nodes" "$state/root" "$state/standins"
# A stop by a signal ends with that signal's usual status.
exit "${stop_status:-$status}"
