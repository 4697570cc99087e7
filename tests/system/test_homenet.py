"""scripts/run.sh runs the staged image in a simulated home network: a timed
run's events and summary, a look inside a node while it runs, a stop by
Ctrl-C or SIGTERM, and after each run nothing left behind (processes, mounts,
network links, namespaces, files under /tmp).

This test runs inside the namespace runner, so "this machine" is the test's
own node; run.sh starts a nested runner there, as it does on a real
machine."""
import json
import os
import re
import select
import shutil
import signal
import subprocess
import time

import pytest

import fwtest
from fwtest import BUILD_DIR, SOURCE_DIR

RUN = os.path.join(SOURCE_DIR, "scripts", "run.sh")
# From the router: an mDNS question for printers and an SSDP search, each
# answered straight to the asking socket (legacy unicast, SSDP response).
PROBE = r"""
import socket, struct
def ask(data, group, port):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton("10.77.0.4"))
    s.settimeout(5)
    s.sendto(data, (group, port))
    try:
        data, addr = s.recvfrom(9000)
        return addr[0], data
    except socket.timeout:
        return None, b""
qname = b"".join(bytes([len(l)]) + l for l in b"_ipp._tcp.local".split(b".")) + b"\0"
ip, data = ask(struct.pack(">6H", 7, 0, 1, 0, 0, 0) + qname + struct.pack(">HH", 12, 1),
               "224.0.0.251", 5353)
print("mdns", ip, b"Office Printer" in data)
ip, data = ask(b'M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\n'
               b'MAN: "ssdp:discover"\r\nMX: 1\r\nST: ssdp:all\r\n\r\n',
               "239.255.255.250", 1900)
print("ssdp", ip, b"LOCATION: http://10.77.0.6:8200/" in data.upper().replace(b"HTTP://", b"http://"))
"""
CLIENTS = ["Galaxy-S23", "DESKTOP-7QK2M1", "Chromecast", "Annas-MacBook-Air"]


@pytest.fixture(scope="module")
def root(tmp_path_factory):
    """The build staged as scripts/build.sh stages it: the image, and beside
    it the stand-ins' tree that the run lays over it."""
    top = tmp_path_factory.mktemp("stage")
    for component, name in (("image", "rootfs"), ("standins", "standins")):
        subprocess.run(["cmake", "--install", BUILD_DIR, "--prefix", "/", "--component",
                        component], check=True, env=dict(os.environ, DESTDIR=str(top / name)),
                       capture_output=True, timeout=300)
    return str(top / "rootfs")


def holders_of(folder):
    """The processes (pid, path) with a file under folder open."""
    folder = os.path.realpath(folder) + "/"
    held = []
    for p in os.listdir("/proc"):
        if not p.isdigit():
            continue
        try:
            for fd in os.listdir(f"/proc/{p}/fd"):
                path = os.readlink(f"/proc/{p}/fd/{fd}")
                if path.startswith(folder):
                    held.append((int(p), path))
        except OSError:
            pass  # ended, or not ours to read
    return held


def snapshot():
    """What a run may not leave behind, as seen from here."""
    me = os.getpid()
    pids = set()
    for p in os.listdir("/proc"):
        if p.isdigit() and int(p) not in (1, me):
            try:
                with open(f"/proc/{p}/stat") as f:
                    # Our own short-lived helpers (ip, this snapshot's reads)
                    # are children of this process and gone by now.
                    if f.read().split()[2] != "Z":
                        pids.add(int(p))
            except (FileNotFoundError, ProcessLookupError):
                pass  # ended between the listing and the read
    with open("/proc/self/mountinfo") as f:
        mounts = sorted(" ".join(l.split()[3:5]) for l in f)
    links = subprocess.run(["ip", "-o", "link"], capture_output=True, text=True).stdout
    links = sorted(re.findall(r"^\d+: ([^:@]+)", links, re.M))
    netns = sorted(os.listdir("/run/netns")) if os.path.isdir("/run/netns") else []
    tmp = sorted(os.listdir("/tmp"))
    return {"pids": pids, "mounts": mounts, "links": links, "netns": netns, "tmp": tmp}


def run_args(root, state, *extra):
    standins = os.path.join(os.path.dirname(root), "standins")
    return ["bash", RUN, "--no-build", "--root", root, "--standins", standins,
            "--state", str(state), *extra]


