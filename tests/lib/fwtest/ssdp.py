"""The small SSDP device of the system tests (dexa/tests/ssdp_peer.py) run in
a node, and the reader of lanprobe's result lines."""
import json
import os
import subprocess

from fwtest import SOURCE_DIR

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

    def stop(self):
        if self.p.poll() is None:
            self.p.kill()
        self.p.wait()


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
