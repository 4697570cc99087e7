"""Tells whether a fuzz target still reaches the code it is there for: runs
the target once over its seed folders (-runs=0, nothing new is tried) with
libFuzzer's coverage listing, and checks that every function named (a
regular expression searched in the demangled name) ran on some seed.

    fuzzreach.py [--harness SOURCE]... TARGET SEED-DIR... -- FUNCTION-REGEX...

A harness change that stops its inputs short of the parser (a sender the
code refuses, a filter that drops a whole kind of message) shows here as
the function that is no longer reached. A list proves that only when it
names what runs once the input was taken: a function the harness calls
itself runs whatever it makes of the input. With --harness (the target's
sources; those that define LLVMFuzzerTestOneInput are read), a list whose
every name is one the harness calls (and does not define) is refused: at
least one must lie below what the harness calls. Harnesses that check
what their seeds yield (a line read back whole, a fix with its position)
call a function of their own only then, and name it in their list beside
the product's; so is a handler of the harness's own that the product
calls back.

Exit status 0 when every function ran, 1 when one did not (or the target
failed, or the list names only the harness's own calls), 2 for a wrong
command line.
"""
import os
import re
import subprocess
import sys
import tempfile

# Words followed by "(" in C and C++ that are not calls of functions.
NOT_CALLS = {"if", "for", "while", "switch", "return", "sizeof", "alignof", "decltype", "catch",
             "static_cast", "reinterpret_cast", "const_cast", "dynamic_cast", "defined",
             "__attribute__", "__asm__", "asm", "alignas", "noexcept", "static_assert", "typeof",
             "offsetof", "do", "else", "case", "new", "delete", "throw", "operator"}


def harness_names(paths):
    """The functions a harness calls and does not define itself, by name
    (qualified where the source qualifies it, and without), each followed
    by "(" as a demangled name is."""
    names, defined = set(), set()
    for path in paths:
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
        if "LLVMFuzzerTestOneInput" not in text:
            continue
        # Comments and literals name nothing the harness runs.
        text = re.sub(r"//[^\n]*|/\*.*?\*/", " ", text, flags=re.S)
        text = re.sub(r'R"([^(\s]*)\(.*?\)\1"', '""', text, flags=re.S)
        text = re.sub(r'"(?:\\.|[^"\\\n])*"', '""', text)
        text = re.sub(r"'(?:\\.|[^'\\\n])*'", "''", text)
        text = re.sub(r"^\s*#[^\n]*", " ", text, flags=re.M)
        for m in re.finditer(r"([A-Za-z_][A-Za-z0-9_]*(?:\s*::\s*~?[A-Za-z_][A-Za-z0-9_]*)*)\s*(?:<[^<>;(){}]*>\s*)?\(",
                             text):
            name = re.sub(r"\s+", "", m.group(1))
            if name.split("::")[-1] in NOT_CALLS:
                continue
            names.add(name + "(")
            # a call through an object or a namespace names the function only
            names.add(name.split("::")[-1] + "(")
        # Its own functions (a handler the product calls back, a check of
        # what a seed yielded) run where the product or the check lets them.
        for m in re.finditer(r"([A-Za-z_][A-Za-z0-9_]*)\s*\([^;{}()]*(?:\([^;{}()]*\)[^;{}()]*)*\)"
                             r"\s*(?:const\s*)?(?:noexcept\s*)?(?:override\s*)?\{", text):
            if m.group(1) not in NOT_CALLS:
                defined.add(m.group(1) + "(")
    return {n for n in names if n.split("::")[-1] not in defined}


def main(argv):
    harness = []
    while len(argv) >= 2 and argv[0] == "--harness":
        harness.append(os.path.abspath(argv[1]))
        argv = argv[2:]
    if "--" not in argv or argv.index("--") < 1:
        print(__doc__, file=sys.stderr)
        return 2
    cut = argv.index("--")
    target, dirs, wanted = os.path.abspath(argv[0]), [os.path.abspath(d) for d in argv[1:cut]], argv[cut + 1:]
    if not wanted:
        print("fuzzreach: no function named", file=sys.stderr)
        return 2
    if harness:
        own = harness_names(harness)
        if not own:
            print(f"fuzzreach: no harness source among {' '.join(harness)}", file=sys.stderr)
            return 2
        called = [w for w in wanted if any(re.search(w, n) for n in own)]
        if len(called) == len(wanted):
            print(f"fuzzreach: {os.path.basename(target)}: every function its list names is one its "
                  f"harness calls itself ({', '.join(called)}); name what runs only once "
                  f"the input was taken")
            return 1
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
