"""A local user who is not root against dexa, inside the namespace runner:
clients of the control port running as nobody (65534), and links, files
and folders planted by nobody where dexa writes its dumps, log and record.
dexa runs as root, as on the router."""
import glob
import json
import os
import signal
import socket
import stat
import subprocess
import time

import pytest

import test_ctrl as base
from fwtest import run_as, wait_for
from fwtest.daemon import run_dexa
from fwtest.jsonrpc_peer import jsonrpc_call

PORT = base.PORT
NOBODY = 65534
SECRET = "root's secret\n"


def as_nobody(*argv, **kw):
    return run_as(NOBODY, *argv, timeout=20, **kw)


def call_as_nobody(method, params=None, host="127.0.0.1"):
    return jsonrpc_call(PORT, method, params, host=host, timeout=10, user=NOBODY)


def victim(path="/run/victim"):
    with open(path, "w") as f:
        f.write(SECRET)
    os.chmod(path, 0o600)
    return path


def intact(path):
    st = os.lstat(path)
    with open(path) as f:
        return f.read() == SECRET and stat.S_IMODE(st.st_mode) == 0o600 and st.st_uid == 0


DENIED = "Permission denied: %s is taken only from root or dexa's user"


@pytest.mark.parametrize("addr", ["127.0.0.1", "::1"])
def test_only_root_may_stop_or_have_files_written_and_read(tmp_path, addr):
    v = victim()
    d = base.Daemon(tmp_path, "ctl_addr = %s\n" % addr)
    try:
        if addr == "::1":
            assert wait_for(lambda: subprocess.run(
                ["ss", "-Htln", "sport = :%d" % PORT], capture_output=True,
                text=True).stdout.strip())
        else:
            d.wait_port()
        cases = [
            ("stop", None),
            # The level decides what every user's requests have logged.
            ("debuglevel", "0"),
            ("showconf", v),
            ("dumpcli", "/tmp/nobody-dump.json"),
            ("export", "/tmp/nobody-export.json"),
            ("dhcpimport", "f " + v),
            # Settings and the store are root's and dexa's own user's too.
            ("filterwan", "0"),
        ]
        for method, params in cases:
            rep = call_as_nobody(method, params, host=addr)
            assert rep.get("error") == {"code": -32603, "message": DENIED % method}, (method, rep)
        assert d.p.poll() is None
        assert intact(v)
        assert not glob.glob("/tmp/nobody-*")
        # What writes nothing and stops nothing stays open to every local
        # user: the dumps answered inline.
        rep = call_as_nobody("dumpcli", host=addr)
        assert "result" in rep and json.loads(rep["result"]) is not None
        # Root is served.
        c = base.Client(host=addr)
        assert base.result(c.call("showconf", "/run/dexa-conf.txt")) == \
            "Dump to file /run/dexa-conf.txt done"
        assert "Controller port: %d" % PORT in open("/run/dexa-conf.txt").read()
        assert c.call("stop").get("result", 1) is None
        assert d.p.wait(timeout=10) == 0
    finally:
        d.finish()
        for p in ("/run/victim", "/run/dexa-conf.txt"):
            if os.path.exists(p):
                os.unlink(p)


