"""What a local user's control requests have dexa log, with the real daemon
(as root) inside the namespace runner and the user's clients as processes of
nobody (65534): every line a request causes is counted to its user, whose
lines spend no one else's budget; a log whose reader does not keep up holds
up nothing (its lines are dropped and counted); a client's text is logged as
one line."""
import fcntl
import json
import os
import termios
import threading
import time

import test_ctrl as base
from fwtest import run_as, wait_for
from fwtest.daemon import Dexa

PORT = base.PORT
NOBODY = 65534
OTHER = 4242
USERS = range(4300, 4312)
# A request only root and dexa's own user may make: every other user's is
# refused, with a line logged (of that user's budget).
REFUSED = ["connect", "02:00:00:00:00:01,192.168.1.9"]


# nobody's requests, one connection each, each answered before the next.
# argv: port, the requests as one JSON list of [method, params]. Prints one
# JSON list: each reply, or "no reply".
REQUESTS = r"""
import json, socket, sys
port, reqs = int(sys.argv[1]), json.loads(sys.stdin.read())
out = []
for k, (method, params) in enumerate(reqs):
    req = {"id": k, "method": method}
    if params is not None:
        req["params"] = params
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=20)
        s.sendall(json.dumps(req).encode())
        buf, dec = b"", json.JSONDecoder()
        while True:
            chunk = s.recv(65536)
            if not chunk:
                out.append("no reply")
                break
            buf += chunk
            try:
                out.append(dec.raw_decode(buf.decode())[0])
                break
            except ValueError:
                pass
        s.close()
    except OSError:
        out.append("no reply")
print(json.dumps(out))
"""


def as_user(uid, reqs):
    r = run_as(uid, "/usr/bin/python3", "-c", REQUESTS, PORT, input=json.dumps(reqs),
               cwd="/", timeout=300)
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout)


class Log:
    """dexa's standard error, a pipe read only when asked to."""

    def __init__(self, tmp_path):
        self.r, w = os.pipe()
        self.d = Dexa(tmp_path, PORT, run="/run", stderr=w)
        os.close(w)
        self.text = b""
        self.thread = None

    def read_on(self):
        """From now on, read all along."""
        def loop():
            while True:
                chunk = os.read(self.r, 65536)
                if not chunk:
                    return
                self.text += chunk
        self.thread = threading.Thread(target=loop, daemon=True)
        self.thread.start()
        # Until what the pipe held is read.
        assert wait_for(lambda: fcntl.ioctl(self.r, termios.FIONREAD, b"\0\0\0\0") ==
                        b"\0\0\0\0", timeout=30)

    def finish(self):
        if self.thread is None:
            self.read_on()
        self.d.finish()
        self.thread.join(timeout=30)
        os.close(self.r)
        return self.text.decode("utf-8", "replace")


def test_a_users_lines_spend_its_own_budget_and_a_full_log_holds_up_no_one(tmp_path):
    log = Log(tmp_path)
    try:
        log.d.wait_port()
        c = base.Client()
        assert base.result(c.call("filterwan", "1")) == "Success set filter_wan to 1"
        # The log is not read: its pipe takes some 64 KB. nobody's refused
        # requests would have 300 lines logged, and a loop of them more,
        # and the control loop waited on the pipe for good.
        got = as_user(NOBODY, [REFUSED] * 300)
        assert all(isinstance(g, dict) and "Permission denied" in g["error"]["message"]
                   for g in got), got[:3]
        # Twelve more users, each with its own 100 lines: the pipe fills, and
        # the lines it has no room for are dropped, not waited for.
        for uid in USERS:
            got = as_user(uid, [REFUSED] * 150)
            assert "Permission denied" in got[-1]["error"]["message"], (uid, got[-1])
        assert "Controller port" in base.result(c.call("showconf"))
        # nobody's refusals spend nobody's lines, not root's.
        got = as_user(NOBODY, [["dumpcli", "/run/nobody-%d.json" % k] for k in range(120)])
        assert all(isinstance(g, dict) and "error" in g for g in got), got[:3]
        log.read_on()
        assert base.error(c.call("showconf", "/etc/dexa-conf.txt")) == \
            (-32602, "Path not allowed: /etc/dexa-conf.txt")
        # A client's text is one line, as it came.
        assert base.error(c.call("scan", "10.0.0.1\nFORGED line")) == \
            (-32603, "Failed to perform scan on IP: 10.0.0.1\nFORGED line")
        assert c.call("stop").get("result", 1) is None
        assert log.d.p.wait(timeout=10) == 0
        c.close()
    finally:
        err = log.finish()
    lines = err.splitlines()
    assert "Path not allowed: /etc/dexa-conf.txt" in err
    # Of nobody's 420 lines, its 100 a minute were taken (and its note).
    assert sum("from uid %d" % NOBODY in ln for ln in lines) <= 202
    assert "More messages of control requests of user %d this minute are not logged" % NOBODY \
        in err
    assert "log lines dropped so far: the log did not take them in time" in err
    assert not any(ln.startswith("FORGED") for ln in lines)
    assert "Failed to perform scan with argument: 10.0.0.1\\x0aFORGED line" in err


