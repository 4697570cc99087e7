"""dexa's UPnP control point with a host that borrows the TV's location: the
TV (a python3 SSDP device, slower to answer than the rest of the LAN) and a
host that, from its own address with a plain UDP socket, answers every
search at once naming the TV's LOCATION with a max-age of 1 and sends an
ssdp:alive and an ssdp:byebye naming it every second
(borrow_peer.py). Its answers are refused (the location is not its own),
which is no failed download of the TV's, and its byebyes and max-age are
not taken for a device it does not hold: dexa, started with the host
already there, stores the TV and keeps it. dexa runs in the test's own
namespace on the switch bridge."""
import os
import subprocess
import textwrap

import fwtest
import fwtest.daemon
from fwtest import Topology, ctlport, sh
from fwtest.ssdp import SsdpPeer

PORT = 34660
BORROW = os.path.join(os.path.dirname(os.path.abspath(__file__)), "borrow_peer.py")
TV = "http://10.77.0.1:8080/tv.xml"


def devices(tmp_path):
    return {d["location"]: d for d in ctlport.dump(PORT, tmp_path / "upnp.out",
                                                   "dumpupnp")["devices"]}


def test_borrowed_location_neither_keeps_out_nor_removes_the_tv(tmp_path):
    with Topology(2, names=["tv", "copier"]) as topo:
        sh("ip", "addr", "add", "10.77.0.254/24", "dev", "sw0")
        sh("ip", "route", "add", "224.0.0.0/4", "dev", "sw0")
        tv = SsdpPeer(topo[0], "10.77.0.1", {
            "devices": [{"path": "/tv.xml", "max_age": 1800, "friendly": "Living Room TV",
                         "manufacturer": "Acme", "model": "TV-1", "udn": "uuid:tv"}],
            "answer_delay": 0.5})
        copier = topo[1].popen("/usr/bin/python3", BORROW, "10.77.0.2", TV, "1", "1",
                               stdout=subprocess.PIPE, text=True)
        err = tmp_path / "dexa.err"
        d = None
        try:
            assert copier.stdout.readline().strip() == "ready"
            with open(err, "w") as e:
                d = fwtest.daemon.Dexa(tmp_path, PORT, wan="eth9", lan="auto",
                                       extra="[mdns]\nscan_interval = 3600\n[upnp]\n" +
                                       textwrap.dedent("""\
                                           scan_interval = 3
                                           timeout = 2
                                           clean_interval = 1
                                           """),
                                       stdout=subprocess.DEVNULL, stderr=e)
                d.wait_port(20, step=0.5)
            # Stored, from the TV.
            assert fwtest.wait_for(lambda: TV in devices(tmp_path), 90, step=0.5), \
                err.read_text()
            tv_row = devices(tmp_path)[TV]
            assert tv_row["ip"] == "10.77.0.1" and tv_row["friendly_name"] == "Living Room TV"
            # The copier's byebyes were heard and refused; its answers too.
            assert fwtest.wait_for(
                lambda: "UPnP byebye from 10.77.0.2" in err.read_text(), 60, step=0.5), \
                err.read_text()
            text = err.read_text()
            assert "naming %s refused: the location is not the sender's" % TV in text, text
            # Held through the TV's own refreshes, whatever the copier says:
            # present in every look until the TV refreshed it three times.
            seen = set()

            def refreshed_three_times():
                locs = devices(tmp_path)
                assert TV in locs, err.read_text()
                seen.add(locs[TV]["last_updated"])
                return len(seen) >= 4
            assert fwtest.wait_for(refreshed_three_times, 90, step=0.2)
        finally:
            if d is not None:
                d.finish()
            copier.kill()
            copier.wait()
            tv.stop()
