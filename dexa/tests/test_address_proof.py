"""Whose an mDNS address is, proven by frames, over the wire (the switch
bridge sw0 of the test's own namespace is the router's LAN, 10.77.0.254;
dexa runs there).

- A LAN host the router leased an address of its own writes, with its own
  MAC, frames from the leased printer's address and from a static MFP's,
  each carrying that device's own names with the model "SQUAT". The source
  of such a frame is what the host wrote: neither address becomes the
  host's, and the printer's and the MFP's host records at every look are
  their own (taken as the host's own, its records took both addresses
  from the devices at each of its rounds). The honest twin: the same host
  announcing the same records from its own address changes nothing, and
  its own host name at its own address is its own.
- A leased laptop goes to sleep (its own records run out) and its sleep
  proxy announces the laptop's records from the proxy's own address: the
  laptop stays shown at its address at every look, while a name the laptop
  never announced, sent the same way at the laptop's address, is not.
"""
import os
import subprocess

import fwtest
from fwtest.dexalan import DexaLan

PORT = 34712
PEER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "announce_peer.py")
# No searches of dexa's own, no clean pass (nothing here is to run out).
CONF = "[mdns]\nscan_interval = 3600\n[upnp]\nscan_interval = 3600\n"

PRINTER, MFP, SQUATTER = "10.77.0.1", "10.77.0.2", "10.77.0.3"
PRINTER_SVC = "Office Printer/printer/%s/LaserJet 400" % PRINTER
MFP_SVC = "MFP/mfp/%s/MFP-9" % MFP


def squat(svc):
    return svc.rsplit("/", 1)[0] + "/SQUAT"


def targets(lan):
    """Each host record: its name, IPv4 address and TTL (the squatter's
    address records carry 121, the devices' 120: whose copy it is)."""
    return [(t["name"], t.get("ip"), t.get("v4_ttl")) for t in lan.dump().get("Targets", [])]


def looks(lan, peer, rounds, check):
    """check() at each of rounds rounds of peer's announcements."""
    for _ in range(rounds):
        peer.stdout.readline()
        check()


def test_a_forged_source_address_is_nobodys_own(tmp_path):
    with DexaLan(tmp_path, PORT, ["printer", "mfp", "squatter"], CONF) as lan:
        lan.lease(lan[0].mac, PRINTER, host="printer")
        lan.lease(lan[2].mac, SQUATTER, host="evil")
        lan.peer(lan[0], PEER, "udp", PRINTER, "1", "120", PRINTER_SVC, stdin=subprocess.PIPE)
        lan.peer(lan[1], PEER, "udp", MFP, "1", "120", MFP_SVC, stdin=subprocess.PIPE)
        own = [("printer.local", PRINTER, 120), ("mfp.local", MFP, 120)]

        def both_own():
            t = targets(lan)
            assert all(o in t for o in own), (t, lan.dump())
            assert not any(ttl == 121 and ip in (PRINTER, MFP) for _, ip, ttl in t), t
        assert fwtest.wait_for(lambda: all(o in targets(lan) for o in own), 60, step=0.5), \
            lan.dump()
        # The twin: the same records, and a name of its own, from the
        # squatter's own address.
        twin = lan.peer(lan[2], PEER, "udp", SQUATTER, "0.5", "121", squat(PRINTER_SVC),
                        squat(MFP_SVC), "Evil/evil/%s/Own" % SQUATTER, stdin=subprocess.PIPE)
        looks(lan, twin, 12, both_own)
        assert ("evil.local", SQUATTER, 121) in targets(lan), lan.dump()
        lan.forget(twin)
        # The attack: the device's own address as the source of frames
        # bearing the squatter's MAC.
        forgers = [lan.peer(lan[2], PEER, "raw", "br0", lan[2].mac, addr, "0.5", "121", svc,
                            stdin=subprocess.PIPE)
                   for addr, svc in ((PRINTER, squat(PRINTER_SVC)), (MFP, squat(MFP_SVC)))]
        looks(lan, forgers[0], 24, both_own)
        for _ in range(4):
            forgers[1].stdout.readline()
        both_own()
        # The squatter's copies of the devices' services are its own, and
        # show at no device's address.
        squatted = [d for d in lan.dump().get("DNs", [])
                    if d.get("txt_record") == {"usb_MDL": "SQUAT"}]
        assert squatted, lan.dump()


