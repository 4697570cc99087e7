"""dexa's mDNS client, record stores and mDNS handler against real responders
in client namespaces: avahi-daemon (on a private dbus) publishing a printer,
a media receiver and its workstation service with avahi-publish, and
python3-zeroconf for a cast device with IPv6 addresses and its goodbye, plus
hand-made packets (TTL changes, addresses of the wrong length, broken names).
dexa runs in the test's own namespace, whose switch bridge sw0 is its LAN."""
import json
import os
import signal
import socket
import struct
import subprocess
import textwrap
import time

import pytest

import fwtest
import fwtest.daemon
from fwtest.daemon import rss_kib
from fwtest.jsonrpc_peer import jsonrpc_call
from fwtest import Topology, build_path, sh

DEXA = build_path("dexa", "dexa")
PORT = 34620
PY = "/usr/bin/python3"


def wait_for(pred, timeout=60.0):
    return fwtest.wait_for(pred, timeout, step=0.2)


def call(method, params=None):
    return jsonrpc_call(PORT, method, params, timeout=30)


class Dexa(fwtest.daemon.Dexa):
    def __init__(self, tmp_path, mdns_extra=""):
        super().__init__(tmp_path, PORT, wan="eth9", lan="10.77.0.254/24",
                         extra=textwrap.dedent("""\
                             [mdns]
                             scan_interval = 10
                             read_interval = 2
                             clean_interval = 2
                             {m}
                             [upnp]
                             scan_interval = 3600
                             """).format(m=mdns_extra),
                         stdout=subprocess.DEVNULL, stop_timeout=30)
        self.wait_port(20)

    def dump(self, cmd):
        """A dump command's text through a file (the stores outgrow the
        inline limit)."""
        path = self.tmp / (cmd + ".out")
        rep = call(cmd, str(path))
        assert "result" in rep, rep
        return path.read_text()

    def mdns(self):
        return json.loads(self.dump("dumpmdns"))


AVAHI_CONF = """[server]
host-name=client
domain-name=local
use-ipv4=yes
use-ipv6=no
allow-interfaces=br0
enable-dbus=yes
[wide-area]
enable-wide-area=no
[publish]
publish-addresses=yes
publish-hinfo=no
publish-workstation=yes
publish-domain=no
[reflector]
[rlimits]
"""


def write_in(node, path, text):
    node.run("sh", "-c", 'mkdir -p "$(dirname "$1")" && cat > "$1"', "sh", path, input=text)


@pytest.fixture
def lan():
    """Two client nodes on the switch; the test's namespace joins the switch
    as the router (10.77.0.254, 2001:db8::fe)."""
    with Topology(2, names=["avahi", "zconf"]) as topo:
        sh("ip", "addr", "add", "10.77.0.254/24", "dev", "sw0")
        sh("ip", "-6", "addr", "add", "2001:db8::fe/64", "dev", "sw0", "nodad")
        sh("ip", "route", "add", "224.0.0.0/4", "dev", "sw0")
        topo[0].run("ip", "addr", "add", "10.77.0.11/24", "dev", "br0")
        topo[1].run("ip", "-6", "addr", "add", "2001:db8::2/64", "dev", "br0", "nodad")
        yield topo


def start_avahi(node):
    """A private system bus and avahi-daemon inside the node, with config and
    state folders of their own (the node's /tmp and /run)."""
    write_in(node, "/tmp/dbus.conf", fwtest.DBUS_CONF)
    write_in(node, "/tmp/avahi/avahi-daemon.conf", AVAHI_CONF)
    # The host's static service folder stays out of the node.
    node.run("mkdir", "-p", "/tmp/avahi/services")
    node.run("mount", "--bind", "/tmp/avahi/services", "/etc/avahi/services")
    node.run("mkdir", "-p", "/run/dbus")
    procs = [node.popen("dbus-daemon", "--config-file=/tmp/dbus.conf", "--nofork", "--nopidfile",
                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)]
    assert wait_for(lambda: os.path.exists(node.path("/run/dbus/system_bus_socket")), 20)
    procs.append(node.popen("avahi-daemon", "--no-drop-root", "--no-chroot", "--no-rlimits",
                            "-f", "/tmp/avahi/avahi-daemon.conf",
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True))
    assert wait_for(lambda: node.run("avahi-browse", "-at", "-p", check=False).returncode == 0,
                    30), procs[-1].stderr.read() if procs[-1].poll() is not None else "avahi"
    return procs


