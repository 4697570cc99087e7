"""The roaming-assistant and diagnostics relays between mesh nodes, on the
multi-node rig: python3 stand-ins of the local daemons on each node, the
agents relaying between them over encrypted UDP broadcasts under the group
key, and the master receiving the diagnostics results. Then the faults: a
node that is down, a daemon that never answers, garbage datagrams and a
flood from one sender; the others keep relaying."""
import itertools
import json

import pytest

from fwtest import wait_for
from fwtest.meshrig import (CONNDIAG_SOCKET, GROUP_KEY, RAST_SOCKET, MeshRig, mmcodec,
                            wait_quiet)

_sta = itertools.count(1)


def new_sta():
    return "aa:bb:cc:00:01:%02x" % next(_sta)


def rssi_answer(ap, rssi, **extra):
    """The answer table of a roaming assistant that hears every station at
    rssi as AP ap: event 2 back to the asking node."""
    if rssi is None:
        return {}
    return {"1": {"RAST": {"EID": 2, "STA": "{STA}", "RSSI": rssi, "AP": ap, "PIP": "{PIP}",
                           **extra}}}


@pytest.fixture(scope="module")
def rig():
    r = MeshRig(3)
    r.rast = [r.daemon(n, RAST_SOCKET) for n in r.nodes]
    r.diag = [r.daemon(n, CONNDIAG_SOCKET) for n in r.nodes]
    yield r
    r.close()


def ap_of(node):
    return node.mac.replace("02:4E", "02:AA")


def ask(rig, sta, rssi=-70, **extra):
    n1 = rig.nodes[0]
    n1.send_ipc({"RAST": {"EID": 1, "STA": sta, "RSSI": rssi, "BAND": "5G", **extra}})


def choice(rig, sta, timeout=40):
    """The candidate message node 1's assistant got for sta, or None once
    node 1 logged that there was none."""
    r1 = rig.rast[0]
    n1 = rig.nodes[0]

    def done():
        got = [m for m in r1.received() if m and m.get("CFG", {}).get("STA") == sta
               and m["CFG"].get("EID") == "3"]
        if got:
            return got
        return ["none"] if f"no candidate for {sta}" in n1.console() else None
    got = wait_for(done, timeout, 0.2)
    assert got, n1.console()[-3000:]
    assert len(got) == 1, got
    return None if got[0] == "none" else got[0]["CFG"]


# (node 1's station RSSI, node 2's answer, node 3's answer, cfg_rrt of node 1,
# the expected candidate node (index) and its AP_RSSI, or None)
RSSI_CASES = [
    (-70, -62, -55, None, (2, -55)),
    (-70, -60, -61, None, None),        # strictly greater than -60
    (-70, -50, -50, None, (None, -50)),  # equal: the answer stored first
    (-70, -45, None, None, (1, -45)),   # node 3's assistant stays silent
    (-70, -64, -66, "5", (1, -64)),     # a tolerance of 5
    (-80, -75, -40, "50", None),        # a tolerance of 50
]


@pytest.mark.parametrize("sta_rssi,r2,r3,rrt,expect", RSSI_CASES)
def test_candidate_by_rssi(rig, sta_rssi, r2, r3, rrt, expect):
    n1, n2, n3 = rig.nodes
    if rrt is None:
        n1.nvunset("cfg_rrt")
    else:
        n1.nvset(cfg_rrt=rrt)
    rig.rast[1].set_answers(rssi_answer(ap_of(n2), r2))
    rig.rast[2].set_answers(rssi_answer(ap_of(n3), r3))
    sta = new_sta()
    ask(rig, sta, sta_rssi)
    # Both other nodes' assistants were asked, with node 1's address.
    for peer in rig.rast[1:]:
        q = peer.wait_received(lambda m: m.get("CFG", {}).get("STA") == sta)
        if q is None:
            for n in rig.nodes:
                print("==== console of", n.ip, "\n", n.console()[-6000:])
            print("==== received", [p.received() for p in rig.rast])
        assert q == {"CFG": {"EID": "1", "STA": sta, "RSSI": str(sta_rssi), "BAND": "5G",
                             "PIP": n1.ip}}
    got = choice(rig, sta)
    if expect is None:
        assert got is None
    else:
        node, ap_rssi = expect
        if node is None:
            assert got["CANDIDATE"] in (ap_of(n2), ap_of(n3))
        else:
            assert got["CANDIDATE"] == ap_of(rig.nodes[node])
        assert got["AP_RSSI"] == ap_rssi and got["STA_RSSI"] == sta_rssi
        assert got["BAND"] == "5G" and got["FORCE_ROAMING"] == 0
    assert not n1.exists(f"/tmp/{sta}")


