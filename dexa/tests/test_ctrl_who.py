"""What a local user other than root may change of what dexa keeps, and what
no request may hold up, with the real daemon (as root) inside the namespace
runner and the users' clients as real processes of nobody (65534):

- every command that writes the store or a setting (connect, disconnect,
  delete, lanset, wanset, rescanitf, filterwan, scan and every import) is
  refused to nobody, root's view (store, configuration, interface list)
  unchanged, also across a restart that saves and reloads the client list;
  root's own same requests are taken; so is every odd envelope of them
  (a batch, a method named twice, other spellings, a dump into a file)
  from six users at once, pipelined, a byte a write or half-closed;
- a lease the store does not take (its address off the LAN list root set)
  is answered as a failure, never "Import successful";
- the neighbour tool never runs on the control listener: with a tool that
  takes its whole time limit, root's request on another connection is
  answered at once beside root's scans, MAC-less connect events and an
  identification import of MAC-less findings, whose look-ups a worker runs
  (the records still get the tool's MACs); a client that closes while its
  record's look-up runs loses nothing, and a stop does not wait for the
  look-ups still queued."""
import json
import os
import socket
import subprocess
import time

import test_ctrl as base
from fwtest import wait_for
from fwtest.jsonrpc_peer import jsonrpc_call
from fwtest.leases import lease

PORT = base.PORT
NOBODY = 65534
DENIED = "Permission denied: %s is taken only from root or dexa's user"
ALICE, BOB = "02:00:00:AA:00:10", "02:00:00:BB:00:11"
UA = "Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X) AppleWebKit/605.1.15"
# No expiry while a test runs: the views stay as they were unless changed.
QUIET = "clis_modify_interval = 3600\nnics_expired_time = 3600\n"


def call_as_nobody(method, params=None):
    return jsonrpc_call(PORT, method, params, timeout=10, user=NOBODY)


def view(c):
    """What root sees: the whole store, the configuration (after its first
    line, which says when it was dumped), the interfaces."""
    got = [base.result(c.call(m)) for m in ("fulldumpcli", "showconf", "dumpitf")]
    got[1] = got[1].split("\n", 1)[1]
    return got


def nics(c):
    return base.result(c.call("dumpnic"))


# Each row a user might send to change what root built.
ROWS = [
    ("connect", "02:00:00:EE:00:01,192.168.1.10"),  # alice's address to an invented MAC
    ("connect", ALICE + ",192.168.1.50"),           # alice moved to a nameless host
    ("disconnect", ALICE + ",192.168.1.10"),
    ("delete", ALICE),
    ("delete", "all"),
    ("mnlimport", "d " + json.dumps({"mac": ALICE, "hn": ["evil"], "os": "Evil OS"})),
    ("mnlimport", "d " + json.dumps({"mac": "02:00:00:EE:00:02", "ip": "192.168.1.70",
                                     "hn": ["alice-laptop"]})),
    ("uaimport", "j " + json.dumps({"m": ALICE, "v4": "192.168.1.10", "ua": UA})),
    ("uaimport", "d [%d] 192.168.1.10, %s, %s" % (int(time.time()), ALICE, UA)),
    ("hostorimport", "d " + json.dumps({"gns": [["192.168.1.10", "evil-tv", 0, 0, ALICE]]})),
    ("dhcpimport", "d " + json.dumps({"m": "02:00:00:EE:00:03", "v4": "192.168.1.10"})),
    ("lanset", "10.99.0.1/24"),
    ("wanset", "eth9"),
    ("rescanitf", None),
    ("filterwan", "1"),
    ("scan", "192.168.1.10"),
]