def publish(node, *args):
    return node.popen("avahi-publish", *args, stdout=subprocess.DEVNULL,
                      stderr=subprocess.DEVNULL)


ZCONF = r"""
import socket, sys, time
from zeroconf import IPVersion, ServiceInfo, Zeroconf
zc = Zeroconf(interfaces=["10.77.0.2", "2001:db8::2"], ip_version=IPVersion.All)
info = ServiceInfo("_googlecast._tcp.local.", "Living Room TV._googlecast._tcp.local.",
                   addresses=[socket.inet_aton("10.77.0.2"),
                              socket.inet_pton(socket.AF_INET6, "2001:db8::2")],
                   port=8009, properties={"fn": "Living Room TV", "md": "Chromecast"},
                   server="livingroom.local.")
zc.register_service(info)
print("registered", flush=True)
sys.stdin.readline()
zc.unregister_service(info)
print("gone", flush=True)
sys.stdin.readline()
zc.close()
"""


def name(n):
    return b"".join(bytes([len(l)]) + l.encode() for l in n.split(".")) + b"\0"


def rr(owner, rtype, ttl, data):
    return owner + struct.pack(">HHIH", rtype, 0x8001, ttl, len(data)) + data


def packet(records, ident=0, flags=0x8400):
    return struct.pack(">HHHHHH", ident, flags, 0, len(records), 0, 0) + b"".join(records)


SEND = r"""
import socket, sys
data = bytes.fromhex(sys.argv[1])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton("10.77.0.2"))
s.sendto(data, ("224.0.0.251", 5353))
"""


# A peer's socket on port 5353, joined to the mDNS group on lan0 (10.88.0.1).
LAN0_5353 = r"""
import socket, struct, sys, threading, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
s.bind(("", 5353))
s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
             socket.inet_aton("224.0.0.251") + socket.inet_aton("10.88.0.1"))
"""


CHATTY = LAN0_5353 + r"""
# A responder that answers each query with a reply to the asking socket,
# again and again.
msg = struct.pack(">HHHHHH", 0, 0x8400, 0, 0, 0, 0)
print("ready", flush=True)
def flood(dest):
    for _ in range(400):
        s.sendto(msg, dest)
        time.sleep(0.5)
while True:
    data, src = s.recvfrom(2048)
    if src[1] != 5353:
        threading.Thread(target=flood, args=(src,), daemon=True).start()
"""


def send_from(node, data):
    node.run(PY, "-c", SEND, data.hex())


def targets(dump):
    return {t["name"]: t for t in dump["Targets"]}


def domains(dump):
    return {d["domain"]: d for d in dump["DNs"]}


def cli_hosts(d):
    view = json.loads(d.dump("dumpcli"))
    return view


def host_of(view, ip):
    """The host view whose NIC carries the address."""
    nic_ids = [n["id"] for n in view.get("ns", []) if n.get("ip") == ip or n.get("ip6") == ip]
    for hid, ids in view.get("rs", {}).items():
        if any(i in ids for i in nic_ids):
            for h in view.get("hs", []):
                if str(h.get("id")) == str(hid):
                    return h
    return None