def test_answer_details_and_forced_target(rig):
    n1, n2, n3 = rig.nodes
    n1.nvunset("cfg_rrt")
    rig.rast[1].set_answers(rssi_answer(ap_of(n2), -40, AP_RSSI_CRITERIA="-66",
                                        AP_TARGET_MAC="02:BB:00:00:00:03"))
    rig.rast[2].set_answers(rssi_answer(ap_of(n3), -80))
    sta = new_sta()
    ask(rig, sta)
    got = choice(rig, sta)
    assert list(got) == ["EID", "STA", "STA_RSSI", "CANDIDATE", "AP_RSSI", "AP_TARGET_CH",
                         "AP_TARGET_MAC", "STA_RSSI_FROM_AP", "FORCE_ROAMING",
                         "FORCE_ROAMING_BLOCKTIME", "AP_RSSI_CRITERIA", "BAND"]
    assert got["AP_TARGET_MAC"] == "02:BB:00:00:00:03" and got["AP_RSSI_CRITERIA"] == -66
    # A forced target wins whatever the answers say.
    sta = new_sta()
    ask(rig, sta, FORCE_ROAMING=1, FORCE_ROAMING_BLOCKTIME=45,
        FORCE_ROAMING_TARGET="02:CC:00:00:00:09")
    got = choice(rig, sta)
    assert got["CANDIDATE"] == "02:CC:00:00:00:09" and got["AP_RSSI"] == -10
    assert got["FORCE_ROAMING"] == 1 and got["FORCE_ROAMING_BLOCKTIME"] == 45
    assert "AP_RSSI_CRITERIA" not in got


BEACON_CASES = [
    # (RCPI of the current AP, RCPIs of the others, expected candidate)
    (100, {"02:DD:00:00:00:01": 115, "02:DD:00:00:00:02": 125}, ("02:DD:00:00:00:02", 125)),
    (100, {"02:DD:00:00:00:01": 110}, None),
]


@pytest.mark.parametrize("cur,others,expect", BEACON_CASES)
def test_candidate_by_beacon_report(rig, cur, others, expect):
    n1 = rig.nodes[0]
    n1.nvunset("cfg_rrt")
    sta = new_sta()
    report = {"STA_REPORTED": "1", "BAND": "5G", "AP": "02:DD:00:00:00:00", "STA": sta,
              "RSSI": -72, "02:DD:00:00:00:00": {"RCPI": cur, "AP_TARGET_CH": 36}}
    for i, (ap, rcpi) in enumerate(others.items()):
        report[ap] = {"RCPI": rcpi, "AP_TARGET_CH": 40 + 4 * i}
    n1.write(f"/tmp/{sta}_bcn_rpt", json.dumps(report))
    ask(rig, sta, SUPPORT_11K=1, RSSI_INFO_GATHER_METHOD=1)
    got = choice(rig, sta)
    if expect is None:
        assert got is None
    else:
        assert (got["CANDIDATE"], got["AP_RSSI"]) == expect
        assert got["AP_TARGET_MAC"] == expect[0] and got["STA_RSSI_FROM_AP"] == -72
        assert got["STA_RSSI"] == cur and got["AP_TARGET_CH"] == 44
    assert not n1.exists(f"/tmp/{sta}_bcn_rpt")
    # No question went to the other nodes.
    wait_quiet(1)
    for peer in rig.rast[1:]:
        assert not [m for m in peer.received() if m and m.get("CFG", {}).get("STA") == sta]


def test_acl_request_skips_the_candidate_node(rig):
    n1, n2, n3 = rig.nodes
    sta = new_sta()
    # The candidate is node 2's LAN MAC, written in lower case.
    n1.send_ipc({"RAST": {"EID": 4, "STA": sta, "CANDIDATE": n2.mac.lower()}})
    got = rig.rast[2].wait_received(lambda m: m.get("CFG", {}).get("STA") == sta)
    assert got == {"CFG": {"EID": "4", "STA": sta, "CANDIDATE": n2.mac.lower()}}
    assert wait_for(lambda: "is this node, dropped" in n2.console(), 30)
    assert not [m for m in rig.rast[1].received() if m and m.get("CFG", {}).get("STA") == sta]


def send_from_master(rig, data, count=1):
    """Datagrams to the br0 broadcast from the master's node (10.77.0.1)."""
    script = ("import socket,sys\n"
              "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
              "s.setsockopt(socket.SOL_SOCKET,socket.SO_BROADCAST,1)\n"
              "d=sys.stdin.buffer.read()\n"
              "for _ in range(int(sys.argv[1])): s.sendto(d,('10.77.0.255',7788))\n")
    r = rig.m.run("/usr/bin/python3", "-c", script, str(count), input=data, text=False,
                  check=False)
    assert r.returncode == 0, r.stderr


