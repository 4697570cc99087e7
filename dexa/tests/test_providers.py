"""dexa's data providers against stand-ins inside the namespace runner: a
fixture keel core whose MAC-table and control files are FIFOs served by the
test (page by page, with invalid pages), a real mosquitto broker on loopback
fed with mosquitto_pub, and scripted neighbour tools (one that prints
garbage, one that hangs)."""
import json
import os
import shutil
import subprocess
import threading
import time

import pytest

import fwtest
import fwtest.daemon
from fwtest.jsonrpc_peer import jsonrpc_call
from fwtest import build_path
from fwtest.daemon import DEXA

PORT = 34610
MQTT_PORT = 18830


def wait_for(pred, timeout=15.0):
    return fwtest.wait_for(pred, timeout, step=0.05)


def call(method, params=None):
    return jsonrpc_call(PORT, method, params, timeout=60)


def nics():
    rep = call("dumpnic")
    assert "result" in rep, rep
    return rep["result"]


class KeelFixture:
    """The keel core's two /proc files: the control file (a FIFO the test
    reads) and the MAC-table file (a FIFO the test writes one page into after
    each set-info-offset line)."""

    def __init__(self, tmp_path, pages, bad_first=0):
        self.ctrl = str(tmp_path / "mac_ctrl")
        self.info = str(tmp_path / "mac_info")
        os.mkfifo(self.ctrl)
        os.mkfifo(self.info)
        self.pages = pages
        self.bad_first = bad_first
        self.lines = []
        self.stop = False
        self.t = threading.Thread(target=self.run, daemon=True)
        self.t.start()

    def run(self):
        fd = os.open(self.ctrl, os.O_RDWR)
        buf = b""
        while not self.stop:
            chunk = os.read(fd, 4096)
            buf += chunk
            while b"\n" in buf:
                line, buf = buf.split(b"\n", 1)
                line = line.decode()
                self.lines.append(line)
                if line.startswith("set-info-offset "):
                    page = int(line.split()[1])
                    if page == 0 and self.bad_first > 0:
                        self.bad_first -= 1
                        body = {"s": 1}
                    else:
                        body = {"s": 0, "x": len(self.pages), "e": self.pages[page]}
                    with open(self.info, "w") as f:
                        f.write(json.dumps(body))


class Daemon(fwtest.daemon.Dexa):
    def __init__(self, tmp_path, ini_extra="", **kw):
        super().__init__(tmp_path, PORT, extra=ini_extra, stop_timeout=20, **kw)
        self.wait_port(15, step=0.05)


def entry(n, lt, **kw):
    e = {"lt": lt, "m": "02:00:00:00:01:%02X" % n, "v4": "192.168.1.%d" % (100 + n)}
    e.update(kw)
    return e


def test_mac_table_pages(tmp_path):
    (tmp_path / "bin").mkdir()
    now = int(time.time())
    pages = [
        [entry(1, now, d={"h": "alpha-pc", "p4": [1, 3, 6]}),
         entry(2, now - 100, d={"h": "old-name"}),
         {"m": "02:00:00:00:01:09", "v4": "192.168.1.109", "d": {"h": "no-lt"}}],
        [entry(3, now, d={"h": "gamma"}, v6="2001:db8::3"),
         # The same IPv4 address as entry 2, newer: only this one is fed.
         dict(entry(2, now, d={"h": "new-name"}), m="02:00:00:00:01:22")],
        [entry(4, now, d={"h": "delta"}), {"lt": now, "m": "bad", "v4": "192.168.1.110",
                                           "d": {"h": "bad-mac"}}],
    ]
    keel = KeelFixture(tmp_path, pages, bad_first=4)
    d = Daemon(tmp_path, "[keel]\nmac_cache_path = %s\nmac_ctrl_path = %s\ncheck_interval = 600\n"
               % (keel.info, keel.ctrl))
    try:
        assert wait_for(lambda: "02:00:00:00:01:04" in nics())
        text = nics()
        for mac in ("02:00:00:00:01:01", "02:00:00:00:01:03", "02:00:00:00:01:22"):
            assert mac in text
        assert "02:00:00:00:01:02" not in text  # the older entry of 192.168.1.102
        assert "02:00:00:00:01:09" not in text and "bad-mac" not in text
        assert "2001:db8::3" in text
        full = call("fulldumpcli")["result"]
        assert "alpha-pc" in full and "new-name" in full and "old-name" not in full
        # The connect notifier and the table read wrote their control lines.
        assert keel.lines[:3] == ["pub-host", "pub-dhcp", "pub-ua"]
        assert "set-page-type 0" in keel.lines and "set-count-per-info 256" in keel.lines
        offsets = [l for l in keel.lines if l.startswith("set-info-offset")]
        assert offsets == ["set-info-offset 0"] * 5 + ["set-info-offset 1", "set-info-offset 2"]
    finally:
        keel.stop = True
        d.finish()