def test_avahi_services_reach_stores_and_clients(lan, tmp_path):
    avahi = lan[0]
    procs = start_avahi(avahi)
    procs.append(publish(avahi, "-s", "Office Printer", "_ipp._tcp", "631",
                         "usb_MFG=Brother", "usb_MDL=HL-L2350DW", "ty=Brother HL-L2350DW",
                         "rp=ipp/print"))
    procs.append(publish(avahi, "-a", "-R", "tv.local", "10.77.0.11"))
    procs.append(publish(avahi, "-s", "-H", "tv.local", "AABBCCDDEEFF@Living Room",
                         "_raop._tcp", "7000", "am=AppleTV5,3", "tp=UDP", "vs=220.68"))
    d = Dexa(tmp_path)
    try:
        def seen():
            m = d.mdns()
            dn = domains(m)
            return ("Office Printer._ipp._tcp.local" in dn and
                    "AABBCCDDEEFF@Living Room._raop._tcp.local" in dn and
                    any(k.endswith("._workstation._tcp.local") for k in dn) and
                    "tv.local" in targets(m) and "client.local" in targets(m)) and m
        m = wait_for(seen)
        assert m, d.dump("dumpmdns")
        dn = domains(m)
        printer = dn["Office Printer._ipp._tcp.local"]
        assert printer["instance"] == "Office Printer" and printer["service"] == "_ipp._tcp"
        assert printer["txt_record"]["usb_MDL"] == "HL-L2350DW"
        assert printer["srv_records"][0]["target"] == "client.local"
        assert printer["srv_records"][0]["port"] == 631
        raop = dn["AABBCCDDEEFF@Living Room._raop._tcp.local"]
        assert raop["srv_records"][0]["target"] == "tv.local"
        assert raop["txt_record"]["am"] == "AppleTV5,3"
        assert targets(m)["tv.local"]["ip"] == "10.77.0.11"
        assert targets(m)["client.local"]["ip"] in ("10.77.0.1", "10.77.0.11")
        # The enumeration set holds the service types the pass learnt.
        ptrs = {p["name"]: p for p in m["PTRs"]}
        enum = [i["name"] for i in ptrs["_services._dns-sd._udp.local"]["instances"]]
        assert "_ipp._tcp.local" in enum and "_raop._tcp.local" in enum

        # The handler turns them into clients: the printer's address is an
        # MFP with the model its TXT record names.
        def printer_host():
            return host_of(cli_hosts(d), "10.77.0.1")
        h = wait_for(lambda: (printer_host() or {}).get("type") == "MFP" and printer_host())
        assert h, d.dump("dumpcli")
        assert h.get("mdl") == "HL-L2350DW" and h.get("vdr") == "Brother"
        assert "client" in h.get("hn", [])
        nics = json.loads(d.dump("dumpnic"))
        tv = [n for n in nics if n.get("ip") == "10.77.0.11"]
        assert tv and "_raop._tcp" in tv[0]["srvs"], nics
        assert tv[0].get("mdl") == "AppleTV5,3"
    finally:
        err = d.finish()
        for p in reversed(procs):
            p.kill()
    assert "Failed to open any client sockets" not in err


def test_zeroconf_ipv6_and_goodbye(lan, tmp_path):
    zc = lan[1]
    peer = zc.popen(PY, "-c", ZCONF, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                    stderr=subprocess.PIPE, text=True)
    d = Dexa(tmp_path)
    try:
        assert peer.stdout.readline().strip() == "registered", peer.stderr.read()
        inst = "Living Room TV._googlecast._tcp.local"

        def seen():
            m = d.mdns()
            t = targets(m).get("livingroom.local", {})
            return inst in domains(m) and t.get("ip") == "10.77.0.2" and \
                t.get("ip6") == "2001:db8::2" and m
        m = wait_for(seen)
        assert m, d.dump("dumpmdns")
        assert domains(m)[inst]["txt_record"] == {"fn": "Living Room TV", "md": "Chromecast"}

        # Both addresses become clients; the cast service makes a TV.
        def tv():
            v = cli_hosts(d)
            return host_of(v, "10.77.0.2") and host_of(v, "2001:db8::2") and v
        v = wait_for(tv)
        assert v, d.dump("dumpcli")
        assert host_of(v, "10.77.0.2").get("type") == "TV/STB"

        # The goodbye (TTL 0) removes the instance and the host at the next
        # clean pass instead of keeping them for ever.
        peer.stdin.write("\n")
        peer.stdin.flush()
        assert peer.stdout.readline().strip() == "gone"

        def gone():
            m = d.mdns()
            return inst not in domains(m) and "livingroom.local" not in targets(m)
        assert wait_for(gone), d.dump("dumpmdns")
    finally:
        if peer.poll() is None:
            peer.stdin.write("\n")
            peer.stdin.flush()
            try:
                peer.wait(timeout=10)
            except subprocess.TimeoutExpired:
                peer.kill()
        d.finish()


