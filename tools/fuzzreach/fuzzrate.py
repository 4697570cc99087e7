"""Runs a libFuzzer target (its whole command after "--") and tells how
many inputs a second it ran: over the replay of its seeds, and over the
first and the last half of the time it then tried new inputs. Its output
is passed through, time-stamped as it comes, and one line is added:

    fuzzrate: TARGET seeds N in S s (R/s); new inputs M in S s (R/s),
              first half R/s, last half R/s

A target that falls to a crawl fails (status 1) even when its run ended
well: its last half ran fewer than one input in --crawl of what its seeds
(or, without seeds, its own first half) ran a second. Both are measured in the same run on
the same machine, so a busy one slows both alike; the check needs at
least --min-seconds of new inputs, and a last half in which that pace
would have run fewer than twice --crawl inputs (a target whose inputs are
slow by nature, a short run on a busy machine) is not judged. Otherwise
the status is the target's.

    fuzzrate.py [--crawl 50] [--min-seconds 2] -- COMMAND...
"""
import re
import subprocess
import sys
import time

POINT = re.compile(rb"^#(\d+)\s+(INITED|NEW|REDUCE|pulse|RELOAD|DONE)\b")
SEEDS = re.compile(rb"^INFO: (?:seed corpus: files: \d+|A corpus is not provided|\d+ files found in)")
DONE = re.compile(rb"^Done (\d+) runs in")
UNITS = re.compile(rb"^stat::number_of_executed_units:\s*(\d+)")


def rate(n, seconds):
    return n / seconds if seconds > 0 else float("inf")


def main(argv):
    crawl, min_seconds = 50.0, 2.0
    while argv and argv[0] != "--":
        if argv[0] == "--crawl" and len(argv) > 1:
            crawl = float(argv[1])
        elif argv[0] == "--min-seconds" and len(argv) > 1:
            min_seconds = float(argv[1])
        else:
            print(__doc__, file=sys.stderr)
            return 2
        argv = argv[2:]
    if len(argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    cmd = argv[1:]
    name = next((a.rsplit("/", 1)[-1] for a in cmd if "fuzz" in a.rsplit("/", 1)[-1]), cmd[0])
    start = time.monotonic()
    p = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    out = sys.stdout.buffer
    points = []  # (time, executions)
    t_seeds = None
    inited = None
    end_runs = None
    for line in iter(p.stdout.readline, b""):
        now = time.monotonic()
        out.write(line)
        out.flush()
        m = POINT.match(line)
        if m:
            n = int(m.group(1))
            points.append((now, n))
            if m.group(2) == b"INITED" and inited is None:
                inited = (now, n)
            continue
        if t_seeds is None and SEEDS.match(line):
            t_seeds = now
        m = DONE.match(line) or UNITS.match(line)
        if m:
            end_runs = int(m.group(1))
    status = p.wait()
    end = time.monotonic()
    if inited is None:
        print(f"fuzzrate: {name} never began to try new inputs (status {status})")
        return status or 1
    if end_runs is None:
        end_runs = points[-1][1]
    t0 = t_seeds if t_seeds is not None else start
    seeds_n, seeds_s = inited[1], inited[0] - t0
    new_n, new_s = end_runs - inited[1], end - inited[0]
    mid = inited[0] + new_s / 2
    # the last point printed by the middle of the run: a lower bound on its count there
    half = max((pt for pt in points if pt[0] <= mid), key=lambda pt: pt[0], default=inited)
    first_rate = rate(half[1] - inited[1], half[0] - inited[0])
    last_rate = rate(end_runs - half[1], end - half[0])
    seeds_rate = rate(seeds_n, max(seeds_s, 0.001))
    print(f"fuzzrate: {name} seeds {seeds_n} in {seeds_s:.1f} s ({seeds_rate:.0f}/s); new inputs {new_n} "
          f"in {new_s:.1f} s ({rate(new_n, new_s):.0f}/s), first half "
          + (f"{first_rate:.0f}/s" if half[0] > inited[0] else "-")
          + f", last half {last_rate:.1f}/s")
    if status != 0:
        return status
    if new_s < min_seconds:
        return 0
    # the standard: the target's own seeds, inputs of the sizes it meets;
    # without seeds, its own first half. (A first half is no standard beside
    # seeds: the first new inputs are mutations of the smallest seeds and may
    # run many times faster than the larger ones found later: the pending
    # target ran 67 a second there, 2 a second over its seeds, whose files
    # are read whole.)
    if seeds_n > 0:
        standard = seeds_rate
    elif half[0] > inited[0]:
        standard = first_rate
    else:
        return 0
    # judged only where the standard expects many inputs in the last half:
    # one slow input still running at the end is not a crawl
    if standard * (end - half[0]) >= 2 * crawl and last_rate * crawl < standard:
        print(f"fuzzrate: {name} fell to a crawl: {last_rate:.1f} inputs a second in the last half of "
              f"its run, against {standard:.0f} (less than 1/{crawl:g} of it)")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
