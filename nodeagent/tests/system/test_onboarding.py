"""Onboarding on the node, scripted through the test mesh master: the
master's onboarding events (notify type 17) set the node's status files and
the vendor element its beacons advertise (decoded here apart from the
agent); OB_LOCKED stops band steering and, naming the node, starts the WPS
registrar, whose stand-in (a service-controller hook) ends its run as the
router's registrar does: it records the outcome in wps_proc_status and tells
the agent over its IPC socket; the onboarding interface comes up on
OB_VIF_CHECK and goes down on notify type 32; the master receives the
REQ_ONBOARDING reports in order; OB_OFF switches band steering back."""
import json
import os
import sys

import pytest

from fwtest import wait_for
from fwtest.meshrig import IPC_SOCKET, NVRAM, PEER, PYTHON, MeshRig, wait_quiet

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import obvsie_decode  # noqa: E402

NEW_RE = "aa:bb:cc:dd:ee:01"
VIF_KEY = "vif pass phrase 42"

# The WPS registrar's stand-in: after a moment the run ends with the outcome
# the test left in /tmp/wps_outcome, told to the agent as the service
# controller does ({"rc": {"eid": 1}}).
REGISTRAR = """#!/bin/sh
sleep 2
{nvram} set "wps_proc_status=$(cat /tmp/wps_outcome)"
exec {python} {peer} send --socket {ipc} '{{"rc": {{"eid": 1}}}}'
"""


@pytest.fixture(scope="module")
def rig():
    settings = {"wl_ifnames": "eth6 eth7", "wl0_nband": 2, "wl0_nband_type": 0,
                "wl0_ifname": "wlx0", "wl1_nband": 1, "wl1_nband_type": 1, "wl1_ifname": "wlx1",
                "wl0.1_ifname": "wlx2", "wl1.1_ifname": "wlx3", "cfg_cost": 2,
                "smart_connect_x": 1, "obvif_re_subunit": 3, "wl0.3_wpa_psk": VIF_KEY}
    r = MeshRig(1, settings=settings)
    n = r.nodes[0]
    for i in range(4):
        n.run("ip", "link", "add", "name", f"wlx{i}", "address", f"02:11:22:33:44:a{i}",
              "type", "bridge")
    n.write("/tmp/.rc/hooks/start_wps_method_ob",
            REGISTRAR.format(nvram=NVRAM, python=PYTHON, peer=PEER, ipc=IPC_SOCKET), 0o755)
    yield r
    r.close()


def start_named(n, name):
    """A process of that name in the node (a copy of sleep); its pid there."""
    r = n.run("sh", "-c", f"cp /bin/sleep /tmp/bin/{name} && "
              f"{{ /tmp/bin/{name} 600 >/dev/null 2>&1 & echo $!; }}")
    pid = r.stdout.strip()
    assert wait_for(lambda: n.read(f"/proc/{pid}/comm") == f"{name}\n", 10)
    return pid


def ntf(rig, obj):
    rig.control(f"@{rig.nodes[0].ip} ntf {json.dumps(obj)}")


def advertised(n, ifname):
    return n.read(f"/tmp/.platform/vsie/{ifname}").splitlines()


def reports(rig):
    return [e["json"] for e in rig.received("REQ_ONBOARDING", rig.nodes[0].ip)]


def decode(text):
    return {aid: value for aid, value in obvsie_decode.tlvs(bytes.fromhex(text))}


def test_available_sets_the_element(rig):
    n = rig.nodes[0]
    ntf(rig, {"notify_type": 17, "type": 2, "ts": 100})
    assert wait_for(lambda: n.read("/tmp/obstatus") == "2", 20), n.console()[-2000:]
    assert wait_for(lambda: advertised(n, "wlx1"), 20)
    el = n.read("/tmp/obvsie")
    assert advertised(n, "wlx0") == [el] and advertised(n, "wlx1") == [el]
    attrs = decode(el)
    assert list(attrs) == [1, 2, 7, 18, 31, 19, 21]
    assert attrs[1] == b"\x02" and attrs[2] == b"\x02" and attrs[7] == (100).to_bytes(4, "big")
    assert attrs[18] == bytes([0xA0, 0xA1, 0, 0])
    assert attrs[31] == bytes.fromhex("0211223344A0" "0211223344A1") + bytes(12)
    assert n.nvget("cfg_obstatus") == "2"
    assert "notify_rc restart_obd_monitor" in n.rc_journal()