# A local user's lock on a file (sys.argv[1]), opened for reading without
# waiting: "held" on its output once taken, kept until its input closes.
HOLD_LOCK = r"""
import fcntl, os, sys
fd = os.open(sys.argv[1], os.O_RDONLY | os.O_NONBLOCK)
fcntl.flock(fd, fcntl.LOCK_EX)
print("held", flush=True)
sys.stdin.read()
"""


def table_reads(keel):
    return keel.lines.count("set-page-type 0")


def test_a_users_lock_on_the_control_file_holds_no_table_read(tmp_path):
    """nobody (65534) may open the keel core's control file (mode 0644) and
    lock it; dexa's table reads (every second here) are not held up by it,
    where a read that waited for that lock would wait 10 s each. The honest
    twin: another reader of the table holding the readers' own lock (root's
    file in /var/run, which nobody cannot open) is waited for."""
    (tmp_path / "bin").mkdir()
    # A folder every user may enter, as /proc/keel is.
    where = tmp_path.parent / (tmp_path.name + "-keel")
    where.mkdir(mode=0o755)
    os.chmod(where, 0o755)
    for d in (where.parent, where.parent.parent, where.parent.parent.parent):
        os.chmod(d, os.stat(d).st_mode | 0o005)
    now = int(time.time())
    keel = KeelFixture(where, [[entry(1, now, d={"h": "alpha-pc"})]])
    holder = subprocess.Popen(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                               "/usr/bin/python3", "-c", HOLD_LOCK, keel.ctrl],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    d = None
    try:
        assert holder.stdout.readline().strip() == "held"
        d = Daemon(tmp_path, "[keel]\nmac_cache_path = %s\nmac_ctrl_path = %s\n"
                   "check_interval = 1\n" % (keel.info, keel.ctrl))
        assert wait_for(lambda: "02:00:00:00:01:01" in nics())
        # Six reads, a second apart: within 30 s (reads waiting 10 s each
        # for nobody's lock would take a minute).
        assert wait_for(lambda: table_reads(keel) >= 6, timeout=30), keel.lines
        assert holder.poll() is None
        # nobody cannot open the readers' lock at all.
        lock = "/var/run/keel_mac_table.lock"
        st = os.stat(lock)
        assert st.st_uid == 0 and st.st_mode & 0o777 == 0o600
        opened = fwtest.run_as(65534, "/usr/bin/python3", "-c",
                               "import os, sys; os.open(sys.argv[1], os.O_RDONLY)", lock,
                               timeout=20)
        assert opened.returncode != 0 and "Permission denied" in opened.stderr
        # Another reader of the table holds the readers' lock: no read
        # starts while it holds it, and they go on once it is let go.
        import fcntl
        with open(lock, "rb") as f:
            fcntl.flock(f, fcntl.LOCK_EX)
            time.sleep(1.5)
            held = table_reads(keel)
            time.sleep(3)
            assert table_reads(keel) == held
        assert wait_for(lambda: table_reads(keel) >= held + 2, timeout=30)
    finally:
        keel.stop = True
        holder.stdin.close()
        holder.wait(timeout=20)
        err = d.finish() if d is not None else ""
    assert "read without its lock" not in err, err


@pytest.fixture
def broker(tmp_path):
    b = fwtest.daemon.mosquitto(tmp_path, MQTT_PORT, 15, step=0.05)
    yield b.p
    b.finish()


def pub(topic, payload):
    subprocess.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(MQTT_PORT), "-t", topic,
                    "-m", payload], check=True, timeout=10)