# A client running as nobody that sends a restricted request and closes its
# connection at once, each time while another of its connections keeps the
# control loop busy with a costly dump: the server gets to the connection
# only once the client's close has been acknowledged, when its socket is kept
# by the kernel alone (FIN_WAIT2 or TIME_WAIT, no inode, shown with user 0 in
# /proc/net/tcp, which the server used to trust). argv: host,
# port, the attempts as a JSON list of [method, params]; prints, as one JSON
# list, what the busy connection was answered each time ("gone" when the
# daemon no longer took connections).
CLOSE_AT_ONCE = r"""
import json, socket, sys, time
host, port, attempts = sys.argv[1], int(sys.argv[2]), json.loads(sys.argv[3])
ua = ("Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
      "Chrome/120.0.0.0 Safari/537.36")


def busy(k):
    # A dump of the whole store of some thousands of leases, built whole
    # before it is found too large to answer inline: 0.1 s of work and more
    # (imports are root's and dexa's own user's, not nobody's).
    return json.dumps({"id": 1, "method": "fulldumpcli"}).encode()


def reply(s):
    got = b""
    while True:
        try:
            chunk = s.recv(65536)
        except OSError:
            break
        if not chunk:
            break
        got += chunk
        try:
            json.loads(got)
            break
        except ValueError:
            pass
    s.close()
    return got.decode("utf-8", "replace")[:80]


out = []
for k, (method, params) in enumerate(attempts):
    req = {"id": 2, "method": method}
    if params is not None:
        req["params"] = params
    try:
        # Two imports that arrive whole at about the same time run one
        # after the other.
        a = [socket.create_connection((host, port), timeout=30) for _ in range(2)]
        for i, s in enumerate(a):
            s.sendall(busy(2 * k + i))
        time.sleep(0.05)  # the imports have arrived and run
        b = socket.create_connection((host, port), timeout=5)
        b.sendall(json.dumps(req).encode())
        b.close()
    except OSError:
        out.append("gone")
        continue
    got = [reply(s) for s in a]
    out.append(got[0] if got[0] == got[1] else repr(got))
print(json.dumps(out))
"""

UA_MAC = "02:77:00:00:00:77"


