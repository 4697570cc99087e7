"""The master's notifications end to end: the agent in one node, the test
mesh master (tools/meshmaster) in another. After the new-node key exchange
the master sends REQ_NTF under the onboarding key; the node answers RSP_NTF
and saves, writes and restarts what the configuration names."""
import json
import os
import subprocess
import sys
import time

import pytest

from agentlib import EVENTS, MASTER, MASTER_IP, NODE_IP, NVRAM, MasterRig, build_path, wait_for

sys.path.insert(0, os.path.dirname(MASTER))
import mmcodec  # noqa: E402

SECRET = "pass phrase 77"


class Rig(MasterRig):
    """The master in node 1 (it never approves), the agent in node 2."""

    def __init__(self):
        super().__init__(["ntfmaster", "ntfnode"], master_args=("--raw",))
        self.program("iptables", "#!/bin/sh\nexit 0\n")
        entries = f"<RT-CAP>{MASTER_IP}>02:4E:00:00:00:01>1"
        self.program("vozuzovedavavero",
                     f"#!/bin/sh\nexec {NVRAM} set 'cfg_device_list={entries}'\n")
        self.nvset(sw_mode=1, x_Setting=0, cfg_dbg=1, cfg_syslog=1, cfg_report_newob=1,
                   productid="RT-AX1800", wan_ifnames="eth9", wl_ifnames="eth6 eth7",
                   cfg_ver="1", time_zone="GMT0", log_ipaddr="")
        self.start()
        assert wait_for(lambda: any(e["dir"] == "in" and e["name"] == "REQ_INFO"
                                    for e in self.events()), 20), self.read("/tmp/console")

    def close(self):
        if self.pid:
            self.n.run("kill", "-TERM", str(self.pid), check=False)
        super().close()

    def lines(self, path):
        return self.read(path).splitlines()

    def ntf(self, obj):
        """Sends one notification; returns once the node answered RSP_NTF."""
        before = len(self.events())
        line = "ntf " + json.dumps(obj)
        self.master.stdin.write(line + "\n")
        self.master.stdin.flush()
        assert self.master.stdout.readline().strip() == f"ok {line}"
        new = self.events()[before:]
        assert any(e["dir"] == "in" and e["name"] == "RSP_NTF" for e in new), new
        assert not any(e["dir"] == "in" and e["name"] == "RES_NAK" for e in new), new

    def answers(self, obj):
        """Sends one notification; the node's answers to it (RSP_NTF or
        RES_NAK; its periodic messages, an info request say, may come in
        between)."""
        before = len(self.events())
        line = "ntf " + json.dumps(obj)
        self.master.stdin.write(line + "\n")
        self.master.stdin.flush()
        assert self.master.stdout.readline().strip() == f"ok {line}"
        return [e["name"] for e in self.events()[before:]
                if e["dir"] == "in" and e["name"] in ("RSP_NTF", "RES_NAK")]

    def restart(self):
        """Stops the agent and starts it again; returns once the new one
        asked the master (its onboarding key is there again)."""
        old = self.pid
        self.n.run("kill", "-TERM", str(old))

        def gone():
            status = self.read(f"/proc/{old}/status")
            return not status or "zombie" in status.lower()
        assert wait_for(gone, 30), self.read("/tmp/console")[-2000:]
        before = len(self.events())
        # Started as the rig first started it, outside mesh-node mode: no
        # timer thread, whose keep-alive check would end an agent that the
        # master never approves (earlier tests leave the mode set).
        mode = self.nvget("re_mode")
        self.nvset(re_mode=0)
        self.start()
        assert wait_for(lambda: int(self.read("/run/nodeagent.pid") or 0) not in (0, old), 30)
        self.pid = int(self.read("/run/nodeagent.pid"))
        # (its threads run by the time it asks)
        assert wait_for(lambda: any(e["dir"] == "in" and e["name"] == "REQ_INFO"
                                    for e in self.events()[before:]), 30), \
            self.read("/tmp/console")[-2000:]
        if mode is not None:
            self.nvset(re_mode=mode)

    def marks(self):
        return (len(self.lines("/tmp/.nvram/journal")), len(self.lines("/tmp/.rc/journal")),
                len(self.read("/tmp/console")))

    def since(self, marks):
        nv, rc, con = marks
        return (self.lines("/tmp/.nvram/journal")[nv:], self.lines("/tmp/.rc/journal")[rc:],
                self.read("/tmp/console")[con:])

    def settle(self, cond, timeout=10):
        """The node acts after it answered: wait for the effect, then a
        moment more so that anything extra would show."""
        assert wait_for(cond, timeout), self.read("/tmp/console")[-2000:]
        time.sleep(0.5)


@pytest.fixture(scope="module")
def rig():
    r = Rig()
    yield r
    r.close()


