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
import sys

import fwtest
from fwtest import sh

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from test_copies import (ARP_PEER, TV, TV_IP, TV_PORT, lan, lanprobe_with_leases,  # noqa: E402,F401
                         neighbours, router_mac)
from test_intake import PORT_PEER, started, stop  # noqa: E402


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