def start_run(root, state, *extra):
    """run.sh in a session of its own, its output read from a pipe."""
    return subprocess.Popen(run_args(root, state, *extra), stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                            start_new_session=True)


def events(out, who):
    return [l for l in out.splitlines() if re.match(r"\[ *\d+\.\ds\] " + re.escape(who) + " ", l)]


def summary_rows(out):
    """{part: (state, detail)} of the summary table."""
    lines = out.split("\nsummary\n", 1)[1].splitlines()
    rows = {}
    for l in lines[2:]:
        m = re.match(r"(\S+)\s+(.+?)\s{2,}(.*)$", l)
        if m:
            rows[m.group(1)] = (m.group(2).strip(), m.group(3))
    return rows


def check_home(out):
    """What every run long enough shows: admissions, configuration, clients."""
    for node in ("node-a", "node-b"):
        assert any("started in router mode" in l for l in events(out, node)), out
        assert any(f"{node} admitted to the mesh" in l for l in events(out, "master")), out
        assert any("asks init to restart the router (sw_mode 3, re_mode 1)" in l
                   for l in events(out, node)), out
        assert any("started in mesh-node mode" in l for l in events(out, node)), out
        assert any("configuration version 2 applied: time_zone GMT0 -> CET-1CEST,M3.5.0,"
                   "M10.5.0/3; restart_time requested" in l for l in events(out, node)), out
        # The master proves itself (join); the node then checks its
        # configuration and reports its status.
        assert any("the master proved itself (join)" in l for l in events(out, node)), out
        for kind in ("REQ_JOIN", "REQ_CHK", "REQ_RPT (status report)"):
            assert any(f"{node} sent {kind}" in l for l in events(out, "master")), (kind, out)
    router = events(out, "router")
    for name in CLIENTS:
        seen = [l for l in router if f"client recognised {name} (" in l]
        assert seen, out
        # dexa's view names at least a category, an OS or a vendor.
        assert re.search(r"\): (category|OS|vendor) ", seen[0]), seen[0]
    rows = summary_rows(out)
    assert rows["node-a"] == ("admitted", "configuration version 2 applied"), rows
    assert rows["node-b"] == ("admitted", "configuration version 2 applied"), rows
    for name in ("phone", "laptop", "tv-stick", "macbook"):
        assert rows[name][0] == "recognised", rows
    assert rows["framework"][0] == "not run", rows
    assert rows["dexa"] == ("running", "control port 127.0.0.1:34567"), rows
    assert {"REQ_JOIN", "REQ_CHK", "ACK_CHK", "REQ_RPT"} <= set(rows["reports"][1].split(", ")), rows
    # The printer through dexa's mDNS client, the media server through its
    # UPnP control point and through lanprobe.
    assert any("mDNS service found: Office Printer (_ipp._tcp) on office-printer.local:631, "
               "ty=Brother HL-L2350DW" in l for l in router), out
    assert any("client recognised office-printer (10.77.0.5): category MFP, vendor Brother, "
               "model HL-L2350DW" in l for l in router), out
    nas = '"Living Room NAS" (Windows Media Connect compatible (MiniDLNA) by Justin Maggard) ' \
          'at http://10.77.0.6:8200/rootDesc.xml'
    assert any(f"UPnP device found: {nas}" in l for l in router), out
    assert any(f"lanprobe found: {nas}" in l for l in router), out
    assert rows["printer"][0] == "published", rows
    assert rows["printer"][1].startswith("dexa's dumpmdns: Office Printer (_ipp._tcp)"), rows
    assert rows["nas"] == ("serving", f"dexa's dumpupnp: {nas}"), rows
    assert rows["lanprobe"] == ("exit 0", f"1 found: {nas}"), rows
    assert any('avahi-daemon publishes "Office Printer" (_ipp._tcp, port 631' in l
               for l in events(out, "printer")), out
    assert any('minidlna serves "Living Room NAS" on 10.77.0.6:8200' in l
               for l in events(out, "nas")), out


