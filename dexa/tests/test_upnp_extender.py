"""dexa's UPnP control point and a Wi-Fi extender in bridge mode: every frame
of the devices behind it bears the extender's MAC (the LAN host of the test
writes them itself, dexa/tests/raw_ssdp_peer.py), while the router leased a
TV behind it the TV's own MAC, given to dexa as root gives leases on the
control port. dexa stores the TV, beside a static device behind the
extender and one leased the extender's MAC (the honest twins), and says
nothing of an address leased to another. dexa runs in the test's own
namespace on the switch bridge."""
import json
import os
import subprocess

import fwtest
import fwtest.daemon
from fwtest import Topology, ctlport, sh
from fwtest.leases import lease

PORT = 34670
PEER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "raw_ssdp_peer.py")


def desc(name):
    return {"friendly": name, "manufacturer": "Acme", "model": name, "udn": "uuid:" + name}


def test_devices_behind_an_extender_are_stored(tmp_path):
    with Topology(1, names=["ext"]) as topo:
        ext = topo[0]
        sh("ip", "addr", "add", "10.77.0.254/24", "dev", "sw0")
        sh("ip", "route", "add", "224.0.0.0/4", "dev", "sw0")
        for a in ("10.77.0.5", "10.77.0.6", "10.77.0.7"):
            ext.run("ip", "addr", "add", a + "/24", "dev", "br0")
        with open("/sys/class/net/sw0/address") as f:
            router_mac = f.read().strip()
        locs = {n: "http://10.77.0.%d:8080/d.xml" % i
                for i, n in ((5, "tv"), (6, "static"), (7, "own"))}
        spec = {"router_mac": router_mac,
                "answers": [{"src": "10.77.0.%d" % i, "mac": ext.mac, "locations": [locs[n]]}
                            for i, n in ((5, "tv"), (6, "static"), (7, "own"))],
                "http": [{"addr": "10.77.0.%d" % i, "port": 8080, "paths": {"/d.xml": desc(n)}}
                         for i, n in ((5, "tv"), (6, "static"), (7, "own"))]}
        peer = ext.popen("/usr/bin/python3", PEER, "br0", json.dumps(spec),
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        err = tmp_path / "dexa.err"
        d = None
        try:
            assert peer.stdout.readline().strip() == "ready"
            with open(err, "w") as e:
                d = fwtest.daemon.Dexa(tmp_path, PORT, wan="eth9", lan="auto",
                                       extra=ctlport.UPNP_EVERY_4S,
                                       stdout=subprocess.DEVNULL, stderr=e)
                d.wait_port(20, step=0.5)
            lease(PORT, "02:4e:00:00:00:7b", "10.77.0.5", host="tv")
            lease(PORT, ext.mac, "10.77.0.7", host="extender")

            def stored():
                u = ctlport.dump(PORT, tmp_path / "upnp.out", "dumpupnp")
                return {x["location"]: x for x in u["devices"]}
            # Two passes after the leases, at the least: every device stored.
            assert fwtest.wait_for(lambda: set(stored()) == set(locs.values()), 120, step=0.5), \
                (stored(), err.read_text()[-3000:])
            assert stored()[locs["tv"]]["friendly_name"] == "tv"
            assert "leased to" not in err.read_text()
        finally:
            if d is not None:
                d.finish()
            peer.stdin.write("quit\n")
            peer.stdin.close()
            peer.wait(timeout=60)


# Searches of both kinds every 4 s, UPnP holds reckoned every second.
EVERY_4S = "[mdns]\nscan_interval = 4\n[upnp]\nscan_interval = 4\ntimeout = 1\n" \
           "clean_interval = 1\n"


def test_a_leased_device_roaming_behind_an_extender_stays_stored(tmp_path):
    """A TV the router leased 10.77.0.5 answers from its own MAC, then roams
    behind the extender: from then on its answers (max-age 20 s) come in
    frames bearing the extender's MAC. Once the TV's MAC showed no frame
    through two whole search passes of each kind, its location is the
    extender's to refresh and stays stored, three max-ages on; back on the
    router's access point, the TV's own frames take it again. (Its
    refreshes were refused as the extender's writing in the TV's name, for
    30 minutes after the TV's last frame: the location went at its
    max-age.)"""
    tv_mac = "02:4e:00:00:00:7b"
    with Topology(1, names=["ext"]) as topo:
        ext = topo[0]
        sh("ip", "addr", "add", "10.77.0.254/24", "dev", "sw0")
        sh("ip", "route", "add", "224.0.0.0/4", "dev", "sw0")
        for a in ("10.77.0.5", "10.77.0.7"):
            ext.run("ip", "addr", "add", a + "/24", "dev", "br0")
        with open("/sys/class/net/sw0/address") as f:
            router_mac = f.read().strip()
        loc = "http://10.77.0.5:8080/d.xml"
        spec = {"router_mac": router_mac, "max_age": 20,
                "answers": [{"src": "10.77.0.5", "mac": tv_mac, "locations": [loc]}],
                "http": [{"addr": "10.77.0.5", "port": 8080, "paths": {"/d.xml": desc("tv")}}]}
        peer = ext.popen("/usr/bin/python3", PEER, "br0", json.dumps(spec),
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        err = tmp_path / "dexa.err"
        d = None
        try:
            assert peer.stdout.readline().strip() == "ready"
            with open(err, "w") as e:
                d = fwtest.daemon.Dexa(tmp_path, PORT, wan="eth9", lan="auto", extra=EVERY_4S,
                                       stdout=subprocess.DEVNULL, stderr=e)
                d.wait_port(20, step=0.5)
            lease(PORT, tv_mac, "10.77.0.5", host="tv")
            lease(PORT, ext.mac, "10.77.0.7", host="extender")

            def stored():
                u = ctlport.dump(PORT, tmp_path / "upnp.out", "dumpupnp")
                return {x["location"]: x for x in u["devices"]}

            def rounds():
                peer.stdin.write("rounds\n")
                peer.stdin.flush()
                return int(peer.stdout.readline().split()[1])
            assert fwtest.wait_for(lambda: loc in stored(), 120, step=0.5), \
                (stored(), err.read_text()[-3000:])
            # Roams.
            peer.stdin.write("mac 10.77.0.5 %s\n" % ext.mac)
            peer.stdin.flush()
            assert peer.stdout.readline().strip() == "ok"
            # Three max-ages of searches answered through the extender.
            start = rounds()
            assert fwtest.wait_for(lambda: rounds() >= start + 15, 180, step=1)
            assert fwtest.wait_for(lambda: loc in stored(), 30, step=0.5), \
                (stored(), err.read_text()[-3000:])
            assert stored()[loc]["friendly_name"] == "tv"
            # Back on the router's access point.
            peer.stdin.write("mac 10.77.0.5 %s\n" % tv_mac)
            peer.stdin.flush()
            assert peer.stdout.readline().strip() == "ok"
            start = rounds()
            assert fwtest.wait_for(lambda: rounds() >= start + 3, 60, step=1)
            assert fwtest.wait_for(lambda: loc in stored(), 30, step=0.5), \
                (stored(), err.read_text()[-3000:])
        finally:
            if d is not None:
                d.finish()
            peer.stdin.write("quit\n")
            peer.stdin.close()
            peer.wait(timeout=60)