@pytest.mark.parametrize("addr", ["127.0.0.1", "::1"])
def test_a_client_that_closed_is_not_taken_for_root(tmp_path, addr):
    v = victim()
    ua_file = "/run/root-ua.txt"
    with open(ua_file, "w") as f:
        f.write("[%d] 192.168.1.77, %s, Mozilla/5.0 (X11; Linux x86_64) Firefox/120.0\n"
                % (int(time.time()), UA_MAC))
    os.chmod(ua_file, 0o600)
    d = base.Daemon(tmp_path, "ctl_addr = %s\nmax_nics = 40000\nmax_hosts = 40000\n" % addr)
    try:
        d.wait_port(host=addr)
        # Root's leases: what makes nobody's dumps costly.
        leases = [{"m": "02:00:00:31:%02X:%02X" % (i >> 8, i & 255),
                   "v4": "10.31.%d.%d" % (i // 250, i % 250 + 1), "h": "host-%d" % i}
                  for i in range(6000)]
        assert base.result(base.Client(host=addr).call(
            "dhcpimport", "d " + json.dumps(leases))) == "Import successful"
        attempts = [["dumpcli", v]] * 3 + [["dumpcli", "/run/nobody-%d" % i] for i in range(3)] \
            + [["uaimport", "f " + ua_file]] * 2 + [["stop", None]] * 2
        r = run_as(NOBODY, "/usr/bin/python3", "-c", CLOSE_AT_ONCE, addr, PORT,
                   json.dumps(attempts), cwd="/", timeout=120)
        assert r.returncode == 0, r.stderr
        busy = json.loads(r.stdout)
        taken = []
        # A stop obeyed last may take a moment to end the daemon.
        if wait_for(lambda: d.p.poll() is not None, timeout=1.5):
            taken.append("stop obeyed")
        else:
            c = base.Client(host=addr)
            assert base.result(c.call("dumpnic", "/run/root-nics")) == \
                "Dump to file /run/root-nics done"
            if UA_MAC in open("/run/root-nics").read():
                taken.append("root's 0600 file imported")
        if not intact(v):
            taken.append("root's 0600 file replaced by a dump")
        dumps = glob.glob("/run/nobody-*")
        if dumps:
            taken.append("%d of 3 dumps written as root" % len(dumps))
        assert not taken, "requests of a closed client of nobody taken as root's: " + \
            ", ".join(taken)
        # The loop was kept busy: both dumps were built each time (and found
        # too large to answer inline).
        assert len(busy) == len(attempts) and \
            all('"Dumped data ' in b for b in busy), busy
        # Root, waiting for its answer, is still served.
        assert base.result(c.call("dumpcli", "/run/root-dump")) == \
            "Dump to file /run/root-dump done"
        assert c.call("stop").get("result", 1) is None
        assert d.p.wait(timeout=10) == 0
        c.close()
    finally:
        err = d.finish()
        for p in glob.glob("/run/nobody-*") + ["/run/victim", ua_file, "/run/root-dump",
                                               "/run/root-nics"]:
            if os.path.lexists(p):
                os.unlink(p)
    # Each request was read, and refused as one of a peer with no user.
    for method in ("dumpcli", "uaimport", "stop"):
        assert "Refused %s from uid -1" % method in err, method


PLANT = {
    "/tmp/planted-file": "open(p, 'w').write('nobody\\'s\\n')",
    "/tmp/planted-link": "os.symlink('/run/victim', p)",
    "/tmp/planted-dir/x.json": "os.mkdir(os.path.dirname(p)); os.chmod(os.path.dirname(p), 0o777)",
}


def test_files_of_others_are_never_replaced(tmp_path):
    v = victim()
    # The folders dexa may write to include fs:tmp; here it is /tmp itself.
    d = base.Daemon(tmp_path, "[fs]\ntmp = /tmp\n")
    try:
        d.wait_port()
        for path, code in PLANT.items():
            plant_as_nobody("p = %r\n%s\n" % (path, code))
        c = base.Client()
        for path in PLANT:
            for method in ("dumpcli", "export"):
                code, msg = base.error(c.call(method, path))
                assert (code, msg) == (-32603, "Failed to open file %s" % path), (method, path)
        assert open("/tmp/planted-file").read() == "nobody's\n"
        assert os.stat("/tmp/planted-file").st_uid == NOBODY
        assert os.readlink("/tmp/planted-link") == v and intact(v)
        assert os.listdir("/tmp/planted-dir") == []
        # nobody's file is not read either.
        assert base.error(c.call("dhcpimport", "f /tmp/planted-file"))[0] == -32603
        # Root's own file in /tmp is replaced, and a new one is made.
        for path in ("/tmp/dexa-dump.json", "/tmp/dexa-dump.json", "/tmp/dexa-new.json"):
            assert base.result(c.call("dumpcli", path)) == "Dump to file %s done" % path
            assert os.stat(path).st_uid == 0
        c.close()
    finally:
        d.finish()
        for p in ("/run/victim", "/tmp/planted-file", "/tmp/planted-link", "/tmp/dexa-dump.json",
                  "/tmp/dexa-new.json"):
            if os.path.lexists(p):
                os.unlink(p)
        subprocess.run(["rm", "-rf", "/tmp/planted-dir"])


def run_daemon(tmp_dir, *args, during=None):
    """dexa with fs:tmp at tmp_dir and args, stopped once it listens."""
    ini = "/run/dexa-trust.ini"
    with open(ini, "w") as f:
        f.write("[fs]\ntmp = %s\n[dexa]\nwan = eth0\nctl_port = %d\n" % (tmp_dir, PORT))
    return run_dexa(ini, *args, during=during)


def plant_as_nobody(code):
    r = as_nobody("/usr/bin/python3", "-c", "import os, time\n" + code, cwd="/")
    assert r.returncode == 0, r.stderr


@pytest.mark.parametrize("plant, folder_mode", [
    ("os.symlink('/run/victim', '/tmp/logs/dexa.log')", 0o1777),  # a link
    ("open('/tmp/logs/dexa.log', 'w').write('nobody\\n')", 0o1777),  # nobody's file
    ("", 0o777),  # a folder anyone may change
])
def test_log_only_in_a_folder_of_its_own_and_never_through_a_link(plant, folder_mode):
    v = victim()
    os.mkdir("/tmp/logs")
    os.chmod("/tmp/logs", folder_mode)
    try:
        if plant:
            plant_as_nobody(plant)
        before = open("/tmp/logs/dexa.log").read() if os.path.isfile("/tmp/logs/dexa.log") \
            else None
        err = run_daemon("/tmp/logs", "-l")
        assert "Fail to open log file /tmp/logs/dexa.log" in err
        assert intact(v)
        if before is not None and not os.path.islink("/tmp/logs/dexa.log"):
            assert open("/tmp/logs/dexa.log").read() == before
        if not plant:
            assert not os.path.exists("/tmp/logs/dexa.log")
    finally:
        subprocess.run(["rm", "-rf", "/tmp/logs", "/run/victim"])


def test_log_in_a_sticky_folder_when_nothing_is_planted():
    os.mkdir("/tmp/logs")
    os.chmod("/tmp/logs", 0o1777)
    try:
        err = run_daemon("/tmp/logs", "-l")
        assert "Fail to open log file" not in err
        st = os.lstat("/tmp/logs/dexa.log")
        assert stat.S_ISREG(st.st_mode) and st.st_uid == 0
        assert "Exit handler called" in open("/tmp/logs/dexa.log").read()
    finally:
        subprocess.run(["rm", "-rf", "/tmp/logs"])


def test_record_only_in_a_folder_of_its_own():
    v = victim()
    try:
        # nobody makes the record folder, open to all, with links at the
        # names the next seconds' scripts would get.
        plant_as_nobody(
            "os.mkdir('/tmp/dexa_record'); os.chmod('/tmp/dexa_record', 0o777)\n"
            "now = time.time()\n"
            "for i in range(-2, 30):\n"
            "    t = time.strftime('%Y%m%d%H%M%S', time.localtime(now + i))\n"
            "    os.symlink('/run/victim', '/tmp/dexa_record/dexdb_%s.record.sh' % t)\n")
        err = run_daemon("/tmp", "-R")
        assert "Fail to create directory /tmp/dexa_record for record file, end" in err
        assert intact(v)
        assert all(os.path.islink(p) for p in glob.glob("/tmp/dexa_record/*"))
        # A folder of dexa's own: made 0700, the script in it.
        subprocess.run(["rm", "-rf", "/tmp/dexa_record"], check=True)
        err = run_daemon("/tmp", "-R")
        st = os.lstat("/tmp/dexa_record")
        assert stat.S_ISDIR(st.st_mode) and stat.S_IMODE(st.st_mode) == 0o700 and st.st_uid == 0
        scripts = glob.glob("/tmp/dexa_record/dexdb_*.record.sh")
        assert len(scripts) == 1 and open(scripts[0]).read().endswith("# End of record\n")
    finally:
        subprocess.run(["rm", "-rf", "/tmp/dexa_record", "/run/victim"])


# A client that sends its request and then shuts its sending side while it
# waits for the answer ("shut"), keeps it open ("open"), or closes at once
# ("close"). argv: address, port, family (4 or 6), mode, request. Prints
# "sent" once the request (and the end) is out, then what came back.
HALF = r"""
import json, socket, sys
host, port, fam, mode, req = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5]
s = socket.socket(socket.AF_INET6 if fam == "6" else socket.AF_INET, socket.SOCK_STREAM)
s.settimeout(20)
s.connect((host, port))
s.sendall(req.encode())
if mode == "shut":
    s.shutdown(socket.SHUT_WR)
elif mode == "close":
    s.close()
print("sent", flush=True)
if mode == "close":
    sys.exit(0)
buf = b""
while True:
    try:
        chunk = s.recv(65536)
    except OSError:
        break
    if not chunk:
        break
    buf += chunk
    if mode == "open":
        try:
            json.loads(buf)
            break
        except ValueError:
            pass
print(buf.decode("utf-8", "replace"), flush=True)
"""


def before_accept(d, uid, host, family, mode, method, params):
    """One request of a client of uid that has sent it (and shut its side,
    or closed) before dexa accepts its connection: dexa is stopped
    meanwhile, so the kernel alone takes the connection, the request and the
    end. What the client read."""
    req = json.dumps({"jsonrpc": "2.0", "id": 1, "method": method, "params": params})
    os.kill(d.p.pid, signal.SIGSTOP)
    try:
        p = subprocess.Popen(["setpriv", "--reuid=%d" % uid, "--regid=%d" % uid, "--clear-groups",
                              "/usr/bin/python3", "-c", HALF, host, str(PORT), family, mode, req],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, cwd="/")
        assert p.stdout.readline().strip() == "sent", p.stderr.read()
        time.sleep(0.05)  # the end is acknowledged: the client's socket waits in FIN_WAIT2
    finally:
        os.kill(d.p.pid, signal.SIGCONT)
    out, err = p.communicate(timeout=30)
    assert p.returncode == 0, err
    return out.strip()


@pytest.mark.parametrize("uid, listen, host, family, mode", [
    (0, "127.0.0.1", "127.0.0.1", "4", "shut"),
    (0, "::1", "::1", "6", "shut"),
    # An IPv6 socket connected through the v4-mapped address to the IPv4
    # listener, with its side shut and kept open.
    (0, "127.0.0.1", "::ffff:127.0.0.1", "6", "shut"),
    (0, "127.0.0.1", "::ffff:127.0.0.1", "6", "open"),
    (NOBODY, "127.0.0.1", "127.0.0.1", "4", "shut"),
    (NOBODY, "127.0.0.1", "::ffff:127.0.0.1", "6", "shut"),
    # Last round's attack: nobody's client that closed before the accept
    # (its socket kept by the kernel alone, shown with user 0).
    (NOBODY, "127.0.0.1", "127.0.0.1", "4", "close"),
], ids=["root-v4-shut", "root-v6-shut", "root-mapped-shut", "root-mapped-open", "nobody-v4-shut",
        "nobody-mapped-shut", "nobody-closed"])
def test_a_client_that_shut_its_side_keeps_its_user(tmp_path, uid, listen, host, family, mode):
    d = base.Daemon(tmp_path, "ctl_addr = %s\n" % listen)
    tries = 20 if mode != "close" else 10
    try:
        d.wait_port(host=listen)
        obeyed, answers = 0, []
        for k in range(tries):
            method = "export" if k == tries - 2 else "dumpcli"
            path = "/run/hc-%d.json" % k
            out = before_accept(d, uid, host, family, mode, method, path)
            answers.append(out)
            if os.path.exists(path):
                obeyed += 1
                assert "Dump to file %s done" % path in out, out
            elif mode != "close":
                assert (DENIED % method) in out, out
        # Then stop, the same way.
        out = before_accept(d, uid, host, family, mode, "stop", None)
        stopped = wait_for(lambda: d.p.poll() is not None, timeout=1.5) is True
        if uid == 0:
            assert (obeyed, stopped) == (tries, True), (obeyed, stopped, answers[:3], out)
            assert d.p.returncode == 0
        else:
            assert (obeyed, stopped) == (0, False), (obeyed, stopped, answers[:3], out)
            # Root is served all the same.
            c = base.Client(host=listen)
            assert c.call("stop").get("result", 1) is None
            assert d.p.wait(timeout=10) == 0
    finally:
        err = d.finish()
        for p in glob.glob("/run/hc-*.json"):
            os.unlink(p)
    if uid != 0:
        # Refused as a peer of nobody while its socket was held, as one with
        # no user once it had closed.
        assert "Refused dumpcli from uid %d" % (-1 if mode == "close" else NOBODY) in err


# A client of nobody that sends its request and resets its connection
# (SO_LINGER 0) at once, from a port of its own; prints the port. The
# connection's four addresses are free again as soon as the reset is in,
# while the request stays readable on the socket dexa has yet to accept.
RESET = r"""
import socket, struct, sys
host, port, req = sys.argv[1], int(sys.argv[2]), sys.argv[3]
s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
s.bind((host, 0))
s.connect((host, port))
s.sendall(req.encode())
mine = s.getsockname()[1]
s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
s.close()
print(mine, flush=True)
"""


def reset_then_root_on_its_port(d, method, params):
    """nobody's request left on a reset connection, then root's client on
    the same four addresses, both before dexa accepts either (dexa is
    stopped meanwhile). Root's client, open, not yet accepted."""
    req = json.dumps({"jsonrpc": "2.0", "id": 1, "method": method, "params": params})
    os.kill(d.p.pid, signal.SIGSTOP)
    try:
        r = as_nobody("/usr/bin/python3", "-c", RESET, "127.0.0.1", str(PORT), req, cwd="/")
        assert r.returncode == 0, r.stderr
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("127.0.0.1", int(r.stdout)))
        s.settimeout(10)
        s.connect(("127.0.0.1", PORT))
        c = base.Client.__new__(base.Client)  # on this socket
        c.sock, c.buf, c.next_id = s, b"", 1
    finally:
        os.kill(d.p.pid, signal.SIGCONT)
    return c


def test_a_reset_clients_request_is_not_taken_for_the_next_client_on_its_port(tmp_path):
    v = victim()
    d = base.Daemon(tmp_path)
    try:
        d.wait_port()
        for k in range(6):
            planted = "/run/reset-%d.json" % k
            method, params = [("export", planted), ("dumpcli", planted),
                              ("dhcpimport", "f " + v)][k % 3]
            c = reset_then_root_on_its_port(d, method, params)
            # Root, on the addresses nobody's connection had, is served.
            mine = "/run/root-%d.txt" % k
            assert base.result(c.call("showconf", mine)) == "Dump to file %s done" % mine
            c.close()
            assert not os.path.exists(planted)
        c = reset_then_root_on_its_port(d, "stop", None)
        assert base.result(c.call("dumpcli")) is not None
        c.close()
        assert d.p.poll() is None
        assert intact(v)
        c = base.Client()
        assert c.call("stop").get("result", 1) is None
        assert d.p.wait(timeout=10) == 0
    finally:
        err = d.finish()
        for p in glob.glob("/run/reset-*") + glob.glob("/run/root-*"):
            os.unlink(p)
        os.unlink("/run/victim")
    assert "Refused export from uid -1" in err


def test_root_over_ipv6_link_local_is_root_and_nobody_is_nobody(tmp_path):
    # A link-local address of the router on an interface of its own: the
    # peer's socket is found on that interface.
    subprocess.run(["ip", "link", "add", "ll0", "type", "veth", "peer", "name", "ll1"], check=True)
    try:
        for dev in ("ll0", "ll1"):
            subprocess.run(["ip", "link", "set", dev, "up"], check=True)
        subprocess.run(["ip", "-6", "addr", "add", "fe80::77/64", "dev", "ll0", "nodad"],
                       check=True)
        d = base.Daemon(tmp_path, "ctl_addr = ::\n")
        try:
            assert wait_for(lambda: subprocess.run(
                ["ss", "-Htln", "sport = :%d" % PORT], capture_output=True,
                text=True).stdout.strip())
            host = "fe80::77%ll0"
            rep = call_as_nobody("showconf", "/run/ll-nobody.txt", host=host)
            assert rep.get("error") == {"code": -32603, "message": DENIED % "showconf"}, rep
            assert not os.path.exists("/run/ll-nobody.txt")
            c = base.Client(host=host)
            assert base.result(c.call("showconf", "/run/ll-root.txt")) == \
                "Dump to file /run/ll-root.txt done"
            assert c.call("stop").get("result", 1) is None
            assert d.p.wait(timeout=10) == 0
        finally:
            err = d.finish()
            for p in ("/run/ll-root.txt", "/run/ll-nobody.txt"):
                if os.path.exists(p):
                    os.unlink(p)
        assert "Refused showconf from uid %d" % NOBODY in err
    finally:
        subprocess.run(["ip", "link", "del", "ll0"])


# A client whose socket is bound to an interface (SO_BINDTODEVICE, as a
# tool given "--interface lo" has it), on each family and listener. argv:
# host, port, family (4 or 6), interface, request; prints what came back.
BOUND = r"""
import socket, sys
host, port, fam, dev, req = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5]
s = socket.socket(socket.AF_INET6 if fam == "6" else socket.AF_INET, socket.SOCK_STREAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, dev.encode())
s.settimeout(20)
s.connect((host, port))
s.sendall(req.encode())
print(s.recv(65536).decode("utf-8", "replace"), flush=True)
"""


@pytest.mark.parametrize("listen, host, family", [
    ("127.0.0.1", "127.0.0.1", "4"),
    ("::", "::1", "6"),
    ("::", "::ffff:127.0.0.1", "6"),
], ids=["v4", "v6", "mapped"])
def test_a_client_bound_to_an_interface_keeps_its_user(tmp_path, listen, host, family):
    d = base.Daemon(tmp_path, "ctl_addr = %s\n" % listen)
    try:
        assert wait_for(lambda: subprocess.run(
            ["ss", "-Htln", "sport = :%d" % PORT], capture_output=True,
            text=True).stdout.strip())
        for uid in (NOBODY, 0):
            path = "/run/bound-%d.txt" % uid
            req = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "showconf", "params": path})
            r = run_as(uid, "/usr/bin/python3", "-c", BOUND, host, PORT, family, "lo", req,
                       cwd="/", timeout=30)
            assert r.returncode == 0, r.stderr
            if uid == 0:
                assert "Dump to file %s done" % path in r.stdout, r.stdout
            else:
                assert (DENIED % "showconf") in r.stdout, r.stdout
                assert not os.path.exists(path)
        c = base.Client(host=host)
        assert c.call("stop").get("result", 1) is None
        assert d.p.wait(timeout=10) == 0
    finally:
        err = d.finish()
        for p in glob.glob("/run/bound-*.txt"):
            os.unlink(p)
    assert "Refused showconf from uid %d" % NOBODY in err


