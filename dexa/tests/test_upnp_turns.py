"""The download turns of the UPnP control point over the wire: one host (one
MAC) answers every search with 16 locations whose server sends a byte a
second, and an honest renderer on another host starts once that host holds
dexa's download turns (a pass has left its descriptions for the next). dexa
describes the renderer within two passes, says the descriptions left for the
next pass once in the episode, and lanprobe's one pass lists the renderer.
The control: the same host serving at normal speed."""
import os
import subprocess

import pytest

import fwtest
import fwtest.daemon
from fwtest import Topology, build_path, ctlport, sh
from fwtest.ssdp import SsdpPeer, split_line

PORT = 34641
LANPROBE = build_path("lanprobe", "lanprobe")
RENDERER = "http://10.77.0.2:%d/tv.xml"
TV = {"devices": [{"path": "/tv.xml", "max_age": 1800, "friendly": "Living Room Renderer",
                   "manufacturer": "Acme", "model": "R-1", "udn": "uuid:renderer"}],
      # It answers after the dripping host's 16 locations are in.
      "answer_delay": 0.3}


def locations(tmp_path):
    devices = ctlport.dump(PORT, tmp_path / "upnp.out", "dumpupnp")["devices"]
    return [d["location"] for d in devices]


@pytest.fixture(scope="module")
def lan():
    with Topology(2, names=["drip", "honest"]) as topo:
        sh("ip", "addr", "add", "10.77.0.254/24", "dev", "sw0")
        sh("ip", "route", "add", "224.0.0.0/4", "dev", "sw0")
        yield topo


@pytest.mark.parametrize("slow", [True, False], ids=["dripping", "control"])
def test_slow_host_cannot_keep_a_renderer_out(lan, tmp_path, slow):
    dripper, honest = lan[0], lan[1]
    # Ports of each case's own, should a peer of the other case linger.
    http_port = 8080 if slow else 8090
    renderer = RENDERER % (http_port + 1)
    drip = SsdpPeer(dripper, dripper.ip, {"devices": [], "drip": 16, "drip_slow": slow},
                    port=http_port)
    log = open(tmp_path / "dexa.err", "w")
    d = fwtest.daemon.Dexa(tmp_path, PORT, wan="eth9", lan="auto",
                           extra=ctlport.UPNP_EVERY_4S,
                           stdout=subprocess.DEVNULL, stderr=log)
    tv = None
    try:
        d.wait_port(20, step=0.5)
        # The renderer starts once the dripping host holds its turns: a
        # pass has ended with its descriptions left over for the next (the
        # control: its 16 descriptions are in).
        if slow:
            assert fwtest.wait_for(lambda: "descriptions not fetched in time" in
                                   (tmp_path / "dexa.err").read_text(), 60, step=0.5), \
                (tmp_path / "dexa.err").read_text()[-2000:]
        else:
            assert fwtest.wait_for(lambda: drip.served() >= 16, 60, step=0.5), drip.requests()
        first = drip.rounds()
        tv = SsdpPeer(honest, honest.ip, TV, port=http_port + 1)

        # Described within two passes of the renderer's start: before a
        # third round of searches begins. (The wait is bounded only so that
        # a control point that stops searching fails rather than hangs.)
        def described_or_past():
            n = drip.rounds()
            have = renderer in locations(tmp_path)
            return (have, n) if have or n > first + 2 else None
        got = fwtest.wait_for(described_or_past, 300, step=0.5)
        assert got and got[0], (first, got, locations(tmp_path), tv.requests())
        assert got[1] <= first + 2, (first, got)
        print("renderer described in search round %d after it started" % (got[1] - first))
        # Passes go on with descriptions left over; said once. Three
        # rounds of searches more: two whole passes after the one under way.
        seen = drip.rounds()
        assert fwtest.wait_for(lambda: drip.rounds() >= seen + 3, 120, step=0.5), \
            (seen, drip.rounds())
        d.finish()
        # lanprobe's one pass.
        out = subprocess.run([LANPROBE, "-p", "5011"], capture_output=True, text=True,
                             timeout=120)
        assert out.returncode == 0, out.stderr
        lines = [split_line(l) for l in out.stdout.splitlines()]
        assert renderer in [f[2] for f in lines], out.stdout
        assert any(f[3] == "Living Room Renderer" for f in lines), out.stdout
        if not slow:
            assert len(lines) == 17, out.stdout
    finally:
        drip.stop()
        if tv is not None:
            tv.stop()
        if d.p.poll() is None:
            d.finish()
        log.close()
    err = (tmp_path / "dexa.err").read_text()
    late = err.count("descriptions not fetched in time")
    assert late <= 1, err[-3000:]
