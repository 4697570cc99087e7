"""A mesh for system tests: the test mesh master (tools/meshmaster) and
several mesh nodes, each in its own namespaces, all on one switch bridge.

    with MeshRig(3) as rig:
        n1, n2, n3 = rig.nodes
        n1.send_ipc({"RAST": {...}})          # as a local daemon would
        rig.wait_event(lambda e: ...)          # what the master received

The master lives in the topology's first node (10.77.0.1); node i of
rig.nodes (i = 0, 1, 2, ...) is the topology's node i + 1, address
10.77.0.<i + 2>, br0 MAC 02:4e:00:00:00:<i + 2>. Each node runs nodeagent in
mesh-node mode (sw_mode 3, re_mode 1). Bring-up, for every node: the agent
finds the master through its discovery stand-in, runs the new-node key
exchange and sends REQ_INFO; the master hands it the rig's group key
(RSP_GKEY, answered ACK_GKEY) and a notification without a configuration
version, which takes the agent out of INIT for good (so the keep-alive check
never ends it). The rig is up when every node logged that state.

Local daemons are python3 peers (fwtest/daemon_peer.py) started per node with
DaemonPeer: they listen on a daemon socket, record every text the agent
writes to them and can answer as the daemon would.
"""
import json
import os
import subprocess
import sys
import time

from fwtest import SOURCE_DIR, Topology, build_path, wait_for

AGENT = build_path("nodeagent", "nodeagent")
NVRAM = build_path("platform", "nvram", "nvram")
MASTER = os.path.join(SOURCE_DIR, "tools", "meshmaster", "meshmaster.py")
FWSVC = os.path.join(SOURCE_DIR, "platform", "fwsvc")
PEER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "daemon_peer.py")
PYTHON = "/usr/bin/python3"
STANDIN_PATH = "/tmp/bin"
PATH = f"{STANDIN_PATH}:/usr/sbin:/usr/bin:/sbin:/bin"
EVENTS = "/tmp/master.jsonl"
SUBNET = "10.77.0"
MASTER_IP = f"{SUBNET}.1"
MASTER_MAC = "02:4E:00:00:00:01"
IPC_SOCKET = "/var/run/confluo_ipc_socket"
RAST_SOCKET = "/var/run/rast_ipc_socket"
CONNDIAG_SOCKET = "/var/run/conndiag_ipc_socket"

# The group key every node receives, as the master's key text.
GROUP_KEY = bytes(range(0x40, 0x60))
GROUP_KEY_TEXT = ":".join("%02x" % b for b in GROUP_KEY)

# The master's codec (frames, AES, CRC), for tests that speak to the nodes
# directly.
sys.path.insert(0, os.path.dirname(MASTER))
import mmcodec  # noqa: E402


def _under_run(path):
    # /var/run is a link to /run inside a node: resolve it there, not here.
    return path[len("/var"):] if path.startswith("/var/run/") else path


