"""Records taken first by a host that speaks for another device, against the
device the router gave the address's DHCP lease (the switch bridge sw0 of
the test's own namespace is the router's LAN, 10.77.0.254; dexa runs there).

- UPnP: a host writes, on a raw packet socket with its own MAC, an
  ssdp:alive naming the TV's LOCATION with the TV's address as its IPv4
  source, the moment it sees a search, ahead of the TV's own answer; a
  second later an ssdp:byebye the same way (forge_peer.py). The location
  names the address the datagram came from, but the router leased that
  address to the TV's MAC, not to the MAC of the frame: the TV's location
  is the TV's, and dexa stores it from the TV and keeps it.
- mDNS: a host announces, from its own address with a plain UDP socket,
  the printer's host name (at its own address) and the printer's service
  instances with a TXT of its own, before the printer is up. The printer
  the router leased 10.77.0.1 to then announces its own records: its host
  name at its leased address and its services are what dexa keeps.
"""
import os
import subprocess
import sys
import textwrap
import threading

import fwtest
import fwtest.daemon
from fwtest import Topology, ctlport, sh
from fwtest.leases import lease
from fwtest.ssdp import SsdpPeer

PORT = 34690
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import flood_peer  # noqa: E402  the printer's announcement and its rows

FORGE = os.path.join(HERE, "forge_peer.py")
TV = "http://10.77.0.1:8080/tv.xml"

# Announces the printer's names (host printer.local at sys.argv[1], the
# sender's own address, and both service instances with TXT "ty=Thief")
# twice a second with TTL 4500; prints "ready".
SQUATTER = r"""
import socket, sys, time
from fwtest.dnswire import name, packet, rr, srv
me = sys.argv[1]
recs = []
for svc in ("_ipp._tcp", "_http._tcp"):
    inst = "Office Printer.%s.local" % svc
    recs += [rr("_services._dns-sd._udp.local", 12, 4500, name(svc + ".local")),
             rr(svc + ".local", 12, 4500, name(inst)),
             rr(inst, 33, 4500, srv(631, "printer.local")),
             rr(inst, 16, 4500, b"\x08ty=Thief")]
recs.append(rr("printer.local", 1, 4500, socket.inet_aton(me)))
msg = packet(recs)
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(me))
s.bind((me, 5353))
print("ready", flush=True)
n = 0
while True:
    s.sendto(msg, ("224.0.0.251", 5353))
    n += 1
    print(n, flush=True)
    time.sleep(0.5)
"""


def start_dexa(tmp_path, err, extra):
    with open(err, "w") as e:
        d = fwtest.daemon.Dexa(tmp_path, PORT, wan="eth9", lan="auto", extra=extra,
                               stdout=subprocess.DEVNULL, stderr=e)
        d.wait_port(20, step=0.5)
    return d


def upnp_devices(tmp_path):
    return {d["location"]: d for d in ctlport.dump(PORT, tmp_path / "upnp.out",
                                                   "dumpupnp")["devices"]}


def mdns_dump(tmp_path):
    return ctlport.dump(PORT, tmp_path / "mdns.out", "dumpmdns")


def test_a_forged_source_neither_holds_nor_removes_the_leased_tv(tmp_path):
    with Topology(2, names=["tv", "forger"]) as topo:
        sh("ip", "addr", "add", "10.77.0.254/24", "dev", "sw0")
        sh("ip", "route", "add", "224.0.0.0/4", "dev", "sw0")
        err = tmp_path / "dexa.err"
        tv = forger = d = None
        try:
            d = start_dexa(tmp_path, err, "[mdns]\nscan_interval = 3600\n[upnp]\n" +
                           textwrap.dedent("""\
                               scan_interval = 3
                               timeout = 2
                               clean_interval = 1
                               """))
            lease(PORT, topo[0].mac, "10.77.0.1")
            # The forger waits for the TV to be up; the TV then comes.
            forger = topo[1].popen("/usr/bin/python3", FORGE, "br0", topo[1].mac, "10.77.0.1",
                                   TV, "1", "8080", stdout=subprocess.PIPE, text=True,
                                   env=dict(os.environ))
            assert forger.stdout.readline().strip() == "ready"
            tv = SsdpPeer(topo[0], "10.77.0.1", {
                "devices": [{"path": "/tv.xml", "max_age": 1800, "friendly": "Living Room TV",
                             "manufacturer": "Acme", "model": "TV-1", "udn": "uuid:tv"}],
                "answer_delay": 0.5})
            # The forger has spoken ahead of the TV at least once.
            assert fwtest.wait_for(lambda: forger.stdout.readline().split()[:1] == ["byebye"],
                                   60, step=0)
            assert fwtest.wait_for(lambda: TV in upnp_devices(tmp_path), 90, step=0.5), \
                err.read_text()
            row = upnp_devices(tmp_path)[TV]
            assert row["ip"] == "10.77.0.1" and row["friendly_name"] == "Living Room TV"
            # Kept from then on, through the TV's refreshes and the forger's
            # alive and byebye at every search.
            seen = set()

            def refreshed_three_times():
                locs = upnp_devices(tmp_path)
                assert TV in locs, err.read_text()
                seen.add(locs[TV]["last_updated"])
                return len(seen) >= 4
            assert fwtest.wait_for(refreshed_three_times, 90, step=0.2)
        finally:
            if d is not None:
                d.finish()
            for p in (forger,):
                if p is not None:
                    p.kill()
                    p.wait()
            if tv is not None:
                tv.stop()


