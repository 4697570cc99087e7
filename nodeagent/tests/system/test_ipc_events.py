"""The router's local daemons talking to the agent through its real IPC
socket: python3 peers play the web server, the service controller, the
wireless event daemon and the Ethernet event daemon. The agent runs as a
mesh node in one node, the test mesh master in another; onboarding reports
appear in the master's log. The master's lists and remote actions arrive as
encrypted notifications from the same master."""
import json
import os
import subprocess
import time

import pytest

from agentlib import EVENTS, MASTER_IP, NVRAM, MasterRig, wait_for

PEER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "ipcpeer.py")
LAN_MAC = "02:4E:00:00:00:02"
RAST_LOG = "/tmp/rast.log"


class Rig(MasterRig):
    """A mesh node past its key exchange with the master."""

    def __init__(self):
        super().__init__(["ipcmaster", "ipcnode"])
        self.program("iptables", "#!/bin/sh\nexit 0\n")
        entries = f"<RT-CAP>{MASTER_IP}>02:4E:00:00:00:01>1"
        self.program("vozuzovedavavero",
                     f"#!/bin/sh\nexec {NVRAM} set 'cfg_device_list={entries}'\n")
        self.nvset(sw_mode=1, x_Setting=0, re_mode=1, cfg_dbg=1, cfg_report_newob=1,
                   productid="RT-AX1800", wan_ifnames="eth9", wl_ifnames="eth6 eth7",
                   wl0_nband=2, wl1_nband=1, wl0_ifname="eth6", wl1_ifname="eth7",
                   cfg_obstatus=1)
        self.n.run("mkdir", "-p", "/tmp/.wl")
        with open(self.n.path("/tmp/.wl/eth6"), "w") as f:
            f.write("band 2\nbss 1\nbssid 02:aa:00:00:00:0e\n")
        with open(self.n.path("/tmp/.wl/eth7"), "w") as f:
            f.write("band 1\n")
        self.start()
        assert wait_for(lambda: any(e["dir"] == "in" and e["name"] == "REQ_INFO"
                                    for e in self.events()), 20), self.read("/tmp/console")
        # Leave the state in which an unapproved node ends itself after a
        # minute.
        self.ntf({"notify_type": 7})
        self.rast = None

    def close(self):
        if self.rast:
            self.rast.kill()
        if self.pid:
            self.n.run("kill", "-TERM", str(self.pid), check=False)
        super().close()

    def ntf(self, obj):
        line = "ntf " + json.dumps(obj)
        self.master.stdin.write(line + "\n")
        self.master.stdin.flush()
        assert self.master.stdout.readline().strip() == f"ok {line}"

    def send(self, text, check=True):
        self.n.run("/usr/bin/python3", PEER, "send", text, check=check)

    def console(self):
        return self.read("/tmp/console")

    def alive(self):
        return self.read(f"/proc/{self.pid}/comm") == "nodeagent\n"

    def complete_events(self):
        """The master's events, without a line it is still writing."""
        try:
            with open(self.m.path(EVENTS)) as f:
                lines = f.read().split("\n")
        except FileNotFoundError:
            return []
        return [json.loads(line) for line in lines[:-1] if line.strip()]

    def onboarding_reports(self):
        return [json.loads(e["text"]) for e in self.complete_events()
                if e["dir"] == "in" and e.get("name") == "REQ_ONBOARDING" and "text" in e]

    def wclients(self):
        text = self.read("/tmp/wclientlist.json")
        return json.loads(text) if text else None


@pytest.fixture(scope="module")
def rig():
    r = Rig()
    yield r
    r.close()


def test_station_events_gathered_for_the_report(rig):
    ev = lambda eid, mac, ifn="eth7": rig.send(json.dumps(
        {"wevent": {"eid": eid, "mac_addr": mac, "if_name": ifn}}))
    ev(1, "02:00:00:00:00:0a")       # joins, then leaves: one leave kept (the
    ev(2, "02:00:00:00:00:0A")       # master may hold the station from before)
    ev(2, "02:00:00:00:00:0b")       # leaves, then joins again
    ev(1, "02:00:00:00:00:0b")
    ev(1, "02:aa:00:00:00:0e")       # the node's own uplink AP
    ev(2, "02:00:00:00:00:0c", "eth6")
    assert wait_for(lambda: "02:00:00:00:00:0C" in json.dumps(rig.wclients() or {}), 10), rig.console()
    got = rig.wclients()
    assert list(got) == [LAN_MAC]
    bands = got[LAN_MAC]
    assert set(bands) == {"wl0", "wl1"}
    assert set(bands["wl1"]) == {"02:00:00:00:00:0A", "02:00:00:00:00:0B"}, got
    assert bands["wl1"]["02:00:00:00:00:0A"]["event"] == 2
    assert bands["wl1"]["02:00:00:00:00:0B"]["event"] == 1
    assert bands["wl0"]["02:00:00:00:00:0C"]["event"] == 2
    assert bands["wl0"]["02:00:00:00:00:0C"]["ifname"] == "eth6"
    assert "staMac(02:AA:00:00:00:0E) is same, don't process it" in rig.console()


