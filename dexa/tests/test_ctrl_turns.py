"""Who may write dexa's lease table, and how much one user's requests hold
up everyone else's, with the real daemon (as root) inside the namespace
runner and the users' clients as real processes of nobody (65534):

- a user's dhcpimport is refused whatever its form (a lease decides whose
  datagram is whose, who may take over mDNS names, which device a full store
  keeps), and so are its other imports; root's are taken;
- a user pipelining costly dumps on several connections has one request
  served a turn: root's request, sent once the user's are all sent, is
  served before the rest of them (counted by when each reply came);
- a long import, a user's or root's own, is handled in pieces, root's
  requests answered between them (root's exports taken meanwhile find the
  import part done)."""
import json
import os
import subprocess
import time

import pytest

import test_ctrl as base
from fwtest import run_as
from fwtest.leases import lease

PORT = base.PORT
NOBODY = 65534
DENIED = "Permission denied: %s is taken only from root or dexa's user"
# Room in the store for every NIC the tests make.
STORE = "max_nics = 40000\nmax_hosts = 40000\n"

# One user's requests, each on a connection of its own, each answered
# before the next. argv: port; stdin: a JSON list of [method, params].
# Prints a JSON list of the replies.
ONE_BY_ONE = r"""
import json, socket, sys
port, reqs = int(sys.argv[1]), json.loads(sys.stdin.read())
out = []
for k, (method, params) in enumerate(reqs):
    s = socket.create_connection(("127.0.0.1", port), timeout=60)
    s.sendall(json.dumps({"id": k, "method": method, "params": params}).encode())
    buf, dec = b"", json.JSONDecoder()
    while True:
        chunk = s.recv(65536)
        if not chunk:
            out.append("closed")
            break
        buf += chunk
        try:
            out.append(dec.raw_decode(buf.decode())[0])
            break
        except ValueError:
            pass
    s.close()
print(json.dumps(out))
"""


def as_nobody(reqs):
    r = run_as(NOBODY, "/usr/bin/python3", "-c", ONE_BY_ONE, PORT, input=json.dumps(reqs),
               cwd="/", timeout=300)
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout)


def export_macs(c, path="/run/turns-export.json"):
    """The MACs of the store's NICs, from an export of root's."""
    assert base.result(c.call("export", path)) == "Dump to file %s done" % path
    with open(path) as f:
        raw = json.load(f)
    os.unlink(path)
    return {n.get("mac", "").upper() for n in raw["ns"]["nics"]}


def test_a_users_lease_is_refused_and_roots_is_taken(tmp_path):
    d = base.Daemon(tmp_path)
    try:
        d.wait_port()
        c = base.Client()
        # The printer's lease, as the router gave it (root).
        lease(PORT, "02:00:00:50:00:01", "192.168.1.50", host="printer")
        mine = "02:00:00:66:00:01"
        squat = {"m": mine, "v4": "192.168.1.50", "h": "printer"}
        invented = [{"m": "02:00:00:67:%02X:%02X" % (i >> 8, i & 255),
                     "v4": "192.168.1.%d" % (i % 250 + 2)} for i in range(4096)]
        got = as_nobody([
            ["dhcpimport", "d " + json.dumps(squat)],
            ["dhcpimport", "d " + json.dumps([squat])],
            ["dhcpimport", "d " + json.dumps(invented)],
            ["dhcpimport", "j " + json.dumps(squat)],
            # Nor are its observations taken: they rename and retype devices.
            ["uaimport", "d [%d] 192.168.1.77, 02:00:00:66:00:02, Mozilla/5.0 (X11; Linux "
             "x86_64) Firefox/120.0" % 1700000000],
            ["hostorimport", "d " + json.dumps({"gns": [["192.168.1.78", "pc", 0, 0,
                                                          "02:00:00:66:00:03"]]})],
        ])
        denied = {"error": {"code": -32603, "message": DENIED % "dhcpimport"}}
        assert [g.get("error") for g in got[:4]] == [denied["error"]] * 4, got[:4]
        assert [g.get("error", {}).get("message") for g in got[4:]] == \
            [DENIED % "uaimport", DENIED % "hostorimport"], got[4:]
        macs = export_macs(c)
        assert mine not in macs and "02:00:00:67:00:01" not in macs
        assert "02:00:00:50:00:01" in macs, macs
        assert not {"02:00:00:66:00:02", "02:00:00:66:00:03"} & macs, macs
        # Root's own lease of the same record is taken.
        lease(PORT, mine, "192.168.1.51", host="laptop")
        assert mine in export_macs(c)
        c.close()
    finally:
        err = d.finish()
    assert "Refused dhcpimport from uid %d" % NOBODY in err


# nobody's pipelining client: CONNS connections, each sending PER requests
# in one write (a costly dumphost, then a cheap dumpitf, in turn); it says
# "sent" once every write is done, then reads every reply. argv: port,
# conns, per. Prints the replies counted, then the (monotonic) time each
# came, as one JSON list.
PIPELINER = r"""
import json, selectors, socket, sys, time
port, conns, per = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
times = []
socks = [socket.create_connection(("127.0.0.1", port), timeout=600) for _ in range(conns)]
for k, s in enumerate(socks):
    reqs = []
    for i in range(per):
        if i % 2 == 0:
            reqs.append({"id": i, "method": "dumphost"})
        else:
            reqs.append({"id": i, "method": "dumpitf"})
    s.sendall("".join(json.dumps(r) for r in reqs).encode())
print("sent", flush=True)
sel = selectors.DefaultSelector()
left = {}
for s in socks:
    sel.register(s, selectors.EVENT_READ)
    left[s] = [b"", per]
answered = 0
while left:
    for key, _ in sel.select(timeout=600):
        s = key.fileobj
        chunk = s.recv(1 << 20)
        if not chunk:
            sel.unregister(s)
            del left[s]
            continue
        buf = left[s][0] + chunk
        dec, text, pos = json.JSONDecoder(), buf.decode(), 0
        while True:
            try:
                _, end = dec.raw_decode(text, pos)
            except ValueError:
                break
            pos = end
            answered += 1
            times.append(time.monotonic())
            left[s][1] -= 1
        left[s][0] = text[pos:].encode()
        if left[s][1] == 0:
            sel.unregister(s)
            del left[s]
print(answered, flush=True)
print(json.dumps(times), flush=True)
"""


