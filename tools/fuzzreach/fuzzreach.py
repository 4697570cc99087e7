"""Tells whether a fuzz target still reaches the code it is there for: runs
the target once over its seed folders (-runs=0, nothing new is tried) with
libFuzzer's coverage listing, and checks that every function named (a
regular expression searched in the demangled name) ran on some seed.

    fuzzreach.py TARGET SEED-DIR... -- FUNCTION-REGEX...

A harness change that stops its inputs short of the parser (a sender the
code refuses, a filter that drops a whole kind of message) shows here as
the function that is no longer reached. Exit status 0 when every function
ran, 1 when one did not (or the target failed), 2 for a wrong command line.
"""
import os
import re
import subprocess
import sys
import tempfile


def main(argv):
    if "--" not in argv or argv.index("--") < 1:
        print(__doc__, file=sys.stderr)
        return 2
    cut = argv.index("--")
    target, dirs, wanted = os.path.abspath(argv[0]), [os.path.abspath(d) for d in argv[1:cut]], argv[cut + 1:]
    if not wanted:
        print("fuzzreach: no function named", file=sys.stderr)
        return 2
    env = dict(os.environ, ASAN_OPTIONS="detect_leaks=0")
    # An empty scratch folder first: libFuzzer writes nothing into the seeds.
    with tempfile.TemporaryDirectory(prefix="fuzzreach-") as scratch:
        r = subprocess.run([target, "-runs=0", "-print_coverage=1", scratch] + dirs,
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env,
                           cwd=scratch, check=False)
    out = r.stdout.decode("utf-8", "replace")
    if r.returncode != 0:
        print(out[-4000:])
        print(f"fuzzreach: {os.path.basename(target)} failed on its seeds (status {r.returncode})")
        return 1
    covered = [m.group(1) for m in re.finditer(r"^COVERED_FUNC: hits: [1-9]\d* edges: \d+/\d+ (.*)$",
                                               out, re.M)]
    if not covered:
        print(out[-4000:])
        print("fuzzreach: the target listed no covered function")
        return 1
    missed = [w for w in wanted if not any(re.search(w, c) for c in covered)]
    for w in wanted:
        print(f"{'MISSED' if w in missed else 'reached'}  {w}")
    if missed:
        print(f"fuzzreach: {os.path.basename(target)} no longer reaches {', '.join(missed)} "
              f"({len(covered)} functions ran on its seeds)")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