# Forty connections to the node's port 7780 from ten local addresses, each
# trying to hold its connection with one byte of a frame header.
FLOOD = r"""
import socket, sys
socks = []
for i in range(40):
    src = "127.0.0.%d" % (10 + i // 4)
    s = socket.create_connection(("127.0.0.1", 7780), source_address=(src, 0))
    s.send(b"\0")
    socks.append(s)
print("held", flush=True)
sys.stdin.read()
"""


def test_slow_senders_do_not_lock_out_the_master(rig):
    flood = rig.n.popen("/usr/bin/python3", "-c", FLOOD, stdin=subprocess.PIPE,
                        stdout=subprocess.PIPE, text=True)
    try:
        assert flood.stdout.readline().strip() == "held"
        # The master's notification still finds a connection thread.
        m = rig.marks()
        rig.ntf({"notify_type": 99})
        rig.settle(lambda: "no corresponding notify type(99)" in rig.since(m)[2])
        # Only the master opens exchanges on this port: the others were
        # closed at once, without a thread, and that was said once per
        # sender rather than once per connection.
        con = rig.read("/tmp/console")
        refusals = [l for l in con.splitlines() if "not the master, connection closed" in l]
        assert refusals and len(refusals) <= 10, refusals
        assert "too many connection threads" not in con
    finally:
        flood.stdin.close()
        flood.wait(10)


def test_write_then_restart(rig):
    m = rig.marks()
    rig.ntf({"notify_type": 4, "cfg_ver": "2",
             "time": {"time_zone": "UTC", "action_script": "restart_time"}})
    rig.settle(lambda: "restart_time" in rig.read("/tmp/cfg.json"))
    nv, rc, _ = rig.since(m)
    cfg = json.loads(rig.read("/tmp/cfg.json"))
    assert cfg["action_script"] == "restart_time" and cfg["notify_type"] == 4
    assert rig.nvget("time_zone") == "UTC" and rig.nvget("cfg_ver") == "2"
    assert nv.count("commit") == 1 and "set time_zone" in nv
    assert rc == [], "services wait for the master's word"

    m = rig.marks()
    rig.ntf({"notify_type": 6})
    rig.settle(lambda: not os.path.exists(rig.n.path("/tmp/cfg.json")))
    nv, rc, con = rig.since(m)
    assert rc == ["notify_rc restart_time"]
    assert "got NOTIFY_CFGACT" in con
    # A second word has nothing left to restart.
    m = rig.marks()
    rig.ntf({"notify_type": 6})
    rig.settle(lambda: "cfgRoot is null" in rig.since(m)[2])
    assert rig.since(m)[1] == []


def test_second_name_replays_no_configuration(rig):
    # Where the kernel lets users link other users' files
    # (fs.protected_hardlinks=0; root makes the links here in their place),
    # a user keeps a second name of the saved configuration, waits until
    # the agent has replaced and removed it, then links it back under the
    # name and drops the second name. The master's next word to restart
    # services finds nothing old to restart.
    before = {k: rig.nvget(k) for k in ("time_zone", "cfg_ver")}
    rig.n.run("mkdir", "-p", "/tmp/held")
    rig.n.run("chown", "65534:65534", "/tmp/held")
    try:
        rig.ntf({"notify_type": 4, "cfg_ver": "h1",
                 "time": {"time_zone": "HL1", "action_script": "restart_time"}})
        rig.settle(lambda: "restart_time" in rig.read("/tmp/cfg.json"))
        rig.n.run("ln", "/tmp/cfg.json", "/tmp/held/second")
        m = rig.marks()
        rig.ntf({"notify_type": 19, "cfg_ver": "h2", "time": {"time_zone": "HL2"}})
        rig.settle(lambda: rig.nvget("time_zone") == "HL2")
        assert not os.path.exists(rig.n.path("/tmp/cfg.json"))
        rig.n.run("ln", "/tmp/held/second", "/tmp/cfg.json")
        rig.n.run("rm", "/tmp/held/second")
        m = rig.marks()
        rig.ntf({"notify_type": 6})
        rig.settle(lambda: "got NOTIFY_CFGACT" in rig.since(m)[2])
        nv, rc, con = rig.since(m)
        assert rc == [], con
        assert rig.nvget("time_zone") == "HL2" and rig.nvget("cfg_ver") == "h2"
    finally:
        rig.n.run("rm", "-rf", "/tmp/held", "/tmp/cfg.json")
        rig.nvset(**before)


