"""One local user who is not root holding every place of dexa's control
port, against the real daemon (as root, as on the router) inside the
namespace runner: a client running as nobody keeps 64 connections, or 200,
each with a request it never finishes (a byte a second, or a large request
left unfinished), and reconnects whenever one is closed. Root, and a
well-behaved client of another user, are served all the same, small and
large requests alike, and root's stop is obeyed."""
import json
import subprocess
import time

import pytest

import test_ctrl as base
from fwtest import run_as, wait_for
from fwtest.jsonrpc_peer import jsonrpc_call

PORT = base.PORT
NOBODY = 65534
OTHER = 4242  # a well-behaved user that is neither root nor dexa's

# The hog, run as nobody. argv: host, port, connections, seconds, the head
# of each request (sent at once; the rest trickles a byte a second). It
# reconnects whenever the server closes one of its connections, at most 40
# new ones each 50 ms, and prints what it saw as one JSON object.
HOG = r"""
import json, select, socket, sys, time
host, port, want, seconds, head = (sys.argv[1], int(sys.argv[2]), int(sys.argv[3]),
                                   float(sys.argv[4]), sys.argv[5].encode())
end = time.monotonic() + seconds
conns = {}
seen = {"opened": 0, "closed": 0, "refused": 0, "held": 0}
print("ready", flush=True)
tick = time.monotonic() + 1
while time.monotonic() < end:
    for _ in range(min(40, want - len(conns))):
        try:
            s = socket.create_connection((host, port), timeout=2)
        except OSError:
            break
        s.setblocking(False)
        try:
            s.send(head)
        except OSError:
            pass
        conns[s] = b""
        seen["opened"] += 1
    seen["held"] = max(seen["held"], len(conns))
    r, _, _ = select.select(list(conns), [], [], 0.05)
    for s in r:
        try:
            chunk = s.recv(65536)
        except OSError:
            chunk = b""
        if chunk:
            conns[s] += chunk
            continue
        if b"Too many connections" in conns[s]:
            seen["refused"] += 1
        seen["closed"] += 1
        s.close()
        del conns[s]
    if time.monotonic() >= tick:
        tick += 1
        for s in conns:
            try:
                s.send(b"6")
            except OSError:
                pass
print(json.dumps(seen), flush=True)
"""

SMALL_HEAD = '{"id":1,"method":"debuglevel","params":"'
LARGE_HEAD = '{"id":1,"method":"dhcpimport","params":"d ' + "x" * (100 * 1024)


def hog(conns, seconds, head):
    p = subprocess.Popen(["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY,
                          "--clear-groups", "/usr/bin/python3", "-c", HOG, "127.0.0.1", str(PORT),
                          str(conns), str(seconds), head], stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True, cwd="/")
    assert p.stdout.readline().strip() == "ready", p.stderr.read()
    return p


def call(method, params=None, timeout=5):
    """One request of root on a connection of its own: its reply, or what
    went wrong."""
    try:
        c = base.Client()
        c.sock.settimeout(timeout)
        try:
            return c.call(method, params)
        finally:
            c.close()
    except (OSError, EOFError) as e:
        return {"failed": repr(e)}


def root_served_during(procs, calls=3, timeout=10, through=False):
    """Root's showconf, each on a fresh connection, answered at least `calls`
    times while every one of procs (the load) still runs: root is served
    beside the load, not after it. through: root goes on calling until the
    load has ended by itself (so that the load runs its whole course with
    the daemon up), else it stops after `calls`. Each call is given timeout
    seconds, ten times the second root was once promised: a bound on the
    wait, not a measure. Returns the calls answered during the load."""
    answered = 0
    while answered < calls or (through and all(p.poll() is None for p in procs)):
        rep = call("showconf", timeout=timeout)
        assert "Controller port" in rep.get("result", ""), (answered, rep)
        if not all(p.poll() is None for p in procs):
            break
        answered += 1
    assert answered >= calls, "root answered %d times while the load ran" % answered
    return answered


def big_import():
    """A dhcpimport of some 150 KB, larger than a connection's own 16 KiB:
    it needs the shared pool."""
    batch = [{"m": "02:00:00:02:%02X:%02X" % (i >> 8, i & 255), "v4": "192.168.2.%d" % (i % 250 + 2),
              "h": "host-%d-%s" % (i, "y" * 40)} for i in range(1500)]
    return "d " + json.dumps(batch)


@pytest.mark.parametrize("conns, head", [(64, SMALL_HEAD), (200, LARGE_HEAD)],
                         ids=["64-trickling", "200-large-unfinished"])
def test_one_user_holding_every_place_locks_no_one_out(tmp_path, conns, head):
    d = base.Daemon(tmp_path)
    d.wait_port()
    h = None
    try:
        h = hog(conns, 14, head)
        time.sleep(1.5)  # every place taken
        tries, served, replies = 0, 0, []
        big = big_import() if head is LARGE_HEAD else None
        end = time.monotonic() + 10
        while time.monotonic() < end:
            tries += 1
            rep = call("debuglevel", "6")
            if rep.get("result") == "Success set debuglevel to 6":
                served += 1
            else:
                replies.append(rep)
            if big is not None and tries % 4 == 0:
                tries += 1
                rep = call("dhcpimport", big, timeout=12)
                if rep.get("result") == "Import successful":
                    served += 1
                else:
                    replies.append(rep)
            if tries % 5 == 0:
                # Another user, not root, that waits for its answer.
                tries += 1
                # (What any user may ask: a dump answered inline.)
                rep = jsonrpc_call(PORT, "dumpitf", None, timeout=5, user=OTHER)
                if "Total interfaces" in rep.get("result", ""):
                    served += 1
                else:
                    replies.append(rep)
            time.sleep(0.3)
        stop = call("stop")
        assert served == tries, "served %d of %d while nobody held the port; for example %s" % (
            served, tries, replies[:3])
        assert stop.get("result", 1) is None, stop
        assert d.p.wait(timeout=10) == 0
        out, err = h.communicate(timeout=30)
        seen = json.loads(out.strip().splitlines()[-1])
        # The hog did hold the port: most places, all the time.
        assert seen["held"] >= 60 and seen["opened"] > conns, seen
    finally:
        if h is not None and h.poll() is None:
            h.kill()
            h.wait()
        d.finish()
