"""Group datagrams between mesh nodes heard by a host of the LAN that holds
no key: it records node 1's broadcast and sends it again, many times, as
another type, back to node 1, and puts recorded datagrams' blocks together
into texts no node sealed. Each node takes a datagram with a NONCE once
and no splice at all; the honest twins: a question asked twice reaches the
others twice, each node's first broadcast reaches every other node, also
while the master hands the nodes a new group key one after another, and
datagrams without NONCE (peers that follow the protocol without it) are
taken each time. No honest datagram is refused."""
import itertools
import json
import os
import struct
import subprocess

import pytest

from fwtest import wait_for
from fwtest.meshrig import GROUP_KEY, RAST_SOCKET, MeshRig, PYTHON, mmcodec, wait_quiet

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

# A host of the LAN without any key that keeps the first COUNT datagrams of
# the type asked for from the address asked for; on "splice TO" it sends,
# for each pair (i, j) of them, i's blocks but its last followed by the
# whole of j (the header's length and CRC made to fit: they need no key),
# paced under the nodes' rate per sender, then says "sent N". It also prints each datagram it kept, as
# hex, for the test to look at.
SPLICER = r"""
import socket, struct, sys, time
src, want, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
sys.path.insert(0, sys.argv[4])
import mmcodec
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
s.bind(("", 7788))
print("ready", flush=True)
kept = []
while len(kept) < count:
    d, a = s.recvfrom(4096)
    if a[0] == src and len(d) >= 12 and struct.unpack(">I", d[:4])[0] == want:
        kept.append(d)
        print("heard " + d.hex(), flush=True)
for line in sys.stdin:
    _, to = line.split()
    n = 0
    for i, a in enumerate(kept):
        for j, b in enumerate(kept):
            if i == j:
                continue
            body = a[12:-16] + b[12:]
            s.sendto(mmcodec.frame(struct.unpack(">I", a[:4])[0], body), (to, 7788))
            n += 1
            time.sleep(0.15)
    print("sent %d" % n, flush=True)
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


def splices(node, sender):
    return node.console().count(f"datagram from {sender} pieced together from blocks already seen")


def refused(node, sender):
    return copies(node, sender) + splices(node, sender)


# What a node says when it refuses a datagram for what it is, not for being
# a copy of one taken.
REFUSALS = ("pieced together from blocks already seen", "memory of group datagrams full",
            "with a NONCE no node seals")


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


def readline(p, timeout):
    """The process's next output line, "" when none came within timeout."""
    import select
    ready, _, _ = select.select([p.stdout], [], [], timeout)
    return p.stdout.readline().strip() if ready else ""


def acl_of_16(node, sta):
    """An ACL from node's assistant whose text, as the node seals it with its
    NONCE, is a multiple of 16 bytes long: its NUL and padding fill the last
    block alone."""
    rast = {"EID": 4, "STA": sta, "CANDIDATE": "02:99:00:00:00:01", "F": ""}
    sealed = {"RAST": rast, "NONCE": "0" * 16}
    length = len(json.dumps(sealed, separators=(",", ":")))
    rast["F"] = "x" * (-length % 16)
    node.send_ipc({"RAST": rast})


