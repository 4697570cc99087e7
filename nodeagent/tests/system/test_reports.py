"""The node's side of the periodic work end to end: the agent in one node,
the test mesh master (tools/meshmaster) in another. After the new-node key
exchange the master proves itself with the join (ACK_OK, the node's
REQ_JOIN, RSP_JOIN); the node then checks its configuration (REQ_CHK,
RSP_CHK, ACK_CHK, apply), reports its status (REQ_RPT) and answers the
master's channel sync, all under the session key of that exchange."""
import json
import os
import subprocess

import pytest

from agentlib import MASTER, MASTER_IP, NODE_IP, NVRAM, MasterRig, build_path, wait_for

CONFIG = {"cfg_ver": "42", "time": {"time_zone": "UTC", "action_script": "restart_time"}}
PEER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "ipcpeer.py")
# The master's answer to each request whose values the tests follow.
REPLY_OF = {"REQ_RPT": "RSP_RPT", "REQ_CHANGED_CONFIG": "RSP_CHANGED_CONFIG", "REQ_WEVENT": "RSP_WEVENT"}
REPORT_HEAD = ["model_name", "product_id", "sw_mode", "alias", "re_path", "re_path_v3", "mac",
               "cfg_territory_code", "lldp_wlc_cost_stat", "lldp_eth_cost_stat"]


class Rig(MasterRig):
    """A mesh node (timers running) facing a master that never approves."""

    def __init__(self):
        super().__init__(["rptmaster", "rptnode"])
        self.program("iptables", "#!/bin/sh\nexit 0\n")
        entries = f"<RT-CAP>{MASTER_IP}>02:4E:00:00:00:01>1"
        self.program("vozuzovedavavero",
                     f"#!/bin/sh\nexec {NVRAM} set 'cfg_device_list={entries}'\n")
        self.nvset(sw_mode=3, re_mode=1, cfg_dbg=1, cfg_syslog=1, cfg_report_newob=1,
                   productid="RT-AX1800", cfg_alias="hall", territory_code="US/01",
                   wl_ifnames="eth6 eth7", wl0_nband=2, wl1_nband=1, wl0_nband_type=0,
                   wl1_nband_type=1, eth_ifnames="eth0", cfg_ver="1", time_zone="GMT0",
                   firmver="3.0.0.6", buildno="102", extendno="1")
        self.control(f"reply REQ_CHK {json.dumps(CONFIG)}")
        self.start()
        assert wait_for(lambda: self.seen("in", "REQ_INFO"), 20), self.read("/tmp/console")

    def close(self):
        if self.pid:
            self.n.run("kill", "-TERM", str(self.pid), check=False)
        super().close()

    def control(self, line):
        self.master.stdin.write(line + "\n")
        self.master.stdin.flush()
        reply = self.master.stdout.readline().strip()
        assert reply == f"ok {line}", reply

    def seen(self, direction, name, since=0):
        return [e for e in self.events()[since:] if e["dir"] == direction and e.get("name") == name]

    def console(self):
        return self.read("/tmp/console")

    def send_ipc(self, obj):
        self.n.run("/usr/bin/python3", PEER, "send", json.dumps(obj))


def taken(events, names):
    """The node's requests of these names that the master answered, in the
    order it read them."""
    answered = {(e.get("conn"), e.get("name")) for e in events if e["dir"] == "out"}
    return [e for e in events if e["dir"] == "in" and e.get("name") in names
            and (e.get("conn"), REPLY_OF[e["name"]]) in answered]


def master_settings(events):
    """The master's last value of each changed setting it took."""
    view = {}
    for e in taken(events, ("REQ_RPT", "REQ_CHANGED_CONFIG")):
        view.update((e.get("json") or {}).get("changed_config") or {})
    return view


def report_stations(reports):
    """Each station entry of these wireless-event reports, in order: (station,
    event)."""
    for e in reports:
        for bands in (e.get("json") or {}).values():
            for stations in bands.values():
                for sta, entry in stations.items():
                    yield sta, entry.get("event")


def master_stations(events):
    """The last event of each station in the wireless-event reports the
    master took; and what it took of each station, in order."""
    last, got = {}, {}
    for sta, event in report_stations(taken(events, ("REQ_WEVENT",))):
        last[sta] = event
        got.setdefault(sta, []).append(event)
    return last, got


def pending_settings(rig):
    """What the node keeps for the master in /tmp/changed_cfg.json."""
    text = rig.read("/tmp/changed_cfg.json")
    return json.loads(text) if text else {}


def pile_stations(rig):
    """The station events waiting in /tmp/wclientlist.json, by station."""
    text = rig.read("/tmp/wclientlist.json")
    out = {}
    for bands in (json.loads(text) if text else {}).values():
        for stations in bands.values():
            out.update((sta.upper(), entry.get("event")) for sta, entry in stations.items())
    return out


