"""dexa's UPnP control point and UPnP handler against real devices in client
namespaces: minidlna (its own config, database and log folders) and a
python3 SSDP device serving its own descriptions (a long-lived one for the
byebye, a short max-age one for the expiry, and answers that point at
another host, redirect, or serve oversized, slow and deeply nested
documents). dexa runs in the test's own namespace on the switch bridge."""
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
from fwtest.daemon import rss_kib
from fwtest.ssdp import SsdpPeer, minidlna

PORT = 34630
PEER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "ssdp_peer.py")


def wait_for(pred, timeout=90.0):
    return fwtest.wait_for(pred, timeout, step=0.5)


def call(method, params=None):
    return ctlport.call(PORT, method, params)


class Peer(SsdpPeer):
    def __init__(self, node, spec, tmp_path, port=8080):
        super().__init__(node, node.ip, spec, port)

    def cmd(self, line):
        assert super().cmd(line) == ["ok"]


def start_dexa(tmp_path, upnp):
    """dexa on the switch with the [upnp] settings given; returns it once its
    control port answers."""
    d = fwtest.daemon.Dexa(tmp_path, PORT, wan="eth9", lan="auto",
                           extra="[mdns]\nscan_interval = 3600\n[upnp]\n" + textwrap.dedent(upnp),
                           stdout=subprocess.DEVNULL)
    return d.wait_port(20, step=0.5).p


SPEC = {
    "devices": [
        {"path": "/a.xml", "max_age": 1800, "friendly": "Kitchen Speaker; left",
         "manufacturer": "Acme Audio", "model": "KS-1", "udn": "uuid:kitchen"},
        {"path": "/b.xml", "max_age": 4, "friendly": "Short Lived: B",
         "manufacturer": "Acme", "model": "SL", "udn": "uuid:short"},
    ],
    "extra_locations": [
        # Another host's document, announced by this one.
        "http://10.77.0.1:8200/rootDesc.xml?other",
        "http://10.77.0.2:8080/redirect.xml",
        "http://10.77.0.2:8080/big.xml",
        "http://10.77.0.2:8080/slow.xml",
        "http://10.77.0.2:8080/deep.xml",
    ],
    "redirect_to": "http://10.77.0.1:8200/rootDesc.xml",
}


@pytest.fixture(scope="module")
def lan():
    with Topology(2, names=["dlna", "ssdp"]) as topo:
        sh("ip", "addr", "add", "10.77.0.254/24", "dev", "sw0")
        sh("ip", "route", "add", "224.0.0.0/4", "dev", "sw0")
        yield topo


def devices(tmp_path):
    return ctlport.dump(PORT, tmp_path / "upnp.out", "dumpupnp")


def by_location(tmp_path):
    return {d["location"]: d for d in devices(tmp_path)["devices"]}


def test_devices_refresh_byebye_and_expiry(lan, tmp_path):
    dlna = minidlna(lan[0], notify_interval=30, step=0.5)
    peer = Peer(lan[1], SPEC, tmp_path)
    d = start_dexa(tmp_path, """\
        scan_interval = 8
        timeout = 2
        clean_interval = 1
        sync_interval = 2
        """)
    try:
        a = "http://10.77.0.2:8080/a.xml"
        b = "http://10.77.0.2:8080/b.xml"
        mini = "http://10.77.0.1:8200/rootDesc.xml"

        def seen():
            locs = by_location(tmp_path)
            return a in locs and b in locs and mini in locs and locs
        locs = wait_for(seen)
        assert locs, devices(tmp_path)
        assert locs[a]["ip"] == "10.77.0.2" and locs[a]["port"] == 8080
        assert locs[a]["friendly_name"] == "Kitchen Speaker; left"
        assert locs[a]["manufacturer"] == "Acme Audio" and locs[a]["model_name"] == "KS-1"
        assert locs[a]["udn"] == "uuid:kitchen" and locs[a]["upnp_ver"] == "1.0"
        assert locs[mini]["friendly_name"] == "Test DLNA" and locs[mini]["ip"] == "10.77.0.1"
        assert locs[mini]["port"] == 8200 and locs[mini]["udn"].startswith("uuid:")
        # Descriptions come only from the host that answered, whole, in time
        # and without following a redirect.
        for bad in SPEC["extra_locations"]:
            assert bad not in locs, bad
        assert devices(tmp_path)["device_count"] == len(locs)

        # The handler: one client per device, host name up to the colon,
        # vendor and model unless the texts only name the protocol.
        def nic(ip):
            path = tmp_path / "nic.out"
            call("dumpnic", str(path))
            return [n for n in json.loads(path.read_text()) if n.get("ip") == ip]
        n = wait_for(lambda: nic("10.77.0.2"))
        assert n, "no client for the SSDP device"
        assert "Kitchen Speaker; left" in n[0]["hn"] or "Short Lived" in n[0]["hn"]
        m = wait_for(lambda: nic("10.77.0.1"))
        assert m and "Test DLNA" in m[0]["hn"]
        assert "mdl" not in m[0] or "dlna" not in json.dumps(m[0].get("mdl", "")).lower()

        # The short max-age device, no longer answering, expires; the other
        # stays.
        peer.cmd("mute /b.xml")
        assert wait_for(lambda: b not in by_location(tmp_path)), devices(tmp_path)
        assert a in by_location(tmp_path)

        # A byebye removes the device (heard while a control point is up).
        peer.cmd("mute /a.xml")

        def gone():
            peer.cmd("byebye /a.xml")
            return a not in by_location(tmp_path)
        assert wait_for(gone), devices(tmp_path)
        assert mini in by_location(tmp_path)

        # The stop does not hang on a pass under way.
        d.send_signal(signal.SIGTERM)
        d.wait(timeout=60)
    finally:
        if d.poll() is None:
            d.kill()
        err = d.communicate(timeout=30)[1]
        peer.stop()
        dlna.kill()
    assert "Exit handler called" in err


