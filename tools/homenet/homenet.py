#!/usr/bin/python3
"""homenet: the firmware's components at work in a small simulated home
network, every program taken from the staged image tree (--root) with the
stand-ins of the router's own parts laid over it (--standins).

It runs inside tools/nsrun (scripts/run.sh starts it there): this process's
network namespace is the home's switch, and each router is a nested node
(tests/lib/fwtest) joined to it by a veth pair:

  master   10.77.0.1  the test mesh master (tools/meshmaster)
  node-a   10.77.0.2  nodeagent: admission, restart as a mesh node,
  node-b   10.77.0.3    configuration sync, the join, then the node's
                        configuration check and reports
  router   10.77.0.4  dexa with mosquitto; simulated clients whose DHCP
                      records and user-agent line are published to the
                      broker as the traffic framework's core would;
                      lanprobe once, when the image has it
  printer  10.77.0.5  avahi-daemon publishing a printer over multicast DNS
  nas      10.77.0.6  minidlna announcing a media server over SSDP
  (guest)             with --kernel: the qemu guest with the framework's
                      modules started by `keelctl keel on`

Every line printed is read from a component's own output: the master's
event file, a node's console, settings and init signals, dexa's JSON-RPC
dumps (through dexactl), the guest's console. The run ends after
--duration seconds, or on SIGINT/SIGTERM, stops everything, copies the logs
to --log-dir and prints a summary table.
"""
import argparse
import contextlib
import errno
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "lib"))
import fwtest  # noqa: E402

MASTER_PY = os.path.join(SOURCE_DIR, "tools", "meshmaster", "meshmaster.py")
MASTER_EVENTS = "/tmp/master.jsonl"
STANDIN_BIN = "/tmp/bin"
NOLOAD_BIN = os.path.join(SOURCE_DIR, "tools", "nsrun", "noload")
MQTT_PORT = 1883
CTL_PORT = 34567
OB_KEY_BYTES = 16
CFG_VERSION = "2"
# Seconds after dexa's start when lanprobe runs (minidlna has announced by then).
LANPROBE_AFTER = 15
# What the master pushes to each admitted node: applied at once (type 19).
CFG_PUSH = {"notify_type": 19, "cfg_ver": CFG_VERSION,
            "time": {"time_zone": "CET-1CEST,M3.5.0,M10.5.0/3", "action_script": "restart_time"}}

# What the master's RSP_JOIN hands the node as its private features.
JOIN_PRIVATE = {"location": 1}
# What the node's messages to the master are, for the event lines.
REPORTS = {"REQ_JOIN": "join: its capabilities and features", "REQ_CHK": "configuration check",
           "ACK_CHK": "configuration check done", "REQ_RPT": "status report",
           "REQ_CLIENTLIST": "client list", "REQ_STALIST": "station list",
           "REQ_WEVENT": "wireless events", "REQ_TOPOLOGY": "topology question",
           "REQ_CHANGED_CONFIG": "changed settings"}

# What each node sends the master once it works as a mesh node.
EXPECTED_REPORTS = ("REQ_JOIN", "REQ_CHK", "ACK_CHK", "REQ_RPT")
# How long the parts have to come up (each node admitted and reporting, each
# client recognised, ...) before the run's duration starts anyway.
SETTLE_LIMIT = 240

NODE_NAMES = ["master", "node-a", "node-b", "router", "printer", "nas"]
AGENTS = ["node-a", "node-b"]

# The clients on the router's LAN. DHCP records as the core publishes them
# on vtx/keel/dhcp ("p4": the parameter request list, "v": the vendor class),
# the user-agent line on vtx/keel/ua.
CLIENTS = [
    {"name": "phone", "m": "D0:D0:03:12:34:01", "v4": "10.77.0.101", "h": "Galaxy-S23",
     "p4": [1, 3, 6, 15, 26, 28, 51, 58, 59, 43, 114, 108], "v": "android-dhcp-13"},
    {"name": "laptop", "m": "AC:ED:5C:12:34:02", "v4": "10.77.0.102", "h": "DESKTOP-7QK2M1",
     "p4": [1, 3, 6, 15, 31, 33, 43, 44, 46, 47, 119, 121, 249, 252], "v": "MSFT 5.0"},
    {"name": "tv-stick", "m": "58:CB:52:12:34:03", "v4": "10.77.0.103", "h": "Chromecast",
     "p4": [1, 3, 6, 15, 28, 33, 121]},
    {"name": "macbook", "m": "60:8B:0E:12:34:04", "v4": "10.77.0.104", "h": "Annas-MacBook-Air",
     "p4": [1, 121, 3, 6, 15, 108, 114, 119, 252, 95, 44, 46],
     "ua": "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 "
           "(KHTML, like Gecko) Version/17.0 Safari/605.1.15"},
]

# nodeagent's settings on a router that is about to join a mesh.
AGENT_SETTINGS = {
    "sw_mode": "1", "x_Setting": "0", "cfg_dbg": "1", "cfg_syslog": "1", "cfg_report_newob": "2",
    "productid": "RT-AX1800", "territory_code": "EU/01", "wan_ifnames": "eth9",
    "wan0_ifname": "eth9", "wl_ifnames": "eth6 eth7", "wlc_ssid": "home net",
    "wlc_auth_mode": "psk2", "wlc_crypto": "aes", "wlc_wpa_psk": "home net psk",
    "cfg_ver": "1", "time_zone": "GMT0", "lan_ifname": "br0",
}  # and lan_hwaddr, the node's own


class Output:
    """Event lines with the time since the start, and what the summary needs."""

    def __init__(self, stream, copy=None):
        self.t0 = time.monotonic()
        self.stream = stream
        self.copy = copy  # a file that keeps every line as well (events.txt)
        self.lock = threading.Lock()
        self.events = []
        self.unwritten = []  # (path, error) of each file the run could not write

    def write(self, text):
        self.stream.write(text)
        self.stream.flush()
        if self.copy:
            try:
                self.copy.write(text)
                self.copy.flush()
            except OSError as e:
                copy, self.copy = self.copy, None
                self._cannot_write(copy.name, e)
                try:
                    copy.close()
                except OSError:
                    pass

    def _cannot_write(self, path, error):
        self.unwritten.append((path, error))
        if len(self.unwritten) == 1:
            full = " (the disk that holds it is full)" if error.errno == errno.ENOSPC else ""
            self.stream.write(f"homenet: cannot write {path}: {error.strerror}{full}; "
                              "the logs kept there are incomplete\n")
            self.stream.flush()

    def cannot_write(self, path, error):
        """A file of the run's own (a log, the summary, the node list) that
        could not be written: said once, on the first, and the run fails."""
        with self.lock:
            self._cannot_write(path, error)

    def event(self, who, text):
        with self.lock:
            self.events.append((who, text))
            self.write("[%6.1fs] %-8s %s\n" % (time.monotonic() - self.t0, who, text))

    def note(self, text):
        with self.lock:
            self.write(text + "\n")


class Staged:
    """The staged image tree with the stand-ins' tree laid over it (the
    router's own parts: settings store, platform libraries, the framework's
    services and modules), and how their programs run in a node."""

    def __init__(self, root, standins=None):
        self.root = os.path.abspath(root)
        self.trees = [self.root] + ([os.path.abspath(standins)] if standins else [])
        self.lib = ":".join(os.path.join(t, "usr", "lib") for t in self.trees)
        # First the runner's module tools, which say why nothing loads here.
        self.path = ":".join([NOLOAD_BIN, STANDIN_BIN] +
                             [os.path.join(t, "usr", d) for d in ("sbin", "bin")
                              for t in self.trees] +
                             ["/usr/sbin", "/usr/bin", "/sbin", "/bin"])

    def prog(self, name):
        """The program's path in the first tree that has it."""
        paths = [os.path.join(t, "usr", "sbin", name) for t in self.trees]
        return next((p for p in paths if os.access(p, os.X_OK)), paths[0])

    def has(self, name):
        return os.access(self.prog(name), os.X_OK)

    def modules(self, release):
        """The kernel modules of every tree for a release."""
        kos = []
        for t in self.trees:
            kdir = os.path.join(t, "lib", "modules", release, "extra")
            if os.path.isdir(kdir):
                kos += [os.path.join(kdir, f) for f in os.listdir(kdir) if f.endswith(".ko")]
        return sorted(kos, key=os.path.basename)

    def env(self):
        return ["env", f"PATH={self.path}", f"LD_LIBRARY_PATH={self.lib}"]


