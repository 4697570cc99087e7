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
import sys
import textwrap
import threading

import fwtest
from fwtest.dexalan import FLOOD_PEER, DexaLan
from fwtest.ssdp import SsdpPeer

PORT = 34690
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import flood_peer  # noqa: E402  the printer's announcement and its rows

FORGE = os.path.join(HERE, "forge_peer.py")
TV = "http://10.77.0.1:8080/tv.xml"

# mDNS heard only, searches every 4 s, a clean pass every second.
MDNS_SCAN_4S = "[mdns]\nscan_interval = 4\nclean_interval = 1\n[upnp]\nscan_interval = 3600\n"


def upnp_devices(lan):
    return {d["location"]: d for d in lan.dump("dumpupnp")["devices"]}


def test_a_forged_source_neither_holds_nor_removes_the_leased_tv(tmp_path):
    with DexaLan(tmp_path, PORT, ["tv", "forger"], "[mdns]\nscan_interval = 3600\n[upnp]\n" +
                 textwrap.dedent("""\
                     scan_interval = 3
                     timeout = 2
                     clean_interval = 1
                     """)) as lan:
        lan.lease(lan[0].mac, "10.77.0.1")
        # The forger waits for the TV to be up; the TV then comes.
        forger = lan.peer(lan[1], FORGE, "br0", lan[1].mac, "10.77.0.1", TV, "1", "8080")
        tv = SsdpPeer(lan[0], "10.77.0.1", {
            "devices": [{"path": "/tv.xml", "max_age": 1800, "friendly": "Living Room TV",
                         "manufacturer": "Acme", "model": "TV-1", "udn": "uuid:tv"}],
            "answer_delay": 0.5})
        try:
            # The forger has spoken ahead of the TV at least once.
            assert fwtest.wait_for(lambda: forger.stdout.readline().split()[:1] == ["byebye"],
                                   60, step=0)
            assert fwtest.wait_for(lambda: TV in upnp_devices(lan), 90, step=0.5), lan.log()
            row = upnp_devices(lan)[TV]
            assert row["ip"] == "10.77.0.1" and row["friendly_name"] == "Living Room TV"
            # Kept from then on, through the TV's refreshes and the forger's
            # alive and byebye at every search.
            seen = set()

            def refreshed_three_times():
                locs = upnp_devices(lan)
                assert TV in locs, lan.log()
                seen.add(locs[TV]["last_updated"])
                return len(seen) >= 4
            assert fwtest.wait_for(refreshed_three_times, 90, step=0.2)
        finally:
            tv.stop()


def test_names_announced_first_by_another_host_leave_the_leased_printer_its_own(tmp_path):
    with DexaLan(tmp_path, PORT, ["printer", "squatter"], MDNS_SCAN_4S) as lan:
        lan.lease(lan[0].mac, "10.77.0.1", host="printer")
        squatter = lan.peer(lan[1], FLOOD_PEER, "squatter", "10.77.0.2", "0.5")
        threading.Thread(target=squatter.stdout.read, daemon=True).start()

        def host_at(addr):
            return any(t["name"] == "printer.local" and t.get("ip") == addr
                       for t in lan.dump().get("Targets", []))
        assert fwtest.wait_for(lambda: host_at("10.77.0.2"), 60, step=0.5), lan.dump()
        # The printer comes up and announces every two seconds.
        lan.printer(lan[0], "10.77.0.1", "2")
        # Its own nine rows: the host name at its leased address, and the
        # TXT it sends, while the squatter goes on.
        assert fwtest.wait_for(lambda: flood_peer.printer_rows(lan.dump(), "10.77.0.1") == 9,
                               60, step=0.5), lan.dump()


def test_a_fixed_address_printer_keeps_its_names_against_a_leased_host(tmp_path):
    with DexaLan(tmp_path, PORT, ["printer", "laptop"], MDNS_SCAN_4S) as lan:
        # The printer has no lease: its address is fixed.
        lan.printer(lan[0], "10.77.0.1", "2")
        assert fwtest.wait_for(lambda: flood_peer.printer_rows(lan.dump(), "10.77.0.1") == 9,
                               60, step=0.5), lan.dump()
        lan.lease(lan[1].mac, "10.77.0.2", host="laptop")
        laptop = lan.peer(lan[1], FLOOD_PEER, "squatter", "10.77.0.2", "0.5")
        # Twenty of the leased host's announcements, the printer looked at
        # whole after each.
        for _ in range(20):
            laptop.stdout.readline()
            m = lan.dump()
            assert flood_peer.printer_rows(m, "10.77.0.1") == 9, (m, lan.log()[-2000:])