def test_timed_run_shows_the_home_and_leaves_nothing(root, tmp_path):
    before = snapshot()
    state = tmp_path / "state"
    p = start_run(root, state, "--duration", "60")
    # When the run says the network is up and when it says the time is up.
    seen = {}
    out = ""
    try:
        for line in p.stdout:
            out += line
            for mark in ("-- the network is up: running 60 s", "-- 60 s are up: stopping"):
                if line.startswith(mark):
                    seen[mark] = time.monotonic()
        p.wait(timeout=400)
    finally:
        if p.poll() is None:
            os.killpg(p.pid, signal.SIGKILL)
            p.wait()
    # Every part did what its row expects.
    assert p.returncode == 0, out
    assert "\nresult: every part did what its row expects\n" in out, out
    assert len(seen) == 2, out
    # The 60 s count from the line that says so: never fewer. A pass of the
    # watch loop may follow, which a busy machine stretches: the late side
    # only has to tell a run that stops from one that goes on.
    ran = seen["-- 60 s are up: stopping"] - seen["-- the network is up: running 60 s"]
    assert 59 <= ran < 60 + 120, ran
    check_home(out)
    # The logs of the run are kept; the running network's state is gone.
    logs = state / "logs"
    assert (logs / "summary.txt").read_text().startswith("summary\npart ")
    # The event lines, and the peers' own logs, beside the components'.
    kept = (logs / "events.txt").read_text()
    assert "-- the network is up: running 60 s" in kept and "\nsummary\n" in kept
    assert events(out, "router")[0] in kept.splitlines()
    for name in ("printer-tmp_avahi.log", "nas-tmp_minidlna_minidlna.log",
                 "router-tmp_lanprobe.log", "node-a-tmp_nodeagent.stderr"):
        assert (logs / name).exists(), sorted(os.listdir(logs))
    assert "Living Room NAS" in (logs / "router-tmp_lanprobe.log").read_text()
    master = [json.loads(l) for l in (logs / "master-tmp_master.jsonl").read_text().splitlines()]
    assert any(e.get("name") == "RSP_ADD" for e in master)
    assert "change the value of cfg_ver (1->2)" in (logs / "node-a-tmp_console").read_text()
    assert "sw_mode=3\n" in (logs / "node-b-tmp_.nvram_values").read_text()
    # (run.lock stays: the lock a run holds; removing it could let two runs in)
    assert sorted(os.listdir(state)) == ["logs", "run.lock"]
    assert snapshot() == before


def read_until(proc, pred, timeout):
    """Standard output of proc until pred(text so far) holds."""
    text = ""
    end = time.monotonic() + timeout
    while not pred(text) and time.monotonic() < end:
        ready, _, _ = select.select([proc.stdout], [], [], 1.0)
        if ready:
            line = proc.stdout.readline()
            if not line:
                break
            text += line
    return text


@pytest.mark.parametrize("how", ["ctrl-c", "sigterm"])
def test_stop_by_signal_leaves_nothing(root, tmp_path, how):
    before = snapshot()
    state = tmp_path / "state"
    p = start_run(root, state, "--duration", "600")
    try:
        # (a bound only: on two busy cores the nodes alone take over a minute
        # to come up, and the timed run above is given 400 s)
        out = read_until(p, lambda t: "client recognised" in t and "admitted" in t, 400)
        assert "client recognised" in out, out
        # A look inside while it runs: dexa's dump and a node's settings.
        dump = subprocess.run(["bash", RUN, "--state", str(state), "--enter", "router",
                               "dexactl", "dumpcli"], capture_output=True, text=True, timeout=60)
        assert dump.returncode == 0, dump.stderr
        assert "hs" in json.loads(dump.stdout)
        nv = subprocess.run(["bash", RUN, "--state", str(state), "--enter", "node-a",
                             "nvram", "get", "productid"], capture_output=True, text=True,
                            timeout=60)
        assert nv.stdout.strip() == "RT-AX1800", nv.stderr
        # The printer and the media server answer on the router's LAN.
        probe = subprocess.run(["bash", RUN, "--state", str(state), "--enter", "router",
                                "/usr/bin/python3", "-c", PROBE], capture_output=True, text=True,
                               timeout=60)
        assert probe.stdout.split("\n")[:2] == ["mdns 10.77.0.5 True", "ssdp 10.77.0.6 True"], \
            probe.stdout + probe.stderr
        bad = subprocess.run(["bash", RUN, "--state", str(state), "--enter", "attic", "true"],
                             capture_output=True, text=True, timeout=60)
        assert bad.returncode == 2 and "no node attic" in bad.stderr
        # A command entered from outside cannot load modules either.
        caps = subprocess.run(["bash", RUN, "--state", str(state), "--enter", "router", "sh",
                               "-c", "grep CapBnd /proc/self/status; insmod /tmp/x.ko"],
                              capture_output=True, text=True, timeout=60)
        assert not int(caps.stdout.split()[1], 16) & (1 << 16), caps.stdout
        assert caps.returncode == 1 and "not allowed in a runner node" in caps.stderr
        if how == "ctrl-c":
            # The terminal signals the whole foreground process group.
            os.killpg(p.pid, signal.SIGINT)
        else:
            p.send_signal(signal.SIGTERM)
        rest, _ = p.communicate(timeout=120)
    finally:
        if p.poll() is None:
            os.killpg(p.pid, signal.SIGKILL)
            p.wait()
    out += rest
    # The usual status of a stop by that signal.
    assert p.returncode == {"ctrl-c": 130, "sigterm": 143}[how], (p.returncode, out)
    assert re.search(r"-- SIG(INT|TERM): stopping", out), out
    assert "\nsummary\n" in out
    assert summary_rows(out)["framework"][0] == "not run"
    assert not os.path.exists(state / "runner.pid") and not os.path.exists(state / "nodes")
    assert snapshot() == before