def test_mqtt_topics(tmp_path, broker):
    (tmp_path / "bin").mkdir()
    d = Daemon(tmp_path, "[mqtt]\nbroker_addr = 127.0.0.1\nbroker_port = %d\n" % MQTT_PORT)
    try:
        now = int(time.time())
        dhcp = [{"m": "02:00:00:00:02:01", "v4": "192.168.1.201", "lt": now, "h": "mqtt-dhcp"},
                {"m": "02:00:00:00:02:09", "v4": "192.168.1.209", "h": "no-lt"}]
        # The client subscribes in the background: publish until it is seen.
        assert wait_for(lambda: pub("vtx/keel/dhcp", json.dumps(dhcp)) or
                        "02:00:00:00:02:01" in nics(), timeout=20)
        assert "02:00:00:00:02:09" not in nics()
        host = [{"m": "02:00:00:00:02:02", "v4": "192.168.1.202", "lt": now}]
        pub("VTX/KEEL/HOST", json.dumps(host))
        pub("vtx/keel/host", json.dumps(host))
        assert wait_for(lambda: "02:00:00:00:02:02" in nics())
        ua = ("Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 "
              "(KHTML, like Gecko) Version/17.0 Safari/605.1.15")
        pub("vtx/keel/ua", json.dumps([{"m": "02:00:00:00:02:08", "v4": "192.168.1.208",
                                        "ua": ua},
                                       {"m": "02:00:00:00:02:03", "v4": "192.168.1.203",
                                        "lt": now, "ua": ua}]))
        assert wait_for(lambda: "02:00:00:00:02:03" in nics())
        assert "02:00:00:00:02:08" not in nics()
        for junk in ("not json", "{}", "[1,2", '[{"m": 5}]'):
            pub("vtx/keel/dhcp", junk)
        pub("vtx/keel/other", json.dumps(dhcp))
        assert call("debuglevel", "6")["result"] == "Success set debuglevel to 6"
    finally:
        err = d.finish()
    assert "MQTT broker address is invalid" not in err


def write_tool(path, body):
    path.write_text("#!/bin/sh\n" + body)
    path.chmod(0o755)


def test_neighbour_tool(tmp_path):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    log = tmp_path / "varp.log"
    write_tool(bin_dir / "varp",
               'echo "$@" >> %s\n'
               'echo "br0 192.168.1.50 02:00:00:00:03:50"\n'
               'echo "br0 not-an-address 02:00:00:00:03:51"\n'
               'echo "br0 192.168.1.52 zz:00:00:00:03:52"\n'
               'echo "garbage"\n'
               'head -c 600 /dev/zero | tr "\\0" x; echo\n'
               'echo "br0 2001:db8::50 02:00:00:00:03:50"\n' % log)
    d = Daemon(tmp_path)
    try:
        # A finding without MAC gets the neighbour table's MAC.
        doc = {"gns": [["192.168.1.50", "tv-box", 0, 0, "00:00:00:00:00:00"],
                       ["192.168.1.52", "no-mac", 0, 0, ""]]}
        assert call("hostorimport", "d " + json.dumps(doc))["result"] == "Import successful"
        text = nics()
        assert "02:00:00:00:03:50" in text
        assert "zz:00" not in text.lower() and "02:00:00:00:03:52" not in text
        runs = log.read_text().splitlines()
        assert "-i 192.168.1.1/24" in runs[0] or "-i 192.168.1.50" in runs
        # A tool that hangs is stopped at its limit (5 s); the command still
        # answers. Half of the tool's 60 s tells the limit from its end,
        # however busy the machine.
        write_tool(bin_dir / "varp", "exec sleep 60\n")
        t0 = time.monotonic()
        assert call("scan", "192.168.1.77")["result"] == \
            "Scan initiated with argument: 192.168.1.77"
        assert time.monotonic() - t0 < 30
    finally:
        d.finish()


# The client expiry routine (by default every second, marking offline each
# address not seen within the last one) would make the two views depend on
# how long each run took: here it first runs after an hour.
NO_EXPIRY = "clis_modify_interval = 3600\nnics_expired_time = 3600\n"


