"""The bounds of dexa's client store and the import taken in pieces, against
the real daemon inside the namespace runner: a client of root's (no other
user may import) floods the control port with user-agent imports, a new
device per line, sends an import long enough to hold the control loop, or
goes away in the middle of one. The store stays within
dexa:max_nics and dexa:max_hosts with its relation whole, the process's
memory stays under a fixed ceiling, other clients are served meanwhile and
the pressure is logged once. A full store keeps the devices the router
leased, and a newcomer it does not take is answered as failed and changes
nothing of the host it would have joined."""
import json
import os
import time

import pytest

import test_ctrl as base
from fwtest import run_as, wait_for
from fwtest.daemon import rss_kib
from fwtest.leases import lease

PORT = base.PORT
NOBODY = 65534
FLOOD = os.path.join(os.path.dirname(os.path.abspath(__file__)), "ua_flood.py")
FULL_LINE = "Client store full"
# The flood of the report: 40 requests of 6,000 lines, close to 1 MiB each.
REQUESTS, LINES = 40, 6000
# Resident memory the daemon may have after it. Unbounded, the store took
# over 12 KiB a line: near 3 GB after these 240,000 lines. Bounded, dexa
# stays near 25 MB; the ceiling leaves room for the allocator's slack.
RSS_CEILING_KIB = 96 * 1024


def flood_as_root(first, requests, lines, *mode):
    with open(FLOOD) as f:
        source = f.read()
    r = run_as(0, "/usr/bin/python3", "-c", source, PORT, first, requests, lines, *mode,
               cwd="/", timeout=600)
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout)


def export(client, tmp_path):
    path = tmp_path / "export.json"
    assert base.result(client.call("export", str(path))) == "Dump to file %s done" % path
    return json.loads(path.read_text())


def mac_of(i):
    return "02:%02X:%02X:%02X:%02X:%02X" % (i >> 32 & 255, i >> 24 & 255, i >> 16 & 255,
                                           i >> 8 & 255, i & 255)


def check_store(raw, max_nics, max_hosts):
    """The exported store is within its bounds, its counters are its
    lengths and its relation names only stored records, each NIC once."""
    nics = {n["id"]: n for n in raw["ns"]["nics"]}
    hosts = {h["id"]: h for h in raw["hs"]["hosts"]}
    assert len(nics) <= max_nics and len(hosts) <= max_hosts
    assert raw["nc"] == len(nics) and raw["hc"] == len(hosts)
    related = [n for ids in raw["rs"].values() for n in ids]
    assert len(related) == len(set(related))
    assert set(related) <= set(nics)
    assert {int(h) for h in raw["rs"]} <= set(hosts)
    return nics, hosts


def test_flood_of_imports_stays_bounded(tmp_path):
    d = base.Daemon(tmp_path)
    try:
        d.wait_port()
        out = flood_as_root(1, REQUESTS, LINES)
        assert [r.get("result") for r in out["replies"]] == ["Import successful"] * REQUESTS
        rss = rss_kib(d.p.pid)
        assert rss < RSS_CEILING_KIB, "RSS %d KiB after %d lines" % (rss, REQUESTS * LINES)
        c = base.Client()
        nics, hosts = check_store(export(c, tmp_path), 1024, 512)
        # Every line was a new device: the store is full, of the latest.
        assert len(hosts) == 512
        macs = {n["mac"] for n in nics.values()}
        last = REQUESTS * LINES
        assert mac_of(last) in macs and mac_of(1) not in macs
        # Still serving.
        assert base.result(c.call("debuglevel", "6")) == "Success set debuglevel to 6"
        c.close()
    finally:
        err = d.finish()
    # One episode of pressure: one line.
    assert err.count(FULL_LINE) == 1, err[-2000:]


@pytest.mark.parametrize("ini,max_nics,max_hosts", [
    ("max_nics = 100\nmax_hosts = 300\n", 100, 300),
    ("max_nics = 300\nmax_hosts = 50\n", 300, 50),
])
def test_bounds_are_settings(tmp_path, ini, max_nics, max_hosts):
    d = base.Daemon(tmp_path, ini)
    try:
        d.wait_port()
        out = flood_as_root(1, 1, 1000)
        assert out["replies"][0].get("result") == "Import successful"
        c = base.Client()
        nics, hosts = check_store(export(c, tmp_path), max_nics, max_hosts)
        assert min(max_nics, max_hosts) == min(len(nics), len(hosts))
        assert mac_of(1000) in {n["mac"] for n in nics.values()}
        c.close()
    finally:
        err = d.finish()
    assert err.count(FULL_LINE) == 1


def test_long_import_leaves_others_served(tmp_path):
    d = base.Daemon(tmp_path)
    try:
        d.wait_port()
        out = flood_as_root(1, 1, 17000, "overlap")
        ov = out["overlap"]
        # Answered while the import went on...
        assert ov["other"].get("result") == "Success set filter_wan to 1"
        assert ov["import_pending"] is True
        # ... a second long import of root's waits for its turn ...
        assert ov["second"].get("result") == "Import successful", ov
        # ... and the first one's reply comes when it is done.
        assert out["replies"] == [{"id": 1, "result": "Import successful"}]
    finally:
        d.finish()