def test_failed_search_ends_the_pass(lan, tmp_path):
    """A search that could not be sent is no search: the pass does not wait
    for answers to it, which would hold the routine thread (and with it the
    daemon's stop), and it says why. The real search on the same interface
    finds the SSDP device."""
    peer = Peer(lan[1], {"devices": SPEC["devices"][:1]}, tmp_path)
    try:
        probe = build_path("dexa", "tests", "dexa_upnp_probe")
        r = subprocess.run([probe, "sw0", "10.77.0.254", "60", "fail"], capture_output=True,
                           text=True, timeout=120)
        searched, found, listened = r.stdout.split()
        # Nothing searched, nothing listened for (the 60 s of the MX).
        assert (searched, found, listened) == ("0", "0", "0"), r.stdout
        assert "UPnP search on sw0 (10.77.0.254) not sent" in r.stderr, r.stderr
        r = subprocess.run([probe, "sw0", "10.77.0.254", "2", "real"], capture_output=True,
                           text=True, timeout=120)
        searched, found, listened = r.stdout.split()
        assert searched == "1" and int(found) >= 1 and listened == "1", r.stdout
    finally:
        peer.stop()


def test_flood_from_one_host(lan, tmp_path):
    """One host answering every search with 5,000 locations: dexa keeps 16 of
    them (its share per host), fetches no other description, logs the bound once a pass,
    and keeps answering its control port while the flood goes on."""
    flood = Peer(lan[1], {"devices": [], "flood": 5000}, tmp_path, port=8081)
    d = start_dexa(tmp_path, """\
        scan_interval = 3
        timeout = 1
        clean_interval = 60
        sync_interval = 2
        """)
    try:
        base = rss_kib(d.pid, "RssAnon")
        peak, answered, counts = base, 0, []
        end = time.monotonic() + 12  # three passes or more
        while time.monotonic() < end:
            # Devices of other tests' peers may be in the table as well. Each
            # call is answered within the control client's own limit.
            counts.append(len([x for x in devices(tmp_path)["devices"]
                               if x.get("ip") == "10.77.0.2"]))
            answered += 1
            peak = max(peak, rss_kib(d.pid, "RssAnon"))
            time.sleep(0.3)
        served = flood.served()
        print("Own data at start %d KiB, peak %d KiB; %d control calls answered; devices %s; "
              "descriptions served %d" % (base, peak, answered, counts[-1], served))
        # Its share, and at most the shared one of datagrams whose frames the
        # packet socket missed: 5,000 answers a pass overflow the socket's
        # queue, and those datagrams count to the one "unknown" sender.
        assert 1 <= counts[-1] <= 32 and max(counts) <= 32, counts
        assert served <= 32, served
        # What the flood may grow is bounded: the frames waiting for their
        # datagram (at most 8,192, some 2.8 MiB when full, as they are on a
        # machine where dexa falls behind the flood and the frames of the
        # datagrams its sockets dropped wait out their 2 s), four downloads
        # of at most 128 KiB and the thread arenas of the pass and its
        # workers; the tables hold 32 devices. Code pages of the libraries
        # the first download reads in (some 2 MiB of libcurl and libcrypto)
        # are no part of it.
        assert peak - base < 8 * 1024, (base, peak)
    finally:
        d.kill()
        err = d.communicate(timeout=30)[1]
        flood.stop()
    share = [l for l in err.splitlines() if "UPnP share of host 10.77.0.2 reached" in l]
    assert share, err[-2000:]
    # Once per pass at most, and not as a full table.
    assert len(share) <= 6, share
    assert "UPnP device table full" not in err, err[-2000:]
