"""dexa's shares of the mDNS stores and of the UPnP table over the wire: a
host of one MAC sending from 1,100 IPv6 and 64 IPv4 addresses (each
announcing a service of its own and answering every SSDP search with a
LOCATION of its own) beside an honest printer announcing its services and
an honest TV answering searches (both on one other host). dexa runs in the test's own namespace on
the switch bridge and tells the senders apart by the MACs of their
frames: the printer keeps every row and the TV its place, all along."""
import os
import sys
import subprocess
import time

import pytest

import fwtest
import fwtest.daemon
from fwtest import Topology, ctlport, sh
from fwtest.ssdp import SsdpPeer

PORT = 34640
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import flood_peer  # noqa: E402  the printer's announcement and its rows

PEER = os.path.join(HERE, "flood_peer.py")
V6 = ["2001:db8:77::%x" % (0x1000 + i) for i in range(1100)]
V4 = ["10.77.0.%d" % (100 + i) for i in range(64)]
TV = "http://10.77.0.2:8080/tv.xml"
SHARE = 1024 // 4  # the mDNS share of one origin with the default bound


def dump(tmp_path, what):
    return ctlport.dump(PORT, tmp_path / (what + ".out"), what)


@pytest.fixture(scope="module")
def lan():
    with Topology(2, names=["flood", "honest"]) as topo:
        sh("ip", "addr", "add", "10.77.0.254/24", "dev", "sw0")
        sh("ip", "-6", "addr", "add", "2001:db8:77::fe/64", "dev", "sw0", "nodad")
        sh("ip", "route", "add", "224.0.0.0/4", "dev", "sw0")
        flood = topo[0]
        batch = "".join("addr add %s/64 dev br0 nodad\n" % a for a in V6)
        batch += "".join("addr add %s/24 dev br0\n" % a for a in V4)
        flood.run("ip", "-batch", "-", input=batch)
        flood.run("sh", "-c", "cat > /tmp/addrs", input="\n".join(V6 + V4) + "\n")
        yield topo


def printer_rows(m):
    return flood_peer.printer_rows(m, "10.77.0.2")


def flood_rows(m):
    dns = [d for d in m.get("DNs", []) if d["domain"].startswith("flood ")]
    ptrs = [i for p in m.get("PTRs", []) for i in p.get("instances", [])
            if i["name"].startswith("flood ")]
    return len(dns) + len(ptrs)


def test_many_addresses_of_one_mac_leave_honest_devices_alone(lan, tmp_path):
    flooder, honest = lan[0], lan[1]
    procs = []
    log = open(tmp_path / "dexa.err", "w")
    d = fwtest.daemon.Dexa(tmp_path, PORT, wan="eth9", lan="auto",
                           extra=ctlport.UPNP_EVERY_4S,
                           stdout=subprocess.DEVNULL, stderr=log)
    try:
        d.wait_port(20, step=0.5)
        tv = SsdpPeer(honest, honest.ip, {"devices": [
            {"path": "/tv.xml", "max_age": 1800, "friendly": "Living Room TV",
             "manufacturer": "Acme", "model": "TV-1", "udn": "uuid:tv"}]})
        procs.append(tv)
        pr = honest.popen("/usr/bin/python3", PEER, "printer", honest.ip, "2",
                                stdout=subprocess.PIPE, text=True)
        procs.append(pr)
        assert pr.stdout.readline().strip() == "ready"
        fl = flooder.popen("/usr/bin/python3", PEER, "flood", "br0", "/tmp/addrs", "8080",
                           stdout=subprocess.PIPE, text=True)
        procs.append(fl)
        assert fl.stdout.readline().strip() == "ready"

        # A whole round of the flood's announcements, and a UPnP pass that
        # heard its answers.
        assert fl.stdout.readline().strip() == "1"

        def settled():
            m = dump(tmp_path, "dumpmdns")
            u = dump(tmp_path, "dumpupnp")
            locs = [x["location"] for x in u["devices"]]
            floods = [x for x in locs if x.endswith("/f.xml")]
            return (printer_rows(m) == 9 and TV in locs and floods and flood_rows(m) > 0
                    and (m, u))
        got = fwtest.wait_for(settled, 90, step=1)
        assert got, (dump(tmp_path, "dumpmdns"), dump(tmp_path, "dumpupnp"))

        # All along the flood (two UPnP passes at least), the printer keeps
        # its nine rows and the TV its place; the flood stays within its
        # share (and that of the senders of no known MAC, which its
        # datagrams whose frames the packet socket missed take).
        end = time.monotonic() + 8
        while time.monotonic() < end:
            m = dump(tmp_path, "dumpmdns")
            u = dump(tmp_path, "dumpupnp")
            locs = [x["location"] for x in u["devices"]]
            assert printer_rows(m) == 9, m
            assert TV in locs, locs
            assert flood_rows(m) <= 2 * SHARE, flood_rows(m)
            assert len([x for x in locs if x.endswith("/f.xml")]) <= 2 * 16, locs
            time.sleep(1)
    finally:
        for p in procs:
            p.stop() if isinstance(p, SsdpPeer) else (p.kill(), p.wait())
        d.finish()
        log.close()
    err = (tmp_path / "dexa.err").read_text()
    # The flood was told by its MAC.
    assert "mDNS rows from %s reached its share" % flooder.mac in err, err[-3000:]