def test_apply_at_once_and_unchanged_version(rig):
    m = rig.marks()
    rig.ntf({"notify_type": 19, "cfg_ver": "3",
             "logger": {"log_ipaddr": "10.0.0.9",
                        "action_script": "restart_logger;reboot now;$(id)"}})
    rig.settle(lambda: rig.since(m)[1])
    nv, rc, _ = rig.since(m)
    assert rc == ["notify_rc restart_logger"], "only plain service names are requested"
    assert rig.nvget("log_ipaddr") == "10.0.0.9"
    assert nv.count("commit") == 1
    assert not os.path.exists(rig.n.path("/tmp/cfg.json"))

    m = rig.marks()
    rig.ntf({"notify_type": 4, "cfg_ver": "3", "logger": {"log_ipaddr": "10.0.0.10"}})
    rig.settle(lambda: "cfg ver isn't changed" in rig.since(m)[2])
    nv, rc, _ = rig.since(m)
    # What an apply would write: the notification's settings, the version
    # and a commit. The agent's own periodic work (its admission status)
    # may write meanwhile and is no part of the apply.
    applied = [w for w in nv if w == "commit" or
               w.split(" ", 1)[-1] in ("log_ipaddr", "cfg_ver")]
    assert applied == [] and rc == [], nv
    assert rig.nvget("log_ipaddr") == "10.0.0.9"


def test_wifi_setting_on_the_nodes_interfaces(rig):
    # A mesh node with a 2.4 GHz unit 0 and a 5 GHz unit 1; its station
    # settings are wlc0_ and wlc1_, its fronthaul interfaces wl0.1 and wl1.1.
    rig.nvset(re_mode=1, wl0_nband=2, wl1_nband=1, wlc1_ssid="old", wlc1_auth_mode="psk2",
              **{"wl1.1_ssid": "old", "wl1.1_auth_mode_x": "psk2", "wl0.1_wpa_psk": "old psk"})
    m = rig.marks()
    rig.ntf({"notify_type": 19, "cfg_ver": "4", "bandindex_version": "2",
             "wireless": {"wl1_ssid": "Mesh 5", "wl1_auth_mode_x": "sae", "wl0_wpa_psk": SECRET,
                          "action_script": "restart_wireless"}})
    rig.settle(lambda: rig.since(m)[1])
    nv, rc, con = rig.since(m)
    got = {k: rig.nvget(k) for k in ("wl1.1_ssid", "wlc1_ssid", "wl1.1_auth_mode_x",
                                      "wlc1_auth_mode", "wl0.1_wpa_psk", "wl1_ssid")}
    assert got == {"wl1.1_ssid": "Mesh 5", "wlc1_ssid": "Mesh 5",
                   "wl1.1_auth_mode_x": "psk2sae", "wlc1_auth_mode": "sae",
                   "wl0.1_wpa_psk": SECRET, "wl1_ssid": None}
    assert rc == ["notify_rc restart_wireless"]
    assert nv.count("commit") == 1
    assert "change the value of wl0.1_wpa_psk" in con
    logs = rig.read("/tmp/console") + rig.read("/tmp/syslog/confluo.log")
    assert SECRET not in logs and "old psk" not in logs


def test_backhaul_and_location_code(rig):
    # A three-radio node (2.4, 5 and 6 GHz) whose backhaul BSS is wl1.1;
    # the master has two radios and hands over its backhaul BSS wl1.1 and
    # its location code, which board 101 allows.
    rig.nvset(wl_ifnames="eth6 eth7 eth8", wl2_nband=4, dwb_band=1, rc_support="mssid loclist",
              model_id=101, location_code="XX", dwb_dbg=1, dwb_syslog=1,
              **{"wl1.1_ssid": "old bh"})
    backhaul = {"dwb_mode": "1", "cap_band_count": "2", "cap_max_guest_index": "1",
                "wl1.1_ssid": "Mesh BH", "wl1.1_auth_mode_x": "psk2", "wl1.1_crypto": "aes",
                "wl1.1_wpa_psk": SECRET, "cfg_location_code": "US"}
    try:
        m = rig.marks()
        rig.ntf({"notify_type": 19, "cfg_ver": "5", **backhaul})
        rig.settle(lambda: rig.since(m)[1])
        nv, rc, con = rig.since(m)
        got = {k: rig.nvget(k) for k in ("dwb_mode", "dwb_guest_index", "dwb_wlc1_ssid",
                                          "dwb_wlc1_wpa_psk", "wl1.1_ssid", "wl1.1_auth_mode_x",
                                          "wl1.1_wpa_psk", "wlc1_ssid", "wsbh_ssid",
                                          "cfg_location_code", "location_code")}
        assert got == {"dwb_mode": "1", "dwb_guest_index": "1", "dwb_wlc1_ssid": "Mesh BH",
                       "dwb_wlc1_wpa_psk": SECRET, "wl1.1_ssid": "Mesh BH",
                       "wl1.1_auth_mode_x": "psk2", "wl1.1_wpa_psk": SECRET,
                       "wlc1_ssid": "Mesh BH", "wsbh_ssid": "Mesh BH",
                       "cfg_location_code": "US", "location_code": "US"}
        # The backhaul BSS changed (wireless restart) and the node's own
        # location code changed (reboot): one request naming both.
        assert rc == ["notify_rc restart_wireless;reboot"]
        assert nv.count("commit") == 1
        assert not os.path.exists(rig.n.path("/tmp/cfg.json"))
        logs = rig.read("/tmp/console") + rig.read("/tmp/syslog/confluo.log")
        assert "DWB: change the value of wl1.1_ssid" in logs
        assert SECRET not in logs

        # The same backhaul and code under a new version request nothing.
        m = rig.marks()
        rig.ntf({"notify_type": 19, "cfg_ver": "6", **backhaul})
        rig.settle(lambda: "location_change = 0" in rig.since(m)[2])
        nv, rc, _ = rig.since(m)
        assert rc == []
        assert nv.count("commit") == 1, "the new version alone is committed"
        assert rig.nvget("cfg_ver") == "6"
    finally:
        rig.nvset(wl_ifnames="eth6 eth7")
        rig.n.run(NVRAM, "unset", "wl2_nband")


