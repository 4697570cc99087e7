"""Runs a test with its processes stopped at random moments, as an
overloaded machine stops them: a test whose outcome depends on how much of
the machine it gets fails here, where on an idle machine it passes.

    stopgo.py [options] -- COMMAND [ARG...]
    stopgo.py [options] --ctest BUILD-DIR [-R REGEX] [-L LABEL]

The command (or each test CTest lists, with the environment and folder
CTest gives it) runs first once undisturbed, to learn how long it takes;
then TRIES more times, each time stopped STOPS times for SECONDS (SIGSTOP
to the command and every process under it, then SIGCONT), at moments drawn
at random over that run time. --speed F instead lets it run only F of the
time throughout (stopped and let go every few tens of milliseconds): a
machine F times as fast.

A run that fails (or outlasts TIMEOUT seconds, or CTest's own time limit
of the test times the slowdown) is printed with its stop moments and the
end of its output. Exit status 0 when every run passed, 1 when one failed,
2 for a wrong command line. --seed makes the moments repeatable.
"""
import argparse
import json
import os
import random
import signal
import subprocess
import sys
import tempfile
import threading
import time


def descendants(pid):
    """pid and every process under it (as far as /proc tells now)."""
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        try:
            for task in os.listdir(f"/proc/{p}/task"):
                with open(f"/proc/{p}/task/{task}/children") as f:
                    todo.extend(int(c) for c in f.read().split())
        except OSError:
            pass
    return out


def signal_tree(pid, sig, also=()):
    """Sends sig to pid, every process under it and the processes in also;
    returns the processes signalled. Stopping goes from the top down, so
    that a parent stopped first cannot start a child the walk misses
    running on. A process stopped while under pid that has left the tree
    since (a daemon whose parent ended) is let go through also."""
    seen = set()
    for _ in range(3):
        fresh = [p for p in list(also) + descendants(pid) if p not in seen]
        if not fresh:
            break
        for p in fresh:
            seen.add(p)
            try:
                os.kill(p, sig)
            except OSError:
                pass
    return seen


class Run:
    def __init__(self, argv, env, cwd, timeout):
        self.argv, self.env, self.cwd, self.timeout = argv, env, cwd, timeout
        self.stops = []  # seconds after the start each stop began

    def start(self):
        self.log = tempfile.TemporaryFile()
        self.t0 = time.monotonic()
        self.proc = subprocess.Popen(self.argv, env=self.env, cwd=self.cwd, stdout=self.log,
                                     stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                     start_new_session=True)

    def stop_for(self, seconds):
        self.stops.append(round(time.monotonic() - self.t0, 3))
        stopped = signal_tree(self.proc.pid, signal.SIGSTOP)
        time.sleep(seconds)
        signal_tree(self.proc.pid, signal.SIGCONT, stopped)

    def wait(self):
        try:
            rc = self.proc.wait(timeout=self.timeout)
        except subprocess.TimeoutExpired:
            signal_tree(self.proc.pid, signal.SIGCONT)
            try:
                os.killpg(self.proc.pid, signal.SIGKILL)
            except OSError:
                pass
            self.proc.wait()
            rc = "timeout"
        self.elapsed = time.monotonic() - self.t0
        self.log.seek(0)
        self.output = self.log.read().decode("utf-8", "replace")
        self.log.close()
        return rc


def run_plain(argv, env, cwd, timeout):
    r = Run(argv, env, cwd, timeout)
    r.start()
    return r, r.wait()


def run_stopped(argv, env, cwd, timeout, moments, seconds):
    """Stops the run at each moment (seconds of its own running time after
    the start, the stops themselves not counted)."""
    r = Run(argv, env, cwd, timeout)
    r.start()
    done = threading.Event()

    def stopper():
        ran = 0.0
        for m in sorted(moments):
            if done.wait(max(0.0, m - ran)):
                return
            ran = m
            if r.proc.poll() is not None:
                return
            r.stop_for(seconds)

    t = threading.Thread(target=stopper, daemon=True)
    t.start()
    rc = r.wait()
    done.set()
    t.join()
    return r, rc


def run_slow(argv, env, cwd, timeout, speed, period=0.08):
    """Lets the run go speed of every period, stopped the rest."""
    r = Run(argv, env, cwd, timeout)
    r.start()
    done = threading.Event()

    def stopper():
        while not done.wait(period * speed):
            if r.proc.poll() is not None:
                return
            stopped = signal_tree(r.proc.pid, signal.SIGSTOP)
            time.sleep(period * (1 - speed))
            signal_tree(r.proc.pid, signal.SIGCONT, stopped)

    t = threading.Thread(target=stopper, daemon=True)
    t.start()
    rc = r.wait()
    done.set()
    t.join()
    signal_tree(r.proc.pid, signal.SIGCONT)
    return r, rc


