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
from fwtest.dexalan import macvlan_hosts

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from test_copies import (ARP_PEER, TV, TV_IP, TV_PORT, arp_flood_with_tv, arp_hosts,  # noqa: E402
                         arp_spec, lan)  # noqa: F401
from test_intake import CTL, PORT_PEER, SEARCH, locations, started, stop  # noqa: E402


@pytest.mark.xfail(strict=True, reason="lanprobe reads every lease in one table, which says "
                   "when each client was last seen, not which lease the router gave first: 300 "
                   "leased MACs answering first hold the table before the TV")
def test_many_leased_macs_leave_the_tv_leased_before_them_its_place(lan):  # noqa: F811
    hosts = arp_hosts(0x67)
    # The TV's lease first, then the 300 the router gave since.
    lines, err = arp_flood_with_tv(lan, hosts,
                                   [(lan[1].mac, TV_IP)] + [tuple(h) for h in hosts])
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
    hosts = arp_hosts(0x68)
    now = int(time.time())
    keel = keel_table(tmp_path, [{"m": lan[1].mac, "v4": TV_IP, "lt": now, "d": {"h": "tv"}}] +
                      [{"m": m, "v4": a, "lt": now - 600, "d": {"h": "x"}} for m, a in hosts])
    log = open(tmp_path / "dexa.err", "w")
    procs = []
    d = None
    with macvlan_hosts(lan[5], hosts):
        try:
            procs.append(started(lan[1], PORT_PEER, TV_IP, "1", "8080", str(TV_PORT), "0.3"))
            d = fwtest.daemon.Dexa(tmp_path, CTL, wan="eth9", lan="auto",
                                   extra=textwrap.dedent("""\
                                       [mdns]
                                       scan_interval = 3600
                                       [upnp]
                                       scan_interval = 3
                                       timeout = 1
                                       port = %d
                                       """ % SEARCH) + keel,
                                   stdout=subprocess.DEVNULL, stderr=log)
            d.wait_port(20, step=0.5)
            assert fwtest.wait_for(lambda: TV in locations(tmp_path), 60, step=0.5), \
                (tmp_path / "dexa.err").read_text()[-2000:]
            procs.append(started(lan[5], ARP_PEER, "br0", arp_spec(hosts)))

            def flood():
                return [x for x in locations(tmp_path) if x.startswith("http://10.77.")]
            assert fwtest.wait_for(lambda: len(flood()) >= 200, 120, step=0.5), len(flood())
            # The flood answers each search (every 3 s): a few more rounds,
            # in which any of them that could take the TV's place would.
            gone = fwtest.wait_for(lambda: TV not in locations(tmp_path), 20, step=0.5)
            stored = len(flood())
        finally:
            if d is not None:
                d.finish()
            stop(procs)
    assert not gone, (stored, (tmp_path / "dexa.err").read_text()[-2000:])
    assert stored >= 200