def test_a_user_changes_nothing_root_built_and_roots_own_requests_are_taken(tmp_path):
    saved = tmp_path / "clients.json"
    ini = QUIET + "keep_cli = yes\nclilist_file = %s\n" % saved
    varp_log = tmp_path / "varp.log"
    d = base.Daemon(tmp_path, ini)
    (tmp_path / "bin" / "varp").write_text('#!/bin/sh\necho "$*" >> %s\n' % varp_log)
    (tmp_path / "bin" / "varp").chmod(0o755)
    try:
        d.wait_port()
        c = base.Client()
        lease(PORT, ALICE, "192.168.1.10", host="alice-laptop")
        lease(PORT, BOB, "192.168.1.11", host="bob-phone")
        before = view(c)
        assert ALICE in before[0] and BOB in before[0]
        for method, params in ROWS:
            rep = call_as_nobody(method, params)
            assert rep.get("error") == {"code": -32603, "message": DENIED % method}, \
                (method, params, rep)
            now = view(c)
            assert now == before, (method, params, [
                (a[max(0, i - 80):i + 80], b[max(0, i - 80):i + 80])
                for a, b in zip(before, now) if a != b
                for i in [next(k for k in range(min(len(a), len(b)) + 1)
                               if k == min(len(a), len(b)) or a[k] != b[k])]])
        # The scan ran no tool for nobody.
        assert "192.168.1.10" not in (varp_log.read_text() if varp_log.exists() else "")
        # nobody's "delete all", then root restarts dexa: the list saved at
        # the exit and loaded again holds both leases.
        assert call_as_nobody("delete", "all")["error"]["message"] == DENIED % "delete"
        assert c.call("stop").get("result", 1) is None
        assert d.p.wait(timeout=15) == 0
        c.close()
        d.finish()
        assert ALICE in saved.read_text() and BOB in saved.read_text()
        d = base.Daemon(tmp_path, ini)
        d.wait_port()
        c = base.Client()
        text = nics(c)
        assert ALICE in text and BOB in text
        # Root's own requests of the same rows are taken, in an order in
        # which each has something to act on.
        taken = [
            ("mnlimport", ROWS[5][1], "Import successful"),
            ("uaimport", ROWS[7][1], "Import successful"),
            ("hostorimport", ROWS[9][1], "Import successful"),
            ("connect", ROWS[0][1], "Event 0 triggered for %s successfully" % ROWS[0][1]),
            ("disconnect", ROWS[2][1], "Event 1 triggered for %s successfully" % ROWS[2][1]),
            ("delete", BOB, "Successfully deleted host with data: %s" % BOB),
            ("filterwan", "1", "Success set filter_wan to 1"),
            ("wanset", "eth9", "Success set WAN interfaces to eth9"),
            ("lanset", "10.99.0.1/24", "Success set LAN interfaces to 10.99.0.1/24"),
            ("rescanitf", None, "Success resync interfaces"),
            ("scan", "192.168.1.10", "Scan initiated with argument: 192.168.1.10"),
            ("delete", "all", "Successfully deleted host with data: all"),
        ]
        for method, params, want in taken:
            assert base.result(c.call(method, params)) == want, (method, params)
        assert "02:00:00" not in nics(c)
        conf = base.result(c.call("showconf"))
        assert "WAN 1: eth9" in conf and "Filter data from WAN: Yes" in conf, conf
        # Root's scan ran the tool for the address (on the look-up worker).
        assert wait_for(lambda: varp_log.exists() and "-i 192.168.1.10" in varp_log.read_text())
        c.close()
    finally:
        d.finish()


def test_a_lease_the_store_does_not_take_is_answered_as_a_failure(tmp_path):
    d = base.Daemon(tmp_path, QUIET)
    try:
        d.wait_port()
        c = base.Client()
        assert base.result(c.call("filterwan", "1")) == "Success set filter_wan to 1"

        def dhcp(*recs):
            return c.call("dhcpimport", "d " + json.dumps(list(recs)))

        on_lan = {"m": ALICE, "v4": "192.168.1.10", "h": "alice-laptop"}
        # The honest twin: a lease on the LAN is stored and said so.
        assert base.result(dhcp(on_lan)) == "Import successful"
        assert ALICE in nics(c)
        # The LAN moved elsewhere: the next lease on the old LAN is dropped
        # by the WAN filter, and the reply says it failed.
        assert base.result(c.call("lanset", "10.99.0.1/24")).startswith("Success")
        off_lan = {"m": BOB, "v4": "192.168.1.11", "h": "bob-phone"}
        for recs in ([off_lan], [dict(on_lan, v4="10.99.0.10"), off_lan]):
            assert base.error(dhcp(*recs)) == \
                (-32603, "Import data type 2, 2 failed with error code: -1"), recs
            assert BOB not in nics(c)
        # The lease on the new LAN in the same request was stored.
        assert ALICE in nics(c) and "10.99.0.10" in nics(c)
        c.close()
    finally:
        d.finish()


