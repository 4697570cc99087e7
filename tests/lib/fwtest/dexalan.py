"""The router's LAN for dexa's tests over the wire: the switch bridge sw0 of
the test's own namespace is the router's LAN bridge (10.77.0.254, and a
route for the multicast groups), the hosts are the nodes of a Topology on
it, and dexa runs in the test's namespace with its error output kept in
tmp/dexa.err.

    with DexaLan(tmp_path, 34698, ["printer", "forger"]) as lan:
        lan.lease(lan[0].mac, "10.77.0.1")
        lan.printer(lan[0], "10.77.0.1", "2")
        assert fwtest.wait_for(lambda: lan.rows() == 9, 60, step=0.5), lan.dump()
        p = lan.peer(lan[1], "-c", SCRIPT, ...)   # python3 in a node, "ready" read
        ...

On leaving, dexa is stopped (SIGTERM) first, then every peer started
through the LAN is killed, then the nodes go.
"""
import contextlib
import os
import subprocess

from fwtest import SOURCE_DIR, Topology, ctlport, sh
from fwtest.daemon import Dexa
from fwtest.leases import lease

PY = "/usr/bin/python3"
ROUTER = "10.77.0.254"
FLOOD_PEER = os.path.join(SOURCE_DIR, "dexa", "tests", "flood_peer.py")

# No searches of dexa's own during the test, a clean pass of the mDNS
# stores every second.
MDNS_CLEAN_1S = "[mdns]\nscan_interval = 3600\nclean_interval = 1\n[upnp]\nscan_interval = 3600\n"


def router_addresses(*addrs):
    """Gives sw0 the router's addresses (IPv4, /24 each) and the route for
    224.0.0.0/4."""
    for a in addrs:
        sh("ip", "addr", "add", a + "/24", "dev", "sw0")
    sh("ip", "route", "add", "224.0.0.0/4", "dev", "sw0")


@contextlib.contextmanager
def macvlan_hosts(node, hosts):
    """Each (mac, address) of hosts as a macvlan of node's br0 with that
    MAC and the address alone on it (so that the router reaches each at
    its own address); removed on leaving."""
    node.run("ip", "-batch", "-", input="".join(
        "link add m%d link br0 address %s type macvlan mode private\n"
        "addr add %s/32 dev m%d\nlink set m%d up\n" % (k, m, a, k, k)
        for k, (m, a) in enumerate(hosts)))
    try:
        yield
    finally:
        node.run("ip", "-batch", "-", input="".join("link del m%d\n" % k
                                                    for k in range(len(hosts))), check=False)


class DexaLan:
    """Nodes names on the router's LAN, and dexa (control port port, files
    under tmp_path, LAN interfaces found itself) with the configuration
    text extra, up and taking connections. setup(topology), when given,
    runs before dexa starts (addresses dexa is to find there)."""

    def __init__(self, tmp_path, port, names, extra=MDNS_CLEAN_1S, setup=None):
        self.tmp = tmp_path
        self.port = port
        self.err = tmp_path / "dexa.err"
        self.procs = []
        self.dexa = None
        self.topo = Topology(len(names), names=names)
        try:
            router_addresses(ROUTER)
            if setup is not None:
                setup(self.topo)
            with open(self.err, "w") as e:
                self.dexa = Dexa(tmp_path, port, wan="eth9", lan="auto", extra=extra,
                                 stdout=subprocess.DEVNULL, stderr=e)
                self.dexa.wait_port(20, step=0.5)
        except BaseException:
            self.close()
            raise

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __getitem__(self, i):
        return self.topo[i]

    def close(self):
        try:
            if self.dexa is not None:
                self.dexa.finish()
        finally:
            for p in self.procs:
                p.kill()
                p.wait()
            self.topo.close()

    def log(self):
        """What dexa has written to its error output so far."""
        return self.err.read_text()

    def lease(self, mac, v4, **kw):
        """Hands dexa the router's lease of v4 to mac (as leases.lease)."""
        lease(self.port, mac, v4, **kw)

    def peer(self, node, *argv, **kw):
        """python3 with argv in node, its output a text pipe (unless kw says
        otherwise), returned once it has said "ready"; killed on leaving."""
        kw.setdefault("stdout", subprocess.PIPE)
        kw.setdefault("text", True)
        p = node.popen(PY, *argv, **kw)
        self.procs.append(p)
        assert p.stdout.readline().strip() == "ready"
        return p

    def forget(self, p):
        """Kills the peer p now."""
        self.procs.remove(p)
        p.kill()
        p.wait()

    def printer(self, node, addr, period):
        """The printer of flood_peer.py in node, announcing its two services
        (nine records) from addr every period seconds."""
        return self.peer(node, FLOOD_PEER, "printer", addr, period)

    def dump(self, what="dumpmdns"):
        """dexa's table what (dumpmdns, dumpupnp, ...)."""
        name = {"dumpmdns": "mdns.out", "dumpupnp": "upnp.out"}.get(what, what + ".out")
        return ctlport.dump(self.port, self.tmp / name, what)
