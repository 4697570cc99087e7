"""Helpers for system tests: paths of the tree and small router topologies.

System tests run inside tools/nsrun, so the process that imports this module
is already alone in its own namespaces (its network namespace serves as the
switch of a topology). Nodes made here are nested nsrun instances: each has
its own /tmp, /run, /jffs, /data, processes and network stack, and is joined
to the switch by a veth pair. Everything dies with the test's namespace.
"""
import os
import random
import socket
import subprocess
import time

SOURCE_DIR = os.environ.get("FW_SOURCE_DIR") or os.path.abspath(
    os.path.join(os.path.dirname(__file__), "..", "..", ".."))
BUILD_DIR = os.environ.get("FW_BUILD_DIR") or os.path.join(SOURCE_DIR, "out", "build", "native")
NSRUN = os.path.join(SOURCE_DIR, "tools", "nsrun", "nsrun")


def build_path(*parts):
    """A file of the native build tree."""
    return os.path.join(BUILD_DIR, *parts)


def wait_for(pred, timeout=10.0, step=0.02):
    """pred()'s first true value within timeout seconds, else its last."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        v = pred()
        if v:
            return v
        time.sleep(step)
    return pred()


def free_port(kind=socket.SOCK_STREAM, host="127.0.0.1"):
    """A port free on host now, for a server that a test starts next.

    Taken from 20000-29999, below the node's client port range (50000-59999,
    which nsrun sets): a port the kernel hands out for a bind to port 0 comes
    from the client range, and a connection made before the server binds
    may take it as its own source port."""
    for _ in range(200):
        port = random.randrange(20000, 30000)
        with socket.socket(socket.AF_INET, kind) as s:
            try:
                s.bind((host, port))
            except OSError:
                continue
            return port
    raise RuntimeError("no free port in 20000-29999")


def sh(*argv, check=True, **kw):
    """Runs a command in the current namespace; returns CompletedProcess."""
    kw.setdefault("capture_output", True)
    kw.setdefault("text", True)
    return subprocess.run([str(a) for a in argv], check=check, **kw)


def run_as(uid, *argv, **kw):
    """Runs a command as the user uid (and the group of the same number),
    with no other groups; returns CompletedProcess (output captured as text
    unless kw says otherwise)."""
    kw.setdefault("capture_output", True)
    kw.setdefault("text", True)
    return subprocess.run(["setpriv", "--reuid=%d" % uid, "--regid=%d" % uid, "--clear-groups",
                           *[str(a) for a in argv]], **kw)


# A system bus of a node's own (for avahi-daemon), open to every local user:
# dbus-daemon --config-file with this text, its socket in the node's /run.
DBUS_CONF = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=/run/dbus/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
"""


def add_bridge(ip_cidr, name="br0", mac=None, netns_pid=None):
    """Gives the current namespace (or a node's) a bridge with one dummy port,
    the address, and a multicast route, as a router's LAN bridge has."""
    pre = [] if netns_pid is None else ["nsenter", "-t", str(netns_pid), "-n", "--"]
    sh(*pre, "ip", "link", "add", name, "type", "bridge")
    if mac:
        sh(*pre, "ip", "link", "set", name, "address", mac)
    sh(*pre, "ip", "addr", "add", ip_cidr, "brd", "+", "dev", name)
    sh(*pre, "ip", "link", "set", name, "up")
    sh(*pre, "ip", "route", "add", "224.0.0.0/4", "dev", name)


class Node:
    """One simulated router: a nested nsrun instance held open by a sleeper."""

    def __init__(self, name, index, subnet="10.77.0"):
        self.name = name
        self.index = index
        self.ip = f"{subnet}.{index}"
        self.mac = f"02:4e:00:00:00:{index:02x}"
        self._proc = subprocess.Popen(
            [NSRUN, "--hostname", name, "--ready", "--", "sleep", "infinity"],
            stdout=subprocess.PIPE, text=True)
        line = self._proc.stdout.readline().strip()
        if line != "nsrun-ready":
            raise RuntimeError(f"node {name} did not start: {line!r}")
        self.pid = self._init_pid()

    def _init_pid(self):
        # nsrun execs unshare, whose only child becomes the node's process 1,
        # nsinit: it says "nsrun-ready" once it has entered the node's root,
        # so commands entered through it see the node's own /tmp.
        path = f"/proc/{self._proc.pid}/task/{self._proc.pid}/children"
        for _ in range(500):
            with open(path) as f:
                kids = f.read().split()
            if kids:
                try:
                    with open(f"/proc/{kids[0]}/comm") as f:
                        if f.read().strip() == "nsinit":
                            return int(kids[0])
                except (FileNotFoundError, ProcessLookupError):
                    pass
            time.sleep(0.01)
        raise RuntimeError("node has no init process")

    def _enter(self, argv):
        return ["nsenter", "-t", str(self.pid), "-m", "-n", "-p", "-u", "-i", "-r", "-w", "--"] + [
            str(a) for a in argv]

    def run(self, *argv, check=True, **kw):
        """Runs a command inside the node and waits for it."""
        kw.setdefault("capture_output", True)
        kw.setdefault("text", True)
        return subprocess.run(self._enter(argv), check=check, **kw)

    def popen(self, *argv, **kw):
        """Starts a command inside the node."""
        return subprocess.Popen(self._enter(argv), **kw)

    def path(self, p):
        """The node's file p, reachable from outside through its root."""
        return f"/proc/{self.pid}/root{p}"

    def stop(self):
        if self._proc.poll() is None:
            self._proc.kill()
            self._proc.wait()


class Topology:
    """N nodes, each with br0 (address 10.77.0.<i>/24) whose port eth0 is a
    veth to the switch bridge sw0 of the current namespace."""

    def __init__(self, count, subnet="10.77.0", names=None):
        self.nodes = []
        self.ports = []
        sh("ip", "link", "add", "sw0", "type", "bridge")
        sh("ip", "link", "set", "sw0", "up")
        try:
            for i in range(1, count + 1):
                name = names[i - 1] if names else f"node{i}"
                node = Node(name, i, subnet)
                self.nodes.append(node)
                port = f"sw-{name}"[:15]
                sh("ip", "link", "add", port, "type", "veth", "peer", "name", "eth0",
                   "netns", str(node.pid))
                self.ports.append(port)
                sh("ip", "link", "set", port, "master", "sw0", "up")
                enter = ["nsenter", "-t", str(node.pid), "-n", "--"]
                sh(*enter, "ip", "link", "add", "br0", "type", "bridge")
                sh(*enter, "ip", "link", "set", "br0", "address", node.mac)
                sh(*enter, "ip", "link", "set", "eth0", "master", "br0", "up")
                sh(*enter, "ip", "addr", "add", f"{node.ip}/24", "brd", "+", "dev", "br0")
                sh(*enter, "ip", "link", "set", "br0", "up")
                sh(*enter, "ip", "route", "add", "224.0.0.0/4", "dev", "br0")
        except Exception:
            self.close()
            raise

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __getitem__(self, i):
        return self.nodes[i]

    def close(self):
        # The switch's ends of the veths go first, and with them the nodes'
        # ends: a killed node's namespace is torn down by the kernel later,
        # and the next topology would meet ports of the same names still
        # there.
        for port in self.ports:
            sh("ip", "link", "del", port, check=False)
        self.ports = []
        for n in self.nodes:
            n.stop()
        sh("ip", "link", "del", "sw0", check=False)
