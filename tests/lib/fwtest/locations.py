"""Location URLs that name one host and fetch from another: a LAN where a
device (A) announces its description under every spelling of its own
address, a second device (C) announces locations that name a third host (B)
in every spelling the download's URL parser takes (user information, numeric
forms, escapes, an IPv4-mapped IPv6 literal, another scheme, a redirect),
and B serves HTTP on the same port, so that any request reaching it is seen.

    with LocationLan() as lan:
        ...                          # run the control point on the switch
        lan.check_no_foreign(found)  # found: {location: address reported};
                                     # nothing of C's stored, B never asked
        lan.check_own(found)         # A's described, each fetched once

The switch (the test's own namespace) is 10.77.0.254/24 and fd00:77::fe/64
on sw0; A, B and C are 10.77.0.1, .2, .3 and fd00:77::1, ::2, ::3.
"""
from fwtest import Topology, sh
from fwtest.ssdp import SsdpPeer

PORT = 8080
A4, B4, C4 = "10.77.0.1", "10.77.0.2", "10.77.0.3"
A6, B6, C6 = "fd00:77::1", "fd00:77::2", "fd00:77::3"

# A's own locations over IPv4 and IPv6, with the address a reader must
# report for each ("" for a host name, fetched from A whatever it names).
OWN4 = [
    ("http://10.77.0.1:8080/own-plain.xml", A4),
    ("http://172818433:8080/own-decimal.xml", A4),
    ("http://012.0115.0.01:8080/own-octal.xml", A4),
    ("http://0x0A.0x4d.0x0.0X1:8080/own-hex.xml", A4),
    ("http://10.77.1:8080/own-short.xml", A4),
    ("http://10.77.0.1.:8080/own-dot.xml", A4),
    ("HTTP://10.77.0.%31:08080/own-escaped.xml", A4),
    ("http://[::ffff:10.77.0.1]:8080/own-mapped.xml", A4),
    ("http://device-a.home.arpa:8080/own-name.xml", ""),
]
OWN6 = [
    ("http://[FD00:77:0::1]:8080/own-v6.xml", A6),
]
# C's locations, every one naming another host than C to the transfer.
FOREIGN4 = [
    "http://10.77.0.3@10.77.0.2:8080/evil-user.xml",
    "http://10.77.0.3:8080@10.77.0.2:8080/evil-user-port.xml",
    "http://@10.77.0.2:8080/evil-empty-user.xml",
    "http://10.77.0.3\\@10.77.0.2:8080/evil-backslash.xml",
    "http://10.77.0.3@10.77.0.1:8080/evil-user-a.xml",
    "http://172818434:8080/evil-decimal.xml",
    "http://012.0115.0.02:8080/evil-octal.xml",
    "http://0X0A4D0002:8080/evil-hex.xml",
    "http://10.77.2:8080/evil-short.xml",
    "http://10.77.0.2.:8080/evil-dot.xml",
    "http://10.77.0.%32:8080/evil-escaped.xml",
    "http://[::ffff:10.77.0.2]:8080/evil-mapped.xml",
    "https://10.77.0.2:8080/evil-tls.xml",
    # C's own location, answered with a redirect to B.
    "http://10.77.0.3:8080/redirect.xml",
]
FOREIGN6 = [
    "http://[fd00:77::2]:8080/evil-v6.xml",
    "http://x@[fd00:77::2]:8080/evil-v6-user.xml",
]


def _device(path):
    name = path.strip("/").split(".")[0]
    return {"path": path, "max_age": 1800, "friendly": name, "manufacturer": "Acme",
            "model": "M", "udn": "uuid:" + name}


def path_of(location):
    return "/" + location.rsplit("/", 1)[1]


class LocationLan(Topology):
    def __init__(self):
        self.peers = []
        super().__init__(3, names=["dev-a", "host-b", "dev-c"])
        try:
            sh("ip", "addr", "add", "10.77.0.254/24", "dev", "sw0")
            sh("ip", "-6", "addr", "add", "fd00:77::fe/64", "nodad", "dev", "sw0")
            sh("ip", "route", "add", "224.0.0.0/4", "dev", "sw0")
            for node, ip6 in zip(self.nodes, (A6, B6, C6)):
                node.run("ip", "-6", "addr", "add", ip6 + "/64", "nodad", "dev", "br0")
            a, b, c = self.nodes
            own = [path_of(u) for u, _ in OWN4 + OWN6]
            self.a = SsdpPeer(a, A4 + "," + A6, {
                "devices": [], "serve": [_device(p) for p in own],
                "locations4": [u for u, _ in OWN4], "locations6": [u for u, _ in OWN6]}, PORT)
            self.peers.append(self.a)
            self.b = SsdpPeer(b, B4 + "," + B6, {"devices": [], "serve": [
                _device(path_of(u)) for u in FOREIGN4 + FOREIGN6]}, PORT)
            self.peers.append(self.b)
            self.c = SsdpPeer(c, C4 + "," + C6, {
                "devices": [], "locations4": FOREIGN4, "locations6": FOREIGN6,
                "redirect_to": "http://10.77.0.2:8080/evil-redirect.xml"}, PORT)
            self.peers.append(self.c)
        except Exception:
            self.close()
            raise

    def close(self):
        for p in self.peers:
            p.stop()
        super().close()

    def own(self):
        """{location: address} of A's locations."""
        return dict(OWN4 + OWN6)

    def redirects_served(self):
        """How often C was asked for its redirecting location: each time, C's
        answers were all taken by the control point."""
        return self.c.requests()[1].count("/redirect.xml")

    def check_own(self, found):
        """found: {location: address reported}. Every one of A's locations is
        there with A's address, and A was asked for each once."""
        missing = {u: a for u, a in self.own().items() if found.get(u) != a}
        assert not missing, ("own locations missing or with another address", missing, found)
        _, paths = self.a.requests()
        assert sorted(paths) == sorted(path_of(u) for u in self.own()), paths

    def check_no_foreign(self, found):
        """None of C's locations is stored, B took no connection at all, and
        neither A nor C was asked for anything C named."""
        stored = [u for u in FOREIGN4 + FOREIGN6 if u in found]
        assert not stored, stored
        conns, paths = self.b.requests()
        assert conns == 0 and paths == [], ("B was reached", conns, paths)
        _, paths = self.a.requests()
        assert not [p for p in paths if p.startswith("/evil")], paths
        _, paths = self.c.requests()
        assert set(paths) <= {"/redirect.xml"}, paths