def test_configuration_file_name_taken_by_a_local_user(rig):
    # Any local user may make a directory at /tmp/cfg.json: the new file is
    # exchanged with it, the directory removed whole, and the master's
    # configuration is saved and applied.
    rig.n.run("setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
              "mkdir", "-p", "/tmp/cfg.json/sub")
    m = rig.marks()
    rig.ntf({"notify_type": 19, "cfg_ver": "40", "logger": {"log_ipaddr": "10.0.0.40"}})
    rig.settle(lambda: rig.nvget("log_ipaddr") == "10.0.0.40")
    assert "/tmp/cfg.json was taken by a directory, swapped out" in rig.since(m)[2]
    assert rig.nvget("cfg_ver") == "40"
    assert [n for n in os.listdir(rig.n.path("/tmp")) if n.startswith("cfg.json")] == []

    # What cannot be moved (a mount point) keeps the configuration from
    # being written: it is kept in memory and applied from there, and the
    # master is answered RSP_NTF, for both kinds of push.
    rig.n.run("mkdir", "/tmp/cfg.json")
    rig.n.run("mount", "-t", "tmpfs", "cfgtest", "/tmp/cfg.json")
    try:
        for ver, obj in (("41", {"notify_type": 19, "cfg_ver": "41", "logger": {"log_ipaddr": "10.0.0.41"}}),
                         ("43", {"notify_type": 4, "cfg_ver": "43", "logger": {"log_ipaddr": "10.0.0.43"}})):
            m = rig.marks()
            rig.ntf(obj)
            rig.settle(lambda: rig.nvget("cfg_ver") == ver)
            assert "/tmp/cfg.json cannot be written" in rig.since(m)[2]
            assert rig.nvget("log_ipaddr") == obj["logger"]["log_ipaddr"]
    finally:
        rig.n.run("umount", "/tmp/cfg.json")
        rig.n.run("rmdir", "/tmp/cfg.json")

    # Once the name is free, the next push works.
    rig.ntf({"notify_type": 19, "cfg_ver": "42", "logger": {"log_ipaddr": "10.0.0.42"}})
    rig.settle(lambda: rig.nvget("log_ipaddr") == "10.0.0.42")
    assert rig.nvget("cfg_ver") == "42"


def test_push_is_answered_only_once_applied(rig):
    # The settings of a push cannot be committed (the settings store is
    # told to fail its commits): the configuration was saved but the node
    # could not keep it, so the master is answered RES_NAK, not RSP_NTF,
    # for both kinds of push, and the node still holds its old version.
    rig.ntf({"notify_type": 19, "cfg_ver": "50", "logger": {"log_ipaddr": "10.0.0.50"}})
    rig.settle(lambda: rig.nvget("cfg_ver") == "50")
    fail = rig.n.path("/tmp/.nvram.fail")
    with open(fail, "w") as f:
        f.write("commit\n")
    try:
        for obj in ({"notify_type": 19, "cfg_ver": "51", "logger": {"log_ipaddr": "10.0.0.51"}},
                    {"notify_type": 4, "cfg_ver": "51",
                     "logger": {"log_ipaddr": "10.0.0.51", "action_script": "restart_logger"}}):
            m = rig.marks()
            names = rig.answers(obj)
            assert names == ["RES_NAK"], names
            rig.settle(lambda: "configuration not applied" in rig.since(m)[2])
            assert rig.nvget("cfg_ver") == "50"
            assert rig.since(m)[1] == []
    finally:
        os.unlink(fail)

    # The same push again, once the settings can be kept: answered RSP_NTF
    # and applied whole, its service restarted although the refused pushes
    # left the setting at its new value already.
    m = rig.marks()
    rig.ntf({"notify_type": 19, "cfg_ver": "51",
             "logger": {"log_ipaddr": "10.0.0.51", "action_script": "restart_logger"}})
    rig.settle(lambda: rig.nvget("cfg_ver") == "51")
    nv, rc, _ = rig.since(m)
    assert rig.nvget("log_ipaddr") == "10.0.0.51" and "commit" in nv
    assert any("restart_logger" in line for line in rc), rc


