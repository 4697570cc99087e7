"""Hosts that announce other devices' mDNS names from their own addresses and
MACs (no forging) join nothing: the client view keeps every device a host of
its own, and the mDNS view shows a name the router leased only as its
device's. dexa runs in the test's own namespace on the switch bridge sw0
(the router's LAN, 10.77.0.254); every host is a node with its own MAC.

- Squatters: "evil", leased an address under that name, announces the
  printer's instance and host name with a model of its own; "squat",
  without a lease, the phone's, the speaker's and the fixed-address MFP's.
- Honest twins: a NAS with two NICs (two nodes) leased under one DHCP host
  name, both announcing the one mDNS name nas.local, is one host; two
  devices announcing one instance name ("Living Room") stay two.
- A device of a fixed address going by the name the router leased another
  device under: both announce office.local, each at its own address, and
  the fixed one is shown every time, beside the leased one.
"""
import json
import os
import subprocess

import fwtest
from fwtest import ctlport
from fwtest.dexalan import DexaLan

PORT = 34712
HERE = os.path.dirname(os.path.abspath(__file__))

# Announces the services sys.argv[4:] ("instance/host", one _ipp._tcp
# service each, on host.local at this host's address sys.argv[1]) with the
# model sys.argv[2] in its TXT, every sys.argv[3] seconds, every record with
# TTL 120. Prints "ready", then the number of each round. A line on its
# input: goodbyes (TTL 0) of every record, three times, then "gone".
PEER = r"""
import socket, sys, threading, time
sys.path.insert(0, %r)
from flood_peer import MDNS4, send_from
from fwtest.dnswire import name, packet, rr, srv
me, model, period = sys.argv[1], sys.argv[2], float(sys.argv[3])
services = [s.split("/") for s in sys.argv[4:]]
def message(ttl):
    recs = []
    for inst, host in services:
        full = "%%s._ipp._tcp.local" %% inst
        recs += [rr("_services._dns-sd._udp.local", 12, ttl, name("_ipp._tcp.local")),
                 rr("_ipp._tcp.local", 12, ttl, name(full)),
                 rr(full, 33, ttl, srv(631, host + ".local")),
                 rr(full, 16, ttl, bytes([3 + len(model)]) + b"ty=" + model.encode()),
                 rr(host + ".local", 1, ttl, socket.inet_aton(me))]
    return packet(recs)
bye = threading.Event()
threading.Thread(target=lambda: (sys.stdin.readline(), bye.set()), daemon=True).start()
print("ready", flush=True)
n = 0
while not bye.is_set():
    send_from(me, 5353, 0, message(120), MDNS4)
    n += 1
    print(n, flush=True)
    bye.wait(period)
for _ in range(3):
    send_from(me, 5353, 0, message(0), MDNS4)
    time.sleep(0.2)
print("gone", flush=True)
time.sleep(3600)
""" % HERE

# mDNS heard only (searches every 4 s), a clean pass every second, the
# services read into the client store every second.
CONF = ("[mdns]\nscan_interval = 4\nclean_interval = 1\nread_interval = 1\n"
        "[upnp]\nscan_interval = 3600\n")

# (node, address (the node's own: 10.77.0.<place + 1>), lease name or None,
# model, services)
DEVICES = [
    ("printer", "10.77.0.1", "printer-4f", "LaserJet 400", ["Printer 4F/printer-4f"]),
    ("phone", "10.77.0.2", "phone", "Phone", ["Phone/phone"]),
    ("speaker", "10.77.0.3", "speaker", "Speaker", ["Speaker/speaker"]),
    ("mfp", "10.77.0.4", None, "MFP", ["MFP/mfp"]),
    ("nas1", "10.77.0.5", "nas", "NAS", ["NAS/nas"]),
    ("nas2", "10.77.0.6", "nas", "NAS", ["NAS/nas"]),
    ("tva", "10.77.0.7", "tv-a", "TV A", ["Living Room/tv-a"]),
    ("tvb", "10.77.0.8", None, "TV B", ["Living Room/tv-b"]),
]
SQUATTERS = [
    ("evil", "10.77.0.9", "evil", "SQUAT", ["Printer 4F/printer-4f"]),
    ("squat", "10.77.0.10", None, "SQUAT", ["Phone/phone", "Speaker/speaker", "MFP/mfp"]),
]


def client_view(lan):
    rep = ctlport.call(lan.port, "dumpcli")
    assert "result" in rep, rep
    return json.loads(rep["result"])


def hosts_by_address(view):
    """{IPv4 address: host id} of the client view."""
    nic_host = {n: int(h) for h, nics in view.get("rs", {}).items() for n in nics}
    return {n["ip"]: nic_host.get(n["id"]) for n in view.get("ns", []) if "ip" in n}


def start(lan, nodes, period):
    peers = []
    for k, (_, addr, _, model, services) in nodes:
        peers.append(lan.peer(lan[k], "-c", PEER, addr, model, period, *services,
                              stdin=subprocess.PIPE))
    return peers


def leases(lan, nodes):
    for k, (_, addr, host, _, _) in nodes:
        if host is not None:
            lan.lease(lan[k].mac, addr, host=host)