def test_locked_naming_another_node(rig):
    n = rig.nodes[0]
    bsd = start_named(n, "bsd")
    try:
        journal = len(n.rc_journal())
        ntf(rig, {"notify_type": 17, "type": 4, "ts": 101, "re_mac": "02:4e:00:00:00:09",
                  "new_re_mac": NEW_RE})
        assert wait_for(lambda: n.read("/tmp/obstatus") == "4", 20), n.console()[-2000:]
        el = decode(n.read("/tmp/obvsie"))
        assert el[1] == b"\x04" and el[4] == bytes.fromhex(NEW_RE.replace(":", ""))
        assert wait_for(lambda: "notify_rc stop_bsd" in n.rc_journal()[journal:], 20)
        assert n.exists("/tmp/bsdstatus")
        assert "notify_rc start_wps_method_ob" not in n.rc_journal()
        assert wait_for(lambda: "don't need to start wps registrar"
                        in n.read("/jffs/.sys/confluo/cfg_dbg.log"), 20)
    finally:
        n.run("kill", bsd)


def wps_round(rig, outcome):
    """One onboarding through the registrar; returns the report."""
    n = rig.nodes[0]
    before = len(reports(rig))
    n.write("/tmp/wps_outcome", outcome)
    journal = len(n.rc_journal())
    ntf(rig, {"notify_type": 17, "type": 4, "ts": 101, "re_mac": n.mac.lower(),
              "new_re_mac": NEW_RE})
    assert wait_for(lambda: len(reports(rig)) > before, 60), n.console()[-3000:]
    new = n.rc_journal()[journal:]
    assert new.index("notify_rc start_wps_method_ob") < new.index("notify_rc stop_wps_method_ob"), new
    return reports(rig)[before]


def test_locked_naming_the_node_runs_the_registrar(rig):
    n = rig.nodes[0]
    report = wps_round(rig, "2")
    assert report == {"status": 3, n.mac: {"mac": NEW_RE}}
    el = decode(n.read("/tmp/obvsie"))
    assert el[1] == b"\x04" and el[4] == bytes.fromhex(NEW_RE.replace(":", ""))
    assert n.nvget("cfg_obnewre") == NEW_RE
    # A registrar's run that times out is reported as a failure.
    report = wps_round(rig, "3")
    assert report == {"status": 4, "fail_result": 5, n.mac: {"mac": NEW_RE}}


def test_onboarding_interface_up_then_down(rig):
    n = rig.nodes[0]
    before = len(reports(rig))
    ntf(rig, {"notify_type": 17, "type": 5, "re_mac": n.mac, "reboot_time": 60,
              "conn_timeout": 60, "traffic_timeout": 60})
    assert wait_for(lambda: len(reports(rig)) > before, 30), n.console()[-3000:]
    assert reports(rig)[before] == {"status": 8, "vif_status": 1, "ob_key": VIF_KEY}
    assert n.read("/tmp/.platform/wlan_service/wl0.3") == "1\n"
    assert n.nvget("wps_via_vif") == "1" and n.nvget("cfg_obvif_up") == "1"
    ntf(rig, {"notify_type": 32})
    assert wait_for(lambda: n.read("/tmp/.platform/wlan_service/wl0.3") == "0\n", 20)
    assert wait_for(lambda: "vif is down, stop to wait" in n.console(), 20)
    assert n.nvget("cfg_obvif_up") == "0"
    logs = n.console() + n.read("/tmp/syslog/confluo.log") + n.read("/jffs/.sys/confluo/cfg_dbg.log")
    assert VIF_KEY not in logs


def test_off_switches_back(rig):
    n = rig.nodes[0]
    assert [r["status"] for r in reports(rig)] == [3, 4, 8]
    journal = len(n.rc_journal())
    ntf(rig, {"notify_type": 17, "type": 1, "ts": 102})
    assert wait_for(lambda: n.read("/tmp/obstatus") == "1", 20)
    assert wait_for(lambda: "notify_rc start_bsd" in n.rc_journal()[journal:], 20)
    # (the agent removes the marker just after it asked for the restart)
    assert wait_for(lambda: not n.exists("/tmp/bsdstatus"), 20)
    assert n.nvget("cfg_obnewre") is None
    el, fh = n.read("/tmp/obvsie"), n.read("/tmp/fh_vsie")
    assert advertised(n, "wlx0") == [el] and advertised(n, "wlx2") == [fh]
    assert list(decode(fh)) == [1, 2, 7, 18, 19, 21]
    assert decode(el)[7] == (102).to_bytes(4, "big")
    # The service controller's event 5 sets the element of the stored status
    # again.
    adds = n.read("/tmp/.platform/calls").count("add_beacon_vsie ")
    n.send_ipc({"rc": {"eid": 5}})
    assert wait_for(lambda: n.read("/tmp/.platform/calls").count("add_beacon_vsie ") > adds, 20)
    assert advertised(n, "wlx0") == [n.read("/tmp/obvsie")]
    wait_quiet(1)
    assert n.alive()
