"""A host that writes, on a raw packet socket, frames bearing the leased
printer's MAC from an address of its own (10.77.0.2), announcing 70
services of its own (280 rows, more than one device's share of the mDNS
stores, with TTL 4500) every second. The MAC is the sender's to write; the
router leased 10.77.0.1, not 10.77.0.2, to that MAC. The printer, which
announces its nine records every two seconds from its leased address,
keeps them all. The same over IPv6: frames bearing the printer's MAC from
64 IPv6 addresses of the sender's choosing spend nothing of the printer's
share, while a dual-stack printer whose services come over IPv6, from the
address it names in its own announcement or from the link-local address
made from its MAC, holds them as its own. dexa runs in the test's own
namespace on the switch bridge."""
import os
import sys
import time

import pytest

import fwtest
from fwtest import sh
from fwtest.dexalan import FLOOD_PEER, DexaLan

PORT = 34698
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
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


def rows(lan):
    return flood_peer.printer_rows(lan.dump(), "10.77.0.1")


def filler_rows(lan):
    return len([d for d in lan.dump().get("DNs", []) if d["domain"].endswith("_tcp.local")
                and d["domain"].split(".")[0].isdigit()])


def leased_printer(lan, **kw):
    """The printer (node 0) leased 10.77.0.1 and announcing every two
    seconds, whole in dexa's stores."""
    lan.lease(lan[0].mac, "10.77.0.1", **kw)
    lan.printer(lan[0], "10.77.0.1", "2")
    assert fwtest.wait_for(lambda: rows(lan) == 9, 60, step=0.5), lan.dump()


def test_frames_bearing_the_leased_printers_mac_leave_it_its_rows(tmp_path):
    with DexaLan(tmp_path, PORT, ["printer", "forger"]) as lan:
        leased_printer(lan)
        forger = lan.peer(lan[1], "-c", FORGER, "br0", lan[0].mac, "10.77.0.2")
        # Five rounds of the forger's announcements, then the printer
        # is looked at through ten more of its own announcements.
        for _ in range(5):
            forger.stdout.readline()
        assert filler_rows(lan) > 0, lan.dump()
        start = time.monotonic()
        while time.monotonic() - start < 20:
            assert rows(lan) == 9, (filler_rows(lan), lan.dump(), lan.log()[-2000:])
            time.sleep(0.5)


# The same announcements in IPv6 frames (sys.argv[1]: interface, [2]: MAC)
# from sys.argv[3] sources of the sender's choosing in 2001:db8:77::/64,
# one for each frame in turn (or from the one address sys.argv[3], when it
# is one), sys.argv[4] services in all.
FORGER6 = r"""
import socket, sys, time
from fwtest.dnswire import name, packet, rr, srv
from fwtest.frames import mac_bytes, udp6
ifname, mac = sys.argv[1:3]
fixed = sys.argv[3] if ":" in sys.argv[3] else None
sources, count = 1 if fixed else int(sys.argv[3]), int(sys.argv[4])
msgs = []
for first in range(0, count, 3):
    recs = []
    for i in range(first, min(first + 3, count)):
        svc = "_s%d._tcp" % i
        inst = "%d.%s.local" % (i, svc)
        recs += [rr("_services._dns-sd._udp.local", 12, 4500, name(svc + ".local")),
                 rr(svc + ".local", 12, 4500, name(inst)),
                 rr(inst, 33, 4500, srv(80, "filler.local")),
                 rr(inst, 16, 4500, b"\x05n=%03d" % i)]
    msgs.append(packet(recs))
group = bytes.fromhex("3333000000fb")
raw = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
raw.bind((ifname, 0))
print("ready", flush=True)
n = k = 0
while True:
    for m in msgs:
        k += 1
        raw.send(udp6(mac_bytes(mac), group, fixed or "2001:db8:77::bad:%x" % (k % sources),
                      "ff02::fb",
                      5353, 5353, m, hops=255))
        time.sleep(0.005)
    n += 1
    print(n, flush=True)
    time.sleep(1)
"""

# A dual-stack printer: from its IPv4 address sys.argv[1] it announces its
# host name with the IPv4 address and the IPv6 address sys.argv[2], and
# from that IPv6 address (on interface sys.argv[3]) its two services, every
# two seconds. Prints "ready".
PRINTER6 = r"""
import socket, sys, time
from fwtest.dnswire import name, packet, rr, srv
v4, v6, ifname = sys.argv[1:4]
host = packet([rr("printer.local", 1, 120, socket.inet_aton(v4)),
               rr("printer.local", 28, 120, socket.inet_pton(socket.AF_INET6, v6))])
recs = []
for svc in ("_ipp._tcp", "_http._tcp"):
    inst = "Office Printer.%s.local" % svc
    recs += [rr("_services._dns-sd._udp.local", 12, 4500, name(svc + ".local")),
             rr(svc + ".local", 12, 4500, name(inst)),
             rr(inst, 33, 120, srv(631, "printer.local")),
             rr(inst, 16, 4500, b"\x09ty=Office")]
services = packet(recs)
idx = socket.if_nametoindex(ifname)
s4 = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s4.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s4.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
s4.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(v4))
s4.bind((v4, 5353))
s6 = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
s6.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s6.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
s6.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_MULTICAST_IF, idx)
s6.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_MULTICAST_HOPS, 255)
s6.bind((v6, 5353, 0, idx if v6.startswith("fe80") else 0))
print("ready", flush=True)
while True:
    s4.sendto(host, ("224.0.0.251", 5353))
    s6.sendto(services, ("ff02::fb", 5353, 0, idx))
    time.sleep(2)
"""


