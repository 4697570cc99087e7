"""The host side's judgement of a guest console."""
import importlib.util
import os

import pytest

_here = os.path.dirname(os.path.abspath(__file__))
_spec = importlib.util.spec_from_file_location(
    "run_guest", os.path.join(_here, "..", "run-guest.py"))
run_guest = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(run_guest)

CLEAN = """[    0.000000] Linux version 6.1.0
[    1.0] RETBleed: Mitigation: untrained return thunk
[    2.0] vtools: module verification failed: signature and/or required key missing - tainting kernel
ok - something
12 passed, 0 failed
[    3.0] reboot: machine restart
"""


def test_clean_console_passes():
    problems, summary = run_guest.judge(CLEAN)
    assert problems == []
    assert summary == "12 passed, 0 failed"


@pytest.mark.parametrize("splat", [
    "[    2.1] ------------[ cut here ]------------",
    "[    2.1] WARNING: CPU: 0 PID: 77 at drivers/x.c:12 f+0x1/0x2 [sample]",
    "[    2.1] WARNING: suspicious RCU usage",
    "[    2.1] WARNING: possible circular locking dependency detected",
    "[    2.1] WARNING: bad unlock balance detected!",
    "[    2.1] BUG: unable to handle page fault for address: 0000000000000010",
    "[    2.1] BUG kmalloc-64 (Tainted: G           OE     ): Redzone overwritten",
    "[    2.1] kernel BUG at mm/slub.c:400!",
    "[    2.1] Oops: 0000 [#1] PREEMPT SMP NOPTI",
    "[    2.1] Call Trace:",
    "[    2.1] Kernel panic - not syncing: panic_on_warn set ...",
    "[    2.1] general protection fault, probably for non-canonical address",
    "[    2.1] BUG: sleeping function called from invalid context at mm/slab.h:1",
])
def test_splat_fails_the_run(splat):
    problems, _ = run_guest.judge(CLEAN.replace("ok - something", splat))
    assert problems == ["console: " + splat.strip()]


@pytest.mark.parametrize("text, want", [
    ("ok - a\n", "no summary line from the guest"),
    ("3 passed, 1 failed\n", "guest tests: 3 passed, 1 failed"),
    ("0 passed, 0 failed\n", "guest tests: 0 passed, 0 failed"),
])
def test_summary_must_be_present_and_clean(text, want):
    problems, _ = run_guest.judge(text)
    assert problems == [want]


def test_last_summary_counts_and_timeout_is_reported():
    problems, summary = run_guest.judge("1 passed, 1 failed\n5 passed, 0 failed\n",
                                        timed_out=True, timeout=30)
    assert summary == "5 passed, 0 failed"
    assert problems == ["guest did not end within 30 s"]
