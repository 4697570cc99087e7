"""dexa's control server against local users who try to pass for root with a
socket another process holds, and who try to hold the control loop with
requests each within its bounds. The daemon runs as root inside the
namespace runner; the attackers are real processes of nobody (65534) and of
other users:
- nobody's half-closed socket handed to a root process (over SCM_RIGHTS) or
  kept across the exec of a set-user-ID program stays nobody's: the user of
  a socket is the one that made it, not the one that holds it;
- many imports of 64 lines each, sent back to back on several connections,
  and half-closed connections that never read their replies leave root
  answered while they go on, and the latter give their places back within
  the request and idle times while a client that reads slowly keeps its
  own."""
import json
import os
import socket
import subprocess
import threading
import time

import pytest

import test_ctrl as base
import test_ctrl_shares as shares
from fwtest import run_as, wait_for
from fwtest.daemon import tcp_sockets

PORT = base.PORT
NOBODY = 65534
DENIED = "Permission denied: %s is taken only from root or dexa's user"

# nobody connects, sends its request, shuts its sending side, hands the
# socket to a root process over a unix socket and closes its own copy.
# argv: port, the unix socket's path, the request.
HAND_OVER = r"""
import array, socket, sys
port, path, req = int(sys.argv[1]), sys.argv[2], sys.argv[3]
s = socket.create_connection(("127.0.0.1", port))
s.sendall(req.encode())
s.shutdown(socket.SHUT_WR)
u = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
u.connect(path)
u.sendmsg([b"x"], [(socket.SOL_SOCKET, socket.SCM_RIGHTS, array.array("i", [s.fileno()]))])
s.close()
u.close()
"""


def recv_all(s, wait=10):
    s.settimeout(wait)
    buf = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            return buf
        buf += chunk


def test_half_closed_socket_of_nobody_held_by_root_stays_nobodys(tmp_path):
    d = base.Daemon(tmp_path)
    path = "/run/hand-over.sock"
    try:
        d.wait_port()
        for method, params in (("stop", None), ("export", "/run/handed.json")):
            req = json.dumps({"id": 1, "method": method,
                              **({"params": params} if params else {})})
            lsn = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            if os.path.exists(path):
                os.unlink(path)
            lsn.bind(path)
            os.chmod(path, 0o777)
            lsn.listen(1)
            p = subprocess.Popen(["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY,
                                  "--clear-groups", "/usr/bin/python3", "-c", HAND_OVER,
                                  str(PORT), path, req], cwd="/")
            u, _ = lsn.accept()
            _, fds, _, _ = socket.recv_fds(u, 1, 1)
            assert p.wait(timeout=10) == 0
            # Root holds the only copy now: the socket is half-closed with
            # an inode, in a root process.
            held = socket.socket(fileno=fds[0])
            reply = json.loads(recv_all(held).decode())
            held.close()
            u.close()
            lsn.close()
            assert reply["error"]["message"] == DENIED % method, reply
            assert d.p.poll() is None
            assert not os.path.exists("/run/handed.json")
    finally:
        if os.path.exists(path):
            os.unlink(path)
        d.finish()


# nobody connects, sends its request, shuts its sending side and executes a
# set-user-ID program that keeps the socket open while it waits (su, asking
# for a password on a terminal it does not get: it is kept waiting on a
# pipe). argv: port, the request.
EXEC_SETUID = r"""
import os, socket, sys, time
port, req = int(sys.argv[1]), sys.argv[2]
s = socket.create_connection(("127.0.0.1", port))
s.sendall(req.encode())
s.shutdown(socket.SHUT_WR)
os.set_inheritable(s.fileno(), True)
r, w = os.pipe()
os.dup2(r, 0)
print(s.fileno(), flush=True)
os.execv("/usr/bin/su", ["su", "-c", "true", "root"])
"""


