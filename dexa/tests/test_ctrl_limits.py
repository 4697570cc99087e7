"""What one client can hold of dexa's control server, against the real daemon
inside the namespace runner: idle connections beyond the open-file limit, a
connection limit when every place is busy, requests that never end or
arrive too slowly, idle connections, unfinished large requests and replies
nobody reads. Each time the server stays within its bounds and other
clients are still served."""
import json
import resource
import select
import socket
import struct
import time

import test_ctrl as base
from fwtest import wait_for
from fwtest.daemon import goes_quiet, rss_kib, taken_in

PORT = base.PORT


def start(tmp_path, extra_ini="", nofile=None):
    """The daemon (test mode off, as the router runs it) with extra [dexa]
    keys, and an open-file limit when asked."""
    def limit():
        resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))
    d = base.Daemon(tmp_path, extra_ini, preexec_fn=limit if nofile else None)
    d.wait_port()
    return d


def served(timeout=60):
    """A fresh client's call is answered (within timeout seconds: a bound on
    the wait, not a measure of speed)."""
    c = base.Client()
    c.sock.settimeout(timeout)
    try:
        return base.result(c.call("debuglevel", "6")) == "Success set debuglevel to 6"
    finally:
        c.close()


def closed_by_server(sock, timeout):
    """What the server sent before closing the connection, or None when it
    stays open for timeout seconds."""
    sock.settimeout(timeout)
    got = b""
    try:
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                return got
            got += chunk
    except socket.timeout:
        return None
    except ConnectionResetError:
        return got


def test_idle_connections_beyond_the_file_limit_lock_no_one_out(tmp_path):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    d = start(tmp_path, nofile=1024)
    idle = []
    try:
        for _ in range(1100):
            idle.append(socket.create_connection(("127.0.0.1", PORT), timeout=5))
        # Neither spinning on accept nor locking out a new client.
        assert goes_quiet(d.p.pid), "dexa keeps using the processor with no request"
        assert served()
        assert d.p.poll() is None
    finally:
        for s in idle:
            s.close()
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
        d.finish()


def test_request_and_idle_time_limits(tmp_path):
    d = start(tmp_path, "ctl_request_timeout = 1\nctl_idle_timeout = 2\n")
    try:
        endless = base.Client()
        endless.send_raw('{"id":1,"method":"debuglevel","params":"')
        trickle = base.Client()
        idle = base.Client()
        busy = base.Client()
        # A request arriving a byte at a time is cut all the same: bytes go
        # on until the server answers.
        for ch in '{"id":2,"method":"debuglevel","params":"' + "6" * 40:
            if select.select([trickle.sock], [], [], 0.1)[0]:
                break
            trickle.send_raw(ch)
            assert base.result(busy.call("debuglevel", "6"))
        want = {"id": None, "error": {"code": -32603, "message": "Request not complete in time"}}
        # Cut by the request limit (the idle limit would close them with
        # nothing said, and the trickle is never idle).
        for c in (endless, trickle):
            got = closed_by_server(c.sock, 60)
            assert got is not None and json.loads(got) == want
        # Idle: closed with nothing said; a client that keeps asking stays.
        for _ in range(5):
            time.sleep(0.5)
            assert base.result(busy.call("debuglevel", "6"))
        assert closed_by_server(idle.sock, 60) == b""
        assert base.result(busy.call("debuglevel", "6"))
        for c in (endless, trickle, idle, busy):
            c.close()
    finally:
        d.finish()


