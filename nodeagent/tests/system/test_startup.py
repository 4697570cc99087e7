"""The agent as a process: which run modes it starts in, what it opens and
writes, and how it stops."""
import os
import signal
import subprocess
import time

import pytest

from agentlib import AgentNode


@pytest.fixture()
def rn():
    n = AgentNode()
    # Two Wi-Fi units, 2.4 and 5 GHz: band_type 1.
    n.nvset(cfg_dbg=1, wl_ifnames="eth6 eth7", wl0_nband=2, wl1_nband=1, wan_ifnames="eth0",
            newob_approval=1, trel_newob_discovery=1)
    yield n
    n.close()


REFUSED = [
    # (support mask, settings, log text)
    (1, {"sw_mode": 1}, "not support RE"),
    (3, {"sw_mode": 2, "re_mode": 1}, "not support repeater mode, exit..."),
    (3, {"sw_mode": 3, "re_mode": 0, "cfg_recount": 0}, "not support ap mode, exit..."),
    (3, {"sw_mode": 1, "x_Setting": 1, "cfg_recount": 0},
     "not support x_Setting=1 router mode, exit..."),
    # sw_mode unset: the store's default (router mode) decides.
    (3, {"x_Setting": 1, "cfg_recount": 0}, "not support x_Setting=1 router mode, exit..."),
    (2, {"sw_mode": 2}, "not support repeater mode, exit..."),
]


@pytest.mark.parametrize("mask,settings,text", REFUSED)
def test_refused(rn, mask, settings, text):
    rn.support_mode(mask)
    rn.nvset(**settings)
    assert rn.start_agent() == 255  # exit(-1)
    assert f"]:{text}\n" in rn.console()
    assert rn.read("/var/run/nodeagent.pid") is None
    # Nothing was changed before the refusal.
    assert rn.nvget("cfg_maxlevel") is None
    assert rn.nvget("newob_approval") == "1"


STARTED = [
    # (settings, sockets)
    ({"sw_mode": 3, "re_mode": 0, "cfg_recount": 1}, {"tcp7780"}),
    ({"sw_mode": 3, "re_mode": 1}, {"tcp7780", "udp7788", "ipc"}),
    ({"sw_mode": 1, "x_Setting": 0}, {"tcp7780"}),
    ({"sw_mode": 1, "x_Setting": 1, "cfg_recount": 2}, {"tcp7780"}),
    ({"x_Setting": 0}, {"tcp7780"}),                  # sw_mode unset: router mode
    ({"sw_mode": 1, "re_mode": 1}, {"tcp7780", "udp7788", "ipc"}),
]


@pytest.mark.parametrize("settings,sockets", STARTED)
def test_started(rn, settings, sockets):
    rn.nvset(**settings)
    assert rn.start_agent() == 0
    pid = rn.wait_for(rn.agent_pid)
    assert pid, "no running agent named in the pid file"
    assert rn.wait_for(lambda: rn.listening() == sockets, 60), rn.listening()
    assert "]:cm start\n" in rn.console()
    assert rn.read("/var/run/nodeagent.pid") == str(pid)  # no newline
    assert os.path.isdir(rn.node.path("/jffs/.sys/confluo"))
    assert rn.nvget("cfg_maxlevel") == "-1"
    assert rn.nvget("cfg_level") == "-1"
    assert rn.nvget("band_type") == "1"
    assert rn.nvget("newob_approval") is None
    assert rn.nvget("trel_newob_status") == "0"
    assert rn.stop_agent(pid)


def iptables_calls(rn):
    return (rn.read("/tmp/iptables.log") or "").splitlines()


def test_sigterm_router_mode(rn):
    rn.nvset(sw_mode=1, x_Setting=0)
    assert rn.start_agent() == 0
    pid = rn.wait_for(rn.agent_pid)
    assert pid
    # Discovery has opened the UDP 9999 rule by now; the stop comes while it
    # waits for a master list that never comes.
    assert rn.wait_for(lambda: any("--dport 9999" in c for c in iptables_calls(rn)), 60)
    before = len(iptables_calls(rn))
    t0 = time.time()
    assert rn.stop_agent(pid)
    assert time.time() - t0 < 8, "the stop must not wait for the whole discovery"
    assert rn.nvget("cfg_alive") == "0"
    calls = iptables_calls(rn)[before:]
    assert calls[-2:] == ["-D INPUT -i eth0 -p tcp --dport 7780 -j ACCEPT",
                          "-D INPUT -i eth0 -p udp --dport 9999 -j ACCEPT"]
    assert rn.nvget("trel_newob_status") is None
    assert rn.nvget("trel_newob_discovery") is None
    log = rn.console()
    assert f"]:pid ({pid}) got SIGTERM\n" in log
    assert "]:exit daemon!\n" in log
    assert rn.listening() == set()