def read_text(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except (FileNotFoundError, PermissionError, ProcessLookupError):
        return ""


def node_log(node, path):
    """A log file of the node, opened to append (a program's output)."""
    return open(node.path(path), "ab")


def write_file(node, path, text, mode=0o644):
    p = node.path(path)
    with open(p, "w") as f:
        f.write(text)
    os.chmod(p, mode)


def nvram_values(node):
    """A node's live settings, read from the store's file."""
    out = {}
    for line in read_text(node.path("/tmp/.nvram/values")).splitlines():
        k, sep, v = line.partition("=")
        if sep:
            out[k] = v.replace("\\n", "\n").replace("\\\\", "\\")
    return out


class FileTail:
    """New complete lines of a file that another process appends to."""

    def __init__(self, path):
        self.path = path
        self.pos = 0
        self.buf = ""

    def lines(self):
        try:
            with open(self.path, errors="replace") as f:
                f.seek(self.pos)
                data = f.read()
                self.pos = f.tell()
        except (FileNotFoundError, ProcessLookupError):
            return []
        self.buf += data
        *done, self.buf = self.buf.split("\n")
        return done


AVAHI_CONF = """[server]
host-name=office-printer
domain-name=local
use-ipv4=yes
use-ipv6=no
allow-interfaces=br0
enable-dbus=yes
[wide-area]
enable-wide-area=no
[publish]
publish-addresses=yes
publish-hinfo=no
publish-workstation=no
publish-domain=no
"""

PRINTER = ["Office Printer", "_ipp._tcp", "631", "ty=Brother HL-L2350DW", "usb_MFG=Brother",
           "usb_MDL=HL-L2350DW", "rp=ipp/print"]

MINIDLNA_CONF = """port=8200
network_interface=br0
media_dir=V,/tmp/media
friendly_name=Living Room NAS
db_dir=/tmp/minidlna
log_dir=/tmp/minidlna
inotify=no
notify_interval=30
serial=20261215
model_number=1
"""


class LanPeers:
    """Clients on the LAN that announce themselves: a printer published by
    avahi-daemon over multicast DNS, and a minidlna media server that
    announces itself over SSDP (UPnP)."""

    def __init__(self, net, printer, nas):
        self.net = net
        self.printer = printer
        self.nas = nas
        self.procs = []
        self.printer_failed = self.nas_failed = False
        # what was positively seen: the service published, the server up
        self.printer_published = self.nas_serving = False

    def start(self):
        self.start_printer()
        self.start_nas()

    def start_printer(self):
        n = self.printer
        write_file(n, "/tmp/dbus.conf", fwtest.DBUS_CONF)
        n.run("mkdir", "-p", "/tmp/avahi/services", "/run/dbus")
        write_file(n, "/tmp/avahi/avahi-daemon.conf", AVAHI_CONF)
        # The host's static service folder stays out of the node.
        n.run("mount", "--bind", "/tmp/avahi/services", "/etc/avahi/services", check=False)
        self.procs.append(self.logged(n, "/tmp/dbus.log", "dbus-daemon",
                                      "--config-file=/tmp/dbus.conf", "--nofork", "--nopidfile"))
        if not fwtest.wait_for(lambda: os.path.exists(n.path("/run/dbus/system_bus_socket")),
                               20, 0.1):
            self.net.out.event("printer", "no system bus: the printer is not published")
            self.printer_failed = True
            return
        self.procs.append(self.logged(n, "/tmp/avahi.log", "avahi-daemon", "--no-drop-root",
                                      "--no-chroot", "--no-rlimits",
                                      "-f", "/tmp/avahi/avahi-daemon.conf"))
        def avahi_answers():
            # (a daemon still starting may keep a browser waiting: that
            # browser is ended and another one tried)
            try:
                return n.run("avahi-browse", "-at", "-p", check=False,
                             timeout=20).returncode == 0
            except subprocess.TimeoutExpired:
                return False
        if not fwtest.wait_for(avahi_answers, 90, 0.5):
            self.net.out.event("printer", "avahi-daemon did not start")
            self.printer_failed = True
            return
        self.procs.append(self.logged(n, "/tmp/avahi-publish.log", "avahi-publish", "-s",
                                      *PRINTER))
        self.printer_published = True
        self.net.out.event("printer", f"avahi-daemon publishes \"{PRINTER[0]}\" "
                           f"({PRINTER[1]}, port {PRINTER[2]}, {PRINTER[3][3:]}) "
                           f"from office-printer.local, {n.ip}")

    def start_nas(self):
        n = self.nas
        n.run("mkdir", "-p", "/tmp/media", "/tmp/minidlna")
        write_file(n, "/tmp/media/holiday.mp4", "")
        write_file(n, "/tmp/minidlna.conf", MINIDLNA_CONF)
        self.procs.append(self.logged(n, "/tmp/minidlna.stderr", "minidlnad", "-f",
                                      "/tmp/minidlna.conf", "-P", "/tmp/minidlna/minidlna.pid",
                                      "-S"))
        if fwtest.wait_for(lambda: listening(n, 8200), 20, 0.2):
            self.nas_serving = True
            self.net.out.event("nas", f"minidlna serves \"Living Room NAS\" on {n.ip}:8200 "
                               "and announces it over SSDP")
        else:
            self.net.out.event("nas", "minidlna did not start")
            self.nas_failed = True

    @staticmethod
    def logged(node, log, *argv):
        """A peer started in the node, its output in the node's file log."""
        with node_log(node, log) as f:
            return node.popen(*argv, stdin=subprocess.DEVNULL, stdout=f, stderr=f)

    def stop(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()


def listening(node, port):
    """A TCP socket of the node listens on port (its network namespace seen
    through its process 1)."""
    for line in read_text(f"/proc/{node.pid}/net/tcp").splitlines()[1:]:
        f = line.split()
        if len(f) > 3 and f[1].endswith(":%04X" % port) and f[3] == "0A":
            return True
    return False


class Agent:
    """nodeagent in one node, restarted when it asks init to (as the
    router's init would) and, up to a limit, when it ends by itself."""

    MAX_RESTARTS = 6

    def __init__(self, net, node):
        self.net = net
        self.node = node
        self.name = node.name
        self.console = FileTail(node.path("/tmp/console"))
        self.signals = FileTail(node.path("/run/nsinit.signals"))
        self.pid = None
        self.starts = 0
        self.admitted = False
        self.cfg_applied = None
        self.cfg_sent_for = None  # the REQ_INFO event the configuration went out after
        self.restart_due = False
        self.failed = False  # did not start, or ended once too often
        self.last_line = ""
        self.applying = []  # (setting, old, new) of the apply in progress

    def setup(self):
        st = self.net.staged
        self.node.run("mkdir", "-p", STANDIN_BIN)
        # Stand-ins for the router's programs the agent starts: the firewall
        # (recorded) and the discovery command, which finds the master.
        write_file(self.node, f"{STANDIN_BIN}/iptables",
                   '#!/bin/sh\necho "$*" >> /tmp/iptables.log\n', 0o755)
        entries = f"<RT-SELF>{self.node.ip}>{self.node.mac.upper()}>1" \
                  f"<RT-CAP>{self.net.master.node.ip}>{self.net.master.node.mac.upper()}>1"
        write_file(self.node, f"{STANDIN_BIN}/vozuzovedavavero",
                   f"#!/bin/sh\nexec {st.prog('nvram')} set 'cfg_device_list={entries}'\n", 0o755)
        for k, v in dict(AGENT_SETTINGS, lan_hwaddr=self.node.mac.upper()).items():
            self.node.run(*st.env(), st.prog("nvram"), "set", f"{k}={v}")
        self.node.run(*st.env(), st.prog("nvram"), "commit")

    def start(self):
        st = self.net.staged
        self.starts += 1
        # The agent goes into the background; it keeps nothing of ours open.
        # What it says before it is in the background: kept with the logs.
        with node_log(self.node, "/tmp/nodeagent.stderr") as log:
            r = self.node.run(*st.env(), st.prog("nodeagent"), check=False, timeout=30,
                              capture_output=False, stdin=subprocess.DEVNULL,
                              stdout=log, stderr=log)
        self.pid = fwtest.wait_for(self._pid_from_file, 10, 0.1) if r.returncode == 0 else None
        mode = nvram_values(self.node).get("sw_mode", "?")
        what = "router mode" if mode == "1" else "mesh-node mode" if mode == "3" else f"sw_mode {mode}"
        if r.returncode != 0 or not self.pid:
            self.failed = True
            said = read_text(self.node.path("/tmp/nodeagent.stderr")).strip().splitlines()
            self.net.out.event(self.name, f"nodeagent did not start (exit {r.returncode})" +
                               (f": {said[-1]}" if said else ""))
        else:
            self.net.out.event(self.name, f"nodeagent started in {what} (pid {self.pid})")

    def _pid_from_file(self):
        text = read_text(self.node.path("/run/nodeagent.pid")).strip()
        if not text.isdigit():
            return None
        pid = int(text)
        return pid if read_text(self.node.path(f"/proc/{pid}/comm")) == "nodeagent\n" else None

    def alive(self):
        if not self.pid:
            return False
        status = read_text(self.node.path(f"/proc/{self.pid}/status"))
        return bool(status) and "zombie" not in status

    def poll(self):
        for line in self.console.lines():
            line = line.strip()
            if line:
                self.last_line = line
            if "approved by CAP and switch to RE mode" in line:
                self.net.out.event(self.name, "approved by the master: switches to mesh-node mode")
            elif "[cm_applyCfgAction(" in line:
                self.apply_line(line.split("]:", 1)[-1])
            elif "curState(6)" in line:
                self.net.out.event(self.name, "the master proved itself (join): checks its "
                                   "configuration with the master and reports to it")
            elif "connect does not alive" in line:
                self.net.out.event(self.name, "agent ends: no answer from the master for a minute")
        for line in self.signals.lines():
            sig, _, sender = line.partition(" ")
            if sig == str(signal.SIGTERM) and sender == str(self.pid):
                self.restart_due = True
                vals = nvram_values(self.node)
                self.net.out.event(self.name, "asks init to restart the router "
                                   f"(sw_mode {vals.get('sw_mode')}, re_mode {vals.get('re_mode')})")
        if self.pid and not self.alive():
            self.pid = None
            if self.restart_due:
                self.restart_due = False
                self.start()
            elif self.starts <= self.MAX_RESTARTS:
                self.net.out.event(self.name, f"nodeagent ended ({self.last_line!r}); started again")
                self.start()
            else:
                self.failed = True
                self.net.out.event(self.name, "nodeagent ended; no more restarts")

    def up(self):
        """Admitted, configured, and every kind of report reached the master."""
        sent = {name for (who, name) in self.net.master.reports if who == self.name}
        return self.admitted and self.cfg_applied is not None and set(EXPECTED_REPORTS) <= sent

    def apply_line(self, text):
        """The configuration apply's log: the settings it changes, the
        services it restarts, and its end."""
        m = re.match(r"change the value of (\S+) \((.*)->(.*)\)$", text)
        if m:
            self.applying.append(m.groups())
        elif text.startswith("notify (") and text.endswith(")"):
            self.applying.append(("service", text[len("notify ("):-1], None))
        elif text == "leave":
            changes, self.applying = self.applying, []
            ver = next((new for k, _, new in changes if k == "cfg_ver"), None)
            if ver is None:
                return
            self.cfg_applied = ver
            parts = [f"{k} {old} -> {new}" for k, old, new in changes
                     if k not in ("cfg_ver", "service")]
            parts += [f"{old} requested" for k, old, _ in changes if k == "service"]
            self.net.out.event(self.name, f"configuration version {ver} applied: "
                               + ("; ".join(parts) or "no setting changed"))

    def stop(self):
        if self.alive():
            self.node.run("kill", "-TERM", str(self.pid), check=False)
            fwtest.wait_for(lambda: not self.alive(), 15, 0.1)


class Master:
    """The test mesh master in its node, driven through its control lines."""

    def __init__(self, net, node):
        self.net = net
        self.node = node
        self.proc = None
        self.events = FileTail(node.path(MASTER_EVENTS))
        self.ctl_lock = threading.Lock()
        self.reports = {}
        self.group_key = ":".join("%02x" % b for b in os.urandom(32))

    def start(self):
        ob_key = os.urandom(OB_KEY_BYTES).hex()
        self.proc = self.node.popen("/usr/bin/python3", MASTER_PY, "--listen", self.node.ip,
                                    "--events", MASTER_EVENTS, "--approve", "none",
                                    "--ob-key", ob_key, stdin=subprocess.PIPE,
                                    stdout=subprocess.PIPE,
                                    stderr=open(self.node.path("/tmp/master.stderr"), "w"),
                                    text=True)
        if self.proc.stdout.readline().strip() != "meshmaster-ready":
            raise RuntimeError("the mesh master did not start")
        self.net.out.event("master", f"mesh master listening on {self.node.ip}:7788")

    def control(self, line):
        with self.ctl_lock:
            self.proc.stdin.write(line + "\n")
            self.proc.stdin.flush()
            return self.proc.stdout.readline().strip()

    def poll(self):
        for line in self.events.lines():
            try:
                ev = json.loads(line)
            except ValueError:
                continue
            agent = self.net.agent_by_ip(ev.get("peer"))
            if agent is None or ev.get("dir") != "in":
                continue
            name = ev.get("name", "")
            if name == "REQ_INFO" and isinstance(ev.get("json"), dict):
                self.on_info(agent, ev)
            elif name == "RSP_ADD" and isinstance(ev.get("json"), dict):
                if ev["json"].get("approval_result") == 1:
                    agent.admitted = True
                    self.net.out.event("master", f"{agent.name} admitted to the mesh "
                                       "(approval and onboarding key sent, RSP_ADD received)")
            elif name == "ACK_GKEY":
                self.net.out.event("master", f"{agent.name} took the mesh's group key")
            elif name in ("REQ_KU_NEWOB", "REQ_NC_NEWOB", "REP_OK_NEWOB", "RSP_NTF", "RES_NAK"):
                continue
            elif name:
                # Anything else a node sends (its reports, as they come).
                n = self.reports.setdefault((agent.name, name), 0)
                self.reports[(agent.name, name)] = n + 1
                if n == 0:
                    what = REPORTS.get(name)
                    self.net.out.event("master", f"{agent.name} sent {name}" +
                                       (f" ({what})" if what else ""))

    def on_info(self, agent, ev):
        info = ev["json"]
        if not agent.admitted:
            self.net.out.event("master", f"{agent.name} asks to join: model "
                               f"{info.get('model_name')}, MAC {info.get('new_re_mac')}, "
                               f"sw_mode {info.get('sw_mode')}")
            answer = self.control(f"@{agent.node.ip} add 1")
            if not answer.startswith("ok"):
                self.net.out.event("master", f"approval for {agent.name} failed: {answer}")
        elif agent.cfg_applied is None and agent.cfg_sent_for != ev.get("seq"):
            agent.cfg_sent_for = ev.get("seq")
            self.net.out.event("master", f"{agent.name} is back as a mesh node: sends the "
                               f"group key and configuration version {CFG_VERSION}")
            # The mesh's group key, a notification that takes the node out of
            # its start state (so its keep-alive check does not end it), the
            # configuration, then the join: the master proves itself, and the
            # node starts its periodic check and reports.
            for line in (f"gkey {self.group_key} 0", 'ntf {"notify_type": 4}',
                         f"ntf {json.dumps(CFG_PUSH)}", f"join {json.dumps(JOIN_PRIVATE)}"):
                answer = self.control(f"@{agent.node.ip} {line}")
                if not answer.startswith("ok"):
                    self.net.out.event("master", f"{line.split()[0]} for {agent.name} "
                                       f"failed: {answer}")
                    break

    def stop(self):
        if self.proc and self.proc.poll() is None:
            try:
                self.proc.stdin.write("quit\n")
                self.proc.stdin.close()
                self.proc.wait(10)
            except (OSError, subprocess.TimeoutExpired):
                self.proc.kill()
                self.proc.wait()


class Router:
    """The router node: mosquitto, dexa, and the clients' records."""

    def __init__(self, net, node):
        self.net = net
        self.node = node
        self.procs = []
        self.clients = {}   # MAC -> what dexa made of it
        self.published = set()
        self.dexa_up = False
        self.dexa_seen_up = False  # its control port listened once
        self.dexa = None  # its process
        # (exit status, its last words) of a dexa that failed at start or
        # ended during the run; None while it runs or has not started.
        self.dexa_failed = None
        self.mdns, self.upnp = {}, {}
        self.lanprobe_result = False  # not run yet; None: not in the image
        self.lanprobe_thread = None
        self.lanprobe_runs = 0  # a search that found nothing is tried again, twice
        self.started = time.monotonic()

    def start(self):
        st = self.net.staged
        n = self.node
        write_file(n, "/tmp/mosquitto.conf",
                   f"listener {MQTT_PORT} 127.0.0.1\nallow_anonymous true\n")
        self.procs.append(n.popen("mosquitto", "-c", "/tmp/mosquitto.conf",
                                  stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                  stderr=open(n.path("/tmp/mosquitto.log"), "w")))
        fwtest.wait_for(lambda: self.listening(MQTT_PORT), 10, 0.1)
        self.net.out.event("router", f"mosquitto broker on 127.0.0.1:{MQTT_PORT}")
        # dexa from the image with its databases in /share, as on the router;
        # its staged configuration with the broker and the LAN filled in.
        n.run("mkdir", "-p", "/share")
        n.run("mount", "--bind", os.path.join(st.root, "share"), "/share")
        ini = configure_ini(read_text(os.path.join(st.root, "usr", "etc", "dexa.ini")), {
            ("fs", "bin"): STANDIN_BIN,
            ("dexa", "lan"): "auto", ("dexa", "wan"): "eth9", ("dexa", "write_log"): "yes",
            ("mqtt", "broker_addr"): "127.0.0.1", ("mqtt", "broker_port"): str(MQTT_PORT),
            # Discovery passes often enough for a short run.
            ("mdns", "scan_interval"): "10", ("mdns", "read_interval"): "2",
            ("upnp", "scan_interval"): "10", ("upnp", "sync_interval"): "10",
            ("upnp", "timeout"): "3"})
        n.run("mkdir", "-p", STANDIN_BIN)
        write_file(n, "/tmp/dexa.ini", ini)
        self.start_dexa()

    def start_dexa(self):
        """dexa in the foreground, its errors in the router's
        /tmp/dexa.stderr; up once its control port listens. A dexa that
        ends first is named at once, with its status and last words."""
        st = self.net.staged
        n = self.node
        with open(n.path("/tmp/dexa.stderr"), "w") as err:
            self.dexa = n.popen(*st.env(), st.prog("dexa"), "-F", "-c", "/tmp/dexa.ini",
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)
        self.procs.append(self.dexa)
        self.dexa_up = bool(fwtest.wait_for(
            lambda: self.listening(CTL_PORT) or self.dexa.poll() is not None, 20, 0.1)) \
            and self.dexa.poll() is None
        if self.dexa_up:
            self.dexa_seen_up = True
            self.net.out.event("router", f"dexa running, control port 127.0.0.1:{CTL_PORT}")
        elif self.dexa.poll() is not None:
            self.dexa_ended("did not start")
        else:
            self.dexa_failed = (None, "")
            self.net.out.event("router", "dexa runs but did not open its control port "
                               f"127.0.0.1:{CTL_PORT} within 20 s")

    def dexa_ended(self, how):
        status = self.dexa.returncode
        said = read_text(self.node.path("/tmp/dexa.stderr")).strip().splitlines()
        self.dexa_up = False
        self.dexa_failed = (status, said[-1].strip() if said else "")
        self.net.out.event("router", f"dexa {how} ({describe_status(status)})" +
                           (f": {self.dexa_failed[1]}" if self.dexa_failed[1] else ""))

    def listening(self, port):
        return listening(self.node, port)

    def dexactl(self, *args):
        st = self.net.staged
        r = self.node.run(*st.env(), st.prog("dexactl"), *args, check=False, timeout=30)
        return r.stdout if r.returncode == 0 else None

    def publish(self):
        """The clients' records, as the core publishes them: again until dexa
        has each client (its subscription starts in the background)."""
        now = int(time.time())
        dhcp, ua = [], []
        for c in CLIENTS:
            if c["m"] in self.clients:
                continue
            rec = {k: c[k] for k in ("m", "v4", "h", "p4", "v") if k in c}
            rec["lt"] = now
            dhcp.append(rec)
            if "ua" in c:
                ua.append({"m": c["m"], "v4": c["v4"], "lt": now, "ua": c["ua"]})
        for topic, recs in (("vtx/keel/dhcp", dhcp), ("vtx/keel/ua", ua)):
            if recs:
                self.node.run("mosquitto_pub", "-h", "127.0.0.1", "-p", str(MQTT_PORT),
                              "-t", topic, "-m", json.dumps(recs), check=False, timeout=10)
                for r in recs:
                    key = (topic, r["m"])
                    if key not in self.published:
                        self.published.add(key)
                        what = "user-agent line" if topic.endswith("ua") else "DHCP record"
                        self.net.out.event("router", f"{what} of {r['m']} published on {topic}")

    def poll(self):
        if not self.dexa_up:
            return
        if self.dexa.poll() is not None:
            self.dexa_ended("ended")
            return
        if any(c["m"] not in self.clients for c in CLIENTS):
            self.publish()
        if self.lanprobe_due() and (self.lanprobe_thread is None or not self.lanprobe_thread.is_alive()) and \
                time.monotonic() - self.started > LANPROBE_AFTER * (1 + self.lanprobe_runs):
            # It searches for a while: the other parts go on meanwhile.
            self.lanprobe_thread = threading.Thread(target=self.lanprobe, daemon=True)
            self.lanprobe_thread.start()
        text = self.dexactl("dumpcli")
        try:
            view = json.loads(text) if text else None
        except ValueError:
            view = None
        if isinstance(view, dict):
            self.read_clients(view)
        for method, seen, what in (("dumpmdns", self.mdns, "mDNS service"),
                                   ("dumpupnp", self.upnp, "UPnP device")):
            for key, desc in found_entries(self.dump(method)):
                if key not in seen:
                    seen[key] = desc
                    self.net.out.event("router", f"{what} found: {desc}")

    def lanprobe_due(self):
        """A first search, or another after one that found nothing."""
        return self.lanprobe_result is False or (
            bool(self.lanprobe_result) and not self.lanprobe_result[1] and self.lanprobe_runs < 3)

    def lanprobe_done(self):
        searching = self.lanprobe_thread is not None and self.lanprobe_thread.is_alive()
        return not searching and not self.lanprobe_due()

    def printer(self):
        """dexa's description of the printer, once it has it."""
        return next((d for k, d in self.mdns.items() if k.startswith(PRINTER[0] + ".")), None)

    def nas(self):
        return next((d for d in self.upnp.values() if "Living Room NAS" in d), None)

    def lanprobe(self):
        """The one-shot UPnP discovery command of the image, once the media
        server has had time to announce itself."""
        st = self.net.staged
        if not st.has("lanprobe"):
            self.lanprobe_result = None
            return
        self.lanprobe_runs += 1
        self.net.out.event("router", "lanprobe searches the LAN for UPnP devices" +
                           (" again" if self.lanprobe_runs > 1 else ""))
        # Its own port: dexa's control point holds the default one.
        r = self.node.run(*st.env(), st.prog("lanprobe"), "-p", "5001", check=False,
                          timeout=180)
        with node_log(self.node, "/tmp/lanprobe.log") as log:
            log.write(f"# lanprobe -p 5001: exit {r.returncode}\n{r.stdout}{r.stderr}".encode())
        self.lanprobe_result = (r.returncode, lanprobe_lines(r.stdout))
        if r.returncode != 0:
            self.net.out.event("router", f"lanprobe ended with status {r.returncode}: "
                               f"{(r.stderr.strip().splitlines() or [''])[-1]}")
        for _, desc in self.lanprobe_result[1][:8]:
            self.net.out.event("router", f"lanprobe found: {desc}")
        if r.returncode == 0 and not self.lanprobe_result[1]:
            self.net.out.event("router", "lanprobe found nothing")

    def dump(self, method):
        """A dump command's text: written to a file of the router's /tmp
        (the stores may outgrow an inline answer), or the inline answer of
        a dexa that does not take the file."""
        path = f"/tmp/homenet-{method}.json"
        try:
            os.unlink(self.node.path(path))
        except FileNotFoundError:
            pass
        answer = self.dexactl(method, path)
        text = read_text(self.node.path(path))
        return text or answer

    def read_clients(self, view):
        nics = {n.get("id"): n for n in view.get("ns", []) if isinstance(n, dict)}
        rel = view.get("rs") if isinstance(view.get("rs"), dict) else {}
        for host in view.get("hs", []):
            if not isinstance(host, dict):
                continue
            # A client is named by its MACs, or by its address when dexa
            # knows it only from its announcements.
            macs = [nics[i].get("mac") for i in rel.get(str(host.get("id")), []) if i in nics]
            desc = {k: host.get(k) for k in ("type", "os", "vdr", "mdl") if host.get(k)}
            if not desc:
                continue
            names = host.get("hn") or []
            ids = [m.upper() for m in macs if m] or \
                [nics[i].get("ip") for i in rel.get(str(host.get("id")), [])
                 if i in nics and nics[i].get("ip")]
            for mac in ids:
                if self.clients.get(mac) == desc:
                    continue
                first = mac not in self.clients
                self.clients[mac] = desc
                label = names[0] if names else mac
                self.net.out.event("router", "client %s %s (%s): %s" % (
                    "recognised" if first else "updated", label, mac, describe_client(desc)))

    def stop(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(15)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()


def describe_status(status):
    """A process's end as the shell shows it: exit N, or the signal."""
    if status is None:
        return "still running"
    if status < 0:
        try:
            return f"killed by {signal.Signals(-status).name}"
        except ValueError:
            return f"killed by signal {-status}"
    return f"exit {status}"


def describe_client(desc):
    """dexa's view of a client: category, OS, vendor, model."""
    return ", ".join(f"{label} {desc[k]}" for k, label in (
        ("type", "category"), ("os", "OS"), ("vdr", "vendor"), ("mdl", "model")) if desc.get(k))


def found_entries(text):
    """(key, description) of each entry of a dumpmdns/dumpupnp answer: the
    service instances ("DNs") of an mDNS dump, else every entry of a JSON
    list or of an object's lists."""
    if not text:
        return []
    try:
        doc = json.loads(text)
    except ValueError:
        return []
    if isinstance(doc, dict) and isinstance(doc.get("DNs"), list):
        return [(d["domain"], describe_instance(d)) for d in doc["DNs"]
                if isinstance(d, dict) and isinstance(d.get("domain"), str)]
    if isinstance(doc, dict) and isinstance(doc.get("devices"), list):
        return [(d.get("udn") or d.get("location"), describe_device(
                    d.get("friendly_name"), d.get("manufacturer"), d.get("model_name"),
                    d.get("location"))) for d in doc["devices"]
                if isinstance(d, dict) and (d.get("udn") or d.get("location"))]
    if isinstance(doc, dict):
        items = list(doc.values()) if all(isinstance(v, (dict, list)) for v in doc.values()) \
            else [doc]
    elif isinstance(doc, list):
        items = doc
    else:
        return []
    out = []
    for it in items:
        if isinstance(it, list):
            for x in it:
                out.append((json.dumps(x, sort_keys=True), describe(x)))
        elif it:
            out.append((json.dumps(it, sort_keys=True), describe(it)))
    return out


def describe_device(name, manufacturer, model, location):
    """A UPnP device: its friendly name, model, maker and description URL."""
    text = f"\"{name or '?'}\""
    if model or manufacturer:
        text += f" ({' by '.join(x for x in (model, manufacturer) if x)})"
    return text + (f" at {location}" if location else "")


def lanprobe_lines(text):
    """(key, description) of each device line lanprobe printed:
    address;port;location;friendly name;manufacturer;model name;UDN;max-age,
    with \\, \\; \\n and \\r escaped in the fields."""
    out = []
    for line in text.splitlines():
        fields, cur, esc = [], "", False
        for ch in line:
            if esc:
                cur += {"n": "\n", "r": "\r"}.get(ch, ch)
                esc = False
            elif ch == "\\":
                esc = True
            elif ch == ";":
                fields.append(cur)
                cur = ""
            else:
                cur += ch
        fields.append(cur)
        if len(fields) != 8:
            continue
        addr, port, location, name, maker, model, udn, _age = fields
        out.append((udn or location, describe_device(name, maker, model, location)))
    return out


def describe_instance(d):
    """An mDNS service instance: its name, type, where it is and its TXT."""
    text = f"{d.get('instance') or d['domain']} ({d.get('service', '?')})"
    srv = d.get("srv_records")
    if isinstance(srv, list) and srv and isinstance(srv[0], dict):
        text += f" on {srv[0].get('target')}:{srv[0].get('port')}"
    txt = d.get("txt_record")
    if isinstance(txt, dict) and txt:
        text += ", " + " ".join(f"{k}={v}" for k, v in list(txt.items())[:4])
    return text


def describe(entry):
    if isinstance(entry, dict):
        keys = [k for k in ("friendlyName", "name", "fn", "hn", "host", "service", "type",
                            "deviceType", "dt", "ip", "mac", "manufacturer", "modelName", "model")
                if isinstance(entry.get(k), (str, int))]
        if keys:
            return ", ".join(f"{k} {entry[k]}" for k in keys[:5])
    return json.dumps(entry)[:160]


def configure_ini(text, values):
    """The INI text with values[(section, key)] set: an existing or
    commented-out line of the key in its section is replaced, a missing key
    is added at the section's end."""
    out, section, done = [], None, set()

    def flush_section():
        for (sec, key), v in values.items():
            if sec == section and (sec, key) not in done:
                out.append(f"{key} = {v}")
                done.add((sec, key))
    for line in text.splitlines():
        s = line.strip()
        if s.startswith("[") and s.endswith("]"):
            flush_section()
            section = s[1:-1].strip()
            out.append(line)
            continue
        key = s.lstrip(";").split("=", 1)[0].strip() if "=" in s else None
        if key is not None and (section, key) in values and (section, key) not in done:
            out.append(f"{key} = {values[(section, key)]}")
            done.add((section, key))
            continue
        out.append(line)
    flush_section()
    for (sec, key), v in values.items():
        if (sec, key) not in done:
            out += [f"[{sec}]", f"{key} = {v}"]
    return "\n".join(out) + "\n"


KERNEL_CACHE = "/var/cache/routerfw/kernel"
# How long a timed run waits past its end for the guest's report.
GUEST_GRACE = 600
GUEST_DIR = os.path.join(HERE, "guest")


class Guest:
    """The traffic framework in the qemu guest: the staged modules and
    keelctl, the framework's services, signature databases and a rule file
    built with the tree's builders, and guest/init.sh, which starts the
    framework, injects packets and reports on the console."""

    def __init__(self, net):
        self.net = net
        self.proc = None
        self.lines = []
        self.reader = None
        self.seen = {}
        self.ready = threading.Event()
        self.ended = threading.Event()
        self.console_path = "/tmp/guest-console.log"
        self.versions = None

    def release(self):
        mods = os.path.join(self.net.staged.root, "lib", "modules")
        rels = sorted(os.listdir(mods)) if os.path.isdir(mods) else []
        return rels[-1] if rels else None

    def prepare(self, work):
        st = self.net.staged
        rel = self.release()
        if not rel:
            raise RuntimeError("no kernel modules in the staged tree")
        kernel = os.path.join(KERNEL_CACHE, rel, "vmlinuz")
        if not os.path.isfile(kernel):
            raise RuntimeError(f"no kernel image {kernel} (scripts/setup.sh unpacks it)")
        os.makedirs(work, exist_ok=True)
        # Signature databases and the rule file, named as keel on finds them.
        sys.path.insert(0, os.path.join(SOURCE_DIR, "tools", "xdbgen"))
        import xdbgen
        sections, cur = {}, None
        for line in read_text(os.path.join(GUEST_DIR, "signatures.xdbt")).splitlines():
            line = line.strip()
            if line.startswith("[") and line.endswith("]"):
                cur = line[1:-1]
                sections[cur] = []
            elif line and not line.startswith("#") and cur:
                sections[cur].append(line)
        files = []
        for name, lines in sections.items():
            r = subprocess.run(["/usr/bin/python3", xdbgen.__file__, "-",
                                "-o", os.path.join(work, f"{name}.xdb")],
                               input="\n".join(lines) + "\n", text=True, capture_output=True)
            if r.returncode != 0:
                raise RuntimeError(f"signature database {name}: {r.stderr.strip()}")
            files.append(os.path.join(work, f"{name}.xdb"))
        r = subprocess.run(["/usr/bin/python3", os.path.join(SOURCE_DIR, "tools", "xrasm", "xrasm.py"),
                            os.path.join(GUEST_DIR, "rules.xrs"), "-o",
                            os.path.join(work, "keel.xr")], text=True, capture_output=True)
        if r.returncode != 0:
            raise RuntimeError(f"rule file: {r.stderr.strip()}")
        files.append(os.path.join(work, "keel.xr"))
        kos = st.modules(rel)
        progs = [st.prog(p) for p in ("keelctl", "keel_service", "keellogd") if st.has(p)]
        initrd = os.path.join(work, "homenet-initramfs.cpio.gz")
        r = subprocess.run(["/usr/bin/python3", os.path.join(SOURCE_DIR, "kernel", "qemu", "mkinitramfs.py"),
                            "--out", initrd, "--init", os.path.join(GUEST_DIR, "init.sh"),
                            "--release", rel, "--ko", *kos, "--programs", *progs, *files],
                           text=True, capture_output=True,
                           env=dict(os.environ, LD_LIBRARY_PATH=st.lib))
        if r.returncode != 0:
            raise RuntimeError(f"guest image: {r.stderr.strip()}")
        return kernel, initrd, len(kos)

    def start(self, work, limit):
        kernel, initrd, nko = self.prepare(work)
        # no_timer_check: an emulated guest on a busy host can miss the
        # timer ticks the kernel counts at boot and panic ("IO-APIC + timer
        # doesn't work!"). qemu runs a little above the normal priority
        # (where allowed) so that a busy machine cannot starve the emulation
        # past the run's limits (nice, which runs it at the normal priority
        # where it may not raise it); the kernel tests' guests do the same.
        append = (f"console=ttyS0 panic=-1 rdinit=/init no_timer_check "
                  f"homenet_limit={int(limit)}")
        self.console = open(self.console_path, "w")
        self.proc = subprocess.Popen(
            ["nice", "-n", "-5", "qemu-system-x86_64", "-accel", "tcg", "-machine", "q35", "-cpu", "max",
             "-m", "512", "-smp", "2", "-display", "none", "-monitor", "none",
             "-serial", "stdio", "-no-reboot", "-nodefaults",
             "-kernel", kernel, "-initrd", initrd, "-append", append],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.reader = threading.Thread(target=self.read, daemon=True)
        self.reader.start()
        self.net.out.event("guest", f"qemu guest booting: kernel {self.release()}, "
                           f"{nko} staged modules, keelctl")

    def read(self):
        buf = b""
        while True:
            data = os.read(self.proc.stdout.fileno(), 65536)
            if not data:
                break
            self.console.write(data.decode("utf-8", "replace").replace("\r", ""))
            self.console.flush()
            buf += data
            *done, buf = buf.split(b"\n")
            for raw in done:
                line = raw.decode("utf-8", "replace").strip("\r")
                if line.startswith("HOMENET "):
                    self.on_line(line[len("HOMENET "):])
        self.ended.set()

    def on_line(self, line):
        what, _, text = line.partition(" ")
        self.seen.setdefault(what, []).append(text)
        ev = self.net.out.event
        if what == "booted":
            ev("guest", f"guest kernel {text} up")
        elif what == "keel-on":
            ok = text.strip() == '{"r":{}}'
            ev("guest", ("framework on: " if ok else "framework did not start: ") +
               f"keelctl keel on answered {text}")
        elif what == "modules":
            ev("guest", f"modules loaded: {text.replace('|', ' ') or 'none'}")
        elif what == "modules-left":
            ev("guest", f"modules left: {text.replace('|', ' ') or 'none'}")
        elif what == "services":
            ev("guest", f"framework services running: {text}")
        elif what in ("xdb", "xr"):
            rows = [r.split(",") for r in text.split("|") if r]
            loaded = [r for r in rows if len(r) == 5 and r[1] != "0"]
            kind = "signature slots" if what == "xdb" else "rule slots"
            desc = "; ".join(f"slot {r[0]}: {self.db_name(what, r[4])} version "
                             f"{int(r[4]):#x}, {r[3]} bytes" for r in loaded)
            ev("guest", f"{kind} loaded: {len(loaded)} of {len(rows)}" +
               (f" ({desc})" if desc else ""))
        elif what == "keel-get":
            ev("guest", f"keelctl keel get: {text}")
        elif what == "pkt":
            client, proto, host, out = (text.split(" ", 3) + [""] * 3)[:4]
            matches = [m for m in out.split("|") if m.startswith("match")]
            res = "; ".join(matches) if matches else "no rule matched"
            ev("guest", f"packet injected ({client}, {proto} to {host}): {res}")
        elif what == "name":
            ev("guest", f"name lookup {text}")
        elif what == "keel-off":
            ev("guest", f"framework off: keelctl keel off answered {text}")
        elif what == "ready":
            self.ready.set()

    def db_name(self, what, version):
        """The database of signatures.xdbt with this version, or the rule file."""
        if what == "xr":
            return "rules"
        if self.versions is None:
            self.versions, cur = {}, None
            for line in read_text(os.path.join(GUEST_DIR, "signatures.xdbt")).splitlines():
                line = line.strip()
                if line.startswith("[") and line.endswith("]"):
                    cur = line[1:-1]
                elif line.startswith("version ") and cur:
                    self.versions[int(line.split()[1], 0)] = cur
        try:
            return self.versions.get(int(version), "database")
        except ValueError:
            return "database"

    def framework_on(self):
        return any(t.strip() == '{"r":{}}' for t in self.seen.get("keel-on", []))

    def slots(self):
        rows = [r.split(",") for t in self.seen.get("xdb", [])[:1] for r in t.split("|") if r]
        return sum(1 for r in rows if len(r) == 5 and r[1] != "0"), len(rows)

    def stop(self):
        if not self.proc or self.proc.poll() is not None:
            return
        try:
            self.proc.stdin.write(b"stop\n")
            self.proc.stdin.flush()
        except OSError:
            pass
        # keel off and the power-off take a while under emulation.
        if not self.ended.wait(90):
            self.proc.kill()
        try:
            self.proc.wait(30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


class Stopped(Exception):
    """A stop asked for while the network was still being set up."""


class HomeNet:
    def __init__(self, args, out):
        self.args = args
        self.out = out
        self.staged = Staged(args.root, args.standins)
        # While set-up runs, a stop cuts it short (on_signal raises Stopped);
        # the signal's name is kept for the summary.
        self.setting_up = False
        self.stopped_in_setup = None
        self.topo = None
        self.master = self.router = None
        self.agents = []
        self.peers = None
        self.guest = None
        self.stopping = threading.Event()

    def agent_by_ip(self, ip):
        return next((a for a in self.agents if a.node.ip == ip), None)

    def build(self):
        self.out.note(f"-- setting up the nodes: {', '.join(NODE_NAMES)}")
        self.topo = fwtest.Topology(len(NODE_NAMES), names=NODE_NAMES)
        nodes = dict(zip(NODE_NAMES, self.topo.nodes))
        self.master = Master(self, nodes["master"])
        self.router = Router(self, nodes["router"])
        self.agents = [Agent(self, nodes[n]) for n in AGENTS]
        self.peers = LanPeers(self, nodes["printer"], nodes["nas"])
        self.write_node_list()
        for node in self.topo.nodes:
            self.out.event(node.name, f"node up: br0 {node.ip}/24, MAC {node.mac}")

    def write_node_list(self):
        if not self.args.state_dir:
            return
        tmp = os.path.join(self.args.state_dir, "nodes.tmp")
        try:
            os.makedirs(self.args.state_dir, exist_ok=True)
            with open(tmp, "w") as f:
                for node in self.topo.nodes:
                    f.write(f"{node.name} {node.pid} {node.ip}\n")
            os.replace(tmp, os.path.join(self.args.state_dir, "nodes"))
        except OSError as e:
            # (--enter cannot find the nodes; the network itself runs)
            self.out.cannot_write(tmp, e)
            with contextlib.suppress(OSError):
                os.unlink(tmp)

    def run(self):
        self.setting_up = True
        self.build()
        if self.args.kernel:
            # The guest boots under emulation while the rest comes up.
            self.out.note("-- booting the framework's qemu guest (in the background)")
            self.guest = Guest(self)
            self.guest.start("/tmp/homenet-guest", max(self.args.duration, 0) + 3600)
        self.out.note("-- starting the mesh master")
        self.master.start()
        self.out.note("-- starting mosquitto and dexa on the router")
        self.router.start()
        self.out.note("-- starting the printer (avahi) and the media server (minidlna)")
        self.peers.start()
        self.out.note(f"-- starting nodeagent on {' and '.join(AGENTS)}")
        for a in self.agents:
            a.setup()
            a.start()
        self.setting_up = False
        # The time counts from when every part is up (or has failed for good).
        self.out.note("-- every part has started: waiting until each is up "
                      f"(at most {SETTLE_LIMIT} s)")
        started, deadline, settled = time.monotonic(), None, False
        while not self.stopping.is_set():
            if not settled:
                pending = self.pending()
                if not pending or time.monotonic() - started >= SETTLE_LIMIT:
                    settled = True
                    running = f"running {self.args.duration:g} s" if self.args.duration > 0 \
                        else "running until Ctrl-C"
                    failed = self.failed_parts()
                    self.out.note(f"-- not every part is up after {SETTLE_LIMIT} s "
                                  f"({', '.join(pending + failed)}): {running}" if pending else
                                  f"-- the network is up without {', '.join(failed)} "
                                  f"(failed, see above): {running}" if failed else
                                  f"-- the network is up: {running}")
                    if self.args.duration > 0:
                        deadline = time.monotonic() + self.args.duration
            if deadline and time.monotonic() >= deadline:
                if self.guest and not self.guest.ready.is_set() and not self.guest.ended.is_set() \
                        and time.monotonic() < deadline + GUEST_GRACE:
                    # The framework's report is part of the run: wait for it.
                    if not getattr(self, "_grace_said", False):
                        self._grace_said = True
                        self.out.note(f"-- {self.args.duration:g} s are up: waiting for the "
                                      "guest's report before stopping")
                else:
                    self.out.note(f"-- {self.args.duration:g} s are up: stopping")
                    break
            self.master.poll()
            for a in self.agents:
                a.poll()
            self.router.poll()
            self.stopping.wait(min(1.0, max(deadline - time.monotonic(), 0.05))
                               if deadline else 1.0)

    def failed_parts(self):
        """The parts that failed for good: they come up no more."""
        out = [a.name for a in self.agents if a.failed]
        if self.router and self.router.dexa_failed is not None:
            out.append("dexa")
        return out

    def pending(self):
        """The parts not up yet that still may come up."""
        out = [a.name for a in self.agents if not a.failed and not a.up()]
        r = self.router
        if r and r.dexa_up:
            out += [c["name"] for c in CLIENTS if c["m"] not in r.clients]
            if not self.peers.printer_failed and not r.printer():
                out.append("printer")
            if not self.peers.nas_failed and not r.nas():
                out.append("nas")
            if not r.lanprobe_done():
                out.append("lanprobe")
        if self.guest and not (self.guest.ready.is_set() or self.guest.ended.is_set()):
            out.append("framework")
        return out

    def stop(self):
        for part in [self.guest] + self.agents + [self.peers, self.router, self.master]:
            if part is None:
                continue
            try:
                part.stop()
            except Exception as e:  # a stop that fails must not keep the rest running
                self.out.note(f"stopping {getattr(part, 'name', type(part).__name__)}: {e}")
        self.keep_logs()
        if self.topo:
            self.topo.close()
        if self.args.state_dir:
            try:
                os.unlink(os.path.join(self.args.state_dir, "nodes"))
            except FileNotFoundError:
                pass

    def keep_logs(self):
        if not self.args.log_dir or not self.topo:
            return
        try:
            os.makedirs(self.args.log_dir, exist_ok=True)
        except OSError as e:
            self.out.cannot_write(self.args.log_dir, e)
            return
        if self.guest and os.path.isfile(self.guest.console_path):
            self.keep_log(self.guest.console_path,
                          os.path.join(self.args.log_dir, "guest-console.log"))
        picks = {"master": [MASTER_EVENTS, "/tmp/master.stderr"],
                 "router": ["/tmp/dexa.log", "/tmp/dexa.stderr", "/tmp/mosquitto.log",
                            "/tmp/dexa.ini", "/tmp/lanprobe.log"],
                 "printer": ["/tmp/dbus.log", "/tmp/avahi.log", "/tmp/avahi-publish.log"],
                 "nas": ["/tmp/minidlna.stderr", "/tmp/minidlna/minidlna.log"]}
        for a in AGENTS:
            picks[a] = ["/tmp/console", "/tmp/syslog/confluo.log", "/tmp/.nvram/values",
                        "/tmp/.rc/journal", "/run/nsinit.signals", "/tmp/nodeagent.stderr"]
        for node in self.topo.nodes:
            for p in picks.get(node.name, []):
                src = node.path(p)
                if os.path.isfile(src):
                    dst = os.path.join(self.args.log_dir,
                                       f"{node.name}-{p.strip('/').replace('/', '_')}")
                    self.keep_log(src, dst)

    def keep_log(self, src, dst):
        try:
            shutil.copyfile(src, dst)
        except OSError as e:
            # (what could be read of a log that could not be written whole
            # is no use: a part of it is removed)
            if e.filename != src:
                self.out.cannot_write(dst, e)
                with contextlib.suppress(OSError):
                    os.unlink(dst)

    def summary(self):
        """The summary table (printed and kept as summary.txt); returns the
        parts whose row shows a failure."""
        rows = []  # (part, state, detail, as expected)
        for a in self.agents:
            rows.append((a.name, "admitted" if a.admitted else "not admitted",
                         f"configuration version {a.cfg_applied} applied" if a.cfg_applied
                         else "no configuration applied",
                         a.admitted and a.cfg_applied is not None))
        for c in CLIENTS:
            desc = self.router.clients.get(c["m"]) if self.router else None
            rows.append((c["name"], "recognised" if desc else "not recognised",
                         describe_client(desc) if desc else c["m"], bool(desc)))
        if self.router:
            r = self.router
            peers = self.peers
            if r.dexa_failed is not None:
                status, said = r.dexa_failed
                if status is None:
                    rows.append(("dexa", "not up", f"no control port 127.0.0.1:{CTL_PORT} "
                                 "within 20 s of its start", False))
                else:
                    rows.append(("dexa", "ended" if r.dexa_seen_up else "not started",
                                 describe_status(status) + (f": {said}" if said else ""), False))
            elif r.dexa_seen_up:
                rows.append(("dexa", "running", f"control port 127.0.0.1:{CTL_PORT}", True))
            else:
                rows.append(("dexa", "not run", "the run ended before its turn" if not r.dexa
                             else "the run ended before its control port listened", False))
            printer, nas = r.printer(), r.nas()
            rows.append(("printer", "published" if peers and peers.printer_published
                         else "not published",
                         f"dexa's dumpmdns: {printer}" if printer else
                         f"not in dexa's dumpmdns ({len(r.mdns)} services there)", bool(printer)))
            rows.append(("nas", "serving" if peers and peers.nas_serving else "not serving",
                         f"dexa's dumpupnp: {nas}" if nas else
                         f"not in dexa's dumpupnp ({len(r.upnp)} devices there)", bool(nas)))
            searching = r.lanprobe_thread is not None and r.lanprobe_thread.is_alive()
            if r.lanprobe_result is None:
                rows.append(("lanprobe", "not run", "no lanprobe in the staged image", False))
            elif searching or (r.lanprobe_result and r.lanprobe_result[0] < 0):
                # Killed by a signal: the run's own stop ended its search.
                rows.append(("lanprobe", "stopped", "was stopped by the end of the run "
                             "while it searched", False))
            elif r.lanprobe_result is False and r.dexa_failed is not None:
                # Its turn comes while dexa runs: it searches beside dexa's
                # own control point, once that has had its time.
                rows.append(("lanprobe", "not run", "dexa ended before its turn"
                             if r.dexa_seen_up else "dexa did not start; lanprobe searches "
                             "once dexa is up", False))
            elif r.lanprobe_result is False:
                rows.append(("lanprobe", "not run", "the run ended before its turn", False))
            else:
                status, found = r.lanprobe_result
                rows.append(("lanprobe", f"exit {status}", f"{len(found)} found" + (
                    ": " + "; ".join(d for _, d in found[:3]) if found else ""),
                    status == 0 and bool(found)))
        if self.guest:
            on = self.guest.framework_on()
            loaded, total = self.guest.slots()
            pk = self.guest.seen.get("pkt", [])
            matched = sum(1 for t in pk if "match" in t)
            rows.append(("framework", "on" if on else "not on",
                         f"signature slots {loaded}/{total} loaded; "
                         f"{matched} of {len(pk)} packets matched a rule", on))
        else:
            rows.append(("framework", "not run", "scripts/run.sh --kernel boots its qemu guest",
                         True))
        reports = sorted({name for (_, name) in self.master.reports}) if self.master else []
        rows.append(("reports", f"{len(reports)} kinds", ", ".join(reports) or
                     "no report from a node reached the master",
                     bool(self.agents) and all(a.up() for a in self.agents)))
        w = [max(len(r[i]) for r in rows + [("part", "state", "")]) for i in range(2)]
        lines = ["", "summary", f"{'part':<{w[0]}}  {'state':<{w[1]}}  detail",
                 f"{'-' * w[0]}  {'-' * w[1]}  {'-' * 30}"]
        lines += [f"{r[0]:<{w[0]}}  {r[1]:<{w[1]}}  {r[2]}" for r in rows]
        failed = [r[0] for r in rows if not r[3]]
        if self.stopped_in_setup:
            # Parts that never had their turn did not fail: the run was cut short.
            lines += ["", f"result: the run was stopped during set-up (by {self.stopped_in_setup}), "
                      "before every part had started; the rows show how far it came"]
        else:
            lines += ["", "result: every part did what its row expects" if not failed else
                      f"result: {len(failed)} of {len(rows)} parts failed: {', '.join(failed)}"]
        if self.out.unwritten:
            path, e = self.out.unwritten[0]
            lines += [f"result: the run's own files could not all be written: {path}: {e.strerror}"]
        self.out.note("\n".join(lines))
        if self.args.log_dir:
            path = os.path.join(self.args.log_dir, "summary.txt")
            try:
                os.makedirs(self.args.log_dir, exist_ok=True)
                with open(path + ".tmp", "w") as f:
                    f.write("\n".join(lines[1:]) + "\n")
                os.replace(path + ".tmp", path)
            except OSError as e:
                self.out.cannot_write(path, e)
                with contextlib.suppress(OSError):
                    os.unlink(path + ".tmp")
        return failed


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--root", required=True, help="the staged image tree (out/rootfs)")
    ap.add_argument("--standins", help="the stand-ins' tree laid over it (out/standins)")
    ap.add_argument("--duration", type=float, default=0,
                    help="seconds to run once the network is up; 0 runs until SIGINT or SIGTERM")
    ap.add_argument("--kernel", action="store_true",
                    help="also start the traffic framework in the qemu guest")
    ap.add_argument("--log-dir", help="where the components' logs and the summary are kept")
    ap.add_argument("--state-dir", help="where the node list of the running network is kept")
    args = ap.parse_args(argv)
    if not os.access(os.path.join(args.root, "usr", "sbin", "nodeagent"), os.X_OK):
        print(f"homenet: no staged image in {args.root} (run scripts/build.sh)", file=sys.stderr)
        return 2

    events, unopened = None, None
    if args.log_dir:
        try:
            os.makedirs(args.log_dir, exist_ok=True)
            events = open(os.path.join(args.log_dir, "events.txt"), "a")
        except OSError as e:
            unopened = e
    out = Output(sys.stdout, events)
    if unopened:
        out.cannot_write(os.path.join(args.log_dir, "events.txt"), unopened)
    net = HomeNet(args, out)
    stopped_by = []

    def on_signal(sig, _frame):
        if not net.stopping.is_set():
            out.note(f"-- {signal.Signals(sig).name}: stopping")
            stopped_by.append(sig)
        net.stopping.set()
        if net.setting_up:
            # Whatever set-up step is waiting ends here; the stop below
            # takes down what has started.
            net.setting_up = False
            net.stopped_in_setup = net.stopped_in_setup or signal.Signals(sig).name
            raise Stopped()
    signal.signal(signal.SIGINT, on_signal)
    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGHUP, on_signal)
    # Out of the terminal's process group: a Ctrl-C reaches this process
    # (through scripts/run.sh and the runner's init), which stops the
    # components in order, instead of every component at once.
    try:
        os.setpgid(0, 0)
    except OSError:
        pass

    status = 0
    try:
        net.run()
    except Stopped:
        pass
    except Exception as e:
        out.note(f"homenet: {type(e).__name__}: {e}")
        status = 1
    finally:
        # Signals during the stop change nothing: the stop runs to its end.
        net.stopping.set()
        net.stop()
        failed = net.summary()
    # A stop by a signal ends with its usual status; otherwise any row that
    # shows a failure fails the run.
    if stopped_by:
        return 128 + stopped_by[0]
    if out.unwritten:
        return 1
    return status or (1 if failed else 0)


if __name__ == "__main__":
    sys.exit(main())
