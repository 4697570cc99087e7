"""Breaks the tree in one line at a time and checks that the fuzz tier
sees it: each break of the table below (a parser cut short, a harness that
reads less than it is given, a check that refuses everything) is applied
to the source, the targets it names are built in the asan tree, and their
tests (the fuzz run and its reach test, or the unit test named) must fail,
within their own time limits: a test that ends only at ctest's limit does
not count as having seen it. The source is put back after each break
(also when the run is stopped) and the targets built again at the end.

    python3 tools/fuzzreach/breaks.py [-b out/build/asan] [REGEX]

REGEX picks breaks by name. It runs in the checkout it lies in and
changes its files while it runs: run it in a worktree of your own, with
no edit of yours unsaved in the files of the table. Prints one line per
break; exit status 1 when a break left every test of it green.
"""
import argparse
import os
import re
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))

# name, file, the line as it is, the line broken, the tests that must fail
# (a fuzz target's name stands for its fuzz run and its reach test).
BREAKS = [
    ("RSP_CHK handled no further than the key copy", "nodeagent/core/cm_cfgcheck.cpp",
     '''		CM_LOG("no session key be selected\\n");
		return 0;
	}
	if (ntohl(len) == 0) {''',
     '''		CM_LOG("no session key be selected\\n");
		return 0;
	}
	return 1;
	if (ntohl(len) == 0) {''',
     ["nodeagent_fuzz_exchange"]),
    ("the configuration check refuses every object", "nodeagent/core/cm_cfgcheck.cpp",
     "	if (!root || !json_object_is_type(root, json_type_object)) {",
     "	if (!root || json_object_is_type(root, json_type_object)) {",
     ["nodeagent_fuzz_cfgapply"]),
    ("the configuration check refuses every object: the apply's unit test fails in its own time",
     "nodeagent/core/cm_cfgcheck.cpp",
     "	if (!root || !json_object_is_type(root, json_type_object)) {",
     "	if (!root || json_object_is_type(root, json_type_object)) {",
     ["test:nodeagent_cfgapply_test"]),
    ("the NMEA field split takes the first field only", "posrule/src/nmea.cpp",
     "	for (size_t i = 0; i <= len && fl.n < NMEA_FIELDS_MAX; i++) {",
     "	for (size_t i = 0; i <= len && fl.n < 1; i++) {",
     ["posrule_nmea_fuzz"]),
    ("the ClientHello length check inverted", "keel/src/pktor/src/xr_heur.c",
     "	if (xr_be24(p + 6) != (u32)xr_be16(p + 3) - 4)",
     "	if (xr_be24(p + 6) == (u32)xr_be16(p + 3) - 4)",
     ["xr_heur_fuzz"]),
    ("one record per DNS section", "dexa/src/data_provider/dns_msg.cpp",
     "    for (int i = 0; i < counts[s]; i++) {",
     "    for (int i = 0; i < counts[s] && i < 1; i++) {",
     ["dexa_dns_fuzz"]),
    ("1 of 4 integer fields of a keelctl status line", "keelctl/src/modules/sig.cpp",
     "  for (int i = 0; i < 4; i++) {\n    if (!parse_int_field(&p, &fields[i]) || *p != ',') return false;",
     "  for (int i = 0; i < 1; i++) {\n    if (!parse_int_field(&p, &fields[i]) || *p != ',') return false;",
     ["keelctl_fuzz_status"]),
    ("the keelctl status line's size read into its flag", "keelctl/src/modules/sig.cpp",
     "  st->size = fields[3];",
     "  st->size = fields[2];",
     ["keelctl_fuzz_status"]),
    ("a netlink message's attributes: the first only", "platform/libvtools/src/vnlx.cpp",
     "    if (type <= max) {",
     "    if (type <= max && left == len) {",
     ["vtools_netlink_fuzz"]),
    # The harnesses' side: inputs cut short before the parser.
    ("the NMEA harness feeds only the first half of its input", "posrule/tests/nmea_fuzz.cpp",
     "	r.feed(reinterpret_cast<const char *>(data) + half, size - half, sink);\n",
     "",
     ["posrule_nmea_fuzz"]),
    ("the heuristics harness hands on a payload of 40 bytes at most", "keel/fuzz/xr_heur_fuzz.c",
     "	c.pv.payload_len = (s32)len;",
     "	c.pv.payload_len = (s32)(len < 40 ? len : 40);",
     ["xr_heur_fuzz"]),
    ("the DNS harness hands on the header and first 40 bytes", "dexa/tests/dns_fuzz.cpp",
     "  const size_t len = size - 1;",
     "  const size_t len = size - 1 < 52 ? size - 1 : 52;",
     ["dexa_dns_fuzz"]),
    ("the pending harness places its files where the agent does not read them",
     "nodeagent/tests/fuzz_pending.cpp",
     "	if (!cm_writeFileAtomic(path, text, 0600))",
     "	if (!cm_writeFileAtomic((std::string(path) + \".new\").c_str(), text, 0600))",
     ["nodeagent_fuzz_pending"]),
    ("the status harness reads the first line only", "keelctl/fuzz/fuzz_status.cpp",
     "    if (!sig_parse_status(text, size, slot, &st)) continue;",
     "    if (!sig_parse_status(text, memchr(text, '\\n', size) ? static_cast<size_t>("
     "static_cast<const char *>(memchr(text, '\\n', size)) - text) : size, slot, &st)) continue;",
     ["keelctl_fuzz_status"]),
]


