"""What the master ends up holding of the node, when its answers come late
or never and when the agent is restarted: the agent in one node, the test
mesh master (tools/meshmaster) in another, as in test_reports. A station's
leave is never lost against a join the master may hold, a setting the
master holds unanswered is sent again after a restart and never an older
value of it, and the periodic configuration check goes on after the master
answered it with the version the node already has."""
import json
import os
import subprocess

import pytest

from agentlib import AGENT, PATH, wait_for
from test_reports import PEER, Rig as ReportRig, master_settings, master_stations

NODE_MAC = "02:4E:00:00:00:02"


class Rig(ReportRig):
    """The report rig, whose agent can be stopped and started again."""

    def __init__(self):
        super().__init__()
        self.percheck = False
        self.enter_percheck()
        # The first check brings the master's configuration (version 42).
        assert wait_for(lambda: self.nvget("cfg_ver") == "42", 30), self.console()[-3000:]
        assert wait_for(lambda: not os.path.exists(self.n.path("/tmp/cfg.json")), 10)

    def mark(self):
        return len(self.events())

    def enter_percheck(self):
        """The master proves itself with the join; the node enters the
        periodic state (and checks and reports at once)."""
        con = len(self.console())
        self.control('join {"location": 1}')
        assert wait_for(lambda: "join success" in self.console()[con:], 20), self.console()[-3000:]
        # The state's change is logged once, by the agent's main loop.
        assert self.percheck or wait_for(lambda: "curState(6)" in self.console()[con:], 20), \
            self.console()[-3000:]
        self.percheck = True

    def restart(self):
        """SIGTERM, then the agent again: the new-node key exchange and
        the join bring it back to the periodic state."""
        old = self.pid
        self.n.run("kill", "-TERM", str(old))
        self.percheck = False
        assert wait_for(lambda: not os.path.exists(self.n.path(f"/proc/{old}/comm"))
                        or "zombie" in self.read(f"/proc/{old}/status").lower(), 30)
        before = self.mark()
        r = self.n.run("env", f"PATH={PATH}", AGENT, check=False, timeout=30, capture_output=False,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        assert r.returncode == 0
        self.pid = wait_for(lambda: (lambda p: p if p and p != old else 0)(
            int(self.read("/run/nodeagent.pid").strip() or 0)), 10)
        assert self.pid
        assert wait_for(lambda: self.seen("in", "REQ_INFO", before), 30), self.console()[-3000:]
        self.enter_percheck()

    def send_lines(self, lines):
        with open(self.n.path("/tmp/events.txt"), "w") as f:
            f.write("\n".join(lines) + "\n")
        self.n.run("/usr/bin/python3", PEER, "lines", "/tmp/events.txt")

    def pile(self):
        """The node's pending station events: station -> event."""
        text = self.read("/tmp/wclientlist.json")
        try:
            pile = json.loads(text) if text else {}
        except ValueError:
            return {}
        return {sta: e.get("event") for bands in pile.values() if isinstance(bands, dict)
                for stations in bands.values() if isinstance(stations, dict)
                for sta, e in stations.items() if isinstance(e, dict)}


@pytest.fixture(scope="module")
def rig():
    r = Rig()
    yield r
    r.close()


def station_lines(stations, events):
    return [json.dumps({"wevent": {"eid": ev, "mac_addr": sta, "if_name": "eth7"}})
            for ev in events for sta in stations]


def read_stations(events):
    """The last event of each station in every REQ_WEVENT the master read,
    answered or not: what a master that acts on what it reads holds."""
    last = {}
    for e in events:
        if e["dir"] == "in" and e.get("name") == "REQ_WEVENT":
            for bands in (e.get("json") or {}).values():
                for stations in bands.values():
                    for sta, entry in stations.items():
                        last[sta] = entry.get("event")
    return last


def wait_taken_and_gone(rig, since):
    rig.control("reply REQ_WEVENT empty")
    assert wait_for(lambda: not os.path.exists(rig.n.path("/tmp/wclientlist.json")), 30), rig.console()[-2000:]
    return master_stations(rig.events()[since:])


def test_periodic_check_goes_on_after_an_unchanged_version(rig):
    # The master answers a check with the version the node already has: the
    # apply has nothing to do. The master's configuration then changes and
    # its push does not reach the node: the node's next check brings it.
    ver = rig.nvget("cfg_ver")
    rig.control("reply REQ_CHK " + json.dumps({"cfg_ver": ver, "time": {"time_zone": "UTC"}}))
    mark, con = rig.mark(), len(rig.console())
    rig.enter_percheck()  # its first check runs at once
    assert wait_for(lambda: rig.seen("in", "ACK_CHK", mark), 30), rig.console()[-3000:]
    assert wait_for(lambda: "cfg ver isn't changed" in rig.console()[con:], 10), rig.console()[-3000:]

    rig.control("reply REQ_CHK " + json.dumps({"cfg_ver": "77", "time": {"time_zone": "CET-1",
                                                                          "action_script": "restart_time"}}))
    def restarts():
        return rig.read("/tmp/.rc/journal").splitlines().count("notify_rc restart_time")
    mark, before = rig.mark(), restarts()
    rig.enter_percheck()  # the check timer is due at once
    assert wait_for(lambda: rig.seen("in", "REQ_CHK", mark), 30), rig.console()[-3000:]
    assert wait_for(lambda: rig.nvget("cfg_ver") == "77", 20), rig.console()[-3000:]
    assert rig.nvget("time_zone") == "CET-1"
    assert wait_for(lambda: restarts() == before + 1, 10), rig.read("/tmp/.rc/journal")
    assert wait_for(lambda: not os.path.exists(rig.n.path("/tmp/cfg.json")), 10), "nothing waits to be applied"


@pytest.mark.parametrize("answer", ["never", "late"])
def test_a_join_that_went_out_keeps_the_leave_after_it(rig, answer):
    # The master took the station's leave. The station joins again and the
    # master reads the join but its answer never comes (the connection is
    # closed) or comes after the node stopped waiting for it. The station
    # then leaves: the master must read that leave, whatever it did with
    # the join.
    sta = "02:00:00:00:08:01" if answer == "never" else "02:00:00:00:08:02"
    rig.control("reply REQ_WEVENT empty")
    mark = rig.mark()
    rig.send_lines(station_lines([sta], [2]))
    assert wait_for(lambda: master_stations(rig.events()[mark:])[0].get(sta) == 2, 30), rig.console()[-2000:]

    mark = rig.mark()
    if answer == "never":
        rig.control("reply REQ_WEVENT drop")
    else:
        rig.control("hold RSP_WEVENT")
    try:
        rig.send_lines(station_lines([sta], [1]))

        def joins_read():
            return [e for e in rig.seen("in", "REQ_WEVENT", mark)
                    if sta in json.dumps(e.get("json"))]
        # Two reports read with the join: the node gave up on the first.
        assert wait_for(lambda: len(joins_read()) >= 2, 60), rig.console()[-2000:]
        assert read_stations(rig.events()[mark:]).get(sta) == 1
        rig.send_lines(station_lines([sta], [2]))
        assert wait_for(lambda: rig.pile().get(sta) == 2, 60), \
            (rig.read("/tmp/wclientlist.json"), rig.console()[-2000:])
    finally:
        rig.control("release RSP_WEVENT")
    last, got = wait_taken_and_gone(rig, mark)
    assert read_stations(rig.events()[mark:]).get(sta) == 2
    assert last.get(sta) == 2, got.get(sta)


# Station event sequences after a restart for stations whose join the
# master took before it, and what the master must end with.
SEQUENCES = {"join-leave": [1, 2], "leave-join-leave": [2, 1, 2]}


def test_leaves_after_a_restart_reach_the_master(rig):
    rig.control("reply REQ_WEVENT empty")
    groups = {name: [f"02:00:00:00:09:{g * 16 + i:02X}" for i in range(10)]
              for g, name in enumerate(SEQUENCES)}
    known = [sta for stations in groups.values() for sta in stations]
    mark = rig.mark()
    rig.send_lines(station_lines(known, [1]))
    assert wait_for(lambda: all(master_stations(rig.events()[mark:])[0].get(s) == 1 for s in known), 30), \
        rig.console()[-2000:]

    rig.restart()

    # The honest twin: stations whose leave this run of the agent has seen
    # the master take cost nothing when they join and leave again.
    left = [f"02:00:00:00:0A:{i:02X}" for i in range(5)]
    rig.control("reply REQ_WEVENT empty")
    mark = rig.mark()
    rig.send_lines(station_lines(left, [2]))
    assert wait_for(lambda: all(master_stations(rig.events()[mark:])[0].get(s) == 2 for s in left), 30), \
        rig.console()[-2000:]
    # ... and the agent has seen it take them: on a busy runner the answer
    # can come after the agent gave up waiting, and the leaves are then
    # rightly still its own to send.
    assert wait_for(lambda: not os.path.exists(rig.n.path("/tmp/wclientlist.json")), 60), \
        rig.console()[-2000:]

    # Each sequence falls between two reports the master takes.
    rig.control("reply REQ_WEVENT drop")
    marker = "02:00:00:00:0B:00"
    lines = []
    for name, stations in groups.items():
        lines += station_lines(stations, SEQUENCES[name])
    lines += station_lines(left, [1, 2]) + station_lines([marker], [1])
    rig.send_lines(lines)
    assert wait_for(lambda: rig.pile().get(marker) == 1, 30), rig.console()[-2000:]
    mark = rig.mark()
    _, got = wait_taken_and_gone(rig, mark)
    for name, stations in groups.items():
        for sta in stations:
            assert got.get(sta) == [2], (name, sta, got.get(sta))
    for sta in left:
        assert sta not in got, (sta, got.get(sta))
    assert got.get(marker) == [1]


def pending(rig):
    text = rig.read("/tmp/changed_cfg.json")
    return json.loads(text) if text else {}


def read_settings(events):
    """The master's last value of each changed setting in every message it
    read, answered or not."""
    view = {}
    for e in events:
        if e["dir"] == "in" and e.get("name") in ("REQ_RPT", "REQ_CHANGED_CONFIG"):
            view.update((e.get("json") or {}).get("changed_config") or {})
    return view


def test_a_change_the_master_holds_survives_a_restart(rig):
    # A change the master does not take waits in the file; a newer value of
    # it goes to a master that reads it and stays silent, and the agent is
    # stopped meanwhile. After the restart the master ends with the newer
    # value, never back at the older one.
    rig.control("reply REQ_RPT drop")
    rig.control("reply REQ_CHANGED_CONFIG drop")
    rig.send_ipc({"rc": {"eid": 6, "config": {"ho_z": 1}}})
    assert wait_for(lambda: pending(rig).get("ho_z") == "1", 20), rig.console()[-2000:]

    rig.control("reply REQ_CHANGED_CONFIG empty")
    rig.control("hold RSP_CHANGED_CONFIG")
    mark = rig.mark()
    try:
        rig.send_ipc({"rc": {"eid": 6, "config": {"ho_z": 2}}})
        assert wait_for(lambda: read_settings(rig.events()[mark:]).get("ho_z") == "2", 45), \
            rig.console()[-2000:]
        rig.control("reply REQ_RPT empty")
        rig.restart()
    finally:
        rig.control("release RSP_CHANGED_CONFIG")
    assert wait_for(lambda: "ho_z" not in pending(rig), 60), (pending(rig), rig.console()[-2000:])
    assert read_settings(rig.events()[mark:])["ho_z"] == "2"
    assert master_settings(rig.events()[mark:])["ho_z"] == "2"
