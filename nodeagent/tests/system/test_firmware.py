"""Firmware check, download and upgrade on a mesh node, driven by the
master's notifications (types 8 to 15): the firmware service is the
platform stand-in (platform/fwsvc) as the node's service-controller hooks,
downloading with wget from a python3 http.server in the master's node; the
master receives the node's REQ_FWSTAT reports."""
import json
import os
import subprocess

import pytest

from fwtest import wait_for
from fwtest.meshrig import MASTER_IP, MeshRig, wait_quiet

MODEL = "RT-AX1800"
PORT = 8080
IMAGE = b"HDR0" + bytes(range(256)) * 64


@pytest.fixture(scope="module")
def rig():
    r = MeshRig(1)
    m = r.m
    # The firmware server: version and image of the node's model.
    os.makedirs(m.path(f"/tmp/fw/{MODEL}"))
    server = m.popen("/usr/bin/python3", "-m", "http.server", str(PORT), "--bind", MASTER_IP,
                     "--directory", "/tmp/fw", stdout=subprocess.DEVNULL,
                     stderr=subprocess.DEVNULL)
    n = r.nodes[0]
    n.install_firmware_service(f"http://{MASTER_IP}:{PORT}")
    n.nvset(webs_state_odm=MODEL)
    assert wait_for(lambda: n.run("wget", "-q", "-O", "/dev/null", f"http://{MASTER_IP}:{PORT}/",
                                  check=False).returncode == 0, 30)
    r.server_dir = m.path(f"/tmp/fw/{MODEL}")
    yield r
    server.kill()
    server.wait()
    r.close()


def publish(rig, version="5102_120_40001 1", image=IMAGE):
    """What the firmware server offers (None: the file is missing)."""
    for name, data in (("version.txt", version), ("firmware.trx", image)):
        path = os.path.join(rig.server_dir, name)
        if data is None:
            if os.path.exists(path):
                os.unlink(path)
            continue
        with open(path, "wb") as f:
            f.write(data.encode() if isinstance(data, str) else data)


class Node:
    """The node's side of one test: notifications, the reports the master
    received since the test began, the service's log."""

    def __init__(self, rig, fail=""):
        self.rig = rig
        self.n = rig.nodes[0]
        self.n.write("/tmp/.fwsvc/fail", fail)
        self.n.write("/run/nsinit.signals", "")
        # Every test starts with no firmware operation in progress.
        self.ntf(15)
        self.mark = len(self.rig.received("REQ_FWSTAT"))
        self.con = len(self.n.console())
        self.svc = len(self.n.read("/tmp/.fwsvc/log"))
        self.journal = len(self.n.rc_journal())

    def svc_log(self):
        """What the firmware service recorded since the test began."""
        return self.n.read("/tmp/.fwsvc/log")[self.svc:]

    def rc(self):
        """The service requests since the test began."""
        return self.n.rc_journal()[self.journal:]

    def ntf(self, kind, **extra):
        """One notification, returning once the node has begun to act on
        it: the node answers a notification before it acts, on a thread of
        each connection, so the next one could otherwise overtake it. Its
        log line comes just before the action."""
        line = f"notify type({kind})"
        before = self.n.console().count(line)
        self.rig.control(f"@{self.n.ip} ntf " + json.dumps({"notify_type": kind, **extra}))
        assert wait_for(lambda: self.n.console().count(line) > before, 30, 0.05), \
            (line, self.n.console()[-3000:])

    def steps(self, *kinds):
        """Notifications one after the other; after a check, download or
        report, the status it sends is awaited before the next."""
        for kind in kinds:
            before = len(self.statuses())
            self.ntf(kind)
            if kind in (8, 9, 10, 11):
                self.wait_statuses(before + 1)

    def statuses(self):
        return [e["json"] for e in self.rig.received("REQ_FWSTAT", self.n.ip)[self.mark:]]

    def wait_statuses(self, count, timeout=90):
        assert wait_for(lambda: len(self.statuses()) >= count, timeout, 0.2), \
            (self.statuses(), self.console()[-3000:])
        return self.statuses()

    def console(self):
        return self.n.console()[self.con:]

    def wait_console(self, text, timeout=90):
        assert wait_for(lambda: text in self.console(), timeout, 0.2), \
            (text, self.console()[-3000:])

    def codes(self):
        return [s["fwStatus"] for s in self.statuses()]


def test_status_report_before_any_operation(rig):
    node = Node(rig)
    node.ntf(10)
    node.wait_console("Don't send status out!")
    wait_quiet(1)
    assert node.statuses() == []


def test_cancel_before_any_download_only_stops_programs(rig):
    node = Node(rig)
    node.ntf(14)
    wait_quiet(2)
    assert node.n.read("/run/nsinit.signals") == ""
    assert "stop upgrade" not in node.console()


