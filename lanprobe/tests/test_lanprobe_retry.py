"""lanprobe against a device whose web server refuses its first download
(read, then closed without an answer, as a device that has just rebooted):
the device answers the search more than once, and is listed, its
description having been asked for once more; the twin, a device whose
server is up, is listed with one download. The device is the python3 SSDP
device of the system tests in a node on the switch of the test's
namespace."""
import socket
import subprocess

import fwtest
from fwtest import Topology, build_path, sh
from fwtest.ssdp import SsdpPeer, split_line

LANPROBE = build_path("lanprobe", "lanprobe")
SPEC = {"devices": [{"path": "/tv.xml", "max_age": 1800, "friendly": "Living Room TV",
                     "manufacturer": "Acme", "model": "TV-1", "udn": "uuid:tv"}]}


def answers_a_search(addr, wait=2.0):
    """Whether addr answers one M-SEARCH sent on sw0 within `wait` s."""
    msg = ("M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\n"
           "MAN: \"ssdp:discover\"\r\nMX: 1\r\nST: ssdp:all\r\n\r\n").encode()
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("10.77.0.254", 0))
        s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton("10.77.0.254"))
        s.sendto(msg, ("239.255.255.250", 1900))
        s.settimeout(wait)
        try:
            while True:
                if s.recvfrom(4096)[1][0] == addr:
                    return True
        except socket.timeout:
            return False


def test_a_refused_first_download_does_not_hide_the_device():
    with Topology(1, names=["tv"]) as topo:
        sh("ip", "addr", "add", "10.77.0.254/24", "dev", "sw0")
        sh("ip", "route", "add", "224.0.0.0/4", "dev", "sw0")
        tv = SsdpPeer(topo[0], topo[0].ip, SPEC)
        try:
            assert fwtest.wait_for(lambda: answers_a_search(topo[0].ip), 60, step=1.0)
            loc = "http://%s:8080/tv.xml" % topo[0].ip
            for refuse in (0, 1, 0, 1):
                assert tv.cmd("refuse %d" % refuse) == ["ok"]
                connections = tv.requests()[0]
                r = subprocess.run([LANPROBE, "-p", "0"], capture_output=True, text=True,
                                   timeout=120)
                assert r.returncode == 0, r.stderr
                lines = [split_line(l) for l in r.stdout.splitlines()]
                assert [l[2] for l in lines] == [loc], (refuse, r.stdout, r.stderr)
                assert lines[0][3] == "Living Room TV"
                # Asked once, and once more after the refusal.
                assert tv.requests()[0] - connections == 1 + refuse
        finally:
            tv.stop()
