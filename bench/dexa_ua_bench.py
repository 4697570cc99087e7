#!/usr/bin/python3
"""User-agent strings parsed per second: dexa's parser (dexa_ua_bench, PCRE2
with JIT) against Debian's python3-ua-parser on the same texts, the uap-core
test corpora, in the same run. Prints both rates and their ratio (goal: at
least 50).

    bench/dexa_ua_bench.py BUILD_DIR
"""
import json
import os
import subprocess
import sys
import tempfile
import time

import yaml
from ua_parser import user_agent_parser

CORPORA = "/usr/share/uap-core/tests"


def texts():
    out = []
    for name in ("test_ua.yaml", "test_os.yaml", "test_device.yaml"):
        with open(os.path.join(CORPORA, name), encoding="utf-8") as f:
            cases = yaml.load(f, Loader=yaml.CSafeLoader)["test_cases"]
        out += [c["user_agent_string"] for c in cases if "\n" not in c["user_agent_string"]]
    return out


def python_rate(uas):
    # Distinct texts far beyond the library's 200-entry cache: every parse
    # runs the expressions.
    start = time.perf_counter()
    for ua in uas:
        user_agent_parser.Parse(ua)
    return len(uas) / (time.perf_counter() - start)


def dexa_rate(build_dir, path):
    prog = os.path.join(build_dir, "bench", "dexa_ua_bench")
    r = subprocess.run([prog, path, "--benchmark_format=json"], capture_output=True, text=True,
                       check=True)
    return json.loads(r.stdout)["benchmarks"][0]["items_per_second"]


def main():
    build_dir = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        os.path.dirname(__file__), "..", "out", "build", "native")
    uas = texts()
    with tempfile.NamedTemporaryFile("w", suffix=".txt", delete=False) as f:
        f.write("".join(ua + "\n" for ua in uas))
        path = f.name
    try:
        dexa = dexa_rate(build_dir, path)
        py = python_rate(uas)
    finally:
        os.unlink(path)
    print(f"user agents: {len(uas)} texts")
    print(f"dexa ua parser:     {dexa:12.0f} texts/s")
    print(f"python3-ua-parser:  {py:12.0f} texts/s")
    print(f"ratio: {dexa / py:.1f}x (goal >= 50x)")


if __name__ == "__main__":
    main()
