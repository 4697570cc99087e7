#!/usr/bin/python3
"""Kernel scan scaling: boots the test guest under qemu with 4 vCPUs (TCG,
one host thread per vCPU) and runs bench/guest/scan-scaling.sh in it: HTTP
requests injected through the keel core stand-in, scanned by pktor, their
host names looked up by hostor, by one thread on one vCPU and by one thread
on each of the 4 vCPUs, alternately. Prints each run, the throughputs and
the ratio of the 4-vCPU throughput to 4 times the 1-vCPU one (1.0 is
linear), with the host's load average before and after.

    bench/kernel_scan_scaling.py BUILD_DIR [--smp N]
"""
import argparse
import os
import re
import subprocess
import sys


def cache_value(bdir, key):
    with open(os.path.join(bdir, "CMakeCache.txt"), encoding="utf-8") as f:
        for line in f:
            m = re.match(r"%s:[A-Z]+=(.*)$" % re.escape(key), line.strip())
            if m:
                return m.group(1)
    return None


def load():
    with open("/proc/loadavg", encoding="utf-8") as f:
        return " ".join(f.read().split()[:3])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--smp", type=int, default=4)
    a = ap.parse_args()
    src = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    kernel = cache_value(a.build, "FW_KERNEL_IMAGE")
    initrd = os.path.join(a.build, "kernel", "qemu", "initramfs.cpio.gz")
    log = os.path.join(a.build, "kernel", "qemu", "bench-console.log")
    if not kernel or not os.path.isfile(kernel) or not os.path.isfile(initrd):
        print("kernel scan scaling: guest kernel or initramfs missing (build the native tree)")
        return 1
    print("host load before: %s (nproc %d)" % (load(), os.cpu_count()))
    cmd = [sys.executable, os.path.join(src, "kernel", "qemu", "run-guest.py"),
           "--kernel", kernel, "--initrd", initrd, "--log", log,
           "--smp", str(a.smp), "--memory", "1024", "--accel", "tcg,thread=multi",
           "--bench", "scan-scaling", "--timeout", "3000"]
    r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                       text=True)
    print(r.stdout.rstrip())
    print("host load after: %s" % load())
    with open(log, encoding="utf-8", errors="replace") as f:
        console = f.read()
    runs = {}
    for m in re.finditer(r"^bench work=(\w+) cpus=(\d+) packets=(\d+) .*? ns=(\d+)",
                         console, re.M):
        work, cpus, pkts, ns = m.group(1), int(m.group(2)), int(m.group(3)), int(m.group(4))
        pps = pkts / (ns / 1e9) if ns else 0.0
        print("run: %s on %d vCPU(s), %d packets, %.1f ms, %.0f packets/s"
              % (work, cpus, pkts, ns / 1e6, pps))
        runs.setdefault((work, cpus), []).append(pps)
    many = max([c for (w, c) in runs if w == "scan"] or [0])
    if r.returncode != 0 or many < 2 or ("scan", 1) not in runs:
        print("kernel scan scaling: no result")
        return 1

    def ratio(work):
        # the best of each: the runs alternate, and the best is the one the
        # host's other work disturbed least
        one, all_ = max(runs[(work, 1)]), max(runs[(work, many)])
        return one, all_, all_ / (many * one)

    one, all_, r_scan = ratio("scan")
    print("scan scaling: 1 vCPU %.0f packets/s, %d vCPUs %.0f packets/s, %.2f of linear"
          % (one, many, all_, r_scan))
    if ("crc", 1) in runs and ("crc", many) in runs:
        _, _, r_crc = ratio("crc")
        print("machine limit (CRC-32, nothing shared): %.2f of linear; scan %.2f of that"
              % (r_crc, r_scan / r_crc if r_crc else 0.0))
    return 0


if __name__ == "__main__":
    sys.exit(main())