# nobody's connections, each served one request and then reset in the
# middle of the next: an error on the connection each. argv: port, count.
RESETS = r"""
import socket, struct, sys
port, count = int(sys.argv[1]), int(sys.argv[2])
for _ in range(count):
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    s.sendall(b'{"id":1,"method":"dumpitf"}')
    s.recv(65536)
    s.sendall(b'{"id":2,"meth')
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    s.close()
"""


def test_a_users_resets_spend_its_own_lines(tmp_path):
    log = Log(tmp_path)
    resets = 400
    try:
        log.d.wait_port()
        log.read_on()
        start = time.monotonic()
        r = run_as(NOBODY, "/usr/bin/python3", "-c", RESETS, PORT, resets, cwd="/", timeout=600)
        assert r.returncode == 0, r.stderr
        minutes = int((time.monotonic() - start) // 60) + 1
        c = base.Client()
        assert "Controller port" in base.result(c.call("showconf"))
        assert c.call("stop").get("result", 1) is None
        assert log.d.p.wait(timeout=10) == 0
        c.close()
    finally:
        err = log.finish()
    # Every line the user's connections caused is of its budget: at most its
    # 100 a minute (and the note), not one per reset.
    caused = [ln for ln in err.splitlines() if "Error occurred" in ln]
    assert len(caused) <= 101 * (minutes + 1), (len(caused), resets, minutes)


def test_a_clients_text_is_one_line_by_every_line_end(tmp_path):
    # Line ends beyond the ASCII controls: NEL (U+0085, a C1 control, which
    # is also the CSI of 8-bit terminals' kin), the line and paragraph
    # separators, and the raw bytes 0x85 and 0x9b outside UTF-8.
    log = Log(tmp_path)
    texts = ["10.0.0.1\u0085FORGED nel", "10.0.0.1\u2028FORGED ls", "10.0.0.1\u2029FORGED ps",
             "10.0.0.1\u009b31mFORGED csi"]
    raw = b'{"id":9,"method":"scan","params":"10.0.0.1\x85FORGED raw nel\x9b31m"}'
    try:
        log.d.wait_port()
        log.read_on()
        # (Scans are root's and dexa's own user's.)
        got = as_user(0, [["scan", t] for t in texts])
        assert all("error" in g for g in got), got
        r = run_as(0, "/usr/bin/python3", "-c",
                   "import socket,sys;s=socket.create_connection(('127.0.0.1',%d),timeout=20);"
                   "s.sendall(sys.stdin.buffer.read());print(s.recv(4096))" % PORT,
                   input=raw, text=False, cwd="/", timeout=60)
        assert r.returncode == 0, r.stderr
        c = base.Client()
        assert c.call("stop").get("result", 1) is None
        assert log.d.p.wait(timeout=10) == 0
        c.close()
    finally:
        err = log.finish()
    lines = err.splitlines()
    scans = [ln for ln in lines if "Failed to perform scan with argument" in ln]
    assert len(scans) == len(texts) + 1, scans
    # Each text on its own line; no line begins with what a client wrote,
    # and no C1 control reaches the log as such.
    assert not any(ln.lstrip().startswith("FORGED") for ln in lines), \
        [ln for ln in lines if "FORGED" in ln]
    assert not any(0x80 <= ord(ch) <= 0x9f or ch in "\u2028\u2029" for ch in err)


def test_a_users_failing_imports_hide_no_one_elses_import_failed(tmp_path):
    # A line logged once a minute is once a minute per user: nobody's
    # imports are refused (imports are root's and dexa's own user's), and
    # root's failing imports have their "Import failed" logged once.
    log = Log(tmp_path)
    try:
        log.d.wait_port()
        log.read_on()
        failing = ["hostorimport", "d not json"]
        got = as_user(NOBODY, [failing, failing])
        assert all(g["error"]["message"] == "Permission denied: hostorimport is taken only "
                   "from root or dexa's user" for g in got), got
        c = base.Client()
        assert base.error(c.call(*failing)) == \
            (-32603, "Import data type 1, 2 failed with error code: -1")
        assert base.error(c.call(*failing))[0] == -32603
        assert c.call("stop").get("result", 1) is None
        assert log.d.p.wait(timeout=10) == 0
        c.close()
    finally:
        err = log.finish()
    # Root's two: one line.
    assert sum("Import failed with error code: -1" in ln for ln in err.splitlines()) == 1, err
