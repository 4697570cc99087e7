"""lanprobe on a router with several LAN interfaces, as a router with br0 and
a guest bridge has: the test's namespace is the router, with the bridges swA
(10.81.0.254/24), swB (10.82.0.254/24) and swC (IPv6 only, fd00:83::fe/64)
and no multicast route. Behind them, python3 SSDP devices in client
namespaces: A on swA, B on swB, C on both swA and swB (its location names a
host, so both interfaces reach the same location), D on swC speaking SSDP
over IPv6 only, and F on swA, which floods every search with thousands of
locations when the flood test starts it."""
import socket
import subprocess

import pytest

from fwtest import Node, build_path, sh
from fwtest.ssdp import SsdpPeer as Peer, split_line

LANPROBE = build_path("lanprobe", "lanprobe")
PER_HOST = 16  # devices kept from one answering host

A = "http://10.81.0.1:8080/a.xml"
B = "http://10.82.0.2:8080/b.xml"
C = "http://device-c.home.arpa:8080/c.xml"
D = "http://[fd00:83::4]:8080/d.xml"


def device(path, name):
    return {"path": path, "max_age": 1800, "friendly": name, "manufacturer": "Acme",
            "model": "M-" + name, "udn": "uuid:" + name}


def attach(node, links):
    """Joins the node to the router's bridges: [(bridge, ifname, address/prefix)]."""
    enter = ["nsenter", "-t", str(node.pid), "-n", "--"]
    for br, ifname, cidr in links:
        port = ("%s-%s" % (br, node.name))[:15]
        sh("ip", "link", "add", port, "type", "veth", "peer", "name", ifname, "netns",
           str(node.pid))
        sh("ip", "link", "set", port, "master", br, "up")
        sh(*enter, "ip", "link", "set", ifname, "up")
        if ":" in cidr:
            sh(*enter, "ip", "-6", "addr", "add", cidr, "nodad", "dev", ifname)
        else:
            sh(*enter, "ip", "addr", "add", cidr, "dev", ifname)


@pytest.fixture(scope="module")
def lan():
    nodes, peers = [], []
    try:
        for br, cidr in (("swA", "10.81.0.254/24"), ("swB", "10.82.0.254/24"),
                         ("swC", "fd00:83::fe/64")):
            sh("ip", "link", "add", br, "type", "bridge", "mcast_snooping", "0")
            if ":" in cidr:
                sh("ip", "-6", "addr", "add", cidr, "nodad", "dev", br)
            else:
                sh("ip", "addr", "add", cidr, "dev", br)
            sh("ip", "link", "set", br, "up")
        a, b, c, d, f = (Node(n, i) for i, n in enumerate("abcdf", 1))
        nodes += [a, b, c, d, f]
        attach(a, [("swA", "eth0", "10.81.0.1/24")])
        attach(b, [("swB", "eth0", "10.82.0.2/24")])
        attach(c, [("swA", "eth0", "10.81.0.3/24"), ("swB", "eth1", "10.82.0.3/24")])
        attach(d, [("swC", "eth0", "fd00:83::4/64")])
        attach(f, [("swA", "eth0", "10.81.0.6/24")])
        peers.append(Peer(a, "10.81.0.1", {"devices": [device("/a.xml", "A")]}))
        peers.append(Peer(b, "10.82.0.2", {"devices": [device("/b.xml", "B")]}))
        peers.append(Peer(c, "10.81.0.3,10.82.0.3",
                          {"devices": [device("/c.xml", "C")],
                           "base": "http://device-c.home.arpa:8080"}))
        peers.append(Peer(d, "fd00:83::4", {"devices": [device("/d.xml", "D")],
                                            "ifname": "eth0"}))
        yield {"f": f}
    finally:
        for p in peers:
            p.stop()
        for n in nodes:
            n.stop()
        for br in ("swA", "swB", "swC"):
            sh("ip", "link", "del", br, check=False)


def run(*args):
    return subprocess.run([LANPROBE, *args], capture_output=True, text=True, timeout=120)


def by_location(stdout):
    fields = [split_line(l) for l in stdout.splitlines()]
    assert all(len(f) == 8 for f in fields), stdout
    locs = {}
    for f in fields:
        assert f[2] not in locs, "two lines for %s" % f[2]
        locs[f[2]] = f
    return locs


def test_every_interface_once(lan):
    r = run()
    assert r.returncode == 0, r.stderr
    locs = by_location(r.stdout)
    assert set(locs) == {A, B, C, D}, r.stdout + r.stderr
    assert locs[A][:2] == ["10.81.0.1", "8080"] and locs[A][3] == "A"
    # Behind the second interface only.
    assert locs[B][:2] == ["10.82.0.2", "8080"] and locs[B][3] == "B"
    # Reached through both interfaces, one line; a named host has no address.
    assert locs[C][:2] == ["", "8080"] and locs[C][3] == "C"
    # Over IPv6 only.
    assert locs[D][:2] == ["fd00:83::4", "8080"] and locs[D][3:] == [
        "D", "Acme", "M-D", "uuid:D", "1800"]


def hold(port):
    """TCP and UDP sockets on every address of both families at port."""
    held = []
    for kind in (socket.SOCK_STREAM, socket.SOCK_DGRAM):
        s = socket.socket(socket.AF_INET6, kind)
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        s.bind(("::", port))
        if kind == socket.SOCK_STREAM:
            s.listen()
        held.append(s)
    return held


def test_held_port(lan):
    # Another process holds the port: the search takes the next free one and
    # says so, once per interface address.
    held = hold(49152)
    try:
        r = run("-p", "49152")
    finally:
        for s in held:
            s.close()
    assert r.returncode == 0, r.stderr
    assert set(by_location(r.stdout)) == {A, B, C, D}, r.stdout + r.stderr
    for entry in ("swA (10.81.0.254)", "swB (10.82.0.254)", "swC (fd00:83::fe)"):
        assert ("UPnP search on %s: port 49152 is in use, searching from port 49153" % entry
                in r.stderr), r.stderr
    # No free port from there on: every interface says why, and the tool
    # fails instead of reporting an empty LAN.
    held = hold(65535)
    try:
        r = run("-p", "65535")
    finally:
        for s in held:
            s.close()
    assert r.returncode == 1 and r.stdout == "", (r.stdout, r.stderr)
    for entry in ("swA (10.81.0.254)", "swB (10.82.0.254)", "swC (fd00:83::fe)"):
        assert ("UPnP search on %s not made: ports 65535 to 65535 all in use" % entry
                in r.stderr), r.stderr
    assert "No interface could be searched for UPnP devices" in r.stderr


def test_flood_from_one_host_is_bounded(lan):
    flood = Peer(lan["f"], "10.81.0.6", {"devices": [], "flood": 5000})
    try:
        r = run()
        served = flood.served()
    finally:
        flood.stop()
    assert r.returncode == 0, r.stderr
    locs = by_location(r.stdout)
    from_f = [l for l in locs if l.startswith("http://10.81.0.6:")]
    # Its share, and at most the shared one of datagrams whose frames the
    # packet socket missed (5,000 answers overflow its queue): those count to
    # the one "unknown" sender.
    assert 1 <= len(from_f) <= 2 * PER_HOST, len(from_f)
    # Descriptions are fetched only for the locations kept.
    assert served <= 2 * PER_HOST, served
    # The other devices are still found.
    assert {A, B, C, D} <= set(locs)
    assert 1 <= r.stderr.count("UPnP share of host 10.81.0.6 reached") <= 2, r.stderr
    assert "UPnP device table full" not in r.stderr, r.stderr