def test_check_download_upgrade(rig):
    publish(rig)
    node = Node(rig)
    n = node.n
    node.ntf(8, apps_sq_path="sq1", auto_upgrade_enable="1", beta_path="beta1")
    (check,) = node.wait_statuses(1)
    assert check == {"fwStatus": 7, "mac": n.mac, "fwver": "5.1.0.2.120_40001",
                     "frs_model_name": MODEL}
    assert n.nvget("cfg_fwstatus") == "7"
    assert {k: n.nvget(k) for k in ("apps_sq", "webs_update_enable", "webs_update_beta",
                                    "webs_update_ts", "webs_update_trigger")} == {
        "apps_sq": "sq1", "webs_update_enable": "1", "webs_update_beta": "beta1",
        "webs_update_ts": "", "webs_update_trigger": "CONFLUO"}
    assert "firmware check done" in n.read("/jffs/.sys/confluo/cfg_dbg.log")
    # The check's status report while the operation is still marked.
    node.steps(10, 15, 9)
    with open(n.path("/tmp/linux.trx"), "rb") as f:
        assert f.read() == IMAGE
    node.steps(11)
    assert node.codes() == [7, 7, 8, 8]
    assert all(s["mac"] == n.mac and list(s) == ["fwStatus", "mac"] for s in node.statuses()[1:])

    node.ntf(12)
    assert wait_for(lambda: "flash: done" in node.svc_log(), 60, 0.2), node.svc_log()
    with open(n.path("/tmp/.fwsvc/flashed"), "rb") as f:
        assert f.read() == IMAGE
    assert wait_for(lambda: n.read("/run/nsinit.signals").startswith("15 "), 30)
    assert n.nvget("cfg_fwstatus") is None
    rc = node.rc()
    assert "notify_rc_and_wait start_fw_check" in rc
    assert "notify_rc_and_wait stop_upgrade;start_webs_upgrade 1" in rc
    assert rc[-1] == "notify_rc restart_upgrade"
    n.write("/run/nsinit.signals", "")


# (fail step, what the server offers, notifications, codes the master gets,
# cfg_fwstatus at the end)
FAILURES = [
    ("check", "5102_120_40001 1", [8], [2], "2"),
    ("", "5102_120 1", [8], [2], "2"),                 # two fields only
    ("", "5102_120_40001 0", [8], [9], "9"),           # up to date
    ("", "5102_120_40001 0", [8, 15, 9], [9, 9], "9"),  # nothing to download
    ("download", "5102_120_40001 1", [8, 15, 9, 11], [7, 3, 3], "3"),
    ("download-error3", "5102_120_40001 1", [8, 15, 9, 11], [7, 3, 4], "3"),
]


@pytest.mark.parametrize("fail,version,ntfs,codes,status", FAILURES)
def test_service_failures(rig, fail, version, ntfs, codes, status):
    publish(rig, version)
    node = Node(rig, fail)
    node.steps(*ntfs)
    assert node.codes() == codes
    assert node.n.nvget("cfg_fwstatus") == status
    if fail.startswith("download"):
        assert not node.n.exists("/tmp/linux.trx")


def test_image_missing_on_the_server(rig):
    publish(rig, image=None)
    node = Node(rig)
    node.steps(8, 15, 9)
    assert node.codes() == [7, 3]
    assert "download: error 1" in node.svc_log()


def test_flash_failure_keeps_the_router_running(rig):
    publish(rig)
    node = Node(rig, "flash")
    node.steps(8, 15, 9)
    assert node.codes() == [7, 8]
    node.ntf(12)
    assert wait_for(lambda: "flash: failed" in node.svc_log(), 60, 0.2)
    assert node.n.read("/run/nsinit.signals") == ""
    assert node.n.nvget("cfg_fwstatus") is None


def test_upgrade_without_download_discards_the_image(rig):
    publish(rig, "5102_120_40001 0")
    node = Node(rig)
    node.steps(8)
    assert node.codes() == [9]
    node.n.write("/tmp/linux.trx", "stale")
    mark = len(node.n.rc_journal())
    node.ntf(12)
    assert wait_for(lambda: not node.n.exists("/tmp/linux.trx"), 30)
    assert node.n.nvget("cfg_fwstatus") is None
    wait_quiet(1)
    assert node.n.rc_journal()[mark:] == []


def test_cancelled_check_right_after_it_started(rig):
    # The service never finishes; the master cancels while the node still
    # waits for the request to settle: the check ends, no report.
    publish(rig)
    node = Node(rig, "check-hang")
    # Earlier tests asked for checks too: only this test's request counts,
    # else the cancel could overtake the check it is meant to end.
    node.ntf(8)
    assert wait_for(lambda: "notify_rc_and_wait start_fw_check" in node.rc(), 30)
    node.ntf(13)
    node.wait_console("cancel firmware check")
    # The status is written after the line is logged.
    assert wait_for(lambda: node.n.nvget("cfg_fwstatus") == "2", 30)
    wait_quiet(2)
    assert node.statuses() == []
    assert "notify_rc_and_wait stop_fw_check" in node.rc()
    # A new check runs afresh.
    node.n.write("/tmp/.fwsvc/fail", "")
    node.ntf(8)
    assert node.wait_statuses(1)[0]["fwStatus"] == 7


def test_cancelled_download_restarts_and_a_second_request_keeps_the_flags(rig):
    publish(rig)
    node = Node(rig, "download-hang")
    n = node.n
    node.steps(8, 15)
    node.ntf(9)
    assert wait_for(lambda: "download: hanging" in node.svc_log(), 60, 0.2)
    # A second download request while the first runs changes nothing.
    node.ntf(9)
    node.wait_console("exit firmware download")
    node.ntf(14)
    node.wait_console("stop upgrade (1)")
    node.wait_console("download cancelled")
    assert wait_for(lambda: n.read("/run/nsinit.signals").startswith("15 "), 30)
    # The download program was stopped.
    assert wait_for(lambda: "webs_download" not in n.run("ps", "-eo", "comm").stdout, 30)
    wait_quiet(2)
    assert node.codes() == [7]
    assert n.nvget("cfg_fwstatus") == "1"
    n.write("/run/nsinit.signals", "")
