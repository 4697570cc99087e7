"""The multi-node rig of the test library (fwtest.meshrig): the test mesh
master and three mesh nodes on one switch bridge come up admitted, each
holding the master's group key and settled out of INIT, and reach each
other."""
import pytest

from fwtest import wait_for
from fwtest.meshrig import MASTER_IP, RAST_SOCKET, MeshRig


@pytest.fixture(scope="module")
def rig():
    r = MeshRig(3)
    yield r
    r.close()


def test_every_node_admitted_with_the_group_key(rig):
    assert [n.ip for n in rig.nodes] == ["10.77.0.2", "10.77.0.3", "10.77.0.4"]
    for n in rig.nodes:
        assert n.alive(), n.console()[-2000:]
        for name in ("REQ_KU_NEWOB", "REP_OK_NEWOB", "REQ_INFO", "ACK_GKEY", "RSP_NTF"):
            assert rig.received(name, n.ip), (n.name, name)
        assert "curState(7)" in n.console()
        assert n.nvget("trel_cap_mac") == "02:4E:00:00:00:01"
        # The agent's sockets of a mesh node: UDP 7788 and the IPC socket.
        assert ":1E6C " in n.run("cat", "/proc/net/udp").stdout
        assert "/var/run/confluo_ipc_socket" in n.run("cat", "/proc/net/unix").stdout


def test_nodes_reach_each_other_and_the_master(rig):
    for n in rig.nodes:
        for other in [MASTER_IP] + [o.ip for o in rig.nodes if o is not n]:
            r = n.run("ping", "-c", "1", "-W", "10", other, check=False)
            assert r.returncode == 0, (n.name, other, r.stdout)


def test_daemon_peer_records(rig):
    # The daemon stand-in of the rig records each text written to its
    # socket, one per connection.
    n = rig.nodes[0]
    peer = rig.daemon(n, RAST_SOCKET)
    n.send_ipc('{"CFG": {"EID": "9", "STA": "aa"}}', path=RAST_SOCKET)
    n.send_ipc('not json', path=RAST_SOCKET)
    assert wait_for(lambda: len(peer.received()) == 2, 20)
    assert peer.received() == [{"CFG": {"EID": "9", "STA": "aa"}}, None]
    assert n.alive()


def test_no_honest_message_refused(rig):
    # Everything the master sent the nodes while the rig came up and ran
    # (key exchanges, the group key, notifications, answers) was taken:
    # no node logged a refusal.
    for n in rig.nodes:
        lines = [line for line in n.console().splitlines() if "]:refused " in line]
        assert lines == [], (n.name, lines)