class MeshNode:
    """One mesh node of the rig: its namespaces (fwtest.Node) and its agent."""

    def __init__(self, rig, node):
        self.rig = rig
        self.node = node
        self.ip = node.ip
        self.mac = node.mac.upper()
        self.name = node.name
        self.pid = None

    # -- files, settings, programs --------------------------------------

    def run(self, *argv, **kw):
        return self.node.run(*argv, **kw)

    def popen(self, *argv, **kw):
        return self.node.popen(*argv, **kw)

    def path(self, path):
        return self.node.path(_under_run(path))

    def read(self, path, default=""):
        try:
            with open(self.path(path)) as f:
                return f.read()
        except (FileNotFoundError, ProcessLookupError):
            # ProcessLookupError: a /proc file of a process that ended
            # between the open and the read.
            return default

    def write(self, path, text, mode=0o644):
        full = self.path(path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w") as f:
            f.write(text)
        os.chmod(full, mode)

    def exists(self, path):
        return os.path.exists(self.path(path))

    def program(self, name, text):
        """An executable stand-in program on the agent's PATH."""
        self.write(f"{STANDIN_PATH}/{name}", text, 0o755)

    def nvset(self, **kv):
        for k, v in kv.items():
            self.run(NVRAM, "set", f"{k}={v}")

    def nvget(self, key):
        r = self.run(NVRAM, "get", key, check=False)
        return r.stdout.rstrip("\n") if r.returncode == 0 else None

    def nvunset(self, key):
        self.run(NVRAM, "unset", key, check=False)

    def console(self):
        return self.read("/tmp/console")

    def rc_journal(self):
        return self.read("/tmp/.rc/journal").splitlines()

    def install_firmware_service(self, server):
        """The firmware service stand-in (platform/fwsvc) as the node's
        service-controller hooks, downloading from the base URL server."""
        self.run("mkdir", "-p", "/tmp/.rc/hooks", "/tmp/.fwsvc", STANDIN_PATH)
        with open(os.path.join(FWSVC, "fwsvc")) as f:
            hook = f.read()
        for action in ("start_fw_check", "stop_fw_check", "stop_upgrade", "start_webs_upgrade",
                       "restart_upgrade"):
            self.write(f"/tmp/.rc/hooks/{action}", hook, 0o755)
        with open(os.path.join(FWSVC, "webs_download.sh")) as f:
            self.program("webs_download.sh", f.read())
        self.run("ln", "-sf", NVRAM, f"{STANDIN_PATH}/nvram")
        self.write("/tmp/.fwsvc/server", server)

    # -- the agent -------------------------------------------------------

    def start_agent(self):
        # The daemon keeps what it inherits: no pipes to wait on.
        r = self.run("env", f"PATH={PATH}", AGENT, check=False, timeout=60,
                     capture_output=False, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        assert r.returncode == 0, f"{self.name}: agent exited {r.returncode}"
        self.pid = wait_for(lambda: int(self.read("/run/nodeagent.pid") or 0), 30)
        assert self.pid, f"{self.name}: no pid file"

    def alive(self):
        if not self.pid:
            return False
        status = self.read(f"/proc/{self.pid}/status")
        return bool(status) and "zombie" not in status.lower()

    def stop_agent(self, timeout=30):
        if self.alive():
            self.run("kill", "-TERM", str(self.pid), check=False)
            wait_for(lambda: not self.alive(), timeout, 0.1)

    # -- talking to the agent as a local daemon --------------------------

    def send_ipc(self, obj, path=IPC_SOCKET):
        """Writes one JSON text (an object or a ready text) to the agent's IPC
        socket as a local daemon does: one connection, one text, closed."""
        text = obj if isinstance(obj, str) else json.dumps(obj)
        r = self.run(PYTHON, PEER, "send", "--socket", path, text, check=False)
        assert r.returncode == 0, r.stderr

    def send_udp(self, data, to=None):
        """One datagram to port 7788 from this node (default: br0 broadcast)."""
        script = ("import socket,sys\n"
                  "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
                  "s.setsockopt(socket.SOL_SOCKET,socket.SO_BROADCAST,1)\n"
                  "d=sys.stdin.buffer.read()\n"
                  "s.sendto(d,(sys.argv[1],7788))\n")
        r = self.run(PYTHON, "-c", script, to or f"{SUBNET}.255", input=data, text=False,
                     check=False)
        assert r.returncode == 0, r.stderr


class DaemonPeer:
    """A local daemon stand-in in one node (fwtest/daemon_peer.py): listens
    on its socket, records each text it receives, answers by its answer
    table. stall=True: listens but never accepts (a daemon that hangs)."""

    def __init__(self, mnode, socket_path, answers=None, stall=False):
        self.mnode = mnode
        self.socket_path = socket_path
        base = os.path.basename(socket_path)
        self.log = f"/tmp/peer-{base}.jsonl"
        self.answers = f"/tmp/peer-{base}.answers.json"
        self.set_answers(answers or {})
        argv = [PYTHON, PEER, "serve", "--socket", socket_path, "--log", self.log,
                "--answers", self.answers]
        if stall:
            argv.append("--stall")
        self.proc = mnode.popen(*argv, stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline().strip()
        assert line == "peer-ready", f"{mnode.name}: peer did not start: {line!r}"

    def set_answers(self, answers):
        """answers: {received "EID" text: reply object}; in the reply, texts
        "{NAME}" are replaced by the member NAME of the received "CFG"."""
        self.mnode.write(self.answers, json.dumps(answers))

    def received(self):
        """Every text received so far, parsed (None for a text that is not
        JSON), in order."""
        out = []
        # (a line is whole once its newline is there)
        for line in self.mnode.read(self.log).splitlines(keepends=True):
            if not line.endswith("\n"):
                break
            rec = json.loads(line)
            try:
                out.append(json.loads(rec["text"]))
            except ValueError:
                out.append(None)
        return out

    def wait_received(self, pred, timeout=30):
        return wait_for(lambda: next((m for m in self.received() if m is not None and pred(m)),
                                     None), timeout, 0.1)

    def clear(self):
        self.mnode.write(self.log, "")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


class MeshRig:
    """The master and count mesh nodes on one switch bridge, each node
    admitted and holding GROUP_KEY. settings: extra nvram settings of every
    node, set before its agent starts."""

    serial = 0

    def __init__(self, count=3, settings=None, master_args=()):
        MeshRig.serial += 1
        tag = MeshRig.serial
        # Fresh link names for each rig: a veth may outlive its node a moment.
        names = [f"m{tag}master"] + [f"m{tag}node{i}" for i in range(1, count + 1)]
        self.topo = Topology(count + 1, subnet=SUBNET, names=names)
        self.m = self.topo[0]
        self.nodes = [MeshNode(self, n) for n in self.topo.nodes[1:]]
        self.peers = []
        self._events_seen = 0
        try:
            self.master = self.m.popen(PYTHON, MASTER, "--listen", MASTER_IP, "--events", EVENTS,
                                       *master_args, stdin=subprocess.PIPE,
                                       stdout=subprocess.PIPE, text=True)
            assert self.master.stdout.readline().strip() == "meshmaster-ready"
            for n in self.nodes:
                self._prepare(n, settings or {})
            for n in self.nodes:
                n.start_agent()
            for n in self.nodes:
                self._admit(n)
        except BaseException:
            self.close()
            raise

    def _prepare(self, n, settings):
        n.run("mkdir", "-p", STANDIN_PATH)
        n.program("iptables", "#!/bin/sh\nexit 0\n")
        entry = f"<RT-CAP>{MASTER_IP}>{MASTER_MAC}>1"
        n.program("vozuzovedavavero", f"#!/bin/sh\nexec {NVRAM} set 'cfg_device_list={entry}'\n")
        base = {"sw_mode": 3, "re_mode": 1, "cfg_dbg": 1, "cfg_syslog": 1, "cfg_report_newob": 1,
                "productid": "RT-AX1800", "lan_ifname": "br0", "lan_hwaddr": n.mac}
        base.update(settings)
        n.nvset(**base)

    def _admit(self, n):
        got = self.wait_event(lambda e: e["dir"] == "in" and e["name"] == "REQ_INFO"
                              and e.get("peer") == n.ip, 90)
        assert got, f"{n.name}: no REQ_INFO\n{n.console()[-3000:]}"
        self.control(f"@{n.ip} gkey {GROUP_KEY_TEXT} 0")
        assert self.wait_event(lambda e: e["dir"] == "in" and e["name"] == "ACK_GKEY"
                               and e.get("peer") == n.ip, 30), f"{n.name}: no ACK_GKEY"
        # A notification without a configuration version: out of INIT.
        self.control(f'@{n.ip} ntf {{"notify_type": 4}}')
        assert wait_for(lambda: "curState(7)" in n.console(), 60, 0.1), \
            f"{n.name}: not settled\n{n.console()[-3000:]}"

    # -- the master ------------------------------------------------------

    def control(self, line):
        """One control line to the master; returns once it answered."""
        self.master.stdin.write(line + "\n")
        self.master.stdin.flush()
        answer = self.master.stdout.readline().strip()
        assert answer == f"ok {line}", answer
        return answer

    def events(self):
        """What the master saw and sent, one object a frame. A long line
        reaches the file in several writes: the last one is taken once its
        newline is there."""
        try:
            with open(self.m.path(EVENTS)) as f:
                return [json.loads(line) for line in f if line.endswith("\n") and line.strip()]
        except FileNotFoundError:
            return []

    def received(self, name, peer=None):
        """Messages of one type the master received (from one node)."""
        return [e for e in self.events() if e["dir"] == "in" and e["name"] == name
                and (peer is None or e.get("peer") == peer)]

    def wait_event(self, pred, timeout=30):
        return wait_for(lambda: next((e for e in self.events() if pred(e)), None), timeout, 0.1)

    # -- peers and frames ------------------------------------------------

    def daemon(self, mnode, socket_path, answers=None, stall=False):
        p = DaemonPeer(mnode, socket_path, answers, stall)
        self.peers.append(p)
        return p

    @staticmethod
    def group_frame(ptype, text, key=GROUP_KEY):
        """A datagram as the nodes send it: the text with its NUL, AES-256
        under the group key, behind the 12-byte header."""
        payload = text if isinstance(text, bytes) else mmcodec.text_payload(text)
        return mmcodec.frame(ptype, mmcodec.aes_encrypt(key, payload))

    # -- life ------------------------------------------------------------

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        for p in self.peers:
            p.stop()
        for n in getattr(self, "nodes", []):
            try:
                n.stop_agent(10)
            except Exception:  # the node may be gone already
                pass
        master = getattr(self, "master", None)
        if master and master.poll() is None:
            try:
                master.stdin.close()
                master.wait(5)
            except (subprocess.TimeoutExpired, OSError):
                master.kill()
        self.topo.close()


def wait_quiet(seconds):
    """A pause for things that must not happen: long enough for them to show
    on a loaded machine."""
    time.sleep(seconds)


__all__ = ["MeshRig", "MeshNode", "DaemonPeer", "GROUP_KEY", "GROUP_KEY_TEXT", "MASTER_IP",
           "IPC_SOCKET", "RAST_SOCKET", "CONNDIAG_SOCKET", "mmcodec", "wait_quiet"]
