"""Running nodeagent in a node of its own: settings, stand-in programs, and
what tests observe (console log, sockets, pid file); and the agent facing the
test mesh master (tools/meshmaster) in a second node."""
import json
import os
import subprocess

from fwtest import SOURCE_DIR, Node, Topology, build_path, sh
from fwtest import wait_for as fwtest_wait_for

AGENT = build_path("nodeagent", "nodeagent")
NVRAM = build_path("platform", "nvram", "nvram")
MASTER = os.path.join(SOURCE_DIR, "tools", "meshmaster", "meshmaster.py")
STANDIN_PATH = "/tmp/bin"
PATH = f"{STANDIN_PATH}:/usr/sbin:/usr/bin:/sbin:/bin"
EVENTS = "/tmp/master.jsonl"
MASTER_IP, NODE_IP = "10.77.0.1", "10.77.0.2"

# A stand-in iptables: records its arguments, one call per line.
IPTABLES = """#!/bin/sh
echo "$*" >> /tmp/iptables.log
"""


def wait_for(cond, timeout, step=0.05):
    """cond()'s first true value within timeout seconds, else its last."""
    return fwtest_wait_for(cond, timeout, step)


def install_program(node, name, text):
    """An executable stand-in program in the node's STANDIN_PATH."""
    path = node.path(f"{STANDIN_PATH}/{name}")
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, 0o755)


def nv_set(node, **kv):
    for k, v in kv.items():
        node.run(NVRAM, "set", f"{k}={v}")


def nv_get(node, key):
    """The setting's value, None when it is not set."""
    r = node.run(NVRAM, "get", key, check=False)
    return r.stdout.rstrip("\n") if r.returncode == 0 else None


class AgentNode:
    """One router with br0 and the agent's programs at hand."""

    def __init__(self, index=2, name=None):
        self.node = Node(name or f"agent{index}", index)
        pre = ["nsenter", "-t", str(self.node.pid), "-n", "--"]
        sh(*pre, "ip", "link", "add", "br0", "type", "bridge")
        sh(*pre, "ip", "link", "set", "br0", "address", self.node.mac)
        sh(*pre, "ip", "addr", "add", f"{self.node.ip}/24", "brd", "+", "dev", "br0")
        sh(*pre, "ip", "link", "set", "br0", "up")
        self.run("mkdir", "-p", STANDIN_PATH)
        self.add_program("iptables", IPTABLES)

    def close(self):
        self.node.stop()

    def run(self, *argv, **kw):
        return self.node.run(*argv, **kw)

    def add_program(self, name, text):
        install_program(self.node, name, text)

    def nvset(self, **kv):
        nv_set(self.node, **kv)

    def nvget(self, key):
        return nv_get(self.node, key)

    def nvunset(self, key):
        self.run(NVRAM, "unset", key)

    def support_mode(self, mask):
        self.run("mkdir", "-p", "/tmp/.trel")
        with open(self.node.path("/tmp/.trel/support_mode"), "w") as f:
            f.write(str(mask))

    def start_agent(self, timeout=20):
        """Runs the agent; returns the parent's exit status (the daemon, when
        there is one, lives on in the node)."""
        r = self.run("env", f"PATH={PATH}", AGENT, check=False, capture_output=False,
                     stdout=open(os.devnull, "w"), stderr=open(os.devnull, "w"),
                     timeout=timeout)
        return r.returncode

    def path(self, path):
        # /var/run is a link to /run: resolve it inside the node, not here.
        if path.startswith("/var/run/"):
            path = path[len("/var"):]
        return self.node.path(path)

    def read(self, path):
        path = path[len("/var"):] if path.startswith("/var/run/") else path
        try:
            with open(self.node.path(path)) as f:
                return f.read()
        except (FileNotFoundError, ProcessLookupError):
            # ProcessLookupError: a /proc file of a process that ended
            # between the open and the read.
            return None

    def console(self):
        return self.read("/tmp/console") or ""

    def wait_for(self, cond, timeout=10.0, step=0.1):
        return wait_for(cond, timeout, step)

    def agent_pid(self):
        text = self.read("/var/run/nodeagent.pid")
        if not text:
            return None
        pid = int(text)
        comm = self.read(f"/proc/{pid}/comm")
        return pid if comm == "nodeagent\n" else None

    def alive(self, pid):
        comm = self.read(f"/proc/{pid}/comm")
        return comm is not None and "zombie" not in (self.read(f"/proc/{pid}/status") or "").lower()

    def listening(self):
        """The agent's sockets in the node: TCP 7780 listening, UDP 7788
        bound, the IPC socket listening."""
        tcp = self.run("cat", "/proc/net/tcp").stdout
        udp = self.run("cat", "/proc/net/udp").stdout
        unix = self.run("cat", "/proc/net/unix").stdout
        out = set()
        for line in tcp.splitlines()[1:]:
            f = line.split()
            if f[1].endswith(":1E64") and f[3] == "0A":
                out.add("tcp7780")
        for line in udp.splitlines()[1:]:
            if line.split()[1].endswith(":1E6C"):
                out.add("udp7788")
        for line in unix.splitlines()[1:]:
            if line.rstrip().endswith("/var/run/confluo_ipc_socket"):
                out.add("ipc")
        return out

    def stop_agent(self, pid, timeout=15):
        self.run("kill", "-TERM", str(pid))
        return self.wait_for(lambda: not self.alive(pid), timeout)


class MasterRig:
    """The test mesh master in node 1, the agent's router in node 2."""

    def __init__(self, names, master_args=()):
        self.topo = Topology(2, names=names)
        self.m, self.n = self.topo[0], self.topo[1]
        self.master = self.m.popen("/usr/bin/python3", MASTER, "--listen", MASTER_IP,
                                   "--events", EVENTS, "--node", NODE_IP, *master_args,
                                   stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        assert self.master.stdout.readline().strip() == "meshmaster-ready"
        self.n.run("mkdir", "-p", STANDIN_PATH)
        self.pid = None

    def close(self):
        if self.master.poll() is None:
            self.master.stdin.close()
            try:
                self.master.wait(5)
            except subprocess.TimeoutExpired:
                self.master.kill()
        self.topo.close()

    def program(self, name, text):
        install_program(self.n, name, text)

    def nvset(self, **kv):
        nv_set(self.n, **kv)

    def nvget(self, key):
        return nv_get(self.n, key)

    def read(self, path):
        """The node's file, "" when there is none."""
        try:
            with open(self.n.path(path)) as f:
                return f.read()
        except (FileNotFoundError, ProcessLookupError):
            # ProcessLookupError: a /proc file of a process that ended
            # between the open and the read.
            return ""

    def events(self):
        """What the master saw and sent, one object a frame. A long line
        reaches the file in several writes: the last one is taken once its
        newline is there."""
        try:
            with open(self.m.path(EVENTS)) as f:
                return [json.loads(l) for l in f if l.endswith("\n") and l.strip()]
        except FileNotFoundError:
            return []

    def start(self):
        """Runs the agent in node 2 and waits for its pid file."""
        # The daemon keeps what it inherits: no pipes to wait on.
        r = self.n.run("env", f"PATH={PATH}", AGENT, check=False, timeout=30,
                       capture_output=False, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        assert r.returncode == 0
        self.pid = wait_for(lambda: int(self.read("/run/nodeagent.pid") or 0), 10)
        assert self.pid
