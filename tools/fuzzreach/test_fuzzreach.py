"""The fuzz tier's own checks against stand-in targets: a reach list made
only of what the harness calls is refused, one naming a function below
it or a check of the harness's own is not; a target whose inputs fall to a
crawl after its seeds fails its run, one that keeps its pace does not."""
import os
import subprocess
import sys
import textwrap

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import fuzzreach  # noqa: E402

HARNESS = textwrap.dedent('''\
    // parse_line(x) in a comment names nothing
    #include "x.h"
    namespace {
    __attribute__((noinline)) void line_read_whole() { static volatile int n; n = n + 1; }
    int on_record(const char *p, size_t n) { return store_record(p, n); }
    }
    extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
      ns::parse_text(reinterpret_cast<const char *>(data), size, on_record);
      if (sizeof(data) && check("parse_more(")) line_read_whole();
      return 0;
    }
    ''')


@pytest.fixture
def harness(tmp_path):
    p = tmp_path / "fuzz_x.cpp"
    p.write_text(HARNESS)
    return str(p)


def test_names_the_harness_calls(harness):
    names = fuzzreach.harness_names([harness])
    assert {"parse_text(", "ns::parse_text(", "check(", "store_record("} <= names
    # its own functions, keywords, comments and texts are not among them
    assert not {"line_read_whole(", "on_record(", "sizeof(", "parse_line(", "parse_more("} & names


@pytest.mark.parametrize("wanted,refused", [
    (["parse_text", "check"], True),
    (["ns::parse_text"], True),
    (["parse_text", "parse_field"], False),     # a function below the harness
    (["parse_text", "line_read_whole"], False),  # the harness's check of what a seed gave
    (["parse_text", "on_record"], False),        # a handler the product calls back
])
def test_a_list_of_the_harness_calls_alone_is_refused(harness, tmp_path, wanted, refused):
    # a stand-in target that lists every function as covered
    target = tmp_path / "target"
    target.write_text("#!/bin/sh\n" + "".join(
        f"echo 'COVERED_FUNC: hits: 1 edges: 1/1 {n}(char const*)'\n"
        for n in ["ns::parse_text", "check", "parse_field", "line_read_whole", "on_record"]))
    target.chmod(0o755)
    r = subprocess.run([sys.executable, os.path.join(HERE, "fuzzreach.py"), "--harness", harness,
                        str(target), str(tmp_path), "--"] + wanted, capture_output=True, text=True)
    assert r.returncode == (1 if refused else 0), r.stdout + r.stderr
    assert ("harness calls itself" in r.stdout) == refused


def fake_fuzzer(tmp_path, slow_after):
    """A stand-in libFuzzer run: 200 seeds at about 1,000 a second, then 3 s
    of new inputs at the same pace, or at 2 a second from slow_after s on."""
    script = tmp_path / "fake_fuzz"
    script.write_text(textwrap.dedent(f'''\
        #!{sys.executable}
        import sys, time
        w = lambda s: (sys.stderr.write(s + "\\n"), sys.stderr.flush())
        w("INFO: seed corpus: files: 200 min: 1b max: 10b total: 400b")
        time.sleep(0.2)
        w("#200\\tINITED cov: 10 ft: 10 corp: 5/20b exec/s: 0 rss: 30Mb")
        n, t0 = 200, time.monotonic()
        while time.monotonic() - t0 < 3:
            slow = {slow_after} is not None and time.monotonic() - t0 > {slow_after}
            time.sleep(0.5 if slow else 0.05)
            n += 1 if slow else 50
            w(f"#{{n}}\\tpulse  cov: 10 ft: 10 corp: 5/20b lim: 4 exec/s: 0 rss: 30Mb")
        w(f"Done {{n}} runs in 3 second(s)")
        '''))
    script.chmod(0o755)
    return str(script)


@pytest.mark.parametrize("slow_after,status", [(None, 0), (0.5, 1)])
def test_a_target_that_falls_to_a_crawl_fails(tmp_path, slow_after, status):
    r = subprocess.run([sys.executable, os.path.join(HERE, "fuzzrate.py"), "--",
                        fake_fuzzer(tmp_path, slow_after)], capture_output=True, text=True, timeout=60)
    assert r.returncode == status, r.stdout
    assert "fuzzrate: fake_fuzz seeds 200 in" in r.stdout
    assert ("fell to a crawl" in r.stdout) == (status == 1)
