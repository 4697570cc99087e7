#!/usr/bin/python3
"""Reads the outputs scripts/bench.sh kept in OUTDIR and prints one table:
benchmark, figure, ratio against its baseline, goal, whether it is met.

usage: scripts/bench_table.py OUTDIR
"""
import os
import re
import sys


def read(outdir, name):
    try:
        with open(os.path.join(outdir, name + ".txt"), encoding="utf-8",
                  errors="replace") as f:
            # Google Benchmark colours its console lines.
            return re.sub(r"\x1b\[[0-9;]*m", "", f.read())
    except OSError:
        return None


def rows(outdir):
    """(benchmark, figure, ratio text, goal text, met or None)."""
    out = []

    text = read(outdir, "nodeagent_crypto_bench")
    m = text and re.search(r"agent encrypt\+crc32: ([\d.]+) MB/s\nlibcrypto aes-256-ecb: ([\d.]+) "
                           r"MB/s\nratio ([\d.]+)", text)
    if m:
        r = float(m.group(3))
        s = re.search(r"openssl speed aes-256-ecb: ([\d.]+) MB/s", text)
        cross = f", openssl speed {s.group(1)}" if s else ""
        out.append(("nodeagent frame encrypt+checksum 32 KiB",
                    f"{m.group(1)} MB/s (libcrypto {m.group(2)}{cross} MB/s)",
                    f"{r:.3f} of libcrypto aes-256-ecb", ">= 0.5", r >= 0.5))
    else:
        out.append(("nodeagent frame encrypt+checksum 32 KiB", "no result", "", ">= 0.5", None))

    text = read(outdir, "nodeagent_wevent_bench")
    m = text and re.search(r"burst into the empty pile: ([\d.]+) ms\nburst into the 1 MiB pile: ([\d.]+) ms\n"
                           r"one at a time into the 1 MiB pile: ([\d.]+) ms per event.*\nratio ([\d.]+)", text)
    if m:
        r = float(m.group(4))
        out.append(("nodeagent 300 station events into a 1 MiB pile",
                    f"{m.group(2)} ms (into an empty pile {m.group(1)} ms, one event {m.group(3)} ms)",
                    f"{r:.2f}x the empty pile", "<= 3.0", r <= 3.0))
    else:
        out.append(("nodeagent 300 station events into a 1 MiB pile", "no result", "", "<= 3.0", None))

    text = read(outdir, "xr_bench")
    found = False
    for m in re.finditer(r"^\s*(\d+) bytes\s+([\d.]+) ns\s+([\d.]+) ns\s+([\d.]+)$", text or "",
                         re.M):
        found = True
        r = float(m.group(4))
        out.append((f"payload token search, {m.group(1)} bytes",
                    f"{m.group(2)} ns (memmem {m.group(3)} ns)",
                    f"{r:.2f}x memmem's time", "<= 1.0", r <= 1.0))
    for m in re.finditer(r"^\s*growth (\w+) (\d+) bytes (\d+) rules: ([\d.]+) ns, 10 rules "
                         r"([\d.]+) ns, ratio ([\d.]+)$", text or "", re.M):
        found = True
        r = float(m.group(6))
        # the goal: 1,000 rules at most 5 times 10 rules, at 64 and 1460 bytes
        goal = m.group(3) == "1000" and m.group(2) in ("64", "1460")
        out.append((f"payload scan, {m.group(1)} rules, {m.group(2)} bytes, {m.group(3)} rules",
                    f"{m.group(4)} CPU ns/packet (10 rules {m.group(5)})",
                    f"{r:.2f}x 10 rules", "<= 5.0" if goal else "-",
                    (r <= 5.0) if goal else None))
    if not found:
        out.append(("payload inspection (xr_bench)", "no result", "", "", None))

    text = read(outdir, "xr_flood_bench")
    found = False
    for m in re.finditer(r"^flooded (.*): indexed ([\d.]+) ms, every rule ([\d.]+) ms, ratio ([\d.]+)$",
                         text or "", re.M):
        found = True
        r = float(m.group(4))
        out.append((f"prefilter, flooded: {m.group(1)}", f"{m.group(2)} ms (every rule {m.group(3)} ms)",
                    f"{r:.2f}x every rule", "<= 10.0", r <= 10.0))
    if not found:
        out.append(("prefilter on flooded windows (xr_flood_bench)", "no result", "", "<= 10.0", None))

    text = read(outdir, "dexa_intake_bench")
    found = False
    goals = {1000: 0.1, 5000: 0.3}
    for block in re.finditer(r"^((?:known|new) device[^:\n]*):\n((?:  .*\n?)+)", text or "", re.M):
        for m in re.finditer(r"(\d+) hosts:\s+([\d.]+) us per observation, ratio to 250 hosts "
                             r"([\d.]+)", block.group(2)):
            found = True
            hosts, us = int(m.group(1)), float(m.group(2))
            goal = goals.get(hosts)
            out.append((f"dexa intake, {block.group(1)}, {hosts} hosts",
                        f"{us / 1000:.3f} ms/observation",
                        f"{float(m.group(3)):.2f}x at 250 hosts",
                        f"<= {goal} ms" if goal else "-",
                        (us / 1000 <= goal) if goal else None))
    if not found:
        out.append(("dexa intake", "no result", "", "", None))

    text = read(outdir, "dexa_lists_bench")
    found = False
    for block in re.finditer(r"^((?:ports|distinct)[^:\n]*):\n((?:  .*\n?)+)", text or "", re.M):
        for m in re.finditer(r"(\d+) bytes:\s+([\d.]+) ns per byte, ratio to \d+ bytes ([\d.]+)",
                             block.group(2)):
            found = True
            r = float(m.group(3))
            out.append((f"dexa mnlimport lists, {block.group(1)}, {m.group(1)} bytes",
                        f"{m.group(2)} ns/byte", f"{r:.2f}x at 64 KiB", "< 2.0", r < 2.0))
    if not found:
        out.append(("dexa mnlimport lists (dexa_lists_bench)", "no result", "", "< 2.0", None))

    text = read(outdir, "hostor_xac_bench")
    found = False
    for m in re.finditer(r"^\s*(\d+)\s+([\d.]+)\s+([\d.]+)\s+([\d.]+)\s+([\d.]+)\s+([\d.]+)$",
                         text or "", re.M):
        found = True
        xac, hs = float(m.group(2)), float(m.group(3))
        r = hs / xac if xac > 0 else 0.0
        out.append((f"hostor names, {m.group(1)} patterns",
                    f"{xac:.1f} ns/name (Hyperscan {hs:.1f})",
                    f"{r:.2f}x Hyperscan's throughput", ">= 1.5", r >= 1.5))
    if not found:
        out.append(("hostor names (hostor_xac_bench)", "no result", "", ">= 1.5", None))

    text = read(outdir, "dexa_ua_bench")
    m = text and re.search(r"dexa ua parser:\s+([\d.]+) texts/s\npython3-ua-parser:\s+([\d.]+) "
                           r"texts/s\nratio: ([\d.]+)x", text)
    if m:
        r = float(m.group(3))
        out.append(("user-agent parser", f"{m.group(1)} texts/s (python {m.group(2)})",
                    f"{r:.1f}x python3-ua-parser", ">= 50", r >= 50))
    else:
        out.append(("user-agent parser", "no result", "", ">= 50", None))

    text = read(outdir, "kernel_scan_scaling")
    m = text and re.search(r"scan scaling: 1 vCPU (\d+) packets/s, (\d+) vCPUs (\d+) packets/s, "
                           r"([\d.]+) of linear", text)
    if m:
        r = float(m.group(4))
        lim = re.search(r"machine limit \(CRC-32, nothing shared\): ([\d.]+) of linear", text)
        load = re.search(r"host load before: ([\d.]+)", text)
        extra = []
        if lim:
            extra.append(f"machine limit {lim.group(1)}")
        if load:
            extra.append(f"load {load.group(1)}")
        out.append((f"kernel scan scaling, {m.group(2)} vCPUs / 1",
                    f"{m.group(3)} / {m.group(1)} packets/s",
                    f"{r:.2f} of linear" + (f" ({', '.join(extra)})" if extra else ""),
                    ">= 0.8 of linear", r >= 0.8))
    else:
        out.append(("kernel scan scaling, 4 vCPUs / 1", "no result", "", ">= 0.8 of linear", None))
    return out


def main():
    if sys.argv[1:] in (["-h"], ["--help"]):
        print(__doc__.strip())
        return 0
    if len(sys.argv) != 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    table = [("benchmark", "figure", "ratio", "goal", "met")]
    for name, fig, ratio, goal, met in rows(sys.argv[1]):
        table.append((name, fig, ratio, goal, "-" if met is None else ("yes" if met else "NO")))
    widths = [max(len(r[i]) for r in table) for i in range(5)]
    print()
    for i, r in enumerate(table):
        print("  ".join(c.ljust(w) for c, w in zip(r, widths)).rstrip())
        if i == 0:
            print("  ".join("-" * w for w in widths))
    return 0


if __name__ == "__main__":
    sys.exit(main())
