"""What dexa and lanprobe take in from the LAN, over the wire: whose share
each SSDP answer and mDNS message takes (the MAC of the frame that carried
it, answers to the searches' own ports included), and which senders are
refused before anything is reserved or fetched. The LAN is the switch
bridge sw0 of the test's own namespace (the router: 10.77.0.254, a global
and a unique-local IPv6 address); the hosts are nodes on it, one of them
writing its own Ethernet frames."""
import contextlib
import json
import os
import subprocess
import sys
import textwrap
import time

import pytest

import fwtest
import fwtest.daemon
from fwtest import Node, Topology, build_path, ctlport, sh

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import flood_peer  # noqa: E402  the printer's announcement and its rows

PY = "/usr/bin/python3"
PORT_PEER = os.path.join(HERE, "port_peer.py")
FLOOD_PEER = os.path.join(HERE, "flood_peer.py")
FRAME_PEER = os.path.join(HERE, "frame_peer.py")
LANPROBE = build_path("lanprobe", "lanprobe")
CTL = 34660
SEARCH = 5010  # the search sockets' port (dexa's and lanprobe's)
V4 = "10.77.0.254"
G6 = "2001:db8:77::fe"
U6 = "fd77::fe"
ADMIN = 8181  # a service of the router itself that must never be asked
# How long a wait for something the test expects to happen lasts at most:
# far past what any run takes, on a machine however busy, so that only a
# thing that never happens reaches it (the waits end when it happens).
EVENT = 240


@pytest.fixture(scope="module")
def lan():
    names = ["h1", "h2", "h3", "h4", "h5", "evil"]
    with Topology(len(names), names=names) as topo:
        sh("ip", "addr", "add", V4 + "/24", "dev", "sw0")
        sh("ip", "-6", "addr", "add", G6 + "/64", "dev", "sw0", "nodad")
        sh("ip", "-6", "addr", "add", U6 + "/64", "dev", "sw0", "nodad")
        sh("ip", "route", "add", "224.0.0.0/4", "dev", "sw0")
        sh("ip", "link", "set", "lo", "up")
        yield topo


def lanprobe():
    r = subprocess.run([LANPROBE, "-p", str(SEARCH)], capture_output=True, text=True, timeout=EVENT)
    assert r.returncode == 0, r.stderr
    return r.stdout.splitlines(), r.stderr


def dexa(tmp_path, log, scan=3):
    d = fwtest.daemon.Dexa(tmp_path, CTL, wan="eth9", lan="auto", extra=textwrap.dedent("""\
        [mdns]
        scan_interval = 3600
        [upnp]
        scan_interval = %d
        timeout = 1
        port = %d
        """ % (scan, SEARCH)), stdout=subprocess.DEVNULL, stderr=log)
    d.wait_port(EVENT, step=0.5)
    return d


def dump(tmp_path, what):
    return ctlport.dump(CTL, tmp_path / (what + ".out"), what)


def locations(tmp_path):
    return [x["location"] for x in dump(tmp_path, "dumpupnp")["devices"]]


def stop(procs):
    for p in procs:
        if p.stdin:
            p.stdin.close()  # the peers in nodes end with their input
        if p.poll() is None:
            p.kill()
        p.wait()


def logged(tmp_path, *texts):
    """Waits until every one of texts is in dexa's log (dexa.err); whether
    they are. Bounded at EVENT: only a line never written fails."""
    path = tmp_path / "dexa.err"
    return fwtest.wait_for(lambda: all(t in path.read_text() for t in texts), EVENT, step=0.5)


def spoofer_holds_its_shares(tmp_path):
    """Waits until dexa has said that the flooding host's rows fill its share
    of the mDNS stores and its answers its share of UPnP devices."""
    assert logged(tmp_path, "reached its share of", "UPnP share of host"), \
        (tmp_path / "dexa.err").read_text()[-2000:]


def samples_of(count, fn):
    """count results of fn(), a second apart."""
    out = []
    for k in range(count):
        if k:
            time.sleep(1)
        out.append(fn())
    return out


class Searches:
    """The M-SEARCHes a port_peer.py has heard (it says "search" for each)."""

    def __init__(self, p):
        import threading
        self.n = 0
        threading.Thread(target=self._read, args=(p.stdout,), daemon=True).start()

    def _read(self, f):
        for line in f:
            if line.strip() == "search":
                self.n += 1