@pytest.mark.parametrize("conns", [4, 16])
def test_root_is_served_before_the_rest_of_a_users_pipelined_requests(tmp_path, conns):
    per = 40
    d = base.Daemon(tmp_path, STORE)
    p = None
    try:
        d.wait_port()
        c = base.Client()
        # 1,100 leases make every dumphost costly.
        batch = [{"m": "02:00:00:11:%02X:%02X" % (i >> 8, i & 255),
                  "v4": "10.11.%d.%d" % (i // 250, i % 250 + 1), "h": "host-%d" % i}
                 for i in range(1100)]
        assert base.result(c.call("dhcpimport", "d " + json.dumps(batch))) == \
            "Import successful"
        root = base.Client()
        p = subprocess.Popen(["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY,
                              "--clear-groups", "/usr/bin/python3", "-c", PIPELINER, str(PORT),
                              str(conns), str(per)],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, cwd="/")
        assert p.stdout.readline().strip() == "sent", p.stderr.read()
        # Root's request, sent once the user's are all sent: served within a
        # few of the user's turns, not behind all it sent.
        export_macs(root)
        answered_at = time.monotonic()
        total = conns * per
        out, err = p.communicate(timeout=600)
        assert p.returncode == 0, err
        lines = out.strip().splitlines()
        # The user's honest twin: every one of its requests is answered.
        assert int(lines[0]) == total
        made = sum(t < answered_at for t in json.loads(lines[1]))
        assert made < total // 4, (made, total)
        root.close()
        c.close()
    finally:
        if p is not None and p.poll() is None:
            p.kill()
            p.wait()
        d.finish()


# A long import on a connection of its own. argv: port, method; stdin: its
# parameter. Says "sent", then prints the reply.
IMPORT = r"""
import json, socket, sys
port, method = int(sys.argv[1]), sys.argv[2]
params = sys.stdin.read()
s = socket.create_connection(("127.0.0.1", port), timeout=600)
s.sendall(json.dumps({"id": 1, "method": method, "params": params}).encode())
print("sent", flush=True)
buf, dec = b"", json.JSONDecoder()
while True:
    chunk = s.recv(65536)
    if not chunk:
        print("closed")
        break
    buf += chunk
    try:
        print(json.dumps(dec.raw_decode(buf.decode())[0]))
        break
    except ValueError:
        pass
"""


def hostor_doc():
    """Some 900 KiB of identification findings: 4,096 of the 9,400 counted."""
    gns = [["10.88.%d.%d" % (i // 250, i % 250 + 1), "h%d-%s" % (i, "x" * 40), 0, 0,
            "02:00:00:88:%02X:%02X" % (i >> 8 & 255, i & 255)] for i in range(9400)]
    return "d " + json.dumps({"gns": gns}), "02:00:00:88:", 4096


def dhcp_batch():
    """Some 900 KiB of DHCP records, 12,000 of them."""
    recs = [{"m": "02:00:00:99:%02X:%02X" % (i >> 8 & 255, i & 255),
             "v4": "10.99.%d.%d" % (i // 250, i % 250 + 1), "h": "pc-%d" % i}
            for i in range(12000)]
    return "d " + json.dumps(recs), "02:00:00:99:", 12000


@pytest.mark.parametrize("method, uid, build", [
    ("hostorimport", 0, hostor_doc),
    ("dhcpimport", 0, dhcp_batch),
], ids=["roots-hostor", "roots-dhcp"])
def test_a_long_import_goes_in_pieces_with_root_served_between(tmp_path, method, uid, build):
    params, prefix, total = build()
    # The request (the parameter escaped as a JSON string) just under the
    # largest the server reads.
    assert 900 * 1024 < len(json.dumps(params)) < 1 << 20
    d = base.Daemon(tmp_path, STORE)
    p = None
    try:
        d.wait_port()
        root = base.Client()
        p = subprocess.Popen(["setpriv", "--reuid=%d" % uid, "--regid=%d" % uid,
                              "--clear-groups", "/usr/bin/python3", "-c", IMPORT, str(PORT),
                              method],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, cwd="/")
        p.stdin.write(params)
        p.stdin.close()
        assert p.stdout.readline().strip() == "sent", p.stderr.read()
        # Root's exports while the import runs: some find it part done.
        seen = []
        while p.poll() is None and len(seen) < 2000:
            seen.append(sum(m.startswith(prefix) for m in export_macs(root)))
        out = p.stdout.read()
        err = p.stderr.read()
        p.wait(timeout=600)
        assert json.loads(out.strip()) == {"id": 1, "result": "Import successful"}, (out, err)
        assert sum(m.startswith(prefix) for m in export_macs(root)) == total
        assert any(0 < n < total for n in seen), seen[:50]
        root.close()
    finally:
        if p is not None and p.poll() is None:
            p.kill()
            p.wait()
        d.finish()