def test_push_refused_while_the_store_refuses_writes(rig):
    # Every write to the settings store fails: the push is not held, so it
    # is answered RES_NAK (the master tries again) and the node keeps its
    # version; once the store takes writes, the same push is answered
    # RSP_NTF, applied whole and its service restarted once.
    logger = {"notify_type": 19, "cfg_ver": "61",
              "logger": {"log_ipaddr": "10.0.0.61", "action_script": "restart_logger"}}
    rig.ntf({"notify_type": 19, "cfg_ver": "60", "logger": {"log_ipaddr": "10.0.0.60"}})
    rig.settle(lambda: rig.nvget("cfg_ver") == "60")
    fail = rig.n.path("/tmp/.nvram.fail")
    m = rig.marks()
    with open(fail, "w") as f:
        f.write("set\n")
    try:
        assert rig.answers(logger) == ["RES_NAK"]
        rig.settle(lambda: "configuration not applied" in rig.since(m)[2])
    finally:
        os.unlink(fail)
    assert rig.nvget("cfg_ver") == "60" and rig.nvget("log_ipaddr") == "10.0.0.60"
    nv, rc, _ = rig.since(m)
    assert rc == [] and "commit" not in nv

    m = rig.marks()
    rig.ntf(logger)
    rig.settle(lambda: rig.since(m)[1])
    assert rig.nvget("cfg_ver") == "61" and rig.nvget("log_ipaddr") == "10.0.0.61"
    assert rig.since(m)[1] == ["notify_rc restart_logger"]


@pytest.mark.parametrize("restart", [False, True], ids=["same-agent", "restarted-agent"])
def test_refused_push_runs_its_services_once(rig, restart):
    # A push whose settings cannot be committed is refused, but what it set
    # stays the node's live value: when the master sends it again nothing
    # looks changed. Its services are owed, and owed across a restart of
    # the agent too: the retry restarts them, once.
    ver = "71" if restart else "81"
    push = {"notify_type": 19, "cfg_ver": ver,
            "logger": {"log_ipaddr": f"10.0.0.{ver}", "action_script": "restart_logger"}}
    fail = rig.n.path("/tmp/.nvram.fail")
    with open(fail, "w") as f:
        f.write("commit\n")
    try:
        assert rig.answers(push) == ["RES_NAK"]
    finally:
        os.unlink(fail)
    assert rig.nvget("log_ipaddr") == f"10.0.0.{ver}", "set, not kept"
    assert rig.nvget("cfg_ver") != ver
    if restart:
        rig.restart()
    m = rig.marks()
    rig.ntf(push)
    rig.settle(lambda: rig.since(m)[1])
    nv, rc, _ = rig.since(m)
    assert rig.nvget("cfg_ver") == ver and "commit" in nv
    assert rc == ["notify_rc restart_logger"]
    # Nothing is owed any more: the next push restarts only its own.
    m = rig.marks()
    rig.ntf({"notify_type": 19, "cfg_ver": ver + "b",
             "time": {"time_zone": "CET", "action_script": "restart_time"}})
    rig.settle(lambda: rig.since(m)[1])
    assert rig.since(m)[1] == ["notify_rc restart_time"]
    rig.ntf({"notify_type": 19, "cfg_ver": ver + "c", "time": {"time_zone": "UTC"}})


# An unprivileged user's loop that keeps putting something of its own at
# /tmp/cfg.json: a directory with a file in it, a link to a file of root's
# and a FIFO in turn, each taken away again at once, so that the name keeps
# changing under the agent.
TAKER = r"""
import os, sys
p = "/tmp/cfg.json"
print("taking", os.getpid(), flush=True)
undo = (lambda: os.unlink(p + "/f"), lambda: os.rmdir(p), lambda: os.unlink(p))
while True:
    for kind in ("dir", "link", "dir", "fifo"):
        try:
            if kind == "dir":
                os.mkdir(p)
                open(p + "/f", "w").close()
            elif kind == "link":
                os.symlink("/tmp/victim", p)
            else:
                os.mkfifo(p)
        except OSError:
            pass
        for u in undo:
            try:
                u()
            except OSError:
                pass
"""


