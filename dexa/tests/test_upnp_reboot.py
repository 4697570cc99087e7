"""dexa's UPnP control point and a device that reboots: its byebye removes
it, and its first answers come before its web server is up (the python3
SSDP device refuses the next description request: read, then the
connection closed unanswered). The location the device described before is
described again at the next pass of dexa's, not after a wait of a minute
or more. dexa runs in the test's own namespace on the switch bridge, a
pass every 4 s; the passes are counted by the rounds of searches the device
hears."""
import subprocess

import fwtest
import fwtest.daemon
from fwtest import Topology, ctlport, sh
from fwtest.ssdp import SsdpPeer

PORT = 34680
TV = "http://10.77.0.1:8080/tv.xml"


def devices(tmp_path):
    return {d["location"]: d for d in ctlport.dump(PORT, tmp_path / "upnp.out",
                                                   "dumpupnp")["devices"]}


def test_rebooted_device_is_described_at_the_next_pass(tmp_path):
    with Topology(1, names=["tv"]) as topo:
        sh("ip", "addr", "add", "10.77.0.254/24", "dev", "sw0")
        sh("ip", "route", "add", "224.0.0.0/4", "dev", "sw0")
        tv = SsdpPeer(topo[0], "10.77.0.1", {
            "devices": [{"path": "/tv.xml", "max_age": 1800, "friendly": "Living Room TV",
                         "manufacturer": "Acme", "model": "TV-1", "udn": "uuid:tv"}]})
        err = tmp_path / "dexa.err"
        d = None
        try:
            with open(err, "w") as e:
                d = fwtest.daemon.Dexa(tmp_path, PORT, wan="eth9", lan="auto",
                                       extra=ctlport.UPNP_EVERY_4S,
                                       stdout=subprocess.DEVNULL, stderr=e)
                d.wait_port(20, step=0.5)
            assert fwtest.wait_for(lambda: TV in devices(tmp_path), 90, step=0.5), \
                err.read_text()
            # The reboot: its web server not up, its byebye heard (sent again
            # until a pass has heard it), its next answer's download fails.
            _, before = tv.requests()
            tv.cmd("refuse 1")
            assert fwtest.wait_for(
                lambda: tv.cmd("byebye /tv.xml") and TV not in devices(tmp_path), 90,
                step=0.5), err.read_text()
            assert fwtest.wait_for(lambda: len(tv.requests()[1]) > len(before), 90, step=0.2)
            failed_at = tv.rounds()
            # Described again at the next pass; three passes are plenty.
            assert fwtest.wait_for(lambda: TV in devices(tmp_path) or
                                   tv.rounds() >= failed_at + 3, 120, step=0.2)
            assert TV in devices(tmp_path), (tv.rounds(), failed_at, err.read_text()[-2000:])
        finally:
            if d is not None:
                d.finish()
            tv.stop()