def test_half_closed_socket_kept_across_a_setuid_exec_stays_nobodys(tmp_path):
    d = base.Daemon(tmp_path)
    try:
        d.wait_port()
        p = subprocess.Popen(["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY,
                              "--clear-groups", "/usr/bin/python3", "-c", EXEC_SETUID, str(PORT),
                              json.dumps({"id": 1, "method": "stop"})],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd="/")
        fd = int(p.stdout.readline())
        time.sleep(1.0)
        # While su (set-user-ID root, so its process is root's) holds the
        # socket, the daemon still runs.
        with open("/proc/%d/status" % p.pid) as f:
            uids = [line.split()[1:] for line in f if line.startswith("Uid:")][0]
        assert "0" in uids, uids
        assert os.path.exists("/proc/%d/fd/%d" % (p.pid, fd))
        assert d.p.poll() is None
        p.kill()
        p.wait()
        assert d.p.poll() is None
        assert shares.call("stop").get("result", 1) is None
        assert d.p.wait(timeout=10) == 0
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
        d.finish()


# --- Holding the control loop ------------------------------------------------

# nobody's flood: CONNS connections, each sending uaimports of 64 lines
# back to back (short enough to be handled at once whatever runs) and
# reading the replies as they come. argv: port, connections, line length,
# seconds. Prints the number of replies, then how many of its connections
# the server still answered after the first half of the run.
FLOOD = r"""
import selectors, socket, sys, time
port, conns, width, seconds = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
now = int(time.time())
def lines(k):
    ua = ("Mozilla/5.0 (X11; Linux x86_64; rv:120.0) Gecko/20100101 Firefox/120.0 " + "x" * width)[:width]
    return "\\n".join("[%d] 10.%d.%d.%d, 02:6A:%02X:%02X:%02X:%02X, %s" % (
        now, k >> 16 & 255, k >> 8 & 255, (k & 255) | 1, k >> 16 & 255, k >> 8 & 255, k & 255, i, ua)
        for i in range(64))
if width > 0:
    chunk = b"".join(('{"id":%d,"method":"uaimport","params":"d %s"}' % (k, lines(k))).encode()
                     for k in range(200))
else:  # requests of root's that are refused to the sender
    chunk = b"".join(b'{"id":%d,"method":"stop"}{"id":%d,"method":"export","params":"/run/x"}'
                     % (k, k) for k in range(200))
sel = selectors.DefaultSelector()
socks = []
for _ in range(conns):
    s = socket.create_connection(("127.0.0.1", port))
    s.setblocking(False)
    sel.register(s, selectors.EVENT_READ | selectors.EVENT_WRITE, [chunk, 0])
    socks.append(s)
print("ready", flush=True)
end, replies = time.monotonic() + seconds, 0
half, late = end - seconds / 2, set()
while time.monotonic() < end:
    for key, ev in sel.select(0.2):
        s, st = key.fileobj, key.data
        if ev & selectors.EVENT_READ:
            try:
                got = s.recv(1 << 20)
            except OSError:
                got = b""
            if not got:
                sel.unregister(s)
                continue
            replies += got.count(b'"id"')
            if b'"id"' in got and time.monotonic() >= half:
                late.add(s)
        if ev & selectors.EVENT_WRITE:
            try:
                n = s.send(memoryview(st[0])[st[1]:])
            except BlockingIOError:
                n = 0
            except OSError:
                sel.unregister(s)
                continue
            st[1] = (st[1] + n) % len(st[0])
print(replies, len(late), flush=True)
"""


root_served_during = shares.root_served_during


# Lines of width 72 import; of width 8 ("Mozilla/") and 400 each import
# fails, which the daemon logs: a log taken slowly (here a pipe the test
# reads only at the end) must not hold the listener. Width 0: requests only
# root may make (stop, export), each refused.
@pytest.mark.parametrize("users, conns, width", [
    (1, 1, 72),
    (1, 4, 72),
    (1, 1, 8),
    (3, 2, 400),
    (1, 1, 0),
], ids=["one-conn", "four-conns", "one-conn-failing", "three-users-failing-long-lines",
        "refused"])