def ctest_tests(build, regex, label):
    cmd = ["ctest", "--test-dir", build, "--show-only=json-v1"]
    if regex:
        cmd += ["-R", regex]
    if label:
        cmd += ["-L", label]
    data = json.loads(subprocess.run(cmd, capture_output=True, text=True, check=True).stdout)
    for t in data["tests"]:
        props = {p["name"]: p["value"] for p in t.get("properties", [])}
        env = dict(os.environ)
        for kv in props.get("ENVIRONMENT", []):
            k, _, v = kv.partition("=")
            env[k] = v
        yield (t["name"], t["command"], env, props.get("WORKING_DIRECTORY", build),
               float(props.get("TIMEOUT", 1500)))


def tail(text, lines=40):
    return "\n".join(text.rstrip().split("\n")[-lines:])


def check(name, argv, env, cwd, limit, a, rng):
    """Runs one test as the options say; True when every run passed."""
    if a.speed:
        r, rc = run_slow(argv, env, cwd, a.timeout or limit / a.speed, a.speed)
        print(f"{name}: at speed {a.speed}: {'passed' if rc == 0 else 'FAILED'} "
              f"({r.elapsed:.1f} s, status {rc})", flush=True)
        if rc != 0:
            print(tail(r.output), flush=True)
        return rc == 0
    first, rc = run_plain(argv, env, cwd, a.timeout or limit)
    if rc != 0:
        print(f"{name}: fails undisturbed too (status {rc}, {first.elapsed:.1f} s); not tried",
              flush=True)
        print(tail(first.output), flush=True)
        return False
    ok = True
    for i in range(a.tries):
        moments = [rng.uniform(0, first.elapsed) for _ in range(a.stops)]
        budget = a.timeout or (limit + a.stops * a.seconds)
        r, rc = run_stopped(argv, env, cwd, budget, moments, a.seconds)
        if rc != 0:
            ok = False
            print(f"{name}: try {i + 1} FAILED (status {rc}) stopped {a.seconds} s at "
                  f"{', '.join(f'{s:.3f}' for s in r.stops)} s of a {first.elapsed:.2f} s run",
                  flush=True)
            print(tail(r.output), flush=True)
    if ok:
        print(f"{name}: passed {a.tries} tries of {a.stops} stop(s) of {a.seconds} s "
              f"({first.elapsed:.2f} s undisturbed)", flush=True)
    return ok


def main(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0],
                                formatter_class=argparse.RawDescriptionHelpFormatter,
                                epilog=__doc__)
    p.add_argument("--ctest", metavar="BUILD-DIR")
    p.add_argument("-R", dest="regex")
    p.add_argument("-L", dest="label")
    p.add_argument("--tries", type=int, default=3)
    p.add_argument("--stops", type=int, default=1)
    p.add_argument("--seconds", type=float, default=3.0)
    p.add_argument("--speed", type=float)
    p.add_argument("--timeout", type=float)
    p.add_argument("--seed", type=int)
    p.add_argument("command", nargs="*")
    if "--" in argv:
        cut = argv.index("--")
        a = p.parse_args(argv[:cut])
        a.command = argv[cut + 1:]
    else:
        a = p.parse_args(argv)
    if bool(a.ctest) == bool(a.command) or a.tries < 1 or a.stops < 1 or a.seconds <= 0 or \
            (a.speed is not None and not 0 < a.speed <= 1):
        p.print_usage(sys.stderr)
        return 2
    seed = a.seed if a.seed is not None else random.randrange(1 << 30)
    print(f"stopgo: seed {seed}", flush=True)
    rng = random.Random(seed)
    if a.command:
        tests = [(os.path.basename(a.command[0]), a.command, dict(os.environ), os.getcwd(),
                  a.timeout or 1500.0)]
    else:
        tests = list(ctest_tests(a.ctest, a.regex, a.label))
        if not tests:
            print("stopgo: no test matched", file=sys.stderr)
            return 2
    failed = [name for name, cmd, env, cwd, limit in tests
              if not check(name, cmd, env, cwd, limit, a, rng)]
    print(f"stopgo: {len(tests) - len(failed)} of {len(tests)} passed"
          + (f"; failed: {' '.join(failed)}" if failed else ""))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
