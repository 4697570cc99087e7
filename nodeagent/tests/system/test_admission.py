"""Admission of a new node end to end: the agent in one node, the test mesh
master (tools/meshmaster) in another, joined by a bridge. Discovery, the
new-node key exchange, REQ_INFO, the master's approval and the switch-over;
and the master's faults, each refused with RES_NAK and a fresh exchange."""
import os
import time

import pytest

from agentlib import NODE_IP, NVRAM, MASTER_IP, MasterRig, wait_for

OB_KEY = "c0ffee00c0ffee00c0ffee00c0ffee00"
NODE_MAC = "02:4E:00:00:00:02"

INFO_MEMBERS = ["new_re_mac", "model_name", "ip", "sw_mode", "tcode", "reboot_time",
                "conn_timeout", "traffic_timeout", "capability", "ob_path"]


class Rig(MasterRig):
    """Master in node 1, the new router in node 2."""
    count = 0

    def __init__(self, master_args=()):
        # Fresh link names: a node's veth may outlive it for a moment.
        Rig.count += 1
        super().__init__([f"master{Rig.count}", f"newre{Rig.count}"], master_args)
        self.program("iptables", "#!/bin/sh\necho \"$*\" >> /tmp/iptables.log\n")
        # The discovery command: the master's entry, and first this router's
        # own, which must be passed over.
        entries = f"<RT-SELF>{NODE_IP}>{NODE_MAC}>1<RT-CAP>{MASTER_IP}>02:4E:00:00:00:01>1"
        self.program("vozuzovedavavero",
                     f"#!/bin/sh\necho run >> /tmp/discovery.log\n"
                     f"exec {NVRAM} set 'cfg_device_list={entries}'\n")
        self.nvset(sw_mode=1, x_Setting=0, cfg_dbg=1, cfg_report_newob=1, productid="RT-AX1800",
                   territory_code="EU/01", wan_ifnames="eth9", wan0_ifname="eth9",
                   wl_ifnames="eth6 eth7", wlc_ssid="home net", wlc_auth_mode="psk2",
                   wlc_crypto="aes", wlc_wpa_psk="secret psk")

    def control(self, line):
        self.master.stdin.write(line + "\n")
        self.master.stdin.flush()
        answer = self.master.stdout.readline().strip()
        assert answer == f"ok {line}", answer

    def alive(self):
        return os.path.exists(self.n.path(f"/proc/{self.pid}/comm")) and \
            "zombie" not in self.read(f"/proc/{self.pid}/status").lower()

    def wait_event(self, pred, timeout=20):
        return wait_for(lambda: next((e for e in self.events() if pred(e)), None), timeout)


def is_in(name):
    return lambda e: e["dir"] == "in" and e["name"] == name


@pytest.fixture()
def rig_factory():
    rigs = []

    def make(*master_args):
        rigs.append(Rig(master_args))
        return rigs[-1]
    yield make
    for r in rigs:
        r.close()


