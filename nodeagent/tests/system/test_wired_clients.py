"""Wired clients of a node: veth peers in namespaces of their own send frames
into the node's bridges, and the agent's bridge routines read what the kernel
learnt (ports, MACs, ages, SDN index)."""
import json
import os
import time

from fwtest import Node, Topology, build_path, sh

PROBE = build_path("nodeagent", "tests", "nodeagent_wired_probe")
NVRAM = build_path("platform", "nvram", "nvram")


def nv(node, **kv):
    for k, v in kv.items():
        node.run(NVRAM, "set", f"{k}={v}")


def add_client(node, client, port, bridge, mac, ip):
    """A veth from the node's bridge to the client's eth0 (made from the
    test's own PID namespace, where the client's pid means the client)."""
    enter = ["nsenter", "-t", str(node.pid), "-n", "--"]
    sh(*enter, "ip", "link", "add", port, "type", "veth", "peer", "name", "eth0", "netns", str(client.pid))
    sh(*enter, "ip", "link", "set", port, "master", bridge, "up")
    client.run("ip", "link", "set", "eth0", "address", mac)
    client.run("ip", "addr", "add", f"{ip}/24", "dev", "eth0")
    client.run("ip", "link", "set", "eth0", "up")


def speak(client, bridge_ip):
    # One ping teaches the bridge the client's MAC on its port.
    client.run("ping", "-c", "1", "-W", "2", bridge_ip, check=False)


def probe(node, *bridges):
    out = node.run(PROBE, "clients", *bridges).stdout
    return json.loads(out)


def test_wired_clients_ports_ages_and_sdn_index():
    with Topology(1) as topo:
        node = topo[0]
        clients = [Node(f"client{i}", 20 + i) for i in range(1, 4)]
        try:
            node.run("ip", "link", "add", "br52", "type", "bridge")
            node.run("ip", "addr", "add", "10.52.0.1/24", "dev", "br52")
            node.run("ip", "link", "set", "br52", "up")
            macs = [f"02:CC:00:00:00:0{i}" for i in range(1, 4)]
            add_client(node, clients[0], "lan1", "br0", macs[0], "10.77.0.101")
            add_client(node, clients[1], "lan2", "br0", macs[1], "10.77.0.102")
            add_client(node, clients[2], "lan3", "br52", macs[2], "10.52.0.103")
            nv(node, lan_ifname="br0", wired_ifnames="lan1 lan2", eth_ifnames="", cfg_ageing="4",
               apg_ifnames="br52", apg_br_info="<52>br52", apg_br52_fh_ethifnames="lan3",
               mtlan_vid_52="2")
            for c, ip in zip(clients, ["10.77.0.1", "10.77.0.1", "10.52.0.1"]):
                speak(c, ip)

            got = probe(node, "br0", "br52")
            br0, br52 = got["bridges"]["br0"], got["bridges"]["br52"]
            ports = br0["ports"].split()
            assert len(ports) == 2, br0
            assert [br0[p] for p in ports] == ["lan1", "lan2"]
            assert len(br52["ports"].split()) == 1 and br52[br52["ports"]] == "lan3", br52
            assert sorted(got["wired_mac"]) == sorted(macs), got
            assert got["wired_info"] == {macs[2]: {"sdn_idx": 2}}, "only the SDN port's client has an index"

            # show_br_mac logs every record of a wired port, show_re_mac
            # the mesh nodes among them (none, then those of the RE list).
            nv(node, cfg_dbg="1", show_br_mac="1", show_re_mac="1")
            probe(node, "br0")
            con = open(node.path("/tmp/console")).read()
            assert f"br0: {macs[0]} on port {ports[0]} (lan1), age " in con, con
            assert f"br52: {macs[2]} on port " in con and " (lan3), age " in con, con
            assert "is a mesh node" not in con, con
            with open(node.path("/tmp/cfg_relist"), "w") as f:
                f.write(f"<{macs[1]}>10.77.0.102")
            probe(node, "br0")
            con = open(node.path("/tmp/console")).read()
            assert f"br0: {macs[1]} is a mesh node, age " in con, con
            os.remove(node.path("/tmp/cfg_relist"))
            for k in ("show_br_mac", "show_re_mac"):
                node.run(NVRAM, "unset", k)

            # Clients 1 and 2 keep talking; client 3 goes silent and ages out
            # after cfg_ageing seconds.
            deadline = time.time() + 30
            while True:
                for c in clients[:2]:
                    speak(c, "10.77.0.1")
                got = probe(node)
                if sorted(got["wired_mac"]) == sorted(macs[:2]):
                    break
                assert time.time() < deadline, got
                time.sleep(1)
            assert got["wired_info"] == {}
            # Silent for less than the limit: still listed after it speaks.
            speak(clients[2], "10.52.0.1")
            assert macs[2] in probe(node)["wired_mac"]
        finally:
            for c in clients:
                c.stop()


