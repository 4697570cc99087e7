"""dexa's mDNS stores and lanprobe's device table against many MACs: a host
that writes its own Ethernet frames from 300 source MACs (and as many
addresses), each announcing one service and its host with TTL 4500 again
every 20 s and answering every SSDP search with a location of its own. A
printer of eight services (33 rows) that was there first keeps every
service whole while it goes on announcing; a phone the router knows as a
LAN client (it gave the phone's MAC a DHCP lease) joining during the flood
gets all its rows, whole services; lanprobe's one pass lists a TV the
router gave a lease, which answers after the flood's 300 answers. Sixteen of those MACs
naming a new dripping location each search do not keep a renderer the
router does not know from being described."""
import json
import os
import signal
import subprocess
import textwrap
import time

import pytest

import fwtest
import fwtest.daemon
from fwtest import Topology, build_path, ctlport, sh
from fwtest.leases import lease, run_with_keel_table
from fwtest.ssdp import SsdpPeer, split_line

PORT = 34642
PEER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "mac_flood_peer.py")
LANPROBE = build_path("lanprobe", "lanprobe")
MACS = 300
TV = "http://10.77.0.2:8081/tv.xml"
TV_SPEC = {"devices": [{"path": "/tv.xml", "max_age": 1800, "friendly": "Living Room TV",
                        "manufacturer": "Acme", "model": "TV-1", "udn": "uuid:tv"}],
           # Within the search's MX, after the flood's answers.
           "answer_delay": 1.0}


def dump(tmp_path):
    return ctlport.dump(PORT, tmp_path / "mdns.out", "dumpmdns")


def rows(m):
    n = sum(len(d.get("srv_records", [])) + (1 if "txt_record" in d else 0)
            for d in m.get("DNs", []))
    n += len(m.get("Targets", []))
    return n + sum(len(p.get("instances", [])) for p in m.get("PTRs", []))


def services(m, who, count):
    """(whole services, rows) of a device of mac_flood_peer.py device."""
    dns = {d["domain"]: d for d in m.get("DNs", [])}
    ptrs = {p["name"]: [i["name"] for i in p.get("instances", [])] for p in m.get("PTRs", [])}
    host = [t for t in m.get("Targets", []) if t["name"] == who + ".local" and t.get("ip")]
    whole, n = 0, len(host)
    for i in range(count):
        typ = "_%s%d._tcp.local" % (who, i)
        inst = "%s.%s" % (who, typ)
        d = dns.get(inst, {})
        srv = any(s["target"] == who + ".local" for s in d.get("srv_records", []))
        txt = "txt_record" in d
        named = inst in ptrs.get(typ, [])
        n += srv + txt + named + (typ in ptrs.get("_services._dns-sd._udp.local", []))
        whole += srv and txt and named and bool(host)
    return whole, n


def peer(node, *argv):
    """A peer in node, in a process group of its own: nsenter runs the
    peer as its child, so that killing nsenter alone would leave the peer
    running into the next test (a flooder still answering every search
    from its 300 MACs fills a new daemon's UPnP table at its start)."""
    return node.popen("/usr/bin/python3", PEER, *argv, stdout=subprocess.PIPE, text=True,
                      start_new_session=True)


