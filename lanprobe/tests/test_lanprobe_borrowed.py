"""lanprobe with a host that borrows the TV's location: the TV (a python3
SSDP device, slower to answer than the rest of the LAN) and a host that
answers every search at once, and notifies every second, naming the TV's
LOCATION from its own address with a plain UDP socket
(dexa/tests/borrow_peer.py). Its answers are refused (the location is not
its own), and that is no failed download of the TV's: the TV is listed in
every run. lanprobe runs on the switch of the test's namespace."""
import os
import subprocess

import pytest

import fwtest
from fwtest import Topology, build_path, sh
from fwtest.ssdp import SsdpPeer, split_line

LANPROBE = build_path("lanprobe", "lanprobe")
BORROW = os.path.join(fwtest.SOURCE_DIR, "dexa", "tests", "borrow_peer.py")
TV = "http://10.77.0.1:8080/tv.xml"
RUNS = 3


@pytest.fixture(scope="module")
def lan():
    with Topology(2, names=["tv", "copier"]) as topo:
        sh("ip", "addr", "add", "10.77.0.254/24", "dev", "sw0")
        sh("ip", "route", "add", "224.0.0.0/4", "dev", "sw0")
        tv = SsdpPeer(topo[0], "10.77.0.1", {
            "devices": [{"path": "/tv.xml", "max_age": 1800, "friendly": "Living Room TV",
                         "manufacturer": "Acme", "model": "TV-1", "udn": "uuid:tv"}],
            "answer_delay": 0.5})
        try:
            yield topo
        finally:
            tv.stop()


def listed(stdout):
    return {split_line(l)[2]: split_line(l) for l in stdout.splitlines()}


def test_borrowed_location_does_not_keep_the_tv_out(lan):
    copier = lan[1].popen("/usr/bin/python3", BORROW, "10.77.0.2", TV,
                          stdout=subprocess.PIPE, text=True)
    try:
        assert copier.stdout.readline().strip() == "ready"
        for run in range(RUNS):
            r = subprocess.run([LANPROBE], capture_output=True, text=True, timeout=120)
            assert r.returncode == 0, r.stderr
            found = listed(r.stdout)
            assert TV in found, "run %d: %s%s" % (run, r.stdout, r.stderr)
            # Reported as the TV's, from the TV.
            assert found[TV][:2] == ["10.77.0.1", "8080"] and found[TV][3] == "Living Room TV"
            assert len(found) == 1, r.stdout
            assert ("naming %s refused: the location is not the sender's" % TV) in r.stderr, \
                r.stderr
    finally:
        copier.kill()
        copier.wait()