# nobody's client bound to the loopback interface: it sends its request from
# a port of its own and keeps its connection open; prints "sent". Its socket
# being bound, a socket bound to no interface may take the same four
# addresses beside it.
BOUND_KEPT = r"""
import json, socket, sys, time
port, req, src = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, b"lo")
s.bind(("127.0.0.1", src))
s.connect(("127.0.0.1", port))
s.sendall(req.encode())
print("sent", flush=True)
sys.stdin.read()
"""


def test_root_beside_a_bound_client_on_its_addresses_is_not_given_its_request(tmp_path):
    # Before the accept, root's client takes the four addresses of nobody's
    # open, bound one: root's first handshake resets nobody's connection
    # (whose request stays readable), its next one makes root's own. The
    # request left behind is nobody's (no user), root's connection is root's.
    d = base.Daemon(tmp_path)
    try:
        d.wait_port()
        for k in range(3):
            planted, src = "/run/beside-%d.json" % k, 45100 + k
            req = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "export", "params": planted})
            os.kill(d.p.pid, signal.SIGSTOP)
            try:
                p = subprocess.Popen(["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY,
                                      "--clear-groups", "/usr/bin/python3", "-c", BOUND_KEPT,
                                      str(PORT), req, str(src)],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                     cwd="/")
                assert p.stdout.readline().strip() == "sent"
                s = socket.socket()
                s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                s.bind(("127.0.0.1", src))
                s.settimeout(20)
                s.connect(("127.0.0.1", PORT))
            finally:
                os.kill(d.p.pid, signal.SIGCONT)
            c = base.Client.__new__(base.Client)
            c.sock, c.buf, c.next_id = s, b"", 1
            mine = "/run/beside-root-%d.txt" % k
            assert base.result(c.call("showconf", mine)) == "Dump to file %s done" % mine
            c.close()
            p.communicate(input="", timeout=20)
            assert not os.path.exists(planted)
        c = base.Client()
        assert c.call("stop").get("result", 1) is None
        assert d.p.wait(timeout=10) == 0
    finally:
        err = d.finish()
        for p in glob.glob("/run/beside-*"):
            os.unlink(p)
    assert "Refused export from uid -1" in err
