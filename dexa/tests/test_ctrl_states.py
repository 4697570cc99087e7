"""dexa's control server against clients in the states a connection can be
in and against users who keep it busy, with the real daemon (as root, as on
the router) inside the namespace runner and the other users' clients as
real processes of nobody (65534) or of another user (4242):
- imports take turns: root's are never refused for nobody's, however
  nobody keeps one of its own under way;
- a client that shuts its sending side once its request is sent (as socat,
  nc -N and dexactl-like clients do) gets the request handled whole and
  answered, then the connection closes; one that resets in the middle of a
  long import is dropped;
- root's client that shut its side before the server accepted it keeps
  root's rights; nobody's client that closed does not get them;
- requests built to make a list setter work hardest hold the control loop
  no longer than their length."""
import json
import os
import select
import subprocess
import time

import pytest

import test_ctrl as base
import test_ctrl_shares as shares
from fwtest import run_as, wait_for

PORT = base.PORT
NOBODY = 65534
OTHER = 4242
UA = "Mozilla/5.0 (X11; Linux x86_64; rv:120.0) Gecko/20100101 Firefox/120.0"

# A client of one connection. argv: host, port, mode: "shut" (shut the sending side once all is sent),
# "open" (keep it open), "reset" (reset the connection, without reading, the
# given seconds after sending), and the seconds to wait for the replies
# (or, "reset", before the reset); the requests, one JSON list of
# texts, on standard input. Prints one JSON object: the
# replies read (each a whole JSON value), "end": "closed" when the server
# closed the connection after them, "reset" when it reset it, "timeout"
# when neither came.
CLIENT = r"""
import json, socket, struct, sys, time
host, port, mode, wait = sys.argv[1], int(sys.argv[2]), sys.argv[3], float(sys.argv[4])
reqs = json.loads(sys.stdin.read())
fam = socket.AF_INET6 if ":" in host else socket.AF_INET
s = socket.socket(fam, socket.SOCK_STREAM)
s.settimeout(wait)
s.connect((host, port))
for r in reqs:
    s.sendall(r.encode())
if mode == "shut":
    s.shutdown(socket.SHUT_WR)
if mode == "reset":
    time.sleep(wait)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    s.close()
    print(json.dumps({"replies": [], "end": "reset by us"}))
    sys.exit(0)
buf, end, dec = b"", "timeout", json.JSONDecoder()
deadline = time.monotonic() + wait
while time.monotonic() < deadline:
    try:
        chunk = s.recv(65536)
    except socket.timeout:
        break
    except ConnectionResetError:
        end = "reset"
        break
    if not chunk:
        end = "closed"
        break
    buf += chunk
    if mode == "open" and buf.count(b'"id"') >= len(reqs):
        try:
            text = buf.decode()
            n, at = 0, 0
            while at < len(text):
                _, at = dec.raw_decode(text, at)
                n += 1
            if n >= len(reqs):
                end = "open"
                break
        except ValueError:
            pass
replies, text, at = [], buf.decode("utf-8", "replace"), 0
while at < len(text):
    try:
        v, at = dec.raw_decode(text, at)
    except ValueError:
        replies.append({"unparsed": text[at:at + 80]})
        break
    replies.append(v)
print(json.dumps({"replies": replies, "end": end}))
"""


def client(uid, reqs, mode, wait=30.0, host="127.0.0.1"):
    r = run_as(uid, "/usr/bin/python3", "-c", CLIENT, host, PORT, mode, wait,
               input=json.dumps(reqs), cwd="/", timeout=wait + 30)
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout)


def rpc(rid, method, params=None):
    req = {"jsonrpc": "2.0", "id": rid, "method": method}
    if params is not None:
        req["params"] = params
    return json.dumps(req)


def ua_mac(i):
    """The MAC of ua_lines' line i."""
    return "02:5A:%02X:%02X:%02X:%02X" % (i >> 24 & 255, i >> 16 & 255, i >> 8 & 255, i & 255)