# A neighbour tool that takes its whole time limit (dexa stops it at 5 s):
# asked for one address (no prefix), it first says the address's MAC
# (02:00:00:5A:00:<last number>), then hangs; runs over prefixes hang
# without a word. Each run is noted.
SLOW_VARP = """#!/bin/sh
echo "$*" >> %s
case "$2" in
  */*) ;;
  *) echo "br0 $2 02:00:00:5a:00:${2##*.}" ;;
esac
exec sleep 60
"""


def send(s, k, method, params):
    s.sendall(json.dumps({"id": k, "method": method, "params": params}).encode())


def replies(s, n, timeout):
    """The next n replies on s (JSON objects), read within timeout seconds."""
    s.settimeout(timeout)
    dec, text, out = json.JSONDecoder(), "", []
    end = time.monotonic() + timeout
    while len(out) < n and time.monotonic() < end:
        chunk = s.recv(65536)
        assert chunk, "closed after %d replies" % len(out)
        text += chunk.decode()
        while text:
            try:
                rep, at = dec.raw_decode(text)
            except ValueError:
                break
            out.append(rep)
            text = text[at:].lstrip()
    return out


def showconf_time(c):
    """How long root's showconf took to be answered (its own bound: 40 s)."""
    t0 = time.monotonic()
    rep = c.call("showconf")
    took = time.monotonic() - t0
    assert "Controller port" in base.result(rep)
    return took


def test_a_slow_neighbour_tool_holds_up_no_request(tmp_path):
    """Root's requests that need the neighbour tool, on four connections of
    their own, and root's showconf on another one beside them: answered at
    once (the old listener ran the tool for each, 5 s a run, the four
    connections one run each a turn: 15 to 20 s behind scans and events, and
    some 320 s behind one import of 64 MAC-less findings)."""
    log = tmp_path / "varp.log"
    d = base.Daemon(tmp_path, QUIET)
    (tmp_path / "bin" / "varp").write_text(SLOW_VARP % log)
    (tmp_path / "bin" / "varp").chmod(0o755)
    socks = []
    try:
        d.wait_port()
        root = base.Client()
        root.sock.settimeout(40)
        socks = [socket.create_connection(("127.0.0.1", PORT), timeout=60) for _ in range(4)]
        # Scans: each connection pipelines three of addresses of its own.
        for k, s in enumerate(socks):
            for i in range(3):
                send(s, i, "scan", "192.168.1.%d" % (20 + 3 * k + i))
        time.sleep(0.5)
        took = showconf_time(root)
        got = [r for s in socks for r in replies(s, 3, 20)]
        assert took < 3, "showconf answered after %.1f s behind scans" % took
        said = sorted({r.get("result") or r["error"]["message"] for r in got})
        # Four at a time are the user's: the rest are refused at once, said so.
        assert sum("result" in r for r in got) >= 4, got
        assert all(r.get("result", "").startswith("Scan initiated") or
                   "look-ups under way, try again later" in r["error"]["message"]
                   for r in got), said
        # The worker ran the tool for the scans taken (one run after the
        # other, each to the tool's limit), and is done with them.
        assert wait_for(lambda: log.read_text().count("-i 192.168.1.2") >= 4, timeout=60)
        time.sleep(6)

        # One import of 64 findings without a MAC: answered once the
        # look-ups it handed on are done; every finding is stored, and
        # those whose look-up ran have the tool's MAC.
        gns = [["192.168.2.%d" % (20 + i), "box-%d" % i, 0, 0, ""] for i in range(64)]
        send(socks[0], 20, "hostorimport", "d " + json.dumps({"gns": gns}))
        time.sleep(0.5)
        took = showconf_time(root)
        assert took < 3, "showconf answered after %.1f s behind an import" % took
        assert replies(socks[0], 1, 120) == [{"id": 20, "result": "Import successful"}]
        text = nics(root).upper()
        assert all("192.168.2.%d" % (20 + i) in text for i in range(64))
        assert "02:00:00:5A:00:20" in text, text

        # Connect events without a MAC: each answered once its record is
        # stored, with the MAC the tool said when its look-up ran.
        for k, s in enumerate(socks):
            send(s, 10, "connect", "192.168.1.%d" % (60 + k))
        time.sleep(0.5)
        took = showconf_time(root)
        assert took < 3, "showconf answered after %.1f s behind connect events" % took
        for k, s in enumerate(socks):
            assert replies(s, 1, 60) == [{"id": 10, "result": "Event 0 triggered for "
                                          "192.168.1.%d successfully" % (60 + k)}], k
        text = nics(root).upper()
        assert all("192.168.1.%d" % (60 + k) in text for k in range(4)), text
        assert any("02:00:00:5A:00:%d" % (60 + k) in text for k in range(4)), text
        root.close()
    finally:
        for s in socks:
            s.close()
        d.finish()


