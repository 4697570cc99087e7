"""Copies, fragments and many MACs against the devices they imitate, over
the wire (the switch bridge sw0 of the test's own namespace is the router's
LAN: 10.77.0.254, and 10.77.1.254 and 10.77.2.254 beside it): the host
"evil" writes its own Ethernet frames with a raw packet socket.

- Copies of the TV's search answer that the router's kernel drops after
  its packet socket saw them (an 802.1Q tag of a VLAN the router lacks, a
  Record Route option whose pointer is 0, a source route) make the TV's
  answer ambiguous, never the copier's: lanprobe lists the TV and dexa
  stores it, while the copier's own share is full.
- A printer whose announcement is 1,650 bytes (it comes in fragments)
  keeps its nine rows beside a host announcing 90 services in fragments:
  each reassembled datagram counts to the MAC of its first fragment.
- The same over IPv6 (fragment headers), and over IPv4 with first fragments
  shorter than the payload bytes a whole datagram is matched by, each
  fragment written as a raw frame by the printer and by the flood alike.
- 300 MACs that each sent the router one ARP request (a neighbour entry)
  and answer a search with one location each do not take the places kept
  for devices the router gave a DHCP lease: lanprobe lists the leased TV.
"""
import json
import os
import re
import sys
import time

import pytest

import fwtest
from fwtest import Topology, build_path, sh
from fwtest.dexalan import macvlan_hosts, router_addresses
from fwtest.leases import run_with_keel_table

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import flood_peer  # noqa: E402  the printer's announcement and its rows
from test_intake import (EVENT, FLOOD_PEER, FRAME_PEER, PORT_PEER, SEARCH, V4, dexa, dump,  # noqa: E402
                         flooding, lanprobe, locations, started, stop)

ARP_PEER = os.path.join(HERE, "arp_flood_peer.py")
LANPROBE = build_path("lanprobe", "lanprobe")
TV_IP = "10.77.0.2"
TV_PORT = 41900  # the port the TV answers from
TV = "http://10.77.0.2:8080/d0.xml"
ROUTER4 = [V4, "10.77.1.254", "10.77.2.254"]  # each searched from


@pytest.fixture(scope="module")
def lan():
    names = ["h1", "h2", "h3", "h4", "h5", "evil"]
    with Topology(len(names), names=names) as topo:
        router_addresses(*ROUTER4)
        sh("ip", "link", "set", "lo", "up")
        # The hosts reach the router's other subnets (its searches come
        # from each of its addresses) through its LAN address.
        for node in topo.nodes:
            node.run("ip", "route", "add", "default", "via", V4)
        yield topo


def router_mac():
    return open("/sys/class/net/sw0/address").read().strip()


def tv_answer():
    """The TV's answer (port_peer.py's first device) to the byte."""
    return ("HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=1800\r\nEXT:\r\n"
            "LOCATION: %s\r\nST: upnp:rootdevice\r\n"
            "USN: uuid:%s-d0::upnp:rootdevice\r\n\r\n" % (TV, TV_IP))


# Frames of the TV's answer that the router's kernel drops after its packet
# socket saw them: an 802.1Q tag of a VLAN the router lacks, a Record Route
# option whose pointer is 0 (malformed), a loose source route (the router
# takes no source-routed datagram).
COPIES = {
    "vlan": {"vlan": 42},
    "record_route_pointer_0": {"options": "0707000000000000"},
    "source_route": {"options": "8307040a4d000100"},
}


@pytest.mark.parametrize("kind", sorted(COPIES))
def test_copies_the_kernel_drops_leave_the_tv_its_answer(lan, tmp_path, kind):
    """The host "evil" fills its own share (a location from each of 1,164
    addresses) and writes 2,000 copies a second of the TV's answer to the
    search port (of each of the router's addresses) with its own MAC,
    each framed so that the router's kernel
    drops it: the TV's real answer, matched to the copies too, is ambiguous
    and counts to no share the copier holds, so lanprobe lists the TV and a
    dexa started after the TV stores it."""
    copy = [dict({"src": TV_IP, "dst": dst, "sport": TV_PORT, "dport": SEARCH,
                  "payload": tv_answer(), "dst_mac": router_mac()}, **COPIES[kind])
            for dst in ROUTER4]
    procs = [started(lan[1], PORT_PEER, TV_IP, "1", "8080", str(TV_PORT), "0.5")]
    log = open(tmp_path / "dexa.err", "w")
    d = None
    try:
        with flooding(lan[5], [copy]):
            lines, err = lanprobe()
            assert [l for l in lines if l.split(";")[2] == TV], (lines, err[-2000:])
            d = dexa(tmp_path, log)
            assert fwtest.wait_for(lambda: TV in locations(tmp_path), EVENT, step=1), \
                dump(tmp_path, "dumpupnp")
    finally:
        if d:
            d.finish()
        log.close()
        stop(procs)
    # The copier met its share: its own answers were told by its MAC.
    assert "UPnP share of host" in (tmp_path / "dexa.err").read_text()