def thief_txts(m):
    return len([d for d in m.get("DNs", []) if d.get("txt_record") == {"ty": "Thief"}])


def v6_lan(topo):
    sh("ip", "-6", "addr", "add", "2001:db8:77::fe/64", "dev", "sw0", "nodad")
    topo[0].run("ip", "-6", "addr", "add", "2001:db8:77::1/64", "dev", "br0", "nodad")
    # The link-local addresses made from the MACs have passed their
    # duplicate address detection.
    for show in (lambda: sh("ip", "-6", "addr", "show", "dev", "sw0").stdout,
                 lambda: topo[0].run("ip", "-6", "addr", "show", "dev", "br0").stdout):
        assert fwtest.wait_for(lambda: "fe80" in show() and "tentative" not in show(), 30,
                               step=0.2), show()


def eui64_link_local(mac):
    m = mac.split(":")
    return "fe80::%x:%sff:fe%s:%s%s" % ((int(m[0], 16) ^ 2) << 8 | int(m[1], 16), m[2], m[3],
                                        m[4], m[5])


# 64 sources, and one for every frame (each a "MAC as address" origin of
# its own), with 300 services (1,200 rows, more than the stores hold); and
# the one source anyone can compute, the link-local address made from the
# printer's MAC: it costs the sender's share, not the rows the printer
# announced from its leased address.
@pytest.mark.parametrize("sources,services", [(64, 70), (65536, 300), ("link-local", 70)])
def test_ipv6_frames_bearing_the_leased_printers_mac_leave_it_its_rows(tmp_path, sources,
                                                                       services):
    with DexaLan(tmp_path, PORT, ["printer", "forger"], setup=v6_lan) as lan:
        leased_printer(lan, host="printer")
        src = eui64_link_local(lan[0].mac) if sources == "link-local" else str(sources)
        forger = lan.peer(lan[1], "-c", FORGER6, "br0", lan[0].mac, src, str(services))
        for _ in range(5):
            forger.stdout.readline()
        assert filler_rows(lan) > 0, lan.dump()
        # Twenty more rounds of the forger's, the printer looked at whole
        # after each.
        fill = []
        for _ in range(20):
            forger.stdout.readline()
            m = lan.dump()
            fill.append(filler_rows(lan))
            assert flood_peer.printer_rows(m, "10.77.0.1") == 9, (fill, m, lan.log()[-2000:])
        print("%s sources, %d services: the forger's services held %d-%d; printer 9/9 "
              "at every look" % (sources, services, min(fill), max(fill)))


# Where the dual-stack printer's IPv6 datagrams come from: the address it
# names in its own announcement from its leased IPv4 address, or the
# link-local address made from its MAC. A host named its services first,
# with a TXT of its own; the printer's, heard over IPv6 only, take them
# back only when they count as the leased printer's own.
@pytest.mark.parametrize("source", ["named", "link-local"])
def test_a_dual_stack_printer_takes_its_names_back_over_ipv6(tmp_path, source):
    with DexaLan(tmp_path, PORT, ["printer", "squatter"], setup=v6_lan) as lan:
        lan.lease(lan[0].mac, "10.77.0.1", host="printer")
        # A host names the printer's services first (from its own address,
        # with a TXT of its own).
        squatter = lan.peer(lan[1], FLOOD_PEER, "squatter", "10.77.0.2", "1")
        assert fwtest.wait_for(lambda: thief_txts(lan.dump()) == 2, 60, step=0.5), lan.dump()
        lan.forget(squatter)
        m = lan[0].mac.split(":")
        v6 = "2001:db8:77::1" if source == "named" else \
            "fe80::%x:%sff:fe%s:%s%s" % ((int(m[0], 16) ^ 2) << 8 | int(m[1], 16), m[2],
                                         m[3], m[4], m[5])
        lan.peer(lan[0], "-c", PRINTER6, "10.77.0.1", v6, "br0")
        # The printer's services, heard over IPv6 only, take its names back
        # from the host that named them first: its own TXT.
        assert fwtest.wait_for(lambda: rows(lan) == 9, 60, step=0.5), \
            (lan.dump(), lan.log()[-2000:])
        # Each sender keeps a copy of its own: a datagram whose frame was
        # not seen (origin "unknown") can hold the printer's records before
        # one counted to the printer takes the host's copies away.
        assert fwtest.wait_for(lambda: thief_txts(lan.dump()) == 0, 60, step=0.5), lan.dump()