def test_connection_limit(tmp_path):
    d = start(tmp_path, "ctl_max_conns = 4\n")
    try:
        # At the limit a new client takes the place of the longest idle one.
        idle = [base.Client() for _ in range(4)]
        assert wait_for(lambda: taken_in(PORT, 4), 30)
        assert served()
        assert closed_by_server(idle[0].sock, 60) == b""
        assert [closed_by_server(c.sock, 0.5) for c in idle[1:]] == [None, None, None]
        for c in idle:
            c.close()
        # When every place has a request under way, a new client is told so
        # and closed; the others finish theirs whole.
        busy = [base.Client() for _ in range(4)]
        for i, c in enumerate(busy):
            c.send_raw('{"id":%d,"method":"debuglevel","params":' % i)
        # Every one's request read: all four under way.
        assert wait_for(lambda: taken_in(PORT, 4), 30)
        extra = base.Client()
        got = closed_by_server(extra.sock, 60)
        assert got is not None and json.loads(got)["error"] == {
            "code": -32603, "message": "Too many connections"}
        for i, c in enumerate(busy):
            c.send_raw('"6"}')
            rep = c.reply()
            assert rep["id"] == i and rep["result"] == "Success set debuglevel to 6"
            c.close()
        assert served()
    finally:
        d.finish()


def test_unfinished_large_requests_hold_bounded_memory(tmp_path):
    d = start(tmp_path)
    conns = []
    try:
        goes_quiet(d.p.pid)  # dexa has done with what it was given
        base_rss = rss_kib(d.p.pid)
        body = b'{"id":1,"method":"dhcpimport","params":"d ' + b"x" * (1000 * 1024)
        left = {}
        for _ in range(40):
            s = socket.create_connection(("127.0.0.1", PORT), timeout=5)
            s.setblocking(False)
            conns.append(s)
            left[s] = body
        end = time.monotonic() + 3
        while left and time.monotonic() < end:
            for s in list(left):
                try:
                    n = s.send(left[s][:65536])
                    left[s] = left[s][n:]
                    if not left[s]:
                        del left[s]
                except BlockingIOError:
                    pass
            time.sleep(0.001)
        goes_quiet(d.p.pid)  # dexa has done with what it was given
        grown = rss_kib(d.p.pid) - base_rss
        assert grown < 16 * 1024, "dexa grew by %d KiB" % grown
        assert served()
        # Once the others are gone (reset: a close would wait behind what
        # they still have queued), each request finished gets its whole reply.
        for s in conns[6:]:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            s.close()
        for s in conns[:6]:
            s.setblocking(True)
            s.settimeout(10)
            if s in left:
                s.sendall(left.pop(s))
            s.sendall(b'"}')
        for s in conns[:6]:
            c = base.Client.__new__(base.Client)
            c.sock, c.buf = s, b""
            assert base.error(c.reply()) == (
                -32603, "Import data type 2, 2 failed with error code: -1")
    finally:
        for s in conns:
            s.close()
        d.finish()


def test_replies_nobody_reads_are_not_piled_up(tmp_path):
    d = start(tmp_path)
    try:
        c = base.Client()
        c.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        # Fill the store so that every dump reply is several KiB.
        n = 0
        while True:
            batch = [{"m": "02:00:00:01:00:%02X" % i, "v4": "192.168.1.%d" % (2 + i),
                      "h": "host-%d" % i} for i in range(n, n + 5)]
            assert base.result(c.call("dhcpimport", "d " + json.dumps(batch)))
            rep = c.call("dumpnic")
            if "result" not in rep:
                break
            size, n = len(rep["result"]), n + 5
        for i in range(n, n + 5):
            assert base.result(c.call("delete", "02:00:00:01:00:%02X" % i))
        assert size > 6000 and "result" in c.call("dumpnic")
        goes_quiet(d.p.pid)  # dexa has done with what it was given
        base_rss = rss_kib(d.p.pid)
        req = json.dumps({"id": 1, "method": "dumpnic"}).encode()
        c.sock.setblocking(False)
        sent, end = 0, time.monotonic() + 3
        while sent < 200000 and time.monotonic() < end:
            try:
                c.sock.send(req)
                sent += 1
            except BlockingIOError:
                time.sleep(0.01)
        goes_quiet(d.p.pid)  # dexa has done with what it was given
        grown = rss_kib(d.p.pid) - base_rss
        assert grown < 4 * 1024, "dexa grew by %d KiB for %d unread replies" % (grown, sent)
        assert served()
        c.close()
    finally:
        d.finish()
