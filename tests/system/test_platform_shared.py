"""The shared platform library inside nodes: programs run from argument
vectors, signals by name and to pid 1 stay inside the node, and the service
controller's journal and hooks."""
import os
import shutil
import signal
import subprocess
import time

import pytest

import fwtest

NVRAM = fwtest.build_path("platform", "nvram", "nvram")
PROBE = fwtest.build_path("tests", "platform_probe")


@pytest.fixture
def node():
    n = fwtest.Node("router", 1)
    yield n
    n.stop()


def test_eval_passes_a_semicolon_b_as_one_argument(node):
    r = node.run(PROBE, "eval", "/usr/bin/printf", "[%s]", "a;b", "x; touch /tmp/pwned", "$(id)")
    assert r.stdout == "[a;b][x; touch /tmp/pwned][$(id)]rc=0\n"
    assert not os.path.exists(node.path("/tmp/pwned"))
    r = node.run(PROBE, "eval", "false")
    assert r.stdout == "rc=1\n"


def test_killall_inside_a_node_does_not_reach_outside(node):
    # Same program name inside and outside the node.
    shutil.copy("/bin/sleep", "/tmp/fwsnooze")
    shutil.copy("/bin/sleep", node.path("/tmp/fwsnooze"))
    outside = subprocess.Popen(["/tmp/fwsnooze", "300"])
    try:
        inside = node.popen("/tmp/fwsnooze", "300")
        for _ in range(200):
            if node.run("pgrep", "-x", "fwsnooze", check=False).returncode == 0:
                break
            time.sleep(0.01)
        r = node.run(PROBE, "killall", "fwsnooze", signal.SIGTERM)
        assert r.stdout == "rc=0\n"
        inside.wait(timeout=10)
        assert node.run("pgrep", "-x", "fwsnooze", check=False).returncode == 1
        time.sleep(0.2)
        assert outside.poll() is None, "killall inside the node reached the test's process"
        # Nothing left inside to signal.
        assert node.run(PROBE, "killall", "fwsnooze", signal.SIGTERM).stdout == "rc=-1\n"
    finally:
        outside.kill()
        outside.wait()


def test_signal_to_pid_1_reaches_the_nodes_init_only(node):
    r = node.run(PROBE, "kill", 1, signal.SIGUSR1)
    assert r.stdout == "rc=0\n"
    # The node's init records the signal when it runs next: the file may
    # not be there yet, or be made but not yet written.
    recorded = ""
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        if os.path.exists(node.path("/run/nsinit.signals")):
            with open(node.path("/run/nsinit.signals")) as f:
                recorded = f.read()
            if recorded.endswith("\n"):
                break
        time.sleep(0.01)
    assert [l.split()[0] for l in recorded.splitlines()] == [str(int(signal.SIGUSR1))]
    # The test's own init (one namespace up) saw nothing of it.
    if os.path.exists("/run/nsinit.signals"):
        with open("/run/nsinit.signals") as f:
            assert str(int(signal.SIGUSR1)) not in [l.split()[0] for l in f.read().splitlines()]


def test_service_requests_are_journalled_and_hooks_stand_in(node):
    hooks = node.path("/tmp/.rc/hooks")
    os.makedirs(hooks)
    hook = os.path.join(hooks, "restart_wireless")
    with open(hook, "w") as f:
        f.write(f"#!/bin/sh\nexec {NVRAM} set \"done_$1=1\"\n")
    os.chmod(hook, 0o755)
    assert node.run(PROBE, "notify", "wait", "restart_wireless;restart_qos").stdout == "rc=0\n"
    assert node.run(NVRAM, "get", "done_restart_wireless").stdout == "1\n"
    assert node.run(PROBE, "notify", "rc", "restart_firewall").stdout == "rc=0\n"
    with open(node.path("/tmp/.rc/journal")) as f:
        assert f.read().splitlines() == [
            "notify_rc_and_wait restart_wireless;restart_qos",
            "notify_rc restart_firewall",
        ]