def test_without_terminal_the_run_has_an_end_and_stops_while_starting(root, tmp_path):
    before = snapshot()
    state = tmp_path / "state"
    p = start_run(root, state)
    try:
        out = read_until(p, lambda t: "node up" in t, 400)
        assert "run: standard input is no terminal: running for 45 s" in out, out
        # Progress while the nodes come up.
        assert "-- setting up the nodes: master, node-a" in out, out
        # Stopped while the components are still starting, by a hangup
        # (the terminal closed): named as such, with its usual status.
        p.send_signal(signal.SIGHUP)
        rest, _ = p.communicate(timeout=120)
    finally:
        if p.poll() is None:
            os.killpg(p.pid, signal.SIGKILL)
            p.wait()
    out += rest
    assert "-- SIGHUP: stopping" in out, out
    assert "SIGTERM" not in out, out
    assert p.returncode == 129, out
    assert "s are up" not in out
    # Set-up ends at the signal: nothing starts after it.
    after = out.split("-- SIGHUP: stopping", 1)[1].split("\nsummary\n")[0]
    assert not re.search(r"^\[ *\d+\.\ds\] |^-- starting", after, re.M), out
    assert "\nsummary\n" in out
    assert snapshot() == before


@pytest.mark.parametrize("when", ["-- starting nodeagent", "admitted to the mesh"])
def test_run_killed_hard_takes_its_network_with_it(root, tmp_path, when):
    """kill -9 of run.sh, while the parts start and while they run: every
    process of the network ends within seconds, its namespaces and mounts go,
    the lock is free for a new run, and nothing of the old one writes into the
    state folder any more."""
    before = snapshot()
    state = tmp_path / "state"
    p = start_run(root, state, "--duration", "600")
    try:
        out = read_until(p, lambda t: when in t, 400)
        assert when in out, out
        assert snapshot()["pids"] - before["pids"], "the network is not running"
        os.kill(p.pid, signal.SIGKILL)  # run.sh alone, as kill -9 does
        p.wait()
        assert fwtest.wait_for(lambda: snapshot()["pids"] == before["pids"], 15, 0.2), \
            snapshot()["pids"] - before["pids"]
    finally:
        if p.poll() is None:
            os.killpg(p.pid, signal.SIGKILL)
            p.wait()
    assert fwtest.wait_for(lambda: snapshot() == before, 10, 0.2)
    assert snapshot() == before
    enter = subprocess.run(["bash", RUN, "--state", str(state), "--enter", "router", "true"],
                           capture_output=True, text=True, timeout=60)
    assert enter.returncode == 1 and "no network is running" in enter.stderr, enter.stderr
    # A new run gets past the lock (and stops at the image it is given).
    new = subprocess.run(["bash", RUN, "--no-build", "--root", "/nonexistent", "--standins",
                          "/nonexistent", "--state", str(state), "--duration", "1"],
                         capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL)
    assert new.returncode == 1 and "no staged image in /nonexistent" in new.stderr, new.stderr
    logs = state / "logs"
    # Nothing of the old run is left to write into them: every process of
    # it has ended (above), and none of the new one holds a file there.
    assert not holders_of(logs), holders_of(logs)