# A user's client that sends the frames given (a JSON list of texts) on one
# connection, as one write ("whole"), a byte a write ("bytes"), or one write
# and then half-closed ("halfclose"), and prints what came back (all of it,
# until the server closes or 15 s pass).
ODD_CLIENT = r"""
import json, socket, sys, time
port, mode, frames = int(sys.argv[1]), sys.argv[2], json.loads(sys.argv[3])
s = socket.create_connection(("127.0.0.1", port), timeout=15)
s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
data = "".join(frames).encode()
if mode == "bytes":
    for i in range(len(data)):
        s.send(data[i:i + 1])
else:
    s.sendall(data)
if mode == "halfclose":
    s.shutdown(socket.SHUT_WR)
got, end = b"", time.monotonic() + 15
s.settimeout(1)
while time.monotonic() < end:
    try:
        chunk = s.recv(65536)
    except socket.timeout:
        if got.count(b'"id"') >= int(sys.argv[4]):
            break
        continue
    except OSError:
        break
    if not chunk:
        break
    got += chunk
print(got.decode("utf-8", "replace"))
"""


def test_no_envelope_lets_a_user_change_what_root_built(tmp_path):
    """Every write row and odd forms of them (a JSON-RPC batch, a method
    named twice, other spellings of the names, a dump into a file),
    pipelined on one connection of each of six users at once, sent whole,
    a byte a write or half-closed: nothing of root's view changes and no
    reply says a write was done."""
    d = base.Daemon(tmp_path, QUIET)
    try:
        d.wait_port()
        c = base.Client()
        lease(PORT, ALICE, "192.168.1.10", host="alice-laptop")
        lease(PORT, BOB, "192.168.1.11", host="bob-phone")
        before = view(c)
        frames = [json.dumps({"id": k, "method": m, "params": p}) for k, (m, p) in enumerate(ROWS)]
        odd = [
            [{"id": 100, "method": "delete", "params": "all"},
             {"id": 101, "method": "connect", "params": ROWS[0][1]}],
            '{"id":102,"method":"dumpnic","method":"delete","params":"all"}',
            '{"id":103,"method":"delete","params":"all","method":"dumpnic"}',
            '{"id":104,"method":"dumpnic","params":"all","params":"x","method":"delete"}',
            {"id": 105, "method": "Delete", "params": "all"},
            {"id": 106, "method": "delete\u0000", "params": "all"},
            {"id": 107, "method": "delete ", "params": "all"},
            {"id": 108, "method": "delete", "params": ["all"]},
            {"id": 109, "method": "delete", "params": {"a": "all"}},
            {"id": 110, "method": "dumpnic", "params": "/tmp/dexa-odd.json"},
            {"id": 111, "method": "mnlimport", "params": "   d " + ROWS[5][1][2:]},
            {"id": 112, "method": "dhcpimport", "params": "D " + ROWS[10][1][2:]},
            {"jsonrpc": "2.0", "id": 113, "method": "lanset", "params": "10.99.0.1/24"},
            {"id": 114, "method": "\u0064elete", "params": "all"},
        ]
        frames += [o if isinstance(o, str) else json.dumps(o) for o in odd]
        want = len(ROWS) + len(odd)
        procs = []
        for k, uid in enumerate([65534, 1001, 1002, 2000, 3333, 60000]):
            mode = ["whole", "bytes", "halfclose"][k % 3]
            procs.append((uid, mode, subprocess.Popen(
                ["setpriv", "--reuid=%d" % uid, "--regid=%d" % uid, "--clear-groups",
                 "/usr/bin/python3", "-c", ODD_CLIENT, str(PORT), mode, json.dumps(frames),
                 str(want)], cwd="/", stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                text=True)))
        done_words = ("successful", "Success", "triggered", "initiated", "deleted")
        for uid, mode, p in procs:
            out, err = p.communicate(timeout=60)
            assert p.returncode == 0, (uid, mode, err)
            # The refusals came back (each row's own), and no reply says done.
            assert out.count(DENIED % "delete") >= 2, (uid, mode, out[:2000])
            assert out.count("Permission denied") >= len(ROWS), (uid, mode, out[:2000])
            assert not any(w in out for w in done_words), (uid, mode, out[:4000])
        assert view(c) == before
        assert not os.path.exists("/tmp/dexa-odd.json")
        c.close()
    finally:
        d.finish()


