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

import fwtest
from fwtest import build_path
from fwtest.dexalan import DexaLan

PORT = 34695
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import flood_peer  # noqa: E402  the printer's announcement and its rows

FLOOD = build_path("dexa", "tests", "dexa_frame_flood")
RATE = "100000"


def host_heard(lan):
    for t in lan.dump().get("Targets", []):
        if t["name"] == "printer.local" and t.get("ip") == "10.77.0.1":
            return t["v4_last_received"]
    return None


def test_a_flood_of_dropped_frames_leaves_the_printer_heard_as_itself(tmp_path):
    with DexaLan(tmp_path, PORT, ["printer", "flooder"]) as lan:
        lan.lease(lan[0].mac, "10.77.0.1")
        lan.printer(lan[0], "10.77.0.1", "1")
        assert fwtest.wait_for(lambda: flood_peer.printer_rows(lan.dump(), "10.77.0.1") == 9,
                               60, step=0.5), lan.dump()
        flood = lan[1].popen(FLOOD, "br0", lan[1].mac, "10.77.0.2", RATE,
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            assert flood.stdout.readline().strip() == "ready"
            # Refreshes taken during the flood: the host record's time moves
            # on six times, and every look until then finds the printer
            # whole. (Counted in refreshes, not seconds: the deadline only
            # ends a run in which they stop.)
            heard = {host_heard(lan)}

            def refreshed_six_times():
                rows = flood_peer.printer_rows(lan.dump(), "10.77.0.1")
                heard.add(host_heard(lan))
                assert rows == 9, (len(heard), lan.dump())
                return len(heard - {None}) >= 6
            assert fwtest.wait_for(refreshed_six_times, 120, step=0.5), heard
        finally:
            flood.stdin.close()
            flood.stdout.read()
            flood.wait()
