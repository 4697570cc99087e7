"""The packet socket under a flood of frames the router's IP layer drops
(a wrong IPv4 header checksum, to the mDNS group and port, from one host's
own MAC, written on a raw packet socket by dexa_frame_flood at 100,000 a
second): they take the packet socket's room and its reads, but never any
device's datagram. The printer, which the router leased 10.77.0.1 to and
which announces itself every second, is still heard as itself: its
records are refreshed through the flood (a refresh from any other origin
would be refused) and it keeps its nine rows. dexa runs in the test's own
namespace on the switch bridge."""
import os
import subprocess
import sys
import time

import fwtest
import fwtest.daemon
from fwtest import Topology, build_path, ctlport, sh
from fwtest.leases import lease

PORT = 34695
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import flood_peer  # noqa: E402  the printer's announcement and its rows

FLOOD = build_path("dexa", "tests", "dexa_frame_flood")
RATE = "100000"


def dump(tmp_path):
    return ctlport.dump(PORT, tmp_path / "mdns.out", "dumpmdns")


def host_heard(tmp_path):
    for t in dump(tmp_path).get("Targets", []):
        if t["name"] == "printer.local" and t.get("ip") == "10.77.0.1":
            return t["v4_last_received"]
    return None


def test_a_flood_of_dropped_frames_leaves_the_printer_heard_as_itself(tmp_path):
    with Topology(2, names=["printer", "flooder"]) as topo:
        sh("ip", "addr", "add", "10.77.0.254/24", "dev", "sw0")
        sh("ip", "route", "add", "224.0.0.0/4", "dev", "sw0")
        err = tmp_path / "dexa.err"
        procs = []
        d = flood = None
        try:
            with open(err, "w") as e:
                d = fwtest.daemon.Dexa(tmp_path, PORT, wan="eth9", lan="auto",
                                       extra="[mdns]\nscan_interval = 3600\nclean_interval = 1\n"
                                       "[upnp]\nscan_interval = 3600\n",
                                       stdout=subprocess.DEVNULL, stderr=e)
                d.wait_port(20, step=0.5)
            lease(PORT, topo[0].mac, "10.77.0.1")
            printer = topo[0].popen("/usr/bin/python3", os.path.join(HERE, "flood_peer.py"),
                                    "printer", "10.77.0.1", "1", stdout=subprocess.PIPE,
                                    text=True)
            procs.append(printer)
            assert printer.stdout.readline().strip() == "ready"
            assert fwtest.wait_for(
                lambda: flood_peer.printer_rows(dump(tmp_path), "10.77.0.1") == 9, 60,
                step=0.5), dump(tmp_path)
            flood = topo[1].popen(FLOOD, "br0", topo[1].mac, "10.77.0.2", RATE,
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
            assert flood.stdout.readline().strip() == "ready"
            # Refreshes taken during the flood: the host record's time moves
            # on six times, and every look until then finds the printer
            # whole. (Counted in refreshes, not seconds: the deadline only
            # ends a run in which they stop.)
            deadline = time.monotonic() + 120
            heard = {host_heard(tmp_path)}
            while len(heard - {None}) < 6 and time.monotonic() < deadline:
                rows = flood_peer.printer_rows(dump(tmp_path), "10.77.0.1")
                heard.add(host_heard(tmp_path))
                assert rows == 9, (len(heard), dump(tmp_path))
                time.sleep(0.5)
            assert len(heard - {None}) >= 6, heard
        finally:
            if flood is not None:
                flood.stdin.close()
                flood.stdout.read()
                flood.wait()
            if d is not None:
                d.finish()
            for p in procs:
                p.kill()
                p.wait()