def test_crafted_packets(lan, tmp_path):
    zc = lan[1]
    d = Dexa(tmp_path)
    try:
        host = name("ttl.local")
        loop = b"\x05first\xc0\x0c"  # a name whose pointer points at itself
        bad = [
            rr(name("six.local"), 1, 120, bytes([10, 77, 0, 6, 0, 0])),
            rr(name("short6.local"), 28, 120, bytes(4)),
        ]
        send_from(zc, packet(bad))
        # A pointer loop in the owner name, a pointer past the packet.
        send_from(zc, packet([rr(loop, 1, 120, bytes([10, 77, 0, 7]))]))
        send_from(zc, packet([rr(b"\xc3\xff", 1, 120, bytes([10, 77, 0, 8]))]))
        # Counts that promise more than the packet holds.
        send_from(zc, struct.pack(">HHHHHH", 0, 0x8400, 0, 9, 9, 9) +
                  rr(name("counted.local"), 1, 120, bytes([10, 77, 0, 9])))
        # A TTL of 1 s, and a long one, for two hosts.
        send_from(zc, packet([rr(host, 1, 1, bytes([10, 77, 0, 2])),
                              rr(name("long.local"), 1, 4500, bytes([10, 77, 0, 3]))]))

        def stored():
            t = targets(d.mdns())
            return "long.local" in t and "counted.local" in t and t
        t = wait_for(stored)
        assert t, d.dump("dumpmdns")
        assert "six.local" not in t and "short6.local" not in t
        assert all(v.get("ip") not in ("0.0.0.0",) and v.get("ip6") != "::" for v in t.values())
        assert not any(k.startswith("first") for k in t)
        # The 1-second host expires at a clean pass; the other stays.
        assert wait_for(lambda: "ttl.local" not in targets(d.mdns()))
        assert "long.local" in targets(d.mdns())
        # A TTL change: the host heard again with TTL 4500 stays.
        send_from(zc, packet([rr(host, 1, 4500, bytes([10, 77, 0, 2]))]))
        assert wait_for(lambda: targets(d.mdns()).get("ttl.local", {}).get("v4_ttl") == 4500)
        # A second 1-second host heard after the change: once a clean pass
        # has dropped it, that pass has also looked at ttl.local, and kept it.
        send_from(zc, packet([rr(name("later.local"), 1, 1, bytes([10, 77, 0, 4]))]))
        assert wait_for(lambda: "later.local" in targets(d.mdns())), d.dump("dumpmdns")
        assert wait_for(lambda: "later.local" not in targets(d.mdns())), d.dump("dumpmdns")
        assert "ttl.local" in targets(d.mdns())
        # The daemon still answers.
        assert call("dumpitf")["result"]
    finally:
        d.finish()


@pytest.fixture
def own_lan0():
    """The test makes the bridge lan0 in the test's namespace; it goes (with
    its routes) when the test ends."""
    yield
    sh("ip", "link", "del", "lan0", check=False)


def test_client_sockets(own_lan0):
    """Only usable addresses get a client socket (up, multicast, not
    loopback or point-to-point; IPv6 only without a scope), at most 32 of
    them; with none the enumeration query fails and says so."""
    probe = build_path("dexa", "tests", "dexa_mdns_probe")
    r = subprocess.run([probe, "32"], capture_output=True, text=True, timeout=60)
    assert r.stdout.split() == ["0", "-1"], r.stdout
    assert "Failed to open any client sockets" in r.stderr
    sh("ip", "link", "add", "lan0", "type", "bridge")
    sh("ip", "link", "set", "lan0", "multicast", "on", "up")
    for i in range(40):
        sh("ip", "addr", "add", "10.88.%d.1/24" % i, "dev", "lan0")
    sh("ip", "-6", "addr", "add", "2001:db8:88::1/64", "dev", "lan0", "nodad")
    sh("ip", "route", "add", "224.0.0.0/4", "dev", "lan0")
    r = subprocess.run([probe, "64"], capture_output=True, text=True, timeout=60)
    # 40 IPv4 addresses and one global IPv6 address; the link-local one is
    # left out.
    assert r.stdout.split()[0] == "41", r.stdout
    r = subprocess.run([probe, "32"], capture_output=True, text=True, timeout=60)
    assert r.stdout.split() == ["32", "0"], r.stdout
    # A responder that keeps answering (every half second, so the quiet
    # wait never passes) cannot hold the pass for ever: it ends after six
    # waits.
    chatty = subprocess.Popen([PY, "-c", CHATTY], stdout=subprocess.PIPE, text=True)
    try:
        assert chatty.stdout.readline().strip() == "ready"
        t0 = time.monotonic()
        r = subprocess.run([probe, "1"], capture_output=True, text=True, timeout=150)
        assert r.stdout.split() == ["1", "0"], r.stdout
        # It did hold the pass past its first quiet wait.
        assert time.monotonic() - t0 > 2 * 5, r.stdout
    finally:
        chatty.kill()
        chatty.wait()
    # A link without multicast gets none.
    sh("ip", "link", "set", "lan0", "multicast", "off")
    r = subprocess.run([probe, "64"], capture_output=True, text=True, timeout=60)
    assert r.stdout.split()[0] == "0", r.stdout


