"""Many MACs that each hold a DHCP lease the router gave (a lease costs an
outsider one DHCP exchange per MAC, as long as the pool lasts) against the
TV, whose lease the router gave long before: 300 MACs (10.77.1.1-150,
10.77.2.1-150, each a macvlan of the host "evil") answer lanprobe's search
at once with a location each, written as raw frames; the TV answers a
moment later. The leases make the 300 as known as the TV, but the TV still
gets its place: lanprobe lists it. The LAN is test_copies' (the switch
bridge sw0 of the test's own namespace, the router at 10.77.0.254,
10.77.1.254 and 10.77.2.254)."""
import json
import os
import subprocess
import sys
import textwrap
import time

import fwtest
import fwtest.daemon
import pytest
from fwtest import sh

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from test_copies import (ARP_PEER, TV, TV_IP, TV_PORT, lan, lanprobe_with_leases,  # noqa: E402,F401
                         neighbours, router_mac)
from test_intake import CTL, PORT_PEER, SEARCH, locations, started, stop  # noqa: E402


@pytest.mark.xfail(strict=True, reason="lanprobe reads every lease in one table, which says "
                   "when each client was last seen, not which lease the router gave first: 300 "
                   "leased MACs answering first hold the table before the TV")
def test_many_leased_macs_leave_the_tv_leased_before_them_its_place(lan):  # noqa: F811
    hosts = [["02:67:00:00:%02x:%02x" % (n, i), "10.77.%d.%d" % (n, i)]
             for n in (1, 2) for i in range(1, 151)]
    spec = {"hosts": hosts, "routers": {"10.77.1": "10.77.1.254", "10.77.2": "10.77.2.254"},
            "router_mac": router_mac(), "http_port": 8081}
    evil = lan[5]
    evil.run("ip", "-batch", "-", input="".join(
        "link add m%d link br0 address %s type macvlan mode private\n"
        "addr add %s/32 dev m%d\nlink set m%d up\n" % (k, m, a, k, k)
        for k, (m, a) in enumerate(hosts)))
    procs = []
    try:
        procs.append(started(lan[1], PORT_PEER, TV_IP, "1", "8080", str(TV_PORT), "0.3"))
        procs.append(started(evil, ARP_PEER, "br0", json.dumps(spec)))
        sh("ping", "-c", "1", "-W", "2", TV_IP)
        assert fwtest.wait_for(lambda: len(neighbours(hosts)) == len(hosts), 10), \
            len(neighbours(hosts))
        # The TV's lease first, then the 300 the router gave since.
        lines, err = lanprobe_with_leases([(lan[1].mac, TV_IP)] + [tuple(h) for h in hosts])
    finally:
        stop(procs)
        evil.run("ip", "-batch", "-", input="".join("link del m%d\n" % k
                                                    for k in range(len(hosts))), check=False)
    assert len([l for l in lines if l.split(";")[2].startswith("http://10.77.1.")]) > 0, \
        (lines, err[-2000:])
    assert [l for l in lines if l.split(";")[2] == TV], (len(lines), err[-2000:])


def keel_table(tmp_path, entries):
    """The keel core's client table (one page) and control file in tmp_path,
    as dexa's [keel] settings name them."""
    (tmp_path / "mac_info").write_text(json.dumps({"s": 0, "x": 1, "e": entries}))
    (tmp_path / "mac_ctrl").write_text("")
    return "[keel]\nmac_cache_path = %s\nmac_ctrl_path = %s\n" % (
        tmp_path / "mac_info", tmp_path / "mac_ctrl")


def test_a_quiet_leased_flood_read_with_the_tv_takes_no_place_of_it(lan, tmp_path):  # noqa: F811
    """dexa's first read of the router's table holds the TV, in use (seen
    now), and 300 leased MACs that went quiet ten minutes ago: the table
    says when each was last seen, not whose lease is older. The TV answers
    and is stored; then the 300 answer every search as raw frames. They
    fill the table up to its bound, and the TV keeps its place."""
    hosts = [["02:68:00:00:%02x:%02x" % (n, i), "10.77.%d.%d" % (n, i)]
             for n in (1, 2) for i in range(1, 151)]
    now = int(time.time())
    keel = keel_table(tmp_path, [{"m": lan[1].mac, "v4": TV_IP, "lt": now, "d": {"h": "tv"}}] +
                      [{"m": m, "v4": a, "lt": now - 600, "d": {"h": "x"}} for m, a in hosts])
    spec = {"hosts": hosts, "routers": {"10.77.1": "10.77.1.254", "10.77.2": "10.77.2.254"},
            "router_mac": router_mac(), "http_port": 8081}
    evil = lan[5]
    evil.run("ip", "-batch", "-", input="".join(
        "link add m%d link br0 address %s type macvlan mode private\n"
        "addr add %s/32 dev m%d\nlink set m%d up\n" % (k, m, a, k, k)
        for k, (m, a) in enumerate(hosts)))
    procs = []
    log = open(tmp_path / "dexa.err", "w")
    d = None
    try:
        procs.append(started(lan[1], PORT_PEER, TV_IP, "1", "8080", str(TV_PORT), "0.3"))
        d = fwtest.daemon.Dexa(tmp_path, CTL, wan="eth9", lan="auto", extra=textwrap.dedent("""\
            [mdns]
            scan_interval = 3600
            [upnp]
            scan_interval = 3
            timeout = 1
            port = %d
            """ % SEARCH) + keel, stdout=subprocess.DEVNULL, stderr=log)
        d.wait_port(20, step=0.5)
        assert fwtest.wait_for(lambda: TV in locations(tmp_path), 60, step=0.5), \
            (tmp_path / "dexa.err").read_text()[-2000:]
        procs.append(started(evil, ARP_PEER, "br0", json.dumps(spec)))
        flood = lambda: [x for x in locations(tmp_path) if x.startswith("http://10.77.")]  # noqa: E731
        assert fwtest.wait_for(lambda: len(flood()) >= 200, 120, step=0.5), len(flood())
        # The flood answers each search (every 3 s): a few more rounds, in
        # which any of them that could take the TV's place would.
        gone = fwtest.wait_for(lambda: TV not in locations(tmp_path), 20, step=0.5)
        stored = len(flood())
    finally:
        if d is not None:
            d.finish()
        stop(procs)
        evil.run("ip", "-batch", "-", input="".join("link del m%d\n" % k
                                                    for k in range(len(hosts))), check=False)
    assert not gone, (stored, (tmp_path / "dexa.err").read_text()[-2000:])
    assert stored >= 200