def hosts_apart(by):
    """The joins the test allows: the NAS's two NICs are one host; every
    other device and squatter a host of its own."""
    want_apart = [a for _, a, _, _, _ in DEVICES + SQUATTERS if a != "10.77.0.6"]
    ids = [by.get(a) for a in want_apart]
    return None not in ids and len(set(ids)) == len(ids) and by.get("10.77.0.6") == by.get(
        "10.77.0.5")


def leased_names_shown_only_as_their_devices(m):
    """In the mDNS view, each name the router leased (printer-4f, phone,
    speaker) only at its device's address, and no instance copy naming it
    with the squatters' model."""
    own = {"printer-4f.local": "10.77.0.1", "phone.local": "10.77.0.2",
           "speaker.local": "10.77.0.3"}
    for t in m.get("Targets", []):
        if t["name"] in own and t.get("ip") != own[t["name"]]:
            return False
    for d in m.get("DNs", []):
        if d.get("txt_record") == {"ty": "SQUAT"} and any(
                s["target"] in own for s in d.get("srv_records", [])):
            return False
    return all(any(t["name"] == n and t.get("ip") == a for t in m.get("Targets", []))
               for n, a in own.items())


def test_names_other_hosts_announce_join_no_devices(tmp_path):
    nodes = DEVICES + SQUATTERS
    with DexaLan(tmp_path, PORT, [n[0] for n in nodes], CONF) as lan:
        leases(lan, enumerate(nodes))
        start(lan, enumerate(DEVICES), "2")
        squatters = start(lan, [(len(DEVICES) + k, s) for k, s in enumerate(SQUATTERS)], "1")
        # Every device and squatter in the client view.
        assert fwtest.wait_for(lambda: all(
            a in hosts_by_address(client_view(lan)) for _, a, _, _, _ in nodes), 90, step=0.5), \
            (client_view(lan), lan.log()[-2000:])
        # Ten of the squatters' rounds: at each look every device its own
        # host (the NAS one of two NICs), each leased name shown only at its
        # device's address.
        for _ in range(10):
            for s in squatters:
                s.stdout.readline()
            view = client_view(lan)
            assert hosts_apart(hosts_by_address(view)), view
            m = lan.dump()
            assert leased_names_shown_only_as_their_devices(m), m
        # The squatters' own records stay theirs: the fixed-address MFP's
        # name (leased to nobody) at the squatter's address, beside the MFP's.
        mfp = [t.get("ip") for t in lan.dump().get("Targets", []) if t["name"] == "mfp.local"]
        assert sorted(mfp) == ["10.77.0.10", "10.77.0.4"], lan.dump()
        # Two devices of one instance name: two copies, two hosts.
        rooms = [d for d in lan.dump().get("DNs", [])
                 if d["domain"] == "Living Room._ipp._tcp.local"]
        assert sorted(d.get("txt_record", {}).get("ty") for d in rooms) == ["TV A", "TV B"]
        # The squatters say goodbye: their records go, and nothing they
        # claimed stays joined.
        for s in squatters:
            s.stdin.write("bye\n")
            s.stdin.flush()
        for s in squatters:
            assert fwtest.wait_for(lambda: s.stdout.readline().strip() == "gone", 60, step=0)
        assert fwtest.wait_for(lambda: not any(
            d.get("txt_record") == {"ty": "SQUAT"} for d in lan.dump().get("DNs", [])),
            60, step=0.5), lan.dump()
        view = client_view(lan)
        assert hosts_apart(hosts_by_address(view)), view
        print("every device its own host through 10 squatter rounds and their goodbyes")


def test_a_fixed_address_device_of_a_leased_name_is_shown_every_time(tmp_path):
    """The leased device announces every half second, the fixed one every
    three seconds; each look at the views, after two of the leased device's
    announcements, finds both."""
    nodes = [("fixed", "10.77.0.1", None, "Fixed", ["Office Fixed/office"]),
             ("leased", "10.77.0.2", "office", "Leased", ["Office Leased/office"])]
    with DexaLan(tmp_path, PORT + 1, [n[0] for n in nodes], CONF) as lan:
        leases(lan, enumerate(nodes))
        start(lan, [(0, nodes[0])], "3")
        leased = start(lan, [(1, nodes[1])], "0.5")[0]

        def shown(m):
            at = sorted(t.get("ip") for t in m.get("Targets", []) if t["name"] == "office.local")
            models = sorted(d.get("txt_record", {}).get("ty") for d in m.get("DNs", [])
                            if d["domain"].startswith("Office "))
            return at == ["10.77.0.1", "10.77.0.2"] and models == ["Fixed", "Leased"]
        assert fwtest.wait_for(lambda: shown(lan.dump()), 60, step=0.5), lan.dump()
        assert fwtest.wait_for(lambda: {"10.77.0.1", "10.77.0.2"} <= set(
            hosts_by_address(client_view(lan))), 60, step=0.5), client_view(lan)
        # Twelve looks, each after the leased device's next few
        # announcements (six seconds in all, two of the fixed one's rounds).
        for _ in range(12):
            for _ in range(2):
                leased.stdout.readline()
            m = lan.dump()
            assert shown(m), m
            by = hosts_by_address(client_view(lan))
            assert by.get("10.77.0.1") is not None and by.get("10.77.0.1") != by.get(
                "10.77.0.2"), by
        print("the fixed-address device shown at each of 12 looks")
