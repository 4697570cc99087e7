"""Group datagrams between mesh nodes heard by a host of the LAN that holds
no key: it records node 1's broadcast and sends it again, many times, as
another type, back to node 1. Each node takes a datagram once; the
honest twins: a question asked twice reaches the others twice, each node's
first broadcast reaches every other node, also while the master hands the
nodes a new group key one after another."""
import itertools
import struct
import subprocess

import pytest

from fwtest import wait_for
from fwtest.meshrig import RAST_SOCKET, MeshRig, PYTHON, wait_quiet

_sta = itertools.count(1)

# A host of the LAN without any key: it listens on the nodes' port, keeps
# the first datagram of the type asked for from the address asked for, and
# on each "send TYPE COUNT ADDRESS" line sends it again COUNT times as TYPE
# (0: its own type) to ADDRESS, then says "sent".
RECORDER = r"""
import socket, struct, sys
src, want = sys.argv[1], int(sys.argv[2])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
s.bind(("", 7788))
print("ready", flush=True)
while True:
    d, a = s.recvfrom(4096)
    if a[0] == src and len(d) >= 12 and struct.unpack(">I", d[:4])[0] == want:
        break
print("heard", flush=True)
for line in sys.stdin:
    _, t, n, to = line.split()
    out = d if t == "0" else struct.pack(">I", int(t)) + d[4:]
    for _ in range(int(n)):
        s.sendto(out, (to, 7788))
    print("sent", flush=True)
"""

NEW_KEY_TEXT = ":".join("%02x" % b for b in range(0x70, 0x90))


def new_sta():
    return "aa:bb:cc:00:02:%02x" % next(_sta)


@pytest.fixture(scope="module")
def rig():
    r = MeshRig(3)
    r.rast = [r.daemon(n, RAST_SOCKET) for n in r.nodes]
    yield r
    r.close()


def acl(node, sta):
    node.send_ipc({"RAST": {"EID": 4, "STA": sta, "CANDIDATE": "02:99:00:00:00:01"}})


def got(peer, sta):
    return [m for m in peer.received() if m and m.get("CFG", {}).get("STA") == sta]


def wait_count(peer, sta, n, timeout=40):
    return wait_for(lambda: len(got(peer, sta)) >= n, timeout, 0.1)


def copies(node, sender):
    return node.console().count(f"copy of a datagram already taken, from {sender}, dropped")


class Recorder:
    def __init__(self, rig, src, ptype):
        self.p = rig.m.popen(PYTHON, "-c", RECORDER, src, str(ptype), stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True)
        assert self.p.stdout.readline().strip() == "ready"

    def heard(self):
        return self.p.stdout.readline().strip() == "heard"

    def send(self, count, ptype=0, to="10.77.0.255"):
        self.p.stdin.write(f"send {ptype} {count} {to}\n")
        self.p.stdin.flush()
        assert self.p.stdout.readline().strip() == "sent"

    def close(self):
        self.p.kill()
        self.p.wait()


def test_replayed_broadcast_counts_once(rig):
    n1, n2, n3 = rig.nodes
    sta = new_sta()
    rec = Recorder(rig, n1.ip, 3)
    try:
        acl(n1, sta)
        assert rec.heard()
        for i in (1, 2):
            assert wait_count(rig.rast[i], sta, 1), rig.nodes[i].console()[-2000:]
        marks = [copies(n, rig.m.ip) for n in rig.nodes]
        # Ten copies to every node, node 1 included (its own datagram).
        rec.send(10)
        for n, mark in zip(rig.nodes, marks):
            assert wait_for(lambda: copies(n, rig.m.ip) >= mark + 10, 40), n.console()[-3000:]
        # The same payload as a question (type 1) and as a forwarded
        # request (type 4), and many copies fast.
        rec.send(1, 1)
        rec.send(1, 4)
        rec.send(100)
        for n, mark in zip(rig.nodes, marks):
            assert wait_for(lambda: copies(n, rig.m.ip) >= mark + 12, 40), n.console()[-3000:]
        wait_quiet(2)
        assert len(got(rig.rast[1], sta)) == 1 and len(got(rig.rast[2], sta)) == 1
        assert got(rig.rast[0], sta) == []
        for n in rig.nodes:
            assert n.alive()
    finally:
        rec.close()
    # The honest twin: the assistant asks the same again; it reaches both.
    acl(n1, sta)
    for i in (1, 2):
        assert wait_count(rig.rast[i], sta, 2), rig.nodes[i].console()[-2000:]


def test_each_first_broadcast_reaches_every_node(rig):
    for i, n in enumerate(rig.nodes):
        sta = new_sta()
        acl(n, sta)
        for j, peer in enumerate(rig.rast):
            if j != i:
                assert wait_count(peer, sta, 1), rig.nodes[j].console()[-2000:]


def test_questions_reach_while_the_group_key_changes(rig):
    n1, n2, n3 = rig.nodes
    asked = []

    def ask_from(i):
        sta = new_sta()
        acl(rig.nodes[i], sta)
        asked.append((i, sta))
        for j, peer in enumerate(rig.rast):
            if j != i:
                assert wait_count(peer, sta, 1), (i, j, rig.nodes[j].console()[-3000:])

    # The master hands the new key to node 1 first: it asks, and a node
    # still under the old key asks.
    rig.control(f"@{n1.ip} gkey {NEW_KEY_TEXT} 0")
    ask_from(0)
    ask_from(1)
    rig.control(f"@{n2.ip} gkey {NEW_KEY_TEXT} 0")
    ask_from(2)
    ask_from(1)
    rig.control(f"@{n3.ip} gkey {NEW_KEY_TEXT} 0")
    for i in range(3):
        ask_from(i)
    # Each question reached each other node once.
    wait_quiet(2)
    for i, sta in asked:
        for j, peer in enumerate(rig.rast):
            assert len(got(peer, sta)) == (0 if j == i else 1), (i, j, sta)