def test_recorded_run_replays_into_a_fresh_daemon(tmp_path):
    """A run recorded with -R, replayed through the real dexactl into a new
    daemon on the default port, gives the same client view."""
    (tmp_path / "bin").mkdir()
    rec = tmp_path / "rec"
    rec.mkdir()
    ini = rec / "dexa.ini"
    ini.write_text("[fs]\ntmp = %s\nbin = %s/bin\n[dexa]\nwan = eth0\n"
                   "lan = 192.168.1.1/24\nfilter_wan = no\n%s" % (rec, tmp_path, NO_EXPIRY))
    # Installed side by side, as the replay script expects dexactl.
    sbin = tmp_path / "sbin"
    sbin.mkdir()
    shutil.copy(DEXA, sbin / "dexa")
    shutil.copy(build_path("platform", "dexactl", "dexactl"), sbin / "dexactl")
    recording = fwtest.daemon.Daemon([sbin / "dexa", "-F", "-R", "-c", ini], 34567)
    p = recording.p
    global PORT
    saved, PORT = PORT, 34567
    try:
        recording.wait_port(15, step=0.05)
        now = int(time.time())
        dhcp = [{"m": "02:00:00:00:04:01", "v4": "192.168.1.41", "lt": now, "h": "it's-$(id)",
                 "p4": [1, 3, 6, 15]},
                {"m": "02:00:00:00:04:02", "v4": "192.168.1.42", "lt": now, "h": "printer"}]
        assert call("dhcpimport", "d " + json.dumps(dhcp))["result"] == "Import successful"
        mnl = {"mac": "02:00:00:00:04:03", "ip": "192.168.1.43", "hn": "nas", "os": "Linux"}
        assert call("mnlimport", "d " + json.dumps(mnl))["result"] == "Import successful"
        doc = {"gns": [["192.168.1.44", "tv", 0, 0, "02:00:00:00:04:04"]]}
        assert call("hostorimport", "d " + json.dumps(doc))["result"] == "Import successful"
        assert "result" in call("connect", "02:00:00:00:04:05,192.168.1.45")
        assert "result" in call("disconnect", "02:00:00:00:04:02,192.168.1.42")
        first = json.loads(call("dumpcli")["result"])
        assert call("stop")["result"] is None
        assert p.wait(timeout=15) == 0
        p.communicate()
        scripts = [os.path.join(rec, "dexa_record", f)
                   for f in os.listdir(rec / "dexa_record") if f.endswith(".record.sh")]
        assert len(scripts) == 1
        # fresh store, same port as the recording's dexactl uses
        d = Daemon(tmp_path, ini_extra=NO_EXPIRY)
        try:
            r = subprocess.run(["sh", scripts[0]], capture_output=True, text=True, timeout=120)
            assert r.returncode == 0, r.stderr
            second = json.loads(call("dumpcli")["result"])
        finally:
            d.finish()
    finally:
        PORT = saved

    def strip(v):
        # Times differ between the runs; the clients and what is known of
        # them must not.
        if isinstance(v, dict):
            return {k: strip(x) for k, x in v.items() if k not in ("ct", "lt", "ut", "_ut",
                                                                   "_ct", "lastseen", "ts")}
        if isinstance(v, list):
            return [strip(x) for x in v]
        return v
    assert strip(second) == strip(first)
    text = json.dumps(first)
    for mac in ("02:00:00:00:04:01", "02:00:00:00:04:03", "02:00:00:00:04:04",
                "02:00:00:00:04:05"):
        assert mac in text


HOSTOR_TOOL = build_path("platform", "hostor_tool", "hostor-tool")
TOOL_DIR = "/tmp/.hostor-tool"


@pytest.mark.parametrize("script,expect_mac,expect_log", [
    ({"output.json": json.dumps({
        "gns": [["192.168.1.60", "media-box", 0, 0, "02:00:00:00:06:60"],
                ["127.0.0.1", "loop", 0, 0, "02:00:00:00:06:61"]],
        "srvs": [{"ver": "IPv4", "ip": "192.168.1.62", "host": ["", "cam-62"],
                  "service": "_rtsp._tcp", "port": "554"}]})},
     "02:00:00:00:06:60", None),
    ({"raw": "%%%% not base64 at all %%%%"}, None, "does not decode"),
    ({"output.json": "{\"gns\": [", "hang": ""}, None, "ran longer than 2 s"),
])
def test_address_identification_tool(tmp_path, script, expect_mac, expect_log):
    (tmp_path / "bin").mkdir()
    shutil.rmtree(TOOL_DIR, ignore_errors=True)
    os.makedirs(TOOL_DIR)
    for name, text in script.items():
        with open(os.path.join(TOOL_DIR, name), "w") as f:
            f.write(text)
    err_path = tmp_path / "dexa.err"
    log = open(err_path, "w")
    d = Daemon(tmp_path, "[hostor]\npath = %s\nexec_timeout = 2\ncheck_interval = 600\n"
               % HOSTOR_TOOL, stderr=log)
    try:
        journal = os.path.join(TOOL_DIR, "journal")
        # The tool writes its journal line after creating the file.
        assert wait_for(lambda: os.path.exists(journal) and
                        open(journal).read().endswith("\n"))
        assert open(journal).read().splitlines()[0] == \
            "run -a 192.168.1.1 -m 24 -A0 -B1 -N0"
        if expect_mac:
            assert wait_for(lambda: expect_mac in nics())
            text = nics()
            assert "02:00:00:00:06:61" not in text
            assert "192.168.1.62" in text and "_rtsp._tcp" in text
        else:
            # Once the run is said to have failed, nothing of it is taken.
            assert wait_for(lambda: expect_log in err_path.read_text(), 60), \
                err_path.read_text()[-2000:]
            assert "192.168.1" not in nics()
    finally:
        d.finish()
        log.close()
    if expect_log:
        assert expect_log in err_path.read_text()