FLOOD = r"""
import socket, struct, sys
# One LAN host announcing COUNT services, each with its PTR, SRV, TXT and a
# host name of its own, as fast as it can send.
count, src = int(sys.argv[1]), sys.argv[2]
def name(n):
    return b"".join(bytes([len(l)]) + l.encode() for l in n.split(".")) + b"\0"
def rr(owner, rtype, ttl, data):
    return owner + struct.pack(">HHIH", rtype, 0x8001, ttl, len(data)) + data
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(src))
per = 6
for base in range(0, count, per):
    recs = []
    for i in range(base, min(base + per, count)):
        inst, host = name("flood-%d._http._tcp.local" % i), name("flood-%d.local" % i)
        recs += [rr(name("_http._tcp.local"), 12, 4500, inst),
                 rr(inst, 33, 4500, struct.pack(">HHH", 0, 0, 80) + host),
                 rr(inst, 16, 4500, b"\x04md=x" + bytes([len(str(i)) + 2]) + b"n=" + str(i).encode()),
                 rr(host, 1, 4500, socket.inet_aton(src))]
    s.sendto(struct.pack(">HHHHHH", 0, 0x8400, 0, len(recs), 0, 0) + b"".join(recs),
             ("224.0.0.251", 5353))
print("done", flush=True)
"""

SEND_FROM = r"""
import socket, sys
data, src = bytes.fromhex(sys.argv[1]), sys.argv[2]
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(src))
s.sendto(data, ("224.0.0.251", 5353))
"""


def rows(dump):
    """The records the stores keep: SRV entries, TXT objects, hosts and PTR
    targets."""
    n = len(dump["Targets"])
    n += sum(len(d.get("srv_records", [])) + ("txt_record" in d) for d in dump["DNs"])
    return n + sum(len(p.get("instances", [])) for p in dump["PTRs"])


def test_flood_from_one_host_stays_bounded(lan, tmp_path):
    """One LAN host announcing 20,000 services fills its share of the stores
    and no more: a printer announced by another host stays, the control port
    answers during the flood, one line says the bound acts, and SIGINT ends
    the daemon at once."""
    printer, flooder = lan
    d = Dexa(tmp_path, "max_rows = 200")
    err = None
    try:
        inst = name("Office Printer._ipp._tcp.local")
        printer.run(PY, "-c", SEND_FROM, packet([
            rr(name("_ipp._tcp.local"), 12, 4500, inst),
            rr(inst, 33, 4500, struct.pack(">HHH", 0, 0, 631) + name("printer.local")),
            rr(inst, 16, 4500, b"\x0cusb_MDL=HL-1"),
            rr(name("printer.local"), 1, 4500, socket.inet_aton("10.77.0.1"))]).hex(), "10.77.0.1")
        assert wait_for(lambda: "printer.local" in targets(d.mdns())), d.dump("dumpmdns")
        base = rss_kib(d.p.pid)

        peer = flooder.popen(PY, "-c", FLOOD, "20000", "10.77.0.2", stdout=subprocess.PIPE,
                             text=True)
        # The control port answers while the flood lasts and after it (each
        # call within the control client's own limit).
        while True:
            assert call("dumpitf")["result"]
            if peer.poll() is not None:
                break
        assert peer.stdout.read().strip() == "done"
        # A record from the printer after the flood: once it is stored, the
        # flood before it has been read.
        printer.run(PY, "-c", SEND_FROM, packet([
            rr(name("marker.local"), 1, 4500, socket.inet_aton("10.77.0.1"))]).hex(), "10.77.0.1")
        assert wait_for(lambda: "marker.local" in targets(d.mdns())), d.dump("dumpmdns")
        assert call("dumpitf")["result"]

        m = d.mdns()
        # At most 200 rows, the flooding host's at most a quarter of them;
        # the printer keeps all of its own.
        assert rows(m) <= 200, rows(m)
        flood = [t for t in m["Targets"] if t["name"].startswith("flood-")]
        flood_dns = [x for x in m["DNs"] if x["domain"].startswith("flood-")]
        flood_ptrs = sum(len([i for i in p.get("instances", []) if i["name"].startswith("flood-")])
                         for p in m["PTRs"])
        flood_rows = len(flood) + flood_ptrs + sum(
            len(x.get("srv_records", [])) + ("txt_record" in x) for x in flood_dns)
        assert 0 < flood_rows <= 50, flood_rows
        dn = domains(m)
        assert dn["Office Printer._ipp._tcp.local"]["txt_record"] == {"usb_MDL": "HL-1"}
        assert targets(m)["printer.local"]["ip"] == "10.77.0.1"
        # Memory stays near where it was.
        grown = rss_kib(d.p.pid) - base
        assert grown < 20 * 1024, grown

        # SIGINT ends it cleanly; the limit only bounds the wait.
        d.p.send_signal(signal.SIGINT)
        err = d.p.communicate(timeout=60)[1]
        assert d.p.returncode == 0, err
    finally:
        if err is None:
            err = d.finish()
    # One line says the bound acts, however long the flood.
    assert len([l for l in err.splitlines() if "soonest-expiring" in l]) == 1, err


