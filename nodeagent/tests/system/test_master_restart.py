"""A master that restarts beside a node it admitted: the restarted master
holds none of the keys it shared with the node, so the node's periodic
exchanges are refused (RES_NAK) and, at the third in a row, the node counts
itself cut from the master (state 3). About a minute later the agent ends,
as a node that cannot renew its keys does, the router's init starts it again
(this test does, as the home network's runner does), and the fresh agent
finds the master, runs the key exchange and is taken in again: its periodic
check and reports reach the restarted master under the new keys."""
import json
import subprocess
import time

from fwtest import wait_for
from fwtest.meshrig import GROUP_KEY_TEXT, MASTER_IP, MeshRig, PYTHON, MASTER

EVENTS2 = "/tmp/master2.jsonl"
# What the test allows for the whole way back: three failed exchanges (the
# status report runs every 30 s), the keep-alive minute, the new start and
# key exchange; a loaded machine stretches each.
BACK_WITHIN = 420


def events(rig, path):
    try:
        with open(rig.m.path(path)) as f:
            return [json.loads(line) for line in f if line.endswith("\n") and line.strip()]
    except FileNotFoundError:
        return []


def received(rig, path, name, peer):
    return [e for e in events(rig, path)
            if e["dir"] == "in" and e["name"] == name and e.get("peer") == peer]


def control(master, line):
    master.stdin.write(line + "\n")
    master.stdin.flush()
    answer = master.stdout.readline().strip()
    assert answer == f"ok {line}", answer


def test_admitted_node_comes_back_after_the_master_restarts():
    rig = MeshRig(1)
    n = rig.nodes[0]
    try:
        # Admitted and proven: the node checks and reports periodically.
        rig.control(f"@{n.ip} join")
        assert wait_for(lambda: "curState(6)" in n.console(), 60, 0.2), n.console()[-3000:]
        assert rig.wait_event(lambda e: e["dir"] == "in" and e["name"] == "REQ_RPT"
                              and e.get("peer") == n.ip and e.get("json") is not None, 90)
        first_pid = n.pid

        # The master restarts: a new process, new keys, nothing of the old.
        rig.master.stdin.close()
        rig.master.wait(10)
        rig.master = rig.m.popen(PYTHON, MASTER, "--listen", MASTER_IP, "--events", EVENTS2,
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        assert rig.master.stdout.readline().strip() == "meshmaster-ready"
        t0 = time.monotonic()

        def left():
            return BACK_WITHIN - (time.monotonic() - t0)

        # The node's exchanges fail under the old keys: cut from the master.
        assert wait_for(lambda: "match the disconnection criteria" in n.console(), left(), 0.5), \
            n.console()[-3000:]
        assert [e for e in events(rig, EVENTS2) if e["dir"] == "out" and e["name"] == "RES_NAK"
                and e.get("peer") == n.ip]
        # It ends by itself; init starts it again.
        assert wait_for(lambda: not n.alive(), left(), 0.5), n.console()[-3000:]
        assert "connect does not alive" in n.console()
        n.run("rm", "-f", "/run/nodeagent.pid")
        n.start_agent()
        assert n.pid != first_pid

        # The fresh agent asks the restarted master; the master takes it in
        # as the home network's master does: the group key, then the join.
        assert wait_for(lambda: received(rig, EVENTS2, "REQ_INFO", n.ip), left(), 0.5), \
            n.console()[-3000:]
        control(rig.master, f"@{n.ip} gkey {GROUP_KEY_TEXT} 0")
        assert wait_for(lambda: received(rig, EVENTS2, "ACK_GKEY", n.ip), 30, 0.2)
        control(rig.master, f'@{n.ip} ntf {{"notify_type": 4}}')
        control(rig.master, f"@{n.ip} join")
        # Back at work: its periodic report reaches the restarted master
        # under the new keys, within the time the README states.
        assert wait_for(lambda: [e for e in received(rig, EVENTS2, "REQ_RPT", n.ip)
                                 if e.get("json") is not None], left(), 0.5), \
            n.console()[-3000:]
        assert left() > 0
        assert n.alive()
    finally:
        rig.close()