def test_full_admission(rig_factory):
    rig = rig_factory("--approve", "1", "--ob-key", OB_KEY)
    with open(rig.n.path("/tmp/misc.json"), "w") as f:
        f.write('{"fw": "3.0.0.4", "n": 7}')
    # Hold the master's answers to see the node's progress between them.
    rig.control("hold ACK_INFO")
    rig.start()

    info = rig.wait_event(is_in("REQ_INFO"))
    assert info, rig.read("/tmp/console")
    assert wait_for(lambda: rig.nvget("trel_newob_status") == "2", 3)
    rig.control("hold REQ_ADD")
    rig.control("release ACK_INFO")
    assert rig.wait_event(lambda e: e["dir"] == "note" and e.get("note") == "held"
                          and e["name"] == "REQ_ADD")
    assert wait_for(lambda: rig.nvget("trel_newob_status") == "3", 3)
    rig.control("release REQ_ADD")

    # Approval: the agent saves, asks init to restart and ends.
    assert wait_for(lambda: not rig.alive(), 20), rig.read("/tmp/console")
    ev = rig.events()

    # What the node sent, in order, decrypted by the master.
    sent = [e["name"] for e in ev if e["dir"] == "in"]
    assert sent[:4] == ["REQ_KU_NEWOB", "REQ_NC_NEWOB", "REP_OK_NEWOB", "REQ_INFO"]
    assert "RSP_ADD" in sent and "RES_NAK" not in sent
    nc = next(e for e in ev if e["dir"] == "in" and e["name"] == "REQ_NC_NEWOB")
    assert nc["block_len"] == 88 and nc["len"] == 256 and nc["crc_ok"]
    assert nc["elements"] == [{"type": 1, "len": 32, "crc_ok": True},
                              {"type": 3, "len": 32, "crc_ok": True}]
    assert info["crc_ok"] and info["nul"]
    assert info["members"] == INFO_MEMBERS + ["misc_info"]
    assert info["json"] == {
        "new_re_mac": NODE_MAC, "model_name": "RT-AX1800", "ip": NODE_IP, "sw_mode": "1",
        "tcode": "EU/01", "reboot_time": 120, "conn_timeout": 120, "traffic_timeout": 90,
        "capability": 3, "ob_path": 2, "misc_info": {"fw": "3.0.0.4", "n": 7}}
    rsp = next(e for e in ev if e["dir"] == "in" and e["name"] == "RSP_ADD")
    assert rsp["json"] == {"approval_result": 1, "ob_key": OB_KEY} and rsp["nul"]
    assert any(e["dir"] == "out" and e["name"] == "ACK_ADD" for e in ev)

    # The settings of a mesh node, committed.
    expect = {"cfg_newobkey": OB_KEY, "sw_mode": "3", "re_mode": "1", "newob_approval": "1",
              "trel_newob_status": "4", "cfg_alive": "0", "wlc_psta": "2", "x_Setting": "1",
              "trel_ethernet": "2", "cfg_obifname": "eth9", "trel_cap_mac": "02:4E:00:00:00:01"}
    for unit in (0, 1):
        expect.update({f"wl{unit}_ssid": "home net", f"wl{unit}_auth_mode_x": "psk2",
                       f"wlc{unit}_auth_mode": "psk2", f"wl{unit}_wpa_psk": "secret psk",
                       f"wl{unit}_bw": "1"})
    assert {k: rig.nvget(k) for k in expect} == expect
    assert rig.nvget("wl2_ssid") is None and rig.nvget("wl0_auth_mode") is None
    assert "sw_mode=3\n" in rig.read("/jffs/.nvram/values")
    # The repeater settings were kept as they stood before the switch-over.
    backup = rig.read("/tmp/.rpt/backup")
    assert backup.startswith("sw_mode=1\nre_mode="), backup
    assert "wlc_psta=2\n" not in backup, backup

    # trel_newob_status through the journal (names only): 0 at start, 1
    # after discovery, 2 after REQ_INFO, 3 after ACK_INFO, 4 with the key,
    # 4 after the switch-over commit.
    journal = rig.read("/tmp/.nvram/journal").splitlines()
    at = [i for i, l in enumerate(journal) if l == "set trel_newob_status"]
    assert len(at) == 6, journal
    assert at[0] < journal.index("set trel_cap_mac") < at[1]
    assert journal[at[4] - 1] == "set cfg_newobkey"
    assert at[4] < journal.index("commit") < at[5]
    assert journal.index("set newob_approval") < journal.index("set re_mode") < at[5]

    # One restart request, from the agent, to process 1.
    signals = rig.read("/run/nsinit.signals").splitlines()
    assert signals == [f"15 {rig.pid}"]
    console = rig.read("/tmp/console")
    assert "approved by CAP and switch to RE mode" in console
    # No key in any log.
    logs = console + rig.read("/tmp/syslog/confluo.log") + rig.read("/jffs/.sys/confluo/cfg_dbg.log")
    assert OB_KEY not in logs


# Each fault is refused by the node's checks: RES_NAK, then a fresh key
# exchange on a new connection; REQ_INFO never goes out under it.
FAULTS = [
    ("ku-crc-zero", "RES_KU_NEWOB", "Parsing data error !!!"),
    ("rsa-short", "RES_KU_NEWOB", "Failed to rsa_encrypt() !!!"),
    ("nonce-flip", "RES_NC_NEWOB", "Error on varify client nonce !!!"),
    ("nonce-short", "RES_NC_NEWOB", "Error on varify client nonce !!!"),
    ("elem-overlong", "RES_NC_NEWOB", "Parsing data error !!!"),
    ("elem-huge", "RES_NC_NEWOB", "Parsing data error !!!"),
    ("first-overlong", "RES_NC_NEWOB", "Parsing data error !!!"),
    ("nc-bad-key", "RES_NC_NEWOB", "Failed to aes_decrypt() !!!"),
]