RESPONDER = LAN0_5353 + r"""
# Answers a query for the PTR name given, unicast to the asking socket,
# once, and says which questions the query held.
want = sys.argv[1]
def name(n):
    return b"".join(bytes([len(l)]) + l.encode() for l in n.split(".")) + b"\0"
def rr(owner, rtype, ttl, data):
    return owner + struct.pack(">HHIH", rtype, 0x8001, ttl, len(data)) + data
print("ready", flush=True)
while True:
    data, src = s.recvfrom(2048)
    if src[1] == 5353 or len(data) < 12:
        continue
    qd = struct.unpack(">H", data[4:6])[0]
    off, qs = 12, []
    for _ in range(qd):
        labels = []
        while data[off]:
            labels.append(data[off + 1:off + 1 + data[off]].decode())
            off += 1 + data[off]
        qtype, qclass = struct.unpack(">HH", data[off + 1:off + 5])
        off += 5
        qs.append("%s/%d/%x" % (".".join(labels), qtype, qclass))
    print(" ".join(qs), flush=True)
    inst = name("Probe One." + want)
    s.sendto(struct.pack(">HHHHHH", 0, 0x8400, 0, 2, 0, 0) +
             rr(name(want), 12, 120, inst) +
             rr(inst, 33, 120, struct.pack(">HHH", 0, 0, 9100) + name("probe.local")), src)
    break
"""


def test_single_ptr_query(own_lan0):
    """The single PTR query asks one question for the name and stores the
    answers."""
    probe = build_path("dexa", "tests", "dexa_mdns_probe")
    sh("ip", "link", "add", "lan0", "type", "bridge")
    sh("ip", "link", "set", "lan0", "multicast", "on", "up")
    sh("ip", "addr", "add", "10.88.0.1/24", "dev", "lan0")
    sh("ip", "route", "add", "224.0.0.0/4", "dev", "lan0")
    # The responder is a host of the LAN (the router's own addresses are
    # no sender's).
    node = fwtest.Node("responder", 5, subnet="10.88.0")
    try:
        sh("ip", "link", "add", "lan0-resp", "type", "veth", "peer", "name", "eth0", "netns",
           str(node.pid))
        sh("ip", "link", "set", "lan0-resp", "master", "lan0", "up")
        node.run("ip", "addr", "add", "10.88.0.5/24", "dev", "eth0")
        node.run("ip", "link", "set", "eth0", "up")
        node.run("ip", "route", "add", "224.0.0.0/4", "dev", "eth0")
        peer = node.popen(PY, "-c", RESPONDER.replace("10.88.0.1", "10.88.0.5"),
                          "_probe._tcp.local", stdout=subprocess.PIPE, text=True)
        try:
            assert peer.stdout.readline().strip() == "ready"
            r = subprocess.run([probe, "query", "_probe._tcp.local"], capture_output=True,
                               text=True, timeout=60)
            assert peer.stdout.readline().strip() == "_probe._tcp.local/12/8001"
        finally:
            peer.kill()
            peer.wait()
    finally:
        node.stop()
    result, dump = r.stdout.split("\n", 1)
    assert result == "0", r.stdout
    m = json.loads(dump)
    ptrs = {p["name"]: p for p in m["PTRs"]}
    assert [i["name"] for i in ptrs["_probe._tcp.local"]["instances"]] == \
        ["Probe One._probe._tcp.local"]
    srv = domains(m)["Probe One._probe._tcp.local"]["srv_records"][0]
    assert (srv["target"], srv["port"]) == ("probe.local", 9100)