def test_names_announced_first_by_another_host_leave_the_leased_printer_its_own(tmp_path):
    with Topology(2, names=["printer", "squatter"]) as topo:
        sh("ip", "addr", "add", "10.77.0.254/24", "dev", "sw0")
        sh("ip", "route", "add", "224.0.0.0/4", "dev", "sw0")
        err = tmp_path / "dexa.err"
        procs = []
        d = None
        try:
            d = start_dexa(tmp_path, err, "[mdns]\nscan_interval = 4\nclean_interval = 1\n"
                           "[upnp]\nscan_interval = 3600\n")
            lease(PORT, topo[0].mac, "10.77.0.1", host="printer")
            squatter = topo[1].popen("/usr/bin/python3", "-c", SQUATTER, "10.77.0.2",
                                     stdout=subprocess.PIPE, text=True, env=dict(os.environ))
            procs.append(squatter)
            assert squatter.stdout.readline().strip() == "ready"
            threading.Thread(target=squatter.stdout.read, daemon=True).start()

            def host_at(addr):
                return any(t["name"] == "printer.local" and t.get("ip") == addr
                           for t in mdns_dump(tmp_path).get("Targets", []))
            assert fwtest.wait_for(lambda: host_at("10.77.0.2"), 60, step=0.5), \
                mdns_dump(tmp_path)
            # The printer comes up and announces every two seconds.
            printer = topo[0].popen("/usr/bin/python3", os.path.join(HERE, "flood_peer.py"),
                                    "printer", "10.77.0.1", "2", stdout=subprocess.PIPE,
                                    text=True)
            procs.append(printer)
            assert printer.stdout.readline().strip() == "ready"
            # Its own nine rows: the host name at its leased address, and
            # the TXT it sends, while the squatter goes on.
            assert fwtest.wait_for(
                lambda: flood_peer.printer_rows(mdns_dump(tmp_path), "10.77.0.1") == 9, 60,
                step=0.5), mdns_dump(tmp_path)
        finally:
            if d is not None:
                d.finish()
            for p in procs:
                p.kill()
                p.wait()


def test_a_fixed_address_printer_keeps_its_names_against_a_leased_host(tmp_path):
    with Topology(2, names=["printer", "laptop"]) as topo:
        sh("ip", "addr", "add", "10.77.0.254/24", "dev", "sw0")
        sh("ip", "route", "add", "224.0.0.0/4", "dev", "sw0")
        err = tmp_path / "dexa.err"
        procs = []
        d = None
        try:
            d = start_dexa(tmp_path, err, "[mdns]\nscan_interval = 4\nclean_interval = 1\n"
                           "[upnp]\nscan_interval = 3600\n")
            # The printer has no lease: its address is fixed.
            printer = topo[0].popen("/usr/bin/python3", os.path.join(HERE, "flood_peer.py"),
                                    "printer", "10.77.0.1", "2", stdout=subprocess.PIPE,
                                    text=True)
            procs.append(printer)
            assert printer.stdout.readline().strip() == "ready"
            assert fwtest.wait_for(
                lambda: flood_peer.printer_rows(mdns_dump(tmp_path), "10.77.0.1") == 9, 60,
                step=0.5), mdns_dump(tmp_path)
            lease(PORT, topo[1].mac, "10.77.0.2", host="laptop")
            laptop = topo[1].popen("/usr/bin/python3", "-c", SQUATTER, "10.77.0.2",
                                   stdout=subprocess.PIPE, text=True, env=dict(os.environ))
            procs.append(laptop)
            assert laptop.stdout.readline().strip() == "ready"
            # Twenty of the leased host's announcements, the printer looked
            # at whole after each.
            for _ in range(20):
                laptop.stdout.readline()
                m = mdns_dump(tmp_path)
                assert flood_peer.printer_rows(m, "10.77.0.1") == 9, (m, err.read_text()[-2000:])
        finally:
            if d is not None:
                d.finish()
            for p in procs:
                p.kill()
                p.wait()