def ua_lines(first, count, now=None):
    now = int(time.time()) if now is None else now
    return "\n".join("[%d] 10.%d.%d.%d, %s, %s" % (
        now, i // 62500 % 250, i // 250 % 250, i % 250 + 1, ua_mac(i), UA)
        for i in range(first, first + count))


def nic_macs(c):
    """The MACs of the store's NICs, from an export root asks for."""
    assert base.result(c.call("export", "/run/states-export.json")) == \
        "Dump to file /run/states-export.json done"
    with open("/run/states-export.json") as f:
        raw = json.load(f)
    os.unlink("/run/states-export.json")
    return {n.get("mac") for n in raw["ns"]["nics"]}


DENIED = "Permission denied: hostorimport is taken only from root or dexa's user"


# --- A client that shuts its sending side ------------------------------------

@pytest.mark.parametrize("mode", ["shut", "open"])
def test_half_closed_client_gets_its_long_import_handled_whole(tmp_path, mode):
    d = base.Daemon(tmp_path)
    try:
        d.wait_port()
        # (Imports are root's and dexa's own user's.)
        out = client(0, [rpc(7, "uaimport", "d " + ua_lines(1, 400))], mode)
        assert out["replies"] == [{"id": 7, "result": "Import successful"}], out
        # Answered, then closed by the server (the open twin stays open).
        assert out["end"] == ("closed" if mode == "shut" else "open"), out
        c = base.Client()
        macs = nic_macs(c)
        assert len([m for m in macs if m and m.startswith("02:5A:")]) == 400
        c.close()
    finally:
        err = d.finish()
    assert "Import dropped" not in err


def test_half_closed_client_gets_every_request_answered(tmp_path):
    """Requests sent together and then the end of the stream: each one
    answered, one cut short by the end as one that does not parse, blanks
    after the last one as nothing; then the connection closes."""
    d = base.Daemon(tmp_path)
    try:
        d.wait_port()
        cases = [
            ([rpc(1, "filterwan", "1"), rpc(2, "uaimport", "d " + ua_lines(1000, 100)),
              rpc(3, "filterwan", "0"), "\n  \n"],
             [{"id": 1, "result": "Success set filter_wan to 1"},
              {"id": 2, "result": "Import successful"},
              {"id": 3, "result": "Success set filter_wan to 0"}]),
            ([rpc(4, "filterwan", "1"), '{"id": 5, "method": "debugl'],
             [{"id": 4, "result": "Success set filter_wan to 1"},
              {"id": None, "error": {"code": -32700, "message": "Parse error"}}]),
            (["\n"], []),
        ]
        for reqs, want in cases:
            out = client(0, reqs, "shut", wait=15)
            got = [{k: v for k, v in r.items() if k != "jsonrpc"} for r in out["replies"]]
            # (A request behind an import waits for it, whether it came in
            # the same read or a later one.)
            by_id = lambda r: (r["id"] is None, r["id"] or 0)  # noqa: E731
            assert sorted(got, key=by_id) == sorted(want, key=by_id) and \
                out["end"] == "closed", (reqs[:1], out)
    finally:
        d.finish()


def test_reset_in_the_middle_of_a_long_import_drops_its_rest(tmp_path):
    """The client is really gone: what was not handled of its import is
    dropped (the lines handled stay), and the next import is taken."""
    d = base.Daemon(tmp_path)
    try:
        d.wait_port()
        c = base.Client()
        # The client resets its connection a while after sending: late enough
        # that the import began, early enough that it is not done. How long
        # that is depends on how busy the machine is, so the wait is doubled
        # while none of an import was handled and halved while all of it was.
        # After each reset the next import is taken.
        wait, handled = 0.2, []
        for k in range(12):
            first = 1 + 7000 * k
            out = client(0, [rpc(1, "uaimport", "d " + ua_lines(first, 6000))], "reset",
                         wait=wait)
            assert out["end"] == "reset by us"
            assert wait_for(lambda: c.call("debuglevel", "6").get("result") is not None,
                            timeout=10)
            after = client(0, [rpc(2, "uaimport", "d " + ua_lines(first + 6000, 200))],
                           "shut")
            assert after["replies"] == [{"id": 2, "result": "Import successful"}], after
            macs = nic_macs(c)
            assert all(ua_mac(i) in macs for i in range(first + 6000, first + 6200))
            handled.append((wait, sum(ua_mac(i) in macs for i in range(first, first + 6000))))
            if 0 < handled[-1][1] < 6000:
                break
            wait = wait * 2 if handled[-1][1] == 0 else wait / 2
        assert 0 < handled[-1][1] < 6000, handled
        c.close()
    finally:
        err = d.finish()
    assert "Import dropped: its client is gone" in err


def test_half_closed_request_waiting_for_the_pool_is_answered(tmp_path):
    """nobody's own connections hold the shared buffer pool with large
    requests they do not finish; nobody's request that needs the pool waits
    for it (no user gives way to the same user) with its sending side shut,
    and is answered once they are gone. Its twin keeps its side open."""
    d = base.Daemon(tmp_path)
    h = None
    try:
        d.wait_port()
        # Larger than a connection's own 16 KiB, small enough to lie whole,
        # with the end of the stream, in the socket's queue while the server
        # waits for the pool.
        # (Findings of the identification tool: a user's dhcpimport is
        # refused, leases come from the router alone.)
        found = [["192.168.3.%d" % (i % 250 + 2), "host-%d" % i, 0, 0,
                  "02:00:00:03:%02X:%02X" % (i >> 8, i & 255)] for i in range(400)]
        big = rpc(9, "hostorimport", "d " + json.dumps({"gns": found}))
        assert 20000 < len(big) < 40000
        for mode in ("shut", "open"):
            h = shares.hog(60, 5, shares.LARGE_HEAD)
            time.sleep(1.0)  # the pool is spent
            out = client(NOBODY, [big], mode, wait=25)
            # (Answered once read whole: refused, as nobody's imports are.)
            assert out["replies"] == [{"id": 9, "error": {"code": -32603, "message": DENIED}}], \
                (mode, out)
            assert out["end"] == ("closed" if mode == "shut" else "open"), (mode, out)
            # It did wait for the pool, until the holder went: the holder
            # had ended its hold (and said what it saw) before the answer.
            assert select.select([h.stdout], [], [], 0)[0], mode
            h.communicate(timeout=30)
    finally:
        if h is not None and h.poll() is None:
            h.kill()
            h.wait()
        d.finish()


# --- Imports take turns ------------------------------------------------------

# nobody's import loop on one connection: it always keeps its next import
# of LINES lines queued behind the one under way (two sent at the start,
# one more for each reply). argv: port, first line number, lines, seconds,
# imports wanted. It goes on past those seconds until that many of its
# imports were answered (for two minutes at the most): a busy machine
# makes the imports slower, not fewer. Prints the count of each reply's
# text.
KEEP_ONE_UNDER_WAY = r"""
import collections, json, socket, sys, time
port, first, lines, seconds = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
wanted = int(sys.argv[5])
ua = "curl/8.5.0"
def req(k):
    now = int(time.time())
    text = "\n".join("[%d] 10.9.%d.%d, 02:66:%02X:%02X:%02X:%02X, %s" % (
        now, i >> 8 & 255, i & 255 or 1, first >> 8 & 255, first & 255, i >> 8 & 255, i & 255, ua)
        for i in range(lines))
    return json.dumps({"id": k, "method": "uaimport", "params": "d " + text}).encode()
s = socket.create_connection(("127.0.0.1", port), timeout=60)
s.sendall(req(1) + req(2))
print("ready", flush=True)
sent, seen, buf, dec = 2, collections.Counter(), b"", json.JSONDecoder()
end = time.monotonic() + seconds
while time.monotonic() < end or (seen["Import successful"] < wanted and
                                 time.monotonic() < end + 120):
    chunk = s.recv(65536)
    if not chunk:
        seen["closed"] += 1
        break
    buf += chunk
    text = buf.decode()
    at = 0
    while True:
        try:
            v, at = dec.raw_decode(text, at)
        except ValueError:
            break
        seen[v.get("result") or v.get("error", {}).get("message")] += 1
        sent += 1
        s.sendall(req(sent))
    buf = text[at:].encode()
print(json.dumps(seen), flush=True)
"""


@pytest.mark.parametrize("hogs", [1, 2, 3])
def test_root_imports_are_served_while_nobody_keeps_one_under_way(tmp_path, hogs):
    ua_file = "/run/root-ua.txt"
    with open(ua_file, "w") as f:
        f.write("\n".join("[%d] 192.168.1.%d, 02:77:00:00:00:%02X, %s" % (
            int(time.time()), 70 + i, i, UA) for i in range(3)) + "\n")
    d = base.Daemon(tmp_path)
    procs = []
    try:
        d.wait_port()
        for k in range(hogs):
            p = subprocess.Popen(["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY,
                                  "--clear-groups", "/usr/bin/python3", "-c", KEEP_ONE_UNDER_WAY,
                                  str(PORT), str(k + 1), "6000", "14", "0"],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                 cwd="/")
            assert p.stdout.readline().strip() == "ready", p.stderr.read()
            procs.append(p)
        time.sleep(0.5)  # nobody's imports are under way
        c = base.Client()
        c.sock.settimeout(5)
        tries, served, other = 0, 0, []
        # Ten seconds of root's imports, twenty at least however slow the
        # machine (each is answered within the client's 5 s or fails).
        end = time.monotonic() + 10
        while time.monotonic() < end or tries < 20:
            for params in ("d " + ua_lines(20000 + 200 * tries, 200), "f " + ua_file):
                tries += 1
                rep = c.call("uaimport", params)
                if rep.get("result") == "Import successful":
                    served += 1
                else:
                    other.append(rep)
            time.sleep(0.1)
        # Another user's long import is refused, as nobody's are.
        theirs = client(OTHER, [rpc(5, "uaimport", "d " + ua_lines(60000, 2000))], "shut")
        assert served == tries, "root served %d of %d; for example %s" % (served, tries, other[:3])
        assert [r.get("error", {}).get("message") for r in theirs["replies"]] == \
            ["Permission denied: uaimport is taken only from root or dexa's user"], theirs
        # Each loop ends by itself within its 14 s.
        seen = [json.loads(p.communicate(timeout=180)[0].strip().splitlines()[-1]) for p in procs]
        # nobody sent imports all along, each refused (imports are root's
        # and dexa's own user's), none taken.
        assert sum(s.get("Permission denied: uaimport is taken only from root or dexa's user",
                         0) for s in seen) >= 3 and \
            not any(s.get("Import successful") for s in seen), seen
        # Root's file was imported (nobody's flood of new devices may have
        # pushed earlier ones out of the store since).
        assert base.result(c.call("uaimport", "f " + ua_file)) == "Import successful"
        assert {"02:77:00:00:00:%02X" % i for i in range(3)} <= nic_macs(c)
        assert c.call("stop").get("result", 1) is None
        assert d.p.wait(timeout=10) == 0
        c.close()
    finally:
        kill_all(procs)
        d.finish()
        os.unlink(ua_file)


# Root's large dhcpimports, each on a connection of its own, sent at once.
# argv: port, count, seconds to wait. Prints one JSON list: each reply, or
# "timeout"/"closed".
PARALLEL_IMPORTS = r"""
import json, socket, sys, threading
port, count, wait = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
def req(k):
    batch = [{"m": "02:6%d:00:%02X:%02X:%02X" % (k, i >> 16 & 255, i >> 8 & 255, i & 255),
              "v4": "10.6%d.%d.%d" % (k, i >> 8 & 255, i & 255 or 1), "h": "pc-%d-%d" % (k, i)}
             for i in range(13000)]
    return json.dumps({"id": k, "method": "dhcpimport", "params": "d " + json.dumps(batch)})
out = [None] * count
def one(k):
    text = req(k).encode()
    assert 900000 < len(text) < 1 << 20, len(text)
    s = socket.create_connection(("127.0.0.1", port), timeout=wait)
    s.sendall(text)
    buf, dec = b"", json.JSONDecoder()
    while True:
        try:
            chunk = s.recv(65536)
        except OSError:
            out[k] = "timeout"
            return
        if not chunk:
            out[k] = "closed: " + buf.decode("utf-8", "replace")[:120]
            return
        buf += chunk
        try:
            out[k] = dec.raw_decode(buf.decode())[0]
            return
        except ValueError:
            pass
def guarded(k):
    try:
        one(k)
    except Exception as e:  # noqa: BLE001 - said in the output
        out[k] = "failed: %r" % e
ts = [threading.Thread(target=guarded, args=(k,)) for k in range(count)]
for t in ts:
    t.start()
for t in ts:
    t.join()
print(json.dumps(out))
"""


def test_large_imports_sent_at_once_are_all_answered_while_others_import(tmp_path):
    """Six root dhcpimports of some 1 MB each sent at once, beside nobody's
    imports kept under way: each is complete in the socket long before the
    server gets to it, and waits for the server, not for its client; all
    are answered, with the limit for a request to arrive cut to 2 s."""
    d = base.Daemon(tmp_path, "ctl_request_timeout = 2\n")
    procs = []
    try:
        d.wait_port()
        for k in range(2):
            p = subprocess.Popen(["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY,
                                  "--clear-groups", "/usr/bin/python3", "-c", KEEP_ONE_UNDER_WAY,
                                  str(PORT), str(k + 1), "6000", "600", "0"],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                 cwd="/")
            assert p.stdout.readline().strip() == "ready", p.stderr.read()
            procs.append(p)
        r = subprocess.run(["/usr/bin/python3", "-c", PARALLEL_IMPORTS, str(PORT), "6", "240"],
                           capture_output=True, text=True, timeout=300)
        assert r.returncode == 0, r.stderr
        out = json.loads(r.stdout)
        assert [o.get("result") if isinstance(o, dict) else o for o in out] == \
            ["Import successful"] * 6, out
    finally:
        kill_all(procs)
        err = d.finish()
    assert "not complete within" not in err


# --- List setters: work linear in the request --------------------------------

# Each request is some 1,036,000 bytes whole, within the 1 MiB a request
# may have.
REQUEST_BYTES = 1036000


def ports_request():
    """An mnlimport: ports 1 to 65,535, then 65,535 repeated."""
    head = '{"mac":"02:00:00:00:99:01","ports":[' + ",".join(str(i) for i in range(1, 65536))
    return "d " + head + ",65535" * ((REQUEST_BYTES - 200 - len(head)) // 6) + "]}"


def lan_request():
    """A lanset of distinct host addresses."""
    out, i = [], 1
    while sum(map(len, out)) + len(out) < REQUEST_BYTES - 200:
        out.append("10.%d.%d.%d/32" % (i >> 16 & 255, i >> 8 & 255, i & 255))
        i += 1
    return ",".join(out)


def names_request():
    """An mnlimport with distinct host names and device types."""
    names = ["n%06d" % i for i in range((REQUEST_BYTES - 200) // 26)]
    return "d " + json.dumps({"mac": "02:00:00:00:99:02", "hn": names, "devtype": names})


# nobody's loop: one connection that sends the same request again as soon
# as the last is answered. argv: port, method, the parameter file, seconds,
# the text an error reply holds when it counts as answered.
# Prints the number of replies that were results or such errors.
LOOP = r"""
import json, socket, sys, time
port, method, path, seconds = int(sys.argv[1]), sys.argv[2], sys.argv[3], float(sys.argv[4])
answer = sys.argv[5]
req = json.dumps({"id": 1, "method": method, "params": open(path).read()}).encode()
s = socket.create_connection(("127.0.0.1", port), timeout=120)
print("ready", flush=True)
end, n = time.monotonic() + seconds, 0
dec = json.JSONDecoder()
assert len(req) < 1 << 20, len(req)
rep = {}
while time.monotonic() < end and rep is not None:
    try:
        s.sendall(req)
    except OSError:
        break
    buf = b""
    while True:
        try:
            chunk = s.recv(65536)
        except OSError:
            chunk = b""
        if not chunk:  # the daemon has stopped
            rep = None
            break
        buf += chunk
        try:
            rep, _ = dec.raw_decode(buf.decode())
            break
        except ValueError:
            pass
    n += rep is not None and ("result" in rep or answer in rep["error"]["message"])
print(n, flush=True)
"""


def start_loops(procs, method, params, seconds=12, uid=NOBODY, answer="refused"):
    """Starts two processes of uid running LOOP (method with the request in
    the file params, for seconds) into procs, each ready; an error reply
    counts as answered when its message holds answer."""
    for _ in range(2):
        p = subprocess.Popen(["setpriv", "--reuid=%d" % uid, "--regid=%d" % uid,
                              "--clear-groups", "/usr/bin/python3", "-c", LOOP, str(PORT),
                              method, params, str(seconds), answer],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, cwd="/")
        assert p.stdout.readline().strip() == "ready", p.stderr.read()
        procs.append(p)


def kill_all(procs):
    """Kills and reaps those of procs still running."""
    for p in procs:
        if p.poll() is None:
            p.kill()
            p.wait()


@pytest.mark.parametrize("method, build", [
    ("mnlimport", ports_request),
    ("lanset", lan_request),
    ("mnlimport", names_request),
], ids=["ports", "lan-list", "names"])
def test_list_setters_leave_root_served_beside_them(tmp_path, method, build):
    d = base.Daemon(tmp_path)
    params = "/run/states-params.txt"
    with open(params, "w") as f:
        f.write(build())
    os.chmod(params, 0o644)
    procs = []
    try:
        d.wait_port()
        # Root's own loops: the setters are no other user's.
        start_loops(procs, method, params, uid=0)
        # Root is answered while the setters go on, each call within ten
        # times the second it takes at most when idle (the old setters held
        # root for 6.5 s on lists and 56 s on ports, so the loops' 12 s
        # would have passed first).
        shares.root_served_during(procs, through=True)
        done = [int(p.communicate(timeout=120)[0].split()[-1]) for p in procs]
        assert shares.call("stop", timeout=15).get("result", 1) is None
        assert d.p.wait(timeout=60) == 0
        # nobody's requests were taken and answered all along.
        assert min(done) >= 2, done
    finally:
        kill_all(procs)
        d.finish()
        os.unlink(params)
