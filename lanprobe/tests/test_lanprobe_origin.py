"""lanprobe and the origin of answers on honest networks its rule once lost.
lanprobe runs on the switch of the test's namespace; the LAN hosts answer
its searches with frames they write themselves (dexa/tests/raw_ssdp_peer.py).

- A Wi-Fi extender in bridge mode: every frame of the devices behind it
  bears the extender's MAC, while the router leased a TV behind it the
  TV's own MAC (the DHCP client's). The TV is listed beside a static device
  behind the extender and one leased the extender's MAC (the honest twins).
- A host answering each search with forty locations in datagrams whose
  frames the packet socket cannot match (as when it falls behind a burst on
  a busy machine), before a TV whose answer is unmatched too: the TV is
  listed, the burst no more than one host's share."""
import json
import os
import subprocess

import pytest

import fwtest
from fwtest import Topology, build_path, sh
from fwtest.leases import run_with_keel_table
from fwtest.ssdp import split_line

LANPROBE = build_path("lanprobe", "lanprobe")
PEER = os.path.join(fwtest.SOURCE_DIR, "dexa", "tests", "raw_ssdp_peer.py")
SHARE = 16  # UPNP_DEVICES_PER_HOST


def desc(name):
    return {"friendly": name, "manufacturer": "Acme", "model": name, "udn": "uuid:" + name}


@pytest.fixture(scope="module")
def lan():
    with Topology(1, names=["lan"]) as topo:
        sh("ip", "addr", "add", "10.77.0.254/24", "dev", "sw0")
        sh("ip", "route", "add", "224.0.0.0/4", "dev", "sw0")
        for a in ("10.77.0.5", "10.77.0.6", "10.77.0.7"):
            topo[0].run("ip", "addr", "add", a + "/24", "dev", "br0")
        with open("/sys/class/net/sw0/address") as f:
            topo.router_mac = f.read().strip()
        yield topo


def start_peer(node, spec):
    p = node.popen("/usr/bin/python3", PEER, "br0", json.dumps(spec), stdin=subprocess.PIPE,
                   stdout=subprocess.PIPE, text=True)
    assert p.stdout.readline().strip() == "ready"
    return p


def stop_peer(p):
    # Told to quit (nsenter's child would outlive a kill of nsenter): its
    # sockets are closed when it has exited.
    p.stdin.write("quit\n")
    p.stdin.close()
    p.wait(timeout=60)


def listed(stdout):
    return {split_line(l)[2]: split_line(l) for l in stdout.splitlines()}


def test_devices_behind_an_extender_are_listed(lan):
    ext = lan[0]
    tv, static, own = ("http://10.77.0.%d:8080/d.xml" % i for i in (5, 6, 7))
    spec = {"router_mac": lan.router_mac,
            "answers": [{"src": "10.77.0.%d" % i, "mac": ext.mac, "locations": [loc]}
                        for i, loc in ((5, tv), (6, static), (7, own))],
            "http": [{"addr": "10.77.0.%d" % i, "port": 8080, "paths": {"/d.xml": desc(n)}}
                     for i, n in ((5, "tv"), (6, "static"), (7, "own"))]}
    peer = start_peer(ext, spec)
    try:
        # The TV's lease is in its own MAC, which no frame ever bears; the
        # third device is leased the extender's MAC.
        r = run_with_keel_table([("02:4e:00:00:00:7b", "10.77.0.5"),
                                 (ext.mac, "10.77.0.7")], [LANPROBE])
        assert r.returncode == 0, r.stderr
        found = listed(r.stdout)
        assert set(found) == {tv, static, own}, r.stdout + r.stderr
        assert found[tv][:4] == ["10.77.0.5", "8080", tv, "tv"]
        assert "leased to" not in r.stderr, r.stderr
    finally:
        stop_peer(peer)


def test_unmatched_burst_of_one_host_leaves_the_tv_listed(lan):
    host = lan[0]
    flood = ["http://10.77.0.6:8081/f%d.xml" % i for i in range(40)]
    tv = "http://10.77.0.5:8080/tv.xml"
    spec = {"router_mac": lan.router_mac,
            "answers": [{"src": "10.77.0.6", "mac": host.mac, "locations": flood,
                         "unmatched": True},
                        {"src": "10.77.0.5", "mac": host.mac, "locations": [tv],
                         "unmatched": True}],
            "http": [{"addr": "10.77.0.5", "port": 8080, "paths": {"/tv.xml": desc("tv")}},
                     # The burst's descriptions never come: its reservations
                     # stay taken while the TV's answer is read.
                     {"addr": "10.77.0.6", "port": 8081, "hang": True}]}
    peer = start_peer(host, spec)
    try:
        r = subprocess.run([LANPROBE], capture_output=True, text=True, timeout=300)
        assert r.returncode == 0, r.stderr
        found = listed(r.stdout)
        assert tv in found, r.stdout + r.stderr
        assert found[tv][:4] == ["10.77.0.5", "8080", tv, "tv"]
        assert len([l for l in found if l in flood]) <= SHARE
        # The burst met its share (a host's, by the address it came from).
        assert "UPnP share of host 10.77.0.6" in r.stderr, r.stderr
    finally:
        stop_peer(peer)