LAPTOP, PROXY = "10.77.0.1", "10.77.0.2"
# Searches of dexa's own every 4 s and a clean pass every second after the
# first 6 s (the clean routine starts at one and a half scan intervals).
CONF_CLEAN = "[mdns]\nscan_interval = 4\nclean_interval = 1\n[upnp]\nscan_interval = 3600\n"
LAPTOP_SVC = "Laptop/laptop/%s/MacBook" % LAPTOP


def test_a_sleep_proxy_keeps_a_leased_laptop_shown(tmp_path):
    with DexaLan(tmp_path, PORT, ["laptop", "proxy"], CONF_CLEAN) as lan:
        lan.lease(lan[0].mac, LAPTOP, host="laptop")
        lan.lease(lan[1].mac, PROXY, host="proxy")
        # Awake: its records hold 3 s after each announcement.
        laptop = lan.peer(lan[0], PEER, "udp", LAPTOP, "1", "3", LAPTOP_SVC, stdin=subprocess.PIPE)
        assert fwtest.wait_for(lambda: ("laptop.local", LAPTOP, 3) in targets(lan), 60,
                               step=0.5), lan.dump()
        proxy = lan.peer(lan[1], PEER, "udp", PROXY, "0.5", "120", LAPTOP_SVC,
                         "Thief/thief/%s/SQUAT" % LAPTOP, stdin=subprocess.PIPE)
        # Asleep: the laptop sends nothing more; its own records run out.
        laptop.stdin.write("sleep\n")
        laptop.stdin.flush()
        assert fwtest.wait_for(lambda: laptop.stdout.readline().strip() == "gone", 30, step=0)
        # Its own records gone, the proxy's copy shows it.
        assert fwtest.wait_for(lambda: ("laptop.local", LAPTOP, 120) in targets(lan), 120,
                               step=0.5), (targets(lan), lan.dump(), lan.log()[-2000:])

        def shown():
            t = targets(lan)
            assert ("laptop.local", LAPTOP, 120) in t, (t, lan.dump(), lan.log()[-2000:])
            assert not any(n == "thief.local" for n, _, _ in t), t
            assert not any(ip == PROXY for _, ip, _ in t), t
        looks(lan, proxy, 16, shown)


def test_no_copy_shows_at_an_awake_leased_laptops_address(tmp_path):
    """The laptop awake (its frames answer every pass of dexa's searches)
    with its address record run out: a host at its own address sending the
    laptop's host name with a service and model of its own shows nothing at
    the laptop's address at any look; once the laptop sleeps, the same
    copy is its sleep proxy's and shows it."""
    with DexaLan(tmp_path, PORT, ["laptop", "proxy"], CONF_CLEAN) as lan:
        lan.lease(lan[0].mac, LAPTOP, host="laptop")
        lan.lease(lan[1].mac, PROXY, host="proxy")
        laptop = lan.peer(lan[0], PEER, "udp", LAPTOP, "1", "3", LAPTOP_SVC, stdin=subprocess.PIPE)
        assert fwtest.wait_for(lambda: ("laptop.local", LAPTOP, 3) in targets(lan), 60,
                               step=0.5), lan.dump()
        laptop.stdin.write("stop\n")
        laptop.stdin.flush()
        assert fwtest.wait_for(lambda: laptop.stdout.readline().strip() == "gone", 30, step=0)
        # Still awake: frames of its own (datagrams without records) every
        # half second, its address record left to run out.
        awake = lan.peer(lan[0], PEER, "udp", LAPTOP, "0.5", "3", stdin=subprocess.PIPE)
        assert fwtest.wait_for(lambda: not any(n == "laptop.local" for n, _, _ in targets(lan)),
                               60, step=0.5), lan.dump()
        squatter = lan.peer(lan[1], PEER, "udp", PROXY, "0.5", "120",
                            "Thief/laptop/%s/SQUAT" % LAPTOP, stdin=subprocess.PIPE)

        def nothing_at_the_laptop():
            t = targets(lan)
            assert not any(ip == LAPTOP for _, ip, _ in t), (t, lan.dump())
        looks(lan, squatter, 24, nothing_at_the_laptop)
        # Asleep: no more frames of its own; the copy shows it.
        awake.stdin.write("sleep\n")
        awake.stdin.flush()
        assert fwtest.wait_for(lambda: ("laptop.local", LAPTOP, 120) in targets(lan), 60,
                               step=0.5), (targets(lan), lan.dump(), lan.log()[-2000:])