# Counts the mDNS queries the router (10.77.0.254) sends, a line each, from
# inside a LAN node (10.77.0.1).
MDNS_QUERIES = r"""
import socket, struct
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("", 5353))
s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
             socket.inet_aton("224.0.0.251") + socket.inet_aton("10.77.0.1"))
print("ready", flush=True)
while True:
    data, src = s.recvfrom(9000)
    if src[0] == "10.77.0.254" and len(data) >= 12 and not data[2] & 0x80:
        print("query", flush=True)
"""

# One request of a user's; prints the reply. argv: port, method, params.
NOBODY_REQUEST = r"""
import json, socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=60)
s.sendall(json.dumps({"id": 1, "method": sys.argv[2], "params": sys.argv[3]}).encode())
buf, dec = b"", json.JSONDecoder()
while True:
    chunk = s.recv(65536)
    if not chunk:
        break
    buf += chunk
    try:
        print(json.dumps(dec.raw_decode(buf.decode())[0]))
        break
    except ValueError:
        pass
"""


def test_a_users_long_lan_list_holds_up_no_mdns_discovery(tmp_path):
    # Root gives a LAN list of 1,024 prefixes (no other user may set it) and
    # the scan tool hangs in
    # its first run of them: mDNS discovery, due every 2 s on the same
    # routine thread, keeps its schedule, and no other run of the tool
    # begins while that one hangs.
    (tmp_path / "bin").mkdir()
    journal = tmp_path / "journal"
    tool = tmp_path / "hostor"
    # Notes each run; hangs in those for the user's prefixes (10.0.x.1).
    write_tool(tool, 'echo "$2/$4" >> %s\ncase "$2" in 10.0.*) sleep 3600;; esac\n' % journal)

    def runs():
        try:
            return journal.read_text().splitlines()
        except FileNotFoundError:
            return []

    with fwtest.Topology(1, names=["lan"]) as topo:
        fwtest.sh("ip", "addr", "add", "10.77.0.254/24", "dev", "sw0")
        fwtest.sh("ip", "route", "add", "224.0.0.0/4", "dev", "sw0")
        listener = topo[0].popen("/usr/bin/python3", "-c", MDNS_QUERIES,
                                 stdout=subprocess.PIPE, text=True)
        queries = []
        try:
            assert listener.stdout.readline().strip() == "ready"
            threading.Thread(target=lambda: [queries.append(1) for _ in listener.stdout],
                             daemon=True).start()
            # A run that hangs ends at 60 s, and the daemon's end waits for it.
            d = fwtest.daemon.Dexa(
                tmp_path, PORT, wan="eth9", lan="10.77.0.254/24",
                extra="[hostor]\npath = %s\nexec_timeout = 60\ncheck_interval = 1\n"
                      "[mdns]\nscan_interval = 2\n[upnp]\nscan_interval = 3600\n" % tool,
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, stop_timeout=180)
            try:
                d.wait_port(15, step=0.05)
                assert wait_for(lambda: runs()[:1] == ["10.77.0.254/24"]), runs()
                lan = ",".join("10.%d.%d.1/24" % (i // 250, i % 250) for i in range(1024))
                r = fwtest.run_as(0, "/usr/bin/python3", "-c", NOBODY_REQUEST, PORT, "lanset",
                                  lan, cwd="/", timeout=120)
                assert r.returncode == 0, r.stderr
                assert json.loads(r.stdout)["result"].startswith("Success set LAN interfaces")
                assert wait_for(lambda: "10.0.0.1/24" in runs(), timeout=60), runs()[-5:]
                seen = len(queries)
                assert wait_for(lambda: len(queries) >= seen + 3, timeout=50), \
                    (len(queries) - seen, runs()[-5:])
                assert runs()[-1] == "10.0.0.1/24", runs()[-5:]
            finally:
                d.finish()
        finally:
            listener.kill()
            listener.wait()