def test_refusals_then_recovery(rig_factory):
    rig = rig_factory("--fault", FAULTS[0][0])
    rig.start()
    for fault, faulty, message in FAULTS:
        mark = max([e["seq"] for e in rig.events()] or [0])
        if fault != FAULTS[0][0]:
            rig.control(f"fault {fault}")

        def refused_and_retried():
            ev = [e for e in rig.events() if e["seq"] > mark]
            # out faulty message, RES_NAK on that connection, then a new
            # REQ_KU_NEWOB on another one.
            for i, e in enumerate(ev):
                if e["dir"] == "out" and e["name"] == faulty:
                    nak = next((x for x in ev[i:] if x["dir"] == "in"
                                and x["name"] == "RES_NAK" and x["conn"] == e["conn"]), None)
                    again = nak and next((x for x in ev if x["seq"] > nak["seq"]
                                          and is_in("REQ_KU_NEWOB")(x)), None)
                    if again and again["conn"] != e["conn"]:
                        return True
            return False
        assert wait_for(refused_and_retried, 15), (fault, rig.events()[-6:])
        # (the master can see the refusal and the retry before the agent's
        # line about it reaches the console)
        assert wait_for(lambda: message in rig.read("/tmp/console"), 15), fault
        assert rig.alive(), fault
    assert not any(is_in("REQ_INFO")(e) for e in rig.events())
    assert not any(is_in("REP_OK_NEWOB")(e) for e in rig.events())
    assert rig.nvget("trel_newob_status") == "1"
    assert rig.read("/run/nsinit.signals") == ""

    # The faults gone, the next exchange succeeds and REQ_INFO follows.
    rig.control("fault none")
    assert rig.wait_event(is_in("REQ_INFO")), rig.events()[-6:]
    assert rig.alive()
    rig.n.run("kill", "-TERM", str(rig.pid))
    assert wait_for(lambda: not rig.alive(), 10)


def test_refused_approval_and_group_key(rig_factory):
    rig = rig_factory("--approve", "0", "--ob-key", OB_KEY)
    # A misc file that is not JSON adds nothing to the identity.
    with open(rig.n.path("/tmp/misc.json"), "w") as f:
        f.write('{"fw": "3.0.0.4",')
    rig.start()
    info = rig.wait_event(is_in("REQ_INFO"))
    assert info and info["members"] == INFO_MEMBERS, info
    rsp = rig.wait_event(is_in("RSP_ADD"))
    assert rsp and rsp["json"] == {"approval_result": 0, "ob_key": OB_KEY}
    assert wait_for(lambda: "approval result (0)" in rig.read("/tmp/console"), 5)
    time.sleep(1.5)
    assert rig.alive()
    assert rig.nvget("cfg_newobkey") is None
    assert rig.nvget("trel_newob_status") == "3"
    assert rig.nvget("sw_mode") == "1"
    assert rig.read("/run/nsinit.signals") == ""
    # Not approved: the node in INIT takes no further connection from the
    # master (the group key gets no answer).
    rig.control("gkey")
    ev = rig.events()
    assert not any(e["dir"] == "in" and e["name"] == "ACK_GKEY" for e in ev)
    assert ev[-1]["dir"] == "note" and (ev[-1]["note"] == "no reply"
                                        or ev[-1]["note"].startswith("connection lost")), ev[-1]
    rig.n.run("kill", "-TERM", str(rig.pid))
    assert wait_for(lambda: not rig.alive(), 10)


def test_group_key_before_approval(rig_factory):
    rig = rig_factory()
    rig.start()
    info = rig.wait_event(is_in("REQ_INFO"))
    # No misc file: no misc_info member.
    assert info and info["members"] == INFO_MEMBERS, info
    # The session key of the exchange carries the group key; the node
    # answers ACK_GKEY.
    rig.control("gkey " + ":".join(["a5"] * 32) + " 100")
    assert rig.wait_event(is_in("ACK_GKEY"), 5)
    assert rig.alive()
    rig.n.run("kill", "-TERM", str(rig.pid))
    assert wait_for(lambda: not rig.alive(), 10)


def test_misc_fifo_does_not_hold_the_admission(rig_factory):
    # A FIFO left at the misc file's path by anyone on the node: read without
    # blocking, it is no regular file and adds nothing to the identity.
    rig = rig_factory()
    os.mkfifo(rig.n.path("/tmp/misc.json"), 0o666)
    rig.start()
    info = rig.wait_event(is_in("REQ_INFO"))
    assert info and info["members"] == INFO_MEMBERS, rig.read("/tmp/console")
    assert rig.alive()
    rig.n.run("kill", "-TERM", str(rig.pid))
    assert wait_for(lambda: not rig.alive(), 10)


def test_unanswered_identification_starts_over(rig_factory):
    # REQ_INFO exchanges that end without ACK_INFO count as failures; the
    # third (newob_req_max_fail_count unset) sends the agent back to
    # discovery and a fresh key exchange.
    rig = rig_factory("--fault", "info-close")
    rig.start()
    assert wait_for(lambda: rig.read("/tmp/discovery.log").count("run") >= 2, 25), \
        rig.read("/tmp/console")
    ev = rig.events()
    infos = [e for e in ev if is_in("REQ_INFO")(e)]
    assert len(infos) >= 3
    assert rig.wait_event(lambda e: is_in("REQ_KU_NEWOB")(e) and e["seq"] > infos[2]["seq"], 10)
    console = rig.read("/tmp/console")
    assert "obReqFailCount >= obReqMaxFailCount" in console
    assert "Failed to socket read() !!!" in console
    assert rig.nvget("cfg_newobkey") is None
    assert rig.alive()
    rig.n.run("kill", "-TERM", str(rig.pid))
    assert wait_for(lambda: not rig.alive(), 10)