def test_fragmented_announcements_count_to_their_senders(lan, tmp_path):
    """A printer (h1) announces its two services in a 1,650-byte message,
    which goes in fragments; the host "evil" announces 90 services of its
    own in fragmented messages. Each reassembled datagram counts to the MAC
    of its first fragment: the printer keeps all nine rows, the flood stays
    within its own share."""
    log = open(tmp_path / "dexa.err", "w")
    procs = []
    d = dexa(tmp_path, log)
    try:
        procs.append(started(lan[0], FLOOD_PEER, "printer", lan[0].ip, "2", "1650"))
        assert fwtest.wait_for(
            lambda: flood_peer.printer_rows(dump(tmp_path, "dumpmdns"), lan[0].ip) == 9, EVENT,
            step=0.5), dump(tmp_path, "dumpmdns")
        procs.append(started(lan[5], FLOOD_PEER, "services", lan[5].ip, "2", "90"))
        # Rows of the flood's services come in, as many as its share takes.
        assert fwtest.wait_for(lambda: len(fillers(dump(tmp_path, "dumpmdns"))) >= 40, EVENT,
                               step=0.5), dump(tmp_path, "dumpmdns")
        samples = []
        end = time.monotonic() + 10
        while time.monotonic() < end:
            m = dump(tmp_path, "dumpmdns")
            samples.append((flood_peer.printer_rows(m, lan[0].ip), len(fillers(m))))
            time.sleep(1)
        assert [s[0] for s in samples] == [9] * len(samples), samples
    finally:
        d.finish()
        log.close()
        stop(procs)
    err = (tmp_path / "dexa.err").read_text()
    # The flood was told by its MAC, not as the senders of no known MAC.
    assert "mDNS rows from %s reached its share" % lan[5].mac in err, err[-3000:]


def link_local(node):
    """The link-local IPv6 address of a node's MAC (modified EUI-64)."""
    b = [int(x, 16) for x in node.mac.split(":")]
    b[0] ^= 2
    return "fe80::%x:%x:%x:%x" % ((b[0] << 8) | b[1], (b[2] << 8) | 0xff, 0xfe00 | b[3],
                                 (b[4] << 8) | b[5])


# How the printer and the flood write their fragments: over IPv6 with a
# first fragment of an IPv6 minimum MTU (also behind a hop-by-hop options
# header), or over IPv4 in fragments of 512 bytes, whose first carries 504
# payload bytes.
FRAGMENTS = {"ipv6": (lambda node: link_local(node), "ff02::fb", 1232, {}),
             "ipv6_behind_options": (lambda node: link_local(node), "ff02::fb", 1232,
                                     {"hop_by_hop": True}),
             "ipv4_short_first": (lambda node: node.ip, "224.0.0.251", 512, {})}