def test_back_to_back_short_imports_leave_root_served_beside_them(tmp_path, users, conns,
                                                                      width):
    d = base.Daemon(tmp_path)
    procs = []
    try:
        d.wait_port()
        for k in range(users):
            uid = NOBODY if k == 0 else 4242 + k
            p = subprocess.Popen(["setpriv", "--reuid=%d" % uid, "--regid=%d" % uid,
                                  "--clear-groups", "/usr/bin/python3", "-c", FLOOD, str(PORT),
                                  str(conns), str(width), "15"],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                 cwd="/")
            assert p.stdout.readline().strip() == "ready", p.stderr.read()
            procs.append(p)
        root_served_during(procs, through=True)
        done = [[int(x) for x in p.communicate(timeout=120)[0].split()[-2:]] for p in procs]
        assert shares.call("stop", timeout=15).get("result", 1) is None
        assert d.p.wait(timeout=60) == 0
        err = d.finish()
        print("flood replies and connections answered to the end %s" % done)
        # The flood was served all along, on every connection of every user
        # (none cut, none left unanswered: each was still answered after half
        # its 15 s, beside root's calls); its failures were logged once a
        # user (a line of the once-a-minute kind is so per user).
        assert all(late == conns and replies >= conns for replies, late in done), done
        # (Imports are root's and dexa's own user's: every other user's is
        # refused, at most 100 lines a minute logged per user.)
        assert err.count("Import failed") <= users and err.count("Refused") <= 100 * users, \
            err[-2000:]
    finally:
        for p in procs:
            if p.poll() is None:
                p.kill()
                p.wait()
        if d.p.poll() is None:
            d.finish()


# nobody's connections that send many requests, shut their sending side and
# never read a reply, holding their sockets open. argv: port, connections,
# requests each, seconds to hold.
NEVER_READ = r"""
import socket, sys, time
port, conns, reqs, hold = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
socks = []
for _ in range(conns):
    s = socket.create_connection(("127.0.0.1", port))
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.setblocking(False)
    data = b"".join(b'{"id":%d,"method":"showconf"}' % k for k in range(reqs))
    sent = 0
    end = time.monotonic() + 0.2  # what the sockets take at once
    while sent < len(data) and time.monotonic() < end:
        try:
            sent += s.send(data[sent:])
        except BlockingIOError:
            time.sleep(0.01)
    s.shutdown(socket.SHUT_WR)
    socks.append(s)
print("ready", flush=True)
time.sleep(hold)
"""


def socket_fds(pid):
    n = 0
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            n += os.readlink("/proc/%d/fd/%s" % (pid, fd)).startswith("socket:")
        except OSError:
            pass
    return n


def test_half_closed_clients_that_never_read_give_their_places_back(tmp_path):
    d = base.Daemon(tmp_path, "ctl_request_timeout = 1\nctl_idle_timeout = 2\n")
    p = None
    try:
        d.wait_port()
        # The connection that found the port open has been closed by dexa
        # (what is left of earlier daemons' connections in TIME_WAIT is no
        # socket of dexa's).
        assert wait_for(lambda: not [t for t in tcp_sockets(PORT) if t.local_port == PORT
                                     and t.state not in ("LISTEN", "TIME_WAIT")], 30), \
            [t for t in tcp_sockets(PORT) if t.state != "TIME_WAIT"]
        before = socket_fds(d.p.pid)
        p = subprocess.Popen(["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY,
                              "--clear-groups", "/usr/bin/python3", "-c", NEVER_READ, str(PORT),
                              "8", "4000", "60"],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, cwd="/")
        assert p.stdout.readline().strip() == "ready", p.stderr.read()
        ready = time.monotonic()
        held = socket_fds(d.p.pid)
        assert held >= before + 1, (before, held)
        # Root is served while they hold on, and the places come back while
        # their sockets stay open: the replies the kernel queues for them
        # but they never take are no work under way, so each is closed
        # within the request and idle times (1 + 2 s) of its last reply
        # taken. Counting every byte the kernel took kept them for as long
        # as its send buffer went on growing to some MB, a few KB a second:
        # 10 to 40 s and more, the longer the busier the machine.
        root_served_during([p])
        # Bounded at 40 s, well past the 3 s each takes and far short of the
        # 60 s they hold on: only a place never given back fails.
        end, now = ready + 40, socket_fds(d.p.pid)
        while time.monotonic() < end and now > before:
            time.sleep(0.2)
            now = socket_fds(d.p.pid)
        print("sockets of the daemon: %d before, %d held, %d after %.1f s" % (
            before, held, now, time.monotonic() - ready))
        assert p.poll() is None
        assert now == before, (before, held, now)
        assert shares.call("stop").get("result", 1) is None
        assert d.p.wait(timeout=10) == 0
    finally:
        if p is not None and p.poll() is None:
            p.kill()
            p.wait()
        if d.p.poll() is None:
            d.finish()