def run(cmd, timeout=None, **kw):
    return subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=timeout,
                          check=False, **kw)


def targets_of(tests):
    out = []
    for t in tests:
        out.append(t[5:] if t.startswith("test:") else t)
    return out


def tests_regex(tests):
    names = []
    for t in tests:
        if t.startswith("test:"):
            names.append(re.escape(t[5:]))
        else:
            names += [re.escape(t), re.escape(t) + "_reaches"]
    return "^(" + "|".join(names) + ")$"


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("-b", default=os.path.join(ROOT, "out", "build", "asan"))
    ap.add_argument("pick", nargs="?", default="")
    a = ap.parse_args()
    if not os.path.isfile(os.path.join(a.b, "CTestTestfile.cmake")):
        print(f"breaks: no asan build in {a.b}", file=sys.stderr)
        return 2
    chosen = [b for b in BREAKS if b[2] is not None and re.search(a.pick, b[0])]
    if not chosen:
        print("breaks: no break matches", file=sys.stderr)
        return 2
    # Every break applies to the tree as it is, or the table is stale.
    for name, path, old, new, _ in chosen:
        with open(os.path.join(ROOT, path)) as f:
            n = f.read().count(old)
        if n != 1:
            print(f"breaks: '{name}': its line is found {n} times in {path}", file=sys.stderr)
            return 2
    saved = {}
    built = set()

    def restore(*_):
        for path, text in saved.items():
            with open(path, "w") as f:
                f.write(text)
        saved.clear()

    signal.signal(signal.SIGTERM, lambda *_: (restore(), sys.exit(143)))
    missed = []
    try:
        for name, path, old, new, tests in chosen:
            full = os.path.join(ROOT, path)
            with open(full) as f:
                text = f.read()
            saved[full] = text
            with open(full, "w") as f:
                f.write(text.replace(old, new))
            start = time.monotonic()
            targets = targets_of(tests)
            built.update(targets)
            b = run(["cmake", "--build", a.b, "--target"] + targets)
            if b.returncode != 0:
                restore()
                print(f"BUILD FAILED  {name}\n{b.stdout.decode(errors='replace')[-3000:]}")
                missed.append(name)
                continue
            r = run(["ctest", "--test-dir", a.b, "-R", tests_regex(tests), "--output-on-failure"])
            restore()
            out = r.stdout.decode(errors="replace")
            failed = re.findall(r"^\s*\d+ - (\S+) \((Failed|Timeout|SEGFAULT|Subprocess aborted|[^)]*)\)", out, re.M)
            timeouts = [t for t, why in failed if why == "Timeout"]
            seen = r.returncode != 0 and len(timeouts) < len(failed)
            why = ", ".join(f"{t} {w.lower()}" for t, w in failed) or "every test passed"
            print(f"{'red  ' if seen else 'GREEN'}  {name}: {why} ({time.monotonic() - start:.0f} s)",
                  flush=True)
            if not seen:
                missed.append(name)
                print(out[-3000:])
    finally:
        restore()
        if built:
            run(["cmake", "--build", a.b, "--target"] + sorted(built))
    if missed:
        print(f"breaks: {len(missed)} of {len(chosen)} left the tier green: {'; '.join(missed)}")
        return 1
    print(f"breaks: each of {len(chosen)} turned a test red")
    return 0


if __name__ == "__main__":
    sys.exit(main())
