"""The agent as a process: which run modes it starts in, what it opens and
writes, and how it stops."""
import os
import signal
import subprocess
import time

import pytest

from agentlib import NVRAM, AgentNode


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


# A discovery command that counts its runs. Held, it waits for the test's
# word and then leaves the list it found, as a slow honest one does; else it
# ends at once, and the list comes late (from the test) or never.
MASTER_ENTRY = "<RT-M>10.77.0.9>02:4E:00:00:00:09>1"
WAITING = "]:waiting for the device list ("


def discovery_command(held):
    find = (f"while [ ! -e /tmp/discovery.go ]; do sleep 0.05; done\n"
            f"{NVRAM} set 'cfg_device_list={MASTER_ENTRY}'\n") if held else ""
    return f"#!/bin/sh\necho run >> /tmp/discovery.runs\n{find}exit 0\n"


def discovery_runs(rn):
    return len((rn.read("/tmp/discovery.runs") or "").splitlines())


STOPS = [
    # (where the stop finds the discovery, where a list comes from after it)
    ("command", "command"),  # the command still runs; its list follows the stop
    ("list wait", "test"),   # waiting for the list, which the test sets after the stop
    ("list wait", None),     # waiting for a list that never comes
]


@pytest.mark.parametrize("where,late_list", STOPS)
def test_sigterm_router_mode(rn, where, late_list):
    """The stop ends a discovery under way: the agent waits no more for the
    list (one wait already begun at most, of the five the discovery would
    make), and a list that turns up after the SIGTERM is never taken, so no
    master is chosen, no firewall restart is asked for and no other
    discovery starts. The stop still deletes both WAN rules."""
    rn.nvset(sw_mode=1, x_Setting=0)
    rn.add_program("vozuzovedavavero", discovery_command(where == "command"))
    assert rn.start_agent() == 0
    pid = rn.wait_for(rn.agent_pid)
    assert pid
    # The UDP 9999 rule is open and the command has run (or runs, held):
    # a discovery is under way, and with no list it waits five times 2 s.
    assert rn.wait_for(lambda: any("--dport 9999" in c for c in iptables_calls(rn))
                       and discovery_runs(rn) >= 1, 60)
    if where == "list wait":
        assert rn.wait_for(lambda: WAITING in rn.console(), 60)
    before, runs = len(iptables_calls(rn)), discovery_runs(rn)
    # kill returns once the signal is pending: the agent acts on the stop
    # before it runs another line of its own, so what follows comes after it.
    rn.run("kill", "-TERM", str(pid))
    mark = len(rn.console())
    if late_list == "command":
        with open(rn.path("/tmp/discovery.go"), "w"):
            pass
    elif late_list == "test":
        rn.nvset(cfg_device_list=MASTER_ENTRY)
    assert rn.wait_for(lambda: not rn.alive(pid), 60)
    log = rn.console()
    # A wait that had passed its test of the stop when the signal came may
    # still say so; no further one begins.
    assert log[mark:].count(WAITING) <= 1, log[mark:]
    assert "]:got master" not in log and "]:master list (" not in log, log
    assert rn.nvget("trel_cap_mac") is None
    assert "restart_firewall" not in (rn.read("/tmp/.rc/journal") or "")
    assert discovery_runs(rn) == runs
    assert rn.nvget("cfg_alive") == "0"
    calls = iptables_calls(rn)[before:]
    assert not any(c.startswith("-I ") for c in calls), calls
    assert calls[-2:] == ["-D INPUT -i eth0 -p tcp --dport 7780 -j ACCEPT",
                          "-D INPUT -i eth0 -p udp --dport 9999 -j ACCEPT"]
    assert rn.nvget("trel_newob_status") is None
    assert rn.nvget("trel_newob_discovery") is None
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