def started(node, *argv):
    p = node.popen(PY, *argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    assert p.stdout.readline().strip() == "ready"
    return p


# --- Answers from a port of the device's own ------------------------------

@pytest.mark.parametrize("each", [4, 6])
def test_devices_answering_from_their_own_port_are_told_apart(lan, tmp_path, each):
    """Five hosts of `each` root devices, every answer sent from port 41234
    to the search socket's port: each host counts by its own MAC, so none
    reaches its share and every device is listed and stored."""
    hosts = lan.nodes[:5]
    want = sorted("http://%s:8080/d%d.xml" % (h.ip, i) for h in hosts for i in range(each))
    procs = [started(h, PORT_PEER, h.ip, str(each), "8080", "41234") for h in hosts]
    log = open(tmp_path / "dexa.err", "w")
    d = None
    try:
        lines, err = lanprobe()
        got = sorted(l.split(";")[2] for l in lines if l.split(";")[2] in want)
        assert got == want, (lines, err)
        d = dexa(tmp_path, log)
        fwtest.wait_for(lambda: len([l for l in locations(tmp_path) if l in want]) == len(want),
                        EVENT, step=1)
        assert sorted(l for l in locations(tmp_path) if l in want) == want, \
            dump(tmp_path, "dumpupnp")
    finally:
        if d:
            d.finish()
        log.close()
        stop(procs)
    assert "reached" not in (tmp_path / "dexa.err").read_text()


# --- Frames that carry another host's address ------------------------------

def printer_rows(m):
    return flood_peer.printer_rows(m, "10.77.0.1")


@contextlib.contextmanager
def flooding(evil, frame_specs):
    """evil fills its shares from its one MAC (an mDNS service and an SSDP
    answer from each of 1,100 IPv6 and 64 IPv4 addresses) while, for each
    of frame_specs, a frame peer writes its frames 2,000 a second; entered
    once the flood's first round is out."""
    v6 = ["2001:db8:77::%x" % (0x1000 + i) for i in range(1100)]
    v4 = ["10.77.0.%d" % (100 + i) for i in range(64)]
    evil.run("ip", "-batch", "-", input="".join("addr add %s/64 dev br0 nodad\n" % a for a in v6)
             + "".join("addr add %s/24 dev br0\n" % a for a in v4))
    evil.run("sh", "-c", "cat > /tmp/addrs", input="\n".join(v4 + v6) + "\n")
    procs = []
    try:
        fl = evil.popen(PY, FLOOD_PEER, "flood", "br0", "/tmp/addrs", "8081",
                        stdout=subprocess.PIPE, text=True)
        procs.append(fl)
        assert fl.stdout.readline().strip() == "ready"
        for spec in frame_specs:
            procs.append(started(evil, FRAME_PEER, "br0", "2000", json.dumps(spec)))
        assert fl.stdout.readline().strip() == "1"
        yield evil
    finally:
        stop(procs)
        evil.run("ip", "-batch", "-", input="".join("addr del %s/64 dev br0\n" % a for a in v6)
                 + "".join("addr del %s/24 dev br0\n" % a for a in v4), check=False)


@pytest.fixture
def spoofer(lan):
    """The host "evil": one MAC filling its shares (an mDNS service and an
    SSDP answer from each of 1,100 IPv6 and 64 IPv4 addresses) while it writes 2,000 frames a
    second with the printer's (h1) address and its own MAC, and as many with
    the TV's (h2): to a group no socket joined (224.0.0.99), to the groups
    the program listens on, and to the search port."""
    router_mac = open("/sys/class/net/sw0/address").read().strip()
    dns = "\0" * 12  # an mDNS message without records
    printer = [{"src": "10.77.0.1", "dst": dst, "sport": 5353, "dport": 5353, "payload": dns}
               for dst in ("224.0.0.99", "224.0.0.251")]
    tv = [{"src": "10.77.0.2", "dst": "224.0.0.99", "sport": 1900, "dport": 1900,
           "payload": "x"},
          {"src": "10.77.0.2", "dst": "239.255.255.250", "sport": 1900, "dport": 1900,
           "payload": "x"},
          {"src": "10.77.0.2", "dst": V4, "sport": 1900, "dport": SEARCH, "payload": "x",
           "dst_mac": router_mac}]
    with flooding(lan[5], [printer, tv]) as evil:
        yield evil


def test_frames_with_another_hosts_address_leave_it_its_place(lan, tmp_path, spoofer):
    log = open(tmp_path / "dexa.err", "w")
    procs = []
    d = dexa(tmp_path, log, scan=4)
    try:
        # The TV answers a little after the spoofing host's many answers.
        procs.append(started(lan[1], PORT_PEER, lan[1].ip, "1", "8080", "1900", "0.5"))
        tv = "http://10.77.0.2:8080/d0.xml"
        # The spoofing host fills its shares, then the printer starts.
        spoofer_holds_its_shares(tmp_path)
        procs.append(started(lan[0], FLOOD_PEER, "printer", lan[0].ip, "2"))
        assert fwtest.wait_for(lambda: printer_rows(dump(tmp_path, "dumpmdns")) == 9, EVENT,
                               step=1), dump(tmp_path, "dumpmdns")
        samples = samples_of(8, lambda: printer_rows(dump(tmp_path, "dumpmdns")))
        assert samples == [9] * len(samples), samples
        assert tv in locations(tmp_path)
        lines, err = lanprobe()
        assert [l for l in lines if l.split(";")[2] == tv], (lines, err)
    finally:
        d.finish()
        log.close()
        stop(procs)


# --- Senders that are no LAN device ----------------------------------------

HOSTILE = os.path.join(HERE, "hostile_peer.py")


def host(a):
    return "[%s]" % a if ":" in a else a


def notify(loc):
    return ("NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nCACHE-CONTROL: max-age=1800\r\n"
            "LOCATION: %s\r\nNT: upnp:rootdevice\r\nNTS: ssdp:alive\r\n"
            "USN: uuid:self::upnp:rootdevice\r\n\r\n" % loc)


def answer(loc):
    return ("HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=1800\r\nEXT:\r\nLOCATION: %s\r\n"
            "ST: upnp:rootdevice\r\nUSN: uuid:self::upnp:rootdevice\r\n\r\n" % loc)


def admin(a):
    return "http://%s:%d/loopback-admin?cmd=reboot" % (host(a), ADMIN)


def router_link_local():
    out = sh("ip", "-6", "-o", "addr", "show", "dev", "sw0", "scope", "link").stdout
    return out.split("inet6 ")[1].split("/")[0]


class Counter:
    """hostile_peer.py as an HTTP listener on port ADMIN of the router (or
    of a node): the GETs that reached it."""

    def __init__(self, node=None, spec=()):
        argv = [PY, HOSTILE, str(ADMIN), json.dumps(list(spec))]
        kw = dict(stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.p = node.popen(*argv, **kw) if node else subprocess.Popen(argv, **kw)
        assert self.p.stdout.readline().strip() == "ready"

    def stop(self):
        """Ends the listener; the paths of the GETs it read."""
        self.p.stdin.close()
        out = self.p.stdout.read()
        self.p.wait()
        return [l for l in out.splitlines() if l.startswith("GET ")]


def run_both(lan, tmp_path, log):
    """Two of dexa's passes and one lanprobe run, with the home network's
    media server (h2, answering from 1900) among the devices: the server is
    found by both."""
    procs = [started(lan[1], PORT_PEER, lan[1].ip, "1", "8080", "1900")]
    heard = Searches(procs[0])
    media = "http://10.77.0.2:8080/d0.xml"
    d = dexa(tmp_path, log)
    try:
        lines, err = lanprobe()
        assert [l for l in lines if l.split(";")[2] == media], (lines, err)
        assert fwtest.wait_for(lambda: media in locations(tmp_path), EVENT, step=1)
        # One pass more: a pass sends its search twice, so four more
        # searches heard mean a whole pass begun after the one that found
        # the server, and ended.
        seen = heard.n
        assert fwtest.wait_for(lambda: heard.n >= seen + 4, EVENT, step=0.5), (seen, heard.n)
        return locations(tmp_path), lines
    finally:
        d.finish()
        stop(procs)


def test_a_local_user_cannot_make_the_router_ask_itself(lan, tmp_path):
    """nobody sends NOTIFYs and search answers from the loopback and the
    router's own addresses, to port 1900 and to the search port, naming a
    service of the router itself: no request reaches it."""
    spec = []
    for src in ("127.0.0.1", "127.0.0.2", "::1", V4, G6, U6):
        loop = src.startswith("127.") or src == "::1"
        targets = ["127.0.0.1" if ":" not in src else "::1"] if loop else [V4, G6, U6]
        targets = [t for t in targets + ([V4] if src.startswith("127.") else [])
                   if (":" in t) == (":" in src)]
        for t in targets:
            spec.append({"src": src, "dst": t, "dport": 1900, "payload": notify(admin(src))})
            spec.append({"src": src, "dst": t, "dport": SEARCH, "payload": answer(admin(src))})
        if not loop:
            group = "ff02::c" if ":" in src else "239.255.255.250"
            spec.append({"src": src, "dst": group, "dport": 1900, "payload": notify(admin(src)),
                         "ifname": "sw0"})
    counter = Counter()
    sender = subprocess.Popen(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                               PY, HOSTILE, "0", json.dumps(spec)],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    log = open(tmp_path / "dexa.err", "w")
    try:
        assert sender.stdout.readline().strip() == "ready"
        locs, lines = run_both(lan, tmp_path, log)
    finally:
        stop([sender])
        gets = counter.stop()
        log.close()
    assert gets == []
    assert not [l for l in locs if "loopback-admin" in l], locs
    assert not [l for l in lines if "loopback-admin" in l], lines
    err = (tmp_path / "dexa.err").read_text()
    assert err.count("UPnP answers and notifications from") <= 4, err[-3000:]


def test_forged_sources_from_a_lan_host_are_refused(lan, tmp_path):
    """A LAN host writes frames whose source is the router's own IPv6
    addresses, a v4-mapped loopback, the unspecified addresses: nothing is
    fetched."""
    router_mac = open("/sys/class/net/sw0/address").read().strip()
    ll = router_link_local()
    spec = []
    for src in (G6, U6, ll, "::ffff:127.0.0.1", "::"):
        loc = admin(src)
        spec.append({"src": src, "dst": "ff02::c", "sport": 1900, "dport": 1900,
                     "payload": notify(loc)})
        spec.append({"src": src, "dst": G6, "sport": 1900, "dport": SEARCH,
                     "payload": answer(loc), "dst_mac": router_mac})
    for dst in ("255.255.255.255", "239.255.255.250"):
        spec.append({"src": "0.0.0.0", "dst": dst, "sport": 1900, "dport": 1900,
                     "payload": notify(admin("0.0.0.0"))})
    counter = Counter()
    frames = started(lan[5], FRAME_PEER, "br0", "200", json.dumps(spec))
    log = open(tmp_path / "dexa.err", "w")
    try:
        locs, lines = run_both(lan, tmp_path, log)
    finally:
        stop([frames])
        gets = counter.stop()
        log.close()
    assert gets == []
    assert not [l for l in locs if "loopback-admin" in l], locs
    assert not [l for l in lines if "loopback-admin" in l], lines


@pytest.fixture
def wan(lan):
    """A host beyond an interface that is not searched: the veth wan0 of the
    router (no address of its own), with 192.0.2.2 at its other end, which
    reaches the router's LAN address over it."""
    node = Node("wan", 9, subnet="192.0.2")
    try:
        sh("ip", "link", "add", "wan0", "type", "veth", "peer", "name", "eth0", "netns",
           str(node.pid))
        sh("ip", "link", "set", "wan0", "up")
        sh("ip", "route", "add", "192.0.2.0/24", "dev", "wan0")
        mac = open("/sys/class/net/wan0/address").read().strip()
        node.run("ip", "link", "set", "lo", "up")
        node.run("ip", "addr", "add", "192.0.2.2/24", "dev", "eth0")
        node.run("ip", "link", "set", "eth0", "up")
        node.run("ip", "route", "add", "10.77.0.0/24", "dev", "eth0")
        node.run("ip", "neigh", "replace", V4, "lladdr", mac, "dev", "eth0")
        yield node
    finally:
        node.stop()
        sh("ip", "link", "del", "wan0", check=False)


def test_datagrams_from_an_interface_not_searched_are_refused(lan, tmp_path, wan):
    loc = "http://192.0.2.2:%d/wan.xml" % ADMIN
    spec = [{"src": "192.0.2.2", "dst": V4, "dport": 1900, "payload": notify(loc)},
            {"src": "192.0.2.2", "dst": V4, "dport": SEARCH, "payload": answer(loc)}]
    counter = Counter(wan, spec)
    log = open(tmp_path / "dexa.err", "w")
    try:
        locs, lines = run_both(lan, tmp_path, log)
    finally:
        gets = counter.stop()
        log.close()
    assert gets == []
    assert loc not in locs and not [l for l in lines if "wan.xml" in l]
    assert "came in on an interface not searched" in (tmp_path / "dexa.err").read_text()


# --- Frames that no socket receives ----------------------------------------

@pytest.fixture(params=["bad_sum", "more_fragments"])
def copier(lan, request):
    """The host "evil": one MAC filling its shares, as the spoofer does,
    while it writes 2,000 frames a second that are the printer's (h1)
    announcement to the byte (addresses, ports, length, payload) with its
    own MAC, each with a wrong UDP checksum or as the first fragment of a
    datagram whose rest never comes: the router's IP or UDP layer drops
    every one, but each is seen on the packet socket ahead of the printer's
    own frame of the same datagram."""
    copy = [{"src": "10.77.0.1", "dst": "224.0.0.251", "sport": 5353, "dport": 5353,
             "hex": flood_peer.printer_message("10.77.0.1").hex(), request.param: True}]
    with flooding(lan[5], [copy]) as evil:
        yield evil


def test_frames_dropped_before_any_socket_claim_no_datagram(lan, tmp_path, copier):
    """A frame that the router's IP or UDP layer drops is never matched to
    the honest datagram of the same addresses, ports and payload: the
    printer's announcements stay its own and it keeps 9 of 9 rows."""
    log = open(tmp_path / "dexa.err", "w")
    procs = []
    d = dexa(tmp_path, log)
    try:
        spoofer_holds_its_shares(tmp_path)
        procs.append(started(lan[0], FLOOD_PEER, "printer", lan[0].ip, "1"))
        samples = samples_of(14, lambda: printer_rows(dump(tmp_path, "dumpmdns")))
        # The first announcement may come before the copies are counted;
        # from then on every sample has all nine.
        assert samples[4:] == [9] * len(samples[4:]), samples
    finally:
        d.finish()
        log.close()
        stop(procs)


def test_an_address_the_router_has_just_taken_is_never_asked(lan, tmp_path):
    """A LAN host writes NOTIFYs and search answers from addresses the
    router does not have yet, to those addresses (so that none is received
    until the router has it), naming a service there. The router then takes
    the addresses one after another: each datagram comes in at once, within
    the second in which the router's list of its own addresses may not have
    been read again; still no request reaches the router."""
    router_mac = open("/sys/class/net/sw0/address").read().strip()
    fresh = ["2001:db8:77::a%d" % i for i in range(5)]
    spec = []
    for a in fresh:
        spec.append({"src": a, "dst": a, "sport": 1900, "dport": 1900,
                     "payload": notify(admin(a)), "dst_mac": router_mac})
        spec.append({"src": a, "dst": a, "sport": 1900, "dport": SEARCH,
                     "payload": answer(admin(a)), "dst_mac": router_mac})
    counter = Counter()
    log = open(tmp_path / "dexa.err", "w")
    d = dexa(tmp_path, log, scan=1)
    frames = None
    try:
        frames = started(lan[5], FRAME_PEER, "br0", "400", json.dumps(spec))
        time.sleep(2)
        for a in fresh:
            sh("ip", "-6", "addr", "add", a + "/128", "dev", "sw0", "nodad")
            time.sleep(1.5)
        time.sleep(2)
    finally:
        if frames:
            stop([frames])
        d.finish()
        gets = counter.stop()
        log.close()
        for a in fresh:
            subprocess.run(["ip", "-6", "addr", "del", a + "/128", "dev", "sw0"],
                           capture_output=True)
    assert gets == []