def test_spliced_broadcasts_are_refused(rig):
    n1, n2, n3 = rig.nodes
    count = 4
    sp = rig.m.popen(PYTHON, "-c", SPLICER, n1.ip, "3", str(count),
                     os.path.dirname(mmcodec.__file__), stdin=subprocess.PIPE,
                     stdout=subprocess.PIPE, text=True)
    try:
        assert readline(sp, 30) == "ready"
        stas = []
        for _ in range(count):
            sta = new_sta()
            stas.append(sta)
            acl_of_16(n1, sta)
            heard = readline(sp, 40)
            assert heard.startswith("heard "), n1.console()[-2000:]
            # (the test holds the key: the text is as meant)
            plain = mmcodec.aes_decrypt(GROUP_KEY, bytes.fromhex(heard[6:])[12:])
            text = plain[:plain.index(b"\0")]
            assert len(text) % 16 == 0 and json.loads(text)["RAST"]["STA"] == sta, text
            for i in (1, 2):
                assert wait_count(rig.rast[i], sta, 1), rig.nodes[i].console()[-2000:]
        marks = [refused(n, rig.m.ip) for n in rig.nodes]
        sp.stdin.write("splice 10.77.0.255\n")
        sp.stdin.flush()
        assert readline(sp, 60) == f"sent {count * (count - 1)}"
        # Every node refuses each splice (node 1's own blocks among them):
        # the readers take the first text and ignore what follows it, so
        # each is i's text again, a copy.
        for n, mark in zip(rig.nodes, marks):
            assert wait_for(lambda: refused(n, rig.m.ip) >= mark + count * (count - 1), 40), \
                n.console()[-3000:]
        wait_quiet(2)
        for sta in stas:
            assert len(got(rig.rast[1], sta)) == 1 and len(got(rig.rast[2], sta)) == 1, sta
            assert got(rig.rast[0], sta) == []
    finally:
        sp.kill()
        sp.wait()
    # The honest twin: the mesh's next ACL, also a multiple of 16 bytes,
    # reaches both.
    sta = new_sta()
    acl_of_16(n1, sta)
    for i in (1, 2):
        assert wait_count(rig.rast[i], sta, 1), rig.nodes[i].console()[-2000:]


def questions(peer, sta):
    return [m["CFG"] for m in peer.received()
            if m and m.get("CFG", {}).get("STA") == sta and m["CFG"].get("EID") == "1"]


def test_datagrams_without_nonce_are_taken_each_time(rig):
    # Peers that follow the protocol seal the assistant's text as it is,
    # without NONCE: the same question from two nodes, and from one node
    # again later, reaches the assistant each time.
    n1, n2, n3 = rig.nodes
    sta = new_sta()
    text = json.dumps({"RAST": {"EID": 1, "STA": sta, "RSSI": -70, "BAND": "5G"}},
                      separators=(",", ":"))
    frame = rig.group_frame(1, text)
    n1.send_udp(frame, n3.ip)
    n2.send_udp(frame, n3.ip)
    assert wait_for(lambda: len(questions(rig.rast[2], sta)) >= 2, 30), n3.console()[-3000:]
    wait_quiet(20)
    n1.send_udp(frame, n3.ip)
    assert wait_for(lambda: len(questions(rig.rast[2], sta)) >= 3, 30), n3.console()[-3000:]
    wait_quiet(2)
    pips = sorted(q["PIP"] for q in questions(rig.rast[2], sta))
    assert pips == sorted([n1.ip, n2.ip, n1.ip])
    # Beside them the replay of a datagram with a NONCE still counts once.
    rec_text = json.dumps({"RAST": {"EID": 1, "STA": sta, "RSSI": -71, "BAND": "5G"},
                           "NONCE": "5b0e93c27d18fa46"}, separators=(",", ":"))
    nframe = rig.group_frame(1, rec_text)
    mark = copies(n3, n1.ip)
    for _ in range(3):
        n1.send_udp(nframe, n3.ip)
    assert wait_for(lambda: copies(n3, n1.ip) >= mark + 2, 30), n3.console()[-3000:]
    wait_quiet(2)
    assert len(questions(rig.rast[2], sta)) == 4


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


def test_no_honest_datagram_refused(rig):
    # Over the whole module: what the nodes sealed, and the peers without
    # NONCE, were never refused as a splice, for a full memory or a NONCE.
    for n in rig.nodes:
        lines = [l for l in n.console().splitlines() if any(r in l for r in REFUSALS)]
        honest = [l for l in lines if f"from {rig.m.ip} " not in l]
        assert honest == [], honest[:5]
