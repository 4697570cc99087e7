"""dexa as on the router, daemonized, logging to syslog (/dev/log), inside
the namespace runner: the log's reader is another process, which any local
user can keep busy (/dev/log takes datagrams from everyone). A control
request of a user other than root, whose line the log has no room for, must
not hold up the control loop, and root's requests are still answered."""
import os
import signal
import socket
import subprocess
import threading

import pytest

import test_ctrl as base
from fwtest import run_as, wait_for
from fwtest.daemon import DEXA, alive, dexa_ini, port_open

PORT = base.PORT
NOBODY = 65534

# Device nodes a program needs, taken over into the private /dev.
NODES = ("null", "zero", "full", "random", "urandom", "tty")


@pytest.fixture
def dev_log():
    """A /dev of the node's own (the machine has no /dev/log, and the
    node's mounts are its own), with /dev/log a datagram socket open to every
    user, read by a thread while reader.set() (cleared: it takes nothing, as
    a syslog daemon that has fallen behind)."""
    subprocess.run(["mkdir", "-p", "/run/hostdev"], check=True)
    subprocess.run(["mount", "--rbind", "/dev", "/run/hostdev"], check=True)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=755", "devtmp", "/dev"], check=True)
    for n in NODES:
        open("/dev/" + n, "w").close()
        subprocess.run(["mount", "--bind", "/run/hostdev/" + n, "/dev/" + n], check=True)
    os.symlink("/proc/self/fd", "/dev/fd")
    s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    s.bind("/dev/log")
    os.chmod("/dev/log", 0o666)
    reader = threading.Event()
    reader.set()
    # Set while the thread, told to stop taking (reader cleared), takes no
    # more: a recv under way when it was told may still take one datagram.
    reader.parked = threading.Event()
    done = threading.Event()

    def loop():
        while not done.is_set():
            if not reader.is_set():
                reader.parked.set()
                reader.wait()
                reader.parked.clear()
            s.settimeout(0.2)
            try:
                s.recv(65536)
            except OSError:
                pass
    t = threading.Thread(target=loop, daemon=True)
    t.start()
    try:
        yield reader
    finally:
        reader.set()
        done.set()
        t.join(timeout=10)
        s.close()
        subprocess.run(["umount", "-l", "/dev"])
        subprocess.run(["umount", "-l", "/run/hostdev"])


# As nobody: fills /dev/log's queue (datagrams until the socket takes no
# more) and prints how many it took.
FILL = r"""
import socket
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.connect("/dev/log")
n = 0
while True:
    try:
        s.send(b"<13>nobody: filler %d" % n, socket.MSG_DONTWAIT)
    except BlockingIOError:
        break
    n += 1
print(n)
"""


# As nobody: sends stop (refused, with a line logged), says "sent", then
# prints the reply.
REFUSED = r"""
import json, socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=120)
s.sendall(json.dumps({"id": 1, "method": "stop"}).encode())
print("sent", flush=True)
print(s.recv(4096).decode(), flush=True)
"""


# "behind": the log's reader takes nothing and nobody has filled what the
# socket holds; "reading": the honest twin, a log that keeps up.
@pytest.mark.parametrize("behind", [True, False], ids=["behind", "reading"])
def test_a_users_request_does_not_wait_for_a_busy_syslog(tmp_path, dev_log, behind):
    reader = dev_log
    (tmp_path / "bin").mkdir()
    ini = tmp_path / "dexa.ini"
    ini.write_text(dexa_ini(tmp_path, PORT, run="/run"))
    # Daemonized: standard error is /dev/null, every line goes to syslog.
    r = subprocess.run([DEXA, "-c", str(ini)], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    assert wait_for(lambda: os.path.exists("/run/dexa.pid"))
    pid = int(open("/run/dexa.pid").read())
    try:
        assert wait_for(lambda: port_open(PORT), timeout=30)
        c = base.Client()
        assert base.result(c.call("filterwan", "0")) == "Success set filter_wan to 0"
        # The log's reader falls behind; nobody fills what the socket takes.
        if behind:
            reader.clear()
            assert reader.parked.wait(timeout=30)
            f = run_as(NOBODY, "/usr/bin/python3", "-c", FILL, cwd="/", timeout=60)
            assert f.returncode == 0 and int(f.stdout) > 0, (f.stdout, f.stderr)
        # nobody's refused request has a line logged, which the log has no
        # room for.
        nob = subprocess.Popen(
            ["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups",
             "/usr/bin/python3", "-c", REFUSED, str(PORT)],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, cwd="/")
        assert nob.stdout.readline().strip() == "sent"
        # Root is still answered, on its open connection and on a new one,
        # while the log takes nothing.
        assert "Controller port" in base.result(c.call("showconf"))
        c2 = base.Client()
        assert base.result(c2.call("filterwan", "0")) == "Success set filter_wan to 0"
        assert reader.is_set() != behind
        reader.set()
        # The reply through the reader that took "sent": it may have read
        # the reply along with it already, which communicate() never sees.
        out = nob.stdout.readline()
        rest, err = nob.communicate(timeout=60)
        out += rest
        assert nob.returncode == 0 and "Permission denied" in out, (nob.returncode, out, err)
        assert c2.call("stop").get("result", 1) is None
        assert wait_for(lambda: not alive(pid), timeout=20)
    finally:
        reader.set()
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