def test_probe_request_becomes_an_onboarding_report(rig):
    vsie = ("0314" + "00112233445566778899aabbccddeeff00112233"
            + "0406" + "024e0000000f"
            + "0508" + "52542d4158353855"  # "RT-AX58U"
            + "0602" + "c4b0"
            + "0f02012c" + "1002003c" + "1102005a"
            + "1602" + "5553")
    msg = json.dumps({"wevent": {"eid": 3, "vsie": vsie}})
    rig.send(msg)  # onboarding not available: nothing goes out
    rig.nvset(cfg_obstatus=2)
    rig.send(msg)
    assert wait_for(lambda: rig.onboarding_reports(), 15), rig.console()[-3000:]
    time.sleep(1)
    reports = rig.onboarding_reports()
    assert reports == [{"status": 0, LAN_MAC: {
        "mac": "02:4E:00:00:00:0F", "id": "00112233445566778899aabbccddeeff00112233",
        "model_name": "RT-AX58U", "rssi": "c4b0", "source": 1, "reboot_time": 300,
        "conn_timeout": 60, "traffic_timeout": 90, "tcode": "US"}}]

    # A TLV that claims more bytes than the element holds is not read
    # past: the fields it would have given are empty.
    rig.send(json.dumps({"wevent": {"eid": 3, "vsie": "0503525441" + "04ff024e"}}))
    assert wait_for(lambda: len(rig.onboarding_reports()) == 2, 15), rig.console()[-3000:]
    assert rig.onboarding_reports()[1] == {"status": 0, LAN_MAC: {
        "mac": "", "id": "", "model_name": "RTA", "rssi": "", "source": 1}}
    rig.nvset(cfg_obstatus=1)


def test_ethernet_events_become_onboarding_reports(rig):
    before = len(rig.onboarding_reports())
    lst = [{"mac": "02:00:00:00:01:01", "port": 3}]
    rig.send(json.dumps({"ethevent": {"eid": 1, "ether_list": lst}}))  # not available
    rig.nvset(cfg_obstatus=2)
    rig.send(json.dumps({"ethevent": {"eid": 1, "ether_list": lst}}))
    assert wait_for(lambda: len(rig.onboarding_reports()) == before + 1, 15), rig.console()[-3000:]
    rig.send(json.dumps({"ethevent": {"eid": "2", "ob_status": 5}}))
    assert wait_for(lambda: len(rig.onboarding_reports()) == before + 2, 15)
    rig.send(json.dumps({"ethevent": {"eid": 2, "ob_status": 3, "ob_key": "k3y-of-ob\"x"}}))
    assert wait_for(lambda: len(rig.onboarding_reports()) == before + 3, 15)
    time.sleep(1)
    got = rig.onboarding_reports()[before:]
    assert got == [
        {"status": 0, LAN_MAC: {"ether_list": lst, "source": 2}},
        {"status": 5, LAN_MAC: {"mac": ""}},
        {"status": 3, LAN_MAC: {"mac": "", "ob_key": "k3y-of-ob\"x"}},
    ]
    assert "k3y-of-ob" not in rig.console() + rig.read("/tmp/syslog/confluo.log")
    rig.nvset(cfg_obstatus=1)


def test_service_controller_events(rig):
    mark = len(rig.console())
    rig.send(json.dumps({"httpd": {"x": 1}, "rc": {"eid": "2"}}))
    rig.send(json.dumps({"rc": {"eid": 7}}))
    rig.send(json.dumps({"rc": {"eid": 5}}))
    rig.send(json.dumps({"rc": {"eid": 4}}))
    rig.send(json.dumps({"rc": {}}))
    assert wait_for(lambda: "update_nbr_list" in rig.read("/tmp/.platform/calls"), 10), rig.console()
    assert wait_for(lambda: "no corresponding function pointer(7)" in rig.console()[mark:], 10)
    time.sleep(0.5)
    new = rig.console()[mark:]
    assert "no status report to send" not in new, "httpd comes before rc"
    assert "fail to process corresponding event" not in new
    assert rig.read("/tmp/.platform/calls").splitlines().count("update_nbr_list") == 1