NETMAP = build_path("platform", "netmap", "networkmap")
NETMAP_FIXTURE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "netmap_clients.json")


def test_client_list_and_wired_change_check():
    """The client list a node reports: stations of the simulated driver and
    wired clients that the bridge learnt, each with the address the network
    map's shared-memory table holds (filled by the network-map stand-in from
    a fixture); and the check that sends a status report only when the
    wired clients changed."""
    with Topology(1) as topo:
        node = topo[0]
        clients = [Node(f"wclient{i}", 30 + i) for i in range(1, 3)]
        try:
            macs = ["02:CC:00:00:00:01", "02:CC:00:00:00:02"]
            add_client(node, clients[0], "lan1", "br0", macs[0], "10.77.0.101")
            add_client(node, clients[1], "lan2", "br0", macs[1], "10.77.0.102")
            nv(node, lan_ifname="br0", wired_ifnames="lan1 lan2", eth_ifnames="", cfg_ageing="4",
               lan_hwaddr="02:4E:00:00:00:01", wl_ifnames="eth5", wl0_nband="1", wl0_ifname="eth5")
            node.run("mkdir", "-p", "/tmp/.wl")
            with open(node.path("/tmp/.wl/eth5"), "w") as f:
                f.write("band 1\nsta 02:00:00:00:00:0a flags=0x10 rssi=-50\n"
                        "sta 02:00:00:00:00:0b flags=0x10 rssi=-61\n")
            with open(node.path("/tmp/netmap.json"), "w") as f:
                f.write(open(NETMAP_FIXTURE).read())
            node.run(NETMAP, "fill", "/tmp/netmap.json")
            speak(clients[0], "10.77.0.1")
            speak(clients[1], "10.77.0.1")

            got = json.loads(node.run(PROBE, "clientlist").stdout)
            assert got == {"02:4E:00:00:00:01": {
                "wl0": {"02:00:00:00:00:0A": {"ip": "10.77.0.110", "rssi": "-50"},
                        "02:00:00:00:00:0B": {"ip": "", "rssi": "-61"}},
                "wired_mac": {macs[0]: {"ip": "10.77.0.101"}, macs[1]: {"ip": "10.77.0.102"}}}}, got
            seg = json.loads(node.run(NETMAP, "show").stdout)
            assert seg["mode"] == 0o644 and seg["count"] == 3

            def check():
                return json.loads(node.run(PROBE, "wiredcheck").stdout)

            first = check()
            assert first["changed"] == 1 and sorted(first["list"]) == sorted(macs)
            assert sorted(json.loads(open(node.path("/tmp/current_wired_client_list.json")).read())) \
                == sorted(macs)
            # The same clients again: nothing changed. (The bridge forgets a
            # client 4 s after it last spoke: on a starved runner a client may
            # age out between its ping and the check, which is a change; both
            # speak again until one check falls within their 4 s.)
            deadline = time.time() + 60
            while True:
                speak(clients[0], "10.77.0.1")
                speak(clients[1], "10.77.0.1")
                r = check()
                if r == {"changed": 0, "list": []}:
                    break
                assert r["changed"] == 1 and set(r["list"]) <= set(macs), r
                assert time.time() < deadline, ("the same clients again", r)

            # Client 2 goes silent and ages out: one wired client changed.
            deadline = time.time() + 30
            while True:
                speak(clients[0], "10.77.0.1")
                r = check()
                if r["changed"]:
                    break
                assert time.time() < deadline
                time.sleep(1)
            assert r["list"] == [macs[0]]
            assert json.loads(open(node.path("/tmp/current_wired_client_list.json")).read()) == [macs[0]]

            # The network map cannot be read: no client list at all.
            node.run(NETMAP, "fail")
            assert node.run(PROBE, "clientlist", check=False).returncode == 1
        finally:
            for c in clients:
                c.stop()
