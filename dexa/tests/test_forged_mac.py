"""A host that writes, on a raw packet socket, frames bearing the leased
printer's MAC from an address of its own (10.77.0.2), announcing 70
services of its own (280 rows, more than one device's share of the mDNS
stores, with TTL 4500) every second. The MAC is the sender's to write; the
router leased 10.77.0.1, not 10.77.0.2, to that MAC. The printer, which
announces its nine records every two seconds from its leased address,
keeps them all. dexa runs in the test's own namespace on the switch
bridge."""
import os
import subprocess
import sys
import time

import fwtest
import fwtest.daemon
from fwtest import Topology, ctlport, sh
from fwtest.leases import lease

PORT = 34698
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import flood_peer  # noqa: E402  the printer's announcement and its rows

# Announces 70 services (four rows each, TTL 4500), three a frame, in
# frames from interface sys.argv[1] with MAC sys.argv[2] and IPv4 source
# sys.argv[3], every second. Prints "ready", then the number of each round.
FORGER = r"""
import socket, sys, time
from fwtest.dnswire import name, packet, rr, srv
from fwtest.frames import group_mac, mac_bytes, udp4
ifname, mac, src = sys.argv[1:4]
frames = []
for first in range(0, 70, 3):
    recs = []
    for i in range(first, min(first + 3, 70)):
        svc = "_s%d._tcp" % i
        inst = "%d.%s.local" % (i, svc)
        recs += [rr("_services._dns-sd._udp.local", 12, 4500, name(svc + ".local")),
                 rr(svc + ".local", 12, 4500, name(inst)),
                 rr(inst, 33, 4500, srv(80, "filler.local")),
                 rr(inst, 16, 4500, b"\x05n=%03d" % i)]
    frames.append(udp4(mac_bytes(mac), group_mac("224.0.0.251"), src, "224.0.0.251",
                       5353, 5353, packet(recs)))
raw = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
raw.bind((ifname, 0))
print("ready", flush=True)
n = 0
while True:
    for f in frames:
        raw.send(f)
        time.sleep(0.005)
    n += 1
    print(n, flush=True)
    time.sleep(1)
"""


def dump(tmp_path):
    return ctlport.dump(PORT, tmp_path / "mdns.out", "dumpmdns")


def rows(tmp_path):
    return flood_peer.printer_rows(dump(tmp_path), "10.77.0.1")


def filler_rows(tmp_path):
    return len([d for d in dump(tmp_path).get("DNs", []) if d["domain"].endswith("_tcp.local")
                and d["domain"].split(".")[0].isdigit()])


def test_frames_bearing_the_leased_printers_mac_leave_it_its_rows(tmp_path):
    with Topology(2, names=["printer", "forger"]) as topo:
        sh("ip", "addr", "add", "10.77.0.254/24", "dev", "sw0")
        sh("ip", "route", "add", "224.0.0.0/4", "dev", "sw0")
        err = tmp_path / "dexa.err"
        procs = []
        d = None
        try:
            with open(err, "w") as e:
                d = fwtest.daemon.Dexa(tmp_path, PORT, wan="eth9", lan="auto",
                                       extra="[mdns]\nscan_interval = 3600\nclean_interval = 1\n"
                                       "[upnp]\nscan_interval = 3600\n",
                                       stdout=subprocess.DEVNULL, stderr=e)
                d.wait_port(20, step=0.5)
            lease(PORT, topo[0].mac, "10.77.0.1")
            printer = topo[0].popen("/usr/bin/python3", os.path.join(HERE, "flood_peer.py"),
                                    "printer", "10.77.0.1", "2", stdout=subprocess.PIPE,
                                    text=True)
            procs.append(printer)
            assert printer.stdout.readline().strip() == "ready"
            assert fwtest.wait_for(lambda: rows(tmp_path) == 9, 60, step=0.5), dump(tmp_path)
            forger = topo[1].popen("/usr/bin/python3", "-c", FORGER, "br0", topo[0].mac,
                                   "10.77.0.2", stdout=subprocess.PIPE, text=True,
                                   env=dict(os.environ))
            procs.append(forger)
            assert forger.stdout.readline().strip() == "ready"
            # Five rounds of the forger's announcements, then the printer
            # is looked at through ten more of its own announcements.
            for _ in range(5):
                forger.stdout.readline()
            assert filler_rows(tmp_path) > 0, dump(tmp_path)
            start = time.monotonic()
            while time.monotonic() - start < 20:
                assert rows(tmp_path) == 9, (filler_rows(tmp_path), dump(tmp_path),
                                             err.read_text()[-2000:])
                time.sleep(0.5)
        finally:
            if d is not None:
                d.finish()
            for p in procs:
                p.kill()
                p.wait()