# Segment size (0: the kernel's), receive buffer (0: the kernel's).
@pytest.mark.parametrize("mss, rcvbuf", [(0, 0), (88, 4096)], ids=["default", "tiny-segments"])
def test_a_client_reading_its_many_replies_slowly_keeps_its_place(tmp_path, mss, rcvbuf):
    """The honest twin: a client that sends many requests and reads the
    replies at a slow, steady pace (64 KiB every half second, more than a MB
    waiting for it at first) is busy, not idle, for as long as it reads,
    well past the request and idle times, and gets its replies in order
    (all of them with the kernel's defaults); also with tiny segments and a
    small receive buffer, where the kernel takes its replies a few hundred
    bytes at a time."""
    d = base.Daemon(tmp_path, "ctl_request_timeout = 1\nctl_idle_timeout = 2\n")
    try:
        d.wait_port()
        requests = 1200  # each showconf reply is over a KB: some MB in all
        s = socket.socket()
        if mss:
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_MAXSEG, mss)
        if rcvbuf:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        s.connect(("127.0.0.1", PORT))
        # Sent while the replies are read: the requests wait behind them.
        threading.Thread(target=s.sendall, daemon=True, args=(
            b"".join(b'{"id":%d,"method":"showconf"}' % k for k in range(requests)),)).start()
        dec, text, ids, t0 = json.JSONDecoder(), "", [], time.monotonic()
        s.settimeout(10)
        # Read for 12 s (tiny segments take minutes for all of it).
        while len(ids) < requests and time.monotonic() - t0 < 12:
            chunk = s.recv(65536)
            assert chunk, "closed after %d replies and %.1f s" % (len(ids), time.monotonic() - t0)
            text += chunk.decode()
            while text:
                try:
                    rep, end = dec.raw_decode(text)
                except ValueError:
                    break
                ids.append(rep["id"])
                text = text[end:].lstrip()
            time.sleep(0.5)
        took = time.monotonic() - t0
        print("%d replies read in %.1f s" % (len(ids), took))
        assert ids == list(range(len(ids))) and len(ids) >= 20, ids[:3]
        assert took > 8, "read too fast to show anything (%.1f s)" % took
        s.close()
    finally:
        d.finish()


# --- List setters fed names that cost most to compare ------------------------

def prefixed_names_request():
    """An mnlimport whose host names and device types share a prefix of
    4,000 bytes and differ only at their end (each comparison reads them
    whole), in mixed case."""
    import test_ctrl_states as states
    names = [("Ab" * 2000) + "%06d" % i for i in range((states.REQUEST_BYTES - 200) // 8020)]
    return "d " + json.dumps({"mac": "02:00:00:00:99:03", "hn": names, "devtype": names})


def test_names_sharing_long_prefixes_leave_root_served_beside_them(tmp_path):
    import test_ctrl_states as states
    d = base.Daemon(tmp_path)
    params = "/run/holders-params.txt"
    with open(params, "w") as f:
        f.write(prefixed_names_request())
    os.chmod(params, 0o644)
    procs = []
    try:
        d.wait_port()
        # Root's own loops: no other user may import. The record, its names
        # read whole, is larger than any the store takes: each import is
        # answered as failed, nothing stored.
        states.start_loops(procs, "mnlimport", params, uid=0,
                           answer="Import data type 3, 2 failed with error code: -1")
        root_served_during(procs, through=True)
        done = [int(p.communicate(timeout=120)[0].split()[-1]) for p in procs]
        assert "02:00:00:00:99:03" not in shares.call("dumpcli", timeout=15)["result"]
        assert shares.call("stop", timeout=15).get("result", 1) is None
        assert d.p.wait(timeout=60) == 0
        print("the loops' requests answered %s" % done)
        assert min(done) >= 2, done
    finally:
        states.kill_all(procs)
        if d.p.poll() is None:
            d.finish()
        os.unlink(params)