def stop(p):
    if isinstance(p, SsdpPeer):
        p.stop()
        return
    try:
        os.killpg(p.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    p.wait()


@pytest.fixture(scope="module")
def lan():
    with Topology(3, names=["flood", "honest", "phone"]) as topo:
        sh("ip", "addr", "add", "10.77.0.254/16", "dev", "sw0")
        sh("ip", "route", "add", "224.0.0.0/4", "dev", "sw0")
        batch = "".join("addr add 10.77.%d.%d/16 dev br0\n" % (1 + i // 250, 1 + i % 250)
                        for i in range(MACS))
        topo[0].run("ip", "-batch", "-", input=batch)
        yield topo


def test_many_macs_leave_present_devices_whole_and_let_known_ones_in(lan, tmp_path):
    flooder, honest, phone = lan
    router_mac = open("/sys/class/net/sw0/address").read().strip()
    log = open(tmp_path / "dexa.err", "w")
    procs = []
    d = fwtest.daemon.Dexa(tmp_path, PORT, wan="eth9", lan="auto",
                           extra=textwrap.dedent("""\
                               [mdns]
                               scan_interval = 3600
                               [upnp]
                               scan_interval = 3600
                               """),
                           stdout=subprocess.DEVNULL, stderr=log)
    try:
        d.wait_port(20, step=0.5)
        pr = peer(honest, "device", "mfp", honest.ip, "8", "2")
        procs.append(pr)
        assert pr.stdout.readline().strip() == "ready"
        assert fwtest.wait_for(lambda: services(dump(tmp_path), "mfp", 8) == (8, 33), 30,
                               step=0.5), dump(tmp_path)
        tv = SsdpPeer(honest, honest.ip, TV_SPEC, port=8081)
        procs.append(tv)
        fl = peer(flooder, "flood", "eth0", str(MACS), router_mac, "8080", "20", "4500")
        procs.append(fl)
        assert fl.stdout.readline().strip() == "ready"
        assert fl.stdout.readline().strip() == "1"
        assert fwtest.wait_for(lambda: rows(dump(tmp_path)) >= 1000, 30, step=0.5), \
            rows(dump(tmp_path))

        # The phone joins during the flood, with the lease the router gave it.
        lease(PORT, phone.mac, phone.ip)
        ph = peer(phone, "device", "phone", phone.ip, "2", "2")
        procs.append(ph)
        assert ph.stdout.readline().strip() == "ready"
        t0 = time.monotonic()
        got = fwtest.wait_for(lambda: services(dump(tmp_path), "phone", 2) == (2, 9), 60,
                              step=0.5)
        assert got, services(dump(tmp_path), "phone", 2)
        print("known phone whole %.1f s after it began announcing" % (time.monotonic() - t0))

        # Over a re-announcement of the flood, the printer and the phone stay
        # whole and the stores within their bound.
        end = time.monotonic() + 25
        while time.monotonic() < end:
            m = dump(tmp_path)
            assert services(m, "mfp", 8) == (8, 33), services(m, "mfp", 8)
            assert services(m, "phone", 2) == (2, 9), services(m, "phone", 2)
            assert rows(m) <= 1024
            time.sleep(1)
    finally:
        d.finish()
        log.close()

    try:
        # lanprobe's one pass: 300 MACs with one location each answer first;
        # the TV, which the router gave a lease, is listed all the same.
        out = run_with_keel_table([(honest.mac, honest.ip)], [LANPROBE, "-p", "5012"])
        assert out.returncode == 0, out.stderr
        lines = [split_line(l) for l in out.stdout.splitlines()]
        locs = [f[2] for f in lines]
        floods = [l for l in locs if l.endswith("/f.xml")]
        print("lanprobe: %d flood lines, TV listed: %s" % (len(floods), TV in locs))
        assert TV in locs, out.stdout[-2000:]
        assert len(lines) <= 256
    finally:
        for p in procs:
            stop(p)


def test_many_macs_naming_new_slow_locations_let_a_renderer_in(lan, tmp_path):
    # Each search, 16 MACs answer first with a location each never named
    # before, whose description drips a byte a second: a pass starts at most
    # six downloads of devices the router does not know (three workers, 5 s
    # each, within 2 s of listening and 5 s of grace), so before, the new
    # locations came first every pass and the renderer was never described.
    flooder, honest, _ = lan
    router_mac = open("/sys/class/net/sw0/address").read().strip()
    log = open(tmp_path / "dexa.err", "w")
    procs = []
    renderer = "http://10.77.0.2:8086/tv.xml"
    d = fwtest.daemon.Dexa(tmp_path, PORT, wan="eth9", lan="auto",
                           extra=ctlport.UPNP_EVERY_4S,
                           stdout=subprocess.DEVNULL, stderr=log)
    try:
        d.wait_port(20, step=0.5)
        fl = peer(flooder, "drip", "eth0", "16", router_mac, "8085")
        procs.append(fl)
        assert fl.stdout.readline().strip() == "ready"
        # The renderer starts once a pass has ended with the new slow
        # locations left over for the next (dexa says so, once).
        assert fwtest.wait_for(
            lambda: "descriptions not fetched in time" in (tmp_path / "dexa.err").read_text(),
            60, step=0.5), (tmp_path / "dexa.err").read_text()[-2000:]
        tv = SsdpPeer(honest, honest.ip, dict(TV_SPEC, answer_delay=0.3), port=8086)
        procs.append(tv)
        t0 = time.monotonic()

        def described():
            path = tmp_path / "upnp.out"
            rep = ctlport.call(PORT, "dumpupnp", str(path))
            assert "result" in rep, rep
            return renderer in [x["location"] for x in json.loads(path.read_text())["devices"]]

        # 16 MACs need three passes of six; a pass takes at most 16 s with
        # the 4 s between passes (the rest for a loaded machine).
        got = fwtest.wait_for(described, 90, step=1)
        assert got, tv.requests()
        print("renderer described %.1f s after it started" % (time.monotonic() - t0))
    finally:
        d.finish()
        log.close()
        for p in procs:
            stop(p)