def test_importer_gone_in_the_middle(tmp_path):
    d = base.Daemon(tmp_path, "write_log = yes\n")
    try:
        d.wait_port()
        with open(FLOOD) as f:
            source = f.read()
        # Sends a long import and resets the connection once it runs (a
        # client that only closes cannot be told from one that shut its
        # side and waits: its import is handled whole).
        drop = ("import socket, struct, sys, time\n"
                "src = sys.argv[1]\n"
                "g = {'__name__': 'ua_flood'}\n"
                "exec(compile(src, 'ua_flood', 'exec'), g)\n"
                "s = g['connect'](int(sys.argv[2]))\n"
                "s.sendall(g['request'](1, 1, 17000, g['SHORT_UA']).encode())\n"
                "time.sleep(0.3)\n"
                "s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack('ii', 1, 0))\n"
                "s.close()\n")
        r = run_as(0, "/usr/bin/python3", "-c", drop, source, PORT, cwd="/", timeout=60)
        assert r.returncode == 0, r.stderr
        c = base.Client()
        # The rest is dropped: a new long import is taken again soon.
        assert wait_for(lambda: "Import dropped" in open_log(d), timeout=30)
        out = flood_as_root(10 ** 6, 1, LINES)
        assert out["replies"][0].get("result") == "Import successful"
        assert base.result(c.call("debuglevel", "6")) == "Success set debuglevel to 6"
        c.close()
    finally:
        err = d.finish()
    assert "Import dropped: its client is gone" in err


def open_log(d):
    """What dexa wrote to its log file so far."""
    try:
        with open(d.tmp / "dexa.log") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def test_full_store_keeps_the_leased_devices(tmp_path):
    """A store of 6 NICs and 6 hosts, two leased devices in it, and 40
    invented devices (each its own MAC and address) told one after the
    other: both leases stay, the invented ones take each other's places.
    An invented device under a leased device's host name, with its own
    names, type and model, while every other place is the leases': not
    stored, said so, and the leased host unchanged. The honest twins:
    leases beyond the bound take the places of the least recently seen
    leases; a lease is stored while invented devices fill the rest."""
    ini = ("max_nics = 6\nmax_hosts = 6\nclis_modify_interval = 3600\n"
           "nics_expired_time = 3600\n")
    d = base.Daemon(tmp_path, ini)
    try:
        d.wait_port()
        c = base.Client()
        alice, bob = mac_of(0xA10), mac_of(0xB11)
        lease(PORT, alice, "192.168.1.10", host="alice-laptop")
        lease(PORT, bob, "192.168.1.11", host="bob-phone")

        def manual(mac, ip, extra=None):
            rec = dict({"mac": mac, "ip": ip}, **(extra or {}))
            return c.call("mnlimport", "d " + json.dumps(rec))

        for i in range(40):
            assert base.result(manual(mac_of(0x1000 + i), "192.168.1.%d" % (100 + i))) == \
                "Import successful", i
        nics, hosts = check_store(export(c, tmp_path), 6, 6)
        macs = {n["mac"].upper() for n in nics.values()}
        assert {alice, bob} <= macs, macs
        assert mac_of(0x1000 + 39) in macs

        def alice_host():
            raw = export(c, tmp_path)
            nic = next(n["id"] for n in raw["ns"]["nics"] if n["mac"].upper() == alice)
            hid = next(h for h, ids in raw["rs"].items() if nic in ids)
            return next(h for h in raw["hs"]["hosts"] if str(h["id"]) == hid)

        # Leases fill every place but alice's and bob's ...
        for i in range(4):
            lease(PORT, mac_of(0xC00 + i), "192.168.1.%d" % (20 + i), host="lease-%d" % i)
        before = alice_host()
        # ... and a squatter under alice's name finds no place: refused, and
        # alice's host keeps its names, MACs and type.
        squat = {"hn": ["alice-laptop", "evil"], "os": "Evil OS", "mdl": "SQUAT",
                 "devtype": ["Printer"]}
        for i in range(3):
            rep = manual(mac_of(0xE00 + i), "192.168.1.%d" % (200 + i), squat)
            assert base.error(rep) == (-32603, "Import data type 3, 2 failed with error code: -1"), rep
        # A user agent line of another invented device: refused, said so.
        line = "d [%d] 192.168.1.210, %s, Mozilla/5.0 (X11; Linux x86_64)" % (
            int(time.time()), mac_of(0xE10))
        assert base.error(c.call("uaimport", line)) == \
            (-32603, "Import data type 0, 2 failed with error code: -1")
        assert alice_host() == before
        nics, hosts = check_store(export(c, tmp_path), 6, 6)
        macs = {n["mac"].upper() for n in nics.values()}
        assert {alice, bob} <= macs and not any(mac_of(0xE00 + i) in macs for i in range(3))
        # A lease beyond the bound: the least recently seen lease gives way.
        lease(PORT, mac_of(0xC10), "192.168.1.40", host="lease-new")
        macs = {n["mac"].upper() for n in check_store(export(c, tmp_path), 6, 6)[0].values()}
        assert mac_of(0xC10) in macs and alice not in macs, macs
        c.close()
    finally:
        d.finish()
