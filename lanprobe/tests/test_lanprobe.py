"""lanprobe against real devices on the switch of the test's namespace:
minidlna and a python3 SSDP device (one friendly name holding the field
separator, quotes and shell characters) in client namespaces, and a real
mosquitto broker on loopback with mosquitto_sub receiving what -M publishes."""
import json
import os
import socket
import subprocess
import sys

import pytest

import fwtest
from fwtest import Topology, build_path, sh
from fwtest.daemon import mosquitto
from fwtest.ssdp import minidlna, split_line

LANPROBE = build_path("lanprobe", "lanprobe")
PY = "/usr/bin/python3"
PEER = os.path.join(fwtest.SOURCE_DIR, "dexa", "tests", "ssdp_peer.py")
MQTT_PORT = 18840
NASTY = 'Kitchen; left "$(touch /tmp/pwned)" `id` \'q\' & | > x'

SPEC = {"devices": [
    {"path": "/a.xml", "max_age": 1800, "friendly": NASTY, "manufacturer": "Acme Audio",
     "model": "KS-1", "udn": "uuid:kitchen"}]}


def ssdp_responders(wait=2.0):
    """The addresses that answer one M-SEARCH sent on sw0 within `wait` s."""
    msg = ("M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\n"
           "MAN: \"ssdp:discover\"\r\nMX: 1\r\nST: ssdp:all\r\n\r\n").encode()
    seen = set()
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("10.77.0.254", 0))
        s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton("10.77.0.254"))
        s.sendto(msg, ("239.255.255.250", 1900))
        s.settimeout(wait)
        try:
            while True:
                _, addr = s.recvfrom(4096)
                seen.add(addr[0])
        except socket.timeout:
            pass
    return seen


@pytest.fixture(scope="module")
def lan():
    with Topology(2, names=["dlna", "ssdp"]) as topo:
        sh("ip", "addr", "add", "10.77.0.254/24", "dev", "sw0")
        # A second address: two interface entries that reach the same devices.
        sh("ip", "addr", "add", "10.77.0.253/24", "dev", "sw0")
        sh("ip", "route", "add", "224.0.0.0/4", "dev", "sw0")
        m = minidlna(topo[0])
        peer = topo[1].popen(PY, PEER, topo[1].ip, "8080", json.dumps(SPEC),
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        assert peer.stdout.readline().strip() == "ready"
        # Both devices answer a search before any test runs: right after they
        # start, the switch may not forward the group to them yet.
        assert fwtest.wait_for(lambda: ssdp_responders() >= {"10.77.0.1", "10.77.0.2"}, 60,
                               step=1.0)
        yield topo
        peer.kill()
        m.kill()


@pytest.fixture(scope="module")
def broker(tmp_path_factory):
    b = mosquitto(tmp_path_factory.mktemp("mqtt"), MQTT_PORT, 20)
    yield b.p
    b.finish()


def run(*args):
    return subprocess.run([LANPROBE, *args], capture_output=True, text=True, timeout=120)


def run_finding_both(*args, tries=4):
    """run(*args) until the scan printed a line for each of the two devices
    (at most tries times): a device that answers the search after lanprobe's
    MX window, as on a busy machine, is rightly not listed, and these tests
    are about what becomes of the devices found."""
    for _ in range(tries):
        r = run(*args)
        if r.returncode != 0 or len(r.stdout.splitlines()) >= 2:
            break
    return r


def test_one_line_per_device(lan):
    r = run_finding_both()
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    fields = [split_line(l) for l in lines]
    assert all(len(f) == 8 for f in fields), lines
    by_loc = {f[2]: f for f in fields}
    assert len(by_loc) == len(lines) == 2, lines  # each device once
    a = by_loc["http://10.77.0.2:8080/a.xml"]
    assert a == ["10.77.0.2", "8080", "http://10.77.0.2:8080/a.xml", NASTY, "Acme Audio",
                 "KS-1", "uuid:kitchen", "1800"]
    mini = by_loc["http://10.77.0.1:8200/rootDesc.xml"]
    assert mini[0] == "10.77.0.1" and mini[1] == "8200" and mini[3] == "Test DLNA"
    # The separator inside the name is escaped in the line itself.
    assert "Kitchen\\; left" in r.stdout


def test_publish_to_broker(lan, broker):
    sub = subprocess.Popen(["mosquitto_sub", "-h", "127.0.0.1", "-p", str(MQTT_PORT),
                            "-t", "lan/upnp", "-C", "2", "-W", "120"],
                           stdout=subprocess.PIPE, text=True)
    # mosquitto_sub subscribes in the background: give it a moment.
    fwtest.wait_for(lambda: False, 1.0)
    r = run("-M", "-s", "127.0.0.1", "-P", str(MQTT_PORT), "-T", "lan/upnp")
    assert r.returncode == 0, r.stderr
    got = sub.communicate(timeout=150)[0].splitlines()
    assert sorted(got) == sorted(r.stdout.splitlines()), (got, r.stdout)
    assert not os.path.exists("/tmp/pwned")
    assert "Fail to publish" not in r.stderr


def test_quiet_and_failed_publication(lan, broker):
    sub = subprocess.Popen(["mosquitto_sub", "-h", "127.0.0.1", "-p", str(MQTT_PORT),
                            "-t", "q/upnp", "-C", "2", "-W", "120"],
                           stdout=subprocess.PIPE, text=True)
    fwtest.wait_for(lambda: False, 1.0)
    r = run("-q", "-M", "-s", "127.0.0.1", "-P", str(MQTT_PORT), "-T", "q/upnp")
    assert r.returncode == 0 and r.stdout == ""
    assert len(sub.communicate(timeout=150)[0].splitlines()) == 2
    # No broker on that port: each line is still printed, each publication
    # logged as failed, the status stays 0.
    r = run_finding_both("-M", "-s", "127.0.0.1", "-P", "1")
    assert r.returncode == 0
    assert len(r.stdout.splitlines()) == 2
    assert r.stderr.count("Fail to publish UPnP data to MQTT") == 2
    r = run("-q")
    assert r.returncode == 0 and r.stdout == ""


def test_help():
    r = subprocess.run([LANPROBE, "-h"], capture_output=True, text=True, timeout=20)
    assert r.returncode == 0
    assert r.stdout.startswith("Vantrix UPNP scan Tool\nVersion: 1.0\nBuild: ")
    assert "\nUsage: %s [OPTIONS]\n\nOPTIONS:\n\t-p <port>" % LANPROBE in r.stdout
    assert r.stdout.endswith("    > lanprobe -M \n\n")
    assert subprocess.run([LANPROBE, "-z"], capture_output=True, timeout=20).returncode == 0