def test_malformed_texts_leave_the_agent_serving(rig):
    good = lambda mac: rig.send(json.dumps({"wevent": {"eid": 1, "mac_addr": mac, "if_name": "eth7"}}))
    served = lambda mac: wait_for(lambda: mac.upper() in json.dumps(rig.wclients() or {}), 20)
    silent = rig.n.popen("/usr/bin/python3", PEER, "silent", "300", stdout=subprocess.PIPE, text=True)
    try:
        assert silent.stdout.readline().strip() == "connected"
        mark = len(rig.console())
        # Served while a daemon holds a connection without writing.
        good("02:00:00:00:00:76")
        assert served("02:00:00:00:00:76"), rig.console()[mark:]
        assert silent.poll() is None
        for text in ["not json at all", "[1,2,3]", "null", '{"wevent":null}', '{"wevent":"x"}',
                     '{"rc":null}', '{"rc":[1]}', '{"rc":{"eid":{"a":1}}}', '{"ethevent":7}',
                     '{"wevent":{"eid":1,"mac_addr":null,"if_name":5}}',
                     '{"ethevent":{"eid":2,"ob_status":3,"ob_key":null}}',
                     '{"unknown":1}', '{"rc":{"eid":2}}{"rc":{"eid":3}}']:
            rig.send(text)
        # Longer than a message may be: the agent stops reading and closes.
        for text in ["@9000", "@100000"]:
            rig.send(text, check=False)
        # An empty connection: the daemon closes at once.
        rig.n.run("/usr/bin/python3", "-c",
                  "import socket; s=socket.socket(socket.AF_UNIX); "
                  "s.connect('/var/run/confluo_ipc_socket'); s.close()")
        good("02:00:00:00:00:77")
        assert served("02:00:00:00:00:77"), rig.console()[mark:]
    finally:
        silent.kill()
        silent.wait(10)
    new = rig.console()[mark:]
    for line in ["root is invalid", "no packet process", "IPC message longer than 8192 bytes",
                 "weventObj or eidObj is NULL!",
                 "rc event is not an object", "invalid rc event id", "no or invalid content",
                 "obKeyObj is null", "Failed to socket read()!!!"]:
        assert line in new, line
    assert wait_for(lambda: "IPC message not complete in time" in rig.console()[mark:], 10)
    assert rig.alive()


def test_lists_from_the_master(rig):
    rig.ntf({"notify_type": 24,
             "02:4E:00:00:00:0A": {"sta2g": "02:4E:00:00:01:0A", "sta5g": "02:4E:00:00:02:0A"},
             "02:4E:00:00:00:0B>02:4E:00:00:00:66": {"sta2g": "02:4E:00:00:01:0B"},
             "02:4E:00:00:00:0C": {"sta6g": "02:4E:00:00:03:0C<02:4E:00:00:00:66>"}})
    assert wait_for(lambda: rig.read("/tmp/cfg_relist_x"), 10), rig.console()[-2000:]
    assert json.loads(rig.read("/tmp/relist.json"))["02:4E:00:00:00:0A"]["sta5g"] == "02:4E:00:00:02:0A"
    assert rig.read("/tmp/cfg_relist") == \
        "<02:4E:00:00:00:0A>02:4E:00:00:01:0A>02:4E:00:00:02:0A>0<02:4E:00:00:00:0C>>>0"
    assert rig.read("/tmp/cfg_relist_x") == "<02:4E:00:00:00:0A>>><02:4E:00:00:00:0C>>>"
    assert wait_for(lambda: "update_macfilter_relist" in rig.read("/tmp/.platform/calls"), 10)

    rig.nvset(channel_2g=6)
    rig.ntf({"notify_type": 25, "02:4E:00:00:00:0A": {"ssid": "Mesh"}})
    assert wait_for(lambda: rig.read("/tmp/aplist.json"), 10)
    assert json.loads(rig.read("/tmp/aplist.json")) == {"02:4E:00:00:00:0A": {"ssid": "Mesh"}}
    assert wait_for(lambda: rig.nvget("channel_2g") is None, 10)


def test_remote_actions(rig):
    rig.rast = rig.n.popen("/usr/bin/python3", PEER, "rast", RAST_LOG, stdout=subprocess.PIPE,
                           text=True)
    assert rig.rast.stdout.readline().strip() == "ready"
    rig.ntf({"notify_type": 29, "action_id": 3,
             "data": {"sta": "02:00:00:00:00:0B", "block_time": 60,
                      "target_ap": "02:4E:00:00:00:0A"}})
    assert wait_for(lambda: rig.read(RAST_LOG), 10), rig.console()[-2000:]
    assert json.loads(rig.read(RAST_LOG).splitlines()[0]) == {"CFG": {
        "EID": "7", "STA": "02:00:00:00:00:0B", "BLOCK_TIME": 60,
        "AP_TARGET_MAC": "02:4E:00:00:00:0A"}}
    rig.ntf({"notify_type": 29, "action_id": 1, "data": {}})
    assert wait_for(lambda: "notify_rc reboot" in rig.read("/tmp/.rc/journal"), 10)
    # Last: the Wi-Fi restart puts the node into a state that takes no
    # more connections from the master.
    rig.ntf({"notify_type": 29, "action_id": 2, "data": {}})
    assert wait_for(lambda: "notify_rc restart_wireless" in rig.read("/tmp/.rc/journal"), 10)