def test_forwarded_requests_and_garbage(rig):
    n1 = rig.nodes[0]
    # Requests the nodes never send themselves reach the assistant unchanged.
    text = '{"RAST":{"EID":9,"STA":"x"}}'
    send_from_master(rig, MeshRig.group_frame(4, text))
    assert rig.rast[0].wait_received(lambda m: m == json.loads(text))
    send_from_master(rig, MeshRig.group_frame(7, '{"EXAP":1}'))
    assert rig.rast[0].wait_received(lambda m: m == {"EXAP": 1})

    # Garbage: no frame, the wrong key, a frame whose text is no JSON, a
    # frame of the wrong length, an unknown type.
    # Three wrong keys: each one's padding may pass by chance, not all three.
    garbage = [b"\x00\x01garbage"] + [MeshRig.group_frame(1, text, key=bytes([k]) * 32)
                                     for k in (0, 1, 2)] + [
               MeshRig.group_frame(1, '{"RAST":'), MeshRig.group_frame(4, b"\xff\xfe\x00"),
               mmcodec.frame(3, b"x" * 16)[:-1], MeshRig.group_frame(9, text)]
    for g in garbage:
        send_from_master(rig, g)
    for n in rig.nodes:
        assert wait_for(lambda: "malformed JSON from 10.77.0.1, dropped" in n.console()
                        and "Failed to aes_decrypt() !!!" in n.console()
                        and "error on check size" in n.console(), 30), n.console()[-2000:]
        assert n.alive()
    # The relays still work.
    n1.nvunset("cfg_rrt")
    rig.rast[1].set_answers(rssi_answer(ap_of(rig.nodes[1]), -30))
    rig.rast[2].set_answers(rssi_answer(ap_of(rig.nodes[2]), -90))
    sta = new_sta()
    ask(rig, sta)
    assert choice(rig, sta)["CANDIDATE"] == ap_of(rig.nodes[1])


def test_flood_from_one_sender(rig):
    n1 = rig.nodes[0]
    mark = len(n1.console())
    send_from_master(rig, MeshRig.group_frame(4, '{"FLOOD":1}'), count=300)
    assert wait_for(lambda: "too many datagrams from 10.77.0.1" in n1.console()[mark:], 30)
    wait_quiet(2)
    floods = [m for m in rig.rast[0].received() if m == {"FLOOD": 1}]
    assert 0 < len(floods) < 100, len(floods)
    # The other nodes are not held back by the flooder's limit.
    rig.rast[1].set_answers(rssi_answer(ap_of(rig.nodes[1]), -20))
    rig.rast[2].set_answers({})
    sta = new_sta()
    ask(rig, sta)
    assert choice(rig, sta)["CANDIDATE"] == ap_of(rig.nodes[1])


def test_diagnostics_check_and_results(rig):
    n1, n2, n3 = rig.nodes
    for i in (1, 2):
        rig.diag[i].set_answers({"1": {"CHKSTA": {"EID": 2, "STA": "{STA}", "RESULT": "ok",
                                                  "NODE": rig.nodes[i].ip, "PIP": "{PIP}"}}})
    sta = new_sta()
    n1.send_ipc({"CHKSTA": {"EID": 1, "STA": sta, "TRY": 5, "OPT": {"a": 1}}})
    for peer in rig.diag[1:]:
        q = peer.wait_received(lambda m: m.get("CFG", {}).get("STA") == sta)
        assert q == {"CFG": {"EID": "1", "STA": sta, "TRY": "5", "OPT": '{"a":1}', "PIP": n1.ip}}
    for n in (n2, n3):
        rep = rig.wait_event(lambda e: e["dir"] == "in" and e["name"] == "REQ_CONNDIAG"
                             and e.get("peer") == n.ip and (e.get("json") or {}).get(
                                 "CHKSTA", {}).get("STA") == sta, 40)
        assert rep, n.console()[-2000:]
        assert rep["json"] == {"CHKSTA": {"EID": 2, "STA": sta, "RESULT": "ok", "NODE": n.ip,
                                          "PIP": n1.ip}}
        assert rep["key"] == "session" and rep["nul"]
    assert not [m for m in rig.diag[0].received() if m and m.get("CFG", {}).get("STA") == sta]
    # An event id without a handler does nothing.
    n1.send_ipc({"CHKSTA": {"EID": 3}})
    assert wait_for(lambda: "no corresponding function pointer(3)" in n1.console(), 30)


