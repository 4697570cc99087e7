"""Master discovery: the discovery command stand-in, the device list, the
UDP 9999 rule in router mode."""
import pytest

from agentlib import NVRAM, AgentNode

OWN_MAC = "02:4E:00:00:00:02"


def discovery_command(list_text, delay=0):
    """A vozuzovedavavero that records trel_newob_discovery while it runs and
    writes the device list through the nvram tool, at once or later."""
    put = f"{NVRAM} set 'cfg_device_list={list_text}'"
    if delay:
        put = f"( sleep {delay}; {put} ) >/dev/null 2>&1 &"
    return f"""#!/bin/sh
{NVRAM} get trel_newob_discovery > /tmp/discovery_flag 2>/dev/null || echo unset > /tmp/discovery_flag
{put}
exit 0
"""


@pytest.fixture()
def rn():
    n = AgentNode()
    n.nvset(cfg_dbg=1, wl_ifnames="eth6", wl0_nband=2)
    yield n
    n.close()


def run_until(rn, text, timeout=25):
    assert rn.start_agent() == 0
    pid = rn.wait_for(rn.agent_pid)
    assert pid
    found = rn.wait_for(lambda: text in rn.console(), timeout)
    return pid, found


def test_router_mode_rule_per_wan_interface(rn):
    rn.nvset(sw_mode=1, x_Setting=0, wan_ifnames="eth0 eth1")
    rn.add_program("vozuzovedavavero",
                   discovery_command("<RT-A>10.77.0.1>02:4E:00:00:00:01>1"))
    pid, found = run_until(rn, "]:got master (10.77.0.1)\n")
    assert found
    calls = (rn.read("/tmp/iptables.log") or "").splitlines()
    assert calls[:4] == [
        "-I INPUT 1 -i eth0 -p udp --dport 9999 -j ACCEPT",
        "-I INPUT 1 -i eth1 -p udp --dport 9999 -j ACCEPT",
        "-D INPUT -i eth0 -p udp --dport 9999 -j ACCEPT",
        "-D INPUT -i eth1 -p udp --dport 9999 -j ACCEPT",
    ]
    assert rn.read("/tmp/discovery_flag").strip() == "1"
    assert rn.nvget("trel_newob_discovery") is None
    assert rn.nvget("trel_cap_mac") == "02:4E:00:00:00:01"
    assert rn.nvget("trel_cap_modelname") == "RT-A"
    assert rn.wait_for(lambda: rn.nvget("trel_newob_status") == "1", 5)
    assert "notify_rc restart_firewall" in (rn.read("/tmp/.rc/journal") or "")
    assert "got master (10.77.0.1)" in (rn.read("/jffs/.sys/confluo/cfg_dbg.log") or "")
    assert rn.stop_agent(pid)


def test_entries_skipped(rn):
    rn.nvset(sw_mode=3, re_mode=1, lan_hwaddr=OWN_MAC)
    entries = [
        f"RT-SELF>10.77.0.2>{OWN_MAC}>1",          # this router
        "RT-OFF>10.77.0.3>02:4E:00:00:00:03>0",    # not a master
        "RT-SHORT>10.77.0.4>02:4E:00:00:00:04",    # three fields
        "RT-M>10.77.0.5>02:4E:00:00:00:05>1",
    ]
    rn.add_program("vozuzovedavavero", discovery_command("<" + "<".join(entries)))
    pid, found = run_until(rn, "]:got master (10.77.0.5)\n")
    assert found, rn.console()
    assert rn.read("/tmp/discovery_flag").strip() == "unset"  # not router mode
    assert not (rn.read("/tmp/iptables.log") or "")
    assert rn.nvget("trel_cap_modelname") == "RT-M"
    assert rn.stop_agent(pid)


def test_list_arriving_late(rn):
    rn.nvset(sw_mode=3, re_mode=1)
    rn.add_program("vozuzovedavavero",
                   discovery_command("<RT-L>10.77.0.7>02:4E:00:00:00:07>1", delay=7))
    pid, found = run_until(rn, "]:got master (10.77.0.7)\n", timeout=20)
    assert found, rn.console()
    assert "no master list" not in rn.console()
    assert rn.stop_agent(pid)


def test_no_list(rn):
    rn.nvset(sw_mode=3, re_mode=1)
    rn.add_program("vozuzovedavavero", "#!/bin/sh\nexit 0\n")
    pid, found = run_until(rn, "]:no master list\n", timeout=20)
    assert found
    assert rn.nvget("trel_cap_mac") is None
    assert rn.stop_agent(pid)