@pytest.mark.parametrize("kind", sorted(FRAGMENTS))
def test_fragments_written_as_frames_count_to_their_senders(lan, tmp_path, kind):
    """The printer (h1) writes its 1,650-byte announcement in fragments as
    raw frames, once a second; the host "evil" writes 90 services of its own
    the same way, ten a message. Each reassembled datagram counts to the MAC
    of its first fragment (before, to the senders of no known MAC, whose
    share the flood filled): the printer keeps all nine rows, and the flood
    is told by its MAC."""
    source, group, size, more = FRAGMENTS[kind]

    def spec(node, msgs):
        return [dict({"src": source(node), "dst": group, "sport": 5353, "dport": 5353,
                      "hex": m.hex(), "fragment": size}, **more) for m in msgs]

    printer = spec(lan[0], [flood_peer.printer_message(lan[0].ip, 1650)])
    printer_frames = -(-(1650 + 8) // size)  # fragments of the announcement
    flood = spec(lan[5], flood_peer.services_messages(lan[5].ip, 90))
    log = open(tmp_path / "dexa.err", "w")
    procs = []
    d = dexa(tmp_path, log)
    try:
        # Its fragments one after the other, the whole announcement once a second.
        procs.append(started(lan[0], FRAME_PEER, "br0", str(printer_frames),
                             json.dumps(printer)))
        assert fwtest.wait_for(
            lambda: flood_peer.printer_rows(dump(tmp_path, "dumpmdns"), lan[0].ip) == 9, EVENT,
            step=0.5), dump(tmp_path, "dumpmdns")
        procs.append(started(lan[5], FRAME_PEER, "br0", "80", json.dumps(flood)))
        assert fwtest.wait_for(lambda: len(fillers(dump(tmp_path, "dumpmdns"))) >= 40, EVENT,
                               step=0.5), dump(tmp_path, "dumpmdns")
        samples = []
        end = time.monotonic() + 10
        while time.monotonic() < end:
            m = dump(tmp_path, "dumpmdns")
            samples.append((flood_peer.printer_rows(m, lan[0].ip), len(fillers(m))))
            time.sleep(1)
        assert [s[0] for s in samples] == [9] * len(samples), samples
    finally:
        d.finish()
        log.close()
        stop(procs)
    err = (tmp_path / "dexa.err").read_text()
    assert "mDNS rows from %s reached its share" % lan[5].mac in err, err[-3000:]


def fillers(m):
    """The flood's services present in a dumpmdns m."""
    return [d for d in m.get("DNs", []) if re.fullmatch(r"\d+\._s\d+\._tcp\.local", d["domain"])]


def lanprobe_with_leases(leases):
    r = run_with_keel_table(leases, [LANPROBE, "-p", SEARCH])
    assert r.returncode == 0, r.stderr
    return r.stdout.splitlines(), r.stderr


def neighbours(hosts):
    """The hosts the router has a neighbour entry of, with their MACs."""
    want = {a: m for m, a in hosts}
    got = set()
    for line in open("/proc/net/arp").read().splitlines()[1:]:
        f = line.split()
        if len(f) >= 4 and want.get(f[0]) == f[3]:
            got.add(f[0])
    return got


def arp_hosts(kind):
    """300 hosts [mac, address] of the MACs 02:KIND:00:00:NN:II at
    10.77.NN.II (NN 1 and 2, II 1-150)."""
    return [["02:%02x:00:00:%02x:%02x" % (kind, n, i), "10.77.%d.%d" % (n, i)]
            for n in (1, 2) for i in range(1, 151)]


def arp_spec(hosts):
    """arp_flood_peer.py's SPEC for hosts, asking the router's address of
    each subnet, descriptions served on port 8081."""
    return json.dumps({"hosts": hosts,
                       "routers": {"10.77.1": "10.77.1.254", "10.77.2": "10.77.2.254"},
                       "router_mac": router_mac(), "http_port": 8081})


def arp_flood_with_tv(lan, hosts, leases):
    """The TV (h2) answering searches, and each of hosts (a macvlan of
    "evil", so that the router can fetch its description) with a neighbour
    entry of the router's and answering searches; then lanprobe's lines
    and error output with the keel table holding leases."""
    with macvlan_hosts(lan[5], hosts):
        procs = []
        try:
            procs.append(started(lan[1], PORT_PEER, TV_IP, "1", "8080", str(TV_PORT), "0.3"))
            procs.append(started(lan[5], ARP_PEER, "br0", arp_spec(hosts)))
            sh("ping", "-c", "1", "-W", "2", TV_IP)
            assert fwtest.wait_for(lambda: len(neighbours(hosts)) == len(hosts), EVENT), \
                len(neighbours(hosts))
            return lanprobe_with_leases(leases)
        finally:
            stop(procs)


def test_many_macs_with_a_neighbour_entry_leave_the_leased_tv_its_place(lan):
    """300 MACs (10.77.1.1-150, 10.77.2.1-150) each send the router one ARP
    request, then answer lanprobe's search at once with a location each;
    the TV, which the router gave a lease and has in its neighbour table
    too, answers a moment later. A neighbour entry is no lease: the 300
    hold the table's places up to the last 16, and the TV takes one of
    those."""
    lines, err = arp_flood_with_tv(lan, arp_hosts(0x66), [(lan[1].mac, TV_IP)])
    assert [l for l in lines if l.split(";")[2] == TV], (lines, err[-2000:])
