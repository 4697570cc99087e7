"""Running nodeagent in a node of its own: settings, stand-in programs, and
what tests observe (console log, sockets, pid file)."""
import os
import time

from fwtest import Node, build_path, sh

AGENT = build_path("nodeagent", "nodeagent")
NVRAM = build_path("platform", "nvram", "nvram")
STANDIN_PATH = "/tmp/bin"
PATH = f"{STANDIN_PATH}:/usr/sbin:/usr/bin:/sbin:/bin"

# A stand-in iptables: records its arguments, one call per line.
IPTABLES = """#!/bin/sh
echo "$*" >> /tmp/iptables.log
"""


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
        path = self.node.path(f"{STANDIN_PATH}/{name}")
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, 0o755)

    def nvset(self, **kv):
        for k, v in kv.items():
            self.run(NVRAM, "set", f"{k}={v}")

    def nvget(self, key):
        r = self.run(NVRAM, "get", key, check=False)
        return r.stdout.rstrip("\n") if r.returncode == 0 else None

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
        except FileNotFoundError:
            return None

    def console(self):
        return self.read("/tmp/console") or ""

    def wait_for(self, cond, timeout=10.0, step=0.1):
        end = time.time() + timeout
        while time.time() < end:
            v = cond()
            if v:
                return v
            time.sleep(step)
        return cond()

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
