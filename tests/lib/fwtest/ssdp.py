"""The small SSDP device of the system tests (dexa/tests/ssdp_peer.py) and
minidlna, each run in a node, and the reader of lanprobe's result lines."""
import json
import os
import subprocess

from fwtest import SOURCE_DIR, wait_for

PEER = os.path.join(SOURCE_DIR, "dexa", "tests", "ssdp_peer.py")


class SsdpPeer:
    """ssdp_peer.py in node: addrs is its address or a comma-separated list."""

    def __init__(self, node, addrs, spec, port=8080):
        self.p = node.popen("/usr/bin/python3", PEER, addrs, str(port), json.dumps(spec),
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
        assert self.p.stdout.readline().strip() == "ready", self.p.stderr.read()

    def cmd(self, line):
        self.p.stdin.write(line + "\n")
        self.p.stdin.flush()
        return self.p.stdout.readline().split()

    def served(self):
        """The descriptions the peer has served so far."""
        return int(SsdpPeer.cmd(self, "count")[1])

    def rounds(self):
        """The rounds of searches the peer has heard so far (a pass of a
        control point's searches once, however many copies and families)."""
        return int(SsdpPeer.cmd(self, "rounds")[1])

    def requests(self):
        """(connections taken, [path of every request read]) so far."""
        self.p.stdin.write("requests\n")
        self.p.stdin.flush()
        r = json.loads(self.p.stdout.readline().split(" ", 1)[1])
        return r["connections"], r["paths"]

    def stop(self):
        if self.p.poll() is None:
            self.p.kill()
        self.p.wait()


MINIDLNA_CONF = """port=8200
network_interface=br0
media_dir=/tmp/minidlna/media
db_dir=/tmp/minidlna/db
log_dir=/tmp/minidlna/log
friendly_name=Test DLNA
inotify=no
"""


def minidlna(node, notify_interval=None, step=0.02):
    """minidlna in node as "Test DLNA" on port 8200 of its br0, its folders
    under the node's /tmp/minidlna; returned once the node reaches that port
    (30 s at most, looking every step seconds). notify_interval: the seconds
    between its announcements, when not minidlna's own."""
    conf = MINIDLNA_CONF
    if notify_interval is not None:
        conf += "notify_interval=%d\n" % notify_interval
    node.run("mkdir", "-p", "/tmp/minidlna/media", "/tmp/minidlna/db", "/tmp/minidlna/log")
    node.run("sh", "-c", "cat > /tmp/minidlna/minidlna.conf", input=conf)
    p = node.popen("minidlnad", "-S", "-f", "/tmp/minidlna/minidlna.conf",
                   "-P", "/tmp/minidlna/minidlna.pid",
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    connect = "import socket; socket.create_connection((%r, 8200), 2)" % node.ip
    assert wait_for(lambda: node.run("/usr/bin/python3", "-c", connect,
                                     check=False).returncode == 0, 30, step), \
        "minidlna does not answer on %s:8200" % node.ip
    return p


def split_line(line):
    """A lanprobe result line split into its fields, escapes undone."""
    fields, cur, i = [], "", 0
    while i < len(line):
        c = line[i]
        if c == "\\" and i + 1 < len(line):
            n = line[i + 1]
            cur += {"n": "\n", "r": "\r"}.get(n, n)
            i += 2
            continue
        if c == ";":
            fields.append(cur)
            cur = ""
        else:
            cur += c
        i += 1
    fields.append(cur)
    return fields