@pytest.mark.parametrize("mode", ["mixed"])
def test_configuration_file_name_raced_by_a_local_user(rig, mode):
    # /tmp is shared and sticky: the agent (root) must still get the name
    # back from whatever another user's loop puts there, at any moment.
    assert os.stat(rig.n.path("/tmp")).st_mode & 0o1000
    rig.n.run("sh", "-c", "echo keep > /tmp/victim")
    zone_before = rig.nvget("time_zone")
    taker = rig.n.popen("setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                        "/usr/bin/python3", "-c", TAKER, mode, stdout=subprocess.PIPE, text=True)
    answers = []
    word, pid = taker.stdout.readline().split()
    assert word == "taking"
    try:
        for i in range(8):
            zone = f"RACE{i}{mode}"
            m = rig.marks()
            before = len(rig.events())
            line = "ntf " + json.dumps({"notify_type": 19, "cfg_ver": f"race{i}{mode}",
                                        "time": {"time_zone": zone}})
            rig.master.stdin.write(line + "\n")
            rig.master.stdin.flush()
            assert rig.master.stdout.readline().strip() == f"ok {line}"
            # The node's answer to the notification; its periodic messages
            # (an info request, say) may come in between.
            names = [e["name"] for e in rig.events()[before:]
                     if e["dir"] == "in" and e["name"] in ("RSP_NTF", "RES_NAK")]
            answers.append(names)
            if names == ["RSP_NTF"]:
                assert wait_for(lambda: rig.nvget("time_zone") == zone, 10), rig.since(m)[2]
    finally:
        rig.n.run("kill", "-KILL", pid, check=False)
        taker.wait(10)
        assert wait_for(lambda: rig.n.run("kill", "-0", pid, check=False).returncode != 0, 10)
        rig.nvset(time_zone=zone_before)
    assert answers == [["RSP_NTF"]] * 8, answers
    # What the agent swapped out of the name is gone, nothing of it is left
    # beside the name, and the link's target was never touched.
    assert rig.read("/tmp/victim") == "keep\n"
    rig.n.run("sh", "-c", "rm -rf /tmp/cfg.json")
    left = [n for n in os.listdir(rig.n.path("/tmp")) if n.startswith("cfg.json")]
    assert left == [], left


# The user nobody's loops compiled in C (nodeagent_name_taker): mkdir and
# rmdir at the name as fast as they can, or a ready directory with a file in
# it renamed onto the name and back (made again whenever the agent took it).
NAME_TAKER = build_path("nodeagent", "tests", "nodeagent_name_taker")


@pytest.mark.parametrize("modes", [("mkdir", "mkdir"), ("rename", "mkdir", "rename")],
                         ids=["mkdir-x2", "rename-mkdir-rename"])
def test_configuration_pushes_against_compiled_loops(rig, modes):
    # Every push of notify type 19 saves the configuration (the name is
    # taken back from the loops), applies it and removes the file again, so
    # that the loops have the name for the next push: 300 of 300 applied.
    assert os.stat(rig.n.path("/tmp")).st_mode & 0o1000
    zone_before = rig.nvget("time_zone")
    start = rig.marks()
    takers, pids = [], []
    answers, applied = [], 0
    try:
        for mode in modes:
            t = rig.n.popen("setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                            NAME_TAKER, mode, "/tmp/cfg.json", stdout=subprocess.PIPE, text=True)
            takers.append(t)
            word, pid = t.stdout.readline().split()
            assert word == "taking"
            pids.append(pid)
        for i in range(300):
            zone = f"LOOP{i}x{len(modes)}"
            before = len(rig.events())
            line = "ntf " + json.dumps({"notify_type": 19, "cfg_ver": f"loop{i}x{len(modes)}",
                                        "time": {"time_zone": zone}})
            rig.master.stdin.write(line + "\n")
            rig.master.stdin.flush()
            assert rig.master.stdout.readline().strip() == f"ok {line}"
            names = [e["name"] for e in rig.events()[before:]
                     if e["dir"] == "in" and e["name"] in ("RSP_NTF", "RES_NAK")]
            answers.append(names)
            if names == ["RSP_NTF"] and wait_for(lambda: rig.nvget("time_zone") == zone, 10):
                applied += 1
    finally:
        for pid in pids:
            rig.n.run("kill", "-KILL", pid, check=False)
        for t in takers:
            t.wait(10)
        rig.nvset(time_zone=zone_before)
        rig.n.run("sh", "-c", "rm -rf /tmp/cfg.json /tmp/cfg.json.taker.*")
    con = rig.since(start)[2]
    naks = sum(1 for a in answers if a != ["RSP_NTF"])
    assert (len(answers), naks, applied) == (300, 0, 300), con[-3000:]
    assert "cannot be replaced" not in con
    # Nothing of root's is left in /tmp from the writes.
    left = [n for n in os.listdir(rig.n.path("/tmp"))
            if n.startswith(("cfg.json", ".cm_remains."))]
    assert left == [], left


# A program at the master's own address without any key (any user of the
# master's box, or a host that took the address): it sends frames the
# master sent before, as they went on the wire, on connections of its own,
# and prints the type of what the node answered to each (0: nothing).
REPLAYER = r"""
import json, socket, sys
out = []
for raw in sys.argv[1:]:
    s = socket.socket()
    s.settimeout(10.0)
    s.bind((%r, 0))
    got = 0
    try:
        s.connect((%r, 7780))
        s.sendall(bytes.fromhex(raw))
        h = b""
        while len(h) < 12:
            d = s.recv(12 - len(h))
            if not d:
                break
            h += d
        if len(h) == 12:
            got = int.from_bytes(h[:4], "big")
    except OSError:
        pass
    s.close()
    out.append(got)
print(json.dumps(out))
""" % (MASTER_IP, NODE_IP)


def sent_frame(rig, before, notify_type):
    """The last REQ_NTF of this notify type the master sent since before."""
    frames = [e["raw"] for e in rig.events()[before:]
              if e["dir"] == "out" and e["name"] == "REQ_NTF" and e.get("notify_type") == notify_type]
    assert frames, rig.events()[before:]
    return frames[-1]


def settings_written(journal):
    """The configuration's settings written or committed (the node's own
    onboarding progress is written every round)."""
    return [l for l in journal if "cfg_ver" in l or "time_zone" in l or "commit" in l]


def replay(rig, *frames):
    r = rig.m.run("/usr/bin/python3", "-c", REPLAYER, *frames, timeout=120)
    return json.loads(r.stdout)


def restart_master(rig):
    """The master process ends and starts again: it has lost every key."""
    rig.master.stdin.close()
    rig.master.wait(10)
    rig.master = rig.m.popen("/usr/bin/python3", MASTER, "--listen", MASTER_IP, "--events", EVENTS,
                             "--node", NODE_IP, "--raw", stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True)
    assert rig.master.stdout.readline().strip() == "meshmaster-ready"


@pytest.fixture
def kept(rig):
    saved = {k: rig.nvget(k) for k in ("time_zone", "cfg_ver", "fb_email")}
    yield
    rig.nvset(**{k: v for k, v in saved.items() if v is not None})


def refusals(con):
    return [l for l in con.splitlines() if "refused" in l]


def splice(old, new, text, marker):
    """The new frame with the block that holds the last character of marker
    taken from the old frame (both of one length, sealed under one key):
    what a host that recorded both can send without any key."""
    at = (text.index(marker) + len(marker) - 1) // 16
    # The block holds neither the version nor the other zone's digit.
    for other in ("s61", "ZONEA2", "ZONEB2"):
        if other != marker:
            assert (text.index(other) + len(other) - 1) // 16 != at, (text, other)
    old_b, new_b = bytes.fromhex(old), bytes.fromhex(new)
    assert len(old_b) == len(new_b)
    body = new_b[12:12 + 16 * at] + old_b[12 + 16 * at:12 + 16 * (at + 1)] + new_b[12 + 16 * (at + 1):]
    return mmcodec.frame(int.from_bytes(new_b[:4], "big"), body).hex()


def test_spliced_pushes_are_refused(rig, kept):
    # Two complete configurations whose time zones straddle a block
    # boundary, each part in a block of its own.
    def push(ver, zone):
        return {"notify_type": 19, "cfg_ver": ver, "cfg_all": 1,
                "time": {"time_zone": zone[0] + "x" * 16 + zone[1]}}
    s60, s61 = push("s60", ("ZONEA1", "ZONEB1")), push("s61", ("ZONEA2", "ZONEB2"))
    before = len(rig.events())
    m = rig.marks()
    rig.ntf(s60)
    rig.settle(lambda: rig.nvget("time_zone") == s60["time"]["time_zone"])
    old = sent_frame(rig, before, 19)
    before = len(rig.events())
    rig.ntf(s61)
    rig.settle(lambda: rig.nvget("time_zone") == s61["time"]["time_zone"])
    new = sent_frame(rig, before, 19)
    assert refusals(rig.since(m)[2]) == []

    # s61 with the block of s60 that ends "ZONEA1", and with the one that
    # ends "ZONEB1": settings the master never sent, under the version in
    # force. Refused (RES_NAK), nothing written.
    text = json.dumps(s61) + "\0"
    m = rig.marks()
    assert replay(rig, splice(old, new, text, "ZONEA2"), splice(old, new, text, "ZONEB2")) == [7, 7]
    time.sleep(0.5)
    nv, rc, con = rig.since(m)
    assert rig.nvget("time_zone") == s61["time"]["time_zone"], con
    assert settings_written(nv) == [] and rc == [], (nv, rc)
    assert "pieced together" in con
    # The master's honest retry of s61 after the node's value changed is
    # taken and applied again.
    m = rig.marks()
    rig.nvset(time_zone="LOCAL")
    rig.ntf(s61)
    rig.settle(lambda: rig.nvget("time_zone") == s61["time"]["time_zone"])
    assert refusals(rig.since(m)[2]) == []


def test_a_version_names_one_content_and_the_master_may_go_back(rig, kept):
    m = rig.marks()
    before = len(rig.events())
    rig.ntf({"notify_type": 19, "cfg_ver": "r50", "time": {"time_zone": "R50"}})
    rig.settle(lambda: rig.nvget("time_zone") == "R50")
    r50 = sent_frame(rig, before, 19)
    rig.ntf({"notify_type": 19, "cfg_ver": "r51", "time": {"time_zone": "R51"}})
    rig.settle(lambda: rig.nvget("time_zone") == "R51")
    assert refusals(rig.since(m)[2]) == []
    # r50 with another content (as pieces of pushes put together would
    # make): refused.
    assert rig.answers({"notify_type": 19, "cfg_ver": "r50", "time": {"time_zone": "R50b"}}) == ["RES_NAK"]
    time.sleep(0.5)
    assert rig.nvget("cfg_ver") == "r51" and rig.nvget("time_zone") == "R51"

    # The honest master goes back: r50 with its own content again is
    # followed (a -> b -> a ends at a), and so is a lower version it never
    # sent (a master restarted with its keys, counting afresh).
    m = rig.marks()
    rig.ntf({"notify_type": 19, "cfg_ver": "r50", "time": {"time_zone": "R50"}})
    rig.settle(lambda: rig.nvget("time_zone") == "R50")
    assert rig.nvget("cfg_ver") == "r50"
    rig.ntf({"notify_type": 19, "cfg_ver": "r2", "time": {"time_zone": "R2"}})
    rig.settle(lambda: rig.nvget("time_zone") == "R2")
    assert rig.nvget("cfg_ver") == "r2"
    # A recorded frame does the same while the key lives: r50's push sent
    # again from the master's address is the master's push again.
    assert replay(rig, r50) == [14]
    rig.settle(lambda: rig.nvget("time_zone") == "R50")
    assert rig.nvget("cfg_ver") == "r50"
    assert refusals(rig.since(m)[2]) == []


def test_the_same_order_twice_runs_twice(rig, kept):
    # Feedback settings a, b, a again: the node ends at a, and each order
    # ran the feedback service.
    m = rig.marks()
    for mail in ("a@a.a", "b@b.b", "a@a.a"):
        rig.ntf({"notify_type": 23, "fb_email": mail})
        rig.settle(lambda: rig.nvget("fb_email") == mail)
    rig.settle(lambda: rig.since(m)[1].count("notify_rc restart_sendfeedback") == 3)
    nv, rc, con = rig.since(m)
    assert rc.count("notify_rc restart_sendfeedback") == 3, rc
    assert refusals(con) == []


def test_frames_of_old_keys_open_no_more(rig, kept):
    # The master restarts: it has no key of the node's any more, the node's
    # requests fail, and the node runs a new key exchange with it. Under
    # the new keys a version with another content is followed; the frames
    # of the old keys open no more.
    before = len(rig.events())
    rig.ntf({"notify_type": 19, "cfg_ver": "k1", "time": {"time_zone": "K1"}})
    rig.settle(lambda: rig.nvget("time_zone") == "K1")
    k1 = sent_frame(rig, before, 19)
    rig.ntf({"notify_type": 19, "cfg_ver": "k2", "time": {"time_zone": "K2"}})
    rig.settle(lambda: rig.nvget("time_zone") == "K2")
    marks = len(rig.events())
    restart_master(rig)
    assert wait_for(lambda: any(e.get("note") == "key ready" for e in rig.events()[marks:]), 240), \
        rig.read("/tmp/console")[-3000:]
    rig.ntf({"notify_type": 19, "cfg_ver": "k1", "time": {"time_zone": "K1c"}})
    rig.settle(lambda: rig.nvget("time_zone") == "K1c")
    assert rig.nvget("cfg_ver") == "k1"
    m = rig.marks()
    assert replay(rig, k1) == [7]
    time.sleep(0.5)
    assert rig.nvget("time_zone") == "K1c" and settings_written(rig.since(m)[0]) == []


def test_other_notifications(rig):
    # Units 0 and 1 (band indexes 0 and 1); a third word without a band is
    # passed over.
    rig.nvset(wl_ifnames="eth6 eth7 eth8")
    rows = [
        ({"notify_type": 20}, ["notify_rc restart_wps"], {}),
        ({"notify_type": 28}, ["notify_rc reboot"], {}),
        ({"notify_type": 23, "fb_email": "a@b.c"}, ["notify_rc restart_sendfeedback"],
         {"fb_email": "a@b.c", "notify_type": "23"}),
        ({"notify_type": 27}, [], {"trel_wlc0_optmz": "2", "trel_wlc1_optmz": "2",
                                   "trel_wlc-1_optmz": None}),
        ({"notify_type": 99}, [], {}),
    ]
    for obj, want_rc, want_nv in rows:
        m = rig.marks()
        rig.ntf(obj)
        t = obj["notify_type"]
        rig.settle(lambda: f"notify type({t})" in rig.since(m)[2])
        _, rc, con = rig.since(m)
        assert rc == want_rc, obj
        assert {k: rig.nvget(k) for k in want_nv} == want_nv, obj
        if t == 99:
            assert "no corresponding notify type(99)" in con

    # A configuration without a version is not saved.
    m = rig.marks()
    rig.ntf({"notify_type": 4, "time": {"time_zone": "CET"}})
    rig.settle(lambda: "notify type(4)" in rig.since(m)[2])
    assert not os.path.exists(rig.n.path("/tmp/cfg.json"))
    assert rig.nvget("time_zone") == "UTC"

    # Reset to defaults: asked for once; the agent's periodic work stops.
    m = rig.marks()
    rig.ntf({"notify_type": 16})
    rig.settle(lambda: rig.since(m)[1])
    assert rig.since(m)[1] == ["notify_rc resetdefault"]