def send_lines(rig, lines):
    """The router's daemons telling the agent: one IPC connection a line."""
    with open(rig.n.path("/tmp/events.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")
    rig.n.run("/usr/bin/python3", PEER, "lines", "/tmp/events.txt")


def change_settings(rig, settings, per_message=100):
    """A local change of these settings ("rc" 6, as the web server sends it),
    in as many messages as an IPC message's length needs."""
    items = list(settings.items())
    send_lines(rig, [json.dumps({"rc": {"eid": 6, "config": dict(items[i:i + per_message])}})
                     for i in range(0, len(items), per_message)])


def changes_read(rig, since, name):
    """Whether the master read a REQ_CHANGED_CONFIG carrying this setting."""
    return any(name in ((e.get("json") or {}).get("changed_config") or {})
               for e in rig.seen("in", "REQ_CHANGED_CONFIG", since))


def station_events(stations, event=1, ifname="eth7"):
    return [json.dumps({"wevent": {"eid": event, "mac_addr": sta, "if_name": ifname}}) for sta in stations]


@pytest.fixture(scope="module")
def rig():
    r = Rig()
    yield r
    r.close()


def test_failed_joins_change_nothing(rig):
    # RSP_JOIN under a key that is not this node's, one with a broken CRC,
    # and the master's RES_KU on a connection the node did not open: each
    # is refused without an answer, the node stays where it was.
    before = len(rig.events())
    for line in ('join {"location": 1} key-other', 'join {"location": 1} crc-bad'):
        rig.control(line)
    rig.control("ku")
    new = rig.events()[before:]
    assert len([e for e in new if e["dir"] == "in" and e.get("name") == "REQ_JOIN"]) == 2
    assert not [e for e in new if e["dir"] == "in" and e.get("name") in ("RES_NAK", "REQ_NC")], new
    # The master has sent them once control returns; the node may still be
    # reading them.
    assert wait_for(lambda: "Master is invalid!" in rig.console() and
                    "Verify checksum error !!!" in rig.console(), 60), rig.console()[-3000:]
    con = rig.console()
    assert "curState(6)" not in con
    assert rig.nvget("cfg_masterip") is None
    assert not os.path.exists(rig.n.path("/tmp/private_cfg.json"))


# A LAN host without any key, at an address of its own: it connects to the
# node's port and sends the master's replies. Empty ones (which would set the
# level to -1), an empty RSP_CHK (whose sealed ACK_CHK it would reflect
# under every reply type, the join's proof among them) and random payloads
# with a right checksum.
STRANGER = """
import json, os, socket, sys
sys.path.insert(0, sys.argv[1])
import mmcodec as c

def exchange(frame):
    s = socket.socket()
    s.settimeout(1.0)
    s.bind(("10.77.0.9", 0))
    s.connect(("10.77.0.2", 7780))
    data = b""
    try:
        s.sendall(frame)
        while True:
            d = s.recv(4096)
            if not d:
                break
            data += d
    except OSError:
        pass
    s.close()
    return data

got = {n: exchange(c.frame(c.NUMBERS[n])) for n in ("RSP_LEVEL", "RSP_COST", "RSP_CHK", "RSP_TOPOLOGY")}
reflected = {}
ack = got["RSP_CHK"]
if len(ack) > c.HEADER_LEN:
    t, length, crc = c.parse_header(ack)
    payload = ack[c.HEADER_LEN:c.HEADER_LEN + length]
    for n in ("RSP_RELIST", "RSP_APLIST", "RSP_TOPOLOGY", "RSP_CHK", "RSP_JOIN"):
        reflected[n] = exchange(c.frame(c.NUMBERS[n], payload)).hex()
answered = sum(1 for i in range(60) if exchange(c.frame(c.NUMBERS["RSP_JOIN"], os.urandom(16))))
print(json.dumps({"answers": {n: v.hex() for n, v in got.items()}, "reflected": reflected,
                  "random_answered": answered}))
"""


def test_keyless_host_changes_nothing(rig):
    rig.nvset(cfg_level=3, cfg_maxlevel=4)
    rig.m.run("ip", "addr", "add", "10.77.0.9/24", "dev", "eth0")
    r = rig.m.run("/usr/bin/python3", "-c", STRANGER, os.path.dirname(MASTER), timeout=300)
    out = json.loads(r.stdout)
    # Nothing is answered to a stranger: no sealed payload to reflect.
    assert out["answers"] == {"RSP_LEVEL": "", "RSP_COST": "", "RSP_CHK": "", "RSP_TOPOLOGY": ""}, out
    assert out["reflected"] == {} and out["random_answered"] == 0, out
    assert rig.nvget("cfg_level") == "3" and rig.nvget("cfg_maxlevel") == "4"
    con = rig.console()
    assert "Master is valid!" not in con and "curState(6)" not in con
    assert rig.nvget("cfg_masterip") is None
    for f in ("/tmp/stalist.json", "/tmp/relist.json", "/tmp/aplist.json", "/tmp/cfg.json"):
        assert not os.path.exists(rig.n.path(f)), f
    # Said once per kind of refusal, not once per frame.
    assert con.count("refused") < 10, con.count("refused")


# A program at the master's own address without any key (any user of the
# master's box, or a host that forges the master's source): on connections
# of its own it sends the master's ACK_OK, which carries nothing to check,
# reads the node's REQ_JOIN, sealed under the session key, and sends that
# payload back as the RSP_JOIN the node now waits on, or as the master's
# list announcements.
REFLECTOR = """
import json, socket, sys
sys.path.insert(0, sys.argv[1])
import mmcodec as c

def read_frame(s):
    data = b""
    while len(data) < c.HEADER_LEN or len(data) < c.HEADER_LEN + c.parse_header(data)[1]:
        d = s.recv(65536)
        if not d:
            return None
        data += d
    return data

names, sealed = sys.argv[4].split(","), 0
for name in names:
    s = socket.socket()
    s.settimeout(5.0)
    s.bind((sys.argv[2], 0))
    try:
        s.connect((sys.argv[3], 7780))
        s.sendall(c.frame(c.NUMBERS["ACK_OK"]))
        f = read_frame(s)
        if f and c.parse_header(f)[0] == c.NUMBERS["REQ_JOIN"]:
            sealed += 1
            length = c.parse_header(f)[1]
            s.sendall(c.frame(c.NUMBERS[name], f[c.HEADER_LEN:c.HEADER_LEN + length]))
            while s.recv(4096):
                pass
    except OSError:
        pass
    s.close()
print(json.dumps({"tries": len(names), "sealed": sealed}))
"""


def test_own_join_request_reflected_changes_nothing(rig):
    # The node's join has just failed under a key that is not its own.
    rig.control('join {"location": 1} key-other')
    mark = len(rig.console())
    lists = {f: rig.read(f) for f in ("/tmp/relist.json", "/tmp/aplist.json")}
    r = rig.m.run("/usr/bin/python3", "-c", REFLECTOR, os.path.dirname(MASTER), MASTER_IP, NODE_IP,
                  "RSP_JOIN,RSP_RELIST,RSP_APLIST,RSP_JOIN", timeout=120)
    out = json.loads(r.stdout)
    con = rig.console()[mark:]
    changed = [f for f, before in lists.items() if rig.read(f) != before]
    changed += [line for line in ("Master is valid!", "curState(6)") if line in con]
    if rig.nvget("cfg_masterip") is not None:
        changed.append("cfg_masterip=" + rig.nvget("cfg_masterip"))
    assert changed == [], (out, changed)


def test_join_enters_percheck_and_checks_configuration(rig):
    before = len(rig.events())
    rig.control('join {"location": 1, "backhalctrl": 0}')
    req = rig.seen("in", "REQ_JOIN", before)
    assert req and req[0]["nul"] is True
    join = req[0]["json"]
    for member in ("capability", "model_name", "sw_mode", "cfg_bandnum", "vendor",
                   "bandindex_version", "BAND_TYPE", "mac", "feature", "private_feature"):
        assert member in join, member
    assert join["vendor"] == "CVX" and join["cfg_bandnum"] == 2
    assert join["capability"]["4"] & 0x8000, "SDN announced"
    assert wait_for(lambda: "curState(6)" in rig.console(), 10), rig.console()[-2000:]
    assert json.loads(rig.read("/tmp/private_cfg.json")) == {"location": 1, "backhalctrl": 0}
    assert rig.nvget("cfg_masterip") == MASTER_IP

    # The first check runs at once: REQ_CHK, the configuration, ACK_CHK and
    # the apply with its service restart.
    assert wait_for(lambda: rig.seen("in", "ACK_CHK", before), 20), rig.console()[-3000:]
    chk = rig.seen("in", "REQ_CHK", before)[0]["json"]
    assert list(chk)[:2] == ["cfg_ver", "model_name"] and chk["cfg_ver"] == "1"
    assert "capability" not in chk and "private_feature" not in chk
    ack = rig.seen("in", "ACK_CHK", before)[0]
    assert json.loads(ack["text"]) == {"mac": "02:4E:00:00:00:02"}
    assert wait_for(lambda: rig.nvget("time_zone") == "UTC", 10)
    assert rig.nvget("cfg_ver") == "42"
    assert wait_for(lambda: "notify_rc restart_time" in rig.read("/tmp/.rc/journal"), 10)
    assert wait_for(lambda: not os.path.exists(rig.n.path("/tmp/cfg.json")), 10)


def test_status_report_members(rig):
    assert wait_for(lambda: rig.seen("in", "REQ_RPT"), 40), rig.console()[-3000:]
    rpt = rig.seen("in", "REQ_RPT")[0]
    assert rpt["nul"] is True
    members = rpt["members"]
    assert members[:len(REPORT_HEAD)] == REPORT_HEAD, members
    for m in ("fwver", "cfg_bandnum", "cur_channel", "sel_channel", "nbr_version"):
        assert m in members, m
    body = rpt["json"]
    assert body["alias"] == "hall" and body["fwver"] == "3.0.0.6.102_1"
    assert body["cfg_territory_code"] == "US/01" and body["mac"] == "02:4E:00:00:00:02"
    # The master's empty RSP_RPT ended the exchange without RES_NAK.
    assert not rig.seen("in", "RES_NAK")


def test_channel_sync_is_confirmed(rig):
    before = len(rig.events())
    rig.control('push RSP_CHANSYNC {"channel": {}}')
    assert rig.seen("in", "ACK_CHANSYNC", before)
    before = len(rig.events())
    rig.control('push RSP_CHANSYNC {"channel": {}} crc-bad')
    new = rig.events()[before:]
    assert not rig.seen("in", "ACK_CHANSYNC", before)
    assert [e for e in new if e["dir"] == "in" and e.get("name") == "RES_NAK"], new


def test_changed_settings_survive_until_acknowledged(rig):
    # A local change the master does not take waits in the file: the status
    # reports carry it again while they go unanswered; once one is answered
    # it is gone, and the master has it.
    rig.control("reply REQ_CHANGED_CONFIG drop")
    rig.control("reply REQ_RPT drop")
    change = {"wl0_ssid": "Hall", "time_zone": "CET"}
    path = rig.n.path("/tmp/changed_cfg.json")
    before = len(rig.events())
    rig.send_ipc({"rc": {"eid": 6, "config": change}})
    assert wait_for(lambda: rig.seen("in", "REQ_CHANGED_CONFIG", before), 20), rig.console()[-3000:]
    assert pending_settings(rig) == change

    def carried(since):
        return [e for e in rig.seen("in", "REQ_RPT", since)
                if (e.get("json") or {}).get("changed_config") == change]
    # Twice: the second report carries what the first, unanswered, left.
    for _ in range(2):
        mark = len(rig.events())
        rig.send_ipc({"rc": {"eid": 2}})
        assert wait_for(lambda: carried(mark), 45), rig.console()[-3000:]
    assert not taken(rig.events()[before:], ("REQ_RPT", "REQ_CHANGED_CONFIG"))

    rig.control("reply REQ_RPT empty")
    rig.control("reply REQ_CHANGED_CONFIG empty")
    mark = len(rig.events())
    rig.send_ipc({"rc": {"eid": 2}})
    assert wait_for(lambda: not os.path.exists(path), 45), rig.console()[-3000:]
    assert master_settings(rig.events()[mark:]) == change


def test_wireless_events_reported_then_removed(rig):
    # A station's event waits in the file while the master does not take
    # the reports (each carries it again), and goes once it does.
    rig.control("reply REQ_WEVENT drop")
    sta = "02:00:00:00:00:09"
    path = rig.n.path("/tmp/wclientlist.json")
    before = len(rig.events())
    send_lines(rig, station_events([sta], ifname="eth6"))

    def carried():
        return [e for e in rig.seen("in", "REQ_WEVENT", before) if sta in json.dumps(e.get("json")).upper()]
    assert wait_for(lambda: len(carried()) >= 2, 30), rig.console()[-2000:]
    assert pile_stations(rig) == {sta: 1}
    assert not master_stations(rig.events()[before:])[0]
    rig.control("reply REQ_WEVENT empty")
    assert wait_for(lambda: not os.path.exists(path), 20)
    last, got = master_stations(rig.events()[before:])
    assert {k.upper(): v for k, v in last.items()} == {sta: 1}, got


def test_large_changed_settings_reach_the_master(rig):
    # Far more pending settings than one message holds, left by local
    # changes the master did not take: the report asked for by "rc" 2
    # carries what fits, the rest follows in REQ_CHANGED_CONFIG messages,
    # each a whole text the master reads, until the file is gone.
    rig.control("reply REQ_RPT drop")
    rig.control("reply REQ_CHANGED_CONFIG drop")
    pending = {f"set_{i:04d}": f"value-{i:04d}-" + "x" * 16 for i in range(2500)}
    path = rig.n.path("/tmp/changed_cfg.json")
    start = len(rig.events())
    change_settings(rig, pending)
    assert wait_for(lambda: pending_settings(rig) == pending, 60), rig.console()[-3000:]
    # A change is in the file before it is sent: the master must also have
    # read (and dropped) the message of the last one before it answers again.
    assert wait_for(lambda: changes_read(rig, start, "set_2499"), 60), rig.console()[-3000:]
    rig.control("reply REQ_RPT empty")
    rig.control("reply REQ_CHANGED_CONFIG empty")
    before = len(rig.events())
    rig.send_ipc({"rc": {"eid": 2}})
    assert wait_for(lambda: not os.path.exists(path), 30), rig.console()[-3000:]
    got = {}
    for e in rig.events()[before:]:
        if e["dir"] == "in" and e.get("name") in ("REQ_RPT", "REQ_CHANGED_CONFIG"):
            assert e["nul"] is True and e["json"] is not None, e.get("text", "")[:200]
            got.update(e["json"].get("changed_config", {}))
    assert got == pending
    assert master_settings(rig.events()[before:]) == pending
    assert rig.seen("in", "REQ_CHANGED_CONFIG", before)


def test_large_wireless_event_pile_reaches_the_master(rig):
    # A pile of 1,500 stations' events, gathered while the master took no
    # report, goes as several whole REQ_WEVENT texts.
    rig.control("reply REQ_WEVENT drop")
    stations = [f"02:00:00:00:{i // 256:02X}:{i % 256:02X}" for i in range(1500)]
    path = rig.n.path("/tmp/wclientlist.json")
    send_lines(rig, station_events(stations, ifname="eth6"))
    assert wait_for(lambda: pile_stations(rig) == dict.fromkeys(stations, 1), 60), rig.console()[-3000:]
    before = len(rig.events())
    rig.control("reply REQ_WEVENT empty")
    assert wait_for(lambda: not os.path.exists(path), 30), rig.console()[-3000:]
    sent = rig.seen("in", "REQ_WEVENT", before)
    assert len(sent) > 1
    for e in sent:
        assert e["nul"] is True and e["json"] is not None, e.get("text", "")[:200]
    got = {k.upper(): v for k, v in master_stations(rig.events()[before:])[0].items()}
    assert got == dict.fromkeys(stations, 1)


def test_files_planted_by_hand_are_not_reported(rig):
    # Only the agent writes its pending settings and station events: a file
    # someone else puts at either name is not read, none of it reaches the
    # master, and the agent's own change and station event that follow go
    # to the master whole, in files of the agent's own that are gone once
    # taken.
    rig.control("reply REQ_RPT empty")
    rig.control("reply REQ_CHANGED_CONFIG empty")
    rig.control("reply REQ_WEVENT empty")
    planted = {"/tmp/changed_cfg.json": {"http_passwd": "planted"},
               "/tmp/wclientlist.json": {"02:4E:00:00:00:02": {"wl0": {"02:00:00:00:0A:01": {"event": 1}}}}}
    for name, body in planted.items():
        with open(rig.n.path(name), "w") as f:
            json.dump(body, f)
    before = len(rig.events())
    rig.send_ipc({"rc": {"eid": 2}})
    assert wait_for(lambda: taken(rig.events()[before:], ("REQ_RPT",)), 45), rig.console()[-2000:]
    for name in planted:
        assert wait_for(lambda: f"{name} is not the agent's own file, not read" in rig.console(), 20), name

    sta = "02:00:00:00:0A:02"
    rig.send_ipc({"rc": {"eid": 6, "config": {"led_val": "planted-next"}}})
    send_lines(rig, station_events([sta]))
    assert wait_for(lambda: master_stations(rig.events()[before:])[0], 20), rig.console()[-2000:]
    for name in planted:
        assert wait_for(lambda: not os.path.exists(rig.n.path(name)), 20), name
    assert master_settings(rig.events()[before:]) == {"led_val": "planted-next"}
    last, _ = master_stations(rig.events()[before:])
    assert {k.upper(): v for k, v in last.items()} == {sta: 1}
    assert "planted\"" not in json.dumps(rig.events()[before:])


def test_local_events_ask_the_master(rig):
    # "rc" 6: the changed settings go at once; "rc" 3: the topology.
    before = len(rig.events())
    rig.send_ipc({"rc": {"eid": 6, "config": {"led_val": 1, "wl0_ssid": "New \"hall\""}}})
    assert wait_for(lambda: rig.seen("in", "REQ_CHANGED_CONFIG", before), 20), rig.console()[-2000:]
    ev = rig.seen("in", "REQ_CHANGED_CONFIG", before)[0]
    assert ev["json"] == {"mac": "02:4E:00:00:00:02",
                          "changed_config": {"led_val": "1", "wl0_ssid": 'New "hall"'}}
    assert not os.path.exists(rig.n.path("/tmp/changed_cfg.json"))

    rig.control('reply REQ_TOPOLOGY {"re": [{"mac": "02:4E:00:00:00:02", "level": 1}]}')
    rig.send_ipc({"rc": {"eid": 3}})
    assert wait_for(lambda: rig.read("/tmp/stalist.json"), 20), rig.console()[-2000:]
    assert json.loads(rig.read("/tmp/stalist.json")) == {"re": [{"mac": "02:4E:00:00:00:02",
                                                                 "level": 1}]}


def test_local_events_wait_while_a_report_is_held(rig):
    # The master holds its answer to a wireless-event report, so the file's
    # lock is held; meanwhile 61 station events and a configuration change
    # arrive. None is lost: all reach the master once it answers.
    rig.control("reply REQ_WEVENT empty")
    rig.control("hold RSP_WEVENT")
    before = len(rig.events())
    send_lines(rig, station_events(["02:00:00:00:01:FF"]))
    assert wait_for(lambda: rig.seen("in", "REQ_WEVENT", before), 20), rig.console()[-2000:]
    macs = [f"02:00:00:00:01:{i:02X}" for i in range(61)]
    lines = [json.dumps({"wevent": {"eid": 1, "mac_addr": m, "if_name": "eth7"}}) for m in macs]
    lines.append(json.dumps({"rc": {"eid": 6, "config": {"led_val": 0}}}))
    send_lines(rig, lines)
    rig.control("release RSP_WEVENT")

    def reported():
        return " ".join(json.dumps(e.get("json")) for e in rig.seen("in", "REQ_WEVENT", before)).upper()
    assert wait_for(lambda: all(m in reported() for m in macs), 30), \
        ([m for m in macs if m not in reported()], rig.console()[-3000:])
    assert wait_for(lambda: [e for e in rig.seen("in", "REQ_CHANGED_CONFIG", before)
                             if e["json"]["changed_config"] == {"led_val": "0"}], 20)
    assert "dropped" not in rig.console()


def test_a_failed_join_leaves_reports_working(rig):
    rig.control('join {"location": 2} key-other')
    before = len(rig.events())
    assert wait_for(lambda: rig.seen("in", "REQ_RPT", before), 45)
    rpt = rig.seen("in", "REQ_RPT", before)[0]
    assert rpt.get("json"), "still under the same session key"
    assert json.loads(rig.read("/tmp/private_cfg.json")) == {"location": 1, "backhalctrl": 0}


@pytest.mark.parametrize("trigger", ["rc 2", "periodic"])
def test_a_pending_setting_never_follows_a_newer_one(rig, trigger):
    # A change that cannot be sent waits in the file; the master answers
    # again and the next change of the same setting goes at once and is
    # taken. The status report after it (asked for, or the periodic one)
    # must not take the master back to the older value.
    rig.control("reply REQ_RPT empty")
    rig.control("reply REQ_CHANGED_CONFIG drop")
    path = rig.n.path("/tmp/changed_cfg.json")
    if os.path.exists(path):
        os.remove(path)
    before = len(rig.events())
    rig.send_ipc({"rc": {"eid": 6, "config": {"ho_x": 1}}})
    assert wait_for(lambda: pending_settings(rig).get("ho_x") == "1", 20), rig.console()[-2000:]
    rig.control("reply REQ_CHANGED_CONFIG empty")
    rig.send_ipc({"rc": {"eid": 6, "config": {"ho_x": 2}}})
    assert wait_for(lambda: [e for e in taken(rig.events()[before:], ("REQ_CHANGED_CONFIG",))
                             if e["json"]["changed_config"].get("ho_x") == "2"], 20), rig.console()[-2000:]
    mark = len(rig.events())
    if trigger == "rc 2":
        rig.send_ipc({"rc": {"eid": 2}})
    assert wait_for(lambda: taken(rig.events()[mark:], ("REQ_RPT",)), 45), rig.console()[-2000:]
    carried = [e for e in rig.events()[mark:] if e["dir"] == "in"
               and "ho_x" in ((e.get("json") or {}).get("changed_config") or {})]
    assert not carried, carried
    assert master_settings(rig.events()[before:])["ho_x"] == "2"
    assert "ho_x" not in pending_settings(rig)


def test_a_change_during_a_split_report_follows_it(rig):
    # A status report carries part of 2,500 settings left pending by local
    # changes the master did not take, and the master holds its answer;
    # meanwhile the last pending setting is changed on the node. Whatever order the messages go in, the master
    # ends with every pending value and the newest of the changed one.
    rig.control("reply REQ_RPT drop")
    rig.control("reply REQ_CHANGED_CONFIG drop")
    pending = {f"set_{i:04d}": f"value-{i:04d}-" + "x" * 16 for i in range(2500)}
    path = rig.n.path("/tmp/changed_cfg.json")
    start = len(rig.events())
    change_settings(rig, pending)
    assert wait_for(lambda: pending_settings(rig) == pending, 60), rig.console()[-3000:]
    # A change is in the file before it is sent: the master must also have
    # read (and dropped) the message of the last one before it answers again.
    assert wait_for(lambda: changes_read(rig, start, "set_2499"), 60), rig.console()[-3000:]
    rig.control("hold RSP_RPT")
    before = len(rig.events())
    rig.control("reply REQ_RPT empty")
    rig.control("reply REQ_CHANGED_CONFIG empty")
    try:
        rig.send_ipc({"rc": {"eid": 2}})
        assert wait_for(lambda: rig.seen("in", "REQ_RPT", before), 45), rig.console()[-2000:]
        rig.send_ipc({"rc": {"eid": 6, "config": {"set_2499": "newest"}}})
        # Sent at once (and the answer held), or left in the file for the
        # report's sender.
        assert wait_for(lambda: rig.seen("in", "REQ_CHANGED_CONFIG", before)
                        or pending_settings(rig).get("set_2499") == "newest", 20), rig.console()[-2000:]
    finally:
        rig.control("release RSP_RPT")
    assert wait_for(lambda: not os.path.exists(path), 30), rig.console()[-2000:]
    assert master_settings(rig.events()[before:]) == {**pending, "set_2499": "newest"}


# Station event sequences for stations whose join the master has, and what
# the master must end with (the last event); a join and a leave of stations
# whose leave it took, which cost nothing; and of stations the node never
# reported, which the master may hold from before: their leave goes.
SEQUENCES = {"join-leave": [1, 2], "leave-join-leave": [2, 1, 2], "leave-leave-join-leave": [2, 2, 1, 2]}


def station_lines(stations, events):
    return [json.dumps({"wevent": {"eid": ev, "mac_addr": sta, "if_name": "eth7"}})
            for ev in events for sta in stations]


def test_master_ends_with_each_station_s_last_event(rig):
    rig.control("reply REQ_WEVENT empty")
    groups = {name: [f"02:00:00:00:05:{g * 16 + i:02X}" for i in range(10)]
              for g, name in enumerate(SEQUENCES)}
    known = [sta for stations in groups.values() for sta in stations]
    fresh = [f"02:00:00:00:06:{i:02X}" for i in range(10)]
    unknown = [f"02:00:00:00:06:{i:02X}" for i in range(16, 21)]
    marker = "02:00:00:00:07:00"
    before = len(rig.events())
    send = lambda lines: send_lines(rig, lines)

    # The master takes the joins, and the leaves of the fresh stations.
    send(station_lines(known, [1]) + station_lines(fresh, [2]))
    assert wait_for(lambda: all(master_stations(rig.events()[before:])[0].get(s) == 1 for s in known), 30), \
        rig.console()[-2000:]
    assert wait_for(lambda: all(master_stations(rig.events()[before:])[0].get(s) == 2 for s in fresh), 30), \
        rig.console()[-2000:]

    # The next reports are not taken while the sequences arrive, so each
    # sequence falls between two reports the master takes: what it takes
    # from here on is what the node sends once the sequences are all in.
    rig.control("reply REQ_WEVENT drop")
    sequences = len(rig.events())
    lines = []
    for name, stations in groups.items():
        lines += station_lines(stations, SEQUENCES[name])
    lines += station_lines(fresh + unknown, [1, 2]) + station_lines([marker], [1])
    send(lines)
    assert wait_for(lambda: marker in rig.read("/tmp/wclientlist.json"), 30), rig.console()[-2000:]
    rig.control("reply REQ_WEVENT empty")
    assert wait_for(lambda: not os.path.exists(rig.n.path("/tmp/wclientlist.json")), 30), rig.console()[-2000:]

    last, _ = master_stations(rig.events()[before:])
    _, got = master_stations(rig.events()[sequences:])
    for name, stations in groups.items():
        for sta in stations:
            assert last.get(sta) == 2, (name, sta, got.get(sta))
            assert got.get(sta) == [2], (name, sta, got.get(sta))
    # The report timer does not wait for the sequences: a fresh station's
    # join may have gone out (read, and dropped, by the master) before its
    # leave came. The node cannot tell that from a join the master took
    # whose answer was lost, so that station's leave follows; the others'
    # join and leave cost nothing.
    reports = [e for e in rig.events()[sequences:] if e["dir"] == "in" and e.get("name") == "REQ_WEVENT"]
    joined = {sta for sta, event in report_stations(reports) if event == 1}
    for sta in fresh:
        assert got.get(sta) == ([2] if sta in joined else None), (sta, sta in joined, got.get(sta))
    for sta in unknown:
        assert got.get(sta) == [2], (sta, got.get(sta))
    assert got.get(marker) == [1]


# A program at the master's own address without any key holds every
# connection slot of the node's port: sixteen connections, each kept with
# an unasked reply every half second, one reopened as soon as the node ends
# it, for at most a minute (until its standard input closes).
HOLDER = """
import select, socket, sys, time
sys.path.insert(0, sys.argv[1])
import mmcodec as c

frame = c.frame(c.NUMBERS["RSP_LEVEL"])
held, opened, reported = [], 0, False
end = time.monotonic() + 60
while time.monotonic() < end:
    while len(held) < 16 and time.monotonic() < end:
        s = socket.socket()
        s.settimeout(2.0)
        s.bind((sys.argv[2], 0))
        try:
            s.connect((sys.argv[3], 7780))
            held.append(s)
            opened += 1
        except OSError:
            s.close()
            time.sleep(0.05)
    for s in list(held):
        try:
            s.sendall(frame)
        except OSError:
            held.remove(s)
            s.close()
    r, _, _ = select.select(held + [sys.stdin], [], [], 0.5)
    if sys.stdin in r:
        break
    for s in r:
        try:
            if s.recv(4096):
                continue
        except OSError:
            pass
        held.remove(s)
        s.close()
    if not reported and opened >= 16:
        print("holding", flush=True)
        reported = True
print("opened", opened, flush=True)
"""


def test_keyless_connections_at_the_master_address_do_not_lock_out_the_master(rig):
    holder = rig.m.popen("/usr/bin/python3", "-c", HOLDER, os.path.dirname(MASTER), MASTER_IP, NODE_IP,
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline().strip() == "holding"
        # The master's own announcement, sealed under the session key.
        before = len(rig.events())
        rig.control("gkey")
        acked = wait_for(lambda: rig.seen("in", "ACK_GKEY", before), 20)
    finally:
        holder.stdin.close()
        opened = holder.stdout.read()
        holder.wait(30)
    con = rig.console()
    assert acked, (opened, con.count("too many connection threads"), con[-1500:])


# Compiled loops without any key, one at the master's own address and one
# at a LAN address of its own: each opens connections to the node's port as
# fast as it can, keeping the newest 24 and closing the oldest, so that the
# node sees new connections all the time, those of the master's address
# each asking for a place in a full pool. The master joins and pushes, the
# node reports, and a station event from the router's daemons (read by the
# socket thread) reaches the master, all during the flood.
FLOOD = build_path("nodeagent", "tests", "nodeagent_conn_flood")


def test_master_joins_and_pushes_during_a_keyless_reconnect_flood(rig):
    rig.m.run("ip", "addr", "add", "10.77.0.9/24", "dev", "eth0", check=False)
    rig.control("reply REQ_WEVENT empty")
    floods = [rig.m.popen(FLOOD, src, NODE_IP, "7780", "240", stdin=subprocess.PIPE,
                          stdout=subprocess.PIPE, text=True) for src in (MASTER_IP, "10.77.0.9")]
    try:
        for f in floods:
            assert f.stdout.readline().strip() == "flooding"
        mark = len(rig.console())
        before = len(rig.events())
        # The master joins as a master does: when a try finds no way in (the
        # flood keeps the node's listen queue full, so its connection times
        # out, or it loses the connection), it tries again. Each try ends
        # when the master's connection does; the node must let one through.
        # Whether a try's connection gets a place in the listen queue beside
        # the flood's is the kernel's lottery, and on a busy machine (the
        # node's socket thread scheduled late) more tries lose it: six tries
        # for the join and four for the group key, where a node that lets
        # the master in answers the first nearly always and a node that
        # locks it out answers none.
        tries = 0
        joined = False
        while not joined and tries < 6:
            tries += 1
            rig.control('join {"location": 2}')
            joined = wait_for(lambda: "Master is valid!" in rig.console()[mark:], 15)
        gkey_tries = 0
        acked = []
        while not acked and gkey_tries < 4:
            gkey_tries += 1
            rig.control("gkey")
            acked = wait_for(lambda: rig.seen("in", "ACK_GKEY", before), 15)
        reported = wait_for(lambda: rig.seen("in", "REQ_RPT", before), 60)
        sta = "02:00:00:00:00:3C"
        send_lines(rig, station_events([sta], ifname="eth6"))
        event = wait_for(lambda: any(sta in json.dumps(e.get("json")).upper()
                                     for e in rig.seen("in", "REQ_WEVENT", before)), 60)
    finally:
        opened = []
        for f in floods:
            f.stdin.close()
            opened.append(f.stdout.read().strip())
            f.wait(30)
    con = rig.console()[mark:]
    assert joined and acked and reported and event, (opened, tries, gkey_tries, joined, acked, reported,
                                                     event, con[-1500:])
    assert json.loads(rig.read("/tmp/private_cfg.json")) == {"location": 2}
    print(opened, "; join tries:", tries, "; group key tries:", gkey_tries, "; accepted:", con.count("clientSock("),
          "; no place:", con.count("too many connection threads"))


# A compiled keyless forger at the master's address: over connection after
# connection it sends ACK_OK, reads the node's REQ_JOIN and sends RSP_JOIN
# frames of random blocks under a right checksum, 64 back to back, first on
# one connection at a time and then on eight at once while the master joins.
# Each RSP_JOIN the node takes ("Got RSP_JOIN") is one try at a payload that
# opens under the session key. The node takes at most one try a connection,
# and no more than it pays back (eight saved up, then one per 250 ms) and one
# on each connection it had taken already, in the seconds the forger ran.
FORGER = build_path("nodeagent", "tests", "nodeagent_forge_flood")
TRY_BURST, TRIES_PER_SECOND = 8, 4


def forged(line):
    words = line.split()
    return int(words[1]), int(words[3]), float(words[5])


def forge(rig, seconds, parallel, during=None):
    """Runs the forger for its seconds (its standard input kept open);
    during() is called meanwhile. What it counted and during()'s result."""
    forger = rig.m.popen(FORGER, MASTER_IP, NODE_IP, "7780", str(seconds), str(parallel), "64",
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert forger.stdout.readline().strip() == "forging"
        got = during() if during else None
        last = forger.stdout.read().strip().splitlines()[-1]
    finally:
        forger.stdin.close()
        forger.wait(60)
    return forged(last), got


def test_keyless_forgers_get_a_bounded_number_of_tries(rig):
    mark = len(rig.console())
    alone, _ = forge(rig, 6, 1)
    con = rig.console()[mark:]
    alone_tries = con.count("Got RSP_JOIN")
    mark = len(rig.console())

    def join():
        rig.control('join {"location": 3}')
        return wait_for(lambda: "Master is valid!" in rig.console()[mark:], 60)
    together, joined = forge(rig, 8, 8, join)
    con = rig.console()[mark:]
    together_tries = con.count("Got RSP_JOIN") - 1  # the master's own
    print("one at a time: %d connections, %d sent, %d taken in %.1f s; eight at once: "
          "%d connections, %d sent, %d taken in %.1f s" %
          (alone[0], alone[1], alone_tries, alone[2], together[0], together[1], together_tries, together[2]))
    assert joined, con[-1500:]
    assert json.loads(rig.read("/tmp/private_cfg.json")) == {"location": 3}
    for (connections, sent, seconds), tries, parallel in ((alone, alone_tries, 1),
                                                          (together, together_tries, 8)):
        assert tries >= 1  # the forger did get through to the node
        assert tries <= connections + parallel, (tries, connections)
        assert tries <= TRY_BURST + TRIES_PER_SECOND * seconds + parallel, (tries, seconds)