def test_port_status_resend_file(rig):
    n2 = rig.nodes[1]
    event = {"CHKSTA": {"EID": 2, "MODE": "61440", "DATA": "<PORTSTATUS>eth0 up"}}
    # The master does not answer: the file stays for the next event.
    rig.control("answer REQ_CONNDIAG off")
    n2.write("/tmp/cd_portstatus_resend.json", '{"ports": [1, 2], "n": 1}')
    n2.send_ipc(event)
    assert rig.wait_event(lambda e: e["dir"] == "in" and e["name"] == "REQ_CONNDIAG"
                          and e.get("json") == {"ports": [1, 2], "n": 1}, 40)
    assert wait_for(lambda: "cm_sendTcpPacket=0" in n2.console(), 60), n2.console()[-2000:]
    assert n2.exists("/tmp/cd_portstatus_resend.json")
    # Answered: the report is done and the file goes.
    rig.control("answer REQ_CONNDIAG on")
    n2.write("/tmp/cd_portstatus_resend.json", '{"ports": [3], "n": 2}')
    n2.send_ipc(event)
    assert rig.wait_event(lambda e: e["dir"] == "in" and e["name"] == "REQ_CONNDIAG"
                          and e.get("json") == {"ports": [3], "n": 2}, 40)
    assert wait_for(lambda: not n2.exists("/tmp/cd_portstatus_resend.json"), 30), \
        n2.console()[-2000:]
    assert "cm_sendTcpPacket=1" in n2.console()
    # The event itself never went to the master.
    assert not [e for e in rig.received("REQ_CONNDIAG", n2.ip)
                if "CHKSTA" in (e.get("json") or {}) and e["json"]["CHKSTA"].get("MODE")]
    # A file that is not JSON stays, and nothing is sent.
    n2.write("/tmp/cd_portstatus_resend.json", "{broken")
    n2.send_ipc(event)
    assert wait_for(lambda: "Failed to load /tmp/cd_portstatus_resend.json" in n2.console(), 30)
    assert n2.exists("/tmp/cd_portstatus_resend.json")


def test_daemon_missing_or_hanging(rig):
    n1, n2, n3 = rig.nodes
    # Node 2's assistant hangs (never takes a connection); node 3's
    # diagnostics daemon is gone.
    rig.rast[1].stop()
    rig.rast[1] = rig.daemon(n2, RAST_SOCKET, stall=True)
    rig.diag[2].stop()
    n3.run("rm", "-f", "/run/conndiag_ipc_socket")
    rig.rast[2].set_answers(rssi_answer(ap_of(n3), -30))
    n1.nvunset("cfg_rrt")
    # Node 1 takes the answers that came within its 3 s: node 3's answer
    # travels through two agents and the assistant, and a starved runner can
    # deliver it later (node 1 then finds no candidate). Node 2's hanging
    # assistant must never hold it back: three of at most eight questions
    # get node 3's answer, and no question gets another.
    taken = 0
    for _ in range(8):
        sta = new_sta()
        ask(rig, sta)
        got = choice(rig, sta)
        assert got is None or got["CANDIDATE"] == ap_of(n3), got
        taken += got is not None
        if taken == 3:
            break
    assert taken == 3, n1.console()[-3000:]
    n1.send_ipc({"CHKSTA": {"EID": 1, "STA": new_sta()}})
    assert wait_for(lambda: "ipc connect error" in n3.console(), 60), n3.console()[-2000:]
    for n in rig.nodes:
        assert n.alive()


def test_node_down(rig):
    n1, n2, n3 = rig.nodes
    rig.rast[1].stop()
    rig.rast[1] = rig.daemon(n2, RAST_SOCKET, answers=rssi_answer(ap_of(n2), -35))
    n3.stop_agent()
    assert not n3.alive()
    sta = new_sta()
    ask(rig, sta)
    got = choice(rig, sta)
    assert got["CANDIDATE"] == ap_of(n2)
    assert n1.alive() and n2.alive()


def test_no_datagram_refused_as_a_splice_or_for_its_nonce(rig):
    # Over the whole module: what the nodes sealed and what the master sent
    # whole was never taken for a splice, refused for a full memory or for
    # its NONCE.
    refusals = ("pieced together from blocks already seen", "memory of group datagrams full",
                "with a NONCE no node seals")
    for n in rig.nodes:
        lines = [line for line in n.console().splitlines() if any(r in line for r in refusals)]
        assert lines == [], lines[:5]