def test_sigterm_node_mode_and_usr1(rn):
    rn.nvset(sw_mode=3, re_mode=1, cfg_status=1)
    assert rn.start_agent() == 0
    pid = rn.wait_for(rn.agent_pid)
    assert pid
    rn.run("kill", "-USR1", str(pid))
    assert rn.wait_for(lambda: "]:Current state: 1\n" in rn.console(), 60)
    assert rn.alive(pid)
    assert rn.stop_agent(pid)
    assert rn.nvget("cfg_alive") == "0"
    # Not router mode: no firewall deletions.
    assert not any(c.startswith("-D INPUT -i eth0 -p tcp") for c in iptables_calls(rn))
    assert not os.path.exists(rn.path("/var/run/confluo_ipc_socket")) or \
        "ipc" not in rn.listening()


def test_older_instance_stopped(rn):
    rn.nvset(sw_mode=3, re_mode=0, cfg_recount=1)
    assert rn.start_agent() == 0
    old = rn.wait_for(rn.agent_pid)
    assert old
    assert rn.start_agent() == 0
    new = rn.wait_for(lambda: (p := rn.agent_pid()) and p != old and p)
    assert new and new != old
    assert rn.wait_for(lambda: not rn.alive(old), 60)
    assert rn.alive(new)
    assert rn.wait_for(lambda: rn.listening() == {"tcp7780"}, 60)
    assert rn.stop_agent(new)


def test_pid_file_naming_another_program(rn):
    rn.nvset(sw_mode=3, re_mode=0, cfg_recount=1)
    sleeper = rn.node.popen("sh", "-c", "echo $$ > /tmp/sleeper.pid; exec sleep 60")
    pid = int(rn.wait_for(lambda: (rn.read("/tmp/sleeper.pid") or "").strip()))
    with open(rn.path("/var/run/nodeagent.pid"), "w") as f:
        f.write(str(pid))
    assert rn.start_agent() == 0
    agent = rn.wait_for(lambda: (p := rn.agent_pid()) and p != pid and p)
    assert agent
    assert rn.alive(pid), "a process that is not an agent is never signalled"
    assert rn.stop_agent(agent)
    rn.run("kill", str(pid))
    sleeper.wait(5)


def test_setup_failure_without_br0():
    n = AgentNode(index=3)
    try:
        pre = ["nsenter", "-t", str(n.node.pid), "-n", "--"]
        subprocess.run(pre + ["ip", "link", "del", "br0"], check=True)
        n.nvset(cfg_dbg=1, sw_mode=1)
        assert n.start_agent() == 0
        assert n.wait_for(lambda: "]:get interface information failed\n" in n.console(), 60)
        time.sleep(0.5)
        assert n.read("/var/run/nodeagent.pid") is None
        assert n.listening() == set()
    finally:
        n.close()


SILENT_PEERS = r"""
import select, socket, time
socks = []
# Ten from one address, ten from five others (two each).
for i in range(20):
    src = "127.0.0.9" if i < 10 else f"127.0.0.{10 + (i - 10) // 2}"
    socks.append(socket.create_connection(("127.0.0.1", 7780), source_address=(src, 0)))
    time.sleep(0.05)
t0 = time.time()
closed_at = {}
while len(closed_at) < len(socks) and time.time() - t0 < 30:
    ready, _, _ = select.select([s for s in socks if s not in closed_at], [], [], 1)
    for s in ready:
        if s.recv(1) == b"":
            closed_at[s] = round(time.time() - t0, 1)
print(" ".join(str(closed_at.get(s)) for s in socks))
"""


def test_silent_peers_closed_on_arrival(rn):
    """Only the master opens exchanges on the node's port: peers that are
    not the master, here twenty silent ones from six addresses, are closed
    on arrival without a connection thread, and the refusal is said once
    for the episode, not once per address or connection."""
    rn.nvset(sw_mode=3, re_mode=0, cfg_recount=1)
    assert rn.start_agent() == 0
    pid = rn.wait_for(rn.agent_pid)
    assert pid and rn.wait_for(lambda: "tcp7780" in rn.listening(), 60)
    out = rn.run("/usr/bin/python3", "-c", SILENT_PEERS, timeout=60).stdout.split()
    assert len(out) == 20
    closed = [float(x) for x in out if x != "None"]
    assert len(closed) == 20, out  # nobody is held
    con = rn.console()
    # No connection thread ever waited for a frame from them.
    assert "Failed to read_tcp_message()" not in con and "too many connection threads" not in con
    refusals = [l for l in con.splitlines() if "not the master, connection closed" in l]
    assert len(refusals) == 1, refusals
    assert rn.alive(pid)
    assert rn.stop_agent(pid)
