"""Runs the library's namespace tests (generic netlink, MQTT against a real
mosquitto broker on loopback) inside the namespace runner."""
import subprocess

from fwtest import build_path

BIN = build_path("platform", "libvtools", "tests", "vtools_ns_test")


def test_netlink_and_mqtt_in_namespace():
    r = subprocess.run([BIN], capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stdout + r.stderr
    assert "[  PASSED  ]" in r.stdout