def test_failures_show_in_the_exit_status_and_the_logs(root, tmp_path):
    """An image whose nodeagent fails at start: the nodes' rows fail, so the
    run does, and what the agent said is kept with the logs."""
    stage = tmp_path / "stage"
    shutil.copytree(os.path.dirname(root), stage, symlinks=True)
    agent = stage / "rootfs" / "usr" / "sbin" / "nodeagent"
    agent.unlink()
    agent.write_text("#!/bin/sh\necho 'nodeagent: cannot read its settings' >&2\nexit 1\n")
    agent.chmod(0o755)
    state = tmp_path / "state"
    r = subprocess.run(run_args(str(stage / "rootfs"), state, "--duration", "1"),
                       stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=600)
    out = r.stdout
    assert r.returncode == 1, (r.returncode, out, r.stderr)
    rows = summary_rows(out)
    assert rows["node-a"][0] == rows["node-b"][0] == "not admitted", rows
    assert rows["reports"][1] == "no report from a node reached the master", rows
    # The other parts came up: the duration started once every part was up
    # or had failed for good, so one second is enough for them.
    for name in ("phone", "laptop", "tv-stick", "macbook"):
        assert rows[name][0] == "recognised", rows
    assert rows["lanprobe"][0] == "exit 0", rows
    assert "\nresult: 3 of 12 parts failed: node-a, node-b, reports\n" in out, out
    logs = state / "logs"
    assert "cannot read its settings" in (logs / "node-a-tmp_nodeagent.stderr").read_text()
    assert any("nodeagent did not start (exit 1): nodeagent: cannot read its settings" in l
               for l in events(out, "node-a")), out
    assert "nodeagent did not start (exit 1)" in (logs / "events.txt").read_text()
    assert (logs / "summary.txt").read_text().endswith(
        "result: 3 of 12 parts failed: node-a, node-b, reports\n")


def test_a_dexa_that_fails_at_start_is_named(root, tmp_path):
    """An image whose dexa ends at start (and whose nodeagent does, so the
    run ends soon): dexa's line has its status and its error at once, its
    row says so, and lanprobe's row says why it did not run."""
    stage = tmp_path / "stage"
    shutil.copytree(os.path.dirname(root), stage, symlinks=True)
    for prog, said in (("dexa", "dexa: cannot open the client store"),
                       ("nodeagent", "nodeagent: cannot read its settings")):
        path = stage / "rootfs" / "usr" / "sbin" / prog
        path.unlink()
        path.write_text(f"#!/bin/sh\necho 'some start-up line' >&2\necho '{said}' >&2\nexit 1\n")
        path.chmod(0o755)
    state = tmp_path / "state"
    r = subprocess.run(run_args(str(stage / "rootfs"), state, "--duration", "1"),
                       stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=600)
    out = r.stdout
    assert r.returncode == 1, (r.returncode, out, r.stderr)
    router = events(out, "router")
    line = [l for l in router if "dexa did not start" in l]
    assert len(line) == 1 and line[0].endswith(
        "dexa did not start (exit 1): dexa: cannot open the client store"), router
    # Named when it ends, not once the 20 s wait for its control port is
    # over: the run's own clock says which (a busy machine can stretch
    # the start, never make it reach the end of that wait).
    started = next(l for l in router if "mosquitto broker on" in l)
    seconds = [float(re.match(r"\[ *([\d.]+)s\]", l).group(1)) for l in (started, line[0])]
    assert seconds[1] - seconds[0] < 20, router
    assert "-- the network is up without node-a, node-b, dexa (failed, see above)" in out, out
    rows = summary_rows(out)
    assert rows["dexa"] == ("not started", "exit 1: dexa: cannot open the client store"), rows
    assert rows["lanprobe"] == ("not run", "dexa did not start; lanprobe searches once dexa "
                                "is up"), rows
    assert "dexa did not start (exit 1)" in (state / "logs" / "events.txt").read_text()
    assert "cannot open the client store" in (state / "logs" / "router-tmp_dexa.stderr").read_text()