def test_a_busy_look_up_worker_holds_up_neither_a_closed_client_nor_the_stop(tmp_path):
    """With a neighbour tool that takes its whole time limit: a MAC-less
    connect event whose client closed while the tool ran for it is still
    stored (with the tool's MAC) and nothing else waits for it; then, with root's scans
    queued behind one that runs, root's stop ends dexa without running the
    queued ones (a worker that ran them all first would run the tool four
    times, some 20 s)."""
    log = tmp_path / "varp.log"
    d = base.Daemon(tmp_path, QUIET)
    (tmp_path / "bin" / "varp").write_text(SLOW_VARP % log)
    (tmp_path / "bin" / "varp").chmod(0o755)
    try:
        d.wait_port()
        root = base.Client()
        root.sock.settimeout(40)
        s = socket.create_connection(("127.0.0.1", PORT), timeout=10)
        send(s, 1, "connect", "192.168.1.60")
        # Closed while the worker runs the tool for its record.
        assert wait_for(lambda: log.exists() and "-i 192.168.1.60" in log.read_text(),
                        timeout=30)
        s.close()
        assert showconf_time(root) < 3
        assert wait_for(lambda: "02:00:00:5A:00:60" in nics(root).upper(), timeout=60)
        # Four scans, each on its own run of the tool: one runs, three wait.
        s = socket.create_connection(("127.0.0.1", PORT), timeout=10)
        for i in range(4):
            send(s, i, "scan", "192.168.1.%d" % (21 + i))
        assert all(r.get("result", "").startswith("Scan initiated") for r in replies(s, 4, 20))
        assert wait_for(lambda: "-i 192.168.1.21" in log.read_text(), timeout=30)
        assert root.call("stop").get("result", 1) is None
        assert d.p.wait(timeout=60) == 0
        ran = [a for a in log.read_text().split() if a.startswith("192.168.1.2")]
        assert len(ran) <= 2, ran
        s.close()
        root.close()
    finally:
        d.finish()
