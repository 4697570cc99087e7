#!/usr/bin/python3
"""Boots the kernel test guest under qemu (software emulation) and judges
its console.

The run fails when the guest's summary line is missing or counts a failure,
when the console shows a kernel BUG, WARNING, Oops, Call Trace, panic or
sanitizer report, or when the guest does not end within the time limit.
The whole console is kept in --log; on failure its end is printed too.
"""
import argparse
import os
import re
import selectors
import subprocess
import sys
import time

SUMMARY = re.compile(r"(?m)^(\d+) passed, (\d+) failed[ \t]*$")
# What the kernel prints when something went wrong. Only splat formats are
# matched: a plain message that mentions a word like "warning" is not one.
BAD = [
    re.compile(p) for p in (
        r"------------\[ cut here \]------------",
        r"\bWARNING: ",                # WARN_ON, lockdep, RCU checks
        r"\bBUG: ",
        r"\bBUG [\w.-]+ \(",          # slub_debug: "BUG kmalloc-64 (Tainted..."
        r"kernel BUG at",
        r"\bOops\b",
        r"Call Trace:",
        r"Kernel panic",
        r"general protection fault",
        r"\bUBSAN:",
        r"\bKASAN:",
        r"INFO: task .* blocked for more than",
        r"\bsoftlockup\b|soft lockup",
        r"rcu_sched detected stalls|rcu: INFO",
    )
]

# qemu's machine and processor for each guest, and the kernel's console on
# its first serial port. The arm64 processor leaves out the architected
# pointer-authentication hash, which costs TCG dearly; the kernel still
# signs its return addresses, with qemu's cheaper one.
# "append": what the machine's kernel needs on its command line besides the
# console. An emulated x86 guest on a busy host can miss the timer interrupts
# the kernel counts at boot to prove its IO-APIC timer, and then panics
# ("IO-APIC + timer doesn't work!"): no_timer_check leaves that proof out, as
# for any virtual machine.
MACHINES = {
    "x86_64": {"machine": "q35", "cpu": "max", "console": "ttyS0",
               "append": "no_timer_check"},
    "aarch64": {"machine": "virt", "cpu": "max,pauth-impdef=on",
                "console": "ttyAMA0", "append": ""},
}


def judge(text, timed_out=False, timeout=0):
    """Problems found in a guest console, and the summary line."""
    problems = []
    if timed_out:
        problems.append("guest did not end within %.0f s" % timeout)
    for line in text.splitlines():
        if any(p.search(line) for p in BAD):
            problems.append("console: " + line.strip())
    m = None
    for m in SUMMARY.finditer(text):
        pass
    if not m:
        problems.append("no summary line from the guest")
        return problems, None
    if int(m.group(2)) or not int(m.group(1)):
        problems.append("guest tests: " + m.group(0))
    return problems, m.group(0)


# The emulated machine is one test whose every step (a boot, its scripts'
# limits, the kernel's own stall watch) waits on the emulation, which needs
# a whole host core for minutes. Beside a tier of tests and builds at the
# normal priority on a small or busy runner it got a tenth of one and ran
# past its limits: qemu runs a little above them (nice -5), where the
# system allows it (root); elsewhere at the normal priority.
GUEST_NICE = -5


def raised_priority():
    try:
        os.nice(GUEST_NICE)
    except OSError:
        pass


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--initrd", required=True)
    ap.add_argument("--log", required=True)
    ap.add_argument("--timeout", type=float, default=300)
    ap.add_argument("--arch", choices=sorted(MACHINES), default="x86_64",
                    help="the guest's processor (qemu binary, machine, console)")
    ap.add_argument("--qemu", default="",
                    help="the qemu binary (default: qemu-system-ARCH)")
    ap.add_argument("--memory", default="512")
    ap.add_argument("--smp", default="2")
    ap.add_argument("--accel", default="tcg",
                    help="qemu's -accel value (tcg,thread=multi: one host thread per vCPU)")
    ap.add_argument("--bench", default="",
                    help="run the benchmark script /usr/sbin/NAME.sh instead of the tests")
    ap.add_argument("--expect-splat", action="store_true",
                    help="succeed only when the console shows a kernel splat")
    a = ap.parse_args()

    for f in (a.kernel, a.initrd):
        if not os.path.isfile(f):
            print("kernel test: missing %s (run scripts/setup.sh and build)" % f)
            return 1
    machine = MACHINES[a.arch]
    append = ("console=%s panic=-1 panic_on_warn=1 oops=panic "
              "slub_debug rdinit=/init" % machine["console"])
    if machine["append"]:
        append += " " + machine["append"]
    # FW_GUEST_TESTS=name[,name...] runs only those guest scripts
    only = os.environ.get("FW_GUEST_TESTS", "")
    if only:
        if not re.fullmatch(r"[\w.,-]+", only):
            print("FW_GUEST_TESTS: script names separated by commas")
            return 2
        append += " fwtests=" + only
    if a.bench:
        if not re.fullmatch(r"[\w.-]+", a.bench):
            print("--bench: a script name")
            return 2
        append += " fwbench=" + a.bench
    cmd = [a.qemu or "qemu-system-" + a.arch, "-accel", a.accel,
           "-machine", machine["machine"], "-cpu", machine["cpu"],
           "-m", a.memory, "-smp", a.smp,
           "-display", "none", "-monitor", "none", "-serial", "stdio",
           "-no-reboot", "-nodefaults",
           "-kernel", a.kernel, "-initrd", a.initrd, "-append", append]
    start = time.monotonic()
    proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, preexec_fn=raised_priority,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    sel = selectors.DefaultSelector()
    sel.register(proc.stdout, selectors.EVENT_READ)
    chunks = []
    timed_out = False
    while True:
        left = a.timeout - (time.monotonic() - start)
        if left <= 0:
            timed_out = True
            proc.kill()
            break
        if not sel.select(timeout=min(left, 1.0)):
            if proc.poll() is not None:
                break
            continue
        data = os.read(proc.stdout.fileno(), 65536)
        if not data:
            break
        chunks.append(data)
    proc.wait()
    elapsed = time.monotonic() - start
    text = b"".join(chunks).decode("utf-8", "replace").replace("\r", "")
    with open(a.log, "w") as f:
        f.write(text)

    problems, summary = judge(text, timed_out, a.timeout)
    if a.expect_splat:
        # the guest is meant to hit a kernel splat: proven when one shows
        found = [p for p in problems if p.startswith("console: ")]
        print("kernel guest: %.1f s, console in %s" % (elapsed, a.log))
        if found and not timed_out:
            print("splat detected as expected: " + found[0])
            return 0
        print("expected a kernel splat on the console; none was found")
        print("\n".join(text.splitlines()[-40:]))
        return 1
    for line in text.splitlines():
        if line.startswith("not ok"):
            print(line)
    print("kernel guest: %.1f s, console in %s" % (elapsed, a.log))
    if problems:
        print("\n".join(problems[:40]))
        print("---- last console lines ----")
        print("\n".join(text.splitlines()[-80:]))
        return 1
    print(summary)
    return 0


if __name__ == "__main__":
    sys.exit(main())
